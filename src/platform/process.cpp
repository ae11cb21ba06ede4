/*
 * Starts child programs with fork and execve from an argument vector and reports how they ended.
 * runChild does the work for both entry points: it builds argv and envp and makes pipes for input,
 * merged output and a start-error channel. After forking, the parent feeds input and copies output
 * in a 100 ms poll loop that also watches the context. RunProcess words the end as plain status
 * errors; RunCombined caps the output with CappedString and puts the path in front of each error.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include "base/format.h"
#include "platform/env.h"
#include "platform/fdio.h"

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

// Each entry first removes every base entry of the same name and then goes at the end, so a
// replaced name moves last: A=1,B=2,C=3 with B=x,D=4 gives A=1,C=3,B=x,D=4. A name is the text
// before the first '=', or the whole entry when it has none.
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

namespace {

// How a child ended: Err is a failure to start it (already worded) or a
// context that had ended before it began; otherwise Killed or Status.
struct ChildEnd {
  base::Error Err;
  bool Killed = false;
  int Status = 0;
};

// The one child runner: starts spec.Path with spec.Argv, feeds it
// spec.Stdin, copies its output and error to out as they come, and waits
// for it. A cancelled context kills the child (its whole group when
// own_group).
ChildEnd runChild(const base::Context& ctx, const ProcessSpec& spec, bool own_group, base::Writer& out) {
  ChildEnd end;
  if (base::Error err = ctx.Err()) {
    end.Err = err;
    return end;
  }

  // argv and envp point into spec's strings and are built before the fork, so the child needs no
  // allocation before execve. Each array ends with the nullptr that execve requires.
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
  // When Stdin is empty the child reads /dev/null instead of a pipe. The conditional yields either
  // pipe2's result or the opened descriptor, and both are negative on failure.
  bool feed = !spec.Stdin.empty();
  if ((feed ? ::pipe2(in_pipe, O_CLOEXEC) : (null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))) < 0 ||
      ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    end.Err = base::Errorf("exec %s: %s", spec.Path, std::strerror(e));
    return end;
  }
  int child_in = feed ? in_pipe[0] : null_fd;
  const char* dir = spec.Dir.empty() ? nullptr : spec.Dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    end.Err = base::Errorf("exec %s: %s", spec.Path, std::strerror(e));
    return end;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int code = 0;
    // Standard output and standard error both go to the write end of the one output pipe, so the
    // two streams arrive interleaved in the order the child writes them.
    if (::dup2(child_in, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(out_pipe[1], 2) < 0) {
      code = errno;
    } else if (dir != nullptr && ::chdir(dir) != 0) {
      code = errno;
    } else if (own_group && ::setpgid(0, 0) != 0) {
      code = errno;
    } else {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      if (own_group) {
        // A tool on its own starts with every signal at its default.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      } else {
        ::sigaction(SIGPIPE, &dfl, nullptr);
      }
      // The executed program inherits the signal mask, so the mask is emptied before execve.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(spec.Path.c_str(), argv.data(), envp.data());
      // This is reached only when execve fails. The errno written to err_pipe then tells the
      // parent why, and the exit code 127 is not used for that.
      code = errno;
    }
    (void)!::write(err_pipe[1], &code, sizeof code);
    ::_exit(127);
  }
  // Set from this side too, so that a kill before the child's own call
  // still reaches the group.
  if (own_group) ::setpgid(pid, pid);
  // The parent closes the child's ends so that out_pipe reaches end of file once every holder of
  // the child's output has exited, and err_pipe reaches it once exec succeeds.
  closeFd(err_pipe[1]);
  closeFd(out_pipe[1]);
  if (feed) closeFd(in_pipe[0]);
  closeFd(null_fd);

  int start_errno = 0;
  // err_pipe's write end is close-on-exec, so a successful execve closes it. The read then ends
  // with no bytes, while a failure delivers the child's errno as one full int.
  ssize_t got = ::read(err_pipe[0], &start_errno, sizeof start_errno);
  closeFd(err_pipe[0]);
  // A full int means the child failed at or before execve. The child is reaped, and the error
  // names the directory when one was set, as in exec /bin/sh in /nonexistent: No such file or
  // directory.
  if (got == static_cast<ssize_t>(sizeof start_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    closeAll();
    if (spec.Dir.empty()) {
      end.Err = base::Errorf("exec %s: %s", spec.Path, std::strerror(start_errno));
    } else {
      end.Err = base::Errorf("exec %s in %s: %s", spec.Path, spec.Dir, std::strerror(start_errno));
    }
    return end;
  }

  // A child that stops reading its input must not end this process with
  // SIGPIPE: block it on this thread and drop a pending one afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  // Nonblocking writes keep a child that stops reading from blocking this thread, so its output is
  // still drained.
  if (feed) ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  base::Error write_err;
  char buf[4096];
  // The loop runs until output reaches end of file. Input is written as the pipe accepts it, and
  // the pipe is closed when all of it is sent or a write fails.
  while (out_pipe[0] >= 0) {
    // A done context sends SIGKILL only once, and output keeps being read until the pipe ends.
    if (!end.Killed && ctx.Done()) {
      ::kill(own_group ? -pid : pid, SIGKILL);
      end.Killed = true;
    }
    FdWait fds[2] = {{.fd = out_pipe[0]}, {.fd = in_pipe[1], .until = FdWait::Until::kWritable}};
    // in_pipe[1] is -1 once input is finished or when none was fed, so only the output descriptor
    // is waited on.
    const std::size_t n = in_pipe[1] >= 0 ? 2 : 1;
    auto r = WaitFds(std::span<FdWait>(fds, n), std::chrono::milliseconds(100));
    if (!r.ok()) break;
    // The wait times out after 100 ms and returns 0, and the loop goes round so that cancellation
    // is checked again.
    if (*r == 0) continue;
    if (n > 1 && fds[1].ready) {
      ssize_t w = ::write(in_pipe[1], spec.Stdin.data() + sent, spec.Stdin.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == spec.Stdin.size()) closeFd(in_pipe[1]);
    }
    if (fds[0].ready) {
      ssize_t m = ::read(out_pipe[0], buf, sizeof buf);
      if (m > 0) {
        // After the first failure out receives nothing more, but the pipe is still read so the
        // child never blocks on a full pipe.
        if (!write_err) write_err = out.Write(std::string_view(buf, static_cast<std::size_t>(m)));
      } else if (m == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(out_pipe[0]);
      }
    }
  }
  closeFd(in_pipe[1]);
  // Reaping is retried on EINTR, and end.Status then holds the wait status that the callers
  // decode.
  while (::waitpid(pid, &end.Status, 0) < 0 && errno == EINTR) {
  }
  closeAll();
  timespec zero{0, 0};
  // Drains any SIGPIPE that became pending while it was blocked, so restoring the old mask does
  // not deliver it.
  while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return end;
}

// Keeps the first cap bytes written and drops the rest.
class CappedString : public base::Writer {
 public:
  CappedString(std::string& text, std::size_t cap) : text_(text), cap_(cap) {}
  base::Error Write(std::string_view data) override {
    // room is what is left below cap_, and 0 once the text is full. With a cap of 10 and 8 bytes
    // held, a 5-byte write appends 2. Returning no error keeps the runner reading, so the rest is
    // dropped.
    std::size_t room = cap_ - std::min(cap_, text_.size());
    text_.append(data.substr(0, room));
    return {};
  }

 private:
  std::string& text_;
  std::size_t cap_;
};

// 1 MiB, the limit on RunCombined's kept output.
constexpr std::size_t kCombinedCap = 1 << 20;

}  // namespace

base::Error RunProcess(const base::Context& ctx, const ProcessSpec& spec, base::Writer& out) {
  // When the context has already ended, its error is returned ahead of the missing-program error.
  if (spec.Path.empty() || spec.Argv.empty()) {
    if (base::Error err = ctx.Err()) return err;
    return base::Errorf("exec: no program");
  }
  ChildEnd end = runChild(ctx, spec, /*own_group=*/false, out);
  if (end.Err) return end.Err;
  // A kill is reported as the context's error, for example a passed deadline, and the fallback
  // names the program.
  if (end.Killed) {
    base::Error err = ctx.Err();
    return err ? err : base::Errorf("%s was stopped", spec.Path);
  }
  if (WIFEXITED(end.Status)) {
    int code = WEXITSTATUS(end.Status);
    if (code != 0) return base::Errorf("exit status %d", code);
    return {};
  }
  // A shell that kills itself with SIGKILL reads here as signal: Killed.
  if (WIFSIGNALED(end.Status)) return base::Errorf("signal: %s", strsignal(WTERMSIG(end.Status)));
  return base::Errorf("exit status unknown");
}

// Unlike RunProcess, the child leads its own process group so that a cancellation kill reaches
// what it started, and each error names the path.
CombinedResult RunCombined(const base::Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.Path = path;
  spec.Argv.push_back(path);
  spec.Argv.insert(spec.Argv.end(), args.begin(), args.end());
  spec.Env = Environ();
  CombinedResult result;
  CappedString out(result.Output, kCombinedCap);
  ChildEnd end = runChild(ctx, spec, /*own_group=*/true, out);
  if (end.Err) {
    result.Err = end.Err;
  } else if (end.Killed) {
    result.Err = ctx.Err() ? ctx.Err() : base::Errorf("%s: killed", path);
  } else if (WIFSIGNALED(end.Status)) {
    result.Err = base::Errorf("%s: signal: %s", path, strsignal(WTERMSIG(end.Status)));
  } else if (WIFEXITED(end.Status) && WEXITSTATUS(end.Status) != 0) {
    result.Err = base::Errorf("%s: exit status %d", path, WEXITSTATUS(end.Status));
  }
  return result;
}

}  // namespace tav::platform
