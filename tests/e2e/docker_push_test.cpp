// tav push docker against a real registry (Debian's docker-registry with
// htpasswd Basic authentication): a tiny image made by umoci, turned by
// skopeo into every input form tav reads (docker-archive, oci-archive, an
// oci: layout directory, gzip-compressed tars), pushed, then read back by
// skopeo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "archive/tar_test.h"
#include "base/strings.h"
#include "e2e/fixture.h"
#include "testutil/background.h"
#include "testutil/digest.h"
#include "testutil/gzip.h"
#include "testutil/peer.h"
#include "testutil/registry.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

std::string Sha256(const std::string& data) { return "sha256:" + testutil::HexDigest("sha256", data); }

class DockerPush : public e2e::PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("web", "DOCKER");
    if (testutil::RegistryPeer::Binary().empty() || testutil::InstalledProgram("skopeo").empty() ||
        testutil::InstalledProgram("umoci").empty()) {
      TAV_PEER_MISSING() << "docker-registry, skopeo or umoci is missing; run scripts/install-deps.sh --test";
    }
    ASSERT_EQ(reg_.Start("tavrin", token_), "");
    home_.Write("auth.json", reg_.AuthFile("tavrin", token_));
  }

  std::string Repo() const { return Cloud() ? "alice/web" : "web"; }
  std::string Remote(const std::string& ref) const { return "docker://" + reg_.Host() + "/" + Repo() + "/" + ref; }

  testutil::RunResult Tool(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (tool == "skopeo") {
      argv = testutil::SkopeoArgv(home_.Join("auth.json"), args);
    } else {
      argv = {testutil::InstalledProgram(tool)};
      argv.insert(argv.end(), args.begin(), args.end());
    }
    auto r = testutil::Run({.argv = argv, .env = {{"HOME", home_.path()}}, .timeout = std::chrono::minutes(2)});
    EXPECT_EQ(r.exit_code, 0) << tool << " " << base::Join(args, " ") << ": " << r.err;
    return r;
  }

  std::string RawManifest(const std::string& ref) { return Tool("skopeo", {"inspect", "--raw", Remote(ref)}).out; }

  testutil::RunResult Push(std::vector<std::string> args) {
    args.insert(args.begin(), {"push", "docker"});
    args.insert(args.end(), {"--repo", "web", "--debug"});
    return TavAt(reg_.URL(), args);
  }

  // A one-layer image made by umoci in a layout directory; its manifest digest.
  std::string MakeImage(const std::string& layout) {
    home_.Write("rootfs/hello.txt", "hello from tav\n");
    Tool("umoci", {"init", "--layout", layout});
    Tool("umoci", {"new", "--image", layout + ":1.0"});
    Tool("umoci", {"insert", "--rootless", "--image", layout + ":1.0", home_.Join("rootfs/hello.txt"), "/hello.txt"});
    std::string index = testutil::ReadFile(layout + "/index.json");
    auto at = index.find("sha256:");
    return at == std::string::npos ? "" : index.substr(at, 71);
  }

  static int Uploads(const std::string& debug) {
    int n = 0;
    for (std::size_t at = 0; (at = debug.find("POST ", at)) != std::string::npos; ++at) {
      std::size_t eol = debug.find('\n', at);
      n += debug.substr(at, eol - at).find("/blobs/uploads/") != std::string::npos;
    }
    return n;
  }

  testutil::RegistryPeer reg_;
};

