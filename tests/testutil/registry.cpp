/*
 * Runs a docker-registry for tests. Start writes an htpasswd file and a config into a fresh
 * temporary directory, launches the registry through Background on a free loopback port and waits
 * until that port accepts. Stop and the destructor end the process, and the destructor also
 * removes the directory. AuthFile and SkopeoArgv build what skopeo needs to reach this registry
 * with the same user and password.
 */
#include "testutil/registry.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "testutil/peer.h"
#include "testutil/process.h"

namespace tav::testutil {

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
  // dir_ is set before any later failure can occur, so the destructor removes the directory even
  // when Start returns an error.
  dir_ = tmpl;
  // The password goes on htpasswd's standard input, never on its command line.
  std::string htpasswd = "/usr/bin/htpasswd";
  if (::access(htpasswd.c_str(), X_OK) != 0) return "htpasswd is not installed (apache2-utils)";
  // htpasswd -n prints the entry instead of writing a file, -i reads the password from standard
  // input, and -B hashes it with bcrypt.
  auto hash = Run({.argv = {htpasswd, "-niB", user}, .inherit_env = true, .stdin_data = password + "\n"});
  if (hash.exit_code != 0) return "htpasswd failed: " + hash.err;
  std::ofstream(dir_ + "/htpasswd") << hash.out;
  port_ = Background::FreePort();
  // A port of 0 is taken to mean that no free port was found.
  if (port_ == 0) return "no free port on 127.0.0.1";
  std::ofstream(dir_ + "/config.yml") << "version: 0.1\n"
                                      << "log: { level: warn }\n"
                                      << "storage:\n"
                                      << "  filesystem: { rootdirectory: " << dir_ << "/data }\n"
                                      << "  delete: { enabled: true }\n"
                                      << "http: { addr: \"127.0.0.1:" << port_ << "\", secret: tav-test-secret }\n"
                                      << "auth:\n"
                                      << "  htpasswd: { realm: tav-test, path: " << dir_ << "/htpasswd }\n";
  // The registry gives no sign of readiness but its listening socket.
  std::string err = proc_.Start({.argv = {bin, "serve", dir_ + "/config.yml"}, .log = dir_ + "/registry.log"});
  // The port is awaited only when the process started, and any failure stops the process, so no
  // registry outlives a failed Start.
  if (err.empty()) err = proc_.WaitForPort(port_);
  if (!err.empty()) proc_.Stop();
  return err;
}

void RegistryPeer::Stop() { proc_.Stop(); }

std::string RegistryPeer::AuthFile(const std::string& user, const std::string& password) const {
  return R"({"auths":{")" + Host() + R"(":{"auth":")" + base::Base64(user + ":" + password) + R"("}}})";
}

std::vector<std::string> SkopeoArgv(const std::string& authfile, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {InstalledProgram("skopeo"), args.at(0)};
  if (args[0] == "copy") {
    argv.insert(argv.end(), {"-q", "--authfile", authfile, "--src-tls-verify=false", "--dest-tls-verify=false"});
  } else {
    argv.insert(argv.end(), {"--authfile", authfile, "--tls-verify=false"});
  }
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return argv;
}

RegistryPeer::~RegistryPeer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace tav::testutil
