#include "cmdutil/factory.h"

#include "base/format.h"
#include "base/strings.h"
#include "cmdutil/confirm.h"
#include "errs/errs.h"
#include "hostinfo/hostinfo.h"
#include "hostinfo/probe.h"
#include "platform/env.h"
#include "probeguard/probeguard.h"
#include "serverversion/gate.h"

namespace tav::cmdutil {

namespace {

// The probe and the version check speak hostinfo's small Doer; this maps it
// onto the program's HTTP client.
class probeDoer : public hostinfo::Doer {
 public:
  explicit probeDoer(std::shared_ptr<httpx::Client> client) : client_(std::move(client)) {}

  base::Result<hostinfo::Response> Do(const base::Context& ctx, const hostinfo::Request& in) override {
    auto req = httpx::NewRequest(in.Method, in.URL,
                                 in.Body.empty() ? httpx::RequestBody() : httpx::RequestBody::Bytes(in.Body));
    if (!req.ok()) return req.error();
    for (const auto& [name, value] : in.Header) req->Header.Add(name, value);
    auto resp = client_->Do(ctx, std::move(*req));
    if (!resp.ok()) return resp.error();
    hostinfo::Response out;
    out.Status = resp->StatusCode;
    for (const auto& [name, values] : resp->Header) {
      for (const auto& v : values) out.Header.emplace_back(name, v);
    }
    out.Body = std::move(resp->Body);
    return out;
  }

 private:
  std::shared_ptr<httpx::Client> client_;
};

class resolvedProfile : public CurrentProfile {
 public:
  explicit resolvedProfile(config::Resolved r) : r_(std::move(r)) {}
  std::string Host() const override { return r_.Host(); }
  bool IsCloud() const override { return r_.IsCloud(); }

 private:
  config::Resolved r_;
};

}  // namespace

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
  if (guard && ProbeGuard) {
    o.Guard = [this](const httpx::Request& req, const std::string& user_agent) -> base::Error {
      auto profile = Resolved();
      if (!profile.ok()) return profile.error();
      return probeguard::Check(req, user_agent, profile->APIURL);
    };
  }
  return o;
}

base::Result<std::shared_ptr<httpx::Client>> Factory::UnsignedHTTPClient() {
  return httpx::NewClient(clientOptions(true));
}

base::Result<render::Renderer> Factory::Renderer() { return render::New(IOStreams(), Options.Output, Options.JQ, 0); }

base::Error Factory::Confirm(const std::string& question) {
  if (Options.Yes) return {};
  auto ios = IOStreams();
  if (base::Error err = ios->RequirePrompt("a confirmation", "--yes")) return err;
  return AskYesNo(*ios->In, *ios->ErrOut, question);
}

std::string Factory::DetectProduct(const base::Context& ctx, const std::string& host, const std::string& api_url,
                                   const std::string& hint) {
  std::lock_guard<std::mutex> lock(probe_.mu);
  if (probe_.done) return probe_.product;
  probe_.done = true;
  auto ios = IOStreams();
  auto warn = [&](const std::string& reason) {
    (void)ios->ErrOut->Write(base::Sprintf("warning: could not tell whether %s is Tavrin OS or Tavrin Cloud (%s); %s\n",
                                           host, reason, hint));
  };
  if (!ProbeClient) {
    warn("no HTTP client for the probe");
    return {};
  }
  auto client = ProbeClient();
  if (!client.ok()) {
    warn(client.error().Message());
    return {};
  }
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  auto result = hostinfo::Probe(limited, **client, api_url, "");
  cancel();
  if (!result.ok()) {
    warn(result.error().Message());
    return {};
  }
  if (!result->Sticky()) {
    warn(result->Reason);
    return {};
  }
  (void)ios->ErrOut->Write(base::Sprintf("Detected %s at %s: %s.\n",
                                         result->Product == hostinfo::kCloud ? "Tavrin Cloud" : "Tavrin OS", api_url,
                                         result->Reason));
  probe_.product = result->Product;
  return probe_.product;
}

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
  if (detected.empty()) return profile;
  config::Flags again = flags;
  again.Type = detected;
  auto resolved = store.Resolve(lookup, again);
  if (!resolved.ok()) {
    return errs::Usagef("%w (the host answered as Tavrin %s; pass --type to override)", resolved.error(), detected);
  }
  auto hosts = store.LoadHosts();
  if (hosts.ok() && hosts->count(profile.Host())) {
    if (base::Error err = store.RememberProduct(profile.Host(), detected)) {
      (void)IOStreams()->ErrOut->Write(base::Sprintf(
          "warning: could not store the detected product in the profile of %s: %v\n", profile.Host(), err));
    }
  }
  return resolved;
}

base::Error Factory::CheckServerVersion(const config::Resolved& profile) {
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
  opts.Store = store.ok() ? &*store : nullptr;
  opts.Client = client.get();
  opts.Now = Now;
  opts.ErrOut = IOStreams()->ErrOut.get();
  return serverversion::Gate(Ctx, opts);
}

std::shared_ptr<Factory> NewFactory() {
  auto f = std::make_shared<Factory>();
  Factory* self = f.get();

  auto streams = std::make_shared<base::Once<std::shared_ptr<iostreams::IOStreams>>>();
  f->IOStreams = [streams]() {
    return *streams->Get([]() -> base::Result<std::shared_ptr<iostreams::IOStreams>> {
      return iostreams::IOStreams::System([](const std::string& key) { return platform::Getenv(key); });
    });
  };

  f->Store = []() -> base::Result<config::Store> {
    auto dir = config::Dir(config::EnvLookup(), platform::UserHomeDir);
    if (!dir.ok()) return dir.error();
    return config::NewStore(*dir);
  };

  f->Resolved = [self]() -> base::Result<config::Resolved> {
    auto store = self->Store();
    if (!store.ok()) return store.error();
    config::Lookup lookup = config::EnvLookup();
    config::Flags flags = self->ConfigFlags();
    auto resolved = store->Resolve(lookup, flags);
    if (!resolved.ok()) return resolved.error();
    auto probed = self->probeResolved(*store, lookup, flags, std::move(*resolved));
    if (!probed.ok()) return probed.error();
    std::string warning = probed->ClearTextWarning();
    if (!warning.empty()) {
      std::call_once(self->clear_text_warned_, [&] { (void)self->IOStreams()->ErrOut->Write(warning + "\n"); });
    }
    return probed;
  };

  f->Profile = [self]() -> base::Result<std::shared_ptr<CurrentProfile>> {
    auto r = self->Resolved();
    if (!r.ok()) return r.error();
    return std::shared_ptr<CurrentProfile>(std::make_shared<resolvedProfile>(std::move(*r)));
  };

  auto http = std::make_shared<base::Once<std::shared_ptr<httpx::Client>>>();
  f->HTTPClient = [self, http]() { return http->Get([self] { return httpx::NewClient(self->clientOptions(true)); }); };

  f->ProbeClient = [self]() -> base::Result<std::shared_ptr<hostinfo::Doer>> {
    auto client = httpx::NewClient(self->clientOptions(false));
    if (!client.ok()) return client.error();
    return std::shared_ptr<hostinfo::Doer>(std::make_shared<probeDoer>(std::move(*client)));
  };
  return f;
}

}  // namespace tav::cmdutil
