/*
 * Exercises the NuGet transfer code from the bottom up: id normalisation and version choice,
 * service-index parsing and resource lookup, and .nuspec and .nupkg identity, then push and
 * download run through Format against a local test server. Most tests are tables that render each
 * outcome as one text, either the result or "error: " plus the message, and compare only the
 * prefix a case spells out, so the tail of long messages stays free. The transfer tests share a
 * fixture whose server and temporary directory last for the whole test, so a test that pushes or
 * downloads twice sees the requests of both calls.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "download/fetcher.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/nuget/nuget.h"
#include "format/nuget/transfer.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "testutil/archives.h"
#include "testutil/packages.h"
#include "testutil/tempdir.h"

namespace tav::nuget {
namespace {

using testutil::Nupkg;
using testutil::Nuspec;
using testutil::Zip;

// Renders a result and an error alike as one string, so a single EXPECT_EQ covers both outcomes.
std::string Text(const base::Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().Message(); }

// ---- versions ----

TEST(NuGetVersion, IdsAreTrimmedAndLowerCased) { EXPECT_EQ(NormalizeID("  Newtonsoft.Json\t"), "newtonsoft.json"); }

TEST(NuGetVersion, PickVersion) {
  struct Case {
    std::vector<std::string> listed;
    std::string requested, want;
  } cases[] = {
      {{"1.0.0", "2.0.0-beta", "1.5.0"}, "", "1.5.0"},
      {{"1.0.0-alpha", "1.0.0-beta", "0.9.0-rc"}, "", "1.0.0-beta"},
      {{"1.0.0", "2.0.0-beta"}, "2.0.0-BETA", "2.0.0-beta"},
      {{"1.0.0.0", "1.1.0"}, "1.0", "1.0.0"},
      {{"junk", "1.0.0", "1.0.0.0"}, "", "1.0.0"},
      {{"1.0.0"}, "1.2", "error: the repository lists no version \"1.2\" of \"p\" (it lists 1.0.0)"},
      {{}, "", "error: the repository lists no version of \"p\""},
      {{"x", "y"}, "", "error: none of the versions of \"p\" that the repository lists is a NuGet version (x, y)"},
  };
  // The requested text is printed on failure so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(Text(pickVersion(c.listed, "p", c.requested)), c.want) << c.requested;

  // Twelve texts that do not parse push the error list past its limit: v0 to v9 are shown, and v10
  // and v11 become ", ...".
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("v" + std::to_string(i));
  EXPECT_EQ(Text(pickVersion(many, "p", "")),
            "error: none of the versions of \"p\" that the repository lists is a NuGet version (v0, v1, v2, v3, v4, "
            "v5, v6, v7, v8, v9, ...)");
  // The control character in a listed text reaches the message as a space.
  EXPECT_EQ(versionList({"a\x1b[2Jb"}), "a [2Jb");
}

// ---- the service index ----

const char kIndexURL[] = "https://r.example/acme/nuget/v3/index.json";

// Wraps resource objects in the smallest index document that has a version and a resources list.
std::string Index(const std::string& resources) { return R"({"version":"3.0.0","resources":[)" + resources + "]}"; }

TEST(ServiceIndex, FindPrefersTheExactTypeVersion) {
  // Every case looks up PackageBaseAddress 3.0.0; relative @ids resolve against kIndexURL, so "b/"
  // becomes .../v3/b/ while "/flat/" replaces the whole path.
  struct Case {
    std::string name, resources, want;
  } cases[] = {
      {"exact version wins over an earlier unversioned one",
       R"({"@id":"a/","@type":"PackageBaseAddress"},{"@id":"b/","@type":"PackageBaseAddress/3.0.0"})",
       "https://r.example/acme/nuget/v3/b/"},
      {"otherwise the first of any version",
       R"({"@id":"a/","@type":"PackageBaseAddress/2.0.0"},{"@id":"b/","@type":"PackageBaseAddress"})",
       "https://r.example/acme/nuget/v3/a/"},
      {"names in any case, versions exactly",
       R"({"@id":"a/","@type":"packagebaseaddress/3.0.0-beta"},{"@id":"b/","@type":"PACKAGEBASEADDRESS/3.0.0"})",
       "https://r.example/acme/nuget/v3/b/"},
      {"a blank @id is skipped",
       R"({"@id":"  ","@type":"PackageBaseAddress/3.0.0"},{"@id":"c","@type":"PackageBaseAddress"})",
       "https://r.example/acme/nuget/v3/c"},
      {"a list of types matches on any",
       R"({"@id":"x","@type":"SearchQueryService"},{"@id":"/flat/","@type":["RegistrationsBaseUrl","PackageBaseAddress/3.0.0"]})",
       "https://r.example/flat/"},
      {"a numeric @type is unusable, not an error",
       R"({"@id":"x","@type":3},{"@id":"y","@type":["PackageBaseAddress",4]},{"@id":"z","@type":"PackageBaseAddress"})",
       "https://r.example/acme/nuget/v3/z"},
      {"member names without case", R"({"@ID":"m","@Type":"PackageBaseAddress/3.0.0"})",
       "https://r.example/acme/nuget/v3/m"},
      {"the same origin written out, fragment dropped, query kept",
       R"({"@id":"HTTPS://R.EXAMPLE:443/f/?k=v#frag","@type":"PackageBaseAddress/3.0.0"})",
       "https://R.EXAMPLE:443/f/?k=v"},
      {"another host", R"({"@id":"https://evil.example/f/","@type":"PackageBaseAddress/3.0.0"})",
       "error: the service index points PackageBaseAddress to https://evil.example, another origin than the "
       "repository (https://r.example); tav sends credentials only to the repository, so it refuses. If the server "
       "runs behind a proxy it builds these addresses from the wrong scheme or host: fix the proxy headers "
       "(forward-headers-strategy)"},
      {"another scheme", R"({"@id":"http://r.example/f/","@type":"PackageBaseAddress/3.0.0"})",
       "error: the service index points PackageBaseAddress to http://r.example, another origin"},
      {"another port", R"({"@id":"https://r.example:8443/f/","@type":"PackageBaseAddress/3.0.0"})",
       "error: the service index points PackageBaseAddress to https://r.example:8443, another origin"},
      {"a scheme-relative address elsewhere", R"({"@id":"//evil.example/f/","@type":"PackageBaseAddress/3.0.0"})",
       "error: the service index points PackageBaseAddress to https://evil.example, another origin"},
      {"an unusable address", R"({"@id":"https://r.example:x/","@type":"PackageBaseAddress/3.0.0"})",
       "error: the service index gives an unusable address for PackageBaseAddress: https://r.example:x/"},
      {"none", R"({"@id":"p","@type":"PackagePublish/2.0.0"})",
       "error: the service index https://r.example/acme/nuget/v3/index.json lists no PackageBaseAddress resource, "
       "so tav does not know where to download; this repository does not serve what NuGet clients need for it "
       "(check that --repo is a NuGet repository)"},
  };
  // Every body must parse; the origin and address errors come from find, not from parsing.
  for (const auto& c : cases) {
    auto index = parseServiceIndex(Index(c.resources), kIndexURL);
    ASSERT_TRUE(index.ok()) << c.name << ": " << index.error().Message();
    std::string got = Text(index->find("PackageBaseAddress", "3.0.0"));
    // Only the wanted prefix is compared, so cases such as "another scheme" pin the message just
    // up to "another origin".
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
  }
}

TEST(ServiceIndex, DocumentsThatAreNotAnIndex) {
  // HTML is not JSON, so parsing fails with the not-a-valid-index prefix.
  auto bad = parseServiceIndex("<html>", kIndexURL);
  ASSERT_FALSE(bad.ok());
  std::string want =
      "the service index https://r.example/acme/nuget/v3/index.json is not a valid NuGet service index (JSON with a "
      "\"resources\" list): ";
  EXPECT_EQ(bad.error().Message().substr(0, want.size()), want);
  // A top-level JSON array is refused as well, since an index must be an object.
  EXPECT_FALSE(parseServiceIndex("[]", kIndexURL).ok());
  // A resources member that is not a list makes no index; it does not mean
  // an index without resources.
  for (const std::string body : {R"({"resources": "not a list"})", R"({"resources": {"@id": "x"}})",
                                 R"({"version": "3.0.0", "Resources": 7})"}) {
    // Member names match without case, so "Resources": 7 is also a resources member that is not a
    // list.
    auto wrong = parseServiceIndex(body, kIndexURL);
    ASSERT_FALSE(wrong.ok()) << body;
    EXPECT_EQ(wrong.error().Message().substr(0, want.size()), want) << body;
  }
  // No resources member, or null: an index with nothing in it.
  for (const std::string body : {"{}", R"({"resources": null})"}) {
    auto empty = parseServiceIndex(body, kIndexURL);
    ASSERT_TRUE(empty.ok()) << body;
    // An empty index parses, and the failure moves to the lookup, which names the missing resource
    // and the action.
    std::string none = Text(empty->find("PackagePublish", "2.0.0"));
    EXPECT_EQ(none.substr(0, 136),
              "error: the service index https://r.example/acme/nuget/v3/index.json lists no PackagePublish resource, "
              "so tav does not know where to push");
  }
  // An index address that does not parse fails even when the document itself is fine.
  EXPECT_FALSE(parseServiceIndex("{}", "http://[bad").ok());
}

// ---- the package ----

TEST(Nuspec, IdentityFromPackageMetadata) {
  // The rows show that the namespace and the case of element names do not matter, that an empty
  // <id/> gives way to a later one, that ids outside metadata's own children are ignored, and that
  // any entity declaration is refused.
  struct Case {
    std::string name, xml, want;  // want: "id version" or "error: ..."
  } cases[] = {
      {"NuGet's namespace", Nuspec("My.Lib", "1.2.3"), "My.Lib 1.2.3"},
      {"a prefixed namespace and any case",
       R"(<n:Package xmlns:n="urn:x"><n:METADATA><n:Id> p </n:Id><n:Version>1.0</n:Version></n:METADATA></n:Package>)",
       "p 1.0"},
      {"an empty id then a later one",
       "<package><metadata><id/><version>2.0</version><id>later</id></metadata></package>", "later 2.0"},
      {"ids elsewhere are ignored",
       "<package><metadata><dependencies><id>dep</id></dependencies><version>1.0</version></metadata>"
       "<id>outside</id></package>",
       "error: it has no <id> in <metadata>"},
      {"no version", "<package><metadata><id>p</id></metadata></package>", "error: it has no <version> in <metadata>"},
      {"content after both is not read", "<package><metadata><id>p</id><version>1</version></metadata><broken", "p 1"},
      {"entity declarations are refused",
       R"(<?xml version="1.0"?><!DOCTYPE package [<!ENTITY x "p">]><package><metadata><id>&x;</id><version>1</version></metadata></package>)",
       "error: it declares entities, which are not accepted"},
      {"external entities are refused",
       R"(<!DOCTYPE package [<!ENTITY x SYSTEM "file:///etc/passwd">]><package><metadata><id>&x;</id></metadata></package>)",
       "error: it declares entities, which are not accepted"},
      {"not XML", "<package><metadata>", "error: it is not well-formed XML"},
  };
  for (const auto& c : cases) {
    auto got = nuspecIdentity(c.xml);
    // Ids and versions come back trimmed: " p " in the prefixed-namespace row reads as "p".
    std::string text = got.ok() ? got->ID + " " + got->Version : "error: " + got.error().Message();
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name;
  }
}

TEST(Nupkg, ReadIdentityFromTheRootNuspec) {
  testutil::TempDir dir;
  // One byte over the cap and all spaces; it must fail on size before any XML is parsed.
  std::string big(kMaxNuspec + 1, ' ');
  std::string at_cap = "<package><metadata><id>p</id><version>1</version></metadata></package>";
  // Pads a valid nuspec with trailing spaces to exactly kMaxNuspec bytes, which must still be
  // accepted and parse.
  at_cap += std::string(kMaxNuspec - at_cap.size(), ' ');
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"usual", Nupkg("My.Lib", "1.0.0"), "My.Lib 1.0.0"},
      {"capitalised suffix", Zip({{"P.NUSPEC", Nuspec("p", "2.0")}}), "p 2.0"},
      {"stored, not deflated", Zip({{"p.nuspec", Nuspec("p", "3.0"), true}}), "p 3.0"},
      {"exactly at the cap", Zip({{"p.nuspec", at_cap}}), "p 1"},
      {"only in a folder", Zip({{"lib/p.nuspec", Nuspec("p", "1.0")}}),
       "error: \"$\" is not a NuGet package: it has no .nuspec at the root of the archive"},
      {"two at the root", Zip({{"a.nuspec", Nuspec("a", "1.0")}, {"B.Nuspec", Nuspec("b", "1.0")}}),
       "error: \"$\" is not a NuGet package: it has more than one .nuspec at the root of the archive"},
      {"over the cap", Zip({{"p.nuspec", big}}), "error: the .nuspec of \"$\" is larger than 4194304 bytes"},
      {"not a zip", "PK but not really", "error: \"$\" is not a NuGet package: a .nupkg is a zip archive ("},
      {"empty", "", "error: \"$\" is not a NuGet package: a .nupkg is a zip archive ("},
      {"unreadable XML", Zip({{"p.nuspec", "<package"}}), "error: the .nuspec of \"$\" cannot be read: it is not"},
  };
  for (const auto& c : cases) {
    // Each row gets its own file, named after the row, in the shared temporary directory.
    std::string path = dir.Write(c.name + ".nupkg", c.data);
    auto got = readIdentity(base::Context(), path);
    std::string text = got.ok() ? got->ID + " " + got->Version : "error: " + got.error().Message();
    std::string want = base::ReplaceAll(c.want, "$", path);
    EXPECT_EQ(text.substr(0, want.size()), want) << c.name;
    if (!got.ok()) {
      // Each failing row must map to exit code 2, since every error path that readIdentity takes
      // here goes through Usagef.
      EXPECT_EQ(errs::ExitCode(got.error()), 2) << c.name;
    }
  }
  // A directory named like a package opens but is refused as not a regular file.
  std::filesystem::create_directories(dir.Join("d.nupkg"));
  EXPECT_EQ(readIdentity(base::Context(), dir.Join("d.nupkg")).error().Message(),
            "\"" + dir.Join("d.nupkg") + "\" is not a regular file");
  // A missing path fails at open, with the platform's reason in the message.
  EXPECT_EQ(readIdentity(base::Context(), dir.Join("none.nupkg")).error().Message(),
            "cannot open \"" + dir.Join("none.nupkg") + "\": No such file or directory");
}

// ---- push and download against a recording server ----

// The program's client with each request body kept as it was sent: the test
// server hands multipart bodies to its form parser, not to the recorder.
class BodyRecorder : public httpx::Transport {
 public:
  explicit BodyRecorder(std::shared_ptr<httpx::Transport> inner) : inner_(std::move(inner)) {}
  // Reads the whole body, up to 64 << 20 = 67108864 bytes, records it, and hands the inner
  // transport a new one-shot body of the same declared size, so what is sent stays the same.
  base::Result<httpx::Response> Do(const base::Context& ctx, httpx::Request req) override {
    std::string body;
    if (!req.Body.Empty()) {
      auto r = req.Body.Open();
      if (!r.ok()) return r.error();
      auto all = base::ReadAll(**r, 64 << 20);
      if (!all.ok()) return all.error();
      body = std::move(*all);
      req.Body = httpx::RequestBody::Once(std::make_unique<base::StringReader>(body), req.Body.Size());
    }
    // Requests without a body record an empty string, so bodies lines up with requests: in the
    // push test the index GET is bodies[0] and the PUT is bodies[1].
    bodies.push_back(body);
    return inner_->Do(ctx, std::move(req));
  }
  base::Error Error(httpx::Response& resp) override { return inner_->Error(resp); }

  std::vector<std::string> bodies;

 private:
  std::shared_ptr<httpx::Transport> inner_;
};

class TransferTest : public ::testing::Test {
 protected:
  // The repository base inside the test server; the service index is then served at
  // /acme/nuget/v3/index.json.
  std::string Repo() const { return srv.URL() + "/acme/nuget"; }
  void ServeIndex(const std::string& resources) {
    srv.On("/acme/nuget/v3/index.json", httptest::Reply::Text(Index(resources)));
  }

  // Every call makes a new recorder, so recorder holds only the bodies of the most recent push.
  format::PushRequest Push(const std::string& path) {
    format::PushRequest req;
    req.Path = path;
    recorder = std::make_shared<BodyRecorder>(download::TestHTTP());
    req.Target.HTTP = recorder;
    req.Target.RepoURL = Repo();
    req.Target.Credential = {"tavrin", secret::String("tok")};
    return req;
  }
  // Downloads use a test fetcher with the same credential and write into dir/out.
  format::DownloadRequest Download(const std::string& id, const std::string& version = "") {
    auto f = download::TestFetcher(Repo(), {"tavrin", secret::String("tok")});
    format::DownloadRequest req;
    req.Name = id;
    req.Version = version;
    req.Dir = dir.Join("out");
    req.Target.Fetcher = f;
    return req;
  }
  // Each request the server saw, as "METHOD target", in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  Format nuget{[]() -> base::Result<std::string> { return std::string("/h"); }};
  std::shared_ptr<BodyRecorder> recorder;
  httptest::Server srv;
  testutil::TempDir dir;
  base::Context ctx;
};

TEST_F(TransferTest, PushPutsOneFormPartToThePublishAddress) {
  // A relative @id with a query: push resolves it against the index, adds the trailing slash to
  // the path and keeps the query after it, giving PUT /acme/nuget/v3/api/v2/package/?x=1.
  ServeIndex(R"({"@id":"api/v2/package?x=1","@type":"PackagePublish/2.0.0"})");
  srv.On("/acme/nuget/v3/api/v2/package/", httptest::Reply::Of(201));
  // "01.2.0-RC.1" must come back normalised as "1.2.0-rc.1", and the id lower-cased as "my.lib".
  std::string data = Nupkg("My.Lib", "01.2.0-RC.1");
  std::string path = dir.Write("My.Lib.nupkg", data);
  auto res = nuget.Push(ctx, Push(path));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Artifacts.size(), 1u);
  EXPECT_EQ(res->Artifacts[0].Name, "my.lib");
  EXPECT_EQ(res->Artifacts[0].Version, "1.2.0-rc.1");
  EXPECT_EQ(res->Artifacts[0].Path, path);

  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"GET /acme/nuget/v3/index.json", "PUT /acme/nuget/v3/api/v2/package/?x=1"}));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The index GET and the PUT both carry the Basic header made from the fixture's credential.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dGF2cmluOnRvaw==");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Basic dGF2cmluOnRvaw==");
  ASSERT_EQ(recorder->bodies.size(), 2u);
  struct {
    std::string Body;
  } put{recorder->bodies[1]};
  // Content-Length equals the recorded body, so prefix, file and suffix were sized before sending.
  EXPECT_EQ(reqs[1].Header("Content-Length"), std::to_string(put.Body.size()));
  std::string ct = reqs[1].Header("Content-Type");
  // The first 30 characters are exactly "multipart/form-data; boundary=", so b is the boundary
  // itself.
  ASSERT_EQ(ct.substr(0, 30), "multipart/form-data; boundary=");
  std::string b = ct.substr(30);
  // The body parsed back: one part, its headers, then the file unchanged.
  std::string head = "--" + b + "\r\n";
  ASSERT_EQ(put.Body.substr(0, head.size()), head);
  // end marks the blank line that closes the part headers; the file starts 4 bytes later.
  std::size_t end = put.Body.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(put.Body.substr(head.size(), end - head.size()),
            "Content-Disposition: form-data; filename=My.Lib.nupkg; name=package\r\nContent-Type: "
            "application/octet-stream");
  std::string tail = "\r\n--" + b + "--\r\n";
  // The body must hold at least the headers, the blank line and the closing tail.
  ASSERT_GE(put.Body.size(), end + 4 + tail.size());
  // The bytes between the headers and the tail must be the package file unchanged.
  EXPECT_TRUE(put.Body.substr(end + 4, put.Body.size() - end - 4 - tail.size()) == data);
  EXPECT_EQ(put.Body.substr(put.Body.size() - tail.size()), tail);
  // The boundary occurs only at the start and in the tail: the next "--" + b after the head sits 2
  // bytes into the tail, past its CRLF, so none occurs inside the file.
  EXPECT_EQ(put.Body.find("--" + b, head.size()), put.Body.size() - tail.size() + 2);
}

TEST_F(TransferTest, PushRefusals) {
  std::string good = dir.Write("p.nupkg", Nupkg("p", "1.0.0"));
  struct Case {
    std::string name, resources, path, want;
    // 0 for packages refused locally before any request, 1 when only the index is fetched.
    std::size_t requests;
  } cases[] = {
      {"bad version", "", dir.Write("v.nupkg", Nupkg("p", "1.0.0.0.0")),
       "the .nuspec of \"$\" has an invalid version: \"1.0.0.0.0\" is not a NuGet version", 0},
      {"no nuspec", "", dir.Write("n.nupkg", Zip({{"lib/x.dll", "x"}})),
       "\"$\" is not a NuGet package: it has no .nuspec at the root of the archive", 0},
      {"publish elsewhere", R"({"@id":"https://evil.example/push","@type":"PackagePublish/2.0.0"})", good,
       "the service index points PackagePublish to https://evil.example, another origin than the repository", 1},
      {"no publish resource", R"({"@id":"f/","@type":"PackageBaseAddress/3.0.0"})", good,
       "the service index " + Repo() +
           "/v3/index.json lists no PackagePublish resource, so tav does not know where to push",
       1},
  };
  for (const auto& c : cases) {
    httptest::Server s;
    s.On("/acme/nuget/v3/index.json", httptest::Reply::Text(Index(c.resources)));
    auto req = Push(c.path);
    // Each row has its own server, and want is rewritten from Repo() to that server's address.
    req.Target.RepoURL = s.URL() + "/acme/nuget";
    auto res = nuget.Push(ctx, req);
    ASSERT_FALSE(res.ok()) << c.name;
    std::string want = base::ReplaceAll(base::ReplaceAll(c.want, "$", c.path), Repo(), s.URL() + "/acme/nuget");
    EXPECT_EQ(res.error().Message().substr(0, want.size()), want) << c.name;
    EXPECT_EQ(s.Requests().size(), c.requests) << c.name;
  }
}

TEST_F(TransferTest, PushFailuresKeepTheServersWords) {
  std::string path = dir.Write("p.nupkg", Nupkg("p", "1.0.0"));
  // The first index request gets a 503 and a later one the real index; its unversioned
  // PackagePublish is still found, as the first of any version.
  srv.On("/acme/nuget/v3/index.json", {httptest::Reply::Of(503, "down"),
                                       httptest::Reply::Text(Index(R"({"@id":"push","@type":"PackagePublish"})"))});
  auto down = nuget.Push(ctx, Push(path));
  ASSERT_FALSE(down.ok());
  std::string want = "reading the service index " + Repo() + "/v3/index.json: ";
  EXPECT_EQ(down.error().Message().substr(0, want.size()), want);
  // The failed index read ends the push before any upload.
  EXPECT_EQ(Lines().size(), 1u);  // nothing uploaded

  // The first PUT is refused with field errors only, so the non-empty messages are joined into
  // Detail, giving "1.0.0 exists"; the second has a title, so Detail stays empty.
  srv.On("/acme/nuget/v3/push/",
         {httptest::Reply::Of(
              400, R"({"errors":[{"field":"package","code":"dup"},{"field":"version","message":"1.0.0 exists"}]})")
              .With("Content-Type", "application/problem+json"),
          httptest::Reply::Of(409, R"({"title":"Conflict","errors":[{"field":"version"}]})")
              .With("Content-Type", "application/problem+json")});
  auto fields = nuget.Push(ctx, Push(path));
  ASSERT_FALSE(fields.ok());
  auto api = errs::AsAPIError(fields.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 400);
  EXPECT_EQ(api->Detail, "1.0.0 exists");
  auto titled = nuget.Push(ctx, Push(path));
  ASSERT_FALSE(titled.ok());
  api = errs::AsAPIError(titled.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Title, "Conflict");
  EXPECT_EQ(api->Detail, "");
}

// The index is read whole up to its cap: exactly the cap is accepted, one
// byte more is refused before anything is uploaded.
TEST_F(TransferTest, ServiceIndexCap) {
  std::string path = dir.Write("p.nupkg", Nupkg("p", "1.0.0"));
  std::string index = Index(R"({"@id":"push","@type":"PackagePublish/2.0.0"})");
  // Pads the index with spaces to exactly kMaxServiceIndex bytes; the second reply is one byte
  // longer.
  index += std::string(kMaxServiceIndex - index.size(), ' ');
  srv.On("/acme/nuget/v3/index.json", {httptest::Reply::Text(index), httptest::Reply::Text(index + " ")});
  srv.On("/acme/nuget/v3/push/", httptest::Reply::Of(201));
  auto at_cap = nuget.Push(ctx, Push(path));
  EXPECT_TRUE(at_cap.ok()) << at_cap.error().Message();
  auto over = nuget.Push(ctx, Push(path));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "reading the service index " + Repo() + "/v3/index.json: the answer is larger than 1048576 bytes");
  // The index and PUT of the first push, then only the refused index of the second.
  EXPECT_EQ(Lines().size(), 3u);  // index, upload, index
}

TEST_F(TransferTest, DownloadFromTheFlatContainer) {
  ServeIndex(R"({"@id":"flat2/","@type":"PackageBaseAddress/3.0.0"})");
  srv.On("/acme/nuget/v3/flat2/my.lib/index.json",
         httptest::Reply::Text(R"({"versions":["0.9.0","1.0.0","1.0.0.0","2.0.0-beta"]})"));
  srv.On("/acme/nuget/v3/flat2/my.lib/1.0.0/my.lib.1.0.0.nupkg", httptest::Reply::Text("package bytes"));
  auto res = nuget.Download(ctx, Download("My.Lib", "1.0"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Files.size(), 1u);
  EXPECT_EQ(res->Files[0].Name, "my.lib");
  EXPECT_EQ(res->Files[0].Version, "1.0.0");
  EXPECT_TRUE(res->Files[0].File.Verified.empty());
  EXPECT_EQ(dir.Read("out/my.lib.1.0.0.nupkg"), "package bytes");
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"GET /acme/nuget/v3/index.json", "GET /acme/nuget/v3/flat2/my.lib/index.json",
                                      "GET /acme/nuget/v3/flat2/my.lib/1.0.0/my.lib.1.0.0.nupkg"}));

  // "latest" is no version: the highest release.
  srv.On("/acme/nuget/v3/flat2/my.lib/1.0.0/my.lib.1.0.0.nupkg", httptest::Reply::Text("again"));
  // "latest" picks 1.0.0, the highest release, over 2.0.0-beta; the same file is written again
  // into out, with Overwrite set.
  auto latest = Download("my.lib", "latest");
  latest.Overwrite = true;
  auto got = nuget.Download(ctx, latest);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Files[0].Version, "1.0.0");
}

TEST_F(TransferTest, DownloadRefusals) {
  struct Case {
    std::string name, id, version, resources, want;
    // 0 when the id or version is refused before any request, which must map to exit code 2;
    // otherwise exit code 1.
    std::size_t requests;
  } cases[] = {
      {"bad id", "../x", "", "", "\"../x\" is not a NuGet package id (letters, digits, '.', '_' and '-')", 0},
      {"bad version", "p", "1.x", "", "\"1.x\" is not a NuGet version (for example 1.2.3, 1.0 or 2.0.0-beta.1)", 0},
      {"base elsewhere", "p", "", R"({"@id":"https://evil.example/flat/","@type":"PackageBaseAddress/3.0.0"})",
       "the service index points PackageBaseAddress to https://evil.example, another origin", 1},
      {"base with a query", "p", "", R"({"@id":"flat/?sig=1","@type":"PackageBaseAddress/3.0.0"})",
       "the PackageBaseAddress of the service index has a query string (", 1},
      {"no base", "p", "", R"({"@id":"push","@type":"PackagePublish/2.0.0"})", "the service index ", 1},
      {"missing package", "p", "", R"({"@id":"flat/","@type":"PackageBaseAddress/3.0.0"})",
       "listing the versions of p: ", 2},
  };
  for (const auto& c : cases) {
    httptest::Server s;
    s.On("/acme/nuget/v3/index.json", httptest::Reply::Text(Index(c.resources)));
    auto req = Download(c.id, c.version);
    // Points the fetcher at this row's server instead of the fixture's.
    req.Target.Fetcher->RepoURL = s.URL() + "/acme/nuget";
    auto res = nuget.Download(ctx, req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().Message().substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(s.Requests().size(), c.requests) << c.name;
    EXPECT_EQ(errs::ExitCode(res.error()), c.requests == 0 ? 2 : 1) << c.name;
  }
  // No row created the output directory.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("out")));
}

}  // namespace
}  // namespace tav::nuget
