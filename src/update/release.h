// The release channel: a base URL below which lie the release index
// latest.json and, per release, the archives for each platform, a checksums
// file and that file's signature bundle.
//
//   auto source = update::NewSource(getenv("TAVRIN_UPDATE_URL"), client);
//   if (!source.ok()) return errs::Usagef("%w", source.error());
//   auto latest = source->FetchLatest(ctx);
//   auto release = update::ReleaseFor(*source, *latest, "linux", "amd64");
//
// Every address the index names must stay on the base URL's scheme and host,
// and every document is read with a cap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hostinfo/doer.h"

namespace tav::update {

// The one HTTP operation the channel needs; the program's HTTP client
// implements it.
using Doer = hostinfo::Doer;

// What a 404 answer wraps: "not found".
extern const base::Error& ErrNotFound;

// Caps of the channel's downloads.
inline constexpr int64_t kDocumentCap = 1048576;   // latest.json, checksums, bundle
inline constexpr int64_t kArchiveCap = 536870912;  // a release archive

struct LatestChecksums {
  std::string URL;        // url
  std::string Signature;  // signature
};

struct Platform {
  std::string URL;  // url
  std::string Format;
  std::string SHA256;
  int64_t Size = 0;
};

// The contents of latest.json.
struct Latest {
  int64_t SchemaVersion = 0;
  std::string Version;
  std::string PublishedAt;
  std::string ReleaseNotesURL;
  LatestChecksums Checksums;
  std::map<std::string, Platform> Platforms;  // "<os>_<arch>"
};

// One release's files, every URL absolute.
struct Release {
  std::string Version;
  std::string Archive;  // the archive's file name
  std::string ArchiveURL;
  std::string ChecksumsURL;
  std::string SignatureURL;
};

// A checked release channel; immutable.
class Source {
 public:
  // The base URL as text.
  const std::string& BaseURL() const { return base_; }
  // The index's address: the base with "latest.json" joined to its path.
  std::string LatestURL() const;

  // Reads and checks latest.json.
  base::Result<Latest> FetchLatest(const base::Context& ctx) const;

  // The answer of a GET of url with status 200 (the caller reads and drops
  // it), or an error; a 404 wraps ErrNotFound.
  base::Result<hostinfo::Response> Open(const base::Context& ctx, const std::string& url) const;
  // At most limit bytes of url; a longer answer is an error.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& url, int64_t limit) const;

  // An address named in latest.json, resolved against it; refused when it
  // leaves the base's scheme and host.
  base::Result<std::string> Resolve(std::string_view ref) const;

 private:
  friend base::Result<Source> NewSource(const std::string& base, std::shared_ptr<Doer> client);
  std::string base_;
  std::shared_ptr<Doer> client_;
};

// Checks a base URL text: https, or http on the loopback; no user
// information, query or fragment. Trailing slashes are dropped.
base::Result<std::string> CheckBaseURL(std::string_view text);

// A source on base (empty: the default channel of the build).
base::Result<Source> NewSource(const std::string& base, std::shared_ptr<Doer> client);

// The release of the index for one platform.
base::Result<Release> ReleaseFor(const Source& source, const Latest& latest, const std::string& os,
                                 const std::string& arch);
// The release of a pinned version: <base>/releases/<version>/...
Release ReleaseOf(const Source& source, const std::string& version, const std::string& os, const std::string& arch);

// "tavrin-cli_<version>_<os>_<arch>.tar.gz" (.zip on windows).
std::string ArchiveName(std::string_view version, std::string_view os, std::string_view arch);
// "tavrin-cli_<version>_checksums.txt".
std::string ChecksumsName(std::string_view version);

// Settings of the build.
struct Settings {
  std::string DefaultBaseURL;  // the maker's release channel
  std::string IdentityPrefix;  // the release workflow, ending in "refs/tags/v"
  std::string OIDCIssuer;      // the issuer of the workflow's identity
  std::string CosignGuideURL;  // where to read how to install cosign
  std::string ModulePath;      // for "go install"
  std::string ContainerImage;  // the program's image, for "docker pull"
};
const Settings& BuildSettings();

// The build's operating-system and architecture names ("linux", "amd64").
std::string_view BuildOS();
std::string_view BuildArch();

}  // namespace tav::update
