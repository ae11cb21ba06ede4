/*
 * Pushes archives end to end against an in-memory fake registry and checks which requests go out
 * and which blobs the registry ends up holding. Archives are built in memory as tar files, either
 * in docker-save form with manifest.json or as OCI layouts from LayoutBuilder. They are written to
 * a temporary directory and pushed through PushTest::Push. The registry's recorded requests build
 * up over every push in one test, so later counts include the earlier pushes. A last table test
 * calls imageAndTag directly.
 */
#include "format/docker/push.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "archive/tar_test.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/docker/docker.h"
#include "format/transfer.h"
#include "httpx/client.h"
#include "ocifake/registry.h"
#include "testutil/gzip.h"
#include "testutil/tempdir.h"

namespace tav::docker {
namespace {

namespace tt = archive::tartest;
using Files = std::vector<std::pair<std::string, std::string>>;

// The digest as the fake registry computes it, so expected blobs match what it stores; Files_
// drops its first seven characters, the algorithm prefix, to name blob files.
std::string Sha(const std::string& data) { return ocifake::Registry::Sha256(data); }

std::string Tar(const Files& files) {
  std::string out;
  for (const auto& [name, data] : files) out += tt::Member(name, data);
  return out + tt::End();
}

// An OCI layout made in memory.
struct LayoutBuilder {
  // Keyed by digest, so equal bytes such as the layer two platforms share are stored once, and a
  // copy of the builder can drop one blob to make an incomplete layout.
  std::map<std::string, std::string> blobs;  // digest to bytes

  std::string Put(const std::string& data) {
    std::string d = Sha(data);
    blobs[d] = data;
    return d;
  }
  // An image manifest; its descriptor's JSON (without the closing brace).
  std::string Image(const std::string& arch, const std::vector<std::string>& layers, std::string* digest = nullptr) {
    // The config differs only by architecture, so each platform's config gets its own digest and
    // its own upload.
    std::string config = R"({"architecture":")" + arch + R"(","os":"linux"})";
    std::string body = R"({"schemaVersion":2,"mediaType":")" + std::string(kOCIManifest) +
                       R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                       Put(config) + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)";
    for (std::size_t i = 0; i < layers.size(); ++i) {
      body += std::string(i ? "," : "") + R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" +
              Put(layers[i]) + R"(","size":)" + std::to_string(layers[i].size()) + "}";
    }
    body += "]}";
    // The manifest is itself a blob, so an index or index.json can point at it by this digest.
    std::string d = Put(body);
    if (digest != nullptr) *digest = d;
    // Left open so an index caller can append a platform object and the closing brace, while
    // Files_ appends the ref-name annotations and closes it for a single image.
    return R"({"mediaType":")" + std::string(kOCIManifest) + R"(","digest":")" + d + R"(","size":)" +
           std::to_string(body.size());
  }
  // Each child must already be a closed descriptor; the index's own descriptor is returned open,
  // like Image's, for Files_.
  std::string Index(const std::vector<std::string>& children) {
    std::string body = R"({"schemaVersion":2,"mediaType":")" + std::string(kOCIIndex) + R"(","manifests":[)";
    for (std::size_t i = 0; i < children.size(); ++i) body += (i ? "," : "") + children[i];
    body += "]}";
    return R"({"mediaType":")" + std::string(kOCIIndex) + R"(","digest":")" + Put(body) + R"(","size":)" +
           std::to_string(body.size());
  }
  // A ref_name that is only a tag, such as "1.0", leaves the archive without an image name.
  Files Files_(const std::string& top, const std::string& ref_name) {
    Files f = {{"oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
               {"index.json", R"({"schemaVersion":2,"manifests":[)" + top +
                                  R"(,"annotations":{"org.opencontainers.image.ref.name":")" + ref_name + R"("}}]})"}};
    for (const auto& [d, data] : blobs) f.push_back({"blobs/sha256/" + d.substr(7), data});
    return f;
  }
};

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override { reg.Mode = ocifake::Auth::kBasic; }

  // Pushes into repository "web", so request paths start with /v2/web/ and then the image name.
  // operator[] on the by-value map turns each absent option into an empty string, and an empty
  // option is treated as not given.
  base::Result<format::PushResult> Push(const std::string& path, std::map<std::string, std::string> opts = {}) {
    format::PushRequest req;
    req.Repo = "web";
    req.Path = path;
    req.Target.HTTP = download::TestHTTP();
    req.Target.RepoURL = reg.URL() + "/web";
    req.Target.Credential = {"tavrin", secret::String(reg.Password)};
    req.Target.Register = [](const std::string&) {};
    for (const char* k : {"image", "tag", "platform"}) req.Options[k] = opts[k];
    return Format().Push(ctx, req);
  }

  // "METHOD path" of every request, without the HEAD and GET of blobs.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : reg.Server().Requests()) out.push_back(r.Method + " " + r.Path());
    return out;
  }
  // Counts requests with exactly this method whose path contains part anywhere; each match adds
  // the bool as one.
  int Count(const std::string& method, const std::string& part) const {
    int n = 0;
    for (const auto& r : reg.Server().Requests()) {
      n += r.Method == method && r.Path().find(part) != std::string::npos;
    }
    return n;
  }

  base::Context ctx;
  mutable ocifake::Registry reg;
  testutil::TempDir dir;
};

