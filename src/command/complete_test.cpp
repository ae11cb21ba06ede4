// The `__complete` protocol that the shell scripts call.
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/strings.h"
#include "command/command.h"

namespace tav::command {
namespace {

// Every command built here gets a Run that returns no error. The root and repo set Run back to
// nullptr, so they act only as groups of subcommands.
std::unique_ptr<Command> New(std::string use, std::string short_help) {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Short = std::move(short_help);
  c->Run = [](Command&, const std::vector<std::string>&) { return base::Error(); };
  return c;
}

// The lambda ignores the command, the positionals and the word being completed, and captures by
// value, so it returns the same candidates and directive on every call. It does no prefix
// filtering: in the goldens "--output=j" still yields table, json and yaml.
CompletionFunc Fixed(std::vector<std::string> candidates, ShellCompDirective directive) {
  return [=](Command&, const std::vector<std::string>&, const std::string&) {
    return CompletionResult{candidates, directive};
  };
}

// A complete command tree. Its flag variables are fields, so a test can check what parsing wrote
// into them, and `out` collects everything the command prints.
struct Tree {
  std::unique_ptr<Command> root = New("tav", "Command line client");
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  std::string output, jq, token;
  // a and b are registered on list and marked mutually exclusive below.
  bool verbose = false, all = false, a = false, b = false;
  int limit = 0;
  std::vector<std::string> scopes;
  // These are written on each call to get's ValidArgsFunction, so they keep only the last call's
  // positionals and word.
  std::vector<std::string> get_args;  // what the dynamic completion saw
  std::string get_word;

  Tree() {
    root->Run = nullptr;
    root->SetOut(out);
    auto& pf = root->PersistentFlags();
    pf.StringVarP(&output, "output", 'o', "", "Output format");
    pf.StringVar(&jq, "jq", "", "Filter JSON output");
    pf.BoolVarP(&verbose, "verbose", 'v', false, "Say more");
    // Because token is hidden, no golden case lists --token among the flag names.
    pf.StringVar(&token, "token", "", "Secret")->Hidden = true;
    // The EXPECT_FALSE means an empty error is taken as success for the registration.
    EXPECT_FALSE(root->RegisterFlagCompletionFunc(
        "output", Fixed({"table\tAligned columns", "json\tJSON document", "yaml"}, ShellCompDirectiveNoFileComp)));

    auto repo = New("repo", "Manage repositories");
    repo->Run = nullptr;
    repo->Flags().BoolVar(&all, "all", false, "Every repository");
    auto list = New("list", "List repositories");
    list->Flags().IntVar(&limit, "limit", 0, "Stop after n rows");
    list->Flags().StringSliceVar(&scopes, "scope", {}, "Scopes");
    list->Flags().BoolVar(&a, "a", false, "Option a");
    list->Flags().BoolVar(&b, "b", false, "Option b");
    EXPECT_FALSE(list->MarkFlagsMutuallyExclusive({"a", "b"}));
    repo->AddCommand(std::move(list));
    auto get = New("get <name>", "Show one repository");
    // Candidates come back only while no positional is given. So "repo get x ''" prints just ":4",
    // while the directive stays NoFileComp.
    get->ValidArgsFunction = [this](Command&, const std::vector<std::string>& args, const std::string& word) {
      get_args = args;
      get_word = word;
      CompletionResult r;
      if (args.empty()) r.Candidates = {"alpha\tFirst", "beta"};
      r.Directive = ShellCompDirectiveNoFileComp;
      return r;
    };
    repo->AddCommand(std::move(get));
    root->AddCommand(std::move(repo));

    auto registry = New("registry", "Show the registry");
    // The second description holds a newline and trailing spaces. Complete keeps only the text
    // before the newline and trims it, which is why the golden reads "two\tline one".
    registry->ValidArgs = {"one\tThe first", "two\tline one\nline two  "};
    root->AddCommand(std::move(registry));
    // Because secret is hidden, "se" completes to nothing but the directive.
    auto secret = New("secret", "Hidden");
    secret->Hidden = true;
    root->AddCommand(std::move(secret));
    // With an empty Short the candidate is "version\t". TrimSpace in Complete drops the tab, so
    // the golden shows a bare "version".
    root->AddCommand(New("version", ""));
  }

