// The setup contract: every package format is one value implementing the
// small interface Format; what it can do beyond naming itself is a
// capability interface that callers test for at run time. The capabilities
// of uploads and downloads (Pusher, Downloader and their companions) are in
// format/transfer.h, so that a format that only sets up its client compiles
// neither the HTTP client nor the download headers.
//
//   class Example : public format::Format, public format::Setuper {
//    public:
//     std::string Name() const override { return "example"; }
//     format::Traits Traits() const override {
//       return {.EnvRef = format::EnvRefStyle::kDollarBrace, .PushKind = format::PushKind::kNone,
//               .SetupTargets = format::TargetsOf("example")};
//     }
//     base::Result<format::SetupPlan> PlanSetup(const base::Context&, const format::SetupRequest&) const override;
//   };
//
//   if (auto setuper = format::Capability<format::Setuper>(f)) ... (*setuper)->PlanSetup(ctx, req);
//
// Format values keep no state between calls and may be used from several
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "mergefile/mutation.h"

namespace tav::format {

// How a client's configuration file names an environment variable.
enum class EnvRefStyle : int64_t {
  kNone = 0,         // it cannot: setup writes only the plain token (--embed-token)
  kDollarBrace = 1,  // ${NAME}
  kEnvDot = 2,       // ${env.NAME}
  kPercent = 3,      // %NAME%
  kDollar = 4,       // $NAME
};
// "none", "${NAME}", "${env.NAME}", "%NAME%", "$NAME", or "envref(%d)".
std::string String(EnvRefStyle style);
// The reference to the variable name in that style; empty for none and for
// unknown styles.
std::string Ref(EnvRefStyle style, const std::string& name);
// Every style but none.
bool Supported(EnvRefStyle style);

// The shape of a format's upload.
enum class PushKind : int64_t {
  kNone = 0,
  kFile = 1,
  kMultiFile = 2,
  kDocument = 3,
  kExternalTool = 4,
  kOCI = 5,
};
// "none", "file", "multi-file", "document", "external-tool", "oci", or "pushkind(%d)".
std::string String(PushKind kind);

// Where a setup writes: "user" (the home directory) or "project" (the
// working directory).
// Constant-initialised, as hostinfo::kOS.
using Scope = std::string;
inline constexpr Scope kScopeUser = "user";
inline constexpr Scope kScopeProject = "project";

// A setup scope and its default client file, relative to the scope's root,
// with "/" as separator.
struct SetupTarget {
  ::tav::format::Scope Scope;
  std::string File;
  friend bool operator==(const SetupTarget&, const SetupTarget&) = default;
};

struct SetupModes {
  std::vector<std::string> Names;  // in the order offered
  std::string Default;             // one of Names
};

// The static facts of a format.
struct Traits {
  EnvRefStyle EnvRef = EnvRefStyle::kNone;
  ::tav::format::PushKind PushKind = ::tav::format::PushKind::kNone;
  std::vector<SetupTarget> SetupTargets;  // from the setup table; empty without Setuper
  bool TokenInBasicPassword = false;      // the client sends the token as a Basic password
  bool UsernameInFile = false;            // the client file holds the token's account name
  bool NeedsBearerExchange = false;       // the registry trades the credential for a bearer token

  // The first target of the scope, compared exactly.
  std::optional<SetupTarget> Target(const ::tav::format::Scope& scope) const;
};

// Accepts exactly "user" or "project"; otherwise the usage error
// "unknown --scope %q; use user or project".
base::Result<Scope> ParseScope(const std::string& text);
// The scopes joined with ", ".
std::string ScopeList(const std::vector<Scope>& scopes);

// A program a setup plan runs after its file edits.
struct Command {
  std::string Description;        // said before the command (followed by ":"); may be empty
  std::string Name;               // the program, looked up on the search path
  std::vector<std::string> Args;  // its arguments
  std::string Dir;                // working directory; empty means the current one
  std::vector<std::string> Env;   // NAME=value entries added to its environment
  std::string Stdin;              // its whole standard input; empty means none. The only place for a token
  // Where the program keeps what it reads on its input, for the warning of
  // --embed-token ("Cargo's credentials file ..."); empty when it keeps nothing.
  std::string StdinKeptIn;

  // The program and its arguments as shell words joined by blanks.
  std::string String() const;
};

// A text as one POSIX shell word: unchanged when it is not empty and holds
// only ASCII letters, digits and "-_./:=@%+,", else single-quoted
// (base::ShellQuote).
std::string ShellWord(const std::string& text);

// What a caller gives to build a request.
struct SetupInput {
  std::string Scope;  // already accepted by ParseScope
  std::string Repo;   // may be empty
  bool EmbedToken = false;
  std::string Home;     // root of the scope "user"
  std::string WorkDir;  // root of the scope "project"
  std::string RegistryURL;
  std::string Owner;     // Tavrin Cloud's owner segment; may be empty
  std::string TokenEnv;  // the variable the client reads the token from
  std::string Token;     // the plain token, only when it is to be embedded
  std::string Username;  // the token's account name, only when the format needs it
  std::string Mode;      // empty for a format without modes
};

// What PlanSetup receives.
struct SetupRequest {
  ::tav::format::Scope Scope;
  std::string Root;  // absolute
  std::string File;  // absolute: Root joined with the target's file
  std::string Repo;
  std::string RegistryURL;
  std::string Owner;
  // The plain token when TokenEmbedded, else the format's reference to TokenEnv.
  std::string Token;
  std::string TokenEnv;
  bool TokenEmbedded = false;
  std::string Username;
  std::string Mode;
};

// What PlanSetup returns: file edits, then commands, then steps for the user.
struct SetupPlan {
  std::vector<mergefile::Change> Files;
  std::vector<Command> Commands;
  std::vector<std::string> Manual;
  // Texts never shown (the plain token and forms derived from it).
  std::vector<std::string> Secrets;

  // The consistency check every plan passes before it is used; token is the
  // plain token of the setup, empty when it is not embedded. Plain errors.
  base::Error Validate(const std::string& token) const;
};

// ---- The contract ----

class Format {
 public:
  virtual ~Format() = default;
  // Lower-case letters, digits and hyphens, starting with a letter.
  virtual std::string Name() const = 0;
  // Computed on every call.
  virtual ::tav::format::Traits Traits() const = 0;
};

// The format can configure its client: it gets a `setup` command.
// PlanSetup only computes a plan; it writes nothing and runs nothing.
class Setuper {
 public:
  virtual ~Setuper() = default;
  virtual base::Result<SetupPlan> PlanSetup(const base::Context& ctx, const SetupRequest& req) const = 0;
};

// A setup with named modes: the setup command gets --mode.
class ModeSetuper : public Setuper {
 public:
  virtual ::tav::format::SetupModes SetupModes() const = 0;
};

// A paragraph appended to the long help of the format's setup command.
class SetupNoter {
 public:
  virtual ~SetupNoter() = default;
  virtual std::string SetupNote() const = 0;
};

// Runs one command of a setup plan, writing the command's output to out.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual base::Error Run(const base::Context& ctx, const Command& cmd, base::Writer& out) = 0;
};

// The format seen as the capability T, or null.
template <typename T>
std::shared_ptr<T> Capability(const std::shared_ptr<Format>& f) {
  return std::dynamic_pointer_cast<T>(f);
}

}  // namespace tav::format
