// tav download cargo: config.json's "dl", the crate's file of the sparse
// index, the version choice, and the crate fetched and verified against the
// index's SHA-256.
#include <algorithm>

#include "api/segments.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/cargo/cargo.h"
#include "format/cargo/internal.h"
#include "httpx/errors.h"
#include "json/read.h"

namespace tav::cargo {
namespace {

constexpr std::size_t kMaxName = 64;
constexpr int64_t kConfigCap = 65536;
constexpr int64_t kIndexCap = 67108864;

bool ValidName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

base::Result<std::string> readDL(const base::Context& ctx, download::Fetcher& f, const std::string& base) {
  auto body = f.Bytes(ctx, base + "/config.json", kConfigCap, false);
  if (!body.ok()) {
    return base::Errorf("reading config.json of the registry (is %s a Cargo repository?): %w", base, body.error());
  }
  auto c = parseConfig(*body);
  if (!c.ok()) return base::Errorf("config.json of %s: %w", base, c.error());
  return c->DL;
}

base::Result<std::vector<indexEntry>> readIndex(const base::Context& ctx, download::Fetcher& f, const std::string& base,
                                                const std::string& name) {
  auto body = f.Bytes(ctx, base + "/" + indexPath(name), kIndexCap, false);
  if (!body.ok()) {
    if (download::IsNotFound(body.error())) {
      return base::Errorf("the repository has no crate %q: %w", name, body.error());
    }
    return base::Errorf("reading the index of %s: %w", name, body.error());
  }
  auto all = parseIndex(*body);
  if (!all.ok()) return base::Errorf("the index of %s is not valid: %w", name, all.error());
  std::vector<indexEntry> out;
  for (auto& e : *all) {
    if (sameCrate(e.Name, name)) out.push_back(std::move(e));
  }
  if (out.empty()) return base::Errorf("the index file of %s lists no version of it", name);
  return out;
}

}  // namespace

base::Error readMembers(std::string_view text, std::string_view what, const std::vector<Field>& fields) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (v->IsNull()) return {};
  if (v->kind() != json::Kind::kObject) {
    return base::Errorf("json: cannot unmarshal %s into %s", std::string(json::KindName(v->kind())), std::string(what));
  }
  for (const json::Member& m : v->Members()) {
    if (m.Value.IsNull()) continue;
    for (const Field& f : fields) {
      if (!base::EqualFold(m.Name, f.Name)) continue;
      const char* want = f.Text ? "string" : "bool";
      bool ok = false;
      if (f.Text) {
        if (auto s = m.Value.String()) *f.Text = *s, ok = true;
      } else if (auto b = m.Value.Bool()) {
        *f.Flag = *b, ok = true;
      }
      if (!ok) {
        return base::Errorf("json: cannot unmarshal %s into the member %q of type %s",
                            std::string(json::KindName(m.Value.kind())), std::string(f.Name), want);
      }
    }
  }
  return {};
}

std::optional<semver> parseSemver(std::string_view text) {
  text = text.substr(0, text.find('+'));
  semver v;
  std::size_t dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    v.Pre = base::Split(pre, ".");
  }
  std::vector<std::string> parts = base::Split(core, ".");
  if (parts.size() != 3) return std::nullopt;
  auto a = ParseU64(parts[0]), b = ParseU64(parts[1]), c = ParseU64(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.Major = *a, v.Minor = *b, v.Patch = *c;
  return v;
}

int compareIdent(std::string_view a, std::string_view b) {
  auto na = ParseU64(a), nb = ParseU64(b);
  if (na && nb) return Cmp(*na, *nb);
  if (na) return -1;
  if (nb) return 1;
  return Cmp(a, b);
}

int semver::compare(const semver& o) const {
  if (int c = Cmp(Major, o.Major)) return c;
  if (int c = Cmp(Minor, o.Minor)) return c;
  if (int c = Cmp(Patch, o.Patch)) return c;
  if (Pre.empty() || o.Pre.empty()) return Cmp(Pre.empty(), o.Pre.empty());
  for (std::size_t i = 0; i < Pre.size() && i < o.Pre.size(); ++i) {
    if (int c = compareIdent(Pre[i], o.Pre[i])) return c;
  }
  return Cmp(Pre.size(), o.Pre.size());
}

