/*
 * Runs a program on a pseudo-terminal and drives it by script: each step waits for its expected
 * text in the output, then types its reply. Pty owns the master and slave descriptors. RunInPty
 * spawns the child on the slave by path, closes its own copy of the slave, then alternates between
 * firing matched steps and reading output until the terminal closes or the deadline passes.
 */
#include "testutil/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fdio.h"
#include "testutil/spawnattr.h"

namespace tav::testutil {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is available within the wait; false when the slave side is
// closed (EIO on Linux) or the master failed.
bool ReadSome(int fd, std::string& out, int wait_ms) {
  platform::FdWait w{.fd = fd};
  auto r = platform::WaitFds(std::span(&w, 1), std::chrono::milliseconds(wait_ms));
  if (!r.ok()) return false;
  // A wait that times out returns true with nothing appended, so callers keep looping on their own
  // deadline.
  if (*r == 0) return true;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Each wait is capped at 100 ms: with 350 ms left it waits 100 ms, and past the deadline it
  // waits 0.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

}  // namespace

Pty::Pty(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  char name[256] = {};
  // If openpty fails, both descriptors become -1 and the test fails; RunInPty checks master before
  // going on.
  if (openpty(&master_, &slave_, name, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    master_ = slave_ = -1;
    return;
  }
  // Close-on-exec keeps both ends out of spawned programs; the child reaches the terminal by
  // opening slave_path_ instead.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  slave_path_ = name;
}

Pty::~Pty() {
  CloseSlave();
  if (master_ >= 0) close(master_);
}

void Pty::CloseSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

void Pty::Resize(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ioctl(master_, TIOCSWINSZ, &ws);
}

std::string Pty::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // An empty text never matches, so reading goes on until the timeout or until the slave side
    // closes. The returned output includes the text and whatever arrived with it.
    if (!text.empty() && out.find(text) != std::string::npos) break;
    if (!ReadSome(master_, out, RemainingMs(deadline))) break;
  }
  return out;
}

PtyRunResult RunInPty(const PtyRunOptions& opts) {
  PtyRunResult result;
  Pty pty(opts.cols, opts.rows);
  if (pty.master() < 0 || opts.argv.empty()) return result;

  std::map<std::string, std::string> env = opts.env;
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // Only these four variables are inherited, and a value given in opts.env takes precedence over
    // them.
    if (const char* v = std::getenv(keep); v && !env.count(keep)) env[keep] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // In a new session, opening the terminal makes it the controlling one.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, pty.slave_path().c_str(), O_RDWR, 0);
  // Descriptors 1 and 2 become copies of the terminal opened as 0, so all three streams share it.
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  InitSpawnAttr(&attr, {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << opts.argv[0] << ": " << std::strerror(rc);
    return result;
  }
  // Only the child holds the terminal now, so its exit ends the reads.
  pty.CloseSlave();

  auto deadline = Clock::now() + opts.timeout;
  // Each step searches only after the end of the previous match: two steps that both expect ? need
  // two ? marks in the output.
  std::size_t matched_to = 0;
  bool open = true;
  while (open) {
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      // After setsid the child leads its own group, so kill(-pid) reaches its descendants, and the
      // second kill covers the child directly.
      kill(pid, SIGKILL);
      break;
    }
    // Several steps can fire in one round when their texts are already in the output.
    while (result.steps_done < opts.steps.size()) {
      const auto& step = opts.steps[result.steps_done];
      auto at = result.output.find(step.expect, matched_to);
      if (at == std::string::npos) break;
      matched_to = at + step.expect.size();
      WriteAll(pty.master(), step.send);
      ++result.steps_done;
    }
    open = ReadSome(pty.master(), result.output, RemainingMs(deadline));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout, exit_code and signal keep their defaults, even though the killed child is
  // reaped.
  if (!result.timed_out) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace tav::testutil
