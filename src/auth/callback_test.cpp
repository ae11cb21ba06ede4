/*
 * Tests the loopback sign-in callback and the flow around it. A CallbackHandler is served by a
 * LoopbackServer on a real port, and raw HTTP bytes are written over plain sockets. The tests
 * check which requests are refused, with which status and page text, and that only a post with the
 * right state in its body records a token. They also check that slow clients or other users'
 * connections do not keep the browser's post from getting through. The handler's outcome is read
 * through Take, which keeps returning the first outcome it recorded. Further tests cover
 * TokenName, AuthPageURL, SignInPageURL, OpenBrowser and CallbackFlow, with Open, Listen, Hostname
 * and NewState replaced by stubs.
 */
#include "auth/callback.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace tav::auth {
namespace {

using ::testing::HasSubstr;

// A response as read off the socket: the numeric status, the header block without its final blank
// line, and everything after that line as the body.
struct rawAnswer {
  int status = 0;
  std::string head, body;
  // Looks a header up by name, ignoring case, over the CRLF-separated head lines. The first match
  // wins and its value is returned trimmed. An absent header gives an empty string, so a
  // comparison fails instead of crashing.
  std::string Header(const std::string& name) const {
    for (const auto& line : base::Split(head, "\r\n")) {
      auto colon = line.find(':');
      if (colon != std::string::npos && base::EqualFold(line.substr(0, colon), name)) {
        return std::string(base::TrimSpace(line.substr(colon + 1)));
      }
    }
    return {};
  }
};

// Sends raw bytes to 127.0.0.1:port and reads the answer to the end.
rawAnswer send(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rawAnswer out;
  // On a failed connect the answer stays at status 0 with an empty head and body, which every
  // status check then reports.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return out;
  }
  std::size_t off = 0;
  // send may write only part of the buffer, so this loops until all is out or a call fails or
  // writes nothing.
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += n;
  }
  std::string data;
  char buf[4096];
  // Reads until recv returns 0 or an error, so this returns only once the server closes the
  // connection or the read fails.
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, n);
  }
  close(fd);
  auto end = data.find("\r\n\r\n");
  // Without a blank line there is no header block, so status stays 0.
  if (end == std::string::npos) return out;
  out.head = data.substr(0, end);
  out.body = data.substr(end + 4);
  // The status is the three characters after "HTTP/1.1 ": in "HTTP/1.1 404 Not Found" they start
  // at index 9 and give 404.
  if (data.size() > 12) out.status = std::atoi(data.substr(9, 3).c_str());
  return out;
}

// Builds a request whose Content-Length is the body's byte count. The defaults make a form post to
// /callback, and the method and path are overridden for the GET and wrong-path cases.
std::string post(const std::string& host, const std::string& body,
                 const std::string& type = "application/x-www-form-urlencoded", const std::string& path = "/callback",
                 const std::string& method = "POST") {
  return base::Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s", method, path,
                       host, type, body.size(), body);
}

// The 32-character state every handler here is created with. Tests change its last character to
// get a wrong state.
const std::string kState = "0123456789abcdef0123456789abcdef";

// A handler of one sign-in served on a real loopback listener.
class Listener : public ::testing::Test {
 protected:
  // Default limits and no owner lookup, so connections are admitted by the owner the kernel
  // reports.
  void SetUp() override { Start({}); }
  void TearDown() override { server_->Shutdown(std::chrono::seconds(2)); }

  // Listens on a loopback port and serves the handler with these limits,
  // admitting connections as the sign-in does (by the owner the kernel
  // tells, unless owner is given).
  void Start(platform::ServeLimits limits, OwnerLookup owner = {}) {
    // Subclasses that override SetUp call Start themselves, and a test may call it again after
    // Shutdown to serve with other limits. The handler is built with the server's own address as
    // the host it expects. It is held through a shared_ptr captured by both callbacks, so it
    // outlives any call the server makes into it.
    auto srv = platform::LoopbackServer::Listen();
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server_ = std::move(*srv);
    handler_ = std::make_shared<CallbackHandler>(kState, server_->Address(), std::move(owner));
    auto h = handler_;
    server_->Serve(
        [h](const platform::HTTPRequest& r) { return h->Serve(r); }, limits,
        [h](const platform::TCPEndpoint& peer, const platform::TCPEndpoint& local) { return h->Admits(peer, local); });
    port_ = std::atoi(server_->Address().substr(server_->Address().rfind(':') + 1).c_str());
  }

