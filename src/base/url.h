// URLs with the parsing, escaping and resolution rules of Go's net/url,
// which the host, redirect and route logic relies on byte for byte.
//
//   auto u = url::Parse("https://tavrin.example:8443/api/repos?page=1");
//   u->Hostname();                 // "tavrin.example"
//   url::PathEscape("a b/c");      // "a%20b%2Fc"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tav::base::url {

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;
  // "user" or "user:password", escaped.
  std::string String() const;
};

// Query values; keys sorted, each with its values in order.
class Values {
 public:
  const std::string& Get(const std::string& key) const;  // first value or ""
  void Set(const std::string& key, std::string value);
  void Add(const std::string& key, std::string value);
  void Del(const std::string& key);
  bool Has(const std::string& key) const { return map_.count(key) > 0; }
  const std::vector<std::string>* All(const std::string& key) const;
  // "a=1&b=2", keys sorted, query-escaped.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& map() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

struct URL {
  std::string scheme;
  std::string opaque;
  std::optional<Userinfo> user;
  std::string host;      // host or host:port
  std::string path;      // decoded
  std::string raw_path;  // the original encoding when it differs from the default
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  std::string String() const;
  // String with any password replaced by "xxxxx".
  std::string Redacted() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without port and brackets.
  std::string Hostname() const;
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  // The path and query as sent in a request line.
  std::string RequestURI() const;
  URL ResolveReference(const URL& ref) const;
  Result<URL> Parse(std::string_view ref) const;  // resolve a reference text
  Values Query() const;                           // invalid pairs dropped

  // Sets path from an escaped text (the way Parse does).
  Error SetPath(std::string_view escaped);
};

// Errors read like Go's: `parse "x": invalid port ":y" after host`.
Result<URL> Parse(std::string_view raw);
Result<Values> ParseQuery(std::string_view query);

std::string QueryEscape(std::string_view s);  // space as "+"
std::string PathEscape(std::string_view s);   // a path segment: "/" escaped, space as "%20"
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Splits "host:port" (port may be absent; brackets around IPv6 removed).
void SplitHostPort(std::string_view host_port, std::string* host, std::string* port);

}  // namespace tav::base::url
