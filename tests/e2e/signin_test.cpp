// The browser sign-in with a stand-in browser on PATH: it records what it
// was started with and posts the sign-in back as the panel's page would,
// and, as root, first lets another user try the same with the state it
// could read from the opener's command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e/fixture.h"
#include "platform/files.h"
#include "testutil/tempdir.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The value after "<key> " on the log's first line that starts so.
std::string logged(const std::string& log, const std::string& key) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

class SignIn : public PanelTest {
 protected:
  void SetUp() override {
    Start();
    p_.AddAccount({.Username = "alice"});
    extra_env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home_.Join("no-bus");
    log_ = home_.Join("browser.log");
  }

  // Puts the stand-in browser on PATH. It logs its arguments, takes the
  // state and the callback address from the page address it was given,
  // runs before, then posts the state and token to the callback with curl,
  // logs the status as "posted <code>" and runs after.
  void Browser(const std::string& token, const std::string& before = {}, const std::string& after = {}) {
    std::string bin = home_.Join("bin");
    ASSERT_FALSE(platform::MakeDirs(bin, 0755));
    std::ofstream s(bin + "/xdg-open");
    s << "#!/bin/bash\n"
         "log='"
      << log_
      << "'\n"
         "echo \"argc $#\" >> \"$log\"\n"
         "echo \"url $1\" >> \"$log\"\n"
         "q=\"${1#*\\?}\"\n"
         "state=$(printf '%s' \"$q\" | tr '&' '\\n' | sed -n 's/^state=//p')\n"
         "redir=$(printf '%s' \"$q\" | tr '&' '\\n' | sed -n 's/^redirect_uri=//p' | sed 's/%/\\\\x/g')\n"
         "redir=$(printf '%b' \"$redir\")\n"
      << before << "code=$(printf 'state=%s&token=%s' \"$state\" '" << token
      << "' | curl -q -s -o /dev/null -w '%{http_code}' --data @- \"$redir\")\n"
         "echo \"posted $code\" >> \"$log\"\n"
      << after;
    s.close();
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    extra_env_["PATH"] = bin + ":/usr/local/bin:/usr/bin:/bin";
  }

  testutil::PtyRunResult Login() {
    return testutil::RunInPty({.argv = Argv({"auth", "login", "--web-url", p_.BaseURL()}),
                               .env = Env(),
                               .cols = 200,
                               .steps = {{"Choose 1 or 2 [1]: ", "\n"}},
                               .timeout = std::chrono::seconds(30)});
  }

  std::string log_;
};

