// The panel clients read JSON with the program's one reader (json/read.h);
// these names keep the paging decoders and the clients short. ToOrderedJSON
// serves the callers that still hand a tree to nlohmann.
#pragma once

#include <nlohmann/json.hpp>

#include "json/read.h"

namespace tav::paging {

using json::Check;
using json::Compact;
using json::FromJSON;
using json::Kind;
using json::KindName;
using json::Member;
using json::Object;
using json::Parse;
using json::ReadObject;
using json::Unmarshal;
using json::Value;

// The value as a nlohmann tree: integers in the 64-bit ranges stay exact,
// other numbers become doubles (one too large for a double becomes null).
nlohmann::ordered_json ToOrderedJSON(const Value& value);

}  // namespace tav::paging
