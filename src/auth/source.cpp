/*
 * Chooses the token that signs a request: a token from TAVRIN_TOKEN, otherwise a credential looked
 * up by profile key and checked against the API URL. A stored access token is answered unchanged
 * by StaticSource. A stored login session goes to RefreshSource, whose Token() answers the held
 * session until it is within a minute of expiry. Past that point, Token() starts one detached
 * background refresh per source, records it in flight_, and makes every caller wait on that shared
 * Flight. When the refresh ends it updates cred_ through Adopt and records failed_at_ and
 * fail_err_ under mu_. It then clears flight_ and only after that wakes the waiters.
 */
#include "auth/source.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/strings.h"

namespace tav::auth {

const base::Error& ErrNoCredentials = base::Sentinel("no credentials: not logged in");

namespace {

// A session is renewed when it has this little left.
constexpr base::Duration kRefreshMargin = std::chrono::seconds(60);
// A failed refresh is not tried again for this long.
constexpr base::Duration kFailureMemory = std::chrono::seconds(30);
// The limit of one refresh, whatever the callers' contexts say.
constexpr base::Duration kRefreshLimit = std::chrono::seconds(30);

// A zero expiry never needs a refresh. Otherwise refresh once at most 60 seconds are left: for
// expiry at 9:01:00 and now 9:00:00, now+60s is 9:01:00, which ExpiresAt is not strictly after, so
// this answers true. With 61 seconds left it answers false.
bool NeedsRefresh(const Credential& cred, const base::Time& now) {
  if (cred.ExpiresAt.IsZero()) return false;
  return !cred.ExpiresAt.After(now.Add(kRefreshMargin));
}

// Signs with the value of TAVRIN_TOKEN, or with a stored access token.
class StaticSource : public TokenSource {
 public:
  explicit StaticSource(auth::Token token) : token_(std::move(token)) {}
  base::Result<auth::Token> Token(const base::Context&) override { return token_; }

 private:
  auth::Token token_;
};

// A login session that renews itself.
class RefreshSource : public TokenSource, public std::enable_shared_from_this<RefreshSource> {
 public:
  // host_ is the profile key under which the session was found, which may be a fallback key rather
  // than the selected profile.
  RefreshSource(std::string host, SourceOptions opts, Credential cred)
      : host_(std::move(host)), opts_(std::move(opts)), cred_(std::move(cred)) {}

  base::Result<auth::Token> Token(const base::Context& ctx) override {
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard<std::mutex> lock(mu_);
      base::Time now = opts_.Now();
      if (!NeedsRefresh(cred_, now)) return TokenOf(cred_);
      // The failure memory applies only while no refresh is running and for less than 30 seconds
      // after the last completion. failed_at_ is also set after a success, but fail_err_ is then
      // empty, so this branch is skipped.
      if (!flight_ && fail_err_ && now.Sub(failed_at_) < kFailureMemory) {
        if (cred_.ExpiresAt.After(now)) return TokenOf(cred_);
        return fail_err_;
      }
      // The thread captures shared_from_this() so the source outlives any caller that gives up. It
      // captures a copy of ctx because the caller's reference may die first. If the thread cannot
      // start, flight_ stays empty and the next call tries again.
      if (!flight_) {
        auto started = std::make_shared<Flight>();
        try {
          std::thread([self = shared_from_this(), started, ctx] { self->Refresh(ctx, started); }).detach();
        } catch (const std::system_error& e) {
          return base::Errorf("starting the session refresh: %s", e.what());
        }
        // Setting flight_ after starting the thread is safe because mu_ is still held. Refresh
        // must take mu_ before it can clear flight_, so it cannot clear it before this assignment.
        flight_ = started;
      }
      flight = flight_;
    }
    // The wait happens outside mu_, so the refresh thread and other callers can take it in the
    // meantime.
    return Wait(ctx, flight);
  }

