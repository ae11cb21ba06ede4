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
#include "format/pushkit/pushkit.h"
#include "format/pypi/index.h"
#include "format/transfer.h"
#include "version/pep440.h"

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

// The metadata member of the distribution at path, parsed; usage errors for
// a file that is not a distribution.
base::Result<metadata> readMetadata(const base::Context& ctx, const std::string& path);
// The form fields in upload order.
std::vector<pushkit::FormField> formFields(const metadata& md, const std::string& file_name,
                                           const std::string& sha256_hex);
std::string joinKeywords(std::string_view text);
std::string wheelPythonTag(std::string_view file_name);

// ---- choosing a file ----

enum class kind { wheel, sdist };

struct release {
  pypi::link link;
  pypi::kind kind = kind::wheel;
  std::string versionText;
  version::Pep440 parsed;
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
base::Result<std::optional<platform::Digest>> checksumOf(const link& l);

}  // namespace tav::pypi
