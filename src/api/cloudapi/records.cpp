/*
 * Binds each Tavrin Cloud record and each private answer shape to its JSON member names. Every
 * type has one Fields template, chosen by its json::RecordOf constraint, that names its members
 * once. The same list is walked when a record is read through json::ReadRecord and when it is
 * written through json::WriteFields, so the order here is the written order. The
 * TAV_CLOUDAPI_RECORDS list expands a FromJSON and WriteJSON pair for each public record, while
 * the wire answers get FromJSON only. A new record therefore needs both an entry in that list and
 * a Fields template here.
 */
#include "api/cloudapi/records.h"

#include "api/cloudapi/wire.h"

namespace tav::cloudapi {

using json::kOmitEmpty;

// The member list of each record, in its JSON order; one list serves both
// reading and writing.

template <class V, class R>
requires json::RecordOf<R, Proxy>
void Fields(V& v, R& r) {
  // No member carries kOmitEmpty, so each is written even when false, zero or empty; the answer
  // reports hasPassword in place of the password.
  v("id", r.ID);
  v("url", r.URL);
  v("active", r.Active);
  v("sslValidationDisabled", r.SSLValidationDisabled);
  v("connectionTimeout", r.ConnectionTimeout);
  // The JSON name is privateProxy while the member is Private; the same mapping recurs in the
  // create and update records.
  v("privateProxy", r.Private);
  v("username", r.Username);
  v("hasPassword", r.HasPassword);
}

template <class V, class R>
requires json::RecordOf<R, ProxyCreate>
void Fields(V& v, R& r) {
  // url is the one member without kOmitEmpty, so a create always writes it, even when empty; the
  // others are left out when empty.
  v("url", r.URL);
  v("active", r.Active, kOmitEmpty);
  v("sslValidationDisabled", r.SSLValidationDisabled, kOmitEmpty);
  v("connectionTimeout", r.ConnectionTimeout, kOmitEmpty);
  v("privateProxy", r.Private, kOmitEmpty);
  v("username", r.Username, kOmitEmpty);
  v("password", r.Password, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, ProxyUpdate>
void Fields(V& v, R& r) {
  // No url member, so an update record cannot carry the upstream's address; since every member
  // carries kOmitEmpty, an update with nothing set writes no members.
  v("active", r.Active, kOmitEmpty);
  v("sslValidationDisabled", r.SSLValidationDisabled, kOmitEmpty);
  v("connectionTimeout", r.ConnectionTimeout, kOmitEmpty);
  v("privateProxy", r.Private, kOmitEmpty);
  v("username", r.Username, kOmitEmpty);
  v("password", r.Password, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, RepoUser>
void Fields(V& v, R& r) {
  v("username", r.Username);
  v("canRead", r.CanRead);
  v("canWrite", r.CanWrite);
  v("canManage", r.CanManage);
  v("createdAt", r.CreatedAt);
  v("owner", r.Owner);
}

template <class V, class R>
requires json::RecordOf<R, RepoPermission>
void Fields(V& v, R& r) {
  v("canRead", r.CanRead);
  v("canWrite", r.CanWrite);
  v("canManage", r.CanManage);
}

template <class V, class R>
requires json::RecordOf<R, Webhook>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("url", r.URL);
  v("enabled", r.Enabled);
  v("sslValidationDisabled", r.SSLValidationDisabled);
  // Read as int64 milliseconds here, unlike the int32 seconds of Proxy under the same JSON name.
  v("connectionTimeout", r.ConnectionTimeout);
  v("createdAt", r.CreatedAt);
}

template <class V, class R>
requires json::RecordOf<R, WebhookUpdate>
void Fields(V& v, R& r) {
  v("enabled", r.Enabled, kOmitEmpty);
  v("sslValidationDisabled", r.SSLValidationDisabled, kOmitEmpty);
  v("connectionTimeout", r.ConnectionTimeout, kOmitEmpty);
}

template <class V, class R>
requires json::RecordOf<R, WebhookWithKey>
void Fields(V& v, R& r) {
  v("id", r.ID);
  v("url", r.URL);
  v("enabled", r.Enabled);
  v("sslValidationDisabled", r.SSLValidationDisabled);
  v("connectionTimeout", r.ConnectionTimeout);
  v("createdAt", r.CreatedAt);
  v("secretKey", r.SecretKey);
}

// Defines the pair the header's macro of the same name declares; the label cloudapi.<Type> is
// handed to ReadRecord.
#define TAV_CLOUDAPI_JSON_RECORD(Type)                        \
  base::Error FromJSON(const json::Value& value, Type& out) { \
    return json::ReadRecord(value, out, "cloudapi." #Type);   \
  }                                                           \
  void WriteJSON(json::Writer& w, const Type& record) { json::WriteFields(w, record); }
// Expands once for each of the eight records in TAV_CLOUDAPI_RECORDS.
TAV_CLOUDAPI_RECORDS(TAV_CLOUDAPI_JSON_RECORD)
#undef TAV_CLOUDAPI_JSON_RECORD

namespace wire {

template <class V, class R>
requires json::RecordOf<R, LoginInfo>
void Fields(V& v, R& r) {
  v("email", r.Email);
  v("username", r.Username);
  v("token", r.Token);
  v("refreshToken", r.RefreshToken);
}

template <class V, class R>
requires json::RecordOf<R, WhoAmIAnswer>
void Fields(V& v, R& r) {
  v("username", r.Username);
  v("name", r.Name);
  v("scopes", r.Scopes);
  v("expirationDate", r.ExpirationDate);
  // Both members come from the one expirationDate value, once parsed as a time and once kept as
  // text, so this list serves reading only.
  v("expirationDate", r.ExpirationText);  // read only: the answer is never written
  v("highImpact", r.HighImpact);
}

template <class V, class R>
requires json::RecordOf<R, AccessTokenWhoAmI>
void Fields(V& v, R& r) { v("username", r.Username); }

template <class V, class R>
requires json::RecordOf<R, RepoListInfo>
void Fields(V& v, R& r) {
  v("owner", r.Owner);
  v("name", r.Name);
  v("description", r.Description);
  v("type", r.Type);
  v("privateRepo", r.Private);
  v("diskUsage", r.DiskUsage);
  v("createdAt", r.CreatedAt);
}

template <class V, class R>
requires json::RecordOf<R, RepoSettingsInfo>
void Fields(V& v, R& r) {
  v("privateRepo", r.Private);
  v("releases", r.Releases);
  v("snapshots", r.Snapshots);
  v("allowOverride", r.AllowOverride);
  v("securityScanEnabled", r.SecurityScanEnabled);
}

template <class V, class R>
requires json::RecordOf<R, DeployTokenItem>
void Fields(V& v, R& r) {
  v("username", r.Username);
  v("id", r.ID);
  v("name", r.Name);
  v("createdAt", r.CreatedAt);
  v("expirationDate", r.ExpirationDate);
  v("readOnly", r.ReadOnly);
}

// Only FromJSON is defined for the wire shapes, matching the declarations in wire.h.
#define TAV_CLOUDAPI_WIRE(Type) \
  base::Error FromJSON(const json::Value& value, Type& out) { return json::ReadRecord(value, out, "cloudapi." #Type); }
TAV_CLOUDAPI_WIRE(LoginInfo)
TAV_CLOUDAPI_WIRE(WhoAmIAnswer)
TAV_CLOUDAPI_WIRE(AccessTokenWhoAmI)
TAV_CLOUDAPI_WIRE(RepoListInfo)
TAV_CLOUDAPI_WIRE(RepoSettingsInfo)
TAV_CLOUDAPI_WIRE(DeployTokenItem)
#undef TAV_CLOUDAPI_WIRE

}  // namespace wire

}  // namespace tav::cloudapi
