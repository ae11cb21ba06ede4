#include "cmd/profilecmd/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/format.h"

namespace tav::profilecmd {
namespace {

using ::testing::HasSubstr;

// Answers by path with a fixed status; every other path is 404.
class fakeRegistry : public DoctorGetter {
 public:
  // Fixed status per path; an unlisted path answers 404, which the cases treat as "did not
  // answer", while 200, 401 and 403 count as answers and 500 or 502 are reported as unexpected.
  std::map<std::string, int> status;
  std::vector<std::string> asked;
  base::Result<DoctorResponse> Get(const base::Context&, const std::string& url) override {
    asked.push_back(url);
    // Assumes every URL starts with the fake origin; a shorter URL would make substr throw
    // std::out_of_range, and a longer URL from another origin would give a wrong path.
    std::string path = url.substr(std::string("https://reg.example").size());
    auto it = status.find(path);
    return DoctorResponse{it == status.end() ? 404 : it->second, "", "", ""};
  }
};

// Product "cloud" and a non-empty Repo let CheckOwner actually probe; the identity Redact and the
// empty Env keep details unredacted and rule out any proxy in the text.
DoctorRun cloudRun(std::shared_ptr<fakeRegistry> reg, std::optional<std::string> owner) {
  DoctorRun d;
  d.Client = reg;
  d.Redact = [](const std::string& s) { return s; };
  d.Env = [](const std::string&) { return std::string(); };
  d.Profile.Hostname = "reg.example";
  d.Profile.Product = "cloud";
  d.Profile.RegistryURL = "https://reg.example";
  d.Profile.Owner = owner;
  d.Repo = "libs";
  return d;
}

TEST(DoctorOwner, Decisions) {
  struct Case {
    std::string name;
    std::optional<std::string> owner;
    std::map<std::string, int> status;
    std::string want_status, detail;
    bool write;
    std::string write_owner;
  };
  // The bare variant is /libs/ and the owner variant is /acme/libs/. "bare only" with an owner set
  // expects Write with an empty Owner, so the stored owner is cleared. "both" expects a warning
  // with no write, because two answering variants do not settle the owner.
  const Case cases[] = {
      {"owner variant only",
       "acme",
       {{"/acme/libs/-/ping", 200}},
       "ok",
       "registry URLs carry the owner segment: /<owner>/<repo>/ (answered on the npm path)",
       true,
       "acme"},
      {"both",
       "acme",
       {{"/libs/", 401}, {"/acme/libs/", 200}},
       "warning",
       "both variants answered; the owner setting was left as it is",
       false,
       ""},
      {"bare only",
       "acme",
       {{"/v2/libs/doctor-probe/tags/list", 403}},
       "ok",
       "registry URLs have no owner segment: /<repo>/ (answered on the Docker path; a custom domain)",
       true,
       ""},
      {"bare, no owner set",
       std::nullopt,
       {{"/libs/simple/", 200}},
       "ok",
       "registry URLs have no owner segment: /<repo>/ (answered on the PyPI path; a custom domain)",
       true,
       ""},
      {"neither, owner set",
       "acme",
       {{"/libs/", 500}, {"/acme/libs/index.yaml", 502}},
       "warning",
       "could not determine the owner segment: no index path of any format answered for /<owner>/<repo>/ or "
       "/<repo>/ (unexpected answers: Maven 500, Helm 502); the repository may be empty (a Go or Docker repository "
       "has no index path to ask for), --repo or --owner may be wrong, or the repository may not exist",
       false,
       ""},
      {"neither, no owner",
       std::nullopt,
       {},
       "warning",
       "could not determine the owner segment: no owner is set, so only /<repo>/ was tried and no index path "
       "answered; pass --owner <name>",
       false,
       ""},
  };
  for (const auto& c : cases) {
    auto reg = std::make_shared<fakeRegistry>();
    reg->status = c.status;
    auto [check, finding] = cloudRun(reg, c.owner).CheckOwner(base::Context());
    EXPECT_EQ(check.Name, "owner");
    EXPECT_EQ(check.Status, c.want_status) << c.name;
    EXPECT_EQ(check.Detail, c.detail) << c.name;
    EXPECT_EQ(finding.Write, c.write) << c.name;
    EXPECT_EQ(finding.Owner, c.write_owner) << c.name;
    // Bounds the probes for the two variants together, whatever the answers are.
    EXPECT_LE(reg->asked.size(), 16u);
  }
}

// With no owner set, only the bare variant is tried. Paths are asked in format order, and the
// first one that answers ends the search: config.json answers, so the matching v3/index.json is
// never asked and exactly four URLs are recorded.
TEST(DoctorOwner, StopsAtTheFirstPathThatAnswersInFormatOrder) {
  auto reg = std::make_shared<fakeRegistry>();
  reg->status = {{"/libs/config.json", 200}, {"/libs/v3/index.json", 200}};
  auto [check, finding] = cloudRun(reg, std::nullopt).CheckOwner(base::Context());
  EXPECT_THAT(check.Detail, HasSubstr("Cargo path"));
  EXPECT_EQ(reg->asked,
            (std::vector<std::string>{"https://reg.example/libs/", "https://reg.example/libs/-/ping",
                                      "https://reg.example/libs/simple/", "https://reg.example/libs/config.json"}));
}

// Both skips must come before any request. An empty Repo gives a "skipped" status, and product
// "os" gives its own detail. asked stays empty across both calls.
TEST(DoctorOwner, SkippedOnTavrinOSAndWithoutRepo) {
  auto reg = std::make_shared<fakeRegistry>();
  auto d = cloudRun(reg, "acme");
  d.Repo.clear();
  auto [check, finding] = d.CheckOwner(base::Context());
  EXPECT_EQ(check.Status, "skipped");
  EXPECT_THAT(check.Detail, HasSubstr("pass --repo <name>"));
  EXPECT_FALSE(finding.Write);
  d.Profile.Product = "os";
  auto [os, os_finding] = d.CheckOwner(base::Context());
  EXPECT_EQ(os.Detail, "Tavrin OS has no owner segment");
  EXPECT_TRUE(reg->asked.empty());
}

// "../x" is not a single path segment, so it is rejected before any request; the failure carries
// the generic "request failed: " text that Describe produces.
TEST(DoctorOwner, ARepositoryThatIsNotASegmentFails) {
  auto reg = std::make_shared<fakeRegistry>();
  auto d = cloudRun(reg, "acme");
  d.Repo = "../x";
  auto [check, finding] = d.CheckOwner(base::Context());
  EXPECT_EQ(check.Status, "failed");
  EXPECT_THAT(check.Detail, HasSubstr("request failed: "));
  EXPECT_TRUE(reg->asked.empty());
}

// Only a JSON object gets a shape: empty text, HTML, an array and a bare string all count as not
// JSON. msgId with type marks the Tavrin OS envelope, and status with title, or code alone, marks
// a ProblemDetail.
TEST(BodyShape, Table) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"", "body is not JSON"},
      {"<html>login</html>", "body is not JSON"},
      {"[1]", "body is not JSON"},
      {"\"x\"", "body is not JSON"},
      {R"({"msgId":"unauthorized","type":"ERROR"})", "response envelope (Tavrin OS shape)"},
      {R"({"status":401,"title":"Unauthorized"})", "ProblemDetail body"},
      {R"({"code":"x"})", "ProblemDetail body"},
      {R"({"hello":1})", "JSON body of an unknown shape"},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyShape(c.body), c.want) << c.body;
}

