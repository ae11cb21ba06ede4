/*
 * Tests the Helm chart side. parseChartMeta turns Chart.yaml text into config JSON, a source,
 * authors and OCI annotations, and manifestJSON builds the OCI manifest. validTag, tagOf and
 * versionOf govern tags, while readChartMeta and chartIdentity read Chart.yaml out of .tgz
 * archives written to a temporary directory. Refusal tables check that each error is a usage error
 * and, when a want is given, its text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/helm/yamlevents.h"
#include "testutil/archives.h"
#include "testutil/tempdir.h"
#include "yamldoc/testing.h"

namespace tav::helm {
namespace {

using testutil::Gzip;
using testutil::Tar;
using testutil::Tgz;

TEST(HelmChartMeta, ConfigIsSortedCompactEscapedJSON) {
  std::string yaml =
      "name: web\n"
      "version: 1.0.0+build.5\n"
      "apiVersion: v2\n"
      "description: \"<a> & b \\u2028\"\n"
      "home: https://example.com\n"
      "sources: [https://src.example/a, https://src.example/b]\n"
      "maintainers:\n"
      "  - {name: Zoe, email: z@example.com}\n"
      "  - {email: nobody@example.com}\n"
      "  - plain text\n"
      "  - {name: Al}\n"
      "keywords: [1, 2.50, true, ~, 0x1F, 1e3]\n"
      "annotations: {b: 2, a: '1'}\n";
  auto meta = parseChartMeta("web.tgz", yaml);
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Config,
            R"({"annotations":{"a":"1","b":2},"apiVersion":"v2","description":"\u003ca\u003e \u0026 b \u2028",)"
            R"("home":"https://example.com","keywords":[1,2.5,true,null,31,1000],)"
            R"("maintainers":[{"email":"z@example.com","name":"Zoe"},{"email":"nobody@example.com"},"plain text",)"
            R"({"name":"Al"}],"name":"web","sources":["https://src.example/a","https://src.example/b"],)"
            R"("version":"1.0.0+build.5"})");
  // Source is the first entry of sources.
  EXPECT_EQ(meta->Source, "https://src.example/a");
  // Authors keeps, in order, only maintainers that are mappings with a name; the email-only entry
  // and the plain string are left out.
  EXPECT_EQ(meta->Authors, (std::vector<std::string>{"Zoe", "Al"}));
  auto a = meta->annotations();
  // Six annotations here, the version among them with its "+" kept; tagOf turns "+" into "_" for
  // the tag.
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(a["org.opencontainers.image.version"], "1.0.0+build.5");
  EXPECT_EQ(a["org.opencontainers.image.authors"], "Zoe, Al");
  EXPECT_EQ(tagOf(meta->Version), "1.0.0_build.5");
}

// A sources list whose first item is not text, and a maintainer without a name, add nothing,
// leaving only title and version.
TEST(HelmChartMeta, MinimalChartHasTitleAndVersionOnly) {
  auto meta = parseChartMeta("c.tgz", "name: c\nversion: '1.0'\nsources: [[x]]\nmaintainers: [{email: e}]\n");
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  auto a = meta->annotations();
  EXPECT_EQ(a, (std::map<std::string, std::string>{{"org.opencontainers.image.title", "c"},
                                                   {"org.opencontainers.image.version", "1.0"}}));
}

// An empty want only asserts failure and the usage-error type. name: 12 resolves to an integer and
// version: 1.0 to a float, so neither counts as text.
TEST(HelmChartMeta, Refusals) {
  // 129 and 128 characters: one past the OCI tag limit and exactly at it.
  std::string v129 = "v" + std::string(128, '0');
  std::string v128 = "v" + std::string(127, '0');
  struct Case {
    std::string yaml, want;
  };
  std::vector<Case> cases = {
      {"version: 1.0.0\n", "the Chart.yaml in c.tgz has no name (a text value)"},
      {"name: 12\nversion: 1.0.0\n", "the Chart.yaml in c.tgz has no name (a text value)"},
      {"name: c\nversion: 1.0\n",
       "the Chart.yaml in c.tgz has no version (a text value; quote a number such as \"1.0\")"},
      {"name: c\nversion: " + v129 + "\n",
       "the version \"" + v129 +
           "\" in the Chart.yaml of c.tgz cannot be an OCI tag (letters, digits, '.', '-', '_' and '+', at most 128 "
           "characters)"},
      {"name: c\nversion: .1\n", ""},  // a float: no version
      {"name: c\nversion: 1.0.0\nx: {1: a}\n",
       "the Chart.yaml in c.tgz cannot be written as JSON (a map with a key that is not text?): json: unsupported "
       "type: map[interface {}]interface {}"},
      {"name: c\nversion: 1.0.0\nx: .inf\n", ""},
      {"- a\n- b\n", "the Chart.yaml in c.tgz is not valid YAML: yaml: the document is not a mapping"},
      {"name: c\nname: d\n", "the Chart.yaml in c.tgz is not valid YAML: yaml: mapping key \"name\" already defined"},
      {"name: c\nversion: 1.0.0\nx: [{k: 1, k: 2}]\n",
       "the Chart.yaml in c.tgz is not valid YAML: yaml: mapping key \"k\" already defined"},
      {"name: c\nversion: 1.0.0\n? [k]\n: v\n",
       "the Chart.yaml in c.tgz is not valid YAML: yaml: a mapping key that is not a scalar"},
      {"name: [c\n", ""},
  };
  for (const auto& c : cases) {
    auto meta = parseChartMeta("c.tgz", c.yaml);
    ASSERT_FALSE(meta.ok()) << c.yaml;
    EXPECT_TRUE(base::As<errs::UsageError>(meta.error())) << c.yaml;
    if (!c.want.empty()) {
      EXPECT_EQ(meta.error().Message(), c.want) << c.yaml;
    }
  }
  EXPECT_TRUE(parseChartMeta("c.tgz", "name: c\nversion: " + v128 + "\n").ok());
}

TEST(HelmYAML, AliasBombAndDepthEndInErrors) {
  std::string bomb = yamldoc::testing::AliasBomb();
  bomb += "name: c\nversion: 1.0.0\n";
  auto meta = parseChartMeta("c.tgz", bomb);
  ASSERT_FALSE(meta.ok());
  EXPECT_NE(meta.error().Message().find("aliases expand to more than"), std::string::npos) << meta.error().Message();

  // 300 nested flow sequences go past the 256-level limit.
  std::string deep = "name: c\nversion: 1.0.0\nx: " + std::string(300, '[') + std::string(300, ']') + "\n";
  meta = parseChartMeta("c.tgz", deep);
  ASSERT_FALSE(meta.ok());
  EXPECT_NE(meta.error().Message().find("nested deeper than 256 levels"), std::string::npos) << meta.error().Message();

  // A few honest aliases are fine.
  meta = parseChartMeta("c.tgz", "name: &n c\nversion: 1.0.0\nx: {k: *n}\n");
  // An anchor used once expands normally into the config.
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Config, R"({"name":"c","version":"1.0.0","x":{"k":"c"}})");
}

TEST(HelmManifest, ByteExact) {
  platform::Digest config("sha256:" + std::string(64, 'a'));
  platform::Digest chart("sha256:" + std::string(64, 'b'));
  std::string got = manifestJSON(config, 120, chart, 4096,
                                 {{"org.opencontainers.image.title", "web"},
                                  {"org.opencontainers.image.version", "1.0.0+b"},
                                  {"org.opencontainers.image.description", "<&>"}});
  EXPECT_EQ(got, R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                 R"("config":{"mediaType":"application/vnd.cncf.helm.config.v1+json","digest":"sha256:)" +
                     std::string(64, 'a') +
                     R"(","size":120},"layers":[{"mediaType":"application/vnd.cncf.helm.chart.content.v1.tar+gzip",)"
                     R"("digest":"sha256:)" +
                     std::string(64, 'b') +
                     R"(","size":4096}],"annotations":{"org.opencontainers.image.description":"\u003c\u0026\u003e",)"
                     R"("org.opencontainers.image.title":"web","org.opencontainers.image.version":"1.0.0+b"}})");
}

// A tag starts with a letter, digit or underscore, has at most 128 characters and contains no "+".
// tagOf and versionOf map "+" and "_" into each other.
TEST(HelmTags, PatternAndConversion) {
  EXPECT_TRUE(validTag("1.0.0_build.5"));
  EXPECT_TRUE(validTag("_x"));
  EXPECT_FALSE(validTag("-x"));
  EXPECT_FALSE(validTag(".x"));
  EXPECT_FALSE(validTag(""));
  EXPECT_FALSE(validTag("1.0+b"));
  EXPECT_TRUE(validTag(std::string(128, 'a')));
  EXPECT_FALSE(validTag(std::string(129, 'a')));
  EXPECT_EQ(tagOf("1+a+b"), "1_a_b");
  EXPECT_EQ(versionOf("1_a"), "1+a");
}

class HelmArchive : public ::testing::Test {
 protected:
  // Writes raw bytes in binary mode, so archives reach disk unchanged.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir.Join(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testutil::TempDir dir;
  base::Context ctx;
};

// readChartMeta skips web/charts/sub/Chart.yaml, although it comes first, and takes
// ./web/Chart.yaml, the one directly under the chart directory. chartIdentity takes the first
// Chart.yaml at any depth.
TEST_F(HelmArchive, ReadChartMetaFindsChartDirChartYAML) {
  std::string chart = "name: web\nversion: 1.2.3\n";
  auto path = Write("web-1.2.3.tgz", Tgz({{"web/values.yaml", "a: 1\n"},
                                          {"web/charts/sub/Chart.yaml", "name: sub\nversion: 9.9.9\n"},
                                          {"./web/Chart.yaml", chart}}));
  auto meta = readChartMeta(ctx, path);
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Name, "web");
  EXPECT_EQ(meta->Config, R"({"name":"web","version":"1.2.3"})");
  auto id = chartIdentity(ctx, path);
  EXPECT_EQ(id.Name, "sub");  // the classic report takes the first Chart.yaml at any depth
  EXPECT_EQ(id.Version, "9.9.9");
}

TEST_F(HelmArchive, ReadChartMetaRefusals) {
  // big is one byte over kMaxChartYAML. exact pads a valid chart with comment bytes to exactly the
  // cap, so only its place in the archive decides the outcome.
  std::string big(kMaxChartYAML + 1, '#');
  std::string exact = "name: c\nversion: 1.0.0\n";
  exact += std::string(kMaxChartYAML - exact.size(), '#');
  struct Case {
    std::string name, bytes, want;
  };
  std::vector<Case> cases = {
      {"plain.tgz", "not gzip at all",
       "is not a chart archive (a gzip compressed tar, as 'helm package' makes): gzip: invalid header"},
      {"gzip-not-tar.tgz", Gzip(std::string(100, 'x')), "is not a chart archive: "},
      {"top.tgz", Tgz({{"Chart.yaml", exact}}),
       "has no <chart>/Chart.yaml at the top of the archive; build it with 'helm package'"},
      {"deep.tgz", Tgz({{"a/b/Chart.yaml", exact}}), "has no <chart>/Chart.yaml at the top of the archive"},
      {"big.tgz", Tgz({{"c/Chart.yaml", big}}), "is larger than 1048576 bytes"},
  };
  // want is searched for anywhere in the message, since the archive path comes first.
  for (const auto& c : cases) {
    auto meta = readChartMeta(ctx, Write(c.name, c.bytes));
    ASSERT_FALSE(meta.ok()) << c.name;
    EXPECT_TRUE(base::As<errs::UsageError>(meta.error())) << c.name;
    EXPECT_NE(meta.error().Message().find(c.want), std::string::npos) << c.name << ": " << meta.error().Message();
  }
  // A Chart.yaml of exactly kMaxChartYAML bytes at the right depth is accepted.
  auto meta = readChartMeta(ctx, Write("exact.tgz", Tgz({{"c/Chart.yaml", exact}})));
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
}

// A file that is not an archive falls back to its name minus .tgz. A top-level Chart.yaml, which
// readChartMeta refuses, is enough for chartIdentity. Scalars are taken as written, so name 42 and
// version 1.0 come back as text.
TEST_F(HelmArchive, ChartIdentityFallsBackToTheFileName) {
  auto id = chartIdentity(ctx, Write("mychart-1.2.3.tgz", "not an archive"));
  EXPECT_EQ(id.Name, "mychart-1.2.3");
  EXPECT_EQ(id.Version, "");
  id = chartIdentity(ctx, Write("top.tgz", Tgz({{"Chart.yaml", "name: mychart\nversion: 1.2.3\n"}})));
  EXPECT_EQ(id.Name, "mychart");
  EXPECT_EQ(id.Version, "1.2.3");
  id = chartIdentity(ctx, Write("num.tar.gz", Tgz({{"x/Chart.yaml", "name: 42\nversion: 1.0\n"}})));
  EXPECT_EQ(id.Name, "42");
  EXPECT_EQ(id.Version, "1.0");
}

}  // namespace
}  // namespace tav::helm
