/*
 * Tests the shared tool helpers: the limit's range and default and the paging they request,
 * collecting a row sequence up to a limit, exact confirmation, the error envelope and its
 * filtering, the blanking of created secrets, the missing-backend error, and the conversion of
 * package rows.
 */
#include <gtest/gtest.h>

#include "errs/errs.h"
#include "mcpserver/internal.h"
#include "mcpserver/testing_test.h"

namespace tav::mcpserver {
namespace {

// A sequence of n rows (0, 1, 2 ...) that counts what it produced, then
// ends with err when one is given.
base::Seq<int> counted(int n, int* produced, base::Error err = {}) {
  // produced counts each row offered, including the one after which yield returned false; the
  // error, if any, comes only after all n rows.
  return [n, produced, err](const base::Yield<int>& yield) {
    for (int i = 0; i < n; ++i) {
      ++*produced;
      if (!yield(int{i}, {})) return;
    }
    if (err) (void)yield(0, err);
  };
}

TEST(Limit, RangeAndDefault) {
  struct Case {
    json args;
    int64_t want;  // 0: refused
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::object(), 50, ""},
      {{{"limit", 0}}, 50, ""},
      {{{"limit", 1}}, 1, ""},
      {{{"limit", 200}}, 200, ""},
      {{{"limit", 201}}, 0, "limit must be between 1 and 200, got 201"},
      {{{"limit", -1}}, 0, "limit must be between 1 and 200, got -1"},
      {{{"limit", 18446744073709551615ull}}, 0, "limit must be between 1 and 200, got 9223372036854775807"},
  };
  for (const auto& tc : cases) {
    auto n = limitOf(tc.args);
    if (tc.want) {
      ASSERT_TRUE(n.ok()) << tc.args.dump();
      EXPECT_EQ(*n, tc.want);
    } else {
      ASSERT_FALSE(n.ok()) << tc.args.dump();
      EXPECT_EQ(n.error().Message(), tc.message);
      EXPECT_EQ(errs::ExitCode(n.error()), 2);
    }
  }
  // pagingFor asks for one row more than the limit.
  paging::Params p = pagingFor(50);
  EXPECT_EQ(paging::PageSize(p), 51);
  EXPECT_EQ(p.Limit, 51);
  // For a limit of 200, the page size is capped at 100, so the 201 rows take more than one page.
  EXPECT_EQ(paging::PageSize(pagingFor(200)), 100);
  EXPECT_TRUE(pagingFor(200).Sort.empty());
}

TEST(Collect, TruncatesOnlyWhenTheRowAfterTheLimitArrives) {
  struct Case {
    int rows, limit;
    std::size_t count;
    bool truncated;
    int produced;  // rows the producer made before collect stopped it
  };
  const std::vector<Case> cases = {
      {0, 5, 0, false, 0}, {4, 5, 4, false, 4}, {5, 5, 5, false, 5}, {6, 5, 5, true, 6}, {100, 5, 5, true, 6},
  };
  for (const auto& tc : cases) {
    int produced = 0;
    auto list = collect(counted(tc.rows, &produced), tc.limit);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->items.size(), tc.count) << tc.rows << "/" << tc.limit;
    EXPECT_EQ(list->truncated, tc.truncated) << tc.rows << "/" << tc.limit;
    EXPECT_EQ(produced, tc.produced) << tc.rows << "/" << tc.limit;
  }
  // An empty list still carries count 0 and truncated false.
  json empty = listJSON(json::array(), false);
  EXPECT_EQ(empty.dump(), R"({"items":[],"count":0,"truncated":false})");
}

TEST(Collect, AnErrorGivesNoRows) {
  int produced = 0;
  // The three rows produced before the error are dropped, and only the error is returned.
  auto list = collect(counted(3, &produced, base::Errorf("page 2 failed")), 5);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(), "page 2 failed");
}

TEST(Confirm, MustRepeatTheTargetExactly) {
  struct Case {
    std::string confirm, target, message;
  };
  const std::vector<Case> cases = {
      {"libs", "libs", ""},
      {"libs ", "libs", "invalid argument confirm: it must repeat the repo exactly (\"libs\"); nothing was sent"},
      {"LIBS", "libs", "invalid argument confirm: it must repeat the repo exactly (\"libs\"); nothing was sent"},
      {"   ", "   ", "invalid argument repo: it is empty"},
      {"", "", "invalid argument repo: it is empty"},
  };
  for (const auto& tc : cases) {
    base::Error err = requireConfirm(tc.confirm, tc.target, "repo");
    EXPECT_EQ(err ? err.Message() : "", tc.message) << "[" << tc.confirm << "]";
  }
}

