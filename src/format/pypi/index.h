// The readers of the PyPI format that work on text alone: the core
// metadata of a distribution and the PEP 503 simple page.
// They need nothing beyond base, so the fuzz targets build them alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::pypi {

// The metadata member of a distribution may hold at most this many bytes.
inline constexpr int64_t kMaxMetadata = 16777216;

struct header {
  std::string key;  // as written
  std::string value;
};

// The core metadata of a distribution (METADATA of a wheel, PKG-INFO of a
// source distribution).
struct metadata {
  std::vector<header> headers;
  std::string description;

  // The first value of key (any case); "" when absent or "UNKNOWN".
  std::string get(std::string_view key) const;
  // Every non-empty value of key other than "UNKNOWN", in file order.
  std::vector<std::string> all(std::string_view key) const;
};

// Never fails: a text that is not metadata gives few or no headers.
metadata parseMetadata(std::string_view text);
// ---- the simple index ----

struct link {
  std::string File;
  std::string URL;  // absolute, without its fragment
  std::string HashAlgorithm;
  std::string Hash;
  std::string RequiresPython;
  bool Yanked = false;
};

// The links of a PEP 503 project page, in page order; the page URL is the
// first base URL. One pass, linear in the page's size.
std::vector<link> parsePage(std::string_view page, const std::string& page_url);
// HTML character references decoded.
std::string decodeEntities(std::string_view s);

// PEP 503: runs of "-", "_" and "." become one "-", then lower case.
std::string normalizeName(std::string_view name);

}  // namespace tav::pypi
