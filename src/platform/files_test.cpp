#include "platform/files.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ios>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/scope.h"
#include "platform/env.h"
#include "platform/patherror.h"
#include "platform/readat.h"
#include "testutil/tempdir.h"

namespace tav::platform {
namespace {

using testutil::ModeOf;

// mkdir -p: the missing parents with the mode, what is there already (a
// link to a directory too) accepted, and a file in the way named as the
// path that is not a directory, whether it is the last element or one above.
TEST(MakeDirs, MakesParentsWithModeAndAcceptsExisting) {
  testutil::TempDir dir;
  const std::string deep = dir.Join("a/b/c/");
  ASSERT_FALSE(MakeDirs(deep, 0700));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/b/c")), 0700u);
  EXPECT_FALSE(MakeDirs(deep, 0700));
  EXPECT_FALSE(MakeDirs(dir.path(), 0700));

  ASSERT_EQ(::symlink(dir.Join("a").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_FALSE(MakeDirs(dir.Join("link/b/d"), 0700));
  EXPECT_EQ(ModeOf(dir.Join("a/b/d")), 0700u);

  dir.Write("file", "x");
  for (const char* below : {"", "/sub", "/sub/deeper/"}) {
    base::Error err = MakeDirs(dir.Join("file") + below, 0700);
    ASSERT_TRUE(err) << below;
    EXPECT_EQ(err.Message(), "mkdir " + dir.Join("file") + ": Not a directory") << below;
    EXPECT_EQ(ErrnoOf(err), ENOTDIR);
  }
}

// A relative path is walked up to its first element, never past it.
TEST(MakeDirs, RelativePathsStopAtTheirFirstElement) {
  testutil::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto back = base::ScopeExit([&] { (void)::chdir(old); });
  EXPECT_FALSE(MakeDirs("one", 0700));
  EXPECT_FALSE(MakeDirs("rel//sub/", 0700));
  EXPECT_EQ(ModeOf(dir.Join("one")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("rel/sub")), 0700u);
  dir.Write("file", "x");
  base::Error err = MakeDirs("file/sub/", 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir file: Not a directory");
}

TEST(MakeDirs, TheUmaskTakesItsShare) {
  testutil::TempDir dir;
  mode_t old = ::umask(0027);
  base::Error err = MakeDirs(dir.Join("x/y"), 0777);
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ModeOf(dir.Join("x")), 0750u);
  EXPECT_EQ(ModeOf(dir.Join("x/y")), 0750u);
}

// Temporary names: the prefix and at most kTempDigits digits, a new name
// every time.
TEST(CreateTemp, NamesArePrefixAndNewDigits) {
  testutil::TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto f = CreateTemp(dir.path(), "hosts.yml.tmp-");
    ASSERT_TRUE(f.ok()) << f.error().Message();
    std::string name = f->Path().substr(dir.path().size() + 1);
    ASSERT_TRUE(name.starts_with("hosts.yml.tmp-")) << name;
    std::string digits = name.substr(14);
    EXPECT_FALSE(digits.empty());
    EXPECT_LE(digits.size(), kTempDigits);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_TRUE(names.insert(name).second);
    EXPECT_EQ(ModeOf(f->Path()), 0600u);
  }
}

// A download's part file: the prefix, 12 hex digits and the suffix, a new
// name every time, and the mode it asks for less the umask, so that the
// umask decides who else may read the user's file. The program's own
// temporary files stay 0600 whatever the umask.
TEST(CreateTemp, HexNamesWithASuffixAndTheUmasksMode) {
  testutil::TempDir dir;
  struct Case {
    mode_t umask;
    TempOptions options;
    std::string alphabet;
    std::size_t digits;  // at most
    mode_t want;
  } cases[] = {
      {0022, {.suffix = ".part", .hex = true, .mode = 0666}, "0123456789abcdef", 12, 0644},
      {0077, {.suffix = ".part", .hex = true, .mode = 0666}, "0123456789abcdef", 12, 0600},
      {0000, {}, "0123456789", kTempDigits, 0600},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      mode_t old = ::umask(c.umask);
      auto f = CreateTemp(dir.path() + "/", ".a.tgz.", c.options);
      ::umask(old);
      ASSERT_TRUE(f.ok()) << f.error().Message();
      const std::string name = f->Path().substr(dir.path().size() + 1);
      ASSERT_TRUE(name.starts_with(".a.tgz.")) << f->Path();
      ASSERT_TRUE(name.ends_with(c.options.suffix)) << name;
      const std::string random = name.substr(7, name.size() - 7 - c.options.suffix.size());
      if (c.options.hex) {
        EXPECT_EQ(random.size(), c.digits) << name;
      }
      EXPECT_FALSE(random.empty()) << name;
      EXPECT_LE(random.size(), c.digits) << name;
      EXPECT_EQ(random.find_first_not_of(c.alphabet), std::string::npos) << name;
      EXPECT_TRUE(names.insert(name).second) << name;
      EXPECT_EQ(ModeOf(f->Path()), c.want) << name;
    }
  }
}

// A temporary directory has exactly the mode asked for, whatever the umask
// takes: also 0700 under a umask that takes the owner's own bits.
TEST(MakeTempDirIn, TheModeIsExactWhateverTheUmask) {
  testutil::TempDir dir;
  for (mode_t umask : {0077, 0022, 0277, 0000}) {
    for (mode_t mode : {0700, 0755, 0750}) {
      mode_t old = ::umask(umask);
      auto made = MakeTempDirIn(dir.path(), "staging-", mode);
      ::umask(old);
      ASSERT_TRUE(made.ok()) << made.error().Message();
      EXPECT_TRUE(made->starts_with(dir.Join("staging-"))) << *made;
      EXPECT_EQ(ModeOf(*made), mode) << std::oct << "umask " << umask << ", mode " << mode;
    }
  }
}

// The system's temporary directory is $TMPDIR, else /tmp (unset or empty).
TEST(MakeTempDir, MakesItsDirectoryInTMPDIRElseTmp) {
  testutil::TempDir dir;
  const std::optional<std::string> old = LookupEnv("TMPDIR");
  auto restore = base::ScopeExit([&] {
    if (old) {
      ::setenv("TMPDIR", old->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  });
  ASSERT_EQ(::setenv("TMPDIR", dir.path().c_str(), 1), 0);
  EXPECT_EQ(TempDir(), dir.path());
  auto made = MakeTempDir("tav-test-");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(made->starts_with(dir.Join("tav-test-"))) << *made;
  EXPECT_EQ(ModeOf(*made), 0700u);
  ASSERT_EQ(::setenv("TMPDIR", "", 1), 0);
  EXPECT_EQ(TempDir(), "/tmp");
  ASSERT_EQ(::unsetenv("TMPDIR"), 0);
  EXPECT_EQ(TempDir(), "/tmp");
}

// The descriptors of this process that name path.
std::vector<int> DescriptorsOf(const std::string& path) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) fds.push_back(std::stoi(entry.path().filename()));
  }
  return fds;
}

// Runs fn on a thread of its own on which the kernel refuses every unlink
// with EPERM; false when this system cannot refuse them so.
bool WithUnlinkRefused(const std::function<void()>& fn) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
#ifdef __NR_unlink
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlink, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  bool refused = false;
  // The filter binds only the thread that installs it, which then ends.
  std::thread([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return;
    refused = true;
    fn();
  }).join();
  return refused;
#else
  (void)fn;
  return false;
#endif
}

