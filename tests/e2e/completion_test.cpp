// `tav completion <shell>` in the real shells: bash, zsh and fish load the
// script tav prints and are asked for the completions of command lines. The
// expected commands and flags come from tav's own help, walked from the root
// down, so every command and flag of the tree is checked as the tree grows.
// PowerShell is not packaged for Debian: its script is only looked at.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testutil/process.h"
#include "testutil/shells.h"

namespace tav {
namespace {

using testutil::SortedUnique;
using V = std::vector<std::string>;

// A visible command as its help shows it.
struct HelpCommand {
  V path;                                   // the words after "tav"
  std::map<std::string, std::string> subs;  // subcommand -> short description
  V flags;                                  // long flags, local and inherited
};

// Reads the sections of a help text: "... Commands:" list the subcommands
// ("  name   description"), "Flags:" and "Global Flags:" the flags
// ("  -h, --help   ..." or "      --name type   ...").
HelpCommand ParseHelp(V path, const std::string& help) {
  HelpCommand c{.path = std::move(path)};
  enum { kNone, kCommands, kFlags } section = kNone;
  for (const std::string& line : base::Split(help, "\n")) {
    if (line.empty()) {
      section = kNone;
      continue;
    }
    if (line[0] != ' ') {
      if (base::HasSuffix(line, "Commands:")) {
        section = kCommands;
      } else if (line == "Flags:" || line == "Global Flags:") {
        section = kFlags;
      } else {
        section = kNone;
      }
      continue;
    }
    std::string body(base::TrimSpace(line));
    if (section == kCommands) {
      std::size_t gap = body.find("  ");
      std::string name = body.substr(0, gap);
      c.subs[name] = gap == std::string::npos ? "" : std::string(base::TrimSpace(body.substr(gap)));
    } else if (section == kFlags) {
      for (const std::string& word : base::Split(body, " ")) {
        if (base::HasPrefix(word, "--")) {
          c.flags.push_back(word);
          break;
        }
      }
    }
  }
  c.flags = SortedUnique(c.flags);
  return c;
}

// One command line and what every shell must offer for it.
struct Query {
  std::string line;
  V names;  // sorted
  V fish;   // fish's lines with descriptions, sorted; empty: names only
};

class CompletionTest : public ::testing::Test {
 protected:
  // The deadline guards against a hanging shell only: one zsh session
  // completes every line, and tav built with sanitizers starts slowly.
  CompletionTest()
      : sh_(
            "tav", testutil::TavPath(),
            [](const std::string& shell) {
              return V{testutil::TavPath(), "completion", shell};
            },
            std::chrono::minutes(3)) {}

  // Walks the tree and makes the queries for it. The walk starts tav once
  // per command, so the tests of one process share it.
  void Walk() {
    static const Walked& walked = *new Walked(WalkTree(sh_));
    ASSERT_EQ(walked.failure, "");
    tree_ = walked.tree;
    BuildQueries();
  }

  struct Walked {
    std::vector<HelpCommand> tree;
    std::string failure;  // why the walk stopped; empty when it went through
  };

  // Every visible command, from `tav --help` down through its subcommands.
  static Walked WalkTree(const testutil::Shells& sh) {
    Walked w;
    std::vector<V> todo = {{}};
    while (!todo.empty()) {
      V path = todo.back();
      todo.pop_back();
      V argv = {testutil::TavPath()};
      argv.insert(argv.end(), path.begin(), path.end());
      argv.push_back("--help");
      testutil::RunResult r = sh.Run(argv);
      if (r.exit_code != 0) {
        w.failure = base::Join(argv, " ") + ": exit code " + std::to_string(r.exit_code) + ": " + r.err;
        return w;
      }
      HelpCommand c = ParseHelp(path, r.out);
      if (c.flags.empty()) {
        w.failure = base::Join(argv, " ") + ": no flags in the help\n" + r.out;
        return w;
      }
      for (const auto& [name, desc] : c.subs) {
        V sub = path;
        sub.push_back(name);
        todo.push_back(sub);
      }
      w.tree.push_back(std::move(c));
    }
    return w;
  }

  static std::string Line(const V& path, const std::string& rest) {
    std::string line = "tav ";
    for (const std::string& w : path) line += w + " ";
    return line + rest;
  }

