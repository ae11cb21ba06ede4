// A program running beside a test: a peer (a registry, an index server) or
// the built tav that the test signals while it works. Its standard input is
// /dev/null, its standard output and error go to a log file; the test waits
// until it is ready (a file appears, a TCP port accepts, a line shows in the
// log) within a bounded time, and a failure carries the log. The process is
// ended by its own id (SIGTERM, then SIGKILL after a bounded wait) and
// reaped, at the latest when the Background is destroyed.
//
//   testutil::Background peer;
//   int port = testutil::Background::FreePort();
//   std::string err = peer.Start({.argv = {bin, "--port", std::to_string(port)}, .log = dir + "/peer.log"});
//   if (err.empty()) err = peer.WaitForPort(port);
//   ASSERT_EQ(err, "");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tav::testutil {

struct BackgroundOptions {
  std::vector<std::string> argv;  // argv[0] is a path
  // Laid over the test's own environment, or the whole environment when
  // inherit_env is false.
  std::map<std::string, std::string> env;
  bool inherit_env = true;
  std::string cwd;  // empty: the test's
  std::string log;  // standard output and error; truncated at the start
  // For a test that talks with the program over pipes: descriptors it gets
  // as its standard input, output or error in place of /dev/null and the
  // log (kClosed: none at all). They are the test's to close.
  static constexpr int kDefault = -1, kClosed = -2;
  int stdin_fd = kDefault, stdout_fd = kDefault, stderr_fd = kDefault;
};

// How a program ended: code is its exit code, -1 when a signal ended it (or
// it had to be killed after the wait ran out).
struct BackgroundExit {
  int code = -1;
  int signal = 0;
  bool timed_out = false;
};

class Background {
 public:
  static constexpr std::chrono::milliseconds kReadyWait{30000};
  static constexpr std::chrono::milliseconds kStopWait{10000};

  Background() = default;
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts the program; "" on success, else what went wrong.
  std::string Start(const BackgroundOptions& opts);

  // Each waits until the program is ready: "" when it is, else why not
  // (it exited, or the wait ran out) with its log.
  std::string WaitForFile(const std::string& path, std::chrono::milliseconds wait = kReadyWait);
  std::string WaitForPort(int port, std::chrono::milliseconds wait = kReadyWait);
  // A line of the log that holds text.
  std::string WaitForLine(const std::string& text, std::chrono::milliseconds wait = kReadyWait);
  // ready is asked until it holds; what names it in the failure.
  std::string WaitUntil(const std::function<bool()>& ready, const std::string& what,
                        std::chrono::milliseconds wait = kReadyWait);

  // Sends a signal to the running program.
  void Signal(int sig);
  // Waits for the program to end by itself; after the wait it is killed.
  BackgroundExit Wait(std::chrono::milliseconds wait = kStopWait);
  // Ends the program: SIGTERM, then SIGKILL after wait; idempotent (a
  // program that is not running gives the default BackgroundExit).
  BackgroundExit Stop(std::chrono::milliseconds wait = kStopWait);

  bool Running() const { return pid_ > 0; }
  // The running program's process id; -1 when none runs.
  pid_t Pid() const { return pid_; }
  const std::string& LogPath() const { return log_; }
  // What the program wrote so far (the last 64 KiB).
  std::string Log() const;

  // A free TCP port on 127.0.0.1; 0 when there is none.
  static int FreePort();
  // Whether a TCP port of 127.0.0.1 accepts connections.
  static bool Accepts(int port);

 private:
  // Reaps the program if it has ended; true when it has.
  bool Reaped();

  pid_t pid_ = -1;
  std::string name_, log_;
  BackgroundExit exit_;
};

}  // namespace tav::testutil
