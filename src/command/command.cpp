/*
 * Implements a command tree in which each Command owns its subcommands, knows its parent, and
 * finds flags, context, streams and flag-error handlers by walking from itself toward the root.
 * Execute always runs from the root: it adds a help subcommand, sends shell completion requests to
 * Complete, and finds the target command by its words. ExecuteFound then parses flags and runs the
 * argument checks, the persistent pre-run hooks, flag validation, Run and the post-run hooks, in
 * that order. The help flag and the help command are added only when finding, parsing or rendering
 * help needs them.
 */
#include "command/command.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "command/internal.h"
#include "platform/fdio.h"

namespace tav::command {

namespace {

// A stable sort, so commands with equal names keep the order in which they were added.
std::vector<Command*> SortedByName(std::vector<Command*> cmds) {
  std::stable_sort(cmds.begin(), cmds.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return cmds;
}

}  // namespace

Command::Command() = default;
Command::~Command() = default;

// The first word of Use, or all of Use when it has no space; "help [command]" gives "help".
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

// The parent's path plus this name, so "add" under "profile" under "tav" gives "tav profile add".
std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

std::string Command::UseLine() {
  // Runs first so the help flag counts as a visible flag; " [flags]" is appended only when some
  // flag in scope is not hidden and Use does not already show it.
  EnsureHelpFlag();
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  bool has_flags = false;
  for (Flag* f : internal::FlagScope(ScopeSets()).All()) has_flags = has_flags || !f->Hidden;
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Takes ownership and sets the parent, which CommandPath, Context, the stream getters and the flag
// scope all rely on.
Command* Command::AddCommand(std::unique_ptr<Command> cmd) {
  cmd->parent_ = this;
  commands_.push_back(std::move(cmd));
  return commands_.back().get();
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : commands_) out.push_back(c.get());
  return out;
}

bool Command::IsAvailable() const {
  if (Hidden) return false;
  // The parent's own auto-added help command is hidden from availability, though HelpString and
  // completion still list it.
  if (parent_ && parent_->help_command_ == this) return false;
  // A non-hidden command counts only if it can run itself or has an available subcommand, checked
  // recursively.
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(commands_.begin(), commands_.end(), [](const auto& c) { return c->IsAvailable(); });
}

// All names are checked before any alias, so an exact name always wins over another command's
// alias.
Command* Command::FindNext(const std::string& word) const {
  for (const auto& c : commands_) {
    if (c->Name() == word) return c.get();
  }
  for (const auto& c : commands_) {
    if (std::find(c->Aliases.begin(), c->Aliases.end(), word) != c->Aliases.end()) return c.get();
  }
  return nullptr;
}

// The sets this command sees: its own flags, its persistent flags, then each ancestor's persistent
// flags, nearest first; ancestors' local flags are left out.
std::vector<const FlagSet*> Command::ScopeSets() const {
  std::vector<const FlagSet*> sets = {&flags_, &pflags_};
  for (const Command* p = parent_; p; p = p->parent_) sets.push_back(&p->pflags_);
  return sets;
}

Flag* Command::LookupFlag(std::string_view name) { return internal::FlagScope(ScopeSets()).Lookup(name); }

bool Command::Changed(std::string_view name) {
  Flag* f = LookupFlag(name);
  return f && f->Changed;
}

base::Error Command::RegisterFlagCompletionFunc(std::string_view name, CompletionFunc fn) {
  Flag* f = LookupFlag(name);
  if (!f) return base::Errorf("flag '%s' does not exist", name);
  // A second completion function for the same flag is refused rather than replacing the first.
  if (f->Completion) return base::Errorf("RegisterFlagCompletionFunc: flag '%s' already registered", name);
  f->Completion = std::move(fn);
  return {};
}

base::Error Command::MarkFlagRequired(std::string_view name) {
  Flag* f = LookupFlag(name);
  if (!f) return base::Errorf("no such flag -%s", name);
  f->Required = true;
  return {};
}

base::Error Command::MarkFlagsMutuallyExclusive(std::initializer_list<std::string> names) {
  for (const std::string& n : names) {
    if (!LookupFlag(n)) {
      return base::Errorf("failed to find flag %q and mark it as being part of mutually exclusive flag group", n);
    }
  }
  // Every name must resolve in this command's scope when the group is declared; the group is kept
  // by name and checked in ValidateFlags.
  exclusive_groups_.emplace_back(names);
  return {};
}

// The nearest context set on this command or an ancestor, which Execute sets on the root; a
// background context when none is set.
base::Context Command::Context() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->ctx_) return *c->ctx_;
  }
  return base::Context::Background();
}

