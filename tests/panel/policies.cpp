// Repository policies of both editions: the retention policy with its runs
// and previews, the Docker cleanup policy and one-off cleanups, and the Maven
// key servers, key stores and public keys.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "panel/handlers.h"

namespace tav::panel {

namespace {

// These are the cadences a policy form accepts; Cadence rejects every other value, including a
// missing one.
const std::vector<std::string> kCadences = {"DAILY", "WEEKLY", "BIWEEKLY", "MONTHLY", "QUARTERLY"};

// The repository of a policy route; a Free plan owner is refused on Cloud.
Repo& PolicyRepo(Exchange& x) {
  // The plan check runs only after the repository is found and only on Cloud, so an OS repository
  // with FreePlan set still passes.
  Repo& r = RouteRepo(x);
  if (x.Cloud() && r.FreePlan) {
    throw Refuse(402, "planUpgradeRequired", "Retention and cleanup policies need a paid plan.");
  }
  return r;
}

RetentionPolicy& Retention(Repo& r) {
  // The default policy is created on first use, so even a GET stores one and later changes edit it
  // in place.
  if (!r.Retention) r.Retention = RetentionPolicy{};
  return *r.Retention;
}

CleanupPolicy& Cleanup(Repo& r) {
  if (!r.Cleanup) r.Cleanup = CleanupPolicy{};
  return *r.Cleanup;
}

json RetentionJSON(const RetentionPolicy& p) {
  return {{"enabled", p.Enabled},
          {"cadence", p.Cadence},
          {"packageRegex", p.PackageRegex},
          {"keepVersionRegex", p.KeepVersionRegex},
          {"keepLastN", p.KeepLastN},
          {"keepDays", p.KeepDays},
          {"prereleaseOnly", p.PrereleaseOnly},
          {"lastRunAt", TimeJSON(p.LastRunAt)},
          {"nextRunAt", TimeJSON(p.NextRunAt)}};
}

json CleanupJSON(const CleanupPolicy& p) {
  return {{"enabled", p.Enabled},
          {"cadence", p.Cadence},
          {"keepLastN", p.KeepLastN},
          {"keepDays", p.KeepDays},
          {"nameRegex", p.NameRegex},
          {"nameRegexKeep", p.NameRegexKeep},
          {"lastRunAt", TimeJSON(p.LastRunAt)},
          {"nextRunAt", TimeJSON(p.NextRunAt)}};
}

std::string Cadence(const nlohmann::json& body) {
  // A missing cadence becomes "", which is not in the list and is refused like an unknown value.
  std::string cadence = StringMember(body, "cadence").value_or("");
  if (std::find(kCadences.begin(), kCadences.end(), cadence) == kCadences.end()) {
    throw Invalid("cadence", "InvalidValue", "must be one of DAILY, WEEKLY, BIWEEKLY, MONTHLY, QUARTERLY");
  }
  return cadence;
}

// The six rules of a retention form, checked as the server checks them.
RetentionPolicy RetentionRules(const nlohmann::json& body, RetentionPolicy p) {
  // The policy is taken by value, so a failing rule leaves the stored one untouched. A missing
  // keepLastN becomes 0 and is refused, so it must be sent, while a missing keepDays of 0 passes.
  p.Cadence = Cadence(body);
  p.PackageRegex = StringMember(body, "packageRegex").value_or("");
  if (p.PackageRegex.empty()) throw Invalid("packageRegex", "NotBlank", "must not be blank");
  p.KeepVersionRegex = StringMember(body, "keepVersionRegex").value_or("");
  p.KeepLastN = IntMember(body, "keepLastN").value_or(0);
  if (p.KeepLastN < 1 || p.KeepLastN > 1000) throw Invalid("keepLastN", "Range", "must be between 1 and 1000");
  p.KeepDays = IntMember(body, "keepDays").value_or(0);
  if (p.KeepDays < 0 || p.KeepDays > 3650) throw Invalid("keepDays", "Range", "must be between 0 and 3650");
  p.PrereleaseOnly = BoolMember(body, "prereleaseOnly").value_or(false);
  return p;
}

std::optional<bool> EnabledMember(const nlohmann::json& body) {
  // EnabledMember returns only a set value, so callers may dereference it.
  auto enabled = BoolMember(body, "enabled");
  if (!enabled) throw Invalid("enabled", "NotNull", "must not be null");
  return enabled;
}

}  // namespace

namespace handlers {

// ---- Retention ----

void GetRetentionPolicy(Exchange& x) { x.JSON(200, RetentionJSON(Retention(PolicyRepo(x)))); }

void UpdateRetentionPolicy(Exchange& x) {
  Repo& r = PolicyRepo(x);
  RequireManage(x, r);
  RetentionPolicy& p = Retention(r);
  // The form is checked before the enabled state, so an invalid form on a disabled policy reports
  // the field error rather than retentionPolicyDisabled. Nothing is stored until both checks pass.
  RetentionPolicy next = RetentionRules(x.BodyObject(), p);
  if (!p.Enabled) {
    throw Refuse(400, "retentionPolicyDisabled", "The retention policy is disabled; enable it before changing it.");
  }
  p = next;
  x.JSON(200, RetentionJSON(p));
}

void SetRetentionPolicyEnabled(Exchange& x) {
  Repo& r = PolicyRepo(x);
  RequireManage(x, r);
  RetentionPolicy& p = Retention(r);
  p.Enabled = *EnabledMember(x.BodyObject());
  // Enabling schedules the next run for now, and disabling clears the schedule.
  p.NextRunAt = p.Enabled ? std::optional<base::Time>(x.Now()) : std::nullopt;
  x.JSON(200, RetentionJSON(p));
}

void RunRetentionPolicy(Exchange& x) {
  Repo& r = PolicyRepo(x);
  RequireManage(x, r);
  // A run needs an enabled policy; otherwise nothing is recorded.
  if (!Retention(r).Enabled) {
    throw Refuse(400, "retentionPolicyDisabled", "The retention policy is disabled; enable it before running it.");
  }
  RetentionRun run;
  run.ID = x.NewID();
  run.Manual = true;
  run.Status = "RUNNING";
  run.StartedAt = x.Now();
  // New runs go to the front, so the run list reads newest first. This handler only records a
  // RUNNING run and never finishes it.
  r.RetentionRuns.insert(r.RetentionRuns.begin(), run);
  x.JSON(202, json::object());
}

void PreviewRetentionPolicy(Exchange& x) {
  Repo& r = PolicyRepo(x);
  RequireManage(x, r);
  // The form is only validated: its values are discarded, and the preview lists every stored
  // candidate of the repository.
  RetentionRules(x.BodyObject(), Retention(r));
  json versions = json::array();
  int64_t total = 0;
  for (const auto& c : r.RetentionCandidates) {
    json v = {{"packageName", c.PackageName}, {"version", c.Version}, {"createdAt", TimeJSON(c.CreatedAt)}};
    // A candidate without a size is answered as null and adds nothing to totalBytes. Sizes 10,
    // none and 5 give versionCount 3 and totalBytes 15.
    v["size"] = c.Size ? json(*c.Size) : json(nullptr);
    total += c.Size.value_or(0);
    versions.push_back(std::move(v));
  }
  x.JSON(200, {{"versionCount", r.RetentionCandidates.size()}, {"totalBytes", total}, {"versions", versions}});
}

void ListRetentionRuns(Exchange& x) {
  Repo& r = PolicyRepo(x);
  // Listing runs passes the plan check but calls no RequireManage, unlike the handlers that change
  // a policy.
  const auto& runs = r.RetentionRuns;
  // Page receives the run count and a builder that makes one row from a zero-based index.
  x.Page(runs.size(), [&](std::size_t i) {
    const RetentionRun& run = runs[i];
    return json{{"id", run.ID},
                {"manual", run.Manual},
                {"status", run.Status},
                {"deletedVersions", run.DeletedVersions},
                {"failedVersions", run.FailedVersions},
                {"freedBytes", run.FreedBytes},
                {"errorMessage", run.ErrorMessage.empty() ? json(nullptr) : json(run.ErrorMessage)},
                {"startedAt", TimeJSON(run.StartedAt)},
                {"finishedAt", TimeJSON(run.FinishedAt)}};
  });
}

// ---- Docker cleanup ----

void GetCleanupPolicy(Exchange& x) { x.JSON(200, CleanupJSON(Cleanup(PolicyRepo(x)))); }

void UpdateCleanupPolicy(Exchange& x) {
  Repo& r = PolicyRepo(x);
  RequireManage(x, r);
  nlohmann::json body = x.BodyObject();
  // Copying through Cleanup also creates r.Cleanup when it is absent, which the later assignment
  // through *r.Cleanup relies on.
  CleanupPolicy next = Cleanup(r);
  // Unlike the retention form, only cadence is required here: a missing enabled falls back to
  // false, the numbers to 0 and the patterns to empty.
  next.Enabled = BoolMember(body, "enabled").value_or(false);
  next.Cadence = Cadence(body);
  next.KeepLastN = IntMember(body, "keepLastN").value_or(0);
  next.KeepDays = IntMember(body, "keepDays").value_or(0);
  next.NameRegex = StringMember(body, "nameRegex").value_or("");
  next.NameRegexKeep = StringMember(body, "nameRegexKeep").value_or("");
  // The range checks run after every member is read and before anything is stored, so a refused
  // form changes nothing.
  if (next.KeepLastN < 0) throw Invalid("keepLastN", "Range", "must not be negative");
  if (next.KeepDays < 0) throw Invalid("keepDays", "Range", "must not be negative");
  *r.Cleanup = next;
  x.JSON(200, CleanupJSON(next));
}

void SetCleanupPolicyEnabled(Exchange& x) {
  Repo& r = PolicyRepo(x);
  RequireManage(x, r);
  CleanupPolicy& p = Cleanup(r);
  p.Enabled = *EnabledMember(x.BodyObject());
  x.JSON(200, CleanupJSON(p));
}

void RunCleanupPolicy(Exchange& x) {
  Repo& r = PolicyRepo(x);
  RequireManage(x, r);
  // A run here only counts and stamps LastRunAt, and unlike a retention run it does not need an
  // enabled policy.
  ++r.CleanupRuns;
  Cleanup(r).LastRunAt = x.Now();
  x.JSON(202, json::object());
}

void DeleteUntaggedManifests(Exchange& x) {
  // The one-off cleanups use RouteRepo rather than PolicyRepo, so the Free plan check does not
  // apply to them.
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  DockerGarbage& g = r.Garbage;
  // The answer is built before the counters are reset. Garbage of 3 manifests, 3000000000 bytes, 7
  // layers and 2^33 bytes is reported once and then reads as zero.
  json answer = {{"deletedManifests", g.UntaggedManifests},
                 {"freedManifestBytes", g.ManifestBytes},
                 {"orphanLayersScheduled", g.OrphanLayers},
                 {"orphanLayerBytes", g.OrphanLayerBytes}};
  g = DockerGarbage{};
  x.JSON(200, answer);
}

void DeleteOrphanLayers(Exchange& x) {
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  json answer = {{"scheduled", r.Garbage.OrphanLayers}};
  // Only the orphan layer counters are cleared; the untagged manifest counts stay.
  r.Garbage.OrphanLayers = 0;
  r.Garbage.OrphanLayerBytes = 0;
  x.JSON(202, answer);
}

// ---- Maven signing ----

void AllowedKeyServers(Exchange& x) {
  json servers = json::array();
  // Key servers come from the panel data rather than the repository, in their stored order.
  for (const auto& k : x.Data().KeyServers) {
    servers.push_back({{"id", k.ID}, {"host", k.Host}, {"displayName", k.DisplayName}});
  }
  x.JSON(200, servers);
}

void ListKeyStores(Exchange& x) {
  Repo& r = RouteRepo(x);
  const auto& servers = x.Data().KeyServers;
  x.Page(r.KeyStores.size(), [&](std::size_t i) {
    const KeyStore& k = r.KeyStores[i];
    json row = {{"id", k.ID}, {"allowedKeyserverId", k.AllowedKeyServerID}, {"host", ""}, {"displayName", ""}};
    // A store whose server is unknown keeps an empty host and displayName; if IDs repeated, the
    // last match would win.
    for (const auto& s : servers) {
      if (s.ID == k.AllowedKeyServerID) row["host"] = s.Host, row["displayName"] = s.DisplayName;
    }
    return row;
  });
}

void AddKeyStore(Exchange& x) {
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  std::string id = StringMember(x.BodyObject(), "allowedKeyserverId").value_or("");
  const auto& servers = x.Data().KeyServers;
  auto server = std::find_if(servers.begin(), servers.end(), [&](const KeyServer& k) { return k.ID == id; });
  // The server is checked before the duplicate link, so an unknown id never reports
  // keyStoreExists.
  if (server == servers.end()) throw Invalid("allowedKeyserverId", "InvalidValue", "unknown key server");
  for (const auto& k : r.KeyStores) {
    if (k.AllowedKeyServerID == id) throw Refuse(409, "keyStoreExists", "The key server is already linked.");
  }
  // The store keeps only its new id and the server id; host and displayName are looked up again
  // for each answer.
  KeyStore k{x.NewID(), id};
  r.KeyStores.push_back(k);
  x.JSON(201, {{"id", k.ID}, {"allowedKeyserverId", id}, {"host", server->Host}, {"displayName", server->DisplayName}});
}

void DeleteKeyStore(Exchange& x) {
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  std::string id = x.Param("id");
  auto it = std::find_if(r.KeyStores.begin(), r.KeyStores.end(), [&](const KeyStore& k) { return k.ID == id; });
  // An unknown id answers 404 and leaves the list unchanged.
  if (it == r.KeyStores.end()) throw Refuse(404, "keyStoreNotFound", "Key store not found.");
  r.KeyStores.erase(it);
  x.NoContent();
}

void ListPublicKeys(Exchange& x) {
  Repo& r = RouteRepo(x);
  x.Page(r.PublicKeys.size(), [&](std::size_t i) {
    const PublicKey& k = r.PublicKeys[i];
    return json{{"id", k.ID},
                {"keyId", k.KeyID},
                {"fingerprint", k.Fingerprint},
                {"userId", k.UserID},
                {"createdAt", TimeJSON(k.CreatedAt)}};
  });
}

void AddPublicKey(Exchange& x) {
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  std::string armored = StringMember(x.BodyObject(), "armoredKey").value_or("");
  // Only the armor header is checked; the rest of the text is stored as sent.
  if (armored.find("-----BEGIN PGP PUBLIC KEY BLOCK-----") == std::string::npos) {
    throw Invalid("armoredKey", "InvalidValue", "not an armored public key");
  }
  PublicKey k;
  k.ID = x.NewID();
  // The key id is the armored text's byte length as 16 hex digits, so an 80-byte text gives
  // "0000000000000050".
  k.KeyID = base::Sprintf("%016x", static_cast<unsigned long long>(armored.size()));
  // The fingerprint is 24 'A' characters followed by the key id, 40 characters in all, and UserID
  // is left at its default.
  k.Fingerprint = std::string(24, 'A') + k.KeyID;
  k.Armored = armored;
  k.CreatedAt = x.Now();
  r.PublicKeys.push_back(k);
  x.JSON(201, {{"id", k.ID},
               {"keyId", k.KeyID},
               {"fingerprint", k.Fingerprint},
               {"userId", k.UserID},
               {"createdAt", TimeJSON(k.CreatedAt)}});
}

void DeletePublicKey(Exchange& x) {
  Repo& r = RouteRepo(x);
  RequireManage(x, r);
  std::string id = x.Param("id");
  auto it = std::find_if(r.PublicKeys.begin(), r.PublicKeys.end(), [&](const PublicKey& k) { return k.ID == id; });
  if (it == r.PublicKeys.end()) throw Refuse(404, "publicKeyNotFound", "Public key not found.");
  r.PublicKeys.erase(it);
  x.NoContent();
}

}  // namespace handlers

}  // namespace tav::panel
