// The compact index of one gem (GET <repo>/info/<gem>): a header up to a
// "---" line, then one line per listed file, "<version>[-<platform>]
// <dependencies>|<requirements>", the requirements holding the file's
// checksum.
#include "base/format.h"
#include "base/strings.h"
#include "format/ruby/ruby.h"
#include "version/rubygems.h"

namespace tav::ruby {
namespace {

// A line of this many bytes or more, counted before a trailing \r is dropped, fails the whole
// parse.
constexpr std::size_t kMaxInfoLine = 4194304;

// A quoted part of a message: at most 80 bytes and "...".
std::string Cut(std::string_view s) {
  if (s.size() <= 80) return std::string(s);
  return std::string(s.substr(0, 80)) + "...";
}

}  // namespace

// Splits at the first blank, then splits the part before it at the first dash. "1.2.3-java a:>=
// 1|checksum:ab12,ruby:>= 2.7" splits into version 1.2.3, platform java and SHA256 ab12; with no
// dash the platform is ruby. Dependencies are not read; only the requirements after the first "|"
// are searched.
base::Result<gemEntry> parseInfoLine(std::string_view line) {
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return base::Errorf("the compact index has a line that is not \"<version> <dependencies>|<requirements>\": %q",
                        Cut(line));
  }
  std::string_view first = line.substr(0, blank), rest = line.substr(blank + 1);
  gemEntry e;
  std::size_t dash = first.find('-');
  e.Version = std::string(first.substr(0, dash));
  e.Platform = dash == std::string_view::npos ? "ruby" : std::string(first.substr(dash + 1));
  if (!version::IsGemVersion(e.Version) || !isGemPlatform(e.Platform)) {
    return base::Errorf("the compact index lists a version tav cannot use: %q", Cut(first));
  }
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return base::Errorf("the compact index has a line without \"|\": %q", Cut(line));
  for (const auto& piece : base::Split(rest.substr(bar + 1), ",")) {
    std::size_t colon = piece.find(':');
    // Pieces without a colon are skipped. A later checksum piece overwrites an earlier one, and
    // with none SHA256 keeps its default.
    if (colon == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(piece).substr(0, colon)) == "checksum") {
      e.SHA256 = std::string(base::TrimSpace(std::string_view(piece).substr(colon + 1)));
    }
  }
  return e;
}

// Skips every line up to and including the first "---", then parses each nonblank line, stopping
// at the first bad one. A body with no "---" is refused, the empty body included.
base::Result<std::vector<gemEntry>> parseCompactInfo(std::string_view body) {
  std::vector<gemEntry> out;
  bool header = true;
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // The last line may lack a newline; it is still parsed.
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (line.size() >= kMaxInfoLine) {
      return base::Errorf("reading the compact index: %w", base::Errorf("bufio.Scanner: token too long"));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (header) {
      header = line != "---";
      continue;
    }
    if (base::TrimSpace(line).empty()) continue;
    auto e = parseInfoLine(line);
    if (!e.ok()) return e.error();
    out.push_back(std::move(*e));
  }
  if (header) return base::Errorf("the answer is not a compact index (no \"---\" line after the header)");
  return out;
}

}  // namespace tav::ruby
