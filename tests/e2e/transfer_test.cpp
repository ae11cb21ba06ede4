// tav push npm and tav download npm against a real npm registry (verdaccio
// behind a recording forwarder), checked with the real npm client, and the
// transfer faults from a recording server under the test's control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "testutil/archives.h"
#include "testutil/background.h"
#include "testutil/digest.h"
#include "testutil/peer.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

using ::testing::HasSubstr;

std::string SRI512(const std::string& data) { return "sha512-" + peers::Base64(testutil::Digest("sha512", data)); }

// The permission bits of path.
mode_t Mode(const std::string& path) {
  // The zero-initialised stat keeps every field defined, whatever lstat leaves behind.
  struct stat st {};
  // lstat reports a symlink's own bits and does not follow it. On failure it returns 07777, which
  // no expected value of the form 0666 or 0777 less a umask can equal, so a missing file always
  // fails the comparison.
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// argv run under the umask mask.
std::vector<std::string> Umasked(mode_t mask, const std::vector<std::string>& argv) {
  char text[8];
  // Formats the mask as three octal digits: 022 becomes "022" and 077 becomes "077". The buffer
  // has room for these and the terminating NUL.
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mask));
  // The shell sets the umask and then execs the real command. "sh" fills $0 so that "$@" is argv
  // unchanged: {"tav","download"} runs as exec tav download under the given umask.
  std::vector<std::string> out = {"/bin/sh", "-c", std::string("umask ") + text + " && exec \"$@\"", "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Lists the names in dir, sorted so that tests can compare whole listings. A missing directory
// gives an empty list rather than an iterator error, which lets tests assert that nothing was
// created.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs tav and the real npm client against a verdaccio registry started for each test. The
// registry's recorded requests let tests check exactly what was sent.
class NpmTransfer : public e2e::PanelTest {
 protected:
  void SetUp() override {
    // The repository "web" of type NPM must exist before the registry is set up. Its path on
    // verdaccio depends on the edition: the cloud edition prefixes the owner.
    StartWithRepo("web", "NPM");
    peers::ClientEnv(home_.path(), extra_env_);
    npm_ = peers::Which("npm");
    // Both tools are needed for every test in this suite; TAV_PEER_MISSING reports the missing one
    // with the install hint.
    if (npm_.empty() || peers::VerdaccioPath().empty()) {
      TAV_PEER_MISSING() << "npm or verdaccio is missing; run scripts/install-deps.sh --test";
    }
    // verdaccio serves under the same path prefix that Repo() builds, so tav and npm address the
    // same packages.
    ASSERT_TRUE(vd_.Start(home_.Join("vd"), Cloud() ? "/alice/web" : "/web"));
    registry_ = vd_.URL();
    // The repository host takes the token as the Basic password of "tavrin".
    std::string npm_token = vd_.AddUser("tavrin", token_);
    // An empty token means the user was not registered, and npm could not authenticate.
    ASSERT_FALSE(npm_token.empty());
    // Stripping "http:" leaves "//host:port", the form .npmrc uses to scope an _authToken to a
    // registry path.
    std::string host = vd_.URL().substr(std::string("http:").size());
    // npm's default registry becomes the repository, and the token is bound to
    // "//host:port/web/:_authToken=<token>", or to /alice/web/ on the cloud edition.
    home_.Write(".npmrc", "registry=" + Repo() + "/\n" + host + (Cloud() ? "/alice/web/" : "/web/") +
                              ":_authToken=" + npm_token + "\n");
  }

  // The repository's base URL on verdaccio, with the same edition-dependent prefix used in SetUp.
  std::string Repo() const { return vd_.URL() + (Cloud() ? "/alice/web" : "/web"); }
  testutil::RunResult Npm(std::vector<std::string> args, const std::string& cwd) {
    // Puts the npm binary first; each run uses the fixture's environment and is cut off after two
    // minutes.
    args.insert(args.begin(), npm_);
    return testutil::Run({.argv = std::move(args), .env = Env(), .cwd = cwd, .timeout = std::chrono::minutes(2)});
  }
  // A package made by npm pack; the path of its tarball.
  std::string Pack(const std::string& name, const std::string& version, const std::string& extra = "") {
    // Each name and version gets its own source directory, so several packs in one test do not
    // overwrite each other.
    std::string dir = "src-" + name + "-" + version;
    home_.Write(dir + "/package.json",
                "{\"name\":\"" + name + "\",\"version\":\"" + version + "\",\"license\":\"MIT\"" + extra + "}\n");
    home_.Write(dir + "/index.js", "module.exports = \"" + name + "@" + version + "\";\n");
    home_.Write(dir + "/README.md", "# " + name + "\n");
    // npm pack writes <name>-<version>.tgz into --pack-destination, the path returned below. A
    // failed pack is only an EXPECT, so the path is returned even when no file exists.
    auto pack = Npm({"pack", "--pack-destination", home_.path()}, home_.Join(dir));
    EXPECT_EQ(pack.exit_code, 0) << pack.err;
    return home_.Join(name + "-" + version + ".tgz");
  }

  std::string npm_;
  peers::VerdaccioPeer vd_;
};

// Pushes a tarball and then checks it through npm: the published digest, the dist-tag, the
// installed contents and the shape of the single upload. It also checks that a private package is
// refused before any request is sent.
TEST_P(NpmTransfer, PushedTarballInstallsWithItsIntegrity) {
  std::string tgz = Pack("peer-pushed", "1.2.0");
  // The --tag given here must show up for npm as dist-tags.stable below.
  auto push = Tav({"push", "npm", tgz, "--repo", "web", "--tag", "stable", "--output", "json"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  EXPECT_THAT(push.out, HasSubstr("\"name\":\"peer-pushed\""));
  EXPECT_THAT(push.out, HasSubstr("\"version\":\"1.2.0\""));

  auto integrity = Npm({"view", "peer-pushed@1.2.0", "dist.integrity"}, home_.path());
  ASSERT_EQ(integrity.exit_code, 0) << integrity.err;
  // The registry's integrity must be the SHA-512 of the exact tarball file, so the push must not
  // repack or alter any byte.
  EXPECT_EQ(base::TrimSpace(integrity.out), SRI512(testutil::ReadFile(tgz)));
  auto tags = Npm({"view", "peer-pushed", "dist-tags.stable"}, home_.path());
  EXPECT_EQ(base::TrimSpace(tags.out), "1.2.0");

  // A private app project gives npm install a place to put node_modules.
  home_.Write("app/package.json", "{\"name\":\"app\",\"version\":\"0.0.0\",\"private\":true}\n");
  auto install = Npm({"install", "peer-pushed@1.2.0", "--no-audit", "--no-fund"}, home_.Join("app"));
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(home_.Read("app/node_modules/peer-pushed/index.js"), "module.exports = \"peer-pushed@1.2.0\";\n");

  // The upload offered the credential at once, one request with its exact length.
  int puts = 0;
  // Only PUTs are counted. One PUT carrying Basic credentials and a Content-Length equal to its
  // body means tav did not make an anonymous attempt first.
  for (const auto& r : vd_.Requests()) {
    if (r.Method != "PUT") continue;
    ++puts;
    EXPECT_THAT(r.Header("Authorization"), ::testing::StartsWith("Basic "));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));
  }
  EXPECT_EQ(puts, 1);

  // A private package is refused before anything is sent.
  std::string priv = Pack("peer-private", "1.0.0", ",\"private\":true");
  // The request count before the refused push; an equal count afterwards means tav stopped before
  // touching the network.
  std::size_t sent = vd_.Requests().size();
  auto refused = Tav({"push", "npm", priv, "--repo", "web"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, HasSubstr("peer-private@1.0.0 is marked \"private\": true in package.json"));
  EXPECT_EQ(vd_.Requests().size(), sent);
}

// A tarball of several MiB is hashed in blocks while it is unpacked and
// encoded in blocks while it is sent: npm finds the digests of the file it
// was given and installs the same bytes.
TEST_P(NpmTransfer, LargeTarballKeepsItsDigestsAndBytes) {
  // 3 MiB of xorshift output: deterministic, yet gzip barely shrinks it, which the size check
  // after packing relies on.
  std::string blob(3 << 20, '\0');
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (char& c : blob) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Each byte is the top byte of the generator state after one step.
    c = static_cast<char>(x >> 56);
  }
  home_.Write("src-peer-big-1.0.0/blob.bin", blob);
  std::string tgz = Pack("peer-big", "1.0.0");
  // Guards that the tarball really is over 2 MiB, so hashing and encoding have to span many
  // blocks.
  ASSERT_GT(std::filesystem::file_size(tgz), 2u << 20);
  auto push = Tav({"push", "npm", tgz, "--repo", "web"});
  ASSERT_EQ(push.exit_code, 0) << push.err;

  std::string data = testutil::ReadFile(tgz);
  auto integrity = Npm({"view", "peer-big@1.0.0", "dist.integrity"}, home_.path());
  EXPECT_EQ(base::TrimSpace(integrity.out), SRI512(data)) << integrity.err;
  auto shasum = Npm({"view", "peer-big@1.0.0", "dist.shasum"}, home_.path());
  // npm's dist.shasum is the SHA-1 in hex, a second digest tav must get right for the same bytes.
  EXPECT_EQ(base::TrimSpace(shasum.out), testutil::HexDigest("sha1", data)) << shasum.err;

  home_.Write("app/package.json", "{\"name\":\"app\",\"version\":\"0.0.0\",\"private\":true}\n");
  auto install = Npm({"install", "peer-big@1.0.0", "--no-audit", "--no-fund"}, home_.Join("app"));
  ASSERT_EQ(install.exit_code, 0) << install.err;
  // The comparison uses == inside EXPECT_TRUE, so a mismatch does not print two 3 MiB strings.
  EXPECT_TRUE(home_.Read("app/node_modules/peer-big/blob.bin") == blob);
}

// Publishes with npm and downloads with tav. Then checks the bytes, the order in which credentials
// are offered, the --force handling and the message when no credential is available.
TEST_P(NpmTransfer, DownloadGivesTheBytesNpmPublished) {
  std::string src = Pack("peer-dl", "2.0.0");
  std::filesystem::create_directories(home_.Join("packed"));
  // After the rename, src names the tarball inside packed/, and publish and the byte comparisons
  // use that path.
  std::filesystem::rename(src, home_.Join("packed/peer-dl-2.0.0.tgz"));
  src = home_.Join("packed/peer-dl-2.0.0.tgz");
  auto publish = Npm({"publish", src}, home_.path());
  ASSERT_EQ(publish.exit_code, 0) << publish.err;
  // Requests from here on are tav's, so the credential check below skips npm's publish traffic.
  std::size_t before = vd_.Requests().size();

  auto dl = Tav({"download", "npm", "peer-dl", "--repo", "web", "--dir", home_.Join("out")});
  ASSERT_EQ(dl.exit_code, 0) << dl.err;
  // The output names both digests that were checked, sha512 and sha1.
  EXPECT_THAT(dl.out, HasSubstr("sha512,sha1"));
  // npm publish sends the packed file as it is.
  EXPECT_EQ(testutil::ReadFile(home_.Join("out/peer-dl-2.0.0.tgz")), testutil::ReadFile(src));
  // Only the tarball is left in out: no part file or other temporary file remains.
  EXPECT_EQ(Entries(home_.Join("out")), std::vector<std::string>{"peer-dl-2.0.0.tgz"});

  // The private repository: anonymous first, then Basic after the 401, and
  // the tarball with the learned scheme at once.
  auto reqs = vd_.Requests();
  std::vector<std::string> seen;
  // For tav's first three requests, records the method and the first five characters of
  // Authorization, or "-" when there is none. An anonymous GET gives "GET -" and a Basic one gives
  // "GET Basic".
  for (std::size_t i = before; i < reqs.size() && seen.size() < 3; ++i) {
    seen.push_back(reqs[i].Method + " " +
                   (reqs[i].HasHeader("Authorization") ? reqs[i].Header("Authorization").substr(0, 5) : "-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GET -", "GET Basic", "GET Basic"}));

  // An existing file is kept without --force; --force replaces it.
  home_.Write("out/peer-dl-2.0.0.tgz", "old");
  auto kept = Tav({"download", "npm", "peer-dl", "--repo", "web", "--dir", home_.Join("out")});
  // Exit code 2 is the usage-error code used across these tests.
  EXPECT_EQ(kept.exit_code, 2);
  EXPECT_THAT(kept.err, HasSubstr("already exists; pass --force to replace it"));
  EXPECT_EQ(home_.Read("out/peer-dl-2.0.0.tgz"), "old");
  auto forced = Tav({"download", "npm", "peer-dl", "--repo", "web", "--dir", home_.Join("out"), "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(testutil::ReadFile(home_.Join("out/peer-dl-2.0.0.tgz")), testutil::ReadFile(src));

  // Without a credential the 401 is explained.
  token_.clear();
  auto anon = Tav(
      {"download", "npm", "peer-dl", "--repo", "web", "--owner", Cloud() ? "alice" : "", "--dir", home_.Join("anon")});
  // Exit code 4 is what tav returns for this credential failure.
  EXPECT_EQ(anon.exit_code, 4) << anon.err;
  EXPECT_THAT(anon.err, HasSubstr("the repository requires credentials (HTTP 401) for "));
  EXPECT_THAT(anon.err, HasSubstr("Run 'tav auth login'"));
  // Nothing is written to anon: the directory is either absent or empty.
  EXPECT_TRUE(Entries(home_.Join("anon")).empty());
}

// Faults of the repository host, from a recording server under the test's
// control.
class TransferFaults : public e2e::PanelTest {
 protected:
  // As in NpmTransfer, the panel gets the repository "web". registry_ then names srv_, whose
  // replies each test scripts.
  void SetUp() override {
    StartWithRepo("web", "NPM");
    registry_ = srv_.URL();
  }
  // The path prefix under which srv_ must serve the repository, depending on the edition.
  std::string Prefix() const { return Cloud() ? "/alice/web" : "/web"; }
  // A packument of p 1.0.0 whose tarball is at url with the SRI of data.
  std::string Packument(const std::string& url, const std::string& data) const {
    // A minimal packument: version 1.0.0 as latest, with a tarball URL and the SRI of data. Tests
    // that pass an empty url serve the tarball at Prefix()/p/-/p-1.0.0.tgz, and their downloads
    // still succeed.
    return R"({"dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"dist":{"tarball":")" + url + R"(","integrity":")" +
           SRI512(data) + R"("}}}})";
  }
  std::vector<std::string> Download(const std::string& dir, bool force = false) {
    // The download command for package p into dir, with --force appended on request.
    std::vector<std::string> a = {"download", "npm", "p", "--repo", "web", "--dir", dir};
    if (force) a.push_back("--force");
    return a;
  }
  httptest::Server srv_;
};

