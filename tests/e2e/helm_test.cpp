// tav helm setup, push and download with the built tav: a stand-in helm on
// PATH that records its arguments and its standard input; the OCI road
// against a real registry (Debian's docker-registry), read back by skopeo;
// the classic road against a small chart repository of the test, whose
// upload form is taken apart by Python's email parser.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "testutil/peer.h"
#include "testutil/rawhttp.h"
#include "testutil/registry.h"

namespace tav {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Records each run: its arguments, one per line, and its standard input.
constexpr const char* kStandIn = R"SH(#!/bin/sh
n=$(ls "$REC" | wc -l)
for a in "$@"; do printf '%s\n' "$a"; done > "$REC/$n.argv"
cat > "$REC/$n.stdin"
)SH";

// alice with her chart repository "charts".
class HelmTest : public e2e::PanelTest {
 protected:
  // StartWithRepo prepares the repository "charts" in the HELM format. Every Helm suite below
  // calls this before its own setup.
  void SetUp() override { StartWithRepo("charts", "HELM"); }
};

// Runs tav helm setup with recording scripts on PATH. Each call to one of them leaves its
// arguments and stdin in rec/, so the tests can read what helm would have received.
class HelmSetup : public HelmTest {
 protected:
  void SetUp() override {
    HelmTest::SetUp();
    // The recording script numbers its runs by counting the files in $REC, so the directory must
    // exist before the first run.
    std::filesystem::create_directories(home_.Join("rec"));
  }
  void StandIn(const std::string& name) {
    // The script has to be executable, or the shell could not run it when it is found on PATH.
    std::string path = home_.Write("bin/" + name, kStandIn);
    ::chmod(path.c_str(), 0755);
  }
  testutil::RunResult Setup(std::vector<std::string> flags) {
    std::vector<std::string> args = {"helm", "setup", "--yes"};
    args.insert(args.end(), flags.begin(), flags.end());
    // Putting bin/ first on PATH makes the recording scripts shadow any real helm, and REC tells
    // them where to write. extra_env_ is replaced here and cleared after the run, so later Tav
    // calls do not inherit it.
    extra_env_ = {{"PATH", home_.Join("bin") + ":/usr/bin:/bin"}, {"REC", home_.Join("rec")}};
    auto r = Tav(args);
    extra_env_.clear();
    return r;
  }
  // The cloud edition places the repository below the user alice, and the other edition places it
  // at the root.
  std::string Repo() const { return Cloud() ? "/alice/charts" : "/charts"; }
};

TEST_P(HelmSetup, ClassicHandsTheTokenToHelmOnStdinOnly) {
  StandIn("helm");
  auto r = Setup({"--repo", "charts", "--embed-token", "--registry-url", "https://charts.example:8443/"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home_.Read("rec/0.argv"), "repo\nadd\ncharts\nhttps://charts.example:8443" + Repo() +
                                          "\n--username\nalice\n--password-stdin\n--force-update\n");
  EXPECT_EQ(home_.Read("rec/0.stdin"), token_);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(token_)));
  // After adding the repository, the output has to suggest the follow-up helm repo update.
  EXPECT_THAT(r.out + r.err, HasSubstr("helm repo update charts"));
}

