// tav download pypi: the project's simple index page, the version and file
// choice pip would make without a platform, and the verified fetch.
#include <set>

#include "api/segments.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/pushkit/options.h"
#include "format/pypi/pypi.h"
#include "format/transfer.h"
#include "httpx/errors.h"
#include "version/choice.h"

namespace tav::pypi {
namespace {

// Caps the size of the index page read, at 16 MiB.
constexpr int64_t kMaxPage = 16777216;

bool ValidName(std::string_view s) {
  // The first and last characters must be letters or digits. Inside, '.', '_' and '-' are also
  // allowed.
  if (s.empty() || !base::IsAlnum(s.front()) || !base::IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!base::IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool SameVersion(const std::string& text, const release& r) {
  auto v = version::ParsePep440(text);
  // When both sides parse, versions are compared by PEP 440 order, so spellings that order equal
  // match. Otherwise only identical text matches.
  if (v && r.parsedOK) return v->Compare(r.parsed) == 0;
  return text == r.versionText;
}

std::string FileList(const std::vector<const release*>& rs) {
  version::MessageList listed(version::Keep::kFirst);
  for (const release* r : rs) listed.Add(r->link.File);
  return listed.String();
}

std::string FileList(const std::vector<release>& rs) {
  std::vector<const release*> ptrs;
  for (const release& r : rs) ptrs.push_back(&r);
  return FileList(ptrs);
}

std::string VersionList(const std::vector<release>& rs) {
  version::MessageList listed(version::Keep::kFirst);
  // Repeated version texts, such as those shared by a version's several files, are listed once, in
  // first-seen order.
  std::set<std::string> seen;
  for (const release& r : rs) {
    if (seen.insert(r.versionText).second) listed.Add(r.versionText);
  }
  return listed.String();
}

bool PureWheel(const release& r) {
  // The suffix is compared in lower case, so a pure wheel is recognised whatever its
  // capitalisation.
  return r.kind == kind::wheel && base::HasSuffix(base::ToLower(r.link.File), "-none-any.whl");
}

base::Result<std::string> PickVersion(const std::vector<release>& rs, const std::string& name,
                                      const std::string& want) {
  // A named version is answered with the index's own spelling of it, from the first release that
  // matches. Yanked files still count here.
  if (!want.empty()) {
    for (const release& r : rs) {
      if (SameVersion(want, r)) return r.versionText;
    }
    return base::Errorf("the index of %s lists no version %q (it lists %s)", name, want, VersionList(rs));
  }
  version::Newest<const release*> newest(
      [](const release* a, const release* b) { return a->parsed.Compare(b->parsed) > 0; });
  for (const release& r : rs) {
    // Versions that do not parse and yanked files are never picked by default. Pre-releases are
    // offered in their own tier, separate from releases.
    if (!r.parsedOK || r.link.Yanked) continue;
    newest.Offer(&r, r.parsed.IsPrerelease() ? version::Tier::kPrerelease : version::Tier::kRelease);
  }
  // Best is null when nothing was offered, meaning every file is yanked or has a version that does
  // not parse.
  if (const release* const* best = newest.Best()) return (*best)->versionText;
  return base::Errorf(
      "the index of %s lists no version that tav can order (it lists %s); name one with --version or a file with --%s",
      name, VersionList(rs), "file");
}

}  // namespace

std::vector<release> releasesOf(const std::vector<link>& links, const std::string& name) {
  std::vector<release> out;
  for (const link& l : links) {
    const std::string& f = l.File;
    // Skips names of 256 bytes or more, names containing '/' or '\', and names with control bytes,
    // so such a file never becomes a candidate.
    if (f.size() >= 256 || f.find_first_of("/\\") != std::string::npos || base::HasControl(f)) continue;
    std::string lower = base::ToLower(f);
    release r;
    r.link = l;
    if (base::HasSuffix(lower, ".whl")) {
      // Strips ".whl" and splits on '-'. For example, demo-1.0.0-py3-none-any.whl gives 5 pieces;
      // 6 means a build tag is present. The first piece, normalized, must equal name.
      std::vector<std::string> pieces = base::Split(std::string_view(f).substr(0, f.size() - 4), "-");
      if (pieces.size() != 5 && pieces.size() != 6) continue;
      if (normalizeName(pieces[0]) != name || pieces[1].empty()) continue;
      r.kind = kind::wheel;
      r.versionText = pieces[1];
    } else if (base::HasSuffix(lower, ".tar.gz") || base::HasSuffix(lower, ".zip")) {
      std::string_view stem = std::string_view(f).substr(0, f.size() - (base::HasSuffix(lower, ".zip") ? 4 : 7));
      bool found = false;
      // Tries each dash from the left and takes the first prefix that normalizes to name. For
      // example, with "my-pkg-1.0" and name my-pkg, the dash at 2 gives "my" (no match) and the
      // dash at 6 gives "my-pkg", so the version is "1.0". The dash + 1 check rules out an empty
      // version.
      for (std::size_t dash = stem.find('-'); dash != std::string_view::npos; dash = stem.find('-', dash + 1)) {
        if (dash + 1 < stem.size() && normalizeName(stem.substr(0, dash)) == name) {
          r.versionText = std::string(stem.substr(dash + 1));
          found = true;
          break;
        }
      }
      if (!found) continue;
      r.kind = kind::sdist;
    } else {
      continue;
    }
    // Underscores are read as hyphens before parsing. A version that still does not parse is kept
    // with parsedOK false and can only match by exact text.
    if (auto v = version::ParsePep440(base::ReplaceAll(r.versionText, "_", "-"))) {
      r.parsed = *v;
      r.parsedOK = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<release> choose(const std::vector<release>& rs, const std::string& name, const std::string& want,
                             const std::string& file, const std::string& type) {
  // An exact file name bypasses the version and type choice. A named version must still agree with
  // that file's version.
  if (!file.empty()) {
    for (const release& r : rs) {
      if (r.link.File != file) continue;
      if (!want.empty() && !SameVersion(want, r)) {
        return errs::Usagef("%s is version %s, not %s", r.link.File, r.versionText, want);
      }
      return r;
    }
    return base::Errorf("the index of %s lists no file %q (it lists %s)", name, file, FileList(rs));
  }
  auto picked = PickVersion(rs, name, want);
  if (!picked.ok()) return picked.error();
  std::vector<const release*> all;
  for (const release& r : rs) {
    // Keeps every file of the picked version that matches the requested type, whether yanked or
    // not.
    if (!SameVersion(*picked, r)) continue;
    if (type == "wheel" && r.kind != kind::wheel) continue;
    if (type == "sdist" && r.kind != kind::sdist) continue;
    all.push_back(&r);
  }
  std::vector<const release*> cands;
  for (const release* r : all) {
    if (!r->link.Yanked) cands.push_back(r);
  }
  // Yanked files count only when the user named the version.
  if (cands.empty() && !want.empty()) cands = all;
  if (cands.empty()) {
    return base::Errorf("version %s of %s has no %s file in the index", *picked, name,
                        type.empty() ? std::string("downloadable") : type);
  }
  if (cands.size() == 1) return *cands[0];
  // Under --type sdist there are no wheels, so the pure-wheel rule is skipped.
  if (type != "sdist") {
    const release* pure = nullptr;
    int n = 0;
    for (const release* r : cands) {
      // Exactly one pure wheel settles the choice. Two or more leave it open.
      if (PureWheel(*r)) pure = r, ++n;
    }
    if (n == 1) return *pure;
  }
  return errs::Usagef(
      "version %s of %s has several files and tav does not match them to your platform: %s; pick one with --%s "
      "<name>, or narrow it with --%s wheel|sdist",
      *picked, name, FileList(cands), "file", "type");
}

base::Result<std::string> fileLocation(const std::string& repo_url, const std::string& name, const release& r) {
  auto route = api::JoinPath({name, "-", r.link.File});
  if (!route.ok()) return errs::Usagef("%v", route.error());
  // The trailing slash makes the prefix check below require a path inside the repository
  // directory, not merely a path that starts with the same letters.
  auto base_url = base::url::Parse(repo_url + "/");
  if (!base_url.ok()) return base::Errorf("the repository URL is not valid: %w", base_url.error());
  // The index link is used only when it has the repository's origin and a path inside the
  // repository without a ".." segment. Its fragment is dropped. Anything else falls back to the
  // name/-/file route under the repository URL.
  if (auto u = base::url::Parse(r.link.URL); u.ok() && httpx::SameOrigin(*u, *base_url)) {
    const std::string& p = u->path;
    bool climbs = p.find("/../") != std::string::npos || base::HasSuffix(p, "/..");
    if (!climbs && base::HasPrefix(p, base_url->path)) {
      base::url::URL clean = *u;
      clean.fragment.clear();
      clean.raw_fragment.clear();
      return clean.String();
    }
  }
  return repo_url + *route;
}

base::Result<std::optional<platform::Digest>> checksumOf(const link& l) {
  const std::string& a = l.HashAlgorithm;
  // An unlisted algorithm gives no digest, so the file is stored as not verified. A listed
  // algorithm whose hex does not parse is an error.
  if (a != "sha1" && a != "sha256" && a != "sha384" && a != "sha512") return std::optional<platform::Digest>();
  auto sum = download::ParseHex(a, l.Hash);
  if (!sum.ok()) return sum.error();
  return std::optional<platform::Digest>(*sum);
}

format::DownloadSpec Format::DownloadSpec() const {
  return {"<package>",
          "Download a wheel or a source distribution from a PyPI repository. tav reads the\nsimple index of the "
          "project (GET <repo>/simple/<package>/, the page pip reads),\npicks the version (--version, default the "
          "highest release, else the highest\npre-release, as pip does; a yanked file is never picked unless "
          "--version names\nit), picks one file of that version, and downloads it from the link of the\nindex. The "
          "link carries the SHA-256 of the file, and the download is verified\nagainst it (a file whose link has no "
          "usable digest is stored and reported as\nnot verified).\n\nThe package name may be written in any "
          "spelling (My_Package.Name,\nmy-package-name): tav asks for the PEP 503 normalized name, which is what "
          "the\nserver stores.\n\nA version usually has several files. tav chooses by itself only when the "
          "choice\nis clear (one file, or one pure Python wheel); otherwise it lists the files and\nstops, and you "
          "pick one with --file <name>, or narrow it down with --type wheel\nor --type sdist. tav does not match "
          "wheels to a platform."};
}

std::vector<format::DownloadOption> Format::DownloadOptions() const {
  return {{.Name = "file", .Usage = "Exact file name to download (for example demo-1.0.0-py3-none-any.whl)"},
          {.Name = "type", .Usage = "Choose among wheels or source distributions only: wheel or sdist"}};
}

base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  if (!ValidName(req.Name)) {
    return errs::Usagef("%q is not a package name (letters, digits, '.', '_' and '-')", req.Name);
  }
  std::string type_given = pushkit::StringOption(req.Options, "type");
  std::string file = pushkit::StringOption(req.Options, "file");
  // The type is accepted in any case, but the error quotes it as typed.
  std::string type = base::ToLower(type_given);
  if (!type.empty() && type != "wheel" && type != "sdist") {
    return errs::Usagef("--%s takes wheel or sdist, not %q", "type", type_given);
  }
  if (!file.empty()) {
    // A bad --file name is refused before anything is fetched.
    if (auto checked = download::FileName(req.Dir, file); !checked.ok()) {
      return errs::Usagef("--%s: %v", "file", checked.error());
    }
  }
  std::string name = normalizeName(req.Name);
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Errorf("download has no fetcher (internal error)");
  const std::string& repo = fetcher->RepoURL;
  auto route = api::JoinPath({"simple", name});
  if (!route.ok()) return errs::Usagef("%v", route.error());
  // The index URL ends with a slash.
  std::string index = repo + *route + "/";
  auto page = fetcher->Bytes(ctx, index, kMaxPage, false);
  if (!page.ok()) return base::Errorf("reading the index of %s: %w", name, page.error());
  std::vector<release> rs = releasesOf(parsePage(*page, index), name);
  if (rs.empty()) {
    return base::Errorf(
        "the index of %s lists no wheel or source distribution; check the name and the repository (tav package list "
        "shows what it holds)",
        name);
  }
  auto chosen = choose(rs, name, req.Version, file, type);
  if (!chosen.ok()) return chosen.error();
  // The stored name is the chosen file's name from the index, checked against the target
  // directory.
  auto dest = download::FileName(req.Dir, chosen->link.File);
  if (!dest.ok()) return errs::Usagef("%v", dest.error());
  auto url = fileLocation(repo, name, *chosen);
  if (!url.ok()) return url.error();
  auto sum = checksumOf(chosen->link);
  if (!sum.ok()) {
    return base::Errorf("the index of %s has an unusable digest for %s: %w", name, chosen->link.File, sum.error());
  }
  std::vector<platform::Digest> sums;
  // When there is no usable digest, the list stays empty and the fetch is not verified.
  if (*sum) sums.push_back(**sum);
  auto got = fetcher->Fetch(ctx, {.URL = *url, .Dest = *dest, .Checksums = sums, .Overwrite = req.Overwrite});
  if (!got.ok()) return base::Errorf("downloading %s: %w", chosen->link.File, got.error());
  format::DownloadResult result;
  // The result is recorded under the normalized name and the index's spelling of the version.
  result.Files.push_back({name, chosen->versionText, *got});
  return result;
}

}  // namespace tav::pypi