// The packument needs Basic credentials and lists a tarball on srv_ that redirects to another
// origin. Credentials must go to srv_ but never follow the redirect.
TEST_P(TransferFaults, CredentialsStayWithTheRepositoryOrigin) {
  httptest::Server other;
  std::string data = "the tarball";
  other.On("/x.tgz", httptest::Reply::Text(data));
  // The replies are used in turn: the first GET of the packument gets 401 with a Basic challenge,
  // the next gets the packument.
  srv_.On(Prefix() + "/p", {httptest::Reply::Of(401).With("WWW-Authenticate", "Basic realm=\"r\""),
                            httptest::Reply::Text(Packument(srv_.URL() + Prefix() + "/p/-/p-1.0.0.tgz", data))});
  srv_.On(Prefix() + "/p/-/p-1.0.0.tgz", httptest::Reply::Redirect(302, other.URL() + "/x.tgz"));
  auto r = Tav(Download(home_.Join("out")));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home_.Read("out/p-1.0.0.tgz"), data);
  auto reqs = srv_.Requests();
  // Three requests: the anonymous packument GET, the authenticated retry, and the authenticated
  // tarball GET that was answered with the redirect.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_TRUE(reqs[1].HasHeader("Authorization"));
  EXPECT_TRUE(reqs[2].HasHeader("Authorization"));
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
  EXPECT_THAT(r.out, HasSubstr("sha512"));
}

