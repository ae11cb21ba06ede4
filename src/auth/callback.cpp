/*
 * Runs the browser sign-in and renders its result pages. Obtain creates a random state and starts
 * a loopback server whose CallbackHandler admits only connections it can attribute to the current
 * user or cannot attribute at all. It then builds the panel's /cli/auth address with the token
 * name, scopes, state and redirect_uri, opens it, and blocks in Wait. Serve checks Host, path,
 * method, content type, state and token in that order; finish records at most one outcome under
 * mu_ and wakes Wait through cv_. Each response is a self-contained HTML page whose single style
 * block is allowed by a Content-Security-Policy hash computed from PageStyle.
 */
#include "auth/callback.h"

#include <unistd.h>

#include <algorithm>

#include "base/duration.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "errs/errs.h"
#include "platform/browser.h"
#include "platform/env.h"
#include "platform/hash.h"
#include "platform/lazylib.h"
#include "platform/random.h"

namespace tav::auth {

namespace {

// Appended to the errors raised when the browser flow cannot complete.
const char* kAdvice = "run `tav auth login` again and choose to enter an access token, or pass one with --with-token";

// Page kinds that pick the badge. Any value other than kSuccess or kProblem draws the notice
// badge.
constexpr int kSuccess = 0, kProblem = 1, kNotice = 2;

// The pages' only stylesheet. PagePolicy hashes these exact bytes, so an edit here changes the
// policy with it. The markup therefore carries colour through classes and SVG attributes, not
// through style attributes.
const char* kStyle =
    ":root{color-scheme:light dark;--bg:#f4f5f7;--card:#fff;--fg:#1d2330;--muted:#5b6475;--accent:#2f6fde}"
    "@media (prefers-color-scheme:dark){:root{--bg:#12151c;--card:#1c212b;--fg:#e8ebf1;--muted:#a3abba;"
    "--accent:#7aa7ff}}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:var(--bg);"
    "color:var(--fg);font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    ".card{background:var(--card);max-width:28rem;margin:1rem;padding:2rem;border-radius:12px;"
    "box-shadow:0 2px 12px rgba(0,0,0,.12)}"
    ".top{display:flex;align-items:center;justify-content:space-between;margin-bottom:1rem}"
    "h1{font-size:1.4rem;margin:.5rem 0}p{color:var(--muted)}code{color:var(--fg);font-size:.95rem}"
    ".ok{color:#1a8f4c}.bad{color:#c8372d}.note{color:#b7791f}";

// Drawn in currentColor, so it follows the light or dark foreground set by kStyle.
const char* kLogo =
    "<svg role=\"img\" aria-label=\"Tavrin\" width=\"40\" height=\"40\" viewBox=\"0 0 40 40\">"
    "<rect width=\"40\" height=\"40\" rx=\"9\" fill=\"currentColor\" opacity=\".12\"/>"
    "<path d=\"M10 12h20v4h-8v14h-4V16h-8z\" fill=\"currentColor\"/></svg>";

std::string badge(int kind) {
  switch (kind) {
    case kSuccess:
      return "<svg class=\"ok\" role=\"img\" aria-label=\"Success\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
             "<circle cx=\"16\" cy=\"16\" r=\"15\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\"/>"
             "<path d=\"M9 16l5 5 9-10\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"3\"/></svg>";
    case kProblem:
      return "<svg class=\"bad\" role=\"img\" aria-label=\"Problem\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
             "<circle cx=\"16\" cy=\"16\" r=\"15\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\"/>"
             "<path d=\"M11 11l10 10M21 11L11 21\" stroke=\"currentColor\" stroke-width=\"3\"/></svg>";
    default:
      return "<svg class=\"note\" role=\"img\" aria-label=\"Notice\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
             "<circle cx=\"16\" cy=\"16\" r=\"15\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\"/>"
             "<path d=\"M16 8v11\" stroke=\"currentColor\" stroke-width=\"3\"/>"
             "<circle cx=\"16\" cy=\"24\" r=\"2\" fill=\"currentColor\"/></svg>";
  }
}

// Every caller-supplied string is HTML-escaped. Only kLogo and badge markup, both constants, go in
// raw. The second paragraph appears only when next is non-empty, and command only inside it.
std::string renderPage(int kind, const std::string& title, const std::string& text, const std::string& next,
                       const std::string& command) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Tavrin CLI: " +
      base::EscapeHTML(title) + "</title><style>" + PageStyle() +
      "</style></head><body><main class=\"card\"><div class=\"top\">" + kLogo + badge(kind) + "</div><h1>" +
      base::EscapeHTML(title) + "</h1><p>" + base::EscapeHTML(text) + "</p>";
  if (!next.empty()) {
    html += "<p>" + base::EscapeHTML(next);
    if (!command.empty()) html += "<br><code>" + base::EscapeHTML(command) + "</code>";
    html += "</p>";
  }
  html += "</main></body></html>\n";
  return html;
}

// no-store keeps pages about a token out of caches. The CSP forbids everything except the one
// hashed style, so the page can run no script and load nothing.
platform::HTTPResponse page(int status, int kind, const std::string& title, const std::string& text,
                            const std::string& next = {}, const std::string& command = {}) {
  platform::HTTPResponse r;
  r.Status = status;
  r.Headers = {{"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy", PagePolicy()},
               {"Content-Type", "text/html; charset=utf-8"}};
  r.Body = renderPage(kind, title, text, next, command);
  return r;
}

// Once the lengths match, the loop touches every byte whatever their contents, so timing does not
// reveal where the state first differs. A length mismatch returns early and reveals only the
// length.
bool equalConstantTime(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// 16 random bytes as 32 lower-case hex digits.
base::Result<std::string> randomState() {
  // A failure of the random source is passed on, not replaced with a weaker value.
  auto b = platform::RandomBytes(16);
  if (!b.ok()) return b.error();
  return base::Hex(*b);
}

// Reading into size-1 keeps the last byte zero, so buf stays terminated even if the name is
// truncated. A failing gethostname yields an empty name rather than an error, and TokenName then
// returns "tav".
base::Result<std::string> machineName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

}  // namespace

// The string is deliberately leaked: it is created once on first use and never destroyed, so the
// reference stays valid even during static destruction.
const std::string& PageStyle() {
  static const std::string& style = *new std::string(kStyle);
  return style;
}

// Computed on first call as base64 of SHA-256 over PageStyle, giving a 'sha256-…' source. That
// needs the crypto library, which Obtain loads before any page can be served.
const std::string& PagePolicy() {
  static const std::string& policy = *new std::string([] {
    std::string b64 = base::Base64(platform::HashOf("sha256", PageStyle()));
    return "default-src 'none'; style-src 'sha256-" + b64 +
           "'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'";
  }());
  return policy;
}

std::string TokenName(const std::string& machine) {
  std::u32string runes;
  // Decode UTF-8 leniently: a byte that starts no valid sequence stands for itself.
  for (std::size_t i = 0; i < machine.size();) {
    unsigned char c = machine[i];
    char32_t r = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < machine.size()) {
      len = 4;
      r = ((c & 7) << 18) | ((machine[i + 1] & 0x3F) << 12) | ((machine[i + 2] & 0x3F) << 6) | (machine[i + 3] & 0x3F);
    } else if (c >= 0xE0 && i + 2 < machine.size()) {
      len = 3;
      r = ((c & 15) << 12) | ((machine[i + 1] & 0x3F) << 6) | (machine[i + 2] & 0x3F);
    } else if (c >= 0xC0 && i + 1 < machine.size()) {
      len = 2;
      r = ((c & 31) << 6) | (machine[i + 1] & 0x3F);
    }
    // For example, "my host\n" becomes "my-host-" here and "tav-my-host" after trimming.
    if (base::IsControl(r) || base::IsSpace(r)) {
      runes.push_back(U'-');
    } else {
      runes.push_back(r);
    }
    i += len;
  }
  // Trimming also removes hyphens that were in the name itself, so "--" or an empty name yields
  // "tav".
  std::size_t b = 0, e = runes.size();
  while (b < e && runes[b] == U'-') ++b;
  while (e > b && runes[e - 1] == U'-') --e;
  if (b == e) return "tav";
  std::u32string name = U"tav-" + runes.substr(b, e - b);
  // The limit counts code points, including the "tav-" prefix, so truncation never splits a UTF-8
  // sequence.
  if (name.size() > 80) name.resize(80);
  std::string out;
  // Re-encodes each code point as UTF-8 by its range. A byte kept as itself in 0x80–0xFF comes out
  // as two bytes.
  for (char32_t r : name) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }
  return out;
}

