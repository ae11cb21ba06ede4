/*
 * Exercises the descriptor readers, writers and waits over real pipes and a socket pair. It checks
 * that a large write arrives whole through a non-blocking pipe and that messages from several
 * threads never interleave. It also checks error texts and end of stream, what WaitFds reports for
 * each kind of wait, and that WaitReadable ends on input or on cancellation.
 */
#include "platform/fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tav::platform {
namespace {

// Owns both ends of a pipe. Either end can be closed early, and the destructor closes whatever is
// still open.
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
  // Only the write end is non-blocking, so writes beyond the pipe's buffer get EAGAIN and must
  // pass through FdWriter's wait-and-retry path.
  fcntl(p.wr, F_SETFL, fcntl(p.wr, F_GETFL) | O_NONBLOCK);
  std::string data;
  // Builds about 4 MiB of comma-separated counters, far more than a pipe holds, so lost, repeated
  // or reordered bytes show up in the final comparison.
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
  // Closing the write end gives the reader its end of stream, which ends its loop before the join.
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
  // Each kSize slice of the output must be one letter throughout. A message cut by another
  // thread's write would put two letters in one slice.
  for (std::size_t off = 0; off < got.size(); off += kSize) {
    std::string_view chunk(got.data() + off, kSize);
    EXPECT_EQ(chunk.find_first_not_of(chunk[0]), std::string_view::npos) << "message at " << off << " was split";
  }
}

TEST(FdWriter, BrokenPipeIsAnError) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // SIGPIPE is ignored, so writing to a pipe with no reader fails with EPIPE instead of ending the
  // test process; the old action is restored right after.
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

  // Descriptor -1 gives EBADF, reported with the name the reader was given.
  FdReader bad(-1, "/dev/stdin");
  auto e = bad.Read(buf, sizeof buf);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "read /dev/stdin: Bad file descriptor");
}

// What a wait reports for each kind: nothing yet (the time passes), data,
// the writer gone, room to write, and a socket's peer gone.
TEST(WaitFds, ReadyAndEndedForEachKind) {
  Pipe p;
  FdWait quiet[1] = {{.fd = p.rd}};
  // With nothing written, a 20 ms wait times out with 0 ready.
  auto none = WaitFds(quiet, std::chrono::milliseconds(20));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(quiet[0].ready);

  ASSERT_EQ(write(p.wr, "x", 1), 1);
  FdWait both[2] = {{.fd = p.rd}, {.fd = p.wr, .until = FdWait::Until::kWritable}};
  auto two = WaitFds(both, std::chrono::milliseconds(-1));
  ASSERT_TRUE(two.ok());
  // The read end holds a byte and the write end has room, so both count and the wait answers 2.
  EXPECT_EQ(*two, 2);
  EXPECT_TRUE(both[0].ready);
  EXPECT_FALSE(both[0].ended);
  EXPECT_TRUE(both[1].ready);

  p.CloseWrite();
  FdWait gone[1] = {{.fd = p.rd}};
  ASSERT_TRUE(WaitFds(gone, std::chrono::milliseconds(-1)).ok());
  EXPECT_TRUE(gone[0].ready);
  // With the writer closed, the read end is both ready and ended.
  EXPECT_TRUE(gone[0].ended);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "unread", 6), 6);
  FdWait peer[1] = {{.fd = sv[0], .until = FdWait::Until::kPeerClosed}};
  // Unread data is not what a peer-closed wait waits for.
  auto open_peer = WaitFds(peer, std::chrono::milliseconds(20));
  ASSERT_TRUE(open_peer.ok());
  EXPECT_EQ(*open_peer, 0);
  close(sv[1]);
  // Closing the peer raises POLLRDHUP, so the peer-closed wait ends and marks the entry ended.
  ASSERT_TRUE(WaitFds(peer, std::chrono::milliseconds(-1)).ok());
  EXPECT_TRUE(peer[0].ready);
  EXPECT_TRUE(peer[0].ended);
  close(sv[0]);
}

// A wait for input ends when input comes, or when its context ends, even
// when nothing ever arrives.
TEST(WaitReadable, InputOrTheEndOfTheContext) {
  Pipe p;
  ASSERT_EQ(write(p.wr, "x", 1), 1);
  // A byte is already in the pipe, so the wait returns at once with no error.
  EXPECT_FALSE(WaitReadable(base::Context::Background(), p.rd));

  Pipe silent;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels after 20 ms from another thread. Nothing is ever written to silent, so only the
  // context can end the wait.
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  base::Error err = WaitReadable(ctx, silent.rd);
  later.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();

  // A context that has ended already ends the wait before it starts.
  EXPECT_TRUE(base::Is(WaitReadable(ctx, p.rd), base::ErrCanceled));
}

}  // namespace
}  // namespace tav::platform