std::pair<std::string, std::string> indexPrefix(std::string_view name) {
  std::string plain;
  switch (name.size()) {
    case 1: plain = "1"; break;
    case 2: plain = "2"; break;
    case 3: plain = "3/" + std::string(name.substr(0, 1)); break;
    default: plain = std::string(name.substr(0, 2)) + "/" + std::string(name.substr(2, 2));
  }
  return {plain, base::ToLower(plain)};
}

std::string indexPath(std::string_view name) {
  std::string lower = base::ToLower(name);
  return indexPrefix(lower).second + "/" + lower;
}

std::string canonical(std::string_view name) { return base::ReplaceAll(base::ToLower(name), "-", "_"); }

bool sameCrate(std::string_view a, std::string_view b) { return canonical(a) == canonical(b); }

base::Result<std::vector<indexEntry>> parseIndex(std::string_view text) {
  std::vector<indexEntry> out;
  int line_no = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    indexEntry e;
    base::Error err = readMembers(line, "an index entry",
                                  {{"name", &e.Name, nullptr},
                                   {"vers", &e.Vers, nullptr},
                                   {"cksum", &e.Cksum, nullptr},
                                   {"yanked", nullptr, &e.Yanked}});
    if (err) return base::Errorf("line %d is not a JSON object: %w", line_no, err);
    if (e.Vers.empty()) return base::Errorf("line %d has no version", line_no);
    out.push_back(std::move(e));
  }
  return out;
}

std::string listVersions(const std::vector<indexEntry>& entries) {
  std::vector<std::string> items;
  std::size_t from = entries.size() > 10 ? entries.size() - 10 : 0;
  for (std::size_t k = from; k < entries.size(); ++k) {
    items.push_back(entries[k].Vers + (entries[k].Yanked ? " (yanked)" : ""));
  }
  if (entries.size() > 10) items.push_back("...");
  return base::Join(items, ", ");
}

std::optional<indexEntry> pickLatest(const std::vector<indexEntry>& entries) {
  for (bool releases : {true, false}) {
    const indexEntry* best = nullptr;
    std::optional<semver> best_v;
    for (const indexEntry& e : entries) {
      if (e.Yanked) continue;
      auto v = parseSemver(e.Vers);
      if (!v || v->Pre.empty() != releases) continue;
      if (!best || v->compare(*best_v) > 0) best = &e, best_v = v;
    }
    if (best) return *best;
  }
  return std::nullopt;
}

base::Result<indexEntry> pickEntry(const std::vector<indexEntry>& entries, const std::string& name,
                                   const std::string& version) {
  if (!version.empty()) {
    for (const indexEntry& e : entries) {
      if (e.Vers == version) return e;
    }
    return base::Errorf("%s has no version %q (versions: %s)", name, version, listVersions(entries));
  }
  if (auto e = pickLatest(entries)) return *e;
  return base::Errorf("every version of %s is yanked (versions: %s); name one with --version to download it anyway",
                      name, listVersions(entries));
}

