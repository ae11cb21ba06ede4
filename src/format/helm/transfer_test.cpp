// Push and download against servers on loopback: a multipart parser of its
// own (cpp-httplib's) for the classic upload, a small chart repository, and
// the fake OCI registry.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "ocifake/registry.h"
#include "testutil/archives.h"
#include "testutil/rawhttp.h"
#include "testutil/tempdir.h"

namespace tav::helm {
namespace {

using testutil::Tgz;

format::PushRequest PushReq(const std::string& path, const std::string& repo_url, const std::string& mode) {
  format::PushRequest req;
  req.Path = path;
  req.Options = {{"mode", mode}};
  req.Target.HTTP = download::TestHTTP();
  req.Target.RepoURL = repo_url;
  req.Target.Credential = {"tavrin", secret::String("s3cret-token")};
  req.Target.Register = [](const std::string&) {};
  return req;
}

// The upload as it went over the wire (the test server's library takes a
// multipart body apart before a test could see it).
testutil::RawHTTP Created() {
  return testutil::RawHTTP([](const testutil::RawRequest&) { return testutil::RawHTTP::Reply(201, "{}"); });
}

TEST(HelmPush, ClassicPostIsOneMultipartForm) {
  testutil::TempDir dir;
  std::string tgz = Tgz({{"mychart/Chart.yaml", "name: mychart\nversion: 1.2.3\n"}});
  std::string path = dir.Write("my chart-1.2.3.tgz", tgz);
  auto srv = Created();
  auto res = Format().Push(base::Context(), PushReq(path, srv.URL() + "/acme/charts", ""));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Artifacts.size(), 1u);
  EXPECT_EQ(res->Artifacts[0].Name, "mychart");
  EXPECT_EQ(res->Artifacts[0].Version, "1.2.3");
  ASSERT_EQ(srv.Requests().size(), 1u);
  const testutil::RawRequest req = srv.Requests()[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/acme/charts/api/charts");
  const std::string raw = req.Head + "\r\n" + req.Body;
  EXPECT_NE(raw.find("\r\nAuthorization: Basic dGF2cmluOnMzY3JldC10b2tlbg==\r\n"), std::string::npos);
  const std::string ct = "\r\nContent-Type: multipart/form-data; boundary=";
  auto at = raw.find(ct);
  ASSERT_NE(at, std::string::npos);
  std::string boundary = raw.substr(at + ct.size(), 60);
  const std::string& body = req.Body;
  EXPECT_EQ(body, "--" + boundary +
                      "\r\nContent-Disposition: form-data; filename=\"my chart-1.2.3.tgz\"; name=chart\r\n"
                      "Content-Type: application/gzip\r\n\r\n" +
                      tgz + "\r\n--" + boundary + "--\r\n");
  EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

TEST(HelmPush, ClassicPushOfANonArchiveIsSentAndNamedByTheFile) {
  testutil::TempDir dir;
  auto srv = Created();
  auto res = Format().Push(base::Context(), PushReq(dir.Write("mychart-1.2.3.tgz", "junk"), srv.URL() + "/c", ""));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->Artifacts[0].Name, "mychart-1.2.3");
  EXPECT_EQ(res->Artifacts[0].Version, "");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_NE(srv.Requests()[0].Body.find("junk"), std::string::npos);
}

TEST(HelmPush, ProvenanceAndModeRefusedBeforeAnyRequest) {
  testutil::TempDir dir;
  httptest::Server srv;
  for (const std::string name : {"chart.PROV", "chart.tgz.prov"}) {
    std::string path = dir.Write(name, "x");
    for (const std::string mode : {"classic", "oci"}) {
      auto res = Format().Push(base::Context(), PushReq(path, srv.URL() + "/charts", mode));
      ASSERT_FALSE(res.ok());
      EXPECT_TRUE(base::As<errs::UsageError>(res.error()));
      EXPECT_NE(res.error().Message().find("is a provenance file"), std::string::npos);
    }
  }
  auto res = Format().Push(base::Context(), PushReq(dir.Write("c.tgz", "x"), srv.URL() + "/charts", "OCI"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "unknown --mode \"OCI\"; use classic or oci");
  EXPECT_TRUE(srv.Requests().empty());
}

class HelmOCI : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.Mode = ocifake::Auth::kBearer;
    // The fake registry reads manifests only; a PUT is stored here.
    reg.Before = [this](const httptest::Recorded& r) -> std::optional<httptest::Reply> {
      auto at = r.Path().find("/manifests/");
      if (r.Method != "PUT" || at == std::string::npos || r.Header("Authorization").empty()) return std::nullopt;
      std::string repo = r.Path().substr(4, at - 4), ref = r.Path().substr(at + 11);
      puts.push_back(r.Body);
      return httptest::Reply::Of(201).With("Docker-Content-Digest",
                                           reg.PutManifest(repo, ref, r.Header("Content-Type"), r.Body));
    };
  }
  format::DownloadRequest DownloadReq(const std::string& name, const std::string& version) {
    auto f = std::make_shared<download::Fetcher>();
    f->HTTP = download::TestHTTP();
    f->RepoURL = reg.URL() + "/acme/charts";
    f->Credential = {"tavrin", secret::String(reg.Password)};
    f->Sleep = [](const base::Context&, base::Duration) { return base::Error(); };
    format::DownloadRequest req;
    req.Name = name;
    req.Version = version;
    req.Dir = dir.path();
    req.Options = {{"mode", "oci"}};
    req.Target.Fetcher = f;
    req.Target.Register = [](const std::string&) {};
    return req;
  }
  int Uploads() {
    int n = 0;
    for (const auto& r : reg.Server().Requests()) n += r.Method == "POST" || r.Method == "PATCH";
    return n;
  }
  ocifake::Registry reg;
  std::vector<std::string> puts;
  testutil::TempDir dir;
  base::Context ctx;
};

TEST_F(HelmOCI, PushThenDownloadGivesTheSameBytes) {
  std::string tgz = Tgz({{"web/Chart.yaml", "name: web\nversion: 1.0.0+b.1\ndescription: a <chart>\n"}});
  std::string path = dir.Write("src/web.tgz", tgz);
  auto pushed = Format().Push(ctx, PushReq(path, reg.URL() + "/acme/charts", "oci"));
  ASSERT_TRUE(pushed.ok()) << pushed.error().Message();
  EXPECT_EQ(pushed->Artifacts[0].Version, "1.0.0+b.1");
  int uploads = Uploads();
  EXPECT_GT(uploads, 0);
  ASSERT_TRUE(Format().Push(ctx, PushReq(path, reg.URL() + "/acme/charts", "oci")).ok());
  EXPECT_EQ(Uploads(), uploads);  // the second push sends no blob
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0], puts[1]);
  std::string config = R"({"description":"a \u003cchart\u003e","name":"web","version":"1.0.0+b.1"})";
  EXPECT_EQ(reg.BlobBytes(ocifake::Registry::Sha256(config)).value_or("?"), config);
  EXPECT_EQ(puts[0], manifestJSON(platform::Digest(ocifake::Registry::Sha256(config)), config.size(),
                                  platform::Digest(ocifake::Registry::Sha256(tgz)), tgz.size(),
                                  {{"org.opencontainers.image.title", "web"},
                                   {"org.opencontainers.image.version", "1.0.0+b.1"},
                                   {"org.opencontainers.image.description", "a <chart>"}}));

  reg.SetTags("acme/charts/web", {"0.9.0", "1.0.0_b.1", "2.0.0-rc1", "latest"});
  auto got = Format().Download(ctx, DownloadReq("web", ""));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Files.size(), 1u);
  EXPECT_EQ(got->Files[0].Version, "1.0.0+b.1");
  EXPECT_EQ(got->Files[0].File.Path, dir.Join("web-1.0.0+b.1.tgz"));
  EXPECT_EQ(dir.Read("web-1.0.0+b.1.tgz"), tgz);

  // An existing file is refused before the manifest is asked for.
  auto before = reg.Server().Requests().size();
  auto again = Format().Download(ctx, DownloadReq("web", "1.0.0+b.1"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), dir.Join("web-1.0.0+b.1.tgz") + " already exists; pass --force to replace it");
  EXPECT_EQ(reg.Server().Requests().size(), before);
}

