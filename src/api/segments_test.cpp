/*
 * Tests the checks that keep request paths to one segment per value and the readers of ids from
 * Location headers. A segment is refused when it is empty, ".", holds a NUL byte, or has a ".."
 * part between slashes, backslashes or semicolons, in raw form or after one percent-decoding.
 * JoinPath escapes each segment so it stays one segment, and it stops at the first refused one.
 * CheckOwner applies a narrower owner rule before the segment rule. The scan id reader fails with
 * a server-side error, while the deploy token reader just gives an empty string.
 */
#include "api/segments.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::api {
namespace {

// The reason shared by every ".." refusal, so each case can compare the whole message.
const std::string kDotDot =
    "it holds a \"..\" part, which would leave the route and which the server counts as a path traversal probe";

// One row of the CheckSegment and CheckOwner tables; an empty error means the value must pass.
struct SegmentCase {
  std::string segment;
  std::string error;  // empty: accepted
};

TEST(CheckSegment, RefusesTraversalNULAndEmptyInEveryForm) {
  // The passing rows show that dots are refused only as a whole ".." part: "a..b", "..." and "..a"
  // pass, and "%252e%252e" decodes once to "%2e%2e", not to "..". Malformed escapes such as "100%"
  // and "%zz" pass as they are, while the NUL byte is refused raw and as "%00".
  const std::vector<SegmentCase> cases = {
      {"repo", ""},
      {"a..b", ""},
      {"...", ""},
      {"..a", ""},
      {"%2e", ""},                 // one encoded dot
      {"%252e%252e", ""},          // doubly encoded dots decode once to %2e%2e only
      {"my repo/with slash", ""},  // escaped by JoinPath, still one segment
      {"100%", ""},
      {"%zz", ""},
      {"", R"(invalid path segment "")"},
      {".", R"(invalid path segment ".")"},
      {"..", R"(invalid path segment "..": )" + kDotDot},
      {"a/../b", R"(invalid path segment "a/../b": )" + kDotDot},
      {"a\\..\\b", R"(invalid path segment "a\\..\\b": )" + kDotDot},
      {"..\\", R"(invalid path segment "..\\": )" + kDotDot},
      {"..;jsessionid", R"(invalid path segment "..;jsessionid": )" + kDotDot},
      {"%2e%2e", R"(invalid path segment "%2e%2e": )" + kDotDot},
      {"%2E%2E", R"(invalid path segment "%2E%2E": )" + kDotDot},
      {"..%2F", R"(invalid path segment "..%2F": )" + kDotDot},
      {"a%2f..%2fb", R"(invalid path segment "a%2f..%2fb": )" + kDotDot},
      {"%5c..", R"(invalid path segment "%5c..": )" + kDotDot},
      {std::string("a\0b", 3), R"(invalid path segment "a\x00b": it holds a NUL byte)"},
      {"a%00b", R"(invalid path segment "a%00b": it holds a NUL byte)"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckSegment(c.segment);
    // An accepted segment yields an error whose message is empty, so one comparison covers both
    // outcomes; the segment is streamed to name the failing row.
    EXPECT_EQ(err.Message(), c.error) << c.segment;
    if (err) {
      // Every refusal is a usage error, the caller's fault rather than the server's.
      EXPECT_TRUE(base::IsKind<errs::UsageError>(err)) << c.segment;
    }
  }
}

// Each segment becomes "/" plus its escaped form: space, '/', '?', '#', ';', ',', '%' and
// backslash are escaped, unreserved characters plus "$&+:=@" are kept, and "é" becomes its two
// UTF-8 bytes "%C3%A9". An empty list joins to "", not to "/".
TEST(JoinPath, EscapesEachSegmentAsOne) {
  struct Case {
    std::vector<std::string> segments;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"api", "repos", "my repo", "a/b"}, "/api/repos/my%20repo/a%2Fb"},
      {{"keep-._~$&+:=@"}, "/keep-._~$&+:=@"},
      {{"q?x#y;z,w%"}, "/q%3Fx%23y%3Bz%2Cw%25"},
      {{"é", "a\\b"}, "/%C3%A9/a%5Cb"},
      {{"sha256:abc"}, "/sha256:abc"},
  };
  for (const auto& c : cases) {
    auto path = JoinPath(c.segments);
    ASSERT_TRUE(path.ok()) << path.error().Message();
    EXPECT_EQ(*path, c.want);
  }
}

