// tav download docker against a real registry (Debian's docker-registry with
// htpasswd Basic authentication), seeded by skopeo from OCI image layouts
// the test makes; skopeo then reads what tav wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "archive/tar_test.h"
#include "base/strings.h"
#include "e2e/fixture.h"
#include "testutil/digest.h"
#include "testutil/gzip.h"
#include "testutil/peer.h"
#include "testutil/registry.h"

namespace tav {
namespace {

constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kOCIIndex = "application/vnd.oci.image.index.v1+json";

// An OCI image layout under construction.
class Layout {
 public:
  // Creates blobs/sha256 and the oci-layout marker file that make the directory an image layout.
  explicit Layout(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ + "/blobs/sha256");
    std::ofstream(dir_ + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  }
  // Stores a blob; its descriptor's digest.
  std::string Put(const std::string& data) {
    // The blob's file name is its hex digest, and the returned digest has the "sha256:" prefix.
    std::string hex = testutil::HexDigest("sha256", data);
    std::ofstream(dir_ + "/blobs/sha256/" + hex, std::ios::binary) << data;
    return "sha256:" + hex;
  }
  // An image of one layer; its manifest's descriptor (without the platform).
  std::string Image(const std::string& os, const std::string& arch, const std::string& text,
                    std::string* manifest_digest) {
    // A tar archive with the single member hello.txt.
    std::string tar = archive::tartest::Member("hello.txt", text) + archive::tartest::End();
    // gzip, as the layers of a registry are (skopeo compresses a plain tar
    // layer on its way, which would change the manifest).
    std::string gz = testutil::Gzip(tar);
    std::string layer = Put(gz);
    // diff_ids holds the digest of the uncompressed tar, while the manifest names the gzip blob by
    // its own digest and size.
    std::string config = R"({"architecture":")" + arch + R"(","os":")" + os +
                         R"(","config":{},"rootfs":{"type":"layers","diff_ids":["sha256:)" +
                         testutil::HexDigest("sha256", tar) + R"("]}})";
    std::string cdig = Put(config);
    std::string manifest = std::string(R"({"schemaVersion":2,"mediaType":")") + kOCIManifest +
                           R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + cdig +
                           R"(","size":)" + std::to_string(config.size()) +
                           R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
                           layer + R"(","size":)" + std::to_string(gz.size()) + "}]}";
    *manifest_digest = Put(manifest);
    // The descriptor is returned without its closing brace, so callers can append a platform or
    // annotations and then close it.
    return std::string(R"({"mediaType":")") + kOCIManifest + R"(","digest":")" + *manifest_digest + R"(","size":)" +
           std::to_string(manifest.size());
  }
  // index.json naming one descriptor (given without its closing brace) under tag.
  void Tag(const std::string& desc, const std::string& tag) {
    // Overwrites index.json on each call; the layout names just one manifest.
    std::ofstream(dir_ + "/index.json") << R"({"schemaVersion":2,"manifests":[)" << desc
                                        << R"(,"annotations":{"org.opencontainers.image.ref.name":")" << tag
                                        << R"("}}]})";
  }

 private:
  std::string dir_;
};

class DockerPull : public e2e::PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("web", "DOCKER");
    // When either peer program is missing, TAV_PEER_MISSING reports it and names the install
    // script.
    if (testutil::RegistryPeer::Binary().empty() || testutil::InstalledProgram("skopeo").empty()) {
      TAV_PEER_MISSING() << "docker-registry or skopeo is missing; run scripts/install-deps.sh --test";
    }
    // The registry's Basic credentials are the user tavrin and token_; auth.json gives skopeo the
    // same pair.
    std::string err = reg_.Start("tavrin", token_);
    ASSERT_EQ(err, "");
    home_.Write("auth.json", reg_.AuthFile("tavrin", token_));
  }

  // The repository's path on the registry.
  std::string Repo() const { return Cloud() ? "alice/web" : "web"; }

  // skopeo runs with home_ as HOME and a two-minute timeout.
  testutil::RunResult Skopeo(const std::vector<std::string>& args) {
    return testutil::Run({.argv = testutil::SkopeoArgv(home_.Join("auth.json"), args),
                          .env = {{"HOME", home_.path()}},
                          .timeout = std::chrono::minutes(2)});
  }

  // The manifest digest skopeo reports for ref, with surrounding spaces trimmed.
  std::string DigestOf(const std::string& ref) {
    auto r = Skopeo({"inspect", "--format", "{{.Digest}}", ref});
    EXPECT_EQ(r.exit_code, 0) << ref << ": " << r.err;
    return std::string(base::TrimSpace(r.out));
  }

  // The caller's arguments come first, then --repo web and --dir out; TavAt points tav at the
  // registry's URL.
  testutil::RunResult Pull(std::vector<std::string> args) {
    args.insert(args.begin(), {"download", "docker"});
    args.insert(args.end(), {"--repo", "web", "--dir", home_.Join("out")});
    return TavAt(reg_.URL(), args);
  }

  testutil::RegistryPeer reg_;
};