base::Reader& Command::InOrStdin() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->in_) return *c->in_;
  }
  // Fallback reader on descriptor 0, allocated once and never freed so that it stays valid for the
  // rest of the process.
  static base::Reader& in = *new platform::FdReader(0, "/dev/stdin");
  return in;
}

base::Writer& Command::OutOrStdout() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  // The same fallback for descriptor 1 when no command in the chain has an output writer.
  static base::Writer& out = *new platform::FdWriter(1, "/dev/stdout");
  return out;
}

base::Writer& Command::ErrOrStderr() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  static base::Writer& err = *new platform::FdWriter(2, "/dev/stderr");
  return err;
}

void Command::EnsureHelpFlag() {
  if (LookupFlag("help")) return;
  // -h is taken only when no flag in scope already uses that shorthand; otherwise the help flag
  // gets none (0).
  char shorthand = internal::FlagScope(ScopeSets()).ShorthandLookup('h') ? 0 : 'h';
  std::string name = Name();
  // Added as a local flag, so each command that lacks one gets its own.
  flags_.BoolVarP(&help_value_, "help", shorthand, false, "help for " + (name.empty() ? "this command" : name));
}

bool Command::HelpRequested() const {
  Flag* f = internal::FlagScope(ScopeSets()).Lookup("help");
  // Changed alone is not enough: --help=false sets the flag but does not ask for help.
  return f && f->Changed && f->Value->String() == "true";
}

void Command::EnsureHelpCommand() {
  // Only a root with subcommands gets one, only once, and not when a command already answers to
  // "help".
  if (parent_ || help_command_ || commands_.empty() || FindNext("help")) return;
  auto help = std::make_unique<Command>();
  help->Use = "help [command]";
  help->Short = "Help about any command";
  help->Long = "Help provides help for any command in the application.\nSimply type " + Name() +
               " help [path to command] for full details.";
  // Walks from the root along the words and stops at the first word that names no subcommand, so
  // "help profile bogus" shows the help of profile.
  auto target = [](Command& cmd, const std::vector<std::string>& args) {
    Command* t = &cmd.Root();
    for (const std::string& word : args) {
      Command* next = t->FindNext(word);
      if (!next) break;
      t = next;
    }
    return t;
  };
  help->Run = [target](Command& cmd, const std::vector<std::string>& args) { return target(cmd, args)->Help(); };
  help->ValidArgsFunction = [target](Command& cmd, const std::vector<std::string>& args,
                                     const std::string& toComplete) {
    CompletionResult r;
    Command* t = target(cmd, args);
    for (Command* sub : SortedByName(t->Commands())) {
      // The help command itself is offered too, even though IsAvailable hides it.
      if ((sub->IsAvailable() || sub == t->help_command_) && base::HasPrefix(sub->Name(), toComplete)) {
        r.Candidates.push_back(sub->Name() + "\t" + sub->Short);
      }
    }
    r.Directive = ShellCompDirectiveNoFileComp;
    return r;
  };
  help_command_ = AddCommand(std::move(help));
}

// The nearest handler up the tree; when none is set, flag errors are returned unchanged.
Command::FlagErrorFunc Command::NearestFlagErrorFunc() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->flag_error_func_) return c->flag_error_func_;
  }
  return [](Command&, const base::Error& err) { return err; };
}

