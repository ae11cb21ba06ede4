#include "platform/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/format.h"

namespace tav::platform {

namespace {

base::Error PathError(std::string_view op, const std::string& path, int errnum) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(errnum));
}

std::string DirName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kTempMark = ".tmp-";
// The random part of a temporary name: at most this many digits.
constexpr std::size_t kRandomDigits = 9;

std::string RandomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 1000000000ULL);
}

base::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes a finished rename durable. A file system that cannot sync a
// directory (EINVAL) is no failure.
base::Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  int rc = ::fsync(fd);
  int errnum = errno;
  ::close(fd);
  if (rc != 0 && errnum != EINVAL) return PathError("sync", dir, errnum);
  return {};
}

}  // namespace

base::Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  const std::string dir = DirName(path);
  const std::string prefix = opts.temp_prefix.empty() ? BaseName(path) + std::string(kTempMark) : opts.temp_prefix;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = (dir == "/" ? "/" : dir + "/") + prefix + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return PathError("open", tmp, errno);

  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The mode is set explicitly so that the umask plays no part.
  if (::fchmod(fd, opts.mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (base::Error err = WriteAll(fd, data, tmp)) return fail(err);
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int errnum = errno;
    return fail(base::Errorf("rename %s %s: %s", tmp, path, std::strerror(errnum)));
  }
  return SyncDir(dir);
}

void RemoveStaleTemps(const std::string& path) {
  const std::string dir = DirName(path);
  const std::string prefix = BaseName(path) + std::string(kTempMark);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > kRandomDigits) continue;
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
