// The tool table: every tool of the server in registration order, its class
// and, for a write tool, the token scope the write gate requires. The areas
// make the tools; this table alone decides what is registered and in which
// order.
#include <algorithm>
#include <stdexcept>

#include "mcpserver/internal.h"

namespace tav::mcpserver {

namespace {

using area = std::vector<Tool> (*)(const Deps&);

// Each area function is called in this order with the same deps, and its tools are appended in the
// order it returns them. That only fixes the order of allTools and madeTools; the registration
// order comes from toolTable.
constexpr area kAreas[] = {readTools,        scanTools,      deployTokenTools, repoWriteTools,
                           accessTokenTools, retentionTools, cloudTools,       cleanupSigningTools};

// Every tool the areas make for deps.
std::vector<Tool> allTools(const Deps& deps) {
  std::vector<Tool> all;
  for (area a : kAreas) {
    // Every call runs every area again, so each caller gets its own fresh tools. Each is moved out
    // of the area's temporary vector, which lives until the inner loop ends.
    for (Tool& t : a(deps)) all.push_back(std::move(t));
  }
  return all;
}

// Linear search for the first tool with this name. The tool is moved out and erased, so a second
// lookup of the same name finds a later duplicate or nothing. It returns nullopt when no tool has
// the name.
std::optional<Tool> takeNamed(std::vector<Tool>& tools, std::string_view name) {
  auto it = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == name; });
  if (it == tools.end()) return std::nullopt;
  Tool t = std::move(*it);
  tools.erase(it);
  return t;
}

}  // namespace

// The vector is built once on first call and never destroyed, so the returned reference stays
// valid for the rest of the program. Rows are grouped as reads, then plain writes, then
// destructive writes; WriteToolsFollowTheTable fails if a plain write comes after a destructive
// one. Read rows carry an empty scope.
const std::vector<tableRow>& toolTable() {
  static const auto& rows = *new std::vector<tableRow>{
      {"whoami", toolClass::kRead, ""},
      {"list_repos", toolClass::kRead, ""},
      {"get_repo", toolClass::kRead, ""},
      {"list_repo_contents", toolClass::kRead, ""},
      {"list_packages", toolClass::kRead, ""},
      {"get_package", toolClass::kRead, ""},
      {"list_package_tags", toolClass::kRead, ""},
      {"get_scan_overview", toolClass::kRead, ""},
      {"list_scans", toolClass::kRead, ""},
      {"list_scan_findings", toolClass::kRead, ""},
      {"list_deploy_tokens", toolClass::kRead, ""},
      {"list_access_tokens", toolClass::kRead, ""},
      {"list_webhooks", toolClass::kRead, ""},
      {"list_proxy_upstreams", toolClass::kRead, ""},
      {"list_repo_users", toolClass::kRead, ""},
      {"list_maven_signing_keys", toolClass::kRead, ""},
      {"get_retention_policy", toolClass::kRead, ""},
      {"preview_retention", toolClass::kRead, ""},
      {"list_retention_runs", toolClass::kRead, ""},
      {"get_usage", toolClass::kRead, ""},
      {"get_client_setup", toolClass::kRead, ""},
      {"create_repo", toolClass::kWrite, "repo:manage"},
      {"trigger_scan", toolClass::kWrite, "repo:write"},
      {"update_repo", toolClass::kWrite, "repo:manage"},
      {"update_repo_settings", toolClass::kWrite, "repo:manage"},
      {"update_proxy_settings", toolClass::kWrite, "repo:manage"},
      {"set_docker_cleanup_policy", toolClass::kWrite, "repo:manage"},
      {"set_retention_policy", toolClass::kWrite, "repo:manage"},
      {"create_deploy_token", toolClass::kDestructive, "repo:manage"},
      {"revoke_deploy_token", toolClass::kDestructive, "repo:manage"},
      {"rotate_deploy_token", toolClass::kDestructive, "repo:manage"},
      {"delete_package_version", toolClass::kDestructive, "repo:manage"},
      {"set_repo_allow_override", toolClass::kDestructive, "repo:manage"},
      {"update_repo_visibility", toolClass::kDestructive, "repo:manage"},
      {"rename_repo", toolClass::kDestructive, "repo:manage"},
      {"delete_repo", toolClass::kDestructive, "repo:manage"},
      {"delete_package", toolClass::kDestructive, "repo:manage"},
      {"delete_maven_group", toolClass::kDestructive, "repo:manage"},
      {"grant_repo_permission", toolClass::kDestructive, "repo:manage"},
      {"revoke_repo_permission", toolClass::kDestructive, "repo:manage"},
      {"create_webhook", toolClass::kDestructive, "repo:manage"},
      {"update_webhook", toolClass::kDestructive, "repo:manage"},
      {"rotate_webhook_secret", toolClass::kDestructive, "repo:manage"},
      {"delete_webhook", toolClass::kDestructive, "repo:manage"},
      {"update_proxy_upstreams", toolClass::kDestructive, "repo:manage"},
      {"remove_proxy_upstream", toolClass::kDestructive, "repo:manage"},
      {"clear_proxy_cache", toolClass::kDestructive, "repo:manage"},
      {"set_docker_cleanup_status", toolClass::kDestructive, "repo:manage"},
      {"run_docker_cleanup", toolClass::kDestructive, "repo:manage"},
      {"delete_docker_unused", toolClass::kDestructive, "repo:manage"},
      {"add_maven_signing_key", toolClass::kDestructive, "repo:manage"},
      {"remove_maven_signing_key", toolClass::kDestructive, "repo:manage"},
      {"set_repo_pgp_settings", toolClass::kDestructive, "repo:manage"},
      {"create_access_token", toolClass::kDestructive, "repo:manage"},
      {"rotate_access_token", toolClass::kDestructive, "repo:manage"},
      {"revoke_access_token", toolClass::kDestructive, "repo:manage"},
      {"set_retention_status", toolClass::kDestructive, "repo:manage"},
      {"run_retention", toolClass::kDestructive, "repo:manage"},
  };
  return rows;
}