 private:
  // The one-shot handoff between the refresh thread and its waiters; done and result are guarded
  // by its own mu. Waiters hold shared ownership, so it outlives the reset of flight_.
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<base::Result<auth::Token>> result;
  };
  struct Outcome {
    std::optional<auth::Token> token;
    base::Error soft;  // remembered, but the caller gets the still-valid token
    base::Error hard;  // remembered and answered
  };

  // ExpiresAt is left zero for session tokens, whatever the credential says.
  auth::Token TokenOf(const Credential& cred) const {
    return auth::Token{cred.Token, std::string(kKindSession), std::string(kOriginStorage), host_, {}};
  }

  // Waits for the flight or for the end of the caller's context, whichever
  // comes first.
  static base::Result<auth::Token> Wait(const base::Context& ctx, const std::shared_ptr<Flight>& flight) {
    // The flag and the flight are captured by value, so the callback holds its own references to
    // both.
    auto ended = std::make_shared<bool>(false);
    // The callback sets the flag under flight->mu, so the wait below cannot check its predicate
    // and miss the wake-up.
    auto hook = ctx.AfterFunc([flight, ended] {
      std::lock_guard<std::mutex> lock(flight->mu);
      *ended = true;
      flight->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done || *ended; });
    // When the refresh finished and the context ended together, the refresh's result wins.
    // Returning here does not stop the refresh.
    if (flight->done) return *flight->result;
    lock.unlock();
    return ctx.Err();
  }

