/*
 * Tests the hint texts: HintFor's catalogue and its order of precedence, advice for local error
 * kinds, hints attached to an error, and the four setters. The expected texts are copied here
 * instead of shared with the code, so a change of wording must be made in both places. Errors come
 * from Answer, which decodes a minimal problem document. Each setter is checked through the hint
 * it leaves on the shared APIError, not through its return value.
 */
#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::errs {
namespace {

const std::string kNotAccepted =
    "The server did not accept this credential for this request: the token may be wrong, revoked or expired, or the "
    "route may accept only a login session and not a token. `tav auth status` shows which credential is in use; "
    "replace a bad one (TAVRIN_TOKEN or `tav auth login`).";
const std::string kNoCredential =
    "No credential was sent with this request. Sign in with `tav auth login` or set TAVRIN_TOKEN; `tav auth status` "
    "shows which credential is in use.";
const std::string kCredentials =
    "Your credentials are missing, wrong or expired. Run `tav auth login` to sign in again; `tav auth status` shows "
    "which credential is in use.";
const std::string kBusy = "The resource is being changed by someone else. Try again in a moment.";
const std::string kUnsupported =
    "The server does not support this request. The CLI and the server may be on incompatible versions.";
const std::string kFields = "Check the listed fields and your command line.";

// The title makes Decode treat the body as a problem even with no code. A non-empty code is pasted
// into the JSON as is, so it must not contain quotes or backslashes.
Error Answer(int status, const std::string& code) {
  return Decode(status, code.empty() ? R"({"title":"t"})" : R"({"title":"t","code":")" + code + "\"}", nullptr);
}

// Codes match with exact case, and the two 401 special cases are tried before the catalogue. A 401
// with an unknown or empty code falls back to the authentication advice because Decode marks 401s
// as auth errors; other statuses with no catalogue entry get nothing.
TEST(HintFor, Catalogue) {
  struct Case {
    int status;
    std::string code, want;
  } cases[] = {
      {409, "resourceBusy", kBusy},
      {409, "concurrentModification", kBusy},
      {403, "loginRequired", kCredentials},
      {400, "unauthorizedRequest", kCredentials},
      {406, "notAcceptable", kUnsupported},
      {405, "methodNotSupported", kUnsupported},
      {415, "unsupportedMediaType", kUnsupported},
      {413, "payloadTooLarge", "The request is larger than the server accepts."},
      {429, "tooManyRequests", "Too many requests. Wait a moment and try again."},
      {422, "validationError", kFields},
      {400, "missingRequestHeader", kFields},
      {402, "planUpgradeRequired",
       "This needs a paid Tavrin Cloud plan: retention and cleanup policies are not available on the Free plan of the "
       "repository's owner. See " +
           ServiceSettings().pricing_url + "."},
      {409, "accessTokenNameInUse",
       "Choose another name, or end the old token first: `tav token list` shows your tokens and `tav token revoke "
       "<id>` revokes one."},
      {503, "scanExecutorSaturated", "The server is busy scanning. Try again later."},
      // Codes match exactly.
      {409, "ResourceBusy", ""},
      {403, "forbidden", ""},
      {403, "", ""},
      // The 401 special cases come first; other 401s fall to the catalogue,
      // then to the authentication advice.
      {401, "accessNotAllowed", kNotAccepted},
      {401, "missingRequestHeader", kNoCredential},
      {401, "loginRequired", kCredentials},
      {401, "resourceBusy", kBusy},
      {401, "somethingElse", kCredentials},
      {401, "", kCredentials},
  };
  // The status and code go into the failure output to identify the row.
  for (const auto& c : cases) EXPECT_EQ(HintFor(Answer(c.status, c.code)), c.want) << c.status << " " << c.code;
}

