#include "testutil/background.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "testutil/tempdir.h"

namespace tav::testutil {
namespace {

// Each way of waiting sees its program ready; the log holds both streams,
// and the program has the environment and directory it was given.
TEST(Background, WaitsUntilReadyThenStops) {
  TempDir t;
  int port = Background::FreePort();
  ASSERT_NE(port, 0);
  struct Case {
    std::string name, script;
    std::function<std::string(Background&)> wait;
  } cases[] = {
      {"file", "echo out; echo err >&2; pwd > ready.tmp && mv ready.tmp ready; exec sleep 60",
       [&](Background& b) { return b.WaitForFile(t.Join("ready")); }},
      {"line", "echo out; echo err >&2; echo \"$GREETING $(pwd)\"; exec sleep 60",
       [](Background& b) { return b.WaitForLine("hello"); }},
      {"port",
       "echo out; echo err >&2; exec python3 -c 'import socket,time; s=socket.socket(); "
       "s.bind((\"127.0.0.1\",int(__import__(\"sys\").argv[1]))); s.listen(); time.sleep(60)' " +
           std::to_string(port),
       [&](Background& b) { return b.WaitForPort(port); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Background b;
    ASSERT_EQ(b.Start({.argv = {"/bin/sh", "-c", c.script},
                       .env = {{"GREETING", "hello"}},
                       .cwd = t.path(),
                       .log = t.Join(c.name + ".log")}),
              "");
    ASSERT_EQ(c.wait(b), "");
    EXPECT_TRUE(b.Running());
    auto exit = b.Stop();
    EXPECT_EQ(exit.signal, SIGTERM);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_FALSE(b.Running());
    EXPECT_NE(b.Log().find("out\n"), std::string::npos) << b.Log();
    EXPECT_NE(b.Log().find("err\n"), std::string::npos) << b.Log();
  }
  EXPECT_EQ(t.Read("ready"), t.path() + "\n");
  EXPECT_NE(t.Read("line.log").find("hello " + t.path()), std::string::npos);
}

// A program that ends before it is ready, or is never ready in time, is a
// failure that shows its log.
TEST(Background, NotReadyIsAFailureWithTheLog) {
  TempDir t;
  Background early;
  ASSERT_EQ(early.Start({.argv = {"/bin/sh", "-c", "echo cannot bind; exit 3"}, .log = t.Join("early.log")}), "");
  std::string err = early.WaitForFile(t.Join("never"));
  EXPECT_NE(err.find("exited (3)"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot bind"), std::string::npos) << err;
  EXPECT_FALSE(early.Running());

  Background slow;
  ASSERT_EQ(slow.Start({.argv = {"/bin/sh", "-c", "echo starting; exec sleep 60"}, .log = t.Join("slow.log")}), "");
  err = slow.WaitForLine("listening", std::chrono::milliseconds(100));
  EXPECT_NE(err.find("not ready within 100 ms"), std::string::npos) << err;
  EXPECT_NE(err.find("starting"), std::string::npos) << err;

  Background missing;
  EXPECT_NE(missing.Start({.argv = {t.Join("no-such-program")}, .log = t.Join("missing.log")}), "");
  EXPECT_FALSE(missing.Running());
}

// A program that ignores SIGTERM is killed once the wait runs out; one
// that ends by itself gives its exit code.
TEST(Background, StopKillsWhatIgnoresTerminationAndWaitGivesTheCode) {
  TempDir t;
  Background stubborn;
  ASSERT_EQ(stubborn.Start({.argv = {"/bin/sh", "-c", "trap '' TERM; echo trapped; while :; do sleep 1; done"},
                            .log = t.Join("stubborn.log")}),
            "");
  ASSERT_EQ(stubborn.WaitForLine("trapped"), "");
  auto exit = stubborn.Stop(std::chrono::milliseconds(200));
  EXPECT_TRUE(exit.timed_out);
  EXPECT_EQ(exit.signal, SIGKILL);

  Background done;
  ASSERT_EQ(done.Start({.argv = {"/bin/sh", "-c", "read line; echo \"got $line\"; exit 4"}, .log = t.Join("d.log")}),
            "");
  exit = done.Wait();
  EXPECT_EQ(exit.code, 4);
  EXPECT_EQ(done.Log(), "got \n");  // standard input is empty
}

// A test may talk with the program over pipes in place of /dev/null and
// the log; standard error still goes to the log.
TEST(Background, TalksOverPipes) {
  TempDir t;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Background b;
  ASSERT_EQ(b.Start({.argv = {"/bin/sh", "-c", "read line; echo \"said $line\"; echo aside >&2"},
                     .log = t.Join("err.log"),
                     .stdin_fd = in[0],
                     .stdout_fd = out[1]}),
            "");
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(in[1], "hi\n", 3), 3);
  ::close(in[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);  // the end of output: every copy of the write end is closed
  EXPECT_EQ(got, "said hi\n");
  EXPECT_EQ(b.Wait().code, 0);
  EXPECT_EQ(b.Log(), "aside\n");
}

// Destroying a Background ends its program and reaps it.
TEST(Background, DestructionEndsTheProgram) {
  TempDir t;
  pid_t pid = -1;
  {
    Background b;
    ASSERT_EQ(b.Start({.argv = {"/bin/sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid; exec sleep 60"},
                       .cwd = t.path(),
                       .log = t.Join("b.log")}),
              "");
    ASSERT_EQ(b.WaitForFile(t.Join("pid")), "");
    pid = std::stoi(t.Read("pid"));
  }
  EXPECT_NE(::kill(pid, 0), 0);  // gone, not a zombie left for the test
}

}  // namespace
}  // namespace tav::testutil
