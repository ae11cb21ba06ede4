// A host that takes the connection and then says nothing: tav gives up
// after the silence limit (shortened here to 1 s through the build's
// internal TAV_TEST_NET_LIMITS), names the host and what did not happen,
// and asks once: the command ends at the first silence. Every byte that
// moves counts, whether or not it completes a line, and bytes of an upload
// that wait in tav's socket are not taken. An interim answer is not the
// answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/tar_test.h"
#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "platform/fdio.h"
#include "testutil/archives.h"
#include "testutil/digest.h"
#include "testutil/rawhttp.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A host on 127.0.0.1 that reads the head of each request and not a byte
// more, so that a body stays in the sockets until a script reads it, and
// runs a script on each connection, on a thread of its own. Each answer
// ends its connection. With a receive buffer, a connection takes no more
// than that of a body its script does not read.
class RawHost {
 public:
  using Script = std::function<void(int fd, const std::string& head)>;
  explicit RawHost(Script script, int receive_buffer = 0) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] {
          std::string head = ReadHead(c);
          {
            std::lock_guard<std::mutex> lock(mu_);
            heads_.push_back(head);
          }
          if (!head.empty()) script_(c, head);
          shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  ~RawHost() {
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  std::string URL() const { return "http://" + Host(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request line of every request, in the order they came.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& h : heads_) out.push_back(h.substr(0, h.find("\r\n")));
    return out;
  }

  static void Send(int fd, std::string_view text) { (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads the body the head announces.
  static void ReadBody(int fd, const std::string& head) {
    for (std::size_t left = ContentLength(head); left > 0;) {
      char buf[4096];
      ssize_t n = recv(fd, buf, std::min(left, sizeof buf), 0);
      if (n <= 0) return;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Holds the connection, reading nothing more, until tav ends it.
  static void Hold(int fd) {
    platform::FdWait w{.fd = fd, .until = platform::FdWait::Until::kPeerClosed};
    (void)platform::WaitFds(std::span(&w, 1), std::chrono::milliseconds(-1));
  }
  static std::size_t ContentLength(const std::string& head) {
    std::string lower = base::ToLower(head);
    auto at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
  }

 private:
  static std::string ReadHead(int fd) {
    std::string head;
    char c;
    while (head.size() < (64 << 10) && !head.ends_with("\r\n\r\n")) {
      if (recv(fd, &c, 1, 0) != 1) return "";
      head += c;
    }
    return head;
  }

  Script script_;
  int fd_ = -1, port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> heads_;
};

class Silence : public PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("web", "NPM");
    registry_ = srv_.URL();
    extra_env_["TAV_TEST_NET_LIMITS"] = "connect=1s,silence=1s";
  }
  std::string Prefix() const { return Cloud() ? "/alice/web" : "/web"; }
  std::string Host() const { return srv_.URL().substr(std::string("http://").size()); }
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  httptest::Server srv_;
};

// The panel itself is silent. (Tavrin OS would first ask for the server's
// version, within a limit of its own.)
TEST_P(Silence, ASilentPanel) {
  if (!Cloud()) GTEST_SKIP() << "the Tavrin Cloud run covers it";
  srv_.Fallback([](const httptest::Recorded&) { return httptest::Reply::Stall(httptest::Reply::Text("[]")); });
  auto r = TavBare({"--hostname", Host(), "--type", "cloud", "--api-url", srv_.URL(), "--registry-url", srv_.URL(),
                    "--owner", "alice", "repo", "list"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(Host() + " did not answer within 1s"));
  EXPECT_EQ(srv_.Requests().size(), 1u);
}

TEST_P(Silence, ASilentRepositoryHost) {
  const std::string data(300000, 'd');
  const std::string packument =
      R"({"dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"dist":{"tarball":"","integrity":"sha512-)" +
      peers::Base64(testutil::Digest("sha512", data)) + R"("}}}})";
  srv_.On(Prefix() + "/quiet", httptest::Reply::Stall(httptest::Reply::Text("{}")));
  srv_.On(Prefix() + "/stops", httptest::Reply::Text(packument));
  srv_.On(Prefix() + "/stops/-/stops-1.0.0.tgz", httptest::Reply::StallBody(data, 1000));
  srv_.On(Prefix() + "/left-pad", httptest::Reply::Stall(httptest::Reply::Of(201)));
  const std::string tgz =
      home_.Write("lp.tgz", testutil::Tgz({{"package/package.json", R"({"name":"left-pad","version":"1.0.0"})"}}));
  const std::string out = home_.Join("out");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;  // the request that met the silence, sent once
    std::string want;
  } cases[] = {
      {"download, no answer",
       {"download", "npm", "quiet", "--repo", "web", "--dir", out},
       Prefix() + "/quiet",
       " did not answer within 1s"},
      {"download, the file stops",
       {"download", "npm", "stops", "--repo", "web", "--dir", out},
       Prefix() + "/stops/-/stops-1.0.0.tgz",
       " sent nothing more of its answer for 1s"},
      {"push", {"push", "npm", tgz, "--repo", "web"}, Prefix() + "/left-pad", " did not answer within 1s"},
  };
  for (const auto& c : cases) {
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(Host() + c.want)) << c.name;
    std::size_t sent = 0;
    for (const auto& q : srv_.Requests()) sent += q.Path() == c.path;
    EXPECT_EQ(sent, 1u) << c.name;
  }
  EXPECT_TRUE(Entries(out).empty());
}