TEST_P(DockerPush, EveryInputFormGoesUpAndReadsBack) {
  std::string layout = home_.Join("umoci");
  std::string digest = MakeImage(layout);
  ASSERT_FALSE(digest.empty());
  Tool("skopeo", {"copy", "oci:" + layout + ":1.0", "docker-archive:" + home_.Join("save.tar") + ":app:1.0"});
  Tool("skopeo", {"copy", "oci:" + layout + ":1.0", "oci-archive:" + home_.Join("oci.tar") + ":1.0"});
  Tool("skopeo", {"copy", "oci:" + layout + ":1.0", "oci:" + home_.Join("skopeo-layout") + ":1.0"});
  // tav's temporary files (the decompressed archives, the compressed
  // layers) go to TMPDIR and are gone when each push ends.
  home_.Write("save.tar.gz", testutil::Gzip(testutil::ReadFile(home_.Join("save.tar"))));
  home_.Write("oci.tar.gz", testutil::Gzip(testutil::ReadFile(home_.Join("oci.tar"))));
  extra_env_["TMPDIR"] = home_.Join("tmp");
  auto no_tmp = Push({home_.Join("oci.tar.gz"), "--image", "team/ocigz"});
  EXPECT_EQ(no_tmp.exit_code, 1);
  EXPECT_THAT(no_tmp.err, ::testing::HasSubstr("decompressing " + home_.Join("oci.tar.gz") + ": open " +
                                               home_.Join("tmp") + "/tav-docker-archive-"));
  std::filesystem::create_directories(home_.Join("tmp"));

  // The umoci layout keeps its manifest byte for byte.
  auto first = Push({layout, "--image", "team/app"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_GE(Uploads(first.err), 2) << "the config and the layer";
  EXPECT_EQ(Sha256(RawManifest("team/app:1.0")), digest);
  auto again = Push({layout, "--image", "team/app", "--output", "json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Uploads(again.err), 0) << "a second push sends no blob";
  EXPECT_THAT(again.out, ::testing::HasSubstr("team/app"));

  for (const auto& [input, image] : std::vector<std::pair<std::string, std::string>>{
           {"oci.tar", "team/oci"}, {"oci.tar.gz", "team/ocigz"}, {"skopeo-layout", "team/dir"}}) {
    auto r = Push({home_.Join(input), "--image", image});
    ASSERT_EQ(r.exit_code, 0) << input << ": " << r.err;
    EXPECT_EQ(Sha256(RawManifest(image + ":1.0")),
              Sha256(testutil::ReadFile(layout + "/blobs/sha256/" + digest.substr(7))))
        << input;
  }

  // docker save: converted to a Docker v2 manifest under the archive's own
  // name; the gzip-compressed archive gives the same manifest.
  auto saved = Push({home_.Join("save.tar")});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  std::string converted = RawManifest("app:1.0");
  EXPECT_THAT(converted, ::testing::HasSubstr("application/vnd.docker.distribution.manifest.v2+json"));
  auto gz = Push({home_.Join("save.tar.gz"), "--tag", "gz"});
  ASSERT_EQ(gz.exit_code, 0) << gz.err;
  EXPECT_EQ(Uploads(gz.err), 0) << "the same blobs";
  EXPECT_EQ(RawManifest("app:gz"), converted);
  EXPECT_TRUE(testutil::Entries(home_.Join("tmp")).empty());
  Tool("skopeo", {"copy", Remote("app:1.0"), "oci:" + home_.Join("back") + ":1.0"});
  EXPECT_TRUE(std::filesystem::exists(home_.Join("back/index.json")));
}

// Two umoci images of one layout under an image index of their own: the
// whole index goes up (platform manifests by digest, the index by tag), or
// one platform alone, by tag.
TEST_P(DockerPush, MultiPlatformIndexWholeOrOnePlatform) {
  std::string layout = home_.Join("umoci");
  ASSERT_FALSE(MakeImage(layout).empty());
  Tool("umoci", {"new", "--image", layout + ":arm"});
  Tool("umoci", {"config", "--image", layout + ":arm", "--architecture", "arm64"});
  auto tags = nlohmann::json::parse(testutil::ReadFile(layout + "/index.json"));
  std::map<std::string, std::string> digests;
  auto index = nlohmann::json{{"schemaVersion", 2}, {"mediaType", "application/vnd.oci.image.index.v1+json"}};
  for (auto m : tags["manifests"]) {
    std::string arch = m["annotations"]["org.opencontainers.image.ref.name"] == "arm" ? "arm64" : "amd64";
    digests[arch] = m["digest"];
    m.erase("annotations");
    m["platform"] = {{"architecture", arch}, {"os", "linux"}};
    index["manifests"].push_back(m);
  }
  std::string body = index.dump();
  std::string digest = Sha256(body);
  home_.Write("umoci/blobs/sha256/" + digest.substr(7), body);
  auto top = nlohmann::json{{"mediaType", "application/vnd.oci.image.index.v1+json"},
                            {"digest", digest},
                            {"size", body.size()},
                            {"annotations", {{"org.opencontainers.image.ref.name", "multi"}}}};
  home_.Write("umoci/index.json", nlohmann::json{{"schemaVersion", 2}, {"manifests", {top}}}.dump());

  auto whole = Push({layout, "--image", "team/multi"});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(Sha256(RawManifest("team/multi:multi")), digest);
  EXPECT_EQ(Sha256(RawManifest("team/multi@" + digests["arm64"])), digests["arm64"]);
  auto one = Push({layout, "--image", "team/arm", "--platform", "linux/arm64", "--tag", "only"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(Sha256(RawManifest("team/arm:only")), digests["arm64"]);

  std::filesystem::remove(layout + "/blobs/sha256/" + digests["arm64"].substr(7));
  auto lacking = Push({layout, "--image", "team/lacking"});
  EXPECT_EQ(lacking.exit_code, 1);
  EXPECT_THAT(lacking.err, ::testing::HasSubstr("the image index lists manifests that the archive does not hold (" +
                                                digests["arm64"] + " (linux/arm64))"));
  EXPECT_THAT(lacking.err, ::testing::Not(::testing::HasSubstr("/v2/"))) << "nothing was sent";
}

TEST_P(DockerPush, BadInputIsRefusedBeforeAnyRequest) {
  home_.Write("empty.tar", "");
  home_.Write("text.tar", std::string(2000, 'x'));
  home_.Write("notlayout/readme", "x");
  std::string layout = home_.Join("umoci");
  ASSERT_FALSE(MakeImage(layout).empty());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{home_.Join("empty.tar"), "--image", "a"}, 2, "it has neither index.json (OCI layout) nor manifest.json"},
      {{home_.Join("text.tar"), "--image", "a"}, 2, "is not a Docker or OCI image archive (a tar file is expected)"},
      {{home_.Join("notlayout"), "--image", "a"}, 2, "is a directory but not an OCI image layout"},
      {{layout}, 2, "the archive does not name the image: pass --image <name>"},
      {{layout, "--image", "a", "--platform", "linux"}, 2, "linux"},
      {{layout, "--image", "a", "--tag", "a:b"}, 2, "invalid tag \"a:b\""},
  };
  for (const auto& c : cases) {
    auto r = Push(c.args);
    EXPECT_EQ(r.exit_code, c.code) << base::Join(c.args, " ") << ": " << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.err));
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("/v2/"))) << "nothing was sent";
  }
}

