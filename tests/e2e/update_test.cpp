// tav update against a release channel on the loopback: a real archive that
// holds a second build of tav is installed over a copy of the tav under
// test while that copy runs; tampered releases leave everything untouched.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httptest/server.h"
#include "testutil/background.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The version of the second build, fixed when the tests are built; every release file name derives
// from it.
const std::string kNew = TAV_TEST_RELEASE_VERSION;
const std::string kArchive = "tavrin-cli_" + kNew + "_linux_amd64.tar.gz";
const std::string kSums = "tavrin-cli_" + kNew + "_checksums.txt";

// A replaced file gets a new inode, so an unchanged inode shows the old file is still in place. If
// stat fails, the zeroed st gives 0.
ino_t Inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    // bin and stage are removed first because ATamperedReleaseInstallsNothing calls SetUp again
    // within one test to reset everything.
    fs::remove_all(t_.Join("bin"));
    fs::remove_all(t_.Join("stage"));
    bin_ = t_.Join("bin");
    fs::create_directories(bin_);
    // tav updates a copy in bin_, so the build's own binary is never replaced.
    fs::copy_file(testutil::TavPath(), bin_ + "/tav");
    t_.Write("bin/docker-credential-tavrin", "#!/bin/sh\necho old helper\n");
    ::chmod((bin_ + "/docker-credential-tavrin").c_str(), 0755);
    old_tav_ = testutil::ReadFile(bin_ + "/tav");
    // The inode and bytes of the copy are recorded for ExpectUntouched.
    old_inode_ = Inode(bin_ + "/tav");
    // The release: the second build and a new helper, packed with tar.
    fs::create_directories(t_.Join("stage"));
    fs::copy_file(testutil::BinaryDir() + "/tests/e2e/tav-release", t_.Join("stage/tav"));
    t_.Write("stage/docker-credential-tavrin", "#!/bin/sh\necho new helper\n");
    ::chmod(t_.Join("stage/docker-credential-tavrin").c_str(), 0755);
    Pack({"tav", "docker-credential-tavrin"});
    // The index points at the archive, and the signature bundle is a placeholder "{}".
    srv_.On("/latest.json", httptest::Reply::Text(Latest(kArchive)));
    srv_.On("/" + kSums + ".sigstore.json", httptest::Reply::Text("{}"));
  }

  // Packs the stage into the archive and publishes it with its checksum.
  // The usual release (both programs, as SetUp stages them) is packed once
  // per process: a sanitizer build of tav is over 100 MB.
  void Pack(const std::vector<std::string>& entries, const std::string& sum_override = "") {
    struct Packed {
      std::string archive, digest;
    };
    // Caches the usual archive and its digest for the whole process. A sum_override still applies
    // to a cached archive, because the digest is chosen after the cache lookup.
    static std::optional<Packed> usual;
    const bool is_usual = entries == std::vector<std::string>{"tav", "docker-credential-tavrin"};
    Packed packed;
    if (is_usual && usual) {
      packed = *usual;
    } else {
      // --absolute-names keeps member names such as "../x" as given rather than stripped. gzip -1
      // is the fastest level and -C makes names relative to stage.
      std::vector<std::string> argv = {"/bin/tar",      "--absolute-names", "--use-compress-program=gzip -1",
                                       "-cf",           t_.Join(kArchive),  "-C",
                                       t_.Join("stage")};
      argv.insert(argv.end(), entries.begin(), entries.end());
      auto tar = testutil::Run({.argv = argv});
      ASSERT_EQ(tar.exit_code, 0) << tar.err;
      auto sum = testutil::Run({.argv = {"/usr/bin/sha256sum", t_.Join(kArchive)}});
      ASSERT_EQ(sum.exit_code, 0) << sum.err;
      // The first 64 characters of sha256sum's output are the hex digest.
      packed = {testutil::ReadFile(t_.Join(kArchive)), sum.out.substr(0, 64)};
      if (is_usual) usual = packed;
    }
    std::string digest = sum_override.empty() ? packed.digest : sum_override;
    srv_.On("/" + kArchive, httptest::Reply::Text(packed.archive));
    // checksums.txt in sha256sum's own format: "<digest>  <archive name>".
    srv_.On("/" + kSums, httptest::Reply::Text(digest + "  " + kArchive + "\n"));
  }

  // The release index. archive_url is relative to the channel in most tests, but a test can make
  // it absolute.
  std::string Latest(const std::string& archive_url) const {
    return nlohmann::json{{"schemaVersion", 1},
                          {"version", kNew},
                          {"checksums", {{"url", kSums}, {"signature", kSums + ".sigstore.json"}}},
                          {"platforms", {{"linux_amd64", {{"url", archive_url}, {"format", "tar.gz"}}}}}}
        .dump();
  }

  testutil::RunResult Tav(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    // The config directory and HOME live in the temporary directory, the channel is srv_, the
    // notice is off, and PATH comes from path_, so the test decides whether cosign can be found.
    std::map<std::string, std::string> env = {{"HOME", t_.path()},
                                              {"TAVRIN_CONFIG_DIR", t_.Join("cfg")},
                                              {"TAVRIN_UPDATE_URL", srv_.URL()},
                                              {"TAVRIN_NO_UPDATE_NOTICE", "1"},
                                              {"PATH", path_}};
    for (auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), bin_ + "/tav");
    return testutil::Run({.argv = args, .env = env, .timeout = std::chrono::seconds(120)});
  }

  // A stand-in cosign that records its arguments and exits with code.
  void FakeCosign(int code) {
    // The script writes its arguments to cosign.args, prints "cosign-output" and exits with code.
    // fakebin goes first on PATH, so tav runs this script as cosign.
    t_.Write("fakebin/cosign", "#!/bin/sh\necho \"$@\" > " + t_.Join("cosign.args") + "\necho cosign-output\nexit " +
                                   std::to_string(code) + "\n");
    ::chmod(t_.Join("fakebin/cosign").c_str(), 0755);
    path_ = t_.Join("fakebin") + ":/usr/bin:/bin";
  }

  // Nothing changed: same inode and bytes for tav, the old helper, and no ".new." staging file in
  // bin_.
  void ExpectUntouched() {
    EXPECT_EQ(Inode(bin_ + "/tav"), old_inode_);
    EXPECT_TRUE(testutil::ReadFile(bin_ + "/tav") == old_tav_);
    EXPECT_EQ(testutil::ReadFile(bin_ + "/docker-credential-tavrin"), "#!/bin/sh\necho old helper\n");
    for (const auto& e : fs::directory_iterator(bin_)) {
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".new."))) << "a staged file was left";
    }
  }

  testutil::TempDir t_;
  httptest::Server srv_;
  httptest::Server other_;  // another origin
  std::string bin_;
  std::string old_tav_;
  ino_t old_inode_ = 0;
  // This PATH has no fakebin, and the first test expects tav to report cosign as not installed.
  std::string path_ = "/usr/bin:/bin";
};