// The file of an unlinked temporary has no name from the start; when its
// name cannot be removed, the file is refused with the reason and no
// descriptor of it is left open.
TEST(CreateUnlinkedTemp, LeavesNoNameOrFails) {
  testutil::TempDir dir;
  auto f = CreateUnlinkedTemp(dir.path(), "layer-");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_TRUE(testutil::Entries(dir.path()).empty());
  ASSERT_FALSE(f->Write("blob"));
  auto back = f->ReadBack();
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ((*back)->Size(), 4);

  std::optional<base::Result<File>> refused;
  if (!WithUnlinkRefused([&] { refused = CreateUnlinkedTemp(dir.path(), "layer-"); })) {
    GTEST_SKIP() << "this system cannot refuse an unlink to one thread (seccomp)";
  }
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->ok());
  const std::set<std::string> left = testutil::Entries(dir.path());
  ASSERT_EQ(left.size(), 1u);
  const std::string path = dir.Join(*left.begin());
  EXPECT_TRUE(left.begin()->starts_with("layer-")) << path;
  EXPECT_EQ(refused->error().Message(), "remove " + path + ": Operation not permitted");
  EXPECT_EQ(ErrnoOf(refused->error()), EPERM);
  EXPECT_EQ(DescriptorsOf(path), std::vector<int>{});
}

