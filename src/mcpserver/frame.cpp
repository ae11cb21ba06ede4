/*
 * Holds the helpers every tool shares. Deps carries the backend factory, the redaction and the
 * clock, and secretSet remembers secrets that tools created so that later texts blank them.
 * newToolError turns an error into the one-line JSON envelope a client sees. limitOf, pagingFor
 * and listJSON shape list answers. addTool turns a Tool's argument specs into its JSON input
 * schema and attaches the string checks, redaction and clock the tool uses.
 */
#include "api/paging/settings.h"
#include "api/repotypes.h"
#include "base/strings.h"
#include "capability/capability.h"
#include "mcpserver/internal.h"
#include "render/errors.h"

namespace tav::mcpserver {

namespace {

const std::map<std::string, std::string, std::less<>>& sharedDescriptions() {
  // Fallback descriptions for common argument names, used only when a tool's spec leaves its
  // description empty; the spec's own text wins.
  static const auto& d = *new std::map<std::string, std::string, std::less<>>{
      {"owner",
       "Tavrin Cloud only: the owner (user or organisation) of the repository, as list_repos returns it; omit it for "
       "the owner of the tav profile. Refused on Tavrin OS and on a Cloud custom domain"},
      {"repo", "the repository name, as list_repos returns it"},
      {"format", "the repository format (" + api::RepoTypeNames(", ", " or ") +
                     "); omit it to read it from the repository, which costs one request"},
      {"coordinates", "the package in the natural coordinates of the format (see the tool description)"},
      {"limit", base::Sprintf("the most rows to return, 1 to %d; default %d", kMaxLimit, kDefaultLimit)},
  };
  return d;
}

}  // namespace

// --- Deps ----------------------------------------------------------------------

base::Result<std::shared_ptr<api::Backend>> Deps::backend(const base::Context& ctx, const std::string& owner) const {
  // Deps without a Backend factory returns an error instead of calling an empty function.
  if (!Backend) return base::Errorf("internal error: this server has no backend");
  return Backend(ctx, owner);
}

std::string Deps::redact(std::string_view text) const {
  // The process redactor runs first and the created secrets second, so a secret shorter than that
  // redactor's minimum is still blanked.
  std::string out = Redact ? Redact(text) : std::string(text);
  if (created) out = created->redact(std::move(out));
  return out;
}

base::Time Deps::now() const { return Now ? Now() : base::Time::Now(); }

// --- secrets created by tools ----------------------------------------------------

void secretSet::add(std::string text) {
  // Empty texts are never stored.
  if (text.empty()) return;
  // The mutex guards texts_ so that add, redact, size and redactFirst can be called at the same
  // time on one set shared through Deps.
  std::lock_guard lock(mu_);
  texts_.push_back(std::move(text));
}

std::string secretSet::redact(std::string text) const {
  std::lock_guard lock(mu_);
  for (const std::string& s : texts_) text = base::ReplaceAll(text, s, "[REDACTED]");
  return text;
}

std::size_t secretSet::size() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

std::string secretSet::redactFirst(std::string text, std::size_t n) const {
  std::lock_guard lock(mu_);
  // Blanks only the first n secrets, in the order they were added; an n past the end stops at the
  // last secret.
  for (std::size_t i = 0; i < n && i < texts_.size(); ++i) text = base::ReplaceAll(text, texts_[i], "[REDACTED]");
  return text;
}

// --- error results --------------------------------------------------------------

toolError newToolError(const base::Error& err, const std::function<std::string(std::string_view)>& redact,
                       const base::Time& now) {
  // The hint is added before filtering, so the hint's text is redacted and stripped as well.
  base::Error hinted = errs::WithCredentialHint(err, now);
  errs::RedactFunc filter = [&redact](const std::string& text) {
    // Redaction comes before control characters are stripped; with a null redact the text is only
    // stripped, and a line feed, for example, becomes a blank.
    return base::StripControl(redact ? redact(text) : text);
  };
  render::ErrorBody body = render::NewErrorBody(hinted, filter);
  // {"error": {...}} on one line, by the program's one JSON writer.
  std::string text = render::ErrorEnvelope{body}.JSON();
  return {text, hinted};
}

// --- shared rules -------------------------------------------------------------

base::Error requireConfirm(const std::string& confirm, const std::string& target, const std::string& argument) {
  // The target is checked first, so a blank target is reported against the argument itself, not
  // against confirm.
  if (base::TrimSpace(target).empty()) return errs::Usagef("invalid argument %s: it is empty", argument);
  // The comparison is byte-exact: "libs " or "LIBS" does not confirm "libs".
  if (confirm != target) {
    return errs::Usagef("invalid argument confirm: it must repeat the %s exactly (%q); nothing was sent", argument,
                        target);
  }
  return {};
}

base::Result<int64_t> limitOf(const json& args) {
  auto it = args.find("limit");
  // An absent or null limit gives the default.
  if (it == args.end() || it->is_null()) return kDefaultLimit;
  int64_t n = 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    // Values above INT64_MAX are clamped, so 18446744073709551615 is refused with
    // 9223372036854775807 in the message.
    n = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    n = it->get<int64_t>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    // Clamping before the cast keeps huge doubles in range; other values truncate toward zero, so
    // 2.7 becomes 2.
    n = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
  }
  // 0, and any non-number (which leaves n at 0), gives the default instead of an error.
  if (n == 0) return kDefaultLimit;
  if (n < 1 || n > kMaxLimit) return errs::Usagef("limit must be between 1 and %d, got %d", kMaxLimit, n);
  return n;
}

