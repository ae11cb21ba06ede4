/*
 * Tests the argument rules: the table's size and a few of its entries, a table of values per
 * argument with the exact refusal each should meet, the guard that every string argument needs a
 * rule, and that checkArgs reports the first refusal in rule order.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "mcpserver/internal.h"

namespace tav::mcpserver {
namespace {

TEST(ArgRules, TableHoldsEveryArgument) {
  // Counting the entries keeps the table and this test in step, so adding an argument rule means
  // raising this number.
  EXPECT_EQ(argRules().size(), 33u);
  EXPECT_EQ(argRules().at("public_key").max, 65536u);
  EXPECT_EQ(argRules().at("confirm").kind, argKind::argCoordinate);
}

// Each case: argument name, value, the reason of the refusal ("" passes).
TEST(ArgRules, CheckArg) {
  struct Case {
    std::string name;
    std::string value;
    std::string reason;
  };
  // The lower- and upper-case forms of one UUID both pass, since isUUID takes hex digits of either
  // case.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string upperUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Each case's reason names the first check that fails. "C:stuff" is refused as a repo but passes
  // as coordinates, and "%2e" passes as a public key because blocks skip the percent check.
  const std::vector<Case> cases = {
      {"repo", "", ""},
      {"repo", "libs", ""},
      {"repo", "a%2Fb", "it holds a percent escape such as %2e; give the plain text, tav escapes it"},
      {"repo", "a%2fb", "it holds a percent escape such as %2e; give the plain text, tav escapes it"},
      {"repo", "100%", ""},
      {"repo", "50%zz", ""},
      {"repo", "a\\b", "it holds a backslash"},
      {"repo", "/etc", "it starts with /"},
      {"repo", "C:stuff", "it starts with a drive letter"},
      {"repo", "a\tb", "it holds a control character"},
      {"repo",
       "a\xc2\x85"
       "b",
       "it holds a control character"},
      {"repo", "a\x7f", "it holds a control character"},
      {"repo", "\xff\xfe", "it is not valid UTF-8"},
      {"repo", std::string(257, 'a'), "it is longer than 256 characters"},
      {"repo", std::string(256, 'a'), ""},
      {"path", "com/acme/app", ""},
      {"path", "com//acme/", ""},
      {"path", "com/../etc", "it holds a . or .. segment"},
      {"path", "./x", "it holds a . or .. segment"},
      {"path", "x/..", "it holds a . or .. segment"},
      {"path", "a/.hidden/..b", ""},
      {"path", "/com", "it starts with /"},
      {"path", "c:/x", "it starts with a drive letter"},
      {"coordinates", "ghcr.io/acme/app:1.0", ""},
      {"coordinates", "c:thing", ""},
      {"coordinates", "/abs", "it starts with /"},
      {"scan_id", uuid, ""},
      {"scan_id", upperUUID, ""},
      {"scan_id", uuid.substr(1), "it is not a UUID"},
      {"scan_id", uuid + "0", "it is longer than 36 characters"},
      {"scan_id", "0f8fad5b-d9cb-469f-a165-70867728950g", "it is not a UUID"},
      {"scan_id", "0f8fad5bxd9cb-469f-a165-70867728950e", "it is not a UUID"},
      {"url", "https://hooks.example.com/x?a=%20", ""},
      {"url", "HTTPS://hooks.example.com/x", ""},
      {"url", "https://user@hooks.example.com/",
       "it holds a user name or password; credentials are not taken in a URL"},
      {"url", "https://u:p@hooks.example.com/", "it holds a user name or password; credentials are not taken in a URL"},
      {"url", "ftp://hooks.example.com/", "it is not an absolute http or https URL"},
      {"url", "hooks.example.com/x", "it is not an absolute http or https URL"},
      {"url", "https:///path", "it is not an absolute http or https URL"},
      {"public_key", "-----BEGIN-----\r\n\tabc\n-----END-----\n", ""},
      {"public_key", std::string("a\0b", 3), "it holds a control character"},
      {"public_key", std::string(65537, 'k'), "it is longer than 65536 characters"},
      {"public_key", "%2e", ""},
      {"description", std::string(1024, 'd'), ""},
      {"description", std::string(1023, 'd') + "\xc3\xa9", "it is longer than 1024 characters"},
      {"description", "50%2e off", "it holds a percent escape such as %2e; give the plain text, tav escapes it"},
      {"search", "a/../b\\c", ""},
      {"confirm", "", ""},
      {"format", "maven", ""},
  };
  for (const auto& tc : cases) {
    // The rule is looked up with at, so a case naming an argument outside the table throws instead
    // of passing silently.
    base::Error err = checkArg(tc.name, tc.value, argRules().at(tc.name));
    if (tc.reason.empty()) {
      EXPECT_FALSE(err) << tc.name << " " << tc.value << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << tc.name << " " << tc.value;
      EXPECT_EQ(err.Message(), "invalid argument " + tc.name + ": " + tc.reason) << tc.value;
      // Every refusal is a usage error, which errs::ExitCode maps to 2.
      EXPECT_EQ(errs::ExitCode(err), 2) << "a usage error";
    }
  }
}

TEST(ArgRules, StringArgsNeedARule) {
  // "limit" is an integer and gets no rule, so two of the three specs remain.
  std::vector<ArgSpec> args = {{"repo", "string", true, ""}, {"limit", "integer", false, ""}, {"owner", "string"}};
  auto found = stringArgsOf("t", args);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "repo");
  // The index is the spec's position in args, 2, not its place among the string arguments.
  EXPECT_EQ(found[1].index, 2u);
  try {
    (void)stringArgsOf("some_tool", {{"colour", "string", false, ""}});
    FAIL() << "no rule, no registration";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "mcpserver: the argument colour of tool some_tool has no rule in argRules");
  }
}

TEST(ArgRules, CheckArgsStopsAtTheFirstRefusal) {
  auto args = stringArgsOf("t", {{"owner", "string"}, {"repo", "string"}, {"path", "string"}});
  // Both path and repo are invalid; the refusal names repo because args lists it before path,
  // whatever order the input holds.
  json input = {{"path", "../x"}, {"repo", "a\\b"}, {"owner", "alice"}};
  base::Error err = checkArgs(args, input);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid argument repo: it holds a backslash");
  // An input lacking repo and path passes, since absent arguments are not checked.
  EXPECT_FALSE(checkArgs(args, json{{"owner", "alice"}}));
}

}  // namespace
}  // namespace tav::mcpserver
