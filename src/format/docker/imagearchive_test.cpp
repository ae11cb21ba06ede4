/*
 * Builds OCI image layouts and docker-save archives in memory, writes them under the fixture's
 * input directory as directories, plain tars or gzip files, and opens them through openArchive
 * with a decompression cap and a temporary directory of its own. Each test then checks what the
 * opened archive offers: its refs and their names, blobs by digest through lookup, manifest bytes
 * through document, and the image picked by choose. Temporary files are checked two ways, by the
 * directory's entries and by the process's open descriptors, so a test can tell a file that is
 * deleted but still open from one that is gone. Tests at the end drive splitName and choose
 * directly from tables.
 */
#include "format/docker/imagearchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "archive/tar_test.h"
#include "errs/errs.h"
#include "json/write.h"
#include "ocifake/registry.h"
#include "testutil/gzip.h"
#include "testutil/procio.h"
#include "testutil/tempdir.h"

namespace tav::docker {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;
namespace tt = archive::tartest;

// The digest is "sha256:" followed by hex, so substr(7) below drops the seven-character prefix to
// give the blob's file name.
std::string Sha(const std::string& data) { return ocifake::Registry::Sha256(data); }

// Members are written in the order given, each name behind prefix, then the end marker; with
// prefix "./" the index is stored as "./index.json".
std::string Tar(const Files& files, const std::string& prefix = "") {
  std::string out;
  for (const auto& [name, data] : files) out += tt::Member(prefix + name, data);
  return out + tt::End();
}

// 16 + MAX_WBITS makes zlib expect a gzip header. One inflate call into a 1 MiB buffer is made, so
// anything inflating past 1 MiB fails the Z_STREAM_END expectation instead of being read in parts;
// the result is cut to total_out.
std::string Gunzip(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Reads a whole blob.
std::string ReadAll(const blobRef& b) {
  // ReadAt is called at growing offsets until the blob's stated size is filled; a failed read or a
  // zero-length one ends the loop, and the short prefix is returned so the caller's comparison
  // fails rather than the loop spinning.
  std::string out(static_cast<std::size_t>(b.size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = b.ra->ReadAt(out.data() + got, out.size() - got, static_cast<int64_t>(got));
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// A one-image OCI layout: its files and the digests of what it holds.
struct Layout {
  Files files;
  // Digest strings ("sha256:...") of the manifest, the configuration and the one layer.
  std::string manifest, config, layer;
};

// The layer and config digests are computed before the manifest text is built because the manifest
// quotes them with their sizes; the manifest's own digest and size then go into index.json, tagged
// with ref_name through the ref.name annotation.
Layout MakeLayout(const std::string& ref_name) {
  Layout l;
  std::string layer = testutil::Gzip(Tar({{"hello.txt", "hello\n"}}));
  std::string config = R"({"architecture":"amd64","os":"linux"})";
  l.layer = Sha(layer);
  l.config = Sha(config);
  std::string manifest = R"({"schemaVersion":2,"mediaType":")" + std::string(kOCIManifest) +
                         R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + l.config +
                         R"(","size":)" + std::to_string(config.size()) +
                         R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
                         l.layer + R"(","size":)" + std::to_string(layer.size()) + "}]}";
  l.manifest = Sha(manifest);
  std::string index = R"({"schemaVersion":2,"manifests":[{"mediaType":")" + std::string(kOCIManifest) +
                      R"(","digest":")" + l.manifest + R"(","size":)" + std::to_string(manifest.size()) +
                      R"(,"annotations":{"org.opencontainers.image.ref.name":")" + ref_name + R"("}}]})";
  // Each blob is stored under blobs/sha256/ by its hex digest, as a layout reader finds it from a
  // digest.
  l.files = {{"oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
             {"index.json", index},
             {"blobs/sha256/" + l.layer.substr(7), layer},
             {"blobs/sha256/" + l.config.substr(7), config},
             {"blobs/sha256/" + l.manifest.substr(7), manifest}};
  return l;
}

class ImageArchive : public ::testing::Test {
 protected:
  // Every temporary file an archive makes goes under temp, so Temps and OpenTemps see all of them;
  // cap defaults to kMaxDecompressedBytes.
  base::Result<std::unique_ptr<imageArchive>> Open(const std::string& path, int64_t cap = kMaxDecompressedBytes) {
    return openArchive(ctx, path, archiveOptions{.MaxDecompressed = cap, .TempDir = temp.path()});
  }
  // What the temporary directory holds: nothing, ever, for a temporary file
  // has no name there.
  std::set<std::string> Temps() const { return testutil::Entries(temp.path()); }
  // The temporary files alive: counted by the process's descriptors, which
  // name them "<dir>/tav-docker-...-<n> (deleted)".
  std::size_t OpenTemps() const {
    // Each entry of /proc/self/fd is a link to what the descriptor holds; a deleted file still
    // reads as its old path, so counting targets under temp counts live temporary files. Links
    // that cannot be read are passed over.
    std::size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && target.starts_with(temp.path() + "/")) ++n;
    }
    return n;
  }

  base::Context ctx;
  // in holds the test inputs; temp is only ever handed to the archive as its TempDir.
  testutil::TempDir in, temp;
};