  const std::string& host() const { return server_->Address(); }
  // True once the handler has recorded any outcome, success or error. Every refused request below
  // must leave this false.
  bool taken() { return handler_->Take().has_value(); }

  std::unique_ptr<platform::LoopbackServer> server_;
  std::shared_ptr<CallbackHandler> handler_;
  int port_ = 0;
};

// Each case is refused with its own status and page text while recording nothing. After all of
// them the right post still yields 200 and the token.
TEST_F(Listener, RequestsThatAreRefusedKeepTheFlowWaiting) {
  struct Case {
    std::string name, request;
    int status;
    std::string text;
  };
  // The body is 6 + 32 + 14 = 52 bytes.
  std::string good = "state=" + kState + "&token=tvb-abc";
  // The "another host name" case sends localhost:port, while the handler expects the server's own
  // address. The "body over 16 KiB" case adds "&pad=", 16328 x's and one more x to the 52-byte
  // body, making 16386 bytes.
  const Case cases[] = {
      {"another host name", post("localhost:" + std::to_string(port_), good), 400, "Request not meant for tav"},
      {"another path", post(host(), good, "application/x-www-form-urlencoded", "/other"), 404, "Nothing here"},
      {"GET of the callback", post(host(), "", "text/plain", "/callback", "GET"), 405, "Open the sign-in from Tavrin"},
      {"text/plain", post(host(), good, "text/plain"), 415, "format tav does not accept"},
      {"no content type", base::Sprintf("POST /callback HTTP/1.1\r\nHost: %s\r\nContent-Length: 3\r\n\r\na=b", host()),
       415, "format tav does not accept"},
      {"body over 16 KiB", post(host(), good + "&pad=" + std::string(16384 - good.size() - 4, 'x') + "x"), 400,
       "could not be read"},
      {"malformed form", post(host(), "state=%zz&token=t"), 400, "could not be read"},
      {"malformed query", post(host(), good, "application/x-www-form-urlencoded", "/callback?x=%zz"), 400,
       "could not be read"},
      // Which length the sender meant cannot be known: the first would cut
      // this body to a state and a token of its own choosing.
      {"two different lengths",
       base::Sprintf("POST /callback HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: %d\r\nContent-Length: %d\r\n\r\n%s&x=1",
                     host(), good.size(), good.size() + 4, good),
       400, "could not be read"},
  };
  for (const auto& c : cases) {
    auto a = send(port_, c.request);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_THAT(a.body, HasSubstr(c.text)) << c.name;
    EXPECT_FALSE(taken()) << c.name;
  }
  // A 405 answer names the one method the callback accepts.
  auto get = send(port_, post(host(), "", "text/plain", "/callback", "GET"));
  EXPECT_EQ(get.Header("Allow"), "POST");
  // After all that, the right post still signs in.
  auto ok = send(port_, post(host(), good));
  EXPECT_EQ(ok.status, 200);
  auto result = handler_->Take();
  ASSERT_TRUE(result && result->ok());
  // Take yields an optional Result, so two dereferences reach the token string.
  EXPECT_EQ(**result, "tvb-abc");
}

TEST_F(Listener, MalformedAndOversizedRequestsAreRefusedBeforeTheHandler) {
  struct Case {
    std::string name, request;
    int status;
  };
  // These cases are checked only by status, not page text. The 9000-byte X-Pad value alone pushes
  // the header block past 8192 bytes.
  const Case cases[] = {
      {"headers over 8 KiB",
       base::Sprintf("POST /callback HTTP/1.1\r\nHost: %s\r\nX-Pad: %s\r\n\r\n", host(), std::string(9000, 'p')), 431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"a header without a colon", base::Sprintf("POST /callback HTTP/1.1\r\nHost %s\r\n\r\n", host()), 400},
      {"chunked body",
       base::Sprintf("POST /callback HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n5\r\nstate\r\n0\r\n\r\n",
                     host()),
       400},
      {"a bad length",
       base::Sprintf("POST /callback HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: -1\r\n\r\n",
                     host()),
       400},
  };
  for (const auto& c : cases) {
    auto a = send(port_, c.request);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_FALSE(taken()) << c.name;
  }
  // The server still serves a correct post after all of these.
  EXPECT_EQ(send(port_, post(host(), "state=" + kState + "&token=tok")).status, 200);
}

