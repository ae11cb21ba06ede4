// The owner lookup of the Tavrin Cloud client: a repository that answers
// 404 repoNotFound under the guessed owner is searched for among the
// repositories the credential reaches; a read follows a single other owner,
// a change or delete never does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include "api/cloudapi/client.h"
#include "api/cloudapi/testing_test.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "httptest/server.h"

namespace tav::cloudapi {
namespace {

using cloudapi::testing::HTTPClient;
using cloudapi::testing::JSON;
using httptest::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char kRepoNotFound[] = R"({"title":"Not Found","code":"repoNotFound"})";

// Repository rows for the search answer.
std::string Rows(const std::vector<std::pair<std::string, std::string>>& owner_name) {
  std::string out = "[";
  for (const auto& [owner, name] : owner_name) {
    if (out.size() > 1) out += ",";
    out += base::Sprintf(R"({"owner":%q,"name":%q})", owner, name);
  }
  return out + "]";
}

class OwnerLookup : public ::testing::Test {
 protected:
  using Told = std::tuple<std::string, std::string, std::string>;

  // Builds a client whose default owner is "me" against the test server; with_notice false leaves
  // the OwnerNotice empty, which the NoNoticeNoLookup test shows turns the owner search off.
  std::shared_ptr<Client> Make(bool with_notice = true) {
    OwnerNotice notice;
    if (with_notice) {
      // Locks mu because the notice may be called from several threads at once, as in
      // ConcurrentReadsTellTheNoticeOnce, and each call appends a (repo, default owner, found
      // owner) triple.
      notice = [this](const std::string& repo, const std::string& owner, const std::string& found) {
        std::lock_guard<std::mutex> lock(mu);
        told.emplace_back(repo, owner, found);
      };
    }
    auto c = Client::New(srv.URL(), "https://registry.example", "me", HTTPClient(), std::move(notice));
    EXPECT_TRUE(c.ok());
    return *c;
  }

  // Renders each recorded request as "METHOD target", query included, so tests can compare the
  // exact order and paging parameters of everything sent.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  httptest::Server srv;
  base::Context ctx;
  std::mutex mu;
  std::vector<Told> told;
  // Initialised through Make() after srv, ctx, mu and told, because it is declared after them;
  // Make() reads srv.URL() and its notice appends to told.
  std::shared_ptr<Client> client = Make();
};

TEST_F(OwnerLookup, ReadFollowsTheOneOtherOwnerAndRemembersIt) {
  srv.On("/api/repos/me/libs", JSON(kRepoNotFound, 404));
  // The search answer mixes a differently named repository under the default owner with the same
  // acme row twice; the duplicate still counts as one other owner, so the read is followed to
  // acme.
  srv.On("/api/repos", JSON(Rows({{"me", "libs-old"}, {"acme", "libs"}, {"acme", "libs"}})));
  srv.On("/api/repos/acme/libs", JSON(R"({"name":"libs"})"));
  srv.On("/api/repos/acme/libs/settings", JSON("{}"));
  auto repo = client->GetRepo(ctx, "libs");
  ASSERT_TRUE(repo.ok()) << repo.error().Message();
  EXPECT_THAT(told, ElementsAre(Told{"libs", "me", "acme"}));
  EXPECT_EQ(client->KnownRepoOwner("libs"), "acme");
  // The search asks for the first page of 100 rows, filtered by the repository name; the repeated
  // read then needs the settings route as well, under the found owner.
  EXPECT_THAT(Targets(), ElementsAre("GET /api/repos/me/libs", "GET /api/repos?page=0&q=libs&size=100",
                                     "GET /api/repos/acme/libs", "GET /api/repos/acme/libs/settings"));

  // Later reads go to the remembered owner at once; the notice is not told
  // again.
  auto again = client->GetRepo(ctx, "libs");
  ASSERT_TRUE(again.ok());
  // The first GetRepo made 4 requests and the second only 2, the repository and its settings under
  // acme, with no new 404 or search.
  EXPECT_EQ(srv.Requests().size(), 6u);
  EXPECT_EQ(srv.Requests()[4].Path(), "/api/repos/acme/libs");
  EXPECT_EQ(told.size(), 1u);

  // A copy for a token's user shares what was learnt.
  auto copy = client->ForDefaultOwner("me");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)->KnownRepoOwner("libs"), "acme");
}