// One layout read three ways must give the same ref, names, blobs and manifest; only the gzip
// input is expected to hold a temporary file while open, and none may remain after Close.
TEST_F(ImageArchive, LayoutDirectoryTarAndGzipReadAlike) {
  Layout l = MakeLayout("1.0");
  for (const auto& [name, data] : l.files) in.Write("dir/" + name, data);
  // The "./" prefix checks that tar member names are matched after that prefix is dropped.
  std::string tar = Tar(l.files, "./");
  in.Write("image.tar", tar);
  in.Write("image.tar.gz", testutil::Gzip(tar));
  for (const std::string name : {"dir", "image.tar", "image.tar.gz"}) {
    SCOPED_TRACE(name);
    auto a = Open(in.Join(name));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_TRUE(Temps().empty());
    EXPECT_EQ(OpenTemps(), name == "image.tar.gz" ? 1u : 0u);
    ASSERT_EQ((*a)->refs.size(), 1u);
    EXPECT_EQ((*a)->refs[0].desc->Digest.String(), l.manifest);
    EXPECT_EQ((*a)->refs[0].names, std::vector<std::string>{"1.0"});
    for (const auto& [file, data] : l.files) {
      if (!file.starts_with("blobs/")) continue;
      // "blobs/sha256/" is 13 characters, so substr(13) leaves the hex part and the digest is
      // rebuilt from the file name.
      auto b = (*a)->lookup(platform::Digest("sha256:" + file.substr(13)));
      ASSERT_TRUE(b.ok() && b->has_value()) << file;
      EXPECT_EQ(ReadAll(**b), data);
    }
    // A digest the archive does not hold is not an error: the result is ok and the optional is
    // empty.
    auto missing = (*a)->lookup(platform::Digest(Sha("nothing")));
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    // The manifest bytes come back for the ref's descriptor, and hashing them must give the ref's
    // digest.
    auto doc = (*a)->document(*(*a)->refs[0].desc);
    ASSERT_TRUE(doc.ok() && doc->has_value());
    EXPECT_EQ(Sha(**doc), l.manifest);
    // Close returns an error value that is false when closing succeeded.
    EXPECT_FALSE((*a)->Close());
    EXPECT_EQ(OpenTemps(), 0u);
  }
}

