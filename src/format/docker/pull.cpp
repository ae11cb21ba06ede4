// tav download docker: one image from the repository's registry into an OCI
// image layout, built in a hidden staging directory beside the destination
// and moved into place only when every blob is stored and verified.
#include <cerrno>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/scope.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/docker/docker.h"
#include "format/docker/manifest.h"
#include "format/docker/pull.h"
#include "format/pushkit/options.h"
#include "format/transfer.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/files.h"
#include "platform/lazylib.h"
#include "platform/patherror.h"
#include "platform/readfile.h"

namespace tav::docker {
namespace {

// Cap of 1 MiB (1 << 20 = 1048576 bytes) passed to ReadWholeFile when the config is read back for
// its platform.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// A reference that ParseDigest accepts is a digest, and anything else is a tag; this decides
// whether the manifest is verified, which algorithm names it, and whether it gets name
// annotations.
bool IsDigest(const std::string& reference) { return ociutil::ParseDigest(reference).ok(); }

// Writes a new file of the layout (0666 before the umask), synced.
base::Error WriteLayoutFile(const std::string& path, std::string_view data) {
  return platform::WriteNewFile(path, data, 0666, platform::NewMode::kUmask);
}

// The raw manifest body and the media type the registry served, which are the two inputs of
// parseManifest.
struct Fetched {
  std::string Body;
  std::string MediaType;
};

// Asks for any of the four handled types, then checks the body up to twice: against the requested
// digest when the reference is one, and against the digest the registry announced, if any, each
// hashed in that digest's algorithm. Any mismatch discards the body, so an index's child fetched
// by digest is always tied to its entry.
base::Result<Fetched> getManifest(const base::Context& ctx, ociutil::Client& client, const std::string& repo,
                                  const std::string& reference) {
  auto m = client.GetManifest(ctx, repo, reference, manifestMediaTypes());
  if (!m.ok()) return m.error();
  if (IsDigest(reference)) {
    platform::Digest got = ociutil::DigestAs(platform::Digest(reference), m->Body);
    if (got.String() != reference) {
      return base::Errorf("the registry sent a manifest with the digest %s instead of %s; it was discarded", got,
                          reference);
    }
  }
  if (!m->Digest.empty()) {
    platform::Digest got = ociutil::DigestAs(m->Digest, m->Body);
    if (got != m->Digest) {
      return base::Errorf("the registry sent a manifest with the digest %s but announced %s; it was discarded", got,
                          m->Digest);
    }
  }
  return Fetched{std::move(m->Body), std::move(m->MediaType)};
}

// Stores blobs under <root>/blobs/<algorithm>/<hex>, each digest once.
// Every blob goes through the download fetcher, with the registry's answer
// as its opener: streamed into a part file beside its place, hashed in the
// digest's algorithm, checked, synced and renamed; a body that breaks off
// is fetched again from its first byte.
class blobGetter {
 public:
  blobGetter(ociutil::Client& client, std::string repo, std::string root, download::Fetcher& fetcher)
      : client_(client), repo_(std::move(repo)), root_(std::move(root)), fetcher_(fetcher) {}

  std::string path(const platform::Digest& d) const { return dir(d) + "/" + d.Hex(); }

  // The manifest is already in memory, so it is written directly; recording it in stored_ skips
  // any later fetch of the same digest. It is not added to total_, because Download counts the
  // body itself.
  base::Error writeBytes(const platform::Digest& d, std::string_view bytes) {
    if (base::Error err = platform::MakeDirs(dir(d), 0750)) return err;
    if (base::Error err = WriteLayoutFile(path(d), bytes)) return err;
    stored_.insert(d);
    return {};
  }

  // A digest already stored (a repeated layer, or a layer equal to the config) is neither fetched
  // nor counted again. The directory is made first because the fetcher writes its part file beside
  // the destination, and Checksums {d} makes it verify against the manifest's digest.
  base::Error fetch(const base::Context& ctx, const descriptor& desc) {
    const platform::Digest& d = desc.Digest;
    if (stored_.count(d)) return {};
    if (base::Error err = platform::MakeDirs(dir(d), 0750)) return base::Errorf("writing %s: %w", d.String(), err);
    auto got = fetcher_.Fetch(ctx, {.URL = client_.Endpoint("/v2/" + repo_ + "/blobs/" + d.String()).String(),
                                    .Dest = path(d),
                                    .Checksums = {d},
                                    .Open = opener(d, desc.Size),
                                    .Name = d.String()});
    if (!got.ok()) return inOwnWords(got.error(), d, desc.Size);
    stored_.insert(d);
    total_ += desc.Size;
    return {};
  }

