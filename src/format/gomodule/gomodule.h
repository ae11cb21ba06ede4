// The Go module format: `tav go setup` points GOPROXY at the repository
// with `go env -w` and prints the .netrc and checksum-database steps;
// `tav push go` uploads a module zip with the proxy protocol's layout;
// `tav download go` fetches a version's .info, .mod and .zip, checks each
// one, and stores all three or none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "download/fetcher.h"
#include "format/format.h"
#include "format/transfer.h"

namespace tav::gomodule {

class Format : public format::Format,
               public format::Setuper,
               public format::SetupNoter,
               public format::Pusher,
               public format::PushOptioner,
               public format::Downloader,
               public format::DownloadDescriber {
 public:
  std::string Name() const override { return "go"; }
  format::Traits Traits() const override;
  base::Result<format::SetupPlan> PlanSetup(const base::Context& ctx, const format::SetupRequest& req) const override;
  std::string SetupNote() const override;
  std::vector<format::PushOption> PushOptions() const override;
  base::Result<format::PushResult> Push(const base::Context& ctx, const format::PushRequest& req) const override;
  format::DownloadSpec DownloadSpec() const override;
  base::Result<format::DownloadResult> Download(const base::Context& ctx,
                                                const format::DownloadRequest& req) const override;
};

// The manual step that adds the proxy host's credentials to ~/.netrc.
std::string netrcStep(const format::SetupRequest& req);

// ---- module paths, routes and the module zip ----

inline constexpr std::size_t kMaxModulePath = 512;
// The example of the messages that refuse an escaped module path.
inline constexpr const char* kExampleUpper = "git.example.com/MyOrg/toml";

// A text from a file as a message quotes it: at most 60 bytes, then "...".
std::string cut60(const std::string& s);

// The proxy protocol's case encoding: "A" to "Z" become "!" and the lower
// case letter; an invalid UTF-8 byte becomes U+FFFD.
std::string EscapeModulePath(const std::string& module);
// "/" + the escaped module's elements + elements, each segment checked and
// path-escaped, "!" kept as it is.
base::Result<std::string> proxyPath(const std::string& module, const std::vector<std::string>& elements);
// The checks of a module path given for an upload (usage errors).
base::Error checkModulePath(const std::string& module);
// The checks of a module path given for a download (usage errors).
base::Error checkDownloadModulePath(const std::string& module);
// "/<escaped module>/@v/<version>.zip" after checking both.
base::Result<std::string> uploadPath(const std::string& module, const std::string& version);
// The module path and version of the zip's first "<module>@<version>/go.mod".
base::Result<std::pair<std::string, std::string>> moduleFromZip(const base::Context& ctx, const std::string& path);
// Whether the file is a non-empty zip whose entries all lie under
// "<module>@<version>/" with names that stay there (no "..", no absolute
// name, no backslash). The error continues a sentence about the file.
base::Error checkZip(const base::Context& ctx, const std::string& path, const std::string& module,
                     const std::string& version);
// The refusal of an entry name that could leave the module directory
// when unpacked: a ".." element, an absolute name, a backslash.
base::Error checkEntryName(const std::string& name);
// The lower-case hexadecimal SHA-256 of the file; a done context ends it.
base::Result<std::string> sha256File(const base::Context& ctx, const std::string& path);

// ---- versions ----

// The highest release, else tagged pre-release, else pseudo-version among
// words; false when no word is a version.
std::pair<std::string, bool> latestVersion(const std::vector<std::string>& words);
// The version to download when none was asked for: the version list, else
// @latest.
base::Result<std::string> resolveLatest(const base::Context& ctx, download::Fetcher& fetcher,
                                        const std::string& base_url, const std::string& module);

// ---- the downloaded files ----

// The local base name: the module path with "/" as "_" (its last 150
// bytes), "-" and the version.
std::string fileBase(const std::string& module, const std::string& version);
base::Error checkInfo(const std::string& staged, const std::string& version);
base::Error checkMod(const std::string& staged, const std::string& module);
// The check of checkMod on the text read from the file.
base::Error checkModText(std::string_view text, const std::string& module);
base::Error compareModule(const std::string& declared, const std::string& module);

}  // namespace tav::gomodule