namespace {

// The web URL's path without its trailing "/" and then "/cli/auth"; any
// pre-escaped form of the path, the query and the fragment dropped (the
// address a browser shows for a single-page panel ends in "/#/").
base::Result<base::url::URL> signInPage(const std::string& web_url) {
  auto u = base::url::Parse(web_url);
  // Only http and https with a host are accepted. The usage error names where to fix the setting.
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return errs::Usagef(
        "the web_url of this profile (%q) is not an http(s) URL; set it with --web-url or `tav config set`", web_url);
  }
  u->path = std::string(base::TrimTrailingSlashes(u->path)) + "/cli/auth";
  // Clearing raw_path makes String() escape from the new path instead of reusing a stale encoded
  // form. Clearing force_query drops a lone trailing "?".
  u->raw_path.clear();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  return *u;
}

}  // namespace

base::Result<std::string> SignInPageURL(const std::string& web_url) {
  auto u = signInPage(web_url);
  if (!u.ok()) return u.error();
  return u->String();
}

base::Result<std::string> AuthPageURL(const std::string& web_url, const std::string& token_name,
                                      const std::vector<std::string>& scopes, const std::string& state,
                                      const std::string& redirect_uri) {
  auto u = signInPage(web_url);
  if (!u.ok()) return u.error();
  std::vector<std::string> escaped;
  // Each scope is escaped on its own and the results are joined with literal commas. A comma
  // inside a scope is therefore escaped, while the separators are not.
  for (const auto& s : scopes) escaped.push_back(base::url::QueryEscape(s));
  std::string q = "name=" + base::url::QueryEscape(token_name) + "&scopes=" + base::Join(escaped, ",") +
                  "&state=" + base::url::QueryEscape(state);
  // redirect_uri is left out entirely when empty. raw_query replaces whatever query the web URL
  // had.
  if (!redirect_uri.empty()) q += "&redirect_uri=" + base::url::QueryEscape(redirect_uri);
  u->raw_query = q;
  return u->String();
}

