// The operating system's keyring: on Linux the Secret Service (gnome-keyring,
// KeePassXC, KWallet ...) on the session D-Bus, reached through libsecret.
// An entry is found by its two attributes, service and account.
//
//   auto text = platform::KeyringGet("tavrin", "tavrin.example");
//   if (base::Is(text.error(), platform::ErrKeyringNotFound)) ...
//
// Every call blocks until the service answers, which it may never do (a
// session bus that accepts and stays silent); callers that need a limit run
// the call in a task of its own and stop waiting for it. Calls may come from
// several threads at once.
//
// Where the environment names no session bus (a program started with a bare
// environment), the bus is looked for at $XDG_RUNTIME_DIR/bus and then at
// /run/user/<uid>/bus before the keyring counts as unusable.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tav::platform {

// The keyring holds no entry for the service and account.
extern const base::Error& ErrKeyringNotFound;

base::Result<std::string> KeyringGet(const std::string& service, const std::string& account);
// Stores the text, replacing an entry of the same service and account.
base::Error KeyringSet(const std::string& service, const std::string& account, std::string_view text);
// Removes the entry; ErrKeyringNotFound when there was none.
base::Error KeyringDelete(const std::string& service, const std::string& account);

// The D-Bus address of the user's session bus found at its standard places
// ($XDG_RUNTIME_DIR/bus when XDG_RUNTIME_DIR is an absolute path, then
// <run_user>/<uid>/bus): the first that is a socket owned by uid, as
// "unix:path=<escaped path>". Nothing when neither is.
std::optional<std::string> FindSessionBus(const std::function<std::optional<std::string>(const std::string&)>& lookup,
                                          uid_t uid, const std::string& run_user = "/run/user");

}  // namespace tav::platform
