/*
 * Turns the raw JSON members of package rows into table text. scalar decides the text of one
 * value. listColumns uses the same rule to pick which known members become list columns across all
 * rows. fields flattens one item for the show table and falls back to the raw text where scalar
 * gives nothing.
 */
#include "cmd/packagecmd/cells.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "json/node.h"
#include "render/json.h"

namespace tav::packagecmd {

namespace {

// The order here is the column order. listColumns walks it front to back, so earlier names take
// the seven slots first.
const char* const kCandidates[] = {
    "name",    "packageId",   "groupName",     "artifactName", "modulePath",     "scope",         "tag",
    "version", "versionName", "latestVersion", "latest",       "maxVersion",     "stableVersion", "platform",
    "digest",  "tagCount",    "size",          "downloads",    "totalDownloads", "yanked",        "deprecated",
    "listed",  "signed",      "createdAt",     "updatedAt",    "lastUpdatedAt",  "publishedAt",
};
constexpr std::size_t kMaxColumns = 7;
constexpr std::size_t kMaxValue = 120;

// A missing member and a value that scalar rejects both show "-".
std::string cell(const api::PackageItem& row, const std::string& member) {
  auto it = row.find(member);
  if (it == row.end()) return "-";
  return scalar(it->second).value_or("-");
}

}  // namespace

std::optional<std::string> scalar(const api::RawJSON& raw) {
  std::string_view text = base::TrimSpace(raw.Text);
  if (text.empty()) return std::nullopt;
  switch (text[0]) {
    case '[':
    case '{': return std::nullopt;
    // A word that starts with n but is not null gives nothing.
    case 'n': return text == "null" ? std::optional<std::string>("-") : std::nullopt;
    case '"': {
      auto value = render::ParseJSON(text);
      if (!value.ok() || value->kind() != json::Node::Kind::kString) return std::nullopt;
      if (value->Text().empty()) return "-";
      return value->Text();
    }
    // Numbers and booleans pass through as the text that was sent, unconverted: "1.50" keeps its
    // zero and a 20-digit integer is not rounded.
    default: return std::string(text);
  }
}

std::vector<render::Column<api::PackageItem>> listColumns(const std::vector<api::PackageItem>& rows) {
  std::vector<render::Column<api::PackageItem>> cols;
  for (const char* candidate : kCandidates) {
    if (cols.size() == kMaxColumns) break;
    std::string member = candidate;
    bool held = false;
    for (const auto& row : rows) {
      auto it = row.find(member);
      if (it != row.end() && scalar(it->second)) {
        held = true;
        break;
      }
    }
    if (!held) continue;
    cols.push_back({base::ToUpper(member), [member](const api::PackageItem& row) { return cell(row, member); }});
  }
  if (cols.empty()) cols.push_back({"NAME", [](const api::PackageItem& row) { return cell(row, "name"); }});
  return cols;
}

std::vector<field> fields(const api::PackageItem& item) {
  std::vector<field> out;
  for (const auto& [name, raw] : item) {  // a std::map: sorted by name in byte order
    // Arrays and objects keep their trimmed raw text, for example [1, 2].
    std::string value = scalar(raw).value_or(std::string(base::TrimSpace(raw.Text)));
    // Counted in UTF-8 runes, not bytes. Example: "é" plus 200 "x" is 201 runes, so it becomes
    // "é", then 119 "x", then "...".
    if (base::utf8::RuneCount(value) > kMaxValue) value = std::string(base::utf8::CutRunes(value, kMaxValue)) + "...";
    for (char& c : value) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    out.push_back({name, value});
  }
  return out;
}

}  // namespace tav::packagecmd