// The URL's scheme picks the variable, in upper or lower case, and any scheme on the proxy value
// is dropped. An http URL ignores HTTPS_PROXY. NO_PROXY matches a domain suffix, a comma list with
// spaces, or "*". A loopback IP never gets a proxy.
TEST(ProxyFor, FollowsTheEnvironment) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"https://reg.example/", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "proxy.corp:3128"},
      {"https://reg.example/", {{"https_proxy", "proxy.corp:8080"}}, "proxy.corp:8080"},
      {"http://reg.example/", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, ""},
      {"http://reg.example/", {{"HTTP_PROXY", "http://p:1"}}, "p:1"},
      {"https://reg.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example"}}, ""},
      {"https://reg.example/", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other.org, reg.example"}}, ""},
      {"https://reg.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
      {"https://127.0.0.1:8443/", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://reg.example/", {}, ""},
  };
  for (const auto& c : cases) {
    auto env = [&](const std::string& n) {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(ProxyFor(c.url, env), c.want) << c.url;
  }
}

// Each transport kind has its own text, and the proxy is named only when it is non-empty. A plain
// error gets "request failed: ", with its escape byte shown as a space.
TEST(Describe, NamesTheFailureAndTheProxy) {
  EXPECT_EQ(Describe(TransportError(TransportKind::kRefused, "x"), ""),
            "connection refused: nothing listens on that address and port");
  EXPECT_EQ(Describe(TransportError(TransportKind::kTimeout, "x"), "p:1"),
            "timed out: the host did not answer within 10s; requests go through the proxy p:1");
  EXPECT_EQ(Describe(base::Errorf("boom\x1b[31m"), ""), "request failed: boom [31m");
}

}  // namespace
}  // namespace tav::profilecmd
