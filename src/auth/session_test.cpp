/*
 * Tests Session's login, logout and status, and PasswordFlow's prompting. The tests use a fake
 * backend, an in-memory credential store and a config store in a temporary directory. The fake's
 * Whoami answers only for tokens in its map and records which token each call carried; its Logout
 * records the refresh tokens it gets. Each test checks some of the following: what ends up stored,
 * which sessions the server is asked to end, the profile and current host recorded, and the exact
 * messages and exit codes.
 */
#include "auth/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/authorizer.h"
#include "auth/fakes_test.h"
#include "base/format.h"
#include "errs/errs.h"
#include "httpx/errors.h"
#include "secrets/store.h"
#include "selector/selector.h"
#include "testutil/tempdir.h"

namespace tav::auth {
namespace {

using ::testing::HasSubstr;

// The panel as far as the login session uses it: Whoami answers for the
// tokens it knows, Logout records the refresh tokens it was given.
class fakeBackend : public api::Backend {
 public:
  // Tokens missing from this map are refused with an auth error, which Complete words as "did not
  // accept".
  std::map<std::string, api::Identity> known;  // token -> identity
  std::vector<std::string> logouts;
  // Shows which credential the check actually carried.
  std::vector<std::string> whoami_tokens;
  // When set, it is returned before any lookup, standing for a check that got no answer.
  base::Error whoami_err;  // the check gets no answer
  // Returned by Logout after the refresh token has been recorded, so a failed logout still shows
  // up in logouts.
  base::Error logout_err;

  // OverrideFrom reads the token that WithToken placed in the context. A call without one is
  // recorded as an empty string.
  base::Result<api::Identity> Whoami(const base::Context& ctx, const api::CredentialKind&) override {
    auto token = OverrideFrom(ctx);
    whoami_tokens.push_back(token ? token->Reveal() : "");
    if (whoami_err) return whoami_err;
    auto it = token ? known.find(token->Reveal()) : known.end();
    if (it == known.end()) return errs::Authf("401 Unauthorized");
    return it->second;
  }
  base::Error Logout(const base::Context&, const secret::String& refresh) override {
    logouts.push_back(refresh.Reveal());
    return logout_err;
  }

// Backend methods these tests do not expect to reach answer with a "not used" error. The list
// methods answer with an empty sequence.
#define NOPE(...) return base::Errorf("not used")
  base::Result<api::AccessTokenCreated> CreateAccessToken(const base::Context&,
                                                          const api::AccessTokenCreate&) override {
    NOPE();
  }
  base::Result<api::Secret> CreateDeployToken(const base::Context&, const std::string&,
                                              const api::DeployTokenCreate&) override {
    NOPE();
  }
  base::Result<api::RepoDetail> CreateRepo(const base::Context&, const api::RepoCreate&) override { NOPE(); }
  base::Error DeleteDeployToken(const base::Context&, const std::string&, const std::string&) override { NOPE(); }
  base::Error DeleteRepo(const base::Context&, const std::string&) override { NOPE(); }
  base::Result<api::RepoDetail> GetRepo(const base::Context&, const std::string&) override { NOPE(); }
  base::Seq<api::AccessToken> ListAccessTokens(const base::Context&, const paging::Params&) override { return {}; }
  base::Seq<api::DeployToken> ListDeployTokens(const base::Context&, const std::string&,
                                               const paging::Params&) override {
    return {};
  }
  base::Seq<api::Repo> ListRepos(const base::Context&, const api::RepoFilter&, const paging::Params&) override {
    return {};
  }
  std::vector<std::string> login_users;
  // Accepts only the password "pw-secret-1". It returns a session JWT with a fixed expiry and the
  // refresh token "rt-" plus the user name, so the tests can tell users apart.
  base::Result<api::Tokens> Login(const base::Context&, const std::string& user,
                                  const secret::String& password) override {
    login_users.push_back(user);
    if (password.Reveal() != "pw-secret-1") return errs::Authf("401 Unauthorized");
    return api::Tokens{user, secret::String(testing::SessionJWT(base::Time::Date(2031, 5, 6), user)),
                       secret::String("rt-" + user)};
  }
  base::Result<api::Tokens> Refresh(const base::Context&, const secret::String&) override { NOPE(); }
  base::Result<std::vector<api::StorageItem>> RepoContents(const base::Context&, const std::string&,
                                                           const std::string&) override {
    NOPE();
  }
  base::Error RevokeAccessToken(const base::Context&, const std::string&) override { NOPE(); }
  base::Result<api::AccessTokenCreated> RotateAccessToken(const base::Context&, const std::string&) override { NOPE(); }
  base::Result<api::Secret> RotateDeployToken(const base::Context&, const std::string&, const std::string&) override {
    NOPE();
  }
  base::Result<api::RepoDetail> UpdateRepo(const base::Context&, const std::string&, const api::RepoUpdate&) override {
    NOPE();
  }
  base::Error UpdateRepoSettings(const base::Context&, const std::string&, const api::RepoSettingsUpdate&) override {
    NOPE();
  }
  base::Result<std::vector<api::Usage>> Usage(const base::Context&) override { NOPE(); }
#undef NOPE
};

// A flow that hands over a fixed credential.
struct fixedFlow : Flow {
  Credential cred;
  // Counts calls, so a test can prove that a refusal came before the flow was asked.
  int obtained = 0;
  bool Available() const override { return true; }
  std::string Name() const override { return "fixed"; }
  base::Result<Credential> Obtain(const base::Context&) override {
    ++obtained;
    return cred;
  }
};

Credential pat(const std::string& token) {
  Credential c;
  c.Kind = std::string(kKindPAT);
  c.Token = secret::String(token);
  return c;
}

Credential session(const std::string& token, const std::string& refresh) {
  Credential c;
  c.Kind = std::string(kKindSession);
  c.Token = secret::String(token);
  c.RefreshToken = secret::String(refresh);
  return c;
}

class SessionTest : public ::testing::Test {
 protected:
  // Called again inside table loops to give each case a fresh backend, store and config.
  void SetUp() override {
    backend_ = std::make_shared<fakeBackend>();
    store_ = std::make_shared<testing::MemStore>();
    // The config lives in a temporary directory, so recorded profiles can be read back with
    // LoadHosts and LoadConfig.
    cfg_ = config::NewStore(dir_.Join("cfg"));
  }
  // Each environment map becomes an EnvLookup where absent names read as unset.
  Session make(std::map<std::string, std::string> env = {}) {
    Session s;
    s.Resolved.Hostname = "reg.example";
    s.Resolved.Product = "os";
    s.Resolved.APIURL = "https://reg.example";
    s.Resolved.RegistryURL = "https://reg.example:9443";
    s.Resolved.WebURL = "https://reg.example";
    s.Backend = backend_;
    s.Store = store_;
    s.Config = cfg_;
    s.Env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }

