/*
 * Tests the child runners with /bin/sh scripts. For RunCombined they cover the merged output, the
 * wording of exits, signals and start failures, the 1 MiB cap and context cancellation. They also
 * cover RunProcess's input, directory, environment and errors, and the order MergeEnv gives.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"

namespace tav::platform {
namespace {

const std::string kSh = "/bin/sh";

// What RunCombined gives for a shell script: the output of both streams and
// the wording of each way a program can end.
TEST(RunCombinedTest, OutputAndEndings) {
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    std::string output;
    std::string err;
  };
  // Expected errors carry the path prefix that RunCombined adds. The not-found case fails in the
  // child's execve and comes back through the start-error pipe.
  const std::vector<Case> cases = {
      {"both streams", kSh, {"-c", "echo out; echo err >&2"}, "out\nerr\n", ""},
      {"argv0 is the path", kSh, {"-c", "echo \"$0\""}, "/bin/sh\n", ""},
      {"exit status", kSh, {"-c", "echo partial; exit 3"}, "partial\n", "/bin/sh: exit status 3"},
      {"signal", kSh, {"-c", "kill -TERM $$"}, "", "/bin/sh: signal: Terminated"},
      {"stdin is empty", kSh, {"-c", "cat; echo done"}, "done\n", ""},
      {"not found", "/nonexistent/tool", {}, "", "exec /nonexistent/tool: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCombined(base::Context::Background(), c.path, c.args);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.Err.Message(), c.err);
  }
}

TEST(RunCombinedTest, OutputIsCappedAndTheRestDrained) {
  // 1,100,000 zero bytes exceed the 1,048,576-byte cap, yet the run succeeds. This shows the
  // excess was read and dropped instead of leaving the shell blocked on a full pipe.
  auto r = RunCombined(base::Context::Background(), kSh, {"-c", "head -c 1100000 /dev/zero; echo tail >&2"});
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Output.size(), std::size_t{1} << 20);
}

// A grandchild holding the output open must die with the child, or the
// runner would wait for it.
TEST(RunCombinedTest, EndedContextKillsTheWholeGroup) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // The background sleep holds the output pipe open. Only a kill of the whole group lets the pipe
  // reach end of file, so that the run returns with the deadline error.
  auto r = RunCombined(ctx, kSh, {"-c", "sleep 600 & wait"});
  EXPECT_TRUE(base::Is(r.Err, base::ErrDeadlineExceeded)) << r.Err.Message();
  cancel();
}

TEST(RunCombinedTest, AlreadyEndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is cancelled before the call, so runChild returns before forking and nothing is
  // printed.
  auto r = RunCombined(ctx, kSh, {"-c", "echo ran"});
  EXPECT_EQ(r.Output, "");
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled)) << r.Err.Message();
}

TEST(RunProcessTest, InputDirectoryEnvironmentAndEndings) {
  struct Case {
    std::string name;
    ProcessSpec spec;
    std::string output;
    std::string err;
  };
  // RunProcess errors carry no path prefix. In the environment case Env replaces the whole
  // environment, so HOME is empty. The bad-directory case fails at chdir in the child.
  const std::vector<Case> cases = {
      {"stdin fed", {.Path = kSh, .Argv = {"sh", "-c", "cat"}, .Stdin = "secret\n"}, "secret\n", ""},
      {"directory", {.Path = kSh, .Argv = {"sh", "-c", "pwd"}, .Dir = "/"}, "/\n", ""},
      {"environment is the whole of Env",
       {.Path = kSh, .Argv = {"sh", "-c", "echo \"$A:$HOME\""}, .Env = {"A=1"}},
       "1:\n",
       ""},
      {"exit status", {.Path = kSh, .Argv = {"sh", "-c", "exit 4"}}, "", "exit status 4"},
      {"signal", {.Path = kSh, .Argv = {"sh", "-c", "kill -KILL $$"}}, "", "signal: Killed"},
      {"bad directory",
       {.Path = kSh, .Argv = {"sh"}, .Dir = "/nonexistent"},
       "",
       "exec /bin/sh in /nonexistent: No such file or directory"},
      {"no program", {.Path = "", .Argv = {}}, "", "exec: no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringWriter out;
    base::Error err = RunProcess(base::Context::Background(), c.spec, out);
    EXPECT_EQ(out.str(), c.output);
    EXPECT_EQ(err.Message(), c.err);
  }
}

TEST(MergeEnvTest, EntriesReplaceTheirNamesOnly) {
  // B leaves its place and its new entry goes after the kept ones, with D appended last.
  EXPECT_EQ(MergeEnv({"A=1", "B=2", "C=3"}, {"B=x", "D=4"}), (std::vector<std::string>{"A=1", "C=3", "B=x", "D=4"}));
}

}  // namespace
}  // namespace tav::platform
