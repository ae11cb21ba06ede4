// The browser sign-in as other local users see it: a stand-in browser on
// PATH records what it was started with and looks through every process's
// command line while tav waits for the sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "e2e/fixture.h"
#include "testutil/tempdir.h"

namespace tav::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The value after "<key> " on the log's first line that starts so.
std::string logged(const std::string& log, const std::string& key) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

class SignIn : public PanelTest {
 protected:
  void SetUp() override {
    Start();
    p_.AddAccount({.Username = "alice", .Password = "pw-secret-1"});
    extra_env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home_.Join("no-bus");
    ASSERT_EQ(mkdir(home_.Join("run").c_str(), 0700), 0);
    extra_env_["XDG_RUNTIME_DIR"] = home_.Join("run");
  }
};

TEST_P(SignIn, TheStateIsOnNoCommandLine) {
  std::string pat = p_.IssueToken("alice");
  std::string bin = home_.Join("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::string log = home_.Join("browser.log");
  // The stand-in browser: records its arguments and the modes of the page
  // and its directory, takes the address from the page, searches every
  // command line for the state while tav waits (with shell built-ins only,
  // so that its own searches do not carry the state), then posts the
  // sign-in back as the panel's page would, the form on standard input.
  {
    std::ofstream s(bin + "/xdg-open");
    s << "#!/bin/bash\n"
         "log='"
      << log
      << "'\n"
         "echo \"argc $#\" >> \"$log\"\n"
         "echo \"argv $*\" >> \"$log\"\n"
         "echo \"page $1\" >> \"$log\"\n"
         "echo \"pagemode $(stat -c %a \"$1\")\" >> \"$log\"\n"
         "echo \"dirmode $(stat -c %a \"$(dirname \"$1\")\")\" >> \"$log\"\n"
         "url=$(sed -n 's/^<meta http-equiv=\"refresh\" content=\"0;url=\\(.*\\)\">$/\\1/p' \"$1\" | sed "
         "'s/&amp;/\\&/g')\n"
         "echo \"url $url\" >> \"$log\"\n"
         "q=\"${url#*\\?}\"\n"
         "state=$(printf '%s' \"$q\" | tr '&' '\\n' | sed -n 's/^state=//p')\n"
         "echo \"state $state\" >> \"$log\"\n"
         "for f in /proc/[0-9]*/cmdline; do\n"
         "  while IFS= read -r -d '' arg; do\n"
         "    if [[ -n \"$state\" && \"$arg\" == *\"$state\"* ]]; then echo \"leak $f $arg\" >> \"$log\"; fi\n"
         "  done 2>/dev/null < \"$f\"\n"
         "done\n"
         "echo \"searched\" >> \"$log\"\n"
         "redir=$(printf '%s' \"$q\" | tr '&' '\\n' | sed -n 's/^redirect_uri=//p' | sed 's/%/\\\\x/g')\n"
         "redir=$(printf '%b' \"$redir\")\n"
         "code=$(printf 'state=%s&token=%s' \"$state\" '"
      << pat
      << "' | curl -s -o /dev/null -w '%{http_code}' --data @- \"$redir\")\n"
         "echo \"posted $code\" >> \"$log\"\n";
  }
  ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
  extra_env_["PATH"] = bin + ":/usr/local/bin:/usr/bin:/bin";
  auto r = testutil::RunInPty({.argv = Argv({"auth", "login", "--web-url", p_.BaseURL()}),
                               .env = Env(),
                               .cols = 200,
                               .steps = {{"Choose 1 or 2 [1]: ", "\n"}},
                               .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Opening your browser to authorize tav."));
  EXPECT_THAT(r.output, HasSubstr("Logged in to " + p_.HostPort() + " as alice"));
  EXPECT_THAT(r.output, Not(HasSubstr(pat)));

  std::string seen = testutil::ReadFile(log);
  std::string state = logged(seen, "state");
  ASSERT_EQ(state.size(), 32u) << seen;
  // One argument: the page, in a directory of its own under the runtime
  // directory; only the owner may read either.
  EXPECT_EQ(logged(seen, "argc"), "1") << seen;
  std::string page = logged(seen, "page");
  EXPECT_EQ(page.rfind(home_.Join("run") + "/", 0), 0u) << page;
  EXPECT_THAT(logged(seen, "argv"), Not(HasSubstr(state)));
  EXPECT_THAT(logged(seen, "argv"), Not(HasSubstr("redirect_uri")));
  EXPECT_EQ(logged(seen, "pagemode"), "600");
  EXPECT_EQ(logged(seen, "dirmode"), "700");
  // The page leads to the sign-in address, and the sign-in went through it.
  std::string url = logged(seen, "url");
  EXPECT_EQ(url.rfind(p_.BaseURL() + "/cli/auth?name=tav", 0), 0u) << url;
  EXPECT_THAT(url, HasSubstr("&state=" + state + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_THAT(seen, HasSubstr("searched"));
  EXPECT_THAT(seen, Not(HasSubstr("leak ")));
  EXPECT_THAT(seen, HasSubstr("posted 200"));
  EXPECT_THAT(testutil::ReadFile(home_.Join("cfg/credentials.json")), HasSubstr(pat));
  // Gone once the sign-in is over.
  struct stat st {};
  EXPECT_NE(lstat(page.c_str(), &st), 0) << page;
  EXPECT_NE(lstat(page.substr(0, page.rfind('/')).c_str(), &st), 0) << page;
}

INSTANTIATE_TEST_SUITE_P(Editions, SignIn, ::testing::Values(panel::Edition::kOS), EditionName);

}  // namespace
}  // namespace tav::e2e
