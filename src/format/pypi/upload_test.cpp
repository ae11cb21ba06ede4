/*
 * Tests for reading distribution metadata, building the upload form and pushing one file. Pack
 * writes real archives with libarchive into a temporary directory, and readMetadata reads them
 * back, so member names, directory entries and sizes come from a real writer. The Push tests run
 * against a local HTTP server and inspect the requests it records. A successful push is checked by
 * parsing the multipart body back into parts, and a refused push must leave the server with no
 * request.
 */
#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>
#include <algorithm>

#include "base/encoding.h"
#include "base/strings.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/pypi/pypi.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "platform/hash.h"
#include "testutil/multipart.h"
#include "testutil/tempdir.h"

namespace tav::pypi {
namespace {

using testutil::ParseMultipart;

// dir marks a directory entry, which is written with size 0 and no data.
struct Member {
  std::string name;
  std::string data;
  bool dir = false;
};

// A zip or tar.gz made by libarchive's writer, as a real producer makes it.
std::string Pack(const testutil::TempDir& dir, const std::string& name, const std::vector<Member>& members) {
  std::string path = dir.Join(name);
  struct archive* a = archive_write_new();
  // A name ending in ".tar.gz" gets a pax tar through gzip; every other name, ".whl" included,
  // gets a zip.
  if (base::HasSuffix(name, ".tar.gz")) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
  }
  // The open is checked, so a bad path fails here rather than later in the read.
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    archive_entry_set_filetype(e, m.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_size(e, m.dir ? 0 : static_cast<la_int64_t>(m.data.size()));
    archive_write_header(a, e);
    if (!m.dir) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

// The smallest metadata that passes Identity: a Name and a Version.
const std::string kMeta = "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n";

// Renders a result as "name version" or as "error: message", the form in which the cases state
// what they expect.
std::string Describe(const base::Result<metadata>& md) {
  if (!md.ok()) return "error: " + md.error().Message();
  return md->get("Name") + " " + md->get("Version");
}

TEST(ReadMetadata, FindsTheOneMemberOfEachKind) {
  testutil::TempDir d;
  base::Context ctx;
  // One byte over the cap, so it is refused.
  std::string big(kMaxMetadata + 1, 'x');
  // Padded with newlines to exactly kMaxMetadata bytes, which is still accepted, so the cap is
  // inclusive.
  std::string exact = kMeta + std::string(kMaxMetadata - kMeta.size(), '\n');
  // The cases contrast zip and tar: two METADATA members in a wheel are refused, but in a tar the
  // first PKG-INFO wins and a later one is never read. A member one directory too deep, or a
  // dist-info directory with nothing before its suffix, counts as absent.
  struct Case {
    std::string file;
    std::vector<Member> members;
    std::string want;  // "name version" or "error: ..." with {} for the path
  } cases[] = {
      {"Pkg-1.0-py3-none-any.WHL",
       {{"demo-1.0.dist-info/", "", true}, {"demo-1.0.dist-info/METADATA", kMeta}},
       "demo 1.0"},
      {"two.whl",
       {{"a.dist-info/METADATA", kMeta}, {"b.dist-info/METADATA", kMeta}},
       "error: {} has more than one <name>.dist-info/METADATA; a distribution has exactly one"},
      {"deep.whl",
       {{"x/demo.dist-info/METADATA", kMeta}},
       "error: {} has no <name>.dist-info/METADATA, so it is not a valid distribution"},
      {"bare.whl",
       {{".dist-info/METADATA", kMeta}},
       "error: {} has no <name>.dist-info/METADATA, so it is not a valid distribution"},
      {"big.whl",
       {{"d.dist-info/METADATA", big}},
       "error: the metadata in {} is larger than 16777216 bytes; tav does not hold more in memory"},
      {"exact.whl", {{"d.dist-info/METADATA", exact}}, "demo 1.0"},
      {"demo-1.0.tar.gz", {{"demo-1.0/setup.py", "x"}, {"demo-1.0/PKG-INFO", kMeta}}, "demo 1.0"},
      {"dot-1.0.tar.gz", {{"./demo-1.0/PKG-INFO", kMeta}}, "demo 1.0"},
      {"first-1.0.tar.gz", {{"demo-1.0/PKG-INFO", kMeta}, {"other/PKG-INFO", "Name: other\nVersion: 2\n"}}, "demo 1.0"},
      {"deep-1.0.tar.gz",
       {{"demo-1.0/sub/PKG-INFO", kMeta}},
       "error: {} has no <name>-<version>/PKG-INFO, so it is not a valid distribution"},
      {"big-1.0.tar.gz",
       {{"demo-1.0/PKG-INFO", big}},
       "error: the metadata in {} is larger than 16777216 bytes; tav does not hold more in memory"},
      {"demo-1.0.zip", {{"demo-1.0/PKG-INFO", kMeta}}, "demo 1.0"},
  };
  for (const auto& c : cases) {
    std::string path = Pack(d, c.file, c.members);
    auto md = readMetadata(ctx, path);
    // Messages quote the path, so {} in a case becomes the quoted path.
    std::string want = base::ReplaceAll(c.want, "{}", "\"" + path + "\"");
    EXPECT_EQ(Describe(md), want) << c.file;
    if (!md.ok()) {
      // Every refusal is a usage error with exit code 2.
      EXPECT_EQ(errs::ExitCode(md.error()), 2) << c.file;
    }
  }
}

TEST(ReadMetadata, RefusesWhatIsNoDistribution) {
  testutil::TempDir d;
  base::Context ctx;
  // Each case fails at a different stage: the suffix check, the zip reader, the gzip header check,
  // and for a valid gzip magic followed by garbage, the tar reader.
  struct Case {
    std::string file, content, want;
  } cases[] = {
      {"pkg-1.0.tgz", "x",
       "is not a wheel (.whl) or a source distribution (.tar.gz, .zip); the repository accepts nothing else"},
      {"bad.whl", "not a zip", "is not a readable zip archive: "},
      {"bad-1.0.tar.gz", "not gzip", "is not a gzip archive: "},
      {"bad-2.0.tar.gz", std::string("\x1f\x8b", 2) + "garbage", "is not a readable tar archive: "},
  };
  for (const auto& c : cases) {
    std::string path = d.Write(c.file, c.content);
    auto md = readMetadata(ctx, path);
    ASSERT_FALSE(md.ok()) << c.file;
    EXPECT_NE(md.error().Message().find(c.want), std::string::npos) << md.error().Message();
    std::string msg = md.error().Message();
    // The path appears once because Cause passes on only the archive's own reason.
    EXPECT_EQ(msg.find(path), msg.rfind(path)) << "the path is named once: " << msg;
    // The archive reader's reason follows without its own words around it:
    // the file is named once, as the path, and the fault is said once.
    EXPECT_EQ(msg.find(c.file), msg.rfind(c.file)) << "the file is named once: " << msg;
    EXPECT_EQ(msg.find("readable"), msg.rfind("readable")) << msg;
    EXPECT_EQ(errs::ExitCode(md.error()), 2) << c.file;
  }
  // A missing file fails at the open in TarGzEntry, before any archive is read.
  auto missing = readMetadata(ctx, d.Join("none-1.0.tar.gz"));
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 checks that the message starts with this prefix.
  EXPECT_EQ(missing.error().Message().rfind("cannot open \"" + d.Join("none-1.0.tar.gz") + "\": ", 0), 0u)
      << missing.error().Message();
}

// A gzip bomb inside a tar: the member's own cap ends the read, and memory
// never holds more than the cap.
TEST(ReadMetadata, DecompressionIsCapped) {
  testutil::TempDir d;
  base::Context ctx;
  // 64 MiB of zeros gzip to a small file, so the file's size on disk says nothing; the member's
  // size against the cap is what refuses it.
  std::string path = Pack(d, "bomb-1.0.tar.gz", {{"bomb-1.0/PKG-INFO", std::string(64 << 20, '\0')}});
  auto md = readMetadata(ctx, path);
  ASSERT_FALSE(md.ok());
  EXPECT_NE(md.error().Message().find("is larger than 16777216 bytes"), std::string::npos);
}

TEST(ParseMetadata, HeadersBodyAndContinuations) {
  // A BOM and CRLF are dropped and a Description header folds its "|" continuation lines. A
  // non-blank body replaces that header as the description, while a blank body keeps it. Other
  // continuations join with one space, lines without a proper key are skipped, and a leading
  // newline makes everything body.
  struct Case {
    std::string name, text;
    std::vector<header> headers;
    std::string description;
  } cases[] = {
      {"plain", "Name: demo\nVersion: 1.0\n\nThe body\n", {{"Name", "demo"}, {"Version", "1.0"}}, "The body\n"},
      {"crlf and bom",
       "\xEF\xBB\xBFName: demo\r\nVersion: 1.0\r\n\r\nThe body\r\n",
       {{"Name", "demo"}, {"Version", "1.0"}},
       "The body\n"},
      {"description header",
       "Name: d\nDescription: first\n        |second\n        |  third\nVersion: 1\n",
       {{"Name", "d"}, {"Description", "first\nsecond\n  third"}, {"Version", "1"}},
       "first\nsecond\n  third"},
      {"body wins over header", "Description: head\n\nbody", {{"Description", "head"}}, "body"},
      {"blank body keeps header", "Description: head\n\n \n\t", {{"Description", "head"}}, "head"},
      {"other continuation", "Summary: one\n   two  \nKeywords:a", {{"Summary", "one two"}, {"Keywords", "a"}}, ""},
      {"bad keys ignored", "Na me: x\n: y\nno colon\n Name: z\nOk:v", {{" Name", "z"}, {"Ok", "v"}}, ""},
      {"starts with newline", "\nName: body only", {}, "Name: body only"},
      {"case kept, values trimmed", "nAmE:   demo  \n", {{"nAmE", "demo"}}, ""},
  };
  for (const auto& c : cases) {
    metadata md = parseMetadata(c.text);
    // The sizes are compared first, so the loop below never indexes past either list.
    ASSERT_EQ(md.headers.size(), c.headers.size()) << c.name;
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(md.headers[i].key, c.headers[i].key) << c.name;
      EXPECT_EQ(md.headers[i].value, c.headers[i].value) << c.name;
    }
    EXPECT_EQ(md.description, c.description) << c.name;
  }
}

TEST(ParseMetadata, GetAndAllSkipUnknown) {
  metadata md = parseMetadata(
      "Name: UNKNOWN\nname: later\nPlatform: UNKNOWN\nPlatform: linux\nLicense: MIT\nLicense: BSD\nClassifier: a\n"
      "Classifier:\nclassifier: b\n");
  EXPECT_EQ(md.get("Name"), "");  // the first one counts, and it is UNKNOWN
  // all matches keys without case and drops UNKNOWN.
  EXPECT_EQ(md.all("platform"), std::vector<std::string>{"linux"});
  // get returns the first value of a repeated key.
  EXPECT_EQ(md.get("license"), "MIT");
  // The empty Classifier value is dropped, and "classifier" counts together with "Classifier".
  EXPECT_EQ(md.all("Classifier"), (std::vector<std::string>{"a", "b"}));
}

TEST(FormFields, OrderOfTheUploadForm) {
  metadata md = parseMetadata(
      "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\nSummary: A demo\nHome-page: https://h\nAuthor: A\n"
      "Author-email: a@x\nLicense: MIT\nLicense: BSD\nKeywords: one , two,,three four\nRequires-Python: >=3.8\n"
      "Classifier: C1\nClassifier: C2\nProject-URL: Home, https://h\nRequires-Dist: x>=1\nProvides-Extra: fast\n"
      "Platform: UNKNOWN\nDescription-Content-Type: text/markdown\n\n# Demo\n");
  // License appears twice, but only its first value becomes a field; Platform: UNKNOWN and the
  // absent headers, such as Download-URL, give no field at all.
  std::vector<pushkit::FormField> want = {
      {"metadata_version", "2.1"},
      {"name", "demo"},
      {"version", "1.0"},
      {"summary", "A demo"},
      {"home_page", "https://h"},
      {"author", "A"},
      {"author_email", "a@x"},
      {"license", "MIT"},
      {"description", "# Demo\n"},
      {"description_content_type", "text/markdown"},
      {"keywords", "one, two, three four"},
      {"requires_python", ">=3.8"},
      {"classifiers", "C1"},
      {"classifiers", "C2"},
      {"project_urls", "Home, https://h"},
      {"requires_dist", "x>=1"},
      {"provides_extra", "fast"},
      {"pyversion", "cp312"},
      {"filetype", "bdist_wheel"},
      {"sha256_digest", "abc"},
      {":action", "file_upload"},
      {"protocol_version", "1"},
  };
  // The six-piece wheel name gives the "cp312" tag.
  EXPECT_EQ(formFields(md, "/d/demo-1.0-1-cp312-cp312-manylinux_x86_64.whl", "abc"), want);

  auto sdist = formFields(md, "/d/demo-1.0.zip", "abc");
  // For a source distribution pyversion is "source", and filetype "sdist" follows it directly.
  auto pos = std::find(sdist.begin(), sdist.end(), pushkit::FormField{"pyversion", "source"});
  ASSERT_NE(pos, sdist.end());
  EXPECT_EQ(*(pos + 1), (pushkit::FormField{"filetype", "sdist"}));
}

TEST(FormFields, WheelTagAndKeywords) {
  EXPECT_EQ(wheelPythonTag("demo-1.0-py3-none-any.whl"), "py3");
  EXPECT_EQ(wheelPythonTag("Demo-1.0-1-CP312-cp312-manylinux_x86_64.WHL"), "cp312");
  // Three pieces are too few, so the default applies.
  EXPECT_EQ(wheelPythonTag("demo-1.0-any.whl"), "py3");
  EXPECT_EQ(joinKeywords("a b c"), "a b c");
  EXPECT_EQ(joinKeywords(" , a,, b ,"), "a, b");
}

// A target at the test server's /repo with a fixed credential, which the Push test expects to see
// as a Basic Authorization header.
format::PushTarget Target(const httptest::Server& srv) {
  format::PushTarget t;
  t.HTTP = download::TestHTTP();
  t.RepoURL = srv.URL() + "/repo";
  t.Credential = {"tavrin", secret::String("tok")};
  return t;
}

TEST(Push, OnePostWithTheExactLength) {
  testutil::TempDir d;
  httptest::Server srv;
  // The upload is posted to "/" under the repo URL, so the server answers at "/repo/".
  srv.On("/repo/", httptest::Reply::Text("OK"));
  std::string path = Pack(d, "demo-1.0-py3-none-any.whl",
                          {{"demo-1.0.dist-info/METADATA", kMeta + "Summary: s\n\nbody\n"}, {"demo/__init__.py", "x"}});
  format::PushRequest req;
  req.Path = path;
  req.Target = Target(srv);
  auto res = Format().Push(base::Context(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Artifacts.size(), 1u);
  EXPECT_EQ(res->Artifacts[0].Name, "demo");
  EXPECT_EQ(res->Artifacts[0].Version, "1.0");
  EXPECT_EQ(res->Artifacts[0].Path, path);

  auto reqs = srv.Requests();
  // Exactly one request: the push is a single POST.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Header("Authorization"), "Basic " + base::Base64("tavrin:tok"));
  // The declared length must equal the number of bytes actually received.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));
  std::string ct = r.Header("Content-Type");
  ASSERT_TRUE(base::HasPrefix(ct, "multipart/form-data; boundary="));
  std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  auto parts = ParseMultipart(r.Body, boundary);
  std::vector<std::string> names;
  // The file part is identified by its filename, and every other part by its value.
  for (const auto& p : parts) names.push_back(p.name + "=" + (p.name == "content" ? p.filename : p.value));
  std::string whl = d.Read("demo-1.0-py3-none-any.whl");
  // Empty metadata fields are absent, the body becomes the description, and the file part comes
  // last.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "metadata_version=2.1", "name=demo", "version=1.0", "summary=s", "description=body\n", "pyversion=py3",
                "filetype=bdist_wheel", "sha256_digest=" + base::Hex(platform::HashOf("sha256", whl)),
                ":action=file_upload", "protocol_version=1", "content=demo-1.0-py3-none-any.whl"}));
  EXPECT_EQ(parts.back().type, "application/octet-stream");
  // The file part carries the archive's bytes unchanged.
  EXPECT_EQ(parts.back().value, whl);
}