TEST_F(OwnerLookup, SearchTable) {
  struct Case {
    std::string name;
    std::string rows;
    std::string error;  // empty: the 404 is reported
  };
  // Every case other than "several owners" yields the original 404. An owner differing only in
  // case ("LIBS"), a copy under "me", an empty owner, an owner that is not a single route segment,
  // and a search answer that is not JSON all leave nothing to follow.
  const std::vector<Case> cases = {
      {"nothing found", Rows({}), ""},
      {"only other names", Rows({{"acme", "libs2"}, {"acme", "LIBS"}}), ""},
      {"also under the default owner", Rows({{"acme", "libs"}, {"me", "libs"}}), ""},
      {"rows without an owner", Rows({{"", "libs"}}), ""},
      {"several owners", Rows({{"beta", "libs"}, {"acme", "libs"}, {"beta", "libs"}}),
       "the repository \"libs\" is not under me, and several accounts you can reach have one of that name: acme, "
       "beta; pass --owner <name> to pick one"},
      {"an owner that is no route segment", Rows({{"../x", "libs"}}), ""},
      {"an owner with a slash", Rows({{"acme/x", "libs"}}), ""},
      {"search fails", "<html>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::Server s;
    s.On("/api/repos/me/libs", JSON(kRepoNotFound, 404));
    // Served as plain text so the "search fails" case can hand back a body that does not decode.
    s.On("/api/repos", Reply::Text(c.rows));
    int notices = 0;
    auto cl = Client::New(s.URL(), "https://r.example", "me", HTTPClient(),
                          [&](const std::string&, const std::string&, const std::string&) { ++notices; });
    ASSERT_TRUE(cl.ok());
    auto repo = (*cl)->GetRepo(ctx, "libs");
    ASSERT_FALSE(repo.ok());
    if (c.error.empty()) {
      auto api = errs::AsAPIError(repo.error());
      ASSERT_NE(api, nullptr) << repo.error().Message();
      EXPECT_EQ(api->Code, "repoNotFound");
    } else {
      // Several distinct owners make a usage error listing them, deduplicated and sorted; in the
      // worked case beta, acme, beta becomes "acme, beta".
      EXPECT_TRUE(base::IsKind<errs::UsageError>(repo.error()));
      EXPECT_EQ(repo.error().Message(), c.error);
    }
    EXPECT_EQ(notices, 0);
    // Exactly the guessed-owner GET and one search page; no case resends under another owner.
    EXPECT_EQ(s.Requests().size(), 2u);
    EXPECT_EQ((*cl)->KnownRepoOwner("libs"), "");
  }
}

TEST_F(OwnerLookup, SearchGivesUpAtTheFiveHundredthRow) {
  srv.On("/api/repos/me/libs", JSON(kRepoNotFound, 404));
  // Serves every target not registered with On, so each search page lands here whatever its query.
  srv.Fallback([](const httptest::Recorded& r) {
    // 600 matches in pages of 100, one of them under acme.
    auto q = base::url::ParseQuery(base::Split(r.Target, "?").back());
    // Only page "0" carries the one exact match at row 0; every other row is "libsx", so pages 1
    // onward add nothing to follow.
    std::string page = q.ok() ? q->Get("page") : "0";
    std::string rows = "[";
    for (int i = 0; i < 100; ++i) {
      if (i) rows += ",";
      rows += (page == "0" && i == 0) ? R"({"owner":"acme","name":"libs"})" : R"({"owner":"acme","name":"libsx"})";
    }
    rows += "]";
    // Each page reports 6 pages in all, 600 rows, so the search would go on unless it stops on its
    // own.
    return JSON(base::Sprintf(R"({"content":%s,"page":{"number":%s,"totalPages":6}})", rows, page));
  });
  auto repo = client->GetRepo(ctx, "libs");
  ASSERT_FALSE(repo.ok());
  EXPECT_EQ(errs::AsAPIError(repo.error())->Code, "repoNotFound");
  // Pages 0 to 4 hold rows 1 to 500; page 5 is never asked for.
  EXPECT_EQ(srv.Requests().size(), 6u);
  // One GET plus pages 0 to 4 make the 6 requests; the single acme match from page 0 is still not
  // followed once the limit is reached.
  EXPECT_THAT(srv.Requests().back().Target, HasSubstr("page=4"));
  EXPECT_TRUE(told.empty());
}

TEST_F(OwnerLookup, OnlyARepoNotFoundAnswerStartsTheSearch) {
  srv.On("/api/repos/me/a", JSON(R"({"title":"Not Found","code":"notFound"})", 404));
  srv.On("/api/repos/me/b", JSON(R"({"title":"Forbidden","code":"repoNotFound"})", 403));
  srv.On("/api/repos/me/c", JSON(R"({"title":"Not Found"})", 404));
  // A 404 with another code, a 403 carrying repoNotFound, and a 404 with no code each end after
  // their one GET, with no search.
  for (const std::string repo : {"a", "b", "c"}) EXPECT_FALSE(client->GetRepo(ctx, repo).ok());
  EXPECT_THAT(Targets(), ElementsAre("GET /api/repos/me/a", "GET /api/repos/me/b", "GET /api/repos/me/c"));
}

TEST_F(OwnerLookup, NoNoticeNoLookup) {
  auto quiet = Make(false);
  srv.On("/api/repos/me/libs", JSON(kRepoNotFound, 404));
  srv.On("/api/repos", JSON(Rows({{"acme", "libs"}})));
  EXPECT_FALSE(quiet->GetRepo(ctx, "libs").ok());
  // Without a notice, resolving an owner gives an empty string and sends nothing; the count of 1
  // is just the failed GET.
  auto owner = quiet->ResolveRepoOwner(ctx, "libs");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, "");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(OwnerLookup, AnExplicitOwnerIsNeverLookedForElsewhere) {
  srv.On("/api/repos/beta/libs", JSON(kRepoNotFound, 404));
  srv.On("/api/repos", JSON(Rows({{"acme", "libs"}})));
  // ForOwner names the owner explicitly, so its 404 is final even though the search would find
  // acme.
  auto beta = client->ForOwner("beta");
  ASSERT_TRUE(beta.ok());
  EXPECT_FALSE((*beta)->GetRepo(ctx, "libs").ok());
  EXPECT_THAT(Targets(), ElementsAre("GET /api/repos/beta/libs"));
}

// A change or delete is never sent to an owner the user did not name.
TEST_F(OwnerLookup, WritesAreNotRepeatedUnderAnotherOwner) {
  srv.On("/api/repos/me/libs", JSON(kRepoNotFound, 404));
  srv.On("/api/repos/me/libs/settings", JSON(kRepoNotFound, 404));
  srv.On("/api/repos", JSON(Rows({{"acme", "libs"}})));
  const std::string want =
      "the repository \"libs\" is not under me; the one you can reach is under acme, and tav changes or deletes a "
      "repository only under an owner you name: pass --owner acme";

  base::Error del = client->DeleteRepo(ctx, "libs");
  EXPECT_TRUE(base::IsKind<errs::UsageError>(del));
  EXPECT_EQ(del.Message(), want);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(client->KnownRepoOwner("libs"), "");
  // The delete to the default owner fails, a search runs to build the message, but no DELETE goes
  // to acme and nothing is remembered.
  EXPECT_THAT(Targets(), ElementsAre("DELETE /api/repos/me/libs", "GET /api/repos?page=0&q=libs&size=100"));

  // Also once a read has learnt the owner: the write still goes to the
  // default owner only.
  srv.On("/api/repos/acme/libs", JSON(R"({"name":"libs"})"));
  srv.On("/api/repos/acme/libs/settings", JSON("{}"));
  ASSERT_TRUE(client->GetRepo(ctx, "libs").ok());
  EXPECT_EQ(client->KnownRepoOwner("libs"), "acme");
  const std::size_t before = srv.Requests().size();
  api::RepoSettingsUpdate update;
  update.Private = true;
  base::Error put = client->UpdateRepoSettings(ctx, "libs", update);
  EXPECT_EQ(put.Message(), want);
  auto after = srv.Requests();
  // Only the PUT is added: the owner learnt by the read goes into the message without another
  // search, and the write stays under "me".
  ASSERT_EQ(after.size(), before + 1);  // no second search: the owner is known
  EXPECT_EQ(after.back().Method + " " + after.back().Path(), "PUT /api/repos/me/libs/settings");
  // Reads may reach acme, but no write in the whole test may name it.
  for (const auto& r : after) {
    if (r.Method != "GET") {
      EXPECT_THAT(r.Target, ::testing::Not(HasSubstr("acme")));
    }
  }
}

TEST_F(OwnerLookup, PackageAndSigningRoutesAreRewrittenAtTheOwnerPart) {
  srv.On("/api/npm/packages/me/libs/x/versions", JSON(kRepoNotFound, 404));
  srv.On("/api/repos", JSON(Rows({{"acme", "libs"}})));
  srv.On("/api/npm/packages/acme/libs/x/versions", JSON(R"([{"version":"1.0.0"}])"));
  srv.On("/api/mvn/key-stores/acme/libs", JSON("[]"));
  auto ref = api::ParseRef("NPM", "x");
  ASSERT_TRUE(ref.ok());
  auto versions = base::Collect(client->ListPackages(ctx, "libs", "NPM", *ref, {}, {}));
  ASSERT_TRUE(versions.ok()) << versions.error().Message();
  ASSERT_EQ(versions->size(), 1u);
  ASSERT_TRUE(base::Collect(client->ListKeyStores(ctx, "libs", {})).ok());
  // The package listing is resent with acme in the owner segment. The key-store listing then goes
  // straight to acme because the owner was remembered by the package read.
  EXPECT_THAT(Targets(), ElementsAre("GET /api/npm/packages/me/libs/x/versions?page=0&size=100",
                                     "GET /api/repos?page=0&q=libs&size=100",
                                     "GET /api/npm/packages/acme/libs/x/versions?page=0&size=100",
                                     "GET /api/mvn/key-stores/acme/libs?page=0&size=100"));
}

TEST_F(OwnerLookup, ResolveRepoOwnerForTheRegistrySide) {
  // Two answers are registered for the search route: the first search sees one libs owner and the
  // second sees two tools owners.
  srv.On("/api/repos", {JSON(Rows({{"acme", "libs"}})), JSON(Rows({{"a", "tools"}, {"b", "tools"}}))});
  auto owner = client->ResolveRepoOwner(ctx, "libs");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, "acme");
  auto cached = client->ResolveRepoOwner(ctx, "libs");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, "acme");
  // The second resolve of "libs" is served from what was learnt, so only one search has been sent.
  EXPECT_EQ(srv.Requests().size(), 1u);
  EXPECT_THAT(told, ElementsAre(Told{"libs", "me", "acme"}));

  auto several = client->ResolveRepoOwner(ctx, "tools");
  ASSERT_FALSE(several.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(several.error()));
  // An empty repository name resolves to an empty owner without a request, which is why the count
  // is 2, not 3.
  auto empty = client->ResolveRepoOwner(ctx, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST_F(OwnerLookup, ConcurrentReadsTellTheNoticeOnce) {
  srv.On("/api/repos/me/libs", JSON(kRepoNotFound, 404));
  srv.On("/api/repos/me/libs/settings", JSON(kRepoNotFound, 404));
  srv.On("/api/repos", JSON(Rows({{"acme", "libs"}})));
  srv.On("/api/repos/acme/libs", JSON(R"({"name":"libs"})"));
  srv.On("/api/repos/acme/libs/settings", JSON("{}"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (client->GetRepo(ctx, "libs").ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // All four concurrent reads succeed through acme, yet the notice hears of the new owner once.
  EXPECT_THAT(told, ElementsAre(Told{"libs", "me", "acme"}));
}

TEST_F(OwnerLookup, TheResendIsTheLastTry) {
  srv.On("/api/repos/me/libs", JSON(kRepoNotFound, 404));
  srv.On("/api/repos", JSON(Rows({{"acme", "libs"}})));
  srv.On("/api/repos/acme/libs", JSON(R"({"title":"Gone","code":"repoNotFound"})", 404));
  auto repo = client->GetRepo(ctx, "libs");
  ASSERT_FALSE(repo.ok());
  EXPECT_EQ(repo.error().Message(), "Gone");
  // The guessed GET, the search and one resend: a repoNotFound from acme is returned with its own
  // title instead of starting another search.
  EXPECT_EQ(srv.Requests().size(), 3u);
}

}  // namespace
}  // namespace tav::cloudapi