TEST_P(TransferFaults, BrokenAndWrongBodiesNeverReplaceTheFile) {
  // 300000 bytes, so the cut after 1000 bytes leaves most of the body undelivered.
  std::string data(300000, 'd');
  struct Case {
    std::string name;
    httptest::Reply tarball;
    std::string want;
  } cases[] = {
      {"cut", httptest::Reply::CutBody(data, 1000), "(gave up after 3 attempts;"},
      {"wrong digest", httptest::Reply::Text(data + "x"), "does not match its published sha512 digest"},
  };
  for (const auto& c : cases) {
    httptest::Server s;
    // The packument carries the SRI of data, so data+"x" fails the digest check even though it
    // arrives complete.
    s.On(Prefix() + "/p", httptest::Reply::Text(Packument("", data)));
    s.On(Prefix() + "/p/-/p-1.0.0.tgz", c.tarball);
    // The case's index in cases makes a separate directory for each case: "out-0" for the cut
    // body, "out-1" for the wrong digest.
    std::string dir = home_.Join("out-" + std::to_string(&c - cases));
    // Write takes a path relative to home_, so home_'s path and the following slash are stripped
    // from dir.
    home_.Write(dir.substr(home_.path().size() + 1) + "/p-1.0.0.tgz", "old");
    // Each case has its own server, so TavAt points tav at s rather than srv_.
    auto r = TavAt(s.URL(), {"download", "npm", "p", "--repo", "web", "--dir", dir, "--force"});
    // Exit code 1 marks a transfer failure. Even with --force the old file must survive, because
    // the new bytes were never proven whole.
    EXPECT_EQ(r.exit_code, 1) << c.name << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want)) << c.name;
    EXPECT_EQ(testutil::ReadFile(dir + "/p-1.0.0.tgz"), "old") << c.name;
    // Only the old file remains, so no part file survived the failure.
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"p-1.0.0.tgz"}) << c.name;
  }
}

