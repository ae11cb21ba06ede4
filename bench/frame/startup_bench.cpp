// Start-up cost of tav against a trivial C++ program. Every round runs each
// command once, in turn, so a busy machine weighs on all of them alike; the
// table gives each command's median wall time and peak resident memory, and
// both as a ratio to the trivial program.
//
// The peak is the program's own high-water mark (VmHWM), read at its exit
// under ptrace in separate runs (not timed). The child's ru_maxrss would not
// do: it counts the memory of the process that spawned it before exec, which
// for a small program is the larger part.
//
//   bench_startup [rounds]          (default 200; TAV_BINARY_DIR names the build)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "benchutil/runner.h"

extern char** environ;

namespace {

using tav::benchutil::BinaryDir;

struct Sample {
  double ms = 0;
};

// Runs argv with standard input, output and error on /dev/null.
bool RunOnce(const std::vector<std::string>& args, Sample& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return true;
}

// VmHWM of a process, in KiB; -1 when unknown.
long HighWaterKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs argv once (streams on /dev/null) and reads its peak resident memory
// when it exits; -1 on failure.
long PeakKiB(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  long peak = -1;
  int status = 0;
  // The stop at exec.
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return peak;
    int sig = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = HighWaterKiB(pid);
    } else if (WIFSTOPPED(status)) {
      sig = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms;
  long rss_kib = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds <= 0) rounds = 200;
  const std::string dir = BinaryDir();
  const std::string tav = dir + "/app/tav";
  std::vector<Command> commands = {
      {"trivial program", {dir + "/bench/frame/bench_trivial"}},
      {"tav version", {tav, "version"}},
      {"tav --help", {tav, "--help"}},
      {"tav __complete repo \"\"", {tav, "__complete", "repo", ""}},
      {"tav config get current_host", {tav, "config", "get", "current_host"}},
  };
  for (int i = 0; i < rounds; ++i) {
    for (auto& c : commands) {
      Sample s;
      if (!RunOnce(c.argv, s)) {
        std::fprintf(stderr, "cannot run %s\n", c.argv[0].c_str());
        return 1;
      }
      c.ms.push_back(s.ms);
    }
  }
  // The peaks vary little: a few runs each.
  for (int i = 0; i < 10; ++i) {
    for (auto& c : commands) c.rss_kib = std::max(c.rss_kib, PeakKiB(c.argv));
  }
  const double base_ms = Median(commands[0].ms);
  const double base_rss = static_cast<double>(commands[0].rss_kib);
  std::printf("%-30s %10s %12s %8s %8s\n", "command", "median ms", "peak KiB", "x time", "x memory");
  for (const auto& c : commands) {
    double ms = Median(c.ms);
    std::printf("%-30s %10.2f %12ld %8.2f %8.2f\n", c.name.c_str(), ms, c.rss_kib, base_ms > 0 ? ms / base_ms : 0,
                base_rss > 0 ? static_cast<double>(c.rss_kib) / base_rss : 0);
  }
  std::printf("(%d rounds)\n", rounds);
  return 0;
}