// The opener gets the page address itself, not a local file: a browser
// confined as a snap could not read one.
TEST_P(SignIn, TheOpenerGetsThePageAddress) {
  std::string pat = p_.IssueToken("alice");
  Browser(pat);
  auto r = Login();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("How would you like to sign in to " + p_.HostPort() + "?"));
  EXPECT_THAT(r.output, HasSubstr("Opening your browser to authorize tav."));
  EXPECT_THAT(r.output, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
  EXPECT_THAT(r.output, Not(HasSubstr(pat)));

  std::string seen = testutil::ReadFile(log_);
  EXPECT_EQ(logged(seen, "argc"), "1") << seen;
  std::string url = logged(seen, "url");
  EXPECT_EQ(url.rfind(p_.BaseURL() + "/cli/auth?name=tav", 0), 0u) << url;
  EXPECT_THAT(url, HasSubstr("&scopes=repo%3Aread,repo%3Awrite,repo%3Amanage&state="));
  EXPECT_THAT(url, HasSubstr("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_THAT(seen, HasSubstr("posted 200"));
  EXPECT_THAT(testutil::ReadFile(home_.Join("cfg/credentials.json")), HasSubstr(pat));
}

// Another local user who reads the state from the opener's command line and
// posts first has the connection reset before anything of it is read, and
// the sign-in still waits for its own user.
TEST_P(SignIn, AnotherUsersCallbackIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to post the callback as another user (nobody)";
  std::string pat = p_.IssueToken("alice");
  std::string other = home_.Join("other.html");
  Browser(pat,
          "other=$(printf 'state=%s&token=%s' \"$state\" 'tvu-intruder0000' | setpriv --reuid=nobody "
          "--regid=nogroup --clear-groups curl -q -s -w '%{http_code}' --data @- \"$redir\")\n"
          "echo \"other ${other: -3}\" >> \"$log\"\n"
          "printf '%s' \"$other\" > '" +
              other + "'\n");
  auto r = Login();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
  std::string seen = testutil::ReadFile(log_);
  EXPECT_THAT(seen, HasSubstr("other 000")) << seen;
  EXPECT_EQ(testutil::ReadFile(other), "000");
  EXPECT_THAT(seen, HasSubstr("posted 200")) << seen;
  std::string stored = testutil::ReadFile(home_.Join("cfg/credentials.json"));
  EXPECT_THAT(stored, HasSubstr(pat));
  EXPECT_THAT(stored, Not(HasSubstr("tvu-intruder")));
}

// Another local user who holds idle connections to the listener, each
// opened again when it is cut, gets every one reset at once without having
// sent anything: none of them holds a slot, and the browser's post gets
// through while they are held.
TEST_P(SignIn, AnotherUsersIdleConnectionsHoldNoSlot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold the connections as another user (nobody)";
  std::string pat = p_.IssueToken("alice");
  std::string report = home_.Join("idle.txt");
  // As nobody: 40 connections that never send, each opened again when cut
  // (also when the reset came before its connect returned); "cut 40" once
  // as many were cut, and how they ended when it is stopped (at the latest
  // after a minute).
  const std::string holder =
      "use IO::Socket::INET; use IO::Select; my ($port, $n) = @ARGV; $| = 1;"
      "my %how = (reset => 0, eof => 0, data => 0, failed => 0); my $sel = IO::Select->new; my ($cut, $due) = (0, 0);"
      "sub cut { print qq{cut $n\\n} if ++$cut == $n; $due++ }"
      "sub hold { my $s = IO::Socket::INET->new(PeerAddr => q{127.0.0.1}, PeerPort => $port, Timeout => 5);"
      "  if ($s) { $sel->add($s) } elsif ($!{ECONNRESET}) { $how{reset}++; cut() } else { $how{failed}++ } }"
      "sub report { print join(q{ }, map { qq{$_=$how{$_}} } sort keys %how), qq{\\n}; exit 0 }"
      "$SIG{TERM} = \\&report; hold() for 1 .. $n; my $end = time + 60;"
      "while (time < $end) { while ($due > 0) { $due--; select(undef, undef, undef, 0.01); hold() }"
      "  for my $s ($sel->can_read(0.2)) {"
      "  my $got = sysread($s, my $b, 1);"
      "  $how{defined $got ? ($got ? q{data} : q{eof}) : ($!{ECONNRESET} ? q{reset} : q{failed})}++;"
      "  $sel->remove($s); close $s; cut() } } report();";
  Browser(pat,
          "port=${redir##*:}\n"
          "port=${port%%/*}\n"
          "setpriv --reuid=nobody --regid=nogroup --clear-groups perl -e '" +
              holder + "' \"$port\" 40 > '" + report +
              "' &\n"
              "holder=$!\n"
              "for i in $(seq 400); do grep -q '^cut' '" +
              report + "' && break; sleep 0.05; done\n",
          "kill $holder\nwait $holder\n");
  auto r = Login();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
  std::string seen = testutil::ReadFile(log_);
  EXPECT_THAT(seen, HasSubstr("posted 200")) << seen;
  std::string held = testutil::ReadFile(report);
  EXPECT_THAT(held, HasSubstr("cut 40\n")) << held;
  EXPECT_THAT(held, HasSubstr("data=0 eof=0 ")) << held;
  auto at = held.find("reset=");
  ASSERT_NE(at, std::string::npos) << held;
  EXPECT_GE(std::atoi(held.c_str() + at + 6), 40) << held;
  EXPECT_THAT(testutil::ReadFile(home_.Join("cfg/credentials.json")), HasSubstr(pat));
}

INSTANTIATE_TEST_SUITE_P(Editions, SignIn, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