// The file, the part file while it is written, --force and the directories
// --dir creates all get the modes the user's umask gives, never more.
TEST_P(TransferFaults, DownloadsHonourTheUmask) {
  std::string data = "the tarball";
  srv_.On(Prefix() + "/p", httptest::Reply::Text(Packument("", data)));
  srv_.On(Prefix() + "/p/-/p-1.0.0.tgz", httptest::Reply::Text(data));
  struct Case {
    mode_t umask;
    bool force;  // over an existing file of mode 0600
  } cases[] = {{022, false}, {077, false}, {022, true}, {077, true}};
  for (const Case& c : cases) {
    // std::to_string prints the mask in decimal: 022 gives "18" and "18-force", 077 gives "63" and
    // "63-force".
    std::string name = std::to_string(c.umask) + (c.force ? "-force" : "");
    // Neither top nor top/new exists before the run, unless the force case creates them, so --dir
    // must create both.
    std::string top = home_.Join("u" + name), dir = top + "/new";
    // The existing file is set to 0600. After --force the file must have 0666 less the umask: 0644
    // under umask 022, not the old 0600.
    if (c.force) {
      home_.Write("u" + name + "/new/p-1.0.0.tgz", "old");
      ::chmod((dir + "/p-1.0.0.tgz").c_str(), 0600);
    }
    // Download is wrapped by Argv and then by Umasked, so tav itself runs under the case's umask.
    auto r = testutil::Run({.argv = Umasked(c.umask, Argv(Download(dir, c.force))), .env = Env()});
    ASSERT_EQ(r.exit_code, 0) << name << r.err;
    EXPECT_EQ(home_.Read("u" + name + "/new/p-1.0.0.tgz"), data) << name;
    EXPECT_EQ(Mode(dir + "/p-1.0.0.tgz"), 0666 & ~c.umask) << name;
    // The directory modes are checked only when tav created the directories; in the force case
    // Write made them.
    if (!c.force) {
      // 0777 less the umask: 0755 for 022, 0700 for 077.
      EXPECT_EQ(Mode(top), 0777 & ~c.umask) << name;
      EXPECT_EQ(Mode(dir), 0777 & ~c.umask) << name;
    }
  }
}

