// The probe guard: the registry servers ban an address after a few requests
// that look like attacks (path traversal, injection, scanner tools). Check
// runs the same classification before a request leaves, so a name or search
// text that happens to look like such a probe is refused here and nothing is
// sent.
//
//   opts.Guard = [api_url](const httpx::Request& req, const std::string& ua) {
//     return probeguard::Check(req, ua, api_url);
//   };
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/client.h"

namespace tav::probeguard {

// One kind of probe ("TRAVERSAL", "SECRET_PATH", ...).
struct Family {
  std::string_view Name;
  // The name lower-cased with "_" as "-": "secret-path".
  std::string Key() const;
  friend bool operator==(const Family& a, const Family& b) { return a.Name == b.Name; }
};

inline constexpr Family Traversal{"TRAVERSAL"};
inline constexpr Family SecretPath{"SECRET_PATH"};
inline constexpr Family NullByte{"NULL_BYTE"};
inline constexpr Family MethodAbuse{"METHOD_ABUSE"};
inline constexpr Family ScriptTarget{"SCRIPT_TARGET"};
inline constexpr Family SQLi{"SQLI"};
inline constexpr Family XSS{"XSS"};
inline constexpr Family CmdI{"CMDI"};
inline constexpr Family SSRFURL{"SSRF_URL"};
inline constexpr Family Log4Shell{"LOG4SHELL"};
inline constexpr Family SSTI{"SSTI"};
inline constexpr Family DoubleEncoded{"DOUBLE_ENCODED"};
inline constexpr Family OverlongURI{"OVERLONG_URI"};
inline constexpr Family ScannerUA{"SCANNER_UA"};

// The families whose test matches, in table order; the API-only families
// are skipped when api_origin is false.
std::vector<Family> Classify(std::string_view method, std::string_view request_uri, std::string_view user_agent,
                             bool api_origin);

// Nothing when no family matched; otherwise the usage error that names the
// matched families, the method and the decoded path.
base::Error Check(const httpx::Request& req, const std::string& user_agent, const std::string& api_url);

}  // namespace tav::probeguard
