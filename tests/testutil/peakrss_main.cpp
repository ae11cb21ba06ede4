// tav-peak-rss: runs a program to its end, then writes the peak resident
// memory of that program alone, in bytes, to descriptor 3, and exits as the
// program did (128 + the signal when a signal ended it).
//
//   tav-peak-rss <program> [<argument>...]
//
// The kernel counts into a program's peak the memory of the process that
// started it when the two shared their memory until the program was loaded,
// as posix_spawn and vfork do: started straight from a large test process, a
// small program would be measured as large as the test process. Started
// from this small process instead, the program's own peak is what counts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tav-peak-rss <program> [<argument>...]\n");
    return 2;
  }
  // The program does not inherit the report's descriptor.
  if (fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "tav-peak-rss: descriptor 3 is not open: %s\n", std::strerror(errno));
    return 2;
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
  if (rc != 0) {
    std::fprintf(stderr, "tav-peak-rss: %s: %s\n", argv[1], std::strerror(rc));
    return 127;
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 127;
  }
  std::string report = std::to_string(static_cast<long long>(usage.ru_maxrss) * 1024) + "\n";  // kilobytes on Linux
  if (write(3, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 127;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