// A cancelling signal (Ctrl-C, kill, the terminal closing) ends the
// download and removes the part file, which until then has the mode the
// umask gives.
TEST_P(TransferFaults, CancellingSignalsRemoveTheTemporaryFile) {
  struct Case {
    int signal;
    mode_t umask;
  } cases[] = {{SIGINT, 022}, {SIGTERM, 077}, {SIGHUP, 077}};
  for (const Case& c : cases) {
    // strsignal gives a readable name, such as "Interrupt", to label each case's failures.
    std::string name = strsignal(c.signal);
    httptest::Server s;
    s.On(Prefix() + "/p", httptest::Reply::Text(Packument("", "x")));
    // The tarball stalls after 200000 of its 1 MiB until Release, so tav is mid-download when the
    // signal arrives.
    s.On(Prefix() + "/p/-/p-1.0.0.tgz", httptest::Reply::StallBody(std::string(1 << 20, 'z'), 200000));
    std::string dir = home_.Join("out-" + std::to_string(c.signal));
    std::vector<std::string> argv =
        Umasked(c.umask, Argv({"--registry-url", s.URL(), "download", "npm", "p", "--repo", "web", "--dir", dir}));
    std::map<std::string, std::string> env = Env();
    // inherit_env is false, so PATH is copied in for the shell and the programs it execs.
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    testutil::Background tav;
    // Start returns an empty string on success, and any other text is the reason it failed.
    ASSERT_EQ(tav.Start({.argv = argv, .env = env, .inherit_env = false, .log = home_.Join("tav.log")}), "") << name;
    // Waits until the server has sent the first 200000 bytes and stalled once.
    s.WaitStalled(1);
    // The part file holds what came before the stall; nothing else signals
    // that tav has written it, so the directory is watched.
    std::string part;
    // Polls for up to 20 seconds, yielding between scans, until a .part file of exactly the
    // stalled size appears.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         part.empty() && std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
      for (const auto& e : Entries(dir)) {
        std::error_code ec;
        // The error_code form is used because the part file may disappear or change between
        // listing and sizing.
        if (base::HasSuffix(e, ".part") && std::filesystem::file_size(dir + "/" + e, ec) == 200000) part = e;
      }
    }
    EXPECT_FALSE(part.empty()) << name;
    EXPECT_EQ(Mode(dir + "/" + part), 0666 & ~c.umask) << name;
    tav.Signal(c.signal);
    testutil::BackgroundExit exit = tav.Wait();
    // The stalled reply is released only after tav has exited, so tav can never have received the
    // full body.
    s.Release();
    EXPECT_GT(exit.code, 0) << name << tav.Log();
    // The empty directory shows that the part file was removed on cancellation.
    EXPECT_TRUE(Entries(dir).empty()) << name << tav.Log();
  }
}

