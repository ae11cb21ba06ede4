// `tav docker setup` in a fresh HOME: the credential-helper entry that the
// real skopeo then uses against a real registry (docker-registry with
// htpasswd authentication), the embedded login, the file Docker reads, and
// config.json files that are refused with nothing written.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "testutil/registry.h"

namespace tav {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Writes a one-layer OCI image layout (mkoci DIR TAG).
constexpr const char* kMakeLayout = R"SH(set -eu
dir=$1; tag=$2; w=$(mktemp -d)
mkdir -p "$dir/blobs/sha256" "$w/rootfs"
echo "hello from tav" > "$w/rootfs/hello.txt"
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$w/rootfs" -cf "$w/layer.tar" hello.txt
diffid=$(sha256sum "$w/layer.tar" | cut -d' ' -f1)
gzip -n -c "$w/layer.tar" > "$w/layer.tar.gz"
put() { d=$(sha256sum "$1" | cut -d' ' -f1); cp "$1" "$dir/blobs/sha256/$d"; echo "$d"; }
ldig=$(put "$w/layer.tar.gz"); lsize=$(stat -c %s "$w/layer.tar.gz")
printf '{"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' "$diffid" > "$w/config.json"
cdig=$(put "$w/config.json"); csize=$(stat -c %s "$w/config.json")
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:%s","size":%s}]}' "$cdig" "$csize" "$ldig" "$lsize" > "$w/manifest.json"
mdig=$(put "$w/manifest.json"); msize=$(stat -c %s "$w/manifest.json")
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"org.opencontainers.image.ref.name":"%s"}}]}' "$mdig" "$msize" "$tag" > "$dir/index.json"
printf '{"imageLayoutVersion":"1.0.0"}' > "$dir/oci-layout"
rm -rf "$w"; printf 'sha256:%s' "$mdig"
)SH";

// Runs `tav docker setup` against a panel that holds only alice and her token; pat_ is kept apart
// from token_, so TAVRIN_TOKEN is sent only by the tests that copy pat_ into token_.
class DockerSetup : public e2e::PanelTest {
 protected:
  // No repository is made, unlike StartWithRepo, and token_ stays empty, so a plain Setup run
  // carries no token in its environment.
  void SetUp() override {
    Start();
    p_.AddAccount({.Username = "alice"});
    pat_ = p_.IssueToken("alice");
  }

  // The default place of Docker's file under the test HOME; DockerConfigNamesTheFile shows that
  // DOCKER_CONFIG moves it elsewhere and leaves this path unwritten.
  std::string Config() const { return home_.Join(".docker/config.json"); }
  std::string ReadConfig() const { return home_.Read(".docker/config.json"); }
  // The build directory first on PATH, so the helper beside tav is found.
  std::string BuildPath() const { return testutil::BinaryDir() + "/app:/usr/bin:/bin"; }

  // Each call replaces extra_env_ with env for exactly one run and clears it afterwards, so a
  // variable given here never reaches a later Tav or Env call. PATH falls back to BuildPath only
  // when the caller gives none. A caller that passes "/usr/bin:/bin" hides
  // docker-credential-tavrin, which HelperMissingFromPathWritesNothing and
  // EmbeddedLoginReplacesTheHelperEntry rely on.
  testutil::RunResult Setup(std::vector<std::string> flags, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"docker", "setup"};
    args.insert(args.end(), flags.begin(), flags.end());
    if (!env.count("PATH")) env["PATH"] = BuildPath();
    extra_env_ = env;
    auto r = Tav(args);
    extra_env_.clear();
    return r;
  }

  std::string pat_;
};

