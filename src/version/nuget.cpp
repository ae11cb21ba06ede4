/*
 * Parses NuGet version text into four digit strings and a list of pre-release identifiers, renders
 * the normal form, and orders versions. Numbers stay strings with leading zeros dropped, so
 * numbers of any length compare by size and then by bytes. Missing numbers default to "0".
 * Identifiers keep their case as written and are lowered only when rendered or compared.
 */
#include "version/nuget.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace tav::version {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps at least one digit, so "000" becomes "0" rather than empty.
std::string_view DropZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Two decimal numbers without leading zeros.
int CompareNumbers(std::string_view a, std::string_view b) {
  a = DropZeros(a);
  b = DropZeros(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool GoodIdentifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    // Folding ASCII upper case lets one range check cover both cases; any other byte, such as part
    // of a UTF-8 letter, fails.
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'z') || l == '-')) return false;
  }
  return true;
}

}  // namespace

base::Result<NuGet> ParseNuGet(const std::string& text) {
  std::string_view s = base::TrimSpace(text);
  // Metadata is cut before the dash is sought, so "1.0.0-+x" leaves an empty label and "+meta"
  // leaves an empty numeric part.
  if (std::size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view numeric = s, label;
  bool has_label = false;
  if (std::size_t dash = s.find('-'); dash != std::string_view::npos) {
    numeric = s.substr(0, dash);
    label = s.substr(dash + 1);
    has_label = true;
  }
  NuGet v;
  for (auto& p : v.Parts) p = "0";
  if (numeric.empty()) return base::Errorf("%q is not a NuGet version", text);
  std::size_t n = 0;
  while (true) {
    std::size_t dot = numeric.find('.');
    std::string_view part = numeric.substr(0, dot);
    // The n == 4 check refuses a fifth number; an empty part from ".." or a trailing dot fails
    // AllDigits.
    if (n == 4 || !AllDigits(part)) return base::Errorf("%q is not a NuGet version", text);
    v.Parts[n++] = std::string(DropZeros(part));
    if (dot == std::string_view::npos) break;
    numeric.remove_prefix(dot + 1);
  }
  if (has_label) {
    if (label.empty()) return base::Errorf("%q is not a NuGet version: empty pre-release label", text);
    while (true) {
      std::size_t dot = label.find('.');
      std::string_view id = label.substr(0, dot);
      if (!GoodIdentifier(id)) return base::Errorf("%q is not a NuGet version: bad pre-release label", text);
      v.Pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      label.remove_prefix(dot + 1);
    }
  }
  return v;
}

std::string NuGetNormalForm(const NuGet& v) {
  std::string out = v.Parts[0] + "." + v.Parts[1] + "." + v.Parts[2];
  if (v.Parts[3] != "0") out += "." + v.Parts[3];
  for (std::size_t i = 0; i < v.Pre.size(); ++i) out += (i == 0 ? "-" : ".") + base::ToLower(v.Pre[i]);
  return out;
}

base::Result<std::string> NormalizeNuGet(const std::string& text) {
  auto v = ParseNuGet(text);
  if (!v.ok()) return v.error();
  return NuGetNormalForm(*v);
}

int CompareNuGetIdent(std::string_view x, std::string_view y) {
  bool xn = AllDigits(x), yn = AllDigits(y);
  if (xn && yn) return CompareNumbers(x, y);
  // A numeric identifier ranks below any other, so "2" < "alpha".
  if (xn != yn) return xn ? -1 : 1;
  int c = base::ToLower(x).compare(base::ToLower(y));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareNuGet(const NuGet& a, const NuGet& b) {
  for (int i = 0; i < 4; ++i) {
    if (int c = CompareNumbers(a.Parts[i], b.Parts[i])) return c;
  }
  // A release ranks above any pre-release with the same numbers.
  if (a.Pre.empty() || b.Pre.empty()) {
    if (a.Pre.empty() && b.Pre.empty()) return 0;
    return a.Pre.empty() ? 1 : -1;
  }
  std::size_t n = std::min(a.Pre.size(), b.Pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = CompareNuGetIdent(a.Pre[i], b.Pre[i])) return c;
  }
  if (a.Pre.size() == b.Pre.size()) return 0;
  // When the shared identifiers are equal, more identifiers rank higher: "alpha" < "alpha.1".
  return a.Pre.size() < b.Pre.size() ? -1 : 1;
}

}  // namespace tav::version
