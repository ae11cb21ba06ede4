/*
 * Tests the manifest model through its public functions: parseManifest over a table of bodies and
 * served media types, platform parsing with its normalisation and round trip, choosing an entry
 * from an index, and reading and writing descriptors. Each table case pairs an input with either
 * the wanted result or the wanted error text, so changing a message in the parser means changing
 * its case here. D, Desc and Entry build digests and descriptors from one repeated character,
 * which keeps cases short and makes entries easy to tell apart in failures.
 */
#include "format/docker/manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "errs/errs.h"

namespace tav::docker {
namespace {

// A well-formed sha256 digest made of 64 copies of c; D('a') is "sha256:" followed by sixty-four
// a's.
std::string D(char c) { return "sha256:" + std::string(64, c); }

// A descriptor object with a digest and a size; extra is spliced in before the closing brace, so
// it must begin with a comma. Desc('a', -1) yields the negative size that the checks reject.
std::string Desc(char c, int size = 1, const std::string& extra = "") {
  return R"({"digest":")" + D(c) + R"(","size":)" + std::to_string(size) + extra + "}";
}

TEST(ParseManifest, Table) {
  // Neither body has a mediaType, so with a generic served type the parser must tell image from
  // index by their members (config and layers against manifests).
  const std::string image = R"({"schemaVersion":2,"config":)" + Desc('c') + R"(,"layers":[)" + Desc('1') + "]}";
  const std::string index = R"({"schemaVersion":2,"manifests":[)" + Desc('a') + "]}";
  // Makes mediaType the first member by dropping the body's opening brace and writing a new one in
  // front, so doc must start with "{" and have at least one member.
  auto with_type = [](const std::string& doc, std::string_view mt) {
    return R"({"mediaType":")" + std::string(mt) + "\"," + doc.substr(1);
  };
  struct Case {
    std::string name, body, given;
    // err is a substring that the message must contain, not the whole message.
    std::string want_type;  // "" when it fails
    std::string err;
  };
  const std::vector<Case> cases = {
      {"image without mediaType served as json", image, "application/json", std::string(kOCIManifest), ""},
      {"index without mediaType served as json", index, "application/json", std::string(kOCIIndex), ""},
      {"neither", R"({"schemaVersion":2})", "application/json", "",
       "unsupported manifest media type \"application/json\" (tav handles " + std::string(kOCIIndex) + ", "},
      {"docker list served as docker image", with_type(index, kDockerList), std::string(kDockerManifest), "",
       "the registry answered " + std::string(kDockerManifest) + " but the document says " + std::string(kDockerList)},
      {"oci image served as docker image", with_type(image, kOCIManifest), std::string(kDockerManifest),
       std::string(kOCIManifest), ""},
      {"given type alone decides", image, std::string(kDockerManifest), std::string(kDockerManifest), ""},
      {"unknown type of the document", with_type(image, "text/\\u0001x"), "", "",
       "unsupported manifest media type \"text/ x\""},
      {"schema 1", R"({"schemaVersion":1})", "", "", "Docker image manifest schema 1"},
      {"schema 3", R"({"schemaVersion":3})", "", "", "unsupported manifest schemaVersion 3"},
      {"not json", "{", "", "", "the manifest is not valid JSON: "},
      {"an array", "[]", "", "", "the manifest is not valid JSON: "},
      {"empty index", with_type(R"({"schemaVersion":2,"manifests":[]})", kOCIIndex), "", "",
       "the image index lists no manifests"},
      {"negative first entry", R"({"schemaVersion":2,"manifests":[)" + Desc('a', -1) + "]}", "", "",
       "index entry 0: negative size -1"},
      {"bad entry digest", R"({"schemaVersion":2,"manifests":[)" + Desc('a') + R"(,{"digest":"md5:x"}]})", "", "",
       "index entry 1: invalid digest \"md5:x\": unsupported algorithm \"md5\""},
      {"image without config", with_type(R"({"schemaVersion":2})", kOCIManifest), "", "",
       "the image manifest has no config"},
      {"bad config", R"({"schemaVersion":2,"config":{"digest":"sha256:ab"}})", "", "", "config: invalid digest"},
      {"bad layer",
       R"({"schemaVersion":2,"config":)" + Desc('c') + R"(,"layers":[)" + Desc('1') + "," + Desc('2', -5) + "]}", "",
       "", "layer 1: negative size -5"},
      {"no layers", R"({"SchemaVersion":2,"CONFIG":)" + Desc('c') + "}", "", std::string(kOCIManifest), ""},
      {"a list counts its descriptors only",
       R"({"schemaVersion":2,"config":)" + Desc('c') + R"(,"layers":[5,)" + Desc('1') + R"(,"x",{"digest":"md5:x"}]})",
       "", "", "layer 1: invalid digest \"md5:x\""},
      {"the last usable member of a name",
       R"({"schemaVersion":"3","SchemaVersion":2,"schemaVersion":null,"mediaType":1,"config":)" + Desc('c') +
           R"(,"Config":null,"layers":[{"digest":"x"}],"LAYERS":[)" + Desc('1') + "]}",
       "", std::string(kOCIManifest), ""},
  };
  for (const auto& c : cases) {
    auto got = parseManifest(c.body, c.given);
    // A success checks only the resulting media type; the kind and contents are checked once
    // below.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->MediaType, c.want_type) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // A substring match lets cases such as "not valid JSON: " leave out the JSON reader's own
      // wording after the colon.
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << c.name << ": " << got.error().Message();
    }
  }
  // Without a mediaType or served type, the members alone make the first body an image with its
  // config and one layer, and the second an index with one child.
  auto img = parseManifest(image, "");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->Kind, manifestKind::kImage);
  EXPECT_EQ(img->Config.Digest.String(), D('c'));
  ASSERT_EQ(img->Layers.size(), 1u);
  auto idx = parseManifest(index, "");
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(idx->Kind, manifestKind::kIndex);
  ASSERT_EQ(idx->Children.size(), 1u);
}

