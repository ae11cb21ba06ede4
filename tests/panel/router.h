// Request targets read as a panel reads them, and route patterns matched on
// the segments of the raw target: a segment that holds "%2F" stays one
// segment, and each segment is percent-decoded on its own.
//
//   Target t = ParseTarget("/api/repos/a%2Fb?q=x&page=0");
//   t.Segments;   // {"api", "repos", "a/b"}
//   Pattern p("/api/repos/{repo}");
//   Params params;
//   p.Match(t.Segments, &params);   // true, params["repo"] == "a/b"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::panel {

using Params = std::map<std::string, std::string>;
using QueryList = std::vector<std::pair<std::string, std::string>>;

struct Target {
  std::string Raw;                       // the request target as received
  std::string RawPath;                   // up to "?", the origin form (a proxy's absolute form is cut down)
  std::string RawQuery;                  // after "?", as received
  std::vector<std::string> RawSegments;  // RawPath split at "/", escapes kept
  std::vector<std::string> Segments;     // each raw segment percent-decoded once
  QueryList Query;                       // decoded members in the order sent ("+" is a blank)
  bool Valid = true;                     // false when an escape is malformed
};

Target ParseTarget(std::string_view raw);

// A route pattern: "/api/repos/{owner}/{repo}/settings". A "{name}" part
// takes one decoded segment; a last part "**" takes whatever follows (also
// nothing); any other part must equal the decoded segment.
class Pattern {
 public:
  Pattern() = default;
  explicit Pattern(std::string_view text);

  bool Match(const std::vector<std::string>& segments, Params* params) const;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> parts_;
  bool rest_ = false;
};

}  // namespace tav::panel
