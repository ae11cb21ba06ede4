/*
 * Thin bridges to the JSON library: parsing is capped at kMaxJSONDepth and keeps duplicate keys,
 * encoding is compact or indented, floats use the library format, and raw text is spliced in
 * unchanged.
 */
#include "render/json.h"

#include "json/write.h"

namespace tav::render {

base::Result<json::Node> ParseJSON(std::string_view text) {
  return json::Node::Parse(text, {.maxDepth = static_cast<std::size_t>(kMaxJSONDepth), .keepDuplicates = true});
}

std::string EncodeJSON(const json::Node& value, bool indent) {
  std::string out;
  json::Writer w(out, {.Indent = indent});
  json::Write(w, value);
  return out;
}

std::string FormatJSONFloat(double v) { return json::FormatFloat(v); }

void WriteJSON(json::Writer& w, const RawJSON& raw) { w.Raw(raw.Text); }

}  // namespace tav::render
