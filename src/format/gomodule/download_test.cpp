/*
 * Tests the Go module download: the choice of the latest version, the module path and file name
 * rules, the .info and .mod checks, and whole downloads against a local HTTP server. The server's
 * request log proves which requests were made. The download cases check that refused or failed
 * downloads leave the output directory as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "download/fetcher.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/gomodule/gomodule.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "testutil/archives.h"
#include "testutil/packages.h"
#include "testutil/tempdir.h"

namespace tav::gomodule {
namespace {

using testutil::Zip;

TEST(GoVersions, LatestChoice) {
  struct Case {
    std::vector<std::string> words;
    std::string want;  // "" for none
  } cases[] = {
      {{"v1.0.0", "v1.1.0-rc.1", "v0.9.0"}, "v1.0.0"},
      {{"v2.0.0-rc.1", "v1.0.0"}, "v1.0.0"},
      {{"v0.0.0-20240101120000-abcdef123456", "v0.0.0-20250101120000-abcdef123456"},
       "v0.0.0-20250101120000-abcdef123456"},
      {{"v1.2.4-0.20240101120000-abcdef123456", "v1.2.4-rc.1"}, "v1.2.4-rc.1"},
      {{"v1.0.0+b", "v1.0.0+a"}, "v1.0.0+b"},  // equal versions: the first stays
      {{"latest", "1.0", "v1.0"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto [v, ok] = latestVersion(c.words);
    // A false ok is turned into "" so that "none" compares equal to the case's empty want.
    EXPECT_EQ(ok ? v : "", c.want);
  }
}

TEST(GoDownloadNames, ModulePathChecks) {
  struct Case {
    std::string module, want;
  } cases[] = {
      {"corp/lib", ""},
      {"", "the module path is empty; name the module, for example git.example.com/team/lib"},
      {std::string(513, 'a'), "the module path is 513 characters long; the server stores at most 512"},
      {"corp/l@b",
       "\"corp/l@b\" is not a module path; write the real path (git.example.com/MyOrg/toml), tav escapes "
       "upper case letters itself"},
      {"corp/l%2Fb", "\"corp/l%2Fb\" is not a module path"},
      {"corp\\lib", "\"corp\\\\lib\" is not a module path"},
      {"corp/li b", "the module path \"corp/li b\" contains a space or control character"},
      {"corp//lib", "the module path \"corp//lib\" has an empty, \".\" or \"..\" element"},
      {"corp/../lib", "the module path \"corp/../lib\" has an empty, \".\" or \"..\" element"},
      {"/corp", "the module path \"/corp\" has an empty, \".\" or \"..\" element"},
  };
  for (const auto& c : cases) {
    base::Error err = checkDownloadModulePath(c.module);
    // Only the start of each message is compared, so text added after it does not fail the case.
    // Every refusal must also map to exit code 2.
    EXPECT_EQ(err ? err.Message().substr(0, c.want.size()) : "", c.want) << c.module;
    if (err) {
      EXPECT_EQ(errs::ExitCode(err), 2);
    }
  }
  // 512 characters pass while 513 fail, so the limit is inclusive.
  EXPECT_TRUE(checkDownloadModulePath(std::string(512, 'a')) == base::Error());

  EXPECT_EQ(fileBase("corp/lib", "v1.2.3"), "corp_lib-v1.2.3");
  // 50 + 1 + 149 bytes. The expected name keeps only the 149 b's, so the a's and the separator are
  // cut from the left.
  std::string long_module = std::string(50, 'a') + "/" + std::string(149, 'b');  // 200 bytes
  EXPECT_EQ(fileBase(long_module, "v1.0.0"), std::string(149, 'b') + "-v1.0.0");
  // Continuation bytes and separators at the cut are dropped.
  std::string accented = std::string(100, 'a') + "é/" + std::string(148, 'd');
  EXPECT_EQ(fileBase(accented, "v1.0.0"), std::string(148, 'd') + "-v1.0.0");
}

class FilesTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& data) { return dir_.Write(name, data); }
  testutil::TempDir dir_;
};

TEST_F(FilesTest, InfoAndModChecks) {
  struct Info {
    std::string text, want;
  } infos[] = {
      {R"({"Version":"v1.2.3","Time":"2024-01-01T00:00:00Z"})", ""},
      {R"({"version":"v1.2.3"})", ""},
      {R"({"Version":"v1.2.4"})", "it describes version \"v1.2.4\", not \"v1.2.3\""},
      {"nope", "it is not a version info document (JSON): "},
      {std::string(1048577, ' '), "it is larger than 1048576 bytes"},
  };
  for (const auto& c : infos) {
    base::Error err = checkInfo(Write("x.info", c.text), "v1.2.3");
    EXPECT_EQ(err ? err.Message().substr(0, c.want.size()) : "", c.want) << c.text.substr(0, 40);
  }

  struct Mod {
    std::string text, want;
  } mods[] = {
      {"module corp/lib\n\ngo 1.21\n", ""},
      {"// a comment\nmodule (\n\t\"corp/lib\"\n)\n", ""},
      {"go 1.21\nrequire (\n\tx v1.0.0\n)\nmodule `corp/lib` // the path\n", ""},
      {"module\t\"corp/\\x6cib\"\r\n", ""},
      {"module corp/other\n", "it declares the module \"corp/other\", not \"corp/lib\""},
      {"package main\n", "it starts with \"package\", so it is not a go.mod file"},
      {"go 1.21\n", "it has no module directive, so it is not a go.mod file"},
      {"", "it has no module directive, so it is not a go.mod file"},
      {"module " + std::string(70000, 'x') + "\n", "it has a line longer than 65536 bytes"},
      {"module \"corp/lib\n", "it declares the module \"\\\"corp/lib\", not \"corp/lib\""},
  };
  for (const auto& c : mods) {
    base::Error err = checkMod(Write("x.mod", c.text), "corp/lib");
    EXPECT_EQ(err ? err.Message().substr(0, c.want.size()) : "", c.want) << c.text.substr(0, 40);
  }
  // Only the first MiB is read: a module line there decides.
  EXPECT_FALSE(
      checkMod(Write("big.mod", "module corp/lib\n" + std::string(2 << 20, '\n') + "package x\n"), "corp/lib"));
}

class DownloadTest : public ::testing::Test {
 protected:
  // Each request gets a new fetcher aimed at srv_'s /repo. An empty version asks for the latest,
  // and force becomes Overwrite.
  format::DownloadRequest Request(const std::string& name, const std::string& version = "", bool force = false) {
    auto f = download::TestFetcher(srv_.URL() + "/repo");
    format::DownloadRequest req;
    req.Name = name;
    req.Version = version;
    req.Dir = dir_.Join("out");
    req.Overwrite = force;
    req.Target.Fetcher = f;
    return req;
  }
  // The three files of a version below /repo/<escaped>/@v/.
  void Serve(const std::string& escaped, const std::string& module, const std::string& version) {
    std::string at = "/repo/" + escaped + "/@v/" + version;
    srv_.On(at + ".info", httptest::Reply::Text("{\"Version\":\"" + version + "\"}"));
    srv_.On(at + ".mod", httptest::Reply::Text("module " + module + "\n"));
    // The zip holds one go.mod under <module>@<version>/, which is what the zip check demands.
    srv_.On(at + ".zip", httptest::Reply::Text(Zip({{module + "@" + version + "/go.mod", "module " + module + "\n"}})));
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.Requests()) out.push_back(r.Path());
    return out;
  }

  httptest::Server srv_;
  testutil::TempDir dir_;
  base::Context ctx_;
};

TEST_F(DownloadTest, LatestFromTheListThenThreeFiles) {
  // The upper-case L of corp/Lib is requested as !l. The list offers a release, a higher
  // pre-release and an older release, and v1.0.0 should be chosen.
  srv_.On("/repo/corp/!lib/@v/list", httptest::Reply::Text("v1.0.0\nv1.1.0-rc.1\nv0.9.0\n"));
  Serve("corp/!lib", "corp/Lib", "v1.0.0");
  auto res = Format().Download(ctx_, Request("corp/Lib"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // The list comes first; then each file is fetched in check order, .info, .mod, .zip.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/repo/corp/!lib/@v/list", "/repo/corp/!lib/@v/v1.0.0.info",
                                               "/repo/corp/!lib/@v/v1.0.0.mod", "/repo/corp/!lib/@v/v1.0.0.zip"}));
  ASSERT_EQ(res->Files.size(), 3u);
  std::vector<std::string> names;
  for (const auto& f : res->Files) {
    names.push_back(std::filesystem::path(f.File.Path).filename());
    EXPECT_EQ(f.Name, "corp/Lib");
    EXPECT_EQ(f.Version, "v1.0.0");
    // No digest is published, so nothing is verified, yet each file still reports a SHA-256 of 64
    // hex characters.
    EXPECT_TRUE(f.File.Verified.empty());
    EXPECT_EQ(f.File.SHA256.size(), 64u);
  }
  // The local file names keep the upper case of the module path; only the URL is escaped.
  EXPECT_EQ(names, (std::vector<std::string>{"corp_Lib-v1.0.0.zip", "corp_Lib-v1.0.0.mod", "corp_Lib-v1.0.0.info"}));
  EXPECT_EQ(testutil::Entries(dir_.Join("out")),
            (std::set<std::string>{"corp_Lib-v1.0.0.zip", "corp_Lib-v1.0.0.mod", "corp_Lib-v1.0.0.info"}));
  EXPECT_EQ(dir_.Read("out/corp_Lib-v1.0.0.mod"), "module corp/Lib\n");

  // The files are there now: without --force nothing is requested.
  std::size_t before = srv_.Requests().size();
  // With the three files present and no force, the first existing one in list order, the .zip, is
  // reported, and the request count stays unchanged.
  auto again = Format().Download(ctx_, Request("corp/Lib", "v1.0.0"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            dir_.Join("out/corp_Lib-v1.0.0.zip") + " already exists; pass --force to replace it");
  EXPECT_EQ(srv_.Requests().size(), before);
  EXPECT_TRUE(Format().Download(ctx_, Request("corp/Lib", "v1.0.0", true)).ok());

  // A directory in the place of one file: none of the three is replaced.
  std::filesystem::remove(dir_.Join("out/corp_Lib-v1.0.0.zip"));
  // The .info gets old contents so that the test can show it was not replaced, though its fetch
  // and check run first.
  std::filesystem::create_directory(dir_.Join("out/corp_Lib-v1.0.0.zip"));
  dir_.Write("out/corp_Lib-v1.0.0.info", "old");
  auto blocked = Format().Download(ctx_, Request("corp/Lib", "v1.0.0", true));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message(), dir_.Join("out/corp_Lib-v1.0.0.zip") +
                                           " is a directory, so the download cannot replace it; nothing was stored");
  EXPECT_EQ(dir_.Read("out/corp_Lib-v1.0.0.info"), "old");
  EXPECT_EQ(testutil::Entries(dir_.Join("out")),
            (std::set<std::string>{"corp_Lib-v1.0.0.zip", "corp_Lib-v1.0.0.mod", "corp_Lib-v1.0.0.info"}));
}

// resolveLatest is called directly with a bare Fetcher. In the cases, an empty list or one with no
// versions falls back to @latest. A 404 on the list also falls back. A 500 on the list stops
// without asking @latest.
TEST_F(DownloadTest, LatestAnswerWhenTheListHasNoVersion) {
  struct Case {
    std::string name;
    std::vector<httptest::Reply> list, latest;
    std::string want;  // the version, or the start of the error
  } cases[] = {
      {"empty list",
       {httptest::Reply::Text("")},
       {httptest::Reply::Text(R"({"Version":"v0.0.0-20240101120000-abcdef123456"})")},
       "v0.0.0-20240101120000-abcdef123456"},
      {"no versions",
       {httptest::Reply::Text("latest\nmain\n")},
       {httptest::Reply::Text(R"({"version":"v1.0.0"})")},
       "v1.0.0"},
      {"list 404", {httptest::Reply::Of(404)}, {httptest::Reply::Text(R"({"Version":"v1.0.0"})")}, "v1.0.0"},
      {"both 404",
       {httptest::Reply::Of(404)},
       {httptest::Reply::Of(404)},
       "error: the repository has no module \"corp/lib\" (GET @v/list and @latest found no version): "},
      {"list 500", {httptest::Reply::Of(500)}, {}, "error: reading the version list of corp/lib: "},
      {"latest 500", {httptest::Reply::Of(404)}, {httptest::Reply::Of(500)}, "error: reading @latest of corp/lib: "},
      {"latest not json",
       {httptest::Reply::Of(404)},
       {httptest::Reply::Text("v1.0.0")},
       "error: @latest of corp/lib is not valid JSON: "},
      {"latest no version",
       {httptest::Reply::Of(404)},
       {httptest::Reply::Text(R"({"Version":"main"})")},
       "error: @latest of corp/lib names \"main\", which is not a module version"},
  };
  for (auto& c : cases) {
    httptest::Server s;
    s.On("/repo/corp/lib/@v/list", c.list);
    // A case with no @latest replies expects resolution to stop at the list, so the route is left
    // unregistered.
    if (!c.latest.empty()) s.On("/repo/corp/lib/@latest", c.latest);
    download::Fetcher f;
    f.HTTP = download::TestHTTP();
    f.RepoURL = s.URL() + "/repo";
    auto got = resolveLatest(ctx_, f, s.URL() + "/repo", "corp/lib");
    std::string text = got.ok() ? *got : "error: " + got.error().Message();
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name;
  }
}

// Every case forces overwriting and stores a .mod of "kept" beforehand. After each failure that
// .mod must be the only entry and unchanged, so neither renamed files nor stage files remain.
TEST_F(DownloadTest, NothingIsStoredWhenAFileFailsItsCheck) {
  struct Case {
    std::string name, info, mod, zip, want;
  } cases[] = {
      {"info", R"({"Version":"v9.9.9"})", "", "",
       "corp_lib-v1.0.0.info from corp/lib is not usable, nothing was stored: it describes version \"v9.9.9\", not "
       "\"v1.0.0\""},
      {"mod", "", "module corp/other\n", "",
       "corp_lib-v1.0.0.mod from corp/lib is not usable, nothing was stored: it declares the module \"corp/other\", "
       "not \"corp/lib\""},
      {"zip outside", "", "", Zip({{"corp/lib@v1.0.0/go.mod", ""}, {"evil.go", ""}}),
       "corp_lib-v1.0.0.zip from corp/lib is not usable, nothing was stored: it has the entry \"evil.go\" outside "
       "corp/lib@v1.0.0/"},
      {"zip traversal", "", "", Zip({{"corp/lib@v1.0.0/../../x", ""}}),
       "corp_lib-v1.0.0.zip from corp/lib is not usable, nothing was stored: it has the entry "
       "\"corp/lib@v1.0.0/../../x\", whose name could leave the module directory"},
      {"zip broken", "", "", "PK not really",
       "corp_lib-v1.0.0.zip from corp/lib is not usable, nothing was stored: it is not a zip file: "},
      {"zip 404", "", "", "404", "downloading corp_lib-v1.0.0.zip: "},
  };
  for (const auto& c : cases) {
    httptest::Server s;
    std::string at = "/repo/corp/lib/@v/v1.0.0";
    s.On(at + ".info", httptest::Reply::Text(c.info.empty() ? R"({"Version":"v1.0.0"})" : c.info));
    s.On(at + ".mod", httptest::Reply::Text(c.mod.empty() ? "module corp/lib\n" : c.mod));
    // The text "404" in the zip field selects a 404 answer in place of a body.
    if (c.zip == "404") {
      s.On(at + ".zip", httptest::Reply::Of(404));
    } else {
      s.On(at + ".zip", httptest::Reply::Text(c.zip.empty() ? Zip({{"corp/lib@v1.0.0/go.mod", ""}}) : c.zip));
    }
    auto req = Request("corp/lib", "v1.0.0", true);
    // The shared fetcher built for srv_ is pointed at this case's server before the download
    // starts.
    req.Target.Fetcher->RepoURL = s.URL() + "/repo";
    dir_.Write("out/corp_lib-v1.0.0.mod", "kept");
    auto res = Format().Download(ctx_, req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().Message().substr(0, c.want.size()), c.want) << c.name << ": " << res.error().Message();
    EXPECT_EQ(testutil::Entries(dir_.Join("out")), std::set<std::string>{"corp_lib-v1.0.0.mod"}) << c.name;
    EXPECT_EQ(dir_.Read("out/corp_lib-v1.0.0.mod"), "kept") << c.name;
    // The check of a file stops the fetches that would follow it.
    if (c.name == "info") {
      EXPECT_EQ(s.Requests().size(), 1u);
    }
  }
}

TEST_F(DownloadTest, RefusalsBeforeAnyRequest) {
  // This stored .info makes the third case fail on the existence check, since no case passes
  // force.
  dir_.Write("out/corp_lib-v1.0.0.info", "old");
  struct Case {
    std::string module, version, want;
  } cases[] = {
      {"corp/lib", "v1.2",
       "the module version \"v1.2\" must look like v1.2.3 (vMAJOR.MINOR.PATCH, optionally with a "
       "pre-release such as -rc.1)"},
      {"corp/lib", "v1.0.0-" + std::string(100, 'a'),
       "the module version is 107 characters long; the server stores at most 100"},
      {"corp/lib", "v1.0.0", dir_.Join("out/corp_lib-v1.0.0.info") + " already exists; pass --force to replace it"},
      {"corp/l@b", "v1.0.0", "\"corp/l@b\" is not a module path"},
  };
  for (const auto& c : cases) {
    auto res = Format().Download(ctx_, Request(c.module, c.version));
    ASSERT_FALSE(res.ok()) << c.want;
    EXPECT_EQ(res.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(errs::ExitCode(res.error()), 2) << c.want;
  }
  // Each refusal, path, version syntax, length or existing file, happens before any request
  // reaches the server.
  EXPECT_TRUE(srv_.Requests().empty());
  // "latest" is no version.
  srv_.On("/repo/corp/lib/@v/list", httptest::Reply::Text("v2.0.0\n"));
  Serve("corp/lib", "corp/lib", "v2.0.0");
  // "latest" is treated as no version: it resolves through the list to v2.0.0, which Serve
  // provides.
  EXPECT_TRUE(Format().Download(ctx_, Request("corp/lib", "latest")).ok());
}

}  // namespace
}  // namespace tav::gomodule
