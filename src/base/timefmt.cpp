#include "base/timefmt.h"

#include <bit>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/quote.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tav::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

// DaysFromCivil for a year of four digits (0 to 9999), in unsigned
// arithmetic one era later, so no step divides a negative number.
[[gnu::always_inline]] inline int64_t DaysFromCivilOfYear4(unsigned y, unsigned m, unsigned d) {
  y = y + 400 - (m <= 2);
  const unsigned era = y / 400;
  const unsigned yoe = y - era * 400;
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468 - 146097;
}

inline bool DateTimeExists(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // Only the 29th of February asks whether the year is a leap year.
  int max_day = kDays[month - 1];
  if (month == 2 && day == 29 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) max_day = 29;
  return day <= max_day && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// n (at most 8) bytes from p, the first in the lowest byte.
inline uint64_t LoadLE(const char* p, std::size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Whether every byte of w under digits (0xff for each byte to look at) is
// '0' to '9': its high half 3, and still 3 after adding 6. A byte whose
// high half is 3 takes no carry from the adding.
constexpr bool AllDigits(uint64_t w, uint64_t digits) {
  const uint64_t high = digits & 0xf0f0f0f0f0f0f0f0ULL, want = digits & 0x3030303030303030ULL;
  const uint64_t six = digits & 0x0606060606060606ULL;
  return (((w & high) ^ want) | (((w + six) & high) ^ want)) == 0;
}

// Byte i of DigitPairs(w): ten times the digit in byte i of w, plus the one
// in byte i + 1 (at most 165, so no byte carries into the next).
constexpr uint64_t DigitPairs(uint64_t w) {
  const uint64_t v = w & 0x0f0f0f0f0f0f0f0fULL;
  return v * 10 + (v >> 8);
}

// Byte i of w.
constexpr int ByteAt(uint64_t w, int i) { return static_cast<int>((w >> (8 * i)) & 0xff); }

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Appends v in decimal, zero-padded to width digits, a minus sign before the
// padding when negative. Written into the output directly: the table and JSON
// forms format a time per row of a long list.
void AppendPad(std::string& out, int v, int width) {
  char buf[16];
  char* end = buf + sizeof buf;
  char* p = end;
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out.push_back('-');
  for (auto digits = end - p; digits < width; ++digits) out.push_back('0');
  out.append(p, end);
}

std::string Pad(int v, int width) {
  std::string s;
  AppendPad(s, v, width);
  return s;
}

void AppendDate(std::string& out, const Time::Civil& c) {
  if (c.year >= 0 && c.year <= 9999) {
    // The common case in one append: a date is formatted per row of a long
    // list.
    char buf[10];
    auto put2 = [](char* p, int v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    put2(buf, c.year / 100);
    put2(buf + 2, c.year % 100);
    buf[4] = '-';
    put2(buf + 5, c.month);
    buf[7] = '-';
    put2(buf + 8, c.day);
    out.append(buf, sizeof buf);
    return;
  }
  AppendPad(out, c.year, 4);
  out.push_back('-');
  AppendPad(out, c.month, 2);
  out.push_back('-');
  AppendPad(out, c.day, 2);
}

}  // namespace

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec >= 0 && nsec < 1000000000) {
    // Within a second already (a parsed time always is).
    Time t;
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Unix(days * 86400 + hour * 3600 + min * 60 + sec, nsec);
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000;
  if (sec_ > kMaxSec - 1) return std::numeric_limits<int64_t>::max();
  if (sec_ < -kMaxSec + 1) return std::numeric_limits<int64_t>::min();
  return sec_ * 1000000000 + nsec_;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  return Unix(sec_ + n / 1000000000, static_cast<int64_t>(nsec_) + n % 1000000000);
}

Duration Time::Sub(const Time& u) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  __int128 diff = (static_cast<__int128>(sec_) - u.sec_) * 1000000000 + (nsec_ - u.nsec_);
  if (diff > kMax) return Duration(kMax);
  if (diff < -static_cast<__int128>(kMax) - 1) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(diff));
}

