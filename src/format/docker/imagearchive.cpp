#include "format/docker/imagearchive.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include "archive/gzip.h"
#include "archive/tarheader.h"
#include "archive/tarindex.h"
#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/patherror.h"
#include "platform/readat.h"

namespace tav::docker {
namespace {

constexpr std::size_t kCopyChunk = 256 << 10;
constexpr std::string_view kLegacyLayer = "application/vnd.docker.image.rootfs.diff.tar.gzip";
constexpr std::string_view kLegacyConfig = "application/vnd.docker.container.image.v1+json";

// A stretch [off, off+size) of another reader, read as a whole of its own.
class sectionAt : public platform::ReaderAt {
 public:
  sectionAt(std::shared_ptr<const platform::ReaderAt> base, int64_t off, int64_t size)
      : base_(std::move(base)), off_(off), size_(size) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override {
    if (off < 0) return base::Errorf("read at negative offset %d", off);
    if (off >= size_) return base::ErrEOF;
    if (static_cast<int64_t>(n) > size_ - off) n = static_cast<std::size_t>(size_ - off);
    return base_->ReadAt(buf, n, off_ + off);
  }

 private:
  std::shared_ptr<const platform::ReaderAt> base_;
  int64_t off_, size_;
};

std::string TempDir(const archiveOptions& o) {
  if (!o.TempDir.empty()) return o.TempDir;
  return platform::TempDir();
}

std::string CapText(int64_t cap) {
  if (cap % (int64_t{1} << 30) == 0) return base::Sprintf("%d GiB", cap >> 30);
  return base::Sprintf("%d bytes", cap);
}

// Decompresses src (concatenated gzip members as one stream) into the
// temporary file out; more than cap bytes fails. A tar is known by its first
// header: when the first block is no header, or the end of an empty
// archive, nothing more is inflated, and the tar index then reads in those
// blocks alone why the input is no image archive.
base::Error Gunzip(const base::Context& ctx, const platform::ReaderAt& src, int64_t src_size, platform::File& out,
                   int64_t cap) {
  platform::StreamAt raw(src, src_size);
  archive::GzipReader gz(raw, cap, kCopyChunk);
  std::string buf(kCopyChunk, '\0');
  std::string head;  // the first two blocks, until the first header is judged
  bool judged = false;
  while (true) {
    if (base::Error err = ctx.Err()) return err;
    auto n = gz.Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) return {};
      auto fault = base::As<archive::GzipError>(n.error());
      if (fault && fault->kind() == archive::GzipError::Kind::kTooLarge) {
        return base::Errorf("the decompressed archive is larger than %s", CapText(cap));
      }
      return n.error();
    }
    if (base::Error err = out.Write(std::string_view(buf.data(), *n))) return err;
    if (judged) continue;
    head.append(buf.data(), std::min(*n, static_cast<std::size_t>(2 * archive::kTarBlock) - head.size()));
    if (head.size() < static_cast<std::size_t>(archive::kTarBlock)) continue;
    std::string_view first(head.data(), archive::kTarBlock);
    archive::TarHeader h;
    if (archive::TarZeroBlock(first)) {
      // The end of the archive, or no tar: the next block tells.
      if (head.size() == static_cast<std::size_t>(2 * archive::kTarBlock)) return {};
      continue;
    }
    if (archive::ParseTarHeader(first, h) != archive::TarHeaderFault::kNone) return {};
    judged = true;
  }
}

// Compresses all size bytes of src into out at the default level.
base::Error Gzip(const base::Context& ctx, const platform::ReaderAt& src, int64_t size, platform::File& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Errorf("gzip: cannot start the compressor");
  }
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::string in(kCopyChunk, '\0'), buf(kCopyChunk, '\0');
  int64_t off = 0;
  while (true) {
    if (base::Error err = ctx.Err()) return err;
    int flush = Z_NO_FLUSH;
    if (z.avail_in == 0) {
      if (off < size) {
        auto n = src.ReadAt(in.data(), static_cast<std::size_t>(std::min<int64_t>(in.size(), size - off)), off);
        if (!n.ok()) return n.error();
        if (*n == 0) return base::Errorf("read %d of %d bytes", off, size);
        off += static_cast<int64_t>(*n);
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(*n);
      }
    }
    if (off >= size) flush = Z_FINISH;
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return base::Errorf("gzip: compression failed");
    std::size_t produced = buf.size() - z.avail_out;
    if (produced > 0) {
      if (base::Error err = out.Write(std::string_view(buf.data(), produced))) return err;
    }
    if (rc == Z_STREAM_END) return {};
  }
}