// Two images sharing an uncompressed base layer, one layer already gzip.
TEST_F(ImageArchive, DockerSaveBecomesDockerV2Manifests) {
  // The base layer is a plain tar named by both images, so it must be gzip-compressed for the made
  // manifests; the top layer is gzip already and must be kept as it is.
  std::string base = Tar({{"base.txt", "base\n"}});
  std::string gz = testutil::Gzip(Tar({{"top.txt", "top\n"}}));
  // The two configurations differ by one member so their digests differ.
  std::string c1 = R"({"os":"linux","architecture":"amd64","n":1})", c2 = R"({"os":"linux","architecture":"amd64"})";
  // The second entry spells its key "config" in lower case, has no RepoTags and carries a member
  // the reader does not know.
  Files files = {
      {"manifest.json", R"([{"Config":"c1.json","RepoTags":["app:1.0"],"Layers":["base/layer.tar","top/layer.tar"]},)"
                        R"({"config":"c2.json","Layers":["base/layer.tar"],"Other":1}])"},
      {"c1.json", c1},
      {"c2.json", c2},
      {"base/layer.tar", base},
      {"top/layer.tar", gz},
  };
  in.Write("save.tar", Tar(files));
  auto a = Open(in.Join("save.tar"));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(Temps().empty());
  // Both images name base/layer.tar, yet only one temporary file holds its compressed form.
  EXPECT_EQ(OpenTemps(), 1u) << "the shared layer is compressed once";
  ASSERT_EQ((*a)->refs.size(), 2u);

  auto first = (*a)->document(*(*a)->refs[0].desc);
  ASSERT_TRUE(first.ok() && first->has_value());
  // The compressed base layer is the one layer of the second image.
  auto second = (*a)->document(*(*a)->refs[1].desc);
  ASSERT_TRUE(second.ok() && second->has_value());
  auto m2 = parseManifest(**second, kDockerManifest);
  ASSERT_TRUE(m2.ok());
  ASSERT_EQ(m2->Layers.size(), 1u);
  auto packed = (*a)->lookup(m2->Layers[0].Digest);
  ASSERT_TRUE(packed.ok() && packed->has_value());
  std::string packed_bytes = ReadAll(**packed);
  // The compressed base layer inflates back to the original tar, and its digest is that of the
  // compressed bytes, not of the tar.
  EXPECT_EQ(Gunzip(packed_bytes), base);
  EXPECT_EQ(Sha(packed_bytes), m2->Layers[0].Digest.String());

  const std::string layer_mt = "application/vnd.docker.image.rootfs.diff.tar.gzip";
  // The exact bytes expected of the first made manifest: Docker v2 media types, the config by
  // digest and size, then the layers in manifest.json order, the base layer by its compressed
  // digest and size, and the top layer by its own unchanged digest and size.
  std::string want =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","digest":")" +
      Sha(c1) + R"(","size":)" + std::to_string(c1.size()) + R"(},"layers":[{"mediaType":")" + layer_mt +
      R"(","digest":")" + m2->Layers[0].Digest.String() + R"(","size":)" + std::to_string(packed_bytes.size()) +
      R"(},{"mediaType":")" + layer_mt + R"(","digest":")" + Sha(gz) + R"(","size":)" + std::to_string(gz.size()) +
      "}]}";
  EXPECT_EQ(**first, want);
  EXPECT_EQ((*a)->refs[0].desc->Digest.String(), Sha(want));
  EXPECT_EQ((*a)->refs[0].desc->MediaType, kDockerManifest);
  EXPECT_EQ((*a)->refs[0].names, std::vector<std::string>{"app:1.0"});
  EXPECT_TRUE((*a)->refs[1].names.empty());
  auto kept = (*a)->lookup(platform::Digest(Sha(gz)));
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ(ReadAll(**kept), gz) << "an already compressed layer keeps its bytes";
  auto cfg = (*a)->lookup(platform::Digest(Sha(c1)));
  ASSERT_TRUE(cfg.ok() && cfg->has_value());
  EXPECT_EQ(ReadAll(**cfg), c1);
  // Digests of member names match nothing: lookup finds blobs only by the digest of their content.
  auto other = (*a)->lookup(platform::Digest(Sha("base/layer.tar")));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  // With no tag and two images, the refusal lists each image as its names then its digest in
  // parentheses; the unnamed second image shows its digest alone.
  auto none = (*a)->choose("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "the archive holds 2 images (app:1.0 (" + Sha(want) + "); " +
                                        (*a)->refs[1].desc->Digest.String() + "); name the one to push with --tag");
  // "1.0" matches the tag part of "app:1.0", picking the first image.
  auto by_tag = (*a)->choose("1.0");
  ASSERT_TRUE(by_tag.ok());
  EXPECT_EQ((*by_tag)->desc->Digest.String(), Sha(want));
  auto wrong = (*a)->choose("2.0");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(wrong.error()));
  EXPECT_NE(wrong.error().Message().find("no image tagged \"2.0\" in the archive (it holds: app:1.0 ("),
            std::string::npos);
  // Destroying the archive while a blob ref is still held leaves the compressed layer's file open;
  // releasing that last ref at the next step closes it.
  a->reset();
  EXPECT_EQ(OpenTemps(), 1u) << "a blob still held keeps its file";
  packed = std::optional<blobRef>();
  EXPECT_EQ(OpenTemps(), 0u);
}

// One member named many ways (with "./", through "..", by a symbolic or a
// hard link) is one layer: compressed once, into one temporary file.
TEST_F(ImageArchive, ALayerNamedManyWaysIsCompressedOnce) {
  std::string layer = Tar({{"hello.txt", "hello\n"}});
  // Seven spellings of one member: plain, with one or two "./", through a directory and "..",
  // through a link, through a hard link, and with a doubled slash.
  std::string names = R"(["l.tar","./l.tar","././l.tar","d1/../l.tar","d1/link.tar","hard.tar","d1//../l.tar"])";
  // d1/link.tar links to ../l.tar relative to d1; hard.tar has tar type '1', a hard link to l.tar.
  std::string tar =
      tt::Member("manifest.json", R"([{"Config":"c.json","RepoTags":["app:1.0"],"Layers":)" + names + "}]") +
      tt::Member("c.json", "{}") + tt::Member("l.tar", layer) + tt::Link("d1/link.tar", "../l.tar") +
      tt::Link("hard.tar", "l.tar", '1') + tt::End();
  in.Write("save.tar", tar);
  auto a = Open(in.Join("save.tar"));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(OpenTemps(), 1u);
  EXPECT_TRUE(Temps().empty());
  auto m = (*a)->document(*(*a)->refs[0].desc);
  ASSERT_TRUE(m.ok() && m->has_value());
  auto parsed = parseManifest(**m, kDockerManifest);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // All seven names become seven layers in the made manifest, each with the same digest.
  ASSERT_EQ(parsed->Layers.size(), 7u);
  for (const auto& l : parsed->Layers) EXPECT_EQ(l.Digest, parsed->Layers[0].Digest);
  auto packed = (*a)->lookup(parsed->Layers[0].Digest);
  ASSERT_TRUE(packed.ok() && packed->has_value());
  EXPECT_EQ(Gunzip(ReadAll(**packed)), layer);
}

