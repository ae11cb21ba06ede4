// Finding and running commands: words and aliases, argument rules, hooks,
// flag groups, help, context and streams.
#include "command/command.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/io.h"
#include "base/scope.h"
#include "base/strings.h"

namespace tav::command {
namespace {

std::unique_ptr<Command> New(std::string use, std::string short_help = "") {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Short = std::move(short_help);
  return c;
}

// tav { repo { list, create (alias new) }, version }, each recording its runs
// and hooks into one log.
struct Tree {
  // The root has no Run, so executing it with no words prints its help, whose first line is this
  // Short because Long is empty.
  std::unique_ptr<Command> root = New("tav", "Command line client");
  Command* repo = nullptr;
  Command* list = nullptr;
  Command* create = nullptr;
  std::vector<std::string> log;
  // Only the root gets this writer. Every command below prints through it because none sets its
  // own Out.
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  std::string jq;
  bool debug = false;

  // jq and debug are persistent on the root, so every command in the tree accepts them. list is
  // added before create, and Commands() keeps that order. The help listing still shows create
  // first.
  Tree() {
    root->SetOut(out);
    root->PersistentFlags().StringVar(&jq, "jq", "", "Filter JSON output");
    root->PersistentFlags().BoolVar(&debug, "debug", false, "Print debug output");
    auto r = New("repo", "Manage repositories");
    auto l = New("list", "List repositories");
    l->Run = Recorder("run list");
    auto c = New("create <name>", "Create a repository");
    c->Aliases = {"new", "add"};
    c->Run = Recorder("run create");
    list = r->AddCommand(std::move(l));
    create = r->AddCommand(std::move(c));
    repo = root->AddCommand(std::move(r));
    auto v = New("version", "Print the version");
    v->Run = Recorder("run version");
    root->AddCommand(std::move(v));
  }

  // The returned action appends "<what> [<command path>] <args joined by commas>" to the shared
  // log and returns result. For example, `repo list a b` logs "run list [tav repo list] a,b", and
  // no arguments leave a trailing blank. It captures this, so the Tree must stay where it is while
  // the tree runs.
  Command::RunFunc Recorder(std::string what, base::Error result = {}) {
    return [this, what, result](Command& cmd, const std::vector<std::string>& args) {
      log.push_back(what + " [" + cmd.CommandPath() + "] " + base::Join(args, ","));
      return result;
    };
  }

  base::Error Exec(const std::vector<std::string>& args) { return root->Execute(base::Context(), args); }
};

TEST(ExecuteTest, FindsCommandsByNameAndAlias) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  };
  const Case cases[] = {
      {{"repo", "list"}, "run list [tav repo list] "},
      {{"repo", "list", "a", "b"}, "run list [tav repo list] a,b"},
      {{"repo", "create", "x"}, "run create [tav repo create] x"},
      {{"repo", "new", "x"}, "run create [tav repo create] x"},
      {{"repo", "add", "x"}, "run create [tav repo create] x"},
      {{"--debug", "repo", "--jq", ".x", "list", "version"}, "run list [tav repo list] version"},
      {{"version"}, "run version [tav version] "},
  };
  // Each case gets a fresh Tree because flag values and their changed marks stay as the previous
  // command line left them.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Tree t;
    ASSERT_FALSE(t.Exec(c.args));
    ASSERT_EQ(t.log.size(), 1u);
    EXPECT_EQ(t.log[0], c.logged);
  }
}

