// democli: a small program over the command tree, run by the completion
// tests through bash, zsh and fish.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "command/command.h"

using tav::base::Error;
using tav::command::Command;
using tav::command::CompletionResult;

namespace {

// Holds a flag's value as one word out of a fixed list. It writes through the caller's string
// pointer, so that string must outlive this object. Type() reports the choices joined by "|", e.g.
// "table|json|yaml".
class EnumValue : public tav::command::Value {
 public:
  EnumValue(std::string* p, std::vector<std::string> allowed) : p_(p), allowed_(std::move(allowed)) {}
  // Exact, case-sensitive match. On a miss the target is left untouched and the error lists the
  // choices, e.g. "xml" gives "must be one of table, json, yaml".
  Error Set(const std::string& text) override {
    for (const auto& a : allowed_) {
      if (a == text) {
        *p_ = text;
        return {};
      }
    }
    return tav::base::Errorf("must be one of %s", tav::base::Join(allowed_, ", "));
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return tav::base::Join(allowed_, "|"); }

 private:
  std::string* p_;
  std::vector<std::string> allowed_;
};

// The flags write into this one struct and several Run lambdas capture it by reference, so it must
// outlive the root command; main keeps both on its stack.
struct Options {
  std::string output, config, token, type, dir;
  bool verbose = false, no_desc = false;
  int limit = 0;
};

std::unique_ptr<Command> NewCommand(std::string use, std::string short_help) {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Short = std::move(short_help);
  return c;
}

// Writes to the command's own output stream and passes on that write's error, so the tests can
// read what a Run printed.
Error Print(Command& cmd, const std::string& text) { return cmd.OutOrStdout().Write(text); }

std::unique_ptr<Command> NewRoot(Options& o) {
  auto root = NewCommand("democli", "Demo of the command tree");
  // A persistent flag is inherited by every subcommand, which is why "democli repo list --" also
  // offers --output, --verbose and --config.
  root->PersistentFlags().Var(std::make_shared<EnumValue>(&o.output, std::vector<std::string>{"table", "json", "yaml"}),
                              "output", "Output format");
  root->PersistentFlags().BoolVarP(&o.verbose, "verbose", 'v', false, "Say more");
  root->PersistentFlags().StringVar(&o.config, "config", "", "Configuration file");
  // Hidden, so no completion offers --token; the "repo list --" case lists every other flag but
  // this one.
  root->PersistentFlags().StringVar(&o.token, "token", "", "Hidden token")->Hidden = true;
  (void)root->RegisterFlagCompletionFunc("output", [](Command&, const std::vector<std::string>&, const std::string&) {
    // Each candidate is "name\tdescription": bash and zsh offer the name, and fish shows both.
    // NoFileComp stops the shell from falling back to file names.
    return CompletionResult{{"table\tAligned columns", "json\tJSON document", "yaml\tYAML document"},
                            tav::command::ShellCompDirectiveNoFileComp};
  });
  (void)root->RegisterFlagCompletionFunc("config", [](Command&, const std::vector<std::string>&, const std::string&) {
    // With FilterFileExt the candidates are extensions, not words: the shell offers files ending
    // in .yaml or .yml plus directories, giving "a.yaml" and "sub" in work/.
    return CompletionResult{{"yaml", "yml"}, tav::command::ShellCompDirectiveFilterFileExt};
  });

  auto repo = NewCommand("repo", "Manage repositories");
  auto list = NewCommand("list", "List repositories");
  list->Flags().IntVar(&o.limit, "limit", 0, "Stop after this many rows");
  list->Run = [&o](Command& cmd, const std::vector<std::string>&) {
    return Print(cmd, tav::base::Sprintf("list output=%s limit=%d\n", o.output, o.limit));
  };
  repo->AddCommand(std::move(list));
  auto get = NewCommand("get <name>", "Show one repository");
  get->Run = [](Command& cmd, const std::vector<std::string>& args) {
    return Print(cmd, "get " + tav::base::Join(args, " ") + "\n");
  };
  // Candidates only for the first positional argument; once one is given the list is empty, but
  // NoFileComp still stops file-name completion. "gamma" has no tab, so it has no description.
  get->ValidArgsFunction = [](Command&, const std::vector<std::string>& args, const std::string&) {
    CompletionResult r;
    if (args.empty()) r.Candidates = {"alpha\tFirst repository", "beta\tSecond repository", "gamma"};
    r.Directive = tav::command::ShellCompDirectiveNoFileComp;
    return r;
  };
  repo->AddCommand(std::move(get));
  auto create = NewCommand("create <name>", "Create a repository");
  // The alias is completed like the name: "repo new --type=m" reaches this command's --type
  // values.
  create->Aliases = {"new"};
  create->Flags().StringVar(&o.type, "type", "", "Repository format");
  (void)create->RegisterFlagCompletionFunc("type", [](Command&, const std::vector<std::string>&, const std::string&) {
    return CompletionResult{{"maven\tJava packages", "npm\tJavaScript packages", "pypi\tPython packages"},
                            tav::command::ShellCompDirectiveNoFileComp};
  });
  create->Run = [&o](Command& cmd, const std::vector<std::string>& args) {
    return Print(cmd, "create " + tav::base::Join(args, " ") + " type=" + o.type + "\n");
  };
  repo->AddCommand(std::move(create));
  root->AddCommand(std::move(repo));

  auto registry = NewCommand("registry", "Show the registry");
  registry->Run = [](Command& cmd, const std::vector<std::string>&) { return Print(cmd, "registry\n"); };
  root->AddCommand(std::move(registry));

  auto version = NewCommand("version", "Print the version");
  version->Run = [](Command& cmd, const std::vector<std::string>&) { return Print(cmd, "democli 1.0\n"); };
  root->AddCommand(std::move(version));

  auto secret = NewCommand("secret", "Hidden command");
  // Hidden commands are left out of completion, so "democli s" offers only "set".
  secret->Hidden = true;
  secret->Run = [](Command& cmd, const std::vector<std::string>&) { return Print(cmd, "secret\n"); };
  root->AddCommand(std::move(secret));

  // Values that go on: "key=" must not be followed by a space.
  auto set = NewCommand("set <key=value>", "Set a value");
  set->ValidArgsFunction = [](Command&, const std::vector<std::string>&, const std::string&) {
    // NoSpace lets the user type the value right after "color=" without a space being inserted;
    // the directives are bit flags combined with "|".
    return CompletionResult{{"color="},
                            tav::command::ShellCompDirectiveNoSpace | tav::command::ShellCompDirectiveNoFileComp};
  };
  set->Run = [](Command& cmd, const std::vector<std::string>& args) {
    return Print(cmd, tav::base::Join(args, " ") + "\n");
  };
  root->AddCommand(std::move(set));

  auto cd = NewCommand("cd <dir>", "Change into a directory");
  cd->ValidArgsFunction = [](Command&, const std::vector<std::string>&, const std::string&) {
    // No candidates plus FilterDirs: the shell completes directory names only, so "cd " in work/
    // offers just "sub".
    return CompletionResult{{}, tav::command::ShellCompDirectiveFilterDirs};
  };
  cd->Run = [](Command& cmd, const std::vector<std::string>& args) {
    return Print(cmd, tav::base::Join(args, " ") + "\n");
  };
  root->AddCommand(std::move(cd));

  // Candidates in the program's order, not sorted by the shell.
  auto level = NewCommand("level <level>", "Set the level");
  level->ValidArgsFunction = [](Command&, const std::vector<std::string>&, const std::string&) {
    // KeepOrder stops the shell from sorting, so the candidates stay low, medium, high rather than
    // falling into alphabetical order.
    return CompletionResult{{"low", "medium", "high"},
                            tav::command::ShellCompDirectiveKeepOrder | tav::command::ShellCompDirectiveNoFileComp};
  };
  level->Run = [](Command& cmd, const std::vector<std::string>& args) {
    return Print(cmd, tav::base::Join(args, " ") + "\n");
  };
  root->AddCommand(std::move(level));

  auto completion = NewCommand("completion <shell>", "Print a shell completion script");
  completion->ValidArgs = {"bash", "zsh", "fish", "powershell"};
  completion->Flags().BoolVar(&o.no_desc, "no-descriptions", false, "Leave out the descriptions");
  // The script is generated from the root, not from this subcommand, so it covers the whole tree.
  // --no-descriptions turns desc off for every shell.
  completion->Run = [&o](Command& cmd, const std::vector<std::string>& args) -> Error {
    if (args.size() != 1) return tav::base::Errorf("completion needs one shell");
    Command& r = cmd.Root();
    bool desc = !o.no_desc;
    if (args[0] == "bash") return r.GenBashCompletion(cmd.OutOrStdout(), desc);
    if (args[0] == "zsh") return r.GenZshCompletion(cmd.OutOrStdout(), desc);
    if (args[0] == "fish") return r.GenFishCompletion(cmd.OutOrStdout(), desc);
    if (args[0] == "powershell") return r.GenPowerShellCompletion(cmd.OutOrStdout(), desc);
    return tav::base::Errorf("unknown shell %q", args[0]);
  };
  root->AddCommand(std::move(completion));
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  auto root = NewRoot(o);
  // The program name is dropped; Execute receives only the arguments.
  Error err = root->Execute(tav::base::Context::Background(), std::vector<std::string>(argv + 1, argv + argc));
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
