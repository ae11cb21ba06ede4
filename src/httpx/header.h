// HTTP header fields with canonical names ("Content-Type", "X-Api-Key"),
// several values per name, iterated in byte order of the names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tav::httpx {

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper-cased, the rest lower-cased. A name holding a byte
// that is not allowed in a field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  // Looked up by a canonical name in place, without a copy of it.
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends a value to the name's values.
  void Add(std::string_view name, std::string value);
  // Replaces the name's values by one value.
  void Set(std::string_view name, std::string value);
  // The first value, or "" when the name is absent.
  std::string Get(std::string_view name) const;
  // All values of the name, or null.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

 private:
  Map map_;
};

// True for a name made only of token characters (RFC 9110).
bool ValidHeaderName(std::string_view name);
// True for a value without line breaks, NUL or other control bytes except
// the horizontal tab.
bool ValidHeaderValue(std::string_view value);

// The standard reason phrase of a status code ("Not Found"), or "".
std::string_view StatusText(int code);

}  // namespace tav::httpx
