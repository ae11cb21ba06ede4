#include "base/error.h"

namespace tav::base {

namespace {
class StringError : public ErrorNode {
 public:
  explicit StringError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};
}  // namespace

Error ErrorNode::Unwrap() const { return {}; }
bool ErrorNode::Is(const Error&) const { return false; }

Error Error::New(std::string message) { return Error(std::make_shared<StringError>(std::move(message))); }

const Error& Sentinel(std::string message) { return *new Error(Error::New(std::move(message))); }

Error Error::Unwrap() const { return node_ ? node_->Unwrap() : Error(); }

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target || e.node()->Is(target)) return true;
  }
  return false;
}

}  // namespace tav::base