// The names in a hostile manifest.json (quotes, backslashes, JSON of their
// own) resolve members but never reach the manifest that is made: it holds
// only its own media types, digests and sizes.
TEST_F(ImageArchive, NamesInManifestJSONNeverReachTheMadeManifest) {
  const std::string layer = testutil::Gzip(Tar({{"hello.txt", "hello\n"}}));
  const std::string config = "{}";
  // Config, layer and tag names carrying quotes, backslashes and pieces of JSON that would change
  // the manifest if copied into it.
  const std::string config_name = R"(c","size":1,"x":"\.json)";
  const std::string layer_name = R"(l"]},"layers":[{"digest":"sha256:0\.tar)";
  const std::string tag = R"(app:"},{"mediaType":"x)";
  // json::AppendString escapes the name, so manifest.json stays valid JSON and decodes back to
  // exactly these strings.
  auto quoted = [](const std::string& s) {
    std::string out;
    json::AppendString(out, s);
    return out;
  };
  std::string manifest_json = "[{\"Config\":" + quoted(config_name) + ",\"RepoTags\":[" + quoted(tag) +
                              "],\"Layers\":[" + quoted(layer_name) + "]}]";
  // The members carry the decoded names, so the entries resolve only when names are compared after
  // JSON decoding.
  in.Write("save.tar", Tar({{"manifest.json", manifest_json}, {config_name, config}, {layer_name, layer}}));
  auto a = Open(in.Join("save.tar"));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_EQ((*a)->refs.size(), 1u);
  // The hostile tag is kept unchanged as the image's name; it just never appears in the made
  // manifest.
  EXPECT_EQ((*a)->refs[0].names, std::vector<std::string>{tag});
  auto doc = (*a)->document(*(*a)->refs[0].desc);
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_EQ(**doc, R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
                   R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","digest":")" +
                       Sha(config) + R"(","size":2},"layers":[{"mediaType":")" +
                       R"(application/vnd.docker.image.rootfs.diff.tar.gzip","digest":")" + Sha(layer) +
                       R"(","size":)" + std::to_string(layer.size()) + "}]}");
}

// A configuration that every entry of manifest.json names, by one name or
// another that resolves to it, is read and hashed once: opening an archive
// of 300 such entries reads about what opening one of a single entry reads.
TEST_F(ImageArchive, AConfigurationNamedByManyEntriesIsHashedOnce) {
  // The configuration is over 1 MiB, so each full read of it clearly shows in the byte count.
  const std::string config = R"({"os":"linux","architecture":"amd64","pad":")" + std::string(1 << 20, 'x') + R"("})";
  const std::string layer = testutil::Gzip(Tar({{"hello.txt", "hello\n"}}));
  auto save = [&](int entries) {
    std::string manifest = "[";
    for (int i = 0; i < entries; ++i) {
      // Even entries name "c.json", odd ones "./c.json", so reuse must hold across spellings and
      // not only for equal strings.
      manifest += std::string(i == 0 ? "" : ",") + R"({"Config":")" + (i % 2 == 0 ? "c.json" : "./c.json") +
                  R"(","RepoTags":["app:)" + std::to_string(i) + R"("],"Layers":["l.tar"]})";
    }
    return Tar({{"manifest.json", manifest + "]"}, {"c.json", config}, {"l.tar", layer}});
  };
  in.Write("one.tar", save(1));
  in.Write("many.tar", save(300));
  // Counts the bytes the process reads while openArchive runs, then checks the image count and
  // that the configuration can be found by its digest.
  auto read_to_open = [&](const std::string& name, std::size_t images) -> uint64_t {
    uint64_t before = testutil::BytesRead();
    auto a = Open(in.Join(name));
    uint64_t read = testutil::BytesRead() - before;
    EXPECT_TRUE(a.ok()) << name << ": " << a.error().Message();
    if (!a.ok()) return read;
    EXPECT_EQ((*a)->refs.size(), images) << name;
    auto cfg = (*a)->lookup(platform::Digest(Sha(config)));
    EXPECT_TRUE(cfg.ok() && cfg->has_value()) << name;
    return read;
  };
  uint64_t one = read_to_open("one.tar", 1);
  uint64_t many = read_to_open("many.tar", 300);
  ASSERT_GT(one, config.size()) << "the configuration is read to be hashed";
  // One read of the configuration lies within one plus half a configuration; a second full read
  // for any of the 300 entries would pass that bound.
  EXPECT_LT(many, one + config.size() / 2) << "the configuration was read " << many / config.size() << " times";
}