// The two first bytes are the gzip signature.
bool IsGzip(const platform::ReaderAt& r, int64_t size) {
  if (size < 2) return false;
  auto head = platform::ReadFullAt(r, 0, 2);
  return head.ok() && head->size() == 2 && (*head)[0] == '\x1f' && (*head)[1] == '\x8b';
}

// A member of the tar, whole; nullopt when it is absent.
base::Result<std::optional<std::string>> ReadMember(const archive::TarIndex& idx,
                                                    const std::shared_ptr<const platform::ReaderAt>& tar,
                                                    const std::string& name) {
  auto m = idx.Resolve(name);
  if (!m) return std::optional<std::string>();
  if (m->Size > kMaxIndexFileBytes) return base::Errorf("%s is larger than %d bytes", name, kMaxIndexFileBytes);
  auto data = platform::ReadFullAt(*tar, m->Off, m->Size);
  if (!data.ok()) return data.error();
  if (static_cast<int64_t>(data->size()) != m->Size) return base::Errorf("%s: the tar file is truncated", name);
  return std::optional<std::string>(std::move(*data));
}

// A temporary file written by fill, then kept open for reading among the
// archive's files. It has no name from the start, so nothing of it is left
// in the temporary directory however the process ends.
base::Result<std::shared_ptr<platform::FileAt>> MakeTemp(imageArchive& a, const archiveOptions& o,
                                                         const std::string& prefix,
                                                         const std::function<base::Error(platform::File&)>& fill) {
  auto f = platform::CreateUnlinkedTemp(TempDir(o), prefix);
  if (!f.ok()) return f.error();
  if (base::Error err = fill(*f)) return err;
  auto r = f->ReadBack();
  if (!r.ok()) return r.error();
  std::shared_ptr<platform::FileAt> shared = std::move(*r);
  a.closers_.push_back(shared);
  return shared;
}

// What one entry of docker save's manifest.json names, as views of its text:
// for each field the last member whose name matches without regard to case
// and whose value is of the field's kind (a string for Config, arrays for the
// others), as json::Object::Get reads a record. Nothing of the entry is
// copied, so an entry of millions of layers or tags costs no more than its
// text until each name is read, one at a time.
struct legacyEntry {
  json::Value Config, RepoTags, Layers;  // null when absent
};

legacyEntry ReadLegacyEntry(const json::Value& v) {
  legacyEntry e;
  v.EachMember([&](std::string_view name, const json::Value& m) {
    if (base::EqualFold(name, "Config")) {
      if (m.kind() == json::Kind::kString) e.Config = m;
    } else if (base::EqualFold(name, "RepoTags")) {
      if (m.kind() == json::Kind::kArray) e.RepoTags = m;
    } else if (base::EqualFold(name, "Layers")) {
      if (m.kind() == json::Kind::kArray) e.Layers = m;
    }
  });
  return e;
}

// Calls each with every string of the list, decoded, in order, until it
// answers false; elements of other kinds are passed over.
void EachString(const json::Value& list, const std::function<bool(const std::string&)>& each) {
  list.EachElement([&](const json::Value& e) {
    auto text = e.String();
    return !text || each(*text);
  });
}

// The number of strings of the list, none of them decoded.
std::size_t CountStrings(const json::Value& list) {
  std::size_t n = 0;
  list.EachElement([&](const json::Value& e) {
    n += e.kind() == json::Kind::kString;
    return true;
  });
  return n;
}

// A blob made from manifest.json: its digest and size.
struct packed {
  platform::Digest d;
  int64_t size = 0;
};

// What the manifests made from manifest.json are written from: each
// configuration and each prepared layer once.
struct legacyParts {
  std::vector<packed> configs, layers;
};

