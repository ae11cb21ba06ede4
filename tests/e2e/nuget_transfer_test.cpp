// tav push nuget and tav download nuget against a small NuGet v3 server of
// the tests (tests/e2e/nuget_server.py: service index, package publish and
// flat container behind HTTP Basic), which reads every upload with Python's
// email parser. No NuGet client runs here, so the packages are zips made by
// the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "testutil/archives.h"
#include "testutil/packages.h"
#include "testutil/peer.h"

namespace tav {
namespace {

using ::testing::HasSubstr;

// Bytes of every value, line ends among them, so that a framing fault shows.
std::string Binary(std::size_t n) {
  std::string out(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out + "\r\n--\r\n";
}

class NuGetTransfer : public e2e::PanelTest {
 protected:
  void SetUp() override { StartWithRepo("nupkgs", "NUGET"); }

  // Starts the server; publish_id and base_id are the service index's @id
  // values of the two resources.
  void Serve(const std::string& publish_id = "api/v2/package", const std::string& base_id = "flat/") {
    std::string python = peers::Which("python3");
    const char* src = std::getenv("TAV_SOURCE_DIR");
    if (python.empty() || src == nullptr) {
      TAV_PEER_MISSING() << "python3 and TAV_SOURCE_DIR are needed for the NuGet test server";
    }
    std::string port_file = home_.Join("nuget.port");
    log_ = home_.Join("nuget.log");
    std::string err = server_.Start({.argv = {python, std::string(src) + "/tests/e2e/nuget_server.py", port_file, log_,
                                              Prefix(), "tavrin", token_, publish_id, base_id},
                                     .log = home_.Join("nuget.out")});
    if (err.empty()) err = server_.WaitForFile(port_file);  // the server's only sign of readiness
    ASSERT_EQ(err, "");
    registry_ = "http://127.0.0.1:" + home_.Read(port_file);
  }

  std::string Prefix() const { return Cloud() ? "/alice/nupkgs" : "/nupkgs"; }
  // The recorded requests, one JSON object each.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : Log()) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() +
                    (r["sent_auth"].get<bool>() ? " auth" : ""));
    }
    return out;
  }

  testutil::Background server_;
  std::string log_;
};

TEST_P(NuGetTransfer, PushedPackagesDownloadAsTheSameBytes) {
  Serve();
  std::string lib = Binary(300000);
  std::string one = home_.Write("Tav.Peer.Lib.1.2.0.nupkg",
                                testutil::Zip({{"Tav.Peer.Lib.nuspec", testutil::Nuspec("Tav.Peer.Lib", "01.2.0")},
                                               {"lib/net8.0/Tav.Peer.Lib.dll", lib}}));
  // A file name outside ASCII goes in the RFC 2231 form.
  std::string two = home_.Write("Пакет; \"2\".nupkg", testutil::Nupkg("Tav.Peer.Other", "2.0.0-Beta.1"));
  auto push = Tav({"push", "nuget", one, two, "--repo", "nupkgs", "--output", "json"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  auto rows = nlohmann::json::parse(push.out);
  ASSERT_EQ(rows.size(), 2u) << push.out;
  EXPECT_EQ(rows[0]["name"], "tav.peer.lib");
  EXPECT_EQ(rows[0]["version"], "1.2.0");
  EXPECT_EQ(rows[0]["file"], one);
  EXPECT_EQ(rows[1]["name"], "tav.peer.other");
  EXPECT_EQ(rows[1]["version"], "2.0.0-beta.1");

  std::string index = Prefix() + "/v3/index.json";
  std::string publish = Prefix() + "/v3/api/v2/package/";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"GET " + index + " auth", "PUT " + publish + " auth",
                                               "GET " + index + " auth", "PUT " + publish + " auth"}));
  std::vector<nlohmann::json> puts;
  for (const auto& r : Log()) {
    if (r["method"] == "PUT") puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 2u);
  const std::string files[] = {one, two};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = puts[i];
    EXPECT_TRUE(r["auth"].get<bool>());
    EXPECT_FALSE(r["chunked"].get<bool>());
    EXPECT_EQ(r["content_length"], std::to_string(r["body_length"].get<int>()));
    EXPECT_THAT(r["content_type"].get<std::string>(), ::testing::StartsWith("multipart/form-data; boundary="));
    EXPECT_EQ(r["parts"], 1);
    EXPECT_EQ(r["name"], "package");
    EXPECT_EQ(r["part_type"], "application/octet-stream");
    EXPECT_EQ(r["filename"], std::filesystem::path(files[i]).filename().string());
    EXPECT_TRUE(home_.Read(r["payload"].get<std::string>()) == home_.Read(files[i])) << files[i];
    EXPECT_TRUE(r["defects"].empty()) << r.dump();
  }
  EXPECT_NE(puts[0]["content_type"], puts[1]["content_type"]);  // a boundary per upload

  // The download takes the highest release, anonymous first, then with the
  // credential the server asked for.
  std::size_t before = Log().size();
  auto dl = Tav({"download", "nuget", "TAV.PEER.LIB", "--repo", "nupkgs", "--dir", home_.Join("out")});
  ASSERT_EQ(dl.exit_code, 0) << dl.err;
  EXPECT_THAT(dl.err, HasSubstr("NOT verified"));
  EXPECT_EQ(home_.Read("out/tav.peer.lib.1.2.0.nupkg"), home_.Read(one));
  auto lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{
                "GET " + index, "GET " + index + " auth", "GET " + Prefix() + "/v3/flat/tav.peer.lib/index.json auth",
                "GET " + Prefix() + "/v3/flat/tav.peer.lib/1.2.0/tav.peer.lib.1.2.0.nupkg auth"}));

  // Only a pre-release: it is taken; a version that NuGet reads as the same
  // one is matched.
  auto pre = Tav({"download", "nuget", "tav.peer.other", "--repo", "nupkgs", "--dir", home_.Join("out"), "--version",
                  "2.0.0.0-BETA.1", "--output", "json"});
  ASSERT_EQ(pre.exit_code, 0) << pre.err;
  EXPECT_THAT(pre.out, HasSubstr("\"version\":\"2.0.0-beta.1\""));
  EXPECT_EQ(home_.Read("out/tav.peer.other.2.0.0-beta.1.nupkg"), home_.Read(two));
}

