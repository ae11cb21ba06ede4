/*
 * Tests the Docker pull against a fake OCI registry that uses bearer auth. First, table tests
 * cover how image names split into an image and a reference, and how layout directory names are
 * derived. The PullTest fixture publishes images with Put, builds a download request whose fetcher
 * records each retry wait and each registered secret, runs Format().Download through Pull, and
 * counts blob requests with Fetches. The tests check the OCI layout that gets written, the
 * DownloadResult, retry behaviour and platform selection. They also check that every failure keeps
 * an earlier layout and leaves no staging directory behind.
 */
#include "format/docker/pull.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "download/checksum.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/docker/docker.h"
#include "format/docker/manifest.h"
#include "format/transfer.h"
#include "httpx/client.h"
#include "ocifake/registry.h"
#include "platform/patherror.h"
#include "testutil/tempdir.h"

namespace tav::docker {
namespace {

using httptest::Reply;
namespace fs = std::filesystem;

// Each case either expects an image and reference, or a UsageError whose message contains the err
// text as a substring, so err may be only a prefix of the full message.
TEST(SplitImageRef, Table) {
  // A well-formed digest reference: "sha256:" followed by 64 hex characters, 71 characters in all.
  const std::string dig = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string name, version, image, ref, err;
  };
  // A trailing ":" or "@" with nothing after it falls back to "latest". A registry host with a
  // port, an uppercase letter, a tag starting with '-', or a short digest are all rejected as
  // usage errors.
  const std::vector<Case> cases = {
      {"team/app", "", "team/app", "latest", ""},
      {"team/app:1.0", "", "team/app", "1.0", ""},
      {"team/app:1.0", "1.0", "team/app", "1.0", ""},
      {"team/app", "2.0", "team/app", "2.0", ""},
      {"team/app:", "", "team/app", "latest", ""},
      {"team/app@", "", "team/app", "latest", ""},
      {"team/app@" + dig, "", "team/app", dig, ""},
      {"team/app:1.0", "2.0", "", "", "the name asks for \"1.0\" but --version asks for \"2.0\"; use one of them"},
      {"registry:5000/app", "", "", "", "invalid image name \"registry:5000/app\""},
      {"Team/app", "", "", "", "invalid image name"},
      {"team/app:-x", "", "", "", "invalid reference \"-x\": want a tag"},
      {"team/app@sha256:abc", "", "", "", "invalid reference \"sha256:abc\""},
  };
  for (const auto& c : cases) {
    auto got = splitImageRef(c.name, c.version);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->first, c.image) << c.name;
      EXPECT_EQ(got->second, c.ref) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(base::IsKind<errs::UsageError>(got.error())) << c.name;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_EQ(layoutName("team/app", "1.0"), "team_app-1.0");
  // In a digest reference the ':' becomes '-' and the hex is cut to 12 characters, so
  // "sha256:0123456789abcdef000…" gives "sha256-0123456789ab"; the '/' in the image name becomes
  // '_'.
  EXPECT_EQ(layoutName("team/app", "sha256:0123456789abcdef" + std::string(48, '0')), "team_app-sha256-0123456789ab");
}

// Reads a whole file as bytes; a file that cannot be opened yields an empty string, so comparisons
// fail rather than throw.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An image in the fake registry.
struct Image {
  // Digest is what PutManifest returns for the manifest; Config is the config blob's digest from
  // PutBlob.
  std::string Manifest, Digest, Config;
  std::vector<std::string> Layers;  // digests
};

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bearer mode makes the pull exchange the credential for a token, which TagIntoALayout later
    // expects to see registered as "tok-1".
    reg.Mode = ocifake::Auth::kBearer;
    dir = tmp.Join("out");
  }

  // Builds an OCI image manifest by hand, with each size field set to the byte length of its
  // content. repo_ref is split at its last ':', so "web/team/app:1.0" gives repo "web/team/app"
  // and tag "1.0"; with tag false the manifest is published under "untagged" instead.
  Image Put(const std::string& repo_ref, const std::string& os, const std::string& arch,
            const std::vector<std::string>& layers, bool tag = true) {
    Image img;
    std::string config = R"({"architecture":")" + arch + R"(","os":")" + os + R"(","rootfs":{"type":"layers"}})";
    img.Config = reg.PutBlob(config);
    std::string body = R"({"schemaVersion":2,"mediaType":")" + std::string(kOCIManifest) +
                       R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + img.Config +
                       R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)";
    // Each listed layer gets an entry, duplicates included, so Layers has one digest per listed
    // layer.
    for (std::size_t i = 0; i < layers.size(); ++i) {
      std::string d = reg.PutBlob(layers[i]);
      img.Layers.push_back(d);
      body += std::string(i ? "," : "") + R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + d +
              R"(","size":)" + std::to_string(layers[i].size()) + "}";
    }
    body += "]}";
    img.Manifest = body;
    auto colon = repo_ref.rfind(':');
    img.Digest = reg.PutManifest(repo_ref.substr(0, colon), tag ? repo_ref.substr(colon + 1) : "untagged",
                                 std::string(kOCIManifest), body);
    return img;
  }

  format::DownloadRequest Request(const std::string& name) {
    auto f = std::make_shared<download::Fetcher>();
    f->HTTP = download::TestHTTP();
    // RepoURL ends in "/web" and Repo is "web", so blob requests go to
    // "/v2/web/team/app/blobs/<digest>", the route the retry tests script.
    f->RepoURL = reg.URL() + "/web";
    f->Credential = {"tavrin", secret::String(reg.Password)};
    // Replaces real sleeping: each backoff delay is recorded in waits and reported as done, so
    // retries run at once and their delays can be compared.
    f->Sleep = [this](const base::Context&, base::Duration d) {
      waits.push_back(d);
      return base::Error();
    };
    format::DownloadRequest req;
    req.Repo = "web";
    req.Name = name;
    req.Dir = dir;
    req.Target.Fetcher = f;
    // Collects each string the fetcher hands over for redaction.
    req.Target.Register = [this](const std::string& s) { registered.push_back(s); };
    return req;
  }

  base::Result<format::DownloadResult> Pull(const std::string& name, const std::string& platform = "",
                                            bool force = false) {
    auto req = Request(name);
    req.Options["platform"] = platform;
    // Overwrite must be true to replace a layout that already exists; without it the pull stops
    // before any request.
    req.Overwrite = force;
    return Format().Download(ctx, req);
  }

  // What the destination directory holds.
  std::set<std::string> Left() const { return testutil::Entries(dir); }

  // Counts requests whose path ends in "/blobs/<digest>", each match adding 1, so retries and
  // duplicate fetches both show up.
  int Fetches(const std::string& digest) {
    int n = 0;
    for (const auto& r : reg.Server().Requests()) n += r.Path().ends_with("/blobs/" + digest);
    return n;
  }

  base::Context ctx;
  ocifake::Registry reg;
  testutil::TempDir tmp;
  std::string dir;
  std::vector<base::Duration> waits;
  std::vector<std::string> registered;
};

