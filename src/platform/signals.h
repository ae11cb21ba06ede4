// Cancellation on process signals.
//
//   auto [ctx, stop] = platform::NotifyContext(base::Context(), {SIGINT, SIGTERM});
//   ... run with ctx ...
//   stop();   // the signals regain their earlier effect
//
// The first of the signals cancels the context. The signals stay caught
// until stop: a second one while the command cleans up after the first (a
// second Ctrl-C, or coreutils `timeout`, which sends SIGTERM to the process
// and then to its group) cannot cut the clean-up short and leave a partial
// file behind.
//
// A command's root context ends on the signals that end a command:
//
//   auto [ctx, stop] = platform::NotifyTermination(base::Context());
#pragma once

#include <functional>
#include <initializer_list>
#include <utility>

#include "base/context.h"

namespace tav::platform {

// Stops watching the signals: restores their earlier effect (unless another
// watcher still holds them) and cancels the context. Safe to call many times.
using StopFunc = std::function<void()>;

std::pair<base::Context, StopFunc> NotifyContext(const base::Context& parent, std::initializer_list<int> signals);

// NotifyContext on the interrupt, terminate and hang-up signals: closing the
// terminal cancels like Ctrl-C, so no partial file is left behind. A
// hang-up the process was started with ignored (nohup) stays ignored.
std::pair<base::Context, StopFunc> NotifyTermination(const base::Context& parent);

}  // namespace tav::platform
