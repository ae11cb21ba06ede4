#include "update/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/fakes_test.h"

namespace tav::update {
namespace {

using ::testing::HasSubstr;

TEST(CheckBaseURL, AcceptsHTTPSAndLoopbackHTTP) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://rel.example/cli/", "https://rel.example/cli"},
           {"https://rel.example/cli", "https://rel.example/cli"},
           {"HTTPS://rel.example//", "https://rel.example"},
           {"http://localhost", "http://localhost"},
           {"http://localhost:8080/x", "http://localhost:8080/x"},
           {"http://127.0.0.2", "http://127.0.0.2"},
           {"http://[::1]:9000", "http://[::1]:9000"},
       }) {
    auto got = CheckBaseURL(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CheckBaseURL, RefusesEverythingElse) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://rel.example",
            "TAVRIN_UPDATE_URL must be https, or http on the loopback (got \"http://rel.example\")"},
           {"http://128.0.0.1", "TAVRIN_UPDATE_URL must be https, or http on the loopback (got \"http://128.0.0.1\")"},
           {"ftp://localhost", "TAVRIN_UPDATE_URL must be https, or http on the loopback (got \"ftp://localhost\")"},
           {"rel.example/cli", "TAVRIN_UPDATE_URL must be an absolute https URL (got \"rel.example/cli\")"},
           {"https://u:p@rel.example",
            "TAVRIN_UPDATE_URL must be an absolute https URL (got \"https://u:p@rel.example\")"},
           {"https://rel.example/?a=1",
            "TAVRIN_UPDATE_URL must be an absolute https URL (got \"https://rel.example/?a=1\")"},
           {"https://rel.example/#x",
            "TAVRIN_UPDATE_URL must be an absolute https URL (got \"https://rel.example/#x\")"},
           {"", "TAVRIN_UPDATE_URL must be an absolute https URL (got \"\")"},
       }) {
    auto got = CheckBaseURL(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

class Channel : public ::testing::Test {
 protected:
  Source Make(const std::string& base = "https://rel.example/mirror/tav") {
    auto s = NewSource(base, doer_);
    EXPECT_TRUE(s.ok());
    return *s;
  }
  std::shared_ptr<testing::FakeDoer> doer_ = std::make_shared<testing::FakeDoer>();
};

TEST_F(Channel, TheIndexLiesBelowTheBasePath) {
  Source s = Make("https://rel.example/mirror/tav/");
  EXPECT_EQ(s.BaseURL(), "https://rel.example/mirror/tav");
  EXPECT_EQ(s.LatestURL(), "https://rel.example/mirror/tav/latest.json");
}

TEST_F(Channel, FetchLatestChecksTheIndex) {
  Source s = Make();
  const std::string url = s.LatestURL();
  struct Case {
    std::string body, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"schemaVersion":2,"version":"1.0.0"})",
            "latest.json has schemaVersion 2, this tav reads 1; install a newer tav from "
            "https://rel.example/mirror/tav"},
           {R"({"schemaVersion":1,"version":"v1.0.0"})", "latest.json has an invalid version \"v1.0.0\""},
           {R"({"schemaVersion":1,"version":"1.0"})", "latest.json has an invalid version \"1.0\""},
           {"<html>", "latest.json is not valid JSON: "},
       }) {
    doer_->On(url, {200, c.body});
    auto got = s.FetchLatest(base::Context());
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
  }
  doer_->On(url,
            {200, R"({"SCHEMAVERSION":1,"version":"1.2.3","unknown":[1],"platforms":{"linux_amd64":{"url":"a"}}})"});
  auto got = s.FetchLatest(base::Context());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Version, "1.2.3");
  EXPECT_EQ(got->Platforms.at("linux_amd64").URL, "a");
}

TEST_F(Channel, DocumentsAreCappedAndStatusesReported) {
  Source s = Make();
  const std::string url = "https://rel.example/mirror/tav/doc";
  doer_->On(url, {200, "", kDocumentCap});
  EXPECT_TRUE(s.Get(base::Context(), url, kDocumentCap).ok());
  doer_->On(url, {200, "", kDocumentCap + 1});
  auto big = s.Get(base::Context(), url, kDocumentCap);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), url + " is larger than 1048576 bytes");
  auto missing = s.Get(base::Context(), url + "/none", kDocumentCap);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "downloading " + url + "/none: not found (HTTP 404)");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  doer_->On(url, {500, "boom"});
  EXPECT_EQ(s.Get(base::Context(), url, 10).error().Message(), "downloading " + url + ": HTTP 500");
}