TEST_F(PullTest, TagIntoALayout) {
  // The first layer is listed twice to check that a repeated layer is fetched and stored once.
  Image img = Put("web/team/app:1.0", "linux", "amd64", {"layer-one", "layer-two", "layer-one"});
  auto res = Pull("team/app:1.0");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  std::string layout = dir + "/team_app-1.0";
  EXPECT_EQ(Left(), (std::set<std::string>{"team_app-1.0"}));
  EXPECT_EQ(Read(layout + "/oci-layout"), "{\"imageLayoutVersion\":\"1.0.0\"}\n");
  // index.json is compared byte for byte: two-space indentation, the manifest's digest and size,
  // and both name annotations for a tag reference.
  EXPECT_EQ(Read(layout + "/index.json"), "{\n  \"schemaVersion\": 2,\n  \"mediaType\": \"" + std::string(kOCIIndex) +
                                              "\",\n  \"manifests\": [\n    {\n      \"mediaType\": \"" +
                                              std::string(kOCIManifest) + "\",\n      \"digest\": \"" + img.Digest +
                                              "\",\n      \"size\": " + std::to_string(img.Manifest.size()) +
                                              ",\n      \"annotations\": {\n        \"io.containerd.image.name\": "
                                              "\"team/app:1.0\",\n        \"org.opencontainers.image.ref.name\": "
                                              "\"1.0\"\n      }\n    }\n  ]\n}\n");
  // Strips the 7-character "sha256:" prefix to reach the blob file name.
  auto blob = [&](const std::string& d) { return layout + "/blobs/sha256/" + d.substr(7); };
  EXPECT_EQ(Read(blob(img.Digest)), img.Manifest);
  EXPECT_EQ(Read(blob(img.Layers[0])), "layer-one");
  EXPECT_EQ(Read(blob(img.Layers[1])), "layer-two");
  EXPECT_TRUE(fs::exists(blob(img.Config)));
  EXPECT_EQ(Fetches(img.Layers[0]), 1) << "a layer listed twice is fetched once";
  // Four blobs are stored: the manifest, the config and the two distinct layers.
  EXPECT_EQ(testutil::Entries(layout + "/blobs/sha256").size(), 4u);

  ASSERT_EQ(res->Files.size(), 1u);
  const auto& d = res->Files[0];
  EXPECT_EQ(d.Name, "team/app");
  EXPECT_EQ(d.Version, "1.0");
  EXPECT_EQ(d.File.Path, layout);
  EXPECT_EQ(d.File.Verified, (std::vector<std::string>{"sha256"}));
  EXPECT_EQ(d.File.SHA256, img.Digest.substr(7));
  std::string config = Read(blob(img.Config));
  // The size adds up the manifest, the config and the two 9-byte layers "layer-one" and
  // "layer-two"; the repeated layer counts once.
  EXPECT_EQ(d.File.Size, static_cast<int64_t>(img.Manifest.size() + config.size() + 9 + 9));
  EXPECT_NE(std::find(registered.begin(), registered.end(), "tok-1"), registered.end()) << "the token is redacted";

  struct stat st;
  ASSERT_EQ(::stat(layout.c_str(), &st), 0);
  // The layout directory itself is expected to be exactly 0755, without the umask that applies to
  // a --dir made by the pull.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A digest reference names the layout with 12 hex characters and writes no annotations into
// index.json.
TEST_F(PullTest, DigestReferenceAndSha512Announcement) {
  Image img = Put("web/team/app:1.0", "linux", "amd64", {"l"});
  auto res = Pull("team/app@" + img.Digest);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  std::string layout = dir + "/team_app-sha256-" + img.Digest.substr(7, 12);
  std::string index = Read(layout + "/index.json");
  EXPECT_EQ(index.find("annotations"), std::string::npos);
  EXPECT_TRUE(fs::exists(layout + "/blobs/sha256/" + img.Digest.substr(7)));

  // A tag announced under sha512 is stored under the SHA-256 of its bytes.
  reg.PutManifest("web/team/app", "five", std::string(kOCIManifest), img.Manifest,
                  ocifake::Registry::Sha512(img.Manifest));
  // The tag "five" is announced with a sha512 digest, yet the result is still verified as sha256
  // and equals the digest of the same bytes.
  auto five = Pull("team/app:five");
  ASSERT_TRUE(five.ok()) << five.error().Message();
  EXPECT_EQ(five->Files[0].File.Verified, (std::vector<std::string>{"sha256"}));
  EXPECT_EQ(five->Files[0].File.SHA256, img.Digest.substr(7));
}

TEST_F(PullTest, MultiPlatformIndex) {
  Image amd = Put("web/team/app:amd", "linux", "amd64", {"amd-layer"});
  Image arm = Put("web/team/app:arm", "linux", "arm64", {"arm-layer"});
  // The index lists arm64 (with variant v8) before amd64, so the expected amd64 pick below does
  // not come from taking the first entry.
  std::string index = R"({"schemaVersion":2,"mediaType":")" + std::string(kOCIIndex) + R"(","manifests":[)" +
                      R"({"mediaType":")" + std::string(kOCIManifest) + R"(","digest":")" + arm.Digest +
                      R"(","size":)" + std::to_string(arm.Manifest.size()) +
                      R"(,"platform":{"architecture":"arm64","os":"linux","variant":"v8"}},)" + R"({"mediaType":")" +
                      std::string(kOCIManifest) + R"(","digest":")" + amd.Digest + R"(","size":)" +
                      std::to_string(amd.Manifest.size()) + R"(,"platform":{"architecture":"amd64","os":"linux"}}]})";
  // The index is published under the tag "multi"; its digest is kept to check that it is not
  // written to disk.
  std::string index_digest = reg.PutManifest("web/team/app", "multi", std::string(kOCIIndex), index);

  auto host = Pull("team/app:multi");
  ASSERT_TRUE(host.ok()) << host.error().Message();
  std::string layout = dir + "/team_app-multi";
  EXPECT_EQ(host->Files[0].File.SHA256, amd.Digest.substr(7));
  std::string written = Read(layout + "/index.json");
  // index.json takes the platform object of the chosen entry.
  EXPECT_NE(written.find("\"platform\": {\n        \"architecture\": \"amd64\",\n        \"os\": \"linux\"\n      }"),
            std::string::npos)
      << written;
  EXPECT_FALSE(fs::exists(layout + "/blobs/sha256/" + index_digest.substr(7))) << "the index is not stored";

  // "linux/aarch64" is expected to select the arm64 entry; force lets it replace the layout
  // written by the previous pull.
  auto other = Pull("team/app:multi", "linux/aarch64", true);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_EQ(other->Files[0].File.SHA256, arm.Digest.substr(7));
  EXPECT_NE(Read(layout + "/index.json").find("\"variant\": \"v8\""), std::string::npos);
  // The replacement happens in place: still one directory and no staging leftovers.
  EXPECT_EQ(Left(), (std::set<std::string>{"team_app-multi"}));

  // No entry matches s390x. That is a usage error listing the platforms on offer, and the arm64
  // layout from before stays untouched, so "amd64" is absent from its index.
  auto missing = Pull("team/app:multi", "linux/s390x", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "the image has no manifest for linux/s390x (it holds: linux/amd64, linux/arm64); choose one of them with "
            "--platform");
  EXPECT_EQ(Read(layout + "/index.json").find("amd64"), std::string::npos) << "the old layout stays";
}

