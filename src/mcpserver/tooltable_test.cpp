/*
 * Checks the tool table against the tools the areas make with default Deps. Each made tool must be
 * made once and match exactly one row. Its read-only and destructive annotations, and whether it
 * requires a confirm argument, must agree with that row's class. The write tools must keep table
 * order, with plain writes first, carry a scope that WriteToolScope gives back, and be buildable
 * by their own factory.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "mcpserver/internal.h"

namespace tav::mcpserver {
namespace {

// Every tool an area makes has one row in the table, and its annotations
// and arguments agree with that row's class.
TEST(ToolTable, EveryMadeToolHasARowOfItsClass) {
  std::set<std::string> names;
  // A duplicate row name fails here; lookups by name use the first matching row, so a second row
  // would never be read.
  for (const tableRow& row : toolTable()) EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
  std::set<std::string> made;
  for (const Tool& t : madeTools(Deps{})) {
    EXPECT_TRUE(made.insert(t.name).second) << "made twice: " << t.name;
    auto row =
        std::find_if(toolTable().begin(), toolTable().end(), [&](const tableRow& r) { return r.name == t.name; });
    ASSERT_NE(row, toolTable().end()) << t.name << " is not in the tool table";
    // Only a required argument named confirm counts. An optional confirm neither satisfies a
    // destructive row nor breaks a plain-write row.
    bool hasConfirm =
        std::any_of(t.args.begin(), t.args.end(), [](const ArgSpec& a) { return a.name == "confirm" && a.required; });
    switch (row->cls) {
      case toolClass::kRead:
        EXPECT_TRUE(t.annotations.readOnly) << t.name;
        EXPECT_FALSE(t.annotations.destructive.has_value()) << t.name;
        EXPECT_TRUE(row->scope.empty()) << t.name;
        break;
      case toolClass::kWrite:
        EXPECT_FALSE(t.annotations.readOnly) << t.name;
        // Plain writes must say destructive=false explicitly; an unset value fails, while read
        // tools must leave it unset.
        EXPECT_EQ(t.annotations.destructive, std::optional<bool>(false)) << t.name;
        EXPECT_FALSE(hasConfirm) << t.name;
        break;
      case toolClass::kDestructive:
        EXPECT_FALSE(t.annotations.readOnly) << t.name;
        EXPECT_EQ(t.annotations.destructive, std::optional<bool>(true)) << t.name;
        EXPECT_TRUE(hasConfirm) << t.name << " must ask for confirm";
        break;
    }
  }
}

// The write tools come in table order: plain writes before destructive ones.
TEST(ToolTable, WriteToolsFollowTheTable) {
  std::vector<writeTool> writes = writeToolsFor();
  bool destructiveSeen = false;
  for (const writeTool& w : writes) {
    EXPECT_FALSE(w.scope.empty()) << w.name;
    EXPECT_EQ(WriteToolScope(w.name), w.scope);
    if (w.destructive) destructiveSeen = true;
    // Once a destructive tool is seen, any later plain write fails; the class sequence write,
    // destructive, write fails on the third tool.
    EXPECT_TRUE(w.destructive || !destructiveSeen) << w.name << " comes after a destructive tool";
    // The factory throws logic_error if no area makes the tool, so a row with a missing tool fails
    // here too.
    EXPECT_EQ(w.make(Deps{}).name, w.name);
  }
  EXPECT_EQ(WriteToolScope("list_repos"), "");
}

}  // namespace
}  // namespace tav::mcpserver
