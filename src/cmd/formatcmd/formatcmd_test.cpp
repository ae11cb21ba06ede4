/*
 * Tests the format groups built by Commands. A local format with setup modes checks the --mode
 * flag and its help text, and the registry from formats::Default() checks that bad setup flags
 * give the exact usage errors before a profile is needed. Other tests check that the help shows
 * scopes, the token reference and notes, and that Extras makers join only the group of their own
 * format name. The run helper builds a fresh factory under a bare "tav" root, sends stdout and
 * stderr to one buffer and returns the error of executing the given arguments.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "cmd/formatcmd/formatcmd.h"
#include "cmdutil/factory.h"
#include "errs/errs.h"
#include "format/formats/formats.h"

namespace tav::formatcmd {
namespace {

// A format with modes, like the chart format.
class Moded : public format::Format, public format::ModeSetuper {
 public:
  // The run helper addresses this format's group by this name, as in `helm setup`.
  std::string Name() const override { return "helm"; }
  // An environment reference style and a single setup target let runSetup pass the scope and token
  // checks that come before the mode check, so the bad --mode case can be reached.
  format::Traits Traits() const override {
    format::Traits t;
    t.EnvRef = format::EnvRefStyle::kDollarBrace;
    t.SetupTargets = format::TargetsOf("helm");
    return t;
  }
  base::Result<format::SetupPlan> PlanSetup(const base::Context&, const format::SetupRequest&) const override {
    return format::SetupPlan{.Manual = {"step"}};
  }
  // Names are classic and oci, default classic; since runSetup compares with std::find, "OCI" does
  // not match and gives the usage error.
  format::SetupModes SetupModes() const override { return {{"classic", "oci"}, "classic"}; }
};

// The group commands of reg under a bare root; the error of running args.
base::Error run(const format::Registry& reg, std::vector<std::string> args, std::string* help = nullptr) {
  // A fresh factory per call keeps flag values and output from leaking between cases.
  auto f = cmdutil::NewFactory();
  auto root = std::make_unique<command::Command>();
  root->Use = "tav";
  auto out = std::make_shared<base::StringWriter>();
  // Both streams share one buffer, so help text captured through the help pointer includes
  // whatever went to stderr.
  root->SetOut(out);
  root->SetErr(out);
  for (auto& g : Commands(f, reg, {})) root->AddCommand(std::move(g));
  base::Error err = root->Execute(base::Context(), args);
  if (help != nullptr) *help = out->str();
  return err;
}

// Each case must fail with exactly the given message and a UsageError kind; the errors cover mode,
// scope parsing, an unsupported scope, a client without an environment reference, an owner/name
// repo, --print with --dry-run, and a stray argument.
TEST(SetupCommand, ChecksTheFlagsBeforeAnythingElse) {
  auto moded = format::NewRegistry({std::make_shared<Moded>()});
  ASSERT_TRUE(moded.ok());
  const auto& formats = formats::Default();
  ASSERT_TRUE(formats.ok()) << formats.error().Message();
  struct Case {
    const format::Registry* reg;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {&*moded, {"helm", "setup", "--mode", "OCI"}, "unknown --mode \"OCI\"; use classic or oci"},
      {&*formats, {"npm", "setup", "--scope", "global"}, "unknown --scope \"global\"; use user or project"},
      {&*formats,
       {"pypi", "setup", "--scope", "project"},
       "pypi setup does not support --scope project; it supports: user (it does not fall back to another scope)"},
      {&*formats,
       {"cargo", "setup", "--repo", "r"},
       "the cargo client cannot read the token from an environment variable in .cargo/config.toml; pass "
       "--embed-token to write the token into the file in plain text, or configure the client by hand"},
      {&*formats,
       {"npm", "setup", "--repo", "me/r"},
       "--repo takes the repository name only (got \"me/r\"); on Tavrin Cloud the owner comes from the profile, set "
       "it with --owner"},
      {&*formats,
       {"npm", "setup", "--print", "--dry-run"},
       "--print and --dry-run both write nothing; pick one (--dry-run shows the diff, --print the whole file)"},
      {&*formats,
       {"npm", "setup", "extra"},
       "unknown command \"extra\" for \"tav npm setup\"; run 'tav npm setup --help' for the list of commands"},
  };
  // The joined arguments label any failing expectation, so a mismatch shows which case broke.
  for (const auto& c : cases) {
    base::Error err = run(*c.reg, c.args);
    EXPECT_EQ(err.Message(), c.want) << base::Join(c.args, " ");
    EXPECT_TRUE(base::IsKind<errs::UsageError>(err)) << base::Join(c.args, " ");
  }
}

// Help must include the scope table with files, the reference text or the --embed-token
// requirement, and the format's own setup note where it has one.
TEST(SetupCommand, HelpNamesScopesReferenceAndNote) {
  const auto& formats = formats::Default();
  ASSERT_TRUE(formats.ok());
  struct Case {
    std::string format;
    std::vector<std::string> has;
  };
  const Case cases[] = {
      {"npm", {"npm supports: user (.npmrc), project (.npmrc).", "tav writes a reference, ${TAVRIN_TOKEN}, so that"}},
      {"cargo", {"This client cannot read the token from the environment in its file, so setup\nneeds --embed-token."}},
      {"go", {"Go: tav runs \"go env -w GOPROXY=<repository URL>,off\" and prints the\nsteps"}},
  };
  for (const auto& c : cases) {
    std::string help;
    ASSERT_FALSE(run(*formats, {c.format, "setup", "--help"}, &help));
    for (const auto& text : c.has) EXPECT_NE(help.find(text), std::string::npos) << c.format << ": " << help;
  }
  // The mode format's help must show the usage string of --mode built from the names in
  // SetupModes.
  std::string helm_help;
  auto moded = format::NewRegistry({std::make_shared<Moded>()});
  ASSERT_FALSE(run(*moded, {"helm", "setup", "--help"}, &helm_help));
  EXPECT_NE(helm_help.find("How to set the client up: classic or oci"), std::string::npos) << helm_help;
}

// Extras under one format name are made once each and follow setup in insertion order; the maker
// for a name missing from the registry is never called, so made ends at 2.
TEST(FormatGroups, ExtraCommandsJoinOnlyTheirFormatsGroup) {
  const auto& formats = formats::Default();
  ASSERT_TRUE(formats.ok()) << formats.error().Message();
  int made = 0;
  auto extra = [&made](const std::string& use) {
    return [&made, use] {
      ++made;
      auto cmd = std::make_unique<command::Command>();
      cmd->Use = use;
      return cmd;
    };
  };
  Extras extras = {{"maven", extra("keystore")}, {"maven", extra("other")}, {"no-such-format", extra("lost")}};
  auto groups = Commands(cmdutil::NewFactory(), *formats, {}, extras);
  EXPECT_EQ(made, 2);
  std::map<std::string, std::vector<std::string>> subs;
  // Collects subcommand names per group to compare the order, with setup first.
  for (const auto& g : groups) {
    for (const auto* c : g->Commands()) subs[g->Name()].push_back(c->Name());
  }
  EXPECT_EQ(subs["maven"], (std::vector<std::string>{"setup", "keystore", "other"}));
  EXPECT_EQ(subs["npm"], (std::vector<std::string>{"setup"}));
}

}  // namespace
}  // namespace tav::formatcmd
