/*
 * Tests of how the API records read and write JSON. Reading is lenient: key case is ignored, a
 * null or mistyped value leaves the member at its default, and an unreadable list element is
 * dropped. Writing keeps member order and leaves out empty optional members, and secret members
 * print as "***" but are encoded in full. The tests also cover severity ranks, final states, and
 * raw-map records that keep the server's values exactly.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include <sstream>

#include "api/paging/paging.h"
#include "base/format.h"

namespace tav::api {
namespace {

// Decodes text into a value-initialised T and fails the test on any error, so a lenient read shows
// up here as a value that is still at its default.
template <class T>
T Read(std::string_view text) {
  T out{};
  base::Error err = json::Unmarshal(text, out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// Encodes the record through a json::Writer into a string and fails the test when the writer holds
// an error afterwards.
template <class T>
std::string Write(const T& record) {
  std::string out;
  json::Writer w(out);
  json::Write(w, record);
  EXPECT_FALSE(w.Err()) << w.Err().Message();
  return out;
}

// Key case is ignored ("OWNER" fills Owner). A null or mistyped value leaves the member at its
// default and does not fail the whole record.
TEST(RecordRead, IsLenient) {
  auto repo = Read<Repo>(R"({"OWNER":"acme","Name":"lib","description":null,"type":"NPM","privaterepo":true,
                             "diskUsage":"big","createdAt":"2024-05-01T10:00:00+02:00","stars":5})");
  EXPECT_EQ(repo.Owner, "acme");
  EXPECT_EQ(repo.Name, "lib");
  EXPECT_EQ(repo.Description, "");
  EXPECT_EQ(repo.Type, "NPM");
  EXPECT_TRUE(repo.Private);
  EXPECT_EQ(repo.DiskUsage, 0);  // a text where a number belongs is skipped
  // A +02:00 offset is normalised to UTC, so 10:00 in the text compares equal to 08:00.
  EXPECT_EQ(repo.CreatedAt, base::Time::Date(2024, 5, 1, 8));

  auto policy = Read<CleanupPolicy>(R"({"enabled":"yes","cadence":7,"keepLastN":5000000000,"keepDays":1.5,
                                       "lastRunAt":"not a time","nextRunAt":"2030-01-01T00:00:00Z"})");
  EXPECT_FALSE(policy.Enabled);
  EXPECT_EQ(policy.Cadence, "");
  // 5000000000 does not fit in 32 bits and is clamped to INT32_MAX rather than skipped.
  EXPECT_EQ(policy.KeepLastN, INT32_MAX);
  // A fractional number for an integer member is skipped like any other mistyped value.
  EXPECT_EQ(policy.KeepDays, 0);
  // An unparseable time leaves the optional empty instead of holding a zero time.
  EXPECT_FALSE(policy.LastRunAt);
  EXPECT_EQ(policy.NextRunAt, base::Time::Date(2030, 1, 1));
}

TEST(RecordRead, ListsOfRecordsDropUnreadableElements) {
  auto preview = Read<RetentionPreview>(R"({"versionCount":2,"totalBytes":10,
      "versions":[{"packageName":"a","version":"1","createdAt":"2024-01-01T00:00:00Z","size":4},"junk",
                  {"packageName":"b","version":"2","createdAt":"2024-01-02T00:00:00Z"}]})");
  // The "junk" string is dropped from the three elements, so the later element moves to index 1.
  ASSERT_EQ(preview.Versions.size(), 2u);
  EXPECT_EQ(preview.Versions[0].Size, std::optional<int64_t>(4));
  EXPECT_EQ(preview.Versions[1].PackageName, "b");
  // The second version has no size, so its optional stays empty.
  EXPECT_FALSE(preview.Versions[1].Size);
}

TEST(RecordRead, ARowWithWrongTypesStillDecodesInAPage) {
  // The first row has an object where a number belongs and the second has a number where a bool
  // belongs; neither row is lost from the page.
  auto page = paging::Decode<Repo>(R"({"content":[{"name":"a","diskUsage":{"x":1}},{"name":"b","privateRepo":1}],
                                       "page":{"number":0,"totalPages":1}})");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->Rows.size(), 2u);
  EXPECT_EQ(page->Rows[1].Name, "b");
  EXPECT_FALSE(page->Rows[1].Private);
}

// Each case compares whole output, so member order and which empty members are omitted are both
// pinned.
TEST(RecordWrite, KeepsMemberOrderAndOmitsEmptyMarkedMembers) {
  struct Case {
    std::string name, got, want;
  };
  Repo repo{.Name = "lib", .Type = "NPM", .CreatedAt = base::Time::Date(2024, 5, 1, 8, 0, 0, 500000000)};
  Repo owned = repo;
  owned.Owner = "acme";
  Finding finding{.CVEID = "CVE-1", .Severity = "HIGH"};
  Finding scored = finding;
  scored.CVSSScore = 7.5;
  // The "owned repo" case compares only the first 24 characters, which is just enough to show that
  // owner is written first once it is set.
  const std::vector<Case> cases = {
      {"repo", Write(repo),
       R"({"name":"lib","description":"","type":"NPM","privateRepo":false,"diskUsage":0,"createdAt":"2024-05-01T08:00:00.5Z"})"},
      {"owned repo", Write(owned).substr(0, 24), R"({"owner":"acme","name":")"},
      {"repo update", Write(RepoUpdate{.Description = "new"}), R"({"description":"new"})"},
      {"empty repo update", Write(RepoUpdate{.Name = ""}), R"({"name":""})"},
      {"settings", Write(RepoSettingsUpdate{.PgpVerifyAll = false}), R"({"pgpVerifyAllSignaturesEnabled":false})"},
      {"no settings", Write(RepoSettingsUpdate{}), "{}"},
      {"cleanup form", Write(CleanupPolicyForm{.Cadence = "DAILY", .NameRegex = ".*"}),
       R"({"enabled":false,"cadence":"DAILY","nameRegex":".*"})"},
      {"retention form", Write(RetentionPolicyForm{.Cadence = "WEEKLY"}),
       R"({"cadence":"WEEKLY","packageRegex":"","keepVersionRegex":"","keepLastN":0,"keepDays":0,"prereleaseOnly":false})"},
      {"scan", Write(Scan{.ID = "s1", .Status = "QUEUED"}),
       R"({"id":"s1","status":"QUEUED","createdAt":"0001-01-01T00:00:00Z"})"},
      {"finding", Write(finding), R"({"cveId":"CVE-1","severity":"HIGH","packageName":"","packageVersion":""})"},
      {"scored finding", Write(scored),
       R"({"cveId":"CVE-1","severity":"HIGH","packageName":"","packageVersion":"","cvssScore":7.5})"},
      {"access token", Write(AccessToken{.ID = "t", .Scopes = {"repo:read"}}),
       R"({"id":"t","name":"","scopes":["repo:read"],"expirationDate":null,"lastUsedAt":null,"createdAt":"0001-01-01T00:00:00Z"})"},
      {"token create", Write(AccessTokenCreate{.Name = "ci"}), R"({"name":"ci","scopes":[]})"},
      {"deploy token create", Write(DeployTokenCreate{.Name = "ci", .ReadOnly = true}),
       R"({"name":"ci","readOnly":true})"},
      {"key store", Write(KeyStore{.ID = "k", .AllowedKeyServerID = "ks"}),
       R"({"id":"k","allowedKeyserverId":"ks","host":"","displayName":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordWrite, ReadsBackWhatItWrote) {
  // FreedBytes is 2^53+1, which a double cannot hold, so the round trip shows that 64-bit integers
  // are not routed through floating point.
  RetentionRun run{.ID = "r1",
                   .Manual = true,
                   .Status = "PARTIAL",
                   .DeletedVersions = 3,
                   .FreedBytes = 9007199254740993,
                   .ErrorMessage = "one failed",
                   .StartedAt = base::Time::Date(2024, 2, 29, 23, 59, 59),
                   .FinishedAt = base::Time::Date(2024, 3, 1)};
  auto back = Read<RetentionRun>(Write(run));
  EXPECT_EQ(Write(back), Write(run));
  EXPECT_EQ(back.FreedBytes, 9007199254740993);
  EXPECT_EQ(back.FinishedAt, run.FinishedAt);
}

TEST(SecretRecords, PrintMaskedButEncodeTheSecret) {
  Tokens tokens{.Username = "alice", .Token = secret::String("tvn_live"), .RefreshToken = secret::String("tvr_live")};
  Secret deploy{.ID = "7", .Username = "deployer", .Token = secret::String("tvd_live")};
  AccessTokenCreated pat{.ID = "9", .Name = "ci", .Token = secret::String("tvp_live")};

  // Both %v and %s print each secret member as "***".
  EXPECT_EQ(base::Sprintf("%v", tokens), "Tokens{Username: alice, Token: ***, RefreshToken: ***}");
  EXPECT_EQ(base::Sprintf("%s", deploy), "Secret{ID: 7, Username: deployer, Token: ***}");
  EXPECT_EQ(base::Sprintf("%v", pat), "AccessTokenCreated{ID: 9, Name: ci, Token: ***}");
  std::ostringstream os;
  os << tokens << deploy << pat;
  // Nothing printed through operator<< may contain any part of a secret value.
  EXPECT_EQ(os.str().find("_live"), std::string::npos);

  EXPECT_EQ(Write(tokens), R"({"username":"alice","token":"tvn_live","refreshToken":"tvr_live"})");
  EXPECT_EQ(Write(deploy), R"({"username":"deployer","token":"tvd_live"})");  // the id is not a member
  EXPECT_NE(Write(pat).find(R"("token":"tvp_live")"), std::string::npos);

  // A null refreshToken reads as an empty secret, and the key case of "Username" is again ignored.
  auto read = Read<Tokens>(R"({"Username":"bob","token":"abc","refreshToken":null})");
  EXPECT_EQ(read.Token.Reveal(), "abc");
  EXPECT_TRUE(read.RefreshToken.IsEmpty());
}

// Rank ignores case and gives 0 for unknown or empty severities. Final matches only the exact
// upper-case states.
TEST(Kinds, RankAndFinal) {
  EXPECT_EQ(Rank("CRITICAL"), 4);
  EXPECT_EQ(Rank("high"), 3);
  EXPECT_EQ(Rank("Medium"), 2);
  EXPECT_EQ(Rank("LOW"), 1);
  EXPECT_EQ(Rank("UNKNOWN"), 0);
  EXPECT_EQ(Rank(""), 0);
  EXPECT_TRUE(Final("COMPLETED"));
  EXPECT_TRUE(Final("FAILED"));
  EXPECT_FALSE(Final("completed"));
  EXPECT_FALSE(Final("RUNNING"));
}

TEST(RawMapRecords, KeepTheServersValuesExactly) {
  // The 30-digit integer and 1e400 overflow every native number type, so they can only survive as
  // raw text.
  auto usage = paging::DecodeSlice<Usage>(R"([{"storage": 123456789012345678901234567890, "plan":"pro",
                                              "limits":{"a" : 1e400},"zeta":true}])");
  ASSERT_TRUE(usage.ok()) << usage.error().Message();
  ASSERT_EQ(usage->size(), 1u);
  const Usage& u = (*usage)[0];
  EXPECT_EQ(u.at("storage").Text, "123456789012345678901234567890");
  // Keys come out sorted (limits, plan, storage, zeta) rather than in input order, and the blanks
  // around ":" are dropped.
  EXPECT_EQ(MarshalJSON(u),
            R"({"limits":{"a":1e400},"plan":"pro","storage":123456789012345678901234567890,"zeta":true})");
  EXPECT_EQ(Write(u), R"({"limits":{"a":1e400},"plan":"pro","storage":123456789012345678901234567890,"zeta":true})");
  EXPECT_EQ(MarshalJSON(PackageItem{}), "{}");

  PackageItem wrong;
  // A raw-map record refuses a non-object and names its type in the error.
  EXPECT_EQ(json::Unmarshal("[1]", wrong).Message(), "json: cannot unmarshal array into a value of type api.RawMap");
}

}  // namespace
}  // namespace tav::api