// A full disk is a write error, not retried: tav runs in a private mount
// namespace whose destination is a 256 KiB tmpfs.
TEST_P(TransferFaults, FullDiskIsAWriteErrorNotRetried) {
  // unshare -r maps the caller to root in a user namespace and -m gives a private mount namespace;
  // running true probes that both work here.
  std::string unshare = peers::Which("unshare");
  auto probe = testutil::Run({.argv = {unshare, "-rm", "true"}, .env = Env()});
  if (unshare.empty() || probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace here";
  std::string data(1 << 20, 'f');
  srv_.On(Prefix() + "/p", httptest::Reply::Text(Packument("", data)));
  srv_.On(Prefix() + "/p/-/p-1.0.0.tgz", httptest::Reply::Text(data));
  std::string dir = home_.Join("small");
  std::filesystem::create_directories(dir);
  // $0 and $1 are both dir. The script mounts a 256 KiB tmpfs on $1 or exits 99, drops $1 and runs
  // tav from "$@". It then lists what is left in $0 on stdout and exits with tav's code.
  std::string cmd = "mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 99; shift; \"$@\"; rc=$?; ls -A \"$0\"; exit $rc";
  std::vector<std::string> argv = {unshare, "-rm", "sh", "-c", cmd, dir, dir};
  for (auto& a : Argv(Download(dir))) argv.push_back(a);
  auto r = testutil::Run({.argv = argv, .env = Env()});
  // 99 comes only from the mount failing, which means the environment cannot host the test.
  if (r.exit_code == 99) GTEST_SKIP() << "tmpfs cannot be mounted here";
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("writing " + dir + "/p-1.0.0.tgz: "));
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  // The ls output shares stdout with tav. No "p-1.0.0" anywhere means neither the file nor a part
  // file is left on the tmpfs.
  EXPECT_EQ(r.out.find("p-1.0.0"), std::string::npos) << r.out;  // nothing left on the small disk
  int tarballs = 0;
  // Exactly one .tgz request shows the write error was not retried with a new download.
  for (const auto& q : srv_.Requests()) tarballs += base::HasSuffix(q.Path(), ".tgz");
  EXPECT_EQ(tarballs, 1);
}

