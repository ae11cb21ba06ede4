// Whole-file writes that never leave a half-written file behind.
//
//   if (Error err = platform::MakeDirs(dir, 0700)) ...              // platform/files.h
//   if (Error err = platform::WriteFileAtomic(dir + "/hosts.yml", text)) ...
//
// The bytes go to a temporary file created exclusively in the target's own
// directory, which is synced, given its mode and renamed over the target;
// the directory is synced last. On any failure the old file is left as it
// was and the temporary file is removed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tav::platform {

struct AtomicWriteOptions {
  // Mode of the written file.
  mode_t mode = 0600;
  // Name of the temporary file before its random part; empty means the
  // target's base name followed by ".tmp-" (hosts.yml.tmp-123456789).
  std::string temp_prefix;
};

base::Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});

// Removes the temporary files that earlier writers of path left beside it
// when they were killed between creating and renaming them: the regular
// files named as WriteFileAtomic names them by default (path's base name,
// ".tmp-" and its random digits). Nothing else is touched. Call it only
// while holding the lock that every writer of path takes for the whole
// write: then no living writer owns such a file. Failures are ignored; the
// next writer tries again.
void RemoveStaleTemps(const std::string& path);

}  // namespace tav::platform
