// The change model of the file editor: a client configuration file is never
// rewritten from a template; a setup describes the wanted end state of a few
// entries as a list of mutations, each naming one node of the file by a path
// of steps.
//
//   mergefile::Change change{path, "toml", {
//       mergefile::Set({mergefile::Node("registries"), mergefile::Node("tavrin"), mergefile::Node("index")}, url),
//   }};
//
// Every record is a plain value; the editor reads a list of mutations and
// never changes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tav::mergefile {

// The name of the driver of a file's syntax: "ini", "json", "npmrc", "toml",
// "xml" or "yaml".
using Format = std::string;

// What a mutation does. Values other than the four named ones are invalid.
enum class Op : int64_t { kSet = 1, kEnsure = 2, kRemove = 3, kAppend = 4 };

// "set", "ensure", "remove", "append", or "op(%d)".
std::string String(Op op);

// One element of a path. With a MatchKey, the step selects among the nodes
// called Name the one whose MatchKey holds MatchValue (JSON and XML only).
struct Step {
  std::string Name;
  std::string MatchKey;
  std::string MatchValue;

  // Name, or "Name[MatchKey=MatchValue]".
  std::string String() const;
  bool HasMatch() const { return !MatchKey.empty(); }
  friend bool operator==(const Step&, const Step&) = default;
};

// Steps, outermost first.
using Path = std::vector<Step>;

// The steps' texts joined by "/", without escaping.
std::string String(const Path& path);
// The same of the first n steps.
std::string PathUpTo(const Path& path, std::size_t n);

struct Mutation {
  ::tav::mergefile::Op Op = ::tav::mergefile::Op::kSet;
  ::tav::mergefile::Path Path;
  std::string Value;

  // The op's text, a blank and the path's text; never the value.
  std::string String() const;
  friend bool operator==(const Mutation&, const Mutation&) = default;
};

// One file edit of a setup plan.
struct Change {
  std::string Path;  // absolute, before any symbolic link is followed
  ::tav::mergefile::Format Format;
  std::vector<Mutation> Mutations;
};

// Constructors used by the formats; none of them validates.
Step Node(std::string name);
Step NodeWhere(std::string name, std::string key, std::string value);
Mutation Set(::tav::mergefile::Path path, std::string value);
Mutation Remove(::tav::mergefile::Path path);
Mutation Append(::tav::mergefile::Path path, std::string value);

// Nil, or the reason the mutation is not valid.
base::Error Validate(const Mutation& m);
// Nil when the list is valid, else its first failure.
base::Error ValidateMutations(const std::vector<Mutation>& mutations);

}  // namespace tav::mergefile
