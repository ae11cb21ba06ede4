/*
 * Tests the PyPI download path from parsed links to a fetched file. The helpers Releases and
 * Choose build links for a project named "demo", pass them through releasesOf and choose, and turn
 * the result into either the chosen file name or an error message. An error message starts with
 * "usage: " for exit code 2 and "error: " otherwise. Table tests pin which file names count as
 * releases, the rules for choosing a file, when a link URL is kept or replaced by the repository
 * route, and which digest algorithms are checked. DownloadTest runs Format().Download against a
 * local HTTP server and a temp directory, covering one verified fetch and failures that must leave
 * no output.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "download/fetcher.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/pypi/pypi.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "platform/hash.h"
#include "testutil/tempdir.h"

namespace tav::pypi {
namespace {

// Releases of "demo" from file names; a leading "!" marks a yanked file.
std::vector<release> Releases(const std::vector<std::string>& files) {
  std::vector<link> links;
  for (std::string f : files) {
    link l;
    // The "!" marker is removed from the file name, so the name and the URL carry no trace of it;
    // only Yanked records it.
    l.Yanked = base::HasPrefix(f, "!");
    l.File = l.Yanked ? f.substr(1) : f;
    // The URL is derived from the file name alone, so choose is judged here by file names and
    // yanked flags only.
    l.URL = "https://r.example/repo/demo/" + l.File;
    links.push_back(l);
  }
  return releasesOf(links, "demo");
}

// The expected list keeps page order and shows several rules. The project prefix matches after
// name normalization and in any case ("Demo-"), and ".WHL" counts as a wheel. A name is dropped
// for another project, an ".egg", a path separator, a control byte, an empty version, a wheel with
// too few tags, or a 250-digit version. A version that is not PEP 440 is still kept, with parsedOK
// false.
TEST(ReleasesOf, WheelsAndSourceDistributionsOfTheProject) {
  auto rs =
      Releases({"Demo-1.0-py3-none-any.whl", "demo-1.0-1-cp312-cp312-linux_x86_64.WHL", "demo-1.0.tar.gz",
                "demo_x-2.0.tar.gz", "demo-x-2.0.zip", "demo-.zip", "demo-1.0-any.whl", "demo--py3-none-any.whl",
                "other-1.0.tar.gz", "demo-1.0.egg", "demo-1.0_rc1.tar.gz", "de/mo-1.0.tar.gz", "demo-1.0\x01.tar.gz",
                std::string("demo-1.0\xc2\x85.tar.gz"), "demo-" + std::string(250, '1') + ".zip", "demo-latest.zip"});
  // Each release is rendered as "file kind version", plus " unparsed" when parsing failed, so one
  // comparison checks the file, kind, text and parse flag together.
  std::vector<std::string> got;
  for (const release& r : rs) {
    got.push_back(r.link.File + " " + (r.kind == kind::wheel ? "wheel " : "sdist ") + r.versionText +
                  (r.parsedOK ? "" : " unparsed"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Demo-1.0-py3-none-any.whl wheel 1.0",
                     "demo-1.0-1-cp312-cp312-linux_x86_64.WHL wheel 1.0",
                     "demo-1.0.tar.gz sdist 1.0",
                     "demo-x-2.0.zip sdist x-2.0 unparsed",
                     "demo-1.0_rc1.tar.gz sdist 1.0_rc1",
                     "demo-latest.zip sdist latest unparsed",
                 }));
}

// Both outcome and class fit in one string: the file name on success, otherwise the message
// prefixed "usage: " for exit code 2 and "error: " for anything else.
std::string Choose(const std::vector<std::string>& files, const std::string& version, const std::string& file = "",
                   const std::string& type = "") {
  auto got = choose(Releases(files), "demo", version, file, type);
  if (!got.ok()) return std::string(errs::ExitCode(got.error()) == 2 ? "usage: " : "error: ") + got.error().Message();
  return got->link.File;
}

// With no version, the highest orderable version that is not yanked wins. Finals rank above
// pre-releases, rc above dev, post above final, and local ".2" above ".1". Among several files of
// one version, a single pure wheel is taken, but never under --type sdist. Version "1" matches
// both the 1.0 and 1.0.0 spellings. A yanked file is taken only when its version or file is named,
// and a named file overrides --type.
TEST(Choose, Table) {
  const std::vector<std::string> two_wheels = {"demo-1.0-py3-none-any.whl", "demo-1.0-cp312-cp312-linux_x86_64.whl"};
  std::vector<std::string> three = two_wheels;
  three.push_back("demo-1.0-py2.py3-none-any.whl");
  // These sizes sit at the edge of truncation: the "no such version" message lists ten versions
  // and then "...", while ten files in the several-files message are all listed.
  std::vector<std::string> eleven, ten;
  for (int i = 0; i < 11; ++i) eleven.push_back("demo-1." + std::to_string(i) + ".tar.gz");
  // The names are "demo-1.0-cp30-x-linux.whl" through "cp39", none of them pure, so no wheel can
  // be picked and choose must list all ten.
  for (int i = 0; i < 10; ++i) ten.push_back("demo-1.0-cp3" + std::to_string(i) + "-x-linux.whl");
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string version, file, type, want;
  } cases[] = {
      {"the pure wheel", two_wheels, "", "", "", "demo-1.0-py3-none-any.whl"},
      {"two pure wheels", three, "", "", "",
       "usage: version 1.0 of demo has several files and tav does not match them to your platform: "
       "demo-1.0-py3-none-any.whl, demo-1.0-cp312-cp312-linux_x86_64.whl, demo-1.0-py2.py3-none-any.whl; pick one "
       "with --file <name>, or narrow it with --type wheel|sdist"},
      {"final before pre-releases",
       {"demo-1.1rc1.tar.gz", "demo-1.0.tar.gz", "demo-1.1.dev0.tar.gz"},
       "",
       "",
       "",
       "demo-1.0.tar.gz"},
      {"rc above dev", {"demo-1.1.dev0.tar.gz", "demo-1.1rc1.tar.gz"}, "", "", "", "demo-1.1rc1.tar.gz"},
      {"post beats final", {"demo-1.0.tar.gz", "demo-1.0.post1.tar.gz"}, "", "", "", "demo-1.0.post1.tar.gz"},
      {"local parts",
       {"demo-1.0+local.1.tar.gz", "demo-1.0+local.2.tar.gz", "demo-1.0.tar.gz"},
       "",
       "",
       "",
       "demo-1.0+local.2.tar.gz"},
      {"one version, two spellings",
       {"demo-1.0.tar.gz", "demo-1.0.0-py3-none-any.whl"},
       "1",
       "",
       "sdist",
       "demo-1.0.tar.gz"},
      {"both spellings are candidates",
       {"demo-1.0.tar.gz", "demo-1.0.0-py3-none-any.whl"},
       "1",
       "",
       "",
       "demo-1.0.0-py3-none-any.whl"},
      {"sdist never takes the pure wheel rule",
       {"demo-1.0.tar.gz", "demo-1.0.zip"},
       "",
       "",
       "sdist",
       "usage: version 1.0 of demo has several files and tav does not match them to your platform: demo-1.0.tar.gz, "
       "demo-1.0.zip; pick one with --file <name>, or narrow it with --type wheel|sdist"},
      {"type wheel", {"demo-1.0.tar.gz", "demo-1.0-cp312-x-y.whl"}, "", "", "wheel", "demo-1.0-cp312-x-y.whl"},
      {"no file of the type",
       {"demo-1.0.tar.gz"},
       "",
       "",
       "wheel",
       "error: version 1.0 of demo has no wheel file in the index"},
      {"yanked is passed over", {"!demo-2.0.tar.gz", "demo-1.0.tar.gz"}, "", "", "", "demo-1.0.tar.gz"},
      {"yanked only when named", {"!demo-2.0.tar.gz", "demo-1.0.tar.gz"}, "2.0", "", "", "demo-2.0.tar.gz"},
      {"all yanked",
       {"!demo-2.0.tar.gz"},
       "",
       "",
       "",
       "error: the index of demo lists no version that tav can order (it lists 2.0); name one with --version or a "
       "file with --file"},
      {"yanked and not of a version", {"!demo-1.0.tar.gz", "demo-1.0.zip"}, "1.0", "", "", "demo-1.0.zip"},
      {"file wins and skips type",
       {"!demo-1.0.tar.gz", "demo-1.0-py3-none-any.whl"},
       "",
       "demo-1.0.tar.gz",
       "wheel",
       "demo-1.0.tar.gz"},
      {"file of another version",
       {"demo-1.0.tar.gz", "demo-2.0.tar.gz"},
       "2.0",
       "demo-1.0.tar.gz",
       "",
       "usage: demo-1.0.tar.gz is version 1.0, not 2.0"},
      {"no such file",
       {"demo-1.0.tar.gz"},
       "",
       "x.whl",
       "",
       "error: the index of demo lists no file \"x.whl\" (it lists demo-1.0.tar.gz)"},
      {"version latest is a plain text", {"demo-1.0.tar.gz", "demo-latest.zip"}, "latest", "", "", "demo-latest.zip"},
      {"no such version, eleven listed", eleven, "9", "", "",
       "error: the index of demo lists no version \"9\" (it lists 1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, "
       "...)"},
      {"ten files listed whole", ten, "", "", "",
       "usage: version 1.0 of demo has several files and tav does not match them to your platform: " +
           base::Join(ten, ", ") + "; pick one with --file <name>, or narrow it with --type wheel|sdist"},
      {"unparsed versions only",
       {"demo-latest.zip"},
       "",
       "",
       "",
       "error: the index of demo lists no version that tav can order (it lists latest); name one with --version or a "
       "file with --file"},
  };
  for (const auto& c : cases) EXPECT_EQ(Choose(c.files, c.version, c.file, c.type), c.want) << c.name;
}

// A link is kept only when its scheme, host (in any letter case), port and path stay under the
// repository path. Anything else falls back to repo + "/demo/-/" + file. That covers another host,
// plain http, a sibling path, a path that only shares the prefix ("pyx"), and ".." segments,
// whether literal, percent-encoded or trailing.
TEST(FileLocation, OnlyInsideTheRepository) {
  const std::string repo = "https://r.example:8443/acme/py";
  struct Case {
    std::string link, want;
  } cases[] = {
      {"https://r.example:8443/acme/py/files/demo-1.0.tar.gz", "https://r.example:8443/acme/py/files/demo-1.0.tar.gz"},
      {"https://R.EXAMPLE:8443/acme/py/demo-1.0.tar.gz", "https://R.EXAMPLE:8443/acme/py/demo-1.0.tar.gz"},
      {"https://evil.example/acme/py/demo-1.0.tar.gz", "https://r.example:8443/acme/py/demo/-/demo-1.0.tar.gz"},
      {"http://r.example:8443/acme/py/demo-1.0.tar.gz", "https://r.example:8443/acme/py/demo/-/demo-1.0.tar.gz"},
      {"https://r.example:8443/acme/other/demo-1.0.tar.gz", "https://r.example:8443/acme/py/demo/-/demo-1.0.tar.gz"},
      {"https://r.example:8443/acme/pyx/demo-1.0.tar.gz", "https://r.example:8443/acme/py/demo/-/demo-1.0.tar.gz"},
      {"https://r.example:8443/acme/py/../x/demo-1.0.tar.gz", "https://r.example:8443/acme/py/demo/-/demo-1.0.tar.gz"},
      {"https://r.example:8443/acme/py/x/%2e%2e/%2e%2e/y", "https://r.example:8443/acme/py/demo/-/demo-1.0.tar.gz"},
      {"https://r.example:8443/acme/py/x/..", "https://r.example:8443/acme/py/demo/-/demo-1.0.tar.gz"},
  };
  for (const auto& c : cases) {
    release r;
    // The fallback is built from the file name, not from the link, so every rejected link maps to
    // the same demo-1.0.tar.gz route.
    r.link.File = "demo-1.0.tar.gz";
    r.link.URL = c.link;
    auto got = fileLocation(repo, "demo", r);
    ASSERT_TRUE(got.ok()) << c.link;
    EXPECT_EQ(*got, c.want) << c.link;
  }
}

// sha256 yields a digest, while md5 or an empty algorithm yields nothing to check. A malformed
// hash ("zz") under sha1 is an error rather than nothing.
TEST(ChecksumOf, KnownAlgorithmsOnly) {
  link l;
  l.HashAlgorithm = "sha256";
  // 64 hex digits encode the 32 bytes of a sha256 digest, so this hash has the right size.
  l.Hash = std::string(64, 'a');
  auto sum = checksumOf(l);
  ASSERT_TRUE(sum.ok() && sum->has_value());
  EXPECT_EQ((*sum)->Algorithm(), "sha256");
  l.HashAlgorithm = "md5";
  EXPECT_FALSE(checksumOf(l)->has_value());
  l.HashAlgorithm = "";
  EXPECT_FALSE(checksumOf(l)->has_value());
  l.HashAlgorithm = "sha1";
  l.Hash = "zz";
  EXPECT_FALSE(checksumOf(l).ok());
}

// Each test gets its own server and temp directory; Request points a test fetcher at the server's
// /repo path with fixed credentials.
class DownloadTest : public ::testing::Test {
 protected:
  format::DownloadRequest Request(const std::string& name, std::map<std::string, std::string> options = {},
                                  const std::string& version = "") {
    auto f = download::TestFetcher(srv.URL() + "/repo", {"tavrin", secret::String("tok")});
    format::DownloadRequest req;
    req.Name = name;
    req.Version = version;
    // Every download writes under "out", so Failures can finally assert that the directory stayed
    // empty.
    req.Dir = dir.Join("out");
    req.Options = std::move(options);
    req.Target.Fetcher = f;
    return req;
  }
  // The hex sha256 of the served bytes, used to build a matching "#sha256=" fragment in a link.
  std::string Sha256(const std::string& data) { return base::Hex(platform::HashOf("sha256", data)); }

  httptest::Server srv;
  testutil::TempDir dir;
  base::Context ctx;
};

// "My_Package.Name" normalizes to "my-package-name", which is both the requested page path and the
// reported Name. The link is relative ("../../files/…"), so it must resolve against the page URL
// /repo/simple/my-package-name/ to /repo/files/…. The matching fragment is what makes Verified
// list sha256.
TEST_F(DownloadTest, NormalizedNameVerifiedFile) {
  std::string data = "wheel bytes";
  srv.On("/repo/simple/my-package-name/",
         httptest::Reply::Text("<a href=\"../../files/my_package_name-1.0-py3-none-any.whl#sha256=" + Sha256(data) +
                               "\">my_package_name-1.0-py3-none-any.whl</a>"));
  srv.On("/repo/files/my_package_name-1.0-py3-none-any.whl", httptest::Reply::Text(data));
  auto res = Format().Download(ctx, Request("My_Package.Name"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->Files.size(), 1u);
  EXPECT_EQ(res->Files[0].Name, "my-package-name");
  EXPECT_EQ(res->Files[0].Version, "1.0");
  EXPECT_EQ(res->Files[0].File.Verified, std::vector<std::string>{"sha256"});
  EXPECT_EQ(dir.Read("out/my_package_name-1.0-py3-none-any.whl"), data);
}

// Exit-2 cases (a bad name, --type or --file) must be refused before any request is sent. Exit-1
// cases reach the index and fail on its content or on the fetched bytes. Messages are compared by
// prefix, because digest and download errors append detail after the colon.
TEST_F(DownloadTest, Failures) {
  std::string data = "sdist bytes";
  struct Case {
    std::string name, page, want;
    std::map<std::string, std::string> options;
    int exit;
  } cases[] = {
      {"-demo", "", "\"-demo\" is not a package name (letters, digits, '.', '_' and '-')", {}, 2},
      {"demo", "", "--type takes wheel or sdist, not \"egg\"", {{"type", "egg"}}, 2},
      {"demo", "", "--file: \"../x\" is not usable as a file name", {{"file", "../x"}}, 2},
      {"demo",
       "<p>nothing</p>",
       "the index of demo lists no wheel or source distribution; check the name and the repository (tav package "
       "list shows what it holds)",
       {},
       1},
      {"demo",
       "<a href='demo-1.0.tar.gz#sha256=00'>demo-1.0.tar.gz</a>",
       "the index of demo has an unusable digest for demo-1.0.tar.gz: ",
       {},
       1},
      {"demo",
       "<a href='demo-1.0.tar.gz#sha256=" + std::string(64, '0') + "'>demo-1.0.tar.gz</a>",
       "downloading demo-1.0.tar.gz: ",
       {},
       1},  // the digest does not match
  };
  for (const auto& c : cases) {
    // A fresh server per case, so Requests() holds only that case's traffic.
    httptest::Server s;
    // An empty page installs no handler for the index, and every case with an empty page is a
    // usage error that must fail before asking for it.
    if (!c.page.empty()) s.On("/repo/simple/demo/", httptest::Reply::Text(c.page));
    // The file sits beside the page, because the links are relative and resolve against
    // /repo/simple/demo/.
    s.On("/repo/simple/demo/demo-1.0.tar.gz", httptest::Reply::Text(data));
    auto req = Request(c.name, c.options);
    // The fetcher from Request targets the fixture server, so it is re-pointed to this case's
    // server.
    req.Target.Fetcher->RepoURL = s.URL() + "/repo";
    auto res = Format().Download(ctx, req);
    ASSERT_FALSE(res.ok()) << c.want;
    // rfind at position 0 is true only when the message starts with want.
    EXPECT_EQ(res.error().Message().rfind(c.want, 0), 0u) << res.error().Message();
    EXPECT_EQ(errs::ExitCode(res.error()), c.exit) << c.want;
    if (c.exit == 2) {
      EXPECT_TRUE(s.Requests().empty()) << c.want;
    }
  }
  // No case leaves a file in "out", not even the one whose bytes were fetched but whose digest did
  // not match.
  EXPECT_TRUE(testutil::Entries(dir.Join("out")).empty());
}

}  // namespace
}  // namespace tav::pypi
