// The capability catalogue compiled into tav: one JSON document, read by
// capability.cpp. Keep it indented with two spaces; Check holds it to its
// rules whenever it is read.
#include <string_view>

namespace tav::capability {

// A const variable at namespace scope has internal linkage in C++. This extern declaration before
// the definition gives kDocument external linkage, and without it the extern declarations in other
// files, such as capability_test.cpp, would not link.
extern const std::string_view kDocument;
// The raw string with the delimiter catalog lets the JSON keep its quotes and backslashes
// unescaped. It ends only at a closing parenthesis followed by catalog and a quote, so the JSON
// must never contain that sequence. The text runs from the opening brace through the newline after
// the last brace. CompiledDocumentIsTheJSONFile compares it with document.json byte for byte, and
// CompiledDocumentKeepsTheRules pins the row count, the per-tier totals and one distinct mcp tool
// per row.
const std::string_view kDocument = R"catalog({
  "$comment": "Every operation that tav mcp offers as a tool: its tier, the token scope it needs, the panel API routes it calls and the surfaces that offer it. tav reads the tier (tav mcp tools, the write gate's high-impact test); the rest is documentation held to fixed consistency rules.",
  "tiers": {
    "R": "reads only",
    "W": "adds or changes what can be changed back",
    "D": "deletes or revokes; annotated destructive, with a confirm argument that repeats the target",
    "X": "high impact (deleting a repository or a whole group, opening a repository to the public, granting rights, redirecting data or creating a secret): D plus the user's explicit consent, given on the consent page of the remote server"
  },
  "capabilities": [
    {
      "id": "account.whoami",
      "title": "Who am I",
      "tier": "R",
      "scope": "",
      "routes": [
        "GET /api/users/me"
      ],
      "cli": {
        "state": "available",
        "command": "auth status"
      },
      "mcp": {
        "state": "available",
        "tool": "whoami"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.list",
      "title": "List repositories",
      "tier": "R",
      "scope": "repo:read",
      "routes": [
        "GET /api/repos"
      ],
      "cli": {
        "state": "available",
        "command": "repo list"
      },
      "mcp": {
        "state": "available",
        "tool": "list_repos"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.get",
      "title": "Get a repository",
      "tier": "R",
      "scope": "repo:read",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}"
      ],
      "cli": {
        "state": "available",
        "command": "repo get"
      },
      "mcp": {
        "state": "available",
        "tool": "get_repo"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.contents",
      "title": "List repository contents",
      "tier": "R",
      "scope": "repo:read",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/storage"
      ],
      "cli": {
        "state": "planned",
        "command": "repo contents"
      },
      "mcp": {
        "state": "available",
        "tool": "list_repo_contents"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "package.list",
      "title": "List packages",
      "tier": "R",
      "scope": "repo:read",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/{format}/{plural}"
      ],
      "cli": {
        "state": "available",
        "command": "package list"
      },
      "mcp": {
        "state": "available",
        "tool": "list_packages"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "package.get",
      "title": "Get a package",
      "tier": "R",
      "scope": "repo:read",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/{format}/{plural}/{packageName}"
      ],
      "cli": {
        "state": "available",
        "command": "package show"
      },
      "mcp": {
        "state": "available",
        "tool": "get_package"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "package.tags",
      "title": "List package tags",
      "tier": "R",
      "scope": "repo:read",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/{format}/{plural}/{packageName}/tags"
      ],
      "cli": {
        "state": "available",
        "command": "package tags"
      },
      "mcp": {
        "state": "available",
        "tool": "list_package_tags"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "scan.overview",
      "title": "Get the scan overview",
      "tier": "R",
      "scope": "repo:read",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/scans/overview"
      ],
      "cli": {
        "state": "available",
        "command": "scan show"
      },
      "mcp": {
        "state": "available",
        "tool": "get_scan_overview"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "scan.list",
      "title": "List scans",
      "tier": "R",
      "scope": "repo:read",
      "routes": [
        "GET /api/scans"
      ],
      "cli": {
        "state": "available",
        "command": "scan list"
      },
      "mcp": {
        "state": "available",
        "tool": "list_scans"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "scan.findings",
      "title": "List scan findings",
      "tier": "R",
      "scope": "repo:read",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/scans/{scanId}/findings"
      ],
      "cli": {
        "state": "available",
        "command": "scan show"
      },
      "mcp": {
        "state": "available",
        "tool": "list_scan_findings"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "deploy_token.list",
      "title": "List deploy tokens",
      "tier": "R",
      "scope": "repo:manage",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/tokens"
      ],
      "cli": {
        "state": "available",
        "command": "token list"
      },
      "mcp": {
        "state": "available",
        "tool": "list_deploy_tokens"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "account.usage",
      "title": "Get account usage",
      "tier": "R",
      "scope": "",
      "routes": [
        "GET /api/usage"
      ],
      "cli": {
        "state": "never"
      },
      "mcp": {
        "state": "available",
        "tool": "get_usage"
      },
      "remote": {
        "state": "never"
      }
    },
    {
      "id": "setup.client",
      "title": "Preview a client setup",
      "tier": "R",
      "scope": "repo:read",
      "routes": [],
      "cli": {
        "state": "available",
        "command": "maven setup"
      },
      "mcp": {
        "state": "available",
        "tool": "get_client_setup"
      },
      "remote": {
        "state": "never"
      }
    },
    {
      "id": "repo.create",
      "title": "Create a repository",
      "tier": "W",
      "scope": "repo:manage",
      "routes": [
        "POST /api/repos"
      ],
      "cli": {
        "state": "available",
        "command": "repo create"
      },
      "mcp": {
        "state": "available",
        "tool": "create_repo"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.describe",
      "title": "Change a repository's description",
      "tier": "W",
      "scope": "repo:manage",
      "routes": [
        "PATCH /api/repos/{repoOwner}/{repoName}"
      ],
      "cli": {
        "state": "available",
        "command": "repo update"
      },
      "mcp": {
        "state": "available",
        "tool": "update_repo"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.settings",
      "title": "Change repository settings",
      "tier": "W",
      "scope": "repo:manage",
      "routes": [
        "PATCH /api/repos/{repoOwner}/{repoName}/settings"
      ],
      "cli": {
        "state": "available",
        "command": "repo settings"
      },
      "mcp": {
        "state": "available",
        "tool": "update_repo_settings"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.allow_override",
      "title": "Allow overriding versions",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "PATCH /api/repos/{repoOwner}/{repoName}/settings"
      ],
      "cli": {
        "state": "available",
        "command": "repo settings"
      },
      "mcp": {
        "state": "available",
        "tool": "set_repo_allow_override"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.pgp_checks",
      "title": "Set PGP signature checks",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "PATCH /api/repos/{repoOwner}/{repoName}/settings"
      ],
      "cli": {
        "state": "available",
        "command": "repo settings"
      },
      "mcp": {
        "state": "available",
        "tool": "set_repo_pgp_settings"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.make_public",
      "title": "Change repository visibility",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "PATCH /api/repos/{repoOwner}/{repoName}/settings"
      ],
      "cli": {
        "state": "available",
        "command": "repo settings"
      },
      "mcp": {
        "state": "available",
        "tool": "update_repo_visibility"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.rename",
      "title": "Rename a repository",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "PATCH /api/repos/{repoOwner}/{repoName}"
      ],
      "cli": {
        "state": "available",
        "command": "repo update"
      },
      "mcp": {
        "state": "available",
        "tool": "rename_repo"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "repo.delete",
      "title": "Delete a repository",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}"
      ],
      "cli": {
        "state": "available",
        "command": "repo delete"
      },
      "mcp": {
        "state": "available",
        "tool": "delete_repo"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "package.delete_version",
      "title": "Delete a package version",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/{format}/{plural}/{packageName}/{version}"
      ],
      "cli": {
        "state": "available",
        "command": "package delete"
      },
      "mcp": {
        "state": "available",
        "tool": "delete_package_version"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "package.delete",
      "title": "Delete a package",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/{format}/{plural}/{packageName}"
      ],
      "cli": {
        "state": "available",
        "command": "package delete"
      },
      "mcp": {
        "state": "available",
        "tool": "delete_package"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "package.delete_maven_group",
      "title": "Delete a Maven group",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/maven/groups/{group}"
      ],
      "cli": {
        "state": "available",
        "command": "package delete"
      },
      "mcp": {
        "state": "available",
        "tool": "delete_maven_group"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "scan.trigger",
      "title": "Start a scan",
      "tier": "W",
      "scope": "repo:write",
      "routes": [
        "POST /api/repos/{repoOwner}/{repoName}/scans"
      ],
      "cli": {
        "state": "available",
        "command": "scan trigger"
      },
      "mcp": {
        "state": "available",
        "tool": "trigger_scan"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "deploy_token.create",
      "title": "Create a deploy token",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "POST /api/repos/{repoOwner}/{repoName}/tokens"
      ],
      "cli": {
        "state": "available",
        "command": "token create"
      },
      "mcp": {
        "state": "available",
        "tool": "create_deploy_token"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "deploy_token.rotate",
      "title": "Rotate a deploy token",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "POST /api/repos/{repoOwner}/{repoName}/tokens/{tokenId}/rotate"
      ],
      "cli": {
        "state": "available",
        "command": "token rotate"
      },
      "mcp": {
        "state": "available",
        "tool": "rotate_deploy_token"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "deploy_token.revoke",
      "title": "Revoke a deploy token",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/tokens/{tokenId}"
      ],
      "cli": {
        "state": "available",
        "command": "token revoke"
      },
      "mcp": {
        "state": "available",
        "tool": "revoke_deploy_token"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "collaborator.list",
      "title": "List collaborators",
      "tier": "R",
      "scope": "repo:manage",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/users"
      ],
      "cli": {
        "state": "available",
        "command": "repo users list"
      },
      "mcp": {
        "state": "available",
        "tool": "list_repo_users"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "collaborator.grant",
      "title": "Grant repository access",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "PUT /api/repos/{repoOwner}/{repoName}/users/{username}"
      ],
      "cli": {
        "state": "available",
        "command": "repo users grant"
      },
      "mcp": {
        "state": "available",
        "tool": "grant_repo_permission"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "collaborator.revoke",
      "title": "Revoke repository access",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/users/{username}"
      ],
      "cli": {
        "state": "available",
        "command": "repo users revoke"
      },
      "mcp": {
        "state": "available",
        "tool": "revoke_repo_permission"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "webhook.list",
      "title": "List webhooks",
      "tier": "R",
      "scope": "repo:manage",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/webhooks"
      ],
      "cli": {
        "state": "available",
        "command": "webhook list"
      },
      "mcp": {
        "state": "available",
        "tool": "list_webhooks"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "webhook.create",
      "title": "Create a webhook",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "POST /api/repos/{repoOwner}/{repoName}/webhooks"
      ],
      "cli": {
        "state": "available",
        "command": "webhook create"
      },
      "mcp": {
        "state": "available",
        "tool": "create_webhook"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "webhook.update",
      "title": "Change a webhook",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "PUT /api/repos/{repoOwner}/{repoName}/webhooks/{webhookId}"
      ],
      "cli": {
        "state": "available",
        "command": "webhook update"
      },
      "mcp": {
        "state": "available",
        "tool": "update_webhook"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "webhook.rotate",
      "title": "Rotate a webhook secret",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "POST /api/repos/{repoOwner}/{repoName}/webhooks/{webhookId}/rotate"
      ],
      "cli": {
        "state": "available",
        "command": "webhook rotate"
      },
      "mcp": {
        "state": "available",
        "tool": "rotate_webhook_secret"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "webhook.delete",
      "title": "Delete a webhook",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/webhooks/{webhookId}"
      ],
      "cli": {
        "state": "available",
        "command": "webhook delete"
      },
      "mcp": {
        "state": "available",
        "tool": "delete_webhook"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "proxy.list",
      "title": "List proxy upstreams",
      "tier": "R",
      "scope": "repo:manage",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/proxies"
      ],
      "cli": {
        "state": "available",
        "command": "proxy list"
      },
      "mcp": {
        "state": "available",
        "tool": "list_proxy_upstreams"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "proxy.settings",
      "title": "Change proxy settings",
      "tier": "W",
      "scope": "repo:manage",
      "routes": [
        "PATCH /api/repos/{repoOwner}/{repoName}/proxy"
      ],
      "cli": {
        "state": "available",
        "command": "proxy settings"
      },
      "mcp": {
        "state": "available",
        "tool": "update_proxy_settings"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "proxy.upstream",
      "title": "Set proxy upstreams",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "PUT /api/repos/{repoOwner}/{repoName}/proxies"
      ],
      "cli": {
        "state": "available",
        "command": "proxy add"
      },
      "mcp": {
        "state": "available",
        "tool": "update_proxy_upstreams"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "proxy.remove",
      "title": "Remove a proxy upstream",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/proxies/{proxyId}"
      ],
      "cli": {
        "state": "available",
        "command": "proxy remove"
      },
      "mcp": {
        "state": "available",
        "tool": "remove_proxy_upstream"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "cache.clear",
      "title": "Clear the proxy cache",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/cache"
      ],
      "cli": {
        "state": "available",
        "command": "cache clear"
      },
      "mcp": {
        "state": "available",
        "tool": "clear_proxy_cache"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "docker_cleanup.policy",
      "title": "Set the Docker cleanup policy",
      "tier": "W",
      "scope": "repo:manage",
      "routes": [
        "PUT /api/repos/{repoOwner}/{repoName}/docker/cleanup-policy"
      ],
      "cli": {
        "state": "available",
        "command": "docker cleanup policy"
      },
      "mcp": {
        "state": "available",
        "tool": "set_docker_cleanup_policy"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "docker_cleanup.enable",
      "title": "Turn Docker cleanup on or off",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "PATCH /api/repos/{repoOwner}/{repoName}/docker/cleanup-policy"
      ],
      "cli": {
        "state": "available",
        "command": "docker cleanup enable"
      },
      "mcp": {
        "state": "available",
        "tool": "set_docker_cleanup_status"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "docker_cleanup.run",
      "title": "Run the Docker cleanup",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "POST /api/repos/{repoOwner}/{repoName}/docker/cleanup-policy/run"
      ],
      "cli": {
        "state": "available",
        "command": "docker cleanup run"
      },
      "mcp": {
        "state": "available",
        "tool": "run_docker_cleanup"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "docker_cleanup.unused",
      "title": "Delete unused Docker data",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/docker/untagged",
        "DELETE /api/repos/{repoOwner}/{repoName}/docker/orphans"
      ],
      "cli": {
        "state": "available",
        "command": "docker cleanup unused"
      },
      "mcp": {
        "state": "available",
        "tool": "delete_docker_unused"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "retention.get",
      "title": "Get the retention policy",
      "tier": "R",
      "scope": "repo:manage",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/retention-policy"
      ],
      "cli": {
        "state": "available",
        "command": "repo retention get"
      },
      "mcp": {
        "state": "available",
        "tool": "get_retention_policy"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "retention.policy",
      "title": "Set the retention policy",
      "tier": "W",
      "scope": "repo:manage",
      "routes": [
        "PUT /api/repos/{repoOwner}/{repoName}/retention-policy"
      ],
      "cli": {
        "state": "available",
        "command": "repo retention set"
      },
      "mcp": {
        "state": "available",
        "tool": "set_retention_policy"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "retention.enable",
      "title": "Turn retention on or off",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "PATCH /api/repos/{repoOwner}/{repoName}/retention-policy"
      ],
      "cli": {
        "state": "available",
        "command": "repo retention enable"
      },
      "mcp": {
        "state": "available",
        "tool": "set_retention_status"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "retention.preview",
      "title": "Preview the retention policy",
      "tier": "R",
      "scope": "repo:manage",
      "routes": [
        "POST /api/repos/{repoOwner}/{repoName}/retention-policy/preview"
      ],
      "cli": {
        "state": "available",
        "command": "repo retention preview"
      },
      "mcp": {
        "state": "available",
        "tool": "preview_retention"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "retention.run",
      "title": "Run the retention policy",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "POST /api/repos/{repoOwner}/{repoName}/retention-policy/run"
      ],
      "cli": {
        "state": "available",
        "command": "repo retention run"
      },
      "mcp": {
        "state": "available",
        "tool": "run_retention"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "retention.runs",
      "title": "List retention runs",
      "tier": "R",
      "scope": "repo:manage",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/retention-policy/runs"
      ],
      "cli": {
        "state": "available",
        "command": "repo retention runs"
      },
      "mcp": {
        "state": "available",
        "tool": "list_retention_runs"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "maven_signing.list",
      "title": "List Maven signing keys",
      "tier": "R",
      "scope": "repo:manage",
      "routes": [
        "GET /api/repos/{repoOwner}/{repoName}/maven/keystores",
        "GET /api/repos/{repoOwner}/{repoName}/maven/public-keys"
      ],
      "cli": {
        "state": "available",
        "command": "maven keystore list"
      },
      "mcp": {
        "state": "available",
        "tool": "list_maven_signing_keys"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "maven_signing.add",
      "title": "Add a Maven signing key",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "POST /api/repos/{repoOwner}/{repoName}/maven/keystores",
        "POST /api/repos/{repoOwner}/{repoName}/maven/public-keys"
      ],
      "cli": {
        "state": "available",
        "command": "maven keystore add"
      },
      "mcp": {
        "state": "available",
        "tool": "add_maven_signing_key"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "maven_signing.remove",
      "title": "Remove a Maven signing key",
      "tier": "D",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/repos/{repoOwner}/{repoName}/maven/keystores/{keyStoreId}",
        "DELETE /api/repos/{repoOwner}/{repoName}/maven/public-keys/{publicKeyId}"
      ],
      "cli": {
        "state": "available",
        "command": "maven keystore remove"
      },
      "mcp": {
        "state": "available",
        "tool": "remove_maven_signing_key"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "access_token.list",
      "title": "List access tokens",
      "tier": "R",
      "scope": "repo:manage",
      "routes": [
        "GET /api/tokens"
      ],
      "cli": {
        "state": "available",
        "command": "token list"
      },
      "mcp": {
        "state": "available",
        "tool": "list_access_tokens"
      },
      "remote": {
        "state": "available",
        "highImpact": true
      }
    },
    {
      "id": "access_token.create",
      "title": "Create an access token",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "POST /api/tokens"
      ],
      "cli": {
        "state": "available",
        "command": "token create"
      },
      "mcp": {
        "state": "available",
        "tool": "create_access_token"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "access_token.rotate",
      "title": "Rotate an access token",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "POST /api/tokens/{tokenId}/rotate"
      ],
      "cli": {
        "state": "available",
        "command": "token rotate"
      },
      "mcp": {
        "state": "available",
        "tool": "rotate_access_token"
      },
      "remote": {
        "state": "available"
      }
    },
    {
      "id": "access_token.revoke",
      "title": "Revoke an access token",
      "tier": "X",
      "scope": "repo:manage",
      "routes": [
        "DELETE /api/tokens/{tokenId}"
      ],
      "cli": {
        "state": "available",
        "command": "token revoke"
      },
      "mcp": {
        "state": "available",
        "tool": "revoke_access_token"
      },
      "remote": {
        "state": "available"
      }
    }
  ]
}
)catalog";

}  // namespace tav::capability
