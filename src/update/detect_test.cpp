/*
 * Table tests for Detect. Each Case becomes a Host whose Getenv, ReadFile and Exists answer only
 * from that case's fields. Each result is checked for its kind and for Managed and an empty
 * Command agreeing with it. Further tests cover a Host with no functions set and the upgrade
 * commands and words.
 */
#include "update/detect.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace tav::update {
namespace {

// The version defaults to a release, so the path rules apply unless a case sets "dev" or an empty
// version.
struct Case {
  std::string name;
  std::string exe;
  std::string version = "1.2.3";
  std::string module;
  std::string method_env;
  std::map<std::string, std::string> files;  // readable files
  std::set<std::string> exists;
  std::string kind;
};

// The case order shows precedence. The docker variable beats a dev build on a Scoop path. A dev
// build beats a Homebrew path, and an empty version beats /usr/bin. Among the dpkg lists, any one
// naming either spelling of the path makes deb.
TEST(Detect, FirstMatchingRuleDecides) {
  const std::string dpkg_arm = "/var/lib/dpkg/info/tavrin-cli:arm64.list";
  for (const auto& c : std::vector<Case>{
           {.name = "docker env beats a dev build",
    .exe = "/x/scoop/apps/tav",
    .version = "dev",
    .method_env = " Docker ",
    .kind = "docker"},
           {.name = "other env values are ignored",
           .exe = "/usr/local/bin/tav",
           .method_env = "deb",
           .kind = "archive"},
           {.name = "dev build from a tree",
           .exe = "/opt/homebrew/bin/tav",
           .version = "dev",
           .module = "(devel)",
           .kind = "source"},
           {.name = "no version", .exe = "/usr/bin/tav", .version = "", .kind = "source"},
           {.name = "go install", .exe = "/root/go/bin/tav", .version = "dev", .module = "v1.2.3", .kind = "go"},
           {.name = "cellar", .exe = "/usr/local/Cellar/tavrin-cli/1.2.3/bin/tav", .kind = "homebrew"},
           {.name = "linuxbrew", .exe = "/home/linuxbrew/.linuxbrew/bin/tav", .kind = "homebrew"},
           {.name = "cellar is case-sensitive", .exe = "/usr/local/cellar/x/tav", .kind = "archive"},
           {.name = "scoop any case and backslashes",
           .exe = "C:\\Users\\a\\Scoop\\Apps\\tav\\tav.exe",
           .kind = "scoop"},
           {.name = "scoop shims", .exe = "/home/a/scoop/shims/tav", .kind = "scoop"},
           {.name = "usr local", .exe = "/usr/local/bin/tav", .kind = "archive"},
           {.name = "deb on arm64",
           .exe = "/usr/bin/tav",
           .files = {{dpkg_arm, "/.\n/usr/bin/tav  \n"}},
           .kind = "deb"},
           {.name = "merged usr: /bin/tav listed as /usr/bin/tav",
           .exe = "/bin/tav",
           .files = {{"/var/lib/dpkg/info/tavrin-cli.list", "/usr/bin/tav\n"}},
           .kind = "deb"},
           {.name = "merged usr: /usr/bin/tav listed as /bin/tav",
           .exe = "/usr/bin/tav",
           .files = {{"/var/lib/dpkg/info/tavrin-cli.list", "/bin/tav\n"}},
           .kind = "deb"},
           {.name = "rpm database", .exe = "/usr/bin/tav", .exists = {"/usr/lib/sysimage/rpm"}, .kind = "rpm"},
           {.name = "neither", .exe = "/bin/tav", .kind = "system"},
           {.name = "unknown path", .exe = "", .kind = "archive"},
       }) {
    Host h;
    h.Executable = c.exe;
    h.Version = c.version;
    h.ModuleVersion = c.module;
    // The lambdas capture c by reference, which holds because Detect runs within the same loop
    // iteration.
    h.Getenv = [&](const std::string& k) { return k == "TAVRIN_INSTALL_METHOD" ? c.method_env : std::string(); };
    h.ReadFile = [&](const std::string& p) -> std::optional<std::string> {
      auto it = c.files.find(p);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    h.Exists = [&](const std::string& p) { return c.exists.count(p) > 0; };
    Method m = Detect(h);
    EXPECT_EQ(m.Kind, c.kind) << c.name;
    // Managed and an empty Command must both follow from the kind: only archive is unmanaged and
    // has no command.
    EXPECT_EQ(m.Managed(), c.kind != "archive") << c.name;
    EXPECT_EQ(m.Command.empty(), c.kind == "archive") << c.name;
  }
}

// With no Getenv, ReadFile or Exists, every test needing them is skipped, so /usr/bin/tav ends up
// as the generic system kind.
TEST(Detect, AbsentFactsSkipTheirTests) {
  Host h;
  h.Executable = "/usr/bin/tav";
  h.Version = "1.0.0";
  EXPECT_EQ(Detect(h).Kind, "system");
}

TEST(Detect, CommandsAndWords) {
  Host h;
  h.Executable = "/usr/local/Cellar/t/bin/tav";
  h.Version = "1.0.0";
  Method m = Detect(h);
  EXPECT_EQ(m.Command, "brew upgrade tavrin-cli");
  EXPECT_EQ(m.Describe(), "Homebrew");
  // Only the prefix is checked, because the host part comes from the build settings.
  EXPECT_EQ((Method{"archive", ""}).Describe().rfind("the installer or an archive from ", 0), 0u);
}

}  // namespace
}  // namespace tav::update
