/*
 * Tests the stored credential text and its companions. EncodeCredential is checked against exact
 * expected strings, DecodeCredential against both the JSON form and bare tokens and against each
 * refusal message, and a round trip ties the two together. JWTExpiry, OriginOf and BoundTo are
 * driven by case tables. The last two tests run LoadCredential and SaveCredential first over the
 * in-memory MemStore, which can be told to fail, and then over a real file store, to show what is
 * registered, wrapped, passed on unchanged, or left untouched on disk.
 */
#include "auth/credential.h"

#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/fakes_test.h"
#include "base/format.h"
#include "secrets/store.h"
#include "testutil/tempdir.h"

namespace tav::auth {
namespace {

using testing::B64;
using testing::JWT;
using testing::MemStore;

// A distinctive token text, so its appearance in the list of registered secrets shows that the
// loaded token itself was registered.
const std::string kCanary = "tvu-canary-credential-7e6d5c4b";

TEST(EncodeCredential, WritesCompactJSONInTheFixedOrderWithEmptyMembersLeftOut) {
  struct Case {
    std::string name;
    Credential cred;
    std::string want;
  };
  // Each expected string fixes the member order v, kind, token, refreshToken, username, apiOrigin,
  // expiresAt; an empty string, empty secret or zero time leaves its member out entirely rather
  // than writing it as "" or null.
  const std::vector<Case> cases = {
      {"a bare access token",
       {"pat", secret::String("tok-1"), {}, "", "", {}},
       R"({"v":1,"kind":"pat","token":"tok-1"})"},
      {"a whole session",
       {"session", secret::String("t"), secret::String("r"), "alice", "https://tavrin.example",
        base::Time::Date(2026, 12, 14, 9, 30)},
       R"({"v":1,"kind":"session","token":"t","refreshToken":"r","username":"alice",)"
       R"("apiOrigin":"https://tavrin.example","expiresAt":"2026-12-14T09:30:00Z"})"},
      {"a fraction of a second without trailing zeros",
       {"pat", secret::String("t"), {}, "", "", base::Time::Date(2026, 1, 2, 3, 4, 5, 250000000)},
       R"({"v":1,"kind":"pat","token":"t","expiresAt":"2026-01-02T03:04:05.25Z"})"},
      {"escapes",
       {"pat", secret::String("a<b>&\"\\\x01\n"), {}, "u\xe2\x80\xa8", "", {}},
       R"({"v":1,"kind":"pat","token":"a\u003cb\u003e\u0026\"\\\u0001\n","username":"u\u2028"})"},
      {"C1 controls escaped, bytes that are not UTF-8 replaced",
       {"pat", secret::String("c1\xc2\x85\xc2\x9b"), {}, "bad\xff", "https://h.example/?a=b&c", {}},
       R"({"v":1,"kind":"pat","token":"c1\u0085\u009b","username":"bad\ufffd",)"
       R"("apiOrigin":"https://h.example/?a=b\u0026c"})"},
      // Expiries far from today keep the text older releases wrote.
      {"before 1970, with nanoseconds",
       {"pat", secret::String("t"), {}, "", "", base::Time::Unix(-86401, 5)},
       R"({"v":1,"kind":"pat","token":"t","expiresAt":"1969-12-30T23:59:59.000000005Z"})"},
      {"a year of three digits",
       {"pat", secret::String("t"), {}, "", "", base::Time::Date(999, 12, 31, 23, 59, 59, 10)},
       R"({"v":1,"kind":"pat","token":"t","expiresAt":"0999-12-31T23:59:59.00000001Z"})"},
      {"the last instant that can be written",
       {"pat", secret::String("t"), {}, "", "", base::Time::Unix(253402300799, 999999999)},
       R"({"v":1,"kind":"pat","token":"t","expiresAt":"9999-12-31T23:59:59.999999999Z"})"},
  };
  // SCOPED_TRACE names the case, so a failed comparison says which row of the table broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = EncodeCredential(c.cred);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
}

// 253402300800 is one second past 253402300799, the last second that can be written. Encoding
// fails instead of clamping, and the message carries the time library's error under the "encoding
// the credential: " prefix.
TEST(EncodeCredential, AnExpiryBeyondTheYear9999CannotBeWritten) {
  Credential cred{"pat", secret::String("t"), {}, "", "", base::Time::Unix(253402300800)};
  auto text = EncodeCredential(cred);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "encoding the credential: Time.MarshalJSON: year outside of range [0,9999]");
}

struct Want {
  std::string kind, token, refresh, username, origin;
  base::Time expires;
};

// Surrounding whitespace, including a CR LF, is trimmed from a bare token. An expiry with a zone
// offset is read as the same instant in UTC: 11:30:00.5 at +02:00 equals 09:30:00.5Z. A missing,
// zero or negative v is accepted as the current version.
TEST(DecodeCredential, ReadsTheJSONFormAndBareTokens) {
  struct Case {
    std::string text;
    Want want;
  };
  const std::vector<Case> cases = {
      {"  tok-legacy\r\n", {"pat", "tok-legacy", "", "", "", {}}},
      {"tvu-abc.def", {"pat", "tvu-abc.def", "", "", "", {}}},
      {R"({"v":1,"kind":"session","token":"t","refreshToken":"r","username":"alice","apiOrigin":"https://h",)"
       R"("expiresAt":"2026-12-14T09:30:00Z"})",
       {"session", "t", "r", "alice", "https://h", base::Time::Date(2026, 12, 14, 9, 30)}},
      // A zone east of UTC names the same instant.
      {R"({"kind":"session","token":"t","expiresAt":"2026-12-14T11:30:00.5+02:00"})",
       {"session", "t", "", "", "", base::Time::Date(2026, 12, 14, 9, 30, 0, 500000000)}},
      // Names without case, unknown members, no v, v 0, nulls, blanks around.
      {"\n {\"V\":0,\"KIND\":\"pat\",\"Token\":\"t\",\"extra\":[1,{\"a\":2}],\"username\":null,\"expiresAt\":null} \n",
       {"pat", "t", "", "", "", {}}},
      {R"({"kind":"pat","token":"first","TOKEN":"last"})", {"pat", "last", "", "", "", {}}},
      {R"({"v":-3,"kind":"pat","token":"t"})", {"pat", "t", "", "", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeCredential(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Kind, c.want.kind);
    EXPECT_EQ(got->Token.Reveal(), c.want.token);
    EXPECT_EQ(got->RefreshToken.Reveal(), c.want.refresh);
    EXPECT_EQ(got->Username, c.want.username);
    EXPECT_EQ(got->APIOrigin, c.want.origin);
    EXPECT_EQ(got->ExpiresAt, c.want.expires);
  }
}

// Names are matched without case, so kind, Kind and KIND are one member and the last occurrence
// decides: "pat" wins over "session" and "nope", and "b" wins over "a".
TEST(DecodeCredential, NamesMatchWithoutCaseAndTheLastDuplicateWins) {
  auto got = DecodeCredential(R"({"kind":"session","Kind":"nope","KIND":"pat","token":"a","Token":"b"})");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Kind, "pat");
  EXPECT_EQ(got->Token.Reveal(), "b");
}

// Damaged covers JSON that is truncated or followed by a second value, members of the wrong type,
// a v that is a string, fractional or too large for an integer, an expiresAt that is empty, a date
// alone or a number, and a byte that is not UTF-8.
TEST(DecodeCredential, RefusesDamagedNewerTokenlessAndUnknownRecords) {
  const std::string damaged = "the stored credential is damaged; run `tav auth login` again";
  const std::string newer =
      "the stored credential was written by a newer tav; update tav or run `tav auth login` again";
  const std::string no_token = "the stored credential has no token; run `tav auth login` again";
  struct Case {
    std::string text;
    std::string want;
  };
  // The order of the checks matters here: v 2 is reported as newer even when the token is empty
  // and the kind unknown, and a null token is reported before the unknown kind. Kind is compared
  // with case, so "PAT" is refused, and a missing kind shows as "".
  const std::vector<Case> cases = {
      {R"({"kind":"pat","token":"t")", damaged},
      {R"({"kind":"pat","token":"t"} {})", damaged},
      {R"({"kind":"pat","token":5})", damaged},
      {R"({"v":"1","kind":"pat","token":"t"})", damaged},
      {R"({"v":1.5,"kind":"pat","token":"t"})", damaged},
      {R"({"v":99999999999999999999,"kind":"pat","token":"t"})", damaged},
      {R"({"kind":"pat","token":"t","expiresAt":""})", damaged},
      {R"({"kind":"pat","token":"t","expiresAt":"2026-12-14"})", damaged},
      {R"({"kind":"pat","token":"t","expiresAt":1700000000})", damaged},
      {"{\"kind\":\"pat\",\"token\":\"\xff\"}", damaged},
      // The checks run in the order JSON, version, token, kind.
      {R"({"v":2,"kind":"pat","token":"t"})", newer},
      {R"({"v":2,"kind":"nope","token":""})", newer},
      {R"({"v":1,"kind":"pat","token":""})", no_token},
      {R"({"kind":"nope","token":null})", no_token},
      {R"({"v":1,"kind":"PAT","token":"t"})",
       "the stored credential has the unknown kind \"PAT\"; run `tav auth login` again"},
      {R"({"v":1,"token":"t"})", "the stored credential has the unknown kind \"\"; run `tav auth login` again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeCredential(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Beyond the message text, the damaged error must be recognisable through base::Is so callers
  // can branch on it.
  EXPECT_TRUE(base::Is(DecodeCredential("{").error(), ErrCredentialDamaged));
}

// The values include <, & and > in the refresh token and a bracketed IPv6 origin with a port, all
// of which must come back exactly, down to the nanoseconds of the expiry.
TEST(DecodeCredential, ReadsBackWhatWasWritten) {
  Credential cred{"session", secret::String(kCanary), secret::String("refresh-<&>"),
                  "bob",     "http://[::1]:8080",     base::Time::Date(2030, 6, 1, 0, 0, 1, 123456789)};
  auto text = EncodeCredential(cred);
  ASSERT_TRUE(text.ok());
  auto back = DecodeCredential(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Token == cred.Token);
  EXPECT_TRUE(back->RefreshToken == cred.RefreshToken);
  EXPECT_EQ(back->Kind, cred.Kind);
  EXPECT_EQ(back->Username, cred.Username);
  EXPECT_EQ(back->APIOrigin, cred.APIOrigin);
  EXPECT_EQ(back->ExpiresAt, cred.ExpiresAt);
}

// The held maximum is the last whole second of the year 9999. Any exp beyond it clamps there,
// while 1e400, which is beyond the range of a double, reads as no expiry at all.
TEST(JWTExpiry, ReadsTheExpClaimAndHoldsItInRange) {
  const base::Time max = base::Time::Date(9999, 12, 31, 23, 59, 59);
  struct Case {
    std::string name;
    std::string token;
    base::Time want;
  };
  // Only a payload of exactly three dot-separated parts in URL-safe base64 is read. Trailing "="
  // padding is tolerated, but the standard alphabet's + and /, an impossible encoded length, or
  // two or four parts give the zero time, as do zero, negative and non-numeric exp values.
  const std::vector<Case> cases = {
      {"whole seconds", JWT(R"({"sub":"a","exp":1700000000})"), base::Time::Unix(1700000000)},
      {"a fraction is cut off", JWT(R"({"exp":1700000000.9})"), base::Time::Unix(1700000000)},
      {"exponent form", JWT(R"({"exp":1.7e9})"), base::Time::Unix(1700000000)},
      {"a number in a string", JWT(R"({"exp":"1700000000"})"), base::Time::Unix(1700000000)},
      {"the name in capitals", JWT(R"({"EXP":1700000000})"), base::Time::Unix(1700000000)},
      {"padding is dropped", B64("{}") + "." + B64(R"({"exp":1700000001})") + "==." + "sig",
       base::Time::Unix(1700000001)},
      {"far beyond the year 9999", JWT(R"({"exp":1e300})"), max},
      {"just beyond the year 9999", JWT(R"({"exp":253402300800})"), max},
      {"too large to read", JWT(R"({"exp":1e400})"), {}},
      {"not a number", JWT(R"({"exp":"NaN"})"), {}},
      {"a word", JWT(R"({"exp":"soon"})"), {}},
      {"a boolean", JWT(R"({"exp":true})"), {}},
      {"null", JWT(R"({"exp":null})"), {}},
      {"an empty text", JWT(R"({"exp":""})"), {}},
      {"missing", JWT(R"({"sub":"a"})"), {}},
      {"zero", JWT(R"({"exp":0})"), {}},
      {"negative", JWT(R"({"exp":-5})"), {}},
      {"not an object", JWT(R"([1700000000])"), {}},
      {"not JSON", JWT("exp=1700000000"), {}},
      {"bad base64", "aGVhZA.!!!!.c2ln", {}},
      {"standard base64 characters", "aGVhZA." + std::string("eyJleHAiOjE3MDAwMDAwMDB9+/") + ".c2ln", {}},
      {"a length base64 cannot have", "aGVhZA.eyJleHAiOjE3MDAwMDAwMDB9A.c2ln", {}},
      {"four parts", JWT(R"({"exp":1700000000})") + ".more", {}},
      {"two parts", B64("{}") + "." + B64(R"({"exp":1700000000})"), {}},
      {"no dots", "opaque-token", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JWTExpiry(c.token), c.want);
  }
  // Arithmetic on the held value stays in range.
  base::Time held = JWTExpiry(JWT(R"({"exp":1e300})"));
  // One hundred years added to the clamped value must still land later than it, so code that adds
  // a margin to an expiry does not wrap around.
  EXPECT_TRUE(held.Add(std::chrono::hours(24 * 365 * 100)).After(held));
}

// The path, query and fragment are dropped, while a port is kept exactly as written. A URL without
// a scheme, with an empty host, or with a space in its host yields the empty origin.
TEST(OriginOf, GivesLowerCaseSchemeAndHostWithThePortAsWritten) {
  EXPECT_EQ(OriginOf("HTTPS://Tavrin.Example.COM:8443/api/v1?x=1"), "https://tavrin.example.com:8443");
  EXPECT_EQ(OriginOf("https://tavrin.example"), "https://tavrin.example");
  EXPECT_EQ(OriginOf("http://[::1]:8080/"), "http://[::1]:8080");
  EXPECT_EQ(OriginOf("tavrin.example/api"), "");
  EXPECT_EQ(OriginOf("https:///path"), "");
  EXPECT_EQ(OriginOf("http://bad host/"), "");
  EXPECT_EQ(OriginOf(""), "");
}

// Default ports count as absent, so https :443 matches a bare https origin and http :80 a bare
// http one. An origin whose host cannot be parsed never matches, not even the identical text.
TEST(BoundTo, ComparesSchemeHostAndEffectivePort) {
  struct Case {
    std::string origin, api;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "https://anything.example", true},
      {"https://tavrin.example", "HTTPS://TAVRIN.EXAMPLE:443/api", true},
      {"https://tavrin.example", "http://tavrin.example/api", false},
      {"https://tavrin.example", "https://tavrin.example:8443", false},
      {"https://tavrin.example", "https://other.example", false},
      {"http://tavrin.example:80", "http://tavrin.example/", true},
      {"https://tavrin.example", "http://bad host/", false},
      {"http://bad host", "http://bad host/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " -> " + c.api);
    Credential cred{"pat", secret::String("t"), {}, "", c.origin, {}};
    EXPECT_EQ(BoundTo(c.api, cred), c.want);
  }
}

// The steps share one store and one registered list and depend on running in order: not found, a
// stored session, a damaged text, then an injected failure.
TEST(LoadCredential, PassesNotFoundOnWrapsStoreFailuresAndRegistersTheSecrets) {
  MemStore store;
  base::Context ctx;
  std::vector<std::string> registered;
  RegisterFunc reg = [&](std::string_view s) { registered.emplace_back(s); };

  auto missing = LoadCredential(ctx, store, "tavrin.example", reg);
  // Compared with == rather than base::Is: the not-found error must come back unchanged, not
  // wrapped.
  EXPECT_TRUE(missing.error() == secrets::ErrNotFound);

  store.PutCredential("tavrin.example", {"session", secret::String(kCanary), secret::String("refresh-1"), "", "", {}});
  auto cred = LoadCredential(ctx, store, "tavrin.example", reg);
  ASSERT_TRUE(cred.ok());
  // The token is registered before the refresh token, and each only once.
  EXPECT_EQ(registered, (std::vector<std::string>{kCanary, "refresh-1"}));

  store.Put("bad.example", "{\"kind\":");
  EXPECT_TRUE(LoadCredential(ctx, store, "bad.example", reg).error() == ErrCredentialDamaged);

  base::Error locked = base::Error::New("the keyring is locked");
  // Fail makes every later Get and Set return this error, so the save below fails as well.
  store.Fail(locked);
  // A null RegisterFunc is accepted. The store error is wrapped with the quoted key, yet stays
  // recognisable through base::Is.
  auto failed = LoadCredential(ctx, store, "tavrin.example", nullptr);
  EXPECT_EQ(failed.error().Message(), "reading the stored credential of \"tavrin.example\": the keyring is locked");
  EXPECT_TRUE(base::Is(failed.error(), locked));
  EXPECT_TRUE(base::Is(SaveCredential(ctx, store, "tavrin.example", *cred), locked));
}

// A file store holds a JSON object mapping each key to its encoded text. A record refused as too
// new or damaged must not cause the file to be rewritten, checked byte for byte afterwards.
TEST(LoadCredential, ARefusedRecordIsLeftAsItWasInTheFile) {
  testutil::TempDir dir;
  const std::string file =
      "{\n  \"a.example\": \"{\\\"v\\\":2,\\\"kind\\\":\\\"pat\\\",\\\"token\\\":\\\"t\\\"}\",\n"
      "  \"b.example\": \"{\\\"v\\\":1,\\\"kind\\\":\\\"pat\\\"\"\n}\n";
  dir.Write("credentials.json", file);
  auto store = secrets::New({.Dir = dir.path(), .ForceFile = true});
  base::Context ctx;
  EXPECT_TRUE(LoadCredential(ctx, *store, "a.example", nullptr).error() == ErrCredentialTooNew);
  EXPECT_TRUE(LoadCredential(ctx, *store, "b.example", nullptr).error() == ErrCredentialDamaged);
  EXPECT_EQ(dir.Read("credentials.json"), file);

  // Saving writes the encoded text.
  ASSERT_FALSE(SaveCredential(ctx, *store, "c.example", {"pat", secret::String("tok-c"), {}, "", "", {}}));
  auto c = store->Get(ctx, "c.example");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Reveal(), R"({"v":1,"kind":"pat","token":"tok-c"})");
}

}  // namespace
}  // namespace tav::auth