// Two Content-Length headers that differ only in case and agree on the value are accepted, unlike
// two different values.
TEST_F(Listener, TheSameLengthTwiceIsRead) {
  std::string body = "state=" + kState + "&token=tok";
  auto a = send(port_, base::Sprintf("POST /callback HTTP/1.1\r\nHost: %s\r\nContent-Type: "
                                     "application/x-www-form-urlencoded\r\nContent-Length: %d\r\ncontent-length: "
                                     "%d\r\n\r\n%s",
                                     host(), body.size(), body.size(), body));
  EXPECT_EQ(a.status, 200);
}

// The media type is matched ignoring case and anything after the semicolon. The page escapes the
// apostrophe as &#39;.
TEST_F(Listener, ContentTypeParametersAreIgnored) {
  auto a =
      send(port_, post(host(), "state=" + kState + "&token=tok", "Application/X-WWW-Form-Urlencoded; charset=utf-8"));
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("You&#39;re signed in"));
}

// The body is 53 bytes of fields plus 16331 pad bytes, exactly 16384, so the limit includes its
// own size.
TEST_F(Listener, ABodyOfExactly16KiBIsRead) {
  std::string good = "state=" + kState + "&token=tok&pad=";
  auto a = send(port_, post(host(), good + std::string(16384 - good.size(), 'x')));
  EXPECT_EQ(a.status, 200);
}

// A state in the query string is not read. The body then has no state, which records an error
// outcome and answers 400.
TEST_F(Listener, OnlyTheBodysStateCounts) {
  auto a = send(port_, post(host(), "token=tok", "application/x-www-form-urlencoded", "/callback?state=" + kState));
  EXPECT_EQ(a.status, 400);
  auto r = handler_->Take();
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->error().Message(), HasSubstr("different state"));
}

TEST_F(Listener, WrongStateEndsTheFlowAndASecondPostIsGone) {
  // Only the last character differs, so the two values have the same length.
  std::string wrong = kState.substr(0, 31) + "0";
  auto a = send(port_, post(host(), "state=" + wrong + "&token=tok"));
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, HasSubstr("different state value"));
  auto r = handler_->Take();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().Message(),
            "the browser sent a different state than tav asked for, so the token was not accepted; run `tav auth "
            "login` again");
  // Once an outcome is recorded, even a correct post is answered 410.
  auto again = send(port_, post(host(), "state=" + kState + "&token=tok"));
  EXPECT_EQ(again.status, 410);
  EXPECT_THAT(again.body, HasSubstr("Sign-in already received"));
  EXPECT_FALSE(handler_->Take()->ok());  // the first outcome stays
}

// Returns a connected descriptor, or -1 if the connect fails.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends request a byte every `every` on fd, as a slow client would, until
// the server ends the connection, stop is set or the request is out.
// Answers whether the server ended it first.
bool drip(int fd, const std::string& request, std::chrono::milliseconds every, const std::atomic<bool>& stop) {
  // Before each byte it peeks with a non-blocking recv. A return of 0 means the server closed the
  // connection, and an error other than EAGAIN/EWOULDBLOCK means it reset or failed it. Bytes that
  // did arrive are ignored. A failed send, with MSG_NOSIGNAL so no SIGPIPE is raised, also counts
  // as ended by the server.
  for (char c : request) {
    if (stop) return false;
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return true;
    std::this_thread::sleep_for(every);
  }
  return false;
}

// The sign-in listener with short limits, so that a slow client's time runs
// out quickly.
class SlowClients : public Listener {
 protected:
  // This replaces Listener::SetUp, so only these limits are started: 300 ms for the headers and
  // 600 ms for the whole read.
  void SetUp() override {
    platform::ServeLimits limits;
    limits.ReadHeaderTimeout = std::chrono::milliseconds(300);
    limits.ReadTimeout = std::chrono::milliseconds(600);
    Start(limits);
  }
  // A request whose every byte would come in time for a limit per read;
  // sent whole at 40 ms a byte it takes seconds.
  std::string slowRequest() const {
    return post(host(), "state=" + kState + "&token=tok&pad=" + std::string(100, 'p'));
  }
};

