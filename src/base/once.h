// Once<T>: builds a value at most once and keeps the first result, error
// included; later calls get the same value or the same error.
//
//   Once<std::shared_ptr<Client>> client_;
//   Result<std::shared_ptr<Client>> Client() {
//     return client_.Get([&] { return BuildClient(); });
//   }
//
// Calling Get again from inside its own builder would deadlock; debug builds
// assert instead.
#pragma once

#include <cassert>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"

namespace tav::base {

template <class T>
class Once {
 public:
  template <class Fn>
  Result<T> Get(Fn&& build) {
    {
      // The builder's thread is read under its own small lock: taking mu_
      // here would deadlock on the very re-entry this assert reports.
      std::lock_guard<std::mutex> lock(builder_mu_);
      assert(builder_ != std::this_thread::get_id() && "Once::Get re-entered from its own builder");
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!result_) {
      SetBuilder(std::this_thread::get_id());
      result_.emplace(build());
      SetBuilder(std::thread::id());
    }
    return *result_;
  }

  bool Done() const {
    std::lock_guard<std::mutex> lock(mu_);
    return result_.has_value();
  }

 private:
  void SetBuilder(std::thread::id id) {
    std::lock_guard<std::mutex> lock(builder_mu_);
    builder_ = id;
  }

  mutable std::mutex mu_;
  std::optional<Result<T>> result_;
  std::mutex builder_mu_;
  std::thread::id builder_;  // the thread running the builder; guarded by builder_mu_
};

// OnceError: the same for work that gives no value.
class OnceError {
 public:
  template <class Fn>
  Error Do(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_) {
      err_ = fn();
      done_ = true;
    }
    return err_;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  Error err_;
};

}  // namespace tav::base