// An entry of manifest.json is read as records are: member names match
// without regard to case, the last member of the right kind wins, and
// members of other kinds or names are passed over.
TEST_F(ImageArchive, ManifestJSONEntriesAreReadAsRecords) {
  const std::string layer = testutil::Gzip(Tar({{"hello.txt", "hello\n"}}));
  struct Case {
    std::string entry;
    std::vector<std::string> names;
    std::size_t layers;
  };
  const std::vector<Case> cases = {
      {R"({"config":"c.json","Config":1,"layers":["l.tar"],"LAYERS":"x","RepoTags":["a:1",2,"b:2"],"repotags":null})",
       {"a:1", "b:2"},
       1},
      {R"({"Config":"gone.json","CONFIG":"c.json","Layers":["l.tar"],"Layers":["l.tar","l.tar"],"RepoTags":["a:1"],)"
       R"("REPOTAGS":["b:2"]})",
       {"b:2"},
       2},
      {R"({"Config":"c.json","Other":{"Layers":["gone.tar"],"Config":"gone.json"},"RepoTags":[]})", {}, 0},
      {R"({"Config":"c.\u006Aso\u006e","Layers":["l.\u0074ar"],"RepoTags":["caf\u00e9:1"]})", {"caf\u00e9:1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    in.Write("save.tar", Tar({{"manifest.json", "[" + c.entry + "]"}, {"c.json", "{}"}, {"l.tar", layer}}));
    auto a = Open(in.Join("save.tar"));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_EQ((*a)->refs.size(), 1u);
    EXPECT_EQ((*a)->refs[0].names, c.names);
    auto doc = (*a)->document(*(*a)->refs[0].desc);
    ASSERT_TRUE(doc.ok() && doc->has_value());
    auto m = parseManifest(**doc, kDockerManifest);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // c.json always holds "{}", so the config digest is the same in every case.
    EXPECT_EQ(m->Config.Digest.String(), Sha("{}"));
    EXPECT_EQ(m->Layers.size(), c.layers);
  }
}

// The manifest made for an entry is written and hashed in pieces: one just
// within the manifest cap reads back whole and exact, and one a layer
// longer keeps only its digest and size, so that it is refused as any
// manifest over the cap is, under its own digest, without being held.
TEST_F(ImageArchive, AManifestMadeFromManyLayersIsHashedInPieces) {
  const std::string layer = testutil::Gzip(Tar({{"hello.txt", "hello\n"}}));
  const std::string head =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":")"
      R"(application/vnd.docker.container.image.v1+json","digest":")" +
      Sha("{}") + R"(","size":2},"layers":[)";
  const std::string one = R"({"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","digest":")" +
                          Sha(layer) + R"(","size":)" + std::to_string(layer.size()) + "}";
  // The made manifest is head, n copies of one joined by commas, and "]}"; its length is head +
  // n*(one + 1) + 1.
  auto made = [&](std::size_t n) {
    std::string m = head;
    for (std::size_t i = 0; i < n; ++i) m += (i == 0 ? "" : ",") + one;
    return m + "]}";
  };
  // The largest n for which that length is within the cap: with a cap of 100, a head of 20 and one
  // of 9, (100 - 20 - 1) / 10 = 7 gives 91 bytes, while 8 gives 101.
  const std::size_t fits = (static_cast<std::size_t>(kMaxDocumentBytes) - head.size() - 1) / (one.size() + 1);
  ASSERT_LE(made(fits).size(), static_cast<std::size_t>(kMaxDocumentBytes));
  ASSERT_GT(made(fits + 1).size(), static_cast<std::size_t>(kMaxDocumentBytes));
  for (std::size_t n : {fits, fits + 1}) {
    SCOPED_TRACE(n);
    std::string names;
    for (std::size_t i = 0; i < n; ++i) names += (i == 0 ? "\"l.tar\"" : ",\"l.tar\"");
    in.Write("save.tar",
             Tar({{"manifest.json", R"([{"Config":"c.json","RepoTags":["app:1"],"Layers":[)" + names + "]}]"},
                  {"c.json", "{}"},
                  {"l.tar", layer}}));
    auto a = Open(in.Join("save.tar"));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    const std::string want = made(n);
    const descriptor& d = *(*a)->refs[0].desc;
    EXPECT_EQ(d.Digest.String(), Sha(want));
    EXPECT_EQ(d.Size, static_cast<int64_t>(want.size()));
    auto doc = (*a)->document(d);
    if (n == fits) {
      ASSERT_TRUE(doc.ok() && doc->has_value());
      EXPECT_TRUE(**doc == want) << "the pieces make the manifest";
      continue;
    }
    // The refusal names the made manifest's own digest, which the ref's descriptor carries even
    // though the bytes are not kept.
    const std::string refused = "the manifest " + Sha(want) + " is larger than 4194304 bytes";
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Message(), refused);
    // The over-cap manifest is still found by lookup with its full size, but reading even one byte
    // fails with the same refusal.
    auto blob = (*a)->lookup(d.Digest);
    ASSERT_TRUE(blob.ok() && blob->has_value());
    EXPECT_EQ((*blob)->size, static_cast<int64_t>(want.size()));
    char c;
    auto read = (*blob)->ra->ReadAt(&c, 1, 0);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message(), refused);
  }
}

