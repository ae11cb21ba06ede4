// The completion scripts in the real shells: democli (testdata/democli.cpp)
// prints its scripts, and bash, zsh and fish are asked for the completions
// of a command line, each with its own home and a deadline. PowerShell is
// not packaged for Debian: its script is only generated and looked at.
#include <filesystem>

#include <gtest/gtest.h>

#include "testutil/shells.h"

namespace tav::command {
namespace {

using testutil::SortedUnique;

class ShellCompletionTest : public ::testing::Test {
 protected:
  ShellCompletionTest()
      : sh_("democli", TAV_COMMAND_DEMOCLI, [](const std::string& shell) {
          return std::vector<std::string>{TAV_COMMAND_DEMOCLI, "completion", shell};
        }) {}

  void SetUp() override {
    // Files for the file-name directives.
    sh_.dir().Write("work/a.yaml", "");
    sh_.dir().Write("work/b.txt", "");
    sh_.dir().Write("work/sub/c.txt", "");
  }

  std::string Script(const std::string& shell, bool descriptions = true) const {
    std::vector<std::string> argv = {TAV_COMMAND_DEMOCLI, "completion", shell};
    if (!descriptions) argv.push_back("--no-descriptions");
    return sh_.Output(argv);
  }

  std::vector<std::string> Bash(const std::string& line, std::string* compopt = nullptr,
                                const std::string& script = {}) const {
    return sh_.Bash(line, compopt, script);
  }
  std::vector<std::string> BashRaw(const std::string& line) const { return sh_.BashRaw(line); }
  std::vector<std::vector<std::string>> Zsh(const std::vector<std::string>& lines) const { return sh_.Zsh(lines); }
  std::vector<std::string> Fish(const std::string& line) const { return sh_.Fish(line); }

  testutil::Shells sh_;
};

using V = std::vector<std::string>;

struct ShellCase {
  std::string line;
  V names;  // what bash and zsh offer
  V fish;   // fish's lines: name, a tab and the description
};

const ShellCase kCases[] = {
    {"democli re", {"registry", "repo"}, {"registry\tShow the registry", "repo\tManage repositories"}},
    {"democli repo ",
     {"create", "get", "list"},
     {"create\tCreate a repository", "get\tShow one repository", "list\tList repositories"}},
    {"democli -v repo l", {"list"}, {"list\tList repositories"}},
    {"democli repo list --",
     {"--config", "--help", "--limit", "--output", "--verbose"},
     {"--config\tConfiguration file", "--help\thelp for list", "--limit\tStop after this many rows",
      "--output\tOutput format", "--verbose\tSay more"}},
    {"democli repo list --output ",
     {"json", "table", "yaml"},
     {"json\tJSON document", "table\tAligned columns", "yaml\tYAML document"}},
    {"democli --output=j", {"json"}, {"--output=json\tJSON document"}},
    {"democli repo new --type=m", {"maven"}, {"--type=maven\tJava packages"}},
    {"democli repo create x --type ",
     {"maven", "npm", "pypi"},
     {"maven\tJava packages", "npm\tJavaScript packages", "pypi\tPython packages"}},
    {"democli repo get ", {"alpha", "beta", "gamma"}, {"alpha\tFirst repository", "beta\tSecond repository", "gamma"}},
    {"democli s", {"set"}, {"set\tSet a value"}},  // "secret" is hidden
    {"democli completion ", {"bash", "fish", "powershell", "zsh"}, {"bash", "fish", "powershell", "zsh"}},
    {"democli help repo g", {"get"}, {"get\tShow one repository"}},
    // Quoted words are passed on unquoted.
    {"democli 'repo' l", {"list"}, {"list\tList repositories"}},
    {"democli \"rep", {"repo"}, {"repo\tManage repositories"}},
};

TEST_F(ShellCompletionTest, Bash) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SortedUnique(Bash(c.line)), c.names);
  }
}

