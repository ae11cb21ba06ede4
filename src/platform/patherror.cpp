/*
 * Builds and inspects PathError values: the message joins op, path and the strerror text of the
 * stored number, and ErrnoOf and ReasonOf find the PathError through base::As.
 */
#include "platform/patherror.h"

#include <cstring>

namespace tav::platform {

std::string PathError::Message() const { return op_ + " " + path_ + ": " + Reason(); }

std::string PathError::Reason() const { return std::strerror(errno_); }

base::Error NewPathError(std::string op, std::string path, int errnum) {
  return base::Error(std::make_shared<PathError>(std::move(op), std::move(path), errnum));
}

int ErrnoOf(const base::Error& err) {
  auto p = base::As<PathError>(err);
  return p ? p->Errno() : 0;
}

std::string ReasonOf(const base::Error& err) {
  if (auto p = base::As<PathError>(err)) return p->Reason();
  return err.Message();
}

}  // namespace tav::platform
