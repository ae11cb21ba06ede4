/*
 * Builds a description of every tool the server offers. It starts a server in Mode::kAllWrites and
 * speaks the protocol to it in memory: initialize first, then tools/list. Each listed tool is
 * turned into a ToolInfo and checked against the tool table and the capability catalog. Problems
 * in all tools are gathered into one error, so a single run reports every missing title, scope,
 * row or argument description. ToolInfoJSON writes one entry as a JSON line.
 */
#include <algorithm>

#include "capability/capability.h"
#include "mcpserver/internal.h"

namespace tav::mcpserver {

namespace {

base::Result<ToolInfo> toolInfo(const json& tool, const std::vector<capability::Capability>& rows) {
  ToolInfo info;
  info.Name = tool.value("name", "");
  info.Title = tool.value("title", "");
  info.Description = tool.value("description", "");
  auto ann = tool.find("annotations");
  if (ann == tool.end() || !ann->is_object()) return base::Errorf("tool %s has no annotations", info.Name);
  // A tool whose annotations lack readOnlyHint counts as a write tool.
  info.Write = !ann->value("readOnlyHint", false);
  info.Scope = WriteToolScope(info.Name);
  info.Destructive = ann->value("destructiveHint", false);
  // Every write tool must have a scope; a read tool may have none.
  if (info.Write && info.Scope.empty()) {
    return base::Errorf("write tool %s has no scope in the tool table (tooltable.cpp)", info.Name);
  }
  const capability::Capability* row = capability::FindTool(rows, info.Name);
  if (!row) return base::Errorf("tool %s has no row in the capability catalog", info.Name);
  info.Tier = row->Tier;
  if (info.Title.empty() || info.Description.empty()) {
    return base::Errorf("tool %s has no title or description", info.Name);
  }
  json schema = tool.value("inputSchema", json::object());
  json required = schema.value("required", json::array());
  json props = schema.value("properties", json::object());
  for (auto it = props.begin(); it != props.end(); ++it) {
    ArgInfo arg;
    arg.Name = it.key();
    arg.Description = it->value("description", "");
    if (arg.Description.empty()) return base::Errorf("argument %s of tool %s has no description", arg.Name, info.Name);
    // For a type list such as ["null","string"], the first non-null text is used, giving "string";
    // no type, or no text in the list, gives "any".
    json type = it->value("type", json());
    arg.Type = "any";
    if (type.is_string()) {
      arg.Type = type.get<std::string>();
    } else if (type.is_array()) {
      for (const json& t : type) {
        if (t.is_string() && t != "null") {
          arg.Type = t.get<std::string>();
          break;
        }
      }
    }
    // When the schema has no required list it defaults to an empty array, so every argument is
    // then optional.
    arg.Required = std::find(required.begin(), required.end(), json(arg.Name)) != required.end();
    info.Arguments.push_back(std::move(arg));
  }
  // Required arguments come first, each group sorted by name: b (required), a and c give b, a, c.
  std::sort(info.Arguments.begin(), info.Arguments.end(), [](const ArgInfo& a, const ArgInfo& b) {
    if (a.Required != b.Required) return a.Required;
    return a.Name < b.Name;
  });
  return info;
}

}  // namespace

base::Result<std::vector<ToolInfo>> Catalog(const base::Context& ctx) {
  Deps deps;
  auto server = New("catalog", Mode::kAllWrites, deps);
  // The server answers a client of its own over an in-memory exchange.
  auto init = server->HandleForTest(
      ctx, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
           R"("capabilities":{},"clientInfo":{"name":"catalog","version":"1"}}})");
  // Any answer count other than one is parsed as an empty text and therefore fails.
  auto initialized = json::Parse(init.size() == 1 ? init[0] : "");
  if (!initialized.ok() || initialized->contains("error")) {
    return base::Errorf("connecting to the catalog server failed");
  }
  auto answers = server->HandleForTest(ctx, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  if (answers.size() != 1) return base::Errorf("listing the tools failed");
  auto parsed = json::Parse(answers[0]);
  if (!parsed.ok()) return base::Errorf("listing the tools failed: %s", answers[0]);
  json list = std::move(*parsed);
  if (!list.contains("result")) return base::Errorf("listing the tools failed: %s", answers[0]);
  std::vector<capability::Capability> rows = capability::All();
  std::vector<ToolInfo> out;
  std::string failures;
  for (const json& tool : list["result"]["tools"]) {
    auto info = toolInfo(tool, rows);
    // A bad tool does not stop the loop; its message joins the others, one per line.
    if (!info.ok()) {
      if (!failures.empty()) failures += "\n";
      failures += info.error().Message();
      continue;
    }
    out.push_back(std::move(*info));
  }
  if (!failures.empty()) return base::Errorf("%s", failures);
  // Sorted by name, so the output does not depend on the order in which the server lists its
  // tools.
  std::sort(out.begin(), out.end(), [](const ToolInfo& a, const ToolInfo& b) { return a.Name < b.Name; });
  return out;
}

std::string ToolInfoJSON(const ToolInfo& info) {
  json j = json::object();
  j["name"] = info.Name;
  j["title"] = info.Title;
  j["description"] = info.Description;
  j["write"] = info.Write;
  j["destructive"] = info.Destructive;
  // A tool without a scope leaves the member out instead of writing an empty text.
  if (!info.Scope.empty()) j["scope"] = info.Scope;
  j["tier"] = info.Tier;
  json args = json::array();
  for (const ArgInfo& a : info.Arguments) {
    args.push_back(json{{"name", a.Name}, {"type", a.Type}, {"required", a.Required}, {"description", a.Description}});
  }
  j["arguments"] = std::move(args);
  return j.dump();
}

}  // namespace tav::mcpserver
