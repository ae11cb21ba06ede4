// The hidden `__complete` protocol: the completion scripts hand over the
// words after the program name, the last one being the word to complete
// (empty after a blank); the answer is one candidate per line ("name" or
// "name<TAB>description"), then ":<directive>".
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "command/command.h"
#include "command/internal.h"

namespace tav::command {

namespace {

// What the words before the one being completed leave open.
struct FlagState {
  bool dash = false;        // "--" came: everything after is positional
  Flag* pending = nullptr;  // the last word is a flag still waiting for its value
  std::string unknown;      // the last word is a flag this command does not know
};

// Walks the words as the parser will, without setting anything.
FlagState ScanFlags(const internal::FlagScope& scope, const std::vector<std::string>& words) {
  FlagState st;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& s = words[i];
    bool last = i + 1 == words.size();
    if (s == "--") {
      st.dash = true;
      return st;
    }
    if (s.size() < 2 || s[0] != '-' || s.find('=') != std::string::npos) continue;
    Flag* wants = nullptr;
    if (s[1] == '-') {
      Flag* f = scope.Lookup(std::string_view(s).substr(2));
      if (!f) {
        if (last) st.unknown = s;
        continue;
      }
      if (f->NoOptDefVal.empty()) wants = f;
    } else {
      for (std::size_t j = 1; j < s.size(); ++j) {
        Flag* f = scope.ShorthandLookup(s[j]);
        if (!f) {
          if (last) st.unknown = s;
          break;
        }
        if (!f->NoOptDefVal.empty()) continue;
        if (j + 1 == s.size()) wants = f;
        break;
      }
    }
    if (!wants) continue;
    if (last) {
      st.pending = wants;
    } else {
      ++i;  // its value
    }
  }
  return st;
}

std::vector<std::string> FlagNameCandidates(const Flag& f, const std::string& toComplete) {
  std::vector<std::string> out;
  std::string name = "--" + f.Name;
  if (base::HasPrefix(name, toComplete)) out.push_back(name + "\t" + f.Usage);
  if (f.Shorthand != 0) {
    std::string shorthand = std::string("-") + f.Shorthand;
    if (base::HasPrefix(shorthand, toComplete)) out.push_back(shorthand + "\t" + f.Usage);
  }
  return out;
}

}  // namespace

