/*
 * Formats and parses durations counted in nanoseconds, written with the units h, m, s, ms, µs and
 * ns. FormatDuration writes right to left into a fixed buffer: below one second it uses a single
 * unit picked by size, with a fraction; from one second up it writes h, m and s with fractional
 * seconds. Trailing zeros of fractions are dropped. ParseDuration takes an optional sign and one
 * or more number-and-unit pairs, summing them as unsigned magnitudes checked against 2^63, so the
 * most negative value can be parsed.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/format.h"
#include "base/quote.h"

namespace tav::base {

namespace {

// Writes the fraction of v / 10^prec into buf ending at w, dropping trailing
// zeros; returns the new write position and v / 10^prec.
std::size_t FormatFrac(char* buf, std::size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Example: v=1500000, prec=6 skips five low zeros, writes "5" and ".", and leaves rest=1, which
  // gives "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Zero still writes "0", so one hour formats as "1h0m0s".
std::size_t FormatInt(char* buf, std::size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest output, the most negative duration, is "-2562047h47m16.854775808s", which is 25
  // bytes.
  char buf[32];
  std::size_t w = sizeof buf;
  int64_t n = d.count();
  // The negation is done in unsigned arithmetic, so the minimum's magnitude of 2^63 fits.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  bool neg = n < 0;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" in UTF-8
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return Errorf("time: invalid duration %s", Quote(orig)); };
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = uint64_t(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // integer part
    uint64_t v = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Overflow is flagged but digits are still consumed; the value is discarded at the check
      // below.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i != 0;
    s.remove_prefix(i);
    // fraction
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool fover = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits that no longer fit are read and ignored, losing precision instead of
        // failing.
        if (!fover) {
          if (f > (kMax - 1) / 10) {
            fover = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      post = i != 0;
      s.remove_prefix(i);
    }
    // Needs digits on at least one side of the point: ".5s" and "5.s" parse, ".s" does not.
    if (!pre && !post) return invalid();
    // unit
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Errorf("time: missing unit in duration %s", Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ull * 1000000000;
    else if (u == "h")
      unit = 3600ull * 1000000000;
    else
      return Errorf("time: unknown unit %s in duration %s", Quote(u), Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Example: "1.5h" gives v=1, f=5, scale=10, so 3.6e12 + 5*3.6e11 = 5.4e12 ns; the cast
      // truncates.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    // total and v are each at most 2^63 here, so the sum cannot wrap.
    total += v;
    if (total > kMax) return invalid();
  }
  // Subtracting 1 before the cast lets a total of 2^63 become the int64 minimum without overflow.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  // A positive result must fit in int64, so 2^63 is accepted only with a minus sign.
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace tav::base
