// The properties the fuzz targets check, shared by the libFuzzer driver
// (fuzz_driver.cpp, built by run.sh) and the corpus replay under ctest
// (fuzz_replay_test.cpp). Each returns "" when the input keeps them, else
// what broke.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"
#include "format/pypi/index.h"
#include "version/pep440.h"

namespace tav::pypi::fuzz {

// The simple-page scanner: every link it gives has an absolute URL without
// a fragment, and its digest algorithm is lower case. (A file name may be
// empty: an anchor without text whose URL ends in "/".)
inline std::string CheckPage(std::string_view page) {
  for (const link& l : parsePage(page, "https://r.example/repo/simple/demo/")) {
    if (l.URL.find(':') == std::string::npos) return "a link that is not absolute: " + l.URL;
    if (l.URL.find('#') != std::string::npos) return "a link that keeps its fragment: " + l.URL;
    if (base::ToLower(l.HashAlgorithm) != l.HashAlgorithm) return "an algorithm not in lower case";
  }
  return "";
}

// The metadata parser: keys hold no blank or tab and are not empty; values
// of headers other than Description hold no line break.
inline std::string CheckMetadata(std::string_view text) {
  metadata md = parseMetadata(text);
  for (const header& h : md.headers) {
    std::string key(base::TrimSpace(h.key));
    if (key.empty() || key.find_first_of(" \t") != std::string::npos) return "a bad key: " + h.key;
    if (!base::EqualFold(h.key, "Description") && h.value.find('\n') != std::string::npos) {
      return "a line break in the value of " + h.key;
    }
  }
  return "";
}

// The version parser and order: a parsed text equals itself, and its order
// against a few fixed versions is antisymmetric.
inline std::string CheckVersion(std::string_view text) {
  auto v = version::ParsePep440(text);
  if (!v) return "";
  if (v->Compare(*v) != 0) return "a version unequal to itself";
  for (const char* other : {"0", "1.0", "1.0rc1", "1.0.post1.dev2", "1!0", "1.0+a.1"}) {
    auto o = version::ParsePep440(other);
    if (v->Compare(*o) != -o->Compare(*v)) return std::string("an order that is not antisymmetric against ") + other;
  }
  return "";
}

inline std::string Check(std::string_view target, std::string_view data) {
  if (target == "page") return CheckPage(data);
  if (target == "metadata") return CheckMetadata(data);
  if (target == "version") return CheckVersion(data);
  return "unknown fuzz target " + std::string(target);
}

}  // namespace tav::pypi::fuzz
