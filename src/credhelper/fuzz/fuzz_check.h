// The properties the helper's input reading and host matching keep on any
// input, shared by the libFuzzer target (fuzz_driver.cpp, built by run.sh
// with clang) and the replay of the kept corpus under ctest
// (fuzz_replay_test.cpp). An input is a registry URL, a line feed, then
// what Docker writes on the helper's standard input.
//   - standard input is read up to its end or the cap, byte for byte;
//   - matching never crashes, gives the same answer twice, and never
//     matches a server URL with user information or a path beyond "/";
//   - an error line is one line without runs of white space.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/strings.h"
#include "credhelper/input.h"

namespace tav::credhelper::fuzz {

// An empty text, or what went wrong.
inline std::string Check(std::string_view data) {
  int fd = memfd_create("credhelper-fuzz", MFD_CLOEXEC);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  auto read = ReadInput(base::Context::Background(), fd);
  close(fd);
  if (!read.ok()) return "reading a file failed: " + read.error().Message();
  if (*read != data.substr(0, kMaxInput)) return "the input was not read as written";

  std::size_t nl = data.find('\n');
  std::string_view registry = nl == std::string_view::npos ? std::string_view() : data.substr(0, nl);
  std::string server(base::TrimSpace(nl == std::string_view::npos ? data : data.substr(nl + 1)));
  bool match = Matches(registry, server);
  if (match != Matches(registry, server)) return "matching is not deterministic";
  if (match) {
    std::string_view rest = server;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return "a server URL with user information matched";
    std::string_view path = rest.substr(authority.size());
    path = path.substr(0, path.find_first_of("?#"));
    if (!path.empty() && path != "/") return "a server URL with a path matched";
  }
  std::string line = OneLine(data);
  if (line.find('\n') != std::string::npos || line.find("  ") != std::string::npos) return "OneLine kept a line break";
  if (!line.empty() && (line.front() == ' ' || line.back() == ' ')) return "OneLine kept outer blanks";
  return {};
}

}  // namespace tav::credhelper::fuzz