TEST(ExecuteTest, PositionalsGoToTheArgumentRule) {
  Tree t;
  // Without a rule, the root refuses words that name no command...
  EXPECT_EQ(t.Exec({"nosuch"}).Message(), "unknown command \"nosuch\" for \"tav\"");
  // The leading flag is skipped while walking words, so "nosuch" is still the first word and the
  // root refuses it.
  EXPECT_EQ(t.Exec({"--debug", "nosuch", "list"}).Message(), "unknown command \"nosuch\" for \"tav\"");
  // ...and any other command takes them.
  ASSERT_FALSE(t.Exec({"repo", "list", "nosuch"}));
  // A rule sees the command and the positionals, flags removed.
  std::vector<std::string> seen;
  // This rule replaces the default for repo. The message mimics the root's refusal but is built
  // here from CommandPath.
  t.repo->Args = [&](Command& cmd, const std::vector<std::string>& args) -> base::Error {
    seen = args;
    if (!args.empty()) {
      return base::Errorf("unknown command %q for %q; run '%s --help' for the list of commands", args[0],
                          cmd.CommandPath(), cmd.CommandPath());
    }
    return {};
  };
  // repo needs a run action here. Without one, executing it prints help before its argument rule
  // is ever consulted.
  t.repo->Run = t.Recorder("run repo");
  EXPECT_EQ(t.Exec({"repo", "--debug", "lst", "x"}).Message(),
            "unknown command \"lst\" for \"tav repo\"; run 'tav repo --help' for the list of commands");
  EXPECT_EQ(seen, (std::vector<std::string>{"lst", "x"}));
  // The log still holds only the earlier `repo list nosuch` run; the refused call appended
  // nothing.
  EXPECT_EQ(t.log, std::vector<std::string>{"run list [tav repo list] nosuch"}) << "nothing ran after a refusal";
  // The word after "--" is never a command.
  t.log.clear();
  // After "--", "list" is a positional of repo, so repo's rule refuses it and neither repo nor
  // list runs.
  EXPECT_TRUE(t.Exec({"repo", "--", "list"}));
  EXPECT_TRUE(t.log.empty());
}

