// docker-credential-tavrin as Docker starts it: one argument, the server URL
// on standard input, every answer on standard output. It reads what `tav
// auth login` stored, in the 0600 file and in the real gnome-keyring on a
// session bus, and a bus that never answers costs it the keyring's limit.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/keyring.h"
#include "platform/files.h"
#include "testutil/peer.h"

namespace tav {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUsage = "usage: docker-credential-tavrin <get|store|erase|list|version>\n";
const std::string kNotFound = "credentials not found in native keychain\n";

// The helper binary sits under BinaryDir()/app, and every test here starts it directly by this
// path rather than through tav.
std::string HelperPath() { return testutil::BinaryDir() + "/app/docker-credential-tavrin"; }

// Runs once per edition through INSTANTIATE_TEST_SUITE_P below; each test starts with a panel that
// holds the account alice and a token issued for her.
class CredHelper : public e2e::PanelTest {
 protected:
  void SetUp() override {
    Start();
    // The account must exist before IssueToken, since the token is issued in alice's name.
    p_.AddAccount({.Username = "alice"});
    pat_ = p_.IssueToken("alice");
  }

  // Global flags come before "auth login"; callers insert more flags at begin()+1, right after the
  // program path, so those land among the global flags too. The edition name comes from GetParam,
  // so the profile's type matches the panel under test. --with-token makes tav read the token from
  // standard input, which is why callers pass pat_ followed by a newline.
  std::vector<std::string> Login() const {
    return {testutil::TavPath(),
            "--hostname",
            p_.HostPort(),
            "--type",
            std::string(panel::EditionName(GetParam())),
            "--api-url",
            p_.BaseURL(),
            "--registry-url",
            "https://registry.example:5443",
            "auth",
            "login",
            "--with-token"};
  }

  // args is taken by value so the helper path can be put in front of it. Keys in extra override
  // the same keys in the fixture's environment. For example, Helper({"get"}, "x") runs
  // "<dir>/app/docker-credential-tavrin get" with "x" on standard input.
  testutil::RunResult Helper(std::vector<std::string> args, std::string input,
                             std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), HelperPath());
    auto env = Env();
    for (const auto& [k, v] : extra) env[k] = v;
    return testutil::Run({.argv = std::move(args), .env = env, .stdin_data = std::move(input)});
  }

  // The token issued in SetUp; the login tests feed it to tav and expect it back as the Secret.
  std::string pat_;
};

// Each case is checked for exit code, exact standard output and an empty standard error.
TEST_P(CredHelper, ArgumentsAndAnswersAllOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;
  };
  // A missing, doubled or unknown action exits 1, and action names are case-sensitive, so GET is
  // unknown. --help exits 0 with the same usage text. get with empty input names the missing URL.
  // get for a URL with nothing logged in gives kNotFound, list with nothing stored gives an empty
  // object, and store is refused with a pointer to tav auth login.
  const std::vector<Case> cases = {
      {{}, "", 1, kUsage},
      {{"get", "list"}, "", 1, kUsage},
      {{"--help"}, "", 0, kUsage},
      {{"GET"}, "", 1, "docker-credential-tavrin: unknown action: GET\n" + kUsage},
      {{"get"}, "", 1, "no credentials server URL\n"},
      {{"get"}, "registry.example:5443\n", 1, kNotFound},
      {{"list"}, "", 0, "{}\n"},
      {{"store"},
       "{\"ServerURL\":\"registry.example\",\"Username\":\"u\",\"Secret\":\"s3cret-value\"}",
       1,
       "docker-credential-tavrin does not store credentials: they are kept by tav. Run 'tav auth login' (or set "
       "TAVRIN_TOKEN) instead of 'docker login'\n"},
  };
  for (const auto& c : cases) {
    // The trace label is the first argument and the input, or "(none)" for the case with no
    // arguments.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.input);
    auto r = Helper(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // --version is checked apart from the table because its number varies; the pattern needs a
  // leading digit and no spaces after it.
  auto version = Helper({"--version"}, "");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, ::testing::MatchesRegex("docker-credential-tavrin [0-9][^ ]*\n"));
  // erase also says it on standard error.
  auto erase = Helper({"erase"}, "registry.example");
  EXPECT_EQ(erase.exit_code, 1);
  // The same message appears on both streams.
  EXPECT_EQ(erase.out, erase.err);
  EXPECT_THAT(erase.out, HasSubstr("does not erase credentials"));
}

