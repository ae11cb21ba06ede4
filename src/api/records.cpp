#include "api/records.h"

#include <type_traits>

#include "base/strings.h"

namespace tav::api {
namespace {

enum Omit { kKeep, kOmitEmpty };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Reads the members of one record from a lenient object.
class Reader {
 public:
  explicit Reader(const paging::Object& o) : o_(o) {}

  template <class F>
  void operator()(std::string_view name, F& field, Omit = kKeep) {
    if constexpr (std::is_same_v<F, secret::String>) {
      std::optional<std::string> text;
      o_.Get(name, text);
      if (text) field = secret::String(std::move(*text));
    } else {
      o_.Get(name, field);
    }
  }

 private:
  const paging::Object& o_;
};

// Writes the members of one record in order.
class Writer {
 public:
  explicit Writer(nlohmann::ordered_json& j) : j_(j) {}

  template <class F>
  void operator()(std::string_view name, const F& field, Omit omit = kKeep) {
    if (omit == kOmitEmpty && Empty(field)) return;
    j_[std::string(name)] = Value(field);
  }

 private:
  template <class F>
  static bool Empty(const F& field) {
    if constexpr (IsOptional<F>::value) {
      return !field.has_value();
    } else if constexpr (std::is_same_v<F, secret::String>) {
      return field.IsEmpty();
    } else if constexpr (std::is_same_v<F, std::string> || IsVector<F>::value) {
      return field.empty();
    } else {
      return field == F{};
    }
  }

  template <class F>
  static nlohmann::ordered_json Value(const F& field) {
    if constexpr (IsOptional<F>::value) {
      return field ? Value(*field) : nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_same_v<F, base::Time>) {
      return base::FormatRFC3339Nano(field);
    } else if constexpr (std::is_same_v<F, secret::String>) {
      // The JSON form carries the secret: a structured output shows it once.
      return field.Reveal();
    } else if constexpr (IsVector<F>::value) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& e : field) list.push_back(Value(e));
      return list;
    } else {
      return nlohmann::ordered_json(field);
    }
  }

  nlohmann::ordered_json& j_;
};

// The member list of each record, in its JSON order; one list serves both
// reading and writing.

template <class V>
void Fields(V& v, Repo& r) {
  v("owner", r.Owner, kOmitEmpty);
  v("name", r.Name);
  v("description", r.Description);
  v("type", r.Type);
  v("privateRepo", r.Private);
  v("diskUsage", r.DiskUsage);
  v("createdAt", r.CreatedAt);
}

template <class V>
void Fields(V& v, RepoDetail& r) {
  v("name", r.Name);
  v("description", r.Description);
  v("type", r.Type);
  v("diskUsage", r.DiskUsage);
  v("privateRepo", r.Private);
  v("snapshots", r.Snapshots);
  v("releases", r.Releases);
  v("allowOverride", r.AllowOverride);
  v("securityScanEnabled", r.SecurityScanEnabled);
  v("settingsHidden", r.SettingsHidden, kOmitEmpty);
}

template <class V>
void Fields(V& v, RepoCreate& r) {
  v("name", r.Name);
  v("description", r.Description, kOmitEmpty);
  v("privateRepo", r.Private);
  v("type", r.Type);
}

template <class V>
void Fields(V& v, RepoUpdate& r) {
  v("name", r.Name, kOmitEmpty);
  v("description", r.Description, kOmitEmpty);
}

template <class V>
void Fields(V& v, RepoSettingsUpdate& r) {
  v("privateRepo", r.Private, kOmitEmpty);
  v("releases", r.Releases, kOmitEmpty);
  v("snapshots", r.Snapshots, kOmitEmpty);
  v("allowOverride", r.AllowOverride, kOmitEmpty);
  v("securityScanEnabled", r.SecurityScanEnabled, kOmitEmpty);
  v("pgpVerifyAllSignaturesEnabled", r.PgpVerifyAll, kOmitEmpty);
  v("pgpKeyServerLookupEnabled", r.PgpKeyServerLookup, kOmitEmpty);
}

template <class V>
void Fields(V& v, StorageItem& r) {
  v("name", r.Name);
  v("path", r.Path);
  v("directory", r.Directory);
  v("size", r.Size);
  v("createdAt", r.CreatedAt);
}

template <class V>
void Fields(V& v, Tokens& r) {
  v("username", r.Username);
  v("token", r.Token);
  v("refreshToken", r.RefreshToken);
}

template <class V>
void Fields(V& v, Secret& r) {
  v("username", r.Username);
  v("token", r.Token);
}

template <class V>
void Fields(V& v, AccessToken& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("scopes", r.Scopes);
  v("expirationDate", r.ExpirationDate);
  v("lastUsedAt", r.LastUsedAt);
  v("createdAt", r.CreatedAt);
}

