/*
 * Drives bash, zsh and fish to complete command lines of one program. The constructor links the
 * program into a private bin directory under the name typed on the lines and makes a home for each
 * shell. It also has the program print its bash, zsh and fish scripts, and writes them into a
 * TempDir next to two driver scripts. Every shell starts through Run, which replaces the whole
 * environment with one that points HOME, ZDOTDIR and XDG_* at that shell's home and puts the bin
 * directory first on PATH. Bash hands a line and its words to the bash driver, Zsh types all lines
 * into one zsh through the zsh driver, and Fish asks `complete -C`.
 */
#include "testutil/shells.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tav::testutil {

namespace {

// Calls the function that `complete` registered, as bash does on TAB: the
// words as bash splits them, the line, the cursor at its end. compopt is
// replaced by a recorder (it works only inside real completion).
constexpr const char* kBashDriver = R"BASH(
name=$1 script=$2 log=$3 line=$4
shift 4
source "$script" || exit 3
compopt() { printf '%s\n' "$*" >>"$log"; }
fn=$(complete -p "$name" | sed -n 's/.*-F \([^ ]*\).*/\1/p')
[[ -n $fn ]] || exit 4
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
COMP_LINE=$line
COMP_POINT=${#line}
COMP_TYPE=9
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
"$fn" "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)BASH";

// Types each line and a TAB into one interactive zsh on a pseudo-terminal
// and records every match the completion system adds (the recipe of the
// project's shell notes); "<END>" follows the matches of each line.
constexpr const char* kZshDriver = R"ZSH(
zmodload zsh/zpty
dir=$1 out=$2
shift 2
: >| $out
zpty z zsh -f -i
zpty -w z "PROMPT=''; LISTMAX=1000000; fpath=($dir /usr/share/zsh/functions/Completion /usr/share/zsh/functions/Completion/Base /usr/share/zsh/functions/Completion/Unix); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() { if (( \${@[(I)-[OAD]]} )); then builtin compadd \"\$@\"; return; fi; local -a __h; builtin compadd -A __h \"\$@\"; (( \$#__h )) && print -rl -- \$__h >> $out; builtin compadd \"\$@\"; }"
zpty -w z "_zcap_done() { print -r -- '<END>' >> $out; }; bindkey '^I' complete-word"
n=0
for line in "$@"; do
  (( n++ ))
  zpty -w z "comppostfuncs=(_zcap_done)"
  zpty -w -n z "$line"$'\t'
  # Read what the terminal shows as it comes: a full pty would stop zsh mid-listing.
  for i in {1..600}; do (( $(grep -c '<END>' $out) >= n )) && break; while zpty -rt z _shown 2>/dev/null; do :; done; sleep 0.05; done
  if (( $(grep -c '<END>' $out) < n )); then print -u2 "zcap: no completion of '$line' within 30 s"; zpty -d z; exit 2; fi
  zpty -w -n z $'\C-u'
done
zpty -d z
cat $out
)ZSH";

std::vector<std::string> Lines(const std::string& text) {
  // Empty lines are dropped, so a trailing newline or an empty COMPREPLY entry leaves no element.
  std::vector<std::string> out;
  for (std::string& l : base::Split(text, "\n")) {
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

// The words bash makes of a line: blanks outside quotes separate words, and
// runs of "=" or ":" (in COMP_WORDBREAKS) are words of their own; a line
// ending in a blank ends in an empty word.
std::vector<std::string> BashWords(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(cur);
    cur.clear();
  };
  // "tav --x=a b " gives "tav", "--x", "=", "a", "b" and a final "" for the trailing blank. A
  // quoted part stays in its word together with its quotes and blanks.
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      cur.push_back(c);
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      cur.push_back(c);
      quote = c;
    } else if (c == ' ') {
      flush();
    } else if (c == '=' || c == ':') {
      flush();
      std::string run;
      while (i < line.size() && (line[i] == '=' || line[i] == ':')) run.push_back(line[i++]);
      // The inner loop stops one past the run; stepping back lets the for loop's ++i land on the
      // first character after the run.
      --i;
      words.push_back(run);
    } else {
      cur.push_back(c);
    }
  }
  flush();
  // A blank only flushes and adds no word, so the empty word for a trailing blank has to be added
  // here.
  if (!line.empty() && line.back() == ' ') words.push_back("");
  return words;
}

}  // namespace

std::vector<std::string> SortedUnique(std::vector<std::string> v) {
  // The vector is sorted first because unique removes only adjacent duplicates.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

Shells::Shells(std::string name, std::string path, ScriptArgv script_argv, std::chrono::milliseconds deadline)
    : name_(std::move(name)), path_(std::move(path)), script_argv_(std::move(script_argv)), deadline_(deadline) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_.Join("bin"));
  // The link puts the program on PATH under name_, the name typed on the lines being completed.
  if (::symlink(path_.c_str(), dir_.Join("bin/" + name_).c_str()) != 0) {
    ADD_FAILURE() << "cannot link " << path_ << " as " << name_;
  }
  fs::create_directories(dir_.Join("work"));
  for (const char* home : {"program", "bash", "zsh", "fish"}) fs::create_directories(dir_.Join("home/") + home);
  fs::create_directories(dir_.Join("zfunc"));
  // Making the scripts runs the program through Output, so a program that fails or prints nothing
  // fails the test here. The zsh script goes into zfunc as _name, and the zsh driver puts that
  // directory on fpath.
  dir_.Write("script.bash", Script("bash"));
  dir_.Write("zfunc/_" + name_, Script("zsh"));
  dir_.Write("script.fish", Script("fish"));
  dir_.Write("bash-driver.sh", kBashDriver);
  dir_.Write("zcap.zsh", kZshDriver);
}

