/*
 * Provides the shared building blocks of the MCP tools: JSON Schema fragments for tool outputs,
 * JSON result builders that match them, and the glue that binds a tool's run function to its Deps.
 * Schema builders and result builders come in pairs (doneSchema and doneJSON, changedSchema and
 * changedJSON, identitySchema and identityJSON), and each pair must name the same members so
 * results validate against the declared outputSchema. Package answers are decoded member by member
 * into plain JSON, and resolvePackage checks that the profile's backend can browse packages before
 * a package reference is parsed. The argument readers tolerate missing or mistyped values
 * differently: boolArg and int64Arg return nothing, intArg returns 0, and int32Arg fails only on a
 * present, out-of-range or non-numeric value.
 */
#include <climits>
#include <limits>

#include "mcpserver/internal.h"

namespace tav::mcpserver {

// A null description leaves the key out, so prop("string") yields just {"type":"string"}.
json prop(const char* type, const char* description) {
  json p = json::object();
  p["type"] = type;
  if (description) p["description"] = description;
  return p;
}

// The "required" key is written only for a non-empty list, so a schema with no required members
// has no "required" entry at all rather than an empty array.
json objectSchema(json properties, std::vector<std::string> required) {
  json s = json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = required;
  return s;
}

json repoSchema() {
  return objectSchema({{"owner", prop("string")},
                       {"name", prop("string")},
                       {"description", prop("string")},
                       {"type", prop("string")},
                       {"privateRepo", prop("boolean")},
                       {"diskUsage", prop("integer")},
                       {"createdAt", prop("string")}},
                      {"name", "type"});
}

json repoDetailSchema() {
  return objectSchema({{"name", prop("string")},
                       {"description", prop("string")},
                       {"type", prop("string")},
                       {"diskUsage", prop("integer")},
                       {"privateRepo", prop("boolean")},
                       {"snapshots", prop("boolean")},
                       {"releases", prop("boolean")},
                       {"allowOverride", prop("boolean")},
                       {"securityScanEnabled", prop("boolean")},
                       {"settingsHidden", prop("boolean")}},
                      {"name", "type"});
}

json storageSchema() {
  return objectSchema({{"name", prop("string")},
                       {"path", prop("string")},
                       {"directory", prop("boolean")},
                       {"size", prop("integer")},
                       {"createdAt", prop("string")}},
                      {"name", "path"});
}

json identitySchema() {
  // scopes is required here because identityJSON always writes it, even as an empty list;
  // tokenName, expiresAt and highImpact stay optional because identityJSON writes them only when
  // set.
  json scopes = stringArraySchema("scopes the server granted to the access token; empty for a session");
  return objectSchema(
      {{"host", prop("string", "the tav profile (host name) the server signs requests for")},
       {"product", prop("string", "os for Tavrin OS, cloud for Tavrin Cloud")},
       {"apiUrl", prop("string", "base URL of the panel API")},
       {"username", prop("string", "the user the credential belongs to")},
       {"credentialType",
        prop("string",
             "personal-access-token (long-lived), browser-sign-in (24 hours), session, or access-token when the kind "
             "is unknown")},
       {"tokenName", prop("string", "name of the access token, if any")},
       {"scopes", scopes},
       {"expiresAt", prop("string", "when the credential expires; absent when it does not or it is unknown")},
       {"highImpact",
        prop("boolean",
             "whether the user allowed high-impact operations (deleting or renaming a repository, making it public, "
             "giving others access, creating tokens) when signing in; absent when the credential has no such "
             "consent")},
       {"writesEnabled",
        prop("boolean",
             "true when at least one write tool (create_repo, trigger_scan, create_deploy_token) is listed for this "
             "credential")},
       {"destructiveEnabled",
        prop("boolean",
             "true when the destructive tools (revoke_deploy_token, rotate_deploy_token, delete_package_version) are "
             "listed for this credential")}},
      {"host", "product", "apiUrl", "username", "credentialType", "scopes", "writesEnabled", "destructiveEnabled"});
}

json stringArraySchema(const char* description) {
  json p = prop("array", description);
  p["items"] = prop("string");
  return p;
}

// The type is the array ["string","null"], so an explicit null value validates as well as a
// string.
json nullableTime(const char* description) {
  json p = json::object();
  p["type"] = json::array({"string", "null"});
  if (description) p["description"] = description;
  return p;
}

// The schema is taken by value and returned, so the caller's copy is untouched; any description it
// already had is replaced.
json described(json schema, const char* description) {
  schema["description"] = description;
  return schema;
}

json changedSchema() {
  return objectSchema({{"repo", prop("string", "the repository")}, {"changed", prop("string", "what was changed")}},
                      {"repo", "changed"});
}

json changedJSON(const std::string& repo, const std::string& changed) {
  json j = json::object();
  j["repo"] = repo;
  j["changed"] = changed;
  return j;
}

// With a null member, the schema has only repo and the flag; for example doneSchema(nullptr,
// nullptr, "deleted", d) requires ["repo","deleted"]. The flag is always required, so flag must
// never be null.
json doneSchema(const char* member, const char* memberDescription, const char* flag, const char* flagDescription) {
  json props = json::object();
  props["repo"] = prop("string", "the repository");
  std::vector<std::string> required = {"repo"};
  if (member) {
    props[member] = prop("string", memberDescription);
    required.push_back(member);
  }
  props[flag] = prop("boolean", flagDescription);
  required.push_back(flag);
  return objectSchema(std::move(props), std::move(required));
}

// The flag is always written as true; call this with the same member and flag that were passed to
// doneSchema, or the result will not match its schema.
json doneJSON(const std::string& repo, const char* member, const std::string& value, const char* flag) {
  json j = json::object();
  j["repo"] = repo;
  if (member) j[member] = value;
  j[flag] = true;
  return j;
}

Handler handlerOf(const Deps& deps, ToolFunc run) {
  // deps and run are captured by value, so the handler stays usable after the caller's Deps goes
  // away.
  return [deps, run](const base::Context& ctx, const json& args) { return run(deps, ctx, args); };
}

// Tools come out in the order of the makers, and each maker is called once with the same deps.
std::vector<Tool> makeTools(const Deps& deps, std::initializer_list<ToolMaker> makers) {
  std::vector<Tool> tools;
  tools.reserve(makers.size());
  for (ToolMaker make : makers) tools.push_back(make(deps));
  return tools;
}

ArgSpec confirmArg(std::string_view what) {
  return {"confirm", "string", true,
          std::string(what) + " again, exactly; the call is refused without sending anything otherwise"};
}

json identityJSON(const Identity& id) {
  json j = json::object();
  j["host"] = id.Host;
  j["product"] = id.Product;
  j["apiUrl"] = id.APIURL;
  j["username"] = id.Username;
  j["credentialType"] = id.CredentialType;
  if (!id.TokenName.empty()) j["tokenName"] = id.TokenName;
  j["scopes"] = id.Scopes;
  // Written in RFC 3339 form when set; an unset expiry leaves the key out instead of writing null.
  if (id.ExpiresAt) j["expiresAt"] = base::FormatRFC3339(*id.ExpiresAt);
  if (id.HighImpact) j["highImpact"] = *id.HighImpact;
  j["writesEnabled"] = id.WritesEnabled;
  j["destructiveEnabled"] = id.DestructiveEnabled;
  return j;
}

// Each member's raw text is parsed as JSON on its own; the context is checked before each member
// so a cancelled call stops between members, and the first member that fails to parse aborts the
// whole item with its name in the error.
base::Result<json> plain(const base::Context& ctx, const api::PackageItem& item) {
  json out = json::object();
  for (const auto& [name, raw] : item) {
    if (ctx.Done()) return ctx.Err();
    auto value = json::Parse(raw.Text);
    if (!value.ok()) return base::Errorf("decoding the member %q of the answer: %w", name, value.error());
    out[name] = std::move(*value);
  }
  return out;
}

// Stops at the first failing item and returns only its error; no partial array is ever returned.
base::Result<json> plainAll(const base::Context& ctx, const std::vector<api::PackageItem>& items) {
  json out = json::array();
  for (const auto& item : items) {
    auto p = plain(ctx, item);
    if (!p.ok()) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

base::Result<packageTarget> resolvePackage(const base::Context& ctx, const Deps& deps, const std::string& owner,
                                           const std::string& repo, const std::string& format,
                                           const std::string& coordinates) {
  auto backend = deps.backend(ctx, owner);
  if (!backend.ok()) return backend.error();
  // The backend must also implement PackageBackend; a backend that does not is treated as an
  // internal error rather than a usage error.
  auto packages = std::dynamic_pointer_cast<api::PackageBackend>(*backend);
  if (!packages) return base::Errorf("internal error: the backend of this profile cannot browse packages");
  auto type = formatOf(ctx, **backend, repo, format);
  if (!type.ok()) return type.error();
  api::PackageRef ref;
  // With empty coordinates the reference stays default-constructed, so callers that need a
  // specific package must check it themselves.
  if (!coordinates.empty()) {
    auto parsed = api::ParseRef(*type, coordinates);
    if (!parsed.ok()) return parsed.error();
    ref = std::move(*parsed);
  }
  return packageTarget{packages, repo, *type, ref};
}

// Only a 404 or a repoScopeNotMatched API error is reinterpreted; any other error passes through
// unchanged.
base::Error contentsError(const base::Context& ctx, api::Backend& backend, const std::string& repo,
                          const base::Error& err) {
  auto apiErr = errs::AsAPIError(err);
  if (!apiErr) return err;
  if (apiErr->Status != 404 && apiErr->Code != "repoScopeNotMatched") return err;
  // The repository is read once to tell "no such repository" from "repository of a type without a
  // file tree".
  auto detail = backend.GetRepo(ctx, repo);
  if (!detail.ok()) {
    auto again = errs::AsAPIError(detail.error());
    // A 404 on the lookup means the repository itself is missing, and that error is more useful
    // than the original.
    if (again && again->Status == 404) return detail.error();
    return err;
  }
  // For a Maven repository the original error stands, because a file tree exists there and the
  // failure lies elsewhere.
  if (detail->Type == api::kRepoTypeMaven) return err;
  return errs::NotSupportedf(
      "repository %s is a %s repository: only Maven repositories have a file tree to list; use list_packages", repo,
      detail->Type);
}

std::optional<bool> boolArg(const json& args, std::string_view name) {
  auto it = args.find(name);
  // A value of another type, such as the string "true", counts as absent rather than as an error.
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<int64_t> int64Arg(const json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  // An unsigned value above INT64_MAX is clamped rather than wrapped; for example 2^64-1 becomes
  // INT64_MAX.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The bounds 9.2e18 sit below 2^63 (about 9.223e18), so every double that reaches the cast is
    // in range; the cast truncates toward zero, so 3.9 gives 3 and -3.9 gives -3.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  // Strings, booleans, arrays, objects and null all end here as absent.
  return std::nullopt;
}

// A missing or non-numeric argument reads as 0, so callers cannot tell "absent" from an explicit
// 0.
int64_t intArg(const json& args, std::string_view name) { return int64Arg(args, name).value_or(0); }

base::Result<std::optional<int32_t>> int32Arg(const json& args, std::string_view name) {
  auto it = args.find(name);
  // An absent or null argument is not an error: it yields an empty optional so the caller can
  // apply its own default.
  if (it == args.end() || it->is_null()) return std::optional<int32_t>();
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  bool fits = false;
  int64_t n = 0;
  if (it->is_number_unsigned()) {
    // Large unsigned values are compared as uint64_t so that a value above INT64_MAX is never
    // converted to a negative int64_t first.
    fits = it->get<uint64_t>() <= static_cast<uint64_t>(hi);
    if (fits) n = static_cast<int64_t>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    n = it->get<int64_t>();
    fits = n >= lo && n <= hi;
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    // Floats are range-checked before the cast and then truncated, so 5.7 gives 5 while 3e9 is
    // refused.
    fits = d >= static_cast<double>(lo) && d <= static_cast<double>(hi);
    if (fits) n = static_cast<int64_t>(d);
  }
  // fits stays false for strings, booleans and other non-numbers, so they get the same error as
  // out-of-range numbers; for example 2147483648 is refused with its dumped value in the message.
  if (!fits) return errs::Usagef("invalid argument %s: it must be a 32-bit integer, got %s", name, it->dump());
  return std::optional<int32_t>(static_cast<int32_t>(n));
}

}  // namespace tav::mcpserver
