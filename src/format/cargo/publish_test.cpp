#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/utf8.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/cargo/cargo.h"
#include "format/cargo/internal.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "json/read.h"
#include "testutil/archives.h"
#include "testutil/tempdir.h"

namespace tav::cargo {
namespace {

using httptest::Reply;
using testutil::Tgz;

const std::string kOwn = "sparse+https://r.example/crates/";

format::PushTarget Target(const httptest::Server& srv) {
  format::PushTarget t;
  t.HTTP = download::TestHTTP();
  t.RepoURL = srv.URL() + "/crates";
  t.Credential = {"tavrin", secret::String("tok-123456")};
  return t;
}

// A manifest read with the crate members in files (cleaned name -> content).
base::Result<Metadata> Parse(const std::string& toml, const std::map<std::string, std::string>& files = {},
                             const std::string& top = "demo-1.0.0") {
  return parseManifest(toml, "demo.crate", top, kOwn,
                       [&](const std::string& name) -> base::Result<std::optional<std::string>> {
                         auto it = files.find(name);
                         if (it == files.end()) return std::optional<std::string>();
                         return std::optional<std::string>(it->second);
                       });
}

TEST(CargoNormalizeReq, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3", "^1.2.3"},
      {">= 1.2, < 2", ">=1.2, <2"},
      {"~1.2", "~1.2"},
      {"=1.0.0-beta.1", "=1.0.0-beta.1"},
      {"1.x", "1.*"},
      {">=1.*", "1.*"},
      {"*", "*"},
      {"x.2", "*"},
      {"^0.3.0+build.5", "^0.3.0+build.5"},
      {"  <=  2.0 ", "<=2.0"},
      {"1.2.X-rc", "1.2.*-rc"},
      {"a.b", "^a.b"},
      {"1", "^1"},
      {"1.2.3.4", "the requirement \"1.2.3.4\" is not valid"},
      {"1.0,", "the requirement \"1.0,\" is not valid"},
      {">=", "the requirement \">=\" is not valid"},
  };
  for (const auto& [in, want] : cases) {
    auto got = normalizeReq(in);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), want) << in;
  }
}

TEST(CargoEncode, GoldenWithOrderNullsAndEscapes) {
  Metadata m;
  m.Name = "demo";
  m.Vers = "1.0.0";
  m.Deps.push_back({.Name = "bar",
                    .VersionReq = "^1",
                    .Features = {"x"},
                    .Optional = true,
                    .DefaultFeatures = false,
                    .Target = "cfg(unix)",
                    .Kind = "dev",
                    .Registry = "https://other/index",
                    .ExplicitName = "foo"});
  m.Deps.push_back({.Name = "plain", .VersionReq = "^2", .Kind = "normal"});
  m.Features = {{"std", {"a", "b"}}, {"B", {}}};
  m.Authors = {"Ann \"A\" <a@x>"};
  m.Description = std::string("tab\there\x01 del\x7f \xc3\xa9\\");
  m.Documentation = "";
  m.Readme = "# R\n";
  m.ReadmeFile = "README.md";
  m.License = "MIT";
  EXPECT_EQ(m.Encode(),
            R"({"name":"demo","vers":"1.0.0","deps":[)"
            R"({"optional":true,"default_features":false,"name":"bar","features":["x"],"version_req":"^1",)"
            R"J("target":"cfg(unix)","kind":"dev","registry":"https://other/index","explicit_name_in_toml":"foo"},)J"
            R"({"optional":false,"default_features":true,"name":"plain","features":[],"version_req":"^2",)"
            R"("target":null,"kind":"normal"}],)"
            R"("features":{"B":[],"std":["a","b"]},"authors":["Ann \"A\" <a@x>"],)"
            "\"description\":\"tab\\there\\u0001 del\x7f \xc3\xa9\\\\\",\"documentation\":\"\",\"homepage\":null,"
            R"("readme":"# R\n","readme_file":"README.md","keywords":[],"categories":[],"license":"MIT",)"
            R"("license_file":null,"repository":null,"badges":{},"links":null,"rust_version":null})");
  Metadata empty;
  EXPECT_EQ(empty.Encode(),
            R"({"name":"","vers":"","deps":[],"features":{},"authors":[],"description":null,"documentation":null,)"
            R"("homepage":null,"readme":null,"readme_file":null,"keywords":[],"categories":[],"license":null,)"
            R"("license_file":null,"repository":null,"badges":{},"links":null,"rust_version":null})");
}