// A gzip input is judged by its first header: what is no tar, or an empty
// one, is refused without inflating the rest.
TEST_F(ImageArchive, AGzipInputIsJudgedByItsFirstHeader) {
  struct Case {
    std::string name, plain, err;
  };
  // 8 MiB of zeros inflates well past the 1 MiB cap passed to Open, so each message must come from
  // judging the first tar header, not from the cap.
  const std::string many_zeros(8 << 20, '\0');
  const std::vector<Case> cases = {
      {"zeros", many_zeros, "it has neither index.json (OCI layout) nor manifest.json (docker save)"},
      {"zero block then text", std::string(512, '\0') + std::string(8 << 20, 'x'),
       "(a tar file is expected): invalid tar header at offset 512"},
      {"text", std::string(8 << 20, 'x'), "(a tar file is expected): invalid tar header at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in.Write("in.tar.gz", testutil::Gzip(c.plain));
    // A cap below what the input inflates to: reaching it would fail
    // with another message.
    auto a = Open(in.Join("in.tar.gz"), 1 << 20);
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().Message().find(c.err), std::string::npos) << a.error().Message();
    EXPECT_TRUE(base::IsKind<errs::UsageError>(a.error()));
    EXPECT_EQ(OpenTemps(), 0u);
  }
}

TEST_F(ImageArchive, Refusals) {
  Layout l = MakeLayout("1.0");
  Files no_layer = {{"manifest.json", R"([{"Config":"c.json","Layers":["gone.tar"]}])"}, {"c.json", "{}"}};
  // 64 KiB of zeros gzips to a small file that inflates far past the 4096-byte cap used for every
  // case below.
  std::string zeros = Tar({{"big", std::string(64 << 10, '\0')}});
  std::string gz = testutil::Gzip(Tar(l.files));
  in.Write("empty", "");
  in.Write("text", std::string(1500, 'x'));
  in.Write("nolayer.tar", Tar(no_layer));
  in.Write("bomb.tar.gz", testutil::Gzip(zeros));
  // Half of a valid gzip stream, so inflating ends before the stream does.
  in.Write("cut.tar.gz", gz.substr(0, gz.size() / 2));
  in.Write("noimage.tar", Tar({{"index.json", R"({"manifests":[]})"}}));
  // The digest "sha256:abc" does not parse as a digest, so the first index entry is refused.
  in.Write("badentry.tar", Tar({{"index.json", R"({"manifests":[{"digest":"sha256:abc","size":1}]})"}}));
  in.Write("nodir/readme", "x");
  // index.json one byte over kMaxIndexFileBytes.
  in.Write("biglayout/index.json", std::string(kMaxIndexFileBytes + 1, ' '));
  // Opening a FIFO for reading blocks until a writer appears, so these cases check that
  // non-regular files are refused rather than opened.
  ASSERT_EQ(::mkfifo(in.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(in.Join("fifo").c_str(), in.Join("fifo-link").c_str()), 0);
  std::filesystem::create_directory(in.Join("fifolayout"));
  ASSERT_EQ(::symlink(in.Join("fifo").c_str(), in.Join("fifolayout/index.json").c_str()), 0);
  struct Case {
    std::string path, err;
    bool usage;
  };
  // usage marks the refusals that must be of kind UsageError; the rest must not be.
  const std::vector<Case> cases = {
      {"empty",
       "\"" + in.Join("empty") +
           "\" is not a Docker or OCI image archive: it has neither index.json (OCI layout) nor manifest.json (docker "
           "save)",
       true},
      {"text", "\"" + in.Join("text") + "\" is not a Docker or OCI image archive (a tar file is expected): ", true},
      {"nodir", "\"" + in.Join("nodir") + "\" is a directory but not an OCI image layout: ", true},
      {"missing", "cannot read \"" + in.Join("missing") + "\": ", true},
      {"fifo-link", "cannot read \"" + in.Join("fifo-link") + "\": ", true},
      {"fifolayout",
       "\"" + in.Join("fifolayout") + "\" is a directory but not an OCI image layout: open " +
           in.Join("fifolayout/index.json") + ": not a regular file",
       true},
      {"biglayout",
       "\"" + in.Join("biglayout") + "\" is a directory but not an OCI image layout: " +
           in.Join("biglayout/index.json") + " is larger than 16777216 bytes",
       true},
      {"nolayer.tar", "the layer \"gone.tar\" named in manifest.json is not in the archive", false},
      {"bomb.tar.gz",
       "decompressing " + in.Join("bomb.tar.gz") + ": the decompressed archive is larger than 4096 bytes", false},
      {"cut.tar.gz", "decompressing " + in.Join("cut.tar.gz") + ": gzip: unexpected end of data", false},
      {"noimage.tar", "reading " + in.Join("noimage.tar") + ": index.json lists no image", false},
      {"badentry.tar", "index.json entry 0: ", false},
  };
  for (const auto& c : cases) {
    auto a = Open(in.Join(c.path), 4096);
    ASSERT_FALSE(a.ok()) << c.path;
    EXPECT_NE(a.error().Message().find(c.err), std::string::npos) << c.path << ": " << a.error().Message();
    EXPECT_EQ(base::IsKind<errs::UsageError>(a.error()), c.usage) << c.path;
    // No refusal may leave a temporary file, named or open.
    EXPECT_TRUE(Temps().empty()) << c.path;
    EXPECT_EQ(OpenTemps(), 0u) << c.path;
  }

  // Layout blobs are opened only when they are regular files: a FIFO behind
  // a link must not block the push.
  for (const auto& [name, data] : l.files) in.Write("layout/" + name, data);
  // The layer blob becomes a link to the FIFO and the config blob a directory; opening still
  // succeeds because blobs are checked only when looked up.
  std::string blob = in.Join("layout/blobs/sha256/" + l.layer.substr(7));
  std::filesystem::remove(blob);
  ASSERT_EQ(::symlink(in.Join("fifo").c_str(), blob.c_str()), 0);
  std::string cfg = in.Join("layout/blobs/sha256/" + l.config.substr(7));
  std::filesystem::remove(cfg);
  std::filesystem::create_directory(cfg);
  auto a = Open(in.Join("layout"));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto fifo = (*a)->lookup(platform::Digest(l.layer));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Message(), blob + " is not a regular file");
  auto dir = (*a)->lookup(platform::Digest(l.config));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), cfg + " is not a regular file");
}

