// The identity of a .nupkg: the id and version of the one .nuspec at the
// root of the zip archive, read with a cap.
#include "archive/archive.h"
#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "format/nuget/transfer.h"
#include "platform/openfile.h"

namespace tav::nuget {

// Two phases: a walk over the zip collects the single root .nuspec text, and only after the walk
// ends is it parsed for id and version.
base::Result<identity> readIdentity(const base::Context& ctx, const std::string& path) {
  {
    // The handle lives only inside this block; it serves to report a missing path or a directory
    // plainly before the archive walk opens the path itself.
    auto f = platform::OpenRead(path);
    if (!f.ok()) return errs::Usagef("cannot open %q: %v", path, platform::ReasonOf(f.error()));
    if (!f->Regular()) return errs::Usagef("%q is not a regular file", path);
  }
  // Counts root .nuspec entries, so a second one stops the walk with its own error.
  int roots = 0;
  std::string nuspec;
  base::Error mine;  // a failure of the .nuspec itself, as opposed to the archive's
  base::Error err = archive::Walk(
      ctx, path, archive::Kind::kZip, [&](const archive::Entry& e, const archive::OpenFunc& open) -> base::Error {
        // Entries inside folders never count, so lib/p.nuspec is ignored and the package is then
        // reported as having no .nuspec.
        if (e.Name.find('/') != std::string::npos) return {};
        // The suffix is matched lower-cased, so P.NUSPEC and B.Nuspec count as well.
        if (!base::HasSuffix(base::ToLower(e.Name), ".nuspec")) return {};
        if (++roots > 1) {
          mine =
              errs::Usagef("%q is not a NuGet package: it has more than one .nuspec at the root of the archive", path);
          return mine;
        }
        // The declared size is checked before opening; ReadCapped applies the same cap again to
        // the bytes actually read.
        if (e.Size > kMaxNuspec) {
          mine = errs::Usagef("the .nuspec of %q is larger than %d bytes", path, kMaxNuspec);
          return mine;
        }
        auto r = open();
        if (!r.ok()) {
          mine = errs::Usagef("%q has an unreadable .nuspec: %v", path, r.error());
          return mine;
        }
        auto text = archive::ReadCapped(**r, "the .nuspec", kMaxNuspec);
        if (!text.ok()) {
          mine = base::Is(text.error(), archive::ErrTooLarge)
                     ? errs::Usagef("the .nuspec of %q is larger than %d bytes", path, kMaxNuspec)
                     : errs::Usagef("%q has an unreadable .nuspec: %v", path, text.error());
          return mine;
        }
        nuspec = std::move(*text);
        return {};
      });
  // The callback's own error is checked before Walk's result, so its message is reported as
  // written rather than under the zip-archive wording.
  if (mine) return mine;
  if (err) {
    // On cancellation the context's error goes back unchanged instead of calling the file not a
    // zip archive.
    if (ctx.Err()) return err;
    return errs::Usagef("%q is not a NuGet package: a .nupkg is a zip archive (%v)", path, err);
  }
  if (roots == 0) return errs::Usagef("%q is not a NuGet package: it has no .nuspec at the root of the archive", path);
  auto id = nuspecIdentity(nuspec);
  if (!id.ok()) return errs::Usagef("the .nuspec of %q cannot be read: %v", path, id.error());
  return id;
}

}  // namespace tav::nuget
