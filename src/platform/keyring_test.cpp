#include "platform/keyring.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tav::platform {
namespace {

// A listening Unix socket at path, closed when the test ends.
class Socket {
 public:
  explicit Socket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Socket() { ::close(fd_); }

 private:
  int fd_ = -1;
};

std::function<std::optional<std::string>(const std::string&)> Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FindSessionBus, LooksAtTheRuntimeDirThenTheUsersRunDirectory) {
  testutil::TempDir dir;
  const uid_t me = ::geteuid();
  // <dir>/xdg/bus, <dir>/run/<uid>/bus, and a runtime dir whose "bus" is a plain file.
  dir.Write("xdg/keep", "");
  dir.Write("run/" + std::to_string(me) + "/keep", "");
  dir.Write("plain/bus", "not a socket");
  const std::string run = dir.Join("run");
  const std::string user_bus = run + "/" + std::to_string(me) + "/bus";

  // Nothing anywhere yet.
  EXPECT_EQ(FindSessionBus(Env({{"XDG_RUNTIME_DIR", dir.Join("xdg")}}), me, run), std::nullopt);

  Socket user(user_bus);
  EXPECT_EQ(FindSessionBus(Env({}), me, run), "unix:path=" + user_bus);
  // A relative runtime directory, an empty one and a "bus" that is no socket are passed over.
  EXPECT_EQ(FindSessionBus(Env({{"XDG_RUNTIME_DIR", "xdg"}}), me, run), "unix:path=" + user_bus);
  EXPECT_EQ(FindSessionBus(Env({{"XDG_RUNTIME_DIR", ""}}), me, run), "unix:path=" + user_bus);
  EXPECT_EQ(FindSessionBus(Env({{"XDG_RUNTIME_DIR", dir.Join("plain")}}), me, run), "unix:path=" + user_bus);
  // A socket of another user is not ours to use.
  EXPECT_EQ(FindSessionBus(Env({}), me + 1, run), std::nullopt);

  Socket xdg(dir.Join("xdg/bus"));
  EXPECT_EQ(FindSessionBus(Env({{"XDG_RUNTIME_DIR", dir.Join("xdg")}}), me, run), "unix:path=" + dir.Join("xdg/bus"));
  // Without a lookup only the run directory is tried.
  EXPECT_EQ(FindSessionBus(nullptr, me, run), "unix:path=" + user_bus);
}

TEST(FindSessionBus, EscapesThePathAsADBusAddressValue) {
  testutil::TempDir dir;
  dir.Write("a b,c=d%/keep", "");
  Socket s(dir.Join("a b,c=d%/bus"));
  auto found = FindSessionBus(Env({{"XDG_RUNTIME_DIR", dir.Join("a b,c=d%")}}), ::geteuid(), dir.Join("none"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "unix:path=" + dir.path() + "/a%20b%2cc%3dd%25/bus");
}

}  // namespace
}  // namespace tav::platform