// What a running program keeps in the directory tmp: the files named there,
// and the files it holds open whose name is gone.
int64_t TmpdirBytes(pid_t pid, const std::string& tmp) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tmp, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) total += st.st_size;
  }
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || !target.starts_with(tmp + "/") || !target.ends_with(" (deleted)")) continue;
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

// A docker save archive naming one uncompressed layer forty ways (as
// written, with "./", through "..", by symbolic and hard links): the layer
// is compressed once, and TMPDIR never holds more than that one copy, not
// even while the push runs.
TEST_P(DockerPush, ALayerNamedManyWaysTakesOneCopyInTmpdir) {
  namespace tt = archive::tartest;
  std::string layer(2 << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : layer) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);  // no gzip makes it smaller
  }
  std::vector<std::string> names = {"l.tar", "./l.tar", "././l.tar", ".//l.tar"};
  std::string links;
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    names.push_back("d" + n + "/../l.tar");
    names.push_back("s" + n + ".tar");
    names.push_back("h" + n + ".tar");
    links += tt::Link("s" + n + ".tar", "l.tar") + tt::Link("h" + n + ".tar", "l.tar", '1');
  }
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "\"" : ",\"") + n + "\"";
  std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}})";
  home_.Write("many.tar", tt::Member("manifest.json",
                                     R"([{"Config":"c.json","RepoTags":["many:1.0"],"Layers":[)" + listed + "]}]") +
                              tt::Member("c.json", config) + tt::Member("l.tar", layer) + links + tt::End());
  std::string tmp = home_.Join("tmp");
  std::filesystem::create_directories(tmp);
  extra_env_["TMPDIR"] = tmp;

  testutil::Background push;
  ASSERT_EQ(push.Start({.argv = Argv(
                            {"--registry-url", reg_.URL(), "push", "docker", home_.Join("many.tar"), "--repo", "web"}),
                        .env = Env(),
                        .inherit_env = false,
                        .log = home_.Join("push.log")}),
            "");
  int64_t peak = 0;
  pid_t pid = push.Pid();
  std::string ended = push.WaitUntil(
      [&] {
        peak = std::max(peak, TmpdirBytes(pid, tmp));
        return false;
      },
      "the end of the push", std::chrono::minutes(2));
  EXPECT_THAT(ended, ::testing::HasSubstr("exited (0)")) << ended;
  EXPECT_GT(peak, int64_t{2} << 20) << "the compressed layer was seen";
  EXPECT_LT(peak, int64_t{3} << 20) << "one compressed copy of the layer, not one per name";
  EXPECT_TRUE(testutil::Entries(tmp).empty());

  auto manifest = nlohmann::json::parse(RawManifest("many:1.0"));
  ASSERT_EQ(manifest["layers"].size(), names.size());
  for (const auto& l : manifest["layers"]) EXPECT_EQ(l["digest"], manifest["layers"][0]["digest"]);
}