  testutil::TempDir dir_;
  std::shared_ptr<fakeBackend> backend_;
  std::shared_ptr<testing::MemStore> store_;
  config::Store cfg_;
};

// With the environment token set, Login and Logout must refuse. The store, the server and the flow
// must all stay untouched, and Status must still report the environment as the origin.
TEST_F(SessionTest, EnvironmentTokenRefusesLoginAndLogoutAndChangesNothing) {
  store_->PutCredential("reg.example", pat("stored-token-1"));
  Session s = make({{"TAVRIN_TOKEN", "env-token-123"}});
  fixedFlow flow;
  flow.cred = pat("new-token-1");
  auto in = s.Login(base::Context(), flow);
  ASSERT_TRUE(in.Err);
  EXPECT_EQ(in.Err.Message(),
            "cannot log in: TAVRIN_TOKEN is set, so tav signs every request with that token and does not read or "
            "write stored credentials; unset TAVRIN_TOKEN to log in");
  // A usage error: exit code 2.
  EXPECT_EQ(errs::ExitCode(in.Err), 2);
  EXPECT_EQ(flow.obtained, 0);
  auto out = s.Logout(base::Context());
  EXPECT_THAT(out.Err.Message(), HasSubstr("cannot log out:"));
  // No write reached the store, and the old record is still there.
  EXPECT_EQ(store_->Sets(), 0);
  EXPECT_NE(store_->Text("reg.example"), "");
  EXPECT_TRUE(backend_->logouts.empty());
  auto [st, err] = s.Status(base::Context());
  EXPECT_FALSE(err);
  EXPECT_EQ(st.Origin, "environment");
  EXPECT_EQ(st.Profile, "");

  // Blanks only: as if it were not set.
  Session blank = make({{"TAVRIN_TOKEN", "  \t"}});
  backend_->known["new-token-1"] = {.Username = "alice"};
  EXPECT_FALSE(blank.Login(base::Context(), flow).Err);
}

// A refused pat and a refused session both leave no stored record and no profile. Only the session
// has its refresh token ended on the server.
TEST_F(SessionTest, ARefusedCredentialIsNotStoredAndOnlyASessionIsEnded) {
  struct Case {
    std::string name;
    Credential cred;
    std::vector<std::string> logouts;
    std::string noun;
  };
  const Case cases[] = {
      {"access token", pat("refused-pat-1"), {}, "access token"},
      {"session", session("refused-session-1", "rt-refused-1"), {"rt-refused-1"}, "login"},
  };
  for (const auto& c : cases) {
    backend_->logouts.clear();
    Session s = make();
    auto r = s.Complete(base::Context(), c.cred);
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Err.Message(), "the server did not accept the " + c.noun + ": 401 Unauthorized") << c.name;
    // A refusal exits with 4, unlike an unchecked credential, which exits with 1.
    EXPECT_EQ(errs::ExitCode(r.Err), 4) << c.name;
    EXPECT_EQ(backend_->logouts, c.logouts) << c.name;
    EXPECT_EQ(store_->Sets(), 0) << c.name;
    EXPECT_FALSE(cfg_.LoadHosts()->count("reg.example")) << c.name;
  }
}

// A check that got no answer is not a refusal: the message says the
// credential could not be checked, and nothing is stored.
TEST_F(SessionTest, ACheckWithoutAnAnswerSaysSo) {
  // Its exact text matters only in that the final message must carry it unchanged after the
  // prefix.
  const std::string plain =
      "OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number; " + std::string(httpx::kPlainHTTPAdvice);
  struct Case {
    std::string name;
    base::Error err;
  } cases[] = {
      {"TLS met plain HTTP",
       base::Errorf("GET /api/x: %w", httpx::NewNetError(httpx::NetErrorKind::kPlainHTTP, plain))},
      {"silent host", httpx::NewNetError(httpx::NetErrorKind::kSilence, "reg.example did not answer within 2m0s")},
      {"an answer that does not read", base::Errorf("decoding the answer: unexpected end of JSON input")},
  };
  // Each case makes Whoami fail without an answer. None of these errors is an API or auth error,
  // so the message says "could not be checked" and the exit code is 1.
  for (const auto& c : cases) {
    backend_->whoami_err = c.err;
    auto r = make().Complete(base::Context(), pat("unchecked-pat-1"));
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Err.Message(), "the access token could not be checked: " + c.err.Message()) << c.name;
    EXPECT_EQ(errs::ExitCode(r.Err), 1) << c.name;
    EXPECT_EQ(store_->Sets(), 0) << c.name;
  }
}

