// The Model Context Protocol server of tav: JSON-RPC 2.0 over standard input
// and output, a fixed catalogue of tools, argument rules checked before any
// request, and a write gate that lists the write tools only while the
// credential may use them.
//
//   mcpserver::Deps deps;
//   deps.Whoami = ...;  deps.Backend = ...;  deps.Redact = ...;
//   auto server = mcpserver::New(build::Version(), mcpserver::Mode::kGated, deps);
//   base::Error err = server->Serve(ctx, *ios->In, raw_out);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "scanflow/scanflow.h"

namespace tav::api {
class Backend;
}  // namespace tav::api

namespace tav::mcpserver {

class writeGate;
class secretSet;

enum class Mode : int { kGated = 0, kReadOnly = 1, kAllWrites = 2 };

// The result of the whoami tool; Deps::Whoami fills every member but the
// last two.
struct Identity {
  std::string Host;
  std::string Product;  // "os" or "cloud"
  std::string APIURL;
  std::string Username;
  std::string CredentialType;  // personal-access-token, browser-sign-in, session or access-token
  std::string TokenName;
  std::vector<std::string> Scopes;
  std::optional<base::Time> ExpiresAt;
  std::optional<bool> HighImpact;
  bool WritesEnabled = false;
  bool DestructiveEnabled = false;
};

// What get_client_setup asks for: the four arguments as given.
struct ClientSetupRequest {
  std::string Format;
  std::string Repo;
  std::string Owner;
  std::string Scope;
};

// One file of a client setup preview.
struct SetupFile {
  std::string Path;     // absolute
  std::string Content;  // what setup gives the file when it does not exist yet
};

// The result of get_client_setup: what `tav <format> setup` would do.
struct ClientSetup {
  std::string Format;
  std::string Repo;
  std::string Scope;
  std::string TokenEnv;
  std::string TokenPlaceholder;  // set when the client cannot read the environment
  std::vector<SetupFile> Files;
  std::vector<std::string> Commands;
  std::vector<std::string> Manual;
};

// The services the tools call. The command fills the public members; New
// sets the rest.
struct Deps {
  std::function<base::Result<Identity>(const base::Context&)> Whoami;
  // The backend for an owner; the profile's own when owner is empty.
  std::function<base::Result<std::shared_ptr<api::Backend>>(const base::Context&, const std::string& owner)> Backend;
  std::function<base::Result<api::CredentialKind>(const base::Context&)> CredentialKind;
  // The process redactor; texts pass unchanged when unset.
  std::function<std::string(std::string_view)> Redact;
  // The clock; the system clock when unset.
  std::function<base::Time()> Now;
  // The client-setup preview of get_client_setup.
  std::function<base::Result<::tav::mcpserver::ClientSetup>(const base::Context&, const ClientSetupRequest&)>
      ClientSetup;
  // Makes the scan poller of a wait of the given length; the standard poller
  // (first pause 2 s, the system clock, a sleep that the request's end
  // interrupts) when unset.
  std::function<scanflow::Poller(base::Duration timeout)> Poller;

  // Set by New.
  std::weak_ptr<writeGate> gate;  // owned by the server
  bool allWrites = false;
  std::shared_ptr<secretSet> created;

  base::Result<std::shared_ptr<api::Backend>> backend(const base::Context& ctx, const std::string& owner) const;
  // The process redactor, then every secret a tool created in this process.
  std::string redact(std::string_view text) const;
  base::Time now() const;
  scanflow::Poller poller(base::Duration timeout) const;
  // No error only when the server signs with a login session; tool names
  // the tool in the refusal. Sends nothing to the panel.
  base::Error requireSession(const base::Context& ctx, const std::string& tool) const;
};

// One argument of a tool as a client sees it.
struct ArgInfo {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Description;
};

// One row of `tav mcp tools`.
struct ToolInfo {
  std::string Name;
  std::string Title;
  std::string Description;
  bool Write = false;
  bool Destructive = false;
  std::string Scope;  // omitted from JSON when empty
  std::string Tier;
  std::vector<ArgInfo> Arguments;
};

// The JSON form of a ToolInfo, members in the order above.
std::string ToolInfoJSON(const ToolInfo& info);

// Lines longer than this are refused without being decoded.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;
// A message is built only in the members the server reads, and those may
// hold at most this many values; a larger one is refused.
inline constexpr std::size_t kMaxMessageValues = 100000;

class Server {
 public:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Serves newline-delimited JSON-RPC from in to out until the end of input
  // (no error) or until ctx ends (its error). Each message is one Write on
  // out, its texts redacted before it is encoded. A failed write ends the
  // server with that error.
  base::Error Serve(const base::Context& ctx, base::Reader& in, const std::shared_ptr<base::Writer>& out);

  // Handles one received line and gives the answers it causes (responses
  // and notifications), in order, as encoded lines without line feeds. For
  // tests and the fuzz target: requests run one at a time.
  std::vector<std::string> HandleForTest(const base::Context& ctx, std::string_view line);

  // The names of the registered tools, sorted.
  std::vector<std::string> ToolNames() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Makes the server: its instructions, the read tools and, by mode, the
// write gate or every write tool. deps is updated in place.
std::shared_ptr<Server> New(const std::string& version, Mode mode, Deps& deps);

// The tools of an all-writes server with empty Deps, sorted by name.
base::Result<std::vector<ToolInfo>> Catalog(const base::Context& ctx);

// The scope the write gate requires of a write tool; empty for any other.
std::string WriteToolScope(std::string_view name);

}  // namespace tav::mcpserver
