// The PyPI format: `tav pypi setup` adds the server tavrin-default to the
// user's .pypirc for twine; `tav push pypi` uploads wheels and source
// distributions with the legacy upload form twine sends; `tav download
// pypi` reads the project's simple index page, picks a file by the PEP 440
// order and fetches it, verified against the digest of its link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/checksum.h"
#include "format/format.h"

namespace tav::pypi {

class Format : public format::Format,
               public format::Setuper,
               public format::Pusher,
               public format::Downloader,
               public format::DownloadDescriber,
               public format::DownloadOptioner {
 public:
  std::string Name() const override { return "pypi"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  base::Result<format::PushResult> Push(const base::Context& ctx, const format::PushRequest& req) const override;
  format::DownloadSpec DownloadSpec() const override;
  std::vector<format::DownloadOption> DownloadOptions() const override;
  base::Result<format::DownloadResult> Download(const base::Context& ctx,
                                                const format::DownloadRequest& req) const override;
};

// registry[/owner]/repo, the URL twine uploads to.
base::Result<std::string> repositoryURL(const format::SetupRequest& req);

// ---- uploading ----

// The metadata member of a distribution may hold at most this many bytes.
inline constexpr int64_t kMaxMetadata = 16777216;

struct header {
  std::string key;  // as written
  std::string value;
};

// The core metadata of a distribution (METADATA of a wheel, PKG-INFO of a
// source distribution).
struct metadata {
  std::vector<header> headers;
  std::string description;

  // The first value of key (any case); "" when absent or "UNKNOWN".
  std::string get(std::string_view key) const;
  // Every non-empty value of key other than "UNKNOWN", in file order.
  std::vector<std::string> all(std::string_view key) const;
};

struct field {
  std::string name;
  std::string value;
  friend bool operator==(const field&, const field&) = default;
};

// Never fails: a text that is not metadata gives few or no headers.
metadata parseMetadata(std::string_view text);
// The metadata member of the distribution at path, parsed; usage errors for
// a file that is not a distribution.
base::Result<metadata> readMetadata(const base::Context& ctx, const std::string& path);
// The form fields in upload order.
std::vector<field> formFields(const metadata& md, const std::string& file_name, const std::string& sha256_hex);
std::string joinKeywords(std::string_view text);
std::string wheelPythonTag(std::string_view file_name);

struct frame {
  std::string prefix, suffix, content_type;
};
// The multipart body around the file, with the given boundary.
frame uploadFrame(const std::vector<field>& fields, const std::string& file_name, const std::string& boundary);

// ---- the simple index ----

struct link {
  std::string File;
  std::string URL;  // absolute, without its fragment
  std::string HashAlgorithm;
  std::string Hash;
  std::string RequiresPython;
  bool Yanked = false;
};

// The links of a PEP 503 project page, in page order; the page URL is the
// first base URL. One pass, linear in the page's size.
std::vector<link> parsePage(std::string_view page, const std::string& page_url);
// HTML character references decoded.
std::string decodeEntities(std::string_view s);

// PEP 503: runs of "-", "_" and "." become one "-", then lower case.
std::string normalizeName(std::string_view name);

// ---- PEP 440 ----

struct version {
  int64_t epoch = 0;
  std::vector<int64_t> release;
  int pre = 0;  // 0 none, 1 alpha, 2 beta, 3 release candidate
  int64_t preNum = 0;
  std::optional<int64_t> post;
  std::optional<int64_t> dev;
  std::vector<std::string> local;

  bool isPrerelease() const { return pre != 0 || dev.has_value(); }
  int compare(const version& other) const;
};

std::optional<version> parseVersion(std::string_view text);
int cmpLocal(const std::vector<std::string>& a, const std::vector<std::string>& b);

// ---- choosing a file ----

enum class kind { wheel, sdist };

struct release {
  pypi::link link;
  pypi::kind kind = kind::wheel;
  std::string versionText;
  version parsed;
  bool parsedOK = false;
};

// The wheels and source distributions of the (normalized) name, page order.
std::vector<release> releasesOf(const std::vector<link>& links, const std::string& name);
// The one release the options name, or the error that says why none.
base::Result<release> choose(const std::vector<release>& releases, const std::string& name, const std::string& version,
                             const std::string& file, const std::string& type);
// Where to fetch the release: its link when it stays inside the repository,
// else the canonical route repo/name/-/file.
base::Result<std::string> fileLocation(const std::string& repo_url, const std::string& name, const release& r);
// The digest of the link's fragment; nullopt for none or an algorithm tav
// does not check.
base::Result<std::optional<download::Checksum>> checksumOf(const link& l);

}  // namespace tav::pypi
