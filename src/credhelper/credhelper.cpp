/*
 * Implements a Docker credential helper: Main checks the single argument and hands get, list,
 * store and erase to Helper::Run. Run gives the action a time limit and builds an Action holding
 * the environment, home lookup and a redacting error writer. get reads a server URL from input and
 * answers with the first matching candidate's token as JSON, while list maps each host that has a
 * token to the helper username. store and erase are refused. Each token found is registered with
 * the redactor, so a failure is written to out as one redacted line with exit status 1.
 */
#include "credhelper/credhelper.h"

#include <map>
#include <utility>

#include "auth/registrycred.h"
#include "base/format.h"
#include "base/strings.h"
#include "build/build.h"
#include "credhelper/internal.h"
#include "json/write.h"

namespace tav::credhelper {

namespace {

const base::Error& ErrNoServerURL = base::Sentinel("no credentials server URL");
const base::Error& ErrNotFound = base::Sentinel(std::string(kNotFound));
constexpr std::string_view kStoreRefusal =
    "docker-credential-tavrin does not store credentials: they are kept by tav. Run 'tav auth login' (or set "
    "TAVRIN_TOKEN) instead of 'docker login'";
constexpr std::string_view kEraseRefusal =
    "docker-credential-tavrin does not erase credentials: they are kept by tav. Run 'tav auth logout' to remove "
    "them (TAVRIN_TOKEN is an environment variable and is not touched)";

// Stands in when the helper has no ErrOut, so error output is dropped.
class Discard : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// The answer is one JSON object with ServerURL, Username (always the helper user) and Secret, plus
// a trailing newline.
base::Result<std::string> marshal(std::string_view server_url, const secret::String& token) {
  std::string out;
  json::Writer w(out, {.EscapeHTML = true});
  w.BeginObject();
  w.Key("ServerURL");
  w.String(server_url);
  w.Key("Username");
  w.String(auth::kHelperUser);
  w.Key("Secret");
  w.String(token.Reveal());
  w.EndObject();
  if (w.Err()) return base::Errorf("encoding the credentials: %w", w.Err());
  out.push_back('\n');
  return out;
}

// The action's time limit holds however many profiles there are: once it
// has passed, the action fails with it ("<doing>: <the deadline>"), even
// when every lookup so far succeeded.
base::Error pastTimeLimit(const Action& a, std::string_view doing) {
  if (!a.Ctx.Done()) return {};
  return base::Errorf("%s: %w", doing, a.Ctx.Err());
}

constexpr std::string_view kGetting = "getting credentials";
constexpr std::string_view kListing = "listing credentials";

base::Result<std::string> get(Action& a, int in) {
  auto input = ReadInput(a.Ctx, in);
  if (!input.ok()) return input.error();
  std::string server_url(base::TrimSpace(*input));
  // Input that is empty after trimming fails, while an inadmissible URL answers not found without
  // looking at any candidate.
  if (server_url.empty()) return ErrNoServerURL;
  if (!Admissible(server_url)) return ErrNotFound;
  auto candidates = a.Candidates();
  if (!candidates.ok()) return candidates.error();
  if (base::Error err = pastTimeLimit(a, kGetting)) return err;
  // Holds the earliest lookup error other than "no credentials". It is reported only if no
  // matching candidate yields a token. If every match simply lacks credentials, the answer is not
  // found.
  base::Error first;
  for (const Candidate& c : *candidates) {
    if (!Matches(c.Res.RegistryURL, server_url)) continue;
    auto token = a.Token(c);
    // Checked after each lookup and before its result is used, so a token obtained after the
    // deadline still fails the action.
    if (base::Error err = pastTimeLimit(a, kGetting)) return err;
    if (token.ok()) {
      a.Redactor->Register(token->Reveal());
      return marshal(server_url, *token);
    }
    if (base::Is(token.error(), auth::ErrNoCredentials)) continue;
    if (!first) first = token.error();
  }
  if (first) return first;
  return ErrNotFound;
}

base::Result<std::string> list(Action& a) {
  auto candidates = a.Candidates();
  if (!candidates.ok()) return candidates.error();
  // Several candidates on one registry give a single entry. Failed lookups and candidates with an
  // empty host add nothing.
  std::map<std::string, bool> hosts;  // sorted by byte order
  if (base::Error err = pastTimeLimit(a, kListing)) return err;
  for (const Candidate& c : *candidates) {
    auto token = a.Token(c);
    if (base::Error err = pastTimeLimit(a, kListing)) return err;
    if (!token.ok()) continue;
    a.Redactor->Register(token->Reveal());
    std::string host = RegistryHost(c.Res.RegistryURL);
    if (!host.empty()) hosts[host] = true;
  }
  std::string out;
  json::Writer w(out, {.EscapeHTML = true});
  w.BeginObject();
  for (const auto& entry : hosts) {
    w.Key(entry.first);
    w.String(auth::kHelperUser);
  }
  w.EndObject();
  if (w.Err()) return base::Errorf("encoding the list: %w", w.Err());
  out.push_back('\n');
  return out;
}

}  // namespace

Action::Action(const Helper& h, base::Context ctx) : H(h), Ctx(std::move(ctx)) {
  // Without Env every variable is unset, and without Home asking for the home directory fails.
  Env = h.Env ? h.Env : config::Lookup([](const std::string&) { return std::optional<std::string>(); });
  Home = h.Home ? h.Home : std::function<base::Result<std::string>()>([]() -> base::Result<std::string> {
    return base::Error::New("no home directory");
  });
  std::shared_ptr<base::Writer> err = h.ErrOut ? h.ErrOut : std::make_shared<Discard>();
  // Error output passes through the redactor, so tokens registered later in the action are masked
  // there too.
  ErrOut = std::make_shared<iostreams::RedactingWriter>(Redactor, std::move(err));
}

int Helper::Run(const base::Context& parent, std::string_view action, int in, base::Writer& out) const {
  // A zero or negative Timeout falls back to kDefaultTimeout.
  auto [ctx, cancel] = base::WithTimeout(parent, Timeout.count() > 0 ? Timeout : kDefaultTimeout);
  Action a(*this, ctx);
  base::Result<std::string> answer = std::string();
  if (action == "get") {
    answer = get(a, in);
  } else if (action == "list") {
    answer = list(a);
  } else if (action == "store") {
    (void)ReadInput(ctx, in);
    answer = base::Error::New(std::string(kStoreRefusal));
  } else if (action == "erase") {
    (void)ReadInput(ctx, in);
    (void)a.ErrOut->Write(std::string(kEraseRefusal) + "\n");
    answer = base::Error::New(std::string(kEraseRefusal));
  } else {
    answer = base::Errorf("docker-credential-tavrin: unknown action: %s", std::string(action));
  }
  cancel();
  if (!answer.ok()) {
    (void)out.Write(a.Redactor->Redact(OneLine(answer.error().Message())) + "\n");
    return 1;
  }
  // A failed write of the answer also exits with 1.
  return out.Write(*answer) ? 1 : 0;
}

int Main(const base::Context& ctx, const std::vector<std::string>& args, int in, base::Writer& out,
         const Helper& helper) {
  // Any argument count other than one prints the usage and fails.
  if (args.size() != 1) {
    (void)out.Write(kUsage);
    return 1;
  }
  const std::string& arg = args[0];
  if (arg == "version" || arg == "-v" || arg == "--version") {
    return out.Write("docker-credential-tavrin " + build::Current().Version + "\n") ? 1 : 0;
  }
  if (arg == "-h" || arg == "--help") return out.Write(kUsage) ? 1 : 0;
  if (arg == "get" || arg == "list" || arg == "store" || arg == "erase") return helper.Run(ctx, arg, in, out);
  (void)out.Write("docker-credential-tavrin: unknown action: " + base::StripControl(arg) + "\n" + std::string(kUsage));
  return 1;
}

}  // namespace tav::credhelper
