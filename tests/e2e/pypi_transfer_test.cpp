// tav push pypi and tav download pypi run as the built program against a
// recording server: the upload form compared with twine's for the same
// wheel and sdist (built by Debian's setuptools), and the file choice
// compared with pip's for the same static simple index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "testutil/digest.h"
#include "testutil/multipart.h"
#include "testutil/peer.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

using ::testing::HasSubstr;

// Build and both module probes run this interpreter by absolute path, so they use the system
// Python and its packages rather than whatever python3 is first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Returns the plain file names in dir, sorted, so two directories compare as vectors whatever
// order the iterator yields; a directory that does not exist gives an empty list instead of
// throwing, which lets a test assert that a failed download left nothing behind.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test below runs once per edition through the instantiation at the end; srv_ receives both
// tav's requests and those of the reference clients.
class PyPITransfer : public e2e::PanelTest {
 protected:
  // tav runs against the recording server. The edition comes from
  // TAVRIN_TYPE: the download's own --type option (wheel or sdist) takes the
  // flag's name.
  void SetUp() override {
    StartWithRepo("py", "PYPI");
    registry_ = srv_.URL();
    edition_by_env_ = true;
  }
  // The Cloud edition puts the owner before the repository in every route, so each route the
  // server answers and each URL handed to twine or pip starts here, e.g.
  // "/alice/py/simple/demo-pkg/" against "/py/simple/demo-pkg/".
  std::string Prefix() const { return Cloud() ? "/alice/py" : "/py"; }
  // Debian's python3 with a clean environment; false when it lacks a module.
  bool HasPython(const std::string& module) {
    // Only a zero exit of `python3 -c "import <module>"` counts as present; HOME points at the
    // test's temporary home so nothing under the real home is consulted.
    return testutil::Run({.argv = {kPython, "-c", "import " + module}, .env = {{"HOME", home_.path()}}}).exit_code == 0;
  }
  // The interpreter is prepended to args; PIP_CONFIG_FILE=/dev/null keeps any pip configuration
  // from changing the index or options, and the two-minute timeout bounds both builds and pip
  // runs.
  testutil::RunResult Python(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), kPython);
    return testutil::Run({.argv = std::move(args),
                          .env = {{"HOME", home_.path()}, {"PIP_CONFIG_FILE", "/dev/null"}},
                          .cwd = cwd,
                          .timeout = std::chrono::minutes(2)});
  }
  // A wheel and an sdist built by setuptools' own build backend; their paths.
  std::vector<std::string> Build() {
    // The metadata covers many upload fields at once: an underscore in the name, a markdown
    // readme, keywords, an author with email, classifiers, a dependency and an optional extra, so
    // the form comparison meets each of their spellings.
    home_.Write("src/pyproject.toml", R"([build-system]
requires = ["setuptools"]
build-backend = "setuptools.build_meta"
[project]
name = "Demo_Pkg"
version = "1.0.0"
description = "A demo"
readme = {text = "# Demo\n\nThe body.\n", content-type = "text/markdown"}
requires-python = ">=3.8"
keywords = ["one", "two"]
authors = [{name = "Ann", email = "ann@example.com"}]
classifiers = ["Programming Language :: Python :: 3", "License :: OSI Approved :: MIT License"]
dependencies = ["requests>=2"]
[project.optional-dependencies]
fast = ["ujson"]
[project.urls]
Home = "https://example.com"
)");
    home_.Write("src/src/demo_pkg/__init__.py", "VALUE = 1\n");
    // Calls the build backend's hooks directly, without a build frontend; '../dist' is relative to
    // the src directory, and the file names the hooks print are not read back but predicted below.
    auto r = Python({"-c",
                     "from setuptools import build_meta as b\nprint(b.build_wheel('../dist'))\n"
                     "print(b.build_sdist('../dist'))\n"},
                    home_.Join("src"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The names follow from the name and version above; the wheel comes first and the sdist
    // second, the order push and twine are given and the order the recorded POSTs are paired in.
    return {home_.Join("dist/Demo_Pkg-1.0.0-py3-none-any.whl"), home_.Join("dist/Demo_Pkg-1.0.0.tar.gz")};
  }

  // Requests are kept in arrival order, which FormMatchesTwine relies on to tell tav's uploads
  // from twine's.
  httptest::Server srv_;
};

// (name, value) of every field but the file, and the file's name and bytes.
std::vector<std::string> Form(const httptest::Recorded& r, const std::set<std::string>& skip = {}) {
  // The boundary is everything after "boundary=", e.g. "multipart/form-data; boundary=abc" gives
  // "abc".
  std::string ct = r.Header("Content-Type");
  std::string boundary = ct.substr(ct.find("boundary=") + 9);
  std::vector<std::string> out;
  for (const auto& p : testutil::ParseMultipart(r.Body, boundary)) {
    // Named skips and empty non-file fields are dropped, so a field one client sends empty and the
    // other omits still compares equal.
    if (skip.count(p.name) || (p.filename.empty() && p.value.empty())) continue;
    // A file part becomes "name=filename digest", so the bytes are compared by their sha256
    // without printing them, e.g. "content=Demo_Pkg-1.0.0-py3-none-any.whl <hex>".
    out.push_back(p.name + "=" +
                  (p.filename.empty() ? p.value : p.filename + " " + testutil::HexDigest("sha256", p.value)));
  }
  // The list keeps wire order; Comparable sorts it where order must not matter.
  return out;
}

// The fields as a sorted list, with what twine 4 spells its own way made
// alike: the name's "safe" form, the keywords as written in the metadata,
// "provides_extras" for the form's "provides_extra", and an sdist's
// pyversion.
std::vector<std::string> Comparable(std::vector<std::string> fields) {
  for (std::string& f : fields) {
    // Applied to both sides, so "name=Demo_Pkg" and "name=Demo-Pkg" both become "name=Demo-Pkg".
    if (base::HasPrefix(f, "name=")) f = base::ReplaceAll(f, "_", "-");
    // "keywords=one, two" becomes "keywords=one,two", matching however the other side joins them.
    if (base::HasPrefix(f, "keywords=")) f = base::ReplaceAll(f, " ", "");
    // 16 is the length of "provides_extras=", so "provides_extras=fast" becomes
    // "provides_extra=fast".
    if (base::HasPrefix(f, "provides_extras=")) f = "provides_extra=" + f.substr(16);
  }
  std::erase(fields, "pyversion=source");  // twine leaves it empty for an sdist
  // Sorting removes field order, which is checked separately on tav's own wheel form below.
  std::sort(fields.begin(), fields.end());
  return fields;
}

TEST_P(PyPITransfer, FormMatchesTwine) {
  // The test counts as a missing peer, not a failure, when twine or the build modules are absent.
  std::string twine = peers::Which("twine");
  if (twine.empty() || !HasPython("setuptools") || !HasPython("wheel")) {
    TAV_PEER_MISSING() << "twine or Debian's python3-setuptools/python3-wheel is missing; run "
                          "scripts/install-deps.sh --test";
  }
  // Every POST to the repository root gets a plain "OK", so both clients' uploads succeed with
  // nothing stored.
  srv_.On(Prefix() + "/", httptest::Reply::Text("OK"));
  auto dists = Build();
  // push runs before twine, so tav's two POSTs are the first two recorded and twine's the last
  // two.
  auto push = Tav({"push", "pypi", dists[0], dists[1], "--repo", "py", "--output", "json"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  // The reported name differs between the two files: the wheel's uses a hyphen, the sdist's (next
  // check) keeps the underscore.
  EXPECT_THAT(push.out, HasSubstr(R"("name":"Demo-Pkg","version":"1.0.0","file":")" + dists[0]));
  // The sdist's PKG-INFO spells the name as written; twine sends a "safe"
  // spelling of it, the server normalizes both.
  EXPECT_THAT(push.out, HasSubstr(R"("name":"Demo_Pkg","version":"1.0.0","file":")" + dists[1]));
  // twine logs in as "tavrin" with the same token tav uses, so the two clients' Authorization
  // headers must come out identical.
  auto up = testutil::Run({.argv = {twine, "upload", "--non-interactive", "--disable-progress-bar", "--repository-url",
                                    srv_.URL() + Prefix() + "/", dists[0], dists[1]},
                           .env = {{"HOME", home_.path()}, {"TWINE_USERNAME", "tavrin"}, {"TWINE_PASSWORD", token_}},
                           .timeout = std::chrono::minutes(2)});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;

  std::vector<httptest::Recorded> posts;
  for (const auto& r : srv_.Requests()) {
    if (r.Method == "POST") posts.push_back(r);
  }
  // Two uploads per client; an extra request such as a retried POST would shift the pairing below.
  ASSERT_EQ(posts.size(), 4u);
  // These fields are dropped only from twine's form; tav's form is compared whole.
  const std::set<std::string> twine_only = {"md5_digest", "blake2_256_digest", "comment", "gpg_signature"};
  // Pairs tav's i-th POST with twine's i-th: 0 with 2 for the wheel, 1 with 3 for the sdist.
  for (int i = 0; i < 2; ++i) {
    const auto& tav = posts[i];
    const auto& ref = posts[i + 2];
    EXPECT_EQ(tav.Path(), Prefix() + "/");
    EXPECT_EQ(tav.Header("Authorization"), ref.Header("Authorization"));
    // The declared length must equal the body the server recorded.
    EXPECT_EQ(tav.Header("Content-Length"), std::to_string(tav.Body.size()));
    EXPECT_EQ(Comparable(Form(tav)), Comparable(Form(ref, twine_only))) << "file " << i;
  }
  // The order is tav's own (twine 4 sends the same fields in another order).
  auto fields = Form(posts[0]);
  // These checks read tav's unsorted wheel form: the metadata version leads, keywords keep their
  // ", " separator and the dependency appears in its parenthesized form.
  EXPECT_EQ(fields.front(), "metadata_version=2.1");
  EXPECT_THAT(fields, ::testing::Contains("keywords=one, two"));
  EXPECT_THAT(fields, ::testing::Contains("requires_dist=requests (>=2)")) << base::Join(fields, "\n");
  // The file part must carry the wheel's own name and the digest of the file on disk, so the bytes
  // go up unchanged.
  EXPECT_THAT(fields, ::testing::Contains("content=Demo_Pkg-1.0.0-py3-none-any.whl " +
                                          testutil::HexDigest("sha256", testutil::ReadFile(dists[0]))));
}

TEST_P(PyPITransfer, DownloadChoosesWhatPipChooses) {
  if (!HasPython("pip")) TAV_PEER_MISSING() << "Debian's python3-pip is missing; run scripts/install-deps.sh --test";
  // Hand-made wheels of four versions (one a pre-release, one yanked) and
  // an sdist beside the highest final version.
  std::string script = R"(import base64, hashlib, sys, zipfile, tarfile, io, os
out = sys.argv[1]
def wheel(ver):
    di = f"demo_pkg-{ver}.dist-info"
    files = {"demo_pkg/__init__.py": f"V = '{ver}'\n".encode(),
             f"{di}/METADATA": f"Metadata-Version: 2.1\nName: demo-pkg\nVersion: {ver}\n".encode(),
             f"{di}/WHEEL": b"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    rec = "".join(f"{p},sha256={base64.urlsafe_b64encode(hashlib.sha256(d).digest()).rstrip(b'=').decode()},{len(d)}\n" for p, d in files.items())
    files[f"{di}/RECORD"] = (rec + f"{di}/RECORD,,\n").encode()
    with zipfile.ZipFile(os.path.join(out, f"demo_pkg-{ver}-py3-none-any.whl"), "w") as z:
        for p, d in files.items(): z.writestr(zipfile.ZipInfo(p, (1980, 1, 1, 0, 0, 0)), d)
for v in ["0.9", "1.0.0", "1.1rc1", "2.0"]: wheel(v)
with tarfile.open(os.path.join(out, "demo-pkg-1.0.0.tar.gz"), "w:gz") as t:
    data = b"Metadata-Version: 2.1\nName: demo-pkg\nVersion: 1.0.0\n"
    info = tarfile.TarInfo("demo-pkg-1.0.0/PKG-INFO"); info.size = len(data); t.addfile(info, io.BytesIO(data))
)";
  // The script writes into this directory and does not create it.
  std::filesystem::create_directories(home_.Join("files"));
  auto made = Python({"-c", script, home_.Join("files")}, home_.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // A static simple index with one anchor per file in sorted name order, each href carrying a
  // sha256 fragment that both clients verify the download against.
  std::string page = "<!DOCTYPE html><html><body>\n";
  for (const std::string& f : Files(home_.Join("files"))) {
    std::string data = testutil::ReadFile(home_.Join("files/" + f));
    // Files sit under Prefix()/files/, which the relative "../../files/" reaches from the page at
    // Prefix()/simple/demo-pkg/.
    srv_.On(Prefix() + "/files/" + f, httptest::Reply::Text(data));
    // The trailing hyphen restricts the match to version 2.0, so only that wheel is yanked.
    bool yanked = base::HasPrefix(f, "demo_pkg-2.0-");
    // The requires-python value is HTML-escaped (&gt;=3.6), so a client has to unescape it before
    // it can compare versions.
    page += "<a href=\"../../files/" + f + "#sha256=" + testutil::HexDigest("sha256", data) + "\"" +
            (yanked ? " data-yanked=\"broken\"" : "") + " data-requires-python=\"&gt;=3.6\">" + f + "</a><br/>\n";
  }
  // Only the normalized name has a page, so each spelling in the cases below must be normalized to
  // demo-pkg by both clients to be found.
  srv_.On(Prefix() + "/simple/demo-pkg/",
          httptest::Reply::Of(200, page + "</body></html>\n").With("Content-Type", "text/html"));

  // pip_spec is what pip is given; version feeds tav's --version and names the per-case
  // directories; want is the single file pip must pick.
  struct Case {
    std::string name, pip_spec, version;
    std::string want;
  } cases[] = {
      {"newest final, the wheel", "Demo_Pkg", "", "demo_pkg-1.0.0-py3-none-any.whl"},
      {"a yanked version when named", "demo.pkg==2.0", "2.0", "demo_pkg-2.0-py3-none-any.whl"},
      {"an older version", "demo-pkg==0.9", "0.9", "demo_pkg-0.9-py3-none-any.whl"},
  };
  // The first case has no version: 2.0 is yanked and 1.1rc1 is a pre-release, so the newest final
  // is 1.0.0, and its wheel wins over the sdist of the same version; naming 2.0 still fetches the
  // yanked wheel.
  for (const auto& c : cases) {
    // With an empty version the directories are "pip-" and "tav-", still distinct from those of
    // the other cases.
    std::string pip_dir = home_.Join("pip-" + c.version), tav_dir = home_.Join("tav-" + c.version);
    auto pip = Python({"-m", "pip", "download", "--no-deps", "--no-cache-dir", "--disable-pip-version-check",
                       "--index-url", srv_.URL() + Prefix() + "/simple/", "-d", pip_dir, c.pip_spec},
                      home_.path());
    ASSERT_EQ(pip.exit_code, 0) << c.name << pip.out << pip.err;
    // tav takes the bare name: cutting at the first '=' turns "demo.pkg==2.0" into "demo.pkg" and
    // leaves "Demo_Pkg" whole.
    std::vector<std::string> args = {"download", "pypi", c.pip_spec.substr(0, c.pip_spec.find('=')), "--repo", "py",
                                     "--dir",    tav_dir};
    if (!c.version.empty()) args.insert(args.end(), {"--version", c.version});
    auto tav = Tav(args);
    ASSERT_EQ(tav.exit_code, 0) << c.name << tav.err;
    // pip's pick is checked against want first, so the next line measures tav against a known
    // choice.
    EXPECT_EQ(Files(pip_dir), std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(Files(tav_dir), Files(pip_dir)) << c.name;
    // The bytes must equal the source file, not only the name.
    EXPECT_EQ(testutil::ReadFile(tav_dir + "/" + c.want), testutil::ReadFile(home_.Join("files/" + c.want))) << c.name;
  }
}

// A link to another origin is not followed: the file comes from the
// canonical route of the repository, and the other host sees nothing. A
// digest that does not match leaves no file.
TEST_P(PyPITransfer, LinksStayInTheRepositoryAndDigestsHold) {
  // A second origin: the index points at it with the digest of the real data, while it would serve
  // different bytes.
  httptest::Server other;
  std::string data = "the sdist";
  other.On("/demo-1.0.tar.gz", httptest::Reply::Text("other bytes"));
  srv_.On(Prefix() + "/simple/demo/",
          httptest::Reply::Text("<a href=\"" + other.URL() + "/demo-1.0.tar.gz#sha256=" +
                                testutil::HexDigest("sha256", data) + "\">demo-1.0.tar.gz</a>"));
  // The canonical route first answers 401 with a Basic challenge and then the data, so the
  // download has to repeat the request with credentials.
  srv_.On(Prefix() + "/demo/-/demo-1.0.tar.gz",
          {httptest::Reply::Of(401).With("WWW-Authenticate", "Basic"), httptest::Reply::Text(data)});
  auto dl = Tav({"download", "pypi", "demo", "--repo", "py", "--dir", home_.Join("out")});
  ASSERT_EQ(dl.exit_code, 0) << dl.err;
  EXPECT_EQ(testutil::ReadFile(home_.Join("out/demo-1.0.tar.gz")), data);
  // The foreign host received no request at all.
  EXPECT_TRUE(other.Requests().empty());
  std::vector<std::string> seen;
  // A path is tagged " auth" when it carried credentials, so the expected list shows the first
  // file request going without them and the repeat with them.
  for (const auto& r : srv_.Requests()) seen.push_back(r.Path() + (r.HasHeader("Authorization") ? " auth" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{Prefix() + "/simple/demo/", Prefix() + "/demo/-/demo-1.0.tar.gz",
                                            Prefix() + "/demo/-/demo-1.0.tar.gz auth"}));

  // A separate server reached through TavAt; its relative link carries a sha256 fragment that is
  // not the digest of the data it serves.
  httptest::Server bad;
  bad.On(Prefix() + "/simple/demo/",
         httptest::Reply::Text("<a href='demo-1.0.tar.gz#sha256=" + std::string(64, '0') + "'>demo-1.0.tar.gz</a>"));
  bad.On(Prefix() + "/simple/demo/demo-1.0.tar.gz", httptest::Reply::Text(data));
  auto mismatch = TavAt(bad.URL(), {"download", "pypi", "demo", "--repo", "py", "--dir", home_.Join("bad")});
  // Exit 1 marks a failed operation, as against 2 for the usage errors below.
  EXPECT_EQ(mismatch.exit_code, 1) << mismatch.err;
  EXPECT_THAT(mismatch.err, HasSubstr("downloading demo-1.0.tar.gz: "));
  // The bytes were received but failed the digest, and the directory holds no file.
  EXPECT_TRUE(Files(home_.Join("bad")).empty());
}

TEST_P(PyPITransfer, BadDistributionsSendNothing) {
  // Refused by its extension alone, as the first case expects.
  home_.Write("pkg-1.0.tgz", "x");
  // Write only supplies the path; the file is removed so tar creates the archive itself.
  std::string nometa = home_.Write("nometa-1.0.tar.gz", "");
  std::filesystem::remove(nometa);
  {
    // an sdist without PKG-INFO, made by tar itself
    home_.Write("nometa-1.0/setup.py", "x\n");
    auto tar =
        testutil::Run({.argv = {"/bin/tar", "-czf", nometa, "-C", home_.path(), "nometa-1.0/setup.py"}, .env = {}});
    ASSERT_EQ(tar.exit_code, 0) << tar.err;
  }
  // Each case must be a usage error (exit 2) whose stderr contains want.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"push", "pypi", home_.Join("pkg-1.0.tgz"), "--repo", "py"},
       "is not a wheel (.whl) or a source distribution (.tar.gz, .zip); the repository accepts nothing else"},
      {{"push", "pypi", nometa, "--repo", "py"}, "has no <name>-<version>/PKG-INFO, so it is not a valid distribution"},
      {{"download", "pypi", "x-", "--repo", "py"}, "\"x-\" is not a package name"},
      {{"download", "pypi", "x", "--repo", "py", "--type", "egg"}, "--type takes wheel or sdist, not \"egg\""},
  };
  for (const auto& c : cases) {
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.want << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want));
  }
  // None of the four reached the server: each is refused before any request.
  EXPECT_TRUE(srv_.Requests().empty());
}

// Runs every test once per edition in e2e::kEditions, named by e2e::EditionName.
INSTANTIATE_TEST_SUITE_P(Editions, PyPITransfer, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
