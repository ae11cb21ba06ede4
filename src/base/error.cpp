/*
 * Builds plain and sentinel errors, turns a caught exception into an Error, and walks wrap chains
 * for Is. An out-of-memory error made at start-up is handed out whenever a new error cannot be
 * built.
 */
#include "base/error.h"

#include <exception>
#include <new>

namespace tav::base {

namespace {
class StringError : public ErrorNode {
 public:
  explicit StringError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};
// Made before main, so that no memory is needed when it is handed out.
const Error& kOutOfMemory = Sentinel("internal error: out of memory");

}  // namespace

// By default a node wraps nothing, which ends every Unwrap walk.
Error ErrorNode::Unwrap() const { return {}; }
bool ErrorNode::Is(const Error&) const { return false; }

Error Error::New(std::string message) { return Error(std::make_shared<StringError>(std::move(message))); }

const Error& Sentinel(std::string message) { return *new Error(Error::New(std::move(message))); }

Error CaughtError() noexcept {
  try {
    // Rethrows the active exception so that the handlers below can tell its type.
    throw;
  } catch (const std::bad_alloc&) {
    // Copying the prebuilt error only shares its node, so no allocation is made.
    return kOutOfMemory;
  } catch (const std::exception& e) {
    try {
      return Error::New(std::string("internal error: ") + e.what());
    } catch (...) {
      return kOutOfMemory;
    }
  } catch (...) {
    try {
      return Error::New("internal error");
    } catch (...) {
      return kOutOfMemory;
    }
  }
}

Error Error::Unwrap() const { return node_ ? node_->Unwrap() : Error(); }

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null err.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target || e.node()->Is(target)) return true;
  }
  return false;
}

}  // namespace tav::base