// The manifest text goes out in pieces of about this many bytes.
constexpr std::size_t kManifestPiece = 64 << 10;

// Writes the Docker v2 manifest of an image made from manifest.json (compact,
// members in a fixed order, no line break at the end), handing its text to
// put in pieces, so a manifest of millions of layers is hashed without ever
// being held. Only our own media types, digests and sizes go into it: no
// text of the archive's manifest.json.
template <class Put>
void WriteLegacyManifest(const legacyParts& parts, uint32_t config, const std::vector<uint32_t>& layers, Put put) {
  std::string piece;
  json::Writer w(piece);
  descriptor d{
      .MediaType = std::string(kLegacyConfig), .Digest = parts.configs[config].d, .Size = parts.configs[config].size};
  w.BeginObject();
  w.Key("schemaVersion"), w.Int(2);
  w.Key("mediaType"), w.String(kDockerManifest);
  w.Key("config");
  writeDescriptor(w, d);
  if (!layers.empty()) {
    d.MediaType = kLegacyLayer;
    w.Key("layers");
    w.BeginArray();
    for (uint32_t l : layers) {
      d.Digest = parts.layers[l].d;  // the text's room is reused: no allocation per layer
      d.Size = parts.layers[l].size;
      writeDescriptor(w, d);
      if (piece.size() >= kManifestPiece) {
        put(std::string_view(piece));
        piece.clear();
      }
    }
    w.EndArray();
  }
  w.EndObject();
  put(std::string_view(piece));
}

// A manifest made from manifest.json, written again at each read instead
// of being kept: all the manifests of an archive would take many times the
// size of its manifest.json.
class legacyManifestAt : public platform::ReaderAt {
 public:
  legacyManifestAt(std::shared_ptr<const legacyParts> parts, uint32_t config, std::vector<uint32_t> layers,
                   int64_t size)
      : parts_(std::move(parts)), config_(config), layers_(std::move(layers)), size_(size) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override {
    if (off < 0) return base::Errorf("read at negative offset %d", off);
    if (off >= size_) return base::ErrEOF;
    std::string text;
    text.reserve(static_cast<std::size_t>(size_));
    WriteLegacyManifest(*parts_, config_, layers_, [&](std::string_view piece) { text.append(piece); });
    if (off >= static_cast<int64_t>(text.size())) return base::ErrEOF;
    n = std::min(n, text.size() - static_cast<std::size_t>(off));
    std::memcpy(buf, text.data() + off, n);
    return n;
  }

 private:
  std::shared_ptr<const legacyParts> parts_;
  uint32_t config_;
  std::vector<uint32_t> layers_;
  int64_t size_;
};

// A manifest made from manifest.json over the cap of a manifest read with
// document: only its digest and size are kept, and a read fails with the
// refusal that document gives it.
class oversizedManifestAt : public platform::ReaderAt {
 public:
  explicit oversizedManifestAt(platform::Digest d) : d_(std::move(d)) {}
  base::Result<std::size_t> ReadAt(char*, std::size_t, int64_t) const override {
    return base::Errorf("the manifest %s is larger than %d bytes", d_, kMaxDocumentBytes);
  }

 private:
  platform::Digest d_;
};

// Converts the entries of docker save's manifest.json, one at a time, into
// images of the archive, each with a Docker v2 manifest. What each image
// keeps is its digest, its names and the list of its layers (four bytes
// each), from which its manifest is written when it is read.
class legacyLoader {
 public:
  legacyLoader(const base::Context& ctx, imageArchive& a, const archiveOptions& o, const archive::TarIndex& idx,
               std::shared_ptr<const platform::ReaderAt> tar)
      : ctx_(ctx), a_(a), o_(o), idx_(idx), tar_(std::move(tar)) {}

