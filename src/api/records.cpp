/*
 * Gives every api record its JSON reading and writing from one member list per record. It also
 * holds the severity rank, the final-status test, the masked text forms of the secret records and
 * the raw-map JSON. Each Fields overload is chosen through json::RecordOf, and the macro expansion
 * of TAV_API_RECORDS hands it to json::ReadRecord, json::ScanRecord and json::WriteFields. Adding
 * a record therefore needs both a Fields overload here and an entry in TAV_API_RECORDS. The order
 * of the v(...) calls is the order members are written.
 */
#include "api/records.h"

#include <type_traits>

#include "base/strings.h"
#include "json/write.h"

namespace tav::api {

using json::kOmitEmpty;

// The member list of each record, in its JSON order; one list serves both
// reading and writing.

template <class V, class R>
requires json::RecordOf<R, Repo>
void Fields(V& v, R& r) {
  // Rows from a server that sends no owner write no owner member at all.
  v("owner", r.Owner, kOmitEmpty);
  v("name", r.Name);
  v("description", r.Description);
  v("type", r.Type);
  v("privateRepo", r.Private);
  v("diskUsage", r.DiskUsage);
  v("createdAt", r.CreatedAt);
}

template <class V, class R>
requires json::RecordOf<R, RepoDetail>
void Fields(V& v, R& r) {
  v("name", r.Name);
  v("description", r.Description);
  v("type", r.Type);
  v("diskUsage", r.DiskUsage);
  v("privateRepo", r.Private);
  v("snapshots", r.Snapshots);
  v("releases", r.Releases);
  v("allowOverride", r.AllowOverride);
  v("securityScanEnabled", r.SecurityScanEnabled);
  // Written only when true, so a detail whose settings were visible has no settingsHidden member.
  v("settingsHidden", r.SettingsHidden, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, RepoCreate>
void Fields(V& v, R& r) {
  v("name", r.Name);
  // The other members are always written: Private as false and an empty Type as "".
  v("description", r.Description, kOmitEmpty);
  v("privateRepo", r.Private);
  v("type", r.Type);
}

template <class V, class R>
requires json::RecordOf<R, RepoUpdate>
void Fields(V& v, R& r) {
  // Both are optional: an update naming neither writes an empty object, and an empty-string Name
  // is still written because it is present.
  v("name", r.Name, kOmitEmpty);
  v("description", r.Description, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, RepoSettingsUpdate>
void Fields(V& v, R& r) {
  // Each absent optional is left out, while a present false is still sent. PgpVerifyAll and
  // PgpKeyServerLookup map to the longer server names.
  v("privateRepo", r.Private, kOmitEmpty);
  v("releases", r.Releases, kOmitEmpty);
  v("snapshots", r.Snapshots, kOmitEmpty);
  v("allowOverride", r.AllowOverride, kOmitEmpty);
  v("securityScanEnabled", r.SecurityScanEnabled, kOmitEmpty);
  v("pgpVerifyAllSignaturesEnabled", r.PgpVerifyAll, kOmitEmpty);
  v("pgpKeyServerLookupEnabled", r.PgpKeyServerLookup, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, StorageItem>
void Fields(V& v, R& r) {
  v("name", r.Name);
  v("path", r.Path);
  v("directory", r.Directory);
  v("size", r.Size);
  v("createdAt", r.CreatedAt);
}

template <class V, class R>
requires json::RecordOf<R, Tokens>
void Fields(V& v, R& r) {
  v("username", r.Username);
  // JSON carries the secrets themselves; only String() and operator<< mask them.
  v("token", r.Token);
  v("refreshToken", r.RefreshToken);
}

template <class V, class R>
requires json::RecordOf<R, Secret>
void Fields(V& v, R& r) {
  // ID is not a member: the header takes it from the answer's Location instead.
  v("username", r.Username);
  v("token", r.Token);
}

template <class V, class R>
requires json::RecordOf<R, AccessToken>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("scopes", r.Scopes);
  // An absent ExpirationDate means the token never expires.
  v("expirationDate", r.ExpirationDate);
  v("lastUsedAt", r.LastUsedAt);
  v("createdAt", r.CreatedAt);
}

template <class V, class R>
requires json::RecordOf<R, AccessTokenCreate>
void Fields(V& v, R& r) {
  v("name", r.Name);
  v("scopes", r.Scopes);
  // Omitted when absent, so a create without a date sends no expirationDate member.
  v("expirationDate", r.ExpirationDate, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, AccessTokenCreated>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("scopes", r.Scopes);
  v("expirationDate", r.ExpirationDate);
  v("createdAt", r.CreatedAt);
  v("token", r.Token);
}

template <class V, class R>
requires json::RecordOf<R, DeployToken>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("username", r.Username);
  v("readOnly", r.ReadOnly);
  v("createdAt", r.CreatedAt);
  v("expirationDate", r.ExpirationDate);
}

template <class V, class R>
requires json::RecordOf<R, DeployTokenCreate>
void Fields(V& v, R& r) {
  v("name", r.Name);
  // An empty Username is left out instead of being sent as "".
  v("username", r.Username, kOmitEmpty);
  v("readOnly", r.ReadOnly);
  v("expirationDate", r.ExpirationDate, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, CleanupPolicy>
void Fields(V& v, R& r) {
  v("enabled", r.Enabled);
  v("cadence", r.Cadence);
  v("keepLastN", r.KeepLastN);
  v("keepDays", r.KeepDays);
  v("nameRegex", r.NameRegex);
  v("nameRegexKeep", r.NameRegexKeep);
  v("lastRunAt", r.LastRunAt);
  v("nextRunAt", r.NextRunAt);
}

template <class V, class R>
requires json::RecordOf<R, CleanupPolicyForm>
void Fields(V& v, R& r) {
  v("enabled", r.Enabled);
  v("cadence", r.Cadence);
  // A KeepLastN or KeepDays of 0 is left out rather than sent, while nameRegex is written even
  // when empty.
  v("keepLastN", r.KeepLastN, kOmitEmpty);
  v("keepDays", r.KeepDays, kOmitEmpty);
  v("nameRegex", r.NameRegex);
  v("nameRegexKeep", r.NameRegexKeep, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, UntaggedCleanup>
void Fields(V& v, R& r) {
  v("deletedManifests", r.DeletedManifests);
  v("freedManifestBytes", r.FreedManifestBytes);
  v("orphanLayersScheduled", r.OrphanLayersScheduled);
  v("orphanLayerBytes", r.OrphanLayerBytes);
}

template <class V, class R>
requires json::RecordOf<R, RetentionPolicy>
void Fields(V& v, R& r) {
  v("enabled", r.Enabled);
  v("cadence", r.Cadence);
  v("packageRegex", r.PackageRegex);
  v("keepVersionRegex", r.KeepVersionRegex);
  v("keepLastN", r.KeepLastN);
  v("keepDays", r.KeepDays);
  v("prereleaseOnly", r.PrereleaseOnly);
  v("lastRunAt", r.LastRunAt);
  v("nextRunAt", r.NextRunAt);
}

template <class V, class R>
requires json::RecordOf<R, RetentionPolicyForm>
void Fields(V& v, R& r) {
  // No enabled member: this form carries the rules alone, and nothing in it is omitted, zeros and
  // empty texts included.
  v("cadence", r.Cadence);
  v("packageRegex", r.PackageRegex);
  v("keepVersionRegex", r.KeepVersionRegex);
  v("keepLastN", r.KeepLastN);
  v("keepDays", r.KeepDays);
  v("prereleaseOnly", r.PrereleaseOnly);
}

template <class V, class R>
requires json::RecordOf<R, RetentionPreviewVersion>
void Fields(V& v, R& r) {
  v("packageName", r.PackageName);
  v("version", r.Version);
  v("createdAt", r.CreatedAt);
  // An absent Size writes no member; a present 0 still writes 0.
  v("size", r.Size, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, RetentionPreview>
void Fields(V& v, R& r) {
  v("versionCount", r.VersionCount);
  v("totalBytes", r.TotalBytes);
  v("versions", r.Versions);
}

template <class V, class R>
requires json::RecordOf<R, RetentionRun>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("manual", r.Manual);
  v("status", r.Status);
  v("deletedVersions", r.DeletedVersions);
  v("failedVersions", r.FailedVersions);
  v("freedBytes", r.FreedBytes);
  // ErrorMessage and FinishedAt are left out while empty or absent, such as for a run still going.
  v("errorMessage", r.ErrorMessage, kOmitEmpty);
  v("startedAt", r.StartedAt);
  v("finishedAt", r.FinishedAt, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, Scan>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("repoName", r.RepoName, kOmitEmpty);
  v("repoType", r.RepoType, kOmitEmpty);
  v("artifactName", r.ArtifactName, kOmitEmpty);
  v("artifactVersion", r.ArtifactVersion, kOmitEmpty);
  v("status", r.Status);
  v("highestSeverity", r.HighestSeverity, kOmitEmpty);
  v("scannerName", r.ScannerName, kOmitEmpty);
  v("scannerVersion", r.ScannerVersion, kOmitEmpty);
  v("errorMessage", r.ErrorMessage, kOmitEmpty);
  v("createdAt", r.CreatedAt);
  v("startedAt", r.StartedAt, kOmitEmpty);
  v("completedAt", r.CompletedAt, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, ScanOverview>
void Fields(V& v, R& r) {
  v("scanId", r.ScanID);
  v("status", r.Status);
  v("scannedAt", r.ScannedAt, kOmitEmpty);
  v("lastCompletedAt", r.LastCompletedAt, kOmitEmpty);
  v("errorMessage", r.ErrorMessage, kOmitEmpty);
  v("criticalCount", r.CriticalCount);
  v("highCount", r.HighCount);
  v("mediumCount", r.MediumCount);
  v("lowCount", r.LowCount);
  v("unknownCount", r.UnknownCount);
  v("totalCount", r.TotalCount);
}

template <class V, class R>
requires json::RecordOf<R, Finding>
void Fields(V& v, R& r) {
  v("id", r.ID, kOmitEmpty);
  v("cveId", r.CVEID);
  v("severity", r.Severity);
  v("packageName", r.PackageName);
  v("packageVersion", r.PackageVersion);
  v("fixedVersion", r.FixedVersion, kOmitEmpty);
  v("description", r.Description, kOmitEmpty);
  v("referenceUrl", r.ReferenceURL, kOmitEmpty);
  v("fixStatus", r.FixStatus, kOmitEmpty);
  // CVSSScore is optional, so an absent score writes no member while a present 0.0 still writes
  // it.
  v("cvssScore", r.CVSSScore, kOmitEmpty);
  v("cvssVector", r.CVSSVector, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, KeyStore>
void Fields(V& v, R& r) {
  v("id", r.ID);
  // The server's member name spells keyserver in lower case, unlike the field.
  v("allowedKeyserverId", r.AllowedKeyServerID);
  v("host", r.Host);
  v("displayName", r.DisplayName);
}

template <class V, class R>
requires json::RecordOf<R, PublicKey>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("keyId", r.KeyID);
  v("fingerprint", r.Fingerprint);
  v("userId", r.UserID, kOmitEmpty);
  v("createdAt", r.CreatedAt);
}

template <class V, class R>
requires json::RecordOf<R, AllowedKeyServer>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("host", r.Host);
  v("displayName", r.DisplayName);
}

// Each record gets three functions from its Fields list, with "api.<Type>" passed as the record's
// name to the reader and scanner.
#define TAV_API_JSON_RECORD(Type)                                                                                  \
  base::Error FromJSON(const json::Value& value, Type& out) { return json::ReadRecord(value, out, "api." #Type); } \
  base::Error ScanJSON(json::Scanner& s, Type& out) { return json::ScanRecord(s, out, "api." #Type); }             \
  void WriteJSON(json::Writer& w, const Type& record) { json::WriteFields(w, record); }
TAV_API_RECORDS(TAV_API_JSON_RECORD)
#undef TAV_API_JSON_RECORD

int Rank(std::string_view severity) {
  // Comparing in upper case makes "high" rank 3. "UNKNOWN", an empty text and any other text all
  // rank 0.
  std::string upper = base::ToUpper(severity);
  if (upper == kSeverityCritical) return 4;
  if (upper == kSeverityHigh) return 3;
  if (upper == kSeverityMedium) return 2;
  if (upper == kSeverityLow) return 1;
  return 0;
}

// The match is exact and case-sensitive, so "completed" or "RUNNING" is not final.
bool Final(std::string_view status) { return status == "COMPLETED" || status == "FAILED"; }

// Only the username is shown; both secrets print as ***.
std::string Tokens::String() const { return "Tokens{Username: " + Username + ", Token: ***, RefreshToken: ***}"; }

std::string Secret::String() const { return "Secret{ID: " + ID + ", Username: " + Username + ", Token: ***}"; }

std::string AccessTokenCreated::String() const {
  return "AccessTokenCreated{ID: " + ID + ", Name: " + Name + ", Token: ***}";
}

std::ostream& operator<<(std::ostream& os, const Tokens& t) { return os << t.String(); }
std::ostream& operator<<(std::ostream& os, const Secret& s) { return os << s.String(); }
std::ostream& operator<<(std::ostream& os, const AccessTokenCreated& t) { return os << t.String(); }

// Each member keeps its value's raw text. Entries already in out stay unless a member of the same
// name overwrites them, and a repeated name keeps the value assigned last.
base::Error FromJSON(const json::Value& value, RawMap& out) {
  return json::ReadObject(value, "api.RawMap", [&](const json::Object& o) {
    for (const json::Member& m : o.Members()) out[m.Name] = RawJSON{std::string(m.Value.Raw())};
  });
}

// The stored text is written through unchanged, so a number too large for any integer type keeps
// every digit.
void WriteJSON(json::Writer& w, const RawJSON& raw) { w.Raw(raw.Text); }

// The map's own ordering sorts the members, and the writer appends into out.
std::string MarshalJSON(const RawMap& map) {
  std::string out;
  json::Writer w(out);
  json::Write(w, map);  // a value that is not JSON writes null: nothing to report
  return out;
}

}  // namespace tav::api
