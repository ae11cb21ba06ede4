// The completion scripts in the real shells: democli (testdata/democli.cpp)
// prints its scripts, and bash, zsh and fish are asked for the completions
// of a command line, each with its own home and a deadline. PowerShell is
// not packaged for Debian: its script is only generated and looked at.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav::command {
namespace {

// Calls the function that `complete` registered, as bash does on TAB: the
// words as bash splits them, the line, the cursor at its end. compopt is
// replaced by a recorder (it works only inside real completion).
constexpr const char* kBashDriver = R"BASH(
script=$1 log=$2 line=$3
shift 3
source "$script" || exit 3
compopt() { printf '%s\n' "$*" >>"$log"; }
fn=$(complete -p democli | sed -n 's/.*-F \([^ ]*\).*/\1/p')
[[ -n $fn ]] || exit 4
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
COMP_LINE=$line
COMP_POINT=${#line}
COMP_TYPE=9
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
"$fn" democli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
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
zpty -w z "PROMPT=''; fpath=($dir /usr/share/zsh/functions/Completion /usr/share/zsh/functions/Completion/Base /usr/share/zsh/functions/Completion/Unix); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() { if (( \${@[(I)-[OAD]]} )); then builtin compadd \"\$@\"; return; fi; local -a __h; builtin compadd -A __h \"\$@\"; (( \$#__h )) && print -rl -- \$__h >> $out; builtin compadd \"\$@\"; }"
zpty -w z "_zcap_done() { print -r -- '<END>' >> $out; }; bindkey '^I' complete-word"
n=0
for line in "$@"; do
  (( n++ ))
  zpty -w z "comppostfuncs=(_zcap_done)"
  zpty -w -n z "$line"$'\t'
  for i in {1..600}; do (( $(grep -c '<END>' $out) >= n )) && break; sleep 0.05; done
  if (( $(grep -c '<END>' $out) < n )); then print -u2 "zcap: no completion of '$line' within 30 s"; zpty -d z; exit 2; fi
  zpty -w -n z $'\C-u'
done
zpty -d z
cat $out
)ZSH";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string& l : base::Split(text, "\n")) {
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> SortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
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
      --i;
      words.push_back(run);
    } else {
      cur.push_back(c);
    }
  }
  flush();
  if (!line.empty() && line.back() == ' ') words.push_back("");
  return words;
}

class ShellCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.Join("bin"));
    ASSERT_EQ(::symlink(TAV_COMMAND_DEMOCLI, dir_.Join("bin/democli").c_str()), 0);
    // Files for the file-name directives.
    dir_.Write("work/a.yaml", "");
    dir_.Write("work/b.txt", "");
    dir_.Write("work/sub/c.txt", "");
    fs::create_directories(dir_.Join("home"));
    fs::create_directories(dir_.Join("zfunc"));
    dir_.Write("bash.sh", Script("bash"));
    dir_.Write("zfunc/_democli", Script("zsh"));
    dir_.Write("democli.fish", Script("fish"));
    dir_.Write("bash-driver.sh", kBashDriver);
    dir_.Write("zcap.zsh", kZshDriver);
  }

  std::map<std::string, std::string> Env() const {
    const char* path = std::getenv("PATH");
    std::string home = dir_.Join("home");
    return {{"PATH", dir_.Join("bin") + ":" + (path ? path : "/usr/bin:/bin")},
            {"HOME", home},
            {"ZDOTDIR", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_CACHE_HOME", home + "/.cache"},
            {"TERM", "dumb"}};
  }

  testutil::RunResult Run(std::vector<std::string> argv) const {
    return testutil::Run(
        {.argv = std::move(argv), .env = Env(), .cwd = dir_.Join("work"), .timeout = std::chrono::seconds(60)});
  }

  std::string Script(const std::string& shell, bool descriptions = true) const {
    std::vector<std::string> argv = {TAV_COMMAND_DEMOCLI, "completion", shell};
    if (!descriptions) argv.push_back("--no-descriptions");
    auto r = Run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    return r.out;
  }

  // COMPREPLY, with the descriptions bash shows in lists cut off.
  std::vector<std::string> Bash(const std::string& line, std::string* compopt = nullptr,
                                const std::string& script = "bash.sh") {
    std::vector<std::string> argv = {
        "/bin/bash", "--norc", "--noprofile", dir_.Join("bash-driver.sh"), dir_.Join(script), dir_.Join("compopt.log"),
        line};
    for (const std::string& w : BashWords(line)) argv.push_back(w);
    dir_.Write("compopt.log", "");
    auto r = Run(argv);
    EXPECT_EQ(r.exit_code, 0) << line << ": " << r.err;
    if (compopt) *compopt = dir_.Read("compopt.log");
    std::vector<std::string> out;
    for (std::string& l : Lines(r.out)) out.push_back(std::string(base::TrimSpace(l.substr(0, l.find("  (")))));
    return out;
  }

  std::vector<std::string> BashRaw(const std::string& line) {
    std::vector<std::string> argv = {"/bin/bash",
                                     "--norc",
                                     "--noprofile",
                                     dir_.Join("bash-driver.sh"),
                                     dir_.Join("bash.sh"),
                                     dir_.Join("compopt.log"),
                                     line};
    for (const std::string& w : BashWords(line)) argv.push_back(w);
    return Lines(Run(argv).out);
  }

  // The matches for each line, sorted.
  std::vector<std::vector<std::string>> Zsh(const std::vector<std::string>& lines) {
    std::vector<std::string> argv = {"/usr/bin/zsh", "-f", dir_.Join("zcap.zsh"), dir_.Join("zfunc"),
                                     dir_.Join("zout.txt")};
    argv.insert(argv.end(), lines.begin(), lines.end());
    auto r = Run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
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
    out.resize(lines.size());
    return out;
  }

  std::vector<std::string> Fish(const std::string& line) {
    auto r = Run({"/usr/bin/fish", "--no-config", "-c", "source $argv[1]; and complete -C $argv[2]",
                  dir_.Join("democli.fish"), line});
    EXPECT_EQ(r.exit_code, 0) << line << ": " << r.err;
    return Lines(r.out);
  }

  testutil::TempDir dir_;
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
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("work/x")));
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
  dir_.Write("bash-nodesc.sh", Script("bash", false));
  EXPECT_EQ(Bash("democli repo get ", nullptr, "bash-nodesc.sh"), (V{"alpha", "beta", "gamma"}));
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
