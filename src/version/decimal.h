// A decimal number of the version package's parsers (not a public header of
// the package).
#pragma once

#include <limits>
#include <optional>
#include <string_view>

namespace tav::version::internal {

// The digits as a T; nullopt when text is empty, holds anything but ASCII
// digits, or does not fit T.
template <class T>
std::optional<T> Decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr T kMax = std::numeric_limits<T>::max();
  T n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T d = static_cast<T>(c - '0');
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace tav::version::internal