TEST_P(CredHelper, AnswersFromTheFileTavAuthLoginWrote) {
  auto args = Login();
  // --insecure-storage makes login write the token to the plain credentials file instead of the
  // keyring.
  args.insert(args.begin() + 1, "--insecure-storage");
  auto login = testutil::Run({.argv = args, .env = Env(), .stdin_data = pat_ + "\n"});
  ASSERT_EQ(login.exit_code, 0) << login.err;

  // The expected tail of every answer after the ServerURL value: the Username is always __token__
  // and the Secret is the issued token.
  const std::string want = "\",\"Username\":\"__token__\",\"Secret\":\"" + pat_ + "\"}\n";
  // A bare host:port, a URL with a scheme, upper-case letters and a trailing slash, and input with
  // a trailing newline all match the profile. ServerURL echoes the input trimmed of spaces rather
  // than a normalized form, so "registry.example:5443\n" comes back as "registry.example:5443".
  for (const std::string url : {"registry.example:5443", "https://REGISTRY.example:5443/", "registry.example:5443\n"}) {
    auto r = Helper({"get"}, url);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "{\"ServerURL\":\"" + std::string(base::TrimSpace(url)) + want);
  }
  // The plain file is named in a warning; the token never is.
  auto r = Helper({"get"}, "registry.example:5443");
  EXPECT_THAT(r.err, HasSubstr("credentials.json"));
  EXPECT_THAT(r.err, Not(HasSubstr(pat_)));

  // None of these match: a missing port, a path beyond the root, user info, two IPv6 forms, and
  // over-long inputs of 513 and 65537 bytes. The trace shows only the first 40 characters so the
  // long inputs stay readable.
  for (const std::string& url :
       std::vector<std::string>{"registry.example", "registry.example:5443/v2/", "alice@registry.example:5443",
                                "[::1]:5443", "::1:5443", std::string(513, 'a'), std::string(65537, 'a')}) {
    auto miss = Helper({"get"}, url);
    EXPECT_EQ(miss.exit_code, 1) << url.substr(0, 40);
    EXPECT_EQ(miss.out, kNotFound) << url.substr(0, 40);
  }
  auto list = Helper({"list"}, "");
  // list maps each registry host:port to its username; one profile gives one entry.
  EXPECT_EQ(list.out, "{\"registry.example:5443\":\"__token__\"}\n");

  // TAVRIN_TOKEN answers for the selected profile only.
  auto env_token = Helper({"get"}, "registry.example:5443", {{"TAVRIN_TOKEN", "tvu-from-the-environment"}});
  EXPECT_THAT(env_token.out, HasSubstr("\"Secret\":\"tvu-from-the-environment\""));
  // With TAVRIN_HOST selecting another profile, the environment token is ignored here and the
  // stored token answers instead.
  auto other = Helper({"get"}, "registry.example:5443",
                      {{"TAVRIN_TOKEN", "tvu-from-the-environment"}, {"TAVRIN_HOST", "elsewhere.example"}});
  EXPECT_EQ(other.out, "{\"ServerURL\":\"registry.example:5443" + want);
}

// A profile whose web URL is the panel's address as a browser shows it,
// with a fragment or a query, is answered for like any other.
TEST_P(CredHelper, AnswersForAProfileWhoseWebURLHasAFragmentOrAQuery) {
  // Each web URL gets its own login; emptying hosts.yml first means no profile is left over from
  // the previous pass.
  for (const std::string web : {"https://panel.example/#/", "https://panel.example/?lang=en"}) {
    SCOPED_TRACE(web);
    home_.Write("cfg/hosts.yml", "");
    auto args = Login();
    args.insert(args.begin() + 1, {"--insecure-storage", "--web-url", web});
    auto login = testutil::Run({.argv = args, .env = Env(), .stdin_data = pat_ + "\n"});
    ASSERT_EQ(login.exit_code, 0) << login.err;
    // This confirms the fragment or query was kept verbatim, so the get below really runs against
    // such a profile.
    ASSERT_THAT(testutil::ReadFile(home_.Join("cfg/hosts.yml")), HasSubstr("web_url: " + web));
    auto r = Helper({"get"}, "registry.example:5443");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out,
              "{\"ServerURL\":\"registry.example:5443\",\"Username\":\"__token__\",\"Secret\":\"" + pat_ + "\"}\n");
    EXPECT_EQ(Helper({"list"}, "").out, "{\"registry.example:5443\":\"__token__\"}\n");
  }
}

