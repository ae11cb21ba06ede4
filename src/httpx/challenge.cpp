/*
 * Splits WWW-Authenticate values into challenges in one forward scan: a token becomes a new
 * challenge's scheme unless it is followed by "=", in which case it names a parameter of the last
 * challenge and ReadParamValue reads its value. ParseChallenges feeds every value into one shared
 * list, so a parameter at the start of a later value attaches to the last challenge of the value
 * before it.
 */
#include "httpx/challenge.h"

#include "base/strings.h"

namespace tav::httpx {
namespace {

// TokenChar takes any other character, so schemes and names may contain "/", ":" and the like.
bool Blank(char c) { return c == ' ' || c == '\t'; }
bool Separator(char c) { return Blank(c) || c == ','; }
bool TokenChar(char c) { return !Separator(c) && c != '=' && c != '"'; }

// Reads the value at pos; pos ends just past it.
std::string ReadParamValue(std::string_view s, std::size_t& pos) {
  std::string out;
  // In a quoted value a backslash takes the next character literally ("a\"b" gives a"b), and a
  // missing closing quote takes the rest of the text.
  if (pos < s.size() && s[pos] == '"') {
    ++pos;
    while (pos < s.size()) {
      char c = s[pos];
      if (c == '"') {
        ++pos;
        return out;
      }
      if (c == '\\') {
        if (pos + 1 < s.size()) {
          out.push_back(s[pos + 1]);
          pos += 2;
          continue;
        }
        out.push_back(c);  // a backslash at the very end is kept
        ++pos;
        continue;
      }
      out.push_back(c);
      ++pos;
    }
    return out;  // no closing quote: the rest of the text
  }
  // A bare value ends at a blank or a comma and may be empty, as in "realm=,".
  std::size_t start = pos;
  while (pos < s.size() && !Separator(s[pos])) ++pos;
  return std::string(s.substr(start, pos - start));
}

}  // namespace

std::string Challenge::Param(const std::string& name) const {
  // Names are stored in lower case, so the caller must pass lower case; a missing parameter and an
  // empty value both give "".
  auto it = Params.find(name);
  return it == Params.end() ? std::string() : it->second;
}

void ParseChallengeValue(std::string_view s, std::vector<Challenge>& out) {
  std::size_t pos = 0;
  while (true) {
    while (pos < s.size() && Separator(s[pos])) ++pos;
    if (pos >= s.size()) return;
    std::size_t start = pos;
    while (pos < s.size() && TokenChar(s[pos])) ++pos;
    // Skipping one character guarantees progress, so a stray "=" or quote cannot stall the loop.
    if (pos == start) {  // "=" or a quote where a name belongs
      ++pos;
      continue;
    }
    std::string_view token = s.substr(start, pos - start);
    std::size_t look = pos;
    while (look < s.size() && Blank(s[look])) ++look;
    // Blanks before "=" are skipped, so "realm = x" still counts as a parameter; the name is
    // lower-cased and a later value of it replaces an earlier one.
    if (look < s.size() && s[look] == '=' && !out.empty()) {
      pos = look + 1;
      while (pos < s.size() && Blank(s[pos])) ++pos;
      out.back().Params[base::ToLower(token)] = ReadParamValue(s, pos);
      continue;
    }
    // In `Basic realm="x", Bearer realm="y"` both schemes start challenges here, each getting its
    // own realm.
    out.push_back(Challenge{std::string(token), {}});
  }
}

std::vector<Challenge> ParseChallenges(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  for (const auto& v : values) ParseChallengeValue(v, out);
  return out;
}

const Challenge* FindChallenge(const std::vector<Challenge>& challenges, std::string_view scheme) {
  for (const auto& c : challenges) {
    // The first match in order wins when a scheme appears twice.
    if (base::EqualFold(c.Scheme, scheme)) return &c;
  }
  return nullptr;
}

}  // namespace tav::httpx