// The first case must run into the header limit. The second sends the headers whole and drips the
// body, so it must run into the read limit. drip must report that the server ended each
// connection.
TEST_F(SlowClients, AreCutOffWhenTheirConnectionsTimeIsUp) {
  struct Case {
    std::string name, at_once, dripped;
  };
  std::string request = slowRequest();
  // The index just past the blank line, where the body starts.
  auto head_end = request.find("\r\n\r\n") + 4;
  const Case cases[] = {
      {"headers a byte at a time", "", request},
      {"body a byte at a time", request.substr(0, head_end), request.substr(head_end)},
  };
  std::atomic<bool> stop{false};
  for (const auto& c : cases) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    // In the first case nothing is sent at once, and a send of zero bytes returns 0.
    ASSERT_EQ(::send(fd, c.at_once.data(), c.at_once.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.at_once.size()));
    EXPECT_TRUE(drip(fd, c.dripped, std::chrono::milliseconds(40), stop)) << c.name;
    close(fd);
  }
  EXPECT_FALSE(taken());
}

TEST_F(SlowClients, SixteenOfThemDoNotBlockTheSignIn) {
  // As many slow clients as the listener serves at once, all connected
  // before the browser's post.
  std::atomic<bool> stop{false};
  std::vector<int> fds;
  // All sixteen are connected before any dripping starts and before the browser's connection is
  // made.
  for (int i = 0; i < 16; ++i) {
    fds.push_back(connectTo(port_));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<std::thread> clients;
  std::string request = slowRequest();
  // Each thread captures request and stop by reference and its own fd by value.
  for (int fd : fds) clients.emplace_back([&, fd] { (void)drip(fd, request, std::chrono::milliseconds(40), stop); });
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  // Far more than the slow clients' 300 ms, far less than their whole drip.
  struct timeval tv {};
  tv.tv_sec = 5;
  // A browser post stuck behind the slow clients fails the test within 5 s instead of hanging it.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string good = post(host(), "state=" + kState + "&token=tvb-in-time");
  ASSERT_EQ(::send(fd, good.data(), good.size(), MSG_NOSIGNAL), static_cast<ssize_t>(good.size()));
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection or the receive timeout runs out.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  close(fd);
  // stop is set only after the answer, so the dripping threads return at their next byte. They are
  // joined before their sockets are closed.
  stop = true;
  for (auto& t : clients) t.join();
  for (int f : fds) close(f);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 "));
  auto r = handler_->Take();
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, "tvb-in-time");
}