TEST(Push, RefusedBeforeAnythingIsSent) {
  testutil::TempDir d;
  httptest::Server srv;
  struct Case {
    std::string file, metadata, want;
  } cases[] = {
      {"a-1.0.tar.gz", "Summary: x\n",
       "the metadata of \"a-1.0.tar.gz\" has no Name and no Version; it is not a valid distribution"},
      {"b-1.0.tar.gz", "Version: 1\n", "the metadata of \"b-1.0.tar.gz\" has no Name; it is not a valid distribution"},
      {"c-1.0.tar.gz", "Name: c\nVersion: UNKNOWN\n",
       "the metadata of \"c-1.0.tar.gz\" has no Version (it declares \"c\"); it is not a valid distribution"},
  };
  for (const auto& c : cases) {
    format::PushRequest req;
    // The member sits under "x-1.0" whatever the archive is called, because the PKG-INFO directory
    // is not compared with the file name.
    req.Path = Pack(d, c.file, {{"x-1.0/PKG-INFO", c.metadata}});
    req.Target = Target(srv);
    auto res = Format().Push(base::Context(), req);
    ASSERT_FALSE(res.ok()) << c.file;
    // These messages name the file by its base name, not by its full path.
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_EQ(errs::ExitCode(res.error()), 2);
  }
  // Every refusal happens before any request reaches the server.
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace tav::pypi
