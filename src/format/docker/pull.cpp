// tav download docker: one image from the repository's registry into an OCI
// image layout, built in a hidden staging directory beside the destination
// and moved into place only when every blob is stored and verified.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "base/format.h"
#include "base/scope.h"
#include "base/strings.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/docker/docker.h"
#include "format/docker/manifest.h"
#include "format/docker/pull.h"
#include "format/transfer.h"
#include "httpx/errors.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/files.h"
#include "platform/lazylib.h"

namespace tav::docker {
namespace {

constexpr int64_t kMaxConfigBytes = 1 << 20;
constexpr std::size_t kChunk = 256 << 10;

// The body of a blob answer did not arrive whole: the only kind retried.
class bodyFailure : public base::ErrorNode {
 public:
  explicit bodyFailure(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }
  std::string_view TypeName() const override { return "*docker.bodyFailure"; }

 private:
  base::Error err_;
};

base::Error BodyFailure(base::Error err) { return base::Error(std::make_shared<bodyFailure>(std::move(err))); }

base::Error Errno(const char* op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Creates dir and its missing parents, 0750 before the umask.
base::Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  for (auto q = p; !q.empty(); q = q.parent_path()) {
    struct stat st;
    if (::lstat(q.c_str(), &st) == 0) break;
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0750) != 0 && errno != EEXIST) return Errno("mkdir", it->string(), errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Errorf("%s is not a directory", dir);
  return {};
}

std::string RandomHex() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 3; ++i) out += base::Sprintf("%08x", static_cast<unsigned>(rd()));
  return out.substr(0, 16);
}

// Writes a new file (0666 before the umask), synced.
base::Error WriteNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Errno("open", path, errno);
  ::tav::platform::File f(fd, path);
  if (base::Error err = f.Write(data)) return err;
  return f.Close();
}

bool IsDigest(const std::string& reference) { return ociutil::ParseDigest(reference).ok(); }

struct Fetched {
  std::string Body;
  std::string MediaType;
};

base::Result<Fetched> getManifest(const base::Context& ctx, ociutil::Client& client, const std::string& repo,
                                  const std::string& reference) {
  auto m = client.GetManifest(ctx, repo, reference, manifestMediaTypes());
  if (!m.ok()) return m.error();
  if (IsDigest(reference)) {
    std::string got = digestOf(reference, m->Body);
    if (got != reference) {
      return base::Errorf("the registry sent a manifest with the digest %s instead of %s; it was discarded", got,
                          reference);
    }
  }
  if (!m->Digest.empty()) {
    std::string got = digestOf(m->Digest.String(), m->Body);
    if (got != m->Digest.String()) {
      return base::Errorf("the registry sent a manifest with the digest %s but announced %s; it was discarded", got,
                          m->Digest.String());
    }
  }
  return Fetched{std::move(m->Body), std::move(m->MediaType)};
}

// Stores blobs under <root>/blobs/<algorithm>/<hex>, each digest once.
class blobGetter {
 public:
  blobGetter(ociutil::Client& client, std::string repo, std::string root, const download::Fetcher& fetcher)
      : client_(client),
        repo_(std::move(repo)),
        root_(std::move(root)),
        sleep_(fetcher.Sleep),
        attempts_(fetcher.Attempts > 0 ? fetcher.Attempts : 3) {}

  std::string path(const ociutil::Digest& d) const { return root_ + "/blobs/" + d.Algorithm() + "/" + d.Hex(); }

  base::Error writeBytes(const ociutil::Digest& d, std::string_view bytes) {
    std::string dir = root_ + "/blobs/" + d.Algorithm();
    if (base::Error err = MakeDirs(dir)) return err;
    if (base::Error err = WriteNewFile(path(d), bytes)) return err;
    stored_.insert(d.String());
    return {};
  }

  base::Error fetch(const base::Context& ctx, const descriptor& desc) {
    ociutil::Digest d(desc.Digest);
    if (stored_.count(d.String())) return {};
    base::Error last;
    for (int n = 1; n <= attempts_; ++n) {
      if (n >= 2) {
        if (base::Error err = wait(ctx, n - 1)) return err;
      }
      base::Error err = once(ctx, d, desc.Size);
      if (!err) {
        stored_.insert(d.String());
        total_ += desc.Size;
        return {};
      }
      last = err;
      if (ctx.Done() || !base::IsKind<bodyFailure>(err)) return err;
      if (!httpx::Transient(base::As<bodyFailure>(err)->Unwrap())) return err;
    }
    return base::Errorf(
        "%w (gave up after %d attempts; a blob restarts from the first byte because the registry cannot resume a "
        "download)",
        last, attempts_);
  }

  int64_t total() const { return total_; }

 private:
  // Before the n-th retry: 0.5 s, doubling, at most 4 s.
  base::Error wait(const base::Context& ctx, int made) {
    base::Duration d = std::chrono::milliseconds(500);
    for (int i = 1; i < made && d < std::chrono::seconds(4); ++i) d *= 2;
    if (d > std::chrono::seconds(4)) d = std::chrono::seconds(4);
    if (sleep_) {
      if (base::Error err = sleep_(ctx, d)) return err;
      return ctx.Err();
    }
    return ctx.Sleep(d);
  }

