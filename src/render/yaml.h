// YAML output of a JSON value: block style, two spaces per level, non-ASCII
// characters as they are, one document.
//
//   std::string text = render::EncodeYAML(value);
//
// Numbers, booleans and null are written as plain scalars (numbers with the
// text they came with); a string is written plain only when a YAML reader
// (1.1 or 1.2) would read it back as the same string, else double-quoted:
// "true", "no", "null", "~", "", "12", "1e3", "0x1F", "2024-01-02", "<<" and
// texts that cannot stand plain (": ", " #", leading indicators, control
// characters) are quoted, keys included.
#pragma once

#include <string>
#include <string_view>

#include "render/json.h"

namespace tav::render {

// The YAML document of a value, ending with a line feed.
std::string EncodeYAML(const json::Node& value);

}  // namespace tav::render