// The handler is driven directly, without a socket. Tokens of up to 4096 bytes are usable and 4097
// is not. Empty tokens, tabs, spaces and DEL are refused. Of the two multibyte cases, one is
// refused and the one after "tvb-" is accepted.
TEST(CallbackHandler, UnusableTokens) {
  struct Case {
    std::string token;
    bool usable;
  };
  const Case cases[] = {
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"", false},
      {"a\tb", false},
      {"a b", false},
      {"a\x7f", false},
      {"a\xc2\xa0z", false},
      {"tvb-\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    // A fresh handler for each case, since the first outcome recorded would stay.
    CallbackHandler h(kState, "127.0.0.1:1");
    platform::HTTPRequest req;
    req.Method = "POST";
    req.Path = "/callback";
    req.Headers = {{"Host", "127.0.0.1:1"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    // The token is query-escaped so the form decodes back to exactly its bytes.
    req.Body = "state=" + kState + "&token=" + base::url::QueryEscape(c.token);
    auto resp = h.Serve(req);
    // The size is the failure label, since the tokens are long or unprintable.
    EXPECT_EQ(resp.Status, c.usable ? 200 : 400) << c.token.size();
    auto r = h.Take();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok(), c.usable) << c.token.size();
    if (!c.usable) {
      EXPECT_EQ(r->error().Message(),
                "the browser sent no usable token; run `tav auth login` again or enter a token with `tav auth login "
                "--no-browser`");
    }
  }
}

// Only connections of the user who runs tav are served. Another user's, or
// one that its program let go of before the accept, is refused; where owners
// cannot be looked up, connections are served as they come.
TEST(CallbackHandler, OnlyThisUsersConnectionsSignIn) {
  using platform::SocketOwner;
  struct Case {
    std::string name;
    SocketOwner owner;
    bool admitted;
  };
  const Case cases[] = {
      {"this user", {SocketOwner::kUser, geteuid()}, true},
      {"another user", {SocketOwner::kUser, geteuid() + 1}, false},
      {"let go of", {SocketOwner::kNone, 0}, false},
      {"owner unknown", {SocketOwner::kUnknown, 0}, true},
  };
  for (const auto& c : cases) {
    platform::TCPEndpoint peer_seen, local_seen;
    // The lookup records the endpoints it was given, showing that Admits passes both peer and
    // local through unchanged.
    CallbackHandler h(kState, "127.0.0.1:1",
                      [&](const platform::TCPEndpoint& peer, const platform::TCPEndpoint& local) {
                        peer_seen = peer;
                        local_seen = local;
                        return c.owner;
                      });
    EXPECT_EQ(h.Admits({"127.0.0.1", 40000}, {"127.0.0.1", 1}), c.admitted) << c.name;
    EXPECT_EQ(peer_seen.Port, 40000) << c.name;
    EXPECT_EQ(local_seen.Port, 1) << c.name;
  }
}

// Connections the owner check refuses are reset right after the accept:
// nothing of them is read, and they hold none of the listener's slots, so
// the browser's post gets through while they are still open.
TEST_F(Listener, RefusedConnectionsAreResetAtOnceAndHoldNoSlot) {
  // The server started by SetUp is shut down so Start can listen anew with two slots and an owner
  // lookup.
  server_->Shutdown(std::chrono::seconds(1));
  std::mutex mu;
  std::set<int> refused;  // the client ports of another user's connections
  // Every local endpoint the lookup was asked about. At the end this must hold only the server's
  // own address.
  std::set<std::string> locals;
  platform::ServeLimits limits;
  limits.MaxConnections = 2;
  // A connection that held a slot would hold it far beyond the waits below.
  limits.ReadHeaderTimeout = limits.ReadTimeout = std::chrono::minutes(2);
  Start(limits, [&](const platform::TCPEndpoint& peer, const platform::TCPEndpoint& local) {
    std::lock_guard<std::mutex> lock(mu);
    locals.insert(base::Sprintf("%s:%d", local.IP, local.Port));
    // A connection whose client port was recorded as refused is reported as another user's.
    if (refused.count(peer.Port)) return platform::SocketOwner{platform::SocketOwner::kUser, geteuid() + 1};
    return platform::SocketOwner{platform::SocketOwner::kUser, geteuid()};
  });
  std::vector<int> others;
  for (int i = 0; i < 20; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 first lets the kernel pick the client port. That port is recorded as
    // refused before connect, so the lookup can never run before the port is in the set.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    {
      std::lock_guard<std::mutex> lock(mu);
      refused.insert(ntohs(addr.sin_port));
    }
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    others.push_back(fd);
  }
  // Each one ends with a reset, without having sent anything.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int fd : others) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    struct timeval tv {};
    // Each socket waits for what is left of a shared 20 s deadline. For example, 19.5 s left gives
    // 19 s and 500000 µs. The microseconds are at least 1000, so the timeout is never all zero,
    // which would mean waiting forever.
    tv.tv_usec = std::max<long>(1000, static_cast<long>(left.count() % 1000000));
    tv.tv_sec = std::max<long>(0, static_cast<long>(left.count() / 1000000));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    errno = 0;
    // A reset shows as -1 with ECONNRESET. An orderly close would return 0, and a timeout would
    // fail with EAGAIN.
    EXPECT_EQ(recv(fd, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
  // Twenty refused connections are still open against a limit of two, yet this post is served.
  auto ok = send(port_, post(host(), "state=" + kState + "&token=tvb-past-them"));
  for (int fd : others) close(fd);
  EXPECT_EQ(ok.status, 200);
  auto r = handler_->Take();
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, "tvb-past-them");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(locals, std::set<std::string>{host()});
}

// Five rounds, each with a fresh server and a handler that has no owner lookup. Two correct posts
// race: exactly one gets 200 and the other 410, and the stored token is the one from the post that
// got 200.
TEST_F(Listener, TwoConcurrentPostsGiveOneSuccess) {
  for (int round = 0; round < 5; ++round) {
    // In the first round this shuts down the server from SetUp.
    server_->Shutdown(std::chrono::seconds(1));
    auto srv = platform::LoopbackServer::Listen();
    ASSERT_TRUE(srv.ok());
    server_ = std::move(*srv);
    auto h = std::make_shared<CallbackHandler>(kState, server_->Address());
    handler_ = h;
    server_->Serve([h](const platform::HTTPRequest& r) { return h->Serve(r); });
    port_ = std::atoi(server_->Address().substr(server_->Address().rfind(':') + 1).c_str());
    rawAnswer a, b;
    std::thread t1([&] { a = send(port_, post(host(), "state=" + kState + "&token=first")); });
    std::thread t2([&] { b = send(port_, post(host(), "state=" + kState + "&token=second")); });
    t1.join();
    t2.join();
    std::multiset<int> statuses = {a.status, b.status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 410}));
    auto r = h->Take();
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(**r, a.status == 200 ? "first" : "second");
  }
}