TEST(ToolError, IsOneEnvelopeWithFilteredTexts) {
  auto api = std::make_shared<errs::APIError>();
  api->Status = 401;
  api->Code = "unauthorized";
  api->Title = "Unauthorized";
  api->Detail = "token s3cr3t-value\nis bad";
  base::Error err = base::Error(api);
  auto redact = [](std::string_view text) {
    std::string out(text);
    // 12 is the length of "s3cr3t-value".
    for (std::size_t at; (at = out.find("s3cr3t-value")) != std::string::npos;) out.replace(at, 12, "[REDACTED]");
    return out;
  };
  toolError te = newToolError(err, redact, base::Time::Now());
  json body = testing::parse(te.text);
  ASSERT_EQ(body.size(), 1u);
  const json& e = body["error"];
  EXPECT_EQ(e["status"], 401);
  EXPECT_EQ(e["code"], "unauthorized");
  EXPECT_EQ(te.text.find("s3cr3t"), std::string::npos) << te.text;
  // Every member is present even when the error does not fill it.
  for (const char* member : {"status", "code", "title", "detail", "traceId", "hint", "errors"}) {
    EXPECT_TRUE(e.contains(member)) << member;
  }
  EXPECT_TRUE(e["errors"].is_array());
  // The line feeds in detail and hint become blanks, which keeps the envelope on one line.
  EXPECT_EQ(e["hint"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_EQ(e["detail"].get<std::string>().find('\n'), std::string::npos);

  // A null redact is accepted; the texts are then only stripped of control characters.
  toolError usage = newToolError(errs::Usagef("bad %s", "input"), nullptr, base::Time::Now());
  json u = testing::parse(usage.text)["error"];
  EXPECT_EQ(u["code"], "usageError");
  EXPECT_EQ(u["title"], "Usage error");
  // A usage error has no HTTP status, so status is 0.
  EXPECT_EQ(u["status"], 0);
}

// Every control character of the error's texts becomes a blank, C1 too (an
// 8-bit CSI would start a terminal sequence where a client shows the text).
TEST(ToolError, ControlCharactersBecomeBlanks) {
  struct Case {
    std::string name, detail, shown;
  };
  // U+009B is two bytes in UTF-8 and becomes a single blank; the no-break space and é are not
  // control characters and stay.
  const Case cases[] = {
      {"line feed and tab", "a\nb\tc", "a b c"},
      {"escape and DEL", "a\x1b[31mb\x7f", "a [31mb "},
      {"C1 CSI",
       "a\xc2\x9b"
       "31mb",
       "a 31mb"},
      {"C1 NEL and the last C1", "a\xc2\x85z\xc2\x9f", "a z "},
      {"not control: U+00A0 and U+00E9", "a\xc2\xa0\xc3\xa9", "a\xc2\xa0\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto api = std::make_shared<errs::APIError>();
    api->Status = 400;
    api->Detail = c.detail;
    json e = testing::parse(newToolError(base::Error(api), nullptr, base::Time::Now()).text)["error"];
    EXPECT_EQ(e["detail"].get<std::string>(), c.shown) << c.name;
  }
}

TEST(CreatedSecrets, AreBlankedOutOfLaterTextsWhateverTheirLength) {
  Deps deps;
  deps.created = std::make_shared<secretSet>();
  deps.Redact = [](std::string_view t) { return std::string(t); };
  // The empty text is skipped; "ab" stays because only whole secrets are replaced.
  deps.created->add("");
  deps.created->add("abc");
  deps.created->add("tok-123");
  EXPECT_EQ(deps.redact("abc and tok-123 and ab"), "[REDACTED] and [REDACTED] and ab");
  Deps none;
  // A Deps with neither a created set nor a Redact returns the text unchanged.
  EXPECT_EQ(none.redact("abc"), "abc");
}

TEST(Feature, NamesTheMissingCapability) {
  Deps deps;
  // Without a backend, feature fails before it looks for the capability.
  auto r = feature<api::PackageBackend>(base::Context::Background(), deps, "", "webhooks", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "internal error: this server has no backend");
}

// Package rows are converted member by member; a cancelled call stops
// between them.
TEST(PlainRows, KeepTheMembersAndStopWhenCancelled) {
  // Member values are raw JSON texts: the output keeps 1.50 as written, lists the row's members by
  // name, and leaves the nested object's own order (z before a).
  api::PackageItem row = {{"name", {R"("left-pad")"}}, {"meta", {R"({"z":1,"a":[1.50,null]})"}}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto rows = plainAll(ctx, {row, row});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(rows->dump(), R"([{"meta":{"z":1,"a":[1.50,null]},"name":"left-pad"},{"meta":{"z":1,"a":[1.50,null]},)"
                          R"("name":"left-pad"}])");
  // After cancel, the next conversion fails with ErrCanceled instead of returning rows.
  cancel();
  auto stopped = plainAll(ctx, {row});
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled)) << stopped.error().Message();
}

}  // namespace
}  // namespace tav::mcpserver