  // The background refresh: runs on its own thread with its own limit and
  // hands the outcome to every waiter. What it throws is handed to them as
  // the refresh's error and is not remembered: the next call tries again.
  void Refresh(const base::Context& caller, const std::shared_ptr<Flight>& flight) {
    std::optional<base::Result<auth::Token>> result;
    try {
      // WithoutCancel keeps a caller's cancellation from stopping the refresh that all waiters
      // share. The 30-second timeout then bounds it on its own.
      auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(caller), kRefreshLimit);
      Outcome out = DoRefresh(ctx);
      cancel();
      result =
          out.hard ? base::Result<auth::Token>(out.hard) : base::Result<auth::Token>(out.token.value_or(auth::Token{}));
      std::lock_guard<std::mutex> lock(mu_);
      // failed_at_ is stamped on every completed refresh. fail_err_ is empty after a success,
      // holds the soft error when the old token was kept, and holds the hard error otherwise.
      failed_at_ = opts_.Now();
      fail_err_ = out.hard ? out.hard : out.soft;
      // flight_ is cleared after Adopt has updated cred_, so the next Token call sees the renewed
      // session instead of starting another refresh.
      flight_.reset();
    } catch (...) {
      // A thrown exception leaves failed_at_ and fail_err_ untouched, so the next Token call
      // starts a fresh refresh instead of answering a remembered failure.
      result.emplace(base::CaughtError());
      std::lock_guard<std::mutex> lock(mu_);
      flight_.reset();
    }
    std::lock_guard<std::mutex> lock(flight->mu);
    flight->result = std::move(result);
    flight->done = true;
    flight->cv.notify_all();
  }

  // A newer session that another process stored, if there is one.
  std::optional<Credential> StoredByAnother(const base::Context& ctx, const Credential& current) {
    // The stored record is reloaded under host_ and is ignored when it cannot be loaded. It must
    // be a session with a different token, it must not itself need a refresh, and it must be bound
    // to the API URL.
    auto stored = LoadCredential(ctx, *opts_.Store, host_, opts_.Register);
    if (!stored.ok()) return std::nullopt;
    if (stored->Kind != kKindSession || stored->Token == current.Token) return std::nullopt;
    if (NeedsRefresh(*stored, opts_.Now()) || !BoundTo(opts_.APIURL, *stored)) return std::nullopt;
    return std::move(*stored);
  }

  Outcome DoRefresh(const base::Context& ctx) {
    Credential current;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The credential is copied under the lock, and the slow work below runs without it.
      current = cred_;
    }
    // A newer session found here is adopted without calling the refresher and without saving
    // anything.
    if (auto newer = StoredByAnother(ctx, current)) return {Adopt(*newer), {}, {}};
    if (current.RefreshToken.IsEmpty()) {
      return {
          {},
          {},
          errs::Authf("the stored session of %s has no refresh token and its token has expired; run `tav auth login`",
                      host_)};
    }
    if (!opts_.Refresher) {
      return {{}, {}, base::Error::New("internal error: the token source has no way to refresh a session")};
    }
    auto refresher = opts_.Refresher();
    if (!refresher.ok()) return {{}, {}, refresher.error()};
    if (!*refresher) {
      return {{}, {}, base::Error::New("internal error: the token source has no way to refresh a session")};
    }

    auto answer = (*refresher)->Refresh(ctx, current.RefreshToken);
    base::Error failure = answer.ok() ? base::Error() : answer.error();
    // An answer that succeeds but carries no token is treated as a failure.
    if (answer.ok() && answer->Token.IsEmpty()) failure = base::Error::New("the server's refresh answer has no token");
    if (!failure) {
      Credential renewed;
      renewed.Kind = std::string(kKindSession);
      renewed.Token = answer->Token;
      // Fields the answer leaves empty keep their current values. The API origin is always kept,
      // and the expiry is read from the new token itself.
      renewed.RefreshToken = answer->RefreshToken.IsEmpty() ? current.RefreshToken : answer->RefreshToken;
      renewed.Username = answer->Username.empty() ? current.Username : answer->Username;
      renewed.APIOrigin = current.APIOrigin;
      renewed.ExpiresAt = JWTExpiry(renewed.Token.Reveal());
      // The new secrets are registered before the save and before the warning below writes
      // anything.
      if (opts_.Register) {
        opts_.Register(renewed.Token.Reveal());
        if (!renewed.RefreshToken.IsEmpty()) opts_.Register(renewed.RefreshToken.Reveal());
      }
      // A failed save only produces a warning, and only when Warn is set. The renewed session is
      // still adopted and answered.
      if (base::Error err = SaveCredential(ctx, *opts_.Store, host_, renewed); err && opts_.Warn) {
        (void)opts_.Warn->Write(
            base::Sprintf("warning: the refreshed session of %s could not be saved: %v\n", host_, err));
      }
      return {Adopt(renewed), {}, {}};
    }

    // Another process may have renewed the session while this one asked (a
    // server that rotates refresh tokens then refuses the older one).
    if (auto newer = StoredByAnother(ctx, current)) return {Adopt(*newer), {}, {}};
    // A refresh failure while the current token is still valid is a soft outcome: the token is
    // answered and the failure is remembered.
    if (!current.ExpiresAt.IsZero() && current.ExpiresAt.After(opts_.Now())) {
      return {Adopt(current), failure, {}};
    }
    // Authentication failures are re-wrapped as authentication errors that tell the user to log in
    // again. Other failures are wrapped with %w, so base::Is still matches the original error.
    if (base::IsKind<errs::AuthError>(failure)) {
      return {{},
              {},
              errs::Authf("the session of %s has expired and cannot be refreshed (%v); run `tav auth login`", host_,
                          failure)};
    }
    return {{}, {}, base::Errorf("refreshing the session of %s: %w", host_, failure)};
  }

  auth::Token Adopt(const Credential& cred) {
    std::lock_guard<std::mutex> lock(mu_);
    cred_ = cred;
    return TokenOf(cred_);
  }

  const std::string host_;
  const SourceOptions opts_;
  std::mutex mu_;
  Credential cred_;
  // Non-null only while a refresh is running. Every Token call that needs a refresh joins the
  // flight this points to.
  std::shared_ptr<Flight> flight_;
  base::Time failed_at_;
  base::Error fail_err_;
};

}  // namespace

