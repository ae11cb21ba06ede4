// Go module versions: v1.2.3[-pre][+build], ordered as the go command
// orders them, with pseudo-versions told apart.
#pragma once

#include <string>
#include <utility>

namespace tav::version {

struct GoVersion {
  std::string major, minor, patch, pre;
  bool pseudo = false;
};

// The version and whether text is a module version (v1.2.3[-pre][+build]).
std::pair<GoVersion, bool> ParseGoVersion(const std::string& text);
// Whether text matches the module version pattern.
bool IsGoVersion(const std::string& text);
// Two decimal numbers of any length.
int CompareGoNumbers(const std::string& a, const std::string& b);
// Two pre-release identifiers: numbers below words, words by bytes.
int CompareGoIdent(const std::string& a, const std::string& b);
// -1, 0 or 1 by semantic-version precedence; build metadata is ignored.
int CompareGoVersions(const GoVersion& a, const GoVersion& b);

}  // namespace tav::version
