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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testutil/process.h"

extern char** environ;

namespace tav::testutil {
namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string RegistryPeer::Binary() {
  for (const char* p : {"/usr/bin/docker-registry", "/usr/sbin/docker-registry"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string RegistryPeer::Host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string RegistryPeer::URL() const { return "http://" + Host(); }

std::string RegistryPeer::Start(const std::string& user, const std::string& password) {
  std::string bin = Binary();
  if (bin.empty()) return "docker-registry is not installed (scripts/install-deps.sh --test)";
  char tmpl[] = "/tmp/tav-registry-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "cannot make a temporary directory";
  dir_ = tmpl;
  // The password goes on htpasswd's standard input, never on its command line.
  std::string htpasswd = "/usr/bin/htpasswd";
  if (::access(htpasswd.c_str(), X_OK) != 0) return "htpasswd is not installed (apache2-utils)";
  auto hash = Run({.argv = {htpasswd, "-niB", user}, .inherit_env = true, .stdin_data = password + "\n"});
  if (hash.exit_code != 0) return "htpasswd failed: " + hash.err;
  std::ofstream(dir_ + "/htpasswd") << hash.out;
  port_ = FreePort();
  if (port_ == 0) return "no free port on 127.0.0.1";
  std::ofstream(dir_ + "/config.yml") << "version: 0.1\n"
                                      << "log: { level: warn }\n"
                                      << "storage:\n"
                                      << "  filesystem: { rootdirectory: " << dir_ << "/data }\n"
                                      << "  delete: { enabled: true }\n"
                                      << "http: { addr: \"127.0.0.1:" << port_ << "\", secret: tav-test-secret }\n"
                                      << "auth:\n"
                                      << "  htpasswd: { realm: tav-test, path: " << dir_ << "/htpasswd }\n";
  std::string config = dir_ + "/config.yml", log = dir_ + "/registry.log";
  std::vector<char*> args = {bin.data(), const_cast<char*>("serve"), config.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return "cannot start docker-registry";
  }
  // The registry gives no sign of readiness but its listening socket.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Accepts(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "docker-registry exited: " + ReadFile(log);
    }
    if (std::chrono::steady_clock::now() > deadline) return "docker-registry did not listen: " + ReadFile(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

void RegistryPeer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

RegistryPeer::~RegistryPeer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace tav::testutil