// Among local kinds only AuthError, found even through a wrapper, and ServerTooOldError yield
// advice. Usage, not-supported, plain and empty errors yield none.
TEST(HintFor, LocalKinds) {
  EXPECT_EQ(HintFor(Authf("not logged in")), kCredentials);
  EXPECT_EQ(HintFor(base::Errorf("listing: %w", Authf("x"))), kCredentials);
  EXPECT_EQ(HintFor(NotSupportedf("no proxies on OS")), "");
  EXPECT_EQ(HintFor(Usagef("bad")), "");
  EXPECT_EQ(HintFor(Error::New("plain")), "");
  EXPECT_EQ(HintFor(Error()), "");
  EXPECT_EQ(HintFor(NewServerTooOld("h", "26.1.0", "26.11.0")),
            "Upgrade the Tavrin OS server to 26.11.0 or newer (" + ServiceSettings().server_downloads_url +
                "). The next command checks the version again, so nothing needs to be reset after the upgrade.");
}

// A hint set on the APIError beats the catalogue text for its code, even when the error is
// wrapped.
TEST(HintFor, AttachedHintWins) {
  Error err = Answer(409, "resourceBusy");
  AsAPIError(err)->SetHint("Wait for the scan to end.");
  EXPECT_EQ(HintFor(base::Errorf("ctx: %w", err)), "Wait for the scan to end.");
}

// For both an empty code and unAuthorized, the rewrite drops the auth kind, so the exit code
// becomes 1 and the permission hint replaces the credential advice, while the APIError object
// stays the same one.
TEST(ProtocolDenied, RefusedUploadIsAPermissionProblem) {
  for (std::string code : {"", "unAuthorized"}) {
    Error err = base::Errorf("upload: %w", Answer(401, code));
    Error got = ProtocolDenied(err, true);
    EXPECT_FALSE(base::IsKind<AuthError>(got)) << code;
    EXPECT_EQ(ExitCode(got), 1);
    EXPECT_EQ(AsAPIError(got), AsAPIError(err));
    EXPECT_TRUE(HintFor(got).starts_with("The server did not allow this request with the credential that was sent."));
    EXPECT_TRUE(HintFor(got).ends_with("`tav auth status` shows which credential is in use."));
  }
}

// Each case fails exactly one condition: no credential sent, another code, a non-401 status, or an
// auth error with no APIError. Each comes back equal to its input, and the first is checked to
// gain no hint.
TEST(ProtocolDenied, LeavesOtherErrorsAlone) {
  Error no_cred = Answer(401, "");
  EXPECT_EQ(ProtocolDenied(no_cred, false), no_cred);
  EXPECT_EQ(AsAPIError(no_cred)->Hint(), "");
  Error other_code = Answer(401, "accessNotAllowed");
  EXPECT_EQ(ProtocolDenied(other_code, true), other_code);
  Error forbidden = Answer(403, "");
  EXPECT_EQ(ProtocolDenied(forbidden, true), forbidden);
  Error auth_only = Authf("x");
  EXPECT_EQ(ProtocolDenied(auth_only, true), auth_only);
}

