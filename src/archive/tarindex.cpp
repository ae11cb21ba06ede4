#include "archive/tarindex.h"

#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/io.h"

namespace tav::archive {
namespace {

constexpr int64_t kBlock = 512;

// Reads exactly n bytes at off.
base::Result<std::string> ReadFull(const platform::ReaderAt& r, int64_t off, int64_t n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto k = r.ReadAt(out.data() + got, out.size() - got, off + static_cast<int64_t>(got));
    if (!k.ok()) {
      if (base::Is(k.error(), base::ErrEOF)) return base::Errorf("the tar file is truncated");
      return k.error();
    }
    if (*k == 0) return base::Errorf("the tar file is truncated");
    got += *k;
  }
  return out;
}

// The text of a NUL-terminated field.
std::string Field(std::string_view block, std::size_t off, std::size_t len) {
  std::string_view f = block.substr(off, len);
  if (auto nul = f.find('\0'); nul != std::string_view::npos) f = f.substr(0, nul);
  return std::string(f);
}

// An octal number, spaces and NULs around it allowed; or a base-256 one
// (high bit of the first byte set). Negative and overflowing values fail.
std::optional<int64_t> ParseNumber(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    if ((static_cast<unsigned char>(f[0]) & 0x40) != 0) return std::nullopt;  // negative
    uint64_t x = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      auto c = static_cast<unsigned char>(f[i]);
      if (i == 0) c &= 0x7f;
      if ((x >> 55) != 0) return std::nullopt;
      x = (x << 8) | c;
    }
    if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(x);
  }
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  int64_t x = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return std::nullopt;
    if (x > (std::numeric_limits<int64_t>::max() >> 3)) return std::nullopt;
    x = (x << 3) | (c - '0');
  }
  return x;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (x > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    x = x * 10 + (c - '0');
  }
  return x;
}

bool ChecksumOK(std::string_view block) {
  auto want = ParseNumber(block.substr(148, 8));
  if (!want) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(block[i]);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

bool AllZero(std::string_view block) {
  for (char c : block) {
    if (c != '\0') return false;
  }
  return true;
}

// What pax "x" records and GNU long names say about the next member.
struct Pending {
  std::optional<std::string> path, link;
  std::optional<int64_t> size;
  bool sparse = false;
};

// Reads the records "<len> <key>=<value>\n" of a pax header.
base::Error ParsePax(std::string_view data, Pending* into) {
  while (!data.empty()) {
    auto sp = data.find(' ');
    if (sp == std::string_view::npos) return base::Errorf("invalid pax record");
    auto len = ParseDecimal(data.substr(0, sp));
    if (!len || *len <= static_cast<int64_t>(sp) + 1 || *len > static_cast<int64_t>(data.size())) {
      return base::Errorf("invalid pax record");
    }
    std::string_view rec = data.substr(sp + 1, static_cast<std::size_t>(*len) - sp - 1);
    data.remove_prefix(static_cast<std::size_t>(*len));
    if (rec.empty() || rec.back() != '\n') return base::Errorf("invalid pax record");
    rec.remove_suffix(1);
    auto eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return base::Errorf("invalid pax record");
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (into == nullptr) continue;
    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string_view::npos) return base::Errorf("invalid pax record");
      (key == "path" ? into->path : into->link) = std::string(value);
    } else if (key == "size") {
      auto n = ParseDecimal(value);
      if (!n) return base::Errorf("invalid size %q in a pax header", std::string(value));
      into->size = *n;
    } else if (key.starts_with("GNU.sparse.")) {
      into->sparse = true;
    }
  }
  return {};
}

std::string Dir(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanTarName(cleaned.substr(0, slash + 1));
}

}  // namespace

std::string CleanTarName(std::string_view in) {
  std::string path(in);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out = "/";
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<TarEntry> TarIndex::Resolve(std::string_view name) const {
  std::string key = CleanTarName(name);
  for (int i = 0; i < kMaxLinkLookups; ++i) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.Link.empty()) return it->second;
    key = it->second.Link;
  }
  return std::nullopt;
}