TEST_F(Listener, EveryAnswerCarriesTheSafetyHeadersAndThePolicyHashesTheServedStyle) {
  // A GET of an unknown path gives a 404 page, which must carry the same headers as any other
  // answer.
  auto a = send(port_, post(host(), "", "text/plain", "/nothing", "GET"));
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
  std::string csp = a.Header("Content-Security-Policy");
  EXPECT_EQ(csp, PagePolicy());
  // The one style element as served, hashed here on its own.
  auto open = a.body.find("<style>");
  auto close_tag = a.body.find("</style>");
  ASSERT_NE(open, std::string::npos);
  // A second style element would not be covered by the one hash in the policy.
  ASSERT_EQ(a.body.find("<style>", open + 1), std::string::npos);
  // The 7 skips the "<style>" tag itself.
  std::string style = a.body.substr(open + 7, close_tag - open - 7);
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(style.data()), style.size(), digest);
  unsigned char b64[64] = {};
  // 32 digest bytes encode to 44 base64 characters plus a terminating NUL, which fits in the
  // 64-byte buffer.
  EVP_EncodeBlock(b64, digest, 32);
  EXPECT_EQ(csp, "default-src 'none'; style-src 'sha256-" + std::string(reinterpret_cast<char*>(b64)) +
                     "'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'");
  EXPECT_EQ(a.body.find("<script"), std::string::npos);
  EXPECT_EQ(a.body.find("src="), std::string::npos);
  EXPECT_THAT(a.body, HasSubstr("<title>Tavrin CLI: Nothing here</title>"));
}

// A Host value full of HTML characters is refused. The page must escape its own apostrophe and
// must not echo the value as markup.
TEST(CallbackPages, TextsAreEscaped) {
  CallbackHandler h(kState, "127.0.0.1:1");
  platform::HTTPRequest req;
  req.Method = "GET";
  req.Path = "/x";
  req.Headers = {{"Host", "<b>&\"'"}};
  auto resp = h.Serve(req);
  EXPECT_EQ(resp.Status, 400);
  EXPECT_THAT(resp.Body, HasSubstr("tav&#39;s sign-in listener"));
  EXPECT_EQ(resp.Body.find("<b>"), std::string::npos);
}

// Names start with "tav-". Blank or empty machine names give just "tav". Tabs and control bytes
// become '-', and dashes at the ends are dropped. The result is cut to 80 characters ("tav-" plus
// 76). Multibyte characters are kept.
TEST(TokenName, FromTheMachineName) {
  struct Case {
    std::string machine, want;
  };
  const Case cases[] = {
      {"build-7", "tav-build-7"},
      {"   ", "tav"},
      {"", "tav"},
      {"my\tbox", "tav-my-box"},
      {"-x-", "tav-x"},
      {"a\x01"
       "b",
       "tav-a-b"},
      {std::string(100, 'n'), "tav-" + std::string(76, 'n')},
      {"h\xc3\xa9te", "tav-h\xc3\xa9te"},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenName(c.machine), c.want) << c.machine;
}

