// The error of a failed file-system call on a path, "<op> <path>: <reason>"
// with the operating system's reason ("open /x/hosts.yml: Permission
// denied"). Every file call of the platform fails with one, so a caller may
// ask what the system said without reading the text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tav::platform {

class PathError : public base::ErrorNode {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errno_(errnum) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*fs.PathError"; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }
  // The operating system's words for Errno().
  std::string Reason() const;

 private:
  std::string op_, path_;
  int errno_;
};

base::Error NewPathError(std::string op, std::string path, int errnum);

// The error number of the PathError in err's chain; 0 when there is none.
int ErrnoOf(const base::Error& err);

// The operating system's reason of the PathError in err's chain, without
// the call and the path; err's whole text when there is none.
std::string ReasonOf(const base::Error& err);

}  // namespace tav::platform