template <class V>
void Fields(V& v, AccessTokenCreate& r) {
  v("name", r.Name);
  v("scopes", r.Scopes);
  v("expirationDate", r.ExpirationDate, kOmitEmpty);
}

template <class V>
void Fields(V& v, AccessTokenCreated& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("scopes", r.Scopes);
  v("expirationDate", r.ExpirationDate);
  v("createdAt", r.CreatedAt);
  v("token", r.Token);
}

template <class V>
void Fields(V& v, DeployToken& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("username", r.Username);
  v("readOnly", r.ReadOnly);
  v("createdAt", r.CreatedAt);
  v("expirationDate", r.ExpirationDate);
}

template <class V>
void Fields(V& v, DeployTokenCreate& r) {
  v("name", r.Name);
  v("username", r.Username, kOmitEmpty);
  v("readOnly", r.ReadOnly);
  v("expirationDate", r.ExpirationDate, kOmitEmpty);
}

template <class V>
void Fields(V& v, CleanupPolicy& r) {
  v("enabled", r.Enabled);
  v("cadence", r.Cadence);
  v("keepLastN", r.KeepLastN);
  v("keepDays", r.KeepDays);
  v("nameRegex", r.NameRegex);
  v("nameRegexKeep", r.NameRegexKeep);
  v("lastRunAt", r.LastRunAt);
  v("nextRunAt", r.NextRunAt);
}

template <class V>
void Fields(V& v, CleanupPolicyForm& r) {
  v("enabled", r.Enabled);
  v("cadence", r.Cadence);
  v("keepLastN", r.KeepLastN, kOmitEmpty);
  v("keepDays", r.KeepDays, kOmitEmpty);
  v("nameRegex", r.NameRegex);
  v("nameRegexKeep", r.NameRegexKeep, kOmitEmpty);
}

template <class V>
void Fields(V& v, UntaggedCleanup& r) {
  v("deletedManifests", r.DeletedManifests);
  v("freedManifestBytes", r.FreedManifestBytes);
  v("orphanLayersScheduled", r.OrphanLayersScheduled);
  v("orphanLayerBytes", r.OrphanLayerBytes);
}

