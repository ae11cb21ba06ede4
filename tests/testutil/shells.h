// Asks the real shells for the completions of a program's command lines:
// the program prints its completion scripts, and bash, zsh and fish load
// them and complete a line as they would on TAB. Each shell runs with its
// own home (HOME, ZDOTDIR, XDG_*) below a temporary directory, in the
// working directory dir().Join("work"), and under a deadline.
//
//   testutil::Shells sh("tav", testutil::TavPath(), [](const std::string& shell) {
//     return std::vector<std::string>{testutil::TavPath(), "completion", shell};
//   });
//   EXPECT_EQ(testutil::SortedUnique(sh.Bash("tav conf")), std::vector<std::string>{"config"});
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav::testutil {

class Shells {
 public:
  // The command line that prints the program's script for a shell ("bash",
  // "zsh", "fish", ...).
  using ScriptArgv = std::function<std::vector<std::string>(const std::string& shell)>;

  // name is the command typed on the line; path the program, put on PATH
  // under that name. The bash, zsh and fish scripts are made here.
  Shells(std::string name, std::string path, ScriptArgv script_argv,
         std::chrono::milliseconds deadline = std::chrono::seconds(60));
  Shells(const Shells&) = delete;
  Shells& operator=(const Shells&) = delete;

  // The temporary directory; "work" in it is where the shells run.
  const TempDir& dir() const { return dir_; }

  // Runs argv in the working directory with the environment of a shell's
  // home ("bash", "zsh", "fish"; any other name gets a home of its own).
  RunResult Run(std::vector<std::string> argv, const std::string& home = "program") const;
  // What argv prints; a failure or an empty output fails the test.
  std::string Output(std::vector<std::string> argv) const;
  // The program's script for a shell.
  std::string Script(const std::string& shell) const;

  // COMPREPLY after bash called the function that `complete` registered,
  // with the descriptions bash shows in lists cut off. compopt receives the
  // options the function set; script is another bash script to load.
  std::vector<std::string> Bash(const std::string& line, std::string* compopt = nullptr,
                                const std::string& script = {}) const;
  // COMPREPLY as it is, descriptions included.
  std::vector<std::string> BashRaw(const std::string& line) const;
  // The matches zsh's completion system offers for each line, sorted; all
  // lines are typed into one interactive zsh.
  std::vector<std::vector<std::string>> Zsh(const std::vector<std::string>& lines) const;
  // The lines of fish's `complete -C`: the name, a tab and the description.
  std::vector<std::string> Fish(const std::string& line) const;

 private:
  std::map<std::string, std::string> Env(const std::string& home) const;
  std::vector<std::string> BashLines(const std::string& line, std::string* compopt, const std::string& script) const;

  std::string name_;
  std::string path_;
  ScriptArgv script_argv_;
  std::chrono::milliseconds deadline_;
  TempDir dir_;
};

std::vector<std::string> SortedUnique(std::vector<std::string> v);

}  // namespace tav::testutil
