#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cmdutil/factory.h"

namespace tav::cli {
namespace {

TEST(SoleGroup, OnlyRunsInsideOneFixedGroup) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"version"}, "version"},
      {{"config", "get", "current_host"}, "config"},
      {{"repo", "list", "--output", "json"}, "repo"},
      {{"token"}, "token"},
      {{"__complete", "repo", ""}, "repo"},
      {{"__completeNoDesc", "token", "l"}, "token"},
      // The whole tree matters: root help, help of a group through the help
      // command, suggestions, completing the group names, flags first.
      {{}, ""},
      {{"--help"}, ""},
      {{"help", "repo"}, ""},
      {{"--debug", "version"}, ""},
      {{"versions"}, ""},
      {{"Version"}, ""},
      {{"__complete", "re"}, ""},
      {{"__complete", ""}, ""},
      {{"__complete", "--hostname", "h", "repo", ""}, ""},
      // The completion scripts walk the tree.
      {{"completion", "bash"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(soleGroup(c.args), c.want) << testing::PrintToString(c.args);
  }
}

std::vector<std::string> Names(const std::vector<command::Command*>& cmds) {
  std::vector<std::string> names;
  for (const auto* c : cmds) names.push_back(c->Name());
  return names;
}

// A root built with one group shows that group exactly as the whole tree
// does: same place in the lookup, same subcommands, same help text.
TEST(SoleGroup, AloneTheGroupIsTheSameAsInTheWholeTree) {
  auto full = newRootCmd(cmdutil::NewFactory());
  std::vector<std::string> alone;
  for (command::Command* group : full->Commands()) {
    const std::string name = group->Name();
    if (soleGroup({name}) != name) continue;
    alone.push_back(name);
    // No other command answers to the name, by name or alias.
    for (const command::Command* other : full->Commands()) {
      if (other == group) continue;
      EXPECT_NE(other->Name(), name);
      EXPECT_EQ(std::count(other->Aliases.begin(), other->Aliases.end(), name), 0) << other->Name();
    }
    auto sole = newRootCmd(cmdutil::NewFactory(), name);
    ASSERT_EQ(Names(sole->Commands()), std::vector<std::string>{name});
    command::Command* mine = sole->Commands()[0];
    EXPECT_EQ(Names(mine->Commands()), Names(group->Commands())) << name;
    EXPECT_EQ(mine->HelpString(), group->HelpString()) << name;
    for (size_t i = 0; i < group->Commands().size(); ++i) {
      EXPECT_EQ(mine->Commands()[i]->HelpString(), group->Commands()[i]->HelpString()) << name;
    }
  }
  // The groups of the commands run most often are among them.
  for (const std::string name : {"version", "config", "repo", "token"}) {
    EXPECT_NE(std::find(alone.begin(), alone.end(), name), alone.end()) << name;
  }
}

}  // namespace
}  // namespace tav::cli