// A unix socket that takes connections and never answers.
class SilentBus {
 public:
  // bind and listen make the socket accept connections into its backlog of 16, but nothing ever
  // calls accept, reads or writes, so a client waits for a reply that never comes. EXPECT is used
  // here because gtest does not allow fatal assertions in a constructor.
  explicit SilentBus(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf copies the path into sun_path, bounded by the array's size.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
  }
  ~SilentBus() { close(fd_); }
  // A D-Bus address of the form unix:path=<path>, passed as DBUS_SESSION_BUS_ADDRESS.
  std::string Address() const { return "unix:path=" + path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// One run is enough: the edition plays no part.
TEST(CredHelperKeyring, ABusThatNeverAnswersCostsTheKeyringLimit) {
  // A profile without a stored credential: the helper asks the keyring.
  testutil::TempDir home;
  // The profile has a registry_url but there is no credentials.json, so the file lookup misses.
  home.Write("cfg/hosts.yml",
             "tavrin.example:\n  product: os\n  api_url: https://tavrin.example/api\n"
             "  registry_url: https://registry.example:5443\n");
  // current_host selects the profile written above.
  home.Write("cfg/config.yml", "current_host: tavrin.example\n");
  // The bus is created before the run and lives until the test ends, so the socket exists for the
  // whole run.
  SilentBus bus(home.Join("silent.sock"));
  auto start = std::chrono::steady_clock::now();
  // The environment holds only these three variables; nothing else is passed through from the
  // test's own environment.
  auto r = testutil::Run({.argv = {HelperPath(), "get"},
                          .env = {{"HOME", home.path()},
                                  {"TAVRIN_CONFIG_DIR", home.Join("cfg")},
                                  {"DBUS_SESSION_BUS_ADDRESS", bus.Address()}},
                          .stdin_data = "registry.example:5443"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kNotFound);
  // Standard error names the 5-second limit. Bounding the whole run at 20 seconds shows the helper
  // gives up on the bus and still answers "not found" with exit code 1.
  EXPECT_THAT(r.err, HasSubstr("(5s)"));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_P(CredHelper, AnswersFromTheKeyringTavAuthLoginWrote) {
  // The test fails, rather than skips, when any of these programs is missing.
  for (const char* program : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"}) {
    ASSERT_NE(testutil::InstalledProgram(program), "") << program << " is missing; run scripts/install-deps.sh --test";
  }
  std::string run = home_.Join("run");
  // ASSERT_FALSE expects MakeDirs to report no error.
  ASSERT_FALSE(platform::MakeDirs(run, 0700));
  // The token goes into a file that the script redirects to tav's standard input, so it never
  // appears on a command line.
  home_.Write("token", pat_ + "\n");
  std::string tav;
  // Each argument is wrapped in single quotes and joined with spaces into one shell command line.
  for (const auto& a : Login()) tav += "'" + a + "' ";
  // Login runs without --insecure-storage, so the token goes to the keyring started by
  // kStartKeyring. "login:failed" and "file:written" would show up in standard output and break
  // the exact match below, so that match also shows login succeeded and wrote no plain file. The
  // script ends by killing and reaping $GKD.
  std::ofstream(home_.Join("scenario.sh"))
      << e2e::kStartKeyring << tav << "< \"$LAB/token\" >/dev/null || echo login:failed\n"
      << "[ -e \"$LAB/cfg/credentials.json\" ] && echo file:written\n"
      << "echo registry.example:5443 | '" << HelperPath() << "' get\n"
      << "'" << HelperPath() << "' list\n"
      << "kill $GKD; wait $GKD 2>/dev/null\n";
  auto r = e2e::RunKeyringScenario(Env(), run, home_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Standard output holds exactly the get answer followed by the list answer.
  EXPECT_EQ(r.out, "{\"ServerURL\":\"registry.example:5443\",\"Username\":\"__token__\",\"Secret\":\"" + pat_ +
                       "\"}\n{\"registry.example:5443\":\"__token__\"}\n")
      << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr(pat_)));
}

// list over a configuration of a few thousand profiles, each with its token
// in the plain file: every registry host answers, the file is read once for
// all of them, and its warning comes once, not once per profile.
TEST(CredHelperList, ThousandsOfProfilesOneWarning) {
  // Profiles run from h10000 to h12999, so every number has five digits. For example, i = 0 gives
  // host h10000.example, registry r10000.example and token tvu-file-token-10000.
  constexpr int kProfiles = 3000;
  testutil::TempDir home;
  std::string hosts, creds = "{", want = "{";
  for (int i = 0; i < kProfiles; ++i) {
    std::string n = std::to_string(10000 + i);
    hosts += "h" + n + ".example:\n  product: os\n  api_url: https://h" + n +
             ".example/api\n  registry_url: https://r" + n + ".example\n";
    // A JSON object mapping each host to its token, with a comma before every entry but the first.
    creds += std::string(i == 0 ? "" : ",") + "\"h" + n + ".example\": \"tvu-file-token-" + n + "\"";
    // The exact comparison below needs list to print registries in this order, which is both the
    // order of hosts.yml and ascending order.
    want += std::string(i == 0 ? "" : ",") + "\"r" + n + ".example\":\"__token__\"";
  }
  home.Write("cfg/hosts.yml", hosts);
  home.Write("cfg/config.yml", "current_host: h10000.example\n");
  // Write returns the file's path, and chmod gives the file the 0600 mode named for tav's
  // credentials file.
  chmod(home.Write("cfg/credentials.json", creds + "}\n").c_str(), 0600);
  // No session bus: the keyring is never reached, the file serves.
  auto r = testutil::Run({.argv = {HelperPath(), "list"},
                          .env = {{"HOME", home.path()},
                                  {"TAVRIN_CONFIG_DIR", home.Join("cfg")},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.Join("no-bus")}},
                          .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, want + "}\n");
  // Standard error holds exactly one line, the warning naming credentials.json.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 2000);
  EXPECT_THAT(r.err, HasSubstr("credentials.json"));
}

// Docker starts the helper for every request: answering from the file, it
// loads nothing but the C library (no libsecret, no shared C++ runtime).
TEST(CredHelperLibraries, GetFromTheFileLoadsOnlyTheCLibrary) {
  const char* static_cxx = std::getenv("TAV_PROGRAMS_STATIC_CXX");
  // The test runs only when TAV_PROGRAMS_STATIC_CXX is exactly "1".
  if (static_cxx == nullptr || std::string(static_cxx) != "1") GTEST_SKIP() << "the C++ runtime is a shared library";
  testutil::TempDir home;
  home.Write("cfg/hosts.yml",
             "tavrin.example:\n  product: os\n  api_url: https://tavrin.example/api\n"
             "  registry_url: https://registry.tavrin.example\n");
  home.Write("cfg/config.yml", "current_host: tavrin.example\n");
  std::string creds = home.Write("cfg/credentials.json", "{\"tavrin.example\": \"tvu-file-token-123456\"}\n");
  chmod(creds.c_str(), 0600);
  // LD_DEBUG=libs makes the glibc dynamic loader report on standard error, including a "calling
  // init: <path>" line for each library it initializes.
  auto r = testutil::Run({.argv = {HelperPath(), "get"},
                          .env = {{"HOME", home.path()}, {"TAVRIN_CONFIG_DIR", home.Join("cfg")}, {"LD_DEBUG", "libs"}},
                          .stdin_data = "registry.tavrin.example\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("tvu-file-token-123456"));
  std::vector<std::string> libs;
  const std::string marker = "calling init: ";
  // For each marker, the text up to the end of its line is the path, and only the part after the
  // last '/' is kept. If there is no slash, rfind gives npos, and npos + 1 wraps to 0, so the
  // whole path is kept.
  for (auto at = r.err.find(marker); at != std::string::npos; at = r.err.find(marker, at + 1)) {
    std::string path = r.err.substr(at + marker.size(), r.err.find('\n', at) - at - marker.size());
    libs.push_back(path.substr(path.rfind('/') + 1));
  }
  // Only the x86-64 loader and libc may be initialized; any other init line fails the test.
  EXPECT_THAT(libs, ::testing::UnorderedElementsAre("ld-linux-x86-64.so.2", "libc.so.6"));
}

INSTANTIATE_TEST_SUITE_P(Editions, CredHelper, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
