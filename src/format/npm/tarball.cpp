#include "format/npm/tarball.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "errs/errs.h"
#include "format/pushkit/pushkit.h"
#include "json/read.h"
#include "platform/hash.h"
#include "platform/lazylib.h"

namespace tav::npm {
namespace {

// Why a gzip stream could not be read: its header, its data or its end.
class GzipError : public base::ErrorNode {
 public:
  enum class Kind { kHeader, kData, kUnexpectedEOF, kTooLarge };
  GzipError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string_view TypeName() const override { return "*gzip.error"; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  std::string text_;
};

base::Error GzErr(GzipError::Kind kind, std::string text) {
  return base::Error(std::make_shared<GzipError>(kind, std::move(text)));
}

// A gzip stream (members one after another) over the raw reader, giving at
// most max bytes.
class GunzipReader : public base::Reader {
 public:
  GunzipReader(platform::HashingReader& raw, int64_t max) : raw_(raw), max_(max), in_(64 << 10, '\0') {
    std::memset(&z_, 0, sizeof z_);
  }
  ~GunzipReader() override {
    if (init_) inflateEnd(&z_);
  }

  // Reads and checks the first member's header.
  base::Error Start() {
    if (base::Error err = Fill()) {
      if (base::Is(err, base::ErrEOF)) return GzErr(GzipError::Kind::kUnexpectedEOF, "unexpected EOF");
      return err;
    }
    while (z_.avail_in < 10) {
      if (base::Error err = Fill(); err) {
        if (base::Is(err, base::ErrEOF)) {
          if (z_.avail_in >= 2 && !Magic()) return GzErr(GzipError::Kind::kHeader, "gzip: invalid header");
          return GzErr(GzipError::Kind::kUnexpectedEOF, "unexpected EOF");
        }
        return err;
      }
    }
    if (!Magic()) return GzErr(GzipError::Kind::kHeader, "gzip: invalid header");
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return base::Errorf("gzip: cannot start the decompressor");
    init_ = true;
    return {};
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (done_) return base::ErrEOF;
    if (n == 0) return std::size_t{0};
    for (;;) {
      if (z_.avail_in == 0) {
        if (base::Error err = Fill()) {
          if (base::Is(err, base::ErrEOF)) return GzErr(GzipError::Kind::kUnexpectedEOF, "unexpected EOF");
          return err;
        }
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1 << 20));
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t got = static_cast<std::size_t>(reinterpret_cast<char*>(z_.next_out) - buf);
      out_ += static_cast<int64_t>(got);
      if (out_ > max_) {
        return GzErr(GzipError::Kind::kTooLarge, base::Sprintf("it unpacks to more than %d bytes", max_));
      }
      if (rc == Z_STREAM_END) {
        // Another member may follow; anything else after the end is refused
        // as gzip readers do.
        if (z_.avail_in == 0) {
          if (base::Error err = Fill()) {
            if (!base::Is(err, base::ErrEOF)) return err;
            done_ = true;
            if (got > 0) return got;
            return base::ErrEOF;
          }
        }
        if (z_.avail_in < 2 || !Magic()) return GzErr(GzipError::Kind::kHeader, "gzip: invalid header");
        inflateReset(&z_);
        if (got > 0) return got;
        continue;
      }
      if (rc == Z_DATA_ERROR) {
        std::string msg = z_.msg ? z_.msg : "corrupt input";
        if (msg.find("check") != std::string::npos) return GzErr(GzipError::Kind::kData, "gzip: invalid checksum");
        return GzErr(GzipError::Kind::kData, "flate: " + msg);
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return GzErr(GzipError::Kind::kData, "flate: corrupt input");
      if (got > 0) return got;
    }
  }

 private:
  bool Magic() const {
    return z_.avail_in >= 2 && z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b &&
           (z_.avail_in < 3 || z_.next_in[2] == 8);
  }
  // Appends more raw bytes after what is unread.
  base::Error Fill() {
    std::size_t keep = z_.avail_in;
    if (keep > 0 && z_.next_in != reinterpret_cast<Bytef*>(in_.data())) {
      std::memmove(in_.data(), z_.next_in, keep);
    }
    if (keep == in_.size()) return {};
    auto got = raw_.Read(in_.data() + keep, in_.size() - keep);
    if (!got.ok()) return got.error();
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(keep + *got);
    return {};
  }