TEST_F(ImageArchive, ACancelledOpenLeavesNoTemporaryFile) {
  Layout l = MakeLayout("1.0");
  in.Write("image.tar.gz", testutil::Gzip(Tar(l.files)));
  // The context is cancelled before openArchive starts, so the error must wrap the cancellation
  // and nothing may be left in temp.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  auto a = openArchive(cancelled, in.Join("image.tar.gz"), archiveOptions{.TempDir = temp.path()});
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(base::Is(a.error(), cancelled.Err())) << a.error().Message();
  EXPECT_TRUE(Temps().empty());
}

TEST_F(ImageArchive, ManifestCapAndCorruption) {
  // at_cap is exactly kMaxDocumentBytes long and over one byte more; document returns the bytes
  // without parsing them, so spaces serve.
  std::string at_cap(kMaxDocumentBytes, ' '), over(kMaxDocumentBytes + 1, ' ');
  std::string good = R"({"schemaVersion":2})";
  // The index entry exists only so the archive opens; good is stored with a trailing space, so its
  // content digest differs from the name it is stored under.
  Files files = {{"index.json", R"({"manifests":[{"digest":")" + Sha(good) + R"(","size":1}]})"},
                 {"blobs/sha256/" + Sha(at_cap).substr(7), at_cap},
                 {"blobs/sha256/" + Sha(over).substr(7), over},
                 {"blobs/sha256/" + Sha(good).substr(7), good + " "}};
  in.Write("big.tar", Tar(files));
  auto a = Open(in.Join("big.tar"));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto ok = (*a)->document(descriptor{.Digest = platform::Digest(Sha(at_cap))});
  ASSERT_TRUE(ok.ok() && ok->has_value());
  EXPECT_EQ((*ok)->size(), at_cap.size());
  auto big = (*a)->document(descriptor{.Digest = platform::Digest(Sha(over))});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "the manifest " + Sha(over) + " is larger than 4194304 bytes");
  auto bad = (*a)->document(descriptor{.Digest = platform::Digest(Sha(good))});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "the archive is corrupt: the manifest stored as " + Sha(good) + " has the digest " + Sha(good + " "));
}

