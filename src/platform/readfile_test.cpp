#include "platform/readfile.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/patherror.h"
#include "testutil/procio.h"
#include "testutil/tempdir.h"

namespace tav::platform {
namespace {

TEST(ReadWholeFile, RegularFilesMissingFilesAndTheCap) {
  testutil::TempDir dir;
  auto text = ReadWholeFile(dir.Write("a.yml", "current_host: x\n"), 64);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(text->value_or("<none>"), "current_host: x\n");

  auto missing = ReadWholeFile(dir.Join("missing.yml"), 64);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  std::string big = dir.Write("big.yml", std::string(65, 'x'));
  auto over = ReadWholeFile(big, 64);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "read " + big + ": larger than 64 bytes");
  EXPECT_TRUE(ReadWholeFile(big, 65).ok());
}

// A file already past the cap is refused by its size, before a byte of it is
// read: a 300 MB client file costs nothing against a cap of 256 MiB. The
// refusal reads as the capped read's would.
TEST(ReadWholeFile, RefusesAFileLargerThanTheCapUnread) {
  testutil::TempDir dir;
  const std::string huge = dir.Write(".npmrc", "registry=x\n");
  std::filesystem::resize_file(huge, 300'000'000);  // sparse: no disk used
  const std::size_t cap = std::size_t{256} << 20;

  const uint64_t before = testutil::BytesRead();
  auto r = ReadWholeFile(huge, cap);
  const uint64_t read = testutil::BytesRead() - before;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read " + huge + ": larger than 268435456 bytes");
  EXPECT_LT(read, 64u << 10) << "bytes read while refusing the file";
}

// A size that says too little does not lift the cap: a file of the kernel's
// reports its size as 0 and still holds more than 64 bytes.
TEST(ReadWholeFile, TheCapHoldsWhenTheSizeSaysLess) {
  auto r = ReadWholeFile("/proc/self/status", 64);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read /proc/self/status: larger than 64 bytes");
}

// A FIFO, a directory, a device or a socket where the program keeps its own
// file is refused at once: nothing waits for a writer or reads forever.
TEST(ReadWholeFile, RefusesWhatIsNotARegularFile) {
  testutil::TempDir dir;
  std::string fifo = dir.Join("hosts.yml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::string sub = dir.Join("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::string sock = dir.Join("s");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;

  // A directory, or a link to one, fails as reading it does.
  std::string link = dir.Join("config.yml");
  ASSERT_EQ(::symlink(sub.c_str(), link.c_str()), 0);
  for (const std::string& path : {sub, link}) {
    auto directory = ReadWholeFile(path, 1 << 20);
    ASSERT_FALSE(directory.ok()) << path;
    EXPECT_EQ(directory.error().Message(), "read " + path + ": Is a directory");
    EXPECT_EQ(ErrnoOf(directory.error()), EISDIR) << path;
  }
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto r = ReadWholeFile(path, 1 << 20);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().Message(), "open " + path + ": not a regular file");
  }
  if (bound) {
    EXPECT_FALSE(ReadWholeFile(sock, 1 << 20).ok());
  }
  ::close(fd);
}

}  // namespace
}  // namespace tav::platform
