// Semantic versions, in two separate orders: the one Cargo's registry keeps
// (build metadata allowed, numbers of 64 bits) and the one of tav's own
// releases (no build metadata; a number beyond 64 bits compares as a word).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::version {

// ---- Cargo ----

struct Semver {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> Pre;

  // -1, 0 or 1 by semantic-version precedence.
  int Compare(const Semver& other) const;
};

// MAJOR.MINOR.PATCH[-pre][+build]; nullopt when text is not one.
std::optional<Semver> ParseSemver(std::string_view text);
// Two pre-release identifiers: numbers (of 64 bits) below words, words by
// bytes.
int CompareSemverIdent(std::string_view a, std::string_view b);

// ---- tav's releases ----

// Three dot-separated decimal numbers, optionally "-" and a pre-release of
// letters, digits, dots and hyphens.
bool ValidRelease(std::string_view v);
// Semantic-version precedence: -1, 0 or 1; 0 when either is not valid.
int CompareReleases(std::string_view a, std::string_view b);

}  // namespace tav::version
