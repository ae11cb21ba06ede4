/*
 * Tests the Maven push in two layers: uploadOrder and planRelease called directly on files written
 * to a temporary directory, and Format::Push against a local HTTP test server that records each
 * request. The plan tests cover how coordinates are found, the upload order and every refusal,
 * each of which must be a UsageError. The push tests cover the PUT sequence, its headers, and how
 * a failure on the first file, a middle file or the last file is reported.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "download/testing.h"
#include "errs/errs.h"
#include "format/maven/maven.h"
#include "format/pushkit/partial.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "testutil/tempdir.h"

namespace tav::maven {
namespace {

// Wraps a body in an XML declaration and a namespaced project element, so the tests show that
// coordinate lookups ignore the namespace.
std::string Pom(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n" + body + "</project>\n";
}

// The padded groupId tests trimming. The dependency's groupId and version test that only direct
// children of the document element are read.
const std::string kLibPom =
    Pom("  <modelVersion>4.0.0</modelVersion>\n  <groupId> org.example </groupId>\n  <artifactId>lib</artifactId>\n"
        "  <version>1.0</version>\n  <dependencies><dependency><groupId>other</groupId><version>9</version>"
        "</dependency></dependencies>\n");

// Each case checks one rule: .pom and .asc match in any letter case, checksum extensions are
// case-sensitive ("SHA1" and "sha1x" rank 2), and a checksum wins over everything else
// ("pom.asc.md5" ranks 4).
TEST(UploadOrder, RanksByKind) {
  struct Case {
    std::string name;
    int rank;
  } cases[] = {
      {"lib-1.0.pom", 0},         {"lib-1.0.POM", 0},       {"lib-1.0.pom.asc", 1},    {"lib-1.0.POM.ASC", 1},
      {"lib-1.0.jar", 2},         {"lib-1.0.jar.SHA1", 2},  {"lib-1.0.module", 2},     {"lib-1.0.jar.asc", 3},
      {"lib-1.0.jar.sha1", 4},    {"lib-1.0.pom.md5", 4},   {"lib-1.0.jar.sha256", 4}, {"lib-1.0.jar.sha512", 4},
      {"lib-1.0.pom.asc.md5", 4}, {"lib-1.0.jar.sha1x", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadOrder(c.name), c.rank) << c.name;
}

// Each test gets a fresh temporary directory. W writes a file there and returns its full path;
// Remotes lists the planned names in order.
class PlanTest : public ::testing::Test {
 protected:
  std::string W(const std::string& name, const std::string& content = "x") { return dir.Write(name, content); }
  std::vector<std::string> Remotes(const release& r) {
    std::vector<std::string> out;
    for (const auto& f : r.Files) out.push_back(f.remote);
    return out;
  }
  testutil::TempDir dir;
};

// Six files given in mixed order come out as ranks 0 and 1, then the two rank-2 jars by name, then
// the signature and the checksum.
TEST_F(PlanTest, OrderPomFirstChecksumsLast) {
  std::vector<std::string> paths = {W("lib-1.0.jar"),     W("lib-1.0.pom", kLibPom), W("lib-1.0.pom.asc"),
                                    W("lib-1.0.jar.asc"), W("lib-1.0.jar.sha1"),     W("lib-1.0-sources.jar")};
  auto r = planRelease(paths, {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->GroupID, "org.example");
  EXPECT_EQ(r->ArtifactID, "lib");
  EXPECT_EQ(r->Version, "1.0");
  EXPECT_EQ(Remotes(*r), (std::vector<std::string>{"lib-1.0.pom", "lib-1.0.pom.asc", "lib-1.0-sources.jar",
                                                   "lib-1.0.jar", "lib-1.0.jar.asc", "lib-1.0.jar.sha1"}));
  // The jar given first is now at index 3, with its local path unchanged.
  EXPECT_EQ(r->Files[3].local, paths[0]);
  EXPECT_EQ(r->dirSegments(), (std::vector<std::string>{"org", "example", "lib", "1.0"}));
}

// Each case writes its own pom.xml and compares either "g:a:v" or the error message. The case
// "unreadable, all options" shows that an unreadable POM is ignored when every option is given.
TEST_F(PlanTest, CoordinatesFromPomParentAndOptions) {
  struct Case {
    std::string name, pom;
    std::map<std::string, std::string> opts;
    std::string want;  // "g:a:v" or the error
  } cases[] = {
      {"plain", kLibPom, {}, "org.example:lib:1.0"},
      {"parent supplies group and version",
       Pom("<parent><groupId>org.p</groupId><artifactId>parent</artifactId><version>2.0</version></parent>"
           "<artifactId>lib</artifactId>"),
       {},
       "org.p:lib:2.0"},
      {"own values beat the parent",
       Pom("<parent><groupId>org.p</groupId><version>2.0</version></parent><groupId>g</groupId>"
           "<artifactId>lib</artifactId><version>1.0</version>"),
       {},
       "g:lib:1.0"},
      {"no namespace, other root name",
       "<x><groupId>g</groupId><artifactId>lib</artifactId><version>1.0</version></x>",
       {},
       "g:lib:1.0"},
      {"options win", kLibPom, {{"group-id", "com.acme"}}, "com.acme:lib:1.0"},
      {"property version",
       Pom("<groupId>g</groupId><artifactId>lib</artifactId><version>${revision}</version>"),
       {},
       "the version \"${revision}\" is not usable (a Maven coordinate has no slash or space and no unresolved "
       "${property}); pass --version"},
      {"property version with the option",
       Pom("<groupId>g</groupId><artifactId>lib</artifactId><version>${revision}</version>"),
       {{"version", "1.0"}},
       "g:lib:1.0"},
      {"no artifactId",
       Pom("<groupId>g</groupId><version>1.0</version>"),
       {},
       "\"POM\" does not name groupId, artifactId and version (a parent supplies groupId and version); pass "
       "--group-id, --artifact-id and --version"},
      {"nested artifactId only",
       Pom("<groupId>g</groupId><version>1.0</version><build><artifactId>x</artifactId></build>"),
       {},
       "\"POM\" does not name groupId, artifactId and version (a parent supplies groupId and version); pass "
       "--group-id, --artifact-id and --version"},
      {"unreadable",
       "<project><groupId>g</groupId>",
       {},
       "\"POM\" is not a readable POM (it is not well-formed XML: no element found at line 1); fix it, or pass "
       "--group-id, "
       "--artifact-id and --version"},
      {"unreadable, all options",
       "<project><groupId>g</groupId>",
       {{"group-id", "g"}, {"artifact-id", "lib"}, {"version", "1.0"}},
       "g:lib:1.0"},
      {"entity declaration",
       "<!DOCTYPE project [<!ENTITY v \"1.0\">]><project><groupId>g</groupId><artifactId>lib</artifactId>"
       "<version>&v;</version></project>",
       {},
       "\"POM\" is not a readable POM (it declares entities, which are not accepted); fix it, or pass --group-id, "
       "--artifact-id and --version"},
      {"external entity",
       "<!DOCTYPE project SYSTEM \"http://127.0.0.1:1/x.dtd\"><project><groupId>g</groupId><artifactId>lib"
       "</artifactId><version>&v;</version></project>",
       {},
       "\"POM\" is not a readable POM (it declares entities, which are not accepted); fix it, or pass --group-id, "
       "--artifact-id and --version"},
      {"trailing text after the document element is not read", kLibPom + "<<<garbage", {}, "org.example:lib:1.0"},
  };
  // A fresh directory per case keeps each pom.xml apart and gives the path that replaces the
  // placeholder.
  for (const auto& c : cases) {
    testutil::TempDir d;
    std::string pom = d.Write("pom.xml", c.pom);
    auto opts = c.opts;
    auto r = planRelease({pom}, opts);
    std::string got = r.ok() ? r->GroupID + ":" + r->ArtifactID + ":" + r->Version : r.error().Message();
    std::string want = c.want;
    // The five characters of "\"POM\"" are replaced by the real path in quotes, because the
    // temporary path differs on each run.
    if (auto at = want.find("\"POM\""); at != std::string::npos) want.replace(at, 5, "\"" + pom + "\"");
    EXPECT_EQ(got, want) << c.name;
    // Every refusal here must be a UsageError, including an unreadable POM and one that declares
    // entities.
    if (!r.ok()) {
      EXPECT_TRUE(base::As<errs::UsageError>(r.error())) << c.name;
    }
  }
}

TEST_F(PlanTest, PomOverItsCapIsRefused) {
  // The comment alone is longer than kPomCap, so the document is refused on size even though the
  // coordinates come before it.
  std::string big = "<project><groupId>g</groupId><artifactId>lib</artifactId><version>1.0</version><!--" +
                    std::string(kPomCap, 'x') + "--></project>";
  auto r = planRelease({W("lib-1.0.pom", big)}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("is not a readable POM (it is larger than 2097152 bytes)"), std::string::npos)
      << r.error().Message();
  // The same POM within the cap is fine: the elements before the comment count.
  auto small = planRelease({W("lib-1.0.pom",
                              "<project><groupId>g</groupId><artifactId>lib</artifactId><version>1.0"
                              "</version><!--" +
                                  std::string(1000, 'x') + "--></project>")},
                           {});
  EXPECT_TRUE(small.ok());
}

// pom.xml is uploaded under the name made from its coordinates, and a jar in a subdirectory keeps
// only its base name.
TEST_F(PlanTest, PomXmlIsSentUnderItsCoordinates) {
  auto r = planRelease({W("pom.xml", kLibPom), W("target/lib-1.0.jar")}, {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Remotes(*r), (std::vector<std::string>{"lib-1.0.pom", "lib-1.0.jar"}));
}

// A -SNAPSHOT version lets timestamped file names pass the stem check, while the directory keeps
// the full version.
TEST_F(PlanTest, SnapshotFilesWithTimestamps) {
  std::map<std::string, std::string> opts = {{"group-id", "g"}, {"artifact-id", "lib"}, {"version", "1.0-SNAPSHOT"}};
  auto r = planRelease({W("lib-1.0-20240101.120000-3.jar"), W("lib-1.0-SNAPSHOT.pom.sha1")}, opts);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->dirSegments().back(), "1.0-SNAPSHOT");
  EXPECT_EQ(Remotes(*r), (std::vector<std::string>{"lib-1.0-20240101.120000-3.jar", "lib-1.0-SNAPSHOT.pom.sha1"}));
  // Only the exact "-SNAPSHOT" ending counts.
  opts["version"] = "1.0-snapshot";
  // The stem is now lib-1.0-snapshot, which the timestamped jar's name does not start with.
  EXPECT_FALSE(planRelease({W("lib-1.0-20240101.120000-3.jar")}, opts).ok());
}

// Each case must fail in planRelease with the exact message and a UsageError;
// RefusedPlanSendsNothing shows that such a refusal sends no request.
TEST_F(PlanTest, RefusedBeforeAnyUpload) {
  std::map<std::string, std::string> opts = {{"group-id", "g"}, {"artifact-id", "lib"}, {"version", "1.0"}};
  std::string jar = W("lib-1.0.jar");
  // It has the same base name as jar, so the two collide on the remote name.
  std::string dup = W("other/lib-1.0.jar");
  std::string pom1 = W("lib-1.0.pom", kLibPom);
  std::string pom2 = W("a/pom.xml", kLibPom);
  std::string meta = W("maven-metadata.xml");
  std::string meta_sum = W("Maven-Metadata.xml.sha1");
  // An empty file, refused because there is nothing to upload.
  std::string empty = W("lib-1.0-empty.jar", "");
  std::string foreign = W("app-1.0.jar");
  // A directory named like a release file, to reach the not-a-regular-file refusal.
  std::string dirpath = dir.Join("lib-1.0-dir");
  std::filesystem::create_directory(dirpath);
  struct Case {
    std::vector<std::string> paths;
    std::map<std::string, std::string> opts;
    std::string want;
  } cases[] = {
      {{pom1, pom2},
       {},
       "two POMs were given (" + pom1 + " and " + pom2 +
           "); a push is one release, push the other "
           "version separately"},
      {{jar, meta},
       opts,
       "\"" + meta +
           "\" is maven-metadata.xml or one of its checksums or signatures: the server "
           "keeps it up to date from the POM, so tav does not upload it"},
      {{meta_sum},
       opts,
       "\"" + meta_sum +
           "\" is maven-metadata.xml or one of its checksums or signatures: the "
           "server keeps it up to date from the POM, so tav does not upload it"},
      {{jar, empty}, opts, "\"" + empty + "\" is empty; there is nothing to upload"},
      {{dirpath}, opts, "\"" + dirpath + "\" is not a regular file"},
      {{jar, foreign},
       opts,
       "\"" + foreign +
           "\" does not belong to g:lib:1.0: a file of this version is named "
           "lib-1.0[-classifier].<extension>; check the file or "
           "--group-id/--artifact-id/--version"},
      {{jar, dup}, opts, jar + " and " + dup + " would both be uploaded as lib-1.0.jar"},
      {{jar},
       {},
       "cannot tell the coordinates of the release: pass --group-id, --artifact-id, --version, or include "
       "the .pom (or pom.xml) among the files"},
      {{jar},
       {{"group-id", "g"}, {"version", "1.0"}},
       "cannot tell the coordinates of the release: pass --artifact-id, or include the .pom (or pom.xml) among the "
       "files"},
      {{jar},
       {{"group-id", "g/h"}, {"artifact-id", "lib"}, {"version", "1.0"}},
       "the groupId \"g/h\" is not usable (a Maven coordinate has no slash or space and no unresolved ${property}); "
       "pass --group-id"},
      {{jar},
       {{"group-id", "g..h"}, {"artifact-id", "lib"}, {"version", "1.0"}},
       "the coordinates g..h:lib:1.0 do not make a repository path (invalid path segment \"\"); check --group-id, "
       "--artifact-id and --version"},
      {{dir.Join("lib-1.0-missing.jar")},
       opts,
       "cannot read \"" + dir.Join("lib-1.0-missing.jar") + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = planRelease(c.paths, c.opts);
    // ASSERT stops at the first unexpected success and prints the message that was expected.
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(base::As<errs::UsageError>(r.error())) << c.want;
  }
}

class PushTest : public ::testing::Test {
 protected:
  // Puts every file into Files and the first one also into Path, and gives empty coordinate
  // options so that the POM supplies them. The target is the test server's /repo with a fixed
  // credential.
  format::PushRequest Request(const std::vector<std::string>& files) {
    format::PushRequest req;
    req.Path = files.front();
    req.Files = files;
    req.Options = {{"group-id", ""}, {"artifact-id", ""}, {"version", ""}};
    req.Target.HTTP = download::TestHTTP();
    req.Target.RepoURL = srv.URL() + "/repo";
    req.Target.Credential = {"tavrin", secret::String("tok")};
    return req;
  }
  httptest::Server srv;
  testutil::TempDir dir;
  base::Context ctx;
};

TEST_F(PushTest, SequentialPutsInOrder) {
  // Every request is answered 201 unless a test sets a reply for a path.
  srv.Fallback([](const httptest::Recorded&) { return httptest::Reply::Of(201); });
  std::string jar = dir.Write("target/lib-1.0.jar", "jar bytes");
  std::string pom = dir.Write("pom.xml", kLibPom);
  std::string sum = dir.Write("target/lib-1.0.jar.sha1", "0123");
  // The files are given as jar, POM, checksum and must be sent as POM, jar, checksum.
  auto res = Format().Push(ctx, Request({jar, pom, sum}));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, "/repo/org/example/lib/1.0/lib-1.0.pom");
  EXPECT_EQ(reqs[0].Body, kLibPom);
  EXPECT_EQ(reqs[1].Target, "/repo/org/example/lib/1.0/lib-1.0.jar");
  EXPECT_EQ(reqs[1].Body, "jar bytes");
  EXPECT_EQ(reqs[2].Target, "/repo/org/example/lib/1.0/lib-1.0.jar.sha1");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "PUT");
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    // The same Basic Authorization value from the request's credential is on every PUT.
    EXPECT_EQ(r.Header("Authorization"), "Basic dGF2cmluOnRvaw==");
    // Content-Length equals the body's size, so each file is sent whole.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));
  }
  // Artifacts follow the upload order. Each carries the group:artifact name and the local path,
  // not the remote name.
  ASSERT_EQ(res->Artifacts.size(), 3u);
  EXPECT_EQ(res->Artifacts[0].Name, "org.example:lib");
  EXPECT_EQ(res->Artifacts[0].Version, "1.0");
  EXPECT_EQ(res->Artifacts[0].Path, pom);
  EXPECT_EQ(res->Artifacts[1].Path, jar);
}

// The foreign jar fails planning, so the server must see no request at all.
TEST_F(PushTest, RefusedPlanSendsNothing) {
  std::string jar = dir.Write("lib-1.0.jar", "jar");
  std::string other = dir.Write("app-1.0.jar", "jar");
  auto req = Request({jar, other});
  req.Options = {{"group-id", "g"}, {"artifact-id", "lib"}, {"version", "1.0"}};
  auto res = Format().Push(ctx, req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(PushTest, FailureAfterStoredFilesNamesWhatIsStored) {
  srv.Fallback([](const httptest::Recorded&) { return httptest::Reply::Of(201); });
  // The jar, third in upload order, is refused with 403 after the POM and the sources jar were
  // stored; later assertions check that the status reaches an APIError.
  srv.On("/repo/org/example/lib/1.0/lib-1.0.jar",
         httptest::Reply::Text(R"({"msgId":"quotaExceeded","text":"the plan is full","errorCode":"t-1"})", 403));
  std::vector<std::string> files = {dir.Write("lib-1.0.pom", kLibPom), dir.Write("lib-1.0-sources.jar", "s"),
                                    dir.Write("lib-1.0.jar", "j"), dir.Write("lib-1.0.jar.asc", "a"),
                                    dir.Write("lib-1.0.jar.md5", "m")};
  auto res = Format().Push(ctx, Request(files));
  ASSERT_FALSE(res.ok());
  // The error must be a PartialError whose message names the stored files, the unsent files and,
  // at the end, the cause's own message.
  auto partial = base::As<pushkit::PartialError>(res.error());
  ASSERT_TRUE(partial);
  EXPECT_EQ(res.error().Message(),
            "the upload of lib-1.0.jar failed after 2 file(s) of org.example:lib:1.0 were stored (stored: "
            "lib-1.0.pom, lib-1.0-sources.jar; not sent: lib-1.0.jar.asc, lib-1.0.jar.md5). The version is incomplete "
            "on the server and was not rolled back; fix the cause and push only the files that are not stored yet, "
            "because a repository that does not allow overrides refuses the stored ones: " +
                partial->Err.Message());
  // Only the two stored files appear as artifacts, in upload order.
  ASSERT_EQ(partial->Artifacts.size(), 2u);
  EXPECT_EQ(partial->Artifacts[0].Path, files[0]);
  EXPECT_EQ(partial->Artifacts[1].Path, files[1]);
  // The cause stays reachable: the server's refusal as an APIError.
  auto api = base::As<errs::APIError>(res.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 403);
  // The POM, the sources jar and the jar were requested; the signature and the checksum never
  // were.
  EXPECT_EQ(srv.Requests().size(), 3u);

  // The last file failing: nothing is left unsent.
  httptest::Server last;
  last.Fallback([](const httptest::Recorded&) { return httptest::Reply::Of(201); });
  last.On("/repo/org/example/lib/1.0/lib-1.0.jar", httptest::Reply::Of(500));
  auto req = Request({files[0], files[2]});
  req.Target.RepoURL = last.URL() + "/repo";
  auto res2 = Format().Push(ctx, req);
  ASSERT_FALSE(res2.ok());
  EXPECT_NE(res2.error().Message().find("(stored: lib-1.0.pom; not sent: none)"), std::string::npos)
      << res2.error().Message();
}

// When the first PUT fails, the error is the server's plain APIError, not a PartialError, and no
// second request follows.
TEST_F(PushTest, FirstFailureIsThePlainError) {
  srv.Fallback([](const httptest::Recorded&) { return httptest::Reply::Of(401); });
  auto res = Format().Push(ctx, Request({dir.Write("lib-1.0.pom", kLibPom), dir.Write("lib-1.0.jar", "j")}));
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(base::As<pushkit::PartialError>(res.error()));
  EXPECT_TRUE(base::As<errs::APIError>(res.error()));
  EXPECT_EQ(srv.Requests().size(), 1u);
}

}  // namespace
}  // namespace tav::maven
