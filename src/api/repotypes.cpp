/*
 * Keeps one static table of repository formats and answers lookups against it. A lookup goes by
 * exact panel value, or by a typed name after trimming and lowering the case. Error messages and
 * help texts list the formats by joining the names from the same table, so the list always follows
 * the table's order.
 */
#include "api/repotypes.h"

#include "api/records.h"
#include "base/strings.h"
#include "errs/errs.h"

namespace tav::api {

namespace {

// The names in listing order with sep between them; last, when given, comes
// before the final name, and ",\n" after the first `wrap` names (0: never).
std::string joinNames(std::string_view sep, std::string_view last, std::size_t wrap) {
  std::string out;
  const auto& rows = RepoTypes();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The break goes in place of the separator before name number wrap. wrap 0 never matches
    // because i > 0, and a wrap of at least the row count never matches either. For example, wrap
    // 8 of nine rows puts ",\n" before the last name and skips `last`.
    if (i > 0 && i == wrap) {
      out += ",\n";
    } else if (i > 0) {
      // `last` goes only before the final name, and only when the text is not empty.
      out += (!last.empty() && i + 1 == rows.size()) ? last : sep;
    }
    out += rows[i].Name;
  }
  return out;
}

}  // namespace

const std::vector<RepoTypeInfo>& RepoTypes() {
  // The vector is allocated once and never deleted, so references and row pointers handed out stay
  // valid for the whole run, even during static destruction.
  static const std::vector<RepoTypeInfo>& rows = *new std::vector<RepoTypeInfo>{
      {kRepoTypeMaven, "maven", "", "mvn", "mvn", "artifacts", ""},
      {kRepoTypeNPM, "npm", "", "", "npm", "packages", ""},
      {kRepoTypePyPI, "pypi", "", "", "pypi", "packages", "package"},
      {kRepoTypeDocker, "docker", "", "", "docker", "images", ""},
      {kRepoTypeCargo, "cargo", "", "", "cargo", "crates", "crate"},
      {kRepoTypeNuGet, "nuget", "", "", "nuget", "packages", "package"},
      {kRepoTypeGolang, "go", "golang", "", "go", "modules", ""},
      {kRepoTypeHelm, "helm", "", "", "helm", "charts", "chart"},
      {kRepoTypeRuby, "ruby", "", "", "ruby", "gems", "gem"},
  };
  return rows;
}

const RepoTypeInfo* RepoTypeOf(std::string_view type) {
  for (const auto& row : RepoTypes()) {
    if (row.Type == type) return &row;
  }
  return nullptr;
}

const RepoTypeInfo* RepoTypeByName(std::string_view text, bool ref_alias) {
  const std::string word = base::ToLower(base::TrimSpace(text));
  for (const auto& row : RepoTypes()) {
    // The empty checks keep an empty or blank input from matching a row whose alias is empty.
    if (word == row.Name || (!row.Alias.empty() && word == row.Alias) ||
        (ref_alias && !row.RefAlias.empty() && word == row.RefAlias)) {
      return &row;
    }
  }
  return nullptr;
}

base::Result<RepoType> ParseRepoType(std::string_view text, bool ref_alias) {
  if (const RepoTypeInfo* row = RepoTypeByName(text, ref_alias)) return RepoType(row->Type);
  // The message quotes the text untrimmed and lists every name with ", ".
  return errs::Usagef("unknown repository format %q; use one of %s", text, RepoTypeNames(", "));
}

std::string RepoTypeNames(std::string_view sep, std::string_view last) { return joinNames(sep, last, 0); }

std::string RepoTypeNamesWrapped(std::size_t first_line) { return joinNames(", ", {}, first_line); }

}  // namespace tav::api
