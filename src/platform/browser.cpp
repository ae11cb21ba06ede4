/*
 * Starts xdg-open on the address as a child process with its standard streams on /dev/null, then
 * polls it without blocking every 10 ms. The wait ends when the child exits, when the context
 * ends, or after 10 seconds. Only a zero exit status counts as success; any other outcome becomes
 * an error that names the program.
 */
#include "platform/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/format.h"

extern char** environ;

namespace tav::platform {

base::Error OpenURL(const base::Context& ctx, const std::string& url) {
  const std::string program = "xdg-open";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's input, output and error are all reopened on /dev/null, so the opener neither reads
  // from nor writes to the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Errorf("%s: %s", program, std::strerror(rc));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return base::Errorf("%s: exit status %d", program, WEXITSTATUS(status));
      return base::Errorf("%s: %s", program, strsignal(WTERMSIG(status)));
    }
    // EINTR only repeats the poll; any other waitpid failure ends the wait with the system's
    // reason.
    if (got < 0 && errno != EINTR) return base::Errorf("%s: %s", program, std::strerror(errno));
    bool stop = ctx.Done() || std::chrono::steady_clock::now() >= deadline;
    if (stop) {
      // The child is killed and then reaped with a blocking wait, so none is left behind whether
      // the context or the deadline stopped it.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (ctx.Done()) return base::Errorf("%s: %w", program, ctx.Err());
      return base::Errorf("%s: still running after 10s", program);
    }
    (void)ctx.Sleep(std::chrono::milliseconds(10));
  }
}

}  // namespace tav::platform
