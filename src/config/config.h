// The configuration directory and its two YAML files: config.yml (settings
// for every host) and hosts.yml (one profile per registry host).
//
//   auto dir = config::Dir(config::EnvLookup(), platform::UserHomeDir);
//   config::Store store = config::NewStore(*dir);
//   auto hosts = store.LoadHosts();                  // no lock needed to read
//   store.UpdateHosts([&](config::Hosts& h) -> base::Result<bool> {
//     h["registry.example"].User = "alice";           // under the file's lock
//     return true;
//   });
//
// Files are replaced whole and atomically; keys the program does not know
// are kept. Every read-modify-write takes an advisory lock beside the file
// (config.yml.lock, hosts.yml.lock), so two processes changing a file at
// once never lose each other's change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "hostinfo/hostinfo.h"

namespace tav::yamldoc {
struct Node;
class Document;
}  // namespace tav::yamldoc

namespace tav::config {

struct Resolved;
struct Flags;

// The environment as the package sees it: the value of a variable, or
// nothing when it is not set (a variable set to the empty text is set).
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
Lookup EnvLookup();

// A lookup over a fixed set of variables (for tests and embedders).
Lookup MapLookup(std::map<std::string, std::string> vars);

// A YAML value of a key the program does not know, kept as read.
class YAMLValue {
 public:
  YAMLValue();
  // A node of a document, which the value keeps alive.
  YAMLValue(std::shared_ptr<const yamldoc::Document> doc, const yamldoc::Node& node);
  // A value from YAML text ("[a, b]", "x", "{k: 1}").
  static base::Result<YAMLValue> Parse(std::string_view text);
  // The value as a one-document YAML text.
  std::string String() const;
  // "?" for a plain value without a tag, "!" for a quoted text, else the
  // value's tag.
  std::string Tag() const;
  const yamldoc::Node& node() const { return *node_; }

 private:
  std::shared_ptr<const yamldoc::Document> doc_;
  const yamldoc::Node* node_;
};

using Extras = std::map<std::string, YAMLValue>;

// The content of config.yml.
struct Config {
  std::string CurrentHost;           // current_host
  std::optional<bool> UpdateNotice;  // update_notice
  Extras Extra;                      // every other key
};

// The last result of the profile doctor.
struct DoctorResult {
  base::Time CheckedAt;  // checked_at
  std::string API;       // api
  std::string Registry;  // registry
  std::string Web;       // web
};

// The last server-version check of a host.
struct ServerCheck {
  std::string Release;   // release
  std::string APIURL;    // api_url
  base::Time CheckedAt;  // checked_at
};

// One entry of hosts.yml.
struct Profile {
  std::string Host;                    // the profile key; filled on load, never written
  hostinfo::Product Product;           // product
  std::string APIURL;                  // api_url
  std::string RegistryURL;             // registry_url
  std::string WebURL;                  // web_url
  std::optional<std::string> Owner;    // owner: absent, empty (no owner) or a name
  std::string User;                    // user
  std::optional<DoctorResult> Doctor;  // doctor
  std::optional<ServerCheck> Server;   // server
  Extras Extra;                        // every other key
};

// The content of hosts.yml: profile key to profile.
using Hosts = std::map<std::string, Profile>;

// "no host is selected; pass --hostname, set TAVRIN_HOST, or log in first".
extern const base::Error& ErrNoHost;

// How long a read-modify-write waits for another process's lock.
inline constexpr base::Duration kLockWait = std::chrono::seconds(30);

// The configuration directory: TAVRIN_CONFIG_DIR when set and not empty
// (as given), else "tavrin" in an absolute XDG_CONFIG_HOME, else
// ".config/tavrin" in the home directory.
base::Result<std::string> Dir(const Lookup& lookup, const std::function<base::Result<std::string>()>& home);

struct Store {
  std::string Dir;

  std::string ConfigPath() const;  // Dir/config.yml
  std::string HostsPath() const;   // Dir/hosts.yml

  // A missing file reads as empty.
  base::Result<Config> LoadConfig() const;
  base::Result<Hosts> LoadHosts() const;
  // Rewrite the whole file (under its lock, atomically).
  base::Error SaveConfig(const Config& config) const;
  base::Error SaveHosts(const Hosts& hosts) const;