// A different token is already stored, to prove that Whoami is asked about the new credential
// only.
TEST_F(SessionTest, WhoamiChecksTheNewCredentialNotTheStoredOne) {
  store_->PutCredential("reg.example", pat("old-token-1"));
  backend_->known["old-token-1"] = {.Username = "old"};
  backend_->known["new-token-1"] = {.Username = "alice"};
  auto r = make().Complete(base::Context(), pat("new-token-1"));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(backend_->whoami_tokens, std::vector<std::string>{"new-token-1"});
  auto stored = DecodeCredential(store_->Text("reg.example"));
  EXPECT_EQ(stored->Token.Reveal(), "new-token-1");
  EXPECT_EQ(stored->Username, "alice");
  // The origin comes from Resolved.APIURL.
  EXPECT_EQ(stored->APIOrigin, "https://reg.example");
}

// The store fails after Whoami has succeeded. The fresh session must then be ended on the server,
// and no profile may be recorded.
TEST_F(SessionTest, AStoreFailureEndsTheNewSessionAndSaysSo) {
  store_->FailSet(base::Errorf("keyring locked"));
  backend_->known["sess-token-1"] = {.Username = "alice"};
  auto r = make().Complete(base::Context(), session("sess-token-1", "rt-new-1"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "storing the credential: keyring locked");
  EXPECT_EQ(backend_->logouts, std::vector<std::string>{"rt-new-1"});
  EXPECT_FALSE(cfg_.LoadHosts()->count("reg.example"));
}

// A first login with no profile yet. Complete must create the profile from Resolved, set the user
// and make the profile current.
TEST_F(SessionTest, ANewProfileIsRecordedAndBecomesCurrent) {
  base::Time exp = base::Time::Date(2030, 1, 2, 3, 4, 5);
  backend_->known["new-token-1"] = {.Username = "alice", .ExpiresAt = exp};
  Session s = make();
  s.Resolved.Owner = "acme";
  auto r = s.Complete(base::Context(), pat("new-token-1"));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Identity.Username, "alice");
  auto hosts = cfg_.LoadHosts();
  ASSERT_TRUE(hosts->count("reg.example"));
  const auto& p = hosts->at("reg.example");
  EXPECT_EQ(p.User, "alice");
  EXPECT_EQ(p.Product, "os");
  EXPECT_EQ(p.APIURL, "https://reg.example");
  EXPECT_EQ(p.RegistryURL, "https://reg.example:9443");
  // Copied because Resolved.OwnerFromLogin is false here.
  EXPECT_EQ(p.Owner, std::optional<std::string>("acme"));
  EXPECT_EQ(cfg_.LoadConfig()->CurrentHost, "reg.example");
  // A pat has no expiry of its own, so the server's ExpiresAt fills it.
  EXPECT_EQ(DecodeCredential(store_->Text("reg.example"))->ExpiresAt, exp);  // taken from the server
}