// Finds the command named by the words of args. Flags are skipped on the way,
// with the value of a flag that takes one (a flag unknown at that level is
// taken to have a value, so that a subcommand's own flag may come first).
Command::Found Command::Find(const std::vector<std::string>& args) {
  Found found{this, {}};
  found.cmd->EnsureHelpFlag();
  bool descending = true;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s == "--") {
      // Everything from "--" on, the marker included, is handed to the parser, and no later word
      // is taken as a subcommand.
      found.args.insert(found.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    ++i;
    if (s.size() > 1 && s[0] == '-') {
      found.args.push_back(s);
      // An inline value (--name=v or -n=v) belongs to this word, so the next word is not consumed.
      if (s.find('=') != std::string::npos) continue;
      internal::FlagScope scope(found.cmd->ScopeSets());
      bool takes_value = false;
      if (s[1] == '-') {
        Flag* f = scope.Lookup(std::string_view(s).substr(2));
        // A long flag takes the next word unless it has a no-option default; for an unknown
        // --owner in "--owner acme repo", acme is skipped as its value.
        takes_value = !f || f->NoOptDefVal.empty();
      } else {
        // Combined shorthands: switches, then at most one flag whose value is
        // the rest of the word or the next word.
        for (std::size_t j = 1; j < s.size(); ++j) {
          Flag* f = scope.ShorthandLookup(s[j]);
          if (!f) {
            // An unknown shorthand is taken to have a value only when it stands alone as "-x";
            // inside "-xy" its value would be the rest of the word.
            takes_value = s.size() == 2;
            break;
          }
          if (!f->NoOptDefVal.empty()) continue;
          // The first shorthand that needs a value ends the group and takes the next word only as
          // the last letter: "-vo" consumes the following word, "-ojson" does not.
          takes_value = j + 1 == s.size();
          break;
        }
      }
      if (takes_value && i < args.size()) found.args.push_back(args[i++]);
      continue;
    }
    if (descending) {
      if (Command* next = found.cmd->FindNext(s)) {
        found.cmd = next;
        found.cmd->EnsureHelpFlag();  // so that -h is known as a switch on the way
        continue;
      }
      // Once a word names no subcommand, descent stops for good, so later words that match
      // subcommand names stay positional.
      descending = false;
    }
    found.args.push_back(s);
  }
  return found;
}

base::Error Command::Execute(const base::Context& ctx, const std::vector<std::string>& args) {
  Command& root = Root();
  // Execution always starts from the root, whichever command it was called on, so the context and
  // the help command are set there.
  if (&root != this) return root.Execute(ctx, args);
  ctx_ = ctx;
  EnsureHelpCommand();
  // The completion entry points: __complete asks for descriptions and __completeNoDesc leaves them
  // out; the remaining words go to Complete.
  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) {
    return Complete(args[0] == "__complete", std::vector<std::string>(args.begin() + 1, args.end()));
  }
  Found found = Find(args);
  return found.cmd->ExecuteFound(found.args);
}

base::Error Command::ExecuteFound(const std::vector<std::string>& args) {
  EnsureHelpFlag();
  internal::ParsedArgs parsed;
  if (base::Error err = internal::ParseFlags(internal::FlagScope(ScopeSets()), args, &parsed)) {
    // Parse errors pass through the nearest flag error handler, which may rewrite them.
    return NearestFlagErrorFunc()(*this, err);
  }
  // A help request comes before argument checks and hooks; the result is the write's error.
  if (HelpRequested()) return Help();
  const std::vector<std::string>& positionals = parsed.Positionals;
  // Without an argument validator, a root with subcommands rejects leftover words as an unknown
  // command, so "tav profil" fails here instead of reaching Run or help.
  if (!Args && !parent_ && HasSubCommands() && !positionals.empty()) {
    return base::Errorf("unknown command %q for %q", positionals[0], CommandPath());
  }
  // A command without Run only prints its help, even when positional words were given.
  if (!Runnable()) return Help();
  if (Args) {
    if (base::Error err = Args(*this, positionals)) return err;
  }

  std::vector<Command*> chain;  // this command up to the root
  for (Command* c = this; c; c = c->parent_) chain.push_back(c);
  // In traverse mode every PersistentPreRun from the root down to this command runs; otherwise
  // only the nearest one, searching from this command upward.
  if (EnableTraverseRunHooks) {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!(*it)->PersistentPreRun) continue;
      if (base::Error err = (*it)->PersistentPreRun(*this, positionals)) return err;
    }
  } else {
    for (Command* c : chain) {
      if (!c->PersistentPreRun) continue;
      if (base::Error err = c->PersistentPreRun(*this, positionals)) return err;
      break;
    }
  }
  // Required and mutually exclusive flags are checked after the pre-run hooks and before Run.
  if (base::Error err = ValidateFlags()) return err;
  if (base::Error err = Run(*this, positionals)) return err;
  // Post-run hooks go from this command upward, only the nearest one without traverse mode, and
  // none run when Run fails.
  for (Command* c : chain) {
    if (!c->PersistentPostRun) continue;
    if (base::Error err = c->PersistentPostRun(*this, positionals)) return err;
    if (!EnableTraverseRunHooks) break;
  }
  return {};
}

