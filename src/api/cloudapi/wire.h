// Answer shapes private to the Tavrin Cloud client: read only, never
// printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "json/read.h"

namespace tav::cloudapi::wire {

// The sign-in answer: its tokens are plain strings here and become secret::String in
// Client::SignIn.
struct LoginInfo {
  std::string Email;
  std::string Username;
  std::string Token;
  std::string RefreshToken;
};

// Optional members tell a missing value apart from false or an unset date; Whoami copies
// ExpirationText only when ExpirationDate is present.
struct WhoAmIAnswer {
  std::string Username;
  std::string Name;
  std::vector<std::string> Scopes;
  std::optional<base::Time> ExpirationDate;
  std::string ExpirationText;  // the same member as written
  std::optional<bool> HighImpact;
};

struct AccessTokenWhoAmI {
  std::string Username;
};

struct RepoListInfo {
  std::string Owner;
  std::string Name;
  std::optional<std::string> Description;  // null allowed
  api::RepoType Type;
  bool Private = false;  // privateRepo
  int64_t DiskUsage = 0;
  base::Time CreatedAt;
};

// Every setting except Private is optional, so one the server leaves out is not read as false.
struct RepoSettingsInfo {
  bool Private = false;  // privateRepo
  std::optional<bool> Releases;
  std::optional<bool> Snapshots;
  std::optional<bool> AllowOverride;
  std::optional<bool> SecurityScanEnabled;
};

struct DeployTokenItem {
  std::string Username;
  std::string ID;
  std::string Name;
  base::Time CreatedAt;
  // Optional: an item may carry no expiration date.
  std::optional<base::Time> ExpirationDate;
  bool ReadOnly = false;
};

// Defined in records.cpp through TAV_CLOUDAPI_WIRE, from the Fields lists there.
base::Error FromJSON(const json::Value& value, LoginInfo& out);
base::Error FromJSON(const json::Value& value, WhoAmIAnswer& out);
base::Error FromJSON(const json::Value& value, AccessTokenWhoAmI& out);
base::Error FromJSON(const json::Value& value, RepoListInfo& out);
base::Error FromJSON(const json::Value& value, RepoSettingsInfo& out);
base::Error FromJSON(const json::Value& value, DeployTokenItem& out);

}  // namespace tav::cloudapi::wire
