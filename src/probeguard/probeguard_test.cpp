/*
 * Tests the probe classification by running a table of requests through Classify and comparing the
 * comma-joined family keys it returns. Further tests cover the length limits, the key form, and
 * Check's refusal message, exit code and use of the API origin. Keys keeps the order Classify
 * returns, so each expected string also fixes the family table order.
 */
#include "probeguard/probeguard.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::probeguard {
namespace {

// Joins the keys with commas and no blanks; an empty list gives "", which the cases read as
// "nothing matched".
std::string Keys(const std::vector<Family>& families) {
  std::string out;
  for (const auto& f : families) out += (out.empty() ? "" : ",") + f.Key();
  return out;
}

// api is passed as api_origin: false leaves only the every-request families (traversal, null byte,
// lookups, scanner agent).
struct Case {
  const char* name;
  std::string method, uri, agent;
  bool api;
  std::string want;
};

TEST(ProbeGuardClassify, Families) {
  const std::string agent = "tav/1.0 (linux/amd64)";
  // For example, in "%252e%252e" each "%25" is followed by two hex digits, so it counts as double
  // encoding (API-only), and decoding twice gives "..". The encoded blank in "$%7B%20jndi" decodes
  // to "${ jndi", which matches no lookup.
  const Case cases[] = {
      {"dots inside a word", "GET", "/api/repos/my..pkg/files/a..b", agent, true, ""},
      {"dot-dot segment", "GET", "/npm/a/../b", agent, false, "traversal"},
      {"dot-dot-semicolon segment", "GET", "/a/..;/b", agent, false, "traversal"},
      {"encoded backslashes", "GET", "/a%5c..%5cb", agent, false, "traversal"},
      {"twice-encoded dot-dot off the API", "GET", "/repo/%252e%252e/x", agent, false, "traversal"},
      {"twice-encoded dot-dot on the API", "GET", "/repo/%252e%252e/x", agent, true, "traversal,double-encoded"},
      {"traversal to a secret path", "GET", "/x/%2e%2e/.env", agent, true, "traversal,secret-path"},
      {"git directory", "GET", "/repo/.git", agent, true, "secret-path"},
      {"secret path off the API", "GET", "/repo/.git", agent, false, ""},
      {"null byte", "GET", "/a%00b", agent, false, "null-byte"},
      {"lower-case method abuse", "propfind", "/api/repos", agent, true, "method-abuse"},
      {"method abuse off the API", "PROPFIND", "/api/repos", agent, false, ""},
      {"script name under /api/", "GET", "/api/repos/x.php", agent, true, ""},
      {"script suffix", "GET", "/maven/x.php", agent, true, "script-target"},
      {"script suffix before a parameter", "GET", "/maven/x.jsp;jsessionid=1", agent, true, "script-target"},
      {"script path", "GET", "/wp-admin/setup", agent, true, "script-target"},
      {"sql in the query, + as blank", "GET", "/api/search?q=union+select+1", agent, true, "sqli"},
      {"sql on another origin", "GET", "/api/search?q=union+select+1", agent, false, ""},
      {"+ is no blank in the path", "GET", "/npm/union+select", agent, true, ""},
      {"script injection", "GET", "/api/search?q=%3Cscript%3E", agent, true, "xss"},
      {"command injection", "GET", "/api/search?q=$(id)", agent, true, "cmdi"},
      {"metadata address", "GET", "/api/hooks?url=http://169.254.169.254/latest", agent, true, "ssrf-url"},
      {"lookup anywhere", "GET", "/npm/x?v=${jndi:ldap://h/a}", agent, false, "log4shell"},
      {"lookup seen only when decoded twice", "GET", "/npm/x?v=%2524%257Bjndi:x", agent, false, "log4shell"},
      {"lookup split by an encoded blank", "GET", "/npm/x?v=$%7B%20jndi:x", agent, false, ""},
      {"raw backslash dot-dot", "GET", "/a\\..\\b", agent, false, "traversal"},
      {"dot-dot as the last segment", "GET", "/a/..?x=1", agent, false, "traversal"},
      {"dot-dot only in the query", "GET", "/a/b?x=/../", agent, false, ""},
      {"template", "GET", "/api/search?q={{7*7}}", agent, true, "ssti"},
      {"scanner agent, any case", "GET", "/npm/x", "Mozilla/5.0 SQLMap/1.7", false, "scanner-ua"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Keys(Classify(c.method, c.uri, c.agent, c.api)), c.want) << c.name;
  }
}

TEST(ProbeGuardClassify, OverlongURIOnTheAPIOnly) {
  // Exactly 2048 bytes: the length test uses >, so this passes and one byte more trips it.
  std::string at = "/api/x?q=" + std::string(2048 - 9, 'a');
  ASSERT_EQ(at.size(), 2048u);
  EXPECT_EQ(Keys(Classify("GET", at, "tav", true)), "");
  EXPECT_EQ(Keys(Classify("GET", at + "a", "tav", true)), "overlong-uri");
  EXPECT_EQ(Keys(Classify("GET", at + "a", "tav", false)), "");
}

TEST(ProbeGuardClassify, OnlyTheFirst4KiBAreSearched) {
  // The SQL text starts past byte 4096 of the searched copy, so only the length test, which uses
  // the full 5021 bytes, fires.
  std::string uri = "/api/x?q=" + std::string(5000, 'a') + "union+select";
  EXPECT_EQ(Keys(Classify("GET", uri, "tav", true)), "overlong-uri");
}

TEST(ProbeGuardFamily, Key) {
  EXPECT_EQ(SecretPath.Key(), "secret-path");
  EXPECT_EQ(ScannerUA.Key(), "scanner-ua");
}

TEST(ProbeGuardCheck, RefusesWithTheFamiliesMethodAndDecodedPath) {
  auto req = httpx::NewRequest("GET", "https://api.example/x/%2e%2e/.env?a=1");
  ASSERT_TRUE(req.ok());
  // The API URL differs in case and spells out the default port yet is the same origin, so the
  // API-only secret-path family shows. The message quotes the decoded path without its query.
  base::Error err = Check(*req, "tav/1.0", "https://API.example:443/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "tav did not send this request: the server's probe ban would count it as traversal, secret-path and ban "
            "this IP address after a few such requests; change the name, path or search text that put it there (GET "
            "/x/../.env)");
  // Check's refusal is a usage error, which errs::ExitCode maps to 2.
  EXPECT_EQ(errs::ExitCode(err), 2);
}

TEST(ProbeGuardCheck, OriginDecidesTheAPIOnlyFamilies) {
  auto req = httpx::NewRequest("GET", "https://registry.example/npm/search?q=union+select");
  ASSERT_TRUE(req.ok());
  // A new api_url makes Check parse it again and drop the cached origin. The SQL family is
  // API-only, so the request passes against another origin and is refused against its own.
  EXPECT_FALSE(Check(*req, "tav", "https://api.example"));
  EXPECT_TRUE(Check(*req, "tav", "https://registry.example"));
  // An API URL that does not parse leaves only the every-request families.
  EXPECT_FALSE(Check(*req, "tav", "https://bad host"));
  // With an API URL that does not parse, only an every-request family such as the scanner agent
  // can refuse.
  EXPECT_TRUE(Check(*req, "nikto", "https://bad host"));
}

TEST(ProbeGuardCheck, PassesOrdinaryRequests) {
  auto req = httpx::NewRequest("GET", "https://api.example/api/repos?page=0&size=100");
  ASSERT_TRUE(req.ok());
  // A paging query with the program's own agent matches no family, so Check returns an empty
  // error.
  EXPECT_FALSE(Check(*req, "tav/1.0 (linux/amd64)", "https://api.example"));
}

}  // namespace
}  // namespace tav::probeguard
