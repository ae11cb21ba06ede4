/*
 * Wraps POSIX file and directory calls into base::Error results, mostly PathErrors built by Errno
 * that read "<op> <path>: <reason>"; Rename and RemoveAll format their own. File owns one
 * descriptor: moves transfer it, the destructor closes it without a sync, Close syncs and then
 * closes, and ReadBack hands it to a FileAt. Every temporary name comes from createFreeName, which
 * draws a random part and retries on EEXIST; createTemp and MakeTempDirIn supply the creating
 * call. MakeDirs first walks up to the first existing directory, then creates the missing ones
 * from the top down.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/path.h"
#include "platform/env.h"
#include "platform/patherror.h"
#include "platform/random.h"
#include "platform/readat.h"

namespace tav::platform {
namespace {

base::Error Errno(std::string_view op, const std::string& path, int err) {
  return NewPathError(std::string(op), path, err);
}

// The random part of a temporary name.
base::Result<std::string> RandomPart(bool hex) {
  if (hex) {
    auto bytes = RandomBytes(6);
    if (!bytes.ok()) return bytes.error();
    return base::Hex(*bytes);
  }
  // At most kTempDigits decimal digits.
  auto n = RandomUint64();
  if (!n.ok()) return n.error();
  // The remainder lies in 0..999999999999, so it has at most 12 digits and no padding: for example
  // 1234567890123456 gives "567890123456", and 42 gives "42".
  return std::to_string(*n % 1000000000000ULL);
}

}  // namespace

// The moved-from File is left with -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The guard above keeps self-assignment from closing the descriptor it would then keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error File::Write(std::string_view data) {
  if (fd_ < 0) return Errno("write", path_, EBADF);
  // write may take fewer bytes than asked, so the rest is written again; an EINTR retries the same
  // bytes.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Error File::Chmod(mode_t mode) {
  if (fd_ < 0) return Errno("chmod", path_, EBADF);
  if (::fchmod(fd_, mode) != 0) return Errno("chmod", path_, errno);
  return {};
}

base::Error File::Sync() {
  if (fd_ < 0) return Errno("sync", path_, EBADF);
  if (::fsync(fd_) != 0) return Errno("sync", path_, errno);
  return {};
}

base::Error File::Close() {
  if (fd_ < 0) return Errno("close", path_, EBADF);
  int fd = fd_;
  // fd_ is cleared before any call, so the File counts as closed whatever happens: a second Close
  // gives EBADF and the destructor closes nothing.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Errno("sync", path_, err);
  }
  if (::close(fd) != 0) return Errno("close", path_, errno);
  return {};
}

base::Result<std::unique_ptr<FileAt>> File::ReadBack() {
  if (fd_ < 0) return Errno("read", path_, EBADF);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Errno("stat", path_, errno);
  int fd = fd_;
  // Ownership moves to the FileAt only after fstat succeeds; on failure this File keeps its
  // descriptor.
  fd_ = -1;
  return std::make_unique<FileAt>(fd, path_, static_cast<int64_t>(st.st_size));
}

base::Result<File> CreateExclusive(const std::string& path, mode_t mode) {
  // With O_CREAT|O_EXCL the call fails on any existing name, a dangling link included; O_CLOEXEC
  // keeps the descriptor out of spawned programs.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errno("open", path, errno);
  // open's mode was reduced by the umask, so fchmod restores it exactly; on failure the new file
  // is removed.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Errno("chmod", path, err);
  }
  return File(fd, path);
}

base::Result<File> CreateExclusiveUmask(const std::string& path, mode_t mode) {
  // The mode is reduced by the umask: 0666 under umask 0022 gives 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errno("open", path, errno);
  return File(fd, path);
}

base::Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode, NewMode how) {
  auto f = how == NewMode::kUmask ? CreateExclusiveUmask(path, mode) : CreateExclusive(path, mode);
  if (!f.ok()) return f.error();
  // On a failed write, f is destroyed without a sync and the written file stays in place.
  if (base::Error err = f->Write(data)) return err;
  return f->Close();
}

namespace {

// The one loop that draws a free name: make is called on
// dir/prefix<random>suffix until it creates that name; another name is drawn
// while the one drawn exists, ten names at most. make returns false with
// errno set when it fails; the error then reads "<op> <path>: <reason>". A
// failure of the random source is returned as it is.
template <class Make>
base::Result<std::string> createFreeName(const std::string& dir, const std::string& prefix, const TempOptions& o,
                                         std::string_view op, const Make& make) {
  const std::string head = base::JoinPath(dir, prefix);
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto random = RandomPart(o.hex);
    if (!random.ok()) return random.error();
    // For example, head "/tmp/x-", random "42" and suffix ".part" give "/tmp/x-42.part".
    std::string path = head + *random + o.suffix;
    if (make(path)) return path;
    // errno is read straight after make, so make must return with errno as its failing call set
    // it; any reason other than EEXIST, such as ENOENT for a missing dir, ends the loop at once.
    if (errno != EEXIST) return Errno(op, path, errno);
  }
  return base::Errorf("no free temporary file name");
}

// A new file named by createFreeName, opened with access (O_WRONLY or
// O_RDWR).
base::Result<File> createTemp(const std::string& dir, const std::string& prefix, const TempOptions& o, int access) {
  int fd = -1;
  // fd is set by the lambda and is used only when a name was created, so it then holds that open.
  auto path = createFreeName(dir, prefix, o, "open", [&](const std::string& p) {
    fd = ::open(p.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, o.mode);
    return fd >= 0;
  });
  if (!path.ok()) return path.error();
  return File(fd, *path);
}

}  // namespace

base::Result<File> CreateTemp(const std::string& dir, const std::string& prefix, const TempOptions& options) {
  return createTemp(dir, prefix, options, O_WRONLY);
}

base::Result<File> CreateUnlinkedTemp(const std::string& dir, const std::string& prefix) {
  // The default options give a decimal name, mode 0600 and no suffix; O_RDWR lets ReadBack read
  // the data.
  auto f = createTemp(dir, prefix, {}, O_RDWR);
  if (!f.ok()) return f;
  // A file that keeps its name would outlive the process: it is refused,
  // and closed as f goes.
  if (::unlink(f->Path().c_str()) != 0) return Errno("remove", f->Path(), errno);
  return f;
}

base::Result<std::string> MakeTempDir(const std::string& prefix) { return MakeTempDirIn(TempDir(), prefix); }

base::Result<std::string> MakeTempDirIn(const std::string& parent, const std::string& prefix, mode_t mode) {
  auto path =
      createFreeName(parent, prefix, {}, "mkdir", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; });
  if (!path.ok()) return path;
  // The mkdir's mode is less the umask, so the mode is set in every case.
  if (::chmod(path->c_str(), mode) != 0) {
    // errno is saved before rmdir can change it.
    int err = errno;
    ::rmdir(path->c_str());
    return Errno("chmod", *path, err);
  }
  return path;
}

base::Error MakeDirs(const std::string& dir, mode_t mode) {
  // The directories to make, the deepest first, up to the first one there
  // or the path's first element. The walk up ignores trailing slashes.
  std::vector<std::string> missing;
  // For "a/b/c/" with only "a" present: "a/b/c/" and then "a/b" are recorded as missing, stat of
  // "a" succeeds and the walk stops.
  for (std::string p = dir; !p.empty();) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      // stat follows links, so a link to a directory is accepted. A file in the way is named
      // itself: "file/sub" fails stat and is recorded, then "file" is found and reported with
      // ENOTDIR.
      if (!S_ISDIR(st.st_mode)) return Errno("mkdir", p, ENOTDIR);
      break;
    }
    missing.push_back(p);
    std::string_view trimmed = base::TrimTrailingSlashes(p);
    // A relative path with no slash is its first element; the walk stops there and never climbs
    // into the working directory's parents.
    if (trimmed.find('/') == std::string_view::npos) break;
    p = base::DirName(trimmed);
  }
  // Missing directories are created shallowest first, so each parent exists before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    const int err = errno;
    // Another process may have made it meanwhile.
    struct stat st {};
    // EEXIST is accepted only when a directory now stands there; any other thing at that path
    // fails.
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Errno("mkdir", *it, err);
  }
  return {};
}

base::Error Rename(const std::string& from, const std::string& to) {
  // The error names both paths and does not use NewPathError.
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Errorf("rename %s %s: %s", from, to, std::strerror(errno));
  return {};
}

base::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Errno("remove", path, errno);
  return {};
}

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // A path that does not exist leaves ec clear, so removing a missing tree succeeds.
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Errorf("remove %s: %s", path, ec.message());
  return {};
}

base::Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // fsync reports EINVAL when the directory's file system cannot sync it; that case is taken as
  // success.
  if (rc != 0 && err != EINVAL) return Errno("sync", dir, err);
  return {};
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  return {.Mode = st.st_mode,
          .Size = static_cast<int64_t>(st.st_size),
          .Dev = st.st_dev,
          .Ino = st.st_ino,
          .MTime = st.st_mtim,
          .CTime = st.st_ctim};
}

}  // namespace

base::Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errno("stat", path, errno);
  return InfoOf(st);
}

base::Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Errno("lstat", path, errno);
  return InfoOf(st);
}

base::Result<std::string> EvalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  // A realpath failure is reported with the op "lstat" and realpath's errno.
  if (::realpath(path.c_str(), buf) == nullptr) return Errno("lstat", path, errno);
  return std::string(buf);
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat is used, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the result is an empty string.
  if (ec) return {};
  return p.string();
}

}  // namespace tav::platform