// Logout across a pat, a session, a session whose server logout fails, nothing stored, and a
// credential stored only under a fallback key.
TEST_F(SessionTest, LogoutTable) {
  struct Case {
    std::string name;
    std::optional<Credential> stored;  // under the profile's own key
    bool fallback_only = false;
    base::Error server_err;
    bool ended;
    bool end_err;
    std::vector<std::string> logouts;
    bool not_logged_in = false;
  };
  const Case cases[] = {
      {"access token", pat("pat-token-1"), false, {}, false, false, {}},
      {"session", session("sess-token-2", "rt-2"), false, {}, true, false, {"rt-2"}},
      {"session, server down",
       session("sess-token-3", "rt-3"),
       false,
       base::Errorf("connection refused"),
       false,
       true,
       {"rt-3"}},
      {"nothing stored", std::nullopt, false, {}, false, false, {}, true},
      {"only a fallback profile", std::nullopt, true, {}, false, false, {}, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh store, backend and config.
    SetUp();
    backend_->logout_err = c.server_err;
    if (c.stored) store_->PutCredential("reg.example", *c.stored);
    if (c.fallback_only) store_->PutCredential("other.example", pat("fallback-token"));
    (void)cfg_.UpdateHosts([](config::Hosts& h) -> base::Result<bool> {
      h["reg.example"].User = "alice";
      return true;
    });
    Session s = make();
    s.FallbackHosts = {"other.example"};
    auto out = s.Logout(base::Context());
    // Without a record under the profile's own key, Logout stops with ErrNotLoggedIn. The user
    // stays set, and a credential under a fallback key is neither used nor deleted.
    if (c.not_logged_in) {
      ASSERT_TRUE(out.Err) << c.name;
      EXPECT_TRUE(base::Is(out.Err, ErrNotLoggedIn)) << c.name;
      EXPECT_EQ(out.Err.Message(), "not logged in to reg.example") << c.name;
      EXPECT_EQ(cfg_.LoadHosts()->at("reg.example").User, "alice") << c.name;
    } else {
      EXPECT_FALSE(out.Err) << c.name;
      EXPECT_EQ(store_->Text("reg.example"), "") << c.name;
      EXPECT_EQ(cfg_.LoadHosts()->at("reg.example").User, "") << c.name;
    }
    // A failed server logout sets EndErr and leaves Ended false, yet the record is still removed.
    EXPECT_EQ(out.Ended, c.ended) << c.name;
    EXPECT_EQ(static_cast<bool>(out.EndErr), c.end_err) << c.name;
    EXPECT_EQ(backend_->logouts, c.logouts) << c.name;
    if (c.fallback_only) {
      EXPECT_NE(store_->Text("other.example"), "") << c.name;
    }
  }
}

// The record is cut off mid-JSON, so it cannot be decoded. The read error lands in EndErr while
// the deletion still succeeds.
TEST_F(SessionTest, ADamagedRecordIsDeletedAllTheSame) {
  store_->Put("reg.example", "{\"v\":1,\"kind\":");
  auto out = make().Logout(base::Context());
  EXPECT_FALSE(out.Err);
  EXPECT_TRUE(out.EndErr);
  EXPECT_EQ(store_->Text("reg.example"), "");
}

// ForceFile makes the secrets store keep the record in its plain file, so Status reports "file"
// with that path. The in-memory fake is not a secrets::Store and reports "keyring".
TEST_F(SessionTest, StatusSaysWhereTheCredentialLies) {
  auto file_store = secrets::New({.Dir = dir_.Join("cfg"), .ForceFile = true});
  Session s = make();
  s.Store = file_store;
  ASSERT_FALSE(SaveCredential(base::Context(), *file_store, "reg.example", session("sess-token-9", "rt-9")));
  auto [st, err] = s.Status(base::Context());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(st.Storage, "file");
  EXPECT_EQ(st.FilePath, file_store->FilePath());
  EXPECT_EQ(st.Kind, "session");
  EXPECT_EQ(st.Class, errs::TokenClass::kSession);

  store_->PutCredential("reg.example", pat("keyring-token"));
  auto [kst, kerr] = make().Status(base::Context());
  ASSERT_FALSE(kerr);
  EXPECT_EQ(kst.Storage, "keyring");
  EXPECT_EQ(kst.FilePath, "");

  // After SetUp the store is empty, so Status fails with ErrNoCredentials and fills only Host.
  SetUp();
  auto [empty, eerr] = make().Status(base::Context());
  EXPECT_TRUE(base::Is(eerr, ErrNoCredentials));
  EXPECT_EQ(empty.Host, "reg.example");
}

// A given username is trimmed and is not asked for again. A username of only blanks counts as not
// given, so both prompts appear, and a typed answer is trimmed too.
TEST(PasswordFlow, AskedOnlyForWhatIsMissing) {
  struct Case {
    std::string name, username, input, prompts, user;
  };
  const Case cases[] = {
      {"given, with blanks", "  alice ", "pw-secret-1\n", "Password: ", "alice"},
      {"blanks only", "   ", "bob\npw-secret-1\n", "Username: Password: ", "bob"},
      {"not given", "", " carol \npw-secret-1\n", "Username: Password: ", "carol"},
  };
  for (const auto& c : cases) {
    auto t = iostreams::IOStreams::Test(c.input);
    // Marks the streams as terminals, so the flow prompts on stderr.
    t.ios->SetTTY(true, true, true);
    auto backend = std::make_shared<fakeBackend>();
    std::vector<std::string> registered;
    PasswordFlow flow;
    flow.IOS = t.ios;
    flow.Prompt = NewPrompter(base::Context(), t.ios);
    flow.Backend = backend;
    flow.Username = c.username;
    flow.Register = [&](std::string_view s) { registered.emplace_back(s); };
    auto cred = flow.Obtain(base::Context());
    ASSERT_TRUE(cred.ok()) << c.name << ": " << cred.error().Message();
    EXPECT_EQ(t.err->str(), c.prompts) << c.name;
    EXPECT_EQ(backend->login_users, std::vector<std::string>{c.user}) << c.name;
    EXPECT_EQ(cred->Kind, "session");
    EXPECT_EQ(cred->RefreshToken.Reveal(), "rt-" + c.user);
    EXPECT_EQ(cred->ExpiresAt, base::Time::Date(2031, 5, 6)) << c.name;
    // The password must be the first value registered for redaction.
    EXPECT_EQ(registered.front(), "pw-secret-1") << c.name;  // before anything is sent
  }
}

// An empty username or password is a usage error with exit code 2. A wrong password is refused by
// the server with exit code 4.
TEST(PasswordFlow, EmptyAnswersAndARefusal) {
  struct Case {
    std::string input, error;
    int exit_code;
  };
  const Case cases[] = {
      {"\npw\n", "no username was given", 2},
      {"alice\n\n", "no password was given", 2},
      {"alice\nwrong-pw\n", "401 Unauthorized", 4},
  };
  for (const auto& c : cases) {
    auto t = iostreams::IOStreams::Test(c.input);
    t.ios->SetTTY(true, true, true);
    PasswordFlow flow;
    flow.IOS = t.ios;
    flow.Prompt = NewPrompter(base::Context(), t.ios);
    flow.Backend = std::make_shared<fakeBackend>();
    auto cred = flow.Obtain(base::Context());
    ASSERT_FALSE(cred.ok()) << c.input;
    EXPECT_EQ(cred.error().Message(), c.error);
    EXPECT_EQ(errs::ExitCode(cred.error()), c.exit_code);
  }
}

}  // namespace
}  // namespace tav::auth