  base::Error Add(const json::Value& entry) {
    if (base::Error err = ctx_.Err()) return err;
    const legacyEntry e = ReadLegacyEntry(entry);
    auto config = Config(e.Config.String().value_or(""));
    if (!config.ok()) return config.error();
    std::vector<uint32_t> layers;
    layers.reserve(CountStrings(e.Layers));
    base::Error failed;
    EachString(e.Layers, [&](const std::string& name) {
      auto layer = Layer(name);
      if (!layer.ok()) {
        failed = layer.error();
        return false;
      }
      layers.push_back(*layer);
      return true;
    });
    if (failed) return failed;

    platform::Hash h("sha256");
    int64_t size = 0;
    WriteLegacyManifest(*parts_, *config, layers, [&](std::string_view piece) {
      h.Write(piece);
      size += static_cast<int64_t>(piece.size());
    });
    platform::Digest digest = platform::Digest::Of("sha256", h.Sum());
    // Several entries may make one manifest; a blob of the same bytes that
    // is already there serves it as well.
    if (!blobs_->contains(digest)) {
      std::shared_ptr<const platform::ReaderAt> ra;
      if (size > kMaxDocumentBytes) {
        ra = std::make_shared<oversizedManifestAt>(digest);
      } else {
        ra = std::make_shared<legacyManifestAt>(parts_, *config, std::move(layers), size);
      }
      blobs_->emplace(digest, blobRef{std::move(ra), size});
    }
    auto& desc = made_[digest];
    if (!desc) {
      desc = std::make_shared<const descriptor>(
          descriptor{.MediaType = std::string(kDockerManifest), .Digest = digest, .Size = size});
    }
    archiveRef ref{.desc = desc};
    ref.names.reserve(CountStrings(e.RepoTags));
    EachString(e.RepoTags, [&](const std::string& name) {
      ref.names.push_back(name);
      return true;
    });
    a_.refs.push_back(std::move(ref));
    return {};
  }

  // The lookup of the archive: configurations, prepared layers and the
  // manifests made; no other member of the tar can be reached by digest.
  std::function<base::Result<std::optional<blobRef>>(const platform::Digest&)> Lookup() const {
    return [blobs = blobs_](const platform::Digest& digest) -> base::Result<std::optional<blobRef>> {
      auto it = blobs->find(digest);
      if (it == blobs->end()) return std::optional<blobRef>();
      return std::optional<blobRef>(it->second);
    };
  }

 private:
  // The configuration a name resolves to, hashed the first time: its place
  // in parts_.
  base::Result<uint32_t> Config(const std::string& name) {
    auto cm = idx_.Resolve(name);
    if (!cm) return base::Errorf("the config %q named in manifest.json is not in the archive", name);
    if (auto have = configs_.find(cm->Off); have != configs_.end()) return have->second;
    auto config = std::make_shared<sectionAt>(tar_, cm->Off, cm->Size);
    auto d = platform::HashAt(ctx_, *config, cm->Size, "sha256");
    if (!d.ok()) return d.error();
    (*blobs_)[*d] = blobRef{config, cm->Size};
    parts_->configs.push_back(packed{*d, cm->Size});
    return configs_[cm->Off] = static_cast<uint32_t>(parts_->configs.size() - 1);
  }

  // The layer a name resolves to, compressed (unless it is gzip data
  // already) and hashed the first time: its place in parts_.
  base::Result<uint32_t> Layer(const std::string& name) {
    auto lm = idx_.Resolve(name);
    if (!lm) return base::Errorf("the layer %q named in manifest.json is not in the archive", name);
    if (auto have = prepared_.find(lm->Off); have != prepared_.end()) return have->second;
    auto section = std::make_shared<sectionAt>(tar_, lm->Off, lm->Size);
    blobRef blob{section, lm->Size};
    if (!IsGzip(*section, lm->Size)) {
      auto gz =
          MakeTemp(a_, o_, "tav-docker-layer-", [&](platform::File& f) { return Gzip(ctx_, *section, lm->Size, f); });
      if (!gz.ok()) return base::Errorf("compressing the layer %s: %w", name, gz.error());
      blob = blobRef{*gz, (*gz)->Size()};
    }
    auto ld = platform::HashAt(ctx_, *blob.ra, blob.size, "sha256");
    if (!ld.ok()) return ld.error();
    (*blobs_)[*ld] = blob;
    parts_->layers.push_back(packed{*ld, blob.size});
    return prepared_[lm->Off] = static_cast<uint32_t>(parts_->layers.size() - 1);
  }

