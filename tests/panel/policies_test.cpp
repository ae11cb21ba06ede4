// The Docker cleanup, retention and Maven signing operations of both panel
// clients against the test panel: routes, bodies as sent, answers as read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/cloudapi/client.h"
#include "api/osapi/client.h"
#include "base/seq.h"
#include "errs/errs.h"
#include "httpx/client.h"
#include "panel/panel.h"

namespace tav::panel {
namespace {

using ::testing::ElementsAre;

// Adds "Bearer " plus the fixed token to the Authorization header of every request the client
// sends, then returns a default base::Error.
class Bearer : public httpx::Authorizer {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  base::Error Authorize(const base::Context&, httpx::Request& req) override {
    req.Header.Set("Authorization", "Bearer " + token_);
    return {};
  }

 private:
  std::string token_;
};

// Each test gets clients of the panel's edition built on one HTTP client, so the panel journals
// exactly what the client library sends.
class Policies : public ::testing::TestWithParam<Edition> {
 protected:
  void SetUp() override {
    // Each edition gets a panel with alice, a Docker repository named images, a Maven repository
    // named libs and two key servers given as id, host and display name.
    p_.Start(GetParam());
    p_.AddAccount({.Username = "alice"});
    p_.AddRepo({.Owner = "alice", .Name = "images", .Type = "DOCKER"});
    p_.AddRepo({.Owner = "alice", .Name = "libs", .Type = "MAVEN"});
    p_.With([](State& s) {
      s.KeyServers = {{"ks1", "keys.openpgp.org", "OpenPGP"}, {"ks2", "keyserver.ubuntu.com", "Ubuntu"}};
    });

    httpx::ClientOptions o;
    o.Version = "1.0.0";
    // The proxy function answers no proxy for every request.
    o.Proxy = [](const httpx::Request&) { return base::Result<std::optional<base::url::URL>>(std::nullopt); };
    o.Retry.MaxRetries = -1;
    // The client authenticates with a personal access token that the panel issues for alice.
    o.Authorizer = std::make_shared<Bearer>(p_.IssueToken("alice"));
    auto hc = httpx::NewClient(std::move(o));
    ASSERT_TRUE(hc.ok());
    // The Cloud client takes the panel's base URL twice plus the owner alice. One client object
    // then serves as all three backends, and the OS client does the same.
    if (GetParam() == Edition::kCloud) {
      auto c = cloudapi::Client::New(p_.BaseURL(), p_.BaseURL(), "alice", *hc);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      cleanup_ = *c;
      retention_ = *c;
      signing_ = *c;
    } else {
      auto c = osapi::Client::New(*hc, p_.BaseURL());
      ASSERT_TRUE(c.ok()) << c.error().Message();
      cleanup_ = *c;
      retention_ = *c;
      signing_ = *c;
    }
    // Clearing the journal drops whatever set-up sent, so each test counts only its own requests.
    p_.ClearRequests();
  }

  bool Cloud() const { return GetParam() == Edition::kCloud; }
  // Cloud routes carry the owner segment alice and OS routes do not; Keys does the same for the
  // Maven key-store routes.
  std::string Repo(const std::string& name) const {
    return Cloud() ? "/api/repos/alice/" + name : "/api/repos/" + name;
  }
  std::string Keys(const std::string& name) const {
    return Cloud() ? "/api/mvn/key-stores/alice/" + name : "/api/mvn/key-stores/" + name;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    // Each journaled request becomes one line of method, raw target and status, such as "DELETE
    // /api/repos/images/docker/orphan-layers 202" on OS.
    for (const auto& r : p_.Requests()) out.push_back(r.Method + " " + r.Target + " " + std::to_string(r.Status));
    return out;
  }
  panel::Repo Stored(const std::string& name) {
    // Copies the stored repository out of the panel state; the name must exist because FindRepo's
    // result is dereferenced.
    return p_.With([&](State& s) { return *s.FindRepo("alice", name); });
  }