TEST(AuthPageURL, BuildsTheQuery) {
  // The result shows spaces encoded as '+', colons escaped and scopes joined by literal commas.
  // The path "base/" is kept and "cli/auth" is appended to it.
  auto u = AuthPageURL("https://panel.example/base/", "tav-my box", {"repo:read", "repo:write"}, "st ate",
                       "http://127.0.0.1:5/callback");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u,
            "https://panel.example/base/cli/auth?name=tav-my+box&scopes=repo%3Aread,repo%3Awrite&state=st+ate&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
  // The address a browser shows for a single-page panel: its fragment is
  // dropped and its query replaced, whatever the path.
  for (std::string web : {"http://h:8080#frag", "http://h:8080/#/", "http://h:8080/?lang=en", "http://h:8080?",
                          "http://h:8080/?lang=en#/repos"}) {
    auto bare = AuthPageURL(web, "tav", {"a"}, "s", "");
    ASSERT_TRUE(bare.ok()) << web;
    // With an empty redirect address, no redirect_uri parameter is added.
    EXPECT_EQ(*bare, "http://h:8080/cli/auth?name=tav&scopes=a&state=s") << web;
    auto page = SignInPageURL(web);
    ASSERT_TRUE(page.ok()) << web;
    EXPECT_EQ(*page, "http://h:8080/cli/auth") << web;
  }
  auto under = SignInPageURL("https://panel.example/ui/?lang=en#/");
  ASSERT_TRUE(under.ok());
  EXPECT_EQ(*under, "https://panel.example/ui/cli/auth");
  // Anything that is not an http or https URL with a host is refused.
  for (std::string bad : {"ftp://h", "h.example", "https://", "javascript:alert(1)"}) {
    auto r = AuthPageURL(bad, "tav", {"a"}, "s", "");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().Message(), HasSubstr("is not an http(s) URL; set it with --web-url"));
  }
}

TEST(OpenBrowser, RefusesWhatIsNotAWebAddress) {
  // The message quotes the refused input.
  for (std::string bad : {"file:///etc/passwd", "javascript:x", "-a", "http://"}) {
    base::Error err = OpenBrowser(base::Context(), bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), base::Sprintf("refusing to open %q: not an http(s) URL", bad));
  }
}

// A flow with every terminal flag set, a fixed web URL, host "box 1", state kState and a 300 ms
// timeout. Register collects each string it is handed.
struct flowRig {
  iostreams::IOStreams::TestSet t = iostreams::IOStreams::Test();
  CallbackFlow flow;
  std::vector<std::string> registered;
  flowRig() {
    t.ios->SetTTY(true, true, true);
    flow.IOS = t.ios;
    flow.WebURL = "https://panel.example/";
    flow.Hostname = []() -> base::Result<std::string> { return std::string("box 1"); };
    flow.NewState = []() -> base::Result<std::string> { return kState; };
    flow.Timeout = std::chrono::milliseconds(300);
    flow.Register = [this](std::string_view s) { registered.emplace_back(s); };
  }
};

// Returns an empty string if the URL does not parse.
std::string queryValue(const std::string& url, const std::string& name) {
  auto u = base::url::Parse(url);
  return u.ok() ? u->Query().Get(name) : std::string();
}

TEST(CallbackFlow, TheBrowsersPostSignsIn) {
  flowRig rig;
  std::string opened;
  std::thread browser;
  // The stub plays the browser. It reads the redirect address out of the opened URL and posts the
  // state and a token to it from a thread.
  rig.flow.Open = [&](const base::Context&, const std::string& url) -> base::Error {
    opened = url;
    auto redirect = base::url::Parse(queryValue(url, "redirect_uri"));
    int port = std::atoi(redirect->Port().c_str());
    std::string host = redirect->host;
    browser = std::thread([port, host] { send(port, post(host, "state=" + kState + "&token=tvb-from-browser")); });
    return {};
  };
  // A longer wait than the rig's 300 ms, so the thread's post can arrive in time.
  rig.flow.Timeout = std::chrono::seconds(20);
  auto cred = rig.flow.Obtain(base::Context());
  // Joined before any assertion, so the thread is never left running.
  browser.join();
  ASSERT_TRUE(cred.ok()) << cred.error().Message();
  EXPECT_EQ(cred->Kind, "pat");
  EXPECT_EQ(cred->Token.Reveal(), "tvb-from-browser");
  EXPECT_EQ(rig.registered, std::vector<std::string>{"tvb-from-browser"});
  // "box 1" becomes "tav-box-1".
  EXPECT_EQ(queryValue(opened, "name"), "tav-box-1");
  EXPECT_EQ(queryValue(opened, "state"), kState);
  EXPECT_THAT(opened, HasSubstr("https://panel.example/cli/auth?"));
  EXPECT_EQ(rig.t.err->str(), "Opening your browser to authorize tav.\n");
}

