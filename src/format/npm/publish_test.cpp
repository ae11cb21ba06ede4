/*
 * Tests the streamed npm publish path. Base64Reader is compared with one-shot base64 across block
 * boundaries, trickling sources and tiny buffers. buildPackument is checked for its exact document
 * shape, byte length and refusals, and normalizeManifest for its rewrites. InspectTarball is
 * checked for its choice of manifest and readme, its refusals, and its digests and failures on
 * large files. A full Push is run against a local HTTP server.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/encoding.h"
#include "base/io.h"
#include "download/checksum.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/npm/npm.h"
#include "format/npm/tarball.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "json/read.h"
#include "testutil/archives.h"
#include "testutil/tempdir.h"
#include "testutil/trickle.h"

namespace tav::npm {
namespace {

using testutil::Tgz;

// Reads r to its end with a caller's buffer of step bytes.
std::string ReadInSteps(base::Reader& r, std::size_t step) {
  // An error other than EOF fails the test but still returns what was read so far.
  std::string out, buf(step, '\0');
  for (;;) {
    auto got = r.Read(buf.data(), step);
    if (!got.ok()) {
      EXPECT_TRUE(base::Is(got.error(), base::ErrEOF)) << got.error().Message();
      return out;
    }
    out.append(buf.data(), *got);
  }
}

// Sizes around the 768 KiB blocks, a source that gives a few bytes at a
// time, and callers whose buffers hold less than a group, a few groups, or
// more than a block.
TEST(Base64Reader, StreamedEqualsOneShot) {
  std::mt19937 rng(7);
  constexpr std::size_t kBlock = 786432;
  for (std::size_t n :
       {0ul, 1ul, 2ul, 3ul, 49151ul, 49153ul, kBlock - 1, kBlock, kBlock + 1, kBlock + 2, 2 * kBlock + 4}) {
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string want = base::Base64(data);
    // Base64Len must agree with the real encoding, since Push uses it for the body length.
    EXPECT_EQ(static_cast<int64_t>(want.size()), Base64Len(static_cast<int64_t>(n))) << n;
    for (std::size_t step : {1ul, 3ul, 5ul, 65536ul, 1ul << 21}) {
      if (n > 100000 && step < 5) continue;  // slow, and nothing the small sizes do not show
      auto r = NewBase64Reader(std::make_unique<testutil::TrickleReader>(data, 1000 + n % 7));
      EXPECT_EQ(ReadInSteps(*r, step), want) << n << " in steps of " << step;
    }
  }
}

// A source that fails after some bytes: what was read is encoded, then the
// failure is reported.
TEST(Base64Reader, SourceFailureComesAfterTheBytesRead) {
  // Gives "abcd" on its first call and fails on every later call.
  class Failing : public base::Reader {
   public:
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (done_) return base::Errorf("disk on fire");
      done_ = true;
      std::memcpy(buf, "abcd", std::min<std::size_t>(n, 4));
      return std::min<std::size_t>(n, 4);
    }

   private:
    bool done_ = false;
  };
  auto r = NewBase64Reader(std::make_unique<Failing>());
  char buf[64];
  // The first read fills the block with four bytes and the failure. It returns one encoded group;
  // the last byte follows through the tail before the failure shows.
  auto got = r->Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  std::string out(buf, *got);
  for (;;) {
    got = r->Read(buf, sizeof buf);
    if (!got.ok()) break;
    out.append(buf, *got);
  }
  EXPECT_EQ(out, base::Base64("abcd"));
  // The source's message passes through unchanged, since only EOF is normalized.
  EXPECT_EQ(got.error().Message(), "disk on fire");
}

// Builds the raw-JSON member map the way the tarball inspection does; with a duplicated name, the
// later value wins.
std::map<std::string, std::string> Manifest(const std::string& json_text) {
  std::map<std::string, std::string> m;
  auto v = json::Parse(json_text);
  for (const auto& mem : v->Members()) m[mem.Name] = std::string(mem.Value.Raw());
  return m;
}

TEST(BuildPackument, DocumentShapeAndLength) {
  std::mt19937 rng(3);
  // Sizes 1 to 4 cover both padded endings and the unpadded one.
  for (int64_t size : {1, 2, 3, 4, 1000, 49153}) {
    auto doc = buildPackument("next", "https://r.example/acme/npm-local",
                              Manifest(R"j({"name":"@acme/left-pad","version":"1.0.0","description":"<pads> & more",
                                          "author":"Ann <ann@x.io> (https://ann.io)","dist":{"x":1},"_id":"old"})j"),
                              "# hi", "README.md", size, "ab", "sha512-zz");
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    std::string data(static_cast<std::size_t>(size), 'q');
    // The prefix, one-shot base64 and suffix joined together must parse as JSON and be exactly
    // Length bytes long.
    std::string body = doc->Prefix + base::Base64(data) + doc->Suffix;
    EXPECT_EQ(static_cast<int64_t>(body.size()), doc->Length);
    auto v = json::Parse(body);
    ASSERT_TRUE(v.ok()) << body.substr(0, 400);
    // The first space in the body is the one inside the description. So the writer adds no
    // spacing, and the spaced author string was rewritten into an object.
    EXPECT_EQ(body.find(" "), body.find("<pads> & more") + 6);  // no white space outside strings
    // The expected start shows the manifest's "old" _id and its dist replaced, the version entry's
    // keys sorted, and "<" and "&" written unescaped.
    EXPECT_TRUE(body.starts_with(
        R"({"_id":"@acme/left-pad","name":"@acme/left-pad","description":"<pads> & more",)"
        R"("dist-tags":{"next":"1.0.0"},"versions":{"1.0.0":{"_id":"@acme/left-pad@1.0.0",)"
        R"("author":{"email":"ann@x.io","name":"Ann","url":"https://ann.io"},)"
        R"("description":"<pads> & more","dist":{"integrity":"sha512-zz","shasum":"ab",)"
        R"("tarball":"https://r.example/acme/npm-local/@acme/left-pad/-/@acme/left-pad-1.0.0.tgz"},)"
        R"("name":"@acme/left-pad","readme":"# hi","readmeFilename":"README.md","version":"1.0.0"}},)"
        R"("access":null,"_attachments":{"@acme/left-pad-1.0.0.tgz":{"content_type":"application/octet-stream","data":")"))
        << body.substr(0, 700);
    EXPECT_TRUE(body.ends_with("\",\"length\":" + std::to_string(size) + "}}}"));
  }
}

TEST(BuildPackument, Refusals) {
  struct Case {
    std::string manifest, want;
  } cases[] = {
      {R"({"version":"1.0.0"})", "package.json in the tarball has no \"name\" string; npm cannot publish it"},
      {R"({"name":"  ","version":"1.0.0"})",
       "package.json in the tarball has no \"name\" string; npm cannot publish it"},
      {R"({"name":"a","version":7})", "package.json in the tarball has no \"version\" string; npm cannot publish it"},
      {R"({"name":"@/x","version":"1"})", "\"@/x\" is not a valid package name; a scoped name is @scope/name"},
      {R"({"name":"@s/","version":"1"})", "\"@s/\" is not a valid package name"},
      {R"({"name":"a b","version":"1"})", "\"a b\" is not a valid package name"},
      {R"({"name":"..","version":"1"})", "\"..\" is not a valid package name"},
      {R"({"name":"a","version":"1","private": true })",
       "a@1 is marked \"private\": true in package.json; npm refuses to publish it, and so does tav"},
  };
  for (const auto& c : cases) {
    auto doc = buildPackument("latest", "https://r", Manifest(c.manifest), "", "", 1, "", "");
    ASSERT_FALSE(doc.ok()) << c.manifest;
    EXPECT_EQ(doc.error().Message(), c.want);
    // Every refusal is a usage error, which exits with code 2.
    EXPECT_EQ(errs::ExitCode(doc.error()), 2);
  }
  // Both a false private flag and the string "true" still publish.
  for (const char* ok :
       {R"({"name":"a","version":"1","private":false})", R"({"name":"a","version":"1","private":"true"})"}) {
    EXPECT_TRUE(buildPackument("latest", "https://r", Manifest(ok), "", "", 1, "", "").ok()) << ok;
  }
}

TEST(NormalizeManifest, Rewrites) {
  struct Case {
    std::string member, in, want;
  } cases[] = {
      {"author", R"("Ann")", R"({"name":"Ann"})"},
      {"author", R"("<ann@x.io>")", R"({"email":"ann@x.io"})"},
      {"author", R"({"name":"Ann"})", R"({"name":"Ann"})"},
      {"contributors", R"j([ "Bo (https://bo.io)", {"name" : "Cy"}, 3 ])j",
       R"([{"name":"Bo","url":"https://bo.io"},{"name":"Cy"},3])"},
      {"maintainers", "null", "null"},
      {"bugs", R"("https://bugs")", R"({"url":"https://bugs"})"},
      {"bugs", R"("")", R"("")"},
      {"repository", R"("git@github.com:a/b")", R"({"type":"git","url":"git@github.com:a/b"})"},
      {"repository", R"("https://x/y.git")", R"({"type":"git","url":"https://x/y.git"})"},
      {"repository", R"("github:a/b")", R"("github:a/b")"},
      {"repository", "null", "null"},
  };
  for (const auto& c : cases) {
    // Each case puts a single member through normalizeManifest and checks only that member's
    // rewritten text.
    auto out = normalizeManifest({{c.member, c.in}});
    EXPECT_EQ(out[c.member], c.want) << c.member << " " << c.in;
  }
}

// A temporary directory for tarballs and a context for InspectTarball.
class InspectTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) { return dir.Write(name, bytes); }
  testutil::TempDir dir;
  base::Context ctx;
};

TEST_F(InspectTest, ReadsTheFactsOfTheFile) {
  // The entries test the selection rules. Any top directory name counts, but only entries exactly
  // one level deep. "./pkg//package.json" cleans to pkg/package.json and, as the first manifest,
  // shadows the later one. Its duplicated "name" key ends with "last". "README.MD" matches
  // case-insensitively, while "readme.rst" is not a readme name.
  std::string tgz = Tgz({{"pkg/README.MD", "first"},
                         {"pkg/readme.rst", "no"},
                         {"pkg/readme", "second"},
                         {"pkg/lib/package.json", R"({"name":"deep"})"},
                         {"./pkg//package.json", R"({"name":"top","version":"1.0.0","name":"last"})"},
                         {"pkg/package.json", R"({"name":"later"})"}});
  auto facts = InspectTarball(ctx, Write("a.tgz", tgz));
  ASSERT_TRUE(facts.ok()) << facts.error().Message();
  EXPECT_EQ(facts->Manifest.at("name"), "\"last\"");
  EXPECT_EQ(facts->Readme, "first");
  EXPECT_EQ(facts->ReadmeFilename, "README.MD");
  EXPECT_EQ(facts->Size, static_cast<int64_t>(tgz.size()));
  download::Hashes h({});
  EXPECT_EQ(facts->Integrity.substr(0, 7), "sha512-");
  EXPECT_EQ(facts->Shasum.size(), 40u);

  // A readme over kMaxReadme is skipped, so the next readme name in the archive is taken.
  std::string big_readme(kMaxReadme + 1, 'r');
  auto skip = InspectTarball(
      ctx,
      Write("b.tgz",
            Tgz({{"package/README.md", big_readme}, {"package/readme.txt", "small"}, {"package/package.json", "{}"}})));
  ASSERT_TRUE(skip.ok());
  EXPECT_EQ(skip->ReadmeFilename, "readme.txt");
}

TEST_F(InspectTest, Refusals) {
  std::string good = Tgz({{"package/package.json", R"({"name":"a","version":"1"})"}});
  // kMaxManifest characters of x plus the JSON around them, so the entry is over the limit.
  std::string big_json = "{\"x\":\"" + std::string(kMaxManifest, 'x') + "\"}";
  struct Case {
    std::string name, bytes, want;
    // The unpack limit passed to InspectTarball; only the bomb case lowers it, to 65536.
    int64_t cap = kMaxUnpacked;
  } cases[] = {
      {"one byte", "x", "is not a gzip compressed tarball (unexpected EOF); give the .tgz that npm pack writes"},
      {"plain tar", testutil::Tar({{"package/package.json", "{}"}}),
       "is not a gzip compressed tarball (gzip: invalid header)"},
      {"no manifest", Tgz({{"package/index.js", "1"}, {"package.json", "{}"}}),
       "has no package/package.json; give the .tgz that npm pack writes"},
      {"manifest too large", Tgz({{"package/package.json", big_json}}),
       "package/package.json is " + std::to_string(big_json.size()) + " bytes; tav reads at most 4194304"},
      {"not an object", Tgz({{"package/package.json", "[1]"}}),
       "package/package.json in the tarball is not a JSON object: "},
      {"null", Tgz({{"package/package.json", "null"}}), "package/package.json in the tarball is not a JSON object"},
      {"truncated", good.substr(0, good.size() / 2), "is damaged: unexpected EOF"},
      {"bad trailer", good.substr(0, good.size() - 8) + std::string(8, '\x01'), "is damaged: gzip: invalid checksum"},
      {"bomb", Tgz({{"package/package.json", "{}"}, {"package/zeros", std::string(1 << 20, '\0')}}),
       "is too large to inspect: it unpacks to more than 65536 bytes", 65536},
      {"empty", "", "is empty; there is nothing to upload"},
  };
  for (const auto& c : cases) {
    auto facts = InspectTarball(ctx, Write("t.tgz", c.bytes), c.cap);
    ASSERT_FALSE(facts.ok()) << c.name;
    // Messages are matched as substrings, since they also carry the temporary path.
    EXPECT_NE(facts.error().Message().find(c.want), std::string::npos) << c.name << ": " << facts.error().Message();
    EXPECT_EQ(errs::ExitCode(facts.error()), 2) << c.name;
  }
}

// Files of one block, of several and of more than the ring of blocks the
// SHA-512 thread shares: size and both digests cover every byte of the file,
// and the failures found in the middle or at the end of a large file are
// those of a small one.
TEST_F(InspectTest, DigestsAndFailuresOfLargeFiles) {
  std::mt19937 rng(5);
  auto tgz_of = [&](std::size_t payload_size) {
    std::string payload(payload_size, '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    return Tgz({{"package/package.json", R"({"name":"big","version":"1.0.0"})"}, {"package/blob", payload}});
  };
  // Payloads below, just over and well past 1 MiB, up to 9 MiB.
  for (std::size_t n : {1000ul, (1ul << 20) - 2000, (1ul << 20) + 1, 3ul << 20, 9ul << 20}) {
    std::string tgz = tgz_of(n);
    auto facts = InspectTarball(ctx, Write("big.tgz", tgz));
    ASSERT_TRUE(facts.ok()) << n << ": " << facts.error().Message();
    EXPECT_EQ(facts->Size, static_cast<int64_t>(tgz.size())) << n;
    auto sha1 = download::ParseHex("sha1", facts->Shasum);
    auto sha512 = download::ParseSRI(facts->Integrity);
    ASSERT_TRUE(sha1.ok() && sha512.has_value()) << n;
    std::vector<platform::Digest> want = {*sha1, *sha512};
    download::Hashes h(want);
    h.Write(tgz);
    // No error from Verify means both digests equal the hashes of the whole file computed in one
    // go.
    EXPECT_FALSE(h.Verify("big.tgz", want)) << n;
  }

  std::string big = tgz_of(6ul << 20);
  // The context is cancelled before inspection starts, so the run must stop with "context
  // canceled".
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  struct Case {
    std::string name, bytes;
    base::Context ctx;
    std::string want;
  } cases[] = {
      {"truncated", big.substr(0, big.size() / 2), ctx, "is damaged: unexpected EOF"},
      {"bad trailer", big.substr(0, big.size() - 8) + std::string(8, '\x01'), ctx,
       "is damaged: gzip: invalid checksum"},
      {"cancelled", big, cancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    auto facts = InspectTarball(c.ctx, Write("bad.tgz", c.bytes));
    ASSERT_FALSE(facts.ok()) << c.name;
    EXPECT_NE(facts.error().Message().find(c.want), std::string::npos) << c.name << ": " << facts.error().Message();
  }
}

TEST_F(InspectTest, PushSendsTheStreamedDocument) {
  std::string payload(100000, '\0');
  std::mt19937 rng(11);
  for (char& c : payload) c = static_cast<char>(rng());
  std::string tgz = Tgz(
      {{"package/package.json", R"({"name":"@s/p","version":"2.0.0","private":false})"}, {"package/blob", payload}});
  std::string path = Write("p.tgz", tgz);
  httptest::Server srv;
  srv.On("/repo/@s%2Fp", httptest::Reply::Text("{\"ok\":true}"));
  format::PushRequest req;
  req.Path = path;
  // An empty tag option falls back to "latest", as the dist-tags check below shows.
  req.Options = {{"tag", ""}};
  req.Target.HTTP = download::TestHTTP();
  req.Target.RepoURL = srv.URL() + "/repo";
  req.Target.Credential = {"tavrin", secret::String("tok")};
  auto res = Format().Push(ctx, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Artifacts.size(), 1u);
  EXPECT_EQ(res->Artifacts[0].Name, "@s/p");
  EXPECT_EQ(res->Artifacts[0].Version, "2.0.0");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The Content-Length header equals the received body size, so the precomputed Length was exact.
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].Body.size()));
  auto v = json::Parse(reqs[0].Body);
  ASSERT_TRUE(v.ok());
  // The data string is the base64 of the whole tarball, followed by its raw length.
  EXPECT_NE(reqs[0].Body.find("\"data\":\"" + base::Base64(tgz) + "\",\"length\":" + std::to_string(tgz.size())),
            std::string::npos);
  EXPECT_NE(reqs[0].Body.find("\"dist-tags\":{\"latest\":\"2.0.0\"}"), std::string::npos);

  req.Options = {{"tag", "next/1"}};
  auto bad_tag = Format().Push(ctx, req);
  ASSERT_FALSE(bad_tag.ok());
  EXPECT_EQ(bad_tag.error().Message(), "--tag \"next/1\" is not a valid dist-tag");
  // The bad tag is refused before any request, so the server still counts one.
  EXPECT_EQ(srv.Requests().size(), 1u);
}

}  // namespace
}  // namespace tav::npm
