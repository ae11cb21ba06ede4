// Signing in and out as a user meets it: the built tav against the test
// panel, a stand-in browser on PATH, prompts on a pseudo-terminal, and the
// plain credentials file shared by processes running at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "e2e/fixture.h"
#include "e2e/keyring.h"
#include "httptest/server.h"
#include "platform/files.h"
#include "testutil/background.h"
#include "testutil/peer.h"
#include "testutil/tempdir.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Any failing stat(2) counts as absent, so this reads "the credentials file was not created" as
// well as "it is gone"; the tests pair it with a content check where a file may exist without a
// token.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Each test gets a started panel with the account alice, and an environment in which the keyring
// cannot be reached, so every stored credential lands in cfg/credentials.json under the test home.
class Auth : public PanelTest {
 protected:
  void SetUp() override {
    // Start() must come before p_ is used, since AddAccount talks to the running panel.
    Start();
    p_.AddAccount({.Username = "alice", .Password = "pw-secret-1"});
    // No session bus: the keyring is unusable and the plain file is used.
    extra_env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home_.Join("no-bus");
    // The runtime directory is also kept inside the test home, so nothing from the user's own
    // session leaks into the child processes.
    extra_env_["XDG_RUNTIME_DIR"] = home_.Join("run");
  }
  std::string credentials() const { return home_.Join("cfg/credentials.json"); }
  std::string hostsFile() const { return home_.Join("cfg/hosts.yml"); }
};

