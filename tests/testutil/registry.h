// A real OCI registry on loopback: Debian's docker-registry with htpasswd
// Basic authentication for one user, its data in a directory of its own,
// stopped (by its own process id) when destroyed.
//
//   testutil::RegistryPeer reg;
//   ASSERT_TRUE(reg.Start("__token__", token)) << reg.Log();
//   ... "docker://" + reg.HostPort() + "/team/app:1.0" ...
#pragma once

#include <sys/types.h>
#include <string>

#include "testutil/tempdir.h"

namespace tav::testutil {

class RegistryPeer {
 public:
  RegistryPeer() = default;
  RegistryPeer(const RegistryPeer&) = delete;
  RegistryPeer& operator=(const RegistryPeer&) = delete;
  ~RegistryPeer() { Stop(); }

  // Whether docker-registry and htpasswd are installed.
  static bool Installed();

  // Starts the registry on a free port of 127.0.0.1 and waits until it
  // answers (at most 30 s); false when it could not be started.
  bool Start(const std::string& user, const std::string& password);
  void Stop();

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return "http://" + HostPort(); }
  // What the registry logged.
  std::string Log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tav::testutil