// What a path is, through a link and of the link itself, and why not: each
// failure is the PathError of its call, with the errno a caller tells a
// missing path by (a file in the way of a directory is ENOTDIR).
TEST(Stat, SaysWhatAPathIsOrWhyNot) {
  testutil::TempDir dir;
  const std::string file = dir.Write("file", "12345");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0750), 0);
  ASSERT_EQ(::symlink(file.c_str(), dir.Join("to-file").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("sub").c_str(), dir.Join("to-sub").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("gone").c_str(), dir.Join("dangling").c_str()), 0);
  struct Case {
    std::string name;
    bool follow;
    int err;  // 0: found
    bool regular, is_dir, link;
    int64_t size;
    mode_t perm;
  };
  const std::vector<Case> cases = {
      {"file", true, 0, true, false, false, 5, 0640},
      {"file", false, 0, true, false, false, 5, 0640},
      {"sub", true, 0, false, true, false, -1, 0750},
      {"to-file", true, 0, true, false, false, 5, 0640},
      {"to-file", false, 0, false, false, true, -1, 0777},
      {"to-sub", true, 0, false, true, false, -1, 0750},
      {"to-sub", false, 0, false, false, true, -1, 0777},
      {"dangling", true, ENOENT, false, false, false, 0, 0},
      {"dangling", false, 0, false, false, true, -1, 0777},
      {"missing", true, ENOENT, false, false, false, 0, 0},
      {"missing", false, ENOENT, false, false, false, 0, 0},
      {"file/below", true, ENOTDIR, false, false, false, 0, 0},
      {"file/below", false, ENOTDIR, false, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Join(c.name);
    const std::string what = c.name + (c.follow ? " (stat)" : " (lstat)");
    auto info = c.follow ? Stat(path) : Lstat(path);
    if (c.err != 0) {
      ASSERT_FALSE(info.ok()) << what;
      EXPECT_EQ(ErrnoOf(info.error()), c.err) << what;
      EXPECT_EQ(info.error().Message(), (c.follow ? "stat " : "lstat ") + path + ": " + std::strerror(c.err)) << what;
      continue;
    }
    ASSERT_TRUE(info.ok()) << what << ": " << info.error().Message();
    EXPECT_EQ(info->IsRegular(), c.regular) << what;
    EXPECT_EQ(info->IsDir(), c.is_dir) << what;
    EXPECT_EQ(info->IsSymlink(), c.link) << what;
    if (c.size >= 0) {
      EXPECT_EQ(info->Size, c.size) << what;
    }
    EXPECT_EQ(info->Perm(), c.perm) << what;
  }
}

// The identity stat gives tells a replaced file from one written in place:
// a rename over the path gives another inode.
TEST(Stat, ARenameOverThePathGivesAnotherInode) {
  testutil::TempDir dir;
  const std::string path = dir.Write("hosts.yml", "a: 1\n");
  auto before = Stat(path);
  ASSERT_TRUE(before.ok());
  const std::string next = dir.Write("next", "a: 2\n");
  ASSERT_FALSE(Rename(next, path));
  auto after = Stat(path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Dev, before->Dev);
  EXPECT_NE(after->Ino, before->Ino);
}

// Every link on the way resolved to an absolute path; a path that is not
// there fails as its lstat does.
TEST(EvalSymlinks, ResolvesEveryLinkOrFailsAsLstat) {
  testutil::TempDir dir;
  auto real_dir = EvalSymlinks(dir.path());
  ASSERT_TRUE(real_dir.ok()) << real_dir.error().Message();
  dir.Write("a/b/.npmrc", "x");
  ASSERT_EQ(::symlink(dir.Join("a/b").c_str(), dir.Join("hop").c_str()), 0);
  ASSERT_EQ(::symlink("hop/.npmrc", dir.Join("rc").c_str()), 0);
  struct Case {
    std::string name, want;
  };
  for (const Case& c :
       std::vector<Case>{{"rc", "/a/b/.npmrc"}, {"hop/./.npmrc", "/a/b/.npmrc"}, {"a/b/../b", "/a/b"}}) {
    auto got = EvalSymlinks(dir.Join(c.name));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, *real_dir + c.want) << c.name;
  }
  auto missing = EvalSymlinks(dir.Join("hop/missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "lstat " + dir.Join("hop/missing") + ": No such file or directory");
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

// A new file whole: the bytes, the mode exactly or less the umask, and
// never over anything that is there (a link included).
TEST(WriteNewFile, WritesOnlyANewFileWithItsMode) {
  testutil::TempDir dir;
  struct Case {
    NewMode how;
    mode_t mode, umask, want;
  };
  const std::vector<Case> cases = {
      {NewMode::kUmask, 0666, 0022, 0644},
      {NewMode::kUmask, 0666, 0077, 0600},
      {NewMode::kExact, 0600, 0277, 0600},
      {NewMode::kExact, 0644, 0077, 0644},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir.Join("f" + std::to_string(i++));
    mode_t old = ::umask(c.umask);
    base::Error err = WriteNewFile(path, "{\"imageLayoutVersion\":\"1.0.0\"}\n", c.mode, c.how);
    ::umask(old);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testutil::ReadFile(path), "{\"imageLayoutVersion\":\"1.0.0\"}\n") << path;
    EXPECT_EQ(ModeOf(path), c.want) << path;
  }
  const std::string there = dir.Write("there", "old");
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), dir.Join("link").c_str()), 0);
  for (const std::string& path : {there, dir.Join("link")}) {
    base::Error err = WriteNewFile(path, "new", 0600, NewMode::kExact);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Message(), "open " + path + ": File exists");
  }
  EXPECT_EQ(testutil::ReadFile(there), "old");
  EXPECT_FALSE(Exists(dir.Join("elsewhere")));
  base::Error missing = WriteNewFile(dir.Join("no/such/dir/x"), "x", 0600, NewMode::kExact);
  EXPECT_EQ(ErrnoOf(missing), ENOENT);
}

}  // namespace
}  // namespace tav::platform
