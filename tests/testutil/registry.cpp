#include "testutil/registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "testutil/process.h"

extern char** environ;

namespace tav::testutil {

namespace {

constexpr const char* kRegistry = "/usr/bin/docker-registry";
constexpr const char* kHtpasswd = "/usr/bin/htpasswd";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool RegistryPeer::Installed() { return ::access(kRegistry, X_OK) == 0 && ::access(kHtpasswd, X_OK) == 0; }

bool RegistryPeer::Start(const std::string& user, const std::string& password) {
  if (!Installed()) return false;
  auto hash = Run({.argv = {kHtpasswd, "-Bbn", user, password}});
  if (hash.exit_code != 0) return false;
  dir_.Write("htpasswd", hash.out);
  port_ = freePort();
  dir_.Write("config.yml",
             "version: 0.1\n"
             "log: { level: warn }\n"
             "storage:\n"
             "  filesystem: { rootdirectory: " +
                 dir_.Join("data") +
                 " }\n"
                 "  delete: { enabled: true }\n"
                 "http: { addr: \"" +
                 HostPort() +
                 "\", secret: test-secret }\n"
                 "auth:\n"
                 "  htpasswd: { realm: test-realm, path: " +
                 dir_.Join("htpasswd") + " }\n");
  std::string log = dir_.Join("registry.log");
  std::vector<std::string> argv = {kRegistry, "serve", dir_.Join("config.yml")};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = ::posix_spawn(&pid_, kRegistry, &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // The registry gives no sign of readiness but its listening socket.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

void RegistryPeer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string RegistryPeer::Log() const { return dir_.Read("registry.log"); }

}  // namespace tav::testutil
