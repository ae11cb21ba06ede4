/*
 * Builds the list of profiles the credential helper may try, and fetches a registry token for one
 * of them. Action::Candidates loads the configuration directory, config and hosts. It puts first
 * the profile that Resolve selects from the real environment, then resolves every other hosts
 * entry by key against an environment with the profile variables hidden, skipping keys already
 * taken and keys that fail to resolve. Action::Token creates the action's credential store on its
 * first call and reads Dir for it, so Candidates must have run before. Every secret the store or
 * token code meets is registered with the action's Redactor.
 */
#include <set>
#include <string_view>
#include <utility>

#include "auth/registrycred.h"
#include "auth/source.h"
#include "base/strings.h"
#include "base/url.h"
#include "credhelper/internal.h"
#include "httpx/errors.h"
#include "secrets/store.h"

namespace tav::credhelper {

// The returned lookup owns env; a listed name gives nullopt whatever env holds, and an empty env
// gives nullopt for every name.
config::Lookup WithoutProfileEnv(config::Lookup env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    static constexpr std::string_view kHidden[] = {"TAVRIN_HOST",         "TAVRIN_TYPE",    "TAVRIN_API_URL",
                                                   "TAVRIN_REGISTRY_URL", "TAVRIN_WEB_URL", "TAVRIN_OWNER",
                                                   auth::kTokenEnv};
    for (std::string_view hidden : kHidden) {
      if (name == hidden) return std::nullopt;
    }
    return env ? env(name) : std::nullopt;
  };
}

std::vector<std::string> FallbackHosts(const config::Config& cfg, const config::Hosts& hosts,
                                       const config::Resolved& resolved) {
  // There is no fallback without a current host, or when the current host is the profile being
  // resolved, since a profile cannot lend to itself.
  if (cfg.CurrentHost.empty() || cfg.CurrentHost == resolved.Host()) return {};
  auto it = hosts.find(cfg.CurrentHost);
  // A current_host that is missing from hosts.yml, or that has no api_url, has nothing to compare
  // and lends nothing.
  if (it == hosts.end() || it->second.APIURL.empty()) return {};
  auto a = base::url::Parse(it->second.APIURL);
  auto b = base::url::Parse(resolved.APIURL);
  // An API URL on either side that fails to parse counts as a different origin.
  if (!a.ok() || !b.ok() || !httpx::SameOrigin(*a, *b)) return {};
  return {cfg.CurrentHost};
}

std::string RegistryHost(const std::string& registry_url) {
  auto u = base::url::Parse(registry_url);
  // An unparsable URL gives an empty host rather than an error.
  return u.ok() ? u->host : std::string();
}

base::Result<std::vector<Candidate>> Action::Candidates() {
  auto dir = config::Dir(Env, Home);
  if (!dir.ok()) return dir.error();
  config::Store store = config::NewStore(*dir);
  auto cfg = store.LoadConfig();
  if (!cfg.ok()) return cfg.error();
  auto hosts = store.LoadHosts();
  if (!hosts.ok()) return hosts.error();
  // Dir is set only after config and hosts have both loaded; any earlier failure leaves it
  // unchanged.
  Dir = *dir;

  std::vector<Candidate> out;
  out.reserve(hosts->size() + 1);
  std::set<std::string> seen;
  // Empty flags: the selection comes only from the environment and the config.
  auto selected = config::Resolve(Env, *cfg, *hosts, config::Flags{});
  if (selected.ok()) {
    seen.insert(selected->Host());
    auto fallback = FallbackHosts(*cfg, *hosts, *selected);
    out.push_back({std::move(*selected), Env, std::move(fallback)});
  } else if (!base::Is(selected.error(), config::ErrNoHost)) {
    return selected.error();
  }
  // hosts.yml is a sorted map: the other profiles are tried by profile key,
  // so the same files always give the same answer.
  config::Lookup hidden = WithoutProfileEnv(Env);
  for (const auto& [key, profile] : *hosts) {
    // The selected profile is never offered twice.
    if (seen.count(key)) continue;
    config::Flags flags;
    flags.Hostname = key;
    auto res = config::Resolve(hidden, *cfg, *hosts, flags);
    // Unlike the selected profile, an entry that fails to resolve is skipped without an error.
    if (!res.ok()) continue;
    seen.insert(key);
    auto fallback = FallbackHosts(*cfg, *hosts, *res);
    out.push_back({std::move(*res), hidden, std::move(fallback)});
  }
  return out;
}

base::Result<secret::String> Action::Token(const Candidate& c) {
  // The callback holds its own reference to the redactor, so it stays valid for as long as the
  // store or the token code keeps the callback.
  auto redactor = Redactor;
  auto reg = [redactor](std::string_view text) { redactor->Register(text); };
  // One store per action, reused for every later candidate; its directory comes from Dir, which
  // Candidates sets.
  if (!Store) {
    secrets::Options so;
    so.Dir = Dir;
    so.Keyring = H.Keyring;
    so.Timeout = H.KeyringTimeout;
    so.Warn = ErrOut;
    so.Register = reg;
    so.ReadOnce = true;
    Store = secrets::New(std::move(so));
  }
  auth::RegistryTokenOptions opts;
  opts.Host = c.Res.Host();
  opts.APIURL = c.Res.APIURL;
  opts.FallbackHosts = c.Fallback;
  opts.Env = c.Env;
  opts.Store = Store;
  opts.Register = reg;
  opts.Warn = ErrOut;
  auto token = auth::RegistryToken(Ctx, std::move(opts));
  if (!token.ok()) return token.error();
  return token->Value;
}

}  // namespace tav::credhelper
