// tav download nuget: the flat container found through the service index,
// its version list, and the one .nupkg, stored unverified (the flat
// container publishes no digest).
#include <re2/re2.h>

#include "api/segments.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/nuget/nuget.h"
#include "format/nuget/transfer.h"
#include "format/transfer.h"
#include "httpx/redact.h"
#include "json/read.h"
#include "version/nuget.h"

namespace tav::nuget {
namespace {

// The whole id must match, not a substring: the first character is a letter or digit, and the rest
// are letters, digits, '.', '_' or '-'. So "Newtonsoft.Json" passes, while "-x" and "a/b" fail.
// The RE2 is built once on the first call and never freed.
bool ValidID(const std::string& id) {
  static const RE2& re = *new RE2("[A-Za-z0-9][A-Za-z0-9._-]*");
  return RE2::FullMatch(id, re);
}

// A parse failure returns before ReadObject runs. Otherwise the "versions" member of the top-level
// object is read into out, and any error from ReadObject is returned as it is.
base::Error ReadVersionList(std::string_view body, std::vector<std::string>& out) {
  auto value = json::Parse(body);
  if (!value.ok()) return value.error();
  return json::ReadObject(*value, "nuget.versionList", [&](const json::Object& o) { o.Get("versions", out); });
}

}  // namespace

format::DownloadSpec Format::DownloadSpec() const {
  return {"<id>",
          "Download the .nupkg of a package version. tav does what a NuGet client does: it\nreads the service index "
          "(GET <repo>/v3/index.json), takes the PackageBaseAddress\nresource from it (the address is never built by "
          "tav), lists the versions\n(GET <base>/<id>/index.json), picks one (--version, default the highest "
          "release,\nelse the highest pre-release) and downloads\n<base>/<id>/<version>/<id>.<version>.nupkg: three "
          "requests.\n\nThe id is matched in lower case and the version as NuGet compares versions, so\n1.0 and 1.0.0 "
          "are the same version. The file is stored as <id>.<version>.nupkg,\nboth lower case, with the version as the "
          "server lists it. The flat container\npublishes no checksum, so the file is stored but reported as not "
          "verified.\n\nA repository whose service index has no PackageBaseAddress resource is refused\nwith a message "
          "that names it."};
}

base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  // The id is checked before any request is sent, so a malformed name fails as a usage error
  // without touching the repository.
  if (!ValidID(req.Name)) {
    return errs::Usagef("%q is not a NuGet package id (letters, digits, '.', '_' and '-')", req.Name);
  }
  std::string id = NormalizeID(req.Name);
  // "latest" becomes the empty text, which pickVersion gets as "nothing requested". An explicit
  // version is parsed here only to reject malformed text early with examples; the text itself, not
  // the parsed form, is what goes on to pickVersion.
  std::string requested = req.Version == "latest" ? "" : req.Version;
  if (!requested.empty()) {
    auto v = version::ParseNuGet(requested);
    if (!v.ok()) return errs::Usagef("%v (for example 1.2.3, 1.0 or 2.0.0-beta.1)", v.error());
  }
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Errorf("download has no fetcher (internal error)");
  const std::string& r = fetcher->RepoURL;
  std::string index_url = r + "/v3/index.json";
  auto body = fetcher->Bytes(ctx, index_url, kMaxServiceIndex, false);
  if (!body.ok()) return base::Errorf("reading the service index: %w", body.error());
  auto index = parseServiceIndex(*body, index_url);
  if (!index.ok()) return index.error();
  // find prefers the type PackageBaseAddress/3.0.0 and falls back to any version of that type.
  // Through resolve, it refuses an address on another origin than the index.
  auto found = index->find("PackageBaseAddress", "3.0.0");
  if (!found.ok()) return found.error();
  auto parsed = base::url::Parse(*found);
  if (!parsed.ok()) return base::Errorf("the PackageBaseAddress is not valid: %w", parsed.error());
  if (!parsed->raw_query.empty() || parsed->force_query) {
    return base::Errorf(
        "the PackageBaseAddress of the service index has a query string (%s); tav cannot build package addresses on it",
        base::StripControl(httpx::RedactText(*found)));
  }
  // Trailing slashes are removed because the joined paths below are appended directly to base_url.
  std::string base_url(base::TrimTrailingSlashes(*found));

  // JoinPath failures come from the id or the chosen version, so they are reported as usage
  // errors.
  auto list_path = api::JoinPath({id, "index.json"});
  if (!list_path.ok()) return errs::Usagef("%s", list_path.error().Message());
  auto list = fetcher->Bytes(ctx, base_url + *list_path, kMaxVersionList, false);
  if (!list.ok()) return base::Errorf("listing the versions of %s: %w", id, list.error());
  std::vector<std::string> versions;
  if (base::Error err = ReadVersionList(*list, versions)) {
    return base::Errorf("the version list of %s is not valid JSON ({\"versions\": [...]}): %w", id, err);
  }
  // The returned text is the version as the server lists it. It is used in the request path and in
  // the stored file name.
  auto chosen = pickVersion(versions, id, requested);
  if (!chosen.ok()) return chosen.error();

  // Only the file name is lower-cased. For example, id "newtonsoft.json" with version
  // "13.0.1-Beta" gives "newtonsoft.json.13.0.1-beta.nupkg". The directory segment of the path
  // keeps "13.0.1-Beta".
  std::string file = base::ToLower(id + "." + *chosen + ".nupkg");
  // The destination under req.Dir is checked before the download starts, and a bad name is a usage
  // error.
  auto dest = download::FileName(req.Dir, file);
  if (!dest.ok()) return errs::Usagef("%s", dest.error().Message());
  auto path = api::JoinPath({id, *chosen, file});
  if (!path.ok()) return errs::Usagef("%s", path.error().Message());
  // Checksums is empty because the flat container gives no digest, so Fetch stores the file
  // unverified.
  auto got = fetcher->Fetch(
      ctx, {.URL = base_url + *path, .Dest = *dest, .Checksums = {}, .Overwrite = req.Overwrite, .TokenInURL = false});
  if (!got.ok()) return base::Errorf("downloading %s: %w", file, got.error());
  format::DownloadResult result;
  result.Files.push_back({id, *chosen, *got});
  return result;
}

}  // namespace tav::nuget
