// The records that travel through the panel API interfaces: what the panel
// answers, what the program sends, and the small text kinds with fixed
// values. Both editions' clients, the commands and the MCP server share them.
//
// JSON: every record with member names reads leniently (json/read.h:
// unknown members ignored, names matched without regard to case, null or a
// wrong-typed member leaves the field empty) and writes its members in the
// order listed here, leaving out the members marked "omitted when empty"
// when they are false, zero, empty, absent or an empty list:
//
//   api::Repo repo;
//   if (base::Error err = json::Unmarshal(body, repo)) ...
//   json::Write(writer, repo);           // {"name":...,"description":...}
//
// Records that carry a secret print it as *** in their text forms; their
// JSON carries the secret itself (a structured output shows a new secret
// once).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "json/fields.h"
#include "json/read.h"
#include "secrets/secret/secret.h"

namespace tav::api {

// --- text kinds ------------------------------------------------------------

// A repository format as the server names it.
using RepoType = std::string;
inline constexpr std::string_view kRepoTypeMaven = "MAVEN";
inline constexpr std::string_view kRepoTypeNPM = "NPM";
inline constexpr std::string_view kRepoTypePyPI = "PYPI";
inline constexpr std::string_view kRepoTypeDocker = "DOCKER";
inline constexpr std::string_view kRepoTypeCargo = "CARGO";
inline constexpr std::string_view kRepoTypeNuGet = "NUGET";
inline constexpr std::string_view kRepoTypeGolang = "GOLANG";
inline constexpr std::string_view kRepoTypeHelm = "HELM";
inline constexpr std::string_view kRepoTypeRuby = "RUBY";

// What signs the requests: a personal access token or a login session.
using CredentialKind = std::string;
inline constexpr std::string_view kCredentialKindPAT = "pat";
inline constexpr std::string_view kCredentialKindSession = "session";

// How often a Docker cleanup or retention policy runs.
using CleanupCadence = std::string;
inline constexpr std::string_view kCadenceDaily = "DAILY";
inline constexpr std::string_view kCadenceWeekly = "WEEKLY";
inline constexpr std::string_view kCadenceBiweekly = "BIWEEKLY";
inline constexpr std::string_view kCadenceMonthly = "MONTHLY";
inline constexpr std::string_view kCadenceQuarterly = "QUARTERLY";

// A vulnerability severity; the server may also send "UNKNOWN".
using Severity = std::string;
inline constexpr std::string_view kSeverityCritical = "CRITICAL";
inline constexpr std::string_view kSeverityHigh = "HIGH";
inline constexpr std::string_view kSeverityMedium = "MEDIUM";
inline constexpr std::string_view kSeverityLow = "LOW";
inline constexpr std::string_view kSeverityUnknown = "UNKNOWN";

// A scan's status: any text the server sends.
using ScanStatus = std::string;

// The severity in upper case: CRITICAL 4, HIGH 3, MEDIUM 2, LOW 1; any
// other text 0.
int Rank(std::string_view severity);
// True for exactly "COMPLETED" and "FAILED".
bool Final(std::string_view status);

// --- raw JSON --------------------------------------------------------------

// One JSON value kept exactly as the server sent it.
struct RawJSON {
  std::string Text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// A record whose members are the server's own, each kept as raw JSON.
using RawMap = std::map<std::string, RawJSON>;

// One usage record of the account.
using Usage = RawMap;
// One package, version, tag or manifest answer; the package records differ
// per format, so they have no fields here.
using PackageItem = RawMap;

// Reads an object (null gives an empty map).
base::Error FromJSON(const json::Value& value, RawMap& out);
// The raw value in the writer's layout, every number exactly as received.
void WriteJSON(json::Writer& w, const RawJSON& raw);
// The map as compact JSON text, members sorted, each value as WriteJSON
// writes it (numbers exactly as received).
std::string MarshalJSON(const RawMap& map);

// --- records ---------------------------------------------------------------

// One row of the repository list.
struct Repo {
  std::string Owner;  // owner (omitted when empty); Tavrin Cloud only
  std::string Name;
  std::string Description;  // a null description is empty
  RepoType Type;
  bool Private = false;  // privateRepo
  int64_t DiskUsage = 0;
  base::Time CreatedAt;
};

// One repository with its settings.
struct RepoDetail {
  std::string Name;
  std::string Description;
  RepoType Type;
  int64_t DiskUsage = 0;
  bool Private = false;  // privateRepo
  bool Snapshots = false;
  bool Releases = false;
  bool AllowOverride = false;
  bool SecurityScanEnabled = false;
  // The server refused to show the settings to this credential; the four
  // settings above are then false and mean nothing. Omitted when empty.
  bool SettingsHidden = false;
};

struct RepoCreate {
  std::string Name;
  std::string Description;  // omitted when empty
  bool Private = false;     // privateRepo
  RepoType Type;
};

// Only the fields given are changed; absent fields are omitted.
struct RepoUpdate {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
};

// Each setting is omitted when absent.
struct RepoSettingsUpdate {
  std::optional<bool> Private;              // privateRepo
  std::optional<bool> Releases;             // releases
  std::optional<bool> Snapshots;            // snapshots
  std::optional<bool> AllowOverride;        // allowOverride
  std::optional<bool> SecurityScanEnabled;  // securityScanEnabled
  std::optional<bool> PgpVerifyAll;         // pgpVerifyAllSignaturesEnabled
  std::optional<bool> PgpKeyServerLookup;   // pgpKeyServerLookupEnabled
};

// Filters of the repository list (no JSON).
struct RepoFilter {
  RepoType Type;  // empty for every format
  std::string Q;  // name search; empty for none
};

// One entry of a repository's storage browser.
struct StorageItem {
  std::string Name;
  std::string Path;
  bool Directory = false;
  int64_t Size = 0;
  base::Time CreatedAt;
};

// Filters of the package list (no JSON).
struct PackageFilter {
  std::string Q;  // name search; empty for none
};

// The answer of a sign-in or a session refresh.
struct Tokens {
  std::string Username;
  secret::String Token;
  secret::String RefreshToken;

