/*
 * Builds and checks mutations. It gives the text forms of operations, steps and paths that error
 * messages use, and helpers that make steps and mutations. It validates each mutation's operation,
 * value and path before a driver applies them.
 */
#include "mergefile/mutation.h"

#include <utility>

#include "base/format.h"

namespace tav::mergefile {

std::string String(Op op) {
  switch (op) {
    case Op::kSet: return "set";
    case Op::kEnsure: return "ensure";
    case Op::kRemove: return "remove";
    case Op::kAppend: return "append";
  }
  // An Op value outside the four named ones prints as op(n).
  return base::Sprintf("op(%d)", static_cast<int64_t>(op));
}

std::string Step::String() const {
  if (MatchKey.empty()) return Name;
  // NodeWhere("s", "id", "a") prints as "s[id=a]".
  return base::Sprintf("%s[%s=%s]", Name, MatchKey, MatchValue);
}

std::string String(const Path& path) { return PathUpTo(path, path.size()); }

// Stops at n or at the path's end, whichever comes first, so PathUpTo(p, 0) is empty and a
// too-large n is harmless; steps are joined with '/'.
std::string PathUpTo(const Path& path, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < path.size(); ++i) {
    if (i > 0) out += '/';
    out += path[i].String();
  }
  return out;
}

// For example "set a/b".
std::string Mutation::String() const { return ::tav::mergefile::String(Op) + " " + ::tav::mergefile::String(Path); }

// An empty match key and value make a plain step.
Step Node(std::string name) { return Step{std::move(name), {}, {}}; }

Step NodeWhere(std::string name, std::string key, std::string value) {
  return Step{std::move(name), std::move(key), std::move(value)};
}

Mutation Set(Path path, std::string value) { return Mutation{Op::kSet, std::move(path), std::move(value)}; }
Mutation Remove(Path path) { return Mutation{Op::kRemove, std::move(path), {}}; }
Mutation Append(Path path, std::string value) { return Mutation{Op::kAppend, std::move(path), std::move(value)}; }

base::Error Validate(const Mutation& m) {
  switch (m.Op) {
    // set accepts any value, the empty string included.
    case Op::kSet: break;
    case Op::kEnsure:
    case Op::kRemove:
      if (!m.Value.empty()) return base::Errorf("%s takes no value", String(m.Op));
      break;
    case Op::kAppend:
      if (m.Value.empty()) return base::Errorf("append needs a value");
      break;
    // Catches Op values outside the enumerators.
    default: return base::Errorf("unknown operation");
  }
  if (m.Path.empty()) return base::Errorf("empty path");
  for (const Step& s : m.Path) {
    if (s.Name.empty()) return base::Errorf("empty step name");
    // The key and value must be both empty or both set.
    if (s.MatchKey.empty() != s.MatchValue.empty()) return base::Errorf("a match needs both a key and a value");
  }
  return {};
}

base::Error ValidateMutations(const std::vector<Mutation>& mutations) {
  if (mutations.empty()) return base::Errorf("no mutations to apply");
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    if (base::Error err = Validate(mutations[i])) {
      // Checking stops at the first bad mutation, which is numbered from 1: for example "mutation
      // 2 (append l): append needs a value".
      return base::Errorf("mutation %d (%s): %w", i + 1, mutations[i].String(), err);
    }
  }
  return {};
}

}  // namespace tav::mergefile