// The first two replies end after 4 and 2 bytes, and the third is complete; waits show the backoff
// doubling from 500 ms to 1 s, for 3 fetches in all.
TEST_F(PullTest, RetriesABodyThatEndsEarly) {
  Image img = Put("web/team/app:1.0", "linux", "amd64", {"0123456789"});
  std::string route = "/v2/web/team/app/blobs/" + img.Layers[0];
  reg.Server().On(route,
                  {Reply::CutBody("0123456789", 4), Reply::CutBody("0123456789", 2), Reply::Of(200, "0123456789")});
  auto res = Pull("team/app:1.0");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(waits, (std::vector<base::Duration>{std::chrono::milliseconds(500), std::chrono::seconds(1)}));
  EXPECT_EQ(Fetches(img.Layers[0]), 3);
}

TEST_F(PullTest, FailuresLeaveNothingBehind) {
  Image img = Put("web/team/app:1.0", "linux", "amd64", {"0123456789"});
  const std::string layer_route = "/v2/web/team/app/blobs/" + img.Layers[0];
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string ref, platform, err;
    // -1 means the count is not checked.
    int layer_fetches;  // -1: not checked
    bool usage = false;
  };
  // The fetch counts show where each failure stops. A platform mismatch is caught from the config
  // before any layer request. A body cut three times uses all 3 attempts. A wrong digest or an
  // announced length that differs fails after a single fetch. Manifest problems stop before any
  // layer request.
  const std::vector<Case> cases = {
      {"config built for another platform", [] {}, "team/app:1.0", "linux/arm64",
       "the image is built for linux/amd64, not for linux/arm64; nothing was stored", 0, true},
      {"body ends early three times", [&] { reg.Server().On(layer_route, Reply::CutBody("0123456789", 3)); },
       "team/app:1.0", "", "receiving " + img.Layers[0] + ": ", 3},
      {"blob digest differs", [&] { reg.Server().On(layer_route, Reply::Of(200, "9876543210")); }, "team/app:1.0", "",
       img.Layers[0] + " does not match its published sha256 digest", 1},
      {"registry announces another length", [&] { reg.Server().On(layer_route, Reply::Of(200, "01234567890")); },
       "team/app:1.0", "", "the registry announces 11 bytes but the manifest says 10", 1},
      {"manifest differs from the asked digest",
       [&] {
         // Publishes the real manifest under a digest reference that its bytes do not hash to.
         reg.PutManifest("web/team/app", "sha256:" + std::string(64, 'e'), std::string(kOCIManifest), img.Manifest,
                         "-");
       },
       "team/app@sha256:" + std::string(64, 'e'), "",
       "the registry sent a manifest with the digest " + img.Digest + " instead of sha256:" + std::string(64, 'e'), 0},
      {"manifest differs from the announced digest",
       [&] {
         reg.PutManifest("web/team/app", "liar", std::string(kOCIManifest), img.Manifest,
                         "sha256:" + std::string(64, 'f'));
       },
       "team/app:liar", "",
       "the registry sent a manifest with the digest " + img.Digest + " but announced sha256:" + std::string(64, 'f'),
       0},
      {"missing tag", [] {}, "team/app:nope", "", "reading team/app:nope: ", 0},
      {"bad platform", [] {}, "team/app:1.0", "linux", "invalid platform \"linux\"", 0, true},
  };
  // Before each case, an old layout holding the file "old" is placed under the name the reference
  // maps to, for example team_app-sha256-eeeeeeeeeeee for the digest case.
  for (const auto& c : cases) {
    // An earlier layout under the name survives every failure.
    fs::remove_all(dir);
    fs::create_directories(dir + "/" + layoutName("team/app", splitImageRef(c.ref, "")->second));
    std::ofstream(dir + "/" + layoutName("team/app", splitImageRef(c.ref, "")->second) + "/old") << "old";
    std::set<std::string> before = Left();
    // Sets the layer route to an empty reply list before the case's script installs its own
    // replies.
    reg.Server().On(layer_route, std::vector<Reply>{});
    c.script();
    // Requests accumulate across cases, so the layer fetches of this case are taken as a
    // difference.
    int fetched_before = Fetches(img.Layers[0]);
    waits.clear();
    // force is true, so the pull is allowed to replace the old layout; the checks below show that
    // a failure restores it.
    auto res = Pull(c.ref, c.platform, true);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_NE(res.error().Message().find(c.err), std::string::npos) << c.name << ": " << res.error().Message();
    EXPECT_EQ(base::IsKind<errs::UsageError>(res.error()), c.usage) << c.name;
    EXPECT_EQ(Left(), before) << c.name << ": no staging directory is left";
    // before holds only the old layout, so its first entry is that directory.
    EXPECT_EQ(Read(dir + "/" + *before.begin() + "/old"), "old") << c.name;
    if (c.layer_fetches >= 0) {
      EXPECT_EQ(Fetches(img.Layers[0]) - fetched_before, c.layer_fetches) << c.name;
    }
  }
  // The gave-up text names the attempts.
  reg.Server().On(layer_route, Reply::CutBody("0123456789", 3));
  // After the loop the layer is cut again, to check the full give-up message.
  auto res = Pull("team/app:1.0", "", true);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("(gave up after 3 attempts; a blob restarts from the first byte"),
            std::string::npos)
      << res.error().Message();
}

