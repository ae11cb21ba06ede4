#include "cmd/repocmd/cells.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include "api/repotypes.h"
#include "base/strings.h"

namespace tav::repocmd {

std::string day(const base::Time& t) { return base::FormatTableDate(t); }

std::string_view DayCells::View(const base::Time& t) {
  if (t.IsZero()) return "-";
  const int64_t sec = t.UnixSeconds();
  const int64_t days = sec / 86400 - (sec % 86400 < 0 ? 1 : 0);
  if (!known_ || days != days_) {
    text_ = day(t);
    days_ = days;
    known_ = true;
  }
  return text_;
}

namespace {

// humanSize into buf (32 bytes are enough): the end of the text.
char* WriteHumanSize(int64_t bytes, char* buf) {
  if (bytes < 1024) {
    char* p = std::to_chars(buf, buf + 24, bytes).ptr;
    *p++ = ' ';
    *p++ = 'B';
    return p;
  }
  static constexpr char kUnits[] = "KMGTPE";
  // The divisions by 1024 that bring bytes below 1024: a tenth of the
  // place of its highest bit.
  const int divisions = (std::bit_width(static_cast<uint64_t>(bytes)) - 1) / 10;
  // One decimal of bytes / 1024^divisions, rounded as printf's %.1f rounds
  // the double of that quotient: to nearest, ties to even. The double of
  // bytes is a whole number and dividing it by a power of two is exact, so
  // whole-number arithmetic on that double's value gives the same digits
  // without a floating-point formatter (a long list calls this per row).
  // Below 2^53 the double holds bytes exactly: no conversion is needed.
  const uint64_t whole =
      bytes < (int64_t{1} << 53) ? static_cast<uint64_t>(bytes) : static_cast<uint64_t>(static_cast<double>(bytes));
  const int shift = 10 * divisions;
  auto tenths_of = [&](auto scaled) {
    using U = decltype(scaled);
    U tenths = scaled >> shift;
    const U rest = scaled & ((static_cast<U>(1) << shift) - 1);
    const U half = static_cast<U>(1) << (shift - 1);
    if (rest > half || (rest == half && (tenths & 1) != 0)) ++tenths;
    return static_cast<uint64_t>(tenths);
  };
  // Ten times the count fits in 64 bits below 2^60 (and the shift is then
  // at most 50).
  const uint64_t t =
      whole < (uint64_t{1} << 60) ? tenths_of(whole * 10) : tenths_of(static_cast<unsigned __int128>(whole) * 10);
  char* p = std::to_chars(buf, buf + 24, t / 10).ptr;
  *p++ = '.';
  *p++ = static_cast<char>('0' + t % 10);
  *p++ = ' ';
  *p++ = kUnits[divisions - 1];
  *p++ = 'i';
  *p++ = 'B';
  return p;
}

}  // namespace

std::string humanSize(int64_t bytes) {
  char buf[32];
  return std::string(buf, WriteHumanSize(bytes, buf));
}

std::string_view SizeCells::operator()(int64_t bytes) {
  return std::string_view(text_, static_cast<size_t>(WriteHumanSize(bytes, text_) - text_));
}

namespace {

// The eight bytes of w with the ASCII capitals in lower case: a byte gets
// 0x20 where, below 0x80, adding 0x3f carries it to 0x80 ('A' and up) and
// adding 0x25 does not ('Z' and below).
uint64_t LowerWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t ascii = w & (kOnes * 0x7f);
  const uint64_t from_a = ascii + kOnes * (0x80 - 'A');
  const uint64_t past_z = ascii + kOnes * (0x80 - 'Z' - 1);
  const uint64_t capital = (from_a & ~past_z & ~w) & (kOnes * 0x80);
  return w | (capital >> 2);
}

}  // namespace

std::string_view TypeCells::operator()(std::string_view type) {
  const size_t n = type.size();
  if (n >= 8 && n <= sizeof short_) {
    // The first and the last eight bytes, which overlap for fewer than 16.
    uint64_t head, tail;
    std::memcpy(&head, type.data(), 8);
    std::memcpy(&tail, type.data() + n - 8, 8);
    head = LowerWord(head);
    tail = LowerWord(tail);
    std::memcpy(short_, &head, 8);
    std::memcpy(short_ + n - 8, &tail, 8);
    return std::string_view(short_, n);
  }
  if (n >= 4 && n < 8) {
    // The first and the last four bytes, side by side in one word.
    uint32_t head, tail;
    std::memcpy(&head, type.data(), 4);
    std::memcpy(&tail, type.data() + n - 4, 4);
    const uint64_t w = LowerWord(head | (static_cast<uint64_t>(tail) << 32));
    head = static_cast<uint32_t>(w);
    tail = static_cast<uint32_t>(w >> 32);
    std::memcpy(short_, &head, 4);
    std::memcpy(short_ + n - 4, &tail, 4);
    return std::string_view(short_, n);
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      const char c = type[i];
      short_[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return std::string_view(short_, n);
  }
  long_ = base::ToLower(type);
  return long_;
}

base::Result<api::RepoType> parseFormat(const std::string& text) {
  return api::ParseRepoType(text, /*ref_alias=*/false);
}

std::vector<std::string> settingRisks(const api::RepoSettingsUpdate& update) {
  std::vector<std::string> risks;
  if (update.Private == false) risks.push_back("make it public, readable without credentials");
  if (update.AllowOverride == true) risks.push_back("let published versions be replaced");
  if (update.PgpVerifyAll == false) risks.push_back("accept uploads whose signatures do not all verify");
  return risks;
}

}  // namespace tav::repocmd
