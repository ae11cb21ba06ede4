// Go-style formatting: the message texts of the program are written with the
// verbs %s %d %q %v %w %T %x %X %c %f %e %g and %%, with the usual flags,
// width and precision.
//
//   Sprintf("%q needs %d argument(s), got %d", path, 1, 0)
//   Errorf("reading %s: %w", path, err)   // the Error stays reachable
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tav::base {

// A value with a text form: String(), or Text() where the type's own name is
// String.
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Texter = requires(const T& t) {
  { t.Text() } -> std::convertible_to<std::string>;
};

// One argument of Sprintf; built implicitly from the supported types. It may
// refer to its source, so it lives only for the call it is passed to.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kStringer, kDuration, kNil };

  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? std::string_view(s) : std::string_view()) {}
  FmtArg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  FmtArg(char c) : kind_(Kind::kInt), int_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) FmtArg(I i)
      : kind_(Kind::kInt), int_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool> && !std::same_as<U, char>) FmtArg(U u)
      : kind_(Kind::kUint), uint_(static_cast<uint64_t>(u)) {}
  FmtArg(double d) : kind_(Kind::kFloat), float_(d) {}
  FmtArg(float d) : kind_(Kind::kFloat), float_(d) {}
  FmtArg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), err_(&e) {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <Stringer S>
  requires(!std::convertible_to<S, std::string_view>) FmtArg(const S& s)
      : kind_(Kind::kStringer),
        obj_(&s),
        to_string_(+[](const void* o) { return std::string(static_cast<const S*>(o)->String()); }) {}
  template <Texter S>
  requires(!std::convertible_to<S, std::string_view> && !Stringer<S>) FmtArg(const S& s)
      : kind_(Kind::kStringer),
        obj_(&s),
        to_string_(+[](const void* o) { return std::string(static_cast<const S*>(o)->Text()); }) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const Error* error() const { return err_; }
  std::string stringer() const { return to_string_(obj_); }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  const Error* err_ = nullptr;
  const void* obj_ = nullptr;
  std::string (*to_string_)(const void*) = nullptr;
};

std::string SprintfList(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfList(format, {FmtArg(args)...});
}

// Like Sprintf, but the result is an Error; the Error given to the first %w
// is its wrapped cause.
Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfList(format, {FmtArg(args)...});
}

// Go's %v of a float64: the shortest text that reads back, in %g style
// (1.5, 100000, 1e+06, 1e-05).
std::string FormatFloat(double v);

}  // namespace tav::base
