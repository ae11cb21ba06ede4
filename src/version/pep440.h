// PEP 440 versions, as pip parses and orders them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::version {

struct Pep440 {
  int64_t epoch = 0;
  std::vector<int64_t> release;
  int pre = 0;  // 0 none, 1 alpha, 2 beta, 3 release candidate
  int64_t preNum = 0;
  std::optional<int64_t> post;
  std::optional<int64_t> dev;
  std::vector<std::string> local;

  bool IsPrerelease() const { return pre != 0 || dev.has_value(); }
  // -1, 0 or 1 by PEP 440's order.
  int Compare(const Pep440& other) const;
};

// The forms pip accepts (surrounding space, a leading "v", any case, the
// alternative spellings); nullopt for anything else or a number beyond 64 bits.
std::optional<Pep440> ParsePep440(std::string_view text);
// Two local version labels: numbers of any size above words, words by bytes.
int ComparePep440Local(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tav::version
