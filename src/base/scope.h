// ScopeExit runs a function when the scope ends, like a deferred call.
//
//   ScopeExit restore([&] { term.Restore(); });
#pragma once

#include <utility>

namespace tav::base {

template <class Fn>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }
  void Dismiss() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace tav::base
