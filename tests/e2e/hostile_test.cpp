// The built tav against hostile surroundings: a server whose texts would
// drive the terminal, a narrow terminal and a token in a table cell, a proxy
// variable that names no usable proxy, a credentials file others can reach.
// No canary token ever reaches any output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "platform/files.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every byte of text is printable, a line feed, a tab or (on a terminal) a
// carriage return: nothing a terminal would act on.
void ExpectNoControls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = (c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t' || c == '\r';
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      ok = ok && !(d >= 0x80 && d <= 0x9f);  // a C1 control
    }
    EXPECT_TRUE(ok) << "control byte " << int(c) << " at " << i << " in: " << text;
  }
}

// A loopback server answering every connection with the same bytes, as no
// HTTP library would write them.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::string got;
        char buf[2048];
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(conn, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        (void)!write(conn, answer_.data(), answer_.size());
        close(conn);
      }
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return "http://" + HostPort(); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HostileServer, DebugDumpShowsNoEscapeSequences) {
  RawServer srv(
      "HTTP/1.1 200 OK\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "1m\r\n"
      "X-Evil: a\x1b[2Jb\x9b"
      "c\x7f\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 2\r\n"
      "Connection: close\r\n\r\n{}");
  testutil::TempDir home;
  auto r = testutil::Run({.argv = {testutil::TavPath(), "--hostname", srv.HostPort(), "--type", "os", "--api-url",
                                   srv.URL(), "--registry-url", srv.URL(), "api", "/api/anything", "--debug"},
                          .env = {{"HOME", home.path()},
                                  {"TAVRIN_CONFIG_DIR", home.Join("cfg")},
                                  {"TAVRIN_NO_UPDATE_NOTICE", "1"},
                                  {"TAVRIN_TOKEN", "tvu-canary-hostile-9a8b7c6d5e"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("< X-Evil: a [2Jb\xef\xbf\xbd"
                               "c \n"));
  EXPECT_THAT(r.err, HasSubstr("< 200 OK ]0;owned  [2J 1m ("));
  ExpectNoControls(r.out);
  ExpectNoControls(r.err);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("tvu-canary-hostile-9a8b7c6d5e")));
}

class Hostile : public PanelTest {};

// A token in a table cell on a narrow terminal is redacted before the line
// is cut: no part of it shows, and its column is as wide as "[REDACTED]".
TEST_P(Hostile, TokenInACellOfACutTableNeverShows) {
  Start();
  p_.AddAccount({.Username = "alice"});
  token_ = p_.IssueToken("alice");
  p_.AddRepo({.Owner = "alice", .Name = "libs", .Description = token_, .Type = "NPM"});
  // The description column starts at 52 (59 with the owner column): the
  // redacted cell fits, the token itself would be cut after 19 characters.
  int cols = Cloud() ? 79 : 72;
  auto r = testutil::RunInPty({.argv = Argv({"repo", "list", "--owner", "alice"}), .env = Env(), .cols = cols});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("[REDACTED]\r\n"));
  EXPECT_THAT(r.output, Not(HasSubstr(token_.substr(0, 6))));
}

// A proxy variable with another scheme is a usage error naming the
// variable, before anything is sent; its password is not shown.
TEST_P(Hostile, ProxyOfAnotherSchemeIsRefused) {
  Start();
  p_.AddAccount({.Username = "alice"});
  token_ = p_.IssueToken("alice");
  struct Case {
    std::string var, value, why;
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY", "ftp://u:pa55word@127.0.0.1:1", "the scheme \"ftp\" is not supported"},
      {"http_proxy", "http:/no-host", "it names no host"},
  };
  for (const auto& c : cases) {
    extra_env_ = {{c.var, c.value}};
    auto r = Tav({"repo", "list"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.var + " is not a usable proxy URL: " + c.why));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("pa55word")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(token_)));
  }
  EXPECT_TRUE(p_.Requests().empty());
}

// A credentials file others can read and change is named with its real
// mode and the fix; it is still used.
TEST_P(Hostile, CredentialsFileOthersCanReachIsNamed) {
  Start();
  p_.AddAccount({.Username = "alice"});
  p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "NPM"});
  std::string canary = p_.AddToken({.Value = "tvu-canary-e2e-mode-0666-77aa", .Username = "alice"});
  std::string record = nlohmann::json{{"v", 1}, {"kind", "pat"}, {"token", canary}, {"apiOrigin", p_.BaseURL()}}.dump();
  std::string file = home_.Write("cfg/credentials.json", nlohmann::json{{p_.HostPort(), record}}.dump());
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  extra_env_ = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.Join("no-bus")},
                {"XDG_RUNTIME_DIR", home_.Join("run")}};
  auto r = Tav({"repo", "list", "--owner", "alice", "--insecure-storage"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("libs"));
  EXPECT_THAT(r.err, HasSubstr("warning: the plain file " + file +
                               ", which holds credentials, can be read and changed by other users (mode 0666); run "
                               "chmod 600 " +
                               file));
  EXPECT_THAT(r.err, Not(HasSubstr("(mode 0600)")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(canary)));
}

// A server text with C0 and C1 controls reaches a terminal in every
// structured form and in tav api's own output only escaped or as spaces.
TEST_P(Hostile, StructuredOutputOnATerminalCarriesNoControls) {
  Start();
  p_.AddAccount({.Username = "alice"});
  token_ = p_.IssueToken("alice");
  const std::string evil =
      "a\x1b[2Jb\xc2\x9b"
      "31mc\xc2\x85"
      "d\xc2\x90"
      "e";
  p_.AddRepo({.Owner = "alice", .Name = "libs", .Description = evil, .Type = "NPM"});

  auto pipe = Tav({"repo", "list", "--owner", "alice", "--output", "json"});
  ASSERT_EQ(pipe.exit_code, 0) << pipe.err;
  EXPECT_THAT(pipe.out, HasSubstr(R"("a\u001b[2Jb\u009b31mc\u0085d\u0090e")"));
  ASSERT_FALSE(p_.Requests().empty());
  std::string path = p_.Requests().front().Path;

  const std::vector<std::vector<std::string>> commands = {
      {"repo", "list", "--owner", "alice", "--output", "json"},
      {"repo", "list", "--owner", "alice", "--output", "yaml"},
      {"api", path},
      {"api", path, "--output", "yaml"},
  };
  for (const auto& args : commands) {
    auto r = TavPty(args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("b")) << args.back();
    ExpectNoControls(r.output);
  }
}

// A configuration directory other users can change is named once, with its
// real mode and the fix; it is still used.
TEST_P(Hostile, ConfigDirectoryOthersCanChangeIsNamedOnce) {
  Start();
  p_.AddAccount({.Username = "alice"});
  token_ = p_.IssueToken("alice");
  p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "NPM"});
  std::string dir = home_.Join("cfg");
  ASSERT_FALSE(platform::MakeDirs(dir, 0700));
  struct Case {
    mode_t mode;
    bool warned;
  };
  const std::vector<Case> cases = {{0777, true}, {0770, true}, {01777, true}, {0755, false}, {0700, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    auto r = Tav({"repo", "list", "--owner", "alice"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("libs"));
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    std::string warning = "warning: the configuration directory " + dir + " can be changed by other users (mode " +
                          mode + "); run chmod 700 " + dir + "\n";
    if (c.warned) {
      auto first = r.err.find(warning);
      ASSERT_NE(first, std::string::npos) << mode << ": " << r.err;
      EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "warned twice: " << r.err;
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("configuration directory"))) << mode;
    }
  }
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
}

INSTANTIATE_TEST_SUITE_P(Editions, Hostile, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
