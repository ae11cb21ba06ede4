// The panel clients read JSON with the program's one reader (json/read.h);
// these names keep the paging decoders and the clients short.
#pragma once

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

}  // namespace tav::paging
