/*
 * Builds the `tav auth` command group: login, status, logout and token, plus a bare `auth` that
 * logs in when no credential exists and otherwise shows the status. Every subcommand that needs a
 * session opens one from the factory, and login and logout are refused while the token environment
 * variable is active. Status asks the server whose the credential is, strips control characters
 * from and redacts the texts it gets back, and renders either a FIELD/VALUE table or a structured
 * record through the Fields visitors. Login picks between token-from-stdin, browser callback,
 * paste and password flows, possibly after asking the user. Deps supplies the browser, listener,
 * timeout and question hooks.
 */
#include "auth/flows.h"
#include "auth/session.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/authcmd/authcmd.h"
#include "cmdutil/args.h"
#include "cmdutil/profilehost.h"
#include "cmdutil/session.h"
#include "errs/errs.h"
#include "json/fields.h"
#include "platform/env.h"
#include "render/render.h"

namespace tav::authcmd {

using command::Command;

namespace {

// A time with the offset from UTC it was given in, written as RFC 3339 in
// that offset ("2027-01-31T10:00:00+01:00"; "Z" for UTC).
struct zonedTime {
  base::Time At;
  int Offset = 0;  // seconds east of UTC
};

// The instant is shifted by the offset, formatted as UTC, and the trailing 'Z' is replaced by the
// offset. With an offset of 3600, 09:00 UTC formats as "...T10:00:00Z" and becomes
// "...T10:00:00+01:00". With an offset of -5400 it ends in "-01:30". An offset of 0 keeps the "Z".
void WriteJSON(json::Writer& w, const zonedTime& z) {
  // The civil time of the offset, written as if it were UTC, then the
  // offset in place of the "Z".
  std::string text = base::FormatRFC3339Nano(z.At.Add(std::chrono::seconds(z.Offset)));
  if (z.Offset != 0 && !text.empty() && text.back() == 'Z') {
    // The absolute value is split into hours and minutes while the sign is written separately; any
    // seconds left over from the offset are dropped.
    int minutes = (z.Offset < 0 ? -z.Offset : z.Offset) / 60;
    text.pop_back();
    text += base::Sprintf("%c%02d:%02d", z.Offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  w.String(text);
}

// The expiry of the server's answer in the offset its text carries; UTC
// when the text does not name that same instant.
zonedTime serverTime(const base::Time& at, const std::string& text) {
  // The offset is taken only when the server text parses as RFC 3339 to exactly the given instant
  // and ends in a signed six-character tail. For example, "...T10:00:00+01:00" gives a tail of
  // "+01:00", 60 minutes and an offset of 3600. A text ending in 'Z' fails the sign test and stays
  // UTC.
  zonedTime z{at, 0};
  auto parsed = base::ParseRFC3339(text);
  // The length check keeps substr from starting before the beginning of the text.
  if (!parsed.ok() || !(*parsed == at) || text.size() < 6) return z;
  std::string_view tail = std::string_view(text).substr(text.size() - 6);
  if (tail[0] != '+' && tail[0] != '-') return z;
  int minutes = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 60 + (tail[4] - '0') * 10 + (tail[5] - '0');
  z.Offset = (tail[0] == '-' ? -minutes : minutes) * 60;
  return z;
}

// What `auth status` prints in the structured forms; every member always.
struct statusInfo {
  std::string Host, Profile, Product, APIURL, Username, Credential, CredentialType, Source, SourceDetail, TokenName;
  std::vector<std::string> Scopes;
  std::optional<zonedTime> ExpiresAt;
};

// Pairs each statusInfo member with its camelCase record key. The RecordOf constraint limits this
// overload to statusInfo records, and the key order here is the order the structured output uses.
template <class V, class R>
requires json::RecordOf<R, statusInfo>
void Fields(V& v, R& s) {
  v("host", s.Host);
  v("profile", s.Profile);
  v("product", s.Product);
  v("apiUrl", s.APIURL);
  v("username", s.Username);
  v("credential", s.Credential);
  v("credentialType", s.CredentialType);
  v("source", s.Source);
  v("sourceDetail", s.SourceDetail);
  v("tokenName", s.TokenName);
  v("scopes", s.Scopes);
  v("expiresAt", s.ExpiresAt);
}

struct statusRow {
  std::string Field, Value;
};

// The same visitor for the two-column rows of the table form.
template <class V, class R>
requires json::RecordOf<R, statusRow>
void Fields(V& v, R& r) {
  v("field", r.Field);
  v("value", r.Value);
}

// Server texts shown on a terminal: no control characters, no secrets.
std::string clean(const std::shared_ptr<iostreams::IOStreams>& ios, const std::string& text) {
  // Control characters are stripped first, then the IO streams' redaction is applied to what
  // remains.
  return ios->Redact(base::StripControl(text));
}

std::string profileText(const config::Resolved& r) {
  return base::Sprintf("%s (%s, API %s)", r.Hostname, r.Product, r.APIURL);
}

// NewSession's no-host error is turned into a usage error; any other result is passed on
// unchanged.
base::Result<auth::Session> openSession(cmdutil::Factory& f) {
  auto s = cmdutil::NewSession(f);
  if (!s.ok()) return cmdutil::NoHostAsUsage(s.error());
  return s;
}

// Returns an empty error when the token variable is not active, so callers carry on; otherwise the
// message names the variable and the verb being refused.
base::Error refuseWhileEnvToken(const auth::Session& s, const std::string& verb) {
  if (!auth::EnvTokenActive(s.Env)) return {};
  return errs::Usagef(
      "cannot %s %s: %s is set, so tav signs every request with that token and its credential is read-only here; "
      "unset %s to %s with a stored credential",
      verb, s.Resolved.Hostname, auth::kTokenEnv, auth::kTokenEnv, verb);
}

// Only "file" and "environment" are matched; any other storage value is described as the OS
// keyring.
std::string sourceText(const std::string& storage, const std::string& path) {
  if (storage == "file") return "plain file " + path + " (fallback, mode 0600; the OS keyring is not in use)";
  if (storage == "environment") return "environment variable TAVRIN_TOKEN";
  return "OS keyring";
}

// A session credential always carries the note that it is renewed, even when its expiry is
// unknown. An access token without an expiry reads "never".
std::string expiryText(const statusInfo& s) {
  bool session = s.Credential == "session";
  if (s.ExpiresAt) {
    std::string t = base::FormatRFC3339(s.ExpiresAt->At);
    return session ? base::Sprintf("%s (the session token is renewed automatically)", t) : t;
  }
  if (session) return base::Sprintf("%s (the session token is renewed automatically)", "unknown");
  return "never (the server reported no expiry)";
}

// Credential separates a session from an access token by Kind, while CredentialType comes from the
// token class. An environment origin wins over the storage field. Expiry prefers the server's own
// time in the server's offset; it falls back to the locally known session expiry in UTC, for
// sessions only, and otherwise stays unset.
statusInfo buildStatus(const config::Resolved& r, const auth::CredentialStatus& st, const api::Identity& id) {
  statusInfo s;
  s.Host = r.Hostname;
  s.Profile = st.Profile;
  s.Product = r.Product;
  s.APIURL = r.APIURL;
  s.Username = id.Username;
  s.Credential = st.Kind == auth::kKindSession ? "session" : "access-token";
  switch (st.Class) {
    case errs::TokenClass::kSession: s.CredentialType = "session"; break;
    case errs::TokenClass::kBrowserToken: s.CredentialType = "browser-sign-in"; break;
    case errs::TokenClass::kUserToken: s.CredentialType = "personal-access-token"; break;
    default: s.CredentialType = "access-token";
  }
  if (st.Origin == auth::kOriginEnvironment) {
    s.Source = "environment";
    s.SourceDetail = auth::kTokenEnv;
  } else if (st.Storage == "file") {
    s.Source = "file";
    s.SourceDetail = st.FilePath;
  } else {
    s.Source = "keyring";
  }
  s.TokenName = id.TokenName;
  s.Scopes = id.Scopes;
  if (id.ExpiresAt) {
    s.ExpiresAt = serverTime(*id.ExpiresAt, id.ExpiresAtText);
  } else if (st.Kind == auth::kKindSession && !st.ExpiresAt.IsZero()) {
    s.ExpiresAt = zonedTime{st.ExpiresAt, 0};
  }
  return s;
}

// The "Profile" row shows the host. "Credential profile" appears only when the credential belongs
// to another profile, Scopes only for access tokens, and Expires is always the last row.
std::vector<statusRow> statusRows(const statusInfo& s) {
  std::vector<statusRow> rows = {
      {"Profile", s.Host}, {"Product", s.Product}, {"API URL", s.APIURL}, {"User", s.Username}};
  std::string cred = "access token";
  if (s.CredentialType == "session") cred = "login session";
  if (s.CredentialType == "browser-sign-in") cred = "browser sign-in token (valid 24 hours)";
  if (s.CredentialType == "personal-access-token") cred = "personal access token (long-lived)";
  rows.push_back({"Credential", cred});
  rows.push_back({"Source", sourceText(s.Source, s.SourceDetail)});
  if (!s.Profile.empty() && s.Profile != s.Host) {
    rows.push_back({"Credential profile", s.Profile + " (the default profile of the same server)"});
  }
  if (!s.TokenName.empty()) rows.push_back({"Token name", s.TokenName});
  if (s.Credential == "access-token") {
    rows.push_back({"Scopes", s.Scopes.empty() ? "none reported" : base::Join(s.Scopes, ", ")});
  }
  rows.push_back({"Expires", expiryText(s)});
  return rows;
}

// The renderer is obtained first, so a bad output format fails before the server is asked.
// Identity texts are cleaned before they reach any form of output. The table form prints rows, and
// every other format prints the whole statusInfo record.
base::Error showStatus(const base::Context& ctx, cmdutil::Factory& f, const auth::Session& s,
                       const auth::CredentialStatus& st) {
  auto r = f.Renderer();
  if (!r.ok()) return r.error();
  auto id = s.Backend->Whoami(ctx, st.Kind);
  if (!id.ok()) return id.error();
  auto ios = f.IOStreams();
  api::Identity shown = *id;
  shown.Username = clean(ios, shown.Username);
  shown.TokenName = clean(ios, shown.TokenName);
  for (auto& scope : shown.Scopes) scope = clean(ios, scope);
  statusInfo info = buildStatus(s.Resolved, st, shown);
  if (r->Format() == "table") {
    return render::Print(ctx, *r, statusRows(info),
                         std::vector<render::Column<statusRow>>{{"FIELD", [](const statusRow& x) { return x.Field; }},
                                                                {"VALUE", [](const statusRow& x) { return x.Value; }}});
  }
  return render::PrintItem(ctx, *r, info, std::vector<render::Column<statusInfo>>{});
}

// Option 0 (the browser) is the default, and only index 1 selects token entry. "No valid answer"
// becomes a usage error that points at the flags that skip the question; any other selector error,
// such as a cancel, is returned as it is.
base::Result<SignInMethod> askSignInMethod(const selector::Selector& sel, const std::string& host) {
  selector::Question q;
  q.Title = base::Sprintf("How would you like to sign in to %s?", host);
  q.Options = {{"Sign in with a web browser", {"browser", "web"}},
               {"Enter an access token", {"enter", "paste", "token"}}};
  q.Default = 0;
  auto [index, err] = sel.Select(q);
  if (err) {
    if (base::Is(err, selector::ErrNoValidAnswer)) {
      return errs::Usagef("no valid answer; pass --no-browser to enter a token or --with-token to read one from stdin");
    }
    return err;
  }
  return index == 1 ? SignInMethod::kToken : SignInMethod::kBrowser;
}

// smart is set only by the bare `auth` command, which starts a login on its own and says so.
struct loginSwitches {
  bool with_token = false;
  bool no_browser = false;
  bool smart = false;
};

// context_lines adds the profile to stderr after a failed login, but not after a cancel; with
// smart it also explains why a login started. --with-token uses only the stdin flow. Otherwise the
// browser, paste and password flows share one prompter and one Register, and auth::Choose picks
// among the flows left.
base::Error runLogin(const base::Context& ctx, cmdutil::Factory& f, const Deps& deps, const auth::Session& s,
                     loginSwitches sw) {
  if (base::Error err = refuseWhileEnvToken(s, "log in to")) return err;
  auto ios = f.IOStreams();
  auto context_lines = [&](const base::Error& err) {
    if (!err || base::Is(err, selector::ErrCancelled)) return;
    if (sw.smart)
      (void)ios->ErrOut->Write(base::Sprintf("Not logged in to %s, so tav starts a login.\n", s.Resolved.Hostname));
    (void)ios->ErrOut->Write(base::Sprintf("Profile: %s\n", profileText(s.Resolved)));
  };
  auto run = [&]() -> auth::LoginResult {
    if (sw.with_token) {
      auth::WithTokenFlow flow;
      flow.IOS = ios;
      flow.Register = s.Register;
      return s.Login(ctx, flow);
    }
    auto prompter = auth::NewPrompter(ctx, ios);
    auth::CallbackFlow browser;
    browser.IOS = ios;
    browser.WebURL = s.Resolved.WebURL;
    browser.Open = deps.open;
    browser.Hostname = deps.hostname;
    browser.Listen = deps.listen;
    browser.Timeout = deps.timeout;
    browser.NoBrowser = sw.no_browser;
    browser.Register = s.Register;
    auth::PasteFlow paste;
    paste.IOS = ios;
    paste.Prompt = prompter;
    paste.WebURL = s.Resolved.WebURL;
    paste.Register = s.Register;
    auth::PasswordFlow password;
    password.IOS = ios;
    password.Prompt = prompter;
    password.Backend = s.Backend;
    password.Register = s.Register;
    std::vector<auth::Flow*> flows = {&browser, &paste, &password};
    // The question is asked only when the browser is allowed, the profile has a web URL and the
    // terminal can prompt. Choosing token entry removes the browser flow from the candidates.
    if (!sw.no_browser && !s.Resolved.WebURL.empty() && ios->CanPrompt()) {
      // The selector falls back to reading numbered answers through the prompter's line reader.
      auto sel = selector::New(ctx, ios, [prompter](const std::string& p) { return prompter->ReadLine(p); });
      // A deps.ask hook, when set, replaces the interactive question.
      auto ask = deps.ask ? deps.ask : askSignInMethod;
      auto method = ask(sel, s.Resolved.Hostname);
      if (!method.ok()) return {{}, method.error()};
      if (*method == SignInMethod::kToken) flows = {&paste, &password};
    }
    auto flow = auth::Choose(ios->ErrOut.get(), flows);
    if (!flow.ok()) return {{}, flow.error()};
    return s.Login(ctx, **flow);
  };
  auto result = run();
  if (result.Err) {
    context_lines(result.Err);
    return result.Err;
  }
  // The user name comes from the server, so it is cleaned before printing; the expiry is shown in
  // UTC to the minute.
  std::string user = clean(ios, result.Identity.Username);
  if (result.Identity.ExpiresAt) {
    auto c = result.Identity.ExpiresAt->UTC();
    (void)ios->ErrOut->Write(base::Sprintf("Logged in to %s as %s (expires %04d-%02d-%02d %02d:%02d UTC).\n",
                                           s.Resolved.Hostname, user, c.year, c.month, c.day, c.hour, c.minute));
  } else {
    (void)ios->ErrOut->Write(base::Sprintf("Logged in to %s as %s.\n", s.Resolved.Hostname, user));
  }
  return {};
}

// An auth error rather than a usage error, so it keeps its own error kind.
base::Error notLoggedIn(const config::Resolved& r) { return errs::Authf("not logged in to %s", profileText(r)); }

std::unique_ptr<Command> newLogin(const std::shared_ptr<cmdutil::Factory>& f, const Deps& deps) {
  // The switches live in a shared_ptr because the flag bindings fill them at parse time and the
  // Run lambda reads them later, after this function has returned.
  auto sw = std::make_shared<loginSwitches>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "login";
  cmd->Short = "Log in and store the credential of the profile";
  cmd->Long =
      "Log in to the host of the selected profile and store its credential.\n"
      "\n"
      "In a terminal tav asks how to sign in: with a web browser, or by entering an access\n"
      "token. Pick with the arrow keys and Enter, or press 1 or 2; where the terminal cannot\n"
      "do that, a numbered line prompt asks instead. The question is skipped with\n"
      "--no-browser, with --with-token, while TAVRIN_TOKEN is set, without a terminal or\n"
      "with --no-input, and when the profile has no web URL.\n"
      "\n"
      "The browser sign-in hands a temporary token, valid 24 hours and not renewed, to a\n"
      "loopback port of this machine; a new login replaces it. When no browser opens, the\n"
      "address is printed and tav waits 5 minutes for it. A failed browser login suggests\n"
      "entering a token instead and never switches flows by itself. Entering a token prints\n"
      "no address. When the profile has no web URL, tav asks for a user name and password.\n"
      "After 24 hours commands answer 401; CI jobs should use a personal access token in\n"
      "TAVRIN_TOKEN.\n"
      "\n"
      "A host that is not a known Tavrin Cloud host is first asked which edition it runs\n"
      "(once per run), and the answer is stored.\n"
      "\n"
      "  echo \"$TOKEN\" | tav auth login --with-token\n"
      "\n"
      "The token is verified with the server before it is stored. Login is refused while\n"
      "TAVRIN_TOKEN is set.";
  cmd->Args = cmdutil::NoArgs();
  cmd->Flags().BoolVar(&sw->with_token, "with-token", false,
                       "Read an access token from stdin instead of asking for one");
  cmd->Flags().BoolVar(&sw->no_browser, "no-browser", false,
                       "Do not run the browser callback; print the URL and ask for the token");
  // The session is opened only when the command runs, after the global flags that pick the profile
  // have been parsed.
  cmd->Run = [f, deps, sw](Command& c, const std::vector<std::string>&) -> base::Error {
    auto s = openSession(*f);
    if (!s.ok()) return s.error();
    return runLogin(c.Context(), *f, deps, *s, {sw->with_token, sw->no_browser, false});
  };
  return cmd;
}

std::unique_ptr<Command> newStatus(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "status";
  cmd->Short = "Show who you are, the profile, the credential source and its expiry";
  cmd->Long =
      "Show the credential of the selected profile: its own, or the one of the default\n"
      "profile of the same server. The server is asked whose the credential is (the\n"
      "access-token endpoint for an access token, the profile endpoint for a session).\n"
      "The token itself is never printed.\n"
      "\n"
      "Exit code 4 when there is no credential or the server rejects it.";
  cmd->Args = cmdutil::NoArgs();
  cmd->Run = [f](Command& c, const std::vector<std::string>&) -> base::Error {
    auto s = openSession(*f);
    if (!s.ok()) return s.error();
    // Only "no credentials" is turned into the not-logged-in error; any other status failure is
    // returned unchanged.
    auto [st, err] = s->Status(c.Context());
    if (err) {
      if (base::Is(err, auth::ErrNoCredentials)) return notLoggedIn(s->Resolved);
      return err;
    }
    return showStatus(c.Context(), *f, *s, st);
  };
  return cmd;
}

std::unique_ptr<Command> newLogout(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "logout";
  cmd->Short = "Remove the stored credential of the profile";
  cmd->Long =
      "Remove the stored credential of the selected profile. A login session is also\n"
      "ended on the server; an access token is only forgotten here and stays valid until\n"
      "you revoke it in the panel. The local credential is removed even when the server\n"
      "cannot be reached. Refused while TAVRIN_TOKEN is set.";
  cmd->Args = cmdutil::NoArgs();
  cmd->Run = [f](Command& c, const std::vector<std::string>&) -> base::Error {
    auto s = openSession(*f);
    if (!s.ok()) return s.error();
    if (base::Error err = refuseWhileEnvToken(*s, "log out of")) return err;
    auto ios = f->IOStreams();
    const std::string& key = s->Resolved.Hostname;
    std::string not_logged_in = base::Sprintf("Not logged in to %s; there is no stored credential to remove.\n", key);
    // The status is read first. No credential prints a note and succeeds. A credential stored
    // under another profile is not removed; the note names the --hostname to use. Any other status
    // error does not stop the logout, so the local credential is still removed.
    auto [st, st_err] = s->Status(c.Context());
    if (st_err && base::Is(st_err, auth::ErrNoCredentials)) {
      (void)ios->ErrOut->Write(not_logged_in);
      return {};
    }
    if (!st_err && st.Profile != key) {
      (void)ios->ErrOut->Write(base::Sprintf(
          "Not logged in to %s; the credential in use is stored under %s (run tav auth logout --hostname %s to "
          "remove it).\n",
          key, st.Profile, st.Profile));
      return {};
    }
    auto out = s->Logout(c.Context());
    if (out.Err) {
      // A not-logged-in answer from Logout is reported the same way as an empty store, and counts
      // as success.
      if (base::Is(out.Err, auth::ErrNotLoggedIn)) {
        (void)ios->ErrOut->Write(not_logged_in);
        return {};
      }
      return out.Err;
    }
    // The store is described from the status when it was read, and generically otherwise.
    std::string store = st_err ? "credential store" : sourceText(st.Storage, st.FilePath);
    (void)ios->ErrOut->Write(base::Sprintf("Removed the stored credential of %s from the %s.\n", key, store));
    // After removal there is exactly one follow-up note: the server session was ended, ending it
    // failed (with the cleaned reason), or, for an access token, that the token stays valid.
    if (out.Ended) {
      (void)ios->ErrOut->Write("The login session was ended on the server.\n");
    } else if (out.EndErr) {
      (void)ios->ErrOut->Write(
          base::Sprintf("warning: the session could not be ended on the server (%s); the local credential is gone.\n",
                        clean(ios, out.EndErr.Message())));
    } else if (!st_err && st.Kind != auth::kKindSession) {
      (void)ios->ErrOut->Write(
          "An access token has no server session: it stays valid until you revoke it in the panel.\n");
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newToken(const std::shared_ptr<cmdutil::Factory>& f) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = "token";
  cmd->Short = "Print the active token (for scripts)";
  cmd->Long =
      "Print the token of the selected profile followed by a newline, for scripts:\n"
      "\n"
      "  TOKEN=$(tav auth token)\n"
      "\n"
      "This is the one command that prints a secret; on a terminal it warns on stderr\n"
      "first. A login session about to expire is refreshed first. --output and --jq are\n"
      "not supported. Exit code 4 when there is no credential.";
  cmd->Args = cmdutil::NoArgs();
  cmd->Run = [f](Command& c, const std::vector<std::string>&) -> base::Error {
    // The raw token cannot go through structured output or jq, so both are refused before any
    // credential is read.
    if (!f->Options.Output.empty() || !f->Options.JQ.empty()) {
      return errs::Usagef("tav auth token prints the raw token and takes no --output or --jq");
    }
    // The profile is resolved before the token source, so a missing host is reported as a usage
    // error and the host name is available for the messages below.
    auto profile = f->Resolved();
    if (!profile.ok()) return cmdutil::NoHostAsUsage(profile.error());
    auto source = f->TokenSource(c.Context());
    if (!source.ok()) {
      if (base::Is(source.error(), auth::ErrNoCredentials)) {
        return errs::Authf("not logged in to %s: there is no token to print", profile->Hostname);
      }
      return source.error();
    }
    auto token = (*source)->Token(c.Context());
    if (!token.ok()) return token.error();
    auto ios = f->IOStreams();
    // The warning is shown only when stdout is a terminal and goes to stderr, so $(tav auth token)
    // captures just the token and a newline.
    if (ios->IsStdoutTTY()) {
      std::string origin = token->Origin == auth::kOriginEnvironment ? "from TAVRIN_TOKEN"
                                                                     : "from the stored credential of " + token->Host;
      (void)ios->ErrOut->Write(base::Sprintf(
          "warning: printing the token of %s (%s) to your terminal. Anyone who sees it can act as you; use $(tav "
          "auth token) in scripts instead.\n",
          profile->Hostname, origin));
    }
    // The token is written through the raw output stream, and a failed write is wrapped with %w.
    if (base::Error err = ios->RawOut()->Write(token->Value.Reveal() + "\n")) {
      return base::Errorf("writing the token to stdout: %w", err);
    }
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewWithDeps(const std::shared_ptr<cmdutil::Factory>& f, Deps deps) {
  auto group = std::make_unique<Command>();
  group->Use = "auth";
  group->Short = "Sign in to Tavrin and manage the stored credential";
  group->Long =
      "Sign in to Tavrin and manage the stored credential.\n"
      "\n"
      "Without a subcommand, tav auth starts a login when the profile has no credential\n"
      "and shows the status when it has one; a login in a terminal asks how to sign in.\n"
      "\n"
      "The profile is the one named by --hostname, then TAVRIN_HOST, then current_host.\n"
      "The token comes from TAVRIN_TOKEN when it is set (then no stored credential is\n"
      "read or written), else from the OS keyring, or from a plain 0600 file when the\n"
      "keyring is unusable or --insecure-storage is given.";
  group->Args = cmdutil::NoArgs();
  // The bare group command reads the status: no credential starts a login with smart set, a
  // credential shows the status, and any other error is returned.
  group->Run = [f, deps](Command& c, const std::vector<std::string>&) -> base::Error {
    auto s = openSession(*f);
    if (!s.ok()) return s.error();
    auto [st, err] = s->Status(c.Context());
    if (err) {
      if (base::Is(err, auth::ErrNoCredentials)) return runLogin(c.Context(), *f, deps, *s, {false, false, true});
      return err;
    }
    return showStatus(c.Context(), *f, *s, st);
  };
  group->AddCommand(newLogin(f, deps));
  group->AddCommand(newStatus(f));
  group->AddCommand(newLogout(f));
  group->AddCommand(newToken(f));
  return group;
}

// Uses default Deps, so login falls back to askSignInMethod for the question.
std::unique_ptr<Command> New(const std::shared_ptr<cmdutil::Factory>& f) { return NewWithDeps(f, Deps{}); }

}  // namespace tav::authcmd