TEST_F(PullTest, AFullDiskLeavesNothingBehind) {
  // The layer is 64 KiB, four times the file-size limit set below.
  Image img = Put("web/team/app:1.0", "linux", "amd64", {std::string(64 << 10, 'z')});
  // A file-size limit stands in for a full disk: writes beyond it fail.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored next, so a write past the limit returns an error instead of ending the
  // process.
  auto restore = [&] { ::setrlimit(RLIMIT_FSIZE, &old); };
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 16 << 10 is 16384 bytes, below the 65536-byte layer.
  small.rlim_cur = 16 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto res = Pull("team/app:1.0");
  // The limit is restored before any ASSERT, since a failing ASSERT returns from the test and
  // would leave it in place.
  restore();
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("writing " + img.Layers[0] + ": "), std::string::npos) << res.error().Message();
  // A single request shows that a local write error ends the pull without the network retries used
  // for cut bodies.
  EXPECT_EQ(Fetches(img.Layers[0]), 1) << "a local write failure is not retried";
  EXPECT_TRUE(Left().empty());
}

// The staging directory is made in --dir; --dir itself, with its parents,
// only when it is missing. A file in the way is the staging directory's
// failure, named by the mkdir that met it, and nothing is made.
TEST_F(PullTest, TheDestinationIsMadeOnlyWhenItIsMissing) {
  Put("web/team/app:1.0", "linux", "amd64", {"l"});
  const std::string file = tmp.Join("afile");
  std::ofstream(file) << "a file";
  // Neither "new" nor "deeper" exists, so the pull has to create both.
  dir = tmp.Join("new/deeper");
  auto made = Pull("team/app:1.0");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(Left(), (std::set<std::string>{"team_app-1.0"}));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then put back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A created --dir gets 0750 minus the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);

  // The file itself, and paths under it, all fail at the mkdir of the staging directory with
  // ENOTDIR; the message must start with the prefix below, since the staging name ends in a
  // generated suffix.
  for (const std::string& under_file : {file, file + "/sub", file + "/sub/deeper"}) {
    dir = under_file;
    auto res = Pull("team/app:1.0");
    ASSERT_FALSE(res.ok()) << dir;
    const std::string want = "creating a staging directory in " + dir + ": mkdir " + dir + "/.team_app-1.0.tav-stage-";
    EXPECT_EQ(res.error().Message().rfind(want, 0), 0u) << res.error().Message();
    EXPECT_TRUE(res.error().Message().ends_with(": Not a directory")) << res.error().Message();
    EXPECT_EQ(platform::ErrnoOf(res.error()), ENOTDIR);
    EXPECT_FALSE(base::IsKind<errs::UsageError>(res.error()));
  }
  EXPECT_EQ(Read(file), "a file");
  // Nothing was created beside or under the file.
  EXPECT_EQ(testutil::Entries(tmp.path()), (std::set<std::string>{"afile", "new"}));
}

