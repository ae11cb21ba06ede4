// Repositories: list, read, create, change, delete, settings, contents, usage.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "panel/handlers.h"

namespace tav::panel {

namespace {

// CreateRepo compares the given type with these by exact match, so "npm" in lower case is refused,
// even though ListRepos filters types case-insensitively.
const std::vector<std::string> kRepoTypes = {"MAVEN", "NPM",    "PYPI", "DOCKER", "CARGO",
                                             "NUGET", "GOLANG", "HELM", "RUBY"};

// An absent Description answers as JSON null. CreateRepo stores an empty string when none is sent,
// so a newly created repository shows "" rather than null.
json Description(const Repo& r) { return r.Description ? json(*r.Description) : json(nullptr); }

// One row of the repository list, and the answer of a repository read:
// Cloud's repoListInfo (with the owner), Tavrin OS's item without one.
json RepoInfo(const Repo& r, bool cloud) {
  json j;
  // Only Cloud rows carry the owner, since there a name is unique per owner rather than overall
  // (see NameTaken).
  if (cloud) j["owner"] = r.Owner;
  j["name"] = r.Name;
  j["description"] = Description(r);
  j["type"] = r.Type;
  j["privateRepo"] = r.Private;
  j["diskUsage"] = r.DiskUsage;
  j["createdAt"] = TimeJSON(r.CreatedAt);
  return j;
}

json Settings(const Repo& r) {
  return {{"privateRepo", r.Private},
          {"releases", r.Releases},
          {"snapshots", r.Snapshots},
          {"allowOverride", r.AllowOverride},
          {"securityScanEnabled", r.SecurityScanEnabled},
          {"pgpVerifyAllSignaturesEnabled", r.PgpVerifyAll},
          {"pgpKeyServerLookupEnabled", r.PgpKeyServerLookup}};
}

// These are the segments for x.Location, shaped like that edition's read route: Cloud gives
// {"api","repos","alice","libs"} and OS gives {"api","repos","libs"}.
std::vector<std::string> RepoPath(const Exchange& x, const Repo& r) {
  if (x.edition() == Edition::kCloud) return {"api", "repos", r.Owner, r.Name};
  return {"api", "repos", r.Name};
}

// In Cloud a name clashes only with the same owner's repositories; in OS it clashes with anyone's.
// For example, alice creating "shared" while acme owns "shared" passes in Cloud but gets 409 in
// OS.
bool NameTaken(State& s, const std::string& owner, const std::string& name, bool cloud) {
  return std::any_of(s.Repos.begin(), s.Repos.end(),
                     [&](const Repo& r) { return r.Name == name && (!cloud || r.Owner == owner); });
}

}  // namespace

// A user may manage a repository if they are an admin, its owner, or have a Users entry with
// CanManage set. A Users entry without that flag is not enough.
bool Manages(const Account& a, const Repo& r) {
  if (a.Admin || r.Owner == a.Username) return true;
  auto it = r.Users.find(a.Username);
  return it != r.Users.end() && it->second.CanManage;
}

void RequireManage(const Exchange& x, const Repo& r) {
  if (!Manages(*x.Caller(), r)) {
    throw Refuse(403, "accessDenied", base::Sprintf("You may not manage the repository '%s'.", r.Name));
  }
}

// Reach is wider than Manages: any Users entry counts, whatever its flags.
bool Reaches(const Account& a, const Repo& r) {
  return a.Admin || r.Owner == a.Username || r.Users.count(a.Username) > 0;
}

// Finds the repository named by the "repo" param (and by "owner" in Cloud) among those the caller
// reaches. An existing repository the caller cannot reach gets the same 404 as a missing one. The
// reference points into State::Repos and stays valid only while that vector is unchanged.
Repo& RouteRepo(Exchange& x) {
  const Account& caller = *x.Caller();
  std::string name = x.Param("repo");
  for (auto& r : x.Data().Repos) {
    if (r.Name != name) continue;
    if (x.Cloud() && r.Owner != x.Param("owner")) continue;
    if (Reaches(caller, r)) return r;
  }
  throw Refuse(404, "repoNotFound", base::Sprintf("Repository '%s' not found.", name));
}

namespace handlers {

// The type filter matches case-insensitively and in full, while q matches a case-insensitive
// substring of the name. For example, q="IB" keeps "libs". An empty parameter does not filter.
void ListRepos(Exchange& x) {
  const Account& caller = *x.Caller();
  std::string type = x.Req().QueryValue("type");
  std::string q = base::ToLower(x.Req().QueryValue("q"));
  std::vector<const Repo*> rows;
  for (const auto& r : x.Data().Repos) {
    if (!Reaches(caller, r)) continue;
    if (!type.empty() && !base::EqualFold(r.Type, type)) continue;
    if (!q.empty() && base::ToLower(r.Name).find(q) == std::string::npos) continue;
    rows.push_back(&r);
  }
  bool cloud = x.Cloud();
  // rows point into State::Repos, so the vector must not change while Page builds the answer.
  x.Page(rows.size(), [&](std::size_t i) { return RepoInfo(*rows[i], cloud); });
}

void CreateRepo(Exchange& x) {
  nlohmann::json body = x.BodyObject();
  std::string name = StringMember(body, "name").value_or("");
  std::optional<std::string> description = StringMember(body, "description");
  bool priv = BoolMember(body, "privateRepo").value_or(false);
  std::string type = StringMember(body, "type").value_or("");
  // Both checks run before the throw, so one answer lists every bad field.
  std::vector<FieldError> bad;
  // The blank test uses the trimmed name, but the name is stored untrimmed.
  if (base::TrimSpace(name).empty()) bad.push_back({"name", "NotBlank", "must not be blank"});
  if (std::find(kRepoTypes.begin(), kRepoTypes.end(), type) == kRepoTypes.end()) {
    bad.push_back(
        {"type", "InvalidValue", "must be one of MAVEN, NPM, PYPI, DOCKER, CARGO, NUGET, GOLANG, HELM, RUBY"});
  }
  if (!bad.empty()) throw Refuse(400, "validationError", "Invalid request content.", bad);
  const std::string& owner = x.Caller()->Username;
  // Uniqueness is checked only after validation, so an invalid request never gets 409.
  if (NameTaken(x.Data(), owner, name, x.Cloud())) {
    throw Refuse(409, "repoAlreadyExists", base::Sprintf("A repository named '%s' already exists.", name));
  }
  Repo r;
  r.Owner = owner;
  r.Name = name;
  r.Description = description.value_or("");
  r.Type = type;
  r.Private = priv;
  r.CreatedAt = x.Now();
  x.Data().Repos.push_back(r);
  x.Location(RepoPath(x, r));
  x.JSON(201, RepoInfo(r, x.Cloud()));
}

void GetRepo(Exchange& x) { x.JSON(200, RepoInfo(RouteRepo(x), x.Cloud())); }

void UpdateRepo(Exchange& x) {
  // RouteRepo runs before RequireManage, so an unreachable repository answers 404 and not 403; the
  // same order holds in DeleteRepo and UpdateRepoSettings.
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  nlohmann::json body = x.BodyObject();
  std::optional<std::string> name = StringMember(body, "name");
  // An absent name keeps the current one; a name that is present must not be blank.
  if (name && base::TrimSpace(*name).empty()) {
    throw Invalid("name", "NotBlank", "must not be blank");
  }
  std::optional<std::string> description = StringMember(body, "description");
  // Renaming to the current name skips the clash test, which would otherwise find the repository
  // itself and refuse.
  if (name && *name != r.Name) {
    if (NameTaken(x.Data(), r.Owner, *name, x.Cloud())) {
      throw Refuse(409, "repoAlreadyExists", base::Sprintf("A repository named '%s' already exists.", *name));
    }
    r.Name = *name;
  }
  // The description is copied only when the member is present, so leaving it out keeps the old
  // text. A present member that StringMember yields no string for leaves no value, which answers
  // as null.
  if (body.contains("description")) r.Description = description;
  x.JSON(200, RepoInfo(r, x.Cloud()));
}

void DeleteRepo(Exchange& x) {
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  auto& repos = x.Data().Repos;
  // Matching by address removes exactly the element RouteRepo returned, even when another owner's
  // repository has the same name. r dangles after the erase, so nothing reads it afterwards.
  repos.erase(std::find_if(repos.begin(), repos.end(), [&](const Repo& e) { return &e == &r; }));
  x.NoContent();
}

void GetRepoSettings(Exchange& x) {
  Repo& r = RouteRepo(x);
  // Reading settings needs manage rights, not just reach; the test is written out here to give its
  // own message.
  if (!Manages(*x.Caller(), r)) {
    throw Refuse(403, "accessDenied", base::Sprintf("You may not see the settings of the repository '%s'.", r.Name));
  }
  x.JSON(200, Settings(r));
}

void UpdateRepoSettings(Exchange& x) {
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  nlohmann::json body = x.BodyObject();
  // Changes go to a copy and land in one assignment, so if any member lookup throws, r is left as
  // it was. Members absent from the body keep their values.
  Repo next = r;
  auto set = [&](const char* member, bool& field) {
    if (auto v = BoolMember(body, member)) field = *v;
  };
  set("privateRepo", next.Private);
  set("releases", next.Releases);
  set("snapshots", next.Snapshots);
  set("allowOverride", next.AllowOverride);
  set("securityScanEnabled", next.SecurityScanEnabled);
  set("pgpVerifyAllSignaturesEnabled", next.PgpVerifyAll);
  set("pgpKeyServerLookupEnabled", next.PgpKeyServerLookup);
  r = std::move(next);
  x.NoContent();
}

void RepoContents(Exchange& x) {
  Repo& r = RouteRepo(x);
  // Both sides are trimmed of slashes, so "/left-pad/" and "left-pad" name the same folder, and an
  // absent path lists the top level. Only items whose Folder equals it are listed, not items in
  // deeper folders.
  std::string folder(base::TrimSlashes(x.Req().QueryValue("path")));
  json items = json::array();
  for (const auto& item : r.Contents) {
    if (base::TrimSlashes(item.Folder) != folder) continue;
    // For example, folder "left-pad" and item "left-pad-1.3.0.tgz" give the path
    // "left-pad/left-pad-1.3.0.tgz". At the top level, the path is the bare name.
    items.push_back({{"name", item.Name},
                     {"path", folder.empty() ? item.Name : folder + "/" + item.Name},
                     {"directory", item.Directory},
                     {"size", item.Size},
                     {"createdAt", TimeJSON(item.CreatedAt)}});
  }
  x.JSON(200, items);
}

void Usage(Exchange& x) {
  const Account& caller = *x.Caller();
  // A stored usage entry for the caller wins over the computed one.
  auto it = x.Data().Usage.find(caller.Username);
  if (it != x.Data().Usage.end()) {
    x.JSON(200, it->second);
    return;
  }
  // The fallback sums only repositories the caller owns, so shared ones are left out, and it
  // reports traffic as 0.
  int64_t bytes = 0, count = 0;
  for (const auto& r : x.Data().Repos) {
    if (r.Owner != caller.Username) continue;
    bytes += r.DiskUsage;
    ++count;
  }
  x.JSON(200,
         json::array({{{"username", caller.Username}, {"repositories", count}, {"diskUsage", bytes}, {"traffic", 0}}}));
}

}  // namespace handlers

}  // namespace tav::panel
