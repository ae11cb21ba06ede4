/*
 * Gives each test a private directory made by mkdtemp and removed recursively by the destructor,
 * with Write and Read for files below it. Free helpers read a file's bytes, list a directory and
 * get permission bits, each answering empty or 0 instead of failing.
 */
#include "testutil/tempdir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tav::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tav-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which needs the writable buffer that std::string::data
  // gives.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps the bytes exactly as given, NUL bytes and newlines included.
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p.string();
}

// name may be absolute, as std::filesystem::path joins.
std::string TempDir::Read(const std::string& name) const {
  return ReadFile((std::filesystem::path(path_) / name).string());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields no bytes, so the result is "".
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

}  // namespace tav::testutil