  // Sum of the manifest-declared sizes of the blobs fetched, each digest counted once.
  int64_t total() const { return total_; }

 private:
  // For example blobs/sha256 under the staging root.
  std::string dir(const platform::Digest& d) const { return root_ + "/blobs/" + d.Algorithm(); }

  // Each attempt asks the registry for the blob anew.
  download::OpenFunc opener(const platform::Digest& d, int64_t size) const {
    // client_ is captured by reference, so the registry client must outlive every attempt; repo, d
    // and size are captured by value. The declared size goes to BlobAnswer with each fresh
    // response.
    return [&client = client_, repo = repo_, d, size](const base::Context& ctx) -> base::Result<httpx::Response> {
      auto blob = client.GetBlob(ctx, repo, d);
      if (!blob.ok()) return base::Errorf("downloading %s: %w", d.String(), blob.error());
      auto answer = ociutil::BlobAnswer(std::move(*blob), size);
      if (!answer.ok()) return base::Errorf("downloading %s: %w", d.String(), answer.error());
      return answer;
    };
  }

  // Two endings of the fetcher, said as a registry's blob has them.
  static base::Error inOwnWords(const base::Error& err, const platform::Digest& d, int64_t size) {
    // A fetch that ran out of attempts is reported by its last error, with the attempt count and
    // why each attempt started over.
    if (auto gave_up = base::As<download::GaveUpError>(err)) {
      return base::Errorf(
          "%w (gave up after %d attempts; a blob restarts from the first byte because the registry cannot resume a "
          "download)",
          gave_up->Last, gave_up->Attempts);
    }
    // Errors that are neither of these two kinds are returned unchanged.
    if (base::As<download::TooLongError>(err)) {
      return base::Errorf("downloading %s: the registry sent more than the %d bytes the manifest names", d.String(),
                          size);
    }
    return err;
  }

