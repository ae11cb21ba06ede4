// A host that takes the connection and then says nothing: tav gives up
// after the silence limit (shortened here to 1 s through the build's
// internal TAV_TEST_NET_LIMITS), names the host and what did not happen,
// and asks once: the command ends at the first silence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "testutil/archives.h"
#include "testutil/digest.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;

class Silence : public PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("web", "NPM");
    registry_ = srv_.URL();
    extra_env_["TAV_TEST_NET_LIMITS"] = "connect=1s,silence=1s";
  }
  std::string Prefix() const { return Cloud() ? "/alice/web" : "/web"; }
  std::string Host() const { return srv_.URL().substr(std::string("http://").size()); }
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  httptest::Server srv_;
};

// The panel itself is silent. (Tavrin OS would first ask for the server's
// version, within a limit of its own.)
TEST_P(Silence, ASilentPanel) {
  if (!Cloud()) GTEST_SKIP() << "the Tavrin Cloud run covers it";
  srv_.Fallback([](const httptest::Recorded&) { return httptest::Reply::Stall(httptest::Reply::Text("[]")); });
  auto r = TavBare({"--hostname", Host(), "--type", "cloud", "--api-url", srv_.URL(), "--registry-url", srv_.URL(),
                    "--owner", "alice", "repo", "list"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(Host() + " did not answer within 1s"));
  EXPECT_EQ(srv_.Requests().size(), 1u);
}

TEST_P(Silence, ASilentRepositoryHost) {
  const std::string data(300000, 'd');
  const std::string packument =
      R"({"dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"dist":{"tarball":"","integrity":"sha512-)" +
      peers::Base64(testutil::Digest("sha512", data)) + R"("}}}})";
  srv_.On(Prefix() + "/quiet", httptest::Reply::Stall(httptest::Reply::Text("{}")));
  srv_.On(Prefix() + "/stops", httptest::Reply::Text(packument));
  srv_.On(Prefix() + "/stops/-/stops-1.0.0.tgz", httptest::Reply::StallBody(data, 1000));
  srv_.On(Prefix() + "/left-pad", httptest::Reply::Stall(httptest::Reply::Of(201)));
  const std::string tgz =
      home_.Write("lp.tgz", testutil::Tgz({{"package/package.json", R"({"name":"left-pad","version":"1.0.0"})"}}));
  const std::string out = home_.Join("out");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;  // the request that met the silence, sent once
    std::string want;
  } cases[] = {
      {"download, no answer",
       {"download", "npm", "quiet", "--repo", "web", "--dir", out},
       Prefix() + "/quiet",
       " did not answer within 1s"},
      {"download, the file stops",
       {"download", "npm", "stops", "--repo", "web", "--dir", out},
       Prefix() + "/stops/-/stops-1.0.0.tgz",
       " sent nothing more of its answer for 1s"},
      {"push", {"push", "npm", tgz, "--repo", "web"}, Prefix() + "/left-pad", " did not answer within 1s"},
  };
  for (const auto& c : cases) {
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(Host() + c.want)) << c.name;
    std::size_t sent = 0;
    for (const auto& q : srv_.Requests()) sent += q.Path() == c.path;
    EXPECT_EQ(sent, 1u) << c.name;
  }
  EXPECT_TRUE(Entries(out).empty());
}

INSTANTIATE_TEST_SUITE_P(Editions, Silence, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
