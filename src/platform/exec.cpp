#include "platform/exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/strings.h"
#include "platform/env.h"

namespace tav::platform {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (name[0] != '/') return base::Errorf("exec: %q: a relative path is not looked up", name);
    if (IsExecutableFile(name)) return name;
    return base::Errorf("exec: %q: not an executable file", name);
  }
  for (const auto& dir : base::Split(Getenv("PATH"), ":")) {
    // An empty or relative entry would find a program in the working
    // directory; such entries are skipped.
    if (dir.empty() || dir[0] != '/') continue;
    std::string path = dir + "/" + name;
    if (IsExecutableFile(path)) return path;
  }
  return base::Errorf("exec: %q: executable file not found in $PATH", name);
}

}  // namespace tav::platform