std::map<std::string, std::string> Shells::Env(const std::string& home_name) const {
  const char* path = std::getenv("PATH");
  std::string home = dir_.Join("home/" + home_name);
  // The map becomes the child's whole environment; PATH falls back to /usr/bin:/bin when the test
  // runner has none.
  return {{"PATH", dir_.Join("bin") + ":" + (path ? path : "/usr/bin:/bin")},
          {"HOME", home},
          {"ZDOTDIR", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"XDG_CACHE_HOME", home + "/.cache"},
          {"TERM", "dumb"}};
}

RunResult Shells::Run(std::vector<std::string> argv, const std::string& home) const {
  return testutil::Run({.argv = std::move(argv), .env = Env(home), .cwd = dir_.Join("work"), .timeout = deadline_});
}

std::string Shells::Output(std::vector<std::string> argv) const {
  // shown is built before argv is moved into Run, so the failure messages can still name the
  // command.
  std::string shown = base::Join(argv, " ");
  RunResult r = Run(std::move(argv));
  EXPECT_EQ(r.exit_code, 0) << shown << ": " << r.err;
  EXPECT_FALSE(r.out.empty()) << shown;
  return r.out;
}

std::string Shells::Script(const std::string& shell) const { return Output(script_argv_(shell)); }

std::vector<std::string> Shells::BashLines(const std::string& line, std::string* compopt,
                                           const std::string& script) const {
  // The driver takes name, script, log file and line as its first four arguments and shifts them
  // off. It uses the remaining arguments, the words from BashWords, as COMP_WORDS, with the cursor
  // in the last word.
  std::vector<std::string> argv = {"/bin/bash",
                                   "--norc",
                                   "--noprofile",
                                   dir_.Join("bash-driver.sh"),
                                   name_,
                                   script.empty() ? dir_.Join("script.bash") : script,
                                   dir_.Join("compopt.log"),
                                   line};
  for (const std::string& w : BashWords(line)) argv.push_back(w);
  // The log is emptied first, so compopt holds only what this completion recorded.
  dir_.Write("compopt.log", "");
  RunResult r = Run(argv, "bash");
  EXPECT_EQ(r.exit_code, 0) << line << ": " << r.err;
  if (compopt) *compopt = dir_.Read("compopt.log");
  return Lines(r.out);
}

std::vector<std::string> Shells::Bash(const std::string& line, std::string* compopt, const std::string& script) const {
  std::vector<std::string> out;
  for (std::string& l : BashLines(line, compopt, script)) {
    // Text from the first "  (" on is cut and the blanks are trimmed: "config  (edit)" gives
    // "config". A line without "  (" is only trimmed.
    out.push_back(std::string(base::TrimSpace(l.substr(0, l.find("  (")))));
  }
  return out;
}

std::vector<std::string> Shells::BashRaw(const std::string& line) const { return BashLines(line, nullptr, {}); }

std::vector<std::vector<std::string>> Shells::Zsh(const std::vector<std::string>& lines) const {
  // zcap.zsh takes the function directory and the output file first, then one argument for each
  // line to type.
  std::vector<std::string> argv = {"/usr/bin/zsh", "-f", dir_.Join("zcap.zsh"), dir_.Join("zfunc"),
                                   dir_.Join("zout.txt")};
  argv.insert(argv.end(), lines.begin(), lines.end());
  RunResult r = Run(argv, "zsh");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // out starts with one open group. Each "<END>" sorts the open group and opens the next, and
  // pop_back drops the group opened after the last "<END>". For two lines, the output
  // "a\nb\n<END>\n<END>\n" gives {{"a","b"},{}}.
  std::vector<std::vector<std::string>> out(1);
  for (std::string& l : Lines(r.out)) {
    if (l == "<END>") {
      out.back() = SortedUnique(out.back());
      out.emplace_back();
    } else {
      out.back().push_back(std::move(l));
    }
  }
  out.pop_back();
  EXPECT_EQ(out.size(), lines.size()) << r.out;
  // When the counts differ the test has already failed, but resizing still gives one group per
  // line, so callers can index by line.
  out.resize(lines.size());
  return out;
}

std::vector<std::string> Shells::Fish(const std::string& line) const {
  // The script path and the line are passed after -c as $argv[1] and $argv[2], so neither is
  // parsed as fish code; `and` skips completion when sourcing fails.
  RunResult r = Run({"/usr/bin/fish", "--no-config", "-c", "source $argv[1]; and complete -C $argv[2]",
                     dir_.Join("script.fish"), line},
                    "fish");
  EXPECT_EQ(r.exit_code, 0) << line << ": " << r.err;
  return Lines(r.out);
}

}  // namespace tav::testutil