base::Error OpenBrowser(const base::Context& ctx, const std::string& url) {
  auto u = base::url::Parse(url);
  // Only http(s) URLs with a host reach the platform opener.
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Errorf("refusing to open %q: not an http(s) URL", url);
  }
  // In an SSH session the error makes Obtain print the address for the user to open instead.
  if (!platform::Getenv("SSH_CONNECTION").empty()) return base::Errorf("this is an SSH session");
  return platform::OpenURL(ctx, url);
}

CallbackHandler::CallbackHandler(std::string want, std::string host, OwnerLookup owner)
    : want_(std::move(want)), host_(std::move(host)), owner_(std::move(owner)), self_(::geteuid()) {
  if (!owner_) owner_ = platform::PeerOwner;
}

// A connection that the kernel does not have, or has without an owner (its
// peer already let go of it), is refused too: closing early must not pass
// the check.
bool CallbackHandler::Admits(const platform::TCPEndpoint& peer, const platform::TCPEndpoint& local) const {
  // kUnknown admits, because ownership could not be looked up. kUser admits only the same uid.
  // kNone refuses.
  platform::SocketOwner owner = owner_(peer, local);
  switch (owner.Kind) {
    case platform::SocketOwner::kUnknown: return true;
    case platform::SocketOwner::kUser: return owner.UID == self_;
    case platform::SocketOwner::kNone: return false;
  }
  // Reached only for a Kind value outside the three cases.
  return false;
}

platform::HTTPResponse CallbackHandler::finish(int status, int kind, const std::string& title, const std::string& text,
                                               const std::string& next, const std::string& command,
                                               base::Result<std::string> out) {
  bool expected = false;
  // The compare-exchange lets exactly one caller win, even under concurrent requests. A later one
  // gets the 410 page and its outcome is dropped.
  if (!done_.compare_exchange_strong(expected, true)) {
    return page(410, kNotice, "Sign-in already received",
                "tav has already received a sign-in from this browser step, so this one was ignored. Each "
                "authorization works once.",
                "To sign in again, run:", "tav auth login");
  }
  // The page is built before taking mu_. result_ is set under the lock and then cv_ is notified,
  // so Wait's predicate sees it.
  auto resp = page(status, kind, title, text, next, command);
  std::lock_guard<std::mutex> lock(mu_);
  result_ = std::move(out);
  cv_.notify_all();
  return resp;
}

