// The file editor: Apply edits one client configuration file with a list of
// mutations through the driver of its syntax, shows the change as a unified
// diff (or the whole new content), asks, keeps a timestamped backup and
// replaces the file atomically. Preview computes what the mutations make of
// an empty file.
//
//   auto [res, err] = mergefile::Apply(ctx, mergefile::StreamsFrom(f.IOStreams()), dry_run, print,
//                                      f.Options.Yes, change.Path, change.Format, change.Mutations);
//
// Messages for people go to ErrOut, the diff or new content to Out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "iostreams/iostreams.h"
#include "mergefile/driver.h"
#include "mergefile/mutation.h"

namespace tav::mergefile {

// What the editor needs of the invocation's standard streams.
struct Streams {
  // The invocation's standard input, buffered for the whole process: the
  // answer is its next line, and what follows that line stays for the next
  // question.
  std::shared_ptr<iostreams::Input> In;
  std::shared_ptr<base::Writer> Out;
  std::shared_ptr<base::Writer> ErrOut;
  // The redactor's Redact; shown unchanged when empty.
  std::function<std::string(std::string_view)> Redact;
  // Prompting is possible: no --no-input and standard input is a terminal.
  bool CanPrompt = false;
};

// The editor's streams over the invocation's IOStreams.
Streams StreamsFrom(const std::shared_ptr<iostreams::IOStreams>& ios);

// The outcome of Apply, also given alongside an error.
struct Result {
  std::string Path;    // as the caller passed it
  std::string Target;  // the file edited (the link's target for a symbolic link); empty before resolution
  bool Changed = false;
  bool Written = false;
  std::string Backup;  // the backup made, empty when none
};

// ---- The file-system seam ----

// "file does not exist" and "file already exists", matched with base::Is.
extern const base::Error& ErrNotExist;
extern const base::Error& ErrExist;

struct FileInfo {
  bool IsSymlink = false;
  bool IsRegular = false;
  bool IsDir = false;
  uint32_t Mode = 0;  // permission bits
};

class File {
 public:
  virtual ~File() = default;
  virtual base::Error Chmod(uint32_t mode) = 0;
  virtual base::Error Close() = 0;
  virtual std::string Name() const = 0;
  virtual base::Error Sync() = 0;
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A new file for writing; ErrExist when the path exists.
  virtual base::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, uint32_t mode) = 0;
  // A new file in dir named after pattern with its "*" replaced by a random text; mode 0600.
  virtual base::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, const std::string& pattern) = 0;
  virtual base::Result<std::string> EvalSymlinks(const std::string& path) = 0;
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual base::Error MkdirAll(const std::string& path, uint32_t mode) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // Flushes a directory to stable storage.
  virtual base::Error SyncDir(const std::string& path) = 0;
};

// The operating system's files. Reads stop at kMaxFileSize.
std::shared_ptr<FileSystem> NewOSFileSystem();
inline constexpr std::size_t kMaxFileSize = 256u << 20;

// ---- The editor ----

class Applier {
 public:
  Applier(std::shared_ptr<FileSystem> fs, std::function<base::Time()> clock, const DriverTable& drivers)
      : fs_(std::move(fs)), clock_(std::move(clock)), drivers_(drivers) {}

  std::pair<Result, base::Error> Apply(const base::Context& ctx, const Streams& streams, bool dry_run, bool print,
                                       bool yes, const std::string& path, const Format& format,
                                       const std::vector<Mutation>& mutations) const;

 private:
  struct Resolved {
    std::string target;
    bool exists = false;
  };
  base::Result<Resolved> Resolve(const std::string& path) const;
  base::Error CheckParent(const std::string& path) const;
  base::Error CheckUnchanged(const std::string& target, bool exists, std::string_view old_bytes) const;
  base::Result<std::string> Backup(const std::string& target, std::string_view old_bytes) const;
  // The backup made (possibly empty) and the failure.
  std::pair<std::string, base::Error> Write(const std::string& target, bool exists, std::string_view old_bytes,
                                            std::string_view new_bytes) const;

  std::shared_ptr<FileSystem> fs_;
  std::function<base::Time()> clock_;
  const DriverTable& drivers_;
};

// Apply with the operating system's files, the system clock and the
// program's drivers. dry_run shows and writes nothing; print shows the whole
// new content instead of a diff and writes nothing; yes does not ask. The
// path must be absolute. ctx ends the question at once (the interrupt): then
// the error is selector::ErrCancelled and nothing is written.
std::pair<Result, base::Error> Apply(const base::Context& ctx, const Streams& streams, bool dry_run, bool print,
                                     bool yes, const std::string& path, const Format& format,
                                     const std::vector<Mutation>& mutations);

// The content the mutations make of an empty file; the path is used only in
// messages. Nothing is read, written or printed.
base::Result<std::string> Preview(const std::string& path, const Format& format,
                                  const std::vector<Mutation>& mutations);

// Parse, prove reproduction, apply, serialise, and prove idempotence.
base::Result<std::string> Render(const Driver& driver, std::string_view old_bytes,
                                 const std::vector<Mutation>& mutations);

}  // namespace tav::mergefile