template <class V>
void Fields(V& v, RetentionPolicy& r) {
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

template <class V>
void Fields(V& v, RetentionPolicyForm& r) {
  v("cadence", r.Cadence);
  v("packageRegex", r.PackageRegex);
  v("keepVersionRegex", r.KeepVersionRegex);
  v("keepLastN", r.KeepLastN);
  v("keepDays", r.KeepDays);
  v("prereleaseOnly", r.PrereleaseOnly);
}

template <class V>
void Fields(V& v, RetentionPreviewVersion& r) {
  v("packageName", r.PackageName);
  v("version", r.Version);
  v("createdAt", r.CreatedAt);
  v("size", r.Size, kOmitEmpty);
}

template <class V>
void Fields(V& v, RetentionPreview& r) {
  v("versionCount", r.VersionCount);
  v("totalBytes", r.TotalBytes);
  v("versions", r.Versions);
}

template <class V>
void Fields(V& v, RetentionRun& r) {
  v("id", r.ID);
  v("manual", r.Manual);
  v("status", r.Status);
  v("deletedVersions", r.DeletedVersions);
  v("failedVersions", r.FailedVersions);
  v("freedBytes", r.FreedBytes);
  v("errorMessage", r.ErrorMessage, kOmitEmpty);
  v("startedAt", r.StartedAt);
  v("finishedAt", r.FinishedAt, kOmitEmpty);
}

template <class V>
void Fields(V& v, Scan& r) {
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

template <class V>
void Fields(V& v, ScanOverview& r) {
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

template <class V>
void Fields(V& v, Finding& r) {
  v("id", r.ID, kOmitEmpty);
  v("cveId", r.CVEID);
  v("severity", r.Severity);
  v("packageName", r.PackageName);
  v("packageVersion", r.PackageVersion);
  v("fixedVersion", r.FixedVersion, kOmitEmpty);
  v("description", r.Description, kOmitEmpty);
  v("referenceUrl", r.ReferenceURL, kOmitEmpty);
  v("fixStatus", r.FixStatus, kOmitEmpty);
  v("cvssScore", r.CVSSScore, kOmitEmpty);
  v("cvssVector", r.CVSSVector, kOmitEmpty);
}

template <class V>
void Fields(V& v, KeyStore& r) {
  v("id", r.ID);
  v("allowedKeyserverId", r.AllowedKeyServerID);
  v("host", r.Host);
  v("displayName", r.DisplayName);
}

template <class V>
void Fields(V& v, PublicKey& r) {
  v("id", r.ID);
  v("keyId", r.KeyID);
  v("fingerprint", r.Fingerprint);
  v("userId", r.UserID, kOmitEmpty);
  v("createdAt", r.CreatedAt);
}

template <class V>
void Fields(V& v, AllowedKeyServer& r) {
  v("id", r.ID);
  v("host", r.Host);
  v("displayName", r.DisplayName);
}

template <class R>
base::Error ReadRecord(const paging::Value& value, std::string_view type_name, R& out) {
  return paging::ReadObject(value, type_name, [&](const paging::Object& o) {
    Reader reader(o);
    Fields(reader, out);
  });
}

template <class R>
void WriteRecord(nlohmann::ordered_json& j, const R& record) {
  j = nlohmann::ordered_json::object();
  Writer writer(j);
  // The writer only reads the fields; one member list serves both ways.
  Fields(writer, const_cast<R&>(record));
}

}  // namespace

#define TAV_API_JSON_RECORD(Type)                                                                              \
  base::Error FromJSON(const paging::Value& value, Type& out) { return ReadRecord(value, "api." #Type, out); } \
  void to_json(nlohmann::ordered_json& j, const Type& record) { WriteRecord(j, record); }
TAV_API_JSON_RECORD(Repo)
TAV_API_JSON_RECORD(RepoDetail)
TAV_API_JSON_RECORD(RepoCreate)
TAV_API_JSON_RECORD(RepoUpdate)
TAV_API_JSON_RECORD(RepoSettingsUpdate)
TAV_API_JSON_RECORD(StorageItem)
TAV_API_JSON_RECORD(Tokens)
TAV_API_JSON_RECORD(Secret)
TAV_API_JSON_RECORD(AccessToken)
TAV_API_JSON_RECORD(AccessTokenCreate)
TAV_API_JSON_RECORD(AccessTokenCreated)
TAV_API_JSON_RECORD(DeployToken)
TAV_API_JSON_RECORD(DeployTokenCreate)
TAV_API_JSON_RECORD(CleanupPolicy)
TAV_API_JSON_RECORD(CleanupPolicyForm)
TAV_API_JSON_RECORD(UntaggedCleanup)
TAV_API_JSON_RECORD(RetentionPolicy)
TAV_API_JSON_RECORD(RetentionPolicyForm)
TAV_API_JSON_RECORD(RetentionPreviewVersion)
TAV_API_JSON_RECORD(RetentionPreview)
TAV_API_JSON_RECORD(RetentionRun)
TAV_API_JSON_RECORD(Scan)
TAV_API_JSON_RECORD(ScanOverview)
TAV_API_JSON_RECORD(Finding)
TAV_API_JSON_RECORD(KeyStore)
TAV_API_JSON_RECORD(PublicKey)
TAV_API_JSON_RECORD(AllowedKeyServer)
#undef TAV_API_JSON_RECORD

int Rank(std::string_view severity) {
  std::string upper = base::ToUpper(severity);
  if (upper == kSeverityCritical) return 4;
  if (upper == kSeverityHigh) return 3;
  if (upper == kSeverityMedium) return 2;
  if (upper == kSeverityLow) return 1;
  return 0;
}

bool Final(std::string_view status) { return status == "COMPLETED" || status == "FAILED"; }

std::string Tokens::String() const { return "Tokens{Username: " + Username + ", Token: ***, RefreshToken: ***}"; }

std::string Secret::String() const { return "Secret{ID: " + ID + ", Username: " + Username + ", Token: ***}"; }

std::string AccessTokenCreated::String() const {
  return "AccessTokenCreated{ID: " + ID + ", Name: " + Name + ", Token: ***}";
}

std::ostream& operator<<(std::ostream& os, const Tokens& t) { return os << t.String(); }
std::ostream& operator<<(std::ostream& os, const Secret& s) { return os << s.String(); }
std::ostream& operator<<(std::ostream& os, const AccessTokenCreated& t) { return os << t.String(); }

base::Error FromJSON(const paging::Value& value, RawMap& out) {
  return paging::ReadObject(value, "api.RawMap", [&](const paging::Object& o) {
    for (const paging::Member& m : o.Members()) out[m.Name] = RawJSON{std::string(m.Value.Raw())};
  });
}

void to_json(nlohmann::ordered_json& j, const RawJSON& raw) {
  auto value = paging::Parse(raw.Text);
  j = value.ok() ? paging::ToOrderedJSON(*value) : nlohmann::ordered_json(nullptr);
}

std::string MarshalJSON(const RawMap& map) {
  std::string out = "{";
  for (const auto& [name, raw] : map) {
    if (out.size() > 1) out += ",";
    out += nlohmann::ordered_json(name).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += ":";
    out += paging::Check(raw.Text) ? "null" : paging::Compact(raw.Text);
  }
  return out + "}";
}

}  // namespace tav::api