// Text from a crate's manifest or readme is escaped wherever it lands, as a
// value or as a member name: it never ends a string, leaves a terminal
// control raw, or makes the document invalid UTF-8.
TEST(CargoEncode, ManifestTextIsEscapedAsValueAndAsName) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\",\"x\":\"", R"("\",\"x\":\"")"},
      {"csi \xc2\x9b[31m nel \xc2\x85", R"("csi \u009b[31m nel \u0085")"},
      {"bad \xff\xfe", R"("bad \ufffd\ufffd")"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", R"("ls \u2028 ps \u2029")"},
      {"<b>&amp; \xc3\xa9", "\"<b>&amp; \xc3\xa9\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Metadata m;
    m.Description = text;
    m.Features = {{text, {text}}};
    std::string got = m.Encode();
    EXPECT_NE(got.find("\"description\":" + want + ","), std::string::npos) << got;
    EXPECT_NE(got.find("\"features\":{" + want + ":[" + want + "]}"), std::string::npos) << got;
    // Read back, the value is the text (bytes that are not UTF-8 as U+FFFD).
    auto back = json::Parse(got);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    std::string description;
    json::Object(*back).Get("description", description);
    EXPECT_EQ(description, base::utf8::Valid(text) ? text : "bad \xef\xbf\xbd\xef\xbf\xbd");
  }
}

TEST(CargoManifest, PackageFieldsFeaturesAndReadme) {
  auto m = Parse(R"(
[package]
name = "demo"
version = "1.0.0"
authors = ["a", 1, "b"]
keywords = "not-a-list"
description = ""
license = 5
readme = "./README.md"
rust-version = "1.70"

[features]
default = ["std"]
std = []
odd = "x"
)",
                 {{"demo-1.0.0/README.md", "# Demo\n"}});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Authors, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(m->Keywords.empty());
  EXPECT_EQ(m->Description, std::optional<std::string>(""));
  EXPECT_EQ(m->License, std::nullopt);
  EXPECT_EQ(m->RustVersion, std::optional<std::string>("1.70"));
  EXPECT_EQ(m->Readme, std::optional<std::string>("# Demo\n"));
  EXPECT_EQ(m->ReadmeFile, std::optional<std::string>("./README.md"));
  EXPECT_EQ(m->Features.size(), 3u);
  EXPECT_EQ(m->Features["default"], std::vector<std::string>{"std"});
  EXPECT_TRUE(m->Features["odd"].empty());

  auto boolean = Parse("[package]\nname = \"demo\"\nversion = \"1.0.0\"\nreadme = false\n");
  ASSERT_TRUE(boolean.ok());
  EXPECT_EQ(boolean->Readme, std::nullopt);
  EXPECT_EQ(boolean->ReadmeFile, std::nullopt);
}