TEST_P(HelmSetup, LoginOverPlainHTTPAndTheHelperEntry) {
  StandIn("helm");
  StandIn("docker-credential-tavrin");
  std::string config = home_.Join("xdg/helm/registry/config.json");
  // The existing config holds one entry for this registry and one unrelated entry, which has to
  // survive both runs.
  home_.Write("xdg/helm/registry/config.json", R"({"credHelpers":{"reg.example:5000":"tavrin","other":"x"}})");
  extra_env_["XDG_CONFIG_HOME"] = home_.Join("xdg");
  std::vector<std::string> args = {"helm", "setup",         "--yes",          "--mode",
                                   "oci",  "--embed-token", "--registry-url", "http://reg.example:5000"};
  // The environment is set here and not through Setup, because Setup replaces extra_env_ as a
  // whole and would drop XDG_CONFIG_HOME.
  extra_env_["PATH"] = home_.Join("bin") + ":/usr/bin:/bin";
  extra_env_["REC"] = home_.Join("rec");
  auto r = Tav(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home_.Read("rec/0.argv"),
            "registry\nlogin\nreg.example:5000\n--username\nalice\n--password-stdin\n--plain-http\n");
  EXPECT_EQ(home_.Read("rec/0.stdin"), token_);
  // Comparing parsed JSON ignores key order and whitespace in the file that tav rewrote.
  EXPECT_EQ(json::parse(home_.Read("xdg/helm/registry/config.json")), json::parse(R"({"credHelpers":{"other":"x"}})"));

  // Without --embed-token the entry comes back and nothing is run.
  args = {"helm", "setup", "--yes", "--mode", "oci", "--registry-url", "http://reg.example:5000"};
  // The second run keeps the same PATH, REC and XDG values. Without --embed-token, tav restores
  // the helper entry instead of logging in.
  r = Tav(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(home_.Read("xdg/helm/registry/config.json")),
            json::parse(R"({"credHelpers":{"other":"x","reg.example:5000":"tavrin"}})"));
  // The absence of rec/1.argv shows that helm was not run a second time.
  EXPECT_FALSE(std::filesystem::exists(home_.Join("rec/1.argv")));
  EXPECT_THAT(r.err + r.out, HasSubstr("need --plain-http"));
  EXPECT_THAT(r.err + r.out, Not(HasSubstr(token_)));
}

