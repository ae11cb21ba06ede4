// Cancellation on process signals.
//
//   auto [ctx, stop] = platform::NotifyContext(base::Context(), {SIGINT, SIGTERM});
//   ... run with ctx ...
//   stop();   // the signals regain their earlier effect
//
// The first of the signals cancels the context, with a SignalError that
// names it as the context's error. The signals stay caught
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
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tav::platform {

// The error of a context that a watched signal cancelled: "context
// canceled" (it wraps base::ErrCanceled), and which signal it was.
class SignalError : public base::ErrorNode {
 public:
  explicit SignalError(int signal) : Signal(signal) {}
  int Signal;
  std::string Message() const override { return base::ErrCanceled.Message(); }
  base::Error Unwrap() const override { return base::ErrCanceled; }
  std::string_view TypeName() const override { return "*platform.SignalError"; }
};

// The number of the signal that ended the context whose error err is; 0
// when no signal did (a deadline, a plain cancel, no error).
int SignalOf(const base::Error& err);

// Stops watching the signals: restores their earlier effect (unless another
// watcher still holds them) and cancels the context. Safe to call many times.
using StopFunc = std::function<void()>;

std::pair<base::Context, StopFunc> NotifyContext(const base::Context& parent, std::initializer_list<int> signals);

// Lets every watched signal that has reached the process take effect: the
// contexts it cancels are cancelled when this returns (one still on its way
// is waited for, up to a second). For a reader that met the end of its
// input: Ctrl-C also ends the program that feeds a pipe, and that end must
// not pass for the end of the input.
void SettleSignals();

// NotifyContext on the interrupt, terminate and hang-up signals: closing the
// terminal cancels like Ctrl-C, so no partial file is left behind. A
// hang-up the process was started with ignored (nohup) stays ignored.
std::pair<base::Context, StopFunc> NotifyTermination(const base::Context& parent);

}  // namespace tav::platform
