/*
 * Pins the registry's acceptance rules, the setup table rows and the trait helpers. The stub
 * formats are built from a Spec. Plain is a bare Format whose traits come from that Spec.
 * SetupOnly adds Setuper, WithSetup adds ModeSetuper with the Spec's modes, and Pushing adds
 * Pusher on top of SetupOnly. Together they let a case pair any traits with any capabilities. The
 * refusal test expects one exact message per case.
 */
#include "format/registry.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "format/format.h"
#include "format/transfer.h"

namespace tav::format {
namespace {

// The defaults make a valid Plain named "demo" with no targets and no push kind; each case sets
// only the fields its check reads.
struct Spec {
  std::string name = "demo";
  std::vector<SetupTarget> targets;
  PushKind push = PushKind::kNone;
  std::optional<SetupModes> modes;  // set: a ModeSetuper
};

class Plain : public Format {
 public:
  explicit Plain(Spec s) : s_(std::move(s)) {}
  std::string Name() const override { return s_.name; }
  ::tav::format::Traits Traits() const override {
    ::tav::format::Traits t;
    t.SetupTargets = s_.targets;
    t.PushKind = s_.push;
    return t;
  }

 protected:
  Spec s_;
};

// The cases using this stub get past the Setuper checks and reach the mode check. With no modes in
// its Spec it offers an empty SetupModes, which the registry refuses.
class WithSetup : public Plain, public ModeSetuper {
 public:
  using Plain::Plain;
  base::Result<SetupPlan> PlanSetup(const base::Context&, const SetupRequest&) const override { return SetupPlan{}; }
  ::tav::format::SetupModes SetupModes() const override { return s_.modes.value_or(::tav::format::SetupModes{}); }
};

// A setuper without modes.
class SetupOnly : public Plain, public Setuper {
 public:
  using Plain::Plain;
  base::Result<SetupPlan> PlanSetup(const base::Context&, const SetupRequest&) const override { return SetupPlan{}; }
};

// Derives from SetupOnly, so a pushing stub is also a Setuper and needs setup targets to be
// accepted.
class Pushing : public SetupOnly, public Pusher {
 public:
  using SetupOnly::SetupOnly;
  base::Result<PushResult> Push(const base::Context&, const PushRequest&) const override { return PushResult{}; }
};

// A valid one-row target list, so a case that uses it fails only at the check the case is about.
const std::vector<SetupTarget> kUserNpmrc = {{"user", ".npmrc"}};

TEST(NewRegistry, RefusesContradictions) {
  struct Case {
    std::string what;
    std::vector<std::shared_ptr<Format>> formats;
    std::string want;
  };
  auto setup = [](Spec s) { return std::make_shared<SetupOnly>(std::move(s)); };
  // Builds an otherwise valid npm setuper whose single user target names the given file, to feed
  // the path cases.
  auto file = [&](const std::string& f) { return setup({.name = "npm", .targets = {{"user", f}}}); };
  const std::string bad_file =
      "format \"npm\": default file %q of scope \"user\" must be a clean relative slash "
      "separated path";
  // Each case is valid except for one contradiction. NewRegistry adds the "format %q: " prefix to
  // checkFormat's errors, but not to the nil, name or duplicate errors. The mode default "OCI" is
  // refused because the comparison is case sensitive.
  std::vector<Case> cases = {
      {"nil", {nullptr}, "registering a nil format"},
      {"twice",
       {setup({.name = "npm", .targets = kUserNpmrc}), setup({.name = "npm", .targets = kUserNpmrc})},
       "format \"npm\" is registered twice"},
      {"upper",
       {setup({.name = "Npm", .targets = kUserNpmrc})},
       "format name \"Npm\" must be lower case letters, digits and hyphens, starting with a letter"},
      {"digit first",
       {setup({.name = "1npm", .targets = kUserNpmrc})},
       "format name \"1npm\" must be lower case letters, digits and hyphens, starting with a letter"},
      {"underscore",
       {setup({.name = "np_m", .targets = kUserNpmrc})},
       "format name \"np_m\" must be lower case letters, digits and hyphens, starting with a letter"},
      {"empty name",
       {setup({.name = "", .targets = kUserNpmrc})},
       "format name \"\" must be lower case letters, digits and hyphens, starting with a letter"},
      {"setuper without scope",
       {setup({.name = "npm"})},
       "format \"npm\": implements Setuper but declares no setup scope; add its row to the table in table"},
      {"targets without setuper",
       {std::make_shared<Plain>(Spec{.name = "npm", .targets = kUserNpmrc})},
       "format \"npm\": declares setup targets but does not implement Setuper"},
      {"unknown scope",
       {setup({.name = "npm", .targets = {{"global", ".npmrc"}}})},
       "format \"npm\": setup target has the unknown scope \"global\""},
      {"scope twice",
       {setup({.name = "npm", .targets = {{"user", ".npmrc"}, {"user", "other"}}})},
       "format \"npm\": scope \"user\" is declared twice"},
      {"mode default not offered",
       {std::make_shared<WithSetup>(
           Spec{.name = "helm", .targets = kUserNpmrc, .modes = SetupModes{{"classic", "oci"}, "OCI"}})},
       "format \"helm\": SetupModes needs at least one mode and a default that is one of them"},
      {"no modes",
       {std::make_shared<WithSetup>(Spec{.name = "helm", .targets = kUserNpmrc, .modes = SetupModes{}})},
       "format \"helm\": SetupModes needs at least one mode and a default that is one of them"},
      {"push kind without pusher",
       {setup({.name = "npm", .targets = kUserNpmrc, .push = PushKind::kFile})},
       "format \"npm\": has PushKind file but does not implement Pusher"},
      {"pusher without kind",
       {std::make_shared<Pushing>(Spec{.name = "npm", .targets = kUserNpmrc})},
       "format \"npm\": implements Pusher but PushKind is none"},
  };
  // "" and "/etc/x" fail the first test of cleanRelative, ".." and "../x" fail the climbing test,
  // and "./npmrc", "a//b", "a/" and "a/../b" fail the clean-form comparison.
  for (std::string f : {"./npmrc", "a//b", "a/", "/etc/x", "..", "../x", "", "a/../b"}) {
    cases.push_back({"file " + f, {file(f)}, base::Sprintf(bad_file, f)});
  }
  for (const auto& c : cases) {
    auto reg = NewRegistry(c.formats);
    ASSERT_FALSE(reg.ok()) << c.what;
    EXPECT_EQ(reg.error().Message(), c.want) << c.what;
  }
}

// The formats are given in the order np-m2, cargo, docker, helm. "a..b/c" is accepted because it
// is neither ".." nor starts with "../". A Plain with no targets and no push kind is valid.
TEST(NewRegistry, AcceptsAndSortsByName) {
  auto reg = NewRegistry({
      std::make_shared<SetupOnly>(Spec{.name = "np-m2", .targets = {{"user", ".npmrc"}, {"project", "a..b/c"}}}),
      std::make_shared<Pushing>(
          Spec{.name = "cargo", .targets = {{"user", ".cargo/config.toml"}}, .push = PushKind::kFile}),
      std::make_shared<Plain>(Spec{.name = "docker"}),
      std::make_shared<WithSetup>(
          Spec{.name = "helm", .targets = kUserNpmrc, .modes = SetupModes{{"classic", "oci"}, "oci"}}),
  });
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"cargo", "docker", "helm", "np-m2"}));
  ASSERT_EQ(reg->All().size(), 4u);
  // The last element is np-m2, so All follows the sorted names rather than the input order.
  EXPECT_EQ(reg->All()[3]->Name(), "np-m2");
  EXPECT_EQ(reg->Get("docker")->Name(), "docker");
  // Lookup is exact: "npm" does not find "np-m2".
  EXPECT_EQ(reg->Get("npm"), nullptr);

  auto empty = NewRegistry({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Names().empty());
}

