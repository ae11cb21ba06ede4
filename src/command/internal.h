// Pieces shared by the files of the command package; not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "command/flag.h"

namespace tav::command::internal {

// The flags a command accepts: its own local and persistent flags, then the
// persistent flags of its ancestors, nearest first; a name found earlier
// hides the same name further on.
class FlagScope {
 public:
  explicit FlagScope(std::vector<const FlagSet*> sets) : sets_(std::move(sets)) {}
  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
  // Every visible flag once, in order of the sets and registration.
  std::vector<Flag*> All() const;

 private:
  std::vector<const FlagSet*> sets_;
};

struct ParsedArgs {
  std::vector<std::string> Positionals;
  // How many positionals came before "--"; -1 when there was none.
  int ArgsLenAtDash = -1;
};

// Parses flags and positionals, interspersed, setting each flag as it comes.
base::Error ParseFlags(const FlagScope& scope, const std::vector<std::string>& args, ParsedArgs* out);

// Sets a flag's value from command-line text and marks it changed; a failure
// of the value becomes `invalid argument "<text>" for "<flag>" flag: <error>`
// with the value's error wrapped.
base::Error SetFlagValue(Flag& flag, const std::string& text);

// One comma-separated record as Go's encoding/csv reads it (quoted fields,
// "" inside quotes); an empty text is an empty list.
base::Error ReadCSVRecord(std::string_view text, std::vector<std::string>* out);
std::string WriteCSVRecord(const std::vector<std::string>& fields);

// Whether a flag may be given more than once to add values (list types).
bool IsRepeatable(const Flag& flag);

// The help lines of flags ("  -X, --method string   usage"), aligned, sorted by name.
std::string FlagUsages(std::vector<Flag*> flags);

}  // namespace tav::command::internal