// Returns tools in area order, not table order, and keeps any duplicates or tools that have no
// row. The table test relies on this to find such tools.
std::vector<Tool> madeTools(const Deps& deps) { return allTools(deps); }

// Output follows table order, whatever order the areas use: if an area made get_repo before
// whoami, whoami still comes first. A read row with no made tool is skipped. A made tool with no
// read row is dropped.
std::vector<Tool> readToolsInOrder(const Deps& deps) {
  std::vector<Tool> made = allTools(deps);
  std::vector<Tool> out;
  for (const tableRow& row : toolTable()) {
    if (row.cls != toolClass::kRead) continue;
    if (auto t = takeNamed(made, row.name)) out.push_back(std::move(*t));
  }
  return out;
}

std::vector<writeTool> writeToolsFor() {
  // Tools are built with default Deps only to learn which write rows some area makes. A row whose
  // tool is not made here gets no entry.
  std::vector<Tool> made = allTools(Deps{});
  std::vector<writeTool> out;
  for (const tableRow& row : toolTable()) {
    // Read rows are rejected before takeNamed runs, so only write and destructive rows consume
    // tools from made.
    if (row.cls == toolClass::kRead || !takeNamed(made, row.name)) continue;
    std::string name(row.name);
    // The factory captures its own copy of the name and rebuilds every area's tools for the given
    // deps each time it runs, then keeps just the named one. If those deps make no such tool, it
    // throws logic_error rather than return an empty tool.
    out.push_back(writeTool{name, std::string(row.scope), row.cls == toolClass::kDestructive, [name](const Deps& deps) {
                              std::vector<Tool> tools = allTools(deps);
                              std::optional<Tool> t = takeNamed(tools, name);
                              if (!t) throw std::logic_error("mcpserver: no area makes the tool " + name);
                              return std::move(*t);
                            }});
  }
  return out;
}

// Returns the scope of the first non-read row with this name, for example "repo:manage" for
// delete_repo. Read tools and unknown names both give an empty string, so an empty result means
// the write gate has no scope to demand.
std::string WriteToolScope(std::string_view name) {
  for (const tableRow& row : toolTable()) {
    if (row.name == name && row.cls != toolClass::kRead) return std::string(row.scope);
  }
  return {};
}

}  // namespace tav::mcpserver