TEST_P(Auth, LoginWithTokenStatusTokenAndLogout) {
  std::string pat = p_.IssueToken("alice");
  // The token is wrapped in a blank line and spaces; the later checks that the file holds it and
  // that auth token prints exactly pat plus a newline show that the login trims the input.
  auto in = Tav({"auth", "login", "--with-token"}, "\n  " + pat + "  \n");
  ASSERT_EQ(in.exit_code, 0) << in.err;
  EXPECT_THAT(in.err, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
  // Login reports only on stderr and leaves stdout empty for scripts.
  EXPECT_EQ(in.out, "");
  EXPECT_THAT(testutil::ReadFile(credentials()), HasSubstr(pat));
  EXPECT_THAT(testutil::ReadFile(hostsFile()), HasSubstr("user: alice"));
  EXPECT_THAT(testutil::ReadFile(home_.Join("cfg/config.yml")), HasSubstr("current_host: " + p_.HostPort()));

  auto status = Tav({"auth", "status", "--output", "json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  auto j = nlohmann::json::parse(status.out);
  EXPECT_EQ(j["host"], p_.HostPort());
  // Logged in under the host itself, the profile name equals the host and port.
  EXPECT_EQ(j["profile"], p_.HostPort());
  EXPECT_EQ(j["username"], "alice");
  EXPECT_EQ(j["credential"], "access-token");
  EXPECT_EQ(j["source"], "file");
  EXPECT_EQ(j["sourceDetail"], credentials());
  EXPECT_TRUE(j["scopes"].is_array());
  EXPECT_TRUE(j["expiresAt"].is_null());
  // Status shows where the token comes from but never the token itself.
  EXPECT_THAT(status.out, Not(HasSubstr(pat)));

  auto table = Tav({"auth", "status"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("User\talice\n"));
  EXPECT_THAT(table.out, HasSubstr("Expires\tnever (the server reported no expiry)\n"));

  auto token = Tav({"auth", "token"});
  ASSERT_EQ(token.exit_code, 0) << token.err;
  EXPECT_EQ(token.out, pat + "\n");
  // With stdout a pipe there is no warning; the same command on a pseudo-terminal below must warn
  // before printing.
  EXPECT_THAT(token.err, Not(HasSubstr("warning: printing")));
  auto shown = TavPty({"auth", "token"});
  EXPECT_EQ(shown.exit_code, 0) << shown.output;
  EXPECT_THAT(shown.output, HasSubstr("warning: printing the token of " + p_.HostPort() +
                                      " (from the stored credential of " + p_.HostPort() + ") to your terminal."));
  // The terminal's output processing turns the token's trailing newline into CR LF.
  EXPECT_THAT(shown.output, HasSubstr(pat + "\r\n"));

  auto out = Tav({"auth", "logout"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_THAT(out.err, HasSubstr("Removed the stored credential of " + p_.HostPort() + " from the plain file"));
  // An access token, unlike a password login, has nothing to end on the server, and logout says
  // so.
  EXPECT_THAT(out.err, HasSubstr("An access token has no server session"));
  EXPECT_THAT(testutil::ReadFile(credentials()), Not(HasSubstr(pat)));
  EXPECT_THAT(testutil::ReadFile(hostsFile()), Not(HasSubstr("user:")));

  // A second logout still succeeds with exit code 0; only the message changes.
  auto again = Tav({"auth", "logout"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_THAT(again.err, HasSubstr("Not logged in to " + p_.HostPort() + "; there is no stored credential to remove."));
  auto gone = Tav({"auth", "status"});
  // Exit code 4 marks "not logged in", as auth token uses further down.
  EXPECT_EQ(gone.exit_code, 4);
  EXPECT_THAT(gone.err, HasSubstr("not logged in to " + p_.HostPort()));
}

// Counts overlapping matches because the search resumes one past each hit: "aaa" with needle "aa"
// gives 2. The tests count "warning: ", which cannot overlap itself.
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Without a keyring every command warns once, however many times it reads or
// writes the store, and never says a credential is kept where none is.
TEST_P(Auth, WithoutAKeyringEachCommandWarnsOnce) {
  // Before any login, status fails with 4 yet still warns once, in the conditional form, and
  // creating no file.
  auto fresh = Tav({"auth", "status"});
  EXPECT_EQ(fresh.exit_code, 4) << fresh.err;
  EXPECT_EQ(occurrences(fresh.err, "warning: "), 1) << fresh.err;
  EXPECT_THAT(fresh.err, Not(HasSubstr("is kept in the plain file")));
  EXPECT_THAT(fresh.err, HasSubstr("one stored now would be kept in the plain file " + credentials()));
  EXPECT_FALSE(exists(credentials()));

  std::string pat = p_.IssueToken("alice");
  struct Step {
    std::vector<std::string> args;
    std::string input;
    std::string warning;  // the one warning the command prints
  };
  // The steps run in order and build on each other: login writes the file, the two status forms
  // read it, and logout removes the entry, so each later warning is about a credential saved
  // earlier.
  const Step steps[] = {
      // Where nothing was looked up first, the store's own warning: the
      // credential is now in the file.
      {{"auth", "login", "--with-token"}, pat + "\n", "kept in the plain file " + credentials()},
      {{"auth", "status"}, "", "because it was saved while the keyring was unusable"},
      {{"auth", "status", "--output", "json"}, "", "because it was saved while the keyring was unusable"},
      {{"auth", "logout"}, "", "because it was saved while the keyring was unusable"},
  };
  for (const Step& s : steps) {
    auto r = Tav(s.args, s.input);
    // A label for failure messages: the verb plus the first flag, e.g. "status --output".
    std::string name = s.args[1] + (s.args.size() > 2 ? " " + s.args[2] : "");
    EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.err;
    EXPECT_EQ(occurrences(r.err, "warning: "), 1) << name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(s.warning)) << name;
  }
  // After the final logout the file may remain, but the token is no longer in it.
  EXPECT_THAT(testutil::ReadFile(credentials()), Not(HasSubstr(pat)));
}

// The structured forms keep the offset of the server's expiry; the table
// shows it in UTC.
TEST_P(Auth, StatusKeepsTheOffsetOfTheExpiryOutsideTheTable) {
  // Setting token_ makes the commands sign with that token without a stored login, as the
  // environment-token test below shows through its source.
  token_ = p_.IssueToken("alice");
  struct Case {
    std::string server, json, table;
  };
  // Each case is the server's value, what JSON, jq and YAML print, and what the table prints. E.g.
  // 10:00:00.500-05:30 is 15:30:00 in UTC; the structured form keeps the offset and trims the
  // fraction to .5, while the table drops the fraction.
  const Case cases[] = {
      {"2027-01-31T10:00:00+01:00", "2027-01-31T10:00:00+01:00", "2027-01-31T09:00:00Z"},
      {"2027-01-31T10:00:00.500-05:30", "2027-01-31T10:00:00.5-05:30", "2027-01-31T15:30:00Z"},
      {"2027-01-31T10:00:00Z", "2027-01-31T10:00:00Z", "2027-01-31T10:00:00Z"},
  };
  // The route handler runs on the server's thread while the test rewrites the answer between runs;
  // the mutex guards the text, and the shared_ptr keeps it alive for as long as the route holds
  // the lambda.
  struct Answer {
    std::mutex mu;
    std::string text;
  };
  auto answer = std::make_shared<Answer>();
  // The token check endpoint answers with whatever JSON the current case put in answer->text.
  p_.AddRoute({panel::Editions::kBoth, "GET", "/api/profile/access-tokens/current", panel::Access::kSigned, "",
               [answer](panel::Exchange& x) {
                 std::lock_guard<std::mutex> lock(answer->mu);
                 x.Text(200, answer->text, "application/json");
               }});
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(answer->mu);
      answer->text = nlohmann::json{
          {"username", "alice"},
          {"name", "ci"},
          {"scopes", nlohmann::json::array({"repo:read"})},
          {"expirationDate",
           c.server}}.dump();
    }
    auto j = Tav({"auth", "status", "--output", "json"});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    EXPECT_EQ(nlohmann::json::parse(j.out)["expiresAt"], c.json) << c.server;
    // --jq prints a string result raw, without JSON quotes, so the line is the bare timestamp.
    auto jq = Tav({"auth", "status", "--jq", ".expiresAt"});
    EXPECT_EQ(jq.out, c.json + "\n") << c.server << jq.err;
    auto yaml = Tav({"auth", "status", "--output", "yaml"});
    EXPECT_THAT(yaml.out, HasSubstr(c.json)) << c.server << yaml.err;
    auto table = Tav({"auth", "status"});
    EXPECT_THAT(table.out, HasSubstr("Expires\t" + c.table + "\n")) << c.server << table.err;
  }
}

TEST_P(Auth, UnderTheEnvironmentTokenLoginAndLogoutRefuseAndChangeNothing) {
  std::string stored = p_.IssueToken("alice");
  // A credential is stored first, so the refusals below can be checked against a file that has a
  // token in it.
  ASSERT_EQ(Tav({"auth", "login", "--with-token"}, stored).exit_code, 0);
  std::string before = testutil::ReadFile(credentials());
  token_ = p_.IssueToken("alice");
  for (const auto& [verb, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"log in to", {"auth", "login", "--with-token"}}, {"log out of", {"auth", "logout"}}}) {
    // The piped token is never read; the command refuses before it reaches stdin.
    auto r = Tav(args, "other-token-123\n");
    EXPECT_EQ(r.exit_code, 2) << verb;
    // The verb phrase appears twice in the message, which is why the loop pairs each phrase with
    // its arguments.
    EXPECT_EQ(r.err, "Error: cannot " + verb + " " + p_.HostPort() +
                         ": TAVRIN_TOKEN is set, so tav signs every request with that token and its credential is "
                         "read-only here; unset TAVRIN_TOKEN to " +
                         verb + " with a stored credential\n");
  }
  // The file must match byte for byte, so neither refusal rewrote it.
  EXPECT_EQ(testutil::ReadFile(credentials()), before);
  auto status = Tav({"auth", "status", "--output", "json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  auto j = nlohmann::json::parse(status.out);
  EXPECT_EQ(j["source"], "environment");
  EXPECT_EQ(j["sourceDetail"], "TAVRIN_TOKEN");
  // A token from the environment belongs to no profile, so the profile field is empty.
  EXPECT_EQ(j["profile"], "");
  EXPECT_TRUE(j["scopes"].is_array());
}

TEST_P(Auth, AFallbackCredentialIsShownButNotLoggedOutHere) {
  std::string pat = p_.IssueToken("alice");
  ASSERT_EQ(Tav({"auth", "login", "--with-token"}, pat).exit_code, 0);
  // Another name of the same server: the current profile's credential is used.
  std::string other = "localhost:" + p_.HostPort().substr(p_.HostPort().rfind(':') + 1);
  // The argv is built by hand rather than with Tav so that --hostname names the other host, while
  // the edition and URLs still point at the panel.
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {testutil::TavPath(),
                                     "--hostname",
                                     other,
                                     "--type",
                                     std::string(panel::EditionName(GetParam())),
                                     "--api-url",
                                     p_.BaseURL(),
                                     "--registry-url",
                                     p_.BaseURL()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run({.argv = argv, .env = Env()});
  };
  auto status = run({"auth", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out,
              HasSubstr("Credential profile\t" + p_.HostPort() + " (the default profile of the same server)\n"));
  auto out = run({"auth", "logout"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_THAT(out.err,
              HasSubstr("Not logged in to " + other + "; the credential in use is stored under " + p_.HostPort() +
                        " (run tav auth logout --hostname " + p_.HostPort() + " to remove it)."));
  // The fallback credential is left untouched by the refused logout.
  EXPECT_THAT(testutil::ReadFile(credentials()), HasSubstr(pat));
}

TEST_P(Auth, BareAuthLogsInOrShowsTheStatus) {
  // No terminal is attached, so bare auth falls back to the paste flow, finds prompting impossible
  // and ends with exit code 2 after explaining each choice.
  auto none = Tav({"auth", "--web-url", p_.BaseURL()});
  EXPECT_EQ(none.exit_code, 2) << none.err;
  EXPECT_THAT(none.err, HasSubstr("The browser callback sign-in is not available (there is no terminal to sign in "
                                  "from, or --no-input was given), so tav uses the paste flow.\n"));
  EXPECT_THAT(none.err,
              HasSubstr("Not logged in to " + p_.HostPort() + ", so tav starts a login.\nProfile: " + p_.HostPort() +
                        " (" + std::string(panel::EditionName(GetParam())) + ", API " + p_.BaseURL() + ")\n"));
  EXPECT_THAT(none.err, HasSubstr("the access token is required but prompting is disabled"));
  ASSERT_EQ(Tav({"auth", "login", "--with-token"}, p_.IssueToken("alice")).exit_code, 0);
  // Once a credential is stored, bare auth shows the status table instead.
  auto some = Tav({"auth"});
  EXPECT_EQ(some.exit_code, 0) << some.err;
  EXPECT_THAT(some.out, HasSubstr("User\talice\n"));
}

TEST_P(Auth, BadTokensOnStdinStoreNothing) {
  struct Case {
    std::string name, input, error;
    int exit_code;
  };
  // 65537 bytes is one byte over the 65536-byte limit. The first three cases fail locally with 2;
  // only the unknown token reaches the server and fails with 4.
  const Case cases[] = {
      {"empty", "", "stdin is empty; pipe the access token to --with-token", 2},
      {"blank lines", "\n  \n\t\n", "stdin is empty; pipe the access token to --with-token", 2},
      {"64 KiB and one", std::string(65537, 'a'), "the token on stdin is larger than 65536 bytes; pipe only the token",
       2},
      {"unknown token", "tvu-not-a-token-0000\n", "the server did not accept the access token", 4},
  };
  for (const auto& c : cases) {
    auto r = Tav({"auth", "login", "--with-token"}, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << c.name;
    // The profile line is printed before input is judged, so every failure shows which profile it
    // applied to.
    EXPECT_THAT(r.err, HasSubstr("Profile: " + p_.HostPort())) << c.name;
    // The file may exist from the warning path, so the check only requires that no token text was
    // written to it.
    EXPECT_FALSE(exists(credentials()) && testutil::ReadFile(credentials()).find("token") != std::string::npos)
        << c.name;
    EXPECT_FALSE(exists(hostsFile()) && testutil::ReadFile(hostsFile()).find("user:") != std::string::npos) << c.name;
  }
}

// Whether the process catches sig (its handler is in place).
bool Catches(pid_t pid, int sig) {
  // SigCgt in /proc/<pid>/status is a hex mask of the caught signals, where signal n is bit n-1:
  // SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000. A process that is gone, or a missing line,
  // yields false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 is a prefix test; stoull skips the whitespace after the colon.
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// Whether the main thread of pid waits in poll(2).
bool Polls(pid_t pid) {
  // The first field of /proc/<pid>/syscall is the number of the system call the main thread is
  // blocked in. SYS_poll is only compared where the platform defines it, since some architectures
  // have only ppoll.
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  syscall >> nr;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

// An interrupt or terminate signal while --with-token waits on a pipe that
// has sent nothing ends the login as an interruption, not as empty input;
// also when the pipe's writer ends with it, as Ctrl-C ends a whole pipeline.
// Nothing but the read waits: the version check is remembered from a moment
// ago and the keyring is not tried, so the signal lands in the read.
TEST_P(Auth, AnInterruptWhileTheTokenIsReadIsNoEmptyInput) {
  struct Case {
    std::string name;
    int sig;
    bool writer_ends;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGINT, the writer ends too", SIGINT, true},
  };
  // The current UTC time, e.g. 2027-01-31T10:00:00Z, becomes checked_at, so the stored version
  // check counts as fresh and tav does not ask /api/info.
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  ASSERT_TRUE(gmtime_r(&t, &utc));
  ASSERT_GT(std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &utc), 0u);
  home_.Write("cfg/hosts.yml", "\"" + p_.HostPort() + "\":\n  server:\n    release: 26.11.0\n    api_url: " +
                                   p_.BaseURL() + "\n    checked_at: " + now + "\n");
  for (const auto& c : cases) {
    int in[2];
    // O_CLOEXEC keeps the write end out of tav, so closing in[1] here is the only way the reader
    // can see end of file.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    std::map<std::string, std::string> env = Env();
    // With inherit_env false the child sees only env, so PATH is passed on to let it find
    // programs.
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    testutil::Background tav;
    // --insecure-storage keeps the keyring out of the login, so the read of stdin is the only
    // wait.
    ASSERT_EQ(tav.Start({.argv = Argv({"--insecure-storage", "auth", "login", "--with-token"}),
                         .env = env,
                         .inherit_env = false,
                         .log = home_.Join("login.log"),
                         .stdin_fd = in[0]}),
              "")
        << c.name;
    close(in[0]);
    // The signal is sent only once the handler is installed and the main thread is blocked in
    // poll; an earlier signal could kill the process or land before the read.
    EXPECT_EQ(tav.WaitUntil([&] { return Catches(tav.Pid(), c.sig) && Polls(tav.Pid()); }, "the read waiting"), "")
        << c.name;
    tav.Signal(c.sig);
    // When the writer ends with the signal, EOF arrives together with the interrupt, as in a
    // pipeline hit by Ctrl-C. Otherwise the write end stays open until tav has exited, so an EOF
    // cannot be what ended the read.
    if (c.writer_ends) close(in[1]);
    testutil::BackgroundExit exit = tav.Wait();
    if (!c.writer_ends) close(in[1]);
    // A zero signal means tav exited on its own, with 1, instead of being killed.
    EXPECT_EQ(exit.signal, 0) << c.name;
    EXPECT_EQ(exit.code, 1) << c.name << ": " << tav.Log();
    EXPECT_THAT(tav.Log(), HasSubstr("Error: reading the token from stdin: context canceled\n")) << c.name;
    EXPECT_THAT(tav.Log(), Not(HasSubstr("stdin is empty"))) << c.name;
    EXPECT_FALSE(exists(credentials()) && testutil::ReadFile(credentials()).find("token") != std::string::npos)
        << c.name;
  }
  // No request for the version info reached the panel, which confirms that the cached check was
  // used.
  for (const auto& r : p_.Requests()) EXPECT_NE(r.Path, "/api/info");
}

// An interrupt while the server is asked, with the token already waiting on
// stdin, says where it landed: in a check before the token is read (the
// version check of Tavrin OS, which goes on without its answer) it is the
// interrupt alone, as any command says it there; in the check of the token,
// it is that check's failure, in the words of the edition's client. Never a
// read of stdin, and nothing is stored.
TEST_P(Auth, AnInterruptWhileTheServerIsAskedIsNoReadOfStdin) {
  struct Case {
    std::string name, held;
    std::string os, cloud;  // the message on each edition ($URL: the host's URL); empty: not asked there
  };
  const std::string check = "/api/profile/access-tokens/current";
  const Case cases[] = {
      {"the version check", "/api/info", "context canceled", ""},
      {"the token check", check,
       "the access token could not be checked: GET " + check + ": Get \"$URL" + check + "\": context canceled",
       "the access token could not be checked: Get \"$URL" + check + "\": context canceled"},
  };
  for (const auto& c : cases) {
    // An empty message for the current edition means that edition never makes this request, so the
    // case is skipped.
    std::string want = Cloud() ? c.cloud : c.os;
    if (want.empty()) continue;
    // A fresh server per case answers the version info, and stalls on the held path so tav is left
    // waiting there.
    httptest::Server host;
    host.On("/api/info", httptest::Reply::Text(R"({"build":{"release":"26.11.0","commit":"abc"}})"));
    host.On(c.held, httptest::Reply::Stall(httptest::Reply::Of(500)));
    // $URL is replaced by this server's URL, which appears in the edition's error text.
    if (auto at = want.find("$URL"); at != std::string::npos) want.replace(at, 4, host.URL());
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    // The token is written and the write end closed before tav starts, so stdin already holds data
    // and EOF; an error about stdin could then only come from a wrong path, not from waiting.
    ASSERT_EQ(write(in[1], "tok-waiting\n", 12), 12);
    close(in[1]);
    std::map<std::string, std::string> env = Env();
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    testutil::Background tav;
    ASSERT_EQ(tav.Start({.argv = {testutil::TavPath(), "--hostname", "127.0.0.1:" + std::to_string(host.Port()),
                                  "--type", std::string(panel::EditionName(GetParam())), "--api-url", host.URL(),
                                  "--registry-url", host.URL(), "auth", "login", "--with-token"},
                         .env = env,
                         .inherit_env = false,
                         .log = home_.Join("login.log"),
                         .stdin_fd = in[0]}),
              "")
        << c.name;
    close(in[0]);
    // Once one request is held, tav is known to be inside the server call.
    ASSERT_TRUE(host.WaitStalled(1, std::chrono::seconds(30))) << c.name << ": " << tav.Log();
    EXPECT_EQ(tav.WaitUntil([&] { return Catches(tav.Pid(), SIGINT); }, "the signal caught"), "") << c.name;
    tav.Signal(SIGINT);
    testutil::BackgroundExit exit = tav.Wait();
    // The stalled request is let go only after tav has exited, so it cannot answer before the
    // interrupt.
    host.Release();
    EXPECT_EQ(exit.signal, 0) << c.name;
    EXPECT_EQ(exit.code, 1) << c.name << ": " << tav.Log();
    const std::string log = tav.Log();
    // The error must be the last line of the log and name only the interrupted check.
    EXPECT_TRUE(log.ends_with("\nError: " + want + "\n")) << c.name << ": " << log;
    EXPECT_THAT(log, Not(HasSubstr("stdin"))) << c.name;
    // The last request being the held one shows tav did not go on to another call after the
    // interrupt.
    EXPECT_EQ(host.Requests().back().Path(), c.held) << c.name;
    EXPECT_FALSE(exists(credentials()) && testutil::ReadFile(credentials()).find("tok-waiting") != std::string::npos)
        << c.name;
  }
}

// A host without a scheme is taken for https; the test panel answers plain
// HTTP. The token was never checked, and the message says so and why.
TEST_P(Auth, ATokenCheckThatMetPlainHTTPBlamesTheConnection) {
  // TavBare gives a bare host:port, which tav treats as https, while the panel answers plain HTTP.
  auto r = TavBare({"auth", "login", "--with-token", "--hostname", p_.HostPort()}, p_.IssueToken("alice") + "\n");
  // Exit code 1, not the 4 of a rejected token: the server was never asked about the token.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: the access token could not be checked: "));
  EXPECT_THAT(r.err, HasSubstr("; TLS: the port answers plain HTTP, not TLS; use the right port or an http:// URL "
                               "(the token would then travel unencrypted)\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("did not accept")));
  EXPECT_FALSE(exists(credentials()) && testutil::ReadFile(credentials()).find("token") != std::string::npos);
}

TEST_P(Auth, TokenTakesNoOutputFormat) {
  // Both output flags are rejected with usage code 2 before login state is even looked at, since
  // no credential exists here.
  for (const auto& flag : std::vector<std::vector<std::string>>{{"--jq", "."}, {"--output", "json"}}) {
    std::vector<std::string> args = {"auth", "token"};
    args.insert(args.end(), flag.begin(), flag.end());
    auto r = Tav(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.out + r.err, HasSubstr("tav auth token prints the raw token and takes no --output or --jq"));
  }
  auto none = Tav({"auth", "token"});
  // Without a format flag the command gets as far as the missing credential and fails with 4.
  EXPECT_EQ(none.exit_code, 4);
  EXPECT_THAT(none.err, HasSubstr("not logged in to " + p_.HostPort() + ": there is no token to print"));
}

TEST_P(Auth, ArrowKeysChooseTheTokenAndItIsTypedHidden) {
  std::string pat = p_.IssueToken("alice");
  // A terminal type is set so the arrow-key menu can be drawn on the pseudo-terminal.
  extra_env_["TERM"] = "xterm";
  // Each step waits for its text and then types: Down arrow moves to the second option, Enter
  // picks it, and the token is typed at the hidden prompt.
  auto r = testutil::RunInPty({.argv = Argv({"auth", "login", "--web-url", p_.BaseURL()}),
                               .env = Env(),
                               .cols = 100,
                               .steps = {{"Use the arrow keys and Enter, or press a number.", "\x1b[B"},
                                         {"> 2. Enter an access token", "\r"},
                                         {"Access token: ", pat + "\r"}},
                               .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("How would you like to sign in to " + p_.HostPort() + "? Enter an access token"));
  EXPECT_THAT(r.output, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
  EXPECT_THAT(r.output, Not(HasSubstr(pat)));  // neither echoed nor printed
  EXPECT_THAT(r.output, Not(HasSubstr("Opening your browser")));
  EXPECT_THAT(testutil::ReadFile(credentials()), HasSubstr(pat));
}

TEST_P(Auth, NoBrowserAsksForTheTokenAtOnce) {
  std::string pat = p_.IssueToken("alice");
  auto r = TavPty({"auth", "login", "--no-browser", "--web-url", p_.BaseURL()}, {{"Access token: ", pat + "\n"}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // --no-browser skips both the method menu and the explanation of a missing browser sign-in.
  EXPECT_THAT(r.output, Not(HasSubstr("How would you like")));
  EXPECT_THAT(r.output, Not(HasSubstr("not available")));
  EXPECT_THAT(r.output, Not(HasSubstr(pat)));
  EXPECT_THAT(r.output, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
}

TEST_P(Auth, PasswordIsReadWithoutEchoAndCtrlCCancels) {
  // Only the cloud edition reaches the password flow; a Tavrin OS profile has a web URL, so it is
  // skipped there.
  if (!Cloud()) GTEST_SKIP() << "a Tavrin OS profile has a web URL; the password flow runs where there is none";
  auto ok = TavPty({"auth", "login"}, {{"Username: ", "alice\n"}, {"Password: ", "pw-secret-1\n"}});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_THAT(ok.output, HasSubstr("The browser callback sign-in is not available (the profile has no web URL), so "
                                   "tav uses the password flow."));
  EXPECT_THAT(ok.output, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
  EXPECT_THAT(ok.output, Not(HasSubstr("pw-secret-1")));
  // A password login stores a refresh token, which gives logout a server session to end.
  EXPECT_THAT(testutil::ReadFile(credentials()), HasSubstr("refreshToken"));

  auto ended = TavPty({"auth", "logout"});
  EXPECT_EQ(ended.exit_code, 0) << ended.output;
  EXPECT_THAT(ended.output, HasSubstr("The login session was ended on the server."));

  // The server cannot end the session: the local credential goes all the same.
  ASSERT_EQ(TavPty({"auth", "login"}, {{"Username: ", "alice\n"}, {"Password: ", "pw-secret-1\n"}}).exit_code, 0);
  // The next logout request alone gets 403; logout must still delete locally and exit 0 with a
  // warning.
  p_.Inject(panel::Fault::Status(403).On("POST", "/api/auth/logout").Times(1));
  auto refused = Tav({"auth", "logout"});
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("warning: the session could not be ended on the server ("));
  EXPECT_THAT(refused.err, HasSubstr("); the local credential is gone.\n"));
  EXPECT_THAT(testutil::ReadFile(credentials()), Not(HasSubstr("refreshToken")));

  // Ctrl-C at the hidden password prompt cancels with exit 1, before any profile line is printed.
  auto ctrl_c = TavPty({"auth", "login"}, {{"Username: ", "alice\n"}, {"Password: ", "\x03"}});
  EXPECT_EQ(ctrl_c.exit_code, 1) << ctrl_c.output;
  EXPECT_THAT(ctrl_c.output, HasSubstr("Error: cancelled"));
  EXPECT_THAT(ctrl_c.output, Not(HasSubstr("Profile: ")));
  EXPECT_THAT(testutil::ReadFile(credentials()), Not(HasSubstr("token")));

  // The terminal has its echo back after the interrupt: a shell that
  // outlives tav asks it.
  std::string cmd;
  // The tav command is quoted word by word for the shell script below.
  for (const auto& a : Argv({"auth", "login"})) cmd += "'" + a + "' ";
  // The shell ignores SIGINT so it outlives tav's interrupt, then prints tav's exit code and
  // splits stty -a into one word per line. grep -x '-*echo' matches either "echo" or "-echo", and
  // only "echo" means echo is back on.
  auto shell = testutil::RunInPty(
      {.argv = {"/bin/sh", "-c",
                "trap 'true' INT; " + cmd + "; echo \"rc=$?\"; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-*echo'"},
       .env = Env(),
       .cols = 200,
       .steps = {{"Username: ", "alice\n"}, {"Password: ", "\x03"}},
       .timeout = std::chrono::seconds(30)});
  EXPECT_THAT(shell.output, HasSubstr("rc=1"));
  EXPECT_THAT(shell.output, HasSubstr("\r\necho\r\n")) << shell.output;
}

TEST_P(Auth, CtrlCAtAConfirmationSendsNothing) {
  token_ = p_.IssueToken("alice");
  p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "NPM"});
  // Ctrl-C answers the confirmation; then "y" is typed after "cancelled" appears, and that answer
  // must reach no prompt.
  auto r = testutil::RunInPty({.argv = Argv({"repo", "delete", "libs"}),
                               .env = Env(),
                               .cols = 200,
                               .steps = {{"[y/N]: ", "\x03"}, {"cancelled", "y\n"}},
                               .timeout = std::chrono::seconds(30)});
  // A timeout would mean the command still waited for input after the Ctrl-C.
  EXPECT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("cancelled"));
  // Each request the panel saw is checked, so a delete sent at any point fails the test.
  for (const auto& req : p_.Requests()) EXPECT_NE(req.Method, "DELETE") << req.Target;
}

TEST_P(Auth, ParallelLogoutsKeepTheCredentialsFileWhole) {
  // 21 profiles of 21 hosts with a stored token each; 20 log out at once.
  const int n = 21;
  std::vector<std::string> hosts;
  // Hosts h0.example through h20.example.
  for (int i = 0; i < n; ++i) hosts.push_back(base::Sprintf("h%d.example", i));
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    // Builds {"h0.example":"tok-0-abcdefgh",...}, with a comma before every entry but the first.
    text += base::Sprintf("%s\"%s\":\"tok-%d-abcdefgh\"", i ? "," : "", hosts[i], i);
  }
  text += "}";
  // The assertion expects no error from MakeDirs; the credentials file goes into this directory.
  ASSERT_FALSE(platform::MakeDirs(home_.Join("cfg"), 0700));
  {
    // The stream is closed at the end of this scope, so the contents are flushed before chmod and
    // before any tav runs.
    std::ofstream f(credentials());
    f << text;
  }
  ASSERT_EQ(chmod(credentials().c_str(), 0600), 0);
  // Pre-sized so that each thread writes only its own element and the vector never reallocates.
  std::vector<testutil::RunResult> results(n - 1);
  std::vector<std::thread> runs;
  for (int i = 0; i < n - 1; ++i) {
    // i is captured by value; the shared references stay valid because every thread is joined
    // below.
    runs.emplace_back([&, i] {
      results[i] = testutil::Run({.argv = {testutil::TavPath(), "--hostname", hosts[i], "--type", "os",
                                           "--insecure-storage", "auth", "logout"},
                                  .env = Env()});
    });
  }
  for (auto& t : runs) t.join();
  for (int i = 0; i < n - 1; ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << hosts[i] << ": " << results[i].err;
    EXPECT_THAT(results[i].err, HasSubstr("Removed the stored credential of " + hosts[i])) << results[i].err;
  }
  // Only h20.example, which never logged out, may remain. An update lost between the concurrent
  // rewrites would leave an extra entry, and a torn write would make the parse fail.
  auto left = nlohmann::json::parse(testutil::ReadFile(credentials()));
  EXPECT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[hosts[n - 1]], base::Sprintf("tok-%d-abcdefgh", n - 1));
}

// Every test runs once per edition, named by EditionName.
INSTANTIATE_TEST_SUITE_P(Editions, Auth, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e

namespace tav::e2e {
namespace {

// Starts nothing in SetUp; the test first checks the keyring programs and only then starts the
// panel.
class AuthKeyring : public PanelTest {};

TEST_P(AuthKeyring, LoginStoresInTheKeyringAndLogoutRemovesIt) {
  // The scenario needs a private session bus, a keyring daemon, lookups with secret-tool and
  // timeouts on them.
  for (const char* program : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool", "timeout"}) {
    ASSERT_NE(testutil::InstalledProgram(program), "") << program << " is missing; run scripts/install-deps.sh --test";
  }
  Start();
  p_.AddAccount({.Username = "alice"});
  std::string pat = p_.IssueToken("alice");
  std::string run = home_.Join("run");
  ASSERT_FALSE(platform::MakeDirs(run, 0700));
  {
    // The token goes into a file read through $LAB in the scenario, so it never appears on a
    // command line.
    std::ofstream f(home_.Join("token"));
    f << pat << "\n";
  }
  std::string tav;
  for (const auto& a : Argv({})) tav += "'" + a + "' ";
  {
    std::ofstream s(home_.Join("scenario.sh"));
    // The script prints one marker per check: the keyring lookup, a token in the plain file
    // (printed only if one is found), the source reported by status, the logout message and the
    // exit status of a lookup after logout.
    s << kStartKeyring << tav << "auth login --with-token < \"$LAB/token\" || echo login:failed\n"
      << "got=$(timeout 20 secret-tool lookup service tavrin account '" << p_.HostPort() << "')\n"
      << "case \"$got\" in *'" << pat << "'*) echo lookup:found;; *) echo lookup:missing;; esac\n"
      << "[ -e \"$LAB/cfg/credentials.json\" ] && grep -q tvu \"$LAB/cfg/credentials.json\" && echo file:token\n"
      << tav << "auth status --output json | grep -o '\"source\":\"[a-z]*\"'\n"
      << tav << "auth logout 2>&1 | grep -o 'from the OS keyring'\n"
      << "timeout 20 secret-tool lookup service tavrin account '" << p_.HostPort() << "' >/dev/null\n"
      << "echo \"lookup after logout: $?\"\n"
         "kill $GKD; wait $GKD 2>/dev/null\n";
  }
  auto r = RunKeyringScenario(Env(), run, home_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // "file:token" is absent from the expected output, so the plain file held no token, and status 1
  // from the final lookup means the keyring entry is gone.
  EXPECT_EQ(r.out, "lookup:found\n\"source\":\"keyring\"\nfrom the OS keyring\nlookup after logout: 1\n") << r.err;
  // The token must not show up in anything the scenario printed.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(pat)));
}

INSTANTIATE_TEST_SUITE_P(Editions, AuthKeyring, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