// Each invalid command must fail with exit 2 before any request reaches srv_.
TEST_P(TransferFaults, CommandLineRefusals) {
  home_.Write("a.tgz", "x");
  std::filesystem::create_directories(home_.Join("dir"));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"push", "npm", home_.Join("a.tgz")}, "--repo is required: name the repository to upload to"},
      {{"push", "npm", "--repo", "web"},
       "\"tav push npm\" needs at least 1 file argument(s); run 'tav push npm --help'"},
      {{"push", "npm", home_.Join("a.tgz"), "--repo", "alice/web"},
       "--repo takes the repository name only (got \"alice/web\")"},
      {{"push", "npm", home_.Join("dir"), "--repo", "web"}, "\"" + home_.Join("dir") + "\" is not a regular file"},
      {{"push", "npm", home_.Join("none.tgz"), "--repo", "web"}, "cannot read \"" + home_.Join("none.tgz") + "\": "},
      {{"push", "npm", home_.Join("a.tgz"), "--repo", "web"}, "is not a gzip compressed tarball"},
      {{"download", "npm", "a", "b", "--repo", "web"},
       "\"tav download npm\" takes exactly one name argument; run 'tav download npm --help'"},
      {{"download", "npm", "a"}, "--repo is required: name the repository to download from"},
      {{"download", "npm", "a b", "--repo", "web"}, "\"a b\" is not a valid package name"},
  };
  for (const auto& c : cases) {
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.want << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
  EXPECT_TRUE(srv_.Requests().empty());
}

// Routes appended to a registry URL with a query or a fragment land inside
// it: a push went to the registry's root under another name and reported
// success, and downloads asked for "/?x=1/web/simple/demo/". Such a URL, and
// an API URL of the kind, is a usage error naming where it came from (the
// flag, the variable or hosts.yml), and nothing is sent.
TEST_P(TransferFaults, AQueryOrAFragmentInABaseURLSendsNothing) {
  // Write returns the file's path, used as the image argument of the docker push.
  std::string image = home_.Write("s.tar", "an image archive");
  // On Tavrin Cloud the owner is given, so the URL would be built at once.
  std::vector<std::string> owner;
  if (Cloud()) owner = {"--owner", "alice"};
  const std::vector<std::vector<std::string>> registry_commands = {
      {"push", "docker", image, "--repo", "web"},
      {"download", "pypi", "demo", "--repo", "web", "--dir", home_.Join("out")},
      {"download", "helm", "demo", "--repo", "web", "--dir", home_.Join("out")},
  };
  const std::vector<std::vector<std::string>> api_commands = {{"repo", "list"}};
  enum class Source { kFlag, kVariable, kHostsFile };
  struct Setting {
    std::string flag, variable, key;
    // The commands that read this setting: the registry URL for registry transfers, the API URL
    // for panel calls.
    const std::vector<std::vector<std::string>>& commands;
  };
  const Setting settings[] = {
      {"--registry-url", "TAVRIN_REGISTRY_URL", "registry_url", registry_commands},
      {"--api-url", "TAVRIN_API_URL", "api_url", api_commands},
  };
  // 2 settings × 3 sources × 2 URLs × their commands gives 18 registry runs and 6 API runs, 24 in
  // all.
  for (const Setting& which : settings) {
    for (Source source : {Source::kFlag, Source::kVariable, Source::kHostsFile}) {
      for (const std::string& url : {srv_.URL() + "/?x=1", srv_.URL() + "/#x"}) {
        for (const auto& command : which.commands) {
          // The profile's flags, less the one under test.
          std::vector<std::string> args = {"--hostname", p_.HostPort(), "--type",
                                           std::string(panel::EditionName(GetParam()))};
          for (const auto& [flag, value] : {std::pair<std::string, std::string>{"--api-url", p_.BaseURL()},
                                            std::pair<std::string, std::string>{"--registry-url", srv_.URL()}}) {
            if (flag != which.flag) args.insert(args.end(), {flag, value});
          }
          std::string label;
          // The variables and hosts.yml from the previous iteration are removed, so only the
          // current source supplies the bad URL.
          extra_env_.clear();
          std::filesystem::remove(home_.Join("cfg/hosts.yml"));
          switch (source) {
            case Source::kFlag:
              args.insert(args.end(), {which.flag, url});
              label = which.flag;
              break;
            case Source::kVariable:
              extra_env_[which.variable] = url;
              label = which.variable;
              break;
            case Source::kHostsFile:
              // hosts.yml is keyed by the panel's host:port, with the setting's key beneath it.
              home_.Write("cfg/hosts.yml", p_.HostPort() + ":\n  " + which.key + ": \"" + url + "\"\n");
              label = which.key + " in hosts.yml";
              break;
          }
          args.insert(args.end(), owner.begin(), owner.end());
          args.insert(args.end(), command.begin(), command.end());
          SCOPED_TRACE(base::Join(args, " ") + " with " + label + " " + url);
          auto r = TavBare(args);
          EXPECT_EQ(r.exit_code, 2) << r.err;
          // The message names the source: with the variable it reads "Error: TAVRIN_API_URL: must
          // not contain a query or a fragment".
          EXPECT_EQ(r.err, "Error: " + label + ": must not contain a query or a fragment\n");
          EXPECT_TRUE(r.out.empty()) << r.out;
        }
      }
    }
  }
  // Cleared so that no bad URL stays in the fixture's environment after the loops.
  extra_env_.clear();
  // Neither the registry server nor the panel received anything, and out was never created.
  EXPECT_TRUE(srv_.Requests().empty());
  EXPECT_TRUE(p_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.Join("out")));
}