TEST(ExecuteTest, HelpInsteadOfRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // An empty first_line means nothing may reach Out. Either a flag error came first and the error
  // is returned unchecked, or the command ran. `help repo nosuch` falls back to the deepest
  // command found, and `help help` shows the help command's own Long.
  const Case cases[] = {
      {{}, "Command line client"},        // the root has no run action
      {{"repo"}, "Manage repositories"},  // nor has a group
      {{"repo", "list", "--help"}, "List repositories"},
      {{"repo", "list", "-h", "x", "--nosuch=1"}, ""},  // a flag error comes first
      {{"repo", "-h", "list"}, "List repositories"},
      {{"--help"}, "Command line client"},
      {{"repo", "list", "--help=false"}, ""},  // runs
      {{"help"}, "Command line client"},
      {{"help", "repo", "list"}, "List repositories"},
      {{"help", "repo", "nosuch"}, "Manage repositories"},
      {{"help", "help"}, "Help provides help for any command in the application."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Tree t;
    base::Error err = t.Exec(c.args);
    std::string out = t.out->str();
    if (c.first_line.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_FALSE(err);
    // Only the first line is compared; the whole text is checked in HelpGolden.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line);
    EXPECT_TRUE(t.log.empty());
  }
}

// repo gets a run action, so its usage shows both a "[flags]" line and a "[command]" line. Its
// persistent limit flag is listed under Flags, while the root's jq and debug are under Global
// Flags. The hidden flag and the hidden purge command must not appear. A multi-line flag usage
// continues indented under its description column.
TEST(ExecuteTest, HelpGolden) {
  Tree t;
  t.repo->Long = "Work with the repositories of the current profile.\n";
  t.repo->Aliases = {"repos"};
  t.repo->Example = "  tav repo list\n  tav repo create demo";
  t.repo->Run = t.Recorder("run repo");
  std::string method;
  std::vector<std::string> scopes;
  int limit = 0;
  bool hidden = false;
  t.repo->Flags().StringVarP(&method, "method", 'X', "GET", "HTTP method");
  t.repo->Flags().StringSliceVar(&scopes, "scope", {}, "Scopes of the token");
  t.repo->PersistentFlags().IntVar(&limit, "limit", 30, "Stop after this many rows\n(0 means all)");
  // BoolVar returns the new Flag, whose Hidden mark keeps it out of help while it still parses.
  t.repo->Flags().BoolVar(&hidden, "secret", false, "Not shown")->Hidden = true;
  auto h = New("purge", "Hidden command");
  h->Hidden = true;
  h->Run = t.Recorder("purge");
  t.repo->AddCommand(std::move(h));
  ASSERT_FALSE(t.Exec({"repo", "--help"}));
  EXPECT_EQ(t.out->str(), R"(Work with the repositories of the current profile.

Usage:
  tav repo [flags]
  tav repo [command]

Aliases:
  repo, repos

Examples:
  tav repo list
  tav repo create demo

Available Commands:
  create      Create a repository
  list        List repositories

Flags:
  -h, --help            help for repo
      --limit int       Stop after this many rows
                        (0 means all) (default 30)
  -X, --method string   HTTP method (default "GET")
      --scope strings   Scopes of the token

Global Flags:
      --debug       Print debug output
      --jq string   Filter JSON output

Use "tav repo [command] --help" for more information about a command.
)");

  // The root is not runnable, so its usage has only the "[command]" line. Its own persistent flags
  // show under Flags, and the built-in help command is listed because the root has subcommands.
  Tree u;
  ASSERT_FALSE(u.Exec({"help"}));
  EXPECT_EQ(u.out->str(), R"(Command line client

Usage:
  tav [command]

Available Commands:
  help        Help about any command
  repo        Manage repositories
  version     Print the version

Flags:
      --debug       Print debug output
  -h, --help        help for tav
      --jq string   Filter JSON output

Use "tav [command] --help" for more information about a command.
)");
}

TEST(ExecuteTest, HiddenCommandsRunButAreNotListed) {
  Tree t;
  auto secret = New("secret", "Not for everyone");
  secret->Hidden = true;
  secret->Run = t.Recorder("run secret");
  t.root->AddCommand(std::move(secret));
  ASSERT_FALSE(t.Exec({"secret"}));
  EXPECT_EQ(t.log.size(), 1u);
  std::string help = t.root->HelpString();
  // The hidden command ran above but must not appear anywhere in the root's help text.
  EXPECT_EQ(help.find("secret"), std::string::npos) << help;
}

// Hooks sit on root and repo only. list and version have none, so which hooks fire depends on the
// traversal setting.
struct HookTree : Tree {
  HookTree() {
    root->PersistentPreRun = Recorder("pre root");
    root->PersistentPostRun = Recorder("post root");
    repo->PersistentPreRun = Recorder("pre repo");
    repo->PersistentPostRun = Recorder("post repo");
  }
};

TEST(HooksTest, TraverseFromRootDownAndBackUp) {
  bool saved = EnableTraverseRunHooks;
  // EnableTraverseRunHooks is process-wide, so the previous value is restored even when an
  // assertion returns early.
  base::ScopeExit restore([&] { EnableTraverseRunHooks = saved; });
  EnableTraverseRunHooks = true;
  HookTree t;
  ASSERT_FALSE(t.Exec({"repo", "list", "a"}));
  EXPECT_EQ(t.log, (std::vector<std::string>{"pre root [tav repo list] a", "pre repo [tav repo list] a",
                                             "run list [tav repo list] a", "post repo [tav repo list] a",
                                             "post root [tav repo list] a"}));
  // version is a direct child of the root, so only the root's hooks surround its run.
  HookTree u;
  ASSERT_FALSE(u.Exec({"version"}));
  EXPECT_EQ(u.log, (std::vector<std::string>{"pre root [tav version] ", "run version [tav version] ",
                                             "post root [tav version] "}));
}

// Without traversal, repo is the nearest ancestor of list that has hooks. The root's hooks are
// skipped even though they are set.
TEST(HooksTest, OnlyTheNearestWithoutTraversal) {
  bool saved = EnableTraverseRunHooks;
  base::ScopeExit restore([&] { EnableTraverseRunHooks = saved; });
  EnableTraverseRunHooks = false;
  HookTree t;
  ASSERT_FALSE(t.Exec({"repo", "list"}));
  EXPECT_EQ(t.log, (std::vector<std::string>{"pre repo [tav repo list] ", "run list [tav repo list] ",
                                             "post repo [tav repo list] "}));
}

TEST(HooksTest, PostRunOnlyAfterSuccess) {
  bool saved = EnableTraverseRunHooks;
  base::ScopeExit restore([&] { EnableTraverseRunHooks = saved; });
  EnableTraverseRunHooks = true;
  const base::Error failed = base::Error::New("failed");

  HookTree t;  // the run fails
  t.list->Run = t.Recorder("run list", failed);
  EXPECT_EQ(t.Exec({"repo", "list"}), failed);
  EXPECT_EQ(t.log, (std::vector<std::string>{"pre root [tav repo list] ", "pre repo [tav repo list] ",
                                             "run list [tav repo list] "}));

  HookTree u;  // a pre-run hook fails
  u.repo->PersistentPreRun = u.Recorder("pre repo", failed);
  EXPECT_EQ(u.Exec({"repo", "list"}), failed);
  EXPECT_EQ(u.log, (std::vector<std::string>{"pre root [tav repo list] ", "pre repo [tav repo list] "}));

  HookTree v;  // the arguments are refused: nothing runs
  // An argument refusal comes before the pre-run hooks, so not even the root's hook runs.
  v.list->Args = [&](Command&, const std::vector<std::string>&) { return failed; };
  EXPECT_EQ(v.Exec({"repo", "list"}), failed);
  EXPECT_TRUE(v.log.empty());

  HookTree w;  // a post-run hook fails: the ones above it do not run
  w.repo->PersistentPostRun = w.Recorder("post repo", failed);
  EXPECT_EQ(w.Exec({"repo", "list"}), failed);
  // The failing post-run hook is the last entry. The root's post-run hook above it never runs.
  EXPECT_EQ(w.log.back(), "post repo [tav repo list] ");
}

TEST(FlagGroupsTest, MutuallyExclusive) {
  Tree t;
  std::string a, b, c;
  t.list->Flags().StringVar(&a, "a", "", "");
  t.list->Flags().StringVar(&b, "b", "", "");
  t.list->Flags().StringVar(&c, "c", "", "");
  // jq is a persistent flag of the root, yet it may join the group because list accepts it.
  ASSERT_FALSE(t.list->MarkFlagsMutuallyExclusive({"c", "a", "jq"}));
  EXPECT_EQ(t.list->MarkFlagsMutuallyExclusive({"a", "nosuch"}).Message(),
            "failed to find flag \"nosuch\" and mark it as being part of mutually exclusive flag group");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "--c=" marks c as given even with an empty value. The set flags are reported in name order,
  // not in group or command-line order.
  const Case cases[] = {
      {{"--a=1", "--b=2"}, ""},
      {{"--c=1"}, ""},
      {{"--a=1", "--c="}, "if any flags in the group [c a jq] are set none of the others can be; [a c] were all set"},
      {{"--jq", ".", "--a=1", "--c=1"},
       "if any flags in the group [c a jq] are set none of the others can be; [a c jq] were all set"},
  };
  for (const auto& cs : cases) {
    std::vector<std::string> args = {"repo", "list"};
    args.insert(args.end(), cs.args.begin(), cs.args.end());
    SCOPED_TRACE(base::Join(args, " "));
    // a, b and c are reused as storage, but each case needs a fresh Tree so no changed mark
    // carries over.
    Tree u;  // fresh flag state
    u.list->Flags().StringVar(&a, "a", "", "");
    u.list->Flags().StringVar(&b, "b", "", "");
    u.list->Flags().StringVar(&c, "c", "", "");
    ASSERT_FALSE(u.list->MarkFlagsMutuallyExclusive({"c", "a", "jq"}));
    EXPECT_EQ(u.Exec(args).Message(), cs.message);
    // list runs only when the group check passes; any violation stops it before Run.
    EXPECT_EQ(u.log.size(), cs.message.empty() ? 1u : 0u);
  }
  // A group of persistent flags holds for every command below.
  Tree v;
  // The group is declared on the root's persistent flags and is enforced when list runs. Flags
  // given on either side of the command words count.
  ASSERT_FALSE(v.root->MarkFlagsMutuallyExclusive({"jq", "debug"}));
  EXPECT_EQ(v.Exec({"--debug", "repo", "list", "--jq=."}).Message(),
            "if any flags in the group [jq debug] are set none of the others can be; [debug jq] were all set");
}

TEST(FlagGroupsTest, Required) {
  Tree t;
  std::string name, type;
  t.create->Flags().StringVar(&name, "name", "", "");
  t.create->Flags().StringVar(&type, "type", "", "");
  ASSERT_FALSE(t.create->MarkFlagRequired("type"));
  ASSERT_FALSE(t.create->MarkFlagRequired("name"));
  EXPECT_EQ(t.create->MarkFlagRequired("nosuch").Message(), "no such flag -nosuch");
  // Missing flags are reported in name order, not in the order they were marked required.
  EXPECT_EQ(t.Exec({"repo", "create"}).Message(), "required flag(s) \"name\", \"type\" not set");
  // The same Tree is reused: type is now given, so only name is reported.
  EXPECT_EQ(t.Exec({"repo", "create", "--type=maven"}).Message(), "required flag(s) \"name\" not set");
  EXPECT_TRUE(t.log.empty());
  Tree u;
  u.create->Flags().StringVar(&name, "name", "", "");
  u.create->Flags().StringVar(&type, "type", "", "");
  ASSERT_FALSE(u.create->MarkFlagRequired("type"));
  ASSERT_FALSE(u.create->MarkFlagRequired("name"));
  // An empty value still counts as setting the flag, so the requirement is met and create runs.
  EXPECT_FALSE(u.Exec({"repo", "create", "--name=", "--type", "npm"}));
}

TEST(ExecuteTest, ContextAndStreams) {
  // The address of this static serves as a unique context key.
  static const int key = 0;
  Tree t;
  base::Context seen;
  t.list->Run = [&](Command& cmd, const std::vector<std::string>&) {
    seen = cmd.Context();
    return cmd.OutOrStdout().Write("listed\n");
  };
  base::Context ctx = base::WithValue(base::Context(), &key, std::string("value"));
  // Execute on any command runs the whole tree.
  ASSERT_FALSE(t.list->Execute(ctx, {"repo", "list"}));
  ASSERT_NE(seen.ValueAs<std::string>(&key), nullptr);
  EXPECT_EQ(*seen.ValueAs<std::string>(&key), "value");
  EXPECT_EQ(t.out->str(), "listed\n");
  auto own = std::make_shared<base::StringWriter>();
  // repo's own writer now wins for list over the root's writer.
  t.repo->SetOut(own);
  ASSERT_FALSE(t.Exec({"repo", "list"}));
  EXPECT_EQ(own->str(), "listed\n");
  auto err = std::make_shared<base::StringWriter>();
  t.root->SetErr(err);
  ASSERT_FALSE(t.list->ErrOrStderr().Write("e"));
  EXPECT_EQ(err->str(), "e");
  t.root->SetIn(std::make_shared<base::StringReader>("input"));
  // Input set on the root reaches list through InOrStdin. ReadAll reads at most 100 bytes here.
  EXPECT_EQ(*base::ReadAll(t.list->InOrStdin(), 100), "input");
}

TEST(CommandTest, NamesAndPaths) {
  Tree t;
  EXPECT_EQ(t.create->Name(), "create");
  EXPECT_EQ(t.create->CommandPath(), "tav repo create");
  // The rest of Use after the name follows the path, and " [flags]" is added because create
  // accepts flags.
  EXPECT_EQ(t.create->UseLine(), "tav repo create <name> [flags]");
  EXPECT_EQ(&t.create->Root(), t.root.get());
  EXPECT_EQ(t.create->Parent(), t.repo);
  std::vector<std::string> names;
  for (Command* c : t.repo->Commands()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"list", "create"})) << "the order added";
  // The lookup returns the very Flag object of the root's persistent set, not a copy.
  EXPECT_EQ(t.list->LookupFlag("jq"), t.root->PersistentFlags().Lookup("jq"));
  EXPECT_EQ(t.list->LookupFlag("nosuch"), nullptr);
}

// list's own jq hides the inherited one: the value lands in own, and the root's jq stays at its
// empty default.
TEST(CommandTest, NearerFlagHidesInheritedOne) {
  Tree t;
  std::string own;
  t.list->Flags().StringVar(&own, "jq", "", "list's own");
  ASSERT_FALSE(t.Exec({"repo", "list", "--jq", "x"}));
  EXPECT_EQ(own, "x");
  EXPECT_EQ(t.jq, "");
}

}  // namespace
}  // namespace tav::command