  ociutil::Client& client_;
  std::string repo_;
  std::string root_;
  download::Fetcher& fetcher_;
  // Digests already written into this staging directory, which keeps each blob to one download.
  std::set<platform::Digest> stored_;
  int64_t total_ = 0;
};

// Only a config that reads, holds an os and an architecture and names
// another platform stops the pull; anything else passes without a word.
base::Error checkConfigPlatform(const std::string& path, const imagePlatform& wanted) {
  // Runs only when --platform was given and the top manifest is an image, since an index entry was
  // already matched by platform. equal normalises both sides, so a config saying x86_64 matches a
  // wanted amd64.
  auto data = platform::ReadWholeFile(path, kMaxConfigBytes);
  if (!data.ok() || !data->has_value()) return {};
  auto v = json::Parse(**data);
  if (!v.ok() || v->kind() != json::Kind::kObject) return {};
  json::Object o(*v);
  imagePlatform got;
  o.Get("os", got.OS);
  o.Get("architecture", got.Arch);
  o.Get("variant", got.Variant);
  if (got.OS.empty() || got.Arch.empty()) return {};
  if (!got.equal(wanted)) {
    return errs::Usagef("the image is built for %s, not for %s; nothing was stored", got.String(), wanted.String());
  }
  return {};
}

base::Error writeLayoutFiles(const std::string& root, const std::string& image, const std::string& reference,
                             const platform::Digest& digest, int64_t size, const std::string& media_type,
                             const std::optional<platformInfo>& chosen) {
  // The oci-layout marker that declares version 1.0.0 of the layout.
  if (base::Error err = WriteLayoutFile(root + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}\n")) return err;
  std::string out;
  json::Writer w(out, {.Indent = true});
  w.BeginObject();
  w.Key("schemaVersion"), w.Int(2);
  w.Key("mediaType"), w.String(kOCIIndex);
  w.Key("manifests");
  w.BeginArray();
  // index.json holds one entry: the stored manifest's digest, size and media type, plus the index
  // entry's platform when there was an index.
  descriptor entry{.MediaType = media_type, .Digest = digest, .Size = size, .Platform = chosen};
  // A tag reference gets both name annotations: image team/app with tag 1.0 yields "team/app:1.0"
  // and "1.0". A digest reference gets none.
  if (!IsDigest(reference)) {
    entry.Annotations = {{std::string(kImageNameAnnotation), image + ":" + reference},
                         {std::string(kRefNameAnnotation), reference}};
  }
  writeDescriptor(w, entry);
  w.EndArray();
  w.EndObject();
  // A writer failure returns before index.json exists, so the staging directory is left unfinished
  // and removed.
  if (w.Err()) return w.Err();
  out += "\n";
  return WriteLayoutFile(root + "/index.json", out);
}

// The staging directory "<dir>/.<layout>.tav-stage-<random>", 0755. dir is
// made (with its parents) only when it is missing; anything else in the way
// (a file, no permission) is the staging directory's failure.
base::Result<std::string> makeStaging(const std::string& dir, const std::string& layout) {
  // For layout team_app-1.0 the prefix is ".team_app-1.0.tav-stage-": hidden by the dot, and in
  // the destination's own directory so the final rename stays within one filesystem.
  const std::string prefix = "." + layout + ".tav-stage-";
  auto staging = platform::MakeTempDirIn(dir, prefix, 0755);
  // Only a missing directory (ENOENT) leads to creating it and trying once more; any other failure
  // is reported as it is.
  if (!staging.ok() && platform::ErrnoOf(staging.error()) == ENOENT) {
    if (base::Error err = platform::MakeDirs(dir, 0750)) {
      return base::Errorf("creating the destination directory: %w", err);
    }
    staging = platform::MakeTempDirIn(dir, prefix, 0755);
  }
  if (!staging.ok()) return base::Errorf("creating a staging directory in %s: %w", dir, staging.error());
  return staging;
}

}  // namespace

// Moves an existing destination aside to <staging>.old, renames staging into its place, and puts
// the old one back if that rename fails. Failures to restore, to remove the old copy, or to sync
// the parent are ignored, because the outcome is already decided by then.
base::Error replaceDir(const std::string& staging, const std::string& dest) {
  std::string old;
  if (platform::Exists(dest)) {
    old = staging + ".old";
    if (base::Error err = platform::Rename(dest, old)) return base::Errorf("replacing %s: %w", dest, err);
  }
  if (base::Error err = platform::Rename(staging, dest)) {
    if (!old.empty()) (void)platform::Rename(old, dest);
    return base::Errorf("moving the image into place: %w", err);
  }
  if (!old.empty()) (void)platform::RemoveAll(old);
  (void)platform::SyncDir(base::DirName(dest));
  return {};
}

format::DownloadSpec Format::DownloadSpec() const {
  return {"<image>[:<tag>|@<digest>]",
          "Download a Docker image into an OCI image layout directory, <image>-<tag>\n"
          "under --dir (for example team_app-1.0), without a Docker daemon. The image is\n"
          "read from the repository: GET /v2/, the token exchange, the manifest, then the\n"
          "config and every layer. Every blob is checked against the digest of the manifest\n"
          "before it is stored.\n\n"
          "The tag comes from the name (team/app:1.0) or from --version; without either it is\n"
          "latest. A digest (team/app@sha256:...) pins the manifest. When the tag is a\n"
          "multi-platform image the platform of this machine is chosen by tav (the registry\n"
          "does not do it); --platform picks another one, and the layout holds only that\n"
          "platform. Read the layout with skopeo, crane or 'tav push docker'."};
}

std::vector<format::DownloadOption> Format::DownloadOptions() const {
  return {{"platform",
           "Platform to pull from a multi-platform image, os/arch[/variant] (default: the platform of this machine)",
           "", false}};
}

base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  auto split = splitImageRef(req.Name, req.Version);
  if (!split.ok()) return split.error();
  const auto& [image, reference] = *split;

  // The default is the host platform; a --platform that does not parse stops with its usage error
  // before any network use.
  imagePlatform wanted = hostPlatform();
  std::string platform_option = pushkit::StringOption(req.Options, "platform");
  if (!platform_option.empty()) {
    auto p = parsePlatform(platform_option);
    if (!p.ok()) return p.error();
    wanted = *p;
  }

  std::string dir = req.Dir.empty() ? "." : req.Dir;
  std::string dest = base::JoinPath(dir, layoutName(image, reference));
  // The existing-destination check comes before any request, so a refused overwrite costs no
  // download.
  if (base::Error err = download::RefuseExisting(dest, req.Overwrite)) return err;
  const auto& fetcher = req.Target.Fetcher;
  if (!fetcher || !fetcher->HTTP) return base::Errorf("docker download has no HTTP client (internal error)");
  // Hashing for the digest checks needs the crypto library, so its absence stops the download up
  // front.
  if (base::Error err = platform::LoadCrypto()) return base::Errorf("cannot verify downloads: %w", err);

