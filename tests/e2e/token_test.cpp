// `tav token` against the test panel of both editions: a new secret shown
// exactly once and only when asked for, refusals that send nothing, deploy
// tokens with --repo, and what reaches stderr from the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timefmt.h"
#include "e2e/fixture.h"

namespace tav {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

// Counts every match of needle, overlapping ones included, since each search resumes one byte past
// the last hit; for example, Count("aaaa", "aa") finds matches at 0, 1 and 2 and returns 3.
std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Each test runs once per edition, against a panel where alice owns the NPM repository "libs";
// tests read the panel's own state through p_.With to learn the secrets and ids that tav should
// have printed.
class Token : public e2e::PanelTest {
 protected:
  void SetUp() override { StartWithRepo("libs", "NPM"); }

  // The secrets the panel holds for alice's deploy tokens of libs.
  std::vector<std::string> DeploySecrets() {
    // FindRepo is dereferenced directly, which relies on SetUp having created "libs" for alice.
    return p_.With([&](panel::State& s) {
      std::vector<std::string> out;
      for (const auto& t : s.FindRepo("alice", "libs")->DeployTokens) out.push_back(t.Value);
      return out;
    });
  }

  // Takes the last entry of the panel's token list, so it names the token a create just made only
  // when called right after that create succeeds; the list must not be empty.
  std::string NewestAccessSecret() {
    return p_.With([&](panel::State& s) { return s.Tokens.back().Value; });
  }
};

// Every case is refused before any request is made: exit code 2, the expected message on stderr,
// nothing on stdout, and an empty request log on the panel.
TEST_P(Token, RefusalsSendNothingAtAll) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first two cases fail only for lack of a way to show the secret; the rest pass
  // --show-secret so that the refusal seen is the one the case names.
  const Case cases[] = {
      {{"token", "create", "--name", "ci"},
       "the secret of the new token is shown once, and no output was asked for; pass --show-secret to print it on "
       "stdout, or --output json"},
      {{"token", "rotate", "7", "--yes"},
       "the new secret is shown once, and no output was asked for; pass --show-secret to print it on stdout, or "
       "--output json"},
      {{"token", "create", "--name", "ci", "--username", "bot", "--read-only", "--show-secret"},
       "--username only applies to a deploy token; add --repo <name>"},
      {{"token", "create", "--name", "ci", "--read-only", "--show-secret"},
       "--read-only only applies to a deploy token; add --repo <name>"},
      {{"token", "create", "--name", "ci", "--repo", "libs", "--scope", "repo:read", "--show-secret"},
       "--scope only applies to a personal access token"},
      {{"token", "create", "--name", "  ", "--show-secret"}, "--name is required and must be 1 to 80 characters"},
      {{"token", "create", "--name", "ci", "--expires-in", "366d", "--show-secret"}, "is more than 365 days"},
      {{"token", "create", "--name", "ci", "--expires-in", "0d", "--show-secret"}, "is not a positive duration"},
      {{"token", "create", "--name", "ci", "--repo", "acme/libs", "--show-secret"},
       "--repo takes the repository name only (got \"acme/libs\")"},
      {{"token", "create", "--name", "ci", "--repo", "..", "--show-secret"}, ".."},
      {{"token", "list", "--repo", "acme/libs"}, "--repo takes the repository name only"},
      {{"token", "rotate", "7", "--repo", "acme/libs", "--show-secret", "--yes"},
       "--repo takes the repository name only"},
      {{"token", "revoke", "7", "--repo", "acme/libs", "--yes"}, "--repo takes the repository name only"},
      {{"token", "revoke", "..", "--yes"}, ".."},
      {{"token", "list", "--limit", "-1"}, "limit"},
  };
  for (const auto& c : cases) {
    // The log is cleared per case, so a request from an earlier case cannot hide or fake the
    // result of this one.
    p_.ClearRequests();
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 2) << base::Join(c.args, " ") << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << base::Join(c.args, " ");
    EXPECT_THAT(p_.Requests(), IsEmpty()) << base::Join(c.args, " ");
    EXPECT_EQ(r.out, "");
  }
}