Time::Civil Time::UTC() const {
  Civil c{};
  int64_t days = FloorDiv(sec_, 86400);
  int64_t rem = sec_ - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = nsec_;
  return c;
}

bool ValidDateTime(int year, int month, int day, int hour, int minute, int second) {
  return DateTimeExists(year, month, day, hour, minute, second);
}

std::string FormatRFC3339(const Time& t) {
  Time::Civil c = t.UTC();
  std::string s;
  s.reserve(20);
  AppendDate(s, c);
  s.push_back('T');
  AppendPad(s, c.hour, 2);
  s.push_back(':');
  AppendPad(s, c.minute, 2);
  s.push_back(':');
  AppendPad(s, c.second, 2);
  s.push_back('Z');
  return s;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string s = FormatRFC3339(t);
  if (t.Nanosecond() == 0) return s;
  std::string frac = Pad(t.Nanosecond(), 9);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  s.insert(s.size() - 1, "." + frac);
  return s;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time %s as \"2006-01-02T15:04:05Z07:00\": cannot parse", Quote(s)); };
  auto num = [&](std::size_t pos, std::size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  // The fixed part, "YYYY-MM-DDTHH:MM:SS", read as three words: a time is
  // parsed per row of a long list.
  if (s.size() < 20) return bad();
  const char* p = s.data();
  const uint64_t a = LoadLE(p, 8), b = LoadLE(p + 8, 8), c = LoadLE(p + 16, 4);
  // a: "YYYY-MM-"; b: "DDTHH:MM" (T or t: 0x20 set); c: ":SS" and a byte
  // read below.
  constexpr uint64_t kDigitsA = 0x00ffff00ffffffffULL, kDigitsB = 0xffff00ffff00ffffULL, kDigitsC = 0x0000ffff00ULL;
  constexpr uint64_t kSepA = 0x2dULL << 32 | 0x2dULL << 56, kSepB = 0x74ULL << 16 | 0x3aULL << 40, kSepC = 0x3a;
  if (!AllDigits(a, kDigitsA) || !AllDigits(b, kDigitsB) || !AllDigits(c, kDigitsC) || (a & ~kDigitsA) != kSepA ||
      ((b | 0x20ULL << 16) & ~kDigitsB) != kSepB || (c & 0xff) != kSepC) {
    return bad();
  }
  const uint64_t pa = DigitPairs(a), pb = DigitPairs(b), pc = DigitPairs(c);
  const int y = ByteAt(pa, 0) * 100 + ByteAt(pa, 2);
  const int mo = ByteAt(pa, 5);
  const int d = ByteAt(pb, 0);
  const int h = ByteAt(pb, 3);
  const int mi = ByteAt(pb, 6);
  const int sec = ByteAt(pc, 1);
  std::size_t pos = 19;
  int nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, &om)) return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (!DateTimeExists(y, mo, d, h, mi, sec)) [[unlikely]] {
    return Errorf("parsing time %s: value out of range", Quote(s));
  }
  // nsec is within a second here, so the seconds need no carry.
  int64_t days = DaysFromCivilOfYear4(static_cast<unsigned>(y), static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Time::Unix(days * 86400 + h * 3600 + mi * 60 + sec - offset, nsec);
}

std::size_t ParseRFC3339Prefix(std::string_view s, Time* out) {
  const std::size_t n = s.size();
  if (n < 20) return 0;
  const char* p = s.data();
  const uint64_t a = LoadLE(p, 8), b = LoadLE(p + 8, 8), c = LoadLE(p + 16, 4);
  // a: "YYYY-MM-"; b: "DDTHH:MM"; c: ":SS" and the byte after the seconds.
#if defined(__SSE2__)
  // "YYYY-MM-DDTHH:MM" and "Y-MM-DDTHH:MM:SS", bytes 0 to 15 and 3 to 18,
  // each byte less its lowest allowed value no more than its span (0 for a
  // separator): a byte below the lowest wraps around to a large one.
  auto fits = [](const char* at, const char* low, const char* span) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span));
    const __m128i over = _mm_max_epu8(_mm_sub_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(low))), s);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(over, s));
  };
  static constexpr char kLow0[17] = "0000-00-00T00:00", kSpan0[17] = "\11\11\11\11\0\11\11\0\11\11\0\11\11\0\11\11";
  static constexpr char kLow3[17] = "0-00-00T00:00:00", kSpan3[17] = "\11\0\11\11\0\11\11\0\11\11\0\11\11\0\11\11";
  if ((fits(p, kLow0, kSpan0) & fits(p + 3, kLow3, kSpan3)) != 0xffff) return 0;