TEST_F(HelmOCI, DownloadRefusesAForeignManifestAndABadConfig) {
  std::string chart = "chart bytes";
  std::string cfg = R"({"name":"web"})";
  std::string cd = reg.PutBlob(cfg), ld = reg.PutBlob(chart);
  auto manifest = [&](const std::string& config_type, const std::string& config_digest, int64_t config_size) {
    return R"({"schemaVersion":2,"config":{"mediaType":")" + config_type + R"(","digest":")" + config_digest +
           R"(","size":)" + std::to_string(config_size) + R"(},"layers":[{"mediaType":")" + std::string(kChartType) +
           R"(","digest":")" + ld + R"(","size":)" + std::to_string(chart.size()) + "}]}";
  };
  reg.PutManifest("acme/charts/web", "image", std::string(kManifestType),
                  manifest("application/vnd.oci.image.config.v1+json", cd, cfg.size()));
  reg.PutManifest("acme/charts/web", "short", std::string(kManifestType), manifest(std::string(kConfigType), cd, 3));
  reg.PutManifest("acme/charts/web", "big", std::string(kManifestType),
                  manifest(std::string(kConfigType), cd, kMaxConfigBytes + 1));
  reg.PutManifest("acme/charts/web", "good", std::string(kManifestType),
                  manifest(std::string(kConfigType), cd, cfg.size()));
  // The manifest gives a size within the cap, the registry sends more.
  std::string od = reg.PutBlob(std::string(kMaxConfigBytes + 1, ' '));
  reg.PutManifest("acme/charts/web", "overlong", std::string(kManifestType),
                  manifest(std::string(kConfigType), od, cfg.size()));
  struct Case {
    std::string tag, want;
  };
  std::vector<Case> cases = {
      {"image",
       "acme/charts/web:image: this is not a Helm chart (config type "
       "\"application/vnd.oci.image.config.v1+json\", expected \"application/vnd.cncf.helm.config.v1+json\")"},
      {"short", "reading the chart config of acme/charts/web:short: the config blob does not match its digest " + cd},
      {"big",
       "reading the chart config of acme/charts/web:big: the config blob is 1048577 bytes; tav reads at most "
       "1048576"},
      {"overlong",
       "reading the chart config of acme/charts/web:overlong: the config blob does not match its digest " + od},
  };
  for (const auto& c : cases) {
    auto got = Format().Download(ctx, DownloadReq("web", c.tag));
    ASSERT_FALSE(got.ok()) << c.tag;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto good = Format().Download(ctx, DownloadReq("web", "good"));
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(dir.Read("web-good.tgz"), chart);
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename().string(), "web-good.tgz");

  // A chart blob announced at another length than the manifest gives is
  // refused with both numbers, and the stored chart stays as it was.
  reg.Server().On("/v2/acme/charts/web/blobs/" + ld, httptest::Reply::Of(200, chart + "!"));
  auto req = DownloadReq("web", "good");
  req.Overwrite = true;
  auto longer = Format().Download(ctx, req);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().Message(),
            "downloading web-good.tgz: the registry sends 12 bytes for the chart blob, the manifest says 11");
  EXPECT_EQ(dir.Read("web-good.tgz"), chart);
}

