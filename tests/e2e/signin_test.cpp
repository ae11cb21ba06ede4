// The browser sign-in with a stand-in browser on PATH: it records what it
// was started with and posts the sign-in back as the panel's page would,
// and, as root, first lets another user try the same with the state it
// could read from the opener's command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/fixture.h"
#include "platform/files.h"
#include "testutil/background.h"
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

// The value of a query parameter of url, with its %XX escapes undone.
std::string queryValue(const std::string& url, const std::string& key) {
  auto at = url.find("&" + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  std::string raw = url.substr(at, url.find('&', at) - at), out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Another user's flood of the listener, run as nobody with the arguments
// port, attempts, seconds, rows and post_at. It first grows the socket
// tables by rows TIME_WAIT rows, within 90 seconds, and says "rows N": each
// a connection to one of 32 listeners of its own, closed on its side first
// (with fewer destinations the kernel would soon reuse the ports of the
// rows). Then it keeps that many non-blocking connection attempts to the
// port in flight: an attempt not connected within 200 ms is replaced, and
// one that connected is opened again as soon as it is cut. It says
// "flooding" once they are out and "post" after post_at seconds, and stops
// after seconds, once the port refuses (the listener is gone: "gone") or on
// SIGTERM, with how its attempts ended.
const char* const kFlooder = R"perl(
use strict; use warnings;
use Socket qw(PF_INET SOCK_STREAM SOL_SOCKET SO_ERROR inet_aton pack_sockaddr_in);
use Errno qw(EINPROGRESS ECONNREFUSED ECONNRESET);
use Fcntl qw(F_GETFL F_SETFL O_NONBLOCK);
use Time::HiRes qw(time);
my ($port, $n, $secs, $rows, $post_at) = @ARGV;
$| = 1;
my $lo = inet_aton('127.0.0.1');
my %how = map { $_ => 0 } qw(attempts connected data eof failed late reset);
my $gone = 0;
sub report { print join(' ', map { "$_=$how{$_}" } sort keys %how), ($gone ? ' gone' : ''), "\n"; exit 0 }
$SIG{TERM} = \&report;
if ($rows > 0) {
  my @to;
  for (1 .. 32) {
    socket(my $l, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
    bind($l, pack_sockaddr_in(0, $lo)) or die "bind: $!";
    listen($l, 1024) or die "listen: $!";
    push @to, [$l, getsockname($l)];
  }
  my ($made, $until) = (0, time + 90);
  while ($made < $rows && time < $until) {
    my ($l, $at) = @{$to[$made % 32]};
    socket(my $c, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
    connect($c, $at) or die "connect: $!";
    close $c;
    accept(my $s, $l) or die "accept: $!";
    close $s;
    $made++;
  }
  print "rows $made\n";
}
my $to = pack_sockaddr_in($port, $lo);
my %open;
sub attempt {
  socket(my $s, PF_INET, SOCK_STREAM, 0) or do { $how{failed}++; return };
  fcntl($s, F_SETFL, fcntl($s, F_GETFL, 0) | O_NONBLOCK);
  $how{attempts}++;
  if (connect($s, $to)) { $how{connected}++; $open{fileno $s} = [$s, time, 1]; return }
  if ($! == EINPROGRESS) { $open{fileno $s} = [$s, time, 0]; return }
  $gone = 1 if $! == ECONNREFUSED;
  $how{failed}++;
  close $s;
}
sub again { my $fd = shift; close $open{$fd}[0]; delete $open{$fd}; attempt() unless $gone }
my $start = time;
my $told = 0;
attempt() for 1 .. $n;
print "flooding\n";
while (!$gone && time < $start + $secs) {
  if (!$told && time >= $start + $post_at) { print "post\n"; $told = 1 }
  my ($r, $w) = ('', '');
  vec($_->[2] ? $r : $w, fileno $_->[0], 1) = 1 for values %open;
  select($r, $w, undef, 0.01);
  my $now = time;
  for my $fd (keys %open) {
    my ($s, $at, $up) = @{$open{$fd}};
    if ($up) {
      next unless vec($r, $fd, 1);
      my $got = sysread($s, my $b, 1);
      $how{defined $got ? ($got ? 'data' : 'eof') : ($! == ECONNRESET ? 'reset' : 'failed')}++;
      again($fd);
    } elsif (vec($w, $fd, 1)) {
      my $err = unpack('i', getsockopt($s, SOL_SOCKET, SO_ERROR));
      if ($err == 0) { $how{connected}++; $open{$fd}[2] = 1; next }
      # Connected and reset before this loop saw it connected.
      if ($err == ECONNRESET) { $how{connected}++; $how{reset}++ }
      elsif ($err == ECONNREFUSED) { $gone = 1 }
      else { $how{failed}++ }
      again($fd);
    } elsif ($now - $at > 0.2) {
      $how{late}++;
      again($fd);
    }
  }
}
report();
)perl";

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

  testutil::PtyRunResult Login(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return testutil::RunInPty({.argv = Argv({"auth", "login", "--web-url", p_.BaseURL()}),
                               .env = Env(),
                               .cols = 200,
                               .steps = {{"Choose 1 or 2 [1]: ", "\n"}},
                               .timeout = timeout});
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

// The panel's address as a browser shows it, with a fragment ("/#/") or a
// query, is taken as the web URL from every source; the sign-in page is the
// panel's /cli/auth with the sign-in's own query alone.
TEST_P(SignIn, AWebURLWithAFragmentOrAQueryOpensThePageWithoutThem) {
  std::string pat = p_.IssueToken("alice");
  Browser(pat);
  enum class From { kFlag, kVariable, kHostsFile, kConfigSet };
  for (const std::string suffix : {"/#/", "/?lang=en"}) {
    for (From from : {From::kFlag, From::kVariable, From::kHostsFile, From::kConfigSet}) {
      const std::string web = p_.BaseURL() + suffix;
      SCOPED_TRACE(web + " from source " + std::to_string(static_cast<int>(from)));
      home_.Write("cfg/hosts.yml", "");
      home_.Write("browser.log", "");
      extra_env_.erase("TAVRIN_WEB_URL");
      std::vector<std::string> args = {"auth", "login"};
      switch (from) {
        case From::kFlag: args.insert(args.end(), {"--web-url", web}); break;
        case From::kVariable: extra_env_["TAVRIN_WEB_URL"] = web; break;
        case From::kHostsFile:
          home_.Write("cfg/hosts.yml", "\"" + p_.HostPort() + "\":\n  web_url: " + web + "\n");
          break;
        case From::kConfigSet: {
          auto set = Tav({"config", "set", "web_url", web});
          ASSERT_EQ(set.exit_code, 0) << set.err;
          break;
        }
      }
      auto r = testutil::RunInPty({.argv = Argv(args),
                                   .env = Env(),
                                   .cols = 200,
                                   .steps = {{"Choose 1 or 2 [1]: ", "\n"}},
                                   .timeout = std::chrono::seconds(30)});
      EXPECT_EQ(r.exit_code, 0) << r.output;
      EXPECT_THAT(r.output, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
      std::string seen = testutil::ReadFile(log_);
      std::string url = logged(seen, "url");
      EXPECT_EQ(url.rfind(p_.BaseURL() + "/cli/auth?name=tav", 0), 0u) << url;
      EXPECT_THAT(url, HasSubstr("&scopes=repo%3Aread,repo%3Awrite,repo%3Amanage&state="));
      EXPECT_THAT(url, Not(HasSubstr("#")));
      EXPECT_THAT(url, Not(HasSubstr("lang=en")));
      EXPECT_THAT(seen, HasSubstr("posted 200"));
    }
  }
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

// Another user's flood of connection attempts holds the browser's post back
// by no more than a moment: each attempt is taken and reset as it comes, and
// none waits for an earlier one's owner to be looked up, however large the
// socket tables have grown. The flood is set to run 30 seconds (it stops
// early once the sign-in is over and its listener gone); the post goes out
// after 20 of them, as root, and must be answered within two.
class SignInFlood : public SignIn {
 protected:
  void Flood(int rows) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to flood the listener as another user (nobody)";
    std::string pat = p_.IssueToken("alice");
    // The stand-in browser only records the page address.
    std::string bin = home_.Join("bin");
    ASSERT_FALSE(platform::MakeDirs(bin, 0755));
    {
      std::ofstream s(bin + "/xdg-open");
      s << "#!/bin/bash\necho \"url $1\" >> '" << log_ << "'\n";
    }
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    extra_env_["PATH"] = bin + ":/usr/local/bin:/usr/bin:/bin";

    testutil::PtyRunResult r;
    std::jthread login([&] { r = Login(std::chrono::seconds(200)); });
    std::string url;
    for (int i = 0; i < 600 && url.empty(); ++i) {
      url = logged(testutil::ReadFile(log_), "url");
      if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(url.empty()) << "the browser was not opened";
    const std::string state = queryValue(url, "state");
    const std::string callback = queryValue(url, "redirect_uri");
    const std::string port = callback.substr(callback.rfind(':') + 1, callback.rfind('/') - callback.rfind(':') - 1);

    testutil::Background flood;
    ASSERT_EQ(flood.Start({.argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "/usr/bin/perl", "-e", kFlooder, port, "256", "30", std::to_string(rows), "20"},
                           .log = home_.Join("flood.log")}),
              "");
    ASSERT_EQ(flood.WaitForLine("post", std::chrono::seconds(150)), "");
    auto post =
        testutil::Run({.argv = {"/usr/bin/curl", "-q", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                                "--max-time", "9", "--data-binary", "@-", callback},
                       .stdin_data = "state=" + state + "&token=" + pat});
    login.join();
    flood.Wait(std::chrono::seconds(30));
    const std::string report = flood.Log();

    int status = 0;
    double seconds = -1;
    std::istringstream(post.out) >> status >> seconds;
    EXPECT_EQ(status, 200) << post.out << "\n" << report;
    EXPECT_GE(seconds, 0) << post.out;
    EXPECT_LT(seconds, 2.0) << report;
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
    EXPECT_THAT(testutil::ReadFile(home_.Join("cfg/credentials.json")), HasSubstr(pat));
    // The flood reached the listener, and every attempt that connected was
    // reset without an answer.
    if (rows > 0) {
      EXPECT_THAT(report, HasSubstr("rows " + std::to_string(rows) + "\n"));
    }
    EXPECT_THAT(report, HasSubstr(" data=0 eof=0 ")) << report;
    auto at = report.find("reset=");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_GE(std::atoi(report.c_str() + at + 6), 256) << report;
  }
};

TEST_P(SignInFlood, ConnectionAttempts) { Flood(0); }

TEST_P(SignInFlood, ConnectionAttemptsAfterTheTablesGrew) { Flood(100000); }

INSTANTIATE_TEST_SUITE_P(Editions, SignIn, kEditions, EditionName);
// One edition: the listener is the same for both.
INSTANTIATE_TEST_SUITE_P(OS, SignInFlood, ::testing::Values(panel::Edition::kOS), EditionName);

}  // namespace
}  // namespace tav::e2e
