/*
 * Downloads one npm package version. Download fetches the packument from the repository, and
 * ReadPackument reduces it to its dist-tags and each version's dist fields. pickVersion then
 * chooses a version key, and tarballURL decides where the tarball is fetched from. distChecksums
 * turns the dist digests into the checksums that the fetcher verifies while it stores the file.
 * The destination name is checked before the tarball is fetched, so a bad version key fails before
 * any tarball request.
 */
#include <algorithm>

#include "api/segments.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/npm/npm.h"
#include "format/transfer.h"
#include "httpx/errors.h"
#include "json/read.h"
#include "version/choice.h"

namespace tav::npm {
namespace {

// Largest packument body, in bytes, that Bytes accepts.
constexpr int64_t kMaxPackument = 134217728;

// Drops the scope: "@s/p" gives "p". A name that starts with '@' but has no '/' is returned
// unchanged.
std::string BareName(const std::string& name) {
  if (!name.empty() && name[0] == '@') {
    std::size_t slash = name.find('/');
    if (slash != std::string::npos) return name.substr(slash + 1);
  }
  return name;
}

// Only the packument fields that downloading needs; keys are kept in std::map byte order.
struct PackumentDoc {
  std::map<std::string, std::string> DistTags;
  std::map<std::string, DistInfo> Versions;
};

// Members of the wrong JSON kind are skipped rather than refused. A dist-tag whose value is not a
// string is left out. A version whose entry or dist is not an object still gets an empty DistInfo,
// so every version key stays selectable.
base::Error ReadPackument(std::string_view text, PackumentDoc& doc) {
  auto value = json::Parse(text);
  if (!value.ok()) return value.error();
  return json::ReadObject(*value, "npm.packumentDoc", [&](const json::Object& o) {
    if (auto tags = o.Find("dist-tags"); tags && tags->kind() == json::Kind::kObject) {
      for (const json::Member& m : tags->Members()) {
        if (auto s = m.Value.String()) doc.DistTags[m.Name] = *s;
      }
    }
    if (auto versions = o.Find("versions"); versions && versions->kind() == json::Kind::kObject) {
      for (const json::Member& m : versions->Members()) {
        DistInfo info;
        if (m.Value.kind() == json::Kind::kObject) {
          json::Object entry(m.Value);
          if (auto dist = entry.Find("dist"); dist && dist->kind() == json::Kind::kObject) {
            json::Object d(*dist);
            d.Get("tarball", info.Tarball);
            d.Get("shasum", info.Shasum);
            d.Get("integrity", info.Integrity);
          }
        }
        doc.Versions[m.Name] = std::move(info);
      }
    }
  });
}

// Integrity digest first, then the SHA-1 shasum. An integrity text that ParseSRI rejects is
// silently dropped, but a shasum that is not valid hex fails the download. Both empty gives an
// empty list.
base::Result<std::vector<platform::Digest>> distChecksums(const DistInfo& dist) {
  std::vector<platform::Digest> out;
  if (std::string integrity(base::TrimSpace(dist.Integrity)); !integrity.empty()) {
    if (auto sri = download::ParseSRI(integrity)) out.push_back(*sri);
  }
  if (std::string shasum(base::TrimSpace(dist.Shasum)); !shasum.empty()) {
    auto sum = download::ParseHex("sha1", shasum);
    if (!sum.ok()) return sum.error();
    out.push_back(*sum);
  }
  return out;
}

}  // namespace

// Help text for the download command; it must match what Download and tarballURL do.
format::DownloadSpec Format::DownloadSpec() const {
  return {"<package>",
          "Download the tarball of a package version: tav reads the packument\n(GET <repo>/<package>), picks the "
          "version (--version takes a version or a\ndist-tag; default the \"latest\" tag), downloads the dist.tarball "
          "URL of that\nversion and verifies the tarball against dist.integrity (SHA-512) and\ndist.shasum (SHA-1). "
          "The file is <name>-<version>.tgz; a scope is not part of\nthe file name, as in npm.\n\nIf dist.tarball "
          "points to another host than the repository (a registry behind\na proxy that rewrites the address), tav "
          "fetches the same file from the\nrepository host by its canonical path instead of sending credentials "
          "anywhere\nelse."};
}

base::Result<std::string> pickVersion(const std::map<std::string, std::string>& dist_tags,
                                      const std::map<std::string, DistInfo>& versions, const std::string& name,
                                      const std::string& requested) {
  // Exact version keys win over dist-tags, so a tag named "1.2.3" never hides version 1.2.3.
  std::string w = requested.empty() ? "latest" : requested;
  if (versions.count(w)) return w;
  // A tag that points to a version missing from versions falls through to the error.
  if (auto it = dist_tags.find(w); it != dist_tags.end() && versions.count(it->second)) return it->second;
  if (versions.empty()) return base::Errorf("%s has no published version in this repository", name);
  // kLast keeps the last entries added. With twelve keys "1.0.0" to "1.11.0", byte order puts
  // 1.0.0 and 1.1.0 first, and those two are the ones dropped.
  version::MessageList listed(version::Keep::kLast);
  for (const auto& [k, _] : versions) listed.Add(k);  // std::map: plain byte order
  return base::Errorf("%s has no version or dist-tag %q (versions: %s)", name, w, listed.String());
}

base::Result<std::string> tarballURL(const std::string& repo_url, const std::string& name, const std::string& bare,
                                     const std::string& version, const std::string& dist_tarball) {
  // The trailing "/" makes a relative dist.tarball resolve below the repository path:
  // "p/-/p-1.0.0.tgz" becomes <repo>/p/-/p-1.0.0.tgz.
  auto base_url = base::url::Parse(repo_url + "/");
  if (!base_url.ok()) return base::Errorf("the repository URL is not valid: %w", base_url.error());
  if (std::string t(base::TrimSpace(dist_tarball)); !t.empty()) {
    // A different scheme, host or port, or an unparsable address, falls back to the canonical path
    // below.
    if (auto resolved = base_url->Parse(t); resolved.ok() && httpx::SameOrigin(*resolved, *base_url)) {
      base::url::URL u = *resolved;
      u.fragment.clear();
      u.raw_fragment.clear();
      return u.String();
    }
  }
  std::vector<std::string> segments;
  std::size_t i = 0;
  // Splits the name at each '/' into segments: "@s/p" gives "@s" then "p", and the loop stops once
  // i passes the end. An empty name yields one empty segment.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    segments.push_back(name.substr(i, j - i));
    i = j + 1;
  }
  segments.push_back("-");
  segments.push_back(bare + "-" + version + ".tgz");
  auto path = api::JoinPath(segments);
  if (!path.ok()) return path.error();
  return repo_url + *path;
}