  const base::Context& ctx_;
  imageArchive& a_;
  const archiveOptions& o_;
  const archive::TarIndex& idx_;
  std::shared_ptr<const platform::ReaderAt> tar_;
  std::shared_ptr<std::map<platform::Digest, blobRef>> blobs_ = std::make_shared<std::map<platform::Digest, blobRef>>();
  std::shared_ptr<legacyParts> parts_ = std::make_shared<legacyParts>();
  // Keyed by the member a name resolves to (its data's offset in the tar),
  // not by the name's text: "l.tar", "./l.tar", "a/../l.tar" and a link to
  // it are one layer, compressed and hashed once, and one configuration
  // named by every entry is hashed once.
  std::map<int64_t, uint32_t> prepared_, configs_;
  // The descriptor of each manifest made, shared by its images.
  std::map<platform::Digest, std::shared_ptr<const descriptor>> made_;
};

// Converts docker save's manifest.json: one Docker v2 manifest per image.
base::Error LoadLegacy(const base::Context& ctx, imageArchive& a, const archiveOptions& o, const archive::TarIndex& idx,
                       const std::shared_ptr<const platform::ReaderAt>& tar, std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return base::Errorf("manifest.json is not valid JSON: %w", v.error());
  if (v->kind() != json::Kind::kArray) {
    return base::Errorf("manifest.json is not valid JSON: %w",
                        base::Errorf("json: cannot unmarshal %s into Go value of type []docker.legacyEntry",
                                     json::KindName(v->kind())));
  }
  std::size_t count = 0;
  v->EachElement([&](const json::Value&) {
    ++count;
    return true;
  });
  if (count == 0) return base::Errorf("manifest.json lists no image");
  a.refs.reserve(count);
  legacyLoader load(ctx, a, o, idx, tar);
  base::Error failed;
  v->EachElement([&](const json::Value& entry) {
    failed = load.Add(entry);
    return !failed;
  });
  if (failed) return failed;
  a.lookup_ = load.Lookup();
  return {};
}

base::Result<std::unique_ptr<imageArchive>> OpenLayoutDir(const std::string& dir) {
  auto not_layout = [&](const base::Error& why) {
    return errs::Usagef("%q is a directory but not an OCI image layout: %v", dir, why);
  };
  // The open never waits for a FIFO's writer and refuses what is not a
  // regular file; the file is read to its end, however it grew since.
  std::string path = dir + "/index.json";
  auto f = platform::OpenRegularAt(path);
  if (!f.ok()) return not_layout(f.error());
  platform::StreamAt stream(**f, std::numeric_limits<int64_t>::max());
  auto text = base::ReadAll(stream, static_cast<std::size_t>(kMaxIndexFileBytes));
  if (!text.ok() && base::IsKind<base::TooLargeError>(text.error())) {
    return not_layout(base::Errorf("%s is larger than %d bytes", path, kMaxIndexFileBytes));
  }
  if (!text.ok()) return not_layout(text.error());
  auto refs = parseIndexFile(*text);
  if (!refs.ok()) return base::Errorf("reading the layout %s: %w", dir, refs.error());
  auto a = std::make_unique<imageArchive>();
  a->refs = std::move(*refs);
  auto cache = std::make_shared<std::map<platform::Digest, blobRef>>();
  imageArchive* self = a.get();
  a->lookup_ = [dir, cache, self](const platform::Digest& digest) -> base::Result<std::optional<blobRef>> {
    if (auto it = cache->find(digest); it != cache->end()) return std::optional<blobRef>(it->second);
    auto d = ociutil::ParseDigest(digest.String());
    if (!d.ok()) return d.error();
    std::string path = dir + "/blobs/" + d->Algorithm() + "/" + d->Hex();
    auto info = platform::Stat(path);
    if (!info.ok()) {
      if (int err = platform::ErrnoOf(info.error()); err == ENOENT || err == ENOTDIR) return std::optional<blobRef>();
      return info.error();
    }
    if (!info->IsRegular()) return base::Errorf("%s is not a regular file", path);
    auto f = platform::OpenRegularAt(path);
    if (!f.ok()) return f.error();
    std::shared_ptr<const platform::FileAt> file = std::move(*f);
    self->closers_.push_back(file);
    blobRef ref{file, file->Size()};
    (*cache)[digest] = ref;
    return std::optional<blobRef>(ref);
  };
  return a;
}

