#include "platform/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/path.h"
#include "platform/files.h"

namespace tav::platform {

namespace {

base::Error PathError(std::string_view op, const std::string& path, int errnum) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(errnum));
}

constexpr std::string_view kTempMark = ".tmp-";

}  // namespace

base::Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  const std::string dir = base::DirName(path);
  const std::string prefix =
      opts.temp_prefix.empty() ? base::BaseName(path) + std::string(kTempMark) : opts.temp_prefix;
  auto f = CreateTemp(dir == "/" ? "" : dir, prefix);
  if (!f.ok()) return f.error();
  const std::string tmp = f->Path();
  auto fail = [&](base::Error err) {
    *f = File();  // closed
    ::unlink(tmp.c_str());
    return err;
  };
  // The mode is set explicitly so that the umask plays no part.
  if (base::Error err = f->Chmod(opts.mode)) return fail(err);
  if (base::Error err = f->Write(data)) return fail(err);
  if (base::Error err = f->Close()) return fail(err);
  if (base::Error err = Rename(tmp, path)) return fail(err);
  return SyncDir(dir);
}

void RemoveStaleTemps(const std::string& path) {
  const std::string dir = base::DirName(path);
  const std::string prefix = base::BaseName(path) + std::string(kTempMark);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > kTempDigits) continue;
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

base::Error CreateDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Strip trailing slashes, then create the parent first.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = CreateDirectories(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int errnum = errno;
    // Someone else may have made it meanwhile.
    if (errnum == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, errnum);
  }
  return {};
}

}  // namespace tav::platform