  // Prepends the hidden command name ("__complete" or "__completeNoDesc") and runs the tree. It
  // returns everything written to `out` so far.
  std::string Complete(std::vector<std::string> words, const std::string& how = "__complete") {
    words.insert(words.begin(), how);
    EXPECT_FALSE(root->Execute(base::Context(), words));
    return out->str();
  }
};

// Each output ends in ":<directive>". 4 appears wherever NoFileComp is chosen, and 0 wherever no
// directive is set, which leaves file-name completion to the shell.
TEST(CompleteTest, Goldens) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      // Subcommands, with their short help; hidden ones left out.
      {{""}, "help\tHelp about any command\nregistry\tShow the registry\nrepo\tManage repositories\nversion\n:4\n"},
      {{"re"}, "registry\tShow the registry\nrepo\tManage repositories\n:4\n"},
      {{"repo", ""}, "get\tShow one repository\nlist\tList repositories\n:4\n"},
      {{"-v", "--jq", ".x", "repo", "l"}, "list\tList repositories\n:4\n"},
      {{"se"}, ":4\n"},
      // Flag names: inherited, then the command's own; hidden ones left out.
      {{"repo", "list", "--"},
       "--jq\tFilter JSON output\n--output\tOutput format\n--verbose\tSay more\n--a\tOption a\n--b\tOption b\n"
       "--help\thelp for list\n--limit\tStop after n rows\n--scope\tScopes\n:4\n"},
      {{"repo", "list", "-"},
       "--jq\tFilter JSON output\n--output\tOutput format\n-o\tOutput format\n--verbose\tSay more\n-v\tSay more\n"
       "--a\tOption a\n--b\tOption b\n--help\thelp for list\n-h\thelp for list\n--limit\tStop after n rows\n"
       "--scope\tScopes\n:4\n"},
      {{"repo", "list", "--l"}, "--limit\tStop after n rows\n:4\n"},
      // A flag given once is not offered again, unless it takes a list.
      {{"repo", "list", "--limit", "5", "--scope=x", "--", "--l"}, ":0\n"},
      {{"repo", "list", "--limit", "5", "--scope=x", "--l"}, ":4\n"},
      {{"repo", "list", "--scope=x", "--s"}, "--scope\tScopes\n:4\n"},
      // One flag of an exclusive group given: the others are not offered.
      {{"repo", "list", "--a", "--"},
       "--jq\tFilter JSON output\n--output\tOutput format\n--verbose\tSay more\n--help\thelp for list\n"
       "--limit\tStop after n rows\n--scope\tScopes\n:4\n"},
      // Flag values, in every form.
      {{"repo", "list", "--output", ""}, "table\tAligned columns\njson\tJSON document\nyaml\n:4\n"},
      {{"repo", "list", "--output=j"}, "table\tAligned columns\njson\tJSON document\nyaml\n:4\n"},
      {{"-o", ""}, "table\tAligned columns\njson\tJSON document\nyaml\n:4\n"},
      {{"-vo", ""}, "table\tAligned columns\njson\tJSON document\nyaml\n:4\n"},
      {{"-o="}, "table\tAligned columns\njson\tJSON document\nyaml\n:4\n"},
      {{"repo", "list", "--limit", ""}, ":0\n"},  // no completion of its own: file names
      {{"--nosuch=x"}, ":0\n"},
      {{"--nosuch", ""}, ":0\n"},
      // A switch takes no value: the next word is a command again.
      {{"-v", "re"}, "registry\tShow the registry\nrepo\tManage repositories\n:4\n"},
      // Static and dynamic arguments.
      {{"registry", ""}, "one\tThe first\ntwo\tline one\n:4\n"},
      {{"registry", "t"}, "two\tline one\n:4\n"},
      {{"registry", "one", ""}, ":0\n"},
      {{"repo", "get", ""}, "alpha\tFirst\nbeta\n:4\n"},
      {{"repo", "get", "x", ""}, ":4\n"},
      // After "--" everything is an argument; after --help nothing is offered.
      {{"repo", "get", "--", "--"}, "alpha\tFirst\nbeta\n:4\n"},
      {{"repo", "list", "--help", ""}, ":4\n"},
      // A local flag of a group means its subcommands are no longer offered.
      {{"repo", "--all", ""}, ":0\n"},
      // The help command completes command paths.
      {{"help", "re"}, "registry\tShow the registry\nrepo\tManage repositories\n:4\n"},
      {{"help", "repo", ""}, "get\tShow one repository\nlist\tList repositories\n:4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.words, " "));
    // A fresh tree is built per case because parsing sets Changed on flags and writes into the
    // tree's variables and writer, which would leak into the next case.
    Tree t;
    EXPECT_EQ(t.Complete(c.words), c.out);
  }
}

TEST(CompleteTest, WithoutDescriptions) {
  Tree t;
  // Without descriptions, each line is cut at its tab, so "table\tAligned columns" prints as
  // "table".
  EXPECT_EQ(t.Complete({"repo", "list", "--output="}, "__completeNoDesc"), "table\njson\nyaml\n:4\n");
  Tree u;
  EXPECT_EQ(u.Complete({"re"}, "__completeNoDesc"), "registry\nrepo\n:4\n");
}

// The flags before and between the positionals are parsed before ValidArgsFunction runs. The
// function therefore sees positionals x and y with jq and verbose already set. It returns no
// candidates because args is not empty.
TEST(CompleteTest, DynamicCompletionSeesParsedFlags) {
  Tree t;
  EXPECT_EQ(t.Complete({"repo", "get", "--jq", ".a", "x", "-v", "y", "be"}), ":4\n");
  EXPECT_EQ(t.get_args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(t.get_word, "be");
  EXPECT_EQ(t.jq, ".a");
  EXPECT_TRUE(t.verbose);
}

// With no words at all, Compute pushes an empty word, so the output matches the {""} golden.
TEST(CompleteTest, NoArgumentsAtAll) {
  Tree t;
  EXPECT_EQ(t.Complete({}),
            "help\tHelp about any command\nregistry\tShow the registry\nrepo\tManage repositories\nversion\n:4\n");
}

}  // namespace
}  // namespace tav::command
