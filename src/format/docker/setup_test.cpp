/*
 * Checks Docker setup planning through fake system hooks: the credHelpers entry per registry host,
 * the note about an existing auths entry, the embedded login, refusals, and how DOCKER_CONFIG
 * chooses the file. Each test builds a Hooks value and hands its get() result to planSetup. It
 * then compares the plan's files, mutations, secrets and manual steps with exact expected values.
 */
#include "format/docker/setup.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "format/docker/docker.h"
#include "format/registry.h"

namespace tav::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fake system; the lambdas from get() capture this, so the Hooks must outlive every call made
// with them, as each test's local h does.
struct Hooks {
  bool helper = true;
  std::optional<std::string> config;  // config.json's text
  std::map<std::string, std::string> env;
  SetupHooks get() const {
    SetupHooks h;
    h.LookPath = [this](const std::string& name) -> base::Result<std::string> {
      // Only the helper's own name is found, and only while helper is true.
      if (helper && name == "docker-credential-tavrin") return "/opt/tav/" + name;
      return base::Error::New("executable file not found in $PATH");
    };
    // Any path returns config; nullopt stands for a missing file.
    h.ReadFile = [this](const std::string&) -> base::Result<std::optional<std::string>> { return config; };
    h.Getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // A fixed working directory lets relative DOCKER_CONFIG values be checked exactly.
    h.Getwd = []() -> base::Result<std::string> { return std::string("/work/project"); };
    return h;
  }
};

format::SetupRequest request(const std::string& registry) {
  format::SetupRequest req;
  req.Scope = format::kScopeUser;
  req.Root = "/home/alice";
  req.File = "/home/alice/.docker/config.json";
  req.RegistryURL = registry;
  req.TokenEnv = "TAVRIN_TOKEN";
  req.Token = "$TAVRIN_TOKEN";
  return req;
}

// The last manual step of the helper setup, naming the request's TokenEnv.
std::string helperStep(const std::string& host) {
  return "Docker runs docker-credential-tavrin on every request to " + host +
         "; keep it on PATH. It reads the token from TAVRIN_TOKEN or from a personal access token stored by 'tav auth "
         "login'; it rejects a stored login session, so create a token with 'tav token create' first.";
}

// The entry's key is the host with any port. The scheme and any path are dropped, and an IPv6
// literal keeps its brackets.
TEST(PlanSetupTest, HelperEntryPerRegistryHost) {
  struct Case {
    std::string registry, host;
  } cases[] = {
      {"https://registry.tavrin.example", "registry.tavrin.example"},
      {"https://registry.tavrin.example:8443", "registry.tavrin.example:8443"},
      {"https://tavrin.example/registry/v2", "tavrin.example"},
      {"http://[::1]:5000", "[::1]:5000"},
  };
  for (const auto& c : cases) {
    Hooks h;
    auto plan = planSetup(request(c.registry), h.get());
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    ASSERT_EQ(plan->Files.size(), 1u);
    const auto& change = plan->Files[0];
    EXPECT_EQ(change.Path, "/home/alice/.docker/config.json");
    EXPECT_EQ(change.Format, "json");
    ASSERT_EQ(change.Mutations.size(), 1u);
    EXPECT_EQ(change.Mutations[0], mergefile::Set({mergefile::Node("credHelpers"), mergefile::Node(c.host)}, "tavrin"));
    EXPECT_THAT(plan->Manual, ElementsAre(helperStep(c.host)));
    EXPECT_TRUE(plan->Secrets.empty());
    EXPECT_TRUE(plan->Commands.empty());
    // Validate with an empty token reports no error for this plan.
    EXPECT_FALSE(plan->Validate("").operator bool());
  }
}

