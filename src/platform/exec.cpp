#include "platform/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "platform/env.h"

extern char** environ;

namespace tav::platform {
namespace {

constexpr std::size_t kOutputCap = 1 << 20;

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

CombinedResult RunCombined(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  CombinedResult result;
  if (base::Error err = ctx.Err()) {
    result.Err = err;
    return result;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    result.Err = base::Errorf("exec %s: %s", path, std::strerror(errno));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, so that a kill reaches what it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text;
  argv_text.push_back(path);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    result.Err = base::Errorf("exec %s: %s", path, std::strerror(rc));
    return result;
  }

  std::atomic<bool> killed{false};
  auto unhook = ctx.AfterFunc([pid, &killed] {
    killed = true;
    ::kill(-pid, SIGKILL);
  });
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = kOutputCap - std::min(kOutputCap, result.Output.size());
    result.Output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  unhook.Release();  // after the wait the group is gone; a late kill finds nothing of ours
  if (killed) {
    result.Err = ctx.Err() ? ctx.Err() : base::Errorf("%s: killed", path);
  } else if (WIFSIGNALED(status)) {
    result.Err = base::Errorf("%s: signal: %s", path, strsignal(WTERMSIG(status)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.Err = base::Errorf("%s: exit status %d", path, WEXITSTATUS(status));
  }
  return result;
}

}  // namespace tav::platform
