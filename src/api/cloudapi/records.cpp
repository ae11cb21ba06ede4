#include "api/cloudapi/records.h"

#include <type_traits>

#include "api/cloudapi/wire.h"

namespace tav::cloudapi {
namespace {

enum Omit { kKeep, kOmitEmpty };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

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
    } else if constexpr (std::is_same_v<F, std::optional<secret::String>>) {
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
    } else if constexpr (std::is_same_v<F, std::string>) {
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
      // The JSON form carries the secret: it is sent, or shown once.
      return field.Reveal();
    } else {
      return nlohmann::ordered_json(field);
    }
  }

  nlohmann::ordered_json& j_;
};

template <class V>
void Fields(V& v, Proxy& r) {
  v("id", r.ID);
  v("url", r.URL);
  v("active", r.Active);
  v("sslValidationDisabled", r.SSLValidationDisabled);
  v("connectionTimeout", r.ConnectionTimeout);
  v("privateProxy", r.Private);
  v("username", r.Username);
  v("hasPassword", r.HasPassword);
}

template <class V>
void Fields(V& v, ProxyCreate& r) {
  v("url", r.URL);
  v("active", r.Active, kOmitEmpty);
  v("sslValidationDisabled", r.SSLValidationDisabled, kOmitEmpty);
  v("connectionTimeout", r.ConnectionTimeout, kOmitEmpty);
  v("privateProxy", r.Private, kOmitEmpty);
  v("username", r.Username, kOmitEmpty);
  v("password", r.Password, kOmitEmpty);
}

template <class V>
void Fields(V& v, ProxyUpdate& r) {
  v("active", r.Active, kOmitEmpty);
  v("sslValidationDisabled", r.SSLValidationDisabled, kOmitEmpty);
  v("connectionTimeout", r.ConnectionTimeout, kOmitEmpty);
  v("privateProxy", r.Private, kOmitEmpty);
  v("username", r.Username, kOmitEmpty);
  v("password", r.Password, kOmitEmpty);
}

template <class V>
void Fields(V& v, RepoUser& r) {
  v("username", r.Username);
  v("canRead", r.CanRead);
  v("canWrite", r.CanWrite);
  v("canManage", r.CanManage);
  v("createdAt", r.CreatedAt);
  v("owner", r.Owner);
}

template <class V>
void Fields(V& v, RepoPermission& r) {
  v("canRead", r.CanRead);
  v("canWrite", r.CanWrite);
  v("canManage", r.CanManage);
}

template <class V>
void Fields(V& v, Webhook& r) {
  v("id", r.ID);
  v("url", r.URL);
  v("enabled", r.Enabled);
  v("sslValidationDisabled", r.SSLValidationDisabled);
  v("connectionTimeout", r.ConnectionTimeout);
  v("createdAt", r.CreatedAt);
}

template <class V>
void Fields(V& v, WebhookUpdate& r) {
  v("enabled", r.Enabled, kOmitEmpty);
  v("sslValidationDisabled", r.SSLValidationDisabled, kOmitEmpty);
  v("connectionTimeout", r.ConnectionTimeout, kOmitEmpty);
}

template <class V>
void Fields(V& v, WebhookWithKey& r) {
  v("id", r.ID);
  v("url", r.URL);
  v("enabled", r.Enabled);
  v("sslValidationDisabled", r.SSLValidationDisabled);
  v("connectionTimeout", r.ConnectionTimeout);
  v("createdAt", r.CreatedAt);
  v("secretKey", r.SecretKey);
}

template <class V>
void Fields(V& v, wire::LoginInfo& r) {
  v("email", r.Email);
  v("username", r.Username);
  v("token", r.Token);
  v("refreshToken", r.RefreshToken);
}

template <class V>
void Fields(V& v, wire::WhoAmIAnswer& r) {
  v("username", r.Username);
  v("name", r.Name);
  v("scopes", r.Scopes);
  v("expirationDate", r.ExpirationDate);
  v("highImpact", r.HighImpact);
}

template <class V>
void Fields(V& v, wire::AccessTokenWhoAmI& r) {
  v("username", r.Username);
}

template <class V>
void Fields(V& v, wire::RepoListInfo& r) {
  v("owner", r.Owner);
  v("name", r.Name);
  v("description", r.Description);
  v("type", r.Type);
  v("privateRepo", r.Private);
  v("diskUsage", r.DiskUsage);
  v("createdAt", r.CreatedAt);
}

template <class V>
void Fields(V& v, wire::RepoSettingsInfo& r) {
  v("privateRepo", r.Private);
  v("releases", r.Releases);
  v("snapshots", r.Snapshots);
  v("allowOverride", r.AllowOverride);
  v("securityScanEnabled", r.SecurityScanEnabled);
}

template <class V>
void Fields(V& v, wire::DeployTokenItem& r) {
  v("username", r.Username);
  v("id", r.ID);
  v("name", r.Name);
  v("createdAt", r.CreatedAt);
  v("expirationDate", r.ExpirationDate);
  v("readOnly", r.ReadOnly);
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

#define TAV_CLOUDAPI_JSON_RECORD(Type)                                                                              \
  base::Error FromJSON(const paging::Value& value, Type& out) { return ReadRecord(value, "cloudapi." #Type, out); } \
  void to_json(nlohmann::ordered_json& j, const Type& record) { WriteRecord(j, record); }
TAV_CLOUDAPI_JSON_RECORD(Proxy)
TAV_CLOUDAPI_JSON_RECORD(ProxyCreate)
TAV_CLOUDAPI_JSON_RECORD(ProxyUpdate)
TAV_CLOUDAPI_JSON_RECORD(RepoUser)
TAV_CLOUDAPI_JSON_RECORD(RepoPermission)
TAV_CLOUDAPI_JSON_RECORD(Webhook)
TAV_CLOUDAPI_JSON_RECORD(WebhookUpdate)
TAV_CLOUDAPI_JSON_RECORD(WebhookWithKey)
#undef TAV_CLOUDAPI_JSON_RECORD

namespace wire {
#define TAV_CLOUDAPI_WIRE(Type) \
  base::Error FromJSON(const paging::Value& value, Type& out) { return ReadRecord(value, "cloudapi." #Type, out); }
TAV_CLOUDAPI_WIRE(LoginInfo)
TAV_CLOUDAPI_WIRE(WhoAmIAnswer)
TAV_CLOUDAPI_WIRE(AccessTokenWhoAmI)
TAV_CLOUDAPI_WIRE(RepoListInfo)
TAV_CLOUDAPI_WIRE(RepoSettingsInfo)
TAV_CLOUDAPI_WIRE(DeployTokenItem)
#undef TAV_CLOUDAPI_WIRE
}  // namespace wire

}  // namespace tav::cloudapi
