/*
 * Runs a helper program beside a test with posix_spawn and tracks it through pid_. Start builds
 * the environment and the descriptor actions and records name_ and log_. The waits poll a
 * readiness check every 10 ms, reaping with a non-blocking waitpid so an early exit is reported
 * with the log tail. Wait, Stop and the destructor end the program and reap it. pid_ > 0 means a
 * child is owned, and every path that reaps it or loses it sets pid_ back to -1.
 */
#include "testutil/background.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "testutil/spawnattr.h"

extern char** environ;

namespace tav::testutil {
namespace {

constexpr std::chrono::milliseconds kPollStep{10};
constexpr std::streamoff kLogTail = 64 * 1024;

// code stays -1 unless the child exited normally, and signal stays 0 unless a signal ended it.
BackgroundExit Decode(int status) {
  BackgroundExit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

}  // namespace

Background::~Background() { Stop(); }

std::string Background::Start(const BackgroundOptions& opts) {
  if (pid_ > 0) return "already running";
  if (opts.argv.empty()) return "no program to start";
  using O = BackgroundOptions;
  // A log file is required whenever standard output or error keeps its default.
  bool logged = opts.stdout_fd == O::kDefault || opts.stderr_fd == O::kDefault;
  if (logged && opts.log.empty()) return "no log file for " + opts.argv[0];
  name_ = opts.argv[0];
  log_ = opts.log;
  exit_ = {};
  // A map lets opts.env override inherited variables of the same name. Entries without "=" are
  // dropped.
  std::map<std::string, std::string> env;
  if (opts.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::size_t eq = kv.find('=');
      if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  // args and envp point into opts.argv and envs, which stay alive until posix_spawn below returns.
  for (const auto& a : opts.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto place = [&fa](int fd, int target) {
    if (fd == O::kClosed) {
      posix_spawn_file_actions_addclose(&fa, target);
    } else {
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    }
  };
  if (opts.stdin_fd == O::kDefault) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  } else {
    place(opts.stdin_fd, 0);
  }
  if (logged) {
    // The log is opened on stdout when that is defaulted, else on stderr. When both are defaulted,
    // stderr is duplicated from stdout, so they share one open file and offset.
    int first = opts.stdout_fd == O::kDefault ? 1 : 2;
    posix_spawn_file_actions_addopen(&fa, first, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (first == 1 && opts.stderr_fd == O::kDefault) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // Explicit descriptors are placed after the log. For example, stdout to a pipe with stderr
  // defaulted opens the log directly on 2.
  if (opts.stdout_fd != O::kDefault) place(opts.stdout_fd, 1);
  if (opts.stderr_fd != O::kDefault) place(opts.stderr_fd, 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // The program gets default signal handling and no blocked signals,
  // whatever the test runner has set.
  posix_spawnattr_t attr;
  InitSpawnAttr(&attr, {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT});
  // posix_spawn does not search PATH, so argv[0] must be a path. Failure is reported by its return
  // code, not errno.
  int rc = ::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    return "cannot start " + name_ + ": " + std::strerror(rc);
  }
  return "";
}

bool Background::Reaped() {
  // Having no child counts as reaped, so the wait loops end at once.
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    exit_ = Decode(status);
    pid_ = -1;
    return true;
  }
  // Any error other than EINTR means the pid can no longer be waited for, so pid_ is dropped and
  // exit_ keeps its defaults. EINTR is simply retried on the next poll.
  if (got < 0 && errno != EINTR) {  // not our child any more
    pid_ = -1;
    return true;
  }
  return false;
}

std::string Background::WaitUntil(const std::function<bool()>& ready, const std::string& what,
                                  std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // ready is checked before the exit, so a program that wrote its file and then exited still
    // counts as ready. Even with a zero wait, ready is asked once.
    if (ready()) return "";
    if (Reaped()) {
      std::string how = exit_.signal != 0 ? "signal " + std::to_string(exit_.signal) : std::to_string(exit_.code);
      return name_ + " exited (" + how + ") before " + what + "; its log:\n" + Log();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return name_ + " not ready within " + std::to_string(wait.count()) + " ms (" + what + "); its log:\n" + Log();
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string Background::WaitForFile(const std::string& path, std::chrono::milliseconds wait) {
  return WaitUntil(
      [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
      },
      path + " appeared", wait);
}

std::string Background::WaitForPort(int port, std::chrono::milliseconds wait) {
  return WaitUntil([port] { return Accepts(port); }, "port " + std::to_string(port) + " accepted", wait);
}

std::string Background::WaitForLine(const std::string& text, std::chrono::milliseconds wait) {
  return WaitUntil(
      [&] {
        // The whole log is reread on each poll, so a line written before the wait began also
        // counts.
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
          if (line.find(text) != std::string::npos) return true;
        }
        return false;
      },
      "its log said \"" + text + "\"", wait);
}

void Background::Signal(int sig) {
  // Does nothing when no program runs, so no signal goes to a pid that was already reaped.
  if (pid_ > 0) ::kill(pid_, sig);
}

BackgroundExit Background::Wait(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!Reaped()) {
    // Past the deadline the program is killed and a blocking waitpid reaps it, retrying on EINTR.
    // exit_ then reports the kill and timed_out is set.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exit_ = Decode(status);
      exit_.timed_out = true;
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return exit_;
}

BackgroundExit Background::Stop(std::chrono::milliseconds wait) {
  // Returns the default exit when nothing runs, so a second Stop and the destructor do nothing.
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGTERM);
  return Wait(wait);
}

std::string Background::Log() const {
  std::ifstream in(log_, std::ios::binary);
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // Only the last kLogTail bytes are returned; a shorter log is read from its start.
  if (size > kLogTail) {
    in.seekg(size - kLogTail);
  } else {
    in.seekg(0);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binding port 0 lets the kernel pick a free port. The socket is closed before returning, so
// another process may take the port before the caller binds it.
int Background::FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Background::Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // connect succeeds only when something is listening, and the connection is closed at once.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tav::testutil
