// tav download cargo: config.json's "dl", the crate's file of the sparse
// index, the version choice, and the crate fetched and verified against the
// index's SHA-256.
#include <algorithm>

#include "api/segments.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/cargo/cargo.h"
#include "format/cargo/internal.h"
#include "format/pushkit/options.h"
#include "format/transfer.h"
#include "httpx/errors.h"

namespace tav::cargo {
namespace {

// Crate names are limited to 64 characters; config.json is read up to 64 KiB and an index file up
// to 64 MiB.
constexpr std::size_t kMaxName = 64;
constexpr int64_t kConfigCap = 65536;
constexpr int64_t kIndexCap = 67108864;

// The first character must be a letter or digit, and every other character a letter, digit, '_' or
// '-': "_a" fails and "my-crate" passes. The caller checks the length.
bool ValidName(std::string_view name) {
  if (name.empty() || !base::IsAlnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return base::IsAlnum(c) || c == '_' || c == '-'; });
}

// Fetches <base>/config.json and returns its "dl" field, which may be empty; crateURL then falls
// back to the canonical download path.
base::Result<std::string> readDL(const base::Context& ctx, download::Fetcher& f, const std::string& base) {
  auto body = f.Bytes(ctx, base + "/config.json", kConfigCap, false);
  if (!body.ok()) {
    return base::Errorf("reading config.json of the registry (is %s a Cargo repository?): %w", base, body.error());
  }
  auto c = parseConfig(*body);
  if (!c.ok()) return base::Errorf("config.json of %s: %w", base, c.error());
  return c->DL;
}

// One sparse index file can list other crates too, so only the entries that sameCrate matches with
// name are kept. A not-found reply is reported as the repository having no such crate.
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
  // A file whose lines all belong to other crates is an error, so pickEntry never receives an
  // empty list.
  if (out.empty()) return base::Errorf("the index file of %s lists no version of it", name);
  return out;
}

}  // namespace

// Builds the download URL of an entry. The canonical form is
// <base>/api/v1/crates/<name>/<vers>/download, and JoinPath refuses segments such as "..", which
// gives a usage error. A "dl" with no '{' is taken as a prefix: its trailing slashes are trimmed
// and "/{crate}/{version}/download" is appended.
base::Result<std::string> crateURL(const std::string& dl, const std::string& base, const indexEntry& e) {
  auto path = api::JoinPath({"api", "v1", "crates", e.Name, e.Vers, "download"});
  if (!path.ok()) return errs::Usagef("%v", path.error());
  std::string canonical_url = base + *path;
  if (dl.empty()) return canonical_url;
  std::string tmpl = dl;
  if (tmpl.find('{') == std::string::npos) {
    tmpl = std::string(base::TrimTrailingSlashes(dl)) + "/{crate}/{version}/download";
  }
  // The prefix in both spellings, as written and lower-cased: "AbC" gives "3/A" and "3/a".
  auto [prefix, lower] = indexPrefix(e.Name);
  const std::pair<std::string_view, std::string> markers[] = {{"{crate}", base::url::PathEscape(e.Name)},
                                                              {"{version}", base::url::PathEscape(e.Vers)},
                                                              {"{prefix}", prefix},
                                                              {"{lowerprefix}", lower},
                                                              {"{sha256-checksum}", e.Cksum}};
  // This is a single pass over the template: at each '{' the markers are tried in turn, an unknown
  // one such as {other} is copied unchanged, and substituted values are never scanned again
  // because i advances through tmpl, not out.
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
  // The expanded URL is used only on the repository's own origin. Another host, another port, or a
  // relative "dl" such as /relative/{crate} all fall back to the canonical URL.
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

// Name, version and auth scheme are all checked before any request is made. After that the steps
// run in order: config.json, the index, the version choice, the destination file name, the URL,
// the checksum and the fetch. Each step needs the one before it.
base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  if (!ValidName(req.Name) || req.Name.size() > kMaxName) {
    return errs::Usagef("%q is not a crate name (letters, digits, '-' and '_', at most %d characters)", req.Name,
                        kMaxName);
  }
  // "latest" and an empty version both leave the choice to pickEntry; any other value must parse
  // as semver, so "1.0" is refused.
  std::string version = req.Version == "latest" ? "" : req.Version;
  if (!version.empty() && !tav::version::ParseSemver(version)) {
    return errs::Usagef("%q is not a crate version (for example 1.2.3 or 2.0.0-rc.1)", version);
  }
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Errorf("download has no fetcher (internal error)");
  // An explicit --auth-scheme overrides the scheme on the fetcher's credential; when it is empty,
  // the scheme the server's challenge names is used.
  std::string scheme = pushkit::StringOption(req.Options, "auth-scheme");
  if (!scheme.empty()) {
    if (scheme != "basic" && scheme != "bearer" && scheme != "raw") {
      return errs::Usagef("unknown --%s %q; use basic, bearer or raw", "auth-scheme", scheme);
    }
    fetcher->Credential.Scheme = scheme;
  }
  const std::string& base = fetcher->RepoURL;
  auto dl = readDL(ctx, *fetcher, base);
  if (!dl.ok()) return dl.error();
  auto entries = readIndex(ctx, *fetcher, base, req.Name);
  if (!entries.ok()) return entries.error();
  auto entry = pickEntry(*entries, req.Name, version);
  if (!entry.ok()) return entry.error();
  // The file is named with the crate as the user typed it, not the index's spelling:
  // my-crate-1.1.0.crate, even when the index says My-Crate.
  std::string file = req.Name + "-" + entry->Vers + ".crate";
  // FileName refuses names that would leave req.Dir; a version such as "1.0.0-a/../../x" gives a
  // usage error before anything is fetched.
  auto dest = download::FileName(req.Dir, file);
  if (!dest.ok()) return errs::Usagef("%q is not usable as a file name", clip(file));
  auto url = crateURL(*dl, base, *entry);
  if (!url.ok()) return url.error();
  std::vector<platform::Digest> sums;
  // An entry with no cksum leaves sums empty, and the crate is stored unverified.
  if (!entry->Cksum.empty()) {
    auto sum = download::ParseHex("sha256", entry->Cksum);
    if (!sum.ok()) {
      // The message quotes the index's text no longer than a clipped one.
      base::Error why = sum.error();
      if (std::string c = clip(entry->Cksum); c != entry->Cksum) why = download::ParseHex("sha256", c).error();
      return base::Errorf("the index of %s has an unusable checksum for %s: %w", req.Name, clip(entry->Vers), why);
    }
    sums.push_back(*sum);
  }
  // With a checksum, Fetch reports a mismatch against the index's digest as an error.
  auto got = fetcher->Fetch(ctx, {.URL = *url, .Dest = *dest, .Checksums = sums, .Overwrite = req.Overwrite});
  if (!got.ok()) return base::Errorf("downloading %s: %w", file, got.error());
  format::DownloadResult result;
  result.Files.push_back({req.Name, entry->Vers, *got});
  return result;
}

}  // namespace tav::cargo
