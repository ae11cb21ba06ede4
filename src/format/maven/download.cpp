/*
 * Implements the Maven download command. It checks the <groupId>:<artifactId> name and any given
 * version, picks a version from maven-metadata.xml unless a download token is used, builds the
 * repository path of the one file, and fetches it through the target's fetcher. Without a token,
 * the first published checksum found is fetched before the file and handed to the fetch for
 * verification. With a token, only the file itself is requested, with the token in its query
 * string. Malformed names, given versions and path segments are rejected before any request is
 * made.
 */
#include "api/segments.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/maven/maven.h"
#include "format/pushkit/options.h"
#include "format/transfer.h"

namespace tav::maven {

// The fourth field is true only for download-token. The jar default for the extension is applied
// again in Download when the option arrives empty.
std::vector<format::DownloadOption> Format::DownloadOptions() const {
  return {{"classifier", "Classifier of the file (sources, javadoc, ...)", "", false},
          {"extension", "File extension", "jar", false},
          {"download-token", "Download token of the web panel for this one file (needs --version)", "", true}};
}

format::DownloadSpec Format::DownloadSpec() const {
  return {
      "<groupId>:<artifactId>",
      "Download one file of an artifact: <groupId>:<artifactId> names it, --version picks\nthe release (default: "
      "the release, else the latest, that maven-metadata.xml\nlists) and the file is <artifactId>-<version>.jar "
      "(--classifier and --extension\nchange that). The checksum next to the file (.sha256, .sha512, .sha1) "
      "is\nfetched and the file is verified against it; a file with no published checksum\nis stored but reported "
      "as not verified.\n\n--download-token takes the short-lived token the web panel hands to a browser\nfor ONE "
      "file (Maven is the only format that has them). It opens just that file\nof that repository, so tav needs "
      "--version, skips maven-metadata.xml and the\nchecksum (other paths the token does not cover), sends no other "
      "credential,\nand never prints the token."};
}

// The text needs exactly one colon with text on both sides: "org.example:lib" splits into
// org.example and lib, while "a:b:c", "a:", ":b" and "lib" are usage errors.
base::Result<std::pair<std::string, std::string>> splitCoordinates(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon != std::string::npos) {
    std::string group = text.substr(0, colon), artifact = text.substr(colon + 1);
    if (!group.empty() && !artifact.empty() && artifact.find(':') == std::string::npos) {
      return std::make_pair(group, artifact);
    }
  }
  return errs::Usagef("%q is not a Maven artifact; write it as <groupId>:<artifactId> (for example org.example:lib)",
                      text);
}

// Refuses values that would change the URL's path or query once joined: empty, ".", "..", and any
// slash, backslash, ?, # or NUL. The string_view is built with length 5 so that the NUL is part of
// the set; a plain literal would end at it. Dots elsewhere are allowed, so "..1" passes.
base::Error checkVersion(const std::string& version) {
  if (version.empty() || version == "." || version == ".." ||
      version.find_first_of(std::string_view("/\\?#\0", 5)) != std::string::npos) {
    return errs::Usagef("%q is not a valid Maven version", version);
  }
  return {};
}

// JoinPath validates the segments and refuses an empty one, which is how org..example fails. The
// joined path is appended to repo_url as it is.
base::Result<std::string> repoFileURL(const std::string& repo_url, const std::vector<std::string>& segments) {
  auto path = api::JoinPath(segments);
  if (!path.ok()) return path.error();
  return repo_url + *path;
}

// The metadata is fetched even when a version is given. A given version wins whenever the file is
// missing, unparsable or parsed, but any other fetch failure, such as a 500 or 401 reply, is
// returned regardless. Without a given version, a missing or unparsable file is an error asking
// for --version, and a parsed one goes to chooseVersion.
base::Result<std::string> resolveVersion(const base::Context& ctx, download::Fetcher& fetcher,
                                         const std::string& repo_url, const std::vector<std::string>& segments,
                                         const std::string& given) {
  std::vector<std::string> with = segments;
  with.push_back("maven-metadata.xml");
  auto url = repoFileURL(repo_url, with);
  if (!url.ok()) return url.error();
  auto body = fetcher.Bytes(ctx, *url, kMetadataCap, false);
  if (!body.ok()) {
    if (download::IsNotFound(body.error())) {
      if (!given.empty()) return given;
      return base::Errorf(
          "the repository has no maven-metadata.xml for %s, so tav cannot pick a version; pass "
          "--version: %w",
          base::Join(segments, "/"), body.error());
    }
    return base::Errorf("reading maven-metadata.xml: %w", body.error());
  }
  auto m = parseMetadata(*body);
  if (!m.ok()) {
    if (!given.empty()) return given;
    return base::Errorf("maven-metadata.xml is not valid XML; pass --version: %w", m.error());
  }
  if (!given.empty()) return given;
  return chooseVersion(*m);
}

