// `tav profile doctor`: checks, without any credential, whether the API,
// the registry and the web panel of the current profile answer as a Tavrin
// host should, and on Tavrin Cloud with --repo whether registry URLs carry
// the owner segment. Its HTTP client is its own: system trust store, proxy
// settings from the environment, no redirects followed, 10 seconds per
// request, no signer and no retries.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cmdutil/factory.h"
#include "command/command.h"
#include "config/config.h"

namespace tav::profilecmd {

struct DoctorResponse {
  int Status = 0;
  std::string ContentType;
  std::string Location;
  std::string Body;  // at most 64 KiB
};

// What went wrong below HTTP.
enum class TransportKind {
  kUnknownAuthority,
  kWrongName,
  kCertInvalid,
  kCertOther,
  kPlainHTTP,
  kDNS,
  kRefused,
  kTimeout,
  kProxy,
  kOther,
};

class DoctorGetter {
 public:
  virtual ~DoctorGetter() = default;
  // A GET without credentials; a transport failure is an error made by
  // TransportError.
  virtual base::Result<DoctorResponse> Get(const base::Context& ctx, const std::string& url) = 0;
};

using DoctorClientFactory = std::function<std::shared_ptr<DoctorGetter>()>;

// The client of the doctor (libcurl).
DoctorClientFactory DoctorClient();

base::Error TransportError(TransportKind kind, const std::string& cause);

std::unique_ptr<command::Command> NewDoctor(const std::shared_ptr<cmdutil::Factory>& f, DoctorClientFactory client);

// ---- internals, for the tests beside the code ----

struct Check {
  std::string Name, Target, Status, Detail;
};

// The proxy a GET of url goes through by the environment's settings, as
// host[:port]; empty when none.
std::string ProxyFor(const std::string& url, const std::function<std::string(const std::string&)>& env);
// The text of a transport failure for a check of base_url.
std::string Describe(const base::Error& err, const std::string& proxy);
std::string BodyShape(const std::string& body);

struct OwnerFinding {
  bool Write = false;
  std::string Owner;
};

struct DoctorRun {
  std::shared_ptr<DoctorGetter> Client;
  std::function<std::string(const std::string&)> Redact;
  std::function<std::string(const std::string&)> Env;
  config::Resolved Profile;
  std::string Repo;

  Check CheckAPI(const base::Context& ctx) const;
  Check CheckRegistry(const base::Context& ctx) const;
  Check CheckWeb(const base::Context& ctx) const;
  std::pair<Check, OwnerFinding> CheckOwner(const base::Context& ctx) const;
};

}  // namespace tav::profilecmd