TEST(CallbackFlow, NobodyAnswers) {
  const std::string advice =
      "run `tav auth login` again and choose to enter an access token, or pass one with --with-token";
  {
    flowRig rig;
    rig.flow.Open = [](const base::Context&, const std::string&) -> base::Error { return {}; };
    auto cred = rig.flow.Obtain(base::Context());
    ASSERT_FALSE(cred.ok());
    // The wait is shown in whole seconds: 300 ms as 0s, and 1200 ms as 1s below.
    EXPECT_EQ(cred.error().Message(), "the browser did not answer within 0s; " + advice);
  }
  {
    flowRig rig;
    rig.flow.Timeout = std::chrono::milliseconds(1200);
    rig.flow.Open = [](const base::Context&, const std::string&) -> base::Error {
      return base::Errorf("this is an SSH session");
    };
    auto cred = rig.flow.Obtain(base::Context());
    ASSERT_FALSE(cred.ok());
    EXPECT_EQ(cred.error().Message(), "the sign-in page was not opened within 1s; " + advice);
    // When Open fails, the address is printed so it can be opened by hand while tav keeps waiting.
    EXPECT_THAT(rig.t.err->str(),
                HasSubstr("tav could not open a browser (this is an SSH session). Open this address in a browser on "
                          "this machine; tav waits for it:\n  https://panel.example/cli/auth?name=tav-box-1&"));
  }
}

TEST(CallbackFlow, AnInterruptEndsTheWait) {
  flowRig rig;
  rig.flow.Timeout = std::chrono::seconds(30);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelling from inside Open ends the wait with ErrCanceled, well before the 30 s timeout.
  rig.flow.Open = [&cancel](const base::Context&, const std::string&) -> base::Error {
    cancel();
    return {};
  };
  auto cred = rig.flow.Obtain(ctx);
  ASSERT_FALSE(cred.ok());
  EXPECT_TRUE(base::Is(cred.error(), base::ErrCanceled));
}

TEST(CallbackFlow, NoLoopbackPort) {
  flowRig rig;
  rig.flow.Listen = []() -> base::Result<std::unique_ptr<platform::LoopbackServer>> {
    return base::Errorf("listen tcp4 127.0.0.1:0: no\nlisten tcp6 [::1]:0: no");
  };
  auto cred = rig.flow.Obtain(base::Context());
  ASSERT_FALSE(cred.ok());
  // The listen error text is kept inside the message.
  EXPECT_THAT(cred.error().Message(), HasSubstr("tav could not listen on a loopback port (listen tcp4"));
}

TEST(CallbackFlow, Availability) {
  flowRig rig;
  // The rig's defaults leave the flow available, with an empty reason.
  EXPECT_TRUE(rig.flow.Available());
  EXPECT_EQ(rig.flow.Unavailable(), "");
  rig.flow.NoBrowser = true;
  EXPECT_EQ(rig.flow.Unavailable(), "--no-browser was given");
  rig.flow.NoBrowser = false;
  rig.t.ios->SetNoInput(true);
  EXPECT_FALSE(rig.flow.Available());
  EXPECT_EQ(rig.flow.Unavailable(), "there is no terminal to sign in from, or --no-input was given");
  // NoInput is still set here, so a Disabled reason takes precedence over it.
  rig.flow.Disabled = "switched off";
  EXPECT_EQ(rig.flow.Unavailable(), "switched off");
}

TEST(OpenBrowser, NotInAnSSHSession) {
  setenv("SSH_CONNECTION", "10.0.0.1 5555 10.0.0.2 22", 1);
  base::Error err = OpenBrowser(base::Context(), "https://panel.example/cli/auth");
  // The variable is unset before any assertion, so a failed check cannot leave it set for other
  // tests.
  unsetenv("SSH_CONNECTION");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "this is an SSH session");
}

}  // namespace
}  // namespace tav::auth