// Asks for one row more than the limit so the collector can tell that more rows exist: a limit of
// 50 asks for 51.
paging::Params pagingFor(int64_t n) { return paging::FullPages(n + 1); }

json listJSON(json items, bool truncated) {
  // A non-array becomes an empty list; count is read before items is moved out.
  if (!items.is_array()) items = json::array();
  json out = json::object();
  std::size_t count = items.size();
  out["items"] = std::move(items);
  out["count"] = count;
  out["truncated"] = truncated;
  return out;
}

json listSchema(json row) {
  return json{
      {"type", "object"},
      {"properties",
       {{"items", {{"type", "array"}, {"items", std::move(row)}, {"description", "the rows, at most limit of them"}}},
        {"count", {{"type", "integer"}, {"description", "the number of rows in items"}}},
        {"truncated",
         {{"type", "boolean"},
          {"description", "true when the server has more rows than limit; narrow the request or raise limit"}}}}},
      {"required", {"items", "count", "truncated"}}};
}

base::Result<api::RepoType> formatOf(const base::Context& ctx, api::Backend& backend, const std::string& repo,
                                     const std::string& format) {
  // An explicit format costs no request; otherwise one GetRepo call reads the format from the
  // repository.
  if (!format.empty()) return api::ParseRepoType(format);
  auto detail = backend.GetRepo(ctx, repo);
  if (!detail.ok()) return detail.error();
  auto type = api::ParseRepoType(detail->Type);
  if (!type.ok())
    return base::Errorf("the repository %q has an unknown format %q: %w", repo, detail->Type, type.error());
  return type;
}

std::string strArg(const json& args, std::string_view name) {
  auto it = args.find(name);
  // An absent or non-string argument reads as an empty text.
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// --- registration --------------------------------------------------------------

Tool addTool(Tool tool, const Deps& deps) {
  json props = json::object();
  json required = json::array();
  for (ArgSpec& a : tool.args) {
    if (a.description.empty()) {
      if (auto it = sharedDescriptions().find(a.name); it != sharedDescriptions().end()) a.description = it->second;
    }
    json p = json::object();
    p["type"] = a.type;
    if (a.type == "array") p["items"] = json{{"type", "string"}};  // every list argument is a list of texts
    if (!a.description.empty()) p["description"] = a.description;
    props[a.name] = std::move(p);
    if (a.required) required.push_back(a.name);
  }
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // required is left out when no argument is required; additionalProperties false makes the schema
  // refuse names it does not list.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  tool.inputSchema = std::move(schema);
  // Throws here when a string argument has no rule, so such a tool cannot be registered.
  tool.stringArgs = stringArgsOf(tool.name, tool.args);
  // The lambdas hold copies of deps; created is a shared_ptr, so secrets added after registration
  // still reach these copies.
  tool.redact = [deps](std::string_view text) { return deps.redact(text); };
  tool.now = [deps] { return deps.now(); };
  return tool;
}

// --- write tools and the catalogue ------------------------------------------------

bool isHighImpact(std::string_view name) {
  // Reads the whole catalogue on each call; a tool without a catalogue row is not high impact.
  std::vector<capability::Capability> rows = capability::All();
  const capability::Capability* row = capability::FindTool(rows, name);
  return row && row->Tier == "X";
}

}  // namespace tav::mcpserver
