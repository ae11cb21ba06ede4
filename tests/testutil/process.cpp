/*
 * Spawns a program with its standard streams on pipes, feeds it stdin_data and collects stdout and
 * stderr in one poll loop until both close or the timeout passes. It then reaps the child for its
 * status. With measure_peak, the program runs under tav-peak-rss, whose report comes back on a
 * separate pipe that is read after the reap.
 */
#include "testutil/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/fdio.h"
#include "testutil/spawnattr.h"

extern char** environ;

namespace tav::testutil {

namespace {

// The pipe ends are non-blocking, so one pipe that has nothing to read or no room to write never
// stalls the others.
void SetNonBlock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult Run(const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");

  // tav-peak-rss reports the peak on its descriptor 3.
  int peak[2] = {-1, -1};
  // This pipe exists only with measure_peak; -1 marks both of its ends as absent for the cleanup
  // below.
  if (opts.measure_peak && pipe2(peak, O_CLOEXEC)) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (opts.measure_peak) posix_spawn_file_actions_adddup2(&fa, peak[1], 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  InitSpawnAttr(&attr, {SIGPIPE, SIGINT, SIGTERM}, POSIX_SPAWN_SETPGROUP);
  // Process group 0 makes the child lead its own group, so kill(-pid) at the timeout also reaches
  // the programs it started.
  posix_spawnattr_setpgroup(&attr, 0);

  // The entries go into a map, so a value in opts.env replaces an inherited one of the same name.
  std::map<std::string, std::string> env;
  if (opts.inherit_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  } else {
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
  }
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  // The wrapper goes first, so tav-peak-rss is the program that gets spawned and the real program
  // becomes its argument.
  if (opts.measure_peak) args.insert(args.begin(), BinaryDir() + "/tests/testutil/tav-peak-rss");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends so that its reads see end of file once the child and its
  // descendants have closed theirs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (peak[1] >= 0) close(peak[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    if (peak[0] >= 0) close(peak[0]);
    throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc));
  }

  RunResult result;
  SetNonBlock(in[1]);
  SetNonBlock(out[0]);
  SetNonBlock(err[0]);
  std::size_t written = 0;
  int in_fd = in[1];
  int held_fd = -1;
  // With no input, stdin is either closed at once or held open, so the child's reads wait rather
  // than see end of file.
  if (opts.stdin_data.empty()) {
    if (opts.close_stdin) {
      close(in_fd);
    } else {
      held_fd = in_fd;
    }
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    platform::FdWait fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = n++] = {.fd = out[0]};
    if (err_open) fds[err_i = n++] = {.fd = err[0]};
    if (in_fd >= 0) fds[in_i = n++] = {.fd = in_fd, .until = platform::FdWait::Until::kWritable};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the whole group is killed, and the output read so far is kept.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    // Each wait lasts at most one second, so the deadline is checked again at least that often.
    auto waited =
        platform::WaitFds(std::span(fds, static_cast<std::size_t>(n)), std::min(left, std::chrono::milliseconds(1000)));
    if (!waited.ok()) break;
    // Reads until the pipe is empty or at end of file; EINTR ends only this pass and leaves the
    // pipe open for the next round.
    auto drain = [&](int fd, std::string& to, bool& open) {
      for (;;) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k > 0) {
          to.append(buf, static_cast<std::size_t>(k));
          continue;
        }
        if (k == 0) open = false;
        if (k < 0 && errno != EAGAIN && errno != EINTR) open = false;
        return;
      }
    };
    if (out_i >= 0 && fds[out_i].ready) drain(out[0], result.out, out_open);
    if (err_i >= 0 && fds[err_i].ready) drain(err[0], result.err, err_open);
    if (in_i >= 0 && fds[in_i].ready) {
      if (fds[in_i].ended) {
        close(in_fd);
        in_fd = -1;
      } else {
        ssize_t k = write(in_fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (k > 0) written += static_cast<std::size_t>(k);
        if (written >= opts.stdin_data.size() || (k < 0 && errno != EAGAIN && errno != EINTR)) {
          if (opts.close_stdin) {
            close(in_fd);
          } else {
            held_fd = in_fd;  // kept open, no longer polled
          }
          in_fd = -1;
        }
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  // A held stdin is closed only after both outputs have ended.
  if (held_fd >= 0) close(held_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // The child is reaped even after a kill, so no zombie remains; exit_code stays -1 when a signal
  // ended it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (peak[0] >= 0) {
    std::string report;
    ssize_t k;
    // The report pipe reaches end of file once tav-peak-rss has exited; an empty report parses as
    // 0.
    while ((k = read(peak[0], buf, sizeof buf)) > 0 || (k < 0 && errno == EINTR)) {
      if (k > 0) report.append(buf, static_cast<std::size_t>(k));
    }
    close(peak[0]);
    result.peak_rss = std::strtoll(report.c_str(), nullptr, 10);
  }
  return result;
}

std::string BinaryDir() {
  const char* dir = std::getenv("TAV_BINARY_DIR");
  // Without TAV_BINARY_DIR the built programs cannot be found, so this throws rather than
  // returning a path.
  if (!dir || !*dir) throw std::runtime_error("TAV_BINARY_DIR is not set; run the tests through ctest");
  return dir;
}

std::string TavPath() { return BinaryDir() + "/app/tav"; }

}  // namespace tav::testutil