TEST(TargetsOf, GivesACopyOfTheRow) {
  auto nuget = TargetsOf("nuget");
  EXPECT_EQ(nuget, (std::vector<SetupTarget>{{"user", ".nuget/NuGet/NuGet.Config"}, {"project", "nuget.config"}}));
  // Clearing the returned vector leaves the table's row intact, because TargetsOf returns a copy.
  nuget.clear();
  EXPECT_EQ(TargetsOf("nuget").size(), 2u);
  EXPECT_EQ(TargetsOf("go"), (std::vector<SetupTarget>{{"user", ".netrc"}}));
}

TEST(TargetsOfDeathTest, UnknownFormatStopsTheProgram) {
  // The text is matched against what the aborting child writes to stderr.
  EXPECT_DEATH(TargetsOf("rpm"), "format \"rpm\" has no row in the setup table");
}

TEST(Traits, EnumsAndScopes) {
  // Values outside the named enumerators print with their number, as "envref(7)" and
  // "pushkind(6)", and give an empty reference.
  EXPECT_EQ(String(EnvRefStyle(7)), "envref(7)");
  EXPECT_EQ(Ref(EnvRefStyle(7), "X"), "");
  EXPECT_TRUE(Supported(EnvRefStyle(7)));
  EXPECT_FALSE(Supported(EnvRefStyle::kNone));
  EXPECT_EQ(Ref(EnvRefStyle::kNone, "X"), "");
  const std::pair<EnvRefStyle, std::string> refs[] = {{EnvRefStyle::kDollarBrace, "${TAVRIN_TOKEN}"},
                                                      {EnvRefStyle::kEnvDot, "${env.TAVRIN_TOKEN}"},
                                                      {EnvRefStyle::kPercent, "%TAVRIN_TOKEN%"},
                                                      {EnvRefStyle::kDollar, "$TAVRIN_TOKEN"}};
  for (const auto& [style, want] : refs) EXPECT_EQ(Ref(style, "TAVRIN_TOKEN"), want);
  EXPECT_EQ(String(PushKind(6)), "pushkind(6)");
  EXPECT_EQ(String(PushKind::kMultiFile), "multi-file");

  // Scope parsing is case sensitive and refuses the empty string.
  for (std::string bad : {"User", "", "global"}) {
    auto s = ParseScope(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), base::Sprintf("unknown --scope %q; use user or project", bad));
  }
  EXPECT_EQ(*ParseScope("project"), "project");

  ::tav::format::Traits t;
  t.SetupTargets = {{"user", ".npmrc"}, {"project", "p/.npmrc"}};
  EXPECT_EQ(t.Target("project")->File, "p/.npmrc");
  EXPECT_FALSE(t.Target("global").has_value());
  EXPECT_EQ(ScopeList({"user", "project"}), "user, project");
  EXPECT_EQ(ScopeList({}), "");
}

}  // namespace
}  // namespace tav::format