  base::Error once(const base::Context& ctx, const ociutil::Digest& d, int64_t size) {
    const std::string& ds = d.String();
    auto blob = client_.GetBlob(ctx, repo_, d);
    if (!blob.ok()) return base::Errorf("downloading %s: %w", ds, blob.error());
    auto close_body = base::ScopeExit([&] { blob->Body->Close(); });
    if (blob->Size >= 0 && blob->Size != size) {
      return base::Errorf("downloading %s: the registry announces %d bytes but the manifest says %d", ds, blob->Size,
                          size);
    }
    std::string dir = root_ + "/blobs/" + d.Algorithm();
    if (base::Error err = MakeDirs(dir)) return base::Errorf("writing %s: %w", ds, err);
    std::string part = path(d) + ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return base::Errorf("writing %s: %w", ds, Errno("open", part, errno));
    ::tav::platform::File file(fd, part);
    bool committed = false;
    auto remove_part = base::ScopeExit([&] {
      if (!committed) {
        file = ::tav::platform::File();
        (void)::tav::platform::Remove(part);
      }
    });

    ociutil::Hasher hash(d.Algorithm());
    int64_t got = 0;
    const int64_t limit = size + 1;
    std::string buf(kChunk, '\0');
    while (got < limit) {
      if (base::Error err = ctx.Err()) return err;
      std::size_t want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - got));
      auto n = blob->Body->Read(buf.data(), want);
      if (!n.ok()) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        return BodyFailure(base::Errorf("receiving %s: %w", ds, n.error()));
      }
      std::string_view chunk(buf.data(), *n);
      if (base::Error err = file.Write(chunk)) return base::Errorf("writing %s: %w", ds, err);
      hash.Write(chunk);
      got += static_cast<int64_t>(*n);
    }
    if (got > size) {
      return base::Errorf("downloading %s: the registry sent more than the %d bytes the manifest names", ds, size);
    }
    if (got < size) {
      return BodyFailure(base::Errorf("receiving %s: %w", ds,
                                      httpx::NewNetError(httpx::NetErrorKind::kUnexpectedEOF, "unexpected EOF")));
    }
    std::string hex = hash.HexSum();
    if (hex != d.Hex()) {
      return base::Error(std::make_shared<download::DigestError>(ds, d.Algorithm(), d.Hex(), hex));
    }
    if (base::Error err = file.Close()) return base::Errorf("writing %s: %w", ds, err);
    if (base::Error err = ::tav::platform::Rename(part, path(d))) return base::Errorf("writing %s: %w", ds, err);
    committed = true;
    return {};
  }

  ociutil::Client& client_;
  std::string repo_;
  std::string root_;
  download::SleepFunc sleep_;
  int attempts_;
  std::set<std::string> stored_;
  int64_t total_ = 0;
};

base::Error checkConfigPlatform(const std::string& path, const platform& wanted) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  char buf[64 << 10];
  bool too_large = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxConfigBytes) {
      too_large = true;
      break;
    }
  }
  ::close(fd);
  if (too_large) return {};
  auto v = json::Parse(data);
  if (!v.ok() || v->kind() != json::Kind::kObject) return {};
  json::Object o(*v);
  platform got;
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
                             const std::string& digest, int64_t size, const std::string& media_type,
                             const std::optional<platformInfo>& chosen) {
  if (base::Error err = WriteNewFile(root + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}\n")) return err;
  std::string out;
  json::Writer w(out, {.Indent = true});
  w.BeginObject();
  w.Key("schemaVersion"), w.Int(2);
  w.Key("mediaType"), w.String(kOCIIndex);
  w.Key("manifests");
  w.BeginArray();
  w.BeginObject();
  w.Key("mediaType"), w.String(media_type);
  w.Key("digest"), w.String(digest);
  w.Key("size"), w.Int(size);
  if (chosen) {
    w.Key("platform");
    w.BeginObject();
    w.Key("architecture"), w.String(chosen->Architecture);
    w.Key("os"), w.String(chosen->OS);
    if (!chosen->Variant.empty()) w.Key("variant"), w.String(chosen->Variant);
    w.EndObject();
  }
  if (!IsDigest(reference)) {
    w.Key("annotations");
    w.BeginObject();
    w.Key("io.containerd.image.name"), w.String(image + ":" + reference);
    w.Key("org.opencontainers.image.ref.name"), w.String(reference);
    w.EndObject();
  }
  w.EndObject();
  w.EndArray();
  w.EndObject();
  if (w.Err()) return w.Err();
  out += "\n";
  return WriteNewFile(root + "/index.json", out);
}

// The staging directory "<dir>/.<layout>.tav-stage-<random>", 0755.
base::Result<std::string> makeStaging(const std::string& dir, const std::string& layout) {
  bool made_dir = false;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string path = dir + "/." + layout + ".tav-stage-" + RandomHex();
    if (::mkdir(path.c_str(), 0700) == 0) {
      if (::chmod(path.c_str(), 0755) != 0) {
        int e = errno;
        (void)::tav::platform::RemoveAll(path);
        return Errno("chmod", path, e);
      }
      return path;
    }
    int e = errno;
    if (e == EEXIST) continue;
    if (e == ENOENT && !made_dir) {
      made_dir = true;
      if (base::Error err = MakeDirs(dir)) return base::Errorf("creating the destination directory: %w", err);
      continue;
    }
    return base::Errorf("creating a staging directory in %s: %w", dir, Errno("mkdir", path, e));
  }
  return base::Errorf("creating a staging directory in %s: no free name", dir);
}

}  // namespace

