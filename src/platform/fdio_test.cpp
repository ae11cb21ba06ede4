#include "platform/fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace tav::platform {
namespace {

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (rd >= 0) close(rd);
    rd = -1;
  }
  void CloseWrite() {
    if (wr >= 0) close(wr);
    wr = -1;
  }
};

TEST(FdWriter, LargeWriteToANonBlockingPipeArrivesWhole) {
  Pipe p;
  fcntl(p.wr, F_SETFL, fcntl(p.wr, F_GETFL) | O_NONBLOCK);
  std::string data;
  for (int i = 0; data.size() < (4 << 20); ++i) data += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] {
    FdReader r(p.rd, "pipe");
    char buf[1000];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n.ok()) {
        EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
        break;
      }
      got.append(buf, *n);
    }
  });
  FdWriter w(p.wr, "pipe");
  EXPECT_FALSE(w.Write(data));
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(FdWriter, ConcurrentMessagesAreNeverInterleaved) {
  Pipe p;
  constexpr int kThreads = 4, kMessages = 20;
  constexpr std::size_t kSize = 100000;  // far above the pipe's atomic write size
  std::string got;
  std::thread reader([&] {
    FdReader r(p.rd, "pipe");
    char buf[4096];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n.ok()) break;
      got.append(buf, *n);
    }
  });
  FdWriter w(p.wr, "pipe");
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string msg(kSize, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; ++i) EXPECT_FALSE(w.Write(msg));
    });
  }
  for (auto& th : writers) th.join();
  p.CloseWrite();
  reader.join();
  ASSERT_EQ(got.size(), kThreads * kMessages * kSize);
  for (std::size_t off = 0; off < got.size(); off += kSize) {
    std::string_view chunk(got.data() + off, kSize);
    EXPECT_EQ(chunk.find_first_not_of(chunk[0]), std::string_view::npos) << "message at " << off << " was split";
  }
}

TEST(FdWriter, BrokenPipeIsAnError) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  Pipe p;
  p.CloseRead();
  FdWriter w(p.wr, "/dev/stdout");
  base::Error err = w.Write("x");
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write /dev/stdout: Broken pipe");
}

TEST(FdReader, EndAndErrors) {
  Pipe p;
  ASSERT_EQ(write(p.wr, "abc", 3), 3);
  p.CloseWrite();
  FdReader r(p.rd, "pipe");
  char buf[8];
  auto n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto end = r.Read(buf, sizeof buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));

  FdReader bad(-1, "/dev/stdin");
  auto e = bad.Read(buf, sizeof buf);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "read /dev/stdin: Bad file descriptor");
}

}  // namespace
}  // namespace tav::platform
