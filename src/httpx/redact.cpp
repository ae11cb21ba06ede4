#include "httpx/redact.h"

#include <re2/re2.h>

#include <array>

#include "base/strings.h"
#include "httpx/header.h"

namespace tav::httpx {

namespace {

const RE2& Pattern(const char* expr) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);  // bytes, whatever the text holds
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  return *new RE2(expr, opts);
}

}  // namespace

std::string RedactText(std::string_view text) {
  static const RE2& token = Pattern(R"(([?&;]downloadToken=)[^&#\s"'<>]*)");
  static const RE2& header = Pattern(R"(\b(authorization|proxy-authorization|set-cookie|cookie)(\s*[:=]\s*)[^\r\n]*)");
  std::string s(text);
  RE2::GlobalReplace(&s, token, R"(\1[REDACTED])");
  RE2::GlobalReplace(&s, header, R"(\1\2[REDACTED])");
  return s;
}

bool SensitiveHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Authorization", "Proxy-Authorization", "Cookie",    "Set-Cookie",
      "Cookie2",       "Proxy-Authenticate",  "X-Api-Key", "X-Auth-Token",
  };
  std::string canonical = CanonicalHeaderKey(name);
  for (auto n : kNames) {
    if (canonical == n) return true;
  }
  std::string lower = base::ToLower(name);
  for (std::string_view part : {"token", "secret", "password", "api-key", "apikey"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tav::httpx
