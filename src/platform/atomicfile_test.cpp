/*
 * Runs WriteFileAtomic and RemoveStaleTemps in a real temporary directory and checks contents,
 * modes and the exact set of entries left, which shows whether a temporary survived. Failure cases
 * check both the error message (the failed step and the temporary's path) and that the old file is
 * intact.
 */
#include "platform/atomicfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tav::platform {
namespace {

using testutil::Entries;
using testutil::ModeOf;

TEST(WriteFileAtomic, CreatesAndReplacesWithModeAndNoTemporary) {
  testutil::TempDir dir;
  const std::string path = dir.Join("hosts.yml");
  ::umask(0077);  // the mode must not depend on the umask
  ASSERT_FALSE(WriteFileAtomic(path, "first\n"));
  EXPECT_EQ(dir.Read("hosts.yml"), "first\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  ASSERT_FALSE(WriteFileAtomic(path, "second\n", {.mode = 0644}));
  EXPECT_EQ(dir.Read("hosts.yml"), "second\n");
  // Under umask 0077 a plain create would give 0644 & ~0077 = 0600, so reading 0644 shows the mode
  // is set explicitly.
  EXPECT_EQ(ModeOf(path), 0644u);
  ::umask(0022);

  ASSERT_FALSE(WriteFileAtomic(path, ""));
  EXPECT_EQ(dir.Read("hosts.yml"), "");
  // After three writes, one of them empty, only the target is left: no temporary remains.
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"hosts.yml"});
}

TEST(WriteFileAtomic, FailedRenameKeepsTheTargetAndLeavesNoTemporary) {
  testutil::TempDir dir;
  // A non-empty directory where the file should go: rename must fail.
  dir.Write("config.yml/keep", "old");
  base::Error err = WriteFileAtomic(dir.Join("config.yml"), "new", {.temp_prefix = ".config.yml.tav-tmp-"});
  ASSERT_TRUE(err);
  // The message names the failed step and a temporary path that starts with the given prefix, not
  // the default one.
  EXPECT_NE(err.Message().find("rename " + dir.path() + "/.config.yml.tav-tmp-"), std::string::npos) << err.Message();
  EXPECT_EQ(dir.Read("config.yml/keep"), "old");
  // Only config.yml is left, so the failed write unlinked its temporary.
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"config.yml"});
}

// What a killed writer leaves (its own temporary name) goes; everything
// else stays, links and directories of that name included.
TEST(RemoveStaleTemps, RemovesOnlyTheWritersOwnLeftovers) {
  testutil::TempDir dir;
  dir.Write("hosts.yml", "h\n");
  dir.Write("hosts.yml.tmp-123456789", "dead writer\n");
  dir.Write("hosts.yml.tmp-7", "dead writer\n");
  // Each name misses the default pattern in one way: letters, 13 digits, no digits, a trailing
  // letter, another base name, another prefix, another suffix, a leading extra character; tmp-88
  // and tmp-99 match it but become a symlink and a directory.
  std::set<std::string> foreign = {"hosts.yml.tmp-abc", "hosts.yml.tmp-1234567890123",
                                   "hosts.yml.tmp-",    "hosts.yml.tmp-12x",
                                   "config.yml.tmp-5",  ".hosts.yml.tav-tmp-7",
                                   "hosts.yml.lock",    "xhosts.yml.tmp-5",
                                   "hosts.yml.tmp-88",  "hosts.yml.tmp-99"};
  for (const std::string& f : foreign) {
    if (f != "hosts.yml.tmp-88" && f != "hosts.yml.tmp-99") dir.Write(f, "keep\n");
  }
  ASSERT_EQ(::symlink("hosts.yml", dir.Join("hosts.yml.tmp-88").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("hosts.yml.tmp-99").c_str(), 0700), 0);

  RemoveStaleTemps(dir.Join("hosts.yml"));
  std::set<std::string> want = foreign;
  want.insert("hosts.yml");
  EXPECT_EQ(Entries(dir.path()), want);
  EXPECT_EQ(dir.Read("hosts.yml"), "h\n");

  // A missing directory is no failure.
  RemoveStaleTemps(dir.Join("absent/hosts.yml"));
}

TEST(WriteFileAtomic, MissingDirectoryIsAnError) {
  testutil::TempDir dir;
  base::Error err = WriteFileAtomic(dir.Join("absent/file"), "x");
  ASSERT_TRUE(err);
  // Creating the temporary fails first, so the error reports "open" on the default temporary name
  // under the absent directory.
  EXPECT_NE(err.Message().find("open " + dir.path() + "/absent/file.tmp-"), std::string::npos) << err.Message();
}

// Root writes into any directory, so the read-only case runs in a child
// that gives up root first.
TEST(WriteFileAtomic, ReadOnlyDirectoryKeepsTheOldFile) {
  testutil::TempDir dir;
  const std::string sub = dir.Join("ro");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  dir.Write("ro/hosts.yml", "old\n");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The group is dropped before the user, since after setuid the process may no longer change
    // its group; exit 3 marks a failed drop, apart from 0 (write refused) and 1 (write succeeded).
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    base::Error err = WriteFileAtomic(sub + "/hosts.yml", "new\n");
    std::string msg = err.Message();
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(err ? 0 : 1);
  }
  close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write into a read-only directory succeeded";
  EXPECT_NE(msg.find("Permission denied"), std::string::npos) << msg;
  chmod(sub.c_str(), 0755);
  EXPECT_EQ(dir.Read("ro/hosts.yml"), "old\n");
  // Nothing was created beside the old file.
  EXPECT_EQ(Entries(sub), std::set<std::string>{"hosts.yml"});
}

}  // namespace
}  // namespace tav::platform