TEST(CargoManifest, Refusals) {
  const std::string pkg = "[package]\nname = \"demo\"\nversion = \"1.0.0\"\n";
  struct Case {
    std::string toml;
    std::map<std::string, std::string> files;
    std::string top, want;
  } cases[] = {
      {"[package", {}, "demo-1.0.0", "the Cargo.toml in \"demo.crate\" is not valid TOML: line 1"},
      {"x = 1\n", {}, "demo-1.0.0", "the Cargo.toml in \"demo.crate\" has no [package] table"},
      {"package = 1\n", {}, "demo-1.0.0", "the Cargo.toml in \"demo.crate\" has no [package] table"},
      {"[package]\nname = \"demo\"\n",
       {},
       "demo-1.0.0",
       "the Cargo.toml in \"demo.crate\" has no package name or version"},
      {"[package]\nname = \"demo\"\nversion = \"1.0.1\"\n",
       {},
       "demo-1.0.0",
       "\"demo.crate\" holds the directory \"demo-1.0.0\", not \"demo-1.0.1\": it is not the .crate that 'cargo "
       "package' wrote for demo 1.0.1"},
      {pkg + "readme = \"../README.md\"\n",
       {{"README.md", "x"}},
       "demo-1.0.0",
       "the Cargo.toml in \"demo.crate\" names the readme \"../README.md\", but the crate does not hold it"},
      {pkg + "readme = \"R\"\n",
       {{"demo-1.0.0/R", "caf\xe9"}},
       "demo-1.0.0",
       "the readme \"R\" in \"demo.crate\" is not UTF-8 text"},
      {pkg + "[dependencies]\nx = 1\n",
       {},
       "demo-1.0.0",
       "the Cargo.toml in \"demo.crate\": the dependency \"x\" is not a version or a table"},
      {pkg + "[dependencies]\nx = { path = \"../x\" }\n",
       {},
       "demo-1.0.0",
       "the Cargo.toml in \"demo.crate\": the dependency \"x\" has no version (a packaged crate has one for every "
       "dependency)"},
      {pkg + "[dependencies]\nx = \"1.2.3.4\"\n",
       {},
       "demo-1.0.0",
       "the Cargo.toml in \"demo.crate\": the dependency \"x\": the requirement \"1.2.3.4\" is not valid"},
      {pkg + "a" + std::string(3000, '.') + "b = 1\n",
       {},
       "demo-1.0.0",
       "the Cargo.toml in \"demo.crate\" is not valid TOML: a key of more than 256 dotted parts"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.toml, c.files, c.top);
    ASSERT_FALSE(m.ok()) << c.want;
    EXPECT_EQ(m.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(errs::ExitCode(m.error()), 2) << c.want;
  }
  // Many dotted parts spread over keys of their own pass.
  std::string many = pkg + "[package.metadata]\n";
  for (int i = 0; i < 400; ++i) many += "k" + std::to_string(i) + ".a.b = 1.5\n";
  many += "# a comment of many dots" + std::string(1000, '.') + "\n";
  EXPECT_TRUE(Parse(many).ok());
}

TEST(CargoManifest, DependenciesInTheirOrderWithRegistries) {
  auto m = Parse(R"(
[package]
name = "demo"
version = "1.0.0"

[dependencies]
zeta = "1"
foo = { package = "bar", version = "1", features = ["f", 2], optional = true, default-features = false }
own = { version = "0.1", registry-index = "sparse+https://r.example/crates" }
public = { version = ">= 1.0, < 2" }
other = { version = "2", registry-index = "sparse+https://elsewhere/", default_features = false, default-features = true }

[build-dependencies]
cc = "1.0"

[dev-dependencies]
tst = "0.1"

[target.'cfg(unix)'.dev-dependencies]
udev = "1"
[target.'cfg(unix)'.build-dependencies]
ubuild = "1"
[target.'cfg(unix)'.dependencies]
unorm = "1"
[target.aaa.dependencies]
first = "1"
)");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::vector<std::string> order;
  for (const dep& d : m->Deps) order.push_back(d.Name + ":" + d.Kind + ":" + d.Target.value_or("-"));
  EXPECT_EQ(order,
            (std::vector<std::string>{"bar:normal:-", "other:normal:-", "own:normal:-", "public:normal:-",
                                      "zeta:normal:-", "tst:dev:-", "cc:build:-", "first:normal:aaa",
                                      "unorm:normal:cfg(unix)", "ubuild:build:cfg(unix)", "udev:dev:cfg(unix)"}));
  const dep& bar = m->Deps[0];
  EXPECT_EQ(bar.ExplicitName, std::optional<std::string>("foo"));
  EXPECT_EQ(bar.VersionReq, "^1");
  EXPECT_EQ(bar.Features, std::vector<std::string>{"f"});
  EXPECT_TRUE(bar.Optional);
  EXPECT_FALSE(bar.DefaultFeatures);
  EXPECT_EQ(bar.Registry, std::optional<std::string>(std::string(kPublicIndex)));
  EXPECT_EQ(m->Deps[1].Registry, std::optional<std::string>("sparse+https://elsewhere/"));
  EXPECT_FALSE(m->Deps[1].DefaultFeatures);  // default_features is read last
  EXPECT_EQ(m->Deps[2].Registry, std::nullopt);
  EXPECT_EQ(m->Deps[3].VersionReq, ">=1.0, <2");
  EXPECT_EQ(m->Deps[4].Registry, std::nullopt);  // a plain version lives here
}

TEST(CargoHelpers, SameIndexAndFrameLength) {
  EXPECT_TRUE(sameIndex("sparse+https://r/x/", "sparse+https://r/x"));
  EXPECT_FALSE(sameIndex("sparse+https://r/x", "sparse+https://r/y"));
  EXPECT_EQ(le32(300), std::string("\x2c\x01\x00\x00", 4));
  EXPECT_EQ(le32(4294967295u), std::string("\xff\xff\xff\xff", 4));
}

TEST(CargoHelpers, ExactReaderRefusesAFileThatChangedSize) {
  const std::pair<std::string, std::string> cases[] = {
      {"12345", ""}, {"123456", "c.crate grew while it was sent"}, {"1234", "c.crate shrank while it was sent"}};
  for (const auto& [data, want] : cases) {
    auto r = exactReader(std::make_unique<base::StringReader>(data), 5, "c.crate");
    auto got = base::ReadAll(*r, 100);
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), want) << data;
    if (got.ok()) {
      EXPECT_EQ(*got, "12345");
    }
  }
}

