// Vulnerability scans: a trigger starts a scan that plays the panel's
// scripted status sequence, one step per read of the scan or of its
// version's overview; a running scan of the same version makes a trigger
// answer 409 scanAlreadyRunning. The list of every repository's scans is
// for administrators on Tavrin OS.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "panel/handlers.h"

namespace tav::panel {

namespace {

// Maps a severity, ignoring case, to CRITICAL 4 down to LOW 1. Any other string, including the
// empty one, ranks 0, which still beats the starting rank of -1 in Highest.
int Rank(const std::string& severity) {
  static const std::map<std::string, int> kRanks = {{"CRITICAL", 4}, {"HIGH", 3}, {"MEDIUM", 2}, {"LOW", 1}};
  auto it = kRanks.find(base::ToUpper(severity));
  return it == kRanks.end() ? 0 : it->second;
}

// The current status is the script entry at Step, clamped to the last entry, so a Step past the
// end keeps showing the final status. An empty script yields the empty string, which is neither
// COMPLETED nor FAILED, so TriggerScan treats that scan as running.
const std::string& Status(const Scan& s) {
  static const std::string kNone;
  if (s.Script.empty()) return kNone;
  return s.Script[std::min(s.Step, s.Script.size() - 1)];
}

// A read of the scan: the status it shows now, then one step on.
void Advance(Scan& s) {
  // Step stops at the last index. With a script of three statuses, successive reads show entries
  // 0, 1, 2, 2 and so on. With an empty script Step never moves.
  if (s.Step + 1 < s.Script.size()) ++s.Step;
}

// Returns the upper-cased severity of the first finding with the highest rank, and later ties do
// not replace it. If every severity is unranked, the first finding wins because 0 > -1. With no
// findings the result is empty.
std::string Highest(const Scan& s) {
  std::string best;
  int rank = -1;
  for (const auto& f : s.Findings) {
    std::string sev = f.value("severity", "");
    if (Rank(sev) > rank) {
      rank = Rank(sev);
      best = base::ToUpper(sev);
    }
  }
  return best;
}

// repoType comes from the last repository matching owner and name, and is empty if none matches.
// completedAt is not stored but derived as createdAt plus 30 seconds, so a scan created at
// 12:00:00 that is COMPLETED or FAILED reports 12:00:30.
json ScanJSON(const Scan& s, const State& state) {
  std::string type;
  for (const auto& r : state.Repos) {
    if (r.Owner == s.Owner && r.Name == s.Repo) type = r.Type;
  }
  const std::string& status = Status(s);
  bool completed = status == "COMPLETED";
  json j = {{"id", s.ID},
            {"repoName", s.Repo},
            {"repoType", type},
            {"artifactName", s.Artifact},
            {"artifactVersion", s.Version},
            {"status", status},
            {"highestSeverity", completed && !s.Findings.empty() ? json(Highest(s)) : json(nullptr)},
            {"scannerName", "trivy"},
            {"errorMessage", status == "FAILED" ? json(s.ErrorMessage) : json(nullptr)},
            {"createdAt", TimeJSON(s.CreatedAt)},
            {"completedAt",
             completed || status == "FAILED" ? TimeJSON(s.CreatedAt.Add(std::chrono::seconds(30))) : json(nullptr)}};
  return j;
}

// The scans of the version the route names, oldest first.
std::vector<Scan*> VersionScans(Exchange& x, const Repo& r) {
  std::vector<Scan*> out;
  for (auto& s : x.Data().Scans) {
    // Scans are appended on creation, so this list is in creation order and back() is the newest
    // scan of the version.
    if (s.Owner == r.Owner && s.Repo == r.Name && s.Scope == x.Param("scope") && s.Artifact == x.Param("artifact") &&
        s.Version == x.Param("version")) {
      out.push_back(&s);
    }
  }
  return out;
}

std::vector<std::string> ScanPath(const Exchange& x, const Repo& r, const std::string& id) {
  std::vector<std::string> p = {"api", "repos"};
  // The owner segment is present only on the cloud edition: api/repos/<owner>/<name>/scans/<id>
  // there, api/repos/<name>/scans/<id> otherwise.
  if (x.Cloud()) p.push_back(r.Owner);
  p.insert(p.end(), {r.Name, "scans", id});
  return p;
}

Scan& RouteScan(Exchange& x, const Repo& r) {
  for (auto& s : x.Data().Scans) {
    // The id must also belong to the route's repository, so an id from another repository gets the
    // same 404 as an unknown one.
    if (s.ID == x.Param("id") && s.Owner == r.Owner && s.Repo == r.Name) return s;
  }
  throw Refuse(404, "scanNotFound", base::Sprintf("Scan '%s' not found.", x.Param("id")));
}

}  // namespace

namespace handlers {

void TriggerScan(Exchange& x) {
  Repo& r = RouteRepo(x);
  if (!x.Data().ScannerEnabled) {
    throw Refuse(409, "scannerDisabled", "Vulnerability scanning is disabled on this server.");
  }
  auto scans = VersionScans(x, r);
  // Only the newest scan of the version decides. If its status is neither COMPLETED nor FAILED the
  // trigger is refused, and older scans are never looked at.
  if (!scans.empty() && Status(*scans.back()) != "COMPLETED" && Status(*scans.back()) != "FAILED") {
    throw Refuse(409, "scanAlreadyRunning", "A scan of this version is already running.");
  }
  Scan s;
  s.ID = x.NewID();
  s.Owner = r.Owner;
  s.Repo = r.Name;
  s.Scope = x.Param("scope");
  s.Artifact = x.Param("artifact");
  s.Version = x.Param("version");
  s.Script = x.Data().ScanScript;
  s.Findings = x.Data().ScanFindings;
  s.CreatedAt = x.Now();
  // Appending keeps Data().Scans in creation order, which VersionScans (oldest first) and
  // ListAllScans (read backwards) depend on.
  x.Data().Scans.push_back(s);
  x.Location(ScanPath(x, r, s.ID));
  // The answer is 202 with an empty body; the new scan's URL is in the Location header.
  x.Text(202, "", "text/plain");
}

void ScanOverview(Exchange& x) {
  Repo& r = RouteRepo(x);
  auto scans = VersionScans(x, r);
  json j = {{"scanId", nullptr}, {"status", nullptr}};
  const Scan* done = nullptr;
  if (!scans.empty()) {
    Scan& newest = *scans.back();
    j["scanId"] = newest.ID;
    j["status"] = Status(newest);
    j["scannedAt"] = TimeJSON(newest.CreatedAt);
    if (Status(newest) == "FAILED") j["errorMessage"] = newest.ErrorMessage;
    // Walks from newest to oldest, so the first COMPLETED hit is the latest completed scan. The
    // counts come from that scan even when the newest scan is still running.
    for (auto it = scans.rbegin(); it != scans.rend(); ++it) {
      if (Status(**it) == "COMPLETED") {
        done = *it;
        break;
      }
    }
    // Advancing after the response fields are filled means this read shows the status before the
    // step, as GetScan does. Only the newest scan moves.
    Advance(newest);
  }
  std::map<std::string, int64_t> counts;
  if (done) {
    for (const auto& f : done->Findings) ++counts[base::ToUpper(f.value("severity", ""))];
    j["lastCompletedAt"] = TimeJSON(done->CreatedAt.Add(std::chrono::seconds(30)));
  }
  j["criticalCount"] = counts["CRITICAL"];
  j["highCount"] = counts["HIGH"];
  j["mediumCount"] = counts["MEDIUM"];
  j["lowCount"] = counts["LOW"];
  // unknownCount is the number of findings whose severity is not one of the four known ones. For
  // example, 5 findings with 2 HIGH and 1 LOW give 2 unknown.
  j["unknownCount"] = done ? static_cast<int64_t>(done->Findings.size()) - counts["CRITICAL"] - counts["HIGH"] -
                                 counts["MEDIUM"] - counts["LOW"]
                           : 0;
  j["totalCount"] = done ? static_cast<int64_t>(done->Findings.size()) : 0;
  x.JSON(200, j);
}

void ListVersionScans(Exchange& x) {
  Repo& r = RouteRepo(x);
  auto scans = VersionScans(x, r);
  std::reverse(scans.begin(), scans.end());  // newest first
  // The rows are built per index inside Page. Listing never advances a scan.
  x.Page(scans.size(), [&](std::size_t i) { return ScanJSON(*scans[i], x.Data()); });
}

void GetScan(Exchange& x) {
  Repo& r = RouteRepo(x);
  Scan& s = RouteScan(x, r);
  x.JSON(200, ScanJSON(s, x.Data()));
  // Advance runs after the JSON is built, so each GET shows the current status and the next GET
  // shows the following one.
  Advance(s);
}

void ScanFindings(Exchange& x) {
  Repo& r = RouteRepo(x);
  Scan& s = RouteScan(x, r);
  std::vector<json> rows;
  // Findings are listed only while the current status is COMPLETED; otherwise the page is empty.
  // This read does not advance the scan.
  if (Status(s) == "COMPLETED") {
    for (const auto& f : s.Findings) rows.push_back(json::parse(f.dump()));
  }
  x.Page(rows.size(), [&](std::size_t i) { return rows[i]; });
}

void ListAllScans(Exchange& x) {
  const Account& caller = *x.Caller();
  // On cloud anyone may call, elsewhere only administrators. In both cases Reaches below still
  // limits rows to repositories the caller can reach.
  if (!x.Cloud() && !caller.Admin) throw Refuse(403, "accessDenied", "Only administrators may list every scan.");
  std::string severity = x.Req().QueryValue("severity");
  std::string type = x.Req().QueryValue("repoType");
  std::string name = base::ToLower(x.Req().QueryValue("repoName"));
  std::vector<json> rows;
  // Iterates backwards so rows come newest first. Scans whose repository is no longer found are
  // skipped.
  for (auto it = x.Data().Scans.rbegin(); it != x.Data().Scans.rend(); ++it) {
    const Repo* repo = x.Data().FindRepo(it->Owner, it->Repo);
    if (!repo || !Reaches(caller, *repo)) continue;
    json row = ScanJSON(*it, x.Data());
    // highestSeverity is null unless the scan completed with findings, so such scans drop out
    // whenever a severity filter is given. The filter is compared exactly against the upper-case
    // value.
    if (!severity.empty() && row["highestSeverity"] != severity) continue;
    if (!type.empty() && repo->Type != type) continue;
    // repoName matches as a substring ignoring case, so "web" matches "MyWeb-App".
    if (!name.empty() && base::ToLower(repo->Name).find(name) == std::string::npos) continue;
    rows.push_back(row);
  }
  x.Page(rows.size(), [&](std::size_t i) { return rows[i]; });
}

}  // namespace handlers

}  // namespace tav::panel
