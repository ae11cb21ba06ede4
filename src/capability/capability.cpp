/*
 * Reads the compiled-in capability document, a JSON object whose "capabilities" list holds one
 * object per row, into Capability values and checks them. Parse decodes with json::Parse, then
 * fills each row through readRow, readText and readSurface, all of which look members up with
 * member. The first malformed member ends the decode with its error. Check then applies the
 * consistency rules across all rows, and All runs both on kDocument on every call.
 */
#include "capability/capability.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/format.h"
#include "base/strings.h"
#include "json/read.h"

namespace tav::capability {

// document.json, compiled in by embed.cmake.
extern const std::string_view kDocument;

namespace {

using json::Kind;
using json::Value;

// The member named key: an exact name wins, else the first name in byte
// order that matches without regard to case; of a repeated name, its last
// value. nullopt when absent or when obj is not an object.
std::optional<Value> member(const Value& obj, std::string_view key) {
  if (obj.kind() != Kind::kObject) return std::nullopt;
  std::optional<Value> exact;
  std::optional<Value> folded;
  std::string folded_name;
  for (const json::Member& m : obj.Members()) {
    // A later exact match overwrites an earlier one, so a repeated name gives its last value.
    if (m.Name == key) {
      exact = m.Value;
    } else if (!exact && base::EqualFold(m.Name, key) && (!folded || m.Name <= folded_name)) {
      folded = m.Value;
      folded_name = m.Name;
    }
  }
  return exact ? exact : folded;
}

base::Error readText(const Value& obj, std::string_view key, std::string& out) {
  auto v = member(obj, key);
  // An absent or null member leaves out as it was, so the default stays.
  if (!v || v->IsNull()) return {};
  auto text = v->String();
  if (!text) return base::Errorf("the member %q is not a text", key);
  out = std::move(*text);
  return {};
}

base::Error readSurface(const Value& obj, std::string_view key, Surface& out) {
  auto v = member(obj, key);
  if (!v || v->IsNull()) return {};
  if (v->kind() != Kind::kObject) return base::Errorf("the member %q is not an object", key);
  if (base::Error err = readText(*v, "state", out.State)) return err;
  if (base::Error err = readText(*v, "command", out.Command)) return err;
  if (base::Error err = readText(*v, "tool", out.Tool)) return err;
  if (auto h = member(*v, "highImpact"); h && !h->IsNull()) {
    auto b = h->Bool();
    if (!b) return base::Errorf("the member %q is not a boolean", "highImpact");
    out.HighImpact = *b;
  }
  return {};
}

base::Error readRow(const Value& obj, Capability& row) {
  if (obj.kind() != Kind::kObject) return base::Errorf("a capability is not an object");
  if (base::Error err = readText(obj, "id", row.ID)) return err;
  if (base::Error err = readText(obj, "title", row.Title)) return err;
  if (base::Error err = readText(obj, "tier", row.Tier)) return err;
  if (base::Error err = readText(obj, "scope", row.Scope)) return err;
  if (auto routes = member(obj, "routes"); routes && !routes->IsNull()) {
    if (routes->kind() != Kind::kArray) return base::Errorf("the member %q is not a list", "routes");
    for (const Value& r : routes->Elements()) {
      auto route = r.String();
      if (!route) return base::Errorf("a route is not a text");
      row.Routes.push_back(std::move(*route));
    }
  }
  if (base::Error err = readSurface(obj, "cli", row.CLI)) return err;
  if (base::Error err = readSurface(obj, "mcp", row.MCP)) return err;
  // Members are read in a fixed order, so the error reported is that of the first bad member in
  // that order.
  return readSurface(obj, "remote", row.Remote);
}

bool knownState(const std::string& s) { return s == "available" || s == "planned" || s == "never"; }

}  // namespace

base::Result<std::vector<Capability>> Parse(std::string_view document) {
  auto doc = json::Parse(document);
  if (!doc.ok()) return base::Errorf("invalid JSON: %s", doc.error().Message());
  if (doc->kind() != Kind::kObject) return base::Errorf("the catalog is not a JSON object");
  std::vector<Capability> rows;
  // A document with no "capabilities" list gives no rows, and Check accepts an empty list.
  if (auto caps = member(*doc, "capabilities"); caps && !caps->IsNull()) {
    if (caps->kind() != Kind::kArray) return base::Errorf("the member %q is not a list", "capabilities");
    for (const Value& c : caps->Elements()) {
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
  // Every id seen so far. A second row with the same id is reported, and that includes a second
  // empty id.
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
    // Only read-tier rows may name no route.
    if (c.Tier != "R" && c.Routes.empty()) add("a write capability names no route");
    const std::pair<const char*, const Surface*> surfaces[] = {{"cli", &c.CLI}, {"mcp", &c.MCP}, {"remote", &c.Remote}};
    for (const auto& [key, s] : surfaces) {
      if (!knownState(s->State)) add(base::Sprintf("%s: unknown state %q", key, s->State));
    }
    // Any state other than "never", planned included, must name a command or tool.
    if (c.CLI.State != "never" && c.CLI.Command.empty())
      add(base::Sprintf("cli is %s but names no command", c.CLI.State));
    if (c.MCP.State != "never" && c.MCP.Tool.empty()) add(base::Sprintf("mcp is %s but names no tool", c.MCP.State));
    if (!c.MCP.Tool.empty()) {
      // The row that names a tool second is blamed, and the map then points at that row. If rows
      // A, B and C all use tool t, the reports are "B: ... of A" and "C: ... of B".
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
  // Sorting makes the message independent of row order, and each line starts with its row's id.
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
    // The first matching row in order wins. Check reports any later row that repeats the tool.
    if (c.MCP.Tool == name) return &c;
  }
  return nullptr;
}

}  // namespace tav::capability
