#include "cmd/repocmd/cells.h"

#include <charconv>
#include <utility>

#include "api/repotypes.h"
#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"

namespace tav::repocmd {

std::string day(const base::Time& t) { return base::FormatTableDate(t); }

std::string DayCells::operator()(const base::Time& t) {
  if (t.IsZero()) return day(t);
  const int64_t sec = t.UnixSeconds();
  const int64_t days = sec / 86400 - (sec % 86400 < 0 ? 1 : 0);
  if (!known_ || days != days_) {
    text_ = day(t);
    days_ = days;
    known_ = true;
  }
  return text_;
}

std::string humanSize(int64_t bytes) {
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  static constexpr char kUnits[] = "KMGTPE";
  int divisions = 0;
  for (int64_t q = bytes; q >= 1024; q /= 1024) ++divisions;
  // One decimal of bytes / 1024^divisions, rounded as printf's %.1f rounds
  // the double of that quotient: to nearest, ties to even. The double of
  // bytes is a whole number and dividing it by a power of two is exact, so
  // whole-number arithmetic on that double's value gives the same digits
  // without a floating-point formatter (a long list calls this per row).
  const auto whole = static_cast<unsigned __int128>(static_cast<uint64_t>(static_cast<double>(bytes)));
  const int shift = 10 * divisions;
  const unsigned __int128 scaled = whole * 10;
  unsigned __int128 tenths = scaled >> shift;
  const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (rest > half || (rest == half && (tenths & 1) != 0)) ++tenths;
  const auto t = static_cast<uint64_t>(tenths);
  char buf[48];
  char* p = std::to_chars(buf, buf + 32, t / 10).ptr;
  *p++ = '.';
  *p++ = static_cast<char>('0' + t % 10);
  *p++ = ' ';
  *p++ = kUnits[divisions - 1];
  *p++ = 'i';
  *p++ = 'B';
  return std::string(buf, p);
}

base::Result<api::RepoType> parseFormat(const std::string& text) {
  if (const api::RepoTypeInfo* row = api::RepoTypeByName(text)) return api::RepoType(row->Type);
  return errs::Usagef("unknown repository format %q; use one of %s", text, api::RepoTypeNames(", "));
}

std::vector<std::string> settingRisks(const api::RepoSettingsUpdate& update) {
  std::vector<std::string> risks;
  if (update.Private == false) risks.push_back("make it public, readable without credentials");
  if (update.AllowOverride == true) risks.push_back("let published versions be replaced");
  if (update.PgpVerifyAll == false) risks.push_back("accept uploads whose signatures do not all verify");
  return risks;
}

}  // namespace tav::repocmd
