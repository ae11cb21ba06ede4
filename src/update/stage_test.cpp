#include "update/stage.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "testutil/tempdir.h"
#include "update/fakes_test.h"

namespace tav::update {
namespace {

using testing::Entry;
using ::testing::HasSubstr;
using testing::MakeArchive;
using ::testing::Not;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string StagedPath(const std::string& dir, const std::string& name) {
  return dir + "/." + name + ".new." + std::to_string(::getpid());
}

TEST(SafeEntry, NamesThatStayInside) {
  for (const char* n : {"tav", "./tav", "a/b", "..x", "x..", "a/..b/c"}) EXPECT_TRUE(SafeEntry(n)) << n;
  for (const char* n : {"../x", "a/../../x", "/etc/x", "C:x", "\\x", "a\\..\\x", ".."}) {
    EXPECT_FALSE(SafeEntry(n)) << n;
  }
}

class StageTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string Archive(const std::vector<Entry>& entries) {
    std::string path = tmp_.Join("tavrin-cli_9.9.9_linux_amd64" + GetParam());
    MakeArchive(path, entries);
    return path;
  }
  testutil::TempDir tmp_;
};

TEST_P(StageTest, BothProgramsAreStagedExecutable) {
  auto archive = Archive(
      {{"README.md", "hi"}, {"./docker-credential-tavrin", "helper"}, {"docs/", "", AE_IFDIR}, {"tav", "program"}});
  Staged s = Stage(base::Context(), archive, tmp_.path(), "linux");
  ASSERT_FALSE(s.Err) << s.Err.Message();
  ASSERT_EQ(s.Paths.size(), 2u);
  EXPECT_EQ(s.Paths[1], StagedPath(tmp_.path(), "tav"));
  EXPECT_EQ(Read(s.Paths[0]), "helper");
  EXPECT_EQ(Read(s.Paths[1]), "program");
  struct stat st;
  ASSERT_EQ(::stat(s.Paths[1].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_P(StageTest, RefusesWhatCouldWriteElsewhereOrIsMissing) {
  const std::string file = "tavrin-cli_9.9.9_linux_amd64" + GetParam();
  struct Case {
    std::vector<Entry> entries;
    std::string want;
    bool verification;
  };
  for (const auto& c : std::vector<Case>{
           {{{"tav", "p"}, {"docker-credential-tavrin", "h"}, {"../evil", "x"}},
            file + " has an unsafe path \"../evil\"; nothing was installed",
            true},
           {{{"/etc/cron.d/x", "x"}}, file + " has an unsafe path \"/etc/cron.d/x\"; nothing was installed", true},
           {{{"tav", "", AE_IFLNK}}, "tav in " + file + " is not a regular file; nothing was installed", true},
           {{{"bin/tav", "p"}, {"bin/docker-credential-tavrin", "h"}},
            file + " does not contain docker-credential-tavrin",
            false},
           {{{"docker-credential-tavrin", "h"}}, file + " does not contain tav", false},
       }) {
    Staged s = Stage(base::Context(), Archive(c.entries), tmp_.path(), "linux");
    ASSERT_TRUE(s.Err) << c.want;
    EXPECT_EQ(s.Err.Message(), c.want);
    EXPECT_EQ(base::IsKind<VerificationError>(s.Err), c.verification) << c.want;
    for (const auto& p : s.Paths) ::unlink(p.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StageTest, ::testing::Values(".tar.gz", ".zip"),
                         [](const auto& info) { return info.param == ".zip" ? "zip" : "targz"; });

TEST(Stage, ADeclaredSizeOverTheCapIsRefusedUnread) {
  testutil::TempDir tmp;
  // A tar header may declare any size; the data is never read.
  std::string path = tmp.Join("a.tar.gz");
  {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, "tav");
    archive_entry_set_filetype(ae, AE_IFREG);
    archive_entry_set_size(ae, kEntryCap + 1);
    archive_write_header(a, ae);
    archive_entry_free(ae);
    // Closing without the data leaves a truncated archive: never read.
    archive_write_free(a);
  }
  Staged s = Stage(base::Context(), path, tmp.path(), "linux");
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(s.Err.Message(), "tav in a.tar.gz is larger than 268435456 bytes");
}

TEST(Stage, UnreadableArchives) {
  testutil::TempDir tmp;
  std::ofstream(tmp.Join("x.tar.gz")) << "not gzip at all";
  std::ofstream(tmp.Join("x.zip")) << "not zip at all";
  for (const char* name : {"x.tar.gz", "x.zip"}) {
    Staged s = Stage(base::Context(), tmp.Join(name), tmp.path(), "linux");
    ASSERT_TRUE(s.Err) << name;
    std::string prefix = std::string(name) + " is not a readable archive: ";
    EXPECT_EQ(s.Err.Message().rfind(prefix, 0), 0u) << s.Err.Message();
    EXPECT_THAT(s.Err.Message().substr(prefix.size()), Not(HasSubstr(name))) << s.Err.Message();
  }
}

TEST(Stage, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  testutil::TempDir tmp;
  // A FIFO under an archive's name: opening it to read would wait for a
  // writer that never comes.
  std::string fifo = tmp.Join("tavrin-cli_9.9.9_linux_amd64.tar.gz");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Staged s = Stage(base::Context(), fifo, tmp.path(), "linux");
  ASSERT_TRUE(s.Err);
  EXPECT_THAT(s.Err.Message(), HasSubstr("not a regular file"));
  for (const auto& p : s.Paths) EXPECT_FALSE(std::ifstream(p).good()) << p;
}

TEST(Stage, ACancelledUpdateStagesNothing) {
  testutil::TempDir tmp;
  std::string path = tmp.Join("a.tar.gz");
  MakeArchive(path, {{"docker-credential-tavrin", "helper"}, {"tav", "program"}});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  Staged s = Stage(ctx, path, tmp.path(), "linux");
  ASSERT_TRUE(s.Err);
  EXPECT_TRUE(base::Is(s.Err, base::ErrCanceled)) << s.Err.Message();
  for (const auto& p : s.Paths) EXPECT_FALSE(std::ifstream(p).good()) << p;
}

TEST(Replace, RenamesOverTheTargetAndRestoresOnFailure) {
  testutil::TempDir tmp;
  std::ofstream(tmp.Join("new")) << "new";
  std::ofstream(tmp.Join("tav")) << "old";
  ASSERT_FALSE(Replace(tmp.Join("new"), tmp.Join("tav"), false));
  EXPECT_EQ(Read(tmp.Join("tav")), "new");

  // The moved-aside form: the old file stays as tav.old, an older one goes.
  std::ofstream(tmp.Join("new2")) << "newer";
  std::ofstream(tmp.Join("tav.old")) << "stale";
  ASSERT_FALSE(Replace(tmp.Join("new2"), tmp.Join("tav"), true));
  EXPECT_EQ(Read(tmp.Join("tav")), "newer");
  EXPECT_EQ(Read(tmp.Join("tav.old")), "new");

  // A failed rename puts the target back under its name.
  base::Error err = Replace(tmp.Join("missing"), tmp.Join("tav"), true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("replacing " + tmp.Join("tav") + ": "));
  EXPECT_EQ(Read(tmp.Join("tav")), "newer");
}

TEST(CheckWritable, LeavesNothingBehind) {
  testutil::TempDir tmp;
  EXPECT_FALSE(CheckWritable(tmp.path()));
  EXPECT_EQ(::rmdir(tmp.path().c_str()), 0);  // empty again
  ASSERT_FALSE(platform::MakeDirs(tmp.path(), 0700));
  base::Error err = CheckWritable(tmp.Join("no/such/dir"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(" is not writable ("));
  EXPECT_THAT(err.Message(), HasSubstr("install it again with install.sh --dir"));
}

}  // namespace
}  // namespace tav::update
