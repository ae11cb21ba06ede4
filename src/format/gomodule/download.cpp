/*
 * Downloads one Go module version from a GOPROXY repository. It checks the module path and
 * version, resolves an empty or "latest" version through @v/list and then @latest, and builds one
 * File record each for .zip, .mod and .info. It then fetches each file into a hidden stage file
 * and checks it before the next fetch starts. Only after all three pass does it rename them into
 * place. The files and got vectors share their indexes, and a scope guard removes the stage files
 * on every return path.
 */
#include <algorithm>

#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "base/scope.h"
#include "base/strings.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/gomodule/gomodule.h"
#include "format/transfer.h"
#include "json/read.h"
#include "platform/files.h"
#include "platform/openfile.h"
#include "version/go.h"

namespace tav::gomodule {
namespace {

// The length limit is applied after resolution, so it also covers a version chosen by
// resolveLatest.
constexpr std::size_t kMaxVersion = 100;
// Byte caps: the version list and the @latest answer share the 8 MiB limit, and the .info file has
// 1 MiB. For .mod, only the first 1 MiB is read and checked, and a longer file is not refused.
constexpr int64_t kMaxList = 8388608;
constexpr int64_t kMaxInfo = 1048576;
constexpr int64_t kMaxModRead = 1048576;

// The "Version" member of a JSON document, read leniently.
base::Result<std::string> versionMember(const std::string& text) {
  auto value = json::Parse(text);
  if (!value.ok()) return value.error();
  std::string version;
  if (base::Error err =
          json::ReadObject(*value, "gomodule.versionInfo", [&](const json::Object& o) { o.Get("Version", version); })) {
    return err;
  }
  return version;
}

struct File {
  // ext is ".zip", ".mod" or ".info"; local is the bare file name; dest is its final path in
  // req.Dir; stage is the hidden ".<local>.tav-stage" path beside it; url is the proxy address of
  // the file.
  std::string ext, local, dest, stage, url;
};

}  // namespace

base::Result<std::string> resolveLatest(const base::Context& ctx, download::Fetcher& fetcher,
                                        const std::string& base_url, const std::string& module) {
  auto list_path = proxyPath(module, {"@v", "list"});
  if (!list_path.ok()) return list_path.error();
  // A 404 on the list is not an error here. Resolution falls through to @latest, as it also does
  // when the list holds no usable version. Any other fetch error stops resolution.
  auto list = fetcher.Bytes(ctx, base_url + *list_path, kMaxList, false);
  if (list.ok()) {
    // The words between ASCII white space; the list holds nothing else.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::vector<std::string> words;
    std::string_view rest = *list;
    // Trace of "v1.0.0\nv0.9.0\n": the first pass has i=0 and j=6 and takes "v1.0.0". The next
    // pass skips the newline and takes "v0.9.0". The last pass finds only "\n", so i equals j and
    // no word is added. The prefix removal always advances, because j reaches the end on trailing
    // white space.
    while (!rest.empty()) {
      std::size_t i = 0;
      while (i < rest.size() && space(rest[i])) ++i;
      std::size_t j = i;
      while (j < rest.size() && !space(rest[j])) ++j;
      if (j > i) words.emplace_back(rest.substr(i, j - i));
      rest.remove_prefix(j);
    }
    if (auto [v, ok] = latestVersion(words); ok) return v;
  } else if (!download::IsNotFound(list.error())) {
    return base::Errorf("reading the version list of %s: %w", module, list.error());
  }
  auto latest_path = proxyPath(module, {"@latest"});
  if (!latest_path.ok()) return latest_path.error();
  auto latest = fetcher.Bytes(ctx, base_url + *latest_path, kMaxList, false);
  if (!latest.ok()) {
    if (download::IsNotFound(latest.error())) {
      return base::Errorf("the repository has no module %q (GET @v/list and @latest found no version): %w", module,
                          latest.error());
    }
    return base::Errorf("reading @latest of %s: %w", module, latest.error());
  }
  auto version = versionMember(*latest);
  if (!version.ok()) return base::Errorf("@latest of %s is not valid JSON: %w", module, version.error());
  // A JSON answer naming a branch such as "main" parses, but it is refused here.
  if (!tav::version::IsGoVersion(*version)) {
    return base::Errorf("@latest of %s names %q, which is not a module version", module, cut60(*version));
  }
  return *version;
}

base::Error checkInfo(const std::string& staged, const std::string& version) {
  auto f = platform::OpenRead(staged);
  if (!f.ok()) return f.error();
  auto text = base::ReadAll(*f, static_cast<std::size_t>(kMaxInfo));
  // Only a read that overran the 1 MiB cap gets this message; other read errors are returned
  // unchanged below.
  if (!text.ok() && base::IsKind<base::TooLargeError>(text.error())) {
    return base::Errorf("it is larger than %d bytes", kMaxInfo);
  }
  if (!text.ok()) return text.error();
  auto found = versionMember(*text);
  if (!found.ok()) return base::Errorf("it is not a version info document (JSON): %w", found.error());
  if (*found != version) return base::Errorf("it describes version %q, not %q", cut60(*found), version);
  return {};
}

base::Error checkMod(const std::string& staged, const std::string& module) {
  auto f = platform::OpenRead(staged);
  if (!f.ok()) return f.error();
  // ReadPrefix stops at the cap without an error. A module line inside the first MiB therefore
  // decides, whatever follows it.
  auto text = base::ReadPrefix(*f, kMaxModRead);
  if (!text.ok()) return text.error();
  f->Close();
  return checkModText(*text, module);
}

format::DownloadSpec Format::DownloadSpec() const {
  return {"<module-path>",
          "Download a module version from a Go proxy (GOPROXY) repository. Without --version\ntav finds the latest "
          "version the way the go command does: it reads\n<repo>/<module>/@v/list (the highest release, else the "
          "highest tagged\npre-release, else the highest pseudo-version) and, when that list is empty,\n"
          "<repo>/<module>/@latest. Then it downloads the three files of the version, each\nwith a request of its "
          "own: .info, .mod and .zip. Upper case letters of the\nmodule path are escaped as the proxy protocol says "
          "(MyOrg becomes\n!my!org in the URL).\n\nThe files are stored as <module path with / as _>-<version>.info, "
          ".mod and .zip\n(a long path is cut from the left). The proxy publishes no checksum (there is no\nchecksum "
          "database), so none of them can be verified against a digest; tav checks\ninstead that the .info names the "
          "requested version, that the .mod declares the\nmodule path, and that the .zip is a zip whose entries all "
          "lie under <module>@<version>/, and reports\nthe files as not verified. Nothing is stored unless all three "
          "pass."};
}

base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  const std::string& module = req.Name;
  if (base::Error err = checkDownloadModulePath(module)) return err;
  // Both "latest" and an empty version mean the version is resolved from the proxy.
  std::string version = req.Version == "latest" ? "" : req.Version;
  if (!version.empty() && !tav::version::IsGoVersion(version)) {
    return errs::Usagef(
        "the module version %q must look like v1.2.3 (vMAJOR.MINOR.PATCH, optionally with a pre-release such as -rc.1)",
        version);
  }
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Errorf("download has no fetcher (internal error)");
  const std::string& base_url = fetcher->RepoURL;
  if (version.empty()) {
    auto latest = resolveLatest(ctx, *fetcher, base_url, module);
    if (!latest.ok()) return latest.error();
    version = *latest;
  }
  // The count is in bytes. For example, "v1.0.0-" followed by 100 letters is 107 and is refused.
  if (version.size() > kMaxVersion) {
    return errs::Usagef("the module version is %d characters long; the server stores at most %d", version.size(),
                        kMaxVersion);
  }
  std::string base = fileBase(module, version);
  // This order, .zip, .mod, .info, is also the order of result.Files.
  std::vector<File> files;  // in the order they are listed: .zip, .mod, .info
  for (const char* ext : {".zip", ".mod", ".info"}) {
    File f;
    f.ext = ext;
    f.local = base + ext;
    auto dest = download::FileName(req.Dir, f.local);
    // Name errors from FileName are reported as usage errors.
    if (!dest.ok()) return errs::Usagef("%v", dest.error());
    f.dest = *dest;
    auto stage = download::FileName(req.Dir, "." + f.local + ".tav-stage");
    if (!stage.ok()) return errs::Usagef("%v", stage.error());
    f.stage = *stage;
    // The existence check runs before any request, so without Overwrite an existing file stops the
    // download with no network traffic.
    if (base::Error err = download::RefuseExisting(f.dest, req.Overwrite)) return err;
    auto path = proxyPath(module, {"@v", version + ext});
    if (!path.ok()) return path.error();
    f.url = base_url + *path;
    files.push_back(std::move(f));
  }
  // The guard runs on success too. By then the renamed stage files are gone, so the ignored Remove
  // errors are expected.
  base::ScopeExit cleanup([&] {
    for (const File& f : files) (void)platform::Remove(f.stage);
  });
  std::vector<download::Result> got(files.size());
  // .info, then .mod, then .zip: a failed check returns before the later files are requested.
  // Overwrite is set on the fetch because only the stage path is written here; a stage file left
  // from an earlier run is replaced.
  for (std::size_t i : {2, 1, 0}) {  // .info, .mod, .zip
    const File& f = files[i];
    auto res = fetcher->Fetch(ctx, {.URL = f.url, .Dest = f.stage, .Overwrite = true});
    if (!res.ok()) return base::Errorf("downloading %s: %w", f.local, res.error());
    got[i] = *res;
    base::Error bad = f.ext == ".info"  ? checkInfo(f.stage, version)
                      : f.ext == ".mod" ? checkMod(f.stage, module)
                                        : checkZip(ctx, f.stage, module, version);
    // Cancellation is checked before the check's result, so a check cut short by cancellation
    // reports the cancellation.
    if (base::Error cancelled = ctx.Err()) return cancelled;
    if (bad) return base::Errorf("%s from %s is not usable, nothing was stored: %w", f.local, module, bad);
  }
  if (base::Error err = ctx.Err()) return err;
  // A rename cannot replace a directory: found before the first move, so
  // that the three files go into place together or not at all.
  for (const File& f : files) {
    // Only directories are looked for, and Lstat does not follow a symbolic link at dest.
    if (auto info = platform::Lstat(f.dest); info.ok() && info->IsDir()) {
      return base::Errorf("%s is a directory, so the download cannot replace it; nothing was stored", f.dest);
    }
  }
  for (std::size_t i : {2, 1, 0}) {
    if (base::Error err = platform::Rename(files[i].stage, files[i].dest)) {
      return base::Errorf("moving the download into place: %w", err);
    }
  }
  (void)platform::SyncDir(base::DirName(files[0].dest));
  format::DownloadResult result;
  for (std::size_t i = 0; i < files.size(); ++i) {
    download::Result r = got[i];
    // The fetch recorded the stage path, so Path is replaced with the final destination.
    r.Path = files[i].dest;
    result.Files.push_back({module, version, r});
  }
  return result;
}

}  // namespace tav::gomodule
