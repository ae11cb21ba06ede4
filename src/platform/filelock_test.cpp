/*
 * Tests FileLock against a second process. The test binary respawns itself through /proc/self/exe
 * with kChildVar naming the lock path. In that child, the global ChildEnvironment takes the lock,
 * prints "locked" and blocks on standard input before any test runs. LockHolder starts that child
 * through two pipes and waits for the marker; Release closes the child's input so it exits and is
 * reaped. The tests check the bounded, cancelled and unbounded waits, hand-over through a move and
 * Release, and the error for a missing directory.
 */
#include "platform/filelock.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

extern char** environ;

namespace tav::platform {
namespace {

constexpr const char* kChildVar = "TAV_FILELOCK_TEST_CHILD";

// In a child started by HoldLockInChild: take the lock, say "locked" on
// standard output, hold it until standard input ends.
class ChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* path = std::getenv(kChildVar);
    // Only the spawned child has kChildVar set; in the parent SetUp returns at once and the tests
    // run as usual.
    if (!path) return;
    auto lock = FileLock::Acquire(path, std::chrono::seconds(30));
    // Exiting without printing leaves the parent's read at end of file, so locked() is false.
    if (!lock.ok()) std::_Exit(2);
    (void)!write(1, "locked\n", 7);
    char c;
    // read returns 0 only once every write end of the pipe is closed, which Release does for the
    // parent's end.
    while (read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }
};
// Registered at static initialisation, so the child's SetUp runs before any test and ends the
// process with _Exit.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

// Another process holding the lock on path until Release.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // If the child kept its copy of in[1], it would hold a write end of its own input and never
    // see end of file.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back(std::string(kChildVar) + "=" + path);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so a child that dies before printing gives end of file
    // below rather than a hang.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // The test program prints its banner first.
    std::string said;
    char buf[256];
    // Output is gathered across reads because the marker can be split between two of them.
    for (ssize_t n; said.find("locked\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0;) {
      said.append(buf, static_cast<std::size_t>(n));
    }
    locked_ = said.find("locked\n") != std::string::npos;
    close(out[0]);
  }
  ~LockHolder() { Release(); }
  bool locked() const { return locked_; }
  void Release() {
    // The input is closed before waiting because the child exits only at end of file; waiting
    // first would block forever.
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool locked_ = false;
};

TEST(FileLock, AnotherProcessHoldingTheLockMakesUsWait) {
  testutil::TempDir dir;
  const std::string path = dir.Join("hosts.yml.lock");
  LockHolder holder(path);
  ASSERT_TRUE(holder.locked());

  auto bounded = FileLock::Acquire(path, std::chrono::milliseconds(20));
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().Message(), "locking " + path + ": still held by another process after 20ms");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the call, so Acquire must fail at once with ErrCanceled while
  // the lock is still held.
  cancel();
  auto cancelled = FileLock::Acquire(ctx, path);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  EXPECT_EQ(cancelled.error().Message(), "locking " + path + ": context canceled");

  // After Release the child has exited and been reaped, so an Acquire with no deadline takes the
  // lock.
  holder.Release();
  auto taken = FileLock::Acquire(base::Context::Background(), path);
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_TRUE(taken->Held());
}

TEST(FileLock, ReleaseAndMoveHandTheLockOn) {
  testutil::TempDir dir;
  const std::string path = dir.Join("x.lock");
  auto first = FileLock::Acquire(path, std::chrono::seconds(5));
  ASSERT_TRUE(first.ok());
  // A second open file of the same process conflicts like another process.
  EXPECT_FALSE(FileLock::Acquire(path, std::chrono::milliseconds(5)).ok());

  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(FileLock::Acquire(path, std::chrono::milliseconds(5)).ok());
  moved.Release();
  EXPECT_FALSE(moved.Held());
  EXPECT_TRUE(FileLock::Acquire(path, std::chrono::milliseconds(5)).ok());
}

TEST(FileLock, LockFileInAMissingDirectoryIsAnError) {
  testutil::TempDir dir;
  auto lock = FileLock::Acquire(dir.Join("absent/x.lock"), std::chrono::seconds(1));
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Message(), "locking " + dir.Join("absent/x.lock") + ": No such file or directory");
}

}  // namespace
}  // namespace tav::platform
