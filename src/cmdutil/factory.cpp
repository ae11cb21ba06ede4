/*
 * NewFactory fills the Factory's function members with closures that hold the Factory weakly,
 * cache their result where needed and call each other. Resolved reads the stored configuration and
 * flags, may probe the host for its product, and warns once about clear-text URLs. Backend builds
 * a cloud or OS client from that profile, after an optional server-version check. The client runs
 * over an HTTP client signed by the shared lazy Authorizer. The probe uses its own unsigned,
 * unguarded client, and the owner helpers re-address or rediscover repository owners on cloud
 * profiles.
 */
#include "cmdutil/factory.h"

#include <atomic>

#include "api/backend.h"
#include "api/cloudapi/client.h"
#include "api/osapi/client.h"
#include "auth/guard.h"
#include "auth/source.h"
#include "base/format.h"
#include "base/once.h"
#include "base/strings.h"
#include "cmdutil/confirm.h"
#include "cmdutil/doer.h"
#include "errs/errs.h"
#include "hostinfo/doer.h"
#include "hostinfo/hostinfo.h"
#include "hostinfo/probe.h"
#include "httpx/client.h"
#include "platform/env.h"
#include "platform/exposure.h"
#include "probeguard/probeguard.h"
#include "render/render.h"
#include "secrets/store.h"
#include "serverversion/gate.h"

namespace tav::cmdutil {

// Returned by each service closure once the Factory it refers to has been destroyed.
const base::Error& ErrFactoryGone = base::Sentinel("internal error: the services of this command are gone");

namespace {

// The probe and the version check speak hostinfo's small Doer; this maps it
// onto the program's HTTP client.
class probeDoer : public hostinfo::Doer {
 public:
  explicit probeDoer(std::shared_ptr<httpx::Client> client) : client_(std::move(client)) {}

  // Builds an httpx request from the hostinfo request and sends no body when the body is empty. It
  // copies every header and converts the answer with HostinfoResponse. Errors from building or
  // sending are returned unchanged.
  base::Result<hostinfo::Response> Do(const base::Context& ctx, const hostinfo::Request& in) override {
    auto req = httpx::NewRequest(in.Method, in.URL,
                                 in.Body.empty() ? httpx::RequestBody() : httpx::RequestBody::Bytes(in.Body));
    if (!req.ok()) return req.error();
    for (const auto& [name, value] : in.Header) req->Header.Add(name, value);
    auto resp = client_->Do(ctx, std::move(*req));
    if (!resp.ok()) return resp.error();
    return HostinfoResponse(*resp);
  }

 private:
  std::shared_ptr<httpx::Client> client_;
};

// The backend renews login sessions for the token source.
class backendRefresher : public auth::Refresher {
 public:
  explicit backendRefresher(std::shared_ptr<api::Backend> backend) : backend_(std::move(backend)) {}
  // Asks the backend to renew the session and repacks its username, access token and new refresh
  // token as auth::Tokens.
  base::Result<auth::Tokens> Refresh(const base::Context& ctx, const secret::String& refresh_token) override {
    auto t = backend_->Refresh(ctx, refresh_token);
    if (!t.ok()) return t.error();
    return auth::Tokens{t->Username, t->Token, t->RefreshToken};
  }

 private:
  std::shared_ptr<api::Backend> backend_;
};

// A lookup over the process environment, used by the token source and by EnvTokenActive.
auth::EnvLookup processEnv() {
  return [](const std::string& name) { return platform::LookupEnv(name); };
}

// Presents a resolved configuration as the CurrentProfile that Cloud consults, keeping its own
// copy of it.
class resolvedProfile : public CurrentProfile {
 public:
  explicit resolvedProfile(config::Resolved r) : r_(std::move(r)) {}
  std::string Host() const override { return r_.Host(); }
  bool IsCloud() const override { return r_.IsCloud(); }