// The session kind wins before any prefix is checked. An empty configured prefix is skipped,
// because every value would match it.
errs::TokenClass ClassOf(std::string_view kind, std::string_view value) {
  if (kind == kKindSession) return errs::TokenClass::kSession;
  const auto& settings = errs::ServiceSettings();
  if (!settings.browser_token_prefix.empty() && base::HasPrefix(value, settings.browser_token_prefix)) {
    return errs::TokenClass::kBrowserToken;
  }
  if (!settings.user_token_prefix.empty() && base::HasPrefix(value, settings.user_token_prefix)) {
    return errs::TokenClass::kUserToken;
  }
  return errs::TokenClass::kOther;
}

errs::CredentialFacts Token::Facts() const {
  // FromEnv is true only for a token whose origin is the environment.
  return errs::CredentialFacts{ClassOf(Kind, Value.Reveal()), ExpiresAt, Origin == kOriginEnvironment};
}

// A null lookup, an unset variable or a blank value all give nothing. "  tok \n" gives "tok".
std::optional<std::string> EnvToken(const EnvLookup& env) {
  if (!env) return std::nullopt;
  auto value = env(kTokenEnv);
  if (!value) return std::nullopt;
  std::string_view trimmed = base::TrimSpace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool EnvTokenActive(const EnvLookup& env) { return EnvToken(env).has_value(); }

base::Result<Stored> FindStored(const base::Context& ctx, CredentialStore& store, const std::string& host,
                                const std::vector<std::string>& fallback_hosts, const std::string& api_url,
                                const RegisterFunc& reg) {
  // The profile's own key comes first and the fallbacks follow in order. Empty keys are skipped.
  std::vector<std::string> keys{host};
  keys.insert(keys.end(), fallback_hosts.begin(), fallback_hosts.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (key.empty()) continue;
    auto cred = LoadCredential(ctx, store, key, reg);
    if (!cred.ok()) {
      // A missing record moves on to the next key. Any other load error, such as a damaged record,
      // ends the search with that error.
      if (base::Is(cred.error(), secrets::ErrNotFound)) continue;
      return cred.error();
    }
    if (BoundTo(api_url, *cred)) return Stored{key, std::move(*cred)};
    // Only the profile's own credential is refused when bound elsewhere. A fallback bound
    // elsewhere is skipped, so if nothing else matches the result is ErrNoCredentials.
    if (i == 0) {
      return errs::Authf(
          "the stored credential of %s was issued for %s, but the API URL is now %s; refusing to send it there. Fix "
          "api_url (or --api-url, TAVRIN_API_URL) or run `tav auth login` again",
          key, cred->APIOrigin, api_url);
    }
  }
  return ErrNoCredentials;
}

base::Result<std::shared_ptr<TokenSource>> NewSource(const base::Context& ctx, SourceOptions opts) {
  // A TAVRIN_TOKEN value wins before the store is touched, so stored credentials are neither read
  // nor written.
  if (auto value = EnvToken(opts.Env)) {
    if (opts.Register) opts.Register(*value);
    return std::shared_ptr<TokenSource>(std::make_shared<StaticSource>(
        auth::Token{secret::String(*value), std::string(kKindPAT), std::string(kOriginEnvironment), "", {}}));
  }
  if (!opts.Store) return base::Error::New("internal error: the token source has no credential store");
  auto found = FindStored(ctx, *opts.Store, opts.Host, opts.FallbackHosts, opts.APIURL, opts.Register);
  if (!found.ok()) return found.error();
  if (found->Cred.Kind == kKindSession) {
    // RefreshSource calls opts_.Now unconditionally, so the system clock is filled in before opts
    // is moved into it.
    if (!opts.Now) opts.Now = [] { return base::Time::Now(); };
    std::string key = found->Key;
    return std::shared_ptr<TokenSource>(
        std::make_shared<RefreshSource>(std::move(key), std::move(opts), std::move(found->Cred)));
  }
  const Credential& cred = found->Cred;
  // An access token keeps its stored expiry and is never refreshed, even after that expiry has
  // passed.
  return std::shared_ptr<TokenSource>(std::make_shared<StaticSource>(
      auth::Token{cred.Token, cred.Kind, std::string(kOriginStorage), found->Key, cred.ExpiresAt}));
}

}  // namespace tav::auth