  platform::HashingReader& raw_;
  int64_t max_;
  std::string in_;
  z_stream z_;
  bool init_ = false;
  bool done_ = false;
  int64_t out_ = 0;
};

base::Error ReadFull(base::Reader& r, char* buf, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    auto got = r.Read(buf + have, n - have);
    if (!got.ok()) {
      if (base::Is(got.error(), base::ErrEOF)) {
        return have == 0 ? base::ErrEOF : GzErr(GzipError::Kind::kUnexpectedEOF, "unexpected EOF");
      }
      return got.error();
    }
    have += *got;
  }
  return {};
}

base::Error Skip(base::Reader& r, int64_t n) {
  char buf[32768];
  while (n > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(n, sizeof buf));
    if (base::Error err = ReadFull(r, buf, k)) {
      if (base::Is(err, base::ErrEOF)) return GzErr(GzipError::Kind::kUnexpectedEOF, "unexpected EOF");
      return err;
    }
    n -= static_cast<int64_t>(k);
  }
  return {};
}

// Reads n bytes (n already capped by the caller).
base::Result<std::string> ReadBytes(base::Reader& r, int64_t n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  if (n == 0) return out;
  if (base::Error err = ReadFull(r, out.data(), out.size())) {
    if (base::Is(err, base::ErrEOF)) return GzErr(GzipError::Kind::kUnexpectedEOF, "unexpected EOF");
    return err;
  }
  return out;
}

int64_t Padding(int64_t size) { return (512 - size % 512) % 512; }

std::string CString(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

base::Result<int64_t> ParseNumeric(const char* p, std::size_t n) {
  if (n > 0 && (static_cast<unsigned char>(p[0]) & 0x80)) {
    // Base-256: the rest of the field, big-endian; negative sizes refused.
    if (static_cast<unsigned char>(p[0]) & 0x40) return base::Errorf("archive/tar: invalid header");
    int64_t v = static_cast<unsigned char>(p[0]) & 0x3f;
    for (std::size_t i = 1; i < n; ++i) {
      if (v > (INT64_MAX >> 8)) return base::Errorf("archive/tar: invalid header");
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  int64_t v = 0;
  std::size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (INT64_MAX >> 3)) return base::Errorf("archive/tar: invalid header");
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return base::Errorf("archive/tar: invalid header");
  }
  if (!any) return int64_t{0};
  return v;
}

bool ChecksumOK(const char* block) {
  auto want = ParseNumeric(block + 148, 8);
  if (!want.ok()) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (int i = 0; i < 512; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

// The PAX records "len key=value\n" that matter here.
void ParsePax(const std::string& data, std::string* path, std::optional<int64_t>* size) {
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t sp = data.find(' ', i);
    if (sp == std::string::npos) return;
    int64_t len = 0;
    for (std::size_t k = i; k < sp; ++k) {
      if (data[k] < '0' || data[k] > '9' || len > (1 << 24)) return;
      len = len * 10 + (data[k] - '0');
    }
    if (len <= 0 || i + static_cast<std::size_t>(len) > data.size()) return;
    std::string rec = data.substr(sp + 1, i + static_cast<std::size_t>(len) - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.pop_back();
    std::size_t eq = rec.find('=');
    if (eq != std::string::npos) {
      std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
      if (key == "path") *path = value;
      if (key == "size") {
        int64_t v = 0;
        bool ok = !value.empty();
        for (char c : value) {
          if (c < '0' || c > '9' || v > (INT64_MAX / 10 - 10)) {
            ok = false;
            break;
          }
          v = v * 10 + (c - '0');
        }
        if (ok) *size = v;
      }
    }
    i += static_cast<std::size_t>(len);
  }
}

// The cleaned slash path's components; nullopt for an absolute name.
std::optional<std::vector<std::string>> Components(const std::string& name) {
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

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool IsReadme(const std::string& name) {
  std::string l = Lower(name);
  return l == "readme" || l == "readme.md" || l == "readme.txt" || l == "readme.markdown";
}

base::Error ReadManifest(base::Reader& r, int64_t size, TarballFacts& facts) {
  if (size > kMaxManifest) {
    return errs::Usagef("package/package.json is %d bytes; tav reads at most %d", size, kMaxManifest);
  }
  auto text = ReadBytes(r, size);
  if (!text.ok()) return base::Errorf("reading package/package.json: %w", text.error());
  auto value = json::Parse(*text);
  if (!value.ok()) return errs::Usagef("package/package.json in the tarball is not a JSON object: %v", value.error());
  if (value->IsNull()) return errs::Usagef("package/package.json in the tarball is not a JSON object");
  if (value->kind() != json::Kind::kObject) {
    return errs::Usagef("package/package.json in the tarball is not a JSON object: %v",
                        base::Sprintf("json: cannot unmarshal %s into an object", json::KindName(value->kind())));
  }
  for (const json::Member& m : value->Members()) facts.Manifest[m.Name] = std::string(m.Value.Raw());
  facts.HasManifest = true;
  return {};
}

// Walks the tar entries of the unpacked stream.
base::Error ReadEntries(base::Reader& r, TarballFacts& facts) {
  std::string long_name;
  std::string pax_path;
  std::optional<int64_t> pax_size;
  char block[512];
  for (;;) {
    if (base::Error err = ReadFull(r, block, sizeof block)) {
      if (base::Is(err, base::ErrEOF)) return {};  // an archive without end blocks ends here too
      return err;
    }
    if (std::all_of(block, block + 512, [](char c) { return c == 0; })) return {};
    if (!ChecksumOK(block)) return base::Errorf("the tarball is not a valid tar archive: archive/tar: invalid header");
    auto size = ParseNumeric(block + 124, 12);
    if (!size.ok()) return base::Errorf("the tarball is not a valid tar archive: %w", size.error());
    char type = block[156];
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      if (*size > (1 << 20))
        return base::Errorf("the tarball is not a valid tar archive: an extended header is too large");
      auto data = ReadBytes(r, *size);
      if (!data.ok()) return data.error();
      if (base::Error err = Skip(r, Padding(*size))) return err;
      if (type == 'x') ParsePax(*data, &pax_path, &pax_size);
      if (type == 'L') long_name = CString(data->data(), data->size());
      continue;
    }
    std::string name = CString(block, 100);
    if (std::memcmp(block + 257, "ustar\0", 6) == 0) {
      std::string prefix = CString(block + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (!long_name.empty()) name = long_name;
    if (!pax_path.empty()) name = pax_path;
    int64_t entry_size = pax_size ? *pax_size : *size;
    long_name.clear();
    pax_path.clear();
    pax_size.reset();

    bool regular = type == '0' || type == '\0' || type == '7';
    bool used = false;
    if (type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6') entry_size = 0;
    if (regular) {
      auto parts = Components(name);
      if (parts && parts->size() == 2) {
        const std::string& file = (*parts)[1];
        if (file == "package.json" && !facts.HasManifest) {
          if (base::Error err = ReadManifest(r, entry_size, facts)) return err;
          used = true;
        } else if (IsReadme(file) && facts.ReadmeFilename.empty() && entry_size <= kMaxReadme) {
          auto text = ReadBytes(r, entry_size);
          if (!text.ok()) return base::Errorf("reading %s: %w", file, text.error());
          facts.Readme = std::move(*text);
          facts.ReadmeFilename = file;
          used = true;
        }
      }
    }
    if (!used) {
      if (base::Error err = Skip(r, entry_size)) return err;
    }
    if (base::Error err = Skip(r, Padding(entry_size))) return err;
  }
}

std::shared_ptr<GzipError> GzipCause(const base::Error& err) { return base::As<GzipError>(err); }

}  // namespace

base::Result<TarballFacts> InspectTarball(const base::Context& ctx, const std::string& path, int64_t max_unpacked) {
  auto opened = pushkit::OpenRegular(path);
  if (!opened.ok()) return opened.error();
  if (base::Error err = platform::LoadCrypto()) return base::Errorf("cannot compute the digests of %q: %w", path, err);
  // The raw file in blocks of 1 MiB, hashed as it is unpacked. For a file of
  // more than one block SHA-512, the slowest of the work, runs on a thread of
  // its own while this thread hashes SHA-1 and unpacks: the inspection then
  // takes about as long as SHA-512 alone.
  platform::HashingReader raw(ctx, *opened->File, opened->Size, {"sha1", "sha512"});
  GunzipReader gz(raw, max_unpacked);
  if (base::Error err = gz.Start()) {
    if (GzipCause(err)) {
      return errs::Usagef("%q is not a gzip compressed tarball (%v); give the .tgz that npm pack writes", path, err);
    }
    return base::Errorf("reading %q: %w", path, err);
  }
  TarballFacts facts;
  auto damaged = [&](const base::Error& err) -> base::Error {
    auto gz_err = GzipCause(err);
    if (gz_err && gz_err->kind() == GzipError::Kind::kTooLarge) {
      return errs::Usagef("%q is too large to inspect: %v; tav unpacks at most %d bytes of a package", path, err,
                          max_unpacked);
    }
    if (gz_err) return errs::Usagef("%q is damaged: %v", path, err);
    return base::Error();
  };
  if (base::Error err = ReadEntries(gz, facts)) {
    if (base::Error d = damaged(err)) return d;
    return base::Errorf("reading %q: %w", path, err);
  }
  // The rest of the unpacked stream, so that the gzip trailer is checked.
  char buf[32768];
  for (;;) {
    auto got = gz.Read(buf, sizeof buf);
    if (got.ok()) continue;
    if (base::Is(got.error(), base::ErrEOF)) break;
    if (base::Error d = damaged(got.error())) return d;
    return base::Errorf("reading %q: %w", path, got.error());
  }
  // The rest of the raw file, so that the digests cover every byte.
  for (;;) {
    auto got = raw.Read(buf, sizeof buf);
    if (got.ok()) continue;
    if (base::Is(got.error(), base::ErrEOF)) break;
    return base::Errorf("reading %q: %w", path, got.error());
  }
  if (!facts.HasManifest) {
    return errs::Usagef("%q has no package/package.json; give the .tgz that npm pack writes", path);
  }
  facts.Size = raw.Count();
  facts.Shasum = base::Hex(raw.Sum("sha1"));
  facts.Integrity = "sha512-" + base::Base64(raw.Sum("sha512"));
  return facts;
}

}  // namespace tav::npm
