// The editor's file system over POSIX calls: exclusive creation, temporary
// files beside the target, fsync of files and directories, and rename for
// the atomic replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/format.h"
#include "mergefile/engine.h"

namespace tav::mergefile {

const base::Error& ErrNotExist = base::Sentinel("file does not exist");
const base::Error& ErrExist = base::Sentinel("file already exists");

namespace {

// "op path: reason", matching ErrNotExist and ErrExist by its errno.
class PathError : public base::ErrorNode {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + std::strerror(errno_); }
  std::string_view TypeName() const override { return "*fs.PathError"; }
  bool Is(const base::Error& target) const override {
    // A path through a regular file counts as missing, so that the parent
    // check can name the file that is in the way.
    if (target == ErrNotExist) return errno_ == ENOENT || errno_ == ENOTDIR;
    if (target == ErrExist) return errno_ == EEXIST || errno_ == ENOTEMPTY;
    return false;
  }

 private:
  std::string op_, path_;
  int errno_;
};

base::Error PathErr(const std::string& op, const std::string& path, int err) {
  return base::Error(std::make_shared<PathError>(op, path, err));
}

class OSFile : public File {
 public:
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OSFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Error Chmod(uint32_t mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return PathErr("chmod", name_, errno);
    return {};
  }
  base::Error Close() override {
    if (fd_ < 0) return PathErr("close", name_, EBADF);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return PathErr("close", name_, errno);
    return {};
  }
  std::string Name() const override { return name_; }
  base::Error Sync() override {
    if (::fsync(fd_) != 0) return PathErr("sync", name_, errno);
    return {};
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathErr("write", name_, errno);
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  std::string name_;
};

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.IsSymlink = S_ISLNK(st.st_mode);
  fi.IsRegular = S_ISREG(st.st_mode);
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.Mode = static_cast<uint32_t>(st.st_mode & 07777);
  return fi;
}

std::string RandomPart() {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 12; ++i) s += kChars[rd() % 36];
  return s;
}

class OSFileSystem : public FileSystem {
 public:
  base::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, uint32_t mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return PathErr("open", path, errno);
    return std::unique_ptr<File>(std::make_unique<OSFile>(fd, path));
  }

  base::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& pattern) override {
    std::size_t star = pattern.rfind('*');
    std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
    std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = dir + "/" + prefix + RandomPart() + suffix;
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<File>(std::make_unique<OSFile>(fd, name));
      if (errno != EEXIST) return PathErr("open", name, errno);
    }
    return PathErr("createtemp", dir + "/" + pattern, EEXIST);
  }

  base::Result<std::string> EvalSymlinks(const std::string& path) override {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return PathErr("lstat", path, errno);
    return std::string(buf);
  }

  base::Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PathErr("lstat", path, errno);
    return InfoOf(st);
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathErr("stat", path, errno);
    return InfoOf(st);
  }

  base::Error MkdirAll(const std::string& path, uint32_t mode) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return PathErr("mkdir", path, ENOTDIR);
    }
    for (std::size_t i = 1; i <= path.size(); ++i) {
      if (i != path.size() && path[i] != '/') continue;
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) continue;
      int err = errno;
      if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return PathErr("mkdir", part, err);
    }
    return {};
  }

  base::Result<std::string> ReadFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathErr("open", path, errno);
    std::string out;
    char buf[1 << 16];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return PathErr("read", path, err);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > kMaxFileSize) {
        ::close(fd);
        return base::Errorf("read %s: larger than %d bytes", path, kMaxFileSize);
      }
    }
    ::close(fd);
    return out;
  }

  base::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return PathErr("remove", path, errno);
    return {};
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return PathErr("rename", from + " " + to, errno);
    return {};
  }

  base::Error SyncDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return PathErr("open", path, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return PathErr("sync", path, err);
    return {};
  }
};

}  // namespace

std::shared_ptr<FileSystem> NewOSFileSystem() { return std::make_shared<OSFileSystem>(); }

}  // namespace tav::mergefile