TEST(JoinPath, TheFirstRefusedSegmentStopsTheJoin) {
  // Both ".." and "" would be refused; only the first one, "..", is reported.
  auto path = JoinPath({"api", "repos", "..", ""});
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Message(), R"(invalid path segment "..": )" + kDotDot);
  EXPECT_TRUE(base::IsKind<errs::UsageError>(path.error()));
}

// The owner rule comes first, so ".." and "%2e%2e" get the owner's message and not the traversal
// reason. An empty owner has its own unquoted message.
TEST(CheckOwner, AppliesTheProfileRulesThenTheSegmentRules) {
  const std::vector<SegmentCase> cases = {
      {"acme", ""},
      {"acme-org_1", ""},
      {"", "invalid owner: it is empty"},
      {"a/b", R"(invalid owner "a/b": it must be a single path segment: no /, \, ?, #, %, @ or colon)"},
      {"%2e%2e", R"(invalid owner "%2e%2e": it must be a single path segment: no /, \, ?, #, %, @ or colon)"},
      {"..", R"(invalid owner "..": it must be a single path segment: no /, \, ?, #, %, @ or colon)"},
      {"a b", R"(invalid owner "a b": it must not contain spaces or control characters)"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckOwner(c.segment);
    EXPECT_EQ(err.Message(), c.error) << c.segment;
    if (err) {
      EXPECT_TRUE(base::IsKind<errs::UsageError>(err)) << c.segment;
    }
  }
}

TEST(ScanIDFromLocation, TakesTheIdAfterScans) {
  struct Case {
    std::string location, id, error;
  };
  // Both a full URL and a bare path are taken, a trailing slash is tolerated, and a Location
  // holding only spaces counts as missing. An unparseable URL carries the parser's own words.
  const std::vector<Case> cases = {
      {"https://panel.example/api/repos/acme/lib/scans/42", "42", ""},
      {"/api/scans/42/", "42", ""},
      {"/api/scan/42", "",
       "the Location header of the scan does not end in /scans/{scanId}; the server may be newer than this tav"},
      {"/scans", "",
       "the Location header of the scan does not end in /scans/{scanId}; the server may be newer than this tav"},
      {"  ", "",
       "the server accepted the scan but sent no Location header, so the scan cannot be followed; look at 'tav scan "
       "show' for the newest scan of the version"},
      {"http://[::1", "", R"(the Location header of the scan is not a URL: parse "http://[::1": missing ']' in host)"},
  };
  for (const auto& c : cases) {
    auto id = ScanIDFromLocation(c.location);
    if (c.error.empty()) {
      ASSERT_TRUE(id.ok()) << c.location << ": " << id.error().Message();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.ok()) << c.location;
      EXPECT_EQ(id.error().Message(), c.error);
      // These faults come from the server's reply, so none of them is a usage error.
      EXPECT_FALSE(base::IsKind<errs::UsageError>(id.error()));
    }
  }
}

// There is no error here: any Location that is blank, unparseable or without "/deploy-tokens/{id}"
// gives "", and surrounding spaces and a trailing slash are ignored.
TEST(DeployTokenIDFromLocation, GivesTheIdOrNothing) {
  EXPECT_EQ(DeployTokenIDFromLocation("https://panel.example/api/repos/lib/deploy-tokens/7"), "7");
  EXPECT_EQ(DeployTokenIDFromLocation(" /deploy-tokens/abc/ "), "abc");
  EXPECT_EQ(DeployTokenIDFromLocation(""), "");
  EXPECT_EQ(DeployTokenIDFromLocation("/tokens/7"), "");
  EXPECT_EQ(DeployTokenIDFromLocation("/deploy-tokens"), "");
  EXPECT_EQ(DeployTokenIDFromLocation("http://[::1"), "");
}

}  // namespace
}  // namespace tav::api