base::Error OpenArchiveFile(const base::Context& ctx, imageArchive& a, const std::string& path,
                            const archiveOptions& o) {
  auto f = platform::OpenRegularAt(path);
  if (!f.ok()) return errs::Usagef("cannot read %q: %v", path, f.error());
  std::shared_ptr<const platform::FileAt> file = std::move(*f);
  a.closers_.push_back(file);
  std::shared_ptr<const platform::ReaderAt> tar = file;
  int64_t size = file->Size();
  if (IsGzip(*file, size)) {
    auto plain = MakeTemp(a, o, "tav-docker-archive-",
                          [&](platform::File& out) { return Gunzip(ctx, *file, size, out, o.MaxDecompressed); });
    if (!plain.ok()) return base::Errorf("decompressing %s: %w", path, plain.error());
    tar = *plain;
    size = (*plain)->Size();
  }
  auto idx = archive::IndexTar(*tar, size);
  if (!idx.ok()) {
    return errs::Usagef("%q is not a Docker or OCI image archive (a tar file is expected): %v", path, idx.error());
  }
  auto shared_idx = std::make_shared<archive::TarIndex>(std::move(*idx));
  auto index = ReadMember(*shared_idx, tar, "index.json");
  if (!index.ok()) return index.error();
  if (index->has_value()) {
    auto refs = parseIndexFile(**index);
    if (!refs.ok()) return base::Errorf("reading %s: %w", path, refs.error());
    a.refs = std::move(*refs);
    a.lookup_ = [shared_idx, tar](const platform::Digest& digest) -> base::Result<std::optional<blobRef>> {
      auto d = ociutil::ParseDigest(digest.String());
      if (!d.ok()) return d.error();
      auto m = shared_idx->Resolve("blobs/" + d->Algorithm() + "/" + d->Hex());
      if (!m) return std::optional<blobRef>();
      return std::optional<blobRef>(blobRef{std::make_shared<sectionAt>(tar, m->Off, m->Size), m->Size});
    };
    return {};
  }
  auto legacy = ReadMember(*shared_idx, tar, "manifest.json");
  if (!legacy.ok()) return legacy.error();
  if (!legacy->has_value()) {
    return errs::Usagef(
        "%q is not a Docker or OCI image archive: it has neither index.json (OCI layout) nor manifest.json (docker "
        "save)",
        path);
  }
  if (base::Error err = LoadLegacy(ctx, a, o, *shared_idx, tar, **legacy))
    return base::Errorf("reading %s: %w", path, err);
  return {};
}

bool IsDefaultRegistry(std::string_view host) {
  return host == "docker.io" || host == "index.docker.io" || host == "registry-1.docker.io";
}

}  // namespace

std::string archiveRef::describe() const {
  if (names.empty()) return desc->Digest.String();
  return ListFirst(names.size(), ", ", [&](std::size_t i) { return names[i]; }) + " (" + desc->Digest.String() + ")";
}

imageArchive::~imageArchive() { (void)Close(); }

base::Error imageArchive::Close() {
  if (closed_) return {};
  closed_ = true;
  lookup_ = nullptr;
  closers_.clear();
  return {};
}

base::Result<std::optional<blobRef>> imageArchive::lookup(const platform::Digest& digest) {
  if (!lookup_) return std::optional<blobRef>();
  return lookup_(digest);
}

base::Result<std::optional<std::string>> imageArchive::document(const descriptor& d) {
  auto blob = lookup(d.Digest);
  if (!blob.ok()) return blob.error();
  if (!blob->has_value()) return std::optional<std::string>();
  const blobRef& b = **blob;
  if (b.size > kMaxDocumentBytes) {
    return base::Errorf("the manifest %s is larger than %d bytes", d.Digest, kMaxDocumentBytes);
  }
  auto bytes = platform::ReadFullAt(*b.ra, 0, b.size);
  if (!bytes.ok()) return bytes.error();
  platform::Digest got = ociutil::DigestAs(d.Digest, *bytes);
  if (got != d.Digest) {
    return base::Errorf("the archive is corrupt: the manifest stored as %s has the digest %s", d.Digest, got);
  }
  return std::optional<std::string>(std::move(*bytes));
}