// Name and version come from RepoTags "app:1.0". The second push finds both blobs in the registry,
// so upload POSTs stay at two in total while the manifest PUT by tag repeats. Once --image renames
// the image, the tag of "app:1.0" is not taken, and --tag is required.
TEST_F(PushTest, DockerSaveArchiveGoesUpOnceByItsOwnName) {
  std::string c = R"({"os":"linux","architecture":"amd64"})";
  std::string path = dir.Write("save.tar", Tar({{"manifest.json", R"([{"Config":"c.json","RepoTags":["app:1.0"],)"
                                                                  R"("Layers":["l/layer.tar"]}])"},
                                                {"c.json", c},
                                                {"l/layer.tar", tt::Member("hello.txt", "hi\n") + tt::End()}}));
  auto out = Push(path);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->Artifacts.size(), 1u);
  EXPECT_EQ(out->Artifacts[0].Name, "app");
  EXPECT_EQ(out->Artifacts[0].Version, "1.0");
  EXPECT_EQ(out->Artifacts[0].Path, path);
  std::vector<std::string> sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "PUT /v2/web/app/manifests/1.0");
  // A PUT to an upload URL finishes one blob, so two means the config and the layer.
  EXPECT_EQ(Count("PUT", "/blobs/uploads/"), 2) << "the config and the layer";
  EXPECT_TRUE(reg.BlobBytes(Sha(c)).has_value());

  auto again = Push(path);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Count("POST", "/blobs/uploads/"), 2) << "a second push sends no blob";
  EXPECT_EQ(Count("PUT", "/manifests/1.0"), 2);

  auto no_tag = Push(path, {{"image", "team/app"}});
  ASSERT_FALSE(no_tag.ok());
  EXPECT_EQ(no_tag.error().Message(), "the archive does not carry a tag: pass --tag <tag>");
  EXPECT_TRUE(base::IsKind<errs::UsageError>(no_tag.error()));
  auto renamed = Push(path, {{"image", "team/app"}, {"tag", "2.0"}});
  ASSERT_TRUE(renamed.ok()) << renamed.error().Message();
  EXPECT_EQ(Sent().back(), "PUT /v2/web/team/app/manifests/2.0");
}

