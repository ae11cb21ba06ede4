// What the transfer benchmarks share besides the runner: deterministic
// payload bytes, a timed file digest, and a loopback HTTP sink that drops
// request bodies as fast as it can read them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tav::benchutil {

// Deterministic, incompressible-looking bytes: block i of the payload.
inline void Fill(char* buf, size_t n, uint64_t offset) {
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (offset / 8);
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(buf + i, &x, std::min<size_t>(8, n - i));
  }
}

// Seconds to compute one digest of the file with 1 MiB reads; the digest in
// lower-case hex goes to *hex when it is given.
inline double HashFile(const std::string& path, const EVP_MD* md, std::string* hex = nullptr) {
  auto start = std::chrono::steady_clock::now();
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, md, nullptr);
  std::vector<char> buf(1 << 20);
  // Reads this large go past the stream's buffer, straight to the file.
  for (size_t n; file && (n = std::fread(buf.data(), 1, buf.size(), file)) > 0;) EVP_DigestUpdate(c, buf.data(), n);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c, sum, &len);
  EVP_MD_CTX_free(c);
  if (file) std::fclose(file);
  if (hex) {
    static const char kDigits[] = "0123456789abcdef";
    hex->clear();
    for (unsigned i = 0; i < len; ++i) *hex += {kDigits[sum[i] >> 4], kDigits[sum[i] & 15]};
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An HTTP/1.1 server that answers every request with 200 and "{}" after
// reading and dropping its body (Content-Length only), one connection at a
// time, with 1 MiB reads. A GET of a path given to Answer is answered with
// its text instead (say a configuration the client reads before it sends).
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Sink() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    gets_[path] = text;
  }
  // Body bytes of the last request.
  uint64_t LastBody() const { return last_; }

 private:
  void Loop() {
    std::vector<char> buf(1 << 20);
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c, buf);
      close(c);
    }
  }
  void Serve(int c, std::vector<char>& buf) {
    for (;;) {
      std::string head;
      std::size_t end = std::string::npos;
      std::size_t extra = 0;
      while (end == std::string::npos) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        head.append(buf.data(), static_cast<std::size_t>(n));
        end = head.find("\r\n\r\n");
        if (end == std::string::npos && head.size() > (64 << 10)) return;
      }
      extra = head.size() - end - 4;
      std::string lower = head.substr(0, end);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      uint64_t length = 0;
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      }
      if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (send(c, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL) < 0) return;
      }
      uint64_t got = std::min<uint64_t>(extra, length);
      while (got < length) {
        ssize_t n = recv(c, buf.data(), static_cast<std::size_t>(std::min<uint64_t>(buf.size(), length - got)), 0);
        if (n <= 0) return;
        got += static_cast<uint64_t>(n);
      }
      last_ = got;
      std::string body = "{}";
      if (head.compare(0, 4, "GET ") == 0) {
        std::string path = head.substr(4, head.find(' ', 4) - 4);
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = gets_.find(path); it != gets_.end()) body = it->second;
      }
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  std::mutex mu_;
  std::map<std::string, std::string> gets_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> last_{0};
  std::thread thread_;
};

}  // namespace tav::benchutil