TEST(SplitName, Table) {
  // Per the cases: a first component with a dot, a port or "localhost" is a registry host and is
  // dropped; "library/" is dropped only after docker.io hosts; a tag follows the last colon;
  // "@digest" is dropped; and a bare word with no slash is taken as a tag.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"app:1.0", "app", "1.0"},
      {"1.0", "", "1.0"},
      {"localhost:5000/app:v1", "app", "v1"},
      {"localhost/app", "app", ""},
      {"team/app", "team/app", ""},
      {"docker.io/library/busybox:latest", "busybox", "latest"},
      {"index.docker.io/library/busybox", "busybox", ""},
      {"docker.io/team/app", "team/app", ""},
      {"registry.example/library/busybox:1", "library/busybox", "1"},
      {"app@sha256:abc", "", "app"},
      {"team/app:1.0@sha256:abc", "team/app", "1.0"},
  };
  for (const auto& [in, image, tag] : cases) {
    auto [i, t] = splitName(in);
    EXPECT_EQ(i, image) << in;
    EXPECT_EQ(t, tag) << in;
  }
}

TEST(Choose, Table) {
  auto ref = [](std::string digest, std::vector<std::string> names) {
    archiveRef r;
    r.desc = std::make_shared<const descriptor>(descriptor{.Digest = platform::Digest(std::move(digest))});
    r.names = std::move(names);
    return r;
  };
  // With a single image, choose returns it whatever tag is asked for.
  imageArchive one;
  one.refs = {ref("sha256:1", {"app:1.0"})};
  auto only = one.choose("9.9");
  ASSERT_TRUE(only.ok()) << "one image is chosen whatever the tag";
  imageArchive many;
  many.refs = {ref("sha256:1", {"app:1.0", "other:1.0"}), ref("sha256:2", {"app:2.0", "2.0"}),
               ref("sha256:3", {"web:2.0"})};
  // "1.0" matches two names of the first image, which still counts as one image, so it is chosen.
  auto first = many.choose("1.0");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->desc->Digest.String(), "sha256:1") << "an image counts once";
  // "2.0" matches the second image by two names and the third by one, so two images match and the
  // choice is refused.
  auto two = many.choose("2.0");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(),
            "2 images in the archive are tagged \"2.0\"; push them one by one from separate archives");
  auto none = many.choose("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "the archive holds 3 images (app:1.0, other:1.0 (sha256:1); app:2.0, 2.0 (sha256:2); web:2.0 "
            "(sha256:3)); name the one to push with --tag");
}

// A refusal that lists the images names ten of them, each by ten of its
// names at most, and counts the rest: an archive of 100,000 images gives
// a message of a line, not of megabytes.
TEST(Choose, ALongListNamesTheFirstTenAndCountsTheRest) {
  auto ref = [](int i, int names) {
    archiveRef r;
    r.desc = std::make_shared<const descriptor>(descriptor{.Digest = platform::Digest("sha256:" + std::to_string(i))});
    for (int n = 0; n < names; ++n) r.names.push_back("app" + std::to_string(i) + ":" + std::to_string(n));
    return r;
  };
  // "app<i>:0, ..., app<i>:<n-1>" for the first n names.
  auto names = [](int i, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += (k == 0 ? "" : ", ") + ("app" + std::to_string(i) + ":" + std::to_string(k));
    return out;
  };
  struct Case {
    int images, first_names;
    std::string want;
  };
  std::string nine_more;
  // Images 1 to 9 each have one name, so each shows as "; app<i>:0 (sha256:<i>)".
  for (int i = 1; i < 10; ++i) nine_more += "; app" + std::to_string(i) + ":0 (sha256:" + std::to_string(i) + ")";
  // 11 images whose first has 11 names: ten names, ", and 1 more", nine more images, then "; and 1
  // more" for the eleventh. 100000 images whose first has 25: 15 names counted and 100000 - 10 =
  // 99990 images counted.
  const std::vector<Case> cases = {
      {10, 10, names(0, 10) + " (sha256:0)" + nine_more},
      {11, 11, names(0, 10) + ", and 1 more (sha256:0)" + nine_more + "; and 1 more"},
      {100000, 25, names(0, 10) + ", and 15 more (sha256:0)" + nine_more + "; and 99990 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.images);
    imageArchive a;
    a.refs.push_back(ref(0, c.first_names));
    for (int i = 1; i < c.images; ++i) a.refs.push_back(ref(i, 1));
    auto none = a.choose("");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), "the archive holds " + std::to_string(c.images) + " images (" + c.want +
                                          "); name the one to push with --tag");
    auto other = a.choose("x");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().Message(), "no image tagged \"x\" in the archive (it holds: " + c.want + ")");
  }
}

}  // namespace
}  // namespace tav::docker