TEST_P(DockerPull, SingleAndMultiPlatformImagesReadBackBySkopeo) {
  Layout src(home_.Join("src"));
  std::string single;
  src.Tag(src.Image("linux", "amd64", "hello from one\n", &single), "1.0");
  auto seed =
      Skopeo({"copy", "oci:" + home_.Join("src") + ":1.0", "docker://" + reg_.Host() + "/" + Repo() + "/team/app:1.0"});
  ASSERT_EQ(seed.exit_code, 0) << seed.err;

  Layout multi(home_.Join("multi"));
  std::string amd, arm;
  std::string amd_desc = multi.Image("linux", "amd64", "hello amd64\n", &amd);
  std::string arm_desc = multi.Image("linux", "arm64", "hello arm64\n", &arm);
  // The arm64 entry comes first, so the pull below without --platform getting amd64 shows the
  // entry is not picked by its position.
  std::string index = std::string(R"({"schemaVersion":2,"mediaType":")") + kOCIIndex + R"(","manifests":[)" + arm_desc +
                      R"(,"platform":{"architecture":"arm64","os":"linux","variant":"v8"}},)" + amd_desc +
                      R"(,"platform":{"architecture":"amd64","os":"linux"}}]})";
  std::string index_digest = multi.Put(index);
  multi.Tag(std::string(R"({"mediaType":")") + kOCIIndex + R"(","digest":")" + index_digest + R"(","size":)" +
                std::to_string(index.size()),
            "multi");
  // --all copies the index together with the image for each platform.
  seed = Skopeo({"copy", "--all", "oci:" + home_.Join("multi") + ":multi",
                 "docker://" + reg_.Host() + "/" + Repo() + "/team/app:multi"});
  ASSERT_EQ(seed.exit_code, 0) << seed.err;

  std::string remote = "docker://" + reg_.Host() + "/" + Repo() + "/team/app:";
  // The registry kept the manifest byte for byte, so digests from different sources are
  // comparable.
  ASSERT_EQ(DigestOf(remote + "1.0"), single) << "skopeo stored the manifest as it was made";
  auto one = Pull({"team/app:1.0", "--output", "json"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  // substr(7) drops the "sha256:" prefix.
  EXPECT_THAT(one.out, ::testing::HasSubstr("\"sha256\":\"" + single.substr(7) + "\""));
  // The output directory is named from the reference with "/" turned into "_" and ":" into "-", so
  // team/app:1.0 becomes team_app-1.0.
  std::string layout = home_.Join("out/team_app-1.0");
  EXPECT_EQ(DigestOf("oci:" + layout + ":1.0"), single);

  // --version multi names the tag, and the layout is tagged multi.
  auto host = Pull({"team/app", "--version", "multi"});
  ASSERT_EQ(host.exit_code, 0) << host.err;
  EXPECT_EQ(DigestOf("oci:" + home_.Join("out/team_app-multi") + ":multi"), amd);
  // --force lets this pull replace the team_app-multi directory written just before.
  auto other = Pull({"team/app:multi", "--platform", "linux/arm64", "--force"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(DigestOf("oci:" + home_.Join("out/team_app-multi") + ":multi"), arm);
  // Only the two image directories remain, with no staging directory left over.
  EXPECT_EQ(testutil::Entries(home_.Join("out")), (std::set<std::string>{"team_app-1.0", "team_app-multi"}));

  // What tav wrote goes back to the registry unchanged.
  auto back = Skopeo({"copy", "oci:" + layout + ":1.0", "docker://" + reg_.Host() + "/" + Repo() + "/team/back:1.0"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  // The round trip keeps the digest the manifest was made with.
  EXPECT_EQ(DigestOf("docker://" + reg_.Host() + "/" + Repo() + "/team/back:1.0"), single);
}

TEST_P(DockerPull, RefusalsLeaveNothingBehind) {
  Layout src(home_.Join("src"));
  std::string single;
  src.Tag(src.Image("linux", "amd64", "hello\n", &single), "1.0");
  auto seed =
      Skopeo({"copy", "oci:" + home_.Join("src") + ":1.0", "docker://" + reg_.Host() + "/" + Repo() + "/team/app:1.0"});
  ASSERT_EQ(seed.exit_code, 0) << seed.err;

  auto wrong_platform = Pull({"team/app:1.0", "--platform", "linux/arm64"});
  // A single-platform image pulled for another platform is refused with exit code 2.
  EXPECT_EQ(wrong_platform.exit_code, 2);
  EXPECT_THAT(wrong_platform.err,
              ::testing::HasSubstr("the image is built for linux/amd64, not for linux/arm64; nothing was stored"));
  // --dir under a regular file: the staging directory fails, named by its
  // mkdir; no destination directory is attempted.
  std::string file = home_.Write("afile", "a file");
  // --dir is first a regular file and then a path beneath it; both fail with the same message.
  for (const std::string& dir : {file, file + "/sub"}) {
    auto under_file = TavAt(reg_.URL(), {"download", "docker", "team/app:1.0", "--repo", "web", "--dir", dir});
    EXPECT_EQ(under_file.exit_code, 1) << under_file.err;
    EXPECT_THAT(under_file.err, ::testing::StartsWith("Error: creating a staging directory in " + dir + ": mkdir " +
                                                      dir + "/.team_app-1.0.tav-stage-"));
    EXPECT_THAT(under_file.err, ::testing::EndsWith(": Not a directory\n"));
  }
  // The regular file is left as it was.
  EXPECT_EQ(home_.Read("afile"), "a file");
  auto missing = Pull({"team/app:2.0"});
  EXPECT_EQ(missing.exit_code, 1) << missing.err;
  EXPECT_THAT(missing.err, ::testing::HasSubstr("reading team/app:2.0: "));
  // Pulls after this present a token the registry rejects.
  token_ = "not-the-token-of-anyone";
  // The token names no account, so Tavrin Cloud's owner comes from the flag.
  std::vector<std::string> args = {"team/app:1.0"};
  if (Cloud()) args.insert(args.end(), {"--owner", "alice"});
  auto refused = Pull(args);
  // A refused login exits 4, and the output directory is still empty after every refusal in this
  // test.
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  EXPECT_TRUE(testutil::Entries(home_.Join("out")).empty());
}

INSTANTIATE_TEST_SUITE_P(Editions, DockerPull, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
