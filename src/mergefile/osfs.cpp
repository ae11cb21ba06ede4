// The editor's file system over the platform's files: exclusive creation,
// temporary files beside the target, fsync of files and directories, and
// rename for the atomic replacement.
#include <cerrno>

#include "base/format.h"
#include "mergefile/engine.h"
#include "platform/files.h"
#include "platform/patherror.h"
#include "platform/readfile.h"

namespace tav::mergefile {

const base::Error& ErrNotExist = base::Sentinel("file does not exist");
const base::Error& ErrExist = base::Sentinel("file already exists");

namespace {

// The platform's "op path: reason", matched against ErrNotExist and
// ErrExist by its errno.
class PathError : public platform::PathError {
 public:
  using platform::PathError::PathError;
  bool Is(const base::Error& target) const override {
    // A path through a regular file counts as missing, so that the parent
    // check can name the file that is in the way.
    if (target == ErrNotExist) return Errno() == ENOENT || Errno() == ENOTDIR;
    if (target == ErrExist) return Errno() == EEXIST || Errno() == ENOTEMPTY;
    return false;
  }
};

base::Error PathErr(const std::string& op, const std::string& path, int err) {
  return base::Error(std::make_shared<PathError>(op, path, err));
}

// The platform's failed call on a path as the editor's PathError, which
// ErrNotExist and ErrExist match; any other error as it is.
base::Error FromPlatform(const base::Error& err) {
  auto p = base::As<platform::PathError>(err);
  return p ? PathErr(p->Op(), p->Path(), p->Errno()) : err;
}

// An open file of the platform's, seen through the editor's seam.
class OSFile : public File {
 public:
  explicit OSFile(platform::File f) : f_(std::move(f)) {}
  base::Error Chmod(uint32_t mode) override { return f_.Chmod(static_cast<mode_t>(mode)); }
  base::Error Close() override { return f_.Close(); }
  std::string Name() const override { return f_.Path(); }
  base::Error Sync() override { return f_.Sync(); }
  base::Result<std::size_t> Write(std::string_view data) override {
    if (base::Error err = f_.Write(data)) return err;
    return data.size();
  }

 private:
  platform::File f_;
};

// The platform's answer of a stat as the editor's FileInfo, or its failure
// as the editor's PathError.
base::Result<FileInfo> InfoOf(const base::Result<platform::FileInfo>& st) {
  if (!st.ok()) return FromPlatform(st.error());
  FileInfo fi;
  fi.IsSymlink = st->IsSymlink();
  fi.IsRegular = st->IsRegular();
  fi.IsDir = st->IsDir();
  fi.Mode = static_cast<uint32_t>(st->Perm());
  return fi;
}

class OSFileSystem : public FileSystem {
 public:
  base::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, uint32_t mode) override {
    auto f = platform::CreateExclusiveUmask(path, static_cast<mode_t>(mode));
    if (!f.ok()) return FromPlatform(f.error());
    return std::unique_ptr<File>(std::make_unique<OSFile>(std::move(*f)));
  }

  base::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& pattern) override {
    // The random part comes last, where the pattern's "*" stands.
    if (!pattern.ends_with('*')) return base::Errorf("createtemp %s/%s: the pattern must end with *", dir, pattern);
    auto f = platform::CreateTemp(dir, pattern.substr(0, pattern.size() - 1));
    if (!f.ok()) return f.error();
    return std::unique_ptr<File>(std::make_unique<OSFile>(std::move(*f)));
  }

  base::Result<std::string> EvalSymlinks(const std::string& path) override {
    auto real = platform::EvalSymlinks(path);
    if (!real.ok()) return FromPlatform(real.error());
    return real;
  }

  base::Result<FileInfo> Lstat(const std::string& path) override { return InfoOf(platform::Lstat(path)); }

  base::Result<FileInfo> Stat(const std::string& path) override { return InfoOf(platform::Stat(path)); }

  base::Error MkdirAll(const std::string& path, uint32_t mode) override {
    return FromPlatform(platform::MakeDirs(path, static_cast<mode_t>(mode)));
  }

  base::Result<std::string> ReadFile(const std::string& path) override {
    auto text = platform::ReadWholeFile(path, kMaxFileSize);
    if (!text.ok()) return FromPlatform(text.error());
    if (!*text) return PathErr("open", path, ENOENT);
    return std::move(**text);
  }

  base::Error Remove(const std::string& path) override { return FromPlatform(platform::Remove(path)); }

  base::Error Rename(const std::string& from, const std::string& to) override { return platform::Rename(from, to); }

  base::Error SyncDir(const std::string& path) override { return platform::SyncDir(path); }
};

}  // namespace

std::shared_ptr<FileSystem> NewOSFileSystem() { return std::make_shared<OSFileSystem>(); }

}  // namespace tav::mergefile