platform::HTTPResponse CallbackHandler::Serve(const platform::HTTPRequest& req) {
  // Host must equal the listener's address exactly (the same string used in redirect_uri), so a
  // request reaching the port under any other name is refused.
  if (req.Header("Host") != host_) {
    return page(400, kNotice, "Request not meant for tav",
                "This request reached tav's sign-in listener under another name, so it was refused.");
  }
  if (req.Path != "/callback") {
    return page(404, kNotice, "Nothing here",
                "This address is the local listener of the tav command that is waiting for a sign-in. There is "
                "nothing to see on it.");
  }
  if (req.Method != "POST") {
    auto r = page(405, kNotice, "Open the sign-in from Tavrin",
                  "This address only takes the sign-in that the Tavrin page sends after you authorize tav. It cannot "
                  "be opened directly.",
                  "To sign in, go back to your terminal and run:", "tav auth login");
    // A 405 reply carries Allow listing the one accepted method.
    r.Headers.emplace_back("Allow", "POST");
    return r;
  }
  // A cheap early refusal before parsing. finish still decides atomically if two requests pass
  // this check at once.
  if (done_.load()) {
    return page(410, kNotice, "Sign-in already received",
                "tav has already received a sign-in from this browser step, so this one was ignored. Each "
                "authorization works once.",
                "To sign in again, run:", "tav auth login");
  }
  // Takes the part before ';' (the whole value when there is none, since npos is clamped to size),
  // trimmed and lower-cased. "Application/X-WWW-Form-Urlencoded; charset=utf-8" is accepted.
  std::string media = base::ToLower(base::TrimSpace(
      req.Header("Content-Type")
          .substr(0, std::min(req.Header("Content-Type").find(';'), req.Header("Content-Type").size()))));
  if (media != "application/x-www-form-urlencoded") {
    return page(415, kProblem, "Sign-in refused",
                "The sign-in arrived in a format tav does not accept, so it was ignored.",
                "Go back to your terminal and start again:", "tav auth login");
  }
  auto unreadable = [] {
    return page(400, kProblem, "Sign-in refused", "The sign-in could not be read, so it was ignored.",
                "Go back to your terminal and start again:", "tav auth login");
  };
  // These are the server's own flags for an oversized or unparseable request.
  if (req.BodyTooLarge || req.Malformed) return unreadable();
  auto form = base::url::ParseQuery(req.Body);
  // The query is parsed only so that a malformed one is refused. None of its values are used.
  auto query = base::url::ParseQuery(req.Query);
  if (!form.ok() || !query.ok()) return unreadable();
  std::string state = form->Get("state");
  std::string token = form->Get("token");
  // A wrong state still consumes the single outcome through finish, so Obtain ends with this error
  // instead of waiting for another attempt. State is checked before the token is looked at.
  if (!equalConstantTime(state, want_)) {
    return finish(400, kProblem, "Sign-in refused",
                  "This sign-in does not belong to the tav command that is waiting. The browser sent a different "
                  "state value than tav asked for, so the token was not accepted and nothing was stored.",
                  "Go back to your terminal and start again:", "tav auth login",
                  base::Errorf("the browser sent a different state than tav asked for, so the token was not "
                               "accepted; run `tav auth login` again"));
  }
  // The token must be non-empty, at most 4096 bytes, and free of control and whitespace
  // characters. Otherwise the flow ends with an error.
  if (token.empty() || token.size() > 4096 || base::HasControlOrSpace(token)) {
    return finish(400, kProblem, "Sign-in failed", "No usable token arrived from the browser, so nothing was stored.",
                  "Go back to your terminal and start again, or enter a token instead:", "tav auth login --no-browser",
                  base::Errorf("the browser sent no usable token; run `tav auth login` again or enter a token with "
                               "`tav auth login --no-browser`"));
  }
  // The success outcome is the token string itself, which Obtain turns into a credential.
  return finish(200, kSuccess, "You're signed in",
                "tav has your sign-in and stored it on this computer. You can close this tab and go back to your "
                "terminal.",
                "", "", token);
}