  // Read-modify-write under the file's lock: change edits the freshly read
  // value and answers whether to write it back. change may run more than
  // once (a first time before the lock is taken, so that a change that
  // does nothing, or fails, touches no file) and must only edit the value.
  base::Error UpdateConfig(const std::function<base::Result<bool>(Config&)>& change) const;
  base::Error UpdateHosts(const std::function<base::Result<bool>(Hosts&)>& change) const;

  // Sets the product of a profile, creating the profile when missing.
  base::Error RememberProduct(const std::string& key, const hostinfo::Product& product) const;
  // Sets (or with nullopt removes) the server check of an existing profile;
  // never creates one.
  base::Error RememberServerCheck(const std::string& key, const std::optional<ServerCheck>& check) const;

  // Reads both files and resolves the profile of this invocation.
  base::Result<Resolved> Resolve(const Lookup& lookup, const Flags& flags) const;
};

Store NewStore(std::string dir);

// The values of the profile-selecting global flags.
struct Flags {
  std::string Hostname;              // --hostname
  std::string Type;                  // --type
  std::string APIURL;                // --api-url
  std::string RegistryURL;           // --registry-url
  std::string WebURL;                // --web-url
  std::optional<std::string> Owner;  // --owner: absent when not given

  bool operator==(const Flags&) const = default;
};

// The host of this invocation: --hostname, else TAVRIN_HOST, else
// current_host of config.yml, else ErrNoHost.
base::Result<hostinfo::Target> SelectHost(const Lookup& lookup, const Config& config, const Flags& flags);

// The YAML texts of the two files, as written (for tests and tools).
base::Result<std::string> EncodeConfig(const Config& config);
base::Result<std::string> EncodeHosts(const Hosts& hosts);
// Reads the texts; errors are the YAML reader's ("yaml: line 3: ...").
base::Result<Config> DecodeConfig(std::string_view text);
base::Result<Hosts> DecodeHosts(std::string_view text);

// The effective profile of one invocation.
struct Resolved {
  std::string Hostname;          // the profile key of the selected host
  hostinfo::Product Product;     // "os" or "cloud"
  bool ProductFromName = false;  // nothing named the edition; the host name told it
  std::string APIURL;
  std::string RegistryURL;
  std::string WebURL;                // may be empty
  std::optional<std::string> Owner;  // absent, empty (no owner segment) or a name
  bool OwnerFromLogin = false;       // Owner came from the account of the last login

  const std::string& Host() const { return Hostname; }
  bool IsCloud() const { return Product == hostinfo::kCloud; }
  // The owner for panel API calls: the login user in place of a pinned
  // empty owner, when one is known; else Owner as it is.
  std::optional<std::string> PanelOwner() const;
  // "warning: api_url, registry_url of h use plain http, ..." (no line end),
  // or empty when every URL is https or goes to a loopback host.
  std::string ClearTextWarning() const;
  // The account of the last login on a Tavrin Cloud profile, when it is a
  // valid owner; empty otherwise.
  const std::string& LoginUser() const { return login_user_; }

 private:
  friend base::Result<Resolved> Resolve(const Lookup&, const Config&, const Hosts&, const Flags&);
  std::string login_user_;
};

// Resolves the profile from the flags, then the TAVRIN_* variables, then
// the host's profile in hosts, then the values derived from the host name.
base::Result<Resolved> Resolve(const Lookup& lookup, const Config& config, const Hosts& hosts, const Flags& flags);

// Success, or "must be a single path segment: no /, \, ?, #, %, @ or colon",
// or "must not contain spaces or control characters". The empty text passes.
base::Error ValidateOwner(std::string_view owner);

// The check of a URL the user gave: success, or "must be an absolute http
// or https URL", or "must not contain credentials".
base::Error ValidateURL(std::string_view text);

// The check of an API or registry URL the user gave: ValidateURL, then
// "must not contain a query or a fragment" (every address is built on it by
// appending a path).
base::Error ValidateBaseURL(std::string_view text);

}  // namespace tav::config
