// The challenges of WWW-Authenticate headers (RFC 9110 section 11.6.1), read
// leniently the way registries and package servers write them:
//
//   Bearer realm="https://r.example/token",service="r.example",scope="repository:a/b:pull"
//   Basic realm="x", Bearer realm="y"
//
//   for (const auto& c : httpx::ParseChallenges(resp.Header.Values("WWW-Authenticate"))) {
//     if (base::EqualFold(c.Scheme, "bearer")) realm = c.Param("realm");
//   }
//
// A header value may hold several challenges; each name followed by "="
// after a scheme is a parameter of the last challenge, in lower case (a
// later value of the same name replaces an earlier one). Quoted values keep
// commas and take a backslash as an escape. Nothing here recurses or
// backtracks: the cost is linear in the text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tav::httpx {

struct Challenge {
  std::string Scheme;                         // as written; compare without case
  std::map<std::string, std::string> Params;  // names in lower case

  // The parameter's value, "" when absent; name in lower case.
  std::string Param(const std::string& name) const;
};

// The challenges of all values, in order.
std::vector<Challenge> ParseChallenges(const std::vector<std::string>& values);
// The challenges of one value appended to out.
void ParseChallengeValue(std::string_view value, std::vector<Challenge>& out);

// The first challenge whose scheme equals scheme without regard to case, or
// null.
const Challenge* FindChallenge(const std::vector<Challenge>& challenges, std::string_view scheme);

}  // namespace tav::httpx