// The clock is fixed at 1000000 seconds, so an expiry of 1000001 is still valid and an expiry of
// 1000000 counts as expired.
TEST(WithCredentialHint, BrowserTokens) {
  const base::Time now = base::Time::Unix(1'000'000);
  struct Case {
    const char* name;
    int status;
    std::string code;
    CredentialFacts facts;
    std::string want_prefix;
  } cases[] = {
      {"from env",
       401,
       "unAuthorized",
       {TokenClass::kBrowserToken, base::Time::Unix(2'000'000), true},
       "TAVRIN_TOKEN holds a browser sign-in token"},
      {"unknown expiry",
       401,
       "accessNotAllowed",
       {TokenClass::kBrowserToken, base::Time(), false},
       "Your browser sign-in was refused."},
      {"not yet expired",
       401,
       "loginRequired",
       {TokenClass::kBrowserToken, base::Time::Unix(1'000'001), false},
       "Your browser sign-in was refused."},
      {"expired",
       401,
       "loginRequired",
       {TokenClass::kBrowserToken, base::Time::Unix(1'000'000), false},
       "Your browser sign-in has expired (it lasts 24 hours and is not renewed)."},
      {"user token", 401, "unAuthorized", {TokenClass::kUserToken, base::Time(), false}, ""},
      {"other code", 401, "missingRequestHeader", {TokenClass::kBrowserToken, base::Time(), false}, ""},
      {"not 401", 403, "accessNotAllowed", {TokenClass::kBrowserToken, base::Time(), false}, ""},
  };
  // The setter returns its input unchanged, and the result is read from the APIError it changed in
  // place.
  for (const auto& c : cases) {
    Error err = WithCredential(Answer(c.status, c.code), c.facts);
    EXPECT_EQ(WithCredentialHint(err, now), err);
    const std::string& hint = AsAPIError(err)->Hint();
    if (c.want_prefix.empty()) {
      EXPECT_EQ(hint, "") << c.name;
    } else {
      EXPECT_TRUE(hint.starts_with(c.want_prefix)) << c.name << ": " << hint;
    }
  }
  // An attached hint is kept.
  Error err = WithCredential(Answer(401, "unAuthorized"), {TokenClass::kBrowserToken, base::Time(), false});
  // With a hint already set, WithCredentialHint leaves it alone, so HintFor returns it.
  AsAPIError(err)->SetHint("mine");
  (void)WithCredentialHint(err, now);
  EXPECT_EQ(HintFor(err), "mine");
}

// This setter replaces the existing hint, and the caller's two texts fill the format's two slots
// in order.
TEST(WithSessionOnlyHint, ReplacesAnyHintForAccessNotAllowed) {
  Error err = Answer(401, "accessNotAllowed");
  AsAPIError(err)->SetHint("old");
  (void)WithSessionOnlyHint(err, "Starting a scan", "Start it from the repository page.");
  EXPECT_EQ(HintFor(err),
            "Starting a scan needs a login session, and the server does not accept an access token for it. Signing in "
            "again with `tav auth login` stores another token, so it will not help; do this in the Tavrin web panel "
            "instead. Start it from the repository page. If you are signed in with a session that has expired, or the "
            "token is revoked or expired, `tav auth status` shows which credential is in use.");
  // Other 401 codes are not touched, so the catalogue advice for loginRequired remains.
  Error other = Answer(401, "loginRequired");
  (void)WithSessionOnlyHint(other, "x", "y");
  EXPECT_EQ(HintFor(other), kCredentials);
}

// With no credential facts the generic hint is set. A browser token that expired at 999999, before
// now at 1000000, is skipped so that WithCredentialHint can add its expiry text. One expiring a
// second after now still gets the generic text, and a 403 is skipped.
TEST(WithUnknownRouteHint, AccessNotAllowed) {
  const base::Time now = base::Time::Unix(1'000'000);
  Error err = Answer(401, "accessNotAllowed");
  (void)WithUnknownRouteHint(err, now);
  EXPECT_EQ(AsAPIError(err)->Hint(), kNotAccepted);

  // An expired browser sign-in keeps the hint empty for the expiry advice.
  Error expired =
      WithCredential(Answer(401, "accessNotAllowed"), {TokenClass::kBrowserToken, base::Time::Unix(999'999), false});
  (void)WithUnknownRouteHint(expired, now);
  EXPECT_EQ(AsAPIError(expired)->Hint(), "");
  (void)WithCredentialHint(expired, now);
  EXPECT_TRUE(HintFor(expired).starts_with("Your browser sign-in has expired"));

  Error fresh =
      WithCredential(Answer(401, "accessNotAllowed"), {TokenClass::kBrowserToken, base::Time::Unix(1'000'001), false});
  (void)WithUnknownRouteHint(fresh, now);
  EXPECT_EQ(AsAPIError(fresh)->Hint(), kNotAccepted);

  Error other = Answer(403, "accessNotAllowed");
  (void)WithUnknownRouteHint(other, now);
  EXPECT_EQ(AsAPIError(other)->Hint(), "");
}

}  // namespace
}  // namespace tav::errs
