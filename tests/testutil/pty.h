// Pseudo-terminals for tests where a terminal matters: a pair opened in the
// test process, and a child program run with the terminal as its standard
// streams and controlling terminal, answering what it prints.
//
//   testutil::Pty pty(100, 30);                // the slave side is a terminal 100 columns wide
//   auto r = testutil::RunInPty({.argv = {TavPath(), "repo", "delete", "x"},
//                                .steps = {{"[y/N]: ", "y\n"}}});
//   EXPECT_EQ(r.exit_code, 0);
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tav::testutil {

class Pty {
 public:
  // Opens a pair with the given window size; the test fails when it cannot.
  explicit Pty(int cols = 80, int rows = 24);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slave_path() const { return slave_path_; }
  void CloseSlave();
  void Resize(int cols, int rows);
  // Reads from the master until text appears in what was read, the slave
  // side closes, or the timeout passes; returns everything read.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

// One scripted exchange: when `expect` has appeared in the output (after the
// previous step's match), `send` is typed.
struct PtyStep {
  std::string expect;
  std::string send;
};

struct PtyRunOptions {
  std::vector<std::string> argv;
  // The child's whole environment; PATH and the sanitizer options are kept
  // when not given.
  std::map<std::string, std::string> env;
  int cols = 80, rows = 24;
  std::vector<PtyStep> steps;
  std::string cwd;
  std::chrono::milliseconds timeout{60000};
};

struct PtyRunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::size_t steps_done = 0;
  std::string output;  // all the terminal showed, line ends as "\r\n"
};

// Runs the program in a new session whose controlling terminal is a fresh
// pseudo-terminal; standard input, output and error are that terminal.
PtyRunResult RunInPty(const PtyRunOptions& opts);

}  // namespace tav::testutil
