/*
 * Turns stat's owner and mode bits into an Exposure, which tells whether users other than the
 * effective one can read or write a path. Its helpers word the result for messages.
 */
#include "platform/exposure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"

namespace tav::platform {

std::string Exposure::What() const {
  if (OthersCanRead && OthersCanWrite) return "read and changed";
  if (OthersCanRead) return "read";
  if (OthersCanWrite) return "changed";
  return "";
}

std::string Exposure::ModeText() const {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(Mode & 07777));
  return buf;
}

base::Result<Exposure> PathExposure(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    // A missing path, or a path through something that is not a directory, gives a default
    // Exposure with Exists false rather than an error.
    if (e == ENOENT || e == ENOTDIR) return Exposure{};
    return base::Errorf("checking the permissions of %s: %s", path, std::strerror(e));
  }
  Exposure out;
  out.Exists = true;
  out.Mode = st.st_mode & 07777;
  // Owner bits count only when the owner is neither this user nor root; a 0600 file owned by
  // another user therefore reads as readable and writable by others.
  bool foreign_owner = st.st_uid != ::geteuid() && st.st_uid != 0;
  out.OthersCanRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0 || (foreign_owner && (st.st_mode & S_IRUSR));
  out.OthersCanWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (foreign_owner && (st.st_mode & S_IWUSR));
  return out;
}

}  // namespace tav::platform
