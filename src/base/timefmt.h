// Wall-clock times with Go's range and zero value (0001-01-01T00:00:00Z),
// RFC 3339 text, and the date forms of result tables.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/result.h"

namespace tav::base {

class Time {
 public:
  // The zero time.
  Time() = default;
  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // The UTC calendar time; no range check beyond the arithmetic.
  static Time Date(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int nsec = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int64_t UnixNano() const;  // clamped to the int64 range
  int32_t Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point ToSys() const;

  Time Add(Duration d) const;
  // t - u, clamped to the Duration range.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(const Time& u) const { return u.Before(*this); }
  friend bool operator==(const Time&, const Time&) = default;

  struct Civil {
    int year, month, day, hour, minute, second, nsec;
  };
  Civil UTC() const;

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

// Whether the calendar date and the time of day exist (leap years counted;
// no leap seconds).
bool ValidDateTime(int year, int month, int day, int hour, int minute, int second);

// "2006-01-02T15:04:05Z" in UTC.
std::string FormatRFC3339(const Time& t);
// With the fraction, trailing zeros dropped ("2006-01-02T15:04:05.5Z").
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with an optional fraction and a Z or ±hh:mm offset.
Result<Time> ParseRFC3339(std::string_view s);
// The length of the RFC 3339 time at the start of s in the layout servers
// send, "2006-01-02T15:04:05" with an upper-case T, a fraction of one to
// nine digits after a full stop or none, and an upper-case Z or a ±hh:mm
// offset, with *out set to the time ParseRFC3339 gives for those bytes; 0,
// *out untouched, when s does not start with one (another layout, or a time
// ParseRFC3339 refuses). A long list reads a time per row: this reads one
// where it stands, in the text around it, ParseRFC3339 everything else.
std::size_t ParseRFC3339Prefix(std::string_view s, Time* out);
// Table forms: "2006-01-02" and "2006-01-02 15:04" in UTC; "-" for a zero time.
std::string FormatTableDate(const Time& t);
std::string FormatTableDateTime(const Time& t);

}  // namespace tav::base
