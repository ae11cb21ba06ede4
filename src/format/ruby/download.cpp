// tav download ruby: the versions of a gem from the compact index (GET
// <repo>/info/<gem>, which also publishes each file's SHA-256) or, where the
// repository does not serve it, from the legacy specs index; the choice for
// one platform; the .gem file through the verified fetcher.
#include "api/segments.h"
#include "base/format.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/pushkit/options.h"
#include "format/ruby/ruby.h"
#include "format/transfer.h"
#include "version/rubygems.h"

namespace tav::ruby {
namespace {

// Size cap handed to Fetcher::Bytes for one gem's compact index answer: 64 MiB (64 × 1024 × 1024).
constexpr int64_t kMaxCompactIndex = 67108864;
// The cap for a legacy specs file is 256 MiB, four times larger, because that file lists every gem
// of the repository and parseSpecs keeps only the requested name.
constexpr int64_t kMaxLegacyIndex = 268435456;

// This is the fallback when the compact index is absent. It reads specs.4.8.gz, and also
// prerelease_specs.4.8.gz when the version is empty or a pre-release, pooling the entries of name.
// For 1.2.3 only the first file is fetched. For 4.0.0.beta1 both are fetched, even when the first
// already lists the gem. With no version, the second is fetched only if the first held nothing.
base::Result<std::vector<gemEntry>> legacyVersions(const base::Context& ctx, download::Fetcher& fetcher,
                                                   const std::string& repo, const std::string& name,
                                                   const std::string& version) {
  std::vector<std::string> files = {"specs.4.8.gz"};
  // An empty version counts here so that a gem published only as pre-releases can still be found.
  bool prerelease = version.empty() || tav::version::IsGemPrerelease(version);
  if (prerelease) files.push_back("prerelease_specs.4.8.gz");
  std::vector<gemEntry> out;
  for (const auto& file : files) {
    auto body = fetcher.Bytes(ctx, repo + "/" + file, kMaxLegacyIndex, false);
    if (!body.ok()) {
      if (download::IsNotFound(body.error())) {
        // A missing pre-release file is skipped. A missing specs.4.8.gz is fatal, and since the
        // compact index already answered 404, 405 or 501, neither index is served.
        if (file != "specs.4.8.gz") continue;
        return base::Errorf(
            "the repository serves neither the compact index (GET /info/%s) nor the legacy index (GET /%s), so tav "
            "cannot tell which versions exist; is %s a RubyGems repository? %w",
            name, file, repo, body.error());
      }
      return base::Errorf("reading %s: %w", file, body.error());
    }
    base::StringReader in(std::move(*body));
    auto entries = parseSpecs(in, name);
    if (!entries.ok()) return base::Errorf("reading %s: %w", file, entries.error());
    out.insert(out.end(), entries->begin(), entries->end());
    // Without a version, or for a release, the pre-release file is read only when this one held nothing.
    if (!out.empty() && (version.empty() || !tav::version::IsGemPrerelease(version))) break;
  }
  // Reached when the files read parse but none names this gem.
  if (out.empty()) return base::Errorf("the repository has no gem %q (it is not in the legacy index either)", name);
  return out;
}

// Returns the versions of name, with their checksums, from <repo>/info/<name>. When the failure
// shows the repository lacks the compact index, it reads the legacy index instead.
base::Result<std::vector<gemEntry>> listVersions(const base::Context& ctx, download::Fetcher& fetcher,
                                                 const std::string& repo, const std::string& name,
                                                 const std::string& version) {
  auto route = api::JoinPath({"info", name});
  if (!route.ok()) return errs::Usagef("%v", route.error());
  auto body = fetcher.Bytes(ctx, repo + *route, kMaxCompactIndex, false);
  if (!body.ok()) {
    auto api_err = errs::AsAPIError(body.error());
    // A 404 with code gemNotFound means the compact index is served and the gem is unknown, so the
    // legacy index is not tried. This test must stay before the plain-404 fallback below.
    if (api_err && api_err->Status == 404 && api_err->Code == "gemNotFound") {
      return base::Errorf("the repository has no gem %q: %w", name, body.error());
    }
    // A bare 404, 405 or 501 counts as no compact index. Any other failure, 500 included, is
    // reported without a fallback.
    if (api_err && (api_err->Status == 404 || api_err->Status == 405 || api_err->Status == 501)) {
      return legacyVersions(ctx, fetcher, repo, name, version);
    }
    return base::Errorf("reading the compact index of %s: %w", name, body.error());
  }
  auto entries = parseCompactInfo(*body);
  if (!entries.ok()) return base::Errorf("the compact index of %s is not valid: %w", name, entries.error());
  if (entries->empty()) return base::Errorf("the index of %s lists no version (every version may be yanked)", name);
  return entries;
}

}  // namespace

format::DownloadSpec Format::DownloadSpec() const {
  return {"<gem>",
          "Download the .gem file of a gem version. tav reads the compact index of the gem\n(GET <repo>/info/<gem>), "
          "picks the version (--version, default the highest\nrelease, else the highest pre-release, as 'gem install' "
          "does), and downloads\n<repo>/gems/<gem>-<version>[-<platform>].gem. The compact index publishes the\n"
          "SHA-256 of the file, and the download is verified against it.\n\nA repository that does not serve the "
          "compact index (it answers 404 for\n/info/<gem> without saying the gem is unknown) is read through the "
          "legacy\nindex, specs.4.8.gz, instead. That index carries no checksum, so the file is\nstored but reported "
          "as not verified.\n\nA yanked version is not listed by the index, so tav does not offer it."};
}

std::vector<format::DownloadOption> Format::DownloadOptions() const {
  return {{.Name = "platform", .Usage = "Platform of the gem (ruby, java, x86_64-linux, ...)", .Default = "ruby"}};
}

// Name, platform and version are all checked before listVersions, so a malformed request is
// refused as a usage error without any HTTP request.
base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  if (!isGemName(req.Name)) {
    return errs::Usagef("%q is not a gem name (letters, digits, dot, dash and underscore)", req.Name);
  }
  std::string platform = pushkit::StringOption(req.Options, "platform");
  if (platform.empty()) platform = "ruby";
  if (!isGemPlatform(platform)) {
    return errs::Usagef("%q is not a gem platform (for example ruby, java or x86_64-linux)", platform);
  }
  // "latest" becomes the empty version, which listVersions and pickEntry take as no version
  // requested.
  std::string version = req.Version == "latest" ? "" : req.Version;
  if (!version.empty() && !tav::version::IsGemVersion(version)) {
    return errs::Usagef("%q is not a gem version (for example 1.2.3 or 2.0.0.rc1)", version);
  }
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Errorf("download has no fetcher (internal error)");
  const std::string& repo = fetcher->RepoURL;

