// docker-credential-tavrin: Docker's credential-helper protocol, answered
// from the profiles and stored credentials that tav keeps. Docker (and Helm,
// skopeo) start the program with one action; `get` reads the registry's
// server URL on standard input and answers with the token of the profile
// whose registry it is; `list` names the registry hosts that have a token;
// `store` and `erase` are refused, because tav alone writes credentials. The
// program only reads: no file is written and no request is sent.
//
//   credhelper::Helper h{.Env = config::EnvLookup(), .Home = platform::UserHomeDir};
//   int code = h.Run(ctx, "get", /*in=*/0, out);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/io.h"
#include "base/result.h"
#include "config/config.h"
#include "credhelper/input.h"

namespace tav::secrets {
class Keyring;
}

namespace tav::credhelper {

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kUsage = "usage: docker-credential-tavrin <get|store|erase|list|version>\n";
inline constexpr std::string_view kNotFound = "credentials not found in native keychain";

// What one action needs from its surroundings.
struct Helper {
  config::Lookup Env;                               // absent: nothing is set
  std::function<base::Result<std::string>()> Home;  // absent: "no home directory"
  std::shared_ptr<secrets::Keyring> Keyring;        // absent: the system's
  base::Duration KeyringTimeout{0};                 // each keyring call; 5s when 0 or less
  base::Duration Timeout{0};                        // the whole action; 30s when 0 or less
  std::shared_ptr<base::Writer> ErrOut;             // warnings; discarded when absent

  // Runs one action with standard input on the file descriptor in (-1: no
  // input) and writes the answer, or one redacted error line, to out.
  // Returns the exit code, 0 or 1.
  int Run(const base::Context& ctx, std::string_view action, int in, base::Writer& out) const;
};

// The program: args are the arguments after its name. Everything goes to
// out; the exit code is returned.
int Main(const base::Context& ctx, const std::vector<std::string>& args, int in, base::Writer& out,
         const Helper& helper);

}  // namespace tav::credhelper