  // "Tokens{Username: <user>, Token: ***, RefreshToken: ***}"
  std::string String() const;
};

// A deploy token as created or rotated.
struct Secret {
  std::string ID;  // not a JSON member: taken from the answer's Location header
  std::string Username;
  secret::String Token;

  // "Secret{ID: <id>, Username: <user>, Token: ***}"
  std::string String() const;
};

// The answer of Whoami (no JSON).
struct Identity {
  std::string Username;
  std::string TokenName;  // the name of the personal access token, when the credential is one
  std::vector<std::string> Scopes;
  std::optional<base::Time> ExpiresAt;
  std::string ExpiresAtText;       // the expiry as the server wrote it (its offset kept)
  std::optional<bool> HighImpact;  // absent when the server does not say
};

// One personal access token, without its secret.
struct AccessToken {
  std::string ID;
  std::string Name;
  std::vector<std::string> Scopes;
  std::optional<base::Time> ExpirationDate;  // absent: never expires
  std::optional<base::Time> LastUsedAt;
  base::Time CreatedAt;
};

struct AccessTokenCreate {
  std::string Name;
  std::vector<std::string> Scopes;
  std::optional<base::Time> ExpirationDate;  // omitted when absent
};

// A personal access token as created or rotated.
struct AccessTokenCreated {
  std::string ID;
  std::string Name;
  std::vector<std::string> Scopes;
  base::Time ExpirationDate;
  base::Time CreatedAt;
  secret::String Token;