// Both images share "shared layer", which LayoutBuilder stores once. Manifests go up in index
// order: children by digest, then the index by its tag "multi", all under the image name from the
// ref name "team/app:multi".
TEST_F(PushTest, MultiPlatformLayoutWholeOrOnePlatform) {
  LayoutBuilder b;
  std::string amd, arm;
  std::string amd_desc = b.Image("amd64", {"shared layer", "amd layer"}, &amd);
  std::string arm_desc = b.Image("arm64", {"shared layer", "arm layer"}, &arm);
  std::string top = b.Index({amd_desc + R"(,"platform":{"architecture":"amd64","os":"linux"}})",
                             arm_desc + R"(,"platform":{"architecture":"arm64","os":"linux"}})"});
  std::string path = dir.Write("multi.tar", Tar(b.Files_(top, "team/app:multi")));

  auto whole = Push(path);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->Artifacts[0].Name, "team/app");
  std::vector<std::string> manifests;
  for (const auto& s : Sent()) {
    if (s.starts_with("PUT") && s.find("/manifests/") != std::string::npos) manifests.push_back(s);
  }
  EXPECT_EQ(manifests,
            (std::vector<std::string>{"PUT /v2/web/team/app/manifests/" + amd, "PUT /v2/web/team/app/manifests/" + arm,
                                      "PUT /v2/web/team/app/manifests/multi"}));
  EXPECT_EQ(Count("POST", "/blobs/uploads/"), 5) << "two configs, three distinct layers";
  std::set<std::string> heads;
  for (const auto& s : Sent()) {
    if (s.starts_with("HEAD ")) heads.insert(s);
  }
  EXPECT_EQ(heads.size(), 5u);
  EXPECT_EQ(Count("HEAD", "/blobs/"), 6) << "the shared layer is looked up once (the first after a challenge)";

  // Only the arm64 manifest goes up, under --tag "arm"; the count of four includes the three
  // manifest PUTs of the first push.
  auto one = Push(path, {{"platform", "linux/arm64"}, {"tag", "arm"}});
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(Sent().back(), "PUT /v2/web/team/app/manifests/arm");
  EXPECT_EQ(Count("PUT", "/manifests/"), 4) << "one manifest by tag, no index";

  // An index whose arm64 manifest the archive lacks is refused before any request.
  LayoutBuilder partial = b;
  partial.blobs.erase(arm);
  std::string lacking = dir.Write("partial.tar", Tar(partial.Files_(top, "team/app:multi")));
  std::size_t before = reg.Server().Requests().size();
  auto refused = Push(lacking);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            lacking + ": the image index lists manifests that the archive does not hold (" + arm +
                " (linux/arm64)). The registry accepts an index only when every manifest in it is stored; push a "
                "single platform with --platform, or export an archive that holds all of them");
  EXPECT_EQ(reg.Server().Requests().size(), before);
}

// The layout's ref name is only the tag "1.0", so without --image the image name is missing. An
// empty expected text matches any message, since finding an empty string gives zero, so that case
// checks only the error kind.
TEST_F(PushTest, LocalChecksComeBeforeAnyRequest) {
  LayoutBuilder b;
  std::string single = b.Image("amd64", {"layer bytes"});
  Files files = b.Files_(single, "1.0");
  std::string tagged = dir.Write("tagged.tar", Tar(files));
  // Changes the layer's bytes but keeps its file name, which is the digest of the old bytes, so
  // the archive claims a digest its content no longer has.
  for (auto& [name, data] : files) {
    if (data == "layer bytes") data = "LAYER bytes";
  }
  std::string altered = dir.Write("altered.tar", Tar(files));
  struct Case {
    std::string path;
    std::map<std::string, std::string> opts;
    std::string err;
    bool usage;
  };
  const std::vector<Case> cases = {
      {tagged, {}, "the archive does not name the image: pass --image <name> (for example --image team/app)", true},
      {tagged, {{"image", "app"}, {"platform", "linux"}}, "", true},
      {tagged, {{"image", "app"}, {"tag", "a:b"}}, "invalid tag \"a:b\": a tag is letters", true},
      {tagged, {{"image", "app"}, {"tag", "sha256:" + std::string(64, 'a')}}, "invalid tag", true},
      {tagged, {{"image", "app"}, {"tag", std::string(129, 'a')}}, "invalid tag", true},
      {tagged, {{"image", "App"}}, "invalid image name \"App\"", true},
  };
  for (const auto& c : cases) {
    auto got = Push(c.path, c.opts);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
    EXPECT_EQ(base::IsKind<errs::UsageError>(got.error()), c.usage) << got.error().Message();
  }
  EXPECT_TRUE(reg.Server().Requests().empty());

  // The config goes up before the mismatch is found, which is the one upload POST under the new
  // name "other"; the layer is stored under neither digest.
  auto corrupt = Push(altered, {{"image", "other"}});
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().Message(), "the archive is corrupt: the blob stored as " + Sha("layer bytes") +
                                           " has the digest " + Sha("LAYER bytes") + "; nothing of it was uploaded");
  EXPECT_EQ(Count("POST", "/v2/web/other/blobs/uploads/"), 1) << "the config only";
  EXPECT_FALSE(reg.BlobBytes(Sha("layer bytes")).has_value());
  EXPECT_FALSE(reg.BlobBytes(Sha("LAYER bytes")).has_value());

  auto valid_platform = Push(tagged, {{"image", "app"}, {"platform", "linux/arm64"}});
  ASSERT_TRUE(valid_platform.ok()) << "a valid platform is ignored for a single image: "
                                   << valid_platform.error().Message();
}