TEST(CargoConfig, StrictTypes) {
  auto ok = parseConfig(R"({"DL":"https://x/{crate}","api":null,"Auth-Required":true,"other":[1]})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->DL, "https://x/{crate}");
  EXPECT_TRUE(ok->AuthRequired);
  for (std::string bad : {R"({"auth-required":"yes"})", R"({"dl":1})", "[1]", "not json"}) {
    auto got = parseConfig(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message().rfind("is not valid JSON (is it a Cargo repository?): ", 0), 0u)
        << got.error().Message();
  }
}

class CargoPush : public ::testing::Test {
 protected:
  std::string Crate(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& name = "c") {
    return dir_.Write(name + ".crate", Tgz(entries));
  }
  base::Result<format::PushResult> Push(const std::string& path, const std::string& scheme = "") {
    format::PushRequest req;
    req.Path = path;
    req.Target = Target(srv_);
    if (!scheme.empty()) req.Options["auth-scheme"] = scheme;
    return Format().Push(base::Context(), req);
  }
  testutil::TempDir dir_;
  httptest::Server srv_;
};

const char kManifest[] = "[package]\nname = \"demo\"\nversion = \"1.0.0\"\nreadme = \"README.md\"\n";

TEST_F(CargoPush, SendsOneFrameToTheAPIOfConfigJSON) {
  std::string crate = Crate({{"demo-1.0.0/Cargo.toml", kManifest},
                             {"demo-1.0.0/sub/Cargo.toml", "not toml ["},
                             {"demo-1.0.0/README.md", "# Demo\n"}});
  srv_.On("/crates/config.json", Reply::Text(R"({"dl":"x","api":")" + srv_.URL() + "/crates/api-root//\"}"));
  srv_.On("/crates/api-root/api/v1/crates/new", Reply::Text("{\"warnings\":{}}"));
  auto r = Push(crate, "bearer");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Artifacts.size(), 1u);
  EXPECT_EQ(r->Artifacts[0].Name, "demo");
  EXPECT_EQ(r->Artifacts[0].Version, "1.0.0");
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123456");
  EXPECT_EQ(reqs[1].Method, "PUT");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-123456");
  const std::string& body = reqs[1].Body;
  EXPECT_EQ(reqs[1].Header("Content-Length"), std::to_string(body.size()));
  ASSERT_GT(body.size(), 8u);
  auto u32 = [&](std::size_t at) {
    return uint32_t(uint8_t(body[at])) | uint32_t(uint8_t(body[at + 1])) << 8 | uint32_t(uint8_t(body[at + 2])) << 16 |
           uint32_t(uint8_t(body[at + 3])) << 24;
  };
  uint32_t json_len = u32(0);
  std::string json = body.substr(4, json_len);
  EXPECT_EQ(json.rfind("{\"name\":\"demo\",\"vers\":\"1.0.0\",\"deps\":[]", 0), 0u) << json;
  EXPECT_NE(json.find("\"readme\":\"# Demo\\n\",\"readme_file\":\"README.md\""), std::string::npos);
  std::string file = dir_.Read("c.crate");
  EXPECT_EQ(u32(4 + json_len), file.size());
  EXPECT_EQ(body.substr(8 + json_len), file);
}

TEST_F(CargoPush, DefaultBasicOnBothRequestsAndAPIOrigins) {
  std::string crate = Crate({{"demo-1.0.0/Cargo.toml", "[package]\nname = \"demo\"\nversion = \"1.0.0\"\n"}});
  struct Case {
    std::string config, want_path, want_err;
  } cases[] = {
      {"{}", "/crates/api/v1/crates/new", ""},
      {R"({"api":""})", "/crates/api/v1/crates/new", ""},
      {R"({"api":"http://elsewhere.example/x"})", "",
       "names the API \"http://elsewhere.example/x\", which is not on the host of the repository; tav does not send "
       "the token there"},
      {R"({"api":"http://127.0.0.1:1/x"})", "", "which is not on the host of the repository"},
      {std::string(65537, ' '), "", "is unreadable or larger than 65536 bytes"},
      {R"({"auth-required":"yes"})", "", " is not valid JSON (is it a Cargo repository?): "},
  };
  for (const auto& c : cases) {
    httptest::Server srv;
    srv.On("/crates/config.json", Reply::Text(c.config));
    srv.On("/crates/api/v1/crates/new", Reply::Text("{}"));
    format::PushRequest req;
    req.Path = crate;
    req.Target = Target(srv);
    auto r = Format().Push(base::Context(), req);
    auto reqs = srv.Requests();
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].Path(), c.want_path);
      EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dGF2cmluOnRvay0xMjM0NTY=");
      EXPECT_EQ(reqs[1].Header("Authorization"), "Basic dGF2cmluOnRvay0xMjM0NTY=");
    } else {
      ASSERT_FALSE(r.ok()) << c.want_err;
      EXPECT_NE(r.error().Message().find(c.want_err), std::string::npos) << r.error().Message();
      EXPECT_EQ(reqs.size(), 1u);
    }
  }
}