Latest Index(std::string platform_url, std::string checksums = "tavrin-cli_1.2.3_checksums.txt",
             std::string signature = "tavrin-cli_1.2.3_checksums.txt.sigstore.json") {
  Latest l;
  l.SchemaVersion = 1;
  l.Version = "1.2.3";
  l.Checksums = {std::move(checksums), std::move(signature)};
  l.Platforms["linux_amd64"] = Platform{std::move(platform_url), "tar.gz", "", 0};
  return l;
}

TEST_F(Channel, ReleaseForKeepsEveryAddressOnTheBase) {
  Source s = Make();
  auto rel = ReleaseFor(s, Index("tavrin-cli_1.2.3_linux_amd64.tar.gz"), "linux", "amd64");
  ASSERT_TRUE(rel.ok()) << rel.error().Message();
  EXPECT_EQ(rel->Archive, "tavrin-cli_1.2.3_linux_amd64.tar.gz");
  EXPECT_EQ(rel->ArchiveURL, "https://rel.example/mirror/tav/tavrin-cli_1.2.3_linux_amd64.tar.gz");
  EXPECT_EQ(rel->ChecksumsURL, "https://rel.example/mirror/tav/tavrin-cli_1.2.3_checksums.txt");
  EXPECT_EQ(rel->SignatureURL, "https://rel.example/mirror/tav/tavrin-cli_1.2.3_checksums.txt.sigstore.json");

  struct Case {
    Latest index;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {Index("https://evil.example/tavrin-cli_1.2.3_linux_amd64.tar.gz"),
            "latest.json points to https://evil.example/tavrin-cli_1.2.3_linux_amd64.tar.gz, which is not on "
            "rel.example; refusing it"},
           {Index("http://rel.example/tavrin-cli_1.2.3_linux_amd64.tar.gz"),
            "latest.json points to http://rel.example/tavrin-cli_1.2.3_linux_amd64.tar.gz, which is not on "
            "rel.example; refusing it"},
           {Index("https://u:secret@rel.example/tavrin-cli_1.2.3_linux_amd64.tar.gz"),
            "latest.json points to https://u:xxxxx@rel.example/tavrin-cli_1.2.3_linux_amd64.tar.gz, which is not on "
            "rel.example; refusing it"},
           {Index("other.tar.gz"),
            "latest.json names the archive \"other.tar.gz\" for linux/amd64, expected "
            "\"tavrin-cli_1.2.3_linux_amd64.tar.gz\""},
           {Index(""), "latest.json has an unreadable URL \"\""},
           {Index("tavrin-cli_1.2.3_linux_amd64.tar.gz", "sums.txt", ""), "latest.json has an unreadable URL \"\""},
       }) {
    auto got = ReleaseFor(s, c.index, "linux", "amd64");
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto none = ReleaseFor(s, Index("x"), "linux", "arm64");
  EXPECT_EQ(none.error().Message(), "tav 1.2.3 has no build for linux/arm64");
  EXPECT_TRUE(doer_->Asked().empty());
}

TEST_F(Channel, ReleaseOfAPinnedVersion) {
  Source s = Make("https://rel.example/x");
  Release r = ReleaseOf(s, "1.2.3", "windows", "amd64");
  EXPECT_EQ(r.ArchiveURL, "https://rel.example/x/releases/1.2.3/tavrin-cli_1.2.3_windows_amd64.zip");
  EXPECT_EQ(r.ChecksumsURL, "https://rel.example/x/releases/1.2.3/tavrin-cli_1.2.3_checksums.txt");
  EXPECT_EQ(r.SignatureURL, "https://rel.example/x/releases/1.2.3/tavrin-cli_1.2.3_checksums.txt.sigstore.json");
  EXPECT_EQ(ReleaseOf(s, "1.2.3", "linux", "amd64").Archive, "tavrin-cli_1.2.3_linux_amd64.tar.gz");
}

}  // namespace
}  // namespace tav::update
