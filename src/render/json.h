// The JSON values that the structured output forms print, in the program's
// one owned tree (json::Node): numbers keep the text they were written with,
// so an answer passed through as received (tav api) keeps every digit, and
// members keep their order and their repeats.
//
//   auto value = render::ParseJSON(R"({"id": 12345678901234567890})");
//   std::string text = render::EncodeJSON(*value, /*indent=*/false);   // {"id":12345678901234567890}
//
// Records do not pass through it: they write themselves (json/fields.h), and
// only the YAML and jq forms read their text back as a value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "json/node.h"
#include "json/write.h"

namespace tav::render {

// The trees of the output forms (JSON, YAML, jq) refuse values nested deeper
// than this when they are built, as jq does; the reader itself allows
// json::kMaxDepth.
inline constexpr int kMaxJSONDepth = 1000;

// A JSON document to print as it was received; its numbers keep their text.
struct RawJSON {
  std::string Text;
};

// Writes the document in the writer's layout; text that is not one JSON
// value fails the writer.
void WriteJSON(json::Writer& w, const RawJSON& raw);

// Reads exactly one JSON document (white space around it allowed) with the
// program's one reader (json/read.h). Numbers keep their text; members keep
// their order, a repeated name as often as it appears; a lone surrogate
// escape becomes U+FFFD; nesting deeper than kMaxJSONDepth fails with
// "exceeded max depth".
base::Result<json::Node> ParseJSON(std::string_view text);

// The JSON text of a value, as Go's encoder writes it with HTML escaping off:
// "<", ">" and "&" as they are, U+2028 and U+2029 escaped, each invalid UTF-8
// byte as \ufffd. indent: two spaces per level, else one line. No line feed
// at the end.
std::string EncodeJSON(const json::Node& value, bool indent);

// A finite float64 as Go's JSON encoder writes it: shortest digits, plain
// notation from 1e-6 up to 1e21, exponent form outside ("1e+21", "1e-7").
std::string FormatJSONFloat(double v);

}  // namespace tav::render
