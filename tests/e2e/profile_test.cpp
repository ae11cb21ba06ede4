// The host profiles and the doctor as a user meets them: the built tav on
// hosts.yml and config.yml, the test panel, and TLS listeners whose
// certificates the test makes (an unknown authority, a wrong name, an
// expired one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "httptest/server.h"
#include "platform/files.h"
#include "testutil/background.h"
#include "testutil/tempdir.h"

namespace tav::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture for the profile tests. SetUp does not call Start, so tests that need the panel start it
// themselves. The session bus address points at a socket path under the test home and
// XDG_RUNTIME_DIR is set under the home too, so tav cannot reach the session bus of the machine
// running the tests.
class Profiles : public PanelTest {
 protected:
  void SetUp() override {
    extra_env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home_.Join("no-bus");
    extra_env_["XDG_RUNTIME_DIR"] = home_.Join("run");
  }
  // tav without the profile flags of the fixture.
  testutil::RunResult Bare(std::vector<std::string> args, std::string input = {}) {
    // input is fed to tav's stdin; the false passed to Argv drops the fixture's profile flags.
    return testutil::Run({.argv = Argv(std::move(args), false), .env = Env(), .stdin_data = std::move(input)});
  }
  // Both readers return the file as it is on disk after the last run.
  std::string hosts() const { return testutil::ReadFile(home_.Join("cfg/hosts.yml")); }
  std::string config() const { return testutil::ReadFile(home_.Join("cfg/config.yml")); }
};