TEST_F(Update, InstallsTheLatestReleaseOverTheRunningProgram) {
  // bin_/tav runs the update itself, so the running program is the one being replaced.
  auto r = Tav({"update", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Progress and warnings go to stderr, and the JSON result goes to stdout.
  EXPECT_THAT(r.err, HasSubstr(" to " + kNew + " (linux/amd64) in " + bin_ + "\n"));
  EXPECT_THAT(r.err, HasSubstr("Warning: cosign is not installed: the signature of checksums.txt was NOT verified.\n"));
  auto result = nlohmann::json::parse(r.out);
  EXPECT_EQ(result["version"], kNew);
  EXPECT_EQ(result["dir"], bin_);
  EXPECT_EQ(result["checksum"], "verified (sha256, " + kArchive + ")");
  EXPECT_EQ(result["signature"], "not verified (cosign is not installed)");

  // The installed program now reports the new version, so the second build really is in place.
  auto v = testutil::Run({.argv = {bin_ + "/tav", "version", "--output", "json"}, .env = {{"HOME", t_.path()}}});
  EXPECT_EQ(nlohmann::json::parse(v.out)["version"], kNew);
  EXPECT_EQ(testutil::ReadFile(bin_ + "/docker-credential-tavrin"), "#!/bin/sh\necho new helper\n");
  for (const auto& e : fs::directory_iterator(bin_)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".new.")));
  }
}

