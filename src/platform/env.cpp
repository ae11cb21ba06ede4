/*
 * Wraps the process environment and the password database. Getenv and LookupEnv differ only in
 * whether an unset variable is told apart from an empty one. UserHomeDir and TempDir build on
 * them, falling back when the variable is unset or empty.
 */
#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tav::platform {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

base::Result<std::string> UserHomeDir() {
  if (auto home = LookupEnv("HOME"); home && !home->empty()) return *home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf reports no limit (a value of 0 or less), a 16384-byte buffer holds the password
  // entry.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return base::Error::New("$HOME is not defined");
}

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

base::Result<std::string> Getwd() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // The buffer doubles from 4096 only while getcwd reports ERANGE, and gives up once it reaches
    // 1 MiB.
    if (errno != ERANGE || buf.size() >= (std::size_t{1} << 20)) return base::Error::New(std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tav::platform
