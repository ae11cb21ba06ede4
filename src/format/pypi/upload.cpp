// tav push pypi: one multipart POST per distribution, the form twine sends,
// its text fields taken from the distribution's own metadata.
#include <vector>

#include "archive/archive.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "format/pushkit/pushkit.h"
#include "format/pypi/pypi.h"
#include "format/transfer.h"
#include "platform/hash.h"
#include "platform/openfile.h"

namespace tav::pypi {
namespace {

// The archive reader's reason. For an archive it cannot read that is why
// alone: the message around it names the file and says it is unreadable.
std::string Cause(const base::Error& err) {
  // A CorruptError gives only its Why(), so messages that already say the archive is unreadable do
  // not say it twice; any other error gives its full message.
  if (auto corrupt = base::As<archive::CorruptError>(err)) return corrupt->Why();
  return err.Message();
}

// name is "<dir>/<leaf>" with exactly one slash and a non-empty dir that
// ends in dir_suffix with something before it.
bool OneDirDeep(std::string_view name, std::string_view dir_suffix, std::string_view leaf) {
  // The first slash splits name, so "x/demo.dist-info/METADATA" fails because what follows that
  // slash is not leaf.
  std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.substr(slash + 1) != leaf) return false;
  std::string_view dir = name.substr(0, slash);
  // dir must be longer than the suffix, so ".dist-info/METADATA" is refused; with an empty suffix,
  // any non-empty dir passes.
  return dir.size() > dir_suffix.size() && base::HasSuffix(dir, dir_suffix);
}

bool IsWheelMetadata(std::string_view name) { return OneDirDeep(name, ".dist-info", "METADATA"); }
bool IsPkgInfo(std::string_view name) { return OneDirDeep(name, "", "PKG-INFO"); }

// A usage error, which the tests see as exit code 2.
base::Error TooLarge(const std::string& path) {
  return errs::Usagef("the metadata in %q is larger than %d bytes; tav does not hold more in memory", path,
                      kMaxMetadata);
}

// Reads the member with the cap (one byte more tells "larger than").
base::Result<std::string> ReadBounded(const archive::OpenFunc& open, const std::string& member,
                                      const std::string& path) {
  // Failures to open and failures to read get separate messages; only a breach of the cap becomes
  // TooLarge, so an oversized member reads the same whether its declared size or the read itself
  // catches it.
  auto r = open();
  if (!r.ok()) return errs::Usagef("cannot read %s in %q: %s", member, path, Cause(r.error()));
  auto data = archive::ReadCapped(**r, member, kMaxMetadata);
  if (!data.ok()) {
    if (base::Is(data.error(), archive::ErrTooLarge)) return TooLarge(path);
    return errs::Usagef("cannot read the metadata of %q: %s", path, Cause(data.error()));
  }
  return *data;
}

base::Result<std::string> ZipEntry(const base::Context& ctx, const std::string& path, bool wheel,
                                   const std::string& label) {
  // found counts the matching members; data keeps what was read from the one match, and that may
  // itself be an error.
  int found = 0;
  base::Result<std::string> data = std::string();
  base::Error walked = archive::Walk(ctx, path, archive::Kind::kZip,
                                     [&](const archive::Entry& e, const archive::OpenFunc& open) -> base::Error {
                                       if (e.Type == archive::Type::kDirectory) return {};
                                       if (!(wheel ? IsWheelMetadata(e.Name) : IsPkgInfo(e.Name))) return {};
                                       // A second match stops the walk; the duplicate message
                                       // below is checked before the walk's result, so it takes
                                       // priority.
                                       if (++found > 1) return archive::ErrStop;
                                       // The declared size is checked first, so an oversized
                                       // member is refused without being opened.
                                       if (e.Size > kMaxMetadata) {
                                         data = TooLarge(path);
                                       } else {
                                         data = ReadBounded(open, e.Name, path);
                                       }
                                       return {};
                                     });
  if (found > 1) return errs::Usagef("%q has more than one %s; a distribution has exactly one", path, label);
  if (walked) {
    // A cancelled context is returned as it is rather than being reported as a bad archive.
    if (base::Error c = ctx.Err()) return c;
    return errs::Usagef("%q is not a readable zip archive: %s", path, Cause(walked));
  }
  // data is returned only when exactly one member matched.
  if (found == 0) return errs::Usagef("%q has no %s, so it is not a valid distribution", path, label);
  return data;
}

base::Result<std::string> TarGzEntry(const base::Context& ctx, const std::string& path, const std::string& label) {
  {
    // The inner scope closes the file before Walk opens it again; this check makes a non-gzip file
    // fail with its own message rather than as an unreadable tar.
    auto f = platform::OpenRead(path);
    if (!f.ok()) return errs::Usagef("cannot open %q: %v", path, platform::ReasonOf(f.error()));
    if (archive::ReadGzipStart(*f) != archive::GzipStart::kGzip) {
      return errs::Usagef("%q is not a gzip archive: %v", path, base::Errorf("invalid header"));
    }
  }
  bool found = false;
  base::Result<std::string> data = std::string();
  base::Error walked = archive::Walk(
      ctx, path, archive::Kind::kTarGz, [&](const archive::Entry& e, const archive::OpenFunc& open) -> base::Error {
        // Only regular files count, so a directory or link named PKG-INFO is passed over.
        if (e.Type != archive::Type::kRegular) return {};
        std::string_view name = e.Name;
        // A leading "./" is dropped and the name cleaned, so "./demo-1.0/PKG-INFO" matches while
        // "demo-1.0/sub/PKG-INFO" does not.
        if (base::HasPrefix(name, "./")) name.remove_prefix(2);
        if (!IsPkgInfo(base::Clean(name))) return {};
        found = true;
        data = e.Size > kMaxMetadata ? base::Result<std::string>(TooLarge(path)) : ReadBounded(open, e.Name, path);
        // Unlike a zip, a tar stops at its first match, which wins; found is tested before walked,
        // so this stop is not taken for a failure.
        return archive::ErrStop;
      });
  if (found) return data;
  if (walked) {
    if (base::Error c = ctx.Err()) return c;
    return errs::Usagef("%q is not a readable tar archive: %s", path, Cause(walked));
  }
  return errs::Usagef("%q has no %s, so it is not a valid distribution", path, label);
}

base::Error Identity(const metadata& md, const std::string& path, std::string* name, std::string* version) {
  *name = md.get("Name");
  *version = md.get("Version");
  std::string base = base::BaseName(path);
  const char* msg = "the metadata of %q has no %s; it is not a valid distribution";
  // A missing Name and a missing Version give one combined message; when only the Version is
  // missing, the message names the declared Name.
  if (name->empty() && version->empty()) return errs::Usagef(msg, base, "Name and no Version");
  if (name->empty()) return errs::Usagef(msg, base, "Name");
  if (version->empty()) return errs::Usagef(msg, base, base::Sprintf("Version (it declares %q)", *name));
  return {};
}

base::Result<std::string> SHA256File(const base::Context& ctx, const std::string& path) {
  // OpenRegular's error is passed through unchanged.
  auto opened = pushkit::OpenRegular(path);
  if (!opened.ok()) return opened.error();
  auto whole = platform::HashStream(ctx, *opened->File, "sha256");
  if (!whole.ok()) return base::Errorf("reading %q: %w", path, whole.error());
  return whole->Digest.Hex();
}

}  // namespace

