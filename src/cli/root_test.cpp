#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cmdutil/factory.h"
#include "iostreams/iostreams.h"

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

TEST(RootHelpOnly, OnlyTheRootsOwnHelp) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"help"}, true},
      {{"help", "repo"}, false},
      {{"--help", "repo"}, false},
      {{"repo", "--help"}, false},
      {{"--debug", "--help"}, false},
      {{"--help=false"}, false},
      {{"helps"}, false},
      {{"__complete", ""}, false},
      {{"version"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rootHelpOnly(c.args), c.want) << testing::PrintToString(c.args);
  }
}

// The outline stands in for the whole tree in the root's help: the same
// commands with the same summaries, and the same text for every form that
// prints it.
TEST(RootHelpOnly, TheOutlinePrintsTheWholeTreesHelp) {
  auto full = newRootCmd(cmdutil::NewFactory());
  auto outline = newRootOutline(cmdutil::NewFactory());
  const std::vector<command::Command*> want = full->Commands();
  const std::vector<command::Command*> got = outline->Commands();
  ASSERT_EQ(Names(got), Names(want));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]->Name());
    EXPECT_EQ(got[i]->Short, want[i]->Short);
    EXPECT_EQ(got[i]->Hidden, want[i]->Hidden);
    EXPECT_TRUE(want[i]->Runnable() || want[i]->HasSubCommands());
  }
  const std::string help = full->HelpString();
  EXPECT_EQ(outline->HelpString(), help);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto f = cmdutil::NewFactory();
    auto set = iostreams::IOStreams::Test();
    f->IOStreams = [ios = set.ios] { return ios; };
    ASSERT_FALSE(execute(base::Context(), f, args));
    EXPECT_EQ(set.out->str(), help);
    EXPECT_EQ(set.err->str(), "");
  }
}

}  // namespace
}  // namespace tav::cli