base::Error Command::ValidateFlags() {
  internal::FlagScope scope(ScopeSets());
  std::vector<std::string> missing;
  for (Flag* f : scope.All()) {
    if (f->Required && !f->Changed) missing.push_back(f->Name);
  }
  if (!missing.empty()) {
    // Sorted so the message does not depend on flag order, e.g. required flag(s) "name", "url" not
    // set.
    std::sort(missing.begin(), missing.end());
    return base::Errorf("required flag(s) \"%s\" not set", base::Join(missing, "\", \""));
  }
  // Groups of this command and of its ancestors whose flags it accepts, by their joined names.
  std::map<std::string, std::vector<std::string>> groups;
  for (Command* c = this; c; c = c->parent_) {
    for (const auto& g : c->exclusive_groups_) {
      // A group counts only if each of its names resolves here to the same Flag as in the
      // declaring command's scope, so a group whose names are redefined closer to this command is
      // skipped.
      bool all_here = std::all_of(g.begin(), g.end(), [&](const std::string& n) {
        return scope.Lookup(n) != nullptr && scope.Lookup(n) == internal::FlagScope(c->ScopeSets()).Lookup(n);
      });
      // Keyed by the joined names, so a group declared at two levels is checked once, and groups
      // are checked in key order.
      if (all_here) groups.emplace(base::Join(g, " "), g);
    }
  }
  for (const auto& [key, names] : groups) {
    std::vector<std::string> set;
    for (const std::string& n : names) {
      if (scope.Lookup(n)->Changed) set.push_back(n);
    }
    // Only two or more set flags conflict: with group [json yaml] and both given, the error names
    // [json yaml].
    if (set.size() > 1) {
      std::sort(set.begin(), set.end());
      return base::Errorf("if any flags in the group [%s] are set none of the others can be; [%s] were all set", key,
                          base::Join(set, " "));
    }
  }
  return {};
}

std::string Command::HelpString() {
  EnsureHelpFlag();
  // The root's help command is added first so that it appears under Available Commands.
  Root().EnsureHelpCommand();
  std::string out;
  std::string top(base::TrimRightSpace(!Long.empty() ? Long : Short));
  if (!top.empty()) out += top + "\n\n";
  // A command that neither runs nor has subcommands shows only its description.
  if (!Runnable() && !HasSubCommands()) return out;

  out += "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  bool subcommands = HasAvailableSubCommands();
  if (subcommands) out += "\n  " + CommandPath() + " [command]";
  if (!Aliases.empty()) out += "\n\nAliases:\n  " + Name() + ", " + base::Join(Aliases, ", ");
  if (!Example.empty()) out += "\n\nExamples:\n" + Example;
  if (subcommands) {
    std::vector<Command*> listed;
    // Names are padded to 11 characters or to the longest listed name, whichever is more, so that
    // the descriptions line up.
    std::size_t width = 11;
    for (Command* c : SortedByName(Commands())) {
      if (!c->IsAvailable() && c->Name() != "help") continue;
      listed.push_back(c);
      width = std::max(width, c->Name().size());
    }
    out += "\n\nAvailable Commands:";
    for (Command* c : listed) {
      std::string name = c->Name();
      out += "\n  " + name + std::string(width - name.size(), ' ') + " " + c->Short;
    }
  }
  std::vector<Flag*> local, inherited;
  internal::FlagScope scope(ScopeSets());
  for (Flag* f : scope.All()) {
    if (f->Hidden) continue;
    // Flags defined on this command go under Flags; those reached through an ancestor's persistent
    // set go under Global Flags.
    bool own = flags_.Lookup(f->Name) == f || pflags_.Lookup(f->Name) == f;
    (own ? local : inherited).push_back(f);
  }
  if (!local.empty()) out += "\n\nFlags:\n" + std::string(base::TrimRightSpace(internal::FlagUsages(local)));
  if (!inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + std::string(base::TrimRightSpace(internal::FlagUsages(inherited)));
  }
  if (subcommands) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

// Help goes to the nearest output writer, and the write's error is returned.
base::Error Command::Help() { return OutOrStdout().Write(HelpString()); }

}  // namespace tav::command