TEST_F(Update, CheckOnlyReports) {
  auto r = Tav({"update", "--check", "--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto check = nlohmann::json::parse(r.out);
  EXPECT_EQ(check["latest"], kNew);
  EXPECT_EQ(check["updateAvailable"], true);
  EXPECT_EQ(check["installedBy"], "archive");
  EXPECT_EQ(check["command"], "tav update");
  // A pin is not looked up in the index, and is not newer.
  auto pinned = Tav({"update", "--check", "--version", "v0.0.1", "--output", "json"});
  ASSERT_EQ(pinned.exit_code, 0) << pinned.err;
  EXPECT_EQ(nlohmann::json::parse(pinned.out)["updateAvailable"], false);
  ExpectUntouched();
}

TEST_F(Update, ATamperedReleaseInstallsNothing) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  // Each case tampers with one part of the release. After each case SetUp rebuilds the release, so
  // the cases do not affect each other.
  for (const auto& c : std::vector<Case>{
           {"checksum",
            [&] {
              // checksums.txt gets a made-up sha256 that differs from the archive's real one.
              Pack({"tav", "docker-credential-tavrin"}, std::string(64, '0'));
            },
            "does not match checksums.txt (expected " + std::string(64, '0')},
           {"unsafe entry",
            [&] {
              // x lies one level above stage, so tar can store it under the name "../x".
              t_.Write("x", "x");
              Pack({"tav", "docker-credential-tavrin", "../x"});
            },
            kArchive + " has an unsafe path \"../x\"; nothing was installed"},
           {"missing helper", [&] { Pack({"tav"}); }, kArchive + " does not contain docker-credential-tavrin"},
           {"archive on another host",
            [&] { srv_.On("/latest.json", httptest::Reply::Text(Latest("http://127.0.0.2:1/" + kArchive))); },
            "latest.json points to http://127.0.0.2:1/" + kArchive},
           {"index redirected away",
            [&] {
              other_.On("/latest.json", httptest::Reply::Text(Latest(kArchive)));
              srv_.On("/latest.json", httptest::Reply::Redirect(302, other_.URL() + "/latest.json"));
            },
            "not on the release channel's origin"},
           {"html index", [&] { srv_.On("/latest.json", httptest::Reply::Text("<html>")); },
            "latest.json is not valid JSON"},
       }) {
    c.setup();
    auto r = Tav({"update"});
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want)) << c.name;
    ExpectUntouched();
    // SetUp also resets bin_, old_tav_ and old_inode_, as well as the served files.
    SetUp();  // a fresh release for the next case
  }
}

TEST_F(Update, TheSignatureIsCheckedWithCosign) {
  FakeCosign(0);
  auto ok = Tav({"update", "--require-signature"}, {{"TAVRIN_UPDATE_COSIGN_KEY", "test.pub"}});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("verified (cosign, test key test.pub)"));
  EXPECT_THAT(testutil::ReadFile(t_.Join("cosign.args")), HasSubstr("verify-blob --bundle "));
  // These arguments show that a test key was passed and the transparency log lookup was skipped.
  EXPECT_THAT(testutil::ReadFile(t_.Join("cosign.args")), HasSubstr(" --key test.pub --insecure-ignore-tlog "));
}