 private:
  config::Resolved r_;
};

}  // namespace

// Copies only the connection flags (host, type, the three URLs, owner), which are what
// config::Store::Resolve takes from the command line.
config::Flags Factory::ConfigFlags() const {
  config::Flags f;
  f.Hostname = Options.Hostname;
  f.Type = Options.Type;
  f.APIURL = Options.APIURL;
  f.RegistryURL = Options.RegistryURL;
  f.WebURL = Options.WebURL;
  f.Owner = Options.Owner;
  return f;
}

// Options shared by the signed client and the probe client. Warnings, and debug traces when
// --debug is set, go to standard error, and every logged text passes through the streams'
// redactor. The retry setting KeepTooManyRequests follows LongLived.
httpx::ClientOptions Factory::clientOptions(bool guard) {
  auto ios = IOStreams();
  httpx::ClientOptions o;
  o.UserAgentComment = UserAgentComment;
  o.CAFile = Options.CAFile;
  o.Insecure = Options.Insecure;
  o.Warn = ios->ErrOut;
  if (Options.Debug) o.Debug = ios->ErrOut;
  auto redactor = ios->Redactor;
  o.Redact = [redactor](const std::string& text) { return redactor->Redact(text); };
  o.Retry.KeepTooManyRequests = LongLived;
  // Each request is checked by probeguard::Check against the API URL of the profile resolved at
  // send time. The guard holds the Factory weakly and fails with ErrFactoryGone once it is gone.
  if (guard && ProbeGuard) {
    o.Guard = [weak = weak_from_this()](const httpx::Request& req, const std::string& user_agent) -> base::Error {
      auto self = weak.lock();
      if (!self) return ErrFactoryGone;
      auto profile = self->Resolved();
      if (!profile.ok()) return profile.error();
      return probeguard::Check(req, user_agent, profile->APIURL);
    };
  }
  return o;
}

base::Result<std::shared_ptr<httpx::Client>> Factory::UnsignedHTTPClient() {
  // Has the guard but no Authorizer, so its requests are not signed; a new client is built on each
  // call.
  return httpx::NewClient(clientOptions(true));
}

base::Result<render::Renderer> Factory::Renderer() { return render::New(IOStreams(), Options.Output, Options.JQ, 0); }

// --yes confirms without asking. Otherwise RequirePrompt returns an error when the streams cannot
// prompt, and AskYesNo asks on standard error under the Factory's context.
base::Error Factory::Confirm(const std::string& question) {
  if (Options.Yes) return {};
  auto ios = IOStreams();
  if (base::Error err = ios->RequirePrompt("a confirmation", "--yes")) return err;
  return AskYesNo(Ctx, ios->In, *ios->ErrOut, question);
}

// Probes at most once per Factory. The first caller marks the probe done under the mutex before
// running it, so every later call returns the stored product, even after a failure. That product
// is empty unless the probe gave a sticky answer. Each failure is a warning that carries the
// caller's hint, and an empty result keeps the name-based guess.
std::string Factory::DetectProduct(const base::Context& ctx, const std::string& host, const std::string& api_url,
                                   const std::string& hint) {
  std::lock_guard<std::mutex> lock(probe_.mu);
  if (probe_.done) return probe_.product;
  probe_.done = true;
  auto ios = IOStreams();
  // A reason may carry a server's own text: it reaches the terminal only
  // through the control filter (the stream redacts it).
  auto warn = [&](const std::string& reason) {
    (void)ios->ErrOut->Write(base::Sprintf("warning: could not tell whether %s is Tavrin OS or Tavrin Cloud (%s); %s\n",
                                           host, base::StripControl(reason), hint));
  };
  // ProbeClient may be unset; then no probe is made.
  if (!ProbeClient) {
    warn("no HTTP client for the probe");
    return {};
  }
  auto client = ProbeClient();
  if (!client.ok()) {
    warn(client.error().Message());
    return {};
  }
  // The probe gets at most 15 seconds; cancel releases the timer as soon as it returns.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  auto result = hostinfo::Probe(limited, **client, api_url, "");
  cancel();
  if (!result.ok()) {
    warn(result.error().Message());
    return {};
  }
  // A result that is not sticky counts as a failure: its reason becomes the warning and no product
  // is kept.
  if (!result->Sticky()) {
    warn(result->Reason);
    return {};
  }
  (void)ios->ErrOut->Write(base::Sprintf("Detected %s at %s: %s.\n",
                                         result->Product == hostinfo::kCloud ? "Tavrin Cloud" : "Tavrin OS", api_url,
                                         base::StripControl(result->Reason)));
  // Stored only on this path, so only a sticky detection is returned again.
  probe_.product = result->Product;
  return probe_.product;
}

// True when the last profile that needed no clear-text warning had this same hostname and the same
// API, registry and web URLs. Resolved then skips rebuilding the warning.
bool Factory::clearTextQuiet(const config::Resolved& profile) {
  std::lock_guard<std::mutex> lock(clear_text_quiet_.mu);
  const auto& m = clear_text_quiet_;
  return m.set && m.host == profile.Hostname && m.api == profile.APIURL && m.registry == profile.RegistryURL &&
         m.web == profile.WebURL;
}

// Only a profile whose product was guessed from its host name is probed, and only when that host
// parses and is not a hosted name; otherwise it is returned unchanged. A detected product resolves
// the profile again with --type set to it.
base::Result<config::Resolved> Factory::probeResolved(const config::Store& store, const config::Lookup& lookup,
                                                      const config::Flags& flags, config::Resolved profile) {
  if (!profile.ProductFromName) return profile;
  auto target = hostinfo::Parse(profile.Host());
  if (!target.ok()) return profile;
  if (hostinfo::IsHosted(base::ToLower(target->Hostname))) return profile;
  std::string hint =
      "tav treats it as Tavrin OS from its name. If it is Tavrin Cloud, pass --type cloud (with "
      "--api-url and --registry-url) or store the profile with 'tav profile add " +
      profile.Host() + " --type cloud ...'.";
  std::string detected = DetectProduct(Ctx, profile.Host(), profile.APIURL, hint);
  // An empty detection (no probe, a failure or a non-sticky answer) leaves the name-based profile
  // in place.
  if (detected.empty()) return profile;
  config::Flags again = flags;
  again.Type = detected;
  auto resolved = store.Resolve(lookup, again);
  // The second resolution's error is wrapped as a usage error that names the detected product and
  // the --type override.
  if (!resolved.ok()) {
    return errs::Usagef("%w (the host answered as Tavrin %s; pass --type to override)", resolved.error(), detected);
  }
  auto hosts = store.LoadHosts();
  // The product is written back only for a host already stored in the hosts file; a failed write
  // is only a warning.
  if (hosts.ok() && hosts->count(profile.Host())) {
    if (base::Error err = store.RememberProduct(profile.Host(), detected)) {
      (void)IOStreams()->ErrOut->Write(base::Sprintf(
          "warning: could not store the detected product in the profile of %s: %v\n", profile.Host(), err));
    }
  }
  return resolved;
}

base::Error Factory::CheckServerVersion(const config::Resolved& profile) {
  // Gates only OS profiles, and only when VersionGate is set.
  if (!VersionGate || profile.IsCloud()) return {};
  auto store = Store();
  std::shared_ptr<hostinfo::Doer> client;
  if (ProbeClient) {
    auto c = ProbeClient();
    if (c.ok()) client = *c;
  }
  serverversion::GateOptions opts;
  opts.Host = profile.Host();
  opts.APIURL = profile.APIURL;
  // A store or probe client that cannot be built is passed as null instead of failing here;
  // serverversion::Gate receives the options as they are.
  opts.Store = store.ok() ? &*store : nullptr;
  opts.Client = client.get();
  opts.Now = Now;
  opts.ErrOut = IOStreams()->ErrOut.get();
  return serverversion::Gate(Ctx, opts);
}

std::vector<std::string> Factory::FallbackHosts(const std::string& host, const std::string& api_url) {
  auto store = Store();
  if (!store.ok()) return {};
  auto cfg = store->LoadConfig();
  if (!cfg.ok() || cfg->CurrentHost.empty() || cfg->CurrentHost == host) return {};
  auto hosts = store->LoadHosts();
  if (!hosts.ok()) return {};
  auto it = hosts->find(cfg->CurrentHost);
  if (it == hosts->end() || it->second.APIURL.empty()) return {};
  auto a = base::url::Parse(it->second.APIURL);
  auto b = base::url::Parse(api_url);
  if (!a.ok() || !b.ok() || !httpx::SameOrigin(*a, *b)) return {};
  return {cfg->CurrentHost};
}

std::shared_ptr<auth::LazyAuthorizer> Factory::Authorizer() {
  // Built once per Factory and shared by the signed HTTP client and TokenSource.
  std::call_once(authorizer_once_, [this] {
    // The signer lives on in every client that holds it, and its refresher
    // runs on the refresh thread: its callbacks hold the Factory only while
    // they run.
    std::weak_ptr<Factory> weak = weak_from_this();
    auth::LazyOptions opts;
    opts.Resolve = [weak]() -> base::Result<std::optional<auth::Profile>> {
      auto self = weak.lock();
      if (!self) return ErrFactoryGone;
      auto profile = self->Resolved();
      if (!profile.ok()) {
        // No host configured is an empty profile for the authorizer, not an error.
        if (base::Is(profile.error(), config::ErrNoHost)) return std::optional<auth::Profile>();
        return profile.error();
      }
      return std::optional<auth::Profile>(auth::Profile{profile->Host(), profile->APIURL});
    };
    opts.BuildSource = [weak](const base::Context& ctx,
                              const auth::Profile& p) -> base::Result<std::shared_ptr<auth::TokenSource>> {
      auto self = weak.lock();
      if (!self) return ErrFactoryGone;
      auto store = self->Secrets();
      if (!store.ok()) return store.error();
      auto ios = self->IOStreams();
      auth::SourceOptions so;
      so.Host = p.Host;
      so.APIURL = p.APIURL;
      // The fallback hosts, the process environment and the secrets store together decide where
      // the token is looked up.
      so.FallbackHosts = self->FallbackHosts(p.Host, p.APIURL);
      so.Env = processEnv();
      so.Store = *store;
      // The refresher is fetched only when the token source asks for it. Building the source
      // therefore does not build the backend, which itself needs the HTTP client this authorizer
      // signs.
      so.Refresher = [weak]() -> base::Result<std::shared_ptr<auth::Refresher>> {
        auto self = weak.lock();
        if (!self) return ErrFactoryGone;
        auto backend = self->Backend();
        if (!backend.ok()) return backend.error();
        return std::shared_ptr<auth::Refresher>(std::make_shared<backendRefresher>(*backend));
      };
      auto redactor = ios->Redactor;
      // Every secret the source finds is registered with the redactor, so later output masks it.
      so.Register = [redactor](std::string_view text) { redactor->Register(text); };
      so.Warn = ios->ErrOut;
      return auth::NewSource(ctx, std::move(so));
    };
    opts.LongLived = LongLived;
    opts.Now = Now;
    authorizer_ = std::make_shared<auth::LazyAuthorizer>(std::move(opts));
  });
  return authorizer_;
}

// Resolves the profile and may run the version gate, then builds a cloud or OS client over the
// signed HTTP client.
base::Result<std::shared_ptr<api::Backend>> Factory::buildBackend() {
  auto profile = Resolved();
  if (!profile.ok()) return profile.error();
  if (VersionGate && !profile->IsCloud()) {
    // The version check quotes the server's own text; the secrets of the
    // credential that will sign this command are known to the redactor
    // first. A failure here is reported by the first signed request.
    (void)Authorizer()->Source(Ctx, auth::Profile{profile->Host(), profile->APIURL});
  }
  if (base::Error err = CheckServerVersion(*profile)) return err;
  auto client = HTTPClient();
  if (!client.ok()) return client.error();
  bool env_token = auth::EnvTokenActive(processEnv());
  std::optional<std::string> panel_owner = profile->PanelOwner();
  if (profile->IsCloud()) {
    cloudapi::OwnerNotice notice;
    // The owner notice is attached only when no owner was chosen explicitly: either the owner came
    // from the login, or there is no panel owner and an environment token is active.
    if (profile->OwnerFromLogin || (!panel_owner && env_token)) {
      auto ios = IOStreams();
      notice = [ios](const std::string& repo, const std::string& owner, const std::string& found) {
        (void)ios->ErrOut->Write(base::Sprintf(
            "note: %s has no repository %q; using %s/%s, the one you can reach (pass --owner %s to skip this "
            "lookup)\n",
            owner, repo, found, repo, found));
      };
    }
    auto cloud = cloudapi::Client::New(profile->APIURL, profile->RegistryURL, panel_owner, *client, notice);
    if (!cloud.ok()) return cloud.error();
    std::shared_ptr<cloudapi::Client> backend = *cloud;
    // When the owner is unknown, CurrentUsername is asked with a 30 second limit. An error or an
    // empty name keeps the unbound backend instead of failing the command.
    if (!panel_owner && env_token) {
      // The token's own account becomes the default owner when it can be told.
      auto [limited, cancel] = base::WithTimeout(Ctx, std::chrono::seconds(30));
      auto user = backend->CurrentUsername(limited);
      cancel();
      if (user.ok() && !user->empty()) {
        auto bound = backend->ForDefaultOwner(*user);
        if (bound.ok()) backend = *bound;
      }
    }
    return std::shared_ptr<api::Backend>(backend);
  }
  auto redactor = IOStreams()->Redactor;
  // The OS client masks the texts it reports through the same redactor as the streams.
  auto os = osapi::Client::New(*client, profile->APIURL,
                               [redactor](const std::string& text) { return redactor->Redact(text); });
  if (!os.ok()) return os.error();
  return std::shared_ptr<api::Backend>(*os);
}

// An empty owner means the profile's default backend. On cloud, a profile whose Owner is set but
// empty is refused as a single-owner custom domain; otherwise the backend must implement
// api::OwnerScoper. OS profiles have no owners, so any owner is a usage error.
base::Result<std::shared_ptr<api::Backend>> Factory::BackendForOwner(const std::string& owner) {
  if (owner.empty()) return Backend();
  auto profile = Resolved();
  if (!profile.ok()) return profile.error();
  if (profile->IsCloud()) {
    if (profile->Owner && profile->Owner->empty()) {
      return errs::Usagef("%s is a Tavrin Cloud custom domain, which serves one owner only; leave the owner out",
                          profile->Host());
    }
    auto backend = Backend();
    if (!backend.ok()) return backend.error();
    if (auto scoper = std::dynamic_pointer_cast<api::OwnerScoper>(*backend)) return scoper->ForOwner(owner);
    return base::Errorf("internal error: the %s backend cannot address another owner", profile->Product);
  }
  return errs::Usagef("%s is a Tavrin OS host, which has no repository owners; leave the owner out", profile->Host());
}

// Empty when the backend cannot be built or is not the cloud client; otherwise the client's own
// answer.
std::string Factory::KnownRepoOwner(const std::string& repo) {
  auto backend = Backend();
  if (!backend.ok()) return {};
  auto cloud = std::dynamic_pointer_cast<cloudapi::Client>(*backend);
  return cloud ? cloud->KnownRepoOwner(repo) : std::string();
}

// The owner is looked up only for a 404 API error on a cloud profile whose backend is the cloud
// client; every other case returns err with the profile unchanged. A found owner gives a copy of
// the profile whose owner no longer counts as from the login, and no error. A lookup error
// replaces err, and an empty answer falls through to err.
Factory::OwnerRetry Factory::OwnerAfterNotFound(const base::Context& ctx, const std::string& repo,
                                                const base::Error& err, const config::Resolved& profile) {
  auto api_err = errs::AsAPIError(err);
  if (api_err && api_err->Status == 404 && profile.IsCloud()) {
    auto backend = Backend();
    auto cloud = backend.ok() ? std::dynamic_pointer_cast<cloudapi::Client>(*backend) : nullptr;
    if (cloud) {
      auto owner = cloud->ResolveRepoOwner(ctx, repo);
      if (!owner.ok()) return {"", profile, owner.error()};
      if (!owner->empty()) {
        config::Resolved found = profile;
        found.Owner = *owner;
        found.OwnerFromLogin = false;
        return {*owner, found, {}};
      }
    }
  }
  return {"", profile, err};
}

std::shared_ptr<Factory> NewFactory() {
  auto f = std::make_shared<Factory>();
  // Every service holds the Factory weakly: a service kept past the Factory
  // (by a background task) fails with ErrFactoryGone instead of using it.
  std::weak_ptr<Factory> weak = f;

  // The system streams are built on the first call, and each later call returns that same object.
  auto streams = std::make_shared<base::Once<std::shared_ptr<iostreams::IOStreams>>>();
  f->IOStreams = [streams]() {
    return *streams->Get([]() -> base::Result<std::shared_ptr<iostreams::IOStreams>> {
      return iostreams::IOStreams::System([](const std::string& key) { return platform::Getenv(key); });
    });
  };

  // The configuration directory is checked once per process: one that other
  // users can change is named with its mode and the fix, and still used.
  auto dir_checked = std::make_shared<std::atomic<bool>>(false);
  // A new Store is returned on each call; only the directory check runs once per process, through
  // the atomic exchange. Its warning needs the Factory to still exist, and the path is passed
  // through StripControl before it is printed.
  f->Store = [weak, dir_checked]() -> base::Result<config::Store> {
    auto dir = config::Dir(config::EnvLookup(), platform::UserHomeDir);
    if (!dir.ok()) return dir.error();
    if (!dir_checked->exchange(true)) {
      auto exposure = platform::PathExposure(*dir);
      auto self = weak.lock();
      if (exposure.ok() && exposure->OthersCanWrite && self) {
        (void)self->IOStreams()->ErrOut->Write(
            base::Sprintf("warning: the configuration directory %s can be changed by other users (mode %s); run chmod "
                          "700 %s\n",
                          base::StripControl(*dir), exposure->ModeText(), base::StripControl(*dir)));
      }
    }
    return config::NewStore(*dir);
  };

  // Resolves again on every call, so each call reads the store; the probe inside runs only once.
  f->Resolved = [weak]() -> base::Result<config::Resolved> {
    auto self = weak.lock();
    if (!self) return ErrFactoryGone;
    auto store = self->Store();
    if (!store.ok()) return store.error();
    config::Lookup lookup = config::EnvLookup();
    config::Flags flags = self->ConfigFlags();
    auto resolved = store->Resolve(lookup, flags);
    if (!resolved.ok()) return resolved.error();
    auto probed = self->probeResolved(*store, lookup, flags, std::move(*resolved));
    if (!probed.ok()) return probed.error();
    // Once a clear-text warning has been printed, no later call checks again. A profile that
    // needed no warning is remembered, so the same profile skips ClearTextWarning next time.
    if (!self->clear_text_done_.load(std::memory_order_acquire) && !self->clearTextQuiet(*probed)) {
      std::string warning = probed->ClearTextWarning();
      if (warning.empty()) {
        std::lock_guard<std::mutex> lock(self->clear_text_quiet_.mu);
        auto& m = self->clear_text_quiet_;
        m.set = true;
        m.host = probed->Hostname;
        m.api = probed->APIURL;
        m.registry = probed->RegistryURL;
        m.web = probed->WebURL;
      } else {
        // call_once prints the warning a single time even when threads race. The release store
        // pairs with the acquire load above.
        std::call_once(self->clear_text_warned_, [&] {
          (void)self->IOStreams()->ErrOut->Write(warning + "\n");
          self->clear_text_done_.store(true, std::memory_order_release);
        });
      }
    }
    return probed;
  };

  f->Profile = [weak]() -> base::Result<std::shared_ptr<CurrentProfile>> {
    auto self = weak.lock();
    if (!self) return ErrFactoryGone;
    auto r = self->Resolved();
    if (!r.ok()) return r.error();
    return std::shared_ptr<CurrentProfile>(std::make_shared<resolvedProfile>(std::move(*r)));
  };

  auto http = std::make_shared<base::Once<std::shared_ptr<httpx::Client>>>();
  // Built once, and signed by the shared Authorizer with the probe guard in place.
  f->HTTPClient = [weak, http]() -> base::Result<std::shared_ptr<httpx::Client>> {
    auto self = weak.lock();
    if (!self) return ErrFactoryGone;
    return http->Get([&self] {
      httpx::ClientOptions opts = self->clientOptions(true);
      opts.Authorizer = self->Authorizer();
      return httpx::NewClient(std::move(opts));
    });
  };

  auto secrets_once = std::make_shared<base::Once<std::shared_ptr<secrets::Store>>>();
  // Built once in the configuration directory. InsecureStorage sets ForceFile, and each secret it
  // reports is registered with the redactor.
  f->Secrets = [weak, secrets_once]() -> base::Result<std::shared_ptr<secrets::Store>> {
    auto self = weak.lock();
    if (!self) return ErrFactoryGone;
    return secrets_once->Get([&self]() -> base::Result<std::shared_ptr<secrets::Store>> {
      auto store = self->Store();
      if (!store.ok()) return store.error();
      auto ios = self->IOStreams();
      secrets::Options opts;
      opts.Dir = store->Dir;
      opts.ForceFile = self->Options.InsecureStorage;
      opts.Warn = ios->ErrOut;
      auto redactor = ios->Redactor;
      opts.Register = [redactor](std::string_view text) { redactor->Register(text); };
      return secrets::New(std::move(opts));
    });
  };

  auto backend_once = std::make_shared<base::Once<std::shared_ptr<api::Backend>>>();
  // A long-lived process (the MCP server) keeps only a backend that was
  // built: after a failure (no profile yet, no sign-in, a broken hosts.yml)
  // the next call builds it again, so the cause can be mended without a
  // restart.
  struct kept {
    std::mutex mu;
    std::shared_ptr<api::Backend> backend;
  };
  auto kept_backend = std::make_shared<kept>();
  f->Backend = [weak, backend_once, kept_backend]() -> base::Result<std::shared_ptr<api::Backend>> {
    auto self = weak.lock();
    if (!self) return ErrFactoryGone;
    if (self->LongLived) {
      // The mutex serialises builds, so concurrent callers in a long-lived process share one
      // backend.
      std::lock_guard lock(kept_backend->mu);
      if (kept_backend->backend) return kept_backend->backend;
      auto built = self->buildBackend();
      if (built.ok()) kept_backend->backend = *built;
      return built;
    }
    // In a short-lived process base::Once builds the backend on the first call.
    return backend_once->Get([&self] { return self->buildBackend(); });
  };

  // Resolves the profile on each call and asks the shared Authorizer for that profile's token
  // source.
  f->TokenSource = [weak](const base::Context& ctx) -> base::Result<std::shared_ptr<auth::TokenSource>> {
    auto self = weak.lock();
    if (!self) return ErrFactoryGone;
    auto profile = self->Resolved();
    if (!profile.ok()) return profile.error();
    return self->Authorizer()->Source(ctx, auth::Profile{profile->Host(), profile->APIURL});
  };

  f->ResolvedWithOwner = [weak]() -> base::Result<config::Resolved> {
    auto self = weak.lock();
    if (!self) return ErrFactoryGone;
    auto profile = self->Resolved();
    // The owner is filled in only for a cloud profile with no owner while an environment token is
    // active. It comes from the built backend, which buildBackend may have bound to the token's
    // own username.
    if (!profile.ok() || !profile->IsCloud() || profile->Owner.has_value() || !auth::EnvTokenActive(processEnv())) {
      return profile;
    }
    auto backend = self->Backend();
    if (!backend.ok()) return backend.error();
    if (auto cloud = std::dynamic_pointer_cast<cloudapi::Client>(*backend); cloud && !cloud->Owner().empty()) {
      profile->Owner = cloud->Owner();
    }
    return profile;
  };

  f->ProbeClient = [weak]() -> base::Result<std::shared_ptr<hostinfo::Doer>> {
    auto self = weak.lock();
    if (!self) return ErrFactoryGone;
    // Unguarded: the guard's check resolves the profile, and resolving can itself call the probe.
    // A new client is built on each call and wrapped as a hostinfo::Doer.
    auto client = httpx::NewClient(self->clientOptions(false));
    if (!client.ok()) return client.error();
    return std::shared_ptr<hostinfo::Doer>(std::make_shared<probeDoer>(std::move(*client)));
  };
  return f;
}

}  // namespace tav::cmdutil
