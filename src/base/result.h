// Result<T>: a value or an Error.
//
//   Result<Config> Load(const std::string& path);
//   auto cfg = Load(path);
//   if (!cfg.ok()) return cfg.error();
//   use(*cfg);
//
// Functions that give no value return a plain Error.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tav::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    assert(err_ && "a Result built from an Error needs a failure");
  }

  bool ok() const noexcept { return !err_; }
  const Error& error() const noexcept { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tav::base
