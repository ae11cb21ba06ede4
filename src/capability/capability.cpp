#include "capability/capability.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace tav::capability {

extern const std::string_view kDocument;

namespace {

using json = nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The member named key, matched without regard to case; nullptr when absent.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!found && lower(it.key()) == lower(key)) found = &it.value();
  }
  return found;
}

base::Error readText(const json& obj, std::string_view key, std::string& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Errorf("the member %q is not a text", key);
  out = v->get<std::string>();
  return {};
}

base::Error readSurface(const json& obj, std::string_view key, Surface& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return base::Errorf("the member %q is not an object", key);
  if (base::Error err = readText(*v, "state", out.State)) return err;
  if (base::Error err = readText(*v, "command", out.Command)) return err;
  if (base::Error err = readText(*v, "tool", out.Tool)) return err;
  if (const json* h = member(*v, "highImpact"); h && !h->is_null()) {
    if (!h->is_boolean()) return base::Errorf("the member %q is not a boolean", "highImpact");
    out.HighImpact = h->get<bool>();
  }
  return {};
}

base::Error readRow(const json& obj, Capability& row) {
  if (!obj.is_object()) return base::Errorf("a capability is not an object");
  if (base::Error err = readText(obj, "id", row.ID)) return err;
  if (base::Error err = readText(obj, "title", row.Title)) return err;
  if (base::Error err = readText(obj, "tier", row.Tier)) return err;
  if (base::Error err = readText(obj, "scope", row.Scope)) return err;
  if (const json* routes = member(obj, "routes"); routes && !routes->is_null()) {
    if (!routes->is_array()) return base::Errorf("the member %q is not a list", "routes");
    for (const json& r : *routes) {
      if (!r.is_string()) return base::Errorf("a route is not a text");
      row.Routes.push_back(r.get<std::string>());
    }
  }
  if (base::Error err = readSurface(obj, "cli", row.CLI)) return err;
  if (base::Error err = readSurface(obj, "mcp", row.MCP)) return err;
  return readSurface(obj, "remote", row.Remote);
}

bool knownState(const std::string& s) { return s == "available" || s == "planned" || s == "never"; }

}  // namespace

base::Result<std::vector<Capability>> Parse(std::string_view document) {
  json doc;
  try {
    doc = json::parse(document);
  } catch (const json::exception& e) {
    return base::Errorf("invalid JSON: %s", e.what());
  }
  if (!doc.is_object()) return base::Errorf("the catalog is not a JSON object");
  std::vector<Capability> rows;
  if (const json* caps = member(doc, "capabilities"); caps && !caps->is_null()) {
    if (!caps->is_array()) return base::Errorf("the member %q is not a list", "capabilities");
    for (const json& c : *caps) {
      Capability row;
      if (base::Error err = readRow(c, row)) return err;
      rows.push_back(std::move(row));
    }
  }
  if (base::Error err = Check(rows)) return err;
  return rows;
}

base::Error Check(const std::vector<Capability>& rows) {
  std::vector<std::string> msgs;
  std::map<std::string, bool> ids;
  std::map<std::string, std::string> tools;  // tool -> id of the row that last named it
  for (const Capability& c : rows) {
    auto add = [&](const std::string& text) { msgs.push_back(c.ID + ": " + text); };
    if (c.ID.empty() || c.Title.empty()) add("no id or title");
    if (ids.count(c.ID)) add("duplicate id");
    ids[c.ID] = true;
    if (c.Tier != "R" && c.Tier != "W" && c.Tier != "D" && c.Tier != "X") add(base::Sprintf("unknown tier %q", c.Tier));
    if (!c.Scope.empty() && c.Scope != "repo:read" && c.Scope != "repo:write" && c.Scope != "repo:manage") {
      add(base::Sprintf("unknown scope %q", c.Scope));
    }
    if (c.Tier != "R" && c.Routes.empty()) add("a write capability names no route");
    const std::pair<const char*, const Surface*> surfaces[] = {{"cli", &c.CLI}, {"mcp", &c.MCP}, {"remote", &c.Remote}};
    for (const auto& [key, s] : surfaces) {
      if (!knownState(s->State)) add(base::Sprintf("%s: unknown state %q", key, s->State));
    }
    if (c.CLI.State != "never" && c.CLI.Command.empty())
      add(base::Sprintf("cli is %s but names no command", c.CLI.State));
    if (c.MCP.State != "never" && c.MCP.Tool.empty()) add(base::Sprintf("mcp is %s but names no tool", c.MCP.State));
    if (!c.MCP.Tool.empty()) {
      if (auto it = tools.find(c.MCP.Tool); it != tools.end()) {
        add(base::Sprintf("tool %s is also the tool of %s", c.MCP.Tool, it->second));
      }
      tools[c.MCP.Tool] = c.ID;
    }
    if (c.Remote.State == "available" && c.MCP.State != "available") {
      add("the remote server offers it but tav mcp does not");
    }
  }
  if (msgs.empty()) return {};
  std::sort(msgs.begin(), msgs.end());
  std::string joined;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i) joined += "\n  ";
    joined += msgs[i];
  }
  return base::Errorf("the catalog is broken:\n  %s", joined);
}

std::vector<Capability> All() {
  auto rows = Parse(kDocument);
  if (!rows.ok()) throw std::logic_error("capability: " + rows.error().Message());
  return std::move(*rows);
}

const Capability* FindTool(const std::vector<Capability>& rows, std::string_view name) {
  for (const Capability& c : rows) {
    if (c.MCP.Tool == name) return &c;
  }
  return nullptr;
}

}  // namespace tav::capability
