#include "cmd/repocmd/cells.h"

#include <charconv>
#include <utility>

#include "api/repotypes.h"
#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"

namespace tav::repocmd {

std::string day(const base::Time& t) { return base::FormatTableDate(t); }

std::string humanSize(int64_t bytes) {
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  static constexpr char kUnits[] = "KMGTPE";
  int divisions = 0;
  double divisor = 1;
  for (int64_t q = bytes; q >= 1024; q /= 1024) {
    ++divisions;
    divisor *= 1024;
  }
  // One decimal, rounded as printf's %.1f rounds; written without the
  // general formatter, as a long list calls this once per row.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / divisor, std::chars_format::fixed, 1);
  std::string out(buf, res.ptr);
  out += ' ';
  out += kUnits[divisions - 1];
  out += "iB";
  return out;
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