TEST_F(HelmOCI, NewestTag) {
  auto oci = ociutil::OpenRepository(reg.URL() + "/acme/charts", download::TestHTTP(),
                                     {.Credential = {"tavrin", secret::String(reg.Password)}});
  ASSERT_TRUE(oci.ok()) << oci.error().Message();
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("t" + std::to_string(i));
  struct Case {
    std::vector<std::string> tags;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"1.0.0", "1.0.1_build.5", "2.0.0-rc1", "latest"}, "1.0.1_build.5"},
      {{"2.0.0-rc.10", "2.0.0-rc.9", "latest"}, "2.0.0-rc.9"},
      {{}, "the repository holds no version of chart \"web\"; check the name (tav package list shows what it holds)"},
      {{"latest", "stable"},
       "the repository holds no version of chart \"web\" that is a semantic version (tags: latest, stable)"},
      {{"1.0.0-rc.1", "0.9.0", "1.0.0-rc.2", "0.9.0-rc.1"}, "0.9.0"},
      {twelve,
       "the repository holds no version of chart \"web\" that is a semantic version (tags: t0, t1, t2, t3, t4, t5, "
       "t6, t7, t8, t9, ...)"},
  };
  for (const auto& c : cases) {
    reg.SetTags("acme/charts/web", c.tags);
    auto got = newestTag(ctx, *oci->Client, "acme/charts/web", "web");
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
}

TEST_F(HelmOCI, WithoutACredentialThe401CarriesTheHint) {
  auto req = DownloadReq("web", "1.0.0");
  req.Target.Fetcher->Credential = {};
  req.Target.Fetcher->NoCredentialHint = "Run 'tav auth login'";
  auto got = Format().Download(ctx, req);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().ends_with(". Run 'tav auth login'")) << got.error().Message();
  EXPECT_EQ(errs::ExitCode(got.error()), 4);
}

