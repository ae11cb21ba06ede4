// Tools of the personal access tokens of the account the server signs in
// as. A created or rotated secret leaves the server once, in the result of
// the call that made it, and is blanked out of every later error text.
#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/utf8.h"
#include "mcpserver/internal.h"

namespace tav::mcpserver {

namespace {

// The scopes a token can be created with, weakest first.
constexpr std::array<std::string_view, 3> kTokenScopes = {"repo:read", "repo:write", "repo:manage"};
// Counted in UTF-8 characters after trimming, not in bytes.
constexpr std::size_t kMaxTokenName = 80;
// Also the life a token gets when expires_in_days comes out as 0.
constexpr int64_t kMaxTokenDays = 365;

// Joins kTokenScopes for error texts: repo:read, repo:write, repo:manage.
std::string scopeList() {
  std::string out;
  for (std::string_view s : kTokenScopes) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// One listed token. No member holds the secret, and expirationDate and lastUsedAt may be null.
// Only id, name, scopes and createdAt are required.
json accessTokenSchema() {
  return objectSchema({{"id", prop("string")},
                       {"name", prop("string")},
                       {"scopes", stringArraySchema()},
                       {"expirationDate", nullableTime("when the token stops working; null when it never does")},
                       {"lastUsedAt", nullableTime("when the token was last used; null when never")},
                       {"createdAt", prop("string")}},
                      {"id", "name", "scopes", "createdAt"});
}

// The result of create and rotate. All five members are required, and they are exactly the ones
// accessSecret sets.
json accessTokenSecretSchema() {
  return objectSchema({{"id", prop("string", "the id of the token")},
                       {"name", prop("string", "the name of the token")},
                       {"scopes", stringArraySchema("its scopes")},
                       {"expiresAt", prop("string", "when it stops working")},
                       {"token", prop("string", "the secret; it is shown once and cannot be read again")}},
                      {"id", "name", "scopes", "expiresAt", "token"});
}

}  // namespace

// Hands a new secret to the agent: remembered as created first, so that no
// later error text of this process can repeat it.
base::Result<json> accessSecret(const Deps& deps, const api::AccessTokenCreated& created) {
  // An empty secret means the token exists on the server but cannot be shown again, so the error
  // tells the user to revoke it by name.
  const std::string& token = created.Token.Reveal();
  if (token.empty()) {
    return base::Errorf(
        "the token %q was saved, but the server's answer held no secret; revoke it in the Tavrin settings",
        created.Name);
  }
  // With no created set in deps, the secret is still returned, but nothing records it for later
  // redaction.
  if (deps.created) deps.created->add(token);
  json j = json::object();
  j["id"] = created.ID;
  j["name"] = created.Name;
  j["scopes"] = created.Scopes;
  // Formatted as RFC 3339 with fractional seconds.
  j["expiresAt"] = base::FormatRFC3339Nano(created.ExpirationDate);
  j["token"] = token;
  return j;
}

namespace {

// limitOf is checked before any backend is made. The empty repo name asks for a backend not tied
// to a repository, and both the paging and the collection are bounded by n.
base::Result<json> listAccessTokens(const Deps& deps, const base::Context& ctx, const json& args) {
  auto n = limitOf(args);
  if (!n.ok()) return n.error();
  auto backend = deps.backend(ctx, "");
  if (!backend.ok()) return backend.error();
  return collectJSON((*backend)->ListAccessTokens(ctx, pagingFor(*n)), *n);
}

Tool listAccessTokensTool(const Deps& deps) {
  return {.name = "list_access_tokens",
          .title = "List personal access tokens",
          .description =
              "List the personal access tokens of the account: id, name, scopes, expiry and last use. "
              "Never the secrets.",
          .annotations = readOnly(),
          .args = {{"limit", "integer", false, ""}},
          .outputSchema = listSchema(accessTokenSchema()),
          .handler = handlerOf(deps, listAccessTokens)};
}

// The scopes argument: at least one, each one of kTokenScopes.
base::Result<std::vector<std::string>> scopesOf(const json& args) {
  // A missing scopes argument becomes an empty array, so it gets the same "give at least one"
  // error as [].
  const json scopes = args.contains("scopes") ? args["scopes"] : json::array();
  if (!scopes.is_array() || scopes.empty()) {
    return errs::Usagef("invalid argument scopes: give at least one of %s", scopeList());
  }
  std::vector<std::string> out;
  for (const json& entry : scopes) {
    // An entry that is not text is named by its JSON form.
    std::string scope = entry.is_string() ? entry.get<std::string>() : entry.dump();
    // A non-string entry is never known; for example, 5 is reported as "5" is not one of the
    // scopes.
    bool known = entry.is_string() &&
                 std::find(kTokenScopes.begin(), kTokenScopes.end(), std::string_view(scope)) != kTokenScopes.end();
    // The first unknown entry ends the check. Duplicates are kept as given.
    if (!known) return errs::Usagef("invalid argument scopes: %q is not one of %s", scope, scopeList());
    out.push_back(std::move(scope));
  }
  return out;
}

base::Result<json> createAccessToken(const Deps& deps, const base::Context& ctx, const json& args) {
  // The name is trimmed before counting: "  ci  " becomes "ci", 2 characters, and 81 characters
  // are refused.
  std::string name(base::TrimSpace(strArg(args, "name")));
  std::size_t runes = base::utf8::RuneCount(name);
  if (runes < 1 || runes > kMaxTokenName) {
    return errs::Usagef("invalid argument name: it must be 1 to %d characters", kMaxTokenName);
  }
  api::AccessTokenCreate create;
  create.Name = name;
  auto scopes = scopesOf(args);
  if (!scopes.ok()) return scopes.error();
  create.Scopes = std::move(*scopes);
  int64_t days = intArg(args, "expires_in_days");
  // 0 passes here even though the message says 1, because 0 means the default.
  if (days < 0 || days > kMaxTokenDays) {
    return errs::Usagef("invalid argument expires_in_days: it must be between 1 and %d, got %d", kMaxTokenDays, days);
  }
  if (days == 0) days = kMaxTokenDays;
  // Confirmation is checked after every argument rule and before any backend call, so an
  // unconfirmed call never creates a token.
  std::string confirm(base::TrimSpace(strArg(args, "confirm")));
  if (base::Error err = requireConfirm(confirm, name, "name")) return err;
  // For example, days = 30 gives now + 720 hours; the upper limit is 8760 hours.
  create.ExpirationDate = deps.now().Add(std::chrono::hours(24 * days));
  auto backend = deps.backend(ctx, "");
  if (!backend.ok()) return backend.error();
  auto created = (*backend)->CreateAccessToken(ctx, create);
  if (!created.ok()) return created.error();
  return accessSecret(deps, *created);
}

Tool createAccessTokenTool(const Deps& deps) {
  return {.name = "create_access_token",
          .title = "Create a personal access token",
          .description =
              "Create a personal access token of the account. The token keeps working after this "
              "conversation and after this application is disconnected, until it expires or is revoked. "
              "Call it only when the user asked for a token in this conversation. confirm must repeat "
              "name. The result holds the secret once: it goes into this conversation and the transcript "
              "of the client, so prefer creating it in the Tavrin settings when that matters.",
          .annotations = writeAnnotations(true, false),
          .args = {{"name", "string", true, "a name for the token, 1 to 80 characters"},
                   {"scopes", "array", true,
                    "repo:read, repo:write and/or repo:manage; never more than the credential this server signs "
                    "with"},
                   {"expires_in_days", "integer", false, "the life of the token in days, 1 to 365; default 365"},
                   confirmArg("the token name")},
          .outputSchema = accessTokenSecretSchema(),
          .handler = handlerOf(deps, createAccessToken)};
}

// c.value is the token_id that confirmThen checked against confirm. The new secret goes through
// accessSecret, so it is recorded just like a created one.
base::Result<json> rotateAccessToken(const base::Context& ctx, api::Backend& backend, const confirmedCall& c) {
  auto created = backend.RotateAccessToken(ctx, c.value);
  if (!created.ok()) return created.error();
  return accessSecret(c.deps, *created);
}

Tool rotateAccessTokenTool(const Deps& deps) {
  return {
      .name = "rotate_access_token",
      .title = "Rotate a personal access token",
      .description =
          "Replace the secret of a personal access token: the old secret stops working at once, and "
          "the token gets a new id. confirm must repeat token_id. The result holds the new secret "
          "once: it goes into this conversation and the transcript of the client.",
      .annotations = writeAnnotations(true, false),
      .args = {{"token_id", "string", true, "the id of the personal access token, as list_access_tokens returns it"},
               confirmArg("the token id")},
      .outputSchema = accessTokenSecretSchema(),
      .handler = confirmThen(deps, "token_id", rotateAccessToken)};
}

// The id and revoked: true are returned only when the backend reports no error.
base::Result<json> revokeAccessToken(const base::Context& ctx, api::Backend& backend, const confirmedCall& c) {
  if (base::Error err = backend.RevokeAccessToken(ctx, c.value)) return err;
  json j = json::object();
  j["tokenId"] = c.value;
  j["revoked"] = true;
  return j;
}

Tool revokeAccessTokenTool(const Deps& deps) {
  return {
      .name = "revoke_access_token",
      .title = "Revoke a personal access token",
      .description =
          "Revoke a personal access token at once: every client and script that uses it stops "
          "working. It cannot be undone. confirm must repeat token_id.",
      .annotations = writeAnnotations(true, false),
      .args = {{"token_id", "string", true, "the id of the personal access token, as list_access_tokens returns it"},
               confirmArg("the token id")},
      .outputSchema = objectSchema({{"tokenId", prop("string", "the revoked token")},
                                    {"revoked", prop("boolean", "true: the token no longer works")}},
                                   {"tokenId", "revoked"}),
      .handler = confirmThen(deps, "token_id", revokeAccessToken)};
}

}  // namespace

// makeTools builds the four tools in this order from deps.
std::vector<Tool> accessTokenTools(const Deps& deps) {
  return makeTools(deps, {listAccessTokensTool, createAccessTokenTool, rotateAccessTokenTool, revokeAccessTokenTool});
}

}  // namespace tav::mcpserver