TEST_P(Profiles, AddListUseAndRemove) {
  // --type given: nothing is asked.
  auto a = Bare({"profile", "add", "one.example", "--type", "os"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  // A full URL is accepted and stored as host:port, "two.example:8443". --owner= stores an empty
  // owner, which lists as "" rather than the null of a profile that never set one.
  auto b = Bare({"profile", "add", "https://two.example:8443", "--type", "cloud", "--api-url",
                 "https://api.two.example", "--registry-url", "https://r.two.example", "--owner="});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_THAT(config(), HasSubstr("current_host: one.example"));  // the first one only

  // Profiles are listed in the order they were added; the first one is current.
  auto list = Bare({"profile", "list", "--output", "json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  auto j = nlohmann::json::parse(list.out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["host"], "one.example");
  EXPECT_EQ(j[0]["current"], true);
  EXPECT_EQ(j[0]["product"], "os");
  EXPECT_TRUE(j[0]["owner"].is_null());
  EXPECT_EQ(j[1]["host"], "two.example:8443");
  EXPECT_EQ(j[1]["apiUrl"], "https://api.two.example");
  EXPECT_EQ(j[1]["owner"], "");
  auto table = Bare({"profile", "list"});
  EXPECT_THAT(table.out, HasSubstr("*\tone.example\tos\t"));
  // A row of the table ends in "(none)".
  EXPECT_THAT(table.out, HasSubstr("\t(none)\n"));

  // Adding the same host again is a usage error.
  auto dup = Bare({"profile", "add", "one.example", "--type", "os"});
  EXPECT_EQ(dup.exit_code, 2);
  EXPECT_THAT(dup.err, HasSubstr("a profile for one.example already exists"));

  EXPECT_EQ(Bare({"profile", "use", "two.example:8443"}).exit_code, 0);
  EXPECT_THAT(config(), HasSubstr("current_host: two.example:8443"));
  auto unknown = Bare({"profile", "use", "three.example"});
  EXPECT_EQ(unknown.exit_code, 2);
  // The error lists every stored profile and the command to add the unknown one.
  EXPECT_THAT(unknown.err, HasSubstr("there is no profile for three.example; stored profiles: one.example, "
                                     "two.example:8443; add one with 'tav profile add three.example'"));

  // Removing a profile that is not current keeps current_host; removing the current one drops it
  // from config.yml.
  EXPECT_EQ(Bare({"profile", "remove", "one.example"}).exit_code, 0);
  EXPECT_THAT(config(), HasSubstr("current_host: two.example:8443"));
  EXPECT_EQ(Bare({"profile", "remove", "two.example:8443"}).exit_code, 0);
  EXPECT_THAT(config(), Not(HasSubstr("two.example")));
  // Once nothing is stored, the list in the error reads "none".
  auto none = Bare({"profile", "remove", "two.example:8443"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_THAT(none.err, HasSubstr("stored profiles: none"));
}

TEST_P(Profiles, ABadHostIsAUsageErrorAndHostsStaysAsItWas) {
  ASSERT_EQ(Bare({"profile", "add", "one.example", "--type", "os"}).exit_code, 0);
  std::string before = hosts();
  for (const auto& cmd : {"add", "use", "remove"}) {
    // The bad hosts contain a space, a scheme other than HTTP, a path, and an unclosed IPv6
    // bracket. Each command must reject each of them as exit 2 with a "host: " message.
    for (std::string bad : {"bad host", "ftp://x.example", "a/b/c", "[::1"}) {
      auto r = Bare({"profile", cmd, bad, "--type", "os"});
      EXPECT_EQ(r.exit_code, 2) << cmd << " " << bad << ": " << r.err;
      EXPECT_THAT(r.err, HasSubstr("host: ")) << cmd << " " << bad;
    }
  }
  // hosts.yml must be unchanged byte for byte after all the refusals.
  EXPECT_EQ(hosts(), before);
}

TEST_P(Profiles, RemoveDeletesTheStoredCredential) {
  Start();
  p_.AddAccount({.Username = "alice"});
  std::string pat = p_.IssueToken("alice");
  // The login writes the token into credentials.json; the assert confirms it is there before the
  // removal.
  auto in = Tav({"auth", "login", "--with-token"}, pat);
  ASSERT_EQ(in.exit_code, 0) << in.err;
  ASSERT_THAT(testutil::ReadFile(home_.Join("cfg/credentials.json")), HasSubstr(pat));
  // Removing the profile must also take its credential out of credentials.json and its host out of
  // hosts.yml.
  auto r = Bare({"profile", "remove", p_.HostPort()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(testutil::ReadFile(home_.Join("cfg/credentials.json")), Not(HasSubstr(pat)));
  EXPECT_THAT(hosts(), Not(HasSubstr(p_.HostPort())));
}

TEST_P(Profiles, AddAsksAHostItDoesNotKnow) {
  Start();
  // Without --type the host is probed. On Cloud, leaving out --registry-url is refused, and the
  // message names what the host answered as.
  if (Cloud()) {
    // A custom domain needs its registry URL too; the detection is named.
    auto half = Bare({"profile", "add", p_.BaseURL(), "--api-url", p_.BaseURL()});
    EXPECT_EQ(half.exit_code, 2);
    EXPECT_THAT(half.err, HasSubstr("(the host answered as Tavrin cloud; pass --type to override)"));
  }
  auto r = Bare({"profile", "add", p_.BaseURL(), "--api-url", p_.BaseURL(), "--registry-url", p_.BaseURL()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(hosts(), HasSubstr(std::string("product: ") + (Cloud() ? "cloud" : "os")));
  bool probed = false;
  // A request under /api/auth/login is the sign of the probe.
  for (const auto& req : p_.Requests()) probed |= req.Path.rfind("/api/auth/login", 0) == 0;
  EXPECT_TRUE(probed);
  // No plain-HTTP warning is expected, since the panel listens on a loopback host.
  EXPECT_THAT(r.err, Not(HasSubstr("plain http")));  // a loopback host
}

TEST_P(Profiles, DoctorAgainstThePanel) {
  Start();
  // A recognizable token is set so the loop below can show it never left tav: no request carries
  // an Authorization header, and each one carries the doctor's User-Agent.
  token_ = "tvu-doctor-canary-0123456789";
  auto r = Tav({"profile", "doctor", "--web-url", p_.BaseURL(), "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out);
  // There are four checks: api first, the web check third, and the fourth skipped against this
  // panel.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0]["name"], "api");
  EXPECT_EQ(j[0]["status"], "ok");
  EXPECT_THAT(j[0]["detail"].get<std::string>(), HasSubstr("answered 401 without credentials (expected)"));
  EXPECT_EQ(j[1]["status"], "ok");
  EXPECT_EQ(j[2]["status"], "ok");
  EXPECT_EQ(j[2]["detail"], "/cli/auth answered 200 with a page");
  EXPECT_EQ(j[3]["status"], "skipped");
  for (const auto& req : p_.Requests()) {
    EXPECT_FALSE(req.HasHeader("Authorization")) << req.Target;
    EXPECT_EQ(req.Header("User-Agent"), "tav-doctor") << req.Target;
  }
  // The doctor's results are also written into hosts.yml.
  EXPECT_THAT(hosts(), HasSubstr("doctor:"));
  EXPECT_THAT(hosts(), HasSubstr("api: ok"));
}

// The web check asks for the sign-in page the browser sign-in opens: under
// the web URL's path, without its fragment or query.
TEST_P(Profiles, DoctorProbesTheSignInPageOfAWebURLWithAFragmentOrAQuery) {
  Start();
  // For both suffixes the only web request must be "/cli/auth", while the reported target keeps
  // the URL as it was given.
  for (const std::string suffix : {"/#/", "/?lang=en"}) {
    SCOPED_TRACE(suffix);
    p_.ClearRequests();
    auto r = Tav({"profile", "doctor", "--web-url", p_.BaseURL() + suffix, "--output", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[2]["status"], "ok");
    EXPECT_EQ(j[2]["target"], p_.BaseURL() + suffix);
    EXPECT_EQ(j[2]["detail"], "/cli/auth answered 200 with a page");
    std::vector<std::string> web;
    for (const auto& req : p_.Requests()) {
      if (req.Path.find("cli") != std::string::npos) web.push_back(req.Target);
    }
    EXPECT_THAT(web, ElementsAre("/cli/auth"));
  }
}

TEST_P(Profiles, DoctorDescribesTransportFailures) {
  Start();
  struct Case {
    // Each case gets its own CA directory, and a server that answers 401 to everything, so only
    // the TLS handshake can fail.
    std::string name;
    httptest::TestCA::CertOptions cert;
    bool trust;  // the test CA is the trust store
    std::string detail;
  };
  const Case cases[] = {
      {"unknown authority", {}, false, "TLS: the certificate is signed by an unknown authority."},
      {"wrong name",
       {.SubjectAltName = "DNS:other.example"},
       true,
       "TLS: the certificate is not valid for this host name; check the host in the URL"},
      {"expired",
       {.NotBefore = -7200, .NotAfter = -3600},
       true,
       "TLS: the certificate is not valid (expired, not yet valid or not allowed for this use)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = home_.Join("ca" + std::to_string(n++));
    // MakeDirs returns a false value on success.
    ASSERT_FALSE(platform::MakeDirs(dir, 0700));
    auto ca = httptest::TestCA::Make(dir, c.cert);
    httptest::Server tls(ca);
    tls.Fallback([](const httptest::Recorded&) { return httptest::Reply::Text("{}", 401); });
    if (c.trust) {
      extra_env_["SSL_CERT_FILE"] = ca.CAFile;
    } else {
      // Removed rather than left alone, so that a trust setting from an earlier case cannot carry
      // over.
      extra_env_.erase("SSL_CERT_FILE");
    }
    auto r = testutil::Run(
        {.argv = Argv({"--hostname", "127.0.0.1:" + std::to_string(tls.Port()), "--type", "os", "--api-url", tls.URL(),
                       "--registry-url", tls.URL(), "--web-url", tls.URL(), "profile", "doctor", "--output", "json"},
                      false),
         .env = Env()});
    // Failed checks give exit 1 with an empty stderr; the detail is only in the JSON.
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    auto j = nlohmann::json::parse(r.out);
    // The first three checks all fail with the same TLS detail; the fourth is not checked.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(j[i]["status"], "failed") << c.name;
      EXPECT_THAT(j[i]["detail"].get<std::string>(), HasSubstr(c.detail)) << c.name;
    }
  }
  // The same certificate, trusted and valid: the checks pass.
  std::string dir = home_.Join("good");
  ASSERT_FALSE(platform::MakeDirs(dir, 0700));
  auto ca = httptest::TestCA::Make(dir);
  httptest::Server tls(ca);
  // The 401 body is JSON with a status member, which the api check reports as a ProblemDetail
  // body.
  tls.Fallback([](const httptest::Recorded&) { return httptest::Reply::Text("{\"status\":401}", 401); });
  extra_env_["SSL_CERT_FILE"] = ca.CAFile;
  auto ok = testutil::Run({.argv = Argv({"--hostname", "127.0.0.1:" + std::to_string(tls.Port()), "--type", "os",
                                         "--api-url", tls.URL(), "--registry-url", tls.URL(), "profile", "doctor"},
                                        false),
                           .env = Env()});
  EXPECT_THAT(ok.out, HasSubstr("api\tok\t"));
  EXPECT_THAT(ok.out, HasSubstr("ProblemDetail body"));

  // Plain HTTP where TLS was expected, and a port where nothing listens.
  std::string plain = "https://" + p_.HostPort();
  std::string refused = "http://127.0.0.1:" + std::to_string(testutil::Background::FreePort());
  auto r = testutil::Run({.argv = Argv({"--hostname", p_.HostPort(), "--type", "os", "--api-url", plain,
                                        "--registry-url", refused, "profile", "doctor", "--output", "json"},
                                       false),
                          .env = Env()});
  EXPECT_EQ(r.exit_code, 1);
  auto j = nlohmann::json::parse(r.out);
  EXPECT_THAT(j[0]["detail"].get<std::string>(), HasSubstr("TLS: the port answers plain HTTP, not TLS"));
  EXPECT_EQ(j[1]["detail"], "connection refused: nothing listens on that address and port");
}

INSTANTIATE_TEST_SUITE_P(Editions, Profiles, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
