#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/env.h"

extern char** environ;

namespace tav::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> MergeEnv(std::vector<std::string> base, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    std::string name = entry.substr(0, entry.find('='));
    std::vector<std::string> kept;
    for (auto& b : base) {
      if (b.substr(0, b.find('=')) != name) kept.push_back(std::move(b));
    }
    kept.push_back(entry);
    base = std::move(kept);
  }
  return base;
}

base::Error RunProcess(const base::Context& ctx, const ProcessSpec& spec, base::Writer& out) {
  if (base::Error err = ctx.Err()) return err;
  if (spec.Path.empty() || spec.Argv.empty()) return base::Errorf("exec: no program");

  std::vector<char*> argv;
  for (const auto& a : spec.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int null_fd = -1;
  auto closeAll = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(null_fd);
  };
  bool feed = !spec.Stdin.empty();
  if ((feed ? ::pipe2(in_pipe, O_CLOEXEC) : (null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))) < 0 ||
      ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return base::Errorf("exec %s: %s", spec.Path, std::strerror(e));
  }
  int child_in = feed ? in_pipe[0] : null_fd;
  const char* dir = spec.Dir.empty() ? nullptr : spec.Dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return base::Errorf("exec %s: %s", spec.Path, std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int code = 0;
    if (::dup2(child_in, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(out_pipe[1], 2) < 0) {
      code = errno;
    } else if (dir != nullptr && ::chdir(dir) != 0) {
      code = errno;
    } else {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(spec.Path.c_str(), argv.data(), envp.data());
      code = errno;
    }
    (void)!::write(err_pipe[1], &code, sizeof code);
    ::_exit(127);
  }
  closeFd(err_pipe[1]);
  closeFd(out_pipe[1]);
  if (feed) closeFd(in_pipe[0]);
  closeFd(null_fd);

  int start_errno = 0;
  ssize_t got = ::read(err_pipe[0], &start_errno, sizeof start_errno);
  closeFd(err_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof start_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    closeAll();
    if (spec.Dir.empty()) return base::Errorf("exec %s: %s", spec.Path, std::strerror(start_errno));
    return base::Errorf("exec %s in %s: %s", spec.Path, spec.Dir, std::strerror(start_errno));
  }

  // A child that stops reading its input must not end this process with
  // SIGPIPE: block it on this thread and drop a pending one afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  if (feed) ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  bool killed = false;
  base::Error write_err;
  char buf[4096];
  while (out_pipe[0] >= 0) {
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[2];
    int n = 0;
    fds[n++] = {out_pipe[0], POLLIN, 0};
    if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
    int r = ::poll(fds, n, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (n > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = ::write(in_pipe[1], spec.Stdin.data() + sent, spec.Stdin.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == spec.Stdin.size()) closeFd(in_pipe[1]);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t m = ::read(out_pipe[0], buf, sizeof buf);
      if (m > 0) {
        if (!write_err) write_err = out.Write(std::string_view(buf, static_cast<std::size_t>(m)));
      } else if (m == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(out_pipe[0]);
      }
    }
  }
  closeFd(in_pipe[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  closeAll();
  timespec zero{0, 0};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  if (killed) {
    base::Error err = ctx.Err();
    return err ? err : base::Errorf("%s was stopped", spec.Path);
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) return base::Errorf("exit status %d", code);
    return {};
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return base::Errorf("exit status unknown");
}

}  // namespace tav::platform
