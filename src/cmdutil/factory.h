// The Factory: the one container of shared services of an invocation. Every
// command constructor receives it and asks it for what it needs, when it
// needs it; nothing is built before it is asked for.
//
//   auto ios = f.IOStreams();
//   auto profile = f.Resolved();
//   if (!profile.ok()) return profile.error();
//   if (base::Error err = f.Confirm("Delete repository \"libs\" on tavrin.example?")) return err;
//
// Services are std::function members so that tests can replace them. The
// services and callbacks NewFactory installs hold the Factory weakly, so a
// background task that outlives it gets ErrFactoryGone, never a dangling
// Factory; build the Factory with NewFactory (a shared_ptr). Kept
// for the process (first result, error included): IOStreams, HTTPClient,
// Secrets, Backend, the request signer and the probe's answer. Built anew on
// every call: Store, Resolved, Profile, ResolvedWithOwner, ProbeClient,
// UnsignedHTTPClient and Renderer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "cmdutil/options.h"
#include "config/config.h"
#include "iostreams/iostreams.h"

// The services are declared here only; a command includes the header of
// each service it uses ("render/render.h", "api/backend.h", "httpx/client.h",
// "secrets/store.h", "auth/source.h", "hostinfo/doer.h"), so that a command
// does not compile the whole program's headers.
namespace tav::api {
class Backend;
}  // namespace tav::api
namespace tav::auth {
class LazyAuthorizer;
class TokenSource;
}  // namespace tav::auth
namespace tav::hostinfo {
class Doer;
}  // namespace tav::hostinfo
namespace tav::httpx {
class Client;
struct ClientOptions;
}  // namespace tav::httpx
namespace tav::render {
class Renderer;
}  // namespace tav::render
namespace tav::secrets {
class Store;
}  // namespace tav::secrets
namespace tav::update {
class Notice;
class Source;
struct Host;
}  // namespace tav::update

namespace tav::cmdutil {

// The selected profile as commands see it.
class CurrentProfile {
 public:
  virtual ~CurrentProfile() = default;
  virtual std::string Host() const = 0;  // the profile key
  virtual bool IsCloud() const = 0;
};

// What a service or callback kept past its Factory (by a detached refresh,
// or a client held elsewhere) answers instead of touching the Factory.
extern const base::Error& ErrFactoryGone;

class Factory : public std::enable_shared_from_this<Factory> {
 public:
  // The parsed global flags.
  GlobalOptions Options;
  // Standard streams with redaction (built once per process).
  std::function<std::shared_ptr<iostreams::IOStreams>()> IOStreams;
  // The configuration directory.
  std::function<base::Result<config::Store>()> Store;
  // The effective profile; re-reads the files on every call.
  std::function<base::Result<config::Resolved>()> Resolved;
  // Resolved() seen through CurrentProfile.
  std::function<base::Result<std::shared_ptr<CurrentProfile>>()> Profile;
  // The panel API client's transport (built once per process).
  std::function<base::Result<std::shared_ptr<httpx::Client>>()> HTTPClient;
  // An unsigned client for the edition probe and the version check.
  std::function<base::Result<std::shared_ptr<hostinfo::Doer>>()> ProbeClient;
  // The credential store (built once per process).
  std::function<base::Result<std::shared_ptr<secrets::Store>>()> Secrets;
  // The panel API of the profile's edition, behind the server-version gate
  // (built once per process).
  std::function<base::Result<std::shared_ptr<api::Backend>>()> Backend;
  // The token the panel requests are signed with.
  std::function<base::Result<std::shared_ptr<auth::TokenSource>>(const base::Context&)> TokenSource;
  // The profile with the owner filled in for TAVRIN_TOKEN on Tavrin Cloud.
  std::function<base::Result<config::Resolved>()> ResolvedWithOwner;
  // The invocation context; an empty background context until execute sets it.
  base::Context Ctx;
  // Appended to the user agent ("mcp" for the MCP server).
  std::string UserAgentComment;
  // The process serves many requests (the MCP server).
  bool LongLived = false;
  // Clients other than the probe and release clients check the probe guard.
  bool ProbeGuard = true;
  // Check the Tavrin OS server version before the backend is built.
  bool VersionGate = true;
  // Time source of the version check; absent means the system clock.
  std::function<base::Time()> Now;