TEST_F(CargoPush, CrateRefusalsSendNothing) {
  std::string exact(10485760, '#');
  std::string manifest = "[package]\nname = \"demo\"\nversion = \"1.0.0\"\n";
  exact.replace(0, manifest.size(), manifest);
  exact[manifest.size() - 1] = '\n';
  struct Case {
    std::string path, want;
  } cases[] = {
      {Crate({{"Cargo.toml", manifest}}, "flat"), "has no Cargo.toml in its top directory"},
      {Crate({{"demo-1.0.0/Cargo.toml", exact + "#"}}, "over"),
       "demo-1.0.0/Cargo.toml in \"" + dir_.Join("over.crate") +
           "\" is 10485761 bytes, more than the 10485760 bytes tav reads into the metadata"},
      {dir_.Write("plain.crate", "not gzip at all"), "is not a .crate file (a gzip compressed tar): "},
      {dir_.Write("bad.crate", testutil::Gzip("garbage that is no tar")), "is not a readable .crate file: "},
      {dir_.Join("missing.crate"), "cannot open \"" + dir_.Join("missing.crate") + "\": "},
  };
  for (const auto& c : cases) {
    auto r = Push(c.path);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_EQ(errs::ExitCode(r.error()), 2) << c.want;
  }
  // A crate whose length does not fit the frame's 4 bytes (a sparse file).
  std::string huge = dir_.Write("huge.crate", "x");
  std::filesystem::resize_file(huge, 4294967296u);
  auto too_big = Push(huge);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().Message(), "\"" + huge +
                                           "\" is 4294967296 bytes; the cargo publish framing holds the length of the "
                                           "crate in 4 bytes (at most 4294967295)");
  EXPECT_EQ(errs::ExitCode(too_big.error()), 2);

  auto bad_scheme = Push(Crate({{"demo-1.0.0/Cargo.toml", manifest}}), "Bearer");
  ASSERT_FALSE(bad_scheme.ok());
  EXPECT_EQ(bad_scheme.error().Message(), "unknown authentication scheme \"Bearer\"; use basic, bearer or raw");
  EXPECT_TRUE(srv_.Requests().empty());

  // The manifest of exactly the cap is read.
  srv_.On("/crates/config.json", Reply::Text("{}"));
  srv_.On("/crates/api/v1/crates/new", Reply::Text("{}"));
  auto r = Push(Crate({{"demo-1.0.0/Cargo.toml", exact}}, "exact"));
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

}  // namespace
}  // namespace tav::cargo