// The note comes first and appears only when auths is an object holding the exact host. A URL-form
// key, another host, a credHelpers-only file, an auths array, invalid JSON and a missing file give
// only the helper step.
TEST(PlanSetupTest, AuthsNoteOnlyForTheExactHost) {
  const std::string note =
      "config.json already has an \"auths\" entry for registry.tavrin.example. Docker asks the helper first, so that "
      "entry is no longer used, but it still holds a credential on disk; remove it from "
      "/home/alice/.docker/config.json if you do not need it.";
  struct Case {
    std::optional<std::string> config;
    bool note;
  } cases[] = {
      {R"({"auths":{"registry.tavrin.example":{"auth":"eDp5"}}})", true},
      {R"({"auths":{"https://registry.tavrin.example":{"auth":"eDp5"}}})", false},
      {R"({"auths":{"other.example":{"auth":"eDp5"}}})", false},
      {R"({"credHelpers":{"registry.tavrin.example":"x"}})", false},
      {R"({"auths":["registry.tavrin.example"]})", false},
      {"not json", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Hooks h;
    h.config = c.config;
    auto plan = planSetup(request("https://registry.tavrin.example"), h.get());
    ASSERT_TRUE(plan.ok());
    if (c.note) {
      EXPECT_THAT(plan->Manual, ElementsAre(note, helperStep("registry.tavrin.example"))) << c.config.value_or("-");
    } else {
      EXPECT_THAT(plan->Manual, ElementsAre(helperStep("registry.tavrin.example"))) << c.config.value_or("-");
    }
  }
}

TEST(PlanSetupTest, EmbeddedLogin) {
  Hooks h;
  h.helper = false;  // not needed for an embedded login
  // The path "/x" and the port show that the auths key is host and port alone.
  auto req = request("https://registry.tavrin.example:8443/x");
  req.TokenEmbedded = true;
  req.Token = "tvu-embedded-token-1";
  req.Username = "alice";
  auto plan = planSetup(req, h.get());
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  const std::string value = "YWxpY2U6dHZ1LWVtYmVkZGVkLXRva2VuLTE=";  // base64("alice:tvu-embedded-token-1")
  ASSERT_EQ(plan->Files.size(), 1u);
  EXPECT_THAT(
      plan->Files[0].Mutations,
      ElementsAre(
          mergefile::Set(
              {mergefile::Node("auths"), mergefile::Node("registry.tavrin.example:8443"), mergefile::Node("auth")},
              value),
          mergefile::Remove({mergefile::Node("credHelpers"), mergefile::Node("registry.tavrin.example:8443")})));
  EXPECT_THAT(plan->Secrets, ElementsAre(value));
  EXPECT_THAT(
      plan->Manual,
      ElementsAre("Docker stores this login in plain text in config.json. To keep the token off the disk, run "
                  "'tav docker setup' again without --embed-token once docker-credential-tavrin is installed."));
  EXPECT_FALSE(plan->Validate(req.Token).operator bool());

  // Clearing only the account name turns the same request into an error.
  req.Username.clear();
  auto no_user = planSetup(req, h.get());
  ASSERT_FALSE(no_user.ok());
  EXPECT_EQ(no_user.error().Message(),
            "docker setup with --embed-token needs the account name of the token (internal error)");
}

TEST(PlanSetupTest, Refusals) {
  Hooks missing;
  missing.helper = false;
  auto plan = planSetup(request("https://registry.tavrin.example"), missing.get());
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(),
            "docker-credential-tavrin is not on PATH (or is not executable): Docker needs it to get the token without "
            "storing it. Install it (it is delivered with tav) in a directory on PATH, for example next to the tav "
            "binary, and run the command again; or use --embed-token to write the token into config.json in plain "
            "text");
  // Each URL lacks a usable host, and the message quotes it back as given, even when empty.
  for (const char* url : {"registry.tavrin.example", "", "https://", "::"}) {
    Hooks h;
    auto bad = planSetup(request(url), h.get());
    ASSERT_FALSE(bad.ok()) << url;
    EXPECT_EQ(bad.error().Message(),
              "the registry URL \"" + std::string(url) + "\" of the profile has no host; set it with --registry-url");
  }
}

// Unset and empty both keep the request's file; a trailing slash is cleaned away, and a relative
// value is joined to the fake working directory.
TEST(PlanSetupTest, DockerConfigChoosesTheFile) {
  struct Case {
    std::optional<std::string> docker_config;
    std::string file;
  } cases[] = {
      {std::nullopt, "/home/alice/.docker/config.json"},        {"", "/home/alice/.docker/config.json"},
      {"/etc/docker-alice", "/etc/docker-alice/config.json"},   {"/etc/docker-alice/", "/etc/docker-alice/config.json"},
      {"conf/docker", "/work/project/conf/docker/config.json"},
  };
  for (const auto& c : cases) {
    Hooks h;
    if (c.docker_config) h.env["DOCKER_CONFIG"] = *c.docker_config;
    auto plan = planSetup(request("https://registry.tavrin.example"), h.get());
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->Files[0].Path, c.file);
  }
}

// The format answers the setup capability and offers one target, .docker/config.json without a
// root. Its note spans seven lines with no trailing newline.
TEST(DockerTest, SetupCapabilitiesAndTargets) {
  auto d = std::make_shared<Format>();
  EXPECT_TRUE(format::Capability<format::Setuper>(std::static_pointer_cast<format::Format>(d)));
  auto targets = d->Traits().SetupTargets;
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].File, ".docker/config.json");
  std::string note = d->SetupNote();
  EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 6);
  EXPECT_NE(note.back(), '\n');
}

}  // namespace
}  // namespace tav::docker
