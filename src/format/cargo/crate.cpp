// Members of a packaged crate: a gzip-compressed tar whose entries sit
// below one top directory, read with caps on each member and on everything
// unpacked.
#include <algorithm>

#include "archive/archive.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "format/cargo/internal.h"
#include "format/cargo/rules.h"
#include "platform/openfile.h"

namespace tav::cargo {
namespace {

// kUnpackCap is 8 GiB (8 << 30), the limit on everything Walk unpacks from one archive; the two
// caps below limit a single member read into memory, a manifest and a readme.
constexpr int64_t kUnpackCap = int64_t{8} << 30;
constexpr int64_t kManifestCap = 10485760;
constexpr int64_t kReadmeCap = 4194304;

}  // namespace

// readEntry returns the first regular member whose cleaned name passes match, with its bytes and
// the text before its first slash; the optional is empty when no member matches, and each failure
// is a usage error that names path.
base::Result<std::optional<Member>> readEntry(const base::Context& ctx, const std::string& path,
                                              const std::function<bool(const std::string&)>& match, int64_t cap) {
  {
    auto f = platform::OpenRead(path);
    if (!f.ok()) return errs::Usagef("cannot open %q: %v", path, platform::ReasonOf(f.error()));
    archive::GzipStart start = archive::ReadGzipStart(*f);
    if (start != archive::GzipStart::kGzip) {
      return errs::Usagef("%q is not a .crate file (a gzip compressed tar): %v", path,
                          std::string(start == archive::GzipStart::kOther ? "gzip: invalid header" : "unexpected EOF"));
    }
  }
  std::optional<Member> found;
  // mine keeps the callback's own usage error so it is returned unchanged instead of being wrapped
  // in the generic "not a readable" message below.
  base::Error mine;
  base::Error err = archive::Walk(
      ctx, path, archive::Kind::kTarGz,
      [&](const archive::Entry& e, const archive::OpenFunc& open) -> base::Error {
        if (e.Type != archive::Type::kRegular) return {};
        std::string name = base::Clean(e.Name);
        if (!match(name)) return {};
        // The size in the tar header is checked before any read; ReadCapped then holds the bytes
        // actually read to the same cap, and ErrTooLarge from it gets the "larger than" message.
        if (e.Size > cap) {
          mine = errs::Usagef("%s in %q is %d bytes, more than the %d bytes tav reads into the metadata", e.Name, path,
                              e.Size, cap);
          return mine;
        }
        auto r = open();
        if (!r.ok()) {
          mine = errs::Usagef("%q is not a readable .crate file: %v", path, r.error());
          return mine;
        }
        auto data = archive::ReadCapped(**r, e.Name, cap);
        if (!data.ok()) {
          if (base::Is(data.error(), archive::ErrTooLarge)) {
            mine = errs::Usagef("%s in %q is larger than the %d bytes tav reads into the metadata", e.Name, path, cap);
          } else {
            mine = errs::Usagef("%q is not a readable .crate file: %v", path, data.error());
          }
          return mine;
        }
        // For "demo-1.0.0/Cargo.toml" Top is "demo-1.0.0"; a name with no slash gives the whole
        // name, because find returns npos.
        found = Member{std::move(*data), name.substr(0, name.find('/'))};
        // ErrStop ends the walk at the first match, so later members are neither matched nor read.
        return archive::ErrStop;
      },
      archive::Limits{.MaxTotal = kUnpackCap});
  if (mine) return mine;
  if (err) return errs::Usagef("%q is not a readable .crate file: %v", path, err);
  return found;
}

base::Result<Metadata> ReadMetadata(const base::Context& ctx, const std::string& path, const std::string& own_index) {
  auto manifest = readEntry(
      ctx, path,
      [](const std::string& n) {
        // Exactly one slash: "demo-1.0.0/Cargo.toml" matches, while "demo-1.0.0/sub/Cargo.toml"
        // and a bare "Cargo.toml" do not.
        return std::count(n.begin(), n.end(), '/') == 1 && base::HasSuffix(n, "/Cargo.toml");
      },
      kManifestCap);
  if (!manifest.ok()) return manifest.error();
  if (!*manifest) {
    return errs::Usagef(
        "%q has no Cargo.toml in its top directory; give tav the .crate file that 'cargo package' wrote "
        "(target/package/<name>-<version>.crate)",
        path);
  }
  // parseManifest calls this with a member name it wants as a readme; the name must match exactly,
  // the readme cap applies, and a missing member gives an empty optional rather than an error.
  auto readme = [&](const std::string& want) -> base::Result<std::optional<std::string>> {
    auto got = readEntry(
        ctx, path, [&](const std::string& n) { return n == want; }, kReadmeCap);
    if (!got.ok()) return got.error();
    if (!*got) return std::optional<std::string>();
    return std::optional<std::string>(std::move((*got)->Content));
  };
  return parseManifest((*manifest)->Content, path, (*manifest)->Top, own_index, readme);
}

}  // namespace tav::cargo