std::optional<base::Result<std::string>> CallbackHandler::Take() {
  // Returns a copy of the outcome, or nullopt until finish has run.
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

std::optional<base::Result<std::string>> CallbackHandler::Wait(const base::Context& ctx,
                                                               std::chrono::steady_clock::time_point until) {
  // Wakes the waiter when ctx ends. Taking mu_ before notifying means the wake-up cannot fall
  // between the predicate check and the wait.
  auto hook = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  // Returns on an outcome, on ctx ending or at the deadline. In the last two cases result_ may
  // still be nullopt.
  cv_.wait_until(lock, until, [&] { return result_.has_value() || ctx.Done(); });
  return result_;
}

bool CallbackFlow::Available() const {
  // Every condition must hold. Unavailable below reports the first one that fails, in the same
  // order, and returns empty when all hold.
  return Disabled.empty() && !NoBrowser && !WebURL.empty() && IOS && IOS->CanPrompt();
}

std::string CallbackFlow::Unavailable() const {
  if (!Disabled.empty()) return Disabled;
  if (NoBrowser) return "--no-browser was given";
  if (WebURL.empty()) return "the profile has no web URL";
  if (!IOS || !IOS->CanPrompt()) return "there is no terminal to sign in from, or --no-input was given";
  return {};
}

base::Result<Credential> CallbackFlow::Obtain(const base::Context& ctx) {
  // The pages' policy is a SHA-256 of their style.
  if (base::Error err = platform::LoadCrypto()) return base::Errorf("the browser sign-in cannot run: %w", err);
  // NewState, Listen, Hostname and Open override the defaults when set.
  auto state = NewState ? NewState() : randomState();
  if (!state.ok()) return base::Errorf("generating the state value: %w", state.error());
  auto srv = Listen ? Listen() : platform::LoopbackServer::Listen();
  if (!srv.ok()) return base::Errorf("tav could not listen on a loopback port (%w); %s", srv.error(), kAdvice);
  std::unique_ptr<platform::LoopbackServer> server = std::move(*srv);
  // The handler is shared so that the server's two callbacks keep it alive for as long as the
  // server holds them.
  auto handler = std::make_shared<CallbackHandler>(*state, server->Address());
  server->Serve([handler](const platform::HTTPRequest& r) { return handler->Serve(r); }, {},
                [handler](const platform::TCPEndpoint& peer, const platform::TCPEndpoint& local) {
                  return handler->Admits(peer, local);
                });
  // Shuts the server down with a two-second grace on every return below, errors included. Declared
  // after server, it is destroyed first, while the server still exists.
  struct stopServer {
    platform::LoopbackServer* s;
    ~stopServer() { s->Shutdown(std::chrono::seconds(2)); }
  } stop{server.get()};

  // Uses the same address string the handler compares Host against.
  std::string redirect = "http://" + server->Address() + "/callback";
  std::string machine;
  // A failing Hostname hook leaves machine empty, so TokenName returns "tav".
  if (Hostname) {
    auto h = Hostname();
    if (h.ok()) machine = *h;
  } else {
    machine = machineName().value_or("");
  }
  std::vector<std::string> scopes =
      Scopes.empty() ? std::vector<std::string>{"repo:read", "repo:write", "repo:manage"} : Scopes;
  auto page_url = AuthPageURL(WebURL, TokenName(machine), scopes, *state, redirect);
  if (!page_url.ok()) return page_url.error();

  // A zero or negative Timeout means five minutes.
  auto timeout = Timeout.count() > 0 ? Timeout : std::chrono::nanoseconds(std::chrono::minutes(5));
  (void)IOS->ErrOut->Write("Opening your browser to authorize tav.\n");
  Opener open = Open ? Open : OpenBrowser;
  base::Error open_err = open(ctx, *page_url);
  // If ctx has ended, that error wins. Otherwise the address is printed and the flow still waits,
  // because the user may open it by hand.
  if (open_err) {
    if (ctx.Done()) return ctx.Err();
    (void)IOS->ErrOut->Write(base::Sprintf(
        "tav could not open a browser (%v). Open this address in a browser on this machine; tav waits for it:\n  %s\n",
        open_err, *page_url));
  }
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto got = handler->Wait(ctx, deadline);
  // Register sees the token before the credential is returned. Received errors are returned
  // without calling it.
  auto deliver = [&](const base::Result<std::string>& r) -> base::Result<Credential> {
    if (!r.ok()) return r.error();
    if (Register) Register(*r);
    Credential cred;
    cred.Kind = std::string(kKindPAT);
    cred.Token = secret::String(*r);
    return cred;
  };
  // A received token is delivered even if ctx ended meanwhile. A received error is delivered only
  // while ctx is live; otherwise ctx's own error is returned.
  if (got && (got->ok() || !ctx.Done())) return deliver(*got);
  if (ctx.Done()) return ctx.Err();
  // Adding 500 ms and truncating rounds to the nearest second. For example, a timeout of 1.6 s
  // becomes 2.1 s and then 2 s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout + std::chrono::milliseconds(500));
  std::string limit = base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(secs));
  // The timeout message differs depending on whether the browser could be opened at all.
  if (open_err) return base::Errorf("the sign-in page was not opened within %s; %s", limit, kAdvice);
  return base::Errorf("the browser did not answer within %s; %s", limit, kAdvice);
}

}  // namespace tav::auth
