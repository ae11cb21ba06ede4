// Debian's docker-registry (2.8) on loopback for the tests: a free port on
// 127.0.0.1, htpasswd Basic authentication for one user, its data in a
// temporary directory; stopped by its own process id and its directory
// removed when the peer is destroyed.
//
//   testutil::RegistryPeer reg;
//   if (std::string err = reg.Start("tavrin", token); !err.empty()) FAIL() << err;
//   ... skopeo copy ... docker://" + reg.Host() + "/web/team/app:1.0 ...
#pragma once

#include <string>
#include <vector>

#include "testutil/background.h"

namespace tav::testutil {

class RegistryPeer {
 public:
  RegistryPeer() = default;
  ~RegistryPeer();
  RegistryPeer(const RegistryPeer&) = delete;
  RegistryPeer& operator=(const RegistryPeer&) = delete;

  // Starts the registry and waits until it accepts connections; "" on
  // success, else what went wrong (the registry's log included).
  std::string Start(const std::string& user, const std::string& password);
  // Ends the registry; idempotent.
  void Stop();

  int Port() const { return port_; }
  std::string Host() const;  // "127.0.0.1:<port>"
  std::string URL() const;   // "http://127.0.0.1:<port>"
  const std::string& Dir() const { return dir_; }

  // The text of a containers auth file (skopeo's --authfile) that gives
  // this registry user's password.
  std::string AuthFile(const std::string& user, const std::string& password) const;

  // The registry program, or "" when it is not installed.
  static std::string Binary();

 private:
  Background proc_;
  int port_ = 0;
  std::string dir_;
};

// The command line of skopeo (as InstalledProgram finds it) running
// args[0] with the rest of args against the plain-HTTP test registry, with
// the credentials of authfile: "copy" quietly with no TLS check at either
// end, any other command with none.
std::vector<std::string> SkopeoArgv(const std::string& authfile, const std::vector<std::string>& args);

}  // namespace tav::testutil
