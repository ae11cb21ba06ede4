// What the benchmarks that run the built programs share: where the build
// is, and the small runner that reports a program's own peak memory.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace tav::benchutil