// Computes the candidates for `__complete`; a friend of Command.
struct CompletionRun {
  static CompletionResult Compute(Command& root, std::vector<std::string> args) {
    CompletionResult result;
    if (args.empty()) args.push_back("");
    std::string toComplete = args.back();
    args.pop_back();
    Command::Found found = root.Find(args);
    Command& cmd = *found.cmd;
    cmd.EnsureHelpFlag();
    internal::FlagScope scope(cmd.ScopeSets());
    std::vector<std::string> words = found.args;
    FlagState st = ScanFlags(scope, words);

    // A flag's value: "--flag=<word>", "-f=<word>" or "--flag <word>".
    Flag* value_flag = nullptr;
    if (!st.dash) {
      if (!toComplete.empty() && toComplete[0] == '-') {
        if (std::size_t eq = toComplete.find('='); eq != std::string::npos) {
          value_flag = base::HasPrefix(toComplete, "--") ? scope.Lookup(std::string_view(toComplete).substr(2, eq - 2))
                       : eq >= 2                         ? scope.ShorthandLookup(toComplete[eq - 1])
                                                         : nullptr;
          if (!value_flag) return result;  // a flag this command does not have
          toComplete = toComplete.substr(eq + 1);
        }
      } else if (!st.unknown.empty()) {
        return result;
      } else if (st.pending) {
        value_flag = st.pending;
        words.pop_back();
      }
    }

    internal::ParsedArgs parsed;
    if (internal::ParseFlags(scope, words, &parsed)) return result;
    if (cmd.HelpRequested()) {
      result.Directive = ShellCompDirectiveNoFileComp;
      return result;
    }

    if (value_flag) {
      if (value_flag->Completion) return value_flag->Completion(cmd, parsed.Positionals, toComplete);
      return result;
    }

    if (!st.dash && !toComplete.empty() && toComplete[0] == '-') {
      // Flag names: the inherited ones, then the command's own, each by name.
      std::vector<Flag*> own, inherited;
      for (Flag* f : scope.All()) {
        bool mine = cmd.flags_.Lookup(f->Name) == f || cmd.pflags_.Lookup(f->Name) == f;
        (mine ? own : inherited).push_back(f);
      }
      auto by_name = [](const Flag* a, const Flag* b) { return a->Name < b->Name; };
      std::sort(own.begin(), own.end(), by_name);
      std::sort(inherited.begin(), inherited.end(), by_name);
      inherited.insert(inherited.end(), own.begin(), own.end());
      for (Flag* f : inherited) {
        if (f->Hidden || (f->Changed && !internal::IsRepeatable(*f)) || ExcludedByGroup(cmd, scope, *f)) continue;
        for (std::string& c : FlagNameCandidates(*f, toComplete)) result.Candidates.push_back(std::move(c));
      }
      result.Directive = ShellCompDirectiveNoFileComp;
      return result;
    }

    // Positional arguments: subcommands before the first one, then ValidArgs
    // or ValidArgsFunction.
    const std::vector<std::string>& positionals = parsed.Positionals;
    bool local_flag_given = std::any_of(cmd.flags_.All().begin(), cmd.flags_.All().end(),
                                        [](const std::shared_ptr<Flag>& f) { return f->Changed; });
    if (positionals.empty() && !local_flag_given) {
      std::vector<Command*> subs = cmd.Commands();
      std::stable_sort(subs.begin(), subs.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
      for (Command* sub : subs) {
        if (!sub->IsAvailable() && sub != root.help_command_) continue;
        result.Directive = ShellCompDirectiveNoFileComp;
        if (base::HasPrefix(sub->Name(), toComplete)) result.Candidates.push_back(sub->Name() + "\t" + sub->Short);
      }
    }
    if (!cmd.ValidArgs.empty()) {
      if (positionals.empty()) {
        for (const std::string& v : cmd.ValidArgs) {
          if (base::HasPrefix(v, toComplete)) result.Candidates.push_back(v);
        }
        result.Directive = ShellCompDirectiveNoFileComp;
      }
      return result;
    }
    if (cmd.ValidArgsFunction) {
      CompletionResult more = cmd.ValidArgsFunction(cmd, positionals, toComplete);
      result.Candidates.insert(result.Candidates.end(), more.Candidates.begin(), more.Candidates.end());
      result.Directive = more.Directive;
    }
    return result;
  }

  // Once one flag of a mutually exclusive group is given, the others are not offered.
  static bool ExcludedByGroup(Command& cmd, const internal::FlagScope& scope, const Flag& flag) {
    for (Command* c = &cmd; c; c = c->parent_) {
      for (const auto& group : c->exclusive_groups_) {
        bool member = false, other_set = false;
        for (const std::string& n : group) {
          Flag* f = scope.Lookup(n);
          if (f == &flag)
            member = true;
          else if (f && f->Changed)
            other_set = true;
        }
        if (member && other_set) return true;
      }
    }
    return false;
  }
};

base::Error Command::Complete(bool withDescriptions, const std::vector<std::string>& args) {
  CompletionResult r = CompletionRun::Compute(*this, args);
  std::string out;
  for (const std::string& c : r.Candidates) {
    std::string line = c;
    if (!withDescriptions) line = line.substr(0, line.find('\t'));
    line = std::string(base::TrimSpace(line.substr(0, line.find('\n'))));
    if (line.empty()) continue;
    out += line + "\n";
  }
  out += base::Sprintf(":%d\n", r.Directive);
  return OutOrStdout().Write(out);
}

}  // namespace tav::command
