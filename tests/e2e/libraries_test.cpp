// The heavy libraries (libcurl and its TLS stack, libsecret with GLib, libjq)
// are opened only by commands that use them: the commands run on every TAB or
// in scripts load none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

// What ctest says of the programs under test (tests/e2e/CMakeLists.txt).
bool ProgramsAre(const char* what) {
  const char* v = std::getenv(what);
  return v != nullptr && std::string(v) == "1";
}

// The libraries the dynamic loader initialised, as LD_DEBUG=libs reports them.
std::vector<std::string> LoadedLibraries(const std::string& debug_output) {
  std::vector<std::string> libs;
  const std::string marker = "calling init: ";
  for (std::size_t at = debug_output.find(marker); at != std::string::npos;
       at = debug_output.find(marker, at + marker.size())) {
    std::size_t start = at + marker.size();
    std::size_t end = debug_output.find('\n', start);
    std::string path = debug_output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    libs.push_back(path.substr(path.rfind('/') + 1));
  }
  return libs;
}

// The commands run on every TAB or in scripts.
const std::vector<std::vector<std::string>>& LightCommands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"--help"}, {"__complete", "repo", ""}, {"config", "get", "current_host"}, {"completion", "bash"},
  };
  return commands;
}

// Runs tav with args under LD_DEBUG=libs and gives the libraries it loaded.
std::vector<std::string> LibrariesOf(const testutil::TempDir& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testutil::TavPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testutil::Run(
      {.argv = argv, .env = {{"HOME", home.path()}, {"TAVRIN_CONFIG_DIR", home.Join("config")}, {"LD_DEBUG", "libs"}}});
  // The loader's report goes to standard error, beside the program's own.
  EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args) << r.err;
  auto libs = LoadedLibraries(r.err);
  EXPECT_FALSE(libs.empty()) << "no loader report for " << testing::PrintToString(args);
  return libs;
}

TEST(Libraries, LightCommandsLoadNoHeavyLibrary) {
  if (ProgramsAre("TAV_PROGRAMS_SANITIZED")) GTEST_SKIP() << "the sanitizer build loads every library at start";
  testutil::TempDir home;
  const std::vector<std::string> heavy = {"libcurl", "libssl", "libcrypto", "libsecret", "libglib", "libgio", "libjq"};
  for (const auto& args : LightCommands()) {
    for (const auto& lib : LibrariesOf(home, args)) {
      for (const auto& h : heavy) {
        EXPECT_NE(lib.rfind(h, 0), 0u) << testing::PrintToString(args) << " loads " << lib;
      }
    }
  }
}

// With the C++ runtime and the small libraries linked in, nothing but the C
// library and its loader is mapped, not even libm: no shared C++ runtime
// pulled in behind our back by a library that needs it.
TEST(Libraries, LightCommandsLoadOnlyTheCLibrary) {
  if (!ProgramsAre("TAV_PROGRAMS_STATIC_CXX")) GTEST_SKIP() << "this build links the C++ runtime as a shared library";
  testutil::TempDir home;
  const std::vector<std::string> allowed = {"ld-linux-x86-64.so.2", "libc.so.6"};
  for (const auto& args : LightCommands()) {
    for (const auto& lib : LibrariesOf(home, args)) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), lib), allowed.end())
          << testing::PrintToString(args) << " loads " << lib;
    }
  }
}

}  // namespace
}  // namespace tav