// Checks fixed program paths rather than looking them up on PATH, since the runs below call
// /usr/bin/skopeo by its full path.
TEST_P(DockerSetup, SkopeoGetsTheTokenThroughTheHelper) {
  for (const char* program : {"/usr/bin/skopeo", "/usr/bin/docker-registry", "/usr/bin/htpasswd"}) {
    ASSERT_EQ(access(program, X_OK), 0) << program << " is missing; run scripts/install-deps.sh --test";
  }
  testutil::RegistryPeer reg;
  // The registry accepts exactly the user __token__ with pat_ as its password, so only a client
  // that has the token can read the image.
  ASSERT_EQ(reg.Start("__token__", pat_), "");
  // An image pushed with explicit credentials.
  auto layout = testutil::Run({.argv = {"/bin/sh", "-c", kMakeLayout, "mkoci", home_.Join("layout"), "1.0"}});
  ASSERT_EQ(layout.exit_code, 0) << layout.err;
  const std::string image = "docker://" + reg.Host() + "/web/app:1.0";
  // The push uses its own HOME (pusher) and explicit --dest-creds, so the image is in place before
  // tav has written any Docker configuration.
  auto push = testutil::Run({.argv = {"/usr/bin/skopeo", "copy", "-q", "--dest-tls-verify=false", "--dest-creds",
                                      "__token__:" + pat_, "oci:" + home_.Join("layout") + ":1.0", image},
                             .env = {{"HOME", home_.Join("pusher")}},
                             .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(push.exit_code, 0) << push.err;

  // tav signs in with the token (kept in the 0600 file) and sets Docker up.
  auto login = testutil::Run(
      {.argv = {testutil::TavPath(), "--hostname", p_.HostPort(), "--type", "os", "--api-url", p_.BaseURL(),
                "--registry-url", reg.URL(), "--insecure-storage", "auth", "login", "--with-token"},
       .env = Env(),
       .stdin_data = pat_ + "\n"});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  // No --hostname or --registry-url is passed here, and token_ is empty, so the registry host that
  // ends up in config.json can only come from the login stored just before.
  auto setup = testutil::Run({.argv = {testutil::TavPath(), "docker", "setup", "--yes"}, .env = [&] {
                                auto env = Env();
                                env["PATH"] = BuildPath();
                                return env;
                              }()});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  // Exactly one credHelpers key is written: the registry's host, not the panel's, naming the
  // helper by its suffix "tavrin".
  EXPECT_EQ(json::parse(ReadConfig()), json({{"credHelpers", {{reg.Host(), "tavrin"}}}}));
  EXPECT_THAT(setup.err, Not(HasSubstr(pat_)));

  auto skopeo_env = Env();
  skopeo_env["PATH"] = BuildPath();
  // Emptied so that skopeo's lookup of credentials goes through home_'s .docker/config.json and
  // the helper found on BuildPath.
  skopeo_env["XDG_RUNTIME_DIR"] = "";
  auto inspect =
      testutil::Run({.argv = {"/usr/bin/skopeo", "inspect", "--tls-verify=false", "--format", "{{.Digest}}", image},
                     .env = skopeo_env,
                     .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(inspect.exit_code, 0) << inspect.err;
  EXPECT_EQ(inspect.out, layout.out + "\n");

  // skopeo login on Docker's file hands the login to the helper, which
  // refuses to keep it.
  auto relogin = testutil::Run({.argv = {"/usr/bin/skopeo", "login", "--tls-verify=false", "--authfile", Config(),
                                         "--username", "__token__", "--password-stdin", reg.Host()},
                                .env = skopeo_env,
                                .stdin_data = pat_ + "\n",
                                .timeout = std::chrono::seconds(60)});
  // The login must fail: the helper declines to store credentials, and the token must appear in
  // neither output stream.
  EXPECT_NE(relogin.exit_code, 0);
  EXPECT_THAT(relogin.err, HasSubstr("docker-credential-tavrin does not store credentials: they are kept by tav."));
  EXPECT_THAT(relogin.out + relogin.err, Not(HasSubstr(pat_)));

  // A host the helper knows nothing of: "not found", which skopeo takes as
  // no credentials (the registry's own refusal follows), not as a failure.
  std::string other = "localhost:" + std::to_string(reg.Port());
  // The same registry, reached as localhost:<port>, a host name the helper has no entry for.
  home_.Write(".docker/config.json", json({{"credHelpers", {{other, "tavrin"}}}}).dump());
  auto anonymous =
      testutil::Run({.argv = {"/usr/bin/skopeo", "inspect", "--tls-verify=false", "docker://" + other + "/web/app:1.0"},
                     .env = skopeo_env,
                     .timeout = std::chrono::seconds(60)});
  EXPECT_NE(anonymous.exit_code, 0);
  // "authentication required" comes from the registry's anonymous refusal; "error getting
  // credentials" would mean skopeo took the helper's answer as an error.
  EXPECT_THAT(anonymous.err, HasSubstr("authentication required"));
  EXPECT_THAT(anonymous.err, Not(HasSubstr("error getting credentials")));
}

TEST_P(DockerSetup, WritesOnlyTheHostsEntryAndNotesAnOldLogin) {
  const std::string host = p_.HostPort();
  // An existing auths entry for the panel host, a credsStore and another tool's credHelpers entry;
  // every one of them must survive the edit.
  const std::string before = "{\n  \"auths\": {\n    \"" + host +
                             "\": {\"auth\": \"b2xkOmxvZ2lu\"}\n  },\n  \"credsStore\": \"desktop\",\n"
                             "  \"credHelpers\": {\"gcr.io\": \"gcloud\"}\n}\n";
  home_.Write(".docker/config.json", before);
  auto r = Setup({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json want = json::parse(before);
  // The expected file is the old one plus this single key, compared as parsed JSON so that
  // formatting is not at issue.
  want["credHelpers"][host] = "tavrin";
  EXPECT_EQ(json::parse(ReadConfig()), want);
  std::string after = ReadConfig();
  // Raw text checks: the untouched values keep their spelling in the rewritten file, beyond being
  // equal as JSON.
  EXPECT_THAT(after, HasSubstr("\"credsStore\": \"desktop\""));
  EXPECT_THAT(after, HasSubstr("{\"auth\": \"b2xkOmxvZ2lu\"}"));
  EXPECT_THAT(r.err, HasSubstr("config.json already has an \"auths\" entry for " + host));
  EXPECT_THAT(r.err, HasSubstr("Docker runs docker-credential-tavrin on every request to " + host));

  // Nothing changes the second time.
  auto again = Setup({"--yes"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(ReadConfig(), after);
}

// The helper check comes before any write: exit code 1 and not even the .docker directory is
// created.
TEST_P(DockerSetup, HelperMissingFromPathWritesNothing) {
  auto r = Setup({"--yes"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("docker-credential-tavrin is not on PATH (or is not executable): Docker needs it"));
  EXPECT_FALSE(std::filesystem::exists(home_.Join(".docker")));
}

// DOCKER_CONFIG names a directory; config.json is created inside it and the default file is never
// made.
TEST_P(DockerSetup, DockerConfigNamesTheFile) {
  auto r = Setup({"--yes"}, {{"DOCKER_CONFIG", home_.Join("elsewhere")}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(home_.Read("elsewhere/config.json")), json({{"credHelpers", {{p_.HostPort(), "tavrin"}}}}));
  EXPECT_FALSE(std::filesystem::exists(Config()));
}

// With --embed-token the helper is not needed, so the run succeeds even though PATH hides it; the
// host's credHelpers entry is removed while gcr.io's stays.
TEST_P(DockerSetup, EmbeddedLoginReplacesTheHelperEntry) {
  token_ = pat_;
  home_.Write(".docker/config.json", json({{"credHelpers", {{p_.HostPort(), "tavrin"}, {"gcr.io", "gcloud"}}}}).dump());
  auto r = Setup({"--embed-token", "--yes"}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json got = json::parse(ReadConfig());
  EXPECT_EQ(got["credHelpers"], json({{"gcr.io", "gcloud"}}));
  std::string auth = got["auths"][p_.HostPort()]["auth"];
  // The auths value is checked by decoding it with the system base64, expecting "alice:" followed
  // by the token.
  auto decoded = testutil::Run({.argv = {"/usr/bin/base64", "-d"}, .stdin_data = auth});
  EXPECT_EQ(decoded.out, "alice:" + pat_);
  EXPECT_THAT(r.err, Not(HasSubstr(pat_)));
  EXPECT_THAT(r.err, Not(HasSubstr(auth)));
  struct stat st {};
  ASSERT_EQ(stat(Config().c_str(), &st), 0);
  // Neither group nor others may hold any permission bit on a file that holds the token.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Docker's auths entry holds the token as base64 of user:token, a secret
// all the same: the warning names the file, except when nothing is written.
TEST_P(DockerSetup, EmbeddedTokenWarnsAboutTheFileUnlessNothingIsWritten) {
  // A dry run writes no file and so prints no warning; only the run that writes the file warns,
  // naming its path.
  token_ = pat_;
  const std::string warning = "warning: --embed-token writes the plain token into " + Config() +
                              ". Anyone who can read that file can use the token; keep the file private and out of "
                              "version control. Without the flag tav writes";
  auto dry = Setup({"--embed-token", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_THAT(dry.err, Not(HasSubstr("warning: --embed-token")));
  EXPECT_FALSE(std::filesystem::exists(Config()));
  auto written = Setup({"--embed-token", "--yes"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_THAT(written.err, HasSubstr(warning));
  EXPECT_THAT(ReadConfig(), HasSubstr("\"auths\""));
  EXPECT_THAT(written.err, Not(HasSubstr(pat_)));
}

TEST_P(DockerSetup, RefusesConfigFilesItCannotEdit) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const std::string& p) { std::ofstream(p) << "{\"auths\": "; }},
      {"credHelpers of the wrong type", [](const std::string& p) { std::ofstream(p) << "{\"credHelpers\": \"x\"}\n"; }},
      {"credHelpers entry of the wrong type",
       [&](const std::string& p) {
         // A credHelpers value for this host that is a number instead of a string.
         std::ofstream(p) << json({{"credHelpers", {{p_.HostPort(), 7}}}}).dump();
       }},
      {"a top level that is not an object", [](const std::string& p) { std::ofstream(p) << "[]\n"; }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directories(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh .docker directory holding only the file the case makes.
    std::filesystem::remove_all(home_.Join(".docker"));
    std::filesystem::create_directories(home_.Join(".docker"));
    c.make(Config());
    // The file's type is recorded so the test can tell whether tav replaced it, for example a FIFO
    // or a directory turned into a regular file.
    auto before = std::filesystem::status(Config()).type();
    // Only a regular file is read; reading the FIFO here would block with no writer.
    std::string content = std::filesystem::is_regular_file(Config()) ? ReadConfig() : "";
    auto r = Setup({"--yes"});
    EXPECT_NE(r.exit_code, 0) << r.err;
    // Guards against tav blocking when it opens the FIFO.
    EXPECT_FALSE(r.timed_out);
    EXPECT_THAT(r.err, HasSubstr("Error: "));
    EXPECT_EQ(std::filesystem::status(Config()).type(), before);
    if (std::filesystem::is_regular_file(Config())) {
      EXPECT_EQ(ReadConfig(), content);
    }
    // Exactly one entry remains, the original, so no temporary or backup file is left beside it.
    EXPECT_EQ(testutil::Entries(home_.Join(".docker")).size(), 1u);
  }
}

// The link must survive: the target file is rewritten and the symlink stays in place.
TEST_P(DockerSetup, ASymlinkedConfigIsEditedAtItsTargetAndStaysALink) {
  home_.Write("dotfiles/docker.json", "{\"auths\": {}}\n");
  std::filesystem::create_directories(home_.Join(".docker"));
  std::filesystem::create_symlink(home_.Join("dotfiles/docker.json"), Config());
  auto r = Setup({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(Config() + " is a symlink; editing its target " + home_.Join("dotfiles/docker.json")));
  EXPECT_TRUE(std::filesystem::is_symlink(Config()));
  EXPECT_EQ(json::parse(home_.Read("dotfiles/docker.json")),
            json({{"auths", json::object()}, {"credHelpers", {{p_.HostPort(), "tavrin"}}}}));
}

// Only the OS edition is run, unlike the push tests, which run both editions.
INSTANTIATE_TEST_SUITE_P(OS, DockerSetup, ::testing::Values(panel::Edition::kOS), e2e::EditionName);

}  // namespace
}  // namespace tav
