/*
 * Implements `tav push go`: works out the module path and version, checks the zip, and uploads it
 * with PUT to the proxy-protocol route. Push takes --module-path and --version when given and
 * reads any missing value from the zip through moduleFromZip. It then builds the route with
 * uploadPath, and checkZip verifies that every entry lies under <module>@<version>/ with a safe
 * name. Unless --skip-checksum is set, the hex digest from sha256File is sent as a Content-Sha256
 * header. Each helper returns its first failure, and the usage errors name the options that get
 * round it.
 */
#include <cerrno>

#include "archive/archive.h"
#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "format/gomodule/gomodule.h"
#include "format/pushkit/options.h"
#include "format/pushkit/pushkit.h"
#include "format/transfer.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/openfile.h"
#include "platform/patherror.h"

namespace tav::gomodule {
namespace {

// Named in the refusal of a bad zip as a tool that produces the expected layout.
constexpr const char* kZipLibrary = "golang.org/x/mod/zip";

}  // namespace

base::Result<std::pair<std::string, std::string>> moduleFromZip(const base::Context& ctx, const std::string& path) {
  // Only a missing file gets this message. Any other stat failure is left for the archive walk to
  // report.
  if (auto info = platform::Stat(path); !info.ok() && platform::ErrnoOf(info.error()) == ENOENT) {
    return errs::Usagef("cannot open %q: no such file", path);
  }
  std::pair<std::string, std::string> found;
  bool have = false;
  base::Error err =
      archive::Walk(ctx, path, archive::Kind::kZip, [&](const archive::Entry& e, const archive::OpenFunc&) {
        if (!base::HasSuffix(e.Name, "/go.mod")) return base::Error();
        std::string dir = e.Name.substr(0, e.Name.size() - std::string_view("/go.mod").size());
        std::size_t at = dir.rfind('@');
        if (at == std::string::npos || at == 0) return base::Error();
        std::string version = dir.substr(at + 1);
        if (version.empty() || version.find('/') != std::string::npos) return base::Error();
        found = {dir.substr(0, at), version};
        have = true;
        // Stopping at the first match means the first qualifying entry in archive order decides
        // the result.
        return archive::ErrStop;
      });
  // Checking cancellation before err returns a done context as itself, not as a complaint about
  // the zip.
  if (base::Error cancelled = ctx.Err()) return cancelled;
  if (err) {
    return errs::Usagef(
        "%q is not a module zip (%v); pass a zip whose entries are <module>@<version>/..., or give --%s and --%s for a "
        "file you built another way",
        path, err, "module-path", "version");
  }
  if (!have) {
    return errs::Usagef(
        "%q has no <module>@<version>/go.mod entry, so tav cannot tell the module path and version; pass --%s and --%s",
        path, "module-path", "version");
  }
  return found;
}

base::Error checkZip(const base::Context& ctx, const std::string& path, const std::string& module,
                     const std::string& version) {
  std::string prefix = module + "@" + version + "/";
  bool any = false;
  base::Error failed;
  base::Error err =
      archive::Walk(ctx, path, archive::Kind::kZip, [&](const archive::Entry& e, const archive::OpenFunc&) {
        // Set for every entry, so a zip that walks without error but has no entries can be told
        // apart below.
        any = true;
        if (!base::HasPrefix(e.Name, prefix)) {
          failed = base::Errorf("it has the entry %q outside %s, so it is not the module zip of this version",
                                cut60(e.Name), prefix);
          return archive::ErrStop;
        }
        if (base::Error bad = checkEntryName(e.Name)) {
          failed = bad;
          return archive::ErrStop;
        }
        return base::Error();
      });
  if (base::Error cancelled = ctx.Err()) return cancelled;
  // A walk error can come from an archive that is only an end-of-central-directory record, whose
  // signature is "PK\x05\x06". Reading the first four bytes tells that case apart from a file that
  // is not a zip.
  if (err) {
    // libarchive finds no zip in an archive of no entries (the end record alone).
    if (auto head = platform::OpenRead(path); head.ok()) {
      char sig[4] = {};
      auto n = head->Read(sig, sizeof sig);
      if (n.ok() && *n == sizeof sig && std::string_view(sig, 4) == std::string_view("PK\x05\x06", 4)) {
        return base::Errorf("it is an empty zip");
      }
    }
    return base::Errorf("it is not a zip file: %w", err);
  }
  // failed holds the first bad entry only, because the callback stops the walk there.
  if (failed) return failed;
  if (!any) return base::Errorf("it is an empty zip");
  return {};
}

// Only the open failure is a usage error. A hashing failure, including one from a done context, is
// wrapped as an ordinary error.
base::Result<std::string> sha256File(const base::Context& ctx, const std::string& path) {
  auto f = platform::OpenRead(path);
  if (!f.ok()) return errs::Usagef("cannot open %q: %v", path, f.error());
  auto whole = platform::HashStream(ctx, *f, "sha256");
  if (!whole.ok()) return base::Errorf("hashing %q: %w", path, whole.error());
  return whole->Digest.Hex();
}

// skip-checksum is the one entry with "true" in its third field and a "false" default. An empty
// module-path or version makes Push read that value from the zip.
std::vector<format::PushOption> Format::PushOptions() const {
  return {
      {"module-path",
       "Module path to upload as (default: read from the module zip, whose entries are <module>@<version>/...)", false,
       ""},
      {"version", "Module version, for example v1.2.3 (default: read from the module zip)", false, ""},
      {"skip-checksum",
       "Do not send the Content-Sha256 header (by default tav sends the SHA-256 of the zip and the server verifies it)",
       true, "false"},
  };
}

base::Result<format::PushResult> Format::Push(const base::Context& ctx, const format::PushRequest& req) const {
  std::string module = pushkit::StringOption(req.Options, "module-path");
  std::string version = pushkit::StringOption(req.Options, "version");
  // The zip is read only when an option is missing, and a value given as an option always wins
  // over the zip's.
  if (module.empty() || version.empty()) {
    auto found = moduleFromZip(ctx, req.Path);
    if (!found.ok()) return found.error();
    if (module.empty()) module = found->first;
    if (version.empty()) version = found->second;
  }
  // uploadPath checks both values before the zip is walked, so a bad path or version fails without
  // reading the file.
  auto path = uploadPath(module, version);
  if (!path.ok()) return path.error();
  if (base::Error err = checkZip(ctx, req.Path, module, version)) {
    return errs::Usagef(
        "%q is not the module zip of %s@%s: %v; every entry must be under %s@%s/ (the layout `go mod download` and %s "
        "produce)",
        req.Path, module, version, err, module, version, kZipLibrary);
  }
  // Example: PUT /corp/lib/@v/v1.2.0.zip with Content-Type application/zip and, by default,
  // Content-Sha256 set to the 64 hex digits of the file.
  std::map<std::string, std::string> headers = {{"Content-Type", "application/zip"}};
  // A value that cannot be parsed fails here, before the file is hashed or sent.
  auto skip = pushkit::BoolOption(req.Options, "skip-checksum");
  if (!skip.ok()) return skip.error();
  if (!*skip) {
    auto sum = sha256File(ctx, req.Path);
    if (!sum.ok()) return sum.error();
    headers["Content-Sha256"] = *sum;
  }
  auto sent = pushkit::Send(
      ctx, {.Target = req.Target, .Method = "PUT", .Path = *path, .File = req.Path, .Headers = std::move(headers)});
  if (!sent.ok()) return sent.error();
  format::PushResult result;
  // One artifact is reported: the module, the version and the local zip path that was sent.
  result.Artifacts.push_back({module, version, req.Path});
  return result;
}

}  // namespace tav::gomodule