base::Error replaceDir(const std::string& staging, const std::string& dest) {
  std::string old;
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0) {
    old = staging + ".old";
    if (base::Error err = ::tav::platform::Rename(dest, old)) return base::Errorf("replacing %s: %w", dest, err);
  }
  if (base::Error err = ::tav::platform::Rename(staging, dest)) {
    if (!old.empty()) (void)::tav::platform::Rename(old, dest);
    return base::Errorf("moving the image into place: %w", err);
  }
  if (!old.empty()) (void)::tav::platform::RemoveAll(old);
  std::string parent = std::filesystem::path(dest).parent_path().string();
  (void)::tav::platform::SyncDir(parent.empty() ? "." : parent);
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

  platform wanted = hostPlatform();
  std::string platform_option;
  if (auto it = req.Options.find("platform"); it != req.Options.end()) platform_option = it->second;
  if (!platform_option.empty()) {
    auto p = parsePlatform(platform_option);
    if (!p.ok()) return p.error();
    wanted = *p;
  }

  std::string dir = req.Dir.empty() ? "." : req.Dir;
  std::string dest = (std::filesystem::path(dir) / layoutName(image, reference)).string();
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0 && !req.Overwrite) {
    return errs::Usagef("%s already exists; pass --force to replace it", dest);
  }
  const auto& fetcher = req.Target.Fetcher;
  if (!fetcher || !fetcher->HTTP) return base::Errorf("docker download has no HTTP client (internal error)");
  if (base::Error err = ::tav::platform::LoadCrypto()) return base::Errorf("cannot verify downloads: %w", err);

  auto rc = registryClient(req.Target.RepoURL, fetcher->HTTP, fetcher->Credential.User, fetcher->Credential.Secret,
                           req.Target.Register);
  if (!rc.ok()) return rc.error();
  ociutil::Client& client = *rc->Client;
  std::string repo = rc->Path.empty() ? image : rc->Path + "/" + image;

  if (base::Error err = client.Ping(ctx)) return base::Errorf("connecting to the registry: %w", err);
  auto top = getManifest(ctx, client, repo, reference);
  if (!top.ok()) return base::Errorf("reading %s:%s: %w", image, reference, top.error());
  auto parsed = parseManifest(top->Body, top->MediaType);
  if (!parsed.ok()) return base::Errorf("%s:%s: %w", image, reference, parsed.error());

  std::string body = std::move(top->Body);
  bool from_index = parsed->Kind == manifestKind::kIndex;
  std::optional<descriptor> chosen;
  if (from_index) {
    auto entry = selectPlatform(parsed->Children, wanted);
    if (!entry.ok()) return entry.error();
    chosen = *entry;
    auto child = getManifest(ctx, client, repo, entry->Digest);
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

  std::string basis = chosen ? chosen->Digest : (IsDigest(reference) ? reference : "sha256:");
  ociutil::Digest digest(digestOf(basis, body));

  auto staging = makeStaging(dir, layoutName(image, reference));
  if (!staging.ok()) return staging.error();
  bool placed = false;
  auto cleanup = base::ScopeExit([&] {
    if (!placed) (void)::tav::platform::RemoveAll(*staging);
  });

  blobGetter blobs(client, repo, *staging, *fetcher);
  if (base::Error err = blobs.writeBytes(digest, body)) return base::Errorf("writing the manifest: %w", err);
  if (base::Error err = blobs.fetch(ctx, parsed->Config)) return err;
  if (!platform_option.empty() && !from_index) {
    if (base::Error err = checkConfigPlatform(blobs.path(ociutil::Digest(parsed->Config.Digest)), wanted)) return err;
  }
  for (const auto& layer : parsed->Layers) {
    if (base::Error err = blobs.fetch(ctx, layer)) return err;
  }
  std::optional<platformInfo> chosen_platform;
  if (chosen) chosen_platform = chosen->Platform;
  if (base::Error err = writeLayoutFiles(*staging, image, reference, digest.String(), static_cast<int64_t>(body.size()),
                                         parsed->MediaType, chosen_platform)) {
    return err;
  }
  if (base::Error err = replaceDir(*staging, dest)) return err;
  placed = true;

  format::Downloaded d;
  d.Name = image;
  d.Version = reference;
  d.File.Path = dest;
  d.File.Size = static_cast<int64_t>(body.size()) + blobs.total();
  d.File.Verified = {digest.Algorithm()};
  d.File.SHA256 = digest.Algorithm() == "sha256" ? digest.Hex() : "";
  format::DownloadResult res;
  res.Files.push_back(std::move(d));
  return res;
}

}  // namespace tav::docker
