// Errors as values.
//
// An Error is a cheap-to-copy handle on an immutable node: a message, an
// optional wrapped cause and, for typed errors, a kind. A default-constructed
// Error means "no error"; `if (err)` is true when something failed.
//
//   const Error& ErrNotFound = Sentinel("no stored credential");   // a sentinel
//   return Errorf("reading %s: %w", path, err);               // wraps err
//   if (Is(err, ErrNotFound)) ...                             // identity
//   if (auto usage = As<errs::UsageError>(err)) ...           // by kind
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tav::base {

class Error;

// The node behind an Error. Typed errors derive from it; Message, Unwrap and
// TypeName mirror the methods an error value has in the wire protocol texts.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  virtual Error Unwrap() const;
  // A stable type name, printed by %T.
  virtual std::string_view TypeName() const { return "*errors.errorString"; }
  // Lets a node claim equality with a target beyond identity.
  virtual bool Is(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<ErrorNode> node) noexcept : node_(std::move(node)) {}

  // A plain error with a fixed text; every call makes a distinct identity.
  static Error New(std::string message);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The whole text; empty for no error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  Error Unwrap() const;
  std::string_view TypeName() const { return node_ ? node_->TypeName() : "<nil>"; }
  const std::shared_ptr<ErrorNode>& node() const noexcept { return node_; }

  // Identity, as Go compares error values.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  std::shared_ptr<ErrorNode> node_;
};

// A message with one wrapped cause, as Errorf builds for %w.
class WrapError : public ErrorNode {
 public:
  WrapError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return cause_; }
  std::string_view TypeName() const override { return "*fmt.wrapError"; }

 private:
  std::string message_;
  Error cause_;
};

// A process-wide sentinel error: built once and never destroyed, so a
// background thread may still use it while the process exits. Declare
// sentinels as references: `extern const base::Error& ErrNoHost;`.
const Error& Sentinel(std::string message);

// The exception being handled, as an error, for a boundary that nothing may
// unwind through (a callback a C library calls, the body of a helper thread).
// Call it only inside a catch block. The text is "internal error: <what>",
// "internal error: out of memory" for std::bad_alloc, and "internal error"
// for an exception that is no std::exception. It never throws: when even the
// error cannot be made, the out-of-memory one, made at start-up, stands in.
Error CaughtError() noexcept;

// True when err or any error it wraps is target (by identity or the node's Is).
bool Is(const Error& err, const Error& target);

// The first node of type T in the chain, or null.
template <class T>
std::shared_ptr<T> As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto t = std::dynamic_pointer_cast<T>(e.node())) return t;
  }
  return nullptr;
}

template <class T>
bool IsKind(const Error& err) {
  return As<T>(err) != nullptr;
}

}  // namespace tav::base