// A header line that arrives a byte at a time moves, though no line is
// complete for longer than the limit; one that stops halfway is an answer
// that stopped, not one that never came.
TEST_P(Silence, BytesOfAnUnfinishedHeaderLineCount) {
  const std::string data(3000, 'd');
  const std::string packument =
      R"({"dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"dist":{"tarball":"","integrity":"sha512-)" +
      peers::Base64(testutil::Digest("sha512", data)) + R"("}}}})";
  struct Case {
    std::string name;
    std::string slow;  // the header value, sent a byte every 300 ms
    bool halt;         // then nothing more
    int exit_code;
    std::string want;
  } cases[] = {
      {"a byte at a time", "abcdefgh", false, 0, ""},
      {"halfway, then nothing", "ab", true, 1, " sent nothing more of its answer for 1s"},
  };
  for (const auto& c : cases) {
    RawHost host([&](int fd, const std::string& head) {
      if (head.find("/-/drip-1.0.0.tgz ") != std::string::npos)
        return RawHost::Send(fd, testutil::RawHTTP::Reply(200, data));
      RawHost::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Slow: ");
      for (char b : c.slow) {
        std::this_thread::sleep_for(300ms);
        RawHost::Send(fd, std::string(1, b));
      }
      if (c.halt) return RawHost::Hold(fd);
      RawHost::Send(
          fd, "\r\nContent-Length: " + std::to_string(packument.size()) + "\r\nConnection: close\r\n\r\n" + packument);
    });
    const std::string out = home_.Join(c.name);
    auto r = TavAt(host.URL(), {"download", "npm", "drip", "--repo", "web", "--dir", out});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    if (c.want.empty()) {
      EXPECT_EQ(testutil::ReadFile(out + "/drip-1.0.0.tgz"), data) << c.name;
    } else {
      EXPECT_THAT(r.err, HasSubstr(host.Host() + c.want)) << c.name;
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("did not answer"))) << c.name;
      EXPECT_TRUE(Entries(out).empty()) << c.name;
    }
    EXPECT_EQ(host.Requests().front(), "GET " + Prefix() + "/drip HTTP/1.1") << c.name;
  }
}

// A registry that stops reading a blob: tav handed all of it to its socket,
// where it waits for the host to take it, so the upload stalled, not the
// answer.
TEST_P(Silence, AnUploadThatWaitsInTheSocketIsTheUploadThatStalled) {
  p_.AddRepo({.Owner = "alice", .Name = "images", .Type = "DOCKER"});
  namespace tt = archive::tartest;
  std::string layer(64 << 10, '\0');
  std::mt19937 gen(7);
  for (char& b : layer) b = static_cast<char>(gen());  // gzip makes it no smaller
  home_.Write("app.tar",
              tt::Member("manifest.json", R"([{"Config":"c.json","RepoTags":["app:1.0"],"Layers":["l.tar"]}])") +
                  tt::Member("c.json", R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}})") +
                  tt::Member("l.tar", layer) + tt::End());
  // The smallest receive buffer: the host takes a little of a large body
  // and leaves the rest in tav's socket.
  RawHost registry(
      [](int fd, const std::string& head) {
        const std::string method = head.substr(0, head.find(' '));
        const std::string target =
            head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
        if ((method == "PUT" || method == "PATCH") && RawHost::ContentLength(head) > 4096) return RawHost::Hold(fd);
        RawHost::ReadBody(fd, head);
        if (method == "POST" && target.ends_with("/blobs/uploads/")) {
          return RawHost::Send(fd, testutil::RawHTTP::Reply(202, "", "Location: " + target + "u1\r\n"));
        }
        if (method == "PUT" && target.find("/blobs/uploads/u1?") != std::string::npos) {
          return RawHost::Send(fd, testutil::RawHTTP::Reply(201, ""));
        }
        if (method == "GET" && target == "/v2/") return RawHost::Send(fd, testutil::RawHTTP::Reply(200, "{}"));
        // The upload's status, asked after the silence, and what is not here.
        RawHost::Send(fd, testutil::RawHTTP::Reply(method == "GET" && target.ends_with("/u1") ? 500 : 404, ""));
      },
      1);
  auto r = TavAt(registry.URL(), {"push", "docker", home_.Join("app.tar"), "--repo", "images", "--image", "app"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(registry.Host() + " took nothing more of the upload for 1s"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr(registry.Host() + " did not answer")));
}

// The answer stalled once a byte of it came, though not one line of it is
// whole. An interim answer that nobody asked for (tav sends no Expect) is
// not the answer: the upload it stops reading after it is what stalled.
TEST_P(Silence, TheBytesOfTheAnswerNameTheStall) {
  if (Cloud()) GTEST_SKIP() << "the Tavrin OS run covers it";
  // Far more than the sockets hold: the host must read to take it.
  const std::string input = home_.Write("big.json", "\"" + std::string(20 << 20, 'x') + "\"");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string sent;  // after the head of the request; then the host sends and reads nothing
    std::string want;
  } cases[] = {
      {"three bytes of the status line", {"api", "/api/x"}, "HTT", " sent nothing more of its answer for 1s"},
      {"an interim answer, then the upload stops",
       {"api", "-X", "PUT", "--input", input, "/api/x"},
       "HTTP/1.1 100 Continue\r\n\r\n",
       " took nothing more of the upload for 1s"},
  };
  for (const auto& c : cases) {
    RawHost host([&](int fd, const std::string&) {
      RawHost::Send(fd, c.sent);
      RawHost::Hold(fd);
    });
    std::vector<std::string> args = {
        "--hostname", host.Host(), "--type",         std::string(panel::EditionName(GetParam())),
        "--api-url",  host.URL(),  "--registry-url", host.URL()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = TavBare(args);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(host.Host() + c.want)) << c.name;
    EXPECT_EQ(host.Requests().size(), 1u) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Editions, Silence, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