TEST(Platforms, ParseAndWrite) {
  struct Case {
    std::string text, want;  // want "" for a usage error
  };
  // Normalisation seen here: case is folded, x86_64, x86-64 and i686 get their canonical names,
  // aarch64 becomes arm64, bare arm gains v7, arm64's 8 or v8 is dropped while v9 stays, and
  // surrounding spaces are trimmed; an empty part, a missing architecture or a fourth part fails.
  const std::vector<Case> cases = {
      {"Linux/X86_64", "linux/amd64"},
      {"linux/x86-64", "linux/amd64"},
      {"linux/arm", "linux/arm/v7"},
      {"linux/arm64", "linux/arm64"},
      {"linux/arm64/8", "linux/arm64"},
      {"linux/aarch64/v8", "linux/arm64"},
      {"linux/i686", "linux/386"},
      {" linux/arm/v6 ", "linux/arm/v6"},
      {"linux/arm64/v9", "linux/arm64/v9"},
      {"linux", ""},
      {"linux//v7", ""},
      {"linux/amd64/v2/x", ""},
      {"/amd64", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto p = parsePlatform(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_TRUE(base::IsKind<errs::UsageError>(p.error()));
      // Every rejected text gets the same usage message, quoting the text exactly as given.
      EXPECT_EQ(p.error().Message(),
                base::Sprintf("invalid platform %q: want os/architecture[/variant], for example linux/amd64 or "
                              "linux/arm/v7",
                              c.text));
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.text;
    EXPECT_EQ(p->String(), c.want) << c.text;
    // String() of a normalised platform must parse back to an equal one, so normalising twice
    // changes nothing.
    auto again = parsePlatform(p->String());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->equal(*p)) << "normalising twice changes nothing: " << c.text;
  }
  // equal compares normalised forms: arm64 with no variant equals arm64/8, but arm/v6 differs from
  // bare arm because bare arm reads as arm/v7.
  EXPECT_TRUE((imagePlatform{"linux", "arm64", ""}.equal(imagePlatform{"linux", "arm64", "8"})));
  EXPECT_FALSE((imagePlatform{"linux", "arm", "v6"}.equal(imagePlatform{"linux", "arm", ""})));
}

// Arch comes before os in the initializer because platformInfo declares Architecture first; with
// both os and arch empty the descriptor has no platform at all.
descriptor Entry(char c, const std::string& os, const std::string& arch, const std::string& variant = "") {
  descriptor d;
  d.Digest = platform::Digest(D(c));
  d.Size = 1;
  if (!os.empty() || !arch.empty()) d.Platform = platformInfo{arch, os, variant};
  return d;
}

TEST(Platforms, SelectFromIndex) {
  // 'a' and 'c' normalise to the same platform, so the error lists linux/amd64 only once. It also
  // lists amd64 before arm64 although the arm64 entry comes first, and it leaves out the
  // unknown/unknown entry.
  std::vector<descriptor> entries = {Entry('u', "unknown", "unknown"), Entry('b', "linux", "arm64", "v8"),
                                     Entry('a', "linux", "amd64"), Entry('c', "Linux", "x86_64")};
  auto amd = selectPlatform(entries, {"linux", "amd64", ""});
  ASSERT_TRUE(amd.ok());
  // With two matching entries, the first one in the list wins.
  EXPECT_EQ(amd->Digest.String(), D('a')) << "the first of two equal entries";
  auto arm = selectPlatform(entries, *parsePlatform("linux/aarch64"));
  ASSERT_TRUE(arm.ok());
  EXPECT_EQ(arm->Digest.String(), D('b'));

  auto none = selectPlatform(entries, {"windows", "amd64", ""});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(none.error()));
  EXPECT_EQ(none.error().Message(),
            "the image has no manifest for windows/amd64 (it holds: linux/amd64, linux/arm64); choose one of them "
            "with --platform");
  // An index of many platforms names the first ten, in order, and counts
  // the rest.
  std::vector<descriptor> many;
  // Twenty-five distinct platforms: kListed of them are named and the remaining 15 are counted.
  for (int i = 0; i < 25; ++i) many.push_back(Entry('m', "os" + std::to_string(100 + i), "amd64"));
  auto long_list = selectPlatform(many, {"linux", "amd64", ""});
  ASSERT_FALSE(long_list.ok());
  EXPECT_EQ(long_list.error().Message(),
            "the image has no manifest for linux/amd64 (it holds: os100/amd64, os101/amd64, os102/amd64, os103/amd64, "
            "os104/amd64, os105/amd64, os106/amd64, os107/amd64, os108/amd64, os109/amd64, and 15 more); choose one "
            "of them with --platform");
  // An entry with no platform and one with an os but no architecture give a different error from a
  // plain miss, because there is nothing to offer in its place.
  auto bare = selectPlatform({Entry('x', "", ""), Entry('y', "linux", "")}, {"linux", "amd64", ""});
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Message(), "the image index lists no image for any platform, so linux/amd64 cannot be chosen");
  // describePlatform adds the normalised platform in parentheses (arm shown as arm/v7), and gives
  // the bare digest when there is no platform.
  EXPECT_EQ(describePlatform(Entry('a', "linux", "arm")), D('a') + " (linux/arm/v7)");
  EXPECT_EQ(describePlatform(Entry('a', "", "")), D('a'));
}

