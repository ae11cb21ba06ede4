// tav push go and tav download go against a recording server that serves a
// static GOPROXY tree, checked with the real go command on the same tree
// (GOPROXY=file://..., offline): both choose the same version and store the
// same zip, and go unpacks the zip that tav uploaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "testutil/archives.h"
#include "testutil/digest.h"
#include "testutil/packages.h"
#include "testutil/peer.h"

namespace tav {
namespace {

using ::testing::HasSubstr;

// The proxy protocol's case encoding.
std::string Escape(const std::string& module) {
  std::string out;
  for (char c : module) {
    if (c >= 'A' && c <= 'Z') {
      out += '!';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

class GoTransfer : public e2e::PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("mods", "GO");
    registry_ = srv_.URL();
    peers::ClientEnv(home_.path(), extra_env_);
    extra_env_["GOFLAGS"] = "-modcacherw -mod=mod";
    extra_env_["GOSUMDB"] = "off";
    extra_env_["GONOSUMDB"] = "";
    extra_env_["GOPRIVATE"] = "";
    tree_ = home_.Join("tree");
    // The repository serves the tree below its route.
    srv_.Fallback([this](const httptest::Recorded& r) {
      std::string path = r.Path();
      if (r.Method != "GET" || !path.starts_with(Prefix() + "/") || path.find("..") != std::string::npos) {
        return httptest::Reply::Of(404);
      }
      std::string file = "tree" + path.substr(Prefix().size());
      if (!std::filesystem::is_regular_file(home_.Join(file))) return httptest::Reply::Of(404);
      return httptest::Reply::Text(home_.Read(file));
    });
  }

  std::string Prefix() const { return Cloud() ? "/alice/mods" : "/mods"; }

  // One version of module in the tree: .info, .mod and a zip of go.mod and
  // one source file.
  std::string AddVersion(const std::string& module, const std::string& version) {
    std::string dir = "tree/" + Escape(module) + "/@v/";
    std::string gomod = "module " + module + "\n\ngo 1.19\n";
    home_.Write(dir + version + ".info", "{\"Version\":\"" + version + "\",\"Time\":\"2024-01-01T00:00:00Z\"}\n");
    home_.Write(dir + version + ".mod", gomod);
    return home_.Write(dir + version + ".zip",
                       testutil::Zip({{module + "@" + version + "/go.mod", gomod},
                                      {module + "@" + version + "/t.go", "package t\n\n// " + version + "\n"}}));
  }
  void List(const std::string& module, const std::vector<std::string>& versions) {
    std::string text;
    for (const auto& v : versions) text += v + "\n";
    home_.Write("tree/" + Escape(module) + "/@v/list", text);
  }

  testutil::RunResult Go(std::vector<std::string> args) {
    args.insert(args.begin(), go_);
    auto env = Env();
    env["GOPROXY"] = "file://" + tree_ + ",off";
    return testutil::Run({.argv = std::move(args), .env = env, .cwd = home_.path()});
  }
  // A file below HOME (go's module cache is there) by its absolute path.
  std::string Cached(const std::string& path) const {
    return home_.Read(std::filesystem::relative(path, home_.path()).string());
  }
  bool NeedGo() {
    go_ = peers::Which("go");
    return !go_.empty();
  }

  std::string go_, tree_;
  httptest::Server srv_;
};

// The version go picks for @latest is the one tav picks, and the zip that
// tav stores is byte for byte the one in go's module cache.
TEST_P(GoTransfer, DownloadChoosesAndStoresWhatGoDoes) {
  if (!NeedGo()) TAV_PEER_MISSING() << "go is missing; run scripts/install-deps.sh --test";
  const std::string pseudo1 = "v0.0.0-20240101120000-abcdef123456", pseudo2 = "v0.0.0-20250101120000-abcdef123456";
  struct Case {
    std::string module;
    std::vector<std::string> versions, listed;
    std::string latest;  // the @latest answer, when there is one
    std::string want;
  } cases[] = {
      {"example.test/MyOrg/rel",
       {"v1.0.0", "v1.1.0-rc.1", "v1.2.0-0.20240101120000-abcdef123456", "v0.9.0"},
       {"v1.0.0", "v1.1.0-rc.1", "v1.2.0-0.20240101120000-abcdef123456", "v0.9.0"},
       "",
       "v1.0.0"},
      {"example.test/pre", {"v1.0.0-rc.1", "v1.0.0-rc.2"}, {"v1.0.0-rc.2", "v1.0.0-rc.1"}, "", "v1.0.0-rc.2"},
      {"example.test/pseudo", {pseudo1, pseudo2}, {pseudo2, pseudo1}, "", pseudo2},
      {"example.test/latest", {pseudo1}, {}, pseudo1, pseudo1},
  };
  for (const auto& c : cases) {
    for (const auto& v : c.versions) AddVersion(c.module, v);
    List(c.module, c.listed);
    if (!c.latest.empty()) home_.Write("tree/" + Escape(c.module) + "/@latest", "{\"Version\":\"" + c.latest + "\"}\n");

    auto go = Go({"mod", "download", "-json", c.module + "@latest"});
    ASSERT_EQ(go.exit_code, 0) << c.module << go.out << go.err;
    auto info = nlohmann::json::parse(go.out);
    EXPECT_EQ(info.value("Version", ""), c.want) << c.module;

    std::string out = home_.Join("out");
    auto dl = Tav({"download", "go", c.module, "--repo", "mods", "--dir", out, "--output", "json"});
    ASSERT_EQ(dl.exit_code, 0) << c.module << dl.err;
    EXPECT_THAT(dl.out, HasSubstr("\"version\":\"" + c.want + "\"")) << c.module;
    std::string rel = "out/" + base::ReplaceAll(c.module, "/", "_") + "-" + c.want;
    EXPECT_EQ(home_.Read(rel + ".zip"), Cached(info.value("Zip", ""))) << c.module;
    EXPECT_EQ(home_.Read(rel + ".mod"), Cached(info.value("GoMod", ""))) << c.module;
    // go rewrites the .info it caches; tav keeps the bytes the repository served.
    EXPECT_EQ(home_.Read(rel + ".info"), home_.Read("tree/" + Escape(c.module) + "/@v/" + c.want + ".info"))
        << c.module;
  }
  // The upper-case module went to the repository escaped, and nothing was
  // asked for outside it.
  bool escaped = false;
  for (const auto& r : srv_.Requests()) {
    EXPECT_THAT(r.Path(), ::testing::StartsWith(Prefix() + "/example.test/"));
    escaped = escaped || r.Path() == Prefix() + "/example.test/!my!org/rel/@v/v1.0.0.zip";
  }
  EXPECT_TRUE(escaped);
}

// The zip tav uploads is one that go accepts: served back as the proxy's
// file, go verifies and unpacks it.
TEST_P(GoTransfer, PushedZipIsAcceptedByGo) {
  if (!NeedGo()) TAV_PEER_MISSING() << "go is missing; run scripts/install-deps.sh --test";
  const std::string module = "example.test/Peer/pushed", version = "v1.2.0";
  std::string gomod = "module " + module + "\n\ngo 1.19\n";
  // The zip as Go's own writer makes it (deflated, sizes in data descriptors).
  home_.Write("mkzip/go.mod", "module mkzip\n\ngo 1.19\n");
  home_.Write("mkzip/main.go", R"(package main

import (
	"archive/zip"
	"os"
)

func main() {
	f, _ := os.Create(os.Args[1])
	z := zip.NewWriter(f)
	for i := 2; i+1 < len(os.Args); i += 2 {
		w, _ := z.Create(os.Args[i])
		w.Write([]byte(os.Args[i+1]))
	}
	z.Close()
	f.Close()
}
)");
  std::string zip = home_.Join("pushed.zip");
  auto made = testutil::Run(
      {.argv = {go_, "run", ".", zip, module + "@" + version + "/go.mod", gomod, module + "@" + version + "/pushed.go",
                "package pushed\n", module + "@" + version + "/sub/x.go", "package sub\n"},
       .env = Env(),
       .cwd = home_.Join("mkzip")});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string data = home_.Read("pushed.zip");
  ASSERT_GT(data.size(), 8u);
  EXPECT_EQ(data[6] & 0x08, 0x08);  // a data descriptor follows each entry
  std::string route = Prefix() + "/example.test/!peer/pushed/@v/v1.2.0.zip";
  srv_.On(route, httptest::Reply::Of(201));
  auto push = Tav({"push", "go", zip, "--repo", "mods", "--output", "json"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  EXPECT_THAT(push.out, HasSubstr("\"format\":\"go\",\"repo\":\"mods\",\"name\":\"" + module +
                                  "\",\"version\":\"v1.2.0\",\"file\":\"" + zip + "\""));
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path(), "PUT " + route);
  EXPECT_EQ(reqs[0].Header("Content-Sha256"), testutil::HexDigest("sha256", data));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/zip");
  EXPECT_EQ(reqs[0].Header("Authorization").substr(0, 6), "Basic ");

  // The uploaded bytes as a proxy would serve them.
  std::string dir = "tree/example.test/!peer/pushed/@v/";
  home_.Write(dir + "list", version + "\n");
  home_.Write(dir + version + ".info", "{\"Version\":\"" + version + "\"}\n");
  home_.Write(dir + version + ".mod", gomod);
  home_.Write(dir + version + ".zip", reqs[0].Body);
  auto go = Go({"mod", "download", "-json", module + "@" + version});
  ASSERT_EQ(go.exit_code, 0) << go.out << go.err;
  auto info = nlohmann::json::parse(go.out);
  EXPECT_FALSE(info.contains("Error")) << go.out;
  EXPECT_EQ(Cached(info.value("Dir", "") + "/sub/x.go"), "package sub\n");
}

// Zips whose entries leave the module directory are refused on the way up
// and on the way down, and nothing is sent or stored; go refuses them too.
TEST_P(GoTransfer, EntriesOutsideTheModuleDirectoryAreRefused) {
  if (!NeedGo()) TAV_PEER_MISSING() << "go is missing; run scripts/install-deps.sh --test";
  const std::string module = "example.test/evil", version = "v1.0.0";
  std::string gomod = "module " + module + "\n";
  struct Case {
    std::string entry, want;
  } cases[] = {
      {"README", "it has the entry \"README\" outside example.test/evil@v1.0.0/"},
      {module + "@" + version + "/../../../tmp/x",
       "it has the entry \"example.test/evil@v1.0.0/../../../tmp/x\", whose "
       "name could leave the module directory"},
      {module + "@" + version + "/..\\..\\x",
       "it has the entry \"example.test/evil@v1.0.0/..\\\\..\\\\x\", whose name could leave the module directory"},
  };
  for (const auto& c : cases) {
    std::string data = testutil::Zip({{module + "@" + version + "/go.mod", gomod}, {c.entry, "x"}});
    std::string zip = home_.Write("evil.zip", data);
    std::size_t sent = srv_.Requests().size();
    auto push = Tav({"push", "go", zip, "--repo", "mods"});
    EXPECT_EQ(push.exit_code, 2) << c.entry << push.err;
    EXPECT_THAT(push.err,
                HasSubstr("\"" + zip + "\" is not the module zip of " + module + "@" + version + ": " + c.want))
        << c.entry;
    EXPECT_EQ(srv_.Requests().size(), sent);

    home_.Write("tree/example.test/evil/@v/" + version + ".info", "{\"Version\":\"" + version + "\"}\n");
    home_.Write("tree/example.test/evil/@v/" + version + ".mod", gomod);
    home_.Write("tree/example.test/evil/@v/" + version + ".zip", data);
    std::string out = home_.Join("out");
    auto dl = Tav({"download", "go", module, "--version", version, "--repo", "mods", "--dir", out});
    EXPECT_EQ(dl.exit_code, 1) << c.entry << dl.err;
    EXPECT_THAT(dl.err, HasSubstr("example.test_evil-v1.0.0.zip from example.test/evil is not usable, nothing was "
                                  "stored: " +
                                  c.want))
        << c.entry;
    EXPECT_TRUE(testutil::Entries(out).empty()) << c.entry;
    EXPECT_FALSE(std::filesystem::exists(home_.Join("tmp/x")));

    // go refuses the same zip.
    home_.Write("tree/example.test/evil/@v/list", version + "\n");
    EXPECT_EQ(Go({"clean", "-modcache"}).exit_code, 0);
    auto go = Go({"mod", "download", "-json", module + "@" + version});
    EXPECT_NE(go.exit_code, 0) << c.entry << go.out;
    EXPECT_THAT(go.out, HasSubstr("\"Error\"")) << c.entry;
  }
  auto help = Tav({"download", "go", "--help"});
  EXPECT_THAT(help.out, HasSubstr("Usage:\n  tav download go <module-path>"));
}

INSTANTIATE_TEST_SUITE_P(Editions, GoTransfer, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