  void BuildQueries() {
    const HelpCommand* leaf = nullptr;
    for (const HelpCommand& c : tree_) {
      if (!c.subs.empty()) {
        Query q{.line = Line(c.path, "")};
        for (const auto& [name, desc] : c.subs) {
          q.names.push_back(name);
          q.fish.push_back(name + "\t" + desc);
        }
        queries_.push_back(std::move(q));
      }
      queries_.push_back({.line = Line(c.path, "--"), .names = c.flags});
      if (!leaf && c.path.size() >= 2 && c.subs.empty()) leaf = &c;
    }
    for (const V& path : {V{}, leaf ? leaf->path : V{"version"}}) {
      queries_.push_back({.line = Line(path, "--output "), .names = {"json", "table", "yaml"}});
      queries_.push_back({.line = Line(path, "--type "), .names = {"cloud", "os"}});
    }
    queries_.push_back({.line = "tav completion ", .names = {"bash", "fish", "powershell", "zsh"}});
  }

  static V Names(const V& fish_lines) {
    V names;
    for (const std::string& l : fish_lines) names.push_back(l.substr(0, l.find('\t')));
    return SortedUnique(names);
  }

  testutil::Shells sh_;
  std::vector<HelpCommand> tree_;
  std::vector<Query> queries_;
};

TEST_F(CompletionTest, TreeIsWalked) {
  ASSERT_NO_FATAL_FAILURE(Walk());
  // The walk found the groups and commands tav is known to have; the shell
  // tests below cover whatever else the tree holds.
  std::map<std::string, V> subs;
  for (const HelpCommand& c : tree_) {
    V names;
    for (const auto& [name, desc] : c.subs) names.push_back(name);
    subs[base::Join(c.path, " ")] = names;
  }
  for (const char* cmd : {"completion", "config", "help", "version"}) {
    EXPECT_NE(std::find(subs[""].begin(), subs[""].end(), cmd), subs[""].end()) << cmd;
  }
  EXPECT_TRUE(subs.count("config get")) << "config's subcommands are walked";
  for (const HelpCommand& c : tree_) {
    for (const char* global : {"--help", "--hostname", "--output", "--type", "--jq", "--no-color"}) {
      EXPECT_TRUE(std::binary_search(c.flags.begin(), c.flags.end(), std::string(global)))
          << base::Join(c.path, " ") << " " << global;
    }
  }
}

TEST_F(CompletionTest, Bash) {
  ASSERT_NO_FATAL_FAILURE(Walk());
  for (const Query& q : queries_) {
    SCOPED_TRACE(q.line);
    EXPECT_EQ(SortedUnique(sh_.Bash(q.line)), q.names);
  }
}

TEST_F(CompletionTest, Zsh) {
  ASSERT_NO_FATAL_FAILURE(Walk());
  // A few zsh sessions of a few dozen lines each: every session has the
  // deadline of its own, and a sanitizer build of tav starts slowly.
  constexpr std::size_t kLinesPerSession = 32;
  std::vector<V> got;
  for (std::size_t first = 0; first < queries_.size(); first += kLinesPerSession) {
    V lines;
    for (std::size_t i = first; i < std::min(queries_.size(), first + kLinesPerSession); ++i) {
      lines.push_back(queries_[i].line);
    }
    for (V& names : sh_.Zsh(lines)) got.push_back(std::move(names));
  }
  ASSERT_EQ(got.size(), queries_.size());
  for (std::size_t i = 0; i < queries_.size(); ++i) {
    SCOPED_TRACE(queries_[i].line);
    EXPECT_EQ(got[i], queries_[i].names);
  }
}

TEST_F(CompletionTest, Fish) {
  ASSERT_NO_FATAL_FAILURE(Walk());
  for (const Query& q : queries_) {
    SCOPED_TRACE(q.line);
    V got = sh_.Fish(q.line);
    EXPECT_EQ(Names(got), q.names);
    if (!q.fish.empty()) {
      EXPECT_EQ(SortedUnique(got), SortedUnique(q.fish));
    }
  }
}

TEST_F(CompletionTest, TypedWordsAreNeverRun) {
  const std::string line = "tav config get \"$(touch x)\" ";
  EXPECT_EQ(sh_.Bash(line), V{});
  EXPECT_EQ(sh_.Fish(line), V{});
  EXPECT_EQ(sh_.Zsh({line}), std::vector<V>{V{}});
  EXPECT_FALSE(std::filesystem::exists(sh_.dir().Join("work/x")));
}

TEST_F(CompletionTest, PowerShellScriptNamesTav) {
  // No PowerShell on this system: the script is only checked for its parts.
  std::string script = sh_.Script("powershell");
  EXPECT_NE(script.find("Register-ArgumentCompleter -Native -CommandName 'tav'"), std::string::npos) << script;
  EXPECT_NE(script.find("__complete"), std::string::npos);
}

}  // namespace
}  // namespace tav
