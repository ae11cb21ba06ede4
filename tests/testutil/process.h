// Runs a program as a child process with pipes, as a user's shell or script
// would, and collects what it printed.
//
//   auto r = testutil::Run({.argv = {TavPath(), "version"}, .env = {{"HOME", home.path()}}});
//   EXPECT_EQ(r.exit_code, 0);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tav::testutil {

struct RunOptions {
  std::vector<std::string> argv;
  // The child's whole environment (nothing is inherited but PATH, unless
  // inherit_env is set). Values override inherited ones.
  std::map<std::string, std::string> env;
  bool inherit_env = false;
  std::string stdin_data;
  bool close_stdin = true;  // stdin is a pipe that ends after stdin_data
  std::string cwd;
  std::chrono::milliseconds timeout{60000};
  // Runs the program through tav-peak-rss, which measures its peak memory.
  bool measure_peak = false;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  // With measure_peak, the most memory the program held at once, in bytes:
  // its peak resident set, as the kernel counts it; 0 when unknown.
  int64_t peak_rss = 0;
};

RunResult Run(const RunOptions& opts);

// The build directory (TAV_BINARY_DIR, set by ctest) and the built programs.
std::string BinaryDir();
std::string TavPath();

}  // namespace tav::testutil
