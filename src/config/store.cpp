#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "platform/atomicfile.h"
#include "platform/env.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/patherror.h"
#include "platform/readfile.h"

namespace tav::config {

const base::Error& ErrNoHost = base::Sentinel("no host is selected; pass --hostname, set TAVRIN_HOST, or log in first");

namespace {

constexpr const char* kConfigFile = "config.yml";
constexpr const char* kHostsFile = "hosts.yml";
// Larger files are not ours: refuse rather than read without end.
constexpr std::size_t kMaxFileSize = 16 << 20;

// dir/name with one "/" however many dir ends in ("/c//" and "/c" give
// "/c/name", the root "/name"): the paths shown are those of the files.
std::string Join(std::string_view dir, std::string_view name) {
  std::string_view d = base::TrimTrailingSlashes(dir);
  return base::JoinPath(d.empty() && !dir.empty() ? "/" : d, name);
}

// The whole file, or nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  return platform::ReadWholeFile(path, kMaxFileSize);
}

// What tells one version of a file from another: a rename over it gives a
// new inode, a write in place a new modification time or size.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The identity of the regular file at path (through symlinks); nothing when
// there is none. *missing tells that nothing is there at all.
std::optional<FileStamp> Stamp(const std::string& path, bool* missing = nullptr) {
  auto info = platform::Stat(path);
  if (!info.ok()) {
    if (missing) *missing = platform::ErrnoOf(info.error()) == ENOENT;
    return std::nullopt;
  }
  if (!info->IsRegular()) return std::nullopt;
  return FileStamp{info->Dev, info->Ino, info->Size, info->MTime, info->CTime};
}

// The decoded files of this process, per path, kept while the file is
// unchanged: a command that sends many requests reads each file once, and
// each later call costs one stat. Values are shared, never copied.
// Never destroyed, as background tasks may still load a file at exit.
template <class T>
class ParsedCache {
 public:
  static ParsedCache& Get() {
    static ParsedCache& cache = *new ParsedCache;
    return cache;
  }

  std::shared_ptr<const T> Find(const std::string& path, const FileStamp& stamp) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
    return it->second.value;
  }

  void Put(const std::string& path, const FileStamp& stamp, std::shared_ptr<const T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= kMaxEntries && !entries_.count(path)) entries_.clear();
    entries_[path] = Entry{stamp, std::move(value)};
  }

  // The value of a missing file.
  static const std::shared_ptr<const T>& Empty() {
    static const auto& empty = *new std::shared_ptr<const T>(std::make_shared<const T>());
    return empty;
  }

 private:
  static constexpr std::size_t kMaxEntries = 16;
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const T> value;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Reads and decodes one file, or finds it unchanged since the last read; a
// missing file gives the empty value.
template <class T, class Decode>
base::Result<std::shared_ptr<const T>> ReadShared(const std::string& path, Decode decode) {
  bool missing = false;
  std::optional<FileStamp> before = Stamp(path, &missing);
  if (before) {
    if (auto cached = ParsedCache<T>::Get().Find(path, *before)) return cached;
  } else if (missing) {
    // Nothing there: opening it would only say so again. Any other failure
    // is left to the read below, which names it.
    return ParsedCache<T>::Empty();
  }
  auto text = ReadFile(path);
  if (!text.ok()) return base::Errorf("reading %s: %w", path, text.error());
  if (!*text) return ParsedCache<T>::Empty();
  auto value = decode(**text);
  if (!value.ok()) return base::Errorf("%s is not valid YAML (fix or delete the file): %w", path, value.error());
  auto shared = std::make_shared<const T>(std::move(*value));
  // Kept only when the file did not change while it was read.
  if (before && Stamp(path) == before) ParsedCache<T>::Get().Put(path, *before, shared);
  return shared;
}

// As ReadShared, a copy the caller may change.
template <class T, class Decode>
base::Result<T> Read(const std::string& path, Decode decode) {
  auto shared = ReadShared<T>(path, decode);
  if (!shared.ok()) return shared.error();
  return T(**shared);
}

// hosts.yml, each profile knowing its key.
base::Result<Hosts> DecodeHostsKeyed(std::string_view text) {
  auto hosts = DecodeHosts(text);
  if (!hosts.ok()) return hosts;
  for (auto& [key, profile] : *hosts) profile.Host = key;
  return hosts;
}

std::string LockPath(const std::string& path) { return path + ".lock"; }