// A descriptor is read as records are (names without regard to case, the
// last usable member wins); of its annotations, only the two that name an
// image are kept.
TEST(Descriptors, ReadLeniently) {
  struct Case {
    std::string json;
    std::string media_type, digest;
    int64_t size;
    std::string platform;  // "os/architecture/variant"; "" for none
    std::map<std::string, std::string> annotations;
  };
  // Traces: mediaType 1 is skipped so "a" stays; the string "3" and the non-integer 2.5 are
  // skipped so size 7 holds; OS "windows" comes last and wins, and the null variant leaves v7;
  // annotation keys are matched with their case ("IO..." is dropped), and the later string "2.0"
  // replaces "1.0" while the number 3 is skipped.
  const std::vector<Case> cases = {
      {R"({"MediaType":"a","mediaType":1,"digest":")" + D('a') + R"(","DIGEST":null,"size":"3","Size":7,"size":2.5})",
       "a",
       D('a'),
       7,
       "",
       {}},
      {R"({"platform":{"os":"linux","OS":"windows","architecture":"arm","Variant":"v7","variant":null}})",
       "",
       "",
       0,
       "windows/arm/v7",
       {}},
      {R"({"platform":{"os":"linux"},"Platform":"x"})", "", "", 0, "", {}},
      {R"({"annotations":{"org.opencontainers.image.ref.name":"1.0","io.containerd.image.name":"app:1.0","a":"x",)"
       R"("org.opencontainers.image.ref.name":"2.0","org.opencontainers.image.ref.name":3,"IO.containerd.image.name":"y"}})",
       "",
       "",
       0,
       "",
       {{"io.containerd.image.name", "app:1.0"}, {"org.opencontainers.image.ref.name", "2.0"}}},
      {R"(["not", "an object"])", "", "", 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v.ok());
    descriptor d = readDescriptor(*v);
    EXPECT_EQ(d.MediaType, c.media_type);
    EXPECT_EQ(d.Digest.String(), c.digest);
    EXPECT_EQ(d.Size, c.size);
    // The platform is flattened to os/arch/variant, with a trailing slash when the variant is
    // empty, so the absence of a platform can be told apart.
    EXPECT_EQ(d.Platform ? d.Platform->OS + "/" + d.Platform->Architecture + "/" + d.Platform->Variant : "",
              c.platform);
    EXPECT_EQ(d.Annotations, c.annotations);
  }
}

// Members come out as mediaType, digest, size, platform, annotations; platform keys come out as
// architecture, os, variant; annotations come out sorted by key because they are a std::map.
TEST(Descriptors, WrittenInTheirOrder) {
  descriptor d = Entry('a', "linux", "arm", "v7");
  d.MediaType = std::string(kOCIManifest);
  d.Annotations = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(writeDescriptor(d), R"({"mediaType":")" + std::string(kOCIManifest) + R"(","digest":")" + D('a') +
                                    R"(","size":1,"platform":{"architecture":"arm","os":"linux","variant":"v7"},)" +
                                    R"("annotations":{"a":"1","b":"2"}})");
}

}  // namespace
}  // namespace tav::docker