// A layer in several chunks survives a connection cut in the middle of a
// chunk and an upload the registry forgot: the push goes on where the
// registry stopped, and the blob it stores is whole.
TEST_F(PushTest, ChunkedLayerRecoversFromACutAndAnExpiredUpload) {
  // 5000 patterned bytes at ChunkSize 1024 make four full chunks with 904 bytes left over. The cut
  // second PATCH is resent as the third, and two more complete the first upload's five. The
  // layer's PUT is the second finishing PUT after the config's, so the hook forgets the upload and
  // a new upload sends four more PATCHes: nine in all.
  std::string layer(5000, '\0');
  for (std::size_t i = 0; i < layer.size(); ++i) layer[i] = static_cast<char>('a' + i % 26);
  LayoutBuilder b;
  std::string top = b.Image("amd64", {layer});
  std::string path = dir.Write("layer.tar", Tar(b.Files_(top, "team/app:1.0")));
  int patches = 0, finishes = 0;
  reg.Before = [&](const httptest::Recorded& rec) -> std::optional<httptest::Reply> {
    if (rec.Method == "PATCH" && ++patches == 2) return httptest::Reply::Cut();
    // The config goes up in one PUT; the layer's first PUT finds its upload expired.
    if (rec.Method == "PUT" && rec.Path().find("/blobs/uploads/") != std::string::npos && ++finishes == 2) {
      reg.ForgetUploads();
    }
    return std::nullopt;
  };
  format::PushRequest req;
  req.Path = path;
  req.Target.HTTP = download::TestHTTP();
  req.Target.RepoURL = reg.URL() + "/web";
  req.Target.Credential = {"tavrin", secret::String(reg.Password)};
  req.Target.Register = [](const std::string&) {};
  Format d;
  // Set on the Format itself because this test builds its own request; registryClient copies it
  // into the client options.
  d.ChunkSize = 1024;
  auto out = d.Push(ctx, req);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(reg.BlobBytes(Sha(layer)), layer);
  EXPECT_EQ(patches, 9) << "four chunks and the cut one resent, then four again on the new upload";
  EXPECT_EQ(Count("POST", "/blobs/uploads/"), 3) << "the config, the layer, and the layer again after it expired";
}

// A tag-only name like "1.0" supplies the tag ahead of a full name's. A registry host or
// docker.io/library prefix is dropped from the image, and the first full name wins. With --image,
// only a tag-only name such as "beta" is taken, and --tag overrides any tag in the names.
TEST(ImageAndTag, Table) {
  auto ref = [](std::vector<std::string> names) {
    archiveRef r;
    r.names = std::move(names);
    return r;
  };
  struct Case {
    std::string image, tag;
    std::vector<std::string> names;
    std::string want_image, want_tag;
  };
  const std::vector<Case> cases = {
      {"", "", {"app:1.0"}, "app", "1.0"},
      {"", "", {"1.0", "docker.io/library/web:2"}, "web", "1.0"},
      {"", "", {"reg.example/team/app:1", "other:2"}, "team/app", "1"},
      {"team/app", "", {"app:1.0", "beta"}, "team/app", "beta"},
      {"", "3.0", {"app:1.0"}, "app", "3.0"},
  };
  for (const auto& c : cases) {
    auto got = imageAndTag(c.image, c.tag, ref(c.names));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->first, c.want_image);
    EXPECT_EQ(got->second, c.want_tag);
  }
}

}  // namespace
}  // namespace tav::docker
