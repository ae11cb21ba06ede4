// Registry hosts as users type them: parsing, profile keys, the two
// editions, the names of the hosted service and the base URLs derived from
// a host.
//
//   auto t = hostinfo::Parse("Registry.Example.:8443");   // {"", "registry.example", "8443"}
//   t->Host();                                            // "registry.example:8443"
//   auto urls = hostinfo::Derive(*t, hostinfo::kOS);     // https://registry.example:8443 ...
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tav::hostinfo {

// The edition a host runs: "os" (Tavrin OS, self-hosted) or "cloud"
// (Tavrin Cloud, hosted); empty when unknown.
// Constant-initialised (short texts live inside the string): no program
// start-up work in the files that include this one.
using Product = std::string;
inline constexpr Product kOS = "os";
inline constexpr Product kCloud = "cloud";

// A parsed host argument.
struct Target {
  std::string Scheme;    // "http", "https" or empty when none was typed
  std::string Hostname;  // lower case, no trailing dot, no brackets
  std::string Port;      // digits as typed, or empty

  // The profile key: the host name, or host name ":" port; an IPv6 address
  // is put in brackets.
  std::string Host() const;
};

// The three base URLs of a host.
struct URLs {
  std::string APIURL;
  std::string RegistryURL;
  std::string WebURL;
};

// Reads a host argument: a name, name:port, [IPv6]:port, or any of these
// after http:// or https://, with at most a lone "/" after it.
base::Result<Target> Parse(std::string_view text);

// "os", "cloud" or empty (trimmed, any case); else
// `unknown product "x": use os or cloud`.
base::Result<Product> ParseProduct(std::string_view text);

// True when host_name (any case, without port) is one of the hosted
// service's own names.
bool IsHosted(std::string_view host_name);

// kCloud for a hosted name, else kOS.
Product Classify(std::string_view host_name);

// True when text parses and its host is not a hosted name: only asking the
// host tells its edition then.
bool NeedsProbe(std::string_view text);

// The default base URLs of a target for an edition. For kCloud, the hosted
// service's URLs (all empty for a name that is not hosted); otherwise the
// self-hosted defaults: API and web on the typed port (else 8080 for http,
// 8443 for https), the registry on 9090 or 9443.
URLs Derive(const Target& target, const Product& product);

// True for localhost (any case, one trailing dot ignored) and any loopback
// IP address (127.0.0.0/8, ::1).
bool IsLoopback(std::string_view host_name);

}  // namespace tav::hostinfo
