#include "probeguard/probeguard.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "errs/errs.h"

namespace tav::probeguard {

namespace {

constexpr std::size_t kCut = 4096;
constexpr std::size_t kOverlong = 2048;

constexpr std::array<std::string_view, 8> kSecretPaths = {
    "/.env", "/proc/self/", "/etc/passwd", "/.git/", "/.aws/", "/.ssh/", "/web.config", "/actuator/env",
};
constexpr std::array<std::string_view, 9> kScriptSuffixes = {
    ".php", ".asp", ".aspx", ".jsp", ".jspx", ".cgi", ".phtml", ".php5", ".cfm",
};
constexpr std::array<std::string_view, 6> kScriptPaths = {
    "/wp-admin", "/wp-login", "/wp-content", "/wp-includes", "/phpmyadmin", "/cgi-bin/",
};
constexpr std::array<std::string_view, 10> kSQL = {
    "union select",  "union all select", "sleep(", "pg_sleep(",          "benchmark(",
    "waitfor delay", "or 1=1",           "' or '", "information_schema", "; drop table",
};
constexpr std::array<std::string_view, 6> kXSS = {
    "<script", "javascript:", "onerror=", "onload=", "<svg", "<iframe",
};
constexpr std::array<std::string_view, 8> kCommands = {
    "$(", "`", "/bin/sh", "/bin/bash", "cmd.exe", "powershell", ";wget ", ";curl ",
};
constexpr std::array<std::string_view, 5> kAddresses = {
    "169.254.169.254", "metadata.google.internal", "file://", "gopher://", "dict://",
};
constexpr std::array<std::string_view, 7> kLookups = {
    "${jndi:", "${lower:", "${upper:", "${env:", "${sys:", "${java:", "${::-",
};
constexpr std::array<std::string_view, 6> kTemplates = {
    "{{7*7}}", "${7*7}", "#{7*7}", "<%=", "{{config", "{{self",
};
constexpr std::array<std::string_view, 15> kScanners = {
    "sqlmap",      "nikto", "nmap",   "masscan",  "zgrab",  "nuclei", "gobuster", "dirbuster",
    "feroxbuster", "ffuf",  "wpscan", "acunetix", "nessus", "havij",  "whatweb",
};
constexpr std::array<std::string_view, 7> kAbusedMethods = {
    "TRACE", "TRACK", "CONNECT", "PROPFIND", "PROPPATCH", "MKCOL", "DEBUG",
};

// The bytes a text holds, as a set: a needle with a byte the text lacks
// cannot be in it, which settles most needles without a search.
class Bytes {
 public:
  void Add(std::string_view text) {
    for (unsigned char c : text) bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  void AddLower(std::string_view text) {
    for (unsigned char c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }
  bool MayHold(std::string_view needle) const {
    for (unsigned char c : needle) {
      if (!(bits_[c >> 6] & (std::uint64_t{1} << (c & 63)))) return false;
    }
    return true;
  }
  template <std::size_t N>
  bool MayHoldAny(const std::array<std::string_view, N>& needles) const {
    for (auto n : needles) {
      if (MayHold(n)) return true;
    }
    return false;
  }

 private:
  std::uint64_t bits_[4] = {};
};

// Whether hay holds one of the needles; bytes holds at least every byte of
// hay.
template <std::size_t N>
bool ContainsAny(std::string_view hay, const Bytes& bytes, const std::array<std::string_view, N>& needles) {
  for (auto n : needles) {
    if (bytes.MayHold(n) && hay.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view PathOf(std::string_view x) { return x.substr(0, x.find('?')); }

// The query, "+" read as a blank; a view of x when it holds no "+", else
// the text in store.
std::string_view QueryOf(std::string_view x, std::string& store) {
  std::size_t q = x.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = x.substr(q + 1);
  if (query.find('+') == std::string_view::npos) return query;
  store.assign(query);
  for (char& c : store) {
    if (c == '+') c = ' ';
  }
  return store;
}

// A ".." or "..;..." segment of the path, "\\" counting as "/".
bool HasDotDotSegment(std::string_view x) {
  std::string_view path = PathOf(x);
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == ".." || base::HasPrefix(seg, "..;")) return true;
    start = end + 1;
  }
  return false;
}

bool HasDoubleEncoding(std::string_view raw) {
  for (std::size_t i = raw.find("%25"); i != std::string_view::npos; i = raw.find("%25", i + 1)) {
    if (i + 4 < raw.size() && base::HexDigit(raw[i + 3]) >= 0 && base::HexDigit(raw[i + 4]) >= 0) return true;
  }
  return false;
}

}  // namespace

std::string Family::Key() const {
  std::string key = base::ToLower(Name);
  for (char& c : key) {
    if (c == '_') c = '-';
  }
  return key;
}

std::vector<Family> Classify(std::string_view method, std::string_view request_uri, std::string_view user_agent,
                             bool api_origin) {
  const std::string raw = base::ToLower(request_uri.substr(0, kCut));
  // Without a "%" the decoded forms are the text itself: tested once.
  const bool encoded = raw.find('%') != std::string::npos;
  std::string once_text, twice_text;
  if (encoded) {
    once_text = base::PercentDecodeOnce(raw);
    twice_text = base::PercentDecodeOnce(once_text);
  }
  const std::string_view once = encoded ? std::string_view(once_text) : std::string_view(raw);
  const std::string_view twice = encoded ? std::string_view(twice_text) : std::string_view(raw);
  const std::string_view path2 = PathOf(twice);
  std::string query_store;
  const std::string_view query2 = QueryOf(twice, query_store);
  // The bytes of every form of the target, and the blank that reads "+"
  // and joins the path and the query.
  Bytes target;
  target.Add(raw);
  if (encoded) {
    target.Add(once);
    target.Add(twice);
  }
  target.Add(" ");
  // The path and the query as one text, made only when a needle may be in it.
  std::string path_and_query;
  auto joined = [&]() -> std::string_view {
    if (path_and_query.empty()) {
      path_and_query.reserve(path2.size() + 1 + query2.size());
      path_and_query.append(path2).append(" ").append(query2);
    }
    return path_and_query;
  };
  auto in_joined = [&](const auto& needles) {
    return target.MayHoldAny(needles) && ContainsAny(joined(), target, needles);
  };

  std::vector<Family> out;
  auto add = [&](const Family& f, bool every_request, bool hit) {
    if ((every_request || api_origin) && hit) out.push_back(f);
  };
  add(Traversal, true, HasDotDotSegment(raw) || (encoded && (HasDotDotSegment(once) || HasDotDotSegment(twice))));
  add(SecretPath, false, base::HasSuffix(path2, "/.git") || ContainsAny(path2, target, kSecretPaths));
  add(NullByte, true, twice.find('\0') != std::string_view::npos);
  bool abused = false;
  for (auto m : kAbusedMethods) {
    if (base::EqualFold(method, m)) abused = true;
  }
  add(MethodAbuse, false, abused);
  bool script = false;
  if (!base::HasPrefix(path2, "/api/")) {
    std::string_view cut = path2.substr(0, path2.find(';'));
    for (auto suffix : kScriptSuffixes) {
      if (base::HasSuffix(cut, suffix)) script = true;
    }
    if (ContainsAny(path2, target, kScriptPaths)) script = true;
  }
  add(ScriptTarget, false, script);
  add(SQLi, false, in_joined(kSQL));
  add(XSS, false, in_joined(kXSS));
  add(CmdI, false, ContainsAny(query2, target, kCommands));
  add(SSRFURL, false, ContainsAny(query2, target, kAddresses));
  // No lookup holds a blank, so none can span two of the forms.
  add(Log4Shell, true,
      ContainsAny(raw, target, kLookups) ||
          (encoded && (ContainsAny(once, target, kLookups) || ContainsAny(twice, target, kLookups))));
  add(SSTI, false, in_joined(kTemplates));
  add(DoubleEncoded, false, HasDoubleEncoding(raw));
  add(OverlongURI, false, request_uri.size() > kOverlong);
  Bytes agent_bytes;
  agent_bytes.AddLower(user_agent);
  add(ScannerUA, true,
      agent_bytes.MayHoldAny(kScanners) && ContainsAny(base::ToLower(user_agent), agent_bytes, kScanners));
  return out;
}

base::Error Check(const httpx::Request& req, const std::string& user_agent, const std::string& api_url) {
  // The API URL is the same for every request of a command: parsed once per
  // thread while it stays the same.
  thread_local bool have = false;
  thread_local std::string parsed_text;
  thread_local std::optional<base::url::URL> parsed;
  // The origin of the last request and whether it was the API's: a
  // command's requests go to one or two origins.
  thread_local bool seen = false;
  thread_local std::string seen_scheme, seen_host;
  thread_local bool seen_api = false;
  if (!have || parsed_text != api_url) {
    auto api = base::url::Parse(api_url);
    parsed = api.ok() ? std::optional<base::url::URL>(std::move(*api)) : std::nullopt;
    parsed_text = api_url;
    have = true;
    seen = false;
  }
  // The origin follows from the scheme and the host alone.
  if (!seen || req.URL.scheme != seen_scheme || req.URL.host != seen_host) {
    seen_api = parsed && httpx::SameOrigin(req.URL, *parsed);
    seen_scheme = req.URL.scheme;
    seen_host = req.URL.host;
    seen = true;
  }
  const bool api_origin = seen_api;
  std::vector<Family> families = Classify(req.Method, req.URL.RequestURI(), user_agent, api_origin);
  if (families.empty()) return {};
  std::vector<std::string> keys;
  for (const auto& f : families) keys.push_back(f.Key());
  return errs::Usagef(
      "tav did not send this request: the server's probe ban would count it as %s and ban this IP address after a "
      "few such requests; change the name, path or search text that put it there (%s %s)",
      base::Join(keys, ", "), req.Method, req.URL.path);
}

}  // namespace tav::probeguard
