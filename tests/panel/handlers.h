// The route handlers of the test panel and the helpers they share. The
// table that binds them to methods and paths is in routes.cpp.
#pragma once

#include <string>

#include "panel/panel.h"

namespace tav::panel {

// RFC 3339 text of a time, or null for an absent one.
json TimeJSON(const base::Time& t);
json TimeJSON(const std::optional<base::Time>& t);

// Member readers for request bodies: absent and null give nullopt; a member
// of another type is a Refusal (400 validationError naming the field).
std::optional<std::string> StringMember(const nlohmann::json& body, const std::string& name);
std::optional<bool> BoolMember(const nlohmann::json& body, const std::string& name);
std::optional<int64_t> IntMember(const nlohmann::json& body, const std::string& name);
std::optional<base::Time> TimeMember(const nlohmann::json& body, const std::string& name);

// A 400 validationError that names one field of the request body.
Refusal Invalid(const std::string& field, const std::string& code, const std::string& message);

// A new login session of username (a JWT-shaped token with its expiry, and a refresh token).
Token MakeSession(State& state, Panel& panel, const std::string& username, const base::Time& now);

// The repository a route names ({owner} on Cloud, {repo}), reachable by the
// caller; a Refusal (404 repoNotFound) otherwise.
Repo& RouteRepo(Exchange& x);
bool Manages(const Account& a, const Repo& r);
// A Refusal (403 accessDenied) unless the caller manages r.
void RequireManage(const Exchange& x, const Repo& r);
bool Reaches(const Account& a, const Repo& r);

namespace handlers {

// /api/info and the sign-in routes below /api/auth.
void Info(Exchange& x);
void Login(Exchange& x);
void LoginPreflight(Exchange& x);
void Refresh(Exchange& x);
void Logout(Exchange& x);

// Identity.
void Profile(Exchange& x);
void CliAuthPage(Exchange& x);
void CurrentAccessToken(Exchange& x);

// Repositories.
void ListRepos(Exchange& x);
void CreateRepo(Exchange& x);
void GetRepo(Exchange& x);
void UpdateRepo(Exchange& x);
void DeleteRepo(Exchange& x);
void GetRepoSettings(Exchange& x);
void UpdateRepoSettings(Exchange& x);
void RepoContents(Exchange& x);
void Usage(Exchange& x);

// Deploy tokens of a repository.
void ListDeployTokens(Exchange& x);
void CreateDeployToken(Exchange& x);
void RotateDeployToken(Exchange& x);
void DeleteDeployToken(Exchange& x);

// Personal access tokens of the caller.
void ListAccessTokens(Exchange& x);
void CreateAccessToken(Exchange& x);
void RotateAccessToken(Exchange& x);
void RevokeAccessToken(Exchange& x);

// Packages of every format (one handler for every route family).
void GetPackage(Exchange& x);
void DeletePackage(Exchange& x);

// Vulnerability scans.
void TriggerScan(Exchange& x);
void ScanOverview(Exchange& x);
void ListVersionScans(Exchange& x);
void GetScan(Exchange& x);
void ScanFindings(Exchange& x);
void ListAllScans(Exchange& x);

// Retention policy (policies.cpp).
void GetRetentionPolicy(Exchange& x);
void UpdateRetentionPolicy(Exchange& x);
void SetRetentionPolicyEnabled(Exchange& x);
void RunRetentionPolicy(Exchange& x);
void PreviewRetentionPolicy(Exchange& x);
void ListRetentionRuns(Exchange& x);

// Docker cleanup (policies.cpp).
void GetCleanupPolicy(Exchange& x);
void UpdateCleanupPolicy(Exchange& x);
void SetCleanupPolicyEnabled(Exchange& x);
void RunCleanupPolicy(Exchange& x);
void DeleteUntaggedManifests(Exchange& x);
void DeleteOrphanLayers(Exchange& x);

// Maven signing (policies.cpp).
void AllowedKeyServers(Exchange& x);
void ListKeyStores(Exchange& x);
void AddKeyStore(Exchange& x);
void DeleteKeyStore(Exchange& x);
void ListPublicKeys(Exchange& x);
void AddPublicKey(Exchange& x);
void DeletePublicKey(Exchange& x);

// Tavrin Cloud collaboration (collab.cpp).
void ListRepoUsers(Exchange& x);
void GrantRepoPermission(Exchange& x);
void UpdateRepoPermission(Exchange& x);
void RevokeRepoPermission(Exchange& x);
void ListProxies(Exchange& x);
void CreateProxy(Exchange& x);
void UpdateProxy(Exchange& x);
void DeleteProxy(Exchange& x);
void SetProxyPriorities(Exchange& x);
void SetProxyEnabled(Exchange& x);
void SetCacheEnabled(Exchange& x);
void ClearCache(Exchange& x);
void ListWebhooks(Exchange& x);
void CreateWebhook(Exchange& x);
void UpdateWebhook(Exchange& x);
void RotateWebhookSecret(Exchange& x);
void DeleteWebhook(Exchange& x);

}  // namespace handlers

}  // namespace tav::panel