base::Result<const archiveRef*> imageArchive::choose(const std::string& tag) const {
  if (refs.size() == 1) return &refs.front();
  std::vector<const archiveRef*> candidates;
  for (const auto& r : refs) {
    if (tag.empty()) break;
    for (const auto& n : r.names) {
      if (splitName(n).second == tag) {
        candidates.push_back(&r);
        break;
      }
    }
  }
  if (candidates.size() == 1) return candidates.front();
  auto all = [&] { return ListFirst(refs.size(), "; ", [&](std::size_t i) { return refs[i].describe(); }); };
  if (tag.empty()) {
    return errs::Usagef("the archive holds %d images (%s); name the one to push with --tag", refs.size(), all());
  }
  if (candidates.size() > 1) {
    return errs::Usagef("%d images in the archive are tagged %q; push them one by one from separate archives",
                        candidates.size(), tag);
  }
  return errs::Usagef("no image tagged %q in the archive (it holds: %s)", tag, all());
}

base::Result<std::unique_ptr<imageArchive>> openArchive(const base::Context& ctx, const std::string& path,
                                                        const archiveOptions& o) {
  auto info = platform::Stat(path);
  if (!info.ok()) return errs::Usagef("cannot read %q: %v", path, info.error());
  if (info->IsDir()) return OpenLayoutDir(path);
  auto a = std::make_unique<imageArchive>();
  if (base::Error err = OpenArchiveFile(ctx, *a, path, o)) {
    (void)a->Close();
    return err;
  }
  return a;
}

base::Result<std::vector<archiveRef>> parseIndexFile(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v.ok()) return base::Errorf("index.json is not valid JSON: %w", v.error());
  if (v->kind() != json::Kind::kObject) {
    return base::Errorf(
        "index.json is not valid JSON: %w",
        base::Errorf("json: cannot unmarshal %s into Go value of type docker.indexFile", json::KindName(v->kind())));
  }
  std::optional<json::Value> list;
  v->EachMember([&](std::string_view name, const json::Value& m) {
    if (!m.IsNull() && base::EqualFold(name, "manifests")) list = m;
  });
  // Each entry is checked as it is read: the first that fails ends the
  // reading.
  std::vector<archiveRef> out;
  base::Error failed;
  if (list) {
    list->EachElement([&](const json::Value& e) {
      descriptor d = readDescriptor(e);
      if (base::Error err = checkDescriptor(d)) {
        failed = base::Errorf("index.json entry %d: %w", out.size(), err);
        return false;
      }
      archiveRef r{.desc = std::make_shared<const descriptor>(std::move(d))};
      for (std::string_view key : {kImageNameAnnotation, kRefNameAnnotation}) {
        auto it = r.desc->Annotations.find(std::string(key));
        if (it != r.desc->Annotations.end() && !it->second.empty()) r.names.push_back(it->second);
      }
      out.push_back(std::move(r));
      return true;
    });
  }
  if (failed) return failed;
  if (out.empty()) return base::Errorf("index.json lists no image");
  return out;
}

std::pair<std::string, std::string> splitName(std::string_view name) {
  if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (name.find('/') == std::string_view::npos && name.find(':') == std::string_view::npos) {
    return {"", std::string(name)};
  }
  std::string tag;
  auto colon = name.rfind(':');
  auto slash = name.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    tag = std::string(name.substr(colon + 1));
    name = name.substr(0, colon);
  }
  std::vector<std::string> parts = base::Split(std::string(name), "/");
  if (parts.size() >= 2) {
    const std::string& first = parts.front();
    if (first.find('.') != std::string::npos || first.find(':') != std::string::npos || first == "localhost") {
      bool default_registry = IsDefaultRegistry(first);
      parts.erase(parts.begin());
      if (default_registry && parts.size() == 2 && parts.front() == "library") parts.erase(parts.begin());
    }
  }
  return {base::Join(parts, "/"), tag};
}

}  // namespace tav::docker