  // A new client without a signer, for downloads and protocol uploads.
  base::Result<std::shared_ptr<httpx::Client>> UnsignedHTTPClient();
  // A renderer for --output and --jq (width 0: the terminal's).
  base::Result<render::Renderer> Renderer();
  // Success when the user agreed; --yes agrees at once; without a terminal
  // (or with --no-input) a usage error; a declined answer is ErrNotConfirmed.
  base::Error Confirm(const std::string& question);
  // Asks the host once per process whether it is Tavrin OS or Tavrin Cloud;
  // "os", "cloud", or empty when the probe did not settle it.
  std::string DetectProduct(const base::Context& ctx, const std::string& host, const std::string& api_url,
                            const std::string& hint);
  // The server-version gate of a Tavrin OS profile.
  base::Error CheckServerVersion(const config::Resolved& profile);

  // The profile-selecting flag values for profile resolution.
  config::Flags ConfigFlags() const;

  // The backend for a repository owner named by the caller (the MCP tools).
  base::Result<std::shared_ptr<api::Backend>> BackendForOwner(const std::string& owner);
  // The owner the Tavrin Cloud owner lookup already learnt for repo in this
  // process; empty otherwise. Sends nothing.
  std::string KnownRepoOwner(const std::string& repo);
  // After a failed first request of a push or download: on Tavrin Cloud, a
  // 404 asks the panel for the repository's owner. The owner found and the
  // profile with it, or the error to report.
  struct OwnerRetry {
    std::string Owner;
    config::Resolved Profile;
    base::Error Err;
  };
  OwnerRetry OwnerAfterNotFound(const base::Context& ctx, const std::string& repo, const base::Error& err,
                                const config::Resolved& profile);
  // The hosts whose stored credential a profile may borrow: current_host
  // when it has a profile for the same API origin.
  std::vector<std::string> FallbackHosts(const std::string& host, const std::string& api_url);
  // The client of the release channel: unsigned, never guarded; it writes
  // the --debug dump only when debug is set.
  base::Result<std::shared_ptr<hostinfo::Doer>> ReleaseClient(bool debug);
  // The release channel over TAVRIN_UPDATE_URL (from getenv).
  base::Result<update::Source> ReleaseSource(bool debug, const std::function<std::string(const std::string&)>& getenv);
  // The daily update notice; none when there is no configuration directory.
  std::shared_ptr<update::Notice> UpdateNotice();

  // The request signer handed to the panel client (built on first use, when
  // LongLived has its final value).
  std::shared_ptr<auth::LazyAuthorizer> Authorizer();

 private:
  friend std::shared_ptr<Factory> NewFactory();

  // The settings every client of the program shares, for the given signer
  // and guard.
  httpx::ClientOptions clientOptions(bool guard);
  base::Result<config::Resolved> probeResolved(const config::Store& store, const config::Lookup& lookup,
                                               const config::Flags& flags, config::Resolved profile);

  struct probeMemo {
    std::mutex mu;
    bool done = false;
    std::string product;
  };
  base::Result<std::shared_ptr<api::Backend>> buildBackend();

  probeMemo probe_;
  std::once_flag clear_text_warned_;
  // Set once the clear-text warning was written: later resolutions skip
  // working it out again.
  std::atomic<bool> clear_text_done_{false};
  // The URLs and host of the last resolution that called for no clear-text
  // warning: the warning depends on nothing else, so the same ones are not
  // looked at again on every request.
  struct clearTextMemo {
    std::mutex mu;
    bool set = false;
    std::string host, api, registry, web;
  };
  clearTextMemo clear_text_quiet_;
  bool clearTextQuiet(const config::Resolved& profile);
  std::once_flag authorizer_once_;
  std::shared_ptr<auth::LazyAuthorizer> authorizer_;
};

std::shared_ptr<Factory> NewFactory();

// The facts of the running program that tell how it was installed.
update::Host InstallHost(const std::function<std::string(const std::string&)>& getenv);

}  // namespace tav::cmdutil
