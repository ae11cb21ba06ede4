// Flags of the command tree, in the manner of POSIX/GNU long options:
// `--name=value`, `--name value`, `--name=` (an empty value, which is not the
// same as an absent flag), `--switch`, `--switch=false`, one-letter
// shorthands (`-X GET`, `-XGET`, `-X=GET`, combined switches `-abc`), `--`
// ends the flags and a lone `-` is a positional argument.
//
//   FlagSet& f = cmd->Flags();
//   f.StringVarP(&opts.Method, "method", 'X', "", "HTTP method");
//   f.StringArrayVarP(&opts.Headers, "header", 'H', {}, "Add a request header");
//   f.Var(std::make_shared<EnumValue>(...), "output", "Output format")->Hidden = false;
//   if (f.Changed("method")) ...
//
// A flag holds a Value: the built-in kinds below, or a type of the program's
// own with Set/String/Type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tav::command {

class Command;

// Directives of the completion protocol, combined with |; the completion
// scripts read them from the last line of `__complete` (":<number>").
using ShellCompDirective = int;
// Something went wrong: the shell completes nothing.
inline constexpr ShellCompDirective ShellCompDirectiveError = 1;
// No space after the completion (a value that goes on, such as "key=").
inline constexpr ShellCompDirective ShellCompDirectiveNoSpace = 2;
// No file names when there are no candidates.
inline constexpr ShellCompDirective ShellCompDirectiveNoFileComp = 4;
// The candidates are file extensions ("yaml"); the shell completes such files.
inline constexpr ShellCompDirective ShellCompDirectiveFilterFileExt = 8;
// Only directories; a single candidate names the directory to complete in.
inline constexpr ShellCompDirective ShellCompDirectiveFilterDirs = 16;
// Keep the order of the candidates instead of sorting them.
inline constexpr ShellCompDirective ShellCompDirectiveKeepOrder = 32;
// Shell default: complete file names when there are no candidates.
inline constexpr ShellCompDirective ShellCompDirectiveDefault = 0;

// What a completion function offers: candidates ("name" or
// "name\tdescription") and a directive.
struct CompletionResult {
  std::vector<std::string> Candidates;
  ShellCompDirective Directive = ShellCompDirectiveDefault;
};

// Dynamic completion: the command, its positional arguments so far (flags
// already parsed into their values) and the word being completed.
using CompletionFunc =
    std::function<CompletionResult(Command& cmd, const std::vector<std::string>& args, const std::string& toComplete)>;

// A flag's value. Set is called once per occurrence on the command line.
class Value {
 public:
  virtual ~Value() = default;
  // Takes the text given on the command line; the error text is shown after
  // `invalid argument "<text>" for "--<flag>" flag: `.
  virtual base::Error Set(const std::string& text) = 0;
  // The current value as text (the default in help is String() at registration).
  virtual std::string String() const = 0;
  // The placeholder shown in help after the flag name ("string", "os|cloud").
  virtual std::string Type() const = 0;
  // A switch: `--x` alone means `--x=true`, and a following word is not its value.
  virtual bool IsBoolFlag() const { return false; }
};

struct Flag {
  std::string Name;
  char Shorthand = 0;  // one letter, 0 for none
  std::string Usage;
  std::shared_ptr<command::Value> Value;
  std::string DefValue;       // the text form of the default, for help
  std::string NoOptDefVal;    // the value of `--name` given without a value ("true" for switches)
  bool Changed = false;       // set on the command line
  bool Hidden = false;        // parsed, but left out of help and completion
  bool Required = false;      // see Command::MarkFlagRequired
  CompletionFunc Completion;  // completes the flag's values (Command::RegisterFlagCompletionFunc)
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag; the name (and shorthand) must be new in this set.
  Flag* Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage);
  Flag* VarP(std::shared_ptr<Value> value, const std::string& name, char shorthand, const std::string& usage);

  // Typed flags over the caller's variable, which must outlive the set; the
  // default is stored into it at once.
  Flag* StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage);
  Flag* StringVarP(std::string* p, const std::string& name, char shorthand, const std::string& def,
                   const std::string& usage);
  Flag* BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  Flag* BoolVarP(bool* p, const std::string& name, char shorthand, bool def, const std::string& usage);
  Flag* IntVar(int* p, const std::string& name, int def, const std::string& usage);
  Flag* IntVarP(int* p, const std::string& name, char shorthand, int def, const std::string& usage);
  Flag* Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  Flag* Int64VarP(int64_t* p, const std::string& name, char shorthand, int64_t def, const std::string& usage);
  Flag* DurationVar(base::Duration* p, const std::string& name, base::Duration def, const std::string& usage);
  Flag* DurationVarP(base::Duration* p, const std::string& name, char shorthand, base::Duration def,
                     const std::string& usage);
  // A list: each occurrence is read as one comma-separated (CSV) record and
  // appended; the first occurrence replaces the default.
  Flag* StringSliceVar(std::vector<std::string>* p, const std::string& name, const std::vector<std::string>& def,
                       const std::string& usage);
  Flag* StringSliceVarP(std::vector<std::string>* p, const std::string& name, char shorthand,
                        const std::vector<std::string>& def, const std::string& usage);
  // A list: each occurrence is one element, commas and all; the first
  // occurrence replaces the default.
  Flag* StringArrayVar(std::vector<std::string>* p, const std::string& name, const std::vector<std::string>& def,
                       const std::string& usage);
  Flag* StringArrayVarP(std::vector<std::string>* p, const std::string& name, char shorthand,
                        const std::vector<std::string>& def, const std::string& usage);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
  // Whether the flag of this set was given on the command line.
  bool Changed(std::string_view name) const;
  // Sets a flag as the command line would (and marks it changed).
  base::Error Set(std::string_view name, const std::string& value);
  // The flags in registration order.
  const std::vector<std::shared_ptr<Flag>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }

 private:
  std::vector<std::shared_ptr<Flag>> flags_;
  std::unordered_map<std::string, Flag*> by_name_;
  std::unordered_map<char, Flag*> by_short_;
};

}  // namespace tav::command