#else
  constexpr uint64_t kDigitsA = 0x00ffff00ffffffffULL, kDigitsB = 0xffff00ffff00ffffULL, kDigitsC = 0x0000ffff00ULL;
  constexpr uint64_t kSepA = 0x2dULL << 32 | 0x2dULL << 56, kSepB = 0x54ULL << 16 | 0x3aULL << 40;
  if (!AllDigits(a, kDigitsA) || !AllDigits(b, kDigitsB) || !AllDigits(c, kDigitsC) || (a & ~kDigitsA) != kSepA ||
      (b & ~kDigitsB) != kSepB || (c & 0xff) != 0x3a) {
    return 0;
  }
#endif
  const uint64_t pa = DigitPairs(a), pb = DigitPairs(b), pc = DigitPairs(c);
  const unsigned y = ByteAt(pa, 0) * 100 + ByteAt(pa, 2), mo = ByteAt(pa, 5), d = ByteAt(pb, 0);
  const unsigned h = ByteAt(pb, 3), mi = ByteAt(pb, 6), sec = ByteAt(pc, 1);
  // The days of each month, February's of a leap year: the 29th of February
  // of any other year is left to ParseRFC3339.
  static constexpr uint8_t kDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo - 1 > 11 || d - 1 >= kDays[mo] || h > 23 || mi > 59 || sec > 59) return 0;
  if (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 0;
  std::size_t pos = 19;
  uint32_t nsec = 0;
  if (p[pos] == '.') {
    // One to nine digits.
    const std::size_t start = ++pos;
    while (pos < n && pos - start < 9 && static_cast<unsigned>(p[pos] - '0') <= 9) {
      nsec = nsec * 10 + static_cast<uint32_t>(p[pos] - '0');
      ++pos;
    }
    if (pos == start || pos == n) return 0;
    static constexpr uint32_t kScale[10] = {1, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    nsec *= kScale[pos - start];
  }
  int offset = 0;
  if (p[pos] == 'Z') {
    ++pos;
  } else if (p[pos] == '+' || p[pos] == '-') {
    if (n - pos < 6) return 0;
    const uint64_t o = LoadLE(p + pos + 1, 4) | static_cast<uint64_t>(static_cast<unsigned char>(p[pos + 5])) << 32;
    // "hh:mm"
    if (!AllDigits(o, 0xffff00ffffULL) || (o & 0xff0000ULL) != 0x3a0000ULL) return 0;
    const uint64_t po = DigitPairs(o);
    const unsigned oh = ByteAt(po, 0), om = ByteAt(po, 3);
    if (oh > 23 || om > 59) return 0;
    offset = static_cast<int>((oh * 60 + om) * 60);
    if (p[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return 0;
  }
  const int64_t days = DaysFromCivilOfYear4(y, mo, d);
  *out = Time::Unix(days * 86400 + h * 3600 + mi * 60 + sec - offset, nsec);
  return pos;
}

std::string FormatTableDate(const Time& t) {
  if (t.IsZero()) return "-";
  std::string s;
  s.reserve(10);
  AppendDate(s, t.UTC());
  return s;
}

std::string FormatTableDateTime(const Time& t) {
  if (t.IsZero()) return "-";
  Time::Civil c = t.UTC();
  std::string s;
  s.reserve(16);
  AppendDate(s, c);
  s.push_back(' ');
  AppendPad(s, c.hour, 2);
  s.push_back(':');
  AppendPad(s, c.minute, 2);
  return s;
}

}  // namespace tav::base
