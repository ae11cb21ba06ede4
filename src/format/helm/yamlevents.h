// A YAML document read as a stream of events (libyaml), with aliases
// replayed from what their anchor recorded. Aliases are bounded: every event
// recorded under an anchor and every event replayed for an alias counts
// against one budget, so an alias bomb ends in an error and never in
// exhausted memory. Nesting is bounded too.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "yamldoc/doc.h"

namespace tav::helm {

// What a scalar resolves to: by its tag, else by its text when it is plain.
enum class yamlType { kNull, kBool, kInt, kFloat, kString };

struct yamlEvent {
  enum Kind { kEnd, kDocStart, kDocEnd, kMapStart, kMapEnd, kSeqStart, kSeqEnd, kScalar };
  Kind kind = kEnd;
  std::string value;                  // scalars
  yamlType type = yamlType::kString;  // scalars
};

struct yamlLimits {
  std::size_t MaxDepth = 256;
  std::size_t MaxAliasEvents = 1 << 20;  // recorded plus replayed
  std::size_t MaxAliasBytes = 64 << 20;  // scalar bytes recorded plus replayed
};

class yamlEvents {
 public:
  yamlEvents(std::string_view text, yamlLimits limits = {});
  ~yamlEvents();
  yamlEvents(const yamlEvents&) = delete;
  yamlEvents& operator=(const yamlEvents&) = delete;

  // The next event; kEnd at the end of the stream.
  base::Result<yamlEvent> Next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The first document of a small file (Chart.yaml) as a tree, under the
// yamldoc caps; every mapping key must be a scalar and stand once in its
// mapping.
base::Result<std::shared_ptr<const yamldoc::Document>> readYAMLTree(std::string_view text);
// What a scalar of such a tree resolves to (kNull for a null node).
yamlType resolvedType(const yamldoc::Node& n);

}  // namespace tav::helm