INSTANTIATE_TEST_SUITE_P(Editions, DockerPush, e2e::kEditions, e2e::EditionName);

// Archives crafted to expand: tav reads them, and refuses them or lists
// their images, before any request, so no registry is needed.
class DockerArchiveCost : public e2e::PanelTest {
 protected:
  void SetUp() override { StartWithRepo("web", "DOCKER"); }

  testutil::RunResult Push(const std::string& name, const std::string& tar, std::vector<std::string> args = {}) {
    home_.Write(name, tar);
    args.insert(args.begin(), {"push", "docker", home_.Join(name), "--repo", "web"});
    return testutil::Run({.argv = Argv(args), .env = Env(), .measure_peak = true});
  }
};

// What a crafted archive costs is a few times the JSON text it is read
// from, not what that text expands to: one docker save entry that lists
// one layer a million times (its manifest would be about 150 MB: the
// refusal names its digest, as for any manifest over the cap), about
// 80,000 images (the refusal names ten and counts the rest, on one short
// line), and an OCI index of 1.4 million empty entries (the first is
// refused before the next is read).
TEST_P(DockerArchiveCost, ACraftedArchiveCostsAFewTimesItsText) {
  namespace tt = archive::tartest;
  if (const char* s = std::getenv("TAV_PROGRAMS_SANITIZED"); s != nullptr && std::string(s) == "1") {
    GTEST_SKIP() << "the sanitizers' own memory would be measured";
  }
  constexpr std::size_t kText = 4 << 20;  // each archive's manifest.json or index.json
  std::string layers;
  while (layers.size() + 4 < kText) layers += R"("l",)";
  layers.pop_back();
  std::string images;
  int count = 0;
  for (; images.size() + 60 < kText; ++count) {
    if (count > 0) images += ",";
    images += R"({"Config":"c","RepoTags":["a:)" + std::to_string(count) + R"("],"Layers":["l"]})";
  }
  std::string empty;
  while (empty.size() + 3 < kText) empty += "{},";
  empty.pop_back();
  const std::string layer = testutil::Gzip(tt::Member("hello.txt", "hello\n") + tt::End());
  auto save = [&](const std::string& manifest) {
    return tt::Member("manifest.json", manifest) + tt::Member("c", "{}") + tt::Member("l", layer) + tt::End();
  };

  // The program alone, refusing a file that is no archive at all.
  auto alone = Push("text", std::string(2000, 'x'));
  ASSERT_EQ(alone.exit_code, 2) << alone.err;
  ASSERT_GT(alone.peak_rss, 0) << "the peak memory of the child is measured";

  struct Case {
    std::string name, tar;
    std::vector<std::string> args;
    int code;
    std::string err;  // a pattern
  };
  const std::vector<Case> cases = {
      {"layers.tar",
       save(R"([{"Config":"c","RepoTags":["app:1"],"Layers":[)" + layers + "]}]"),
       {},
       1,
       "the manifest sha256:[0-9a-f]{64} is larger than 4194304 bytes\n$"},
      {"images.tar",
       save("[" + images + "]"),
       {},
       2,
       "the archive holds " + std::to_string(count) +
           " images \\(a:0 \\(sha256:[0-9a-f]{64}\\); a:1 .*; a:9 "
           "\\(sha256:[0-9a-f]{64}\\); and " +
           std::to_string(count - 10) + " more\\); name the one to push with --tag\n$"},
      {"index.tar",
       tt::Member("index.json", R"({"manifests":[)" + empty + "]}") + tt::End(),
       {"--image", "app"},
       1,
       "index.json entry 0: invalid digest \"\": want <algorithm>:<hex>\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Push(c.name, c.tar, c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_LT(r.err.size(), 2000u) << "one short line";
    if (r.err.size() < 2000) {
      EXPECT_THAT(r.err, ::testing::ContainsRegex(c.err));  // a long one is not printed
    }
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("/v2/"))) << "nothing was sent";
    // Reading the archive holds its JSON text and what tav keeps of each
    // image (its names, four bytes per layer, one descriptor per distinct
    // manifest): a few times the text. These take 4 to 11 MiB above the
    // program alone; the bound, six times the text (24 MiB), leaves room
    // for the allocator and stays far below what each took when every
    // entry was expanded first: 77 MiB (the images) to 675 MiB (the
    // layers).
    EXPECT_LT(r.peak_rss - alone.peak_rss, static_cast<int64_t>(6 * kText))
        << "peak " << (r.peak_rss >> 20) << " MiB, the program alone " << (alone.peak_rss >> 20) << " MiB";
  }
}

INSTANTIATE_TEST_SUITE_P(Editions, DockerArchiveCost, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
