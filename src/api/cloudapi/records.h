// Records of the Tavrin Cloud-only capabilities: proxy upstreams,
// collaborators and webhooks. They read leniently and write their members in
// the order listed, as the records of api do (api/records.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "json/fields.h"
#include "json/read.h"
#include "secrets/secret/secret.h"

namespace tav::cloudapi {

// One upstream of a proxy repository.
struct Proxy {
  std::string ID;
  std::string URL;
  bool Active = false;
  bool SSLValidationDisabled = false;
  int32_t ConnectionTimeout = 0;  // whole seconds
  bool Private = false;           // privateProxy
  std::string Username;
  bool HasPassword = false;  // the password itself is never answered
};

struct ProxyCreate {
  std::string URL;
  std::optional<bool> Active;          // omitted when absent
  bool SSLValidationDisabled = false;  // omitted when empty
  int32_t ConnectionTimeout = 0;       // omitted when empty
  bool Private = false;                // privateProxy, omitted when empty
  std::string Username;                // omitted when empty
  secret::String Password;             // omitted when empty
};

// Only the members given are sent.
struct ProxyUpdate {
  std::optional<bool> Active;
  std::optional<bool> SSLValidationDisabled;
  std::optional<int32_t> ConnectionTimeout;
  std::optional<bool> Private;  // privateProxy
  std::optional<std::string> Username;
  std::optional<secret::String> Password;
};

// One collaborator of a repository.
struct RepoUser {
  std::string Username;
  bool CanRead = false;
  bool CanWrite = false;
  bool CanManage = false;
  base::Time CreatedAt;
  bool Owner = false;  // the row is the repository's owner
};

struct RepoPermission {
  bool CanRead = false;
  bool CanWrite = false;
  bool CanManage = false;
};

struct Webhook {
  std::string ID;
  std::string URL;
  bool Enabled = false;
  bool SSLValidationDisabled = false;
  int64_t ConnectionTimeout = 0;  // milliseconds
  base::Time CreatedAt;
};

// Only the members given are sent.
struct WebhookUpdate {
  std::optional<bool> Enabled;
  std::optional<bool> SSLValidationDisabled;
  std::optional<int64_t> ConnectionTimeout;
};

// A webhook with the key that signs its deliveries, as created or rotated.
// Its JSON carries the key itself (shown once); the command that holds it
// registers the key with the redactor.
struct WebhookWithKey {
  std::string ID;
  std::string URL;
  bool Enabled = false;
  bool SSLValidationDisabled = false;
  int64_t ConnectionTimeout = 0;
  base::Time CreatedAt;
  secret::String SecretKey;
};

// TAV_CLOUDAPI_RECORDS lists the records once, for these declarations and
// for the definitions in records.cpp.
#define TAV_CLOUDAPI_RECORDS(X) \
  X(Proxy)                      \
  X(ProxyCreate)                \
  X(ProxyUpdate)                \
  X(RepoUser)                   \
  X(RepoPermission)             \
  X(Webhook)                    \
  X(WebhookUpdate)              \
  X(WebhookWithKey)
#define TAV_CLOUDAPI_JSON_RECORD(Type)                       \
  base::Error FromJSON(const json::Value& value, Type& out); \
  void WriteJSON(json::Writer& w, const Type& record);
TAV_CLOUDAPI_RECORDS(TAV_CLOUDAPI_JSON_RECORD)
#undef TAV_CLOUDAPI_JSON_RECORD

}  // namespace tav::cloudapi
