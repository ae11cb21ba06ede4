/*
 * Exercises the Go module upload path end to end. uploadPath turns a module path and version into
 * the server route, and moduleFromZip reads both from a zip's <module>@<version>/go.mod entry.
 * checkZip and checkEntryName test the zip layout, and Format().Push joins these into one PUT
 * against an httptest::Server. Table tests compare only a prefix of each message, so a case can
 * pin the part tav writes and leave the tail from a lower layer open. The push cases also check
 * that every refusal has exit code 2 and that no request reaches the server before the checks
 * pass.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/gomodule/gomodule.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "platform/hash.h"
#include "testutil/archives.h"
#include "testutil/packages.h"
#include "testutil/tempdir.h"

namespace tav::gomodule {
namespace {

using testutil::Zip;

// Folds success and failure into one string, so one table column can hold either a route or an
// "error: " message.
std::string Outcome(const base::Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().Message(); }

// Upper case letters become "!" plus the lower case letter, and non-ASCII runes come out
// percent-encoded (ü becomes %C3%BC). "+incompatible" passes through unchanged, and a no-break
// space (U+00A0) is refused like an ASCII space.
TEST(ModuleRoutes, CaseEncodingAndSegments) {
  struct Case {
    std::string module, version, want;
  } cases[] = {
      {"corp/lib", "v1.2.3", "/corp/lib/@v/v1.2.3.zip"},
      {"Corp/Lib", "v1.0.0", "/!corp/!lib/@v/v1.0.0.zip"},
      {"github.com/BurntSushi/toml", "v1.0.0+incompatible", "/github.com/!burnt!sushi/toml/@v/v1.0.0+incompatible.zip"},
      {"example.com/ünï", "v1.0.0", "/example.com/%C3%BCn%C3%AF/@v/v1.0.0.zip"},
      {"a b/c", "v1.0.0", "error: the module path \"a b/c\" contains a space or control character"},
      {"a\tb", "v1.0.0", "error: the module path \"a\\tb\" contains a space or control character"},
      {"a\u00a0b", "v1.0.0", "error: the module path \"a\\u00a0b\" contains a space or control character"},
      {"corp/!lib", "v1.0.0",
       "error: the module path \"corp/!lib\" contains \"!\"; pass the real path (git.example.com/MyOrg/toml), tav "
       "escapes upper case letters itself"},
      {"", "v1.0.0", "error: the module path is empty; pass --module-path"},
      {"a//b", "v1.0.0", "error: the module path \"a//b\" is not usable: "},
      {"a/../b", "v1.0.0", "error: the module path \"a/../b\" is not usable: "},
      {"corp/lib", "1.0.0",
       "error: the module version \"1.0.0\" must look like v1.2.3 (a go module version starts with v; no slash or "
       "space)"},
      {"corp/lib", "v", "error: the module version \"v\" must look like v1.2.3"},
      {"corp/lib", "v1/2", "error: the module version \"v1/2\" must look like v1.2.3"},
      {"corp/lib", "v1 2", "error: the module version \"v1 2\" must look like v1.2.3"},
  };
  for (const auto& c : cases) {
    std::string got = Outcome(uploadPath(c.module, c.version));
    // Only the first want.size() bytes are compared, so the "is not usable: " cases leave the join
    // error's own wording unchecked.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.module << " " << c.version;
    if (got.starts_with("error: ")) {
      // Each refusal is a usage error, which maps to exit code 2.
      EXPECT_EQ(errs::ExitCode(uploadPath(c.module, c.version).error()), 2);
    }
  }
  // The invalid byte 0xFF decodes to the replacement rune U+FFFD, which is written back as UTF-8,
  // while "A" becomes "!a".
  EXPECT_EQ(EscapeModulePath("A\xff"), "!a\uFFFD");
  // 512 bytes is the last accepted length; one more byte gives the length message with the actual
  // count.
  std::string m512(512, 'a'), m513(513, 'a');
  EXPECT_TRUE(uploadPath(m512, "v1.0.0").ok());
  EXPECT_EQ(Outcome(uploadPath(m513, "v1.0.0")),
            "error: the module path is 513 characters long; the server stores at most 512");
}

// Shared by the zip and push tests: a temporary directory that holds the written archives, and a
// default context for the calls that take one.
class ZipTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& data) { return dir_.Write(name, data); }
  testutil::TempDir dir_;
  base::Context ctx_;
};

// Only a go.mod directly under <module>@<version>/ names the module. The first such entry in
// archive order wins, even when a later one matches the other files, and entries with an empty
// module, an empty version or no "@" are ignored.
TEST_F(ZipTest, ModuleAndVersionFromTheGoModEntry) {
  struct Case {
    std::vector<testutil::ZipMember> entries;
    std::string want;
  } cases[] = {
      {{{"corp/lib@v1.2.3/a.go", "package a"}, {"corp/lib@v1.2.3/go.mod", "module corp/lib"}}, "corp/lib v1.2.3"},
      // The first entry that counts wins; one in a subdirectory does not count.
      {{{"corp/lib@v1.2.3/sub/go.mod", ""}, {"x@v2/go.mod", ""}, {"corp/lib@v1.2.3/go.mod", ""}}, "x v2"},
      {{{"corp/lib@v1.2.3/sub/go.mod", ""}}, "error: "},
      {{{"@v1/go.mod", ""}, {"a@/go.mod", ""}, {"go.mod", ""}}, "error: "},
  };
  for (const auto& c : cases) {
    std::string path = Write("m.zip", Zip(c.entries));
    auto got = moduleFromZip(ctx_, path);
    std::string text = got.ok() ? got->first + " " + got->second : "error: " + got.error().Message();
    EXPECT_EQ(text.substr(0, c.want.size()), c.want);
    // Every failing case in the table ends in the same message, which tells the user to give both
    // options.
    if (!got.ok()) {
      EXPECT_EQ(text, "error: \"" + path +
                          "\" has no <module>@<version>/go.mod entry, so tav cannot tell the module path and version; "
                          "pass --module-path and --version");
    }
  }
  // A missing file and a file that is not a zip fail differently. The first names the open
  // failure; the second wraps the reader's reason in parentheses and is a usage error.
  std::string missing = dir_.Join("none.zip");
  EXPECT_EQ(moduleFromZip(ctx_, missing).error().Message(), "cannot open \"" + missing + "\": no such file");
  std::string junk = Write("junk.zip", "not a zip at all");
  auto bad = moduleFromZip(ctx_, junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errs::ExitCode(bad.error()), 2);
  EXPECT_TRUE(bad.error().Message().starts_with("\"" + junk + "\" is not a module zip ("));
  EXPECT_TRUE(bad.error().Message().ends_with(
      "); pass a zip whose entries are <module>@<version>/..., or give --module-path and --version for a file you "
      "built another way"));
}

TEST_F(ZipTest, LayoutCheck) {
  // It starts inside the module directory, so it reaches the ".." check rather than the outside
  // check. At 99 bytes it also shows the 60-byte cut with "...".
  std::string long_name = "corp/lib@v1.2.3/../" + std::string(80, 'x');
  struct Case {
    std::vector<testutil::ZipMember> entries;
    std::string want;
  } cases[] = {
      {{{"corp/lib@v1.2.3/go.mod", "module corp/lib"}, {"corp/lib@v1.2.3/", ""}}, ""},
      {{{"corp/lib@v1.2.3/go.mod", ""}, {"corp/lib@v1.2.4/x.go", ""}},
       "it has the entry \"corp/lib@v1.2.4/x.go\" outside corp/lib@v1.2.3/, so it is not the module zip of this "
       "version"},
      {{{"corp/lib@v1.2.3", ""}}, "it has the entry \"corp/lib@v1.2.3\" outside corp/lib@v1.2.3/"},
      {{{"other/" + std::string(70, 'y'), ""}},
       "it has the entry \"other/" + std::string(54, 'y') + "...\" outside corp/lib@v1.2.3/"},
      // Names that would leave the module directory when unpacked.
      {{{"corp/lib@v1.2.3/../../etc/passwd", ""}},
       "it has the entry \"corp/lib@v1.2.3/../../etc/passwd\", whose name could leave the module directory (an "
       "absolute name, a \"..\" element or a backslash)"},
      {{{"corp/lib@v1.2.3/a\\..\\..\\x", ""}}, "it has the entry \"corp/lib@v1.2.3/a\\\\..\\\\..\\\\x\", whose name"},
      {{{long_name, ""}}, "it has the entry \"" + long_name.substr(0, 60) + "...\", whose name could leave"},
      {{}, "it is an empty zip"},
  };
  // Names in messages are cut to 60 bytes, so "other/" plus 70 letters shows as "other/" plus 54
  // letters and "...". Backslashes appear doubled because the name is quoted with %q.
  for (const auto& c : cases) {
    std::string path = Write("m.zip", Zip(c.entries));
    base::Error err = checkZip(ctx_, path, "corp/lib", "v1.2.3");
    std::string got = err ? err.Message() : "";
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    // An empty want means a passing zip, so the whole message must be empty, not just its
    // zero-length prefix.
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    }
  }
  // A zero-byte file is not a zip at all, which is a different case from a valid zip with no
  // entries.
  EXPECT_TRUE(checkZip(ctx_, Write("e.zip", ""), "corp/lib", "v1.2.3").Message().starts_with("it is not a zip file: "));
  // The first 22 bytes are "it has the entry " followed by the quoted start of "/abs".
  EXPECT_EQ(checkEntryName("/abs").Message().substr(0, 22), "it has the entry \"/abs");
  // ".." is refused only as a whole element; "a..b" and "..c" are ordinary names.
  EXPECT_FALSE(checkEntryName("m@v1/a..b/..c"));
}

// Request starts every push with all three options present: module-path and version empty,
// skip-checksum "false". It then overlays the case's own options. The target is the test server's
// /repo with a fixed user and token.
class PushTest : public ZipTest {
 protected:
  format::PushRequest Request(const std::string& path, std::map<std::string, std::string> options = {}) {
    format::PushRequest req;
    req.Path = path;
    req.Options = {{"module-path", ""}, {"version", ""}, {"skip-checksum", "false"}};
    for (auto& [k, v] : options) req.Options[k] = v;
    req.Target.HTTP = download::TestHTTP();
    req.Target.RepoURL = srv_.URL() + "/repo";
    req.Target.Credential = {"tavrin", secret::String("tok")};
    return req;
  }
  httptest::Server srv_;
};

// With no options, the module and version come from the go.mod entry. The route escapes the
// capitals (!corp/!lib), while the artifact keeps the real name Corp/Lib.
TEST_F(PushTest, OnePutWithTheDigestOfTheZip) {
  std::string data =
      Zip({{"Corp/Lib@v1.2.3/go.mod", "module Corp/Lib\n"}, {"Corp/Lib@v1.2.3/lib.go", "package lib\n"}});
  std::string path = Write("lib.zip", data);
  srv_.On("/repo/!corp/!lib/@v/v1.2.3.zip", httptest::Reply::Text("stored"));
  auto res = Format().Push(ctx_, Request(path));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Artifacts.size(), 1u);
  EXPECT_EQ(res->Artifacts[0].Name, "Corp/Lib");
  EXPECT_EQ(res->Artifacts[0].Version, "v1.2.3");
  EXPECT_EQ(res->Artifacts[0].Path, path);
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Body, data);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/zip");
  // The digest header is the hex SHA-256 of the exact bytes sent, computed over the whole zip.
  EXPECT_EQ(reqs[0].Header("Content-Sha256"), base::Hex(platform::HashOf("sha256", data)));
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(data.size()));
  // The Basic credential comes from the user and token that Request sets.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dGF2cmluOnRvaw==");

  // Options name the module and version; the zip then needs no go.mod.
  std::string bare = Write("bare.zip", Zip({{"x.test/m@v0.1.0/m.go", "package m\n"}}));
  srv_.On("/repo/x.test/m/@v/v0.1.0.zip", httptest::Reply::Text(""));
  // "1" is accepted for skip-checksum, and the PUT then carries no Content-Sha256 header.
  auto named =
      Format().Push(ctx_, Request(bare, {{"module-path", "x.test/m"}, {"version", "v0.1.0"}, {"skip-checksum", "1"}}));
  ASSERT_TRUE(named.ok()) << named.error().Message();
  ASSERT_EQ(srv_.Requests().size(), 2u);
  EXPECT_FALSE(srv_.Requests()[1].HasHeader("Content-Sha256"));
}

// Each case fails a local check: a bad flag value, an entry outside the module directory, a
// version option that disagrees with the zip's entries, and a "!" in the module path.
TEST_F(PushTest, RefusalsBeforeAnyRequest) {
  std::string good = Write("good.zip", Zip({{"corp/lib@v1.2.3/go.mod", "module corp/lib\n"}}));
  std::string bad_layout = Write("bad.zip", Zip({{"corp/lib@v1.2.3/go.mod", ""}, {"README", ""}}));
  struct Case {
    std::string path;
    std::map<std::string, std::string> options;
    std::string want;
  } cases[] = {
      {good, {{"skip-checksum", "yes"}}, "--skip-checksum takes true or false, got \"yes\""},
      {bad_layout,
       {},
       "\"" + bad_layout +
           "\" is not the module zip of corp/lib@v1.2.3: it has the entry \"README\" outside corp/lib@v1.2.3/, so it "
           "is not the module zip of this version; every entry must be under corp/lib@v1.2.3/ (the layout `go mod "
           "download` and golang.org/x/mod/zip produce)"},
      {good, {{"version", "v2.0.0"}}, "\"" + good + "\" is not the module zip of corp/lib@v2.0.0: it has the entry"},
      {good, {{"module-path", "corp/!lib"}}, "the module path \"corp/!lib\" contains \"!\""},
  };
  for (const auto& c : cases) {
    auto res = Format().Push(ctx_, Request(c.path, c.options));
    ASSERT_FALSE(res.ok()) << c.want;
    EXPECT_EQ(res.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(errs::ExitCode(res.error()), 2) << c.want;
  }
  // Shows that every refusal above happened before any upload was tried.
  EXPECT_TRUE(srv_.Requests().empty());
}

// A 400 reply whose JSON body has a text field surfaces that text in the push error.
TEST_F(PushTest, RefusedUploadIsTheServersError) {
  std::string path = Write("lib.zip", Zip({{"corp/lib@v1.2.3/go.mod", "module corp/lib\n"}}));
  srv_.On("/repo/corp/lib/@v/v1.2.3.zip",
          httptest::Reply::Text(R"({"msgId":"checksumMismatch","text":"digest differs","errorCode":"E1"})", 400));
  auto res = Format().Push(ctx_, Request(path));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("digest differs"), std::string::npos) << res.error().Message();
}

}  // namespace
}  // namespace tav::gomodule
