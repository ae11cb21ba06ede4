// The core metadata of a distribution: the header block of METADATA or
// PKG-INFO (email-header style, with continuation lines) and its body.
#include "base/strings.h"
#include "format/pypi/index.h"

namespace tav::pypi {

// Only the first header of the key counts, and a value of "UNKNOWN" reads as absent.
std::string metadata::get(std::string_view key) const {
  for (const header& h : headers) {
    if (base::EqualFold(h.key, key)) return h.value == "UNKNOWN" ? "" : h.value;
  }
  return "";
}

// Unlike get, empty values are skipped and every repeat of the key is kept.
std::vector<std::string> metadata::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const header& h : headers) {
    if (base::EqualFold(h.key, key) && !h.value.empty() && h.value != "UNKNOWN") out.push_back(h.value);
  }
  return out;
}

metadata parseMetadata(std::string_view in) {
  // A leading three-byte marker is dropped before parsing.
  if (base::HasPrefix(in, "\xEF\xBB\xBF")) in.remove_prefix(3);
  // After this step, both the blank-line split and the line loop only need to look for "\n".
  std::string text = base::ReplaceAll(in, "\r\n", "\n");
  std::string_view head = text, body;
  // A text that starts with a line break has no headers; all that follows is the body.
  if (!text.empty() && text.front() == '\n') {
    head = {};
    body = std::string_view(text).substr(1);
  } else if (std::size_t blank = text.find("\n\n"); blank != std::string::npos) {
    head = std::string_view(text).substr(0, blank);
    body = std::string_view(text).substr(blank + 2);
  }
  metadata md;
  std::size_t i = 0;
  while (i < head.size()) {
    std::size_t j = head.find('\n', i);
    if (j == std::string_view::npos) j = head.size();
    std::string_view line = head.substr(i, j - i);
    i = j + 1;
    if (line.empty()) continue;
    // A continuation of Description drops up to 8 spaces and one "|", then starts a new line. For
    // example, "Description: a" followed by "        |  b" gives the value "a\n  b". Any other key
    // is folded with one space.
    if ((line.front() == ' ' || line.front() == '\t') && !md.headers.empty()) {
      header& last = md.headers.back();
      if (base::EqualFold(last.key, "Description")) {
        std::size_t blanks = 0;
        while (blanks < 8 && blanks < line.size() && line[blanks] == ' ') ++blanks;
        line.remove_prefix(blanks);
        if (!line.empty() && line.front() == '|') line.remove_prefix(1);
        last.value += "\n";
        last.value += line;
      } else {
        last.value += " ";
        last.value += base::TrimSpace(line);
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, colon));
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) continue;
    // The key is stored as written; blanks around it were only trimmed for the check above.
    md.headers.push_back({std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1)))});
  }
  // A body that is not blank wins over any Description header.
  if (base::TrimSpace(body).empty()) {
    md.description = md.get("Description");
  } else {
    md.description = std::string(body);
  }
  return md;
}

}  // namespace tav::pypi