base::Result<metadata> readMetadata(const base::Context& ctx, const std::string& path) {
  // The suffix is matched without case, so "Pkg-1.0-py3-none-any.WHL" reads as a wheel; ".tgz" and
  // any other suffix is refused before the file is opened.
  std::string lower = base::ToLower(path);
  base::Result<std::string> text = std::string();
  if (base::HasSuffix(lower, ".whl")) {
    text = ZipEntry(ctx, path, true, "<name>.dist-info/METADATA");
  } else if (base::HasSuffix(lower, ".tar.gz")) {
    text = TarGzEntry(ctx, path, "<name>-<version>/PKG-INFO");
  } else if (base::HasSuffix(lower, ".zip")) {
    text = ZipEntry(ctx, path, false, "<name>-<version>/PKG-INFO");
  } else {
    return errs::Usagef(
        "%q is not a wheel (.whl) or a source distribution (.tar.gz, .zip); the repository accepts nothing else", path);
  }
  if (!text.ok()) return text.error();
  return parseMetadata(*text);
}

// Splits on commas, trims each piece, drops empty ones and joins the rest with ", ": " , a,, b ,"
// gives "a, b", while "a b c", which has no comma, stays whole.
std::string joinKeywords(std::string_view text) {
  std::vector<std::string> kept;
  for (const std::string& piece : base::Split(text, ",")) {
    std::string t(base::TrimSpace(piece));
    if (!t.empty()) kept.push_back(std::move(t));
  }
  return base::Join(kept, ", ");
}

