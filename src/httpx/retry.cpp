#include "httpx/retry.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "platform/random.h"

namespace tav::httpx {

using base::Duration;
using namespace std::chrono_literals;

namespace {

// From 0.5 up to 1; a wait without jitter when no random number comes.
double DefaultJitter() {
  auto n = platform::RandomUint64();
  if (!n.ok()) return 1.0;
  // The top 53 bits as a fraction: evenly spaced from 0 up to, not
  // including, 1.
  double unit = static_cast<double>(*n >> 11) * 0x1p-53;
  return 0.5 + 0.5 * unit;
}

base::Error DefaultSleep(const base::Context& ctx, Duration d) {
  if (d <= Duration::zero()) return ctx.Err();
  return ctx.Sleep(d);
}

}  // namespace

RetryPolicy WithDefaults(RetryPolicy p) {
  if (p.MaxRetries == 0) p.MaxRetries = 3;
  if (p.BaseDelay <= Duration::zero()) p.BaseDelay = 500ms;
  if (p.MaxDelay <= Duration::zero()) p.MaxDelay = 8s;
  if (p.MaxRetryAfter <= Duration::zero()) p.MaxRetryAfter = 60s;
  if (!p.Sleep) p.Sleep = DefaultSleep;
  if (!p.Now) p.Now = [] { return base::Time::Now(); };
  if (!p.Jitter) p.Jitter = DefaultJitter;
  return p;
}

bool Idempotent(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool TransientStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

Duration Backoff(Duration base, Duration max, int n) {
  Duration d = base;
  for (int i = 0; i < n && d < max; ++i) {
    d = d > Duration::max() / 2 ? Duration::max() : d * 2;
  }
  return d > max ? max : d;
}

Duration Backoff(const RetryPolicy& p, int n) {
  Duration d = Backoff(p.BaseDelay, p.MaxDelay, n);
  double j = p.Jitter ? p.Jitter() : 1.0;
  if (!(j >= 0.0)) j = 0.0;
  double scaled = static_cast<double>(d.count()) * j;
  if (scaled >= static_cast<double>(Duration::max().count())) return Duration::max();
  return Duration(static_cast<int64_t>(std::llround(scaled)));
}

namespace {

// A reader over one date text, with Go's field rules.
struct Scan {
  std::string_view s;
  bool ok = true;

  bool Lit(std::string_view lit) {
    if (!ok || !base::HasPrefix(s, lit)) return ok = false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly width digits, or 1 to width digits when !fixed.
  int Num(int width, bool fixed) {
    int v = 0, i = 0;
    while (ok && i < width && i < static_cast<int>(s.size()) && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (i == 0 || (fixed && i != width)) ok = false;
    if (ok) s.remove_prefix(i);
    return v;
  }
  // "h:mm:ss", the hour of one or two digits.
  struct Clock {
    int h = 0, m = 0, s = 0;
  };
  Clock Time() {
    Clock c;
    c.h = Num(2, false);
    Lit(":");
    c.m = Num(2, true);
    Lit(":");
    c.s = Num(2, true);
    return c;
  }
  // One of the names, returning its index.
  int Name(const std::string_view* names, int count) {
    for (int i = 0; ok && i < count; ++i) {
      if (base::HasPrefix(s, names[i])) {
        s.remove_prefix(names[i].size());
        return i;
      }
    }
    ok = false;
    return -1;
  }
};

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<base::Time> Build(int year, int month, int day, int h, int m, int sec) {
  if (!base::ValidDateTime(year, month, day, h, m, sec)) return std::nullopt;
  return base::Time::Date(year, month, day, h, m, sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<base::Time> ParseIMF(std::string_view v) {
  Scan sc{v};
  sc.Name(kShortDays.data(), 7);
  sc.Lit(", ");
  int day = sc.Num(2, true);
  sc.Lit(" ");
  int month = sc.Name(kMonths.data(), 12) + 1;
  sc.Lit(" ");
  int year = sc.Num(4, true);
  sc.Lit(" ");
  Scan::Clock c = sc.Time();
  sc.Lit(" GMT");
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return Build(year, month, day, c.h, c.m, c.s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; any zone abbreviation counts as UTC.
std::optional<base::Time> ParseRFC850(std::string_view v) {
  Scan sc{v};
  sc.Name(kLongDays.data(), 7);
  sc.Lit(", ");
  int day = sc.Num(2, true);
  sc.Lit("-");
  int month = sc.Name(kMonths.data(), 12) + 1;
  sc.Lit("-");
  int yy = sc.Num(2, true);
  sc.Lit(" ");
  Scan::Clock c = sc.Time();
  sc.Lit(" ");
  if (!sc.ok || sc.s.size() < 3 || sc.s.size() > 5) return std::nullopt;
  for (char c : sc.s) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return Build(year, month, day, c.h, c.m, c.s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<base::Time> ParseASCTime(std::string_view v) {
  Scan sc{v};
  sc.Name(kShortDays.data(), 7);
  sc.Lit(" ");
  int month = sc.Name(kMonths.data(), 12) + 1;
  sc.Lit(" ");
  if (sc.ok && !sc.s.empty() && sc.s.front() == ' ') sc.s.remove_prefix(1);
  int day = sc.Num(2, false);
  sc.Lit(" ");
  Scan::Clock c = sc.Time();
  sc.Lit(" ");
  int year = sc.Num(4, true);
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  return Build(year, month, day, c.h, c.m, c.s);
}

}  // namespace

std::optional<base::Time> ParseHTTPDate(std::string_view value) {
  if (auto t = ParseIMF(value)) return t;
  if (auto t = ParseRFC850(value)) return t;
  return ParseASCTime(value);
}

std::optional<Duration> ParseRetryAfter(std::string_view value, const base::Time& now) {
  if (value.empty()) return std::nullopt;
  std::string_view digits = value;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool integer = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') integer = false;
  }
  if (integer) {
    // Seconds, clamped so that a huge value never overflows.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    int64_t secs = 0;
    bool zero = true;
    for (char c : digits) {
      if (c != '0') zero = false;
      if (secs <= kMaxSeconds) secs = secs * 10 + (c - '0');
    }
    if (negative && !zero) return std::nullopt;
    if (secs > kMaxSeconds) return Duration::max();
    return Duration(secs * 1'000'000'000);
  }
  auto when = ParseHTTPDate(value);
  if (!when) return std::nullopt;
  Duration d = when->Sub(now);
  return d < Duration::zero() ? Duration::zero() : d;
}

}  // namespace tav::httpx
