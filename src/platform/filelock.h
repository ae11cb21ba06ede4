// An exclusive advisory lock (flock) held on a lock file for as long as the
// FileLock lives. Processes that read-modify-write one of the program's own
// files take the lock beside it first, so no one loses another's change.
//
//   auto lock = platform::FileLock::Acquire(ctx, dir + "/hosts.yml.lock");
//   if (!lock.ok()) return lock.error();
//   ... read, change and rewrite hosts.yml ...
//   // released when lock goes out of scope
//
// Readers need no lock: the files are replaced by rename, never rewritten in
// place. The lock file itself is created (mode 0600) when missing and is
// never removed, so every process locks the same inode.
#pragma once

#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"

namespace tav::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Waits for the lock until ctx ends; then the context's error, wrapped
  // as "locking %s: %w".
  static base::Result<FileLock> Acquire(const base::Context& ctx, const std::string& path);
  // Waits at most max_wait: "locking %s: still held by another process after %s".
  static base::Result<FileLock> Acquire(const std::string& path, base::Duration max_wait);

  bool Held() const { return fd_ >= 0; }
  // Gives the lock up early; the destructor does it otherwise.
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tav::platform
