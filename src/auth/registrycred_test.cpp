/*
 * Tests RegistryToken, which picks the token a profile offers a repository host. A table makes one
 * call per case, each with a fresh in-memory store, a fake clock at kStart and a redactor. Each
 * case checks one of two outcomes: the offered token, its kind and its registration with the
 * redactor; or the exact sentinel error with its message unchanged. Two more tests pin the text of
 * the session refusal. They also show that a credential stored under a fallback host serves only
 * when its recorded API origin matches the profile's API URL.
 */
#include "auth/registrycred.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/fakes_test.h"
#include "iostreams/iostreams.h"

namespace tav::auth {
namespace {

using testing::FakeClock;
using testing::MemStore;
using testing::SessionJWT;

// The profile key every table case stores its credential under; the fallback test stores under a
// different key.
const std::string kHost = "tavrin.example";
const std::string kAPI = "https://tavrin.example/api";
// The fake clock starts here, and each session's expiry is set relative to it.
const base::Time kStart = base::Time::Date(2026, 12, 14, 9, 0);

// No APIOrigin is set, yet the table's success case shows such a record serves when it lies under
// Host itself.
Credential pat(std::string token) {
  Credential c;
  c.Kind = std::string(kKindPAT);
  c.Token = secret::String(std::move(token));
  return c;
}

// Callers pass the same expiry that they baked into the JWT, so the record and the token agree.
Credential session(std::string token, std::string refresh, base::Time expires) {
  Credential c;
  c.Kind = std::string(kKindSession);
  c.Token = secret::String(std::move(token));
  c.RefreshToken = secret::String(std::move(refresh));
  c.ExpiresAt = expires;
  return c;
}

// Names missing from the map read as unset (nullopt), not as empty strings.
EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The three sessions expire one hour after, thirty seconds after and one hour before kStart. All
// three must fail with the same ErrSessionAtRegistry, which shows that no refresh is tried even
// when one would be due.
TEST(RegistryTokenTest, DecidesByKindAndContent) {
  const std::string later_session = SessionJWT(kStart.Add(std::chrono::hours(1)), "later");
  const std::string expiring_session = SessionJWT(kStart.Add(std::chrono::seconds(30)), "expiring");
  const std::string expired_session = SessionJWT(kStart.Add(-std::chrono::hours(1)), "expired");
  // Only one of want and failure is meaningful per case. The TAVRIN_TOKEN case also shows that
  // surrounding blanks and the newline are trimmed: " tvu-env-987654 \n" is offered as
  // "tvu-env-987654".
  struct Case {
    std::string name;
    std::optional<Credential> stored;
    std::map<std::string, std::string> vars;
    std::string want;            // the token, when one is offered
    const base::Error* failure;  // else the error it fails with
  } cases[] = {
      {"personal access token", pat("tvu-stored-pat-123456"), {}, "tvu-stored-pat-123456", nullptr},
      {"TAVRIN_TOKEN wins over the store",
       pat("tvu-stored-pat-123456"),
       {{"TAVRIN_TOKEN", " tvu-env-987654 \n"}},
       "tvu-env-987654",
       nullptr},
      {"a session is refused",
       session(later_session, "refresh-123456", kStart.Add(std::chrono::hours(1))),
       {},
       "",
       &ErrSessionAtRegistry},
      {"a session about to expire is refused without a refresh",
       session(expiring_session, "refresh-123456", kStart.Add(std::chrono::seconds(30))),
       {},
       "",
       &ErrSessionAtRegistry},
      {"an expired session is refused as a session, not as a failed refresh",
       session(expired_session, "refresh-123456", kStart.Add(-std::chrono::hours(1))),
       {},
       "",
       &ErrSessionAtRegistry},
      {"a token with a line feed", pat("tvu-bad\ntoken"), {}, "", &ErrUnusableToken},
      {"a token with a C1 control", pat("tvu-bad\xc2\x85token"), {}, "", &ErrUnusableToken},
      {"nothing stored", std::nullopt, {}, "", &ErrNoCredentials},
  };
  // Every case gets its own store, clock and redactor, so no stored record or registered secret
  // carries over to the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemStore>();
    // A case with nothing stored leaves the store empty, which must come back as ErrNoCredentials.
    if (c.stored) store->PutCredential(kHost, *c.stored);
    FakeClock clock(kStart);
    auto redactor = std::make_shared<iostreams::Redactor>();
    auto token = RegistryToken(base::Context::Background(),
                               {.Host = kHost,
                                .APIURL = kAPI,
                                .Env = env(c.vars),
                                .Store = store,
                                .Register = [redactor](std::string_view s) { redactor->Register(s); },
                                .Now = [&clock] { return clock.Now(); }});
    if (c.failure) {
      ASSERT_FALSE(token.ok());
      // base::Is proves the sentinel is matched. The equality below also proves it was returned
      // unwrapped.
      EXPECT_TRUE(base::Is(token.error(), *c.failure)) << token.error().Message();
      // The helper prints the refusal as it is; the commands word their own.
      EXPECT_EQ(token.error().Message(), c.failure->Message());
      continue;
    }
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(token->Value.Reveal(), c.want);
    // An environment token also reports kKindPAT.
    EXPECT_EQ(token->Kind, kKindPAT);
    // The redaction proves Register got the exact offered token, already trimmed in the
    // environment case.
    EXPECT_EQ(redactor->Redact("x " + c.want), "x [REDACTED]");
  }
}

// Compared word for word because docker-credential-tavrin prints this message unchanged.
TEST(RegistryTokenTest, TheSessionRefusalIsTheHelpersText) {
  EXPECT_EQ(ErrSessionAtRegistry.Message(),
            "the stored credential is a login session, which a registry does not accept as a Docker password. Create "
            "a personal access token ('tav token create'), then run 'tav auth login' with it or set TAVRIN_TOKEN");
}

TEST(RegistryTokenTest, AFallbackHostServesOnlyForItsOrigin) {
  auto store = std::make_shared<MemStore>();
  Credential c = pat("tvu-fallback-pat-123456");
  // This is the origin of kAPI, its path dropped, so the fallback credential matches the first
  // call below.
  c.APIOrigin = "https://tavrin.example";
  store->PutCredential("other.example", c);
  auto token = RegistryToken(base::Context::Background(),
                             {.Host = kHost, .APIURL = kAPI, .FallbackHosts = {"other.example"}, .Store = store});
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->Value.Reveal(), "tvu-fallback-pat-123456");

  // With another API URL the fallback record's origin no longer matches, so it is skipped. Nothing
  // lies under kHost, so the result is ErrNoCredentials rather than an origin error.
  auto elsewhere = RegistryToken(
      base::Context::Background(),
      {.Host = kHost, .APIURL = "https://elsewhere.example/api", .FallbackHosts = {"other.example"}, .Store = store});
  EXPECT_TRUE(base::Is(elsewhere.error(), ErrNoCredentials)) << elsewhere.error().Message();
}

}  // namespace
}  // namespace tav::auth
