/*
 * Writes a whole file through a temporary file beside it that is renamed over the target, and
 * sweeps up temporaries a killed writer left. Both functions build the default name from the
 * target's base name and kTempMark, so the sweep matches what a default write creates.
 */
#include "platform/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/path.h"
#include "platform/files.h"

namespace tav::platform {

namespace {

constexpr std::string_view kTempMark = ".tmp-";

}  // namespace

base::Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  const std::string dir = base::DirName(path);
  const std::string prefix =
      opts.temp_prefix.empty() ? base::BaseName(path) + std::string(kTempMark) : opts.temp_prefix;
  auto f = CreateTemp(dir, prefix);
  if (!f.ok()) return f.error();
  const std::string tmp = f->Path();
  // Every failure after the temporary exists goes through here: *f is replaced to close it, then
  // the file is unlinked, so the target keeps its old bytes.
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
    // Only 1 to kTempDigits decimal digits may follow the prefix; "hosts.yml.tmp-" and
    // "hosts.yml.tmp-12x" are skipped.
    if (digits.empty() || digits.size() > kTempDigits) continue;
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a symlink reports itself rather than its target, so links and
    // directories of a matching name are kept.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace tav::platform