  // "AccessTokenCreated{ID: <id>, Name: <name>, Token: ***}"
  std::string String() const;
};

// One deploy token of a repository, without its secret.
struct DeployToken {
  std::string ID;
  std::string Name;
  std::string Username;
  bool ReadOnly = false;
  base::Time CreatedAt;
  std::optional<base::Time> ExpirationDate;
};

struct DeployTokenCreate {
  std::string Name;
  std::string Username;  // omitted when empty
  bool ReadOnly = false;
  std::optional<base::Time> ExpirationDate;  // omitted when absent
};

// The Docker cleanup policy of a repository.
struct CleanupPolicy {
  bool Enabled = false;
  CleanupCadence Cadence;
  int32_t KeepLastN = 0;
  int32_t KeepDays = 0;
  std::string NameRegex;
  std::string NameRegexKeep;
  std::optional<base::Time> LastRunAt;
  std::optional<base::Time> NextRunAt;
};

// What is sent to change a Docker cleanup policy.
struct CleanupPolicyForm {
  bool Enabled = false;
  CleanupCadence Cadence;
  int32_t KeepLastN = 0;  // omitted when empty
  int32_t KeepDays = 0;   // omitted when empty
  std::string NameRegex;
  std::string NameRegexKeep;  // omitted when empty
};

// The result of deleting untagged manifests.
struct UntaggedCleanup {
  int32_t DeletedManifests = 0;
  int64_t FreedManifestBytes = 0;
  int32_t OrphanLayersScheduled = 0;
  int64_t OrphanLayerBytes = 0;
};

struct RetentionPolicy {
  bool Enabled = false;
  CleanupCadence Cadence;
  std::string PackageRegex;
  std::string KeepVersionRegex;
  int32_t KeepLastN = 0;
  int32_t KeepDays = 0;
  bool PrereleaseOnly = false;
  std::optional<base::Time> LastRunAt;
  std::optional<base::Time> NextRunAt;
};

// Sent to change or preview a retention policy; nothing is omitted.
struct RetentionPolicyForm {
  CleanupCadence Cadence;
  std::string PackageRegex;
  std::string KeepVersionRegex;
  int32_t KeepLastN = 0;
  int32_t KeepDays = 0;
  bool PrereleaseOnly = false;
};

struct RetentionPreviewVersion {
  std::string PackageName;
  std::string Version;
  base::Time CreatedAt;
  std::optional<int64_t> Size;  // omitted when absent
};

struct RetentionPreview {
  int32_t VersionCount = 0;
  int64_t TotalBytes = 0;
  std::vector<RetentionPreviewVersion> Versions;
};

struct RetentionRun {
  std::string ID;
  bool Manual = false;
  std::string Status;  // "RUNNING", "SUCCEEDED", "PARTIAL" or "FAILED"
  int32_t DeletedVersions = 0;
  int32_t FailedVersions = 0;
  int64_t FreedBytes = 0;
  std::string ErrorMessage;  // omitted when empty
  base::Time StartedAt;
  std::optional<base::Time> FinishedAt;  // omitted when absent
};

// One vulnerability scan; the texts and times marked so are omitted when
// empty or absent.
struct Scan {
  std::string ID;
  std::string RepoName;         // omitted when empty
  api::RepoType RepoType;       // omitted when empty
  std::string ArtifactName;     // omitted when empty
  std::string ArtifactVersion;  // omitted when empty
  ScanStatus Status;
  Severity HighestSeverity;    // omitted when empty
  std::string ScannerName;     // omitted when empty
  std::string ScannerVersion;  // omitted when empty
  std::string ErrorMessage;    // omitted when empty
  base::Time CreatedAt;
  std::optional<base::Time> StartedAt;    // omitted when absent
  std::optional<base::Time> CompletedAt;  // omitted when absent
};

// The newest scan of one version with the counts of the newest completed scan.
struct ScanOverview {
  std::string ScanID;
  ScanStatus Status;
  std::optional<base::Time> ScannedAt;        // omitted when absent
  std::optional<base::Time> LastCompletedAt;  // omitted when absent
  std::string ErrorMessage;                   // omitted when empty
  int64_t CriticalCount = 0;
  int64_t HighCount = 0;
  int64_t MediumCount = 0;
  int64_t LowCount = 0;
  int64_t UnknownCount = 0;
  int64_t TotalCount = 0;
};

// Filters of the scan list (no JSON); each empty for no filter.
struct ScanFilter {
  api::Severity Severity;
  RepoType Type;
  std::string RepoName;
};

// One version of one package (no JSON).
struct ArtifactRef {
  std::string Repo;
  std::string Scope;     // npm scope without "@", empty otherwise
  std::string Artifact;  // as the repository lists it; for Maven group:artifact
  std::string Version;
};

// One vulnerability of a scan.
struct Finding {
  std::string ID;  // omitted when empty
  std::string CVEID;
  api::Severity Severity;
  std::string PackageName;
  std::string PackageVersion;
  std::string FixedVersion;         // omitted when empty
  std::string Description;          // omitted when empty
  std::string ReferenceURL;         // omitted when empty
  std::string FixStatus;            // omitted when empty
  std::optional<double> CVSSScore;  // omitted when absent
  std::string CVSSVector;           // omitted when empty
};

// A Maven signing key store of a repository.
struct KeyStore {
  std::string ID;
  std::string AllowedKeyServerID;  // allowedKeyserverId
  std::string Host;
  std::string DisplayName;
};

struct PublicKey {
  std::string ID;
  std::string KeyID;
  std::string Fingerprint;
  std::string UserID;  // omitted when empty
  base::Time CreatedAt;
};

struct AllowedKeyServer {
  std::string ID;
  std::string Host;
  std::string DisplayName;
};

// The text forms of the records with a secret, for streams and test output.
std::ostream& operator<<(std::ostream& os, const Tokens& t);
std::ostream& operator<<(std::ostream& os, const Secret& s);
std::ostream& operator<<(std::ostream& os, const AccessTokenCreated& t);

// JSON of every record with member names; ScanJSON reads a record from a
// Scanner by the same rules as FromJSON, in one pass over the text.
// TAV_API_RECORDS lists the records once, for these declarations and for
// the definitions in records.cpp.
#define TAV_API_RECORDS(X)   \
  X(Repo)                    \
  X(RepoDetail)              \
  X(RepoCreate)              \
  X(RepoUpdate)              \
  X(RepoSettingsUpdate)      \
  X(StorageItem)             \
  X(Tokens)                  \
  X(Secret)                  \
  X(AccessToken)             \
  X(AccessTokenCreate)       \
  X(AccessTokenCreated)      \
  X(DeployToken)             \
  X(DeployTokenCreate)       \
  X(CleanupPolicy)           \
  X(CleanupPolicyForm)       \
  X(UntaggedCleanup)         \
  X(RetentionPolicy)         \
  X(RetentionPolicyForm)     \
  X(RetentionPreviewVersion) \
  X(RetentionPreview)        \
  X(RetentionRun)            \
  X(Scan)                    \
  X(ScanOverview)            \
  X(Finding)                 \
  X(KeyStore)                \
  X(PublicKey)               \
  X(AllowedKeyServer)
#define TAV_API_JSON_RECORD(Type)                            \
  base::Error FromJSON(const json::Value& value, Type& out); \
  base::Error ScanJSON(json::Scanner& s, Type& out);         \
  void WriteJSON(json::Writer& w, const Type& record);
TAV_API_RECORDS(TAV_API_JSON_RECORD)
#undef TAV_API_JSON_RECORD

}  // namespace tav::api