// Across plain, JSON, --jq and YAML output, with or without --debug, the new secret appears
// exactly once on stdout and never on stderr, while stderr still carries the notice that it is
// shown once.
TEST_P(Token, CreatedSecretAppearsOnceOnStdoutOnly) {
  struct Case {
    std::vector<std::string> args;
    bool json_out;
  };
  const Case cases[] = {
      {{"token", "create", "--name", "ci-a", "--show-secret", "--debug"}, false},
      {{"token", "create", "--name", "ci-b", "--output", "json", "--debug"}, true},
      {{"token", "create", "--name", "ci-c", "--output", "json", "--show-secret"}, true},
      {{"token", "create", "--name", "ci-d", "--jq", ".token"}, false},
      {{"token", "create", "--name", "ci-e", "--output", "yaml"}, false},
  };
  for (const auto& c : cases) {
    auto r = Tav(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Read after each create, so each case compares against the secret of the token it just made.
    std::string secret = NewestAccessSecret();
    EXPECT_EQ(Count(r.out, secret), 1u) << r.out;
    EXPECT_EQ(Count(r.err, secret), 0u) << r.err;
    // c.args[3] is the value that follows --name in every case.
    EXPECT_THAT(r.err, HasSubstr("Created the personal access token \"" + c.args[3] + "\""));
    EXPECT_THAT(r.err, HasSubstr("The secret is shown once; it cannot be read again."));
    if (c.json_out) {
      json j = json::parse(r.out);
      EXPECT_EQ(j["token"], secret);
      EXPECT_EQ(j["name"], c.args[3]);
    } else if (c.args.back() == "yaml") {
      EXPECT_THAT(r.out, HasSubstr("token: " + secret + "\n"));
    } else {
      EXPECT_EQ(r.out, secret + "\n");
    }
  }
}

TEST_P(Token, CreateSendsNormalisedScopesAndExpiry) {
  // Replaces the session token with one that also holds scan:read, so that every scope the create
  // asks for is one the caller already has.
  token_ = p_.IssueToken("alice", {"repo:read", "repo:write", "repo:manage", "scan:read"}, "all");
  // The name " ci " is expected to reach the server as "ci", and "repo:write, repo:read" plus a
  // second --scope as three trimmed scopes kept in the order given.
  auto r = Tav({"token", "create", "--name", " ci ", "--scope", "repo:write, repo:read", "--scope", "scan:read",
                "--expires-in", "30d", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("scan:read is deprecated; repo:read now covers scan results\n"));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].JSON();
  EXPECT_EQ(body["name"], "ci");
  EXPECT_EQ(body["scopes"], json({"repo:write", "repo:read", "scan:read"}));
  auto expiry = base::ParseRFC3339(body["expirationDate"].get<std::string>());
  ASSERT_TRUE(expiry.ok());
  // The expiry is set when tav sends the request and is compared later, so whole days truncate to
  // 29 when time has passed and give 30 when it has not.
  auto days = expiry->Sub(base::Time::Now()) / std::chrono::hours(24);
  EXPECT_TRUE(days == 29 || days == 30) << days;
}

// A deploy token's secret is returned only in stdout JSON and matches the panel's record; stderr
// names the id and username, and the listing omits the secret.
TEST_P(Token, DeployTokenCreateAndList) {
  auto r = Tav(
      {"token", "create", "--repo", "libs", "--name", "ci", "--username", "bot", "--read-only", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto secrets = DeploySecrets();
  ASSERT_EQ(secrets.size(), 1u);
  json j = json::parse(r.out);
  EXPECT_EQ(j["token"], secrets[0]);
  EXPECT_EQ(j["username"], "bot");
  std::string id = j["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_THAT(r.err,
              HasSubstr("Created the deploy token \"ci\" for the repository \"libs\" (id " + id + ", username bot)"));
  EXPECT_EQ(Count(r.err, secrets[0]), 0u);

  auto list = Tav({"token", "list", "--repo", "libs"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The listing row is expected to start with the id, the name, the username, "true" for
  // --read-only, and "-".
  EXPECT_THAT(list.out, HasSubstr(id + "\tci\tbot\ttrue\t-\t"));
  EXPECT_THAT(list.out, Not(HasSubstr(secrets[0])));
}

TEST_P(Token, DeployTokenRotationKeepsOrLearnsTheId) {
  ASSERT_EQ(Tav({"token", "create", "--repo", "libs", "--name", "ci", "--output", "json"}).exit_code, 0);
  // The create above made the only deploy token of libs, so index 0 is its id.
  std::string id = p_.With([](panel::State& s) { return s.FindRepo("alice", "libs")->DeployTokens[0].ID; });

  // With the Location header: the id the server names.
  auto r = Tav({"token", "rotate", id, "--repo", "libs", "--yes", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["id"], id);
  EXPECT_THAT(r.err, HasSubstr("Rotated the deploy token of \"libs\"; its id is " + id + "."));
  EXPECT_EQ(json::parse(r.out)["token"], DeploySecrets()[0]);

  // Without it: the list still holds the id, so the edition kept it.
  p_.Inject(panel::Fault::Transform([](const panel::Request&, httptest::Reply& reply) {
              std::erase_if(reply.Headers, [](const auto& h) { return base::ToLower(h.first) == "location"; });
            }).On("POST", "/api/repos/**"));
  r = Tav({"token", "rotate", id, "--repo", "libs", "--yes", "--show-secret"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, DeploySecrets()[0] + "\n");
  EXPECT_THAT(r.err, HasSubstr("its id is " + id + "."));

  // Neither: the id is unknown, and a failed listing is quoted.
  p_.Inject(panel::Fault::Status(503).On("GET", "/api/repos/**"));
  r = Tav({"token", "rotate", id, "--repo", "libs", "--yes", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["id"], "");
  EXPECT_THAT(r.err, HasSubstr("Rotated the deploy token " + id + " of \"libs\"."));
  EXPECT_THAT(r.err, HasSubstr("warning: the server did not say the id of the rotated token (listing the tokens "
                               "failed: "));
}

// When a create or rotate answer lacks a usable secret, tav exits 1, prints nothing on stdout, and
// never claims a secret was shown; each message tells the user what state the token may be left
// in.
TEST_P(Token, AnswerWithoutSecretIsAnError) {
  struct Case {
    std::vector<std::string> args;
    std::string method_path;
    std::string body;
    std::string message;
  };
  // Cloud paths include the owner, and OS paths do not; the fault below must match the edition's
  // path.
  std::string libs = Cloud() ? "/api/repos/alice/libs" : "/api/repos/libs";
  const Case cases[] = {
      {{"token", "create", "--repo", "libs", "--name", "ci", "--show-secret"},
       libs + "/deploy-tokens",
       R"({"username":"bot","token":""})",
       "tav token list --repo libs"},
      {{"token", "rotate", "d1", "--repo", "libs", "--yes", "--show-secret"},
       libs + "/deploy-tokens/d1/actions/rotate",
       R"("")",
       "the old"},
      {{"token", "create", "--name", "ci", "--show-secret"},
       "/api/profile/access-tokens",
       R"({"id":"1","name":"ci","token":""})",
       "the token may exist"},
      {{"token", "rotate", "1", "--yes", "--show-secret"},
       "/api/profile/access-tokens/1/actions/rotate",
       R"({"id":"2","name":"ci"})",
       "the old secret no longer works"},
  };
  for (const auto& c : cases) {
    // Faults are cleared per case, so only this case's forged answer is active.
    p_.ClearFaults();
    // The forged body carries the success status of each edition: 201 on Cloud, 200 on OS.
    p_.Inject(panel::Fault::Raw(Cloud() ? 201 : 200, c.body).On("POST", c.method_path));
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 1) << base::Join(c.args, " ") << r.err;
    EXPECT_EQ(r.out, "") << base::Join(c.args, " ");
    EXPECT_THAT(r.err, HasSubstr(c.message)) << base::Join(c.args, " ");
    EXPECT_THAT(r.err, Not(HasSubstr("shown once"))) << base::Join(c.args, " ");
  }
}

TEST_P(Token, RevokeAndList) {
  // Before any create, the last token is the session token the fixture issued, so the listing
  // should hold just that one.
  std::string id = p_.With([](panel::State& s) { return s.Tokens.back().ID; });
  auto list = Tav({"token", "list", "--output", "json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(json::parse(list.out).size(), 1u);
  EXPECT_THAT(list.out, Not(HasSubstr(token_)));

  auto table = Tav({"token", "list"});
  // A personal token row lists the id, the name "test", and its scopes joined by commas.
  EXPECT_THAT(table.out, HasSubstr(id + "\ttest\trepo:read,repo:write,repo:manage\t-\t"));

  ASSERT_EQ(Tav({"token", "create", "--repo", "libs", "--name", "ci", "--output", "json"}).exit_code, 0);
  std::string dep = p_.With([](panel::State& s) { return s.FindRepo("alice", "libs")->DeployTokens[0].ID; });
  auto r = Tav({"token", "revoke", dep, "--repo", "libs", "--yes", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json({{"id", dep}, {"revoked", true}}));
  EXPECT_THAT(r.err, HasSubstr("Revoked the deploy token " + dep + " of \"libs\".\n"));
  EXPECT_TRUE(DeploySecrets().empty());

  // Without --yes and without a terminal nothing is sent.
  p_.ClearRequests();
  // With no --yes and no terminal to ask on, revoke is refused with exit code 2 before sending
  // anything.
  r = Tav({"token", "revoke", id});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(Sent(), IsEmpty());

  r = Tav({"token", "revoke", id, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // A personal token revoke with no output format writes only the confirmation line to stderr.
  EXPECT_EQ(r.err, "Revoked the personal access token " + id + ".\n");
}

TEST_P(Token, ServerTextOnStderrIsCleaned) {
  // The server puts an escape sequence into the username; the expected stderr keeps the visible
  // text but shows the ESC byte as a space.
  p_.Inject(panel::Fault::Raw(Cloud() ? 201 : 200, R"({"username":"bot\u001b[31m","token":"tvd_canary_123456"})")
                .On("POST", Cloud() ? "/api/repos/alice/libs/deploy-tokens" : "/api/repos/libs/deploy-tokens"));
  auto r = Tav({"token", "create", "--repo", "libs", "--name", "ci", "--show-secret"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.err, HasSubstr("username bot [31m"));
  // The secret on stdout is printed as the server sent it.
  EXPECT_EQ(r.out, "tvd_canary_123456\n");
}

TEST_P(Token, ShowSecretOnTerminalWarnsFirst) {
  // Under a pseudo-terminal, stdout and stderr arrive as one stream, so the warning must come
  // before the secret in that stream.
  auto r = TavPty({"token", "create", "--name", "ci", "--show-secret"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string secret = NewestAccessSecret();
  auto warn = r.output.find("warning: printing the secret to your terminal.");
  ASSERT_NE(warn, std::string::npos) << r.output;
  EXPECT_GT(r.output.find(secret), warn);
  EXPECT_EQ(Count(r.output, secret), 1u);
}

// Each Token test runs once for every edition in e2e::kEditions, named by e2e::EditionName.
INSTANTIATE_TEST_SUITE_P(Editions, Token, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
