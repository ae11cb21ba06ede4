/*
 * Tests the capability catalogue from four sides: the compiled document's row counts, tier totals
 * and lookups by tool; that it matches the JSON file on disk byte for byte; that Check refuses
 * each kind of broken row and accepts what its rules allow; and that Parse matches member names
 * without regard to case. The row helper builds a row that passes Check. Each refusal case
 * therefore changes one field of it. The expected messages pin Check's format: a header line, then
 * one indented "id: message" line per fault, in sorted order.
 */
#include "capability/capability.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace tav::capability {

extern const std::string_view kDocument;

namespace {

// Builds a row that Check accepts on its own. Each surface fills the aggregate in order: state,
// command, tool, high-impact flag. Only the CLI names a command and only the MCP surface names a
// tool, the one passed in.
Capability row(std::string id, std::string tier, std::string scope, std::string tool) {
  Capability c;
  c.ID = std::move(id);
  c.Title = "A title";
  c.Tier = std::move(tier);
  c.Scope = std::move(scope);
  c.Routes = {"GET /api/repos"};
  c.CLI = {"available", "repo list", "", false};
  c.MCP = {"available", "", std::move(tool), false};
  c.Remote = {"available", "", "", false};
  return c;
}

TEST(Catalog, CompiledDocumentKeepsTheRules) {
  std::vector<Capability> rows = All();
  // These counts follow the compiled document, so adding, removing or retiering a row there means
  // changing them here.
  ASSERT_EQ(rows.size(), 58u);
  std::set<std::string> tools;
  std::map<std::string, int> tiers;
  for (const auto& c : rows) {
    tools.insert(c.MCP.Tool);
    tiers[c.Tier]++;
  }
  // One distinct tool per row: no two rows share an MCP tool name.
  EXPECT_EQ(tools.size(), 58u);
  EXPECT_EQ(tiers["R"], 21);
  EXPECT_EQ(tiers["W"], 7);
  EXPECT_EQ(tiers["D"] + tiers["X"], 30);
  EXPECT_EQ(tiers["X"], 15);
  const Capability* scan = FindTool(rows, "trigger_scan");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->Scope, "repo:write");
  // This dereferences without a null check; it relies on whoami being in the document.
  EXPECT_EQ(FindTool(rows, "whoami")->Scope, "");
  EXPECT_TRUE(FindTool(rows, "list_access_tokens")->Remote.HighImpact);
  EXPECT_EQ(FindTool(rows, "nope"), nullptr);
}

// The build embeds document.json byte for byte: nothing dropped at its end,
// no character taken for syntax on the way.
TEST(Catalog, CompiledDocumentIsTheJSONFile) {
  // Binary mode keeps line endings as they are, so the comparison is byte for byte.
  std::ifstream in(TAV_CAPABILITY_DOCUMENT, std::ios::binary);
  ASSERT_TRUE(in) << TAV_CAPABILITY_DOCUMENT;
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(kDocument, file);
}

// Each case breaks one row of an otherwise sound catalogue.
TEST(Catalog, CheckRefusesBrokenRows) {
  struct Case {
    const char* name;
    std::function<void(Capability&)> breakIt;
    std::string want;  // the message after "x.y: "
  };
  const std::vector<Case> cases = {
      {"no title", [](Capability& c) { c.Title.clear(); }, "no id or title"},
      {"tier", [](Capability& c) { c.Tier = "Q"; }, "unknown tier \"Q\""},
      {"scope", [](Capability& c) { c.Scope = "repo:admin"; }, "unknown scope \"repo:admin\""},
      {"write without route",
       [](Capability& c) {
         c.Tier = "W";
         c.Routes.clear();
       },
       "a write capability names no route"},
      {"capital state", [](Capability& c) { c.CLI.State = "Available"; }, "cli: unknown state \"Available\""},
      {"cli command", [](Capability& c) { c.CLI.Command.clear(); }, "cli is available but names no command"},
      {"mcp tool", [](Capability& c) { c.MCP.Tool.clear(); }, "mcp is available but names no tool"},
      {"remote only", [](Capability& c) { c.MCP.State = "planned"; },
       "the remote server offers it but tav mcp does not"},
  };
  for (const auto& tc : cases) {
    // Fresh rows for every case; the one to break is x.y, second in the list.
    std::vector<Capability> rows = {row("a.one", "R", "repo:read", "one"), row("x.y", "R", "", "two")};
    // The rows must pass first, so the error seen after the break comes from that break alone.
    ASSERT_FALSE(Check(rows)) << tc.name;
    tc.breakIt(rows[1]);
    base::Error err = Check(rows);
    ASSERT_TRUE(err) << tc.name;
    EXPECT_EQ(err.Message(), "the catalog is broken:\n  x.y: " + tc.want) << tc.name;
  }
}

TEST(Catalog, CheckAllowsWhatTheRulesAllow) {
  Capability read = row("a.read", "R", "", "read");
  read.Routes.clear();  // a read may name no route
  // This row keeps the GET route from row, so it does not show whether a W row on "never" surfaces
  // may name no route.
  Capability never = row("a.never", "W", "repo:manage", "");
  never.MCP.State = "never";
  never.Remote.State = "never";
  never.CLI = {"never", "", "", false};
  EXPECT_FALSE(Check({read, never}));
}

TEST(Catalog, DuplicatesAndSortedMessages) {
  // The first b.first holds "tool" first, so the clash is reported on a.second. The third row has
  // its own tool, so it adds only the duplicate id and its bad tier.
  std::vector<Capability> rows = {row("b.first", "R", "", "tool"), row("a.second", "R", "", "tool"),
                                  row("b.first", "Z", "", "other")};
  base::Error err = Check(rows);
  ASSERT_TRUE(err);
  // The rows come in as b.first then a.second, yet the lines come out sorted by their full text,
  // so a.second leads.
  EXPECT_EQ(err.Message(),
            "the catalog is broken:\n"
            "  a.second: tool tool is also the tool of b.first\n"
            "  b.first: duplicate id\n"
            "  b.first: unknown tier \"Z\"");
}

TEST(Catalog, ParseMatchesNamesWithoutCaseAndSkipsUnknownMembers) {
  // "Capabilities" and "ID" match without regard to case. "$comment", "tiers" and "extra" are
  // skipped. The mcp object holds both "Tool" and "tool".
  auto rows = Parse(R"({"$comment":"x","tiers":{},"Capabilities":[{"ID":"a.b","Title":"T","tier":"R","scope":"",
    "routes":[],"CLI":{"state":"never"},"mcp":{"state":"available","Tool":"u","tool":"t","extra":1},
    "remote":{"state":"never"}}]})");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, "a.b");
  EXPECT_EQ((*rows)[0].MCP.Tool, "t");  // the exact name wins
  // The top level must be an object, the capability id a string, and the text complete JSON.
  EXPECT_FALSE(Parse("[1]").ok());
  EXPECT_FALSE(Parse("{\"capabilities\":[{\"id\":3}]}").ok());
  EXPECT_FALSE(Parse("{").ok());
  EXPECT_EQ(Parse(R"({"capabilities":[{"cli":{"highImpact":"yes"}}]})").error().Message(),
            "the member \"highImpact\" is not a boolean");
  EXPECT_EQ(Parse(R"({"capabilities":[{"routes":[1]}]})").error().Message(), "a route is not a text");
  EXPECT_EQ(Parse(R"({"capabilities":{}})").error().Message(), "the member \"capabilities\" is not a list");
}

}  // namespace
}  // namespace tav::capability
