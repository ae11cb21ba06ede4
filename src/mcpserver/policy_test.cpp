// The retention, Docker cleanup and Maven signing tools on a backend that
// offers none of those capabilities, and the cadence table they share.
#include <gtest/gtest.h>

#include "mcpserver/testing_test.h"

namespace tav::mcpserver {
namespace {

// A backend with only the operations every backend has; each call counts.
class bareBackend : public api::Backend {
 public:
  // Incremented by every override, so the test can prove no operation was asked for.
  int calls = 0;

// Each operation that returns a result or error counts the call and fails with "not offered"; the
// three list operations below count and return an empty sequence instead.
#define BARE(...)                       \
  {                                     \
    ++calls;                            \
    return base::Errorf("not offered"); \
  }
  base::Result<api::AccessTokenCreated> CreateAccessToken(const base::Context&, const api::AccessTokenCreate&) override
      BARE();
  base::Result<api::Secret> CreateDeployToken(const base::Context&, const std::string&,
                                              const api::DeployTokenCreate&) override BARE();
  base::Result<api::RepoDetail> CreateRepo(const base::Context&, const api::RepoCreate&) override BARE();
  base::Error DeleteDeployToken(const base::Context&, const std::string&, const std::string&) override BARE();
  base::Error DeleteRepo(const base::Context&, const std::string&) override BARE();
  base::Result<api::RepoDetail> GetRepo(const base::Context&, const std::string&) override BARE();
  // Lists give an empty sequence rather than an error, but still count.
  base::Seq<api::AccessToken> ListAccessTokens(const base::Context&, const paging::Params&) override {
    ++calls;
    return {};
  }
  base::Seq<api::DeployToken> ListDeployTokens(const base::Context&, const std::string&,
                                               const paging::Params&) override {
    ++calls;
    return {};
  }
  base::Seq<api::Repo> ListRepos(const base::Context&, const api::RepoFilter&, const paging::Params&) override {
    ++calls;
    return {};
  }
  base::Result<api::Tokens> Login(const base::Context&, const std::string&, const secret::String&) override BARE();
  base::Error Logout(const base::Context&, const secret::String&) override BARE();
  base::Result<api::Tokens> Refresh(const base::Context&, const secret::String&) override BARE();
  base::Result<std::vector<api::StorageItem>> RepoContents(const base::Context&, const std::string&,
                                                           const std::string&) override BARE();
  base::Error RevokeAccessToken(const base::Context&, const std::string&) override BARE();
  base::Result<api::AccessTokenCreated> RotateAccessToken(const base::Context&, const std::string&) override BARE();
  base::Result<api::Secret> RotateDeployToken(const base::Context&, const std::string&, const std::string&) override
      BARE();
  base::Result<api::RepoDetail> UpdateRepo(const base::Context&, const std::string&, const api::RepoUpdate&) override
      BARE();
  base::Error UpdateRepoSettings(const base::Context&, const std::string&, const api::RepoSettingsUpdate&) override
      BARE();
  base::Result<std::vector<api::Usage>> Usage(const base::Context&) override BARE();
  base::Result<api::Identity> Whoami(const base::Context&, const api::CredentialKind&) override BARE();
#undef BARE
};

// Every retention, Docker cleanup and Maven signing tool must answer notSupported, naming the
// missing feature, without calling the backend at all.
TEST(PolicyTools, ABackendWithoutTheCapabilityIsNotSupportedBeforeAnyRequest) {
  auto backend = std::make_shared<bareBackend>();
  Deps deps;
  // Whatever the owner, the same counting backend is handed out.
  deps.Backend = [backend](const base::Context&, const std::string&) -> base::Result<std::shared_ptr<api::Backend>> {
    return std::static_pointer_cast<api::Backend>(backend);
  };
  // kAllWrites with writeToolsFor() registers the write tools directly, so the gate cannot hide
  // them and each case reaches its handler.
  auto s = newServer("1", Mode::kAllWrites, deps, writeToolsFor());
  // The initialize exchange must come before any tools/call.
  testing::answers(*s, testing::kInit);

  // A minimal armoured key block, so add_maven_signing_key gets a public_key of the expected form
  // and the answer is the capability refusal.
  const std::string key = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ\n-----END PGP PUBLIC KEY BLOCK-----\n";
  // A key store id in UUID form; remove_maven_signing_key confirms with the id itself rather than
  // a repo name.
  const std::string id = "0b4c2f6e-1d1a-4c57-9a0e-5f6f3c2d1e0a";
  struct Case {
    const char* tool;
    json args;
    const char* feature;
  };
  // The destructive tools carry a confirm argument equal to their repo (or key id), so each
  // request is complete apart from the missing capability.
  const std::vector<Case> cases = {
      {"get_retention_policy", {{"repo", "libs"}}, "retention policies"},
      {"preview_retention", {{"repo", "libs"}}, "retention policies"},
      {"list_retention_runs", {{"repo", "libs"}}, "retention policies"},
      {"set_retention_policy", {{"repo", "libs"}, {"keep_last", 3}}, "retention policies"},
      {"set_retention_status", {{"repo", "libs"}, {"enabled", true}, {"confirm", "libs"}}, "retention policies"},
      {"run_retention", {{"repo", "libs"}, {"confirm", "libs"}}, "retention policies"},
      {"set_docker_cleanup_policy", {{"repo", "img"}, {"keep_days", 7}}, "Docker cleanup policies"},
      {"set_docker_cleanup_status",
       {{"repo", "img"}, {"enabled", false}, {"confirm", "img"}},
       "Docker cleanup policies"},
      {"run_docker_cleanup", {{"repo", "img"}, {"confirm", "img"}}, "Docker cleanup policies"},
      {"delete_docker_unused", {{"repo", "img"}, {"what", "orphan_layers"}, {"confirm", "img"}}, "Docker cleanup"},
      {"list_maven_signing_keys", {{"repo", "libs"}}, "Maven signing keys"},
      {"add_maven_signing_key", {{"repo", "libs"}, {"public_key", key}, {"confirm", "libs"}}, "Maven signing keys"},
      {"remove_maven_signing_key", {{"repo", "libs"}, {"key_store_id", id}, {"confirm", id}}, "Maven signing keys"},
  };
  for (const auto& tc : cases) {
    // Every case reuses id 1, since each call is answered before the next is sent.
    auto a = testing::answers(*s, testing::request(1, "tools/call", {{"name", tc.tool}, {"arguments", tc.args}}));
    ASSERT_EQ(a.size(), 1u) << tc.tool;
    // A tool failure arrives as a successful JSON-RPC result with isError set, not as a JSON-RPC
    // error.
    ASSERT_EQ(a[0]["result"]["isError"], true) << tc.tool << " " << a[0].dump();
    // The first text content is itself JSON whose error object holds the code and the detail.
    json body = testing::parse(a[0]["result"]["content"][0]["text"].get<std::string>())["error"];
    EXPECT_EQ(body["code"], "notSupported") << tc.tool;
    EXPECT_EQ(body["detail"], std::string("this server does not offer ") + tc.feature) << tc.tool;
  }
  // Zero calls shows the refusal comes from the capability check alone, before any list or get.
  EXPECT_EQ(backend->calls, 0) << "nothing is asked of a backend without the capability";
}

// The cadence names themselves are api::CadenceOf's (its tests hold the table).
TEST(PolicyTools, CadenceTable) {
  // Cadence names are matched case-sensitively: "Hourly" is refused, quoted as given, with the
  // five allowed names listed in order.
  EXPECT_EQ(badCadence("Hourly").Message(),
            "invalid argument cadence: it must be daily, weekly, biweekly, monthly or quarterly, got \"Hourly\"");
}

}  // namespace
}  // namespace tav::mcpserver
