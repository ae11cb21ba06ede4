/*
 * Table tests for typedValue, parseEndpoint and requestURL. Each case calls the function directly
 * and compares kinds, segments, encoded queries, URLs or error texts. fakeInputs answers standard
 * input with fixed text and treats only the path "there" as a readable file, so @- and @file
 * values can be checked without touching the disk.
 */
#include "cmd/apicmd/plan.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "errs/errs.h"

namespace tav::apicmd {
namespace {

inputs fakeInputs() {
  inputs in;
  in.Stdin = []() -> base::Result<std::string> { return std::string("from stdin"); };
  in.File = [](const std::string& path) -> base::Result<std::string> {
    if (path == "there") return std::string("file text");
    // Every other path fails with a usage error, which lets the test see that typedValue hands a
    // failed read back unchanged.
    return errs::Usagef("cannot read %s: %v", path, "No such file or directory");
  };
  return in;
}

TEST(TypedValue, JSONValuesAndTexts) {
  using K = json::Node::Kind;
  // The cases cover the int64 boundaries (the maximum and minimum are numbers, one past the
  // maximum is a string), leading zeros, decimals, exponents, a plus sign, capitalised words and
  // the '@' forms. Text is compared only for number and string kinds.
  struct Case {
    std::string in;
    K kind;
    std::string text;
  } cases[] = {
      {"true", K::kBool, ""},
      {"false", K::kBool, ""},
      {"null", K::kNull, ""},
      {"12", K::kNumber, "12"},
      {"-0", K::kNumber, "-0"},
      {"0", K::kNumber, "0"},
      {"9223372036854775807", K::kNumber, "9223372036854775807"},
      {"-9223372036854775808", K::kNumber, "-9223372036854775808"},
      {"9223372036854775808", K::kString, "9223372036854775808"},
      {"012", K::kString, "012"},
      {"1.5", K::kString, "1.5"},
      {"1e3", K::kString, "1e3"},
      {"+1", K::kString, "+1"},
      {"-", K::kString, "-"},
      {"True", K::kString, "True"},
      {"NULL", K::kString, "NULL"},
      {"@", K::kString, "@"},
      {"@-", K::kString, "from stdin"},
      {"@there", K::kString, "file text"},
      {"a@b", K::kString, "a@b"},
  };
  for (const auto& c : cases) {
    auto v = typedValue(c.in, fakeInputs());
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(v->kind(), c.kind) << c.in;
    if (c.kind == K::kNumber || c.kind == K::kString) {
      EXPECT_EQ(v->Text(), c.text) << c.in;
    }
  }
  // The kind check alone does not show which boolean came back, so "true" is checked for its value
  // here.
  EXPECT_TRUE(typedValue("true", fakeInputs())->BoolValue());
  // An unreadable @file must fail, and the failure must keep the UsageError kind of the inputs
  // callback.
  auto missing = typedValue("@nowhere", fakeInputs());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(missing.error()));
}

TEST(ParseEndpoint, SegmentsQueryAndPlaceholders) {
  // The three owner states: known with a name, known but empty (so an {owner} segment is dropped),
  // and unknown (a cloud profile without an owner).
  const owner acme{true, "acme"}, none{true, ""}, unknown{false, ""};
  struct Case {
    std::string text;
    owner own;
    std::string repo;
    std::vector<std::string> segments;
    std::string query;
  } cases[] = {
      {"/api/repos", none, "", {"api", "repos"}, ""},
      {"api/repos/", none, "", {"api", "repos"}, ""},
      {"/api/repos/{owner}/{repo}", acme, "libs", {"api", "repos", "acme", "libs"}, ""},
      {"/api/repos/{owner}/{repo}", none, "libs", {"api", "repos", "libs"}, ""},
      {"/api/repos/a%2Fb", none, "", {"api", "repos", "a/b"}, ""},
      {"/api/x-{repo}-y", none, "r", {"api", "x-r-y"}, ""},
      {"/api/{{repo}}", none, "r", {"api", "{r}"}, ""},
      {"/api/{repo}{owner}", acme, "r", {"api", "racme"}, ""},
      {"/api/x?o={owner}&r={repo}&z=%7Bowner%7D", none, "r", {"api", "x"}, "o=&r=r&z="},
      {"/api/x?q=a+b&q=c", none, "", {"api", "x"}, "q=a+b&q=c"},
      {"/api//x", none, "", {"api", "", "x"}, ""},
  };
  // The query column is the Encode() output. "o=&r=r&z=" shows an empty owner filling in as an
  // empty value, and %7Bowner%7D being decoded and then expanded just like {owner}.
  for (const auto& c : cases) {
    auto ep = parseEndpoint(c.text, c.own, c.repo);
    ASSERT_TRUE(ep.ok()) << c.text << ": " << ep.error().Message();
    EXPECT_EQ(ep->segments, c.segments) << c.text;
    EXPECT_EQ(ep->query.Encode(), c.query) << c.text;
  }
  struct Refusal {
    std::string text;
    owner own;
    std::string want;
  } refusals[] = {
      {"/api/{owner}", unknown, "the owner of this Tavrin Cloud profile is not known"},
      {"/api/x?o={owner}", unknown, "the owner of this Tavrin Cloud profile is not known"},
      {"/api/x?o=a{owner}", none, "{owner} resolves to nothing on this profile"},
      {"/{owner}", none, "the endpoint \"/{owner}\" has no path"},
      {"HTTP://x/api", none, "absolute and scheme relative URLs are not accepted"},
      {"a+b.c-d:x", none, "absolute and scheme relative URLs are not accepted"},
      {"/api/x?a=%zz", none, "the query of the endpoint is invalid: "},
      {"/api/x\x7f", none, "has a character that is not allowed"},
  };
  // Each refusal must be a UsageError whose message contains the expected fragment, so the wording
  // users see is pinned down along with the kind.
  for (const auto& c : refusals) {
    auto ep = parseEndpoint(c.text, c.own, "");
    ASSERT_FALSE(ep.ok()) << c.text;
    EXPECT_TRUE(base::IsKind<errs::UsageError>(ep.error())) << c.text;
    EXPECT_NE(ep.error().Message().find(c.want), std::string::npos) << ep.error().Message();
  }
  // A colon after the first slash is a path, not a scheme.
  EXPECT_TRUE(parseEndpoint("api/a:b", none, "").ok());
  // A leading slash makes everything after it path text, even "http:".
  EXPECT_TRUE(parseEndpoint("/http://x", none, "").ok());
}

// The cases show the scheme lowercased, the port kept, trailing slashes of the base path trimmed
// while its existing escapes are kept, and a space in a segment escaped as %20.
TEST(RequestURL, StaysOnTheAPIHostUnderItsPath) {
  base::url::Values q;
  q.Set("page", "0");
  struct Case {
    std::string api;
    std::vector<std::string> segments;
    std::string want;
  } cases[] = {
      {"https://panel.example", {"api", "repos"}, "https://panel.example/api/repos?page=0"},
      {"HTTPS://panel.example:8443/base/", {"api", "a b"}, "https://panel.example:8443/base/api/a%20b?page=0"},
      {"http://127.0.0.1:9/p%20q//", {"api"}, "http://127.0.0.1:9/p%20q/api?page=0"},
  };
  for (const auto& c : cases) {
    auto got = requestURL(c.api, c.segments, q);
    ASSERT_TRUE(got.ok()) << c.api << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // A non-http scheme is refused with this exact message, naming the configured URL.
  EXPECT_EQ(requestURL("ftp://panel.example", {"api"}, {}).error().Message(),
            "the panel API URL \"ftp://panel.example\" of the profile is not a valid http(s) URL");
  // A URL with an empty host is refused even though its scheme is https.
  EXPECT_FALSE(requestURL("https:///nohost", {"api"}, {}).ok());
  // A ".." segment is refused, and the message quotes the offending segment.
  EXPECT_NE(requestURL("https://panel.example", {"api", ".."}, {}).error().Message().find("\"..\""), std::string::npos);
  // An empty segment is refused as well.
  EXPECT_FALSE(requestURL("https://panel.example", {"api", ""}, {}).ok());
}

}  // namespace
}  // namespace tav::apicmd