  auto registry = ociutil::OpenRepository(fetcher->RepoURL, fetcher->HTTP,
                                          {.Credential = fetcher->Credential, .Register = req.Target.Register});
  if (!registry.ok()) return registry.error();
  ociutil::Client& client = *registry->Client;
  std::string repo = registry->Name(image);

  if (base::Error err = client.Ping(ctx)) return base::Errorf("connecting to the registry: %w", err);
  auto top = getManifest(ctx, client, repo, reference);
  if (!top.ok()) return base::Errorf("reading %s:%s: %w", image, reference, top.error());
  auto parsed = parseManifest(top->Body, top->MediaType);
  if (!parsed.ok()) return base::Errorf("%s:%s: %w", image, reference, parsed.error());

  std::string body = std::move(top->Body);
  bool from_index = parsed->Kind == manifestKind::kIndex;
  std::optional<descriptor> chosen;
  // For an index, the entry is chosen locally and its manifest is fetched by digest, which makes
  // getManifest check it against the entry; an index found inside is refused instead of followed.
  if (from_index) {
    auto entry = selectPlatform(parsed->Children, wanted);
    if (!entry.ok()) return entry.error();
    chosen = *entry;
    auto child = getManifest(ctx, client, repo, entry->Digest.String());
    if (!child.ok()) {
      return base::Errorf("reading the %s manifest %s: %w", wanted.String(), entry->Digest, child.error());
    }
    auto cp = parseManifest(child->Body, child->MediaType);
    if (!cp.ok()) return base::Errorf("manifest %s: %w", entry->Digest, cp.error());
    if (cp->Kind == manifestKind::kIndex) {
      return base::Errorf("manifest %s is an index inside an index, which tav does not follow", entry->Digest);
    }
    parsed = std::move(cp);
    body = std::move(child->Body);
  }

  // The stored manifest's digest: the chosen entry's digest for an index, the reference for a
  // digest pin, otherwise the body hashed as sha256 (the "sha256:" basis supplies only the
  // algorithm).
  platform::Digest basis = chosen ? chosen->Digest : platform::Digest(IsDigest(reference) ? reference : "sha256:");
  platform::Digest digest = ociutil::DigestAs(basis, body);

  auto staging = makeStaging(dir, layoutName(image, reference));
  if (!staging.ok()) return staging.error();
  bool placed = false;
  // Every return before placed is set removes the staging directory, so a failed pull leaves
  // nothing behind.
  auto cleanup = base::ScopeExit([&] {
    if (!placed) (void)platform::RemoveAll(*staging);
  });

  blobGetter blobs(client, repo, *staging, *fetcher);
  if (base::Error err = blobs.writeBytes(digest, body)) return base::Errorf("writing the manifest: %w", err);
  // The config is fetched before any layer, so a platform mismatch stops the pull before the
  // layers are downloaded.
  if (base::Error err = blobs.fetch(ctx, parsed->Config)) return err;
  if (!platform_option.empty() && !from_index) {
    if (base::Error err = checkConfigPlatform(blobs.path(parsed->Config.Digest), wanted)) return err;
  }
  for (const auto& layer : parsed->Layers) {
    if (base::Error err = blobs.fetch(ctx, layer)) return err;
  }
  // A platform is recorded only when it came from an index entry.
  std::optional<platformInfo> chosen_platform;
  if (chosen) chosen_platform = chosen->Platform;
  if (base::Error err = writeLayoutFiles(*staging, image, reference, digest, static_cast<int64_t>(body.size()),
                                         parsed->MediaType, chosen_platform)) {
    return err;
  }
  // placed is set only after a successful move; a failed move still has the staging directory
  // removed on exit.
  if (base::Error err = replaceDir(*staging, dest)) return err;
  placed = true;

  format::Downloaded d;
  d.Name = image;
  d.Version = reference;
  d.File.Path = dest;
  // Manifest bytes plus the declared sizes of the fetched blobs; oci-layout and index.json are not
  // counted.
  d.File.Size = static_cast<int64_t>(body.size()) + blobs.total();
  d.File.Verified = {digest.Algorithm()};
  // SHA256 is filled only when the manifest digest uses sha256.
  d.File.SHA256 = digest.Algorithm() == "sha256" ? digest.Hex() : "";
  format::DownloadResult res;
  res.Files.push_back(std::move(d));
  return res;
}

}  // namespace tav::docker