TEST_F(ShellCompletionTest, WordsAreNeverRun) {
  const std::vector<std::string> lines = {"democli repo get \"$(touch x)\" ", "democli repo get '$(touch x)' ",
                                          "democli repo get \"`touch x`\" "};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Bash(line), V{});
    EXPECT_EQ(Fish(line), V{});
  }
  for (const auto& got : Zsh(lines)) EXPECT_EQ(got, V{});
  EXPECT_FALSE(std::filesystem::exists(sh_.dir().Join("work/x")));
}

TEST_F(ShellCompletionTest, BashDirectives) {
  std::string compopt;
  EXPECT_EQ(Bash("democli set ", &compopt), V{"color="});
  EXPECT_NE(compopt.find("-o nospace"), std::string::npos) << compopt;
  EXPECT_NE(compopt.find("+o default"), std::string::npos) << compopt;
  EXPECT_EQ(Bash("democli level ", &compopt), (V{"low", "medium", "high"}));
  EXPECT_NE(compopt.find("-o nosort"), std::string::npos) << compopt;
  // File extensions: those files and directories; directories only.
  EXPECT_EQ(SortedUnique(Bash("democli --config ", &compopt)), (V{"a.yaml", "sub"}));
  EXPECT_EQ(compopt.find("+o default"), std::string::npos) << compopt;
  EXPECT_EQ(SortedUnique(Bash("democli --config=", &compopt)), (V{"a.yaml", "sub"}));
  EXPECT_EQ(Bash("democli cd "), V{"sub"});
  // No candidates and no directive against it: bash's own file names (-o default).
  EXPECT_EQ(Bash("democli repo list --limit ", &compopt), V{});
  EXPECT_EQ(compopt.find("+o default"), std::string::npos) << compopt;
}

TEST_F(ShellCompletionTest, BashDescriptions) {
  // Several candidates are listed with their descriptions; a single one is inserted bare.
  EXPECT_EQ(BashRaw("democli repo get "), (V{"alpha  (First repository)", "beta   (Second repository)", "gamma"}));
  EXPECT_EQ(BashRaw("democli repo get a"), V{"alpha"});
  std::string nodesc = sh_.dir().Write("bash-nodesc.sh", Script("bash", false));
  EXPECT_EQ(Bash("democli repo get ", nullptr, nodesc), (V{"alpha", "beta", "gamma"}));
}

TEST_F(ShellCompletionTest, Zsh) {
  std::vector<std::string> lines;
  for (const auto& c : kCases) lines.push_back(c.line);
  auto got = Zsh(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(got[i], kCases[i].names);
  }
}

TEST_F(ShellCompletionTest, ZshDirectives) {
  auto got = Zsh({"democli set ", "democli --config ", "democli cd "});
  EXPECT_EQ(got[0], V{"color="});
  EXPECT_EQ(got[1], (V{"a.yaml", "sub"}));
  EXPECT_EQ(got[2], V{"sub"});
}

TEST_F(ShellCompletionTest, Fish) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Fish(c.line), c.fish);
  }
}

TEST_F(ShellCompletionTest, FishDirectives) {
  EXPECT_EQ(Fish("democli level "), (V{"low", "medium", "high"})) << "kept in the program's order";
  EXPECT_EQ(Fish("democli set "), V{"color="});
  EXPECT_EQ(Fish("democli --config "), (V{"a.yaml", "sub/"}));
  EXPECT_EQ(Fish("democli cd "), V{"sub/\tDirectory"});
}

TEST_F(ShellCompletionTest, PowerShellScriptIsGenerated) {
  // No PowerShell on this system: the script is only checked for its parts.
  std::string script = Script("powershell");
  EXPECT_NE(script.find("Register-ArgumentCompleter -Native -CommandName 'democli'"), std::string::npos);
  EXPECT_NE(script.find("__complete"), std::string::npos);
  EXPECT_NE(Script("powershell", false).find("__completeNoDesc"), std::string::npos);
}

}  // namespace
}  // namespace tav::command
