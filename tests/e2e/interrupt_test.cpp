// A second terminate signal while tav cleans up after the first, as
// coreutils `timeout` sends them (to the process, then to its group): tav
// keeps catching the signals until the command has returned, so the
// clean-up finishes and the failure is reported.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "e2e/fixture.h"
#include "httptest/server.h"
#include "testutil/background.h"
#include "testutil/digest.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// What the pipe holds now, read without waiting.
std::string Drain(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return out;
}

// Fills the pipe to the last byte, so the next write to it waits.
void Fill(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string block(4096, '.');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, ".", 1) > 0) {
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

class Interrupt : public PanelTest {
 protected:
  void SetUp() override { StartWithRepo("py", "PYPI"); }
  std::string Prefix() const { return Cloud() ? "/alice/py" : "/py"; }
};

// The first SIGTERM ends the download and removes its part file; tav then
// waits to report the failure on a standard error that is full. The second
// SIGTERM comes while it waits, and must not end it.
TEST_P(Interrupt, ASecondTerminateDoesNotCutTheCleanUpShort) {
  const std::string data(1 << 20, 'z');
  httptest::Server s;
  s.On(Prefix() + "/simple/demo/",
       httptest::Reply::Text("<a href='demo-1.0.tar.gz#sha256=" + testutil::HexDigest("sha256", data) +
                             "'>demo-1.0.tar.gz</a>"));
  s.On(Prefix() + "/simple/demo/demo-1.0.tar.gz", httptest::Reply::StallBody(data, 200000));
  const std::string dir = home_.Join("out");
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::map<std::string, std::string> env = Env();
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  // The edition comes from the environment: --type of `download pypi` is its own.
  env["TAVRIN_TYPE"] = std::string(panel::EditionName(GetParam()));
  testutil::Background tav;
  ASSERT_EQ(tav.Start({.argv = {testutil::TavPath(), "--hostname", p_.HostPort(), "--api-url", p_.BaseURL(),
                                "--registry-url", s.URL(), "download", "pypi", "demo", "--repo", "py", "--dir", dir},
                       .env = env,
                       .inherit_env = false,
                       .log = home_.Join("tav.log"),
                       .stderr_fd = err[1]}),
            "");
  ASSERT_EQ(tav.WaitUntil(
                [&] {
                  for (const auto& e : Entries(dir)) {
                    if (base::HasSuffix(e, ".part")) return true;
                  }
                  return false;
                },
                "the part file"),
            "")
      << Drain(err[0]);
  Drain(err[0]);
  Fill(err[1]);

  tav.Signal(SIGTERM);
  EXPECT_EQ(tav.WaitUntil([&] { return Entries(dir).empty(); }, "the part file removed"), "");
  tav.Signal(SIGTERM);

  close(err[1]);
  std::string said;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
  });
  testutil::BackgroundExit exit = tav.Wait();
  reader.join();
  close(err[0]);
  s.Release();
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.code, 1);
  EXPECT_THAT(said, HasSubstr("Error: "));
  EXPECT_TRUE(Entries(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Editions, Interrupt, ::testing::Values(panel::Edition::kOS), EditionName);

}  // namespace
}  // namespace tav::e2e