base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  // The name is checked before any request is sent.
  if (base::Error err = checkName(req.Name)) return err;
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Errorf("download has no fetcher (internal error)");
  const std::string& r = fetcher->RepoURL;
  // The whole name is one segment, so a scope's slash is escaped: "@s/p" is requested as "@s%2Fp".
  auto seg = api::JoinPath({req.Name});
  if (!seg.ok()) return seg.error();
  auto body = fetcher->Bytes(ctx, r + *seg, kMaxPackument, false);
  if (!body.ok()) {
    if (download::IsNotFound(body.error())) {
      // Wrapped with %w, so IsNotFound still holds for the returned error.
      return base::Errorf("the repository has no package %q: %w", req.Name, body.error());
    }
    return base::Errorf("reading the packument of %s: %w", req.Name, body.error());
  }
  PackumentDoc doc;
  if (base::Error err = ReadPackument(*body, doc)) {
    return base::Errorf("the packument of %s is not valid JSON: %w", req.Name, err);
  }
  auto version = pickVersion(doc.DistTags, doc.Versions, req.Name, req.Version);
  if (!version.ok()) return version.error();
  std::string bare = BareName(req.Name);
  std::string file = bare + "-" + *version + ".tgz";
  auto dest = download::FileName(req.Dir, file);
  // Rewrapped as a usage error, for example for a version key like "../x".
  if (!dest.ok()) return errs::Usagef("%s", dest.error().Message());
  // at() cannot throw here: pickVersion only returns keys of Versions.
  const DistInfo& dist = doc.Versions.at(*version);
  auto url = tarballURL(r, req.Name, bare, *version, dist.Tarball);
  if (!url.ok()) return url.error();
  auto sums = distChecksums(dist);
  if (!sums.ok()) {
    return base::Errorf("the packument of %s has an unusable digest for %s: %w", req.Name, *version, sums.error());
  }
  auto got = fetcher->Fetch(ctx, {.URL = *url, .Dest = *dest, .Checksums = *sums, .Overwrite = req.Overwrite});
  if (!got.ok()) return base::Errorf("downloading %s: %w", file, got.error());
  format::DownloadResult result;
  result.Files.push_back({req.Name, *version, *got});
  return result;
}

}  // namespace tav::npm