  Panel p_;
  base::Context ctx_;
  std::shared_ptr<api::DockerCleanupBackend> cleanup_;
  std::shared_ptr<api::RetentionBackend> retention_;
  std::shared_ptr<api::MavenSigningBackend> signing_;
};

TEST_P(Policies, CleanupPolicyFormLeavesOutZeroAndEmpty) {
  // A fresh repository answers with the default policy: disabled, with a WEEKLY cadence.
  auto first = cleanup_->GetCleanupPolicy(ctx_, "images");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(first->Enabled);
  EXPECT_EQ(first->Cadence, "WEEKLY");

  struct Case {
    api::CleanupPolicyForm form;
    nlohmann::json body;
  };
  // The first form leaves KeepLastN, KeepDays and NameRegexKeep at zero or empty, and its body has
  // no such members. The second sets every member, and enabled false is still sent.
  const std::vector<Case> cases = {
      {{.Enabled = true, .Cadence = "DAILY", .NameRegex = ".*"},
       {{"enabled", true}, {"cadence", "DAILY"}, {"nameRegex", ".*"}}},
      {{.Enabled = false,
        .Cadence = "MONTHLY",
        .KeepLastN = 5,
        .KeepDays = 7,
        .NameRegex = "v.*",
        .NameRegexKeep = "^latest$"},
       {{"enabled", false},
        {"cadence", "MONTHLY"},
        {"keepLastN", 5},
        {"keepDays", 7},
        {"nameRegex", "v.*"},
        {"nameRegexKeep", "^latest$"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Clearing per case lets each update's single request be checked alone.
    p_.ClearRequests();
    auto got = cleanup_->UpdateCleanupPolicy(ctx_, "images", c.form);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Cadence, c.form.Cadence);
    EXPECT_EQ(got->KeepLastN, c.form.KeepLastN);
    auto reqs = p_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path, "PUT " + Repo("images") + "/docker/cleanup-policy");
    EXPECT_EQ(reqs[0].JSON(), c.body);
  }
}

TEST_P(Policies, CleanupSwitchRunAndOneOffCleanups) {
  auto on = cleanup_->SetCleanupPolicyEnabled(ctx_, "images", true);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_TRUE(on->Enabled);
  auto off = cleanup_->SetCleanupPolicyEnabled(ctx_, "images", false);
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_FALSE(off->Enabled);
  auto reqs = p_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The status switch sends only the enabled member.
  EXPECT_EQ(reqs[1].JSON(), nlohmann::json({{"enabled", false}}));

  // Calls that return no value answer an error that is false on success.
  ASSERT_FALSE(cleanup_->RunCleanupPolicy(ctx_, "images"));
  EXPECT_EQ(Stored("images").CleanupRuns, 1);

  // These counts exceed 32 bits (3000000000 and 2^33), so the answer must carry them as 64-bit
  // values.
  p_.With([](State& s) { s.FindRepo("alice", "images")->Garbage = {3, 3000000000LL, 7, 1LL << 33}; });
  auto untagged = cleanup_->DeleteUntaggedManifests(ctx_, "images");
  ASSERT_TRUE(untagged.ok()) << untagged.error().Message();
  EXPECT_EQ(untagged->DeletedManifests, 3);
  EXPECT_EQ(untagged->FreedManifestBytes, 3000000000LL);
  EXPECT_EQ(untagged->OrphanLayersScheduled, 7);
  EXPECT_EQ(untagged->OrphanLayerBytes, 1LL << 33);
  // The orphan layer answer has a body; it is not read.
  p_.With([](State& s) { s.FindRepo("alice", "images")->Garbage.OrphanLayers = 2; });
  EXPECT_FALSE(cleanup_->DeleteOrphanLayers(ctx_, "images"));
  EXPECT_EQ(Stored("images").Garbage.OrphanLayers, 0);

  const std::string d = Repo("images") + "/docker";
  // All five requests succeed in call order, each on the edition's Docker route under the
  // repository.
  EXPECT_THAT(Lines(),
              ElementsAre("PATCH " + d + "/cleanup-policy/status 200", "PATCH " + d + "/cleanup-policy/status 200",
                          "POST " + d + "/cleanup-policy/actions/run 202", "DELETE " + d + "/untagged-manifests 200",
                          "DELETE " + d + "/orphan-layers 202"));
}

TEST_P(Policies, RefusalsArriveAsAPIErrors) {
  auto missing = cleanup_->GetCleanupPolicy(ctx_, "nosuch");
  ASSERT_FALSE(missing.ok());
  // AsAPIError recovers the panel's status and code from a failed call.
  auto api = errs::AsAPIError(missing.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "repoNotFound");

  // A fresh Maven repository's retention policy is disabled, so the run is refused with
  // retentionPolicyDisabled.
  auto run = retention_->RunRetentionPolicy(ctx_, "libs");
  ASSERT_TRUE(run);
  api = errs::AsAPIError(run);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Code, "retentionPolicyDisabled");

  // The Free plan refusal exists only on Cloud, so the OS run stops here.
  if (!Cloud()) return;
  p_.With([](State& s) { s.FindRepo("alice", "images")->FreePlan = true; });
  auto free = cleanup_->GetCleanupPolicy(ctx_, "images");
  ASSERT_FALSE(free.ok());
  api = errs::AsAPIError(free.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 402);
  EXPECT_EQ(api->Code, "planUpgradeRequired");
  // The 402 refusal also carries a hint for the user, checked here by its opening words.
  EXPECT_THAT(errs::HintFor(free.error()), ::testing::StartsWith("This needs a paid Tavrin Cloud plan"));
}

TEST_P(Policies, KeyStoresAndPublicKeysLiveBelowTheMavenRoutes) {
  auto servers = signing_->AllowedKeyServers(ctx_);
  ASSERT_TRUE(servers.ok()) << servers.error().Message();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[1].Host, "keyserver.ubuntu.com");