  auto entries = listVersions(ctx, *fetcher, repo, req.Name, version);
  if (!entries.ok()) return entries.error();
  auto entry = pickEntry(*entries, req.Name, version, platform);
  if (!entry.ok()) return entry.error();

  // The ruby platform adds no suffix: 1.0.0 on ruby gives rack-1.0.0.gem, and 1.1.0 on java gives
  // rack-1.1.0-java.gem. The same name serves the local file and the URL under gems/.
  std::string file =
      req.Name + "-" + entry->Version + (entry->Platform == "ruby" ? std::string() : "-" + entry->Platform) + ".gem";
  auto dest = download::FileName(req.Dir, file);
  if (!dest.ok()) return errs::Usagef("%v", dest.error());
  auto route = api::JoinPath({"gems", file});
  if (!route.ok()) return errs::Usagef("%v", route.error());
  // Legacy entries, and compact lines without a checksum, leave sums empty, so Fetch stores the
  // file unverified.
  std::vector<platform::Digest> sums;
  if (!entry->SHA256.empty()) {
    // A checksum that is not a hex SHA-256 digest, such as xyz, fails here before anything is
    // downloaded.
    auto sum = download::ParseHex("sha256", entry->SHA256);
    if (!sum.ok()) {
      return base::Errorf("the index of %s has an unusable checksum for %s: %w", req.Name, entry->Version, sum.error());
    }
    sums.push_back(*sum);
  }
  auto got = fetcher->Fetch(ctx, {.URL = repo + *route, .Dest = *dest, .Checksums = sums, .Overwrite = req.Overwrite});
  if (!got.ok()) return base::Errorf("downloading %s: %w", file, got.error());
  format::DownloadResult result;
  result.Files.push_back({req.Name, entry->Version, *got});
  return result;
}

}  // namespace tav::ruby
