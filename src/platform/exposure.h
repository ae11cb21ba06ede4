// Who besides the owner can reach a file or directory.
//
//   auto e = platform::PathExposure(dir);
//   if (e.ok() && e->OthersCanWrite) ... warn: others can change what is in dir
//
// "Others" are every user but the one running the program: the file's group
// and the rest of the world, and the file's owner when that is another user
// (root excepted, who can reach everything anyway).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace tav::platform {

struct Exposure {
  bool Exists = false;          // false: nothing at the path, every other field is zero
  mode_t Mode = 0;              // the permission bits (07777)
  bool OthersCanRead = false;   // another user can read it
  bool OthersCanWrite = false;  // another user can change it (or, for a directory, what is in it)

  // "read", "changed", "read and changed" or "" for a message.
  std::string What() const;
  // The permission bits as four octal digits ("0600").
  std::string ModeText() const;
};

// What others can do with path, following a symbolic link; a missing path is
// no error. Errors: "checking the permissions of <path>: <reason>".
base::Result<Exposure> PathExposure(const std::string& path);

}  // namespace tav::platform