// Encodes and writes one file whole; the caller holds the file's lock.
template <class T, class Encode>
base::Error WriteLocked(const std::string& path, const char* name, const T& value, Encode encode) {
  auto text = encode(value);
  if (!text.ok()) return base::Errorf("encoding %s: %w", name, text.error());
  // Under the lock no other writer is alive: what earlier ones left goes.
  platform::RemoveStaleTemps(path);
  if (base::Error err = platform::WriteFileAtomic(path, *text)) return base::Errorf("writing %s: %w", name, err);
  return {};
}

base::Error Prepare(const std::string& dir) {
  if (base::Error err = platform::MakeDirs(dir, 0700)) return base::Errorf("creating %s: %w", dir, err);
  return {};
}

template <class T, class Encode>
base::Error Save(const std::string& dir, const std::string& path, const char* name, const T& value, Encode encode) {
  // Encoding first: a value that cannot be written touches nothing.
  auto text = encode(value);
  if (!text.ok()) return base::Errorf("encoding %s: %w", name, text.error());
  if (base::Error err = Prepare(dir)) return err;
  auto lock = platform::FileLock::Acquire(LockPath(path), kLockWait);
  if (!lock.ok()) return base::Errorf("writing %s: %w", name, lock.error());
  platform::RemoveStaleTemps(path);
  if (base::Error err = platform::WriteFileAtomic(path, *text)) return base::Errorf("writing %s: %w", name, err);
  return {};
}

template <class T, class Decode, class Encode>
base::Error Update(const std::string& dir, const std::string& path, const char* name, Decode decode, Encode encode,
                   const std::function<base::Result<bool>(T&)>& change) {
  // A first pass without the lock: a file that cannot be read, or a change
  // that fails or does nothing, leaves the directory as it is.
  {
    auto current = Read<T>(path, decode);
    if (!current.ok()) return current.error();
    auto changed = change(*current);
    if (!changed.ok()) return changed.error();
    if (!*changed) return {};
  }
  if (base::Error err = Prepare(dir)) return err;
  auto lock = platform::FileLock::Acquire(LockPath(path), kLockWait);
  if (!lock.ok()) return base::Errorf("writing %s: %w", name, lock.error());
  auto current = Read<T>(path, decode);
  if (!current.ok()) return current.error();
  auto changed = change(*current);
  if (!changed.ok()) return changed.error();
  if (!*changed) return {};
  return WriteLocked(path, name, *current, encode);
}

// The last profile resolved from the same files, flags and variables: a
// command that sends many requests resolves it again for each. The files
// are compared by the decoded values kept for them (held here, so never
// taken for others), the variables by their values read anew each time.
class ResolveMemo {
 public:
  static ResolveMemo& Get() {
    static ResolveMemo& memo = *new ResolveMemo;  // never destroyed: background tasks may resolve at exit
    return memo;
  }

  base::Result<Resolved> Resolve(const Lookup& lookup, const std::shared_ptr<const Config>& config,
                                 const std::shared_ptr<const Hosts>& hosts, const Flags& flags) {
    Variables vars;
    for (std::size_t i = 0; i < vars.size(); ++i) vars[i] = lookup(kVariables[i]);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (last_ && last_->config == config && last_->hosts == hosts && last_->flags == flags && last_->vars == vars) {
        return last_->resolved;
      }
    }
    // The resolution sees exactly the values compared above; one that reads
    // any other variable is not kept.
    bool other = false;
    Lookup seen = [&](const std::string& name) -> std::optional<std::string> {
      for (std::size_t i = 0; i < vars.size(); ++i) {
        if (name == kVariables[i]) return vars[i];
      }
      other = true;
      return lookup(name);
    };
    auto resolved = config::Resolve(seen, *config, *hosts, flags);
    if (resolved.ok() && !other) {
      std::lock_guard<std::mutex> lock(mu_);
      last_ = Entry{config, hosts, flags, std::move(vars), *resolved};
    }
    return resolved;
  }

 private:
  // Every variable the resolution reads.
  static constexpr std::array<const char*, 6> kVariables = {
      "TAVRIN_HOST", "TAVRIN_TYPE", "TAVRIN_API_URL", "TAVRIN_REGISTRY_URL", "TAVRIN_WEB_URL", "TAVRIN_OWNER",
  };
  using Variables = std::array<std::optional<std::string>, kVariables.size()>;

  struct Entry {
    std::shared_ptr<const Config> config;
    std::shared_ptr<const Hosts> hosts;
    Flags flags;
    Variables vars;
    Resolved resolved;
  };
  std::mutex mu_;
  std::optional<Entry> last_;
};

}  // namespace