TEST_P(NuGetTransfer, RefusalsSayWhy) {
  Serve();
  std::string pkg = home_.Write("p.nupkg", testutil::Nupkg("P", "1.0.0"));
  ASSERT_EQ(Tav({"push", "nuget", pkg, "--repo", "nupkgs"}).exit_code, 0);

  // The server's field message becomes the error's detail.
  auto dup = Tav({"push", "nuget", pkg, "--repo", "nupkgs"});
  EXPECT_EQ(dup.exit_code, 1) << dup.err;
  EXPECT_THAT(dup.err, HasSubstr("p 1.0.0 already exists"));

  // Bad packages are refused before anything is sent.
  std::size_t sent = Log().size();
  struct Case {
    std::string file, data, want;
  } cases[] = {
      {"nested.nupkg", testutil::Zip({{"lib/p.nuspec", testutil::Nuspec("p", "1.0")}}),
       "is not a NuGet package: it has no .nuspec at the root of the archive"},
      {"entity.nupkg",
       testutil::Zip({{"p.nuspec",
                       "<!DOCTYPE package [<!ENTITY a \"aaaaaaaa\">]><package><metadata><id>&a;"
                       "</id><version>1</version></metadata></package>"}}),
       "cannot be read: it declares entities, which are not accepted"},
      {"bomb.nupkg", testutil::Zip({{"p.nuspec", std::string(8 << 20, ' ')}}), "is larger than 4194304 bytes"},
      {"text.nupkg", "not a zip", "is not a NuGet package: a .nupkg is a zip archive"},
  };
  for (const auto& c : cases) {
    auto r = Tav({"push", "nuget", home_.Write(c.file, c.data), "--repo", "nupkgs"});
    EXPECT_EQ(r.exit_code, 2) << c.file << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want)) << c.file;
  }
  auto bad_id = Tav({"download", "nuget", "p/../x", "--repo", "nupkgs"});
  EXPECT_EQ(bad_id.exit_code, 2);
  EXPECT_THAT(bad_id.err, HasSubstr("is not a NuGet package id"));
  EXPECT_EQ(Log().size(), sent);

  auto missing = Tav({"download", "nuget", "p", "--repo", "nupkgs", "--version", "2.0", "--dir", home_.Join("out")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("the repository lists no version \"2.0\" of \"p\" (it lists 1.0.0)"));
  EXPECT_FALSE(std::filesystem::exists(home_.Join("out/p.2.0.0.nupkg")));
}

// An index that sends uploads to another origin gets no credential and no
// package.
TEST_P(NuGetTransfer, PublishOnAnotherOriginIsRefused) {
  Serve("http://localhost:9/api/v2/package");
  auto r = Tav({"push", "nuget", home_.Write("p.nupkg", testutil::Nupkg("p", "1.0.0")), "--repo", "nupkgs"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("the service index points PackagePublish to http://localhost:9, another origin than "
                               "the repository (http://127.0.0.1:"));
  EXPECT_EQ(Lines(), std::vector<std::string>{"GET " + Prefix() + "/v3/index.json auth"});
}

INSTANTIATE_TEST_SUITE_P(Editions, NuGetTransfer, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
