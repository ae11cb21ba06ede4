// File-system steps beyond whole-file writes: what a path is, exclusive
// creation, renames that are made durable, temporary names, directories,
// and the running program's path. Failures are PathErrors
// (platform/patherror.h).
//
//   auto info = platform::Stat(path);     // "stat <path>: <reason>"
//   if (info.ok() && info->IsRegular()) ... info->Size ...
//
//   auto f = platform::CreateExclusive(dir + "/.tav.new.42", 0755);
//   if (!f.ok()) return f.error();
//   if (Error err = f->Write(bytes)) ...
//   if (Error err = f->Close()) ...        // synced, then closed
//   if (Error err = platform::Rename(staged, target)) ...
//   if (Error err = platform::SyncDir(dir)) ...
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tav::platform {

class FileAt;

// What stat(2) tells of a path.
struct FileInfo {
  mode_t Mode = 0;  // the type and permission bits
  int64_t Size = 0;
  dev_t Dev = 0;
  ino_t Ino = 0;
  struct timespec MTime {};
  struct timespec CTime {};

  bool IsRegular() const { return S_ISREG(Mode); }
  bool IsDir() const { return S_ISDIR(Mode); }
  bool IsSymlink() const { return S_ISLNK(Mode); }
  mode_t Perm() const { return Mode & 07777; }
};

// What path is, through symbolic links; "stat <path>: <reason>".
base::Result<FileInfo> Stat(const std::string& path);
// What path itself is, a symbolic link not followed; "lstat <path>:
// <reason>".
base::Result<FileInfo> Lstat(const std::string& path);
// path made absolute with every symbolic link on it resolved. A failure
// reads as the lstat of path would ("lstat <path>: <reason>").
base::Result<std::string> EvalSymlinks(const std::string& path);

// A file open for writing; closed (without a sync) when destroyed.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& Path() const { return path_; }
  // Writes every byte; errors read "write <path>: <reason>".
  base::Error Write(std::string_view data);
  // Gives the file exactly mode, whatever the umask; "chmod <path>: <reason>".
  base::Error Chmod(mode_t mode);
  // Syncs the data to disk; "sync <path>: <reason>".
  base::Error Sync();
  // Syncs the data to disk, then closes.
  base::Error Close();
  // The file for reading at offsets, once everything is written: a file
  // made by CreateUnlinkedTemp, whose only name is its descriptor. The
  // File gives its descriptor up.
  base::Result<std::unique_ptr<FileAt>> ReadBack();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates path for writing, failing when anything is there (a link
// included), with exactly mode.
base::Result<File> CreateExclusive(const std::string& path, mode_t mode);
// Creates path for writing like CreateExclusive, with mode less the
// process's umask, as a file the user asked for (a download) should be.
base::Result<File> CreateExclusiveUmask(const std::string& path, mode_t mode);
// Whether a new file's mode is taken exactly or less the umask.
enum class NewMode {
  kExact,  // a file of the program's own (a signature bundle kept for a check)
  kUmask,  // a file the user asked for (an image layout's files)
};
// Creates path exclusively (as CreateExclusive, or CreateExclusiveUmask with
// kUmask), writes data, syncs and closes it. The failure of a step is its
// PathError; a file created before it is left for the caller's clean-up.
base::Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode, NewMode how);
// How CreateTemp names and creates its file.
struct TempOptions {
  std::string suffix;  // after the random part
  // The random part: at most kTempDigits decimal digits, or with hex 12
  // lower-case hex digits of 6 random bytes.
  bool hex = false;
  // Less the umask: 0666 for a file the user asked for (a download's part
  // file), so that the umask decides who else may read it.
  mode_t mode = 0600;
};
inline constexpr std::size_t kTempDigits = 12;
// A new file "<prefix><random><suffix>" in dir, open for writing, created
// exclusively. A name that exists is drawn again, ten names at most: then
// "no free temporary file name". Every temporary name of the program is
// drawn here.
base::Result<File> CreateTemp(const std::string& dir, const std::string& prefix, const TempOptions& options = {});
// A new file "<prefix><random>" in dir, mode 0600, open for reading and
// writing, and already removed from dir: its space lives as long as it is
// open, so nothing is left behind however the process ends. A name that
// cannot be removed fails as Remove does ("remove <path>: <reason>"): the
// file is closed, and only the name the system kept is left.
base::Result<File> CreateUnlinkedTemp(const std::string& dir, const std::string& prefix);
// A new directory "<prefix><random>" in the system's temporary directory
// (TempDir, platform/env.h), with mode 0700.
base::Result<std::string> MakeTempDir(const std::string& prefix);
// A new directory "<prefix><random>" in parent with exactly mode, whatever
// the umask; the random part as CreateTemp's. A failure is the PathError of
// the mkdir ("mkdir <path>: <reason>", ENOENT when parent is missing).
base::Result<std::string> MakeTempDirIn(const std::string& parent, const std::string& prefix, mode_t mode = 0700);
// Creates dir and its missing parents, mkdir -p: each new one with mode less
// the umask; a directory that is there already is fine (a link to one
// too). Something else in the way fails with "mkdir <that path>: Not a
// directory".
base::Error MakeDirs(const std::string& dir, mode_t mode);

base::Error Rename(const std::string& from, const std::string& to);
// Removes a file; a missing file is an error.
base::Error Remove(const std::string& path);
// Removes a directory tree without following links; a missing tree is fine.
base::Error RemoveAll(const std::string& path);
// Makes the renames and creations in dir durable.
base::Error SyncDir(const std::string& dir);
// Whether lstat of path succeeds.
bool Exists(const std::string& path);

// The running program's path with links resolved; empty when unknown.
std::string Executable();

}  // namespace tav::platform