  auto store = signing_->AddKeyStore(ctx_, "libs", "ks2");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_EQ(store->AllowedKeyServerID, "ks2");
  EXPECT_EQ(store->DisplayName, "Ubuntu");
  auto stores = base::Collect(signing_->ListKeyStores(ctx_, "libs", {}));
  ASSERT_TRUE(stores.ok()) << stores.error().Message();
  ASSERT_EQ(stores->size(), 1u);

  const std::string armored = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQENBF\n-----END PGP PUBLIC KEY BLOCK-----\n";
  auto key = signing_->AddPublicKey(ctx_, "libs", armored);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // The panel stores the armored key exactly as it was sent.
  EXPECT_EQ(Stored("libs").PublicKeys.at(0).Armored, armored);
  auto keys = base::Collect(signing_->ListPublicKeys(ctx_, "libs", {}));
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].KeyID, key->KeyID);

  // Each delete answers an error that is false on success; the key is deleted before its store.
  EXPECT_FALSE(signing_->DeletePublicKey(ctx_, "libs", key->ID));
  EXPECT_FALSE(signing_->DeleteKeyStore(ctx_, "libs", store->ID));
  EXPECT_TRUE(Stored("libs").KeyStores.empty());

  auto reqs = p_.Requests();
  // Seven requests arrive in call order: key servers, add and list stores, add and list keys, then
  // the two deletes.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].Path, "/api/mvn/allowed-key-servers");
  EXPECT_EQ(reqs[1].Method + " " + reqs[1].Path, "POST " + Keys("libs"));
  EXPECT_EQ(reqs[1].JSON(), nlohmann::json({{"allowedKeyserverId", "ks2"}}));
  EXPECT_EQ(reqs[3].JSON(), nlohmann::json({{"armoredKey", armored}}));
  EXPECT_EQ(reqs[5].Method + " " + reqs[5].Path, "DELETE " + Keys("libs") + "/public-keys/" + key->ID);
  EXPECT_EQ(reqs[6].Method + " " + reqs[6].Path, "DELETE " + Keys("libs") + "/" + store->ID);
  // Every request must have succeeded, not only the ones checked above.
  for (const auto& r : reqs) EXPECT_LT(r.Status, 300) << r.Method << " " << r.Target;
}

// Runs each test in OS and then Cloud, with instances named by EditionName.
INSTANTIATE_TEST_SUITE_P(Editions, Policies, ::testing::Values(Edition::kOS, Edition::kCloud),
                         [](const ::testing::TestParamInfo<Edition>& info) {
                           return std::string(EditionName(info.param));
                         });

}  // namespace
}  // namespace tav::panel