// No recording scripts are written, so bin/ is empty. Classic mode without --embed-token is a
// usage error (2), and OCI mode without the credential helper on PATH fails with 1.
TEST_P(HelmSetup, RefusedWithoutEmbedTokenOrHelper) {
  auto r = Setup({"--repo", "charts"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("so it needs --embed-token"));
  r = Setup({"--mode", "oci", "--registry-url", "https://reg.example"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("docker-credential-tavrin is not on PATH"));
  // A failed setup writes no helm registry config.
  EXPECT_FALSE(std::filesystem::exists(home_.Join(".config/helm/registry/config.json")));
}

// Each suite runs once per edition in e2e::kEditions, and each run is named by e2e::EditionName.
INSTANTIATE_TEST_SUITE_P(Editions, HelmSetup, e2e::kEditions, e2e::EditionName);

// Makes <dir>/<chart>-<version>.tgz from a directory <chart> with Chart.yaml.
std::string Package(const testutil::TempDir& home, const std::string& chart, const std::string& version,
                    const std::string& extra = "") {
  // The Chart.yaml description holds an ampersand. Any extra text is appended as further
  // Chart.yaml lines, and it must end in a newline to stay valid.
  home.Write("src/" + chart + "/Chart.yaml",
             "apiVersion: v2\nname: " + chart + "\nversion: " + version + "\ndescription: A chart & more\n" + extra);
  home.Write("src/" + chart + "/values.yaml", "replicas: 1\n");
  std::string out = home.Join(chart + "-" + version + ".tgz");
  // The tar flags fix the entry order, the mtime and the ownership recorded in the archive.
  auto r = testutil::Run({.argv = {"/bin/tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "-C",
                                   home.Join("src"), "-czf", out, chart}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return out;
}

class HelmOCI : public HelmTest {
 protected:
  void SetUp() override {
    HelmTest::SetUp();
    // The suite is skipped when either peer program is absent. An empty string from Start means
    // the registry is running, with user tavrin and the token as its password.
    if (testutil::RegistryPeer::Binary().empty() || ::access("/usr/bin/skopeo", X_OK) != 0) {
      TAV_PEER_MISSING() << "docker-registry or skopeo is missing; run scripts/install-deps.sh --test";
    }
    ASSERT_EQ(reg_.Start("tavrin", token_), "");
  }
  // Registry repository names carry no leading slash, unlike the HTTP paths in HelmSetup.
  std::string Repo() const { return Cloud() ? "alice/charts" : "charts"; }
  testutil::RegistryPeer reg_;
};

// Counts occurrences of needle, not lines. The search restarts one past each hit, so overlapping
// hits are counted too: "aaa" with needle "aa" gives 2.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// --debug logs tav's requests on stderr, and that log is how blob uploads are counted. The first
// push uploads at least two blobs, and pushing the same archive again uploads none.
TEST_P(HelmOCI, PushThenDownloadTheSameBytes) {
  std::string tgz = Package(home_, "web", "1.2.3+build.5", "maintainers: [{name: Zoe}]\n");
  auto push = TavAt(reg_.URL(), {"--debug", "push", "helm", tgz, "--repo", "charts", "--mode", "oci"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  EXPECT_THAT(push.out, HasSubstr("1.2.3+build.5"));
  EXPECT_GE(CountLines(push.err, "/blobs/uploads/"), 2);
  auto again = TavAt(reg_.URL(), {"--debug", "push", "helm", tgz, "--repo", "charts", "--mode", "oci"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(CountLines(again.err, "/blobs/uploads/"), 0) << "the second push sends no blob";

  home_.Write("auth.json", "{}");
  // OCI tags cannot contain '+', so the tag is read back with '_' in its place, while the version
  // annotation keeps the '+'. HOME is the test home, so skopeo reads none of the real user's
  // settings.
  auto raw =
      testutil::Run({.argv = {"/usr/bin/skopeo", "inspect", "--raw", "--tls-verify=false", "--creds",
                              "tavrin:" + token_, "docker://" + reg_.Host() + "/" + Repo() + "/web:1.2.3_build.5"},
                     .env = {{"HOME", home_.path()}},
                     .timeout = std::chrono::minutes(1)});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  auto m = json::parse(raw.out);
  // Helm's OCI media types are used for the config and the layer, and the maintainer from
  // Chart.yaml becomes the authors annotation.
  EXPECT_EQ(m["config"]["mediaType"], "application/vnd.cncf.helm.config.v1+json");
  EXPECT_EQ(m["layers"][0]["mediaType"], "application/vnd.cncf.helm.chart.content.v1.tar+gzip");
  EXPECT_EQ(m["annotations"]["org.opencontainers.image.version"], "1.2.3+build.5");
  EXPECT_EQ(m["annotations"]["org.opencontainers.image.authors"], "Zoe");

  // A download without --version takes the pushed version and stores it under its name with '+',
  // byte for byte the same as the pushed archive.
  auto down =
      TavAt(reg_.URL(), {"download", "helm", "web", "--repo", "charts", "--mode", "oci", "--dir", home_.Join("out")});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(home_.Read("out/web-1.2.3+build.5.tgz"), home_.Read("web-1.2.3+build.5.tgz"));
  // Downloading again into the same directory is a usage error unless --force is given.
  auto exists = TavAt(reg_.URL(), {"download", "helm", "web", "--repo", "charts", "--mode", "oci", "--dir",
                                   home_.Join("out"), "--version", "1.2.3+build.5"});
  EXPECT_EQ(exists.exit_code, 2);
  EXPECT_THAT(exists.err, HasSubstr("already exists; pass --force to replace it"));
}

// Each bad input is refused with exit 2 before any registry call is made, which the debug log
// proves by holding no /v2/ path.
TEST_P(HelmOCI, BadChartsAreRefusedBeforeAnyUpload) {
  // YAML reads the unquoted 1.0 as a number, which the expected message says is not accepted as a
  // version.
  std::string numeric = home_.Write("num/Chart.yaml", "name: num\nversion: 1.0\n");
  (void)numeric;
  auto r = testutil::Run({.argv = {"/bin/tar", "-C", home_.path(), "-czf", home_.Join("num.tgz"), "num"}});
  ASSERT_EQ(r.exit_code, 0);
  // This file has a .tgz name but is plain text, so the name alone must not be enough.
  home_.Write("plain.tgz", "not an archive");
  std::string prov = home_.Write("web-1.0.0.tgz.prov", "signature");
  struct Case {
    std::string file, want;
  };
  std::vector<Case> cases = {
      {home_.Join("num.tgz"), "has no version (a text value; quote a number such as \"1.0\")"},
      {home_.Join("plain.tgz"), "is not a chart archive (a gzip compressed tar, as 'helm package' makes)"},
      {prov, "is a provenance file: push the chart archive (a .tgz)"},
  };
  for (const auto& c : cases) {
    auto push = TavAt(reg_.URL(), {"--debug", "push", "helm", c.file, "--repo", "charts", "--mode", "oci"});
    EXPECT_EQ(push.exit_code, 2) << c.file << push.err;
    EXPECT_THAT(push.err, HasSubstr(c.want));
    EXPECT_EQ(CountLines(push.err, "/v2/"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Editions, HelmOCI, e2e::kEditions, e2e::EditionName);

// A registry with a long list of tags, page after page, of which none is a
// chart version, or only two on the last page: tav keeps the newest version
// while the pages come in, and a refusal names ten tags, not every one.
class HelmTagList : public HelmTest {
 protected:
  // 40 pages of 2500 tags each make 100000 tags in all.
  static constexpr int kPages = 40, kPerPage = 2500;

  void SetUp() override {
    HelmTest::SetUp();
    // Only web's tag list is answered, and every other path gets a manifest-unknown error. The
    // page number comes from ?p= in the target and is 0 without it. Each page except the last
    // links to the next one, so tav must follow all 40.
    reg_.Fallback([this](const httptest::Recorded& r) {
      std::string list = "/v2/" + Repo() + "/web/tags/list";
      if (r.Path() != list) return httptest::Reply::Of(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})");
      auto at = r.Target.find("?p=");
      int page = at == std::string::npos ? 0 : std::stoi(r.Target.substr(at + 3));
      json tags = json::array();
      for (int i = 0; i < kPerPage; ++i) tags.push_back("build-" + std::to_string(page) + "-" + std::to_string(i));
      // Only the last page gets the two version tags, and only when versions_ was set before
      // Download.
      if (page + 1 == kPages && versions_) {
        tags.push_back("1.2.0");
        tags.push_back("1.10.0-rc1");
      }
      auto reply = httptest::Reply::Of(200, json{{"name", Repo() + "/web"}, {"tags", tags}}.dump());
      if (page + 1 < kPages) reply.With("Link", "<" + list + "?p=" + std::to_string(page + 1) + ">; rel=\"next\"");
      return reply;
    });
  }
  std::string Repo() const { return Cloud() ? "alice/charts" : "charts"; }
  testutil::RunResult Download() {
    return Tav({"--registry-url", reg_.URL(), "download", "helm", "web", "--repo", "charts", "--mode", "oci", "--dir",
                home_.Join("out")});
  }
  int Pages() const {
    int n = 0;
    // Each tag-list request adds 1 through the bool, so the count shows how many pages tav
    // fetched.
    for (const auto& r : reg_.Requests()) n += r.Path().ends_with("/tags/list");
    return n;
  }

  httptest::Server reg_;
  bool versions_ = false;
};

// No tag is a semantic version, so the download fails with 1. The message lists the first ten tags
// and then an ellipsis, and its size bound shows the full list was not written out.
TEST_P(HelmTagList, NoVersionAmongThemNamesTenTags) {
  auto r = Download();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the repository holds no version of chart \"web\" that is a semantic version (tags: "
                               "build-0-0, build-0-1, build-0-2, build-0-3, build-0-4, build-0-5, build-0-6, "
                               "build-0-7, build-0-8, build-0-9, ...)"));
  EXPECT_LT(r.err.size(), 1000u) << "not every tag of " << kPages * kPerPage;
  EXPECT_EQ(Pages(), kPages);
}

// Between 1.2.0 and 1.10.0-rc1, tav takes the release. Reading its manifest then fails with the
// catch-all error, and that message names the chosen tag.
TEST_P(HelmTagList, TheNewestReleaseOnTheLastPageIsChosen) {
  versions_ = true;
  auto r = Download();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("reading " + Repo() + "/web:1.2.0: ")) << "the release, not the newer pre-release";
  EXPECT_EQ(Pages(), kPages);
}

INSTANTIATE_TEST_SUITE_P(Editions, HelmTagList, e2e::kEditions, e2e::EditionName);

// Takes one multipart upload apart: Python's email parser names the part,
// its file name and type, and writes the file's bytes.
constexpr const char* kParseForm = R"PY(
import sys, json, hashlib, tarfile, io, email.parser, email.policy
ct, out = sys.argv[1], sys.argv[2]
raw = sys.stdin.buffer.read()
msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
    b"MIME-Version: 1.0\r\nContent-Type: " + ct.encode() + b"\r\n\r\n" + raw)
parts = list(msg.iter_parts())
p = parts[0]
data = p.get_payload(decode=True)
open(out, "wb").write(data)
fields = {}
with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as t:
    for m in t.getmembers():
        if m.name.count("/") == 1 and m.name.endswith("/Chart.yaml"):
            for line in t.extractfile(m).read().decode().splitlines():
                k, _, v = line.partition(":")
                fields[k.strip()] = v.strip()
print(json.dumps({"parts": len(parts), "name": p.get_param("name", header="content-disposition"),
                  "filename": p.get_filename(), "type": p.get_content_type(),
                  "chart": fields.get("name"), "version": fields.get("version"),
                  "sha256": hashlib.sha256(data).hexdigest()}))
)PY";

// A classic chart repository: index.yaml, the archives below charts/, and
// POST .../api/charts, all behind Basic credentials.
class ChartRepo {
 public:
  // Members are initialised in declaration order, so srv_, the last one, starts after the
  // directory, the expected Authorization value and the lock exist, and these are what Answer
  // uses.
  ChartRepo(std::string dir, const std::string& user, const std::string& password)
      : dir_(std::move(dir)),
        auth_("Basic " + peers::Base64(user + ":" + password)),
        srv_([this](const testutil::RawRequest& r) { return Answer(r); }) {
    std::filesystem::create_directories(dir_ + "/charts");
  }
  std::string URL() const { return srv_.URL(); }
  // Returns a copy taken under mu_, the same lock Answer holds while appending.
  std::vector<json> Uploads() {
    std::lock_guard<std::mutex> l(mu_);
    return uploads_;
  }
  std::vector<testutil::RawRequest> Requests() { return srv_.Requests(); }
  // Entries listed after the uploaded ones; set before the first request.
  std::string extra_;

 private:
  // A request without the exact Basic header gets 401 with a challenge. A POST to .../api/charts
  // is parsed by Python, stored as charts/<chart>-<version>.tgz and added to the index with its
  // sha256. GET requests serve index.yaml or an archive below charts/, and anything else gets 404.
  std::string Answer(const testutil::RawRequest& r) {
    using testutil::RawHTTP;
    if (r.Header("Authorization") != auth_) return RawHTTP::Reply(401, "", "WWW-Authenticate: Basic realm=\"c\"\r\n");
    if (r.Method == "POST" && r.Target.ends_with("/api/charts")) {
      std::string file = dir_ + "/upload.tgz";
      auto parsed = testutil::Run(
          {.argv = {"/usr/bin/python3", "-c", kParseForm, r.Header("Content-Type"), file}, .stdin_data = r.Body});
      // If the parser fails, for example on a body that is not a gzip chart form, the reply is 400
      // and nothing is recorded.
      if (parsed.exit_code != 0) return RawHTTP::Reply(400, "{\"error\":\"the form does not parse\"}");
      json up = json::parse(parsed.out);
      std::string name = up["chart"].get<std::string>() + "-" + up["version"].get<std::string>() + ".tgz";
      std::filesystem::rename(file, dir_ + "/charts/" + name);
      std::lock_guard<std::mutex> l(mu_);
      uploads_.push_back(up);
      // Each entry is indented to sit under entries.web in the index.yaml built below, and extra_
      // follows after all uploaded entries.
      index_ += "    - version: " + up["version"].get<std::string>() + "\n      urls: [charts/" + name +
                "]\n      digest: " + up["sha256"].get<std::string>() + "\n";
      return RawHTTP::Reply(201, "{\"saved\":true}");
    }
    if (r.Method == "GET" && r.Target.ends_with("/index.yaml")) {
      std::lock_guard<std::mutex> l(mu_);
      return RawHTTP::Reply(200, "apiVersion: v1\nentries:\n  web:\n" + index_ + extra_);
    }
    // rfind finds the last /charts/, so any repository path before it is ignored and the remainder
    // is taken as the file name.
    auto at = r.Target.rfind("/charts/");
    if (r.Method == "GET" && at != std::string::npos) {
      std::string file = dir_ + "/charts/" + r.Target.substr(at + 8);
      if (std::filesystem::exists(file)) {
        std::ifstream in(file, std::ios::binary);
        return RawHTTP::Reply(200, std::string(std::istreambuf_iterator<char>(in), {}));
      }
    }
    return RawHTTP::Reply(404, "{}");
  }

  std::string dir_, auth_;
  std::mutex mu_;
  // Holds the YAML version entries for web, one per accepted upload, and is guarded by mu_.
  std::string index_;
  // Holds the parser's JSON summary of each accepted upload, in the order the uploads arrived.
  std::vector<json> uploads_;
  testutil::RawHTTP srv_;  // last: it stops before the rest goes
};

class HelmClassic : public HelmTest {
 protected:
  void SetUp() override {
    HelmTest::SetUp();
    // ChartRepo needs python3 to take uploaded forms apart, so the suite is skipped without it.
    if (::access("/usr/bin/python3", X_OK) != 0) TAV_PEER_MISSING() << "python3 is missing";
  }
};

// Three versions are pushed the classic way, and each upload must be a single form part named
// chart. A download without --version takes 1.0.0, the newest release, over the pre-release
// 1.1.0-rc.1 and the older 0.9.0, and stores only that file.
TEST_P(HelmClassic, PushThenDownloadTheSameBytes) {
  ChartRepo repo(home_.Join("repo"), "tavrin", token_);
  for (const std::string version : {"1.0.0", "1.1.0-rc.1", "0.9.0"}) {
    std::string tgz = Package(home_, "web", version);
    auto push = TavAt(repo.URL(), {"push", "helm", tgz, "--repo", "charts"});
    ASSERT_EQ(push.exit_code, 0) << push.err;
    EXPECT_THAT(push.out, HasSubstr(version));
  }
  auto ups = repo.Uploads();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0]["parts"], 1);
  EXPECT_EQ(ups[0]["name"], "chart");
  EXPECT_EQ(ups[0]["filename"], "web-1.0.0.tgz");
  EXPECT_EQ(ups[0]["type"], "application/gzip");

  auto down = TavAt(repo.URL(),
                    {"download", "helm", "web", "--repo", "charts", "--dir", home_.Join("out"), "--output", "json"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(home_.Read("out/web-1.0.0.tgz"), home_.Read("web-1.0.0.tgz"));
  // The index publishes each archive's digest, so tav must not warn that the download is
  // unverified.
  EXPECT_THAT(down.err, Not(HasSubstr("NOT verified")));
  EXPECT_THAT(testutil::Entries(home_.Join("out")), ::testing::ElementsAre("web-1.0.0.tgz"));
}

TEST_P(HelmClassic, RefusalsStoreNothing) {
  ChartRepo repo(home_.Join("repo"), "tavrin", token_);
  // The extra entries add 2.0.0 on another host and 3.0.0, which points at the 1.0.0 archive under
  // a digest that does not match it.
  repo.extra_ =
      "    - {version: 2.0.0, urls: ['http://localhost:9/web.tgz']}\n"
      "    - {version: 3.0.0, urls: [charts/web-1.0.0.tgz], digest: " +
      std::string(64, '0') + "}\n";
  std::string tgz = Package(home_, "web", "1.0.0");
  ASSERT_EQ(TavAt(repo.URL(), {"push", "helm", tgz, "--repo", "charts"}).exit_code, 0);
  // --registry-url is passed as a flag so that the lambda can append the version flags after the
  // common arguments.
  std::vector<std::string> base = {"--registry-url", repo.URL(), "download", "helm",           "web",
                                   "--repo",         "charts",   "--dir",    home_.Join("out")};
  auto with = [&](std::vector<std::string> more) {
    auto args = base;
    args.insert(args.end(), more.begin(), more.end());
    return Tav(args);
  };
  auto other = with({"--version", "2.0.0"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_THAT(other.err, HasSubstr("index.yaml points web 2.0.0 to localhost:9, another host than the repository"));
  auto digest = with({"--version", "3.0.0"});
  EXPECT_EQ(digest.exit_code, 1);
  EXPECT_THAT(digest.err, HasSubstr("does not match its published sha256 digest"));
  auto missing = with({"--version", "9.9.9"});
  // A missing version is refused with the list of every version the index holds.
  EXPECT_THAT(missing.err, HasSubstr("index.yaml lists no version \"9.9.9\" of chart \"web\" (it lists 1.0.0, 2.0.0, "
                                     "3.0.0)"));
  EXPECT_TRUE(testutil::Entries(home_.Join("out")).empty());
  // tav never asked this repository for web.tgz, the file name that the 2.0.0 entry points to.
  for (const auto& r : repo.Requests()) EXPECT_THAT(r.Target, Not(HasSubstr("web.tgz")));
}

// This suite, like the others, runs once for each edition.
INSTANTIATE_TEST_SUITE_P(Editions, HelmClassic, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
