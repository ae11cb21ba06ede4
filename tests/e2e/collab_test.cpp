// The Tavrin Cloud collaboration commands against the test panel:
// `tav repo users`, `tav webhook`, `tav proxy` and `tav cache`; their refusal
// on a Tavrin OS profile; and the secrets they handle (a webhook's signing
// key, an upstream's password) never reaching standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace tav {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Sets up three accounts and alice's NPM repository libs, and issues the token for alice, so every
// command acts as the owner.
class Collab : public e2e::PanelTest {
 protected:
  void SetUp() override {
    Start();
    p_.AddAccount({.Username = "alice"});
    p_.AddAccount({.Username = "bob"});
    p_.AddAccount({.Username = "carol"});
    p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "NPM", .CreatedAt = base::Time::Date(2026, 1, 10)});
    token_ = p_.IssueToken("alice");
  }

  // Returns a copy of the stored repository read under the panel's lock. Both helpers dereference
  // FindRepo, so libs must exist.
  panel::Repo Stored() {
    return p_.With([](panel::State& s) { return *s.FindRepo("alice", "libs"); });
  }
  template <class F>
  void Change(F&& fn) {
    // Runs fn on the stored repository in place, under the same lock, to seed state before a
    // command runs.
    p_.With([&](panel::State& s) { fn(*s.FindRepo("alice", "libs")); });
  }
};

// Empty subclasses: they exist so the instantiations at the end can run these tests on one edition
// each.
class CloudOnly : public Collab {};
class OnOS : public Collab {};

// ---- repo users ----