// With the layout present and no force, the pull fails as a usage error before contacting the
// registry.
TEST_F(PullTest, ExistingLayoutWithoutForceSendsNothing) {
  fs::create_directories(dir + "/team_app-latest");
  auto res = Pull("team/app");
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(res.error()));
  EXPECT_EQ(res.error().Message(), dir + "/team_app-latest already exists; pass --force to replace it");
  EXPECT_TRUE(reg.Server().Requests().empty());
}

// A wrong password fails the token exchange; the 401 status survives in the error and maps to exit
// code 4.
TEST_F(PullTest, UnauthorizedKeepsItsStatus) {
  Put("web/team/app:1.0", "linux", "amd64", {"l"});
  auto req = Request("team/app:1.0");
  req.Target.Fetcher->Credential = {"tavrin", secret::String("wrong")};
  auto res = Format().Download(ctx, req);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("connecting to the registry: exchanging the credentials for a registry token"),
            std::string::npos)
      << res.error().Message();
  EXPECT_EQ(ociutil::StatusOf(res.error()), 401);
  EXPECT_EQ(errs::ExitCode(res.error()), 4);
  EXPECT_TRUE(Left().empty());
}

// Moving a staging directory that does not exist fails, and the existing layout comes back with
// its content while no other entry is left in tmp.
TEST(ReplaceDir, OldLayoutComesBackWhenTheMoveFails) {
  testutil::TempDir tmp;
  std::string dest = tmp.Join("layout");
  fs::create_directories(dest);
  std::ofstream(dest + "/old") << "old";
  base::Error err = replaceDir(tmp.Join("missing-stage"), dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("moving the image into place: "), std::string::npos);
  EXPECT_EQ(Read(dest + "/old"), "old");
  EXPECT_EQ(testutil::Entries(tmp.path()), (std::set<std::string>{"layout"}));
}

}  // namespace
}  // namespace tav::docker
