/*
 * Turns a raw request target into the pieces routing needs, and matches route patterns against
 * them. ParseTarget reduces a proxy's absolute URL to its path and splits path from query at the
 * first "?". It splits the path at "/" before percent-decoding each segment, and decodes the query
 * pairs. A malformed escape clears Valid, but parsing goes on. Pattern compiles its text into
 * parts once, and Match compares those parts with the decoded segments, filling Params only when
 * the whole match succeeds.
 */
#include "panel/router.h"

#include "base/strings.h"
#include "base/url.h"

namespace tav::panel {

Target ParseTarget(std::string_view raw) {
  Target t;
  t.Raw = std::string(raw);
  std::string_view rest = raw;
  // A request through a proxy names the whole URL; the panel sees its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (base::HasPrefix(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      std::size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  std::size_t q = rest.find('?');
  t.RawPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.RawQuery = std::string(rest.substr(q + 1));

  std::string_view path = t.RawPath;
  if (base::HasPrefix(path, "/")) path.remove_prefix(1);
  // The net effect is that "/" and an empty path both give no segments at all.
  if (!path.empty() || !t.RawPath.empty()) {
    t.RawSegments = base::Split(path, "/");
    if (path.empty()) t.RawSegments.clear();
  }
  for (const auto& seg : t.RawSegments) {
    auto decoded = base::url::PathUnescape(seg);
    if (!decoded.ok()) {
      t.Valid = false;
      // The undecoded segment is kept, so Segments keeps the same length and order as RawSegments.
      t.Segments.push_back(seg);
      continue;
    }
    t.Segments.push_back(*decoded);
  }

  if (!t.RawQuery.empty()) {
    for (const auto& pair : base::Split(t.RawQuery, "&")) {
      // Empty pairs, as from "a=1&&b=2", are skipped. A pair with no "=" gets an empty value. A
      // pair that fails to decode is dropped, and the others are kept.
      if (pair.empty()) continue;
      std::size_t eq = pair.find('=');
      auto key = base::url::QueryUnescape(std::string_view(pair).substr(0, eq));
      auto val = base::url::QueryUnescape(eq == std::string::npos ? std::string_view()
                                                                  : std::string_view(pair).substr(eq + 1));
      if (!key.ok() || !val.ok()) {
        t.Valid = false;
        continue;
      }
      t.Query.emplace_back(*key, *val);
    }
  }
  return t;
}

Pattern::Pattern(std::string_view text) : text_(text) {
  std::string_view path = text;
  if (base::HasPrefix(path, "/")) path.remove_prefix(1);
  if (path.empty()) return;
  parts_ = base::Split(path, "/");
  if (!parts_.empty() && parts_.back() == "**") {
    parts_.pop_back();
    rest_ = true;
  }
}

bool Pattern::Match(const std::vector<std::string>& segments, Params* params) const {
  // With rest_, at least as many segments as parts are needed; without it, exactly as many. A
  // pattern of "/" has no parts and matches only zero segments.
  if (rest_ ? segments.size() < parts_.size() : segments.size() != parts_.size()) return false;
  Params found;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const std::string& part = parts_[i];
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      // Literal parts compare with decoded segments, so "%61pi" matches "api". Segments taken by
      // "**" are never put into params.
      found[part.substr(1, part.size() - 2)] = segments[i];
    } else if (part != segments[i]) {
      return false;
    }
  }
  // params is written only on success, so a failed match leaves the caller's map untouched.
  if (params) *params = std::move(found);
  return true;
}

}  // namespace tav::panel
