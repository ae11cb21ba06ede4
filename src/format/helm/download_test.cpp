/*
 * Tests the Helm download helpers: version choice in pickEntry and versionList, address resolution
 * in chartURL, streaming index reading in readIndex with its alias limit, manifest checks in
 * chartLayers, and digestMatches. The classic and OCI Download paths themselves are not driven
 * here; each test calls the helpers on built strings and lists.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "httptest/server.h"
#include "ocifake/registry.h"
#include "testutil/tempdir.h"

namespace tav::helm {
namespace {

// Each entry gets the single URL "u-<version>" and no digest; the URL only shows which entry was
// picked.
std::vector<indexEntry> Entries(const std::vector<std::string>& versions) {
  std::vector<indexEntry> out;
  for (const auto& v : versions) out.push_back({v, {"u-" + v}, ""});
  return out;
}

TEST(HelmVersions, PickEntryWithoutAVersion) {
  struct Case {
    std::vector<std::string> versions;
    std::string want;
  };
  // Each case lists the index versions and the entry expected when no version is asked: a release
  // beats a higher prerelease, a leading v is ignored and parts compare as numbers (1.10.0 over
  // v1.2.0), and versions equal apart from build metadata or a missing patch keep the first
  // listed.
  std::vector<Case> cases = {
      {{"1.0.0", "1.1.0-rc.1", "0.9.0"}, "1.0.0"},
      {{"2.0.0-beta.2", "2.0.0-beta.10"}, "2.0.0-beta.2"},
      {{"2.0.0-rc.10", "2.0.0-rc.9"}, "2.0.0-rc.9"},
      {{"2.0.0-beta", "2.0.0-alpha"}, "2.0.0-beta"},
      {{"v1.2.0", "1.10.0"}, "1.10.0"},
      {{"1.x", "2.y"}, "2.y"},
      {{"1.0.0+a", "1.0.0+b"}, "1.0.0+a"},
      {{"1.0", "1.0.0"}, "1.0"},
      {{"garbage", "0.0.1-rc1"}, "0.0.1-rc1"},
      {{"1.2.3.4", "0.0.1"}, "0.0.1"},
  };
  for (const auto& c : cases) {
    auto got = pickEntry(Entries(c.versions), "web", "");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Version, c.want) << c.versions[0];
  }
  // The first of two equal entries wins.
  std::vector<indexEntry> same = {{"1.0.0", {"first"}, ""}, {"1.0.0", {"second"}, ""}};
  EXPECT_EQ(pickEntry(same, "web", "")->URLs[0], "first");
}

TEST(HelmVersions, PickEntryWithAVersion) {
  auto e = Entries({"v1.2.0", "1.10.0"});
  // A version asked with a leading v finds the entry written without one, and the other way round.
  EXPECT_EQ(pickEntry(e, "web", "1.2.0")->Version, "v1.2.0");
  EXPECT_EQ(pickEntry(e, "web", "v1.10.0")->Version, "1.10.0");
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("1.0." + std::to_string(i));
  // Twelve versions are listed, so the message shows the first ten and then "...".
  auto got = pickEntry(Entries(many), "web", "9.9.9");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      got.error().Message(),
      "index.yaml lists no version \"9.9.9\" of chart \"web\" (it lists 1.0.0, 1.0.1, 1.0.2, 1.0.3, 1.0.4, 1.0.5, "
      "1.0.6, 1.0.7, 1.0.8, 1.0.9, ...)");
  EXPECT_EQ(versionList(Entries({"1", "2"})), "1, 2");
  // Ten versions are all of them: nothing was left out, so no "...".
  many.resize(10);
  EXPECT_EQ(versionList(Entries(many)), "1.0.0, 1.0.1, 1.0.2, 1.0.3, 1.0.4, 1.0.5, 1.0.6, 1.0.7, 1.0.8, 1.0.9");
  // An empty entry list gets a message about a missing chart rather than a missing version.
  got = pickEntry({}, "web", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "index.yaml lists no chart \"web\"; check the name and the repository (tav package list shows what it "
            "holds)");
}

TEST(HelmChartURL, StaysOnTheRepositoryOrigin) {
  const std::string repo = "https://reg.example/acme/charts";
  struct Case {
    std::vector<std::string> urls;
    std::string want;  // or the error's beginning
    bool inside;
  };
  // want is the expected URL, or for errors the start of the message. No URL or a blank one falls
  // back to charts/<chart>-<version>.tgz, a fragment is dropped, and host case and the default
  // port 443 do not matter. An absolute path, .., percent-encoded dots and a sibling path such as
  // chartsX stay allowed but are marked outside. Another host, scheme or port is an error.
  std::vector<Case> cases = {
      {{}, "https://reg.example/acme/charts/charts/web-1.0.0.tgz", true},
      {{"  "}, "https://reg.example/acme/charts/charts/web-1.0.0.tgz", true},
      {{"files/web.tgz#frag"}, "https://reg.example/acme/charts/files/web.tgz", true},
      {{"https://REG.example:443/acme/charts/x.tgz"}, "https://REG.example:443/acme/charts/x.tgz", true},
      {{"/other/web.tgz"}, "https://reg.example/other/web.tgz", false},
      {{"../web.tgz"}, "https://reg.example/acme/web.tgz", false},
      {{"%2e%2e/%2e%2e/web.tgz"}, "https://reg.example/acme/charts/%2e%2e/%2e%2e/web.tgz", false},
      {{"https://reg.example/acme/chartsX/web.tgz"}, "https://reg.example/acme/chartsX/web.tgz", false},
      {{"https://evil.example/acme/charts/web.tgz"},
       "index.yaml points web 1.0.0 to evil.example, another host than the repository; tav downloads only from the "
       "repository host",
       false},
      {{"http://reg.example/acme/charts/web.tgz"},
       "index.yaml points web 1.0.0 to reg.example, another host than the repository",
       false},
      {{"https://reg.example:8443/acme/charts/web.tgz"}, "index.yaml points web 1.0.0 to reg.example:8443", false},
      {{"//evil.example/x.tgz"}, "index.yaml points web 1.0.0 to evil.example", false},
      {{"https://user:pw@[::1"}, "index.yaml gives an unusable URL for web 1.0.0: ", false},
  };
  for (const auto& c : cases) {
    auto got = chartURL(repo, "web", "1.0.0", c.urls);
    if (c.want.starts_with("https://")) {
      ASSERT_TRUE(got.ok()) << c.urls[0] << ": " << got.error().Message();
      EXPECT_EQ(got->URL, c.want) << (c.urls.empty() ? "" : c.urls[0]);
      EXPECT_EQ(got->Inside, c.inside) << (c.urls.empty() ? "" : c.urls[0]);
    } else {
      ASSERT_FALSE(got.ok()) << c.urls[0];
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
  // A version with path segments is refused even without URLs, since it would be joined into the
  // default archive path.
  EXPECT_FALSE(chartURL(repo, "web", "1/../../x", {}).ok());
}

TEST(HelmIndex, StreamKeepsOnlyTheChart) {
  std::string text =
      "apiVersion: v1\n"
      "generated: 2026-01-01T00:00:00Z\n"
      "entries:\n"
      "  other:\n"
      "    - {version: 9.9.9, urls: [x], extra: {deep: [1, 2, {a: b}]}}\n"
      "  web:\n"
      "    - version: 1.0.0\n"
      "      urls: [charts/web-1.0.0.tgz, ignored]\n"
      "      digest: sha256:abc\n"
      "      created: 2026-01-01\n"
      "      maintainers: [{name: x}]\n"
      "    - version: 2.0.0\n"
      "    - ~\n"
      "  last: []\n";
  // Only the web entries are kept; the other chart's nested values are skipped, and the ~ item
  // still counts, which makes three entries.
  auto got = readIndex(text, "web");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Version, "1.0.0");
  EXPECT_EQ((*got)[0].URLs, (std::vector<std::string>{"charts/web-1.0.0.tgz", "ignored"}));
  EXPECT_EQ((*got)[0].Digest, "sha256:abc");
  EXPECT_EQ((*got)[1].Version, "2.0.0");
  // A missing chart or an empty document gives an empty list, while broken YAML, or web given as a
  // map instead of a list, is an error.
  EXPECT_TRUE(readIndex(text, "nope")->empty());
  EXPECT_TRUE(readIndex("", "web")->empty());
  EXPECT_FALSE(readIndex("entries: [\n", "web").ok());
  EXPECT_FALSE(readIndex("entries: {web: {version: 1}}\n", "web").ok());
}

TEST(HelmIndex, AliasBombEndsInAnError) {
  // Ten levels of anchors each refer ten times to the level below, so full expansion would reach
  // 10^11 items; the reader has to stop with its alias limit even though the bomb lies outside the
  // web entries.
  std::string bomb = "x: &a [v, v, v, v, v, v, v, v, v, v]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string("y") + c + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  bomb += "entries: {web: [{version: 1.0.0}]}\n";
  auto got = readIndex(bomb, "web");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("aliases expand to more than"), std::string::npos);
  // An alias inside the chart's own entries is read.
  got = readIndex("entries:\n  web:\n    - &e {version: 1.0.0}\n    - *e\n", "web");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);
  // An alias with no anchor is an error.
  got = readIndex("entries: {web: [*nope]}\n", "web");
  ASSERT_FALSE(got.ok());
}

TEST(HelmLayers, ChartManifestChecks) {
  // The config digest is 64 'a' characters and each layer digest 64 'b'; only the sizes and the
  // media types vary between cases.
  const std::string cfg = R"("config":{"mediaType":"application/vnd.cncf.helm.config.v1+json","digest":"sha256:)" +
                          std::string(64, 'a') + R"(","size":10})";
  auto layer = [](const std::string& type, int size) {
    return R"({"mediaType":")" + type + R"(","digest":"sha256:)" + std::string(64, 'b') + R"(","size":)" +
           std::to_string(size) + "}";
  };
  const std::string chart = std::string(kChartType);
  // The layers key is written LAYERS and still found, and the provenance layer is skipped, so the
  // single chart layer of size 5 is picked.
  auto ok = chartLayers(kManifestType, "{" + cfg + R"(,"LAYERS":[)" + layer(chart, 5) + "," +
                                           layer("application/vnd.cncf.helm.chart.provenance.v1.prov", 3) + "]}");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Size, 5);
  EXPECT_EQ(ok->ConfigSize, 10);
  struct Case {
    std::string type, body, want;
  };
  std::vector<Case> cases = {
      {std::string(kIndexType), "{}", "this is an image index, not a Helm chart"},
      {std::string(kManifestType), "{", "the manifest is not valid JSON: "},
      {std::string(kManifestType), R"({"config":{"mediaType":"x\u0001y"}})",
       "this is not a Helm chart (config type \"x y\", expected \"application/vnd.cncf.helm.config.v1+json\")"},
      {std::string(kManifestType), "{" + cfg + R"(,"layers":[)" + layer(chart, 5) + "," + layer(chart, 5) + "]}",
       "the manifest has 2 chart layers, expected exactly one"},
      {std::string(kManifestType), "{" + cfg + R"(,"layers":[]})",
       "the manifest has 0 chart layers, expected exactly one"},
      {std::string(kManifestType), "{" + cfg + R"(,"layers":[)" + layer(chart, 0) + "]}",
       "the manifest gives the chart layer no size"},
  };
  for (const auto& c : cases) {
    auto got = chartLayers(c.type, c.body);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

TEST(HelmDigest, Matches) {
  std::string bytes = "hello";
  // The digest of "hello" matches only those exact bytes, and the same hex under md5 never
  // matches.
  platform::Digest d = ociutil::DigestOfBytes(bytes);
  EXPECT_TRUE(digestMatches(d, bytes));
  EXPECT_FALSE(digestMatches(d, "hellO"));
  EXPECT_FALSE(digestMatches(platform::Digest("md5:" + d.Hex()), bytes));
}

}  // namespace
}  // namespace tav::helm