// On Tavrin Cloud a 404 under the profile's owner asks the panel who owns
// the repository and tries once more there.
TEST_P(TransferFaults, CloudRetriesOnceUnderTheOwnerThePanelNames) {
  if (!Cloud()) GTEST_SKIP() << "the owner retry is Tavrin Cloud's";
  p_.AddAccount({.Username = "acme"});
  p_.AddRepo(
      {.Owner = "acme", .Name = "shared", .Type = "NPM", .Users = {{"alice", panel::Permission{true, true, false}}}});
  std::string data = "shared tarball";
  srv_.On("/acme/shared/p", httptest::Reply::Text(Packument("", data)));
  srv_.On("/acme/shared/p/-/p-1.0.0.tgz", httptest::Reply::Text(data));
  // An empty packument "{}" for left-pad under acme.
  srv_.On("/acme/shared/left-pad", httptest::Reply::Text("{}"));
  auto dl = Tav({"download", "npm", "p", "--repo", "shared", "--dir", home_.Join("out")});
  ASSERT_EQ(dl.exit_code, 0) << dl.err;
  EXPECT_EQ(home_.Read("out/p-1.0.0.tgz"), data);

  std::string tgz =
      home_.Write("lp.tgz", testutil::Tgz({{"package/package.json", R"({"name":"left-pad","version":"1.0.0"})"}}));
  // The same tarball is pushed twice, which shows whether the owner learned from the first file is
  // reused for the second.
  auto push = Tav({"push", "npm", tgz, tgz, "--repo", "shared"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  // The expected order: the download misses under alice and succeeds under acme. The first PUT
  // misses under alice and is repeated under acme, and the second PUT goes straight to acme.
  std::vector<std::string> lines;
  for (const auto& r : srv_.Requests()) lines.push_back(r.Method + " " + r.Path());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /alice/shared/p", "GET /acme/shared/p",
                                             "GET /acme/shared/p/-/p-1.0.0.tgz", "PUT /alice/shared/left-pad",
                                             "PUT /acme/shared/left-pad", "PUT /acme/shared/left-pad"}));
}

// Each suite runs once per edition in e2e::kEditions, named by e2e::EditionName.
INSTANTIATE_TEST_SUITE_P(Editions, TransferFaults, e2e::kEditions, e2e::EditionName);

INSTANTIATE_TEST_SUITE_P(Editions, NpmTransfer, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
