/*
 * Inspects an npm tarball in one pass. The raw file goes through a hashing reader, then a gzip
 * reader, then a tar reader. ReadEntries takes the first package.json and the first readme within
 * the size cap from the entries one directory deep. After that, the rest of the gzip stream and
 * then the rest of the raw file are drained, so the gzip trailer is checked and the SHA-1 and
 * SHA-512 digests cover every byte. NpmText rewords errors from the archive layer. Those that
 * become UnpackError are reported as usage errors: the file is not a gzip tarball, is damaged, or
 * unpacks too large.
 */
#include "format/npm/tarball.h"

#include <memory>
#include <optional>
#include <vector>

#include "archive/archive.h"
#include "archive/gzip.h"
#include "archive/tarstream.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "format/pushkit/pushkit.h"
#include "json/read.h"
#include "platform/hash.h"
#include "platform/lazylib.h"

namespace tav::npm {
namespace {

// Why the gzip stream of a tarball could not be read: its header, its data
// or its end, in the words npm's users know.
class UnpackError : public base::ErrorNode {
 public:
  // kTooLarge is kept apart from the other kinds so that a size-limit hit is reported with the
  // limit rather than as damage.
  enum class Kind { kHeader, kData, kUnexpectedEOF, kTooLarge };
  UnpackError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string_view TypeName() const override { return "*gzip.error"; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  std::string text_;
};

// Wraps an UnpackError into a base::Error.
base::Error Unpack(UnpackError::Kind kind, std::string text) {
  return base::Error(std::make_shared<UnpackError>(kind, std::move(text)));
}

// The archive kit's faults in npm's words; other errors as they are.
base::Error NpmText(const base::Error& err, int64_t max_unpacked) {
  using Gz = archive::GzipError::Kind;
  using Tar = archive::TarError::Kind;
  if (auto gz = base::As<archive::GzipError>(err)) {
    switch (gz->kind()) {
      case Gz::kHeader: return Unpack(UnpackError::Kind::kHeader, "gzip: invalid header");
      case Gz::kChecksum: return Unpack(UnpackError::Kind::kData, "gzip: invalid checksum");
      case Gz::kData:
        // An empty detail is reported as "corrupt input".
        return Unpack(UnpackError::Kind::kData, "flate: " + (gz->detail().empty() ? "corrupt input" : gz->detail()));
      case Gz::kUnexpectedEOF: return Unpack(UnpackError::Kind::kUnexpectedEOF, "unexpected EOF");
      case Gz::kTooLarge:
        return Unpack(UnpackError::Kind::kTooLarge, base::Sprintf("it unpacks to more than %d bytes", max_unpacked));
    }
  }
  if (auto tar = base::As<archive::TarError>(err)) {
    switch (tar->kind()) {
      // Tar header faults are plain errors, not UnpackError, so InspectTarball reports them as
      // "reading ..." rather than as damage.
      case Tar::kHeader: return base::Errorf("the tarball is not a valid tar archive: archive/tar: invalid header");
      case Tar::kExtendedTooLarge:
        return base::Errorf("the tarball is not a valid tar archive: an extended header is too large");
      // A tar stream that stops inside an entry is treated like a gzip stream that stops early, so
      // a truncated file reads as damaged.
      case Tar::kUnexpectedEOF: return Unpack(UnpackError::Kind::kUnexpectedEOF, "unexpected EOF");
    }
  }
  return err;
}

// The cleaned slash path's components; nullopt for an absolute name.
std::optional<std::vector<std::string>> Components(const std::string& name) {
  // Empty and "." parts are dropped, ".." removes the part before it, and a leading ".." is kept.
  // For example "./pkg//package.json" gives [pkg, package.json] and "a/../b/c" gives [b, c]. A
  // trailing slash gives an empty last part, which is skipped.
  if (name.empty() || name[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

// Case-insensitive; only these four names count, so "readme.rst" is not a readme.
bool IsReadme(const std::string& name) {
  std::string l = base::ToLower(name);
  return l == "readme" || l == "readme.md" || l == "readme.txt" || l == "readme.markdown";
}

base::Error ReadManifest(archive::TarReader& tar, int64_t size, int64_t max_unpacked, TarballFacts& facts) {
  // The header's size is checked before reading; ReadCapped applies the same cap to the bytes
  // actually read.
  if (size > kMaxManifest) {
    return errs::Usagef("package/package.json is %d bytes; tav reads at most %d", size, kMaxManifest);
  }
  auto text = archive::ReadCapped(tar, "package/package.json", kMaxManifest);
  if (!text.ok()) return base::Errorf("reading package/package.json: %w", NpmText(text.error(), max_unpacked));
  auto value = json::Parse(*text);
  if (!value.ok()) return errs::Usagef("package/package.json in the tarball is not a JSON object: %v", value.error());
  // A null document is refused without a parser message.
  if (value->IsNull()) return errs::Usagef("package/package.json in the tarball is not a JSON object");
  if (value->kind() != json::Kind::kObject) {
    return errs::Usagef("package/package.json in the tarball is not a JSON object: %v",
                        base::Sprintf("json: cannot unmarshal %s into an object", json::KindName(value->kind())));
  }
  // Values are kept as raw JSON text; with duplicate keys the last one wins.
  for (const json::Member& m : value->Members()) facts.Manifest[m.Name] = std::string(m.Value.Raw());
  // Marks the manifest as found, so later package.json entries are skipped.
  facts.HasManifest = true;
  return {};
}

// Walks the tar entries of the unpacked stream.
base::Error ReadEntries(archive::TarReader& tar, int64_t max_unpacked, TarballFacts& facts) {
  for (;;) {
    auto h = tar.Next();
    if (!h.ok()) {
      // The end of the archive ends the walk without error.
      if (base::Is(h.error(), base::ErrEOF)) return {};
      return NpmText(h.error(), max_unpacked);
    }
    char type = h->Typeflag;
    // Only regular file entries ('0', the older '\0' and the contiguous '7') are looked at; any
    // other type is passed over.
    if (type != '0' && type != '\0' && type != '7') continue;
    auto parts = Components(h->Name);
    // Only entries exactly one directory deep count, whatever that directory is called.
    if (!parts || parts->size() != 2) continue;
    const std::string& file = (*parts)[1];
    if (file == "package.json" && !facts.HasManifest) {
      if (base::Error err = ReadManifest(tar, h->Size, max_unpacked, facts)) return err;
    } else if (IsReadme(file) && facts.ReadmeFilename.empty() && h->Size <= kMaxReadme) {
      auto text = archive::ReadCapped(tar, file, kMaxReadme);
      if (!text.ok()) return base::Errorf("reading %s: %w", file, NpmText(text.error(), max_unpacked));
      facts.Readme = std::move(*text);
      facts.ReadmeFilename = file;
    }
  }
}

// Non-null only when the error carries an UnpackError.
std::shared_ptr<UnpackError> UnpackCause(const base::Error& err) { return base::As<UnpackError>(err); }

}  // namespace

base::Result<TarballFacts> InspectTarball(const base::Context& ctx, const std::string& path, int64_t max_unpacked) {
  auto opened = pushkit::OpenRegular(path);
  if (!opened.ok()) return opened.error();
  // Crypto is loaded before any byte is hashed, so a failure here stops the inspection before
  // reading.
  if (base::Error err = platform::LoadCrypto()) return base::Errorf("cannot compute the digests of %q: %w", path, err);
  // The raw file in blocks of 1 MiB, hashed as it is unpacked. For a file of
  // more than one block SHA-1 and SHA-512 each run on a thread of their own
  // while this thread unpacks: the inspection then takes about as long as
  // SHA-512, the slowest of the work, alone.
  platform::HashingReader raw(ctx, *opened->File, opened->Size, {"sha1", "sha512"});
  archive::GzipReader gz(raw, max_unpacked);
  // An UnpackError from Start means the header did not read as gzip, which is reported as a usage
  // error. Other failures, such as I/O errors, are wrapped as reading errors.
  if (base::Error err = gz.Start()) {
    err = NpmText(err, max_unpacked);
    if (UnpackCause(err)) {
      return errs::Usagef("%q is not a gzip compressed tarball (%v); give the .tgz that npm pack writes", path, err);
    }
    return base::Errorf("reading %q: %w", path, err);
  }
  TarballFacts facts;
  // Turns an UnpackError into a usage error, naming the limit for kTooLarge. For any other error
  // it returns an empty error, so the caller wraps the original instead.
  auto damaged = [&](const base::Error& err) -> base::Error {
    auto gz_err = UnpackCause(err);
    if (gz_err && gz_err->kind() == UnpackError::Kind::kTooLarge) {
      return errs::Usagef("%q is too large to inspect: %v; tav unpacks at most %d bytes of a package", path, err,
                          max_unpacked);
    }
    if (gz_err) return errs::Usagef("%q is damaged: %v", path, err);
    return base::Error();
  };
  archive::TarReader tar(gz);
  if (base::Error err = ReadEntries(tar, max_unpacked, facts)) {
    if (base::Error d = damaged(err)) return d;
    return base::Errorf("reading %q: %w", path, err);
  }
  // The rest of the unpacked stream, so that the gzip trailer is checked.
  char buf[32768];
  for (;;) {
    auto got = gz.Read(buf, sizeof buf);
    if (got.ok()) continue;
    if (base::Is(got.error(), base::ErrEOF)) break;
    base::Error err = NpmText(got.error(), max_unpacked);
    if (base::Error d = damaged(err)) return d;
    return base::Errorf("reading %q: %w", path, err);
  }
  // The rest of the raw file, so that the digests cover every byte.
  for (;;) {
    auto got = raw.Read(buf, sizeof buf);
    if (got.ok()) continue;
    if (base::Is(got.error(), base::ErrEOF)) break;
    return base::Errorf("reading %q: %w", path, got.error());
  }
  // Checked only after both drains, so a damaged file is reported as damaged before its missing
  // manifest is.
  if (!facts.HasManifest) {
    return errs::Usagef("%q has no package/package.json; give the .tgz that npm pack writes", path);
  }
  // The byte count of the raw file, which Push compares with the size of the file it reopens.
  facts.Size = raw.Count();
  facts.Shasum = base::Hex(raw.Sum("sha1"));
  facts.Integrity = "sha512-" + base::Base64(raw.Sum("sha512"));
  return facts;
}

}  // namespace tav::npm