TEST_P(CloudOnly, UsersListShowsTheOwnerAndEachLevel) {
  // With these entries, bob shows as write and carol as read in the table below.
  Change([](panel::Repo& r) {
    r.Users["bob"] = {true, true, false, base::Time::Date(2026, 2, 3)};
    r.Users["carol"] = {true, false, false, base::Time::Date(2026, 2, 4)};
  });
  auto table = Tav({"repo", "users", "list", "libs"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // The owner comes first as its own row, with the repository's creation date; each line is
  // tab-separated name, level and date.
  EXPECT_EQ(table.out, "alice\towner\t2026-01-10\nbob\twrite\t2026-02-03\ncarol\tread\t2026-02-04\n");
  // One request for the first page of up to 100 entries.
  EXPECT_THAT(Lines(Sent()), ElementsAre("GET /api/repos/alice/libs/users?page=0&size=100"));

  // .[1] picks bob, the second element, and shows the JSON member names the table is built from.
  auto js = Tav({"repo", "users", "list", "libs", "--jq", ".[1]"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json bob = json::parse(js.out);
  EXPECT_EQ(bob["username"], "bob");
  EXPECT_EQ(bob["canWrite"], true);
  EXPECT_EQ(bob["owner"], false);
}

TEST_P(CloudOnly, UsersGrantSetRevokeSendTheRightsAndPrintTheLevel) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
    json body;  // null: no body
    std::string out;
  };
  const std::string base = "/api/repos/alice/libs/users/permissions/";
  // The level is matched without regard to case (WRITE). manage sets all three rights, write sets
  // read and write, and read sets only canRead.
  const std::vector<Case> cases = {
      {{"grant", "libs", "bob", "--permission", "WRITE"},
       "POST " + base + "bob",
       {{"canRead", true}, {"canWrite", true}, {"canManage", false}},
       "libs\tbob\twrite\n"},
      {{"grant", "libs", "carol", "--permission", "manage"},
       "POST " + base + "carol",
       {{"canRead", true}, {"canWrite", true}, {"canManage", true}},
       "libs\tcarol\tmanage\n"},
      {{"set", "libs", "bob", "--permission", "read"},
       "PUT " + base + "bob",
       {{"canRead", true}, {"canWrite", false}, {"canManage", false}},
       "libs\tbob\tread\n"},
      {{"revoke", "libs", "bob"}, "DELETE " + base + "bob", nullptr, "libs\tbob\tnone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Cleared before each case, so each case sees only its own request.
    p_.ClearRequests();
    std::vector<std::string> args = {"repo", "users"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // --yes skips the confirmation each change would otherwise ask for.
    args.push_back("--yes");
    auto r = Tav(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto sent = Sent();
    ASSERT_THAT(Lines(sent), ElementsAre(c.request));
    // A null body marks the DELETE case, which sends no JSON.
    if (!c.body.is_null()) {
      EXPECT_EQ(sent[0].JSON(), c.body);
    }
  }
  // By now the last case revoked bob, and carol kept manage.
  auto stored = Stored();
  EXPECT_EQ(stored.Users.count("bob"), 0u);
  EXPECT_TRUE(stored.Users.at("carol").CanManage);

  // A user who already has access is not granted again; the server's 409 is reported.
  auto again = Tav({"repo", "users", "grant", "libs", "carol", "--permission", "read", "--yes", "--output", "json"});
  EXPECT_EQ(again.exit_code, 1);
  // The server's code is shown in the JSON output, and carol's rights are unchanged.
  EXPECT_THAT(again.out, HasSubstr("collaboratorExists"));
  EXPECT_TRUE(Stored().Users.at("carol").CanManage);

  // A user name is one escaped route segment.
  p_.ClearRequests();
  // The space is escaped as %20 in a single segment. The panel has no such user, hence exit 1, but
  // the path is what matters here.
  auto spaced = Tav({"repo", "users", "revoke", "libs", "bob smith", "--yes"});
  EXPECT_EQ(spaced.exit_code, 1);
  EXPECT_THAT(Lines(Sent()), ElementsAre("DELETE " + base + "bob%20smith"));
}

TEST_P(CloudOnly, UsersAskBeforeAChange) {
  // Answering n at the prompt ends the command with exit 1 and sends no change.
  auto declined = TavPty({"repo", "users", "grant", "libs", "bob", "--permission", "write"}, {{"[y/N]: ", "n\n"}});
  EXPECT_EQ(declined.exit_code, 1) << declined.output;
  EXPECT_THAT(declined.output,
              HasSubstr("Give \"bob\" write access to the repository \"libs\" on " + p_.HostPort() + "? [y/N]: "));
  // --no-input cannot confirm, so the revoke is a usage error (exit 2) and no request is made.
  auto revoke = Tav({"repo", "users", "revoke", "libs", "bob", "--no-input"});
  EXPECT_EQ(revoke.exit_code, 2);
  EXPECT_TRUE(Sent().empty());
}

// Runs on both editions: the permission check comes before the edition check, so OS gives this
// error too, with no request.
TEST_P(Collab, UsersRefuseABadPermissionBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  // No trimming: a leading space makes the value invalid.
  const std::vector<Case> cases = {
      {{}, "--permission is required; use read, write or manage"},
      {{"--permission", "admin"}, "--permission must be read, write or manage, got \"admin\""},
      {{"--permission", " read"}, "--permission must be read, write or manage, got \" read\""},
  };
  for (const char* verb : {"grant", "set"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(verb) + " " + c.error);
      std::vector<std::string> args = {"repo", "users", verb, "libs", "bob", "--yes"};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      auto r = Tav(args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_THAT(r.err, HasSubstr(c.error));
      EXPECT_TRUE(p_.Requests().empty());
    }
  }
}

// ---- Tavrin OS ----

TEST_P(OnOS, EveryCollaborationCommandRefusesAndSendsNothing) {
  const std::vector<std::vector<std::string>> commands = {
      {"repo", "users", "list", "libs"},
      {"repo", "users", "grant", "libs", "bob", "--permission", "read"},
      {"repo", "users", "set", "libs", "bob", "--permission", "read"},
      {"repo", "users", "revoke", "libs", "bob"},
      {"webhook", "list", "libs"},
      {"webhook", "create", "libs", "--url", "https://hooks.example/x", "--show-secret"},
      {"webhook", "update", "libs", "w1", "--enabled"},
      {"webhook", "rotate", "libs", "w1", "--show-secret"},
      {"webhook", "delete", "libs", "w1"},
      {"proxy", "list", "libs"},
      {"proxy", "add", "libs", "--url", "https://registry.npmjs.org"},
      {"proxy", "update", "libs", "p1", "--active=false"},
      {"proxy", "order", "libs", "p2", "p1"},
      {"proxy", "remove", "libs", "p1"},
      {"proxy", "settings", "libs", "--enabled"},
      {"cache", "settings", "libs", "--enabled=false"},
      {"cache", "clear", "libs"},
  };
  for (const auto& args : commands) {
    // The command path is the words before the repository name; for example {"proxy", "order",
    // "libs", "p2", "p1"} gives "tav proxy order".
    std::string path = "tav";
    for (const auto& a : args) {
      if (a == "libs") break;
      path += " " + a;
    }
    SCOPED_TRACE(path);
    auto with_yes = args;
    with_yes.push_back("--yes");
    auto r = Tav(with_yes, "pw\n");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("`" + path + "` is only available on Tavrin Cloud; current profile '" + p_.HostPort() +
                                 "' is self-hosted (OS)"));
    EXPECT_EQ(r.out, "");
  }
  // No command reached the panel, so the refusal is decided from the profile alone.
  EXPECT_TRUE(p_.Requests().empty());

  // The key-output check comes first.
  auto create = Tav({"webhook", "create", "libs", "--url", "https://hooks.example/x"});
  EXPECT_EQ(create.exit_code, 2);
  EXPECT_THAT(create.err, HasSubstr("the signing key is shown once, and no output was asked for; pass "
                                    "--show-secret to print it on stdout, or --output json"));
}

// ---- webhooks ----

TEST_P(CloudOnly, WebhookCreateShowsTheKeyOnceOnStdoutOnly) {
  auto refused = Tav({"webhook", "create", "libs", "--url", "https://hooks.example/x"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("the signing key is shown once"));
  // A URL of only spaces counts as missing.
  auto blank = Tav({"webhook", "create", "libs", "--url", "  ", "--show-secret"});
  EXPECT_EQ(blank.exit_code, 2);
  EXPECT_THAT(blank.err, HasSubstr("--url is required"));
  EXPECT_TRUE(Sent().empty());

  // Even with --debug, the key appears only on stdout.
  auto bare = Tav({"webhook", "create", "libs", "--url", "https://hooks.example/x", "--show-secret", "--debug"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  auto hooks = Stored().Webhooks;
  ASSERT_EQ(hooks.size(), 1u);
  const std::string key = hooks[0].SecretKey;
  // stdout holds the key and a newline and nothing else, so it can be piped.
  EXPECT_EQ(bare.out, key + "\n");
  EXPECT_THAT(bare.err, HasSubstr("Created the webhook " + hooks[0].ID +
                                  " of the repository \"libs\" for https://hooks.example/x. The key is shown once.\n"));
  EXPECT_THAT(bare.err, Not(HasSubstr(key)));
  auto sent = Sent();
  ASSERT_THAT(Lines(sent), ElementsAre("POST /api/repos/alice/libs/webhooks"));
  // The body holds only the URL.
  EXPECT_EQ(sent[0].JSON(), json({{"url", "https://hooks.example/x"}}));

  // --output json counts as asking for output: the key is in the JSON on stdout and absent from
  // stderr.
  auto js = Tav({"webhook", "create", "libs", "--url", "https://hooks.example/y", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json got = json::parse(js.out);
  EXPECT_EQ(got["secretKey"], Stored().Webhooks[1].SecretKey);
  EXPECT_EQ(got["url"], "https://hooks.example/y");
  EXPECT_THAT(js.err, Not(HasSubstr(got["secretKey"].get<std::string>())));

  // The receiver's check is the server's.
  auto loopback = Tav({"webhook", "create", "libs", "--url", "http://127.0.0.1/x", "--show-secret"});
  EXPECT_EQ(loopback.exit_code, 1);
  EXPECT_EQ(loopback.out, "");
}

TEST_P(CloudOnly, WebhookAnswerWithoutAKeyIsAnError) {
  // The create answer carries a null key. The webhook still exists on the panel, and the error
  // names its id and the rotate command that would issue a new key.
  p_.Inject(panel::Fault::Member("/secretKey", nullptr).On("POST", "/api/repos/{owner}/{repo}/webhooks"));
  auto created = Tav({"webhook", "create", "libs", "--url", "https://hooks.example/x", "--show-secret"});
  EXPECT_EQ(created.exit_code, 1);
  EXPECT_EQ(created.out, "");
  std::string id = Stored().Webhooks.at(0).ID;
  EXPECT_THAT(created.err, HasSubstr("the server created the webhook " + id +
                                     " of the repository \"libs\" but sent no signing key; rotate it with `tav "
                                     "webhook rotate libs " +
                                     id + " --show-secret`"));
  EXPECT_THAT(created.err, Not(HasSubstr("shown once")));

  // An empty key on rotate counts as no key too; with --output json the error is on stdout.
  p_.Inject(
      panel::Fault::Member("/secretKey", "").On("POST", "/api/repos/{owner}/{repo}/webhooks/{id}/actions/rotate"));
  auto rotated = Tav({"webhook", "rotate", "libs", id, "--yes", "--output", "json"});
  EXPECT_EQ(rotated.exit_code, 1);
  EXPECT_THAT(rotated.out, HasSubstr("sent no new key"));
}

TEST_P(CloudOnly, WebhookRotateConfirmsAndShowsTheNewKey) {
  Change([](panel::Repo& r) {
    r.Webhooks.push_back({.ID = "w1", .URL = "https://hooks.example/x", .SecretKey = "whsec_old0000"});
  });
  // Rotation needs confirmation, so --no-input refuses it before any request.
  auto refused = Tav({"webhook", "rotate", "libs", "w1", "--show-secret", "--no-input"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(Sent().empty());

  auto r = Tav({"webhook", "rotate", "libs", "w1", "--show-secret", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The stored key changed, and stdout holds exactly the new one.
  std::string key = Stored().Webhooks[0].SecretKey;
  EXPECT_NE(key, "whsec_old0000");
  EXPECT_EQ(r.out, key + "\n");
  EXPECT_EQ(r.err, "Rotated the key of the webhook w1. The key is shown once.\n");
  EXPECT_THAT(Lines(Sent()), ElementsAre("POST /api/repos/alice/libs/webhooks/w1/actions/rotate"));

  // A jq filter counts as structured output and prints the key unredacted.
  auto jq = Tav({"webhook", "rotate", "libs", "w1", "--yes", "--jq", ".secretKey"});
  ASSERT_EQ(jq.exit_code, 0) << jq.err;
  EXPECT_EQ(jq.out, Stored().Webhooks[0].SecretKey + "\n");

  // On a terminal the command prompts and warns before printing the key. Lines end in \r\n because
  // the output passes through a pty.
  auto tty = TavPty({"webhook", "rotate", "libs", "w1", "--show-secret"}, {{"[y/N]: ", "y\n"}});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  EXPECT_THAT(tty.output, HasSubstr("Rotate the key of the webhook w1 of \"libs\" on " + p_.HostPort() +
                                    "? The old key stops working at once. [y/N]: "));
  EXPECT_THAT(tty.output, HasSubstr("warning: printing the signing key to your terminal. Anyone who sees it can "
                                    "forge deliveries.\r\n"));
  EXPECT_THAT(tty.output, HasSubstr(Stored().Webhooks[0].SecretKey + "\r\n"));
}

TEST_P(CloudOnly, WebhookUpdateSendsOnlyTheFlagsGiven) {
  Change([](panel::Repo& r) { r.Webhooks.push_back({.ID = "w1", .URL = "https://hooks.example/x"}); });
  struct Case {
    std::vector<std::string> flags;
    json body;
  };
  // --timeout is sent in whole milliseconds with the fraction dropped: 1500us gives 1 and 5s gives
  // 5000. --tls-check is sent inverted as sslValidationDisabled; turning it off needs confirmation
  // (--yes), and turning it on does not (--no-input passes).
  const std::vector<Case> cases = {
      {{"--timeout", "1500us"}, {{"connectionTimeout", 1}}},
      {{"--timeout", "5s"}, {{"connectionTimeout", 5000}}},
      {{"--enabled=false"}, {{"enabled", false}}},
      {{"--tls-check=true", "--no-input"}, {{"sslValidationDisabled", false}}},
      {{"--tls-check=false", "--yes"}, {{"sslValidationDisabled", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    p_.ClearRequests();
    std::vector<std::string> args = {"webhook", "update", "libs", "w1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Tav(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto sent = Sent();
    ASSERT_THAT(Lines(sent), ElementsAre("PATCH /api/repos/alice/libs/webhooks/w1"));
    EXPECT_EQ(sent[0].JSON(), c.body);
  }
  // The row reads id, URL, enabled, TLS check and timeout; the earlier cases left enabled false
  // and the check off.
  auto row = Tav({"webhook", "update", "libs", "w1", "--timeout", "1.5s"});
  EXPECT_EQ(row.out, "w1\thttps://hooks.example/x\tfalse\toff\t1.5s\n");

  // Anything under 1ms is refused, including 0 and negative values, and no flag at all is also a
  // usage error. The values are echoed as durations, 999us as 999µs and 0 as 0s.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--timeout", "999us"}, "--timeout must be at least 1ms, got 999µs"},
      {{"--timeout", "0"}, "--timeout must be at least 1ms, got 0s"},
      {{"--timeout", "-5s"}, "--timeout must be at least 1ms, got -5s"},
      {{}, "nothing to change; pass --enabled, --tls-check or --timeout"},
      {{"--tls-check=false", "--no-input"}, "a confirmation is required but prompting is disabled"},
  };
  for (const auto& [flags, error] : bad) {
    SCOPED_TRACE(error);
    p_.ClearRequests();
    std::vector<std::string> args = {"webhook", "update", "libs", "w1"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = Tav(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, HasSubstr(error));
    EXPECT_TRUE(Sent().empty());
  }
}

TEST_P(CloudOnly, WebhookListAndDelete) {
  Change([](panel::Repo& r) {
    // The timeout of 1500 ms lists as 1.5s, and 0 as 0s.
    r.Webhooks.push_back(
        {.ID = "w1", .URL = "https://hooks.example/x", .ConnectionTimeout = 1500, .SecretKey = "k1-secret"});
    r.Webhooks.push_back({.ID = "w2",
                          .URL = "https://hooks.example/y",
                          .Enabled = false,
                          .SSLValidationDisabled = true,
                          .ConnectionTimeout = 0});
  });
  auto list = Tav({"webhook", "list", "libs"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "w1\thttps://hooks.example/x\ttrue\ton\t1.5s\n"
            "w2\thttps://hooks.example/y\tfalse\toff\t0s\n");
  auto js = Tav({"webhook", "list", "libs", "--output", "json"});
  // The list JSON carries neither the key's value nor the member name.
  EXPECT_THAT(js.out, Not(HasSubstr("k1-secret")));
  EXPECT_THAT(js.out, Not(HasSubstr("secretKey")));

  // A delete prints nothing on stdout in table mode, only the note on stderr.
  auto table = Tav({"webhook", "delete", "libs", "w2", "--yes"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(table.err, "Deleted the webhook w2.\n");
  auto jq = Tav({"webhook", "delete", "libs", "w1", "--yes", "--jq", ".deleted"});
  ASSERT_EQ(jq.exit_code, 0) << jq.err;
  EXPECT_EQ(jq.out, "true\n");
  EXPECT_TRUE(Stored().Webhooks.empty());
}

TEST_P(CloudOnly, ServerTextInMessageLinesIsFiltered) {
  // The injected URL holds an ESC ... BEL terminal sequence and the two-byte C1 control U+009B.
  // Each control character becomes a space in the stderr line, so "\x1b]0;owned\x07x\xc2\x9b31m"
  // prints as " ]0;owned x 31m".
  p_.Inject(panel::Fault::Member("/url",
                                 "https://hooks.example/\x1b]0;owned\x07x\xc2\x9b"
                                 "31m")
                .On("POST", "/api/repos/{owner}/{repo}/webhooks"));
  auto r = Tav({"webhook", "create", "libs", "--url", "https://hooks.example/x", "--show-secret"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.err, Not(HasSubstr("\x07")));
  EXPECT_THAT(r.err, Not(HasSubstr("\xc2\x9b")));
  EXPECT_THAT(r.err, HasSubstr("for https://hooks.example/ ]0;owned x 31m. The key is shown once."));
}

// ---- proxy upstreams ----

TEST_P(CloudOnly, ProxyTimeoutIsWholeSecondsUpToAnHour) {
  // The flag is sent as a number of seconds: 1h gives 3600 and 1m0s gives 60.
  for (auto [flag, seconds] : std::vector<std::pair<std::string, int>>{{"30s", 30}, {"1h", 3600}, {"1m0s", 60}}) {
    SCOPED_TRACE(flag);
    p_.ClearRequests();
    auto r = Tav({"proxy", "add", "libs", "--url", "https://registry.npmjs.org", "--timeout", flag, "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].JSON()["connectionTimeout"], seconds);
  }
  // Refused alike by add and update: a fraction, zero, less than a second, one second over the
  // hour, and a negative value. No request is made.
  for (std::string flag : {"1.5s", "0s", "500ms", "1h0m1s", "-30s"}) {
    SCOPED_TRACE(flag);
    p_.ClearRequests();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"proxy", "add", "libs", "--url", "https://x.example"},
          std::vector<std::string>{"proxy", "update", "libs", "p1"}}) {
      args.insert(args.end(), {"--timeout", flag, "--yes"});
      auto r = Tav(args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_THAT(r.err, HasSubstr("--timeout must be whole seconds from 1s to 1h, got "));
    }
    EXPECT_TRUE(p_.Requests().empty());
  }
}

TEST_P(CloudOnly, ProxyAddSendsOnlyWhatIsGiven) {
  struct Case {
    std::vector<std::string> flags;
    json body;
  };
  const std::string url = "https://registry.npmjs.org";
  // Only the flags given appear in the body, beside the URL; --tls-check=false is sent as
  // sslValidationDisabled true.
  const std::vector<Case> cases = {
      {{}, {{"url", url}}},
      {{"--active=false"}, {{"url", url}, {"active", false}}},
      {{"--tls-check=false"}, {{"url", url}, {"sslValidationDisabled", true}}},
      {{"--private", "--username", "bob"}, {{"url", url}, {"privateProxy", true}, {"username", "bob"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    p_.ClearRequests();
    std::vector<std::string> args = {"proxy", "add", "libs", "--url", url, "--yes"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Tav(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto sent = Sent();
    ASSERT_THAT(Lines(sent), ElementsAre("POST /api/repos/alice/libs/proxies"));
    EXPECT_EQ(sent[0].JSON(), c.body);
  }
  auto missing = Tav({"proxy", "add", "libs", "--yes"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("--url is required"));

  // The URL is shown verbatim in the prompt, so %s is not taken as a format directive.
  auto confirm = TavPty({"proxy", "add", "libs", "--url", "https://r.example/%s"}, {{"[y/N]: ", "n\n"}});
  EXPECT_THAT(confirm.output, HasSubstr("Add https://r.example/%s as an upstream of \"libs\" on " + p_.HostPort() +
                                        "? The repository will serve what it fetches from there. [y/N]: "));
}

TEST_P(CloudOnly, ProxyPasswordFromStdinNeverShown) {
  const std::string password = "s3cr3t pass";
  // The first line is read from stdin with its \r\n stripped; the next line is ignored. The
  // password appears on neither stdout nor stderr, even with --debug.
  auto r = Tav({"proxy", "add", "libs", "--url", "https://r.example", "--private", "--username", "bob",
                "--password-stdin", "--yes", "--debug"},
               password + "\r\nnext line\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto stored = Stored().Upstreams;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Password, password);
  EXPECT_THAT(r.out, HasSubstr("bob (password set)"));
  EXPECT_THAT(r.out, Not(HasSubstr(password)));
  EXPECT_THAT(r.err, Not(HasSubstr(password)));

  // Only the password changes.
  p_.ClearRequests();
  // The body holds only the password, and input without a final newline is accepted.
  auto update = Tav({"proxy", "update", "libs", stored[0].ID, "--password-stdin", "--yes"}, "other-pass");
  ASSERT_EQ(update.exit_code, 0) << update.err;
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].JSON(), json({{"password", "other-pass"}}));

  struct Bad {
    std::string input, error;
  };
  // The 65537 bytes are one over the limit. A first line that is just \r\n counts as empty.
  for (const auto& b : std::vector<Bad>{
           {"", "--password-stdin: nothing to read on stdin"},
           {"\n", "--password-stdin: the first line of stdin is empty"},
           {"\r\nlater\n", "--password-stdin: the first line of stdin is empty"},
           {std::string(65537, 'p') + "\n", "--password-stdin: the first line of stdin is longer than 65536 bytes"}}) {
    SCOPED_TRACE(b.error);
    p_.ClearRequests();
    auto bad = Tav({"proxy", "update", "libs", stored[0].ID, "--password-stdin", "--yes"}, b.input);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_THAT(bad.err, HasSubstr(b.error));
    EXPECT_TRUE(Sent().empty());
  }
  auto nothing = Tav({"proxy", "update", "libs", stored[0].ID, "--yes"});
  EXPECT_EQ(nothing.exit_code, 2);
  EXPECT_THAT(nothing.err, HasSubstr("nothing to change; pass --active, --tls-check, --private, --timeout, "
                                     "--username or --password-stdin"));
}

TEST_P(CloudOnly, ProxyPasswordOnATerminalIsNotEchoed) {
  const std::string password = "hunter2-on-tty";
  // On a terminal, --password-stdin prompts with echo off instead of reading piped input, so the
  // password is absent from the pty transcript.
  auto r = TavPty({"proxy", "add", "libs", "--url", "https://r.example", "--password-stdin"},
                  {{"[y/N]: ", "y\n"}, {"Password of the upstream: ", password + "\n"}});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, Not(HasSubstr(password)));
  EXPECT_EQ(Stored().Upstreams.at(0).Password, password);
}

// Ctrl-C at the password ends the command at once: nothing is sent, a line
// typed afterwards is no answer, and the terminal has its echo back for the
// shell that outlives tav.
TEST_P(CloudOnly, CtrlCAtTheProxyPasswordEndsTheCommand) {
  std::string cmd;
  // Each argument is wrapped in single quotes so the shell passes it through unchanged.
  for (const auto& a : Argv({"proxy", "add", "libs", "--url", "https://r.example", "--password-stdin"})) {
    cmd += "'" + a + "' ";
  }
  p_.ClearRequests();
  // The shell traps INT so that it outlives the Ctrl-C (\x03), prints tav's exit code, and then
  // lists the terminal flags one per line. grep keeps only the line echo or -echo. The typed-later
  // line sent after cancelled must not be read as an answer.
  auto r = testutil::RunInPty(
      {.argv = {"/bin/sh", "-c",
                "trap 'true' INT; " + cmd + "; echo \"rc=$?\"; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-*echo'"},
       .env = Env(),
       .cols = 200,
       .steps = {{"[y/N]: ", "y\n"}, {"Password of the upstream: ", "\x03"}, {"cancelled", "typed-later\n"}},
       .timeout = std::chrono::seconds(30)});
  EXPECT_FALSE(r.timed_out) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Error: cancelled"));
  EXPECT_THAT(r.output, HasSubstr("rc=1"));
  // A line that is just echo means echo is back on; -echo would mean tav left it off.
  EXPECT_THAT(r.output, HasSubstr("\r\necho\r\n")) << r.output;
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Stored().Upstreams.empty());
}

TEST_P(CloudOnly, ProxyListOrderRemoveAndSwitches) {
  Change([](panel::Repo& r) {
    r.Upstreams.push_back(
        {.ID = "a", .URL = "https://a.example", .ConnectionTimeout = 60, .Username = "bob", .Password = "pw-123456"});
    r.Upstreams.push_back({.ID = "b",
                           .URL = "https://b.example",
                           .Active = false,
                           .SSLValidationDisabled = true,
                           .ConnectionTimeout = 3600,
                           .Password = "pw-654321"});
  });
  auto list = Tav({"proxy", "list", "libs"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "a\thttps://a.example\ttrue\ton\t1m0s\tbob (password set)\n"
            "b\thttps://b.example\tfalse\toff\t1h0m0s\t-\n");

  // order needs the repository and at least one id.
  auto one = Tav({"proxy", "order", "libs"});
  EXPECT_EQ(one.exit_code, 2);
  EXPECT_THAT(one.err, HasSubstr("\"tav proxy order\" needs at least 2 argument(s), got 1"));

  p_.ClearRequests();
  // With --output json there is still nothing on stdout, and stderr counts the upstreams. The body
  // is the ids in the new order.
  auto order = Tav({"proxy", "order", "libs", "b", "a", "--yes", "--output", "json"});
  ASSERT_EQ(order.exit_code, 0) << order.err;
  EXPECT_EQ(order.out, "");
  EXPECT_EQ(order.err, "Set the order of the 2 upstreams of \"libs\".\n");
  auto sent = Sent();
  ASSERT_THAT(Lines(sent), ElementsAre("PUT /api/repos/alice/libs/proxies/priorities"));
  EXPECT_EQ(sent[0].JSON(), json::array({"b", "a"}));
  EXPECT_EQ(Stored().Upstreams[0].ID, "b");

  auto remove = Tav({"proxy", "remove", "libs", "a", "--yes"});
  ASSERT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_EQ(remove.err, "Removed the upstream a.\n");
  EXPECT_EQ(Stored().Upstreams.size(), 1u);

  struct Switch {
    std::vector<std::string> args;
    std::string request;
    json body;
    std::string err;
  };
  // The settings commands PATCH one flag each; cache clear sends a DELETE with no body and only
  // starts the clearing on the server.
  const std::vector<Switch> switches = {
      {{"proxy", "settings", "libs", "--enabled"},
       "PATCH /api/repos/alice/libs/proxy",
       {{"proxyEnabled", true}},
       "Turned the proxy of \"libs\" on.\n"},
      {{"proxy", "settings", "libs", "--enabled=false"},
       "PATCH /api/repos/alice/libs/proxy",
       {{"proxyEnabled", false}},
       "Turned the proxy of \"libs\" off.\n"},
      {{"cache", "settings", "libs", "--enabled=true"},
       "PATCH /api/repos/alice/libs/cache",
       {{"cacheEnabled", true}},
       "Turned the cache of \"libs\" on.\n"},
      {{"cache", "clear", "libs", "--yes"},
       "DELETE /api/repos/alice/libs/cache",
       nullptr,
       "Clearing the cache of \"libs\"; the server finishes it in the background.\n"},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.err);
    p_.ClearRequests();
    auto r = Tav(s.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, s.err);
    sent = Sent();
    ASSERT_THAT(Lines(sent), ElementsAre(s.request));
    if (!s.body.is_null()) {
      EXPECT_EQ(sent[0].JSON(), s.body);
    }
  }
  // Only the one confirmed clear reached the panel.
  EXPECT_EQ(Stored().CacheClears, 1);
  // settings with no --enabled has nothing to send and is a usage error in both groups.
  for (const char* group : {"proxy", "cache"}) {
    auto none = Tav({group, "settings", "libs"});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_THAT(none.err, HasSubstr("nothing to change; pass --enabled=true or --enabled=false"));
  }
  // A clear needs confirmation, so --no-input refuses it and the counter stays at 1.
  auto clear = Tav({"cache", "clear", "libs", "--no-input"});
  EXPECT_EQ(clear.exit_code, 2);
  EXPECT_EQ(Stored().CacheClears, 1);
}

// Collab tests run on both editions, CloudOnly only on Cloud and OnOS only on OS.
INSTANTIATE_TEST_SUITE_P(Editions, Collab, e2e::kEditions, e2e::EditionName);
INSTANTIATE_TEST_SUITE_P(Cloud, CloudOnly, ::testing::Values(panel::Edition::kCloud), e2e::EditionName);
INSTANTIATE_TEST_SUITE_P(OS, OnOS, ::testing::Values(panel::Edition::kOS), e2e::EditionName);

}  // namespace
}  // namespace tav