TEST_F(Update, ABadSignatureInstallsNothing) {
  FakeCosign(1);
  // With cosign on PATH and failing, a plain update fails too, without --require-signature.
  auto r = Tav({"update"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("cosign-output\n"));
  EXPECT_THAT(r.err, HasSubstr("the signature of checksums.txt is not valid for "));
  ExpectUntouched();
}

TEST_F(Update, AReadOnlyInstallDirectoryIsRefusedBeforeTheDownload) {
  // The install directory becomes a read-only bind mount inside a mount
  // namespace of the run's own (tests run as root, so permissions alone
  // would not stop the write).
  std::string script = "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && exec \"$0/tav\" update";
  auto r = testutil::Run({.argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, bin_},
                          .env = {{"HOME", t_.path()},
                                  {"TAVRIN_CONFIG_DIR", t_.Join("cfg")},
                                  {"TAVRIN_UPDATE_URL", srv_.URL()},
                                  {"TAVRIN_NO_UPDATE_NOTICE", "1"},
                                  {"PATH", path_}}});
  // These messages mean the namespace or the mount could not be made, so the test cannot run here.
  if (r.err.find("unshare failed") != std::string::npos || r.err.find("mount:") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << r.err;
  }
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(bin_ + " is not writable ("));
  EXPECT_THAT(r.err,
              HasSubstr("); run tav update as the user that installed tav, or install it again with install.sh --dir"));
  // No request for the archive, so the check came before any download.
  for (const auto& req : srv_.Requests()) EXPECT_NE(req.Path(), "/" + kArchive) << "downloaded anyway";
  ExpectUntouched();
}

// Closing the terminal in the middle of the download cancels like Ctrl-C:
// the temporary directory goes and nothing is installed.
TEST_F(Update, AHangUpRemovesTheTemporaryDirectory) {
  std::string tmp = t_.Join("tmp");
  fs::create_directories(tmp);
  // The archive stalls after 100000 of its 1 MiB until Release.
  srv_.On("/" + kArchive, httptest::Reply::StallBody(std::string(1 << 20, 'z'), 100000));
  std::vector<std::string> argv = {bin_ + "/tav", "update"};
  std::map<std::string, std::string> env = {{"HOME", t_.path()},
                                            {"TAVRIN_CONFIG_DIR", t_.Join("cfg")},
                                            {"TAVRIN_UPDATE_URL", srv_.URL()},
                                            {"TAVRIN_NO_UPDATE_NOTICE", "1"},
                                            {"PATH", path_},
                                            {"TMPDIR", tmp}};
  testutil::Background tav;
  ASSERT_EQ(tav.Start({.argv = argv, .env = env, .inherit_env = false, .log = t_.Join("tav.log")}), "");
  srv_.WaitStalled(1);
  // What came before the stall lies in the temporary directory; nothing
  // else tells that tav has written it, so the directory is watched.
  bool written = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !written && std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
    std::error_code ec;
    // Error codes are used throughout because tav may create or delete entries while the tree is
    // walked.
    for (auto it = fs::recursive_directory_iterator(tmp, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code size_ec;
      written |= it->is_regular_file(size_ec) && fs::file_size(it->path(), size_ec) == 100000;
    }
  }
  EXPECT_TRUE(written) << tav.Log();
  // SIGHUP is what the process receives when the terminal closes.
  tav.Signal(SIGHUP);
  testutil::BackgroundExit exit = tav.Wait();
  // The stalled reply is released only after tav has exited, so the archive can never be
  // completed.
  srv_.Release();
  EXPECT_GT(exit.code, 0) << tav.Log();
  // tmp is empty, so the temporary directory and everything in it are gone.
  EXPECT_TRUE(fs::is_empty(tmp)) << tav.Log();
  ExpectUntouched();
}

TEST_F(Update, RefusalsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"update", "--version", "V1.2.3"}, {}, 2, "--version \"V1.2.3\" is not a version like 1.2.3"},
           {{"update", "--version", "  "}, {}, 2, "--version \"  \" is not a version like 1.2.3"},
           {{"update", "--version", "1.2"}, {}, 2, "--version \"1.2\" is not a version like 1.2.3"},
           {{"update"},
            {{"TAVRIN_UPDATE_URL", "http://example.com"}},
            2,
            "TAVRIN_UPDATE_URL must be https, or http on the loopback (got \"http://example.com\")"},
           {{"update"}, {{"TAVRIN_INSTALL_METHOD", "docker"}}, 2, "tav was installed by the Docker image ("},
       }) {
    auto r = Tav(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.code) << c.want << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
  ExpectUntouched();
}

}  // namespace
}  // namespace tav
