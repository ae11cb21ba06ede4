// The repository types of the panel: one row per format, with the wire
// value, the name users type, the other spellings accepted, and the route
// family of the format's package routes. Everything that needs to know
// which formats exist reads this table.
//
//   const api::RepoTypeInfo* t = api::RepoTypeByName("golang");   // the go row
//   t->Type;        // "GOLANG"
//   api::ParseRepoType(" MVN ");                  // "MAVEN"
//   api::ParseRepoType("mvn", /*ref_alias=*/false);  // the usage error naming the nine
//   api::RepoTypeNames(", ");   // "maven, npm, pypi, docker, cargo, nuget, go, helm, ruby"
//   api::RepoTypeNamesWrapped(1);                 // "maven,\nnpm, pypi, ..., ruby"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/result.h"

namespace tav::api {

struct RepoTypeInfo {
  std::string_view Type;       // the panel's value ("MAVEN")
  std::string_view Name;       // the format's name on the command line ("maven")
  std::string_view Alias;      // another spelling accepted everywhere ("golang"); empty for none
  std::string_view RefAlias;   // a spelling accepted only in package coordinates ("mvn"); empty for none
  std::string_view RouteKind;  // the route family after "/api/" ("mvn")
  std::string_view Plural;     // the package collection of the route family ("artifacts")
  std::string_view Noun;       // what one package is called in messages ("chart"); empty for formats with
                               // routes of their own
};

// The rows in their listing order: maven, npm, pypi, docker, cargo, nuget,
// go, helm, ruby.
const std::vector<RepoTypeInfo>& RepoTypes();

// The row of a panel value ("NPM"), compared exactly; null when unknown.
const RepoTypeInfo* RepoTypeOf(std::string_view type);

// The row of a format name or its alias, after trimming blanks and lowering
// the case; with ref_alias the package-coordinate spellings count too. Null
// when unknown.
const RepoTypeInfo* RepoTypeByName(std::string_view text, bool ref_alias = false);

// The panel value of a format name as typed, looked up as RepoTypeByName
// does. The package-coordinate spellings count unless ref_alias is false
// (the --format and --type flags that name a repository's format). An
// unknown name is the usage error "unknown repository format %q; use one of
// maven, npm, ..., ruby" quoting the text as typed.
base::Result<RepoType> ParseRepoType(std::string_view text, bool ref_alias = true);

// The names in listing order joined with sep; with last, the final pair is
// joined with it instead ("maven, npm, ... helm or ruby").
std::string RepoTypeNames(std::string_view sep, std::string_view last = {});

// The names joined with ", " for a help text wrapped by hand: the line
// breaks after the first first_line names ("maven,\nnpm, ..." for 1).
std::string RepoTypeNamesWrapped(std::size_t first_line);

}  // namespace tav::api
