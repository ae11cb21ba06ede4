/*
 * Parses the fields of one tar header block and the records of a pax extended header.
 * ParseTarHeader checks the block's checksum through ChecksumOK, reads the size with
 * ParseTarNumber, then copies the name, link name and type, joining the ustar prefix to the name.
 * ParsePaxRecords walks the length-framed records, reading lengths and sizes with ParseDecimal,
 * and either fills a PaxFields or only validates. No state is kept between calls.
 */
#include "archive/tarheader.h"

#include <limits>

#include "base/format.h"

namespace tav::archive {
namespace {

// The text of a NUL-terminated field.
std::string Field(std::string_view block, std::size_t off, std::size_t len) {
  std::string_view f = block.substr(off, len);
  // Without a NUL all len bytes are the text, so a name that fills its field is kept whole.
  if (auto nul = f.find('\0'); nul != std::string_view::npos) f = f.substr(0, nul);
  return std::string(f);
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  // More than 19 digits cannot fit in an int64_t, so such input is refused before the loop; an
  // empty string is no number here, unlike ParseTarNumber where it is 0.
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // x * 10 + d stays within int64_t only while x <= (max - d) / 10, checked before the multiply.
    if (x > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    x = x * 10 + (c - '0');
  }
  return x;
}

bool ChecksumOK(std::string_view block) {
  auto want = ParseTarNumber(block.substr(148, 8));
  if (!want) return false;
  // The eight checksum bytes count as spaces in both sums, so a block that is all NUL outside that
  // field sums to 8 × 32 = 256, octal 400.
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(block[i]);
  }
  // Either sum is accepted; they differ only when some byte has its high bit set.
  return *want == unsigned_sum || *want == signed_sum;
}

}  // namespace

std::optional<int64_t> ParseTarNumber(std::string_view f) {
  // A set high bit marks base-256; a set 0x40 bit besides it marks a negative number, which is
  // refused.
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    if ((static_cast<unsigned char>(f[0]) & 0x40) != 0) return std::nullopt;  // negative
    uint64_t x = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      auto c = static_cast<unsigned char>(f[i]);
      if (i == 0) c &= 0x7f;
      // Before 8 more bits are shifted in, x must fit in 56 bits, or bits would fall off the top
      // of the 64.
      if ((x >> 55) != 0) return std::nullopt;
      x = (x << 8) | c;
    }
    // A value in the top half of uint64_t would turn negative as int64_t, so it is refused.
    if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(x);
  }
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  int64_t x = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return std::nullopt;
    // x <= max >> 3 before the shift keeps (x << 3) | d within int64_t.
    if (x > (std::numeric_limits<int64_t>::max() >> 3)) return std::nullopt;
    x = (x << 3) | (c - '0');
  }
  return x;
}

bool TarZeroBlock(std::string_view block) {
  for (char c : block) {
    if (c != '\0') return false;
  }
  return true;
}

TarHeaderFault ParseTarHeader(std::string_view block, TarHeader& out) {
  // The checksum is judged first, so a block wrong in both checksum and size reports kChecksum;
  // out is left as it was on either fault.
  if (!ChecksumOK(block)) return TarHeaderFault::kChecksum;
  auto size = ParseTarNumber(block.substr(124, 12));
  if (!size) return TarHeaderFault::kSize;
  out.Size = *size;
  out.Typeflag = block[156];
  out.Name = Field(block, 0, 100);
  out.LinkName = Field(block, 157, 100);
  // The prefix field counts only when the magic is "ustar" followed by a NUL; otherwise those
  // bytes are ignored.
  if (block.substr(257, 6) == std::string_view("ustar\0", 6)) {
    std::string prefix = Field(block, 345, 155);
    if (!prefix.empty()) out.Name = prefix + "/" + out.Name;
  }
  return TarHeaderFault::kNone;
}

base::Error ParsePaxRecords(std::string_view data, PaxFields* into) {
  while (!data.empty()) {
    auto sp = data.find(' ');
    if (sp == std::string_view::npos) return base::Errorf("invalid pax record");
    auto len = ParseDecimal(data.substr(0, sp));
    // len counts the whole record, its own digits and space included, so it must leave room for
    // text after the space and not run past data; "12 path=a/b\n" has len 12, sp 2 and a record of
    // the nine bytes "path=a/b\n".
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
    // With a null into, records are still framed and checked for a key and an "=", but values are
    // not checked for NULs or digits.
    if (into == nullptr) continue;
    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string_view::npos) return base::Errorf("invalid pax record");
      (key == "path" ? into->Path : into->LinkPath) = std::string(value);
    } else if (key == "size") {
      auto n = ParseDecimal(value);
      if (!n) return base::Errorf("invalid size %q in a pax header", std::string(value));
      into->Size = *n;
    } else if (key.starts_with("GNU.sparse.")) {
      // Any GNU.sparse key only marks the member as sparse; its value is not read.
      into->Sparse = true;
    }
  }
  return {};
}

}  // namespace tav::archive
