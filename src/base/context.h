// Cancellation contexts, passed to every call that may block.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
//   if (Error err = ctx.Sleep(backoff)) return err;   // ends early on cancel
//   auto unhook = ctx.AfterFunc([&] { transfer.Abort(); });
//
// A Context is a cheap handle; derived contexts end when their parent ends.
// Deadlines fire from one process-wide timer thread, so AfterFunc callbacks
// run on cancel and on deadline alike.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tav::base {

using SteadyTime = std::chrono::steady_clock::time_point;

// "context canceled" and "context deadline exceeded".
extern const Error& ErrCanceled;
extern const Error& ErrDeadlineExceeded;

namespace ctxdetail {
struct CancelState;
struct Node;
}  // namespace ctxdetail

// Removes an AfterFunc registration when destroyed (or on Release).
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(std::weak_ptr<ctxdetail::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  AfterFuncHandle(AfterFuncHandle&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  AfterFuncHandle& operator=(AfterFuncHandle&& o) noexcept;
  AfterFuncHandle(const AfterFuncHandle&) = delete;
  AfterFuncHandle& operator=(const AfterFuncHandle&) = delete;
  ~AfterFuncHandle() { Release(); }
  // Unregisters; true when the callback had not run and now never will.
  bool Release();

 private:
  std::weak_ptr<ctxdetail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The empty background context: never ends, holds no values.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded or the cause given to cancel; none while running.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Waits d or until the context ends; returns Err() when it ended first.
  Error Sleep(std::chrono::nanoseconds d) const;
  // Waits until the context ends (forever for a context that cannot end).
  void Wait() const;
  // Waits until the context ends or the time comes; true when it ended.
  bool WaitUntil(SteadyTime t) const;
  // Runs fn once when the context ends, at once when it already has. fn runs
  // on the thread that ends the context and must not block.
  [[nodiscard]] AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  // The value stored under key by WithValue, nearest first.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // internal
  explicit Context(std::shared_ptr<const ctxdetail::Node> node) : node_(std::move(node)) {}
  const std::shared_ptr<const ctxdetail::Node>& node() const { return node_; }

 private:
  std::shared_ptr<const ctxdetail::Node> node_;
};

// Cancels its context (with an optional cause); safe to call many times and
// from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<ctxdetail::CancelState> state) : state_(std::move(state)) {}
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  std::shared_ptr<ctxdetail::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// WithCancel, with start run once, the first time anything looks at or waits
// on the context or on one derived from it (Done, Err, Wait, WaitUntil,
// Sleep, AfterFunc, deriving a cancellable child). A source of cancellation
// that costs something to keep running (a thread that watches signals)
// starts there, so a run that never waits never pays for it. start must not
// use the context itself.
std::pair<Context, CancelFunc> WithCancelOnUse(const Context& parent, std::function<void()> start);
Context WithValue(const Context& parent, const void* key, std::any value);
// Keeps the parent's values but never ends.
Context WithoutCancel(const Context& parent);

}  // namespace tav::base