// A small classic chart repository: index.yaml and the archives, Basic
// credentials asked for everything below /repo.
class HelmClassic : public ::testing::Test {
 protected:
  format::DownloadRequest Req(const std::string& version = "") {
    auto f = std::make_shared<download::Fetcher>();
    f->HTTP = download::TestHTTP();
    f->RepoURL = srv.URL() + "/repo";
    f->Credential = {"tavrin", secret::String("s3cret-token")};
    f->Sleep = [](const base::Context&, base::Duration) { return base::Error(); };
    format::DownloadRequest req;
    req.Name = "web";
    req.Version = version;
    req.Dir = dir.path();
    req.Target.Fetcher = f;
    return req;
  }
  void Serve(const std::string& index) {
    srv.Fallback([index, this](const httptest::Recorded& r) {
      if (r.Path().starts_with("/repo/") && r.Header("Authorization").empty()) {
        auto reply = httptest::Reply::Of(401);
        reply.Headers.push_back({"WWW-Authenticate", "Basic realm=\"charts\""});
        return reply;
      }
      if (r.Path() == "/repo/index.yaml") return httptest::Reply::Text(index);
      if (r.Path() == "/repo/charts/web-1.0.0.tgz" || r.Path() == "/elsewhere/web.tgz") {
        return httptest::Reply::Text(archive);
      }
      return httptest::Reply::Of(404);
    });
  }
  std::string Sha() { return ocifake::Registry::Sha256(archive).substr(7); }
  std::string archive = "the chart archive";
  httptest::Server srv;
  testutil::TempDir dir;
  base::Context ctx;
};

TEST_F(HelmClassic, DownloadsTheNewestReleaseAndVerifiesIt) {
  Serve("entries:\n  web:\n    - {version: 1.1.0-rc.1, urls: [x]}\n    - version: 1.0.0\n      digest: sha256:" +
        Sha() + "\n    - {version: 0.9.0}\n");
  auto got = Format().Download(ctx, Req());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Files[0].Version, "1.0.0");
  EXPECT_EQ(got->Files[0].File.Verified, (std::vector<std::string>{"sha256"}));
  EXPECT_EQ(dir.Read("web-1.0.0.tgz"), archive);
}

TEST_F(HelmClassic, ADigestThatDiffersStoresNothing) {
  Serve("entries:\n  web:\n    - {version: 1.0.0, digest: " + std::string(64, 'a') + "}\n");
  auto got = Format().Download(ctx, Req());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("downloading web-1.0.0.tgz: ")) << got.error().Message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  Serve("entries:\n  web:\n    - {version: 1.0.0, digest: md5:abc}\n");
  got = Format().Download(ctx, Req());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("index.yaml has an unusable digest for web 1.0.0: "));
}

TEST_F(HelmClassic, AnotherOriginIsRefusedBeforeTheArchiveIsAskedFor) {
  Serve("entries:\n  web:\n    - {version: 1.0.0, urls: ['http://localhost:1/web.tgz']}\n");
  auto got = Format().Download(ctx, Req());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("index.yaml points web 1.0.0 to localhost:1, another host"));
  for (const auto& r : srv.Requests()) EXPECT_NE(r.Path(), "/elsewhere/web.tgz");
}

TEST_F(HelmClassic, OutsideTheRepositoryPathNoCredentialIsSent) {
  Serve("entries:\n  web:\n    - {version: 1.0.0, urls: ['/elsewhere/web.tgz'], digest: sha256:" + Sha() + "}\n");
  auto got = Format().Download(ctx, Req());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  bool seen = false;
  for (const auto& r : srv.Requests()) {
    if (r.Path() == "/elsewhere/web.tgz") {
      seen = true;
      EXPECT_FALSE(r.HasHeader("Authorization"));
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(HelmClassic, BadNamesAndMissingCharts) {
  Serve("entries: {}\n");
  for (const std::string name : {"", "a/b", "a\\b"}) {
    auto req = Req();
    req.Name = name;
    auto got = Format().Download(ctx, req);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::As<errs::UsageError>(got.error()));
  }
  EXPECT_TRUE(srv.Requests().empty());
  auto got = Format().Download(ctx, Req());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("index.yaml lists no chart \"web\""));
}

}  // namespace
}  // namespace tav::helm