base::Result<std::vector<platform::Digest>> publishedChecksum(const base::Context& ctx, download::Fetcher& fetcher,
                                                              const std::string& file_url) {
  // Checksums are tried strongest first, stopping at the first one the server has. A 404 moves on
  // to the next. Any other failure, or an unusable body, is an error without trying weaker ones.
  // Finding none gives an empty list, which leaves the file unverified.
  for (const char* algorithm : {"sha512", "sha256", "sha1"}) {
    auto body = fetcher.Bytes(ctx, file_url + "." + algorithm, kChecksumCap, false);
    if (!body.ok()) {
      if (download::IsNotFound(body.error())) continue;
      return base::Errorf("reading the %s checksum: %w", algorithm, body.error());
    }
    auto sum = download::ParseHex(algorithm, download::FirstField(*body));
    if (!sum.ok()) return base::Errorf("the published %s checksum is not usable: %w", algorithm, sum.error());
    return std::vector<platform::Digest>{*sum};
  }
  return std::vector<platform::Digest>{};
}

base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  // Order matters: the name, token and given-version checks all come before any request, and the
  // token case skips both the metadata and the checksum requests.
  auto coords = splitCoordinates(req.Name);
  if (!coords.ok()) return coords.error();
  const auto& [group, artifact] = *coords;
  const std::string token = pushkit::StringOption(req.Options, "download-token");
  if (!token.empty() && req.Version.empty()) {
    return errs::Usagef(
        "--download-token opens one file only, so --version is required (tav cannot read maven-metadata.xml with it)");
  }
  if (!req.Version.empty()) {
    if (base::Error err = checkVersion(req.Version)) return err;
  }
  // Each dot of the group becomes its own path segment, so org.example:lib gives org/example/lib.
  std::vector<std::string> segments = base::Split(group, ".");
  segments.push_back(artifact);
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Errorf("download has no fetcher (internal error)");
  std::string version = req.Version;
  if (token.empty()) {
    auto v = resolveVersion(ctx, *fetcher, fetcher->RepoURL, segments, req.Version);
    if (!v.ok()) return v.error();
    version = *v;
  }
  // This check runs again because the version may now come from maven-metadata.xml.
  if (base::Error err = checkVersion(version)) return err;
  std::string extension = pushkit::StringOption(req.Options, "extension");
  if (extension.empty()) extension = "jar";
  // A leading dot is dropped, so --extension .zip and zip both give lib-1.0.zip; adding
  // --classifier sources gives lib-1.0-sources.zip.
  if (extension[0] == '.') extension.erase(0, 1);
  std::string file = artifact + "-" + version;
  if (std::string classifier = pushkit::StringOption(req.Options, "classifier"); !classifier.empty())
    file += "-" + classifier;
  file += "." + extension;
  auto dest = download::FileName(req.Dir, file);
  // A file name that the destination refuses is reported as a usage error with the same message.
  if (!dest.ok()) return errs::Usagef("%s", dest.error().Message());
  std::vector<std::string> file_segments = segments;
  file_segments.push_back(version);
  file_segments.push_back(file);
  auto url = repoFileURL(fetcher->RepoURL, file_segments);
  if (!url.ok()) return url.error();
  download::FetchRequest fetch{.URL = *url, .Dest = *dest, .Overwrite = req.Overwrite};
  if (!token.empty()) {
    // The caller registered the token and its query form with the redactor
    // before this point, so the address below is never shown in the clear.
    if (req.Target.Register) {
      // The escaped form is the spelling that appears in the URL, so both forms are registered.
      req.Target.Register(token);
      req.Target.Register(base::url::QueryEscape(token));
    }
    fetch.URL += "?downloadToken=" + base::url::QueryEscape(token);
    // Checksums stay empty on this path, so a token download is never verified.
    fetch.TokenInURL = true;
  } else {
    // Checksums are looked up at the file's own URL before the file is fetched.
    auto sums = publishedChecksum(ctx, *fetcher, *url);
    if (!sums.ok()) return sums.error();
    fetch.Checksums = *sums;
  }
  auto got = fetcher->Fetch(ctx, fetch);
  if (!got.ok()) return base::Errorf("downloading %s: %w", file, got.error());
  format::DownloadResult result;
  result.Files.push_back({group + ":" + artifact, version, *got});
  return result;
}

}  // namespace tav::maven