base::Result<TarIndex> IndexTar(const platform::ReaderAt& r, int64_t size, const TarLimits& limits) {
  TarIndex idx;
  Pending pending;
  int64_t name_bytes = 0;
  int64_t pos = 0;
  while (pos < size) {
    if (size - pos < kBlock) return base::Errorf("the tar file is truncated");
    auto block = ReadFull(r, pos, kBlock);
    if (!block.ok()) return block.error();
    if (AllZero(*block)) {
      // The end: a second zero block, or the end of the file.
      if (size - pos - kBlock < kBlock) break;
      auto next = ReadFull(r, pos + kBlock, kBlock);
      if (!next.ok()) return next.error();
      if (AllZero(*next)) break;
      return base::Errorf("invalid tar header at offset %d", pos + kBlock);
    }
    if (!ChecksumOK(*block)) return base::Errorf("invalid tar header at offset %d", pos);
    if (static_cast<int64_t>(idx.entries_.size()) >= limits.MaxNames) {
      return base::Errorf("the archive has too many entries");
    }
    char type = (*block)[156];
    auto declared = ParseNumber(std::string_view(*block).substr(124, 12));
    if (!declared) return base::Errorf("invalid size in the tar header at offset %d", pos);
    int64_t member = *declared;
    const bool extended = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    if (!extended && pending.size) member = *pending.size;
    const int64_t data = pos + kBlock;
    if (member > size - data) return base::Errorf("the tar file is truncated");
    const int64_t padded = member + (kBlock - member % kBlock) % kBlock;
    if (padded > size - data) return base::Errorf("the tar file is truncated");
    pos = data + padded;

    if (extended) {
      int64_t cap = (type == 'L' || type == 'K') ? limits.MaxNameBytes + 1 : limits.MaxExtended;
      if (member > cap) {
        return base::Errorf("a %s header is larger than %d bytes", type == 'x' || type == 'g' ? "pax" : "long name",
                            cap);
      }
      auto body = ReadFull(r, data, member);
      if (!body.ok()) return body.error();
      if (type == 'x' || type == 'g') {
        if (base::Error err = ParsePax(*body, type == 'x' ? &pending : nullptr)) return err;
      } else {
        std::string text = Field(*body, 0, body->size());
        (type == 'L' ? pending.path : pending.link) = std::move(text);
      }
      continue;
    }

    std::string raw = Field(*block, 0, 100);
    std::string raw_link = Field(*block, 157, 100);
    bool ustar = std::string_view(*block).substr(257, 6) == std::string_view("ustar\0", 6);
    if (ustar) {
      std::string prefix = Field(*block, 345, 155);
      if (!prefix.empty()) raw = prefix + "/" + raw;
    }
    if (pending.path) raw = *pending.path;
    if (pending.link) raw_link = *pending.link;
    const bool sparse = pending.sparse;
    pending = Pending{};
    if (static_cast<int64_t>(raw.size()) > limits.MaxNameBytes ||
        static_cast<int64_t>(raw_link.size()) > limits.MaxNameBytes) {
      return base::Errorf("a member name is longer than %d bytes", limits.MaxNameBytes);
    }

    std::string name = CleanTarName(raw);
    if (type == '\0') type = raw.ends_with('/') ? '5' : '0';
    TarEntry entry;
    if (type == 'S' || (sparse && type == '0')) {
      return base::Errorf("%s is a sparse file, which an image archive does not hold", name);
    } else if (type == '0') {
      entry.Off = data;
      entry.Size = member;
    } else if (type == '1') {
      entry.Link = CleanTarName(raw_link);
    } else if (type == '2') {
      // Relative to the link's own directory, even when it begins with "/".
      entry.Link = CleanTarName(raw_link.empty() ? Dir(name) : Dir(name) + "/" + raw_link);
    } else {
      continue;
    }
    auto [it, inserted] = idx.entries_.insert_or_assign(name, entry);
    if (inserted) name_bytes += static_cast<int64_t>(name.size());
    name_bytes += static_cast<int64_t>(entry.Link.size());
    if (name_bytes > limits.MaxTotalNames) {
      return base::Errorf("the archive's member names take more than %d bytes", limits.MaxTotalNames);
    }
  }
  return idx;
}

}  // namespace tav::archive
