// Tools of the deploy tokens of a repository and of the account: listing,
// creating, rotating and revoking deploy tokens, the account's usage, and
// the preview of a client setup. A created or rotated secret is handed out
// once, in the tool's own result, and blanked from every later error.
#include <chrono>

#include "api/repotypes.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "mcpserver/internal.h"

namespace tav::mcpserver {

namespace {

// Counted in UTF-8 code points through RuneCount, not in bytes, so an 80-character non-ASCII name
// passes; the usage message and the tool's argument description both state this limit.
constexpr std::size_t kMaxTokenName = 80;
// Upper bound for expires_in_days; the request date is derived from it in createDeployToken.
constexpr int64_t kMaxExpiryDays = 365;

// The secret of a created or rotated token, added to the secrets this
// process created before it is handed out; an answer without one is the
// error missing() makes.
base::Result<std::string> handOut(const Deps& deps, const secret::String& secret,
                                  const std::function<base::Error()>& missing) {
  std::string token = secret.Reveal();
  // An answer with an empty secret is turned into the caller's error, and nothing is recorded as
  // created.
  if (token.empty()) return missing();
  // When deps.created is null the token is still returned, just without being recorded.
  if (deps.created) deps.created->add(token);
  return token;
}

// Same shape as nullableTime: the type array admits an explicit null.
json nullableString(const char* description = nullptr) {
  json p = json::object();
  p["type"] = json::array({"string", "null"});
  if (description) p["description"] = description;
  return p;
}

// Only id, name, username and readOnly are required; createdAt may be missing and expirationDate
// may be null.
json deployTokenSchema() {
  return objectSchema({{"id", prop("string")},
                       {"name", prop("string")},
                       {"username", prop("string")},
                       {"readOnly", prop("boolean")},
                       {"createdAt", prop("string")},
                       {"expirationDate", nullableString("null when the token does not expire")}},
                      {"id", "name", "username", "readOnly"});
}

// tokenPlaceholder is left out of the required list because clientSetupJSON writes it only when
// non-empty.
json clientSetupSchema() {
  json file = objectSchema({{"path", prop("string", "the absolute path of the file")},
                            {"content", prop("string", "the content setup gives the file when it does not exist yet")}},
                           {"path", "content"});
  json files = prop("array",
                    "the files tav <format> setup edits, each with the lines it adds, shown as for a new file; tav "
                    "merges them into an existing file");
  files["items"] = file;
  json commands = prop("array", "the commands tav <format> setup runs after the files");
  commands["items"] = prop("string");
  json manual = prop("array", "the steps tav cannot do, in order");
  manual["items"] = prop("string");
  return objectSchema(
      {{"format", prop("string", "the client format")},
       {"repo", prop("string", "the repository")},
       {"scope", prop("string", "user (the home directory) or project (the working directory of tav mcp)")},
       {"tokenEnv", prop("string",
                         "the environment variable the client reads the token from; the files hold a reference to "
                         "it, never the token")},
       {"tokenPlaceholder",
        prop("string",
             "set when the client cannot read the token from the environment: the files hold this placeholder where "
             "the token goes, and a manual step says how to fill it")},
       {"files", files},
       {"commands", commands},
       {"manual", manual}},
      {"format", "repo", "scope", "tokenEnv", "files", "commands", "manual"});
}

json clientSetupJSON(const ClientSetup& s) {
  json out = json::object();
  out["format"] = s.Format;
  out["repo"] = s.Repo;
  out["scope"] = s.Scope;
  out["tokenEnv"] = s.TokenEnv;
  if (!s.TokenPlaceholder.empty()) out["tokenPlaceholder"] = s.TokenPlaceholder;
  json files = json::array();
  // Each setup file becomes an object with path and content, matching the items schema built in
  // clientSetupSchema.
  for (const SetupFile& f : s.Files) files.push_back(json{{"path", f.Path}, {"content", f.Content}});
  out["files"] = std::move(files);
  out["commands"] = s.Commands;
  out["manual"] = s.Manual;
  return out;
}

// Shared by revoke and rotate, whose handlers go through confirmThen with "token_id" as the
// argument that confirm must repeat.
std::vector<ArgSpec> tokenTargetArgs() {
  return {{"owner", "string", false, ""},
          {"repo", "string", true, ""},
          {"token_id", "string", true, "the id of the deploy token, as list_deploy_tokens returns it"},
          {"confirm", "string", true,
           "the token id again, exactly; the call is refused without sending anything otherwise"}};
}

}  // namespace

// A default-constructed error means success, and it is returned only for a login session; a
// missing CredentialKind function is an internal error, a failed lookup passes its error through,
// and any other credential kind is refused before a request is sent.
base::Error Deps::requireSession(const base::Context& ctx, const std::string& tool) const {
  if (!CredentialKind) return base::Errorf("internal error: this server cannot tell its credential");
  auto kind = CredentialKind(ctx);
  if (!kind.ok()) return kind.error();
  if (*kind == api::kCredentialKindSession) return {};
  return errs::NotSupportedf(
      "%s needs a login session, and this server signs with an access token, which the server refuses there (each "
      "refusal counts towards its sign-in ban), so nothing was sent; read it in the Tavrin web panel instead",
      tool);
}

namespace {

base::Result<json> listDeployTokens(const Deps& deps, const base::Context& ctx, const json& args) {
  // The limit is validated before a backend is resolved, so a bad limit fails without any request.
  auto n = limitOf(args);
  if (!n.ok()) return n.error();
  auto backend = deps.backend(ctx, strArg(args, "owner"));
  if (!backend.ok()) return backend.error();
  // collect reads pages sized by pagingFor until it has n rows and reports whether more remained,
  // which listJSON passes on as truncated.
  auto list = collect((*backend)->ListDeployTokens(ctx, strArg(args, "repo"), pagingFor(*n)), *n);
  if (!list.ok()) return list.error();
  return listJSON(rowsJSON(list->items), list->truncated);
}

Tool listDeployTokensTool(const Deps& deps) {
  return {.name = "list_deploy_tokens",
          .title = "List deploy tokens",
          .description =
              "List the deploy tokens of a repository: name, username, read-only or not, and expiry. The "
              "secrets are never returned; the server keeps no copy to show.",
          .annotations = readOnly(),
          .args = {{"owner", "string", false, ""}, {"repo", "string", true, ""}, {"limit", "integer", false, ""}},
          .outputSchema = listSchema(deployTokenSchema()),
          .handler = handlerOf(deps, listDeployTokens)};
}

base::Result<json> getUsage(const Deps& deps, const base::Context& ctx, const json&) {
  // The session check comes first, so with an access token the tool fails before any backend is
  // resolved or request made.
  if (base::Error err = deps.requireSession(ctx, "get_usage")) return err;
  auto backend = deps.backend(ctx, "");
  if (!backend.ok()) return backend.error();
  auto usage = (*backend)->Usage(ctx);
  if (!usage.ok()) return usage.error();
  // The usage rows are passed on as the server sends them, each decoded into plain JSON; one
  // undecodable member fails the whole call.
  auto items = plainAll(ctx, *usage);
  if (!items.ok()) return items.error();
  return json{{"usage", std::move(*items)}};
}

Tool getUsageTool(const Deps& deps) {
  json rows = prop("array", "the usage rows as the server sends them: disk use and traffic");
  // Items are only typed as objects, since the rows are not reshaped.
  rows["items"] = json{{"type", "object"}};
  return {.name = "get_usage",
          .title = "Get usage",
          .description =
              "Return the disk use and traffic of the account. The server answers this for a login "
              "session only; with an access token the tool refuses without sending anything.",
          .annotations = readOnly(),
          .outputSchema = objectSchema({{"usage", rows}}, {"usage"}),
          .handler = handlerOf(deps, getUsage)};
}

base::Result<json> getClientSetup(const Deps& deps, const base::Context& ctx, const json& args) {
  // The ClientSetup dependency may be unset; this is reported as an internal error, not a usage
  // error.
  if (!deps.ClientSetup) return base::Errorf("internal error: this server cannot plan a client setup");
  // Missing arguments become empty strings here; checking format, repo and scope is left to
  // ClientSetup.
  ClientSetupRequest req{strArg(args, "format"), strArg(args, "repo"), strArg(args, "owner"), strArg(args, "scope")};
  auto setup = deps.ClientSetup(ctx, req);
  if (!setup.ok()) return setup.error();
  return clientSetupJSON(*setup);
}

Tool getClientSetupTool(const Deps& deps) {
  return {.name = "get_client_setup",
          .title = "Get client setup",
          .description =
              "Return the configuration that tav <format> setup would write for a repository: the files "
              "and the lines it adds, the commands it runs and the steps left to the user. Nothing is "
              "written, and the user's own files are not read. The token is a reference to an "
              "environment variable, never the token itself. The repository is read once to check that "
              "it exists.",
          .annotations = readOnly(),
          .args = {{"format", "string", true, "the client: " + api::RepoTypeNames(", ", " or ")},
                   {"repo", "string", true, ""},
                   {"owner", "string", false, ""},
                   {"scope", "string", false, "user or project; default user. Not every format has both"}},
          .outputSchema = clientSetupSchema(),
          .handler = handlerOf(deps, getClientSetup)};
}

// Checks run in a fixed order (name, expiry, confirm) and all of them before a backend is
// resolved, so a usage error never sends a request.
base::Result<json> createDeployToken(const Deps& deps, const base::Context& ctx, const json& args) {
  // The name is trimmed before checks and use, and confirm is trimmed below as well, so
  // surrounding spaces on either side do not cause a mismatch.
  std::string name(base::TrimSpace(strArg(args, "name")));
  if (name.empty() || base::utf8::RuneCount(name) > kMaxTokenName) {
    return errs::Usagef("invalid argument name: it must be 1 to 80 characters");
  }
  // Absent or non-numeric expires_in_days reads as 0, which passes the range check and leaves
  // ExpirationDate unset; negative values and values above 365 are refused.
  int64_t days = intArg(args, "expires_in_days");
  if (days < 0 || days > kMaxExpiryDays) {
    return errs::Usagef("invalid argument expires_in_days: it must be between 1 and %d, got %d", kMaxExpiryDays, days);
  }
  std::string confirm(base::TrimSpace(strArg(args, "confirm")));
  // requireConfirm compares the trimmed confirm with the trimmed name and refuses on any
  // difference.
  if (base::Error err = requireConfirm(confirm, name, "name")) return err;
  api::DeployTokenCreate create;
  create.Name = name;
  create.Username = strArg(args, "username");
  create.ReadOnly = boolArg(args, "read_only").value_or(false);
  // The expiry is now plus 24 hours per day; for example 30 days gives deps.now() plus 720 hours.
  if (days > 0) create.ExpirationDate = deps.now().Add(std::chrono::hours(24 * days));
  std::string repo = strArg(args, "repo");
  auto backend = deps.backend(ctx, strArg(args, "owner"));
  if (!backend.ok()) return backend.error();
  auto secret = (*backend)->CreateDeployToken(ctx, repo, create);
  if (!secret.ok()) return secret.error();
  // This error is built only after the server created the token, so its message names the token
  // and says how to recover.
  auto token = handOut(deps, secret->Token, [&] {
    return base::Errorf(
        "the deploy token %q was created, but the server's answer held no secret; revoke it with tav token "
        "revoke and create another",
        name);
  });
  if (!token.ok()) return token.error();
  json out = json::object();
  // The id is written only when the server returned one, which is why the output schema does not
  // require it.
  if (!secret->ID.empty()) out["id"] = secret->ID;
  out["repo"] = repo;
  out["name"] = name;
  out["username"] = secret->Username;
  out["token"] = *token;
  // readOnly echoes the requested value, not a value read back from the server.
  out["readOnly"] = create.ReadOnly;
  return out;
}

Tool createDeployTokenTool(const Deps& deps) {
  return {
      .name = "create_deploy_token",
      .title = "Create a deploy token",
      .description =
          "Create a deploy token for a repository, for a CI job or a client that must not use a "
          "personal credential. The result holds the secret once: it goes into this conversation and "
          "the transcript of the client, so prefer creating it in a terminal with tav token create "
          "when that matters. confirm must repeat name.",
      .annotations = writeAnnotations(true, false),
      .args = {{"owner", "string", false, ""},
               {"repo", "string", true, ""},
               {"name", "string", true, "a name for the token, 1 to 80 characters"},
               {"username", "string", false, "the username the token signs in with; default: the server chooses one"},
               {"read_only", "boolean", false, "true for a token that can only read (download)"},
               {"expires_in_days", "integer", false, "the life of the token in days, 1 to 365; default 365"},
               {"confirm", "string", true,
                "the token name again, exactly; the call is refused without sending anything otherwise"}},
      .outputSchema = objectSchema({{"id", prop("string", "the id of the new token")},
                                    {"repo", prop("string", "the repository")},
                                    {"name", prop("string", "the name of the token")},
                                    {"username", prop("string", "the username to sign in with")},
                                    {"token", prop("string", "the secret; it is shown once and cannot be read again")},
                                    {"readOnly", prop("boolean", "whether the token can only read")}},
                                   {"repo", "name", "username", "token", "readOnly"}),
      .handler = handlerOf(deps, createDeployToken)};
}

// Runs only after confirmThen has checked that confirm repeats token_id; c.value holds that id.
base::Result<json> revokeDeployToken(const base::Context& ctx, api::Backend& backend, const confirmedCall& c) {
  if (base::Error err = backend.DeleteDeployToken(ctx, c.repo, c.value)) return err;
  return json{{"repo", c.repo}, {"tokenId", c.value}, {"revoked", true}};
}

Tool revokeDeployTokenTool(const Deps& deps) {
  return {.name = "revoke_deploy_token",
          .title = "Revoke a deploy token",
          .description =
              "Revoke a deploy token of a repository at once: every client and CI job that uses it stops "
              "working. It cannot be undone. confirm must repeat token_id.",
          .annotations = writeAnnotations(true, false),
          .args = tokenTargetArgs(),
          .outputSchema = objectSchema({{"repo", prop("string", "the repository")},
                                        {"tokenId", prop("string", "the id of the revoked token")},
                                        {"revoked", prop("boolean", "true: the token no longer works")}},
                                       {"repo", "tokenId", "revoked"}),
          .handler = confirmThen(deps, "token_id", revokeDeployToken)};
}

base::Result<json> rotateDeployToken(const base::Context& ctx, api::Backend& backend, const confirmedCall& c) {
  const std::string& repo = c.repo;
  const std::string& id = c.value;
  auto secret = backend.RotateDeployToken(ctx, repo, id);
  if (!secret.ok()) return secret.error();
  // A rotation without a secret in the answer has already replaced the old secret, so the error
  // says to rotate again.
  auto token = handOut(c.deps, secret->Token, [&] {
    return base::Errorf(
        "the deploy token %q was rotated, but the server's answer held no secret; "
        "rotate it again with tav token rotate",
        id);
  });
  if (!token.ok()) return token.error();
  json out = json::object();
  out["repo"] = repo;
  // Falls back to the requested id when the answer carries none, so tokenId is always present as
  // the schema requires.
  out["tokenId"] = secret->ID.empty() ? id : secret->ID;
  // username is optional in the schema and is written only when the server sends it.
  if (!secret->Username.empty()) out["username"] = secret->Username;
  out["token"] = *token;
  return out;
}

Tool rotateDeployTokenTool(const Deps& deps) {
  return {
      .name = "rotate_deploy_token",
      .title = "Rotate a deploy token",
      .description =
          "Replace the secret of a deploy token: the old secret stops working at once, so every "
          "client that uses it breaks until it gets the new one. The result holds the new secret "
          "once: it goes into this conversation and the transcript of the client, so prefer tav token "
          "rotate in a terminal when that matters. confirm must repeat token_id.",
      .annotations = writeAnnotations(true, false),
      .args = tokenTargetArgs(),
      .outputSchema = objectSchema(
          {{"repo", prop("string", "the repository")},
           {"tokenId", prop("string", "the id of the token after the rotation")},
           {"username", prop("string", "the username to sign in with, when the server tells it; it does not change")},
           {"token", prop("string", "the new secret; it is shown once and cannot be read again")}},
          {"repo", "tokenId", "token"}),
      .handler = confirmThen(deps, "token_id", rotateDeployToken)};
}

}  // namespace

// The tools are listed in this order, one per maker.
std::vector<Tool> deployTokenTools(const Deps& deps) {
  return makeTools(deps, {listDeployTokensTool, getUsageTool, getClientSetupTool, createDeployTokenTool,
                          revokeDeployTokenTool, rotateDeployTokenTool});
}

}  // namespace tav::mcpserver
