// What the benchmarks that run the built programs share: where the build
// is, and the small runner that reports a program's own peak memory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace tav::benchutil {

// The build directory: TAV_BINARY_DIR, else the one the benchmark was built in.
inline std::string BinaryDir() {
  const char* dir = std::getenv("TAV_BINARY_DIR");
  return dir ? dir : TAV_DEFAULT_BINARY_DIR;
}

// The path of the running benchmark program, to start it again as the runner.
inline std::string Self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The runner: `<benchmark> --measure PROGRAM ARGS...` forks and execs the
// program, waits for it and prints on standard error the processor time it
// used, user and system, in milliseconds ("cpu_ms=") and its peak resident
// memory in KiB ("peak_rss_kib="); it exits as the program did. A program
// started straight from a benchmark would be charged the benchmark's own
// peak (a child's peak counts what it shared before it exec'd); the runner
// starts small, so what it reports is the program's own.
inline int Measure(char** argv) {
  pid_t pid = fork();
  if (pid < 0) return 111;
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return 111;
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  std::fprintf(stderr, "cpu_ms=%.1f\npeak_rss_kib=%ld\n", ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 111;
}

// One measured run of a program.
struct Run {
  bool ok = false;
  double seconds = 0;  // wall-clock
  long peak_kib = 0;   // the program's own peak, as the runner reports it
};

// Runs args (a program and its arguments) under the runner, with standard
// output thrown away and the environment plus extra_env; on failure prints
// what the program said on standard error.
inline Run Spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> a = {Self(), "--measure"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : env) envp.push_back(x.data());
  envp.push_back(nullptr);
  std::string log = "/tmp/bench-run-" + std::to_string(getpid()) + ".log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  Run r;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(log);
  auto at = text.rfind("peak_rss_kib=");
  r.peak_kib = at == std::string::npos ? 0 : std::atol(text.c_str() + at + 13);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!r.ok) std::fprintf(stderr, "%s failed:\n%s\n", args[0].c_str(), text.c_str());
  return r;
}

}  // namespace tav::benchutil