base::Result<std::string> crateURL(const std::string& dl, const std::string& base, const indexEntry& e) {
  auto path = api::JoinPath({"api", "v1", "crates", e.Name, e.Vers, "download"});
  if (!path.ok()) return errs::Usagef("%v", path.error());
  std::string canonical_url = base + *path;
  if (dl.empty()) return canonical_url;
  std::string tmpl = dl;
  if (tmpl.find('{') == std::string::npos) {
    while (!tmpl.empty() && tmpl.back() == '/') tmpl.pop_back();
    tmpl += "/{crate}/{version}/download";
  }
  auto [prefix, lower] = indexPrefix(e.Name);
  const std::pair<std::string_view, std::string> markers[] = {{"{crate}", base::url::PathEscape(e.Name)},
                                                              {"{version}", base::url::PathEscape(e.Vers)},
                                                              {"{prefix}", prefix},
                                                              {"{lowerprefix}", lower},
                                                              {"{sha256-checksum}", e.Cksum}};
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [marker, value] : markers) {
        if (std::string_view(tmpl).substr(i, marker.size()) == marker) {
          out += value;
          i += marker.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  auto u = base::url::Parse(out);
  auto b = base::url::Parse(base);
  if (u.ok() && b.ok() && httpx::SameOrigin(*u, *b)) return out;
  return canonical_url;
}

format::DownloadSpec Format::DownloadSpec() const {
  return {"<crate>",
          "Download the .crate file of a crate version from a Cargo registry. tav reads\n<repo>/config.json, then the "
          "sparse index file of the crate (one JSON line for\neach published version), picks the version, and "
          "downloads it from the \"dl\"\naddress of config.json (<repo>/api/v1/crates/<crate>/<version>/download). "
          "The\nindex publishes the SHA-256 of every crate, and the download is verified\nagainst it.\n\nWithout "
          "--version tav takes the highest release that is not yanked, else the\nhighest pre-release that is not "
          "yanked. A version named with --version is\ndownloaded even when it is yanked, as cargo does for a locked "
          "version. The\nserver keeps crate names in lower case with '_' in place of '-', so tav\ndownload cargo "
          "my-crate finds the crate published as my_crate. The file is\nstored as <crate>-<version>.crate, with the "
          "crate spelled as you wrote it.\n\nThe token is sent when the repository asks for it: as Basic (the default "
          "for\nTavrin), or as the scheme --auth-scheme names (basic, bearer, raw)."};
}

std::vector<format::DownloadOption> Format::DownloadOptions() const {
  return {{.Name = "auth-scheme",
           .Usage = "Send the token as basic, bearer or raw (without a scheme) when the repository asks for it "
                    "(default: the scheme the server's challenge names)",
           .Default = "",
           .Secret = false}};
}

base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  if (!ValidName(req.Name) || req.Name.size() > kMaxName) {
    return errs::Usagef("%q is not a crate name (letters, digits, '-' and '_', at most %d characters)", req.Name,
                        kMaxName);
  }
  std::string version = req.Version == "latest" ? "" : req.Version;
  if (!version.empty() && !parseSemver(version)) {
    return errs::Usagef("%q is not a crate version (for example 1.2.3 or 2.0.0-rc.1)", version);
  }
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Errorf("download has no fetcher (internal error)");
  std::string scheme;
  if (auto it = req.Options.find("auth-scheme"); it != req.Options.end()) scheme = it->second;
  if (!scheme.empty()) {
    if (scheme != "basic" && scheme != "bearer" && scheme != "raw") {
      return errs::Usagef("unknown --%s %q; use basic, bearer or raw", "auth-scheme", scheme);
    }
    fetcher->Scheme = scheme;
  }
  std::string base = req.Target.RepoURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto dl = readDL(ctx, *fetcher, base);
  if (!dl.ok()) return dl.error();
  auto entries = readIndex(ctx, *fetcher, base, req.Name);
  if (!entries.ok()) return entries.error();
  auto entry = pickEntry(*entries, req.Name, version);
  if (!entry.ok()) return entry.error();
  std::string file = req.Name + "-" + entry->Vers + ".crate";
  auto dest = download::FileName(req.Dir, file);
  if (!dest.ok()) return errs::Usagef("%v", dest.error());
  auto url = crateURL(*dl, base, *entry);
  if (!url.ok()) return url.error();
  std::vector<download::Checksum> sums;
  if (!entry->Cksum.empty()) {
    auto sum = download::ParseHex("sha256", entry->Cksum);
    if (!sum.ok()) {
      return base::Errorf("the index of %s has an unusable checksum for %s: %w", req.Name, entry->Vers, sum.error());
    }
    sums.push_back(*sum);
  }
  auto got = fetcher->Fetch(ctx, {.URL = *url, .Dest = *dest, .Checksums = sums, .Overwrite = req.Overwrite});
  if (!got.ok()) return base::Errorf("downloading %s: %w", file, got.error());
  format::DownloadResult result;
  result.Files.push_back({req.Name, entry->Vers, *got});
  return result;
}

}  // namespace tav::cargo
