// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace tav::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory (parents created) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// The bytes of the file at path; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The names in dir, without "." and ".."; none when it cannot be read.
std::set<std::string> Entries(const std::string& dir);

// The permission bits of path (links followed); 0 when it cannot be read.
mode_t ModeOf(const std::string& path);

}  // namespace tav::testutil