// Works on the lower-cased name. With more than four hyphen pieces the third from the end is the
// tag, so "demo-1.0-1-cp312-cp312-manylinux_x86_64" (6 pieces) gives "cp312" and
// "demo-1.0-py3-none-any" (5 pieces) gives "py3"; fewer pieces fall back to "py3".
std::string wheelPythonTag(std::string_view file_name) {
  std::string lower = base::ToLower(file_name);
  std::string_view stem = base::TrimSuffix(lower, ".whl");
  std::vector<std::string> pieces = base::Split(stem, "-");
  if (pieces.size() > 4) return pieces[pieces.size() - 3];
  return "py3";
}

std::vector<pushkit::FormField> formFields(const metadata& md, const std::string& file_name,
                                           const std::string& sha256_hex) {
  std::vector<pushkit::FormField> out;
  // one adds a field only for a non-empty value; each adds one field per value of the key, in
  // metadata order, and possibly none.
  auto one = [&](const char* name, std::string value) {
    if (!value.empty()) out.push_back({name, std::move(value)});
  };
  auto each = [&](const char* name, const char* key) {
    for (std::string& v : md.all(key)) out.push_back({name, std::move(v)});
  };
  // The order of these calls is the order of the parts in the form.
  one("metadata_version", md.get("Metadata-Version"));
  one("name", md.get("Name"));
  one("version", md.get("Version"));
  one("summary", md.get("Summary"));
  one("home_page", md.get("Home-page"));
  one("download_url", md.get("Download-URL"));
  one("author", md.get("Author"));
  one("author_email", md.get("Author-email"));
  one("maintainer", md.get("Maintainer"));
  one("maintainer_email", md.get("Maintainer-email"));
  one("license", md.get("License"));
  one("description", md.description);
  one("description_content_type", md.get("Description-Content-Type"));
  one("keywords", joinKeywords(md.get("Keywords")));
  one("requires_python", md.get("Requires-Python"));
  each("platform", "Platform");
  each("supported_platform", "Supported-Platform");
  each("classifiers", "Classifier");
  each("project_urls", "Project-URL");
  each("requires_dist", "Requires-Dist");
  each("provides_dist", "Provides-Dist");
  each("obsoletes_dist", "Obsoletes-Dist");
  each("requires_external", "Requires-External");
  each("provides_extra", "Provides-Extra");
  each("provides", "Provides");
  each("requires", "Requires");
  each("obsoletes", "Obsoletes");
  // The base name's suffix, in any case, chooses between the wheel values and the sdist values.
  bool wheel = base::HasSuffix(base::ToLower(base::BaseName(file_name)), ".whl");
  one("pyversion", wheel ? wheelPythonTag(base::BaseName(file_name)) : "source");
  one("filetype", wheel ? "bdist_wheel" : "sdist");
  one("sha256_digest", sha256_hex);
  one(":action", "file_upload");
  one("protocol_version", "1");
  return out;
}

base::Result<format::PushResult> Format::Push(const base::Context& ctx, const format::PushRequest& req) const {
  // Metadata, name, version and digest are all checked before the form is built, so a refused
  // distribution sends nothing.
  auto md = readMetadata(ctx, req.Path);
  if (!md.ok()) return md.error();
  std::string name, version;
  if (base::Error err = Identity(*md, req.Path, &name, &version)) return err;
  auto digest = SHA256File(ctx, req.Path);
  if (!digest.ok()) return digest.error();
  // The frame's Prefix and Suffix hold the multipart text on either side of the file part
  // "content"; the Upload names the file by path, not by its bytes.
  auto f = pushkit::NewFormFrame(
      formFields(*md, req.Path, *digest),
      {.Field = "content", .FileName = base::BaseName(req.Path), .ContentType = "application/octet-stream"});
  if (!f.ok()) return f.error();
  pushkit::Upload up;
  up.Target = req.Target;
  up.Method = "POST";
  up.Path = "/";
  up.File = req.Path;
  up.Headers = {{"Content-Type", f->ContentType}};
  up.Prefix = std::move(f->Prefix);
  up.Suffix = std::move(f->Suffix);
  auto sent = pushkit::Send(ctx, std::move(up));
  if (!sent.ok()) return sent.error();
  format::PushResult result;
  // The artifact reports the name and version from the metadata, with the path as given.
  result.Artifacts.push_back({name, version, req.Path});
  return result;
}

}  // namespace tav::pypi
