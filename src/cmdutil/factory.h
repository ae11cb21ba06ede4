// The Factory: the one container of shared services of an invocation. Every
// command constructor receives it and asks it for what it needs, when it
// needs it; nothing is built before it is asked for.
//
//   auto ios = f.IOStreams();
//   auto profile = f.Resolved();
//   if (!profile.ok()) return profile.error();
//   if (base::Error err = f.Confirm("Delete repository \"libs\" on tavrin.example?")) return err;
//
// Services are std::function members so that tests can replace them. Kept
// for the process (first result, error included): IOStreams, HTTPClient and
// the probe's answer. Built anew on every call: Store, Resolved, Profile,
// ProbeClient, UnsignedHTTPClient and Renderer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/once.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "cmdutil/options.h"
#include "config/config.h"
#include "hostinfo/doer.h"
#include "httpx/client.h"
#include "iostreams/iostreams.h"
#include "render/render.h"

namespace tav::cmdutil {

// The selected profile as commands see it.
class CurrentProfile {
 public:
  virtual ~CurrentProfile() = default;
  virtual std::string Host() const = 0;  // the profile key
  virtual bool IsCloud() const = 0;
};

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
  probeMemo probe_;
  std::once_flag clear_text_warned_;
};

std::shared_ptr<Factory> NewFactory();

}  // namespace tav::cmdutil