Lookup EnvLookup() {
  return [](const std::string& name) { return platform::LookupEnv(name); };
}

Lookup MapLookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

base::Result<std::string> Dir(const Lookup& lookup, const std::function<base::Result<std::string>()>& home) {
  if (auto dir = lookup("TAVRIN_CONFIG_DIR"); dir && !dir->empty()) return *dir;
  if (auto xdg = lookup("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return Join(*xdg, "tavrin");
  }
  base::Result<std::string> h = home ? home() : base::Result<std::string>(base::Error::New("no home directory"));
  if (!h.ok() || h->empty()) {
    return base::Error::New(
        "cannot find the home directory; set TAVRIN_CONFIG_DIR to choose where tav keeps its configuration");
  }
  return Join(*h, ".config/tavrin");
}

Store NewStore(std::string dir) { return Store{std::move(dir)}; }

std::string Store::ConfigPath() const { return Join(Dir, kConfigFile); }
std::string Store::HostsPath() const { return Join(Dir, kHostsFile); }

base::Result<Config> Store::LoadConfig() const { return Read<Config>(ConfigPath(), DecodeConfig); }

base::Result<Hosts> Store::LoadHosts() const { return Read<Hosts>(HostsPath(), DecodeHostsKeyed); }

base::Error Store::SaveConfig(const Config& config) const {
  return Save<Config>(Dir, ConfigPath(), kConfigFile, config, EncodeConfig);
}

base::Error Store::SaveHosts(const Hosts& hosts) const {
  return Save<Hosts>(Dir, HostsPath(), kHostsFile, hosts, EncodeHosts);
}

base::Error Store::UpdateConfig(const std::function<base::Result<bool>(Config&)>& change) const {
  return Update<Config>(Dir, ConfigPath(), kConfigFile, DecodeConfig, EncodeConfig, change);
}

base::Error Store::UpdateHosts(const std::function<base::Result<bool>(Hosts&)>& change) const {
  return Update<Hosts>(Dir, HostsPath(), kHostsFile, DecodeHostsKeyed, EncodeHosts, change);
}

base::Error Store::RememberProduct(const std::string& key, const hostinfo::Product& product) const {
  if (product != hostinfo::kOS && product != hostinfo::kCloud) {
    return base::Errorf("cannot store the product %q: use os or cloud", product);
  }
  return UpdateHosts([&](Hosts& hosts) -> base::Result<bool> {
    Profile& p = hosts[key];
    p.Host = key;
    p.Product = product;
    return true;
  });
}

base::Error Store::RememberServerCheck(const std::string& key, const std::optional<ServerCheck>& check) const {
  return UpdateHosts([&](Hosts& hosts) -> base::Result<bool> {
    auto it = hosts.find(key);
    if (it == hosts.end()) return false;
    if (!check && !it->second.Server) return false;
    it->second.Server = check;
    return true;
  });
}

base::Result<Resolved> Store::Resolve(const Lookup& lookup, const Flags& flags) const {
  // Read on every call (a login earlier in this process must be seen), but
  // an unchanged file is neither parsed nor copied again.
  auto config = ReadShared<Config>(ConfigPath(), DecodeConfig);
  if (!config.ok()) return config.error();
  auto hosts = ReadShared<Hosts>(HostsPath(), DecodeHostsKeyed);
  if (!hosts.ok()) return hosts.error();
  return ResolveMemo::Get().Resolve(lookup, *config, *hosts, flags);
}

base::Result<hostinfo::Target> SelectHost(const Lookup& lookup, const Config& config, const Flags& flags) {
  std::string text, label;
  if (!flags.Hostname.empty()) {
    text = flags.Hostname;
    label = "--hostname";
  } else if (auto env = lookup("TAVRIN_HOST"); env && !env->empty()) {
    text = *env;
    label = "TAVRIN_HOST";
  } else if (!config.CurrentHost.empty()) {
    text = config.CurrentHost;
    label = "current_host in config.yml";
  } else {
    return ErrNoHost;
  }
  auto target = hostinfo::Parse(text);
  if (!target.ok()) return base::Errorf("%s: %w", label, target.error());
  return target;
}

}  // namespace tav::config
