// `tav <format> setup` against the test panel of both editions: the files
// written into a fresh HOME, a second run that changes nothing, the modes
// that write nothing, the refusals that leave every file alone, and no
// token byte on the terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "e2e/fixture.h"
#include "e2e/setup_peers.h"
#include "httptest/server.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One format's setup in a fresh HOME.
struct FormatCase {
  std::string format;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;  // below HOME: golden content with {REG} {HP} {O} {TOKEN} {USER}
  std::vector<std::string> err_has;          // on stderr
  bool second_run_quiet = true;              // the second run writes nothing and runs nothing
};

const std::vector<FormatCase>& formatCases() {
  static const auto& cases = *new std::vector<FormatCase>{
      {"npm",
       {"--repo", "web"},
       {{".npmrc", "registry={REG}/{O}web/\n//{HP}/{O}web/:_authToken=${TAVRIN_TOKEN}\n"}},
       {"Steps for you to do by hand:\n  1. To use Tavrin only for one scope",
        "The token is read from the environment: set TAVRIN_TOKEN before you use the npm client.\n"}},
      {"pypi",
       {"--repo", "wheels", "--embed-token"},
       {{".pypirc",
         "[distutils]\nindex-servers =\n    tavrin-default\n\n[tavrin-default]\nrepository = {REG}/{O}wheels\n"
         "username = alice\npassword = {TOKEN}\n"}},
       {"warning: --embed-token writes the plain token into {HOME}/.pypirc."}},
      {"maven",
       {"--repo", "jars"},
       {{".m2/settings.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n  <servers>\n    <server>\n      <id>tavrin</id>\n"
         "      <username>alice</username>\n      <password>${env.TAVRIN_TOKEN}</password>\n    </server>\n"
         "  </servers>\n</settings>\n"}},
       {"      <url>{REG}/{O}jars</url>\n", "Then deploy with: mvn compile deploy\n"}},
      {"nuget",
       {"--repo", "nupkgs"},
       {{".nuget/NuGet/NuGet.Config",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n  <packageSources>\n"
         "    <add key=\"tavrin\" value=\"{REG}/{O}nupkgs/v3/index.json\" allowInsecureConnections=\"true\" />\n"
         "  </packageSources>\n  <packageSourceCredentials>\n    <tavrin>\n"
         "      <add key=\"Username\" value=\"alice\" />\n"
         "      <add key=\"ClearTextPassword\" value=\"%TAVRIN_TOKEN%\" />\n"
         "    </tavrin>\n  </packageSourceCredentials>\n</configuration>\n"}},
       {}},
      {"cargo",
       {"--repo", "crates", "--embed-token"},
       {{".cargo/config.toml",
         "[registries.tavrin]\nindex = \"sparse+{REG}/{O}crates/\"\ncredential-provider = \"cargo:token\"\n"},
        {"cargo-home/credentials.toml", "[registries.tavrin]\ntoken = \"{TOKEN}\"\n"}},
       {"Store the token for the registry with cargo login (saved in Cargo's credentials.toml):\n"
        "Running: cargo login --registry tavrin\n",
        "warning: --embed-token hands the plain token to `cargo login --registry tavrin` on its standard input, "
        "which stores it in plain text in Cargo's credentials file"},
       false},
      {"go",
       {"--repo", "mods"},
       {{"goenv", "GOPROXY={REG}/{O}mods,off\n"}},
       {"Running: go env -w GOPROXY={REG}/{O}mods,off\n", "  1. The registry of this profile is not https.",
        "  2. Tavrin has no checksum database"},
       false},
      {"ruby",
       {"--repo", "gems", "--embed-token"},
       {{".gem/credentials", ":tavrin: Basic {BASIC}\n"}},
       {"bundle config {REG}/{O}gems alice:$TAVRIN_TOKEN\n", "--key tavrin\n", "| base64 | tr -d '\\n')\"\n"}},
  };
  return cases;
}

// Every regular file below dir with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it);
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file()) out[it->path().string()] = testutil::ReadFile(it->path().string());
  }
  return out;
}

class Setup : public e2e::PanelTest {
 protected:
  void SetUp() override {
    Start();
    // Seeds one repository per format named in formatCases, plus a DOCKER repository "images" that
    // the "repository of another format" refusal points npm at. The returned token feeds Fill's
    // {TOKEN} and {BASIC} and the leak checks in ExpectNoToken.
    token_ = peers::SeedAlice(p_,
                              {{"web", "NPM"},
                               {"wheels", "PYPI"},
                               {"jars", "MAVEN"},
                               {"nupkgs", "NUGET"},
                               {"crates", "CARGO"},
                               {"mods", "GOLANG"},
                               {"gems", "RUBY"},
                               {"images", "DOCKER"}},
                              home_.path(), extra_env_);
    // The repository host: what cargo asks for while it logs in.
    reg_.Fallback([this](const httptest::Recorded& r) {
      // Answers the config.json of the sparse index that the cargo case's "sparse+{REG}/..."
      // points at. Its "dl" and "api" both lead back to this same host, so `cargo login` never
      // leaves the test server.
      if (base::HasSuffix(r.Path(), "/config.json")) {
        return httptest::Reply::Text("{\"dl\":\"" + reg_.URL() + "/dl\",\"api\":\"" + reg_.URL() + "\"}")
            .With("Content-Type", "application/json");
      }
      // Every other path gets a 404, so only the config.json request succeeds.
      return httptest::Reply::Of(404, "not found\n");
    });
  }

  // The setup command with the repository host as the profile's registry URL.
  testutil::RunResult SetupRun(std::vector<std::string> args) {
    // Appended after the mode flags and each case's own arguments. Tests that pass their own
    // --registry-url, or none, call Tav directly instead of this.
    args.insert(args.end(), {"--registry-url", reg_.URL()});
    return Tav(std::move(args));
  }

  std::string Fill(std::string text) const {
    text = base::ReplaceAll(text, "{REG}", reg_.URL());
    text = base::ReplaceAll(text, "{HP}", "127.0.0.1:" + std::to_string(reg_.Port()));
    text = base::ReplaceAll(text, "{O}", Cloud() ? "alice/" : "");
    text = base::ReplaceAll(text, "{TOKEN}", token_);
    // The Basic form that the ruby case writes into .gem/credentials: the base64 of "alice:"
    // followed by the token.
    text = base::ReplaceAll(text, "{BASIC}", peers::Base64("alice:" + token_));
    // Used by stderr expectations that name a file below HOME, such as the pypi --embed-token
    // warning.
    text = base::ReplaceAll(text, "{HOME}", home_.path());
    return text;
  }

  // The registry host given to every SetupRun; its URL and port are what Fill substitutes.
  httptest::Server reg_;

  // Neither the token nor its Basic form on either stream.
  void ExpectNoToken(const testutil::RunResult& r, const std::string& what) {
    // After a case cleared token_, there is nothing to look for. An empty needle would be found in
    // any output and fail both checks.
    if (token_.empty()) return;
    // Both the raw token and its Basic form are searched, since one case stores only the Basic
    // form.
    for (const std::string& secret : {token_, peers::Base64("alice:" + token_)}) {
      EXPECT_THAT(r.out, Not(HasSubstr(secret))) << what;
      EXPECT_THAT(r.err, Not(HasSubstr(secret))) << what;
    }
  }
};

TEST_P(Setup, FreshHomeThenASecondRunChangesNothing) {
  // All formats share one HOME in turn. Each snapshot covers the files every earlier format wrote
  // as well.
  for (const auto& c : formatCases()) {
    SCOPED_TRACE(c.format);
    // A missing client counts as a failure rather than a skip; the loop moves on to the next
    // format.
    if (!peers::HasClient(c.format)) {
      ADD_FAILURE() << "the " << c.format << " client is missing; run scripts/install-deps.sh --test";
      continue;
    }
    // --yes answers every question, so no terminal is needed and the client commands of cargo and
    // go actually run.
    std::vector<std::string> args = {c.format, "setup", "--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto first = SetupRun(args);
    // ASSERT leaves the whole test, so the formats after a failing one are not tried.
    ASSERT_EQ(first.exit_code, 0) << first.err;
    for (const auto& [rel, golden] : c.files) EXPECT_EQ(testutil::ReadFile(home_.Join(rel)), Fill(golden)) << rel;
    for (const auto& text : c.err_has) EXPECT_THAT(first.err, HasSubstr(Fill(text)));
    ExpectNoToken(first, "first run");

    // Taken after the first run. The second run must leave every regular file below HOME byte for
    // byte as it was.
    auto before = snapshot(home_.path());
    auto second = SetupRun(args);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(snapshot(home_.path()), before);
    EXPECT_THAT(second.err, Not(HasSubstr("Wrote ")));
    EXPECT_THAT(second.err, Not(HasSubstr("The token is read from the environment")));
    // The go case is the one format not required to print " is already up to date"; its setting
    // goes through the `go env -w` command named in its err_has.
    if (c.format != "go") {
      EXPECT_THAT(second.err, HasSubstr(" is already up to date\n"));
    }
    ExpectNoToken(second, "second run");
  }
}

TEST_P(Setup, DryRunAndPrintWriteNothingAndRunNothing) {
  for (const auto& c : formatCases()) {
    // Each mode runs separately for every format, and each run is compared with a snapshot taken
    // just before it.
    for (const char* mode : {"--dry-run", "--print"}) {
      SCOPED_TRACE(c.format + " " + mode);
      std::vector<std::string> args = {c.format, "setup", mode};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto before = snapshot(home_.path());
      auto r = SetupRun(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(snapshot(home_.path()), before);
      // No "Running:" means no client command was started. Cargo and go, whose real setup runs
      // commands, must instead name them after "Would run:".
      EXPECT_THAT(r.err, Not(HasSubstr("Running:")));
      EXPECT_THAT(r.err, Not(HasSubstr("warning: --embed-token")));
      ExpectNoToken(r, mode);
      if (c.format == "cargo" || c.format == "go") {
        EXPECT_THAT(r.err, HasSubstr("Would run: " + c.format + " "));
      }
    }
  }
  // Even with --embed-token, --print shows the pypi password only as [REDACTED] on stdout.
  auto printed = SetupRun({"pypi", "setup", "--print", "--repo", "wheels", "--embed-token"});
  EXPECT_THAT(printed.out, HasSubstr("password = [REDACTED]\n"));
}

TEST_P(Setup, DiffsHideSecretsThatWereInTheFileBefore) {
  // A token already in .npmrc for another registry. The dry-run diff must mask it, and the file
  // must keep it unchanged.
  std::string old_secret = "npm_0ldS3cr3tValue";
  std::string path = home_.Write(".npmrc", "//registry.npmjs.org/:_authToken=" + old_secret + "\n");
  // Called through Tav, without the --registry-url that SetupRun adds.
  auto r = Tav({"npm", "setup", "--repo", "web", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("//registry.npmjs.org/:_authToken=[REDACTED]"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(old_secret)));
  EXPECT_EQ(testutil::ReadFile(path), "//registry.npmjs.org/:_authToken=" + old_secret + "\n");
}

TEST_P(Setup, RefusalsLeaveEveryFileAlone) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int exit_code;
    std::string err_has;
    std::function<void(const testutil::TempDir& home, std::string& token)> prepare;
  };
  // Clears the fixture's token_ through the reference for that one case; the loop restores it from
  // saved afterwards.
  auto noToken = [](const testutil::TempDir&, std::string& token) { token.clear(); };
  const std::vector<Case> cases = {
      {"unknown scope",
       {"npm", "setup", "--scope", "global", "--repo", "web"},
       2,
       "unknown --scope \"global\"; use user or project"},
      {"scope not offered",
       {"pypi", "setup", "--scope", "project", "--repo", "wheels", "--embed-token"},
       2,
       "pypi setup does not support --scope project; it supports: user (it does not fall back to another scope)"},
      {"no reference without embedding",
       {"cargo", "setup", "--repo", "crates"},
       2,
       "the cargo client cannot read the token from an environment variable in .cargo/config.toml"},
      {"owner in --repo",
       {"npm", "setup", "--repo", "me/web"},
       2,
       "--repo takes the repository name only (got \"me/web\")"},
      {"print and dry run",
       {"npm", "setup", "--repo", "web", "--print", "--dry-run"},
       2,
       "--print and --dry-run both write nothing; pick one"},
      {"missing repository", {"npm", "setup", "--repo", "nope"}, 1, "the repository \"nope\" was not found on "},
      {"repository of another format", {"npm", "setup", "--repo", "images"}, 2, "the repository \"images\" on "},
      {"no token to embed",
       {"pypi", "setup", "--repo", "wheels", "--embed-token", "--owner", "alice", "--insecure-storage"},
       4,
       "there is no token to embed; run 'tav auth login' or set TAVRIN_TOKEN",
       noToken},
      {"project npmrc with the plain token",
       {"npm", "setup", "--scope", "project", "--repo", "web", "--embed-token"},
       2,
       "npm setup does not write the plain token into a project .npmrc"},
      {"go with --embed-token",
       {"go", "setup", "--repo", "mods", "--embed-token"},
       2,
       "go setup has no file that takes the plain token"},
      {"invalid file",
       {"maven", "setup", "--repo", "jars", "--yes"},
       1,
       "settings.xml",
       [](const testutil::TempDir& home, std::string&) {
         // The servers element is never closed, so setup cannot edit this settings.xml and must
         // stop with exit code 1.
         home.Write(".m2/settings.xml", "<settings><servers></settings>\n");
       }},
      {"read-only file",
       {"npm", "setup", "--repo", "web", "--yes"},
       1,
       "is read-only; make it writable",
       [](const testutil::TempDir& home, std::string&) {
         ::chmod(home.Write(".npmrc", "color=false\n").c_str(), 0400);
       }},
      {"parent is a file",
       {"maven", "setup", "--repo", "jars", "--yes"},
       1,
       "is not a directory; cannot create",
       [](const testutil::TempDir& home, std::string&) { home.Write(".m2", "a file\n"); }},
      {"dangling symbolic link",
       {"npm", "setup", "--repo", "web", "--yes"},
       1,
       "is a symlink that cannot be resolved",
       [](const testutil::TempDir& home, std::string&) {
         (void)::symlink(home.Join("gone").c_str(), home.Join(".npmrc").c_str());
       }},
      {"no answer without a terminal",
       {"npm", "setup", "--repo", "web"},
       2,
       "is required but prompting is disabled (--no-input or stdin is not a terminal); pass --yes"},
  };
  // Expected exit codes are 2 for refused arguments and combinations, 1 for missing repositories
  // and unusable files, and 4 for a missing token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept because prepare may clear token_; restoring it keeps later cases checking for the real
    // token.
    std::string saved = token_;
    // A fresh HOME for each case.
    std::filesystem::remove_all(home_.path());
    std::filesystem::create_directories(home_.path());
    peers::ClientEnv(home_.path(), extra_env_);
    // prepare runs after the HOME is rebuilt, so the file it writes, the read-only mode, or the
    // dangling link is what the command meets.
    if (c.prepare) c.prepare(home_, token_);
    // Taken after prepare: the refusal must also leave the prepared files untouched.
    auto before = snapshot(home_.path());
    auto r = SetupRun(c.args);
    // EXPECT rather than ASSERT, so one wrong case does not hide the others.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err_has));
    EXPECT_EQ(snapshot(home_.path()), before);
    ExpectNoToken(r, c.what);
    token_ = saved;
  }
  // A registry URL that a client's configuration cannot carry.
  for (const std::string& url : {reg_.URL() + "/?x=1", reg_.URL() + "/#top"}) {
    SCOPED_TRACE(url);
    auto before = snapshot(home_.path());
    auto r = Tav({"npm", "setup", "--repo", "web", "--yes", "--registry-url", url});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // The whole of stderr is compared: the refusal prints exactly this one line.
    EXPECT_EQ(r.err, "Error: --registry-url: must not contain a query or a fragment\n");
    EXPECT_EQ(snapshot(home_.path()), before);
  }
}

// A client file past the size the editor reads is refused by its size
// before a byte of it is read (the unit tests of the platform's reader count
// the bytes), and is left as it was.
TEST_P(Setup, AClientFileTooLargeToEditIsRefused) {
  const std::string npmrc = home_.Write(".npmrc", "color=false\n");
  // 300,000,000 bytes is past the 268435456-byte limit in the expected message (256 MiB). The file
  // is extended with zeros without writing them.
  std::filesystem::resize_file(npmrc, 300'000'000);  // sparse: no disk used
  // Entries is compared instead of snapshot, which would read all 300,000,000 bytes of the file.
  const auto entries = testutil::Entries(home_.path());
  auto r = SetupRun({"npm", "setup", "--repo", "web", "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("read " + npmrc + ": larger than 268435456 bytes"));
  // The size is checked as well, since setup must not truncate or rewrite the file.
  EXPECT_EQ(std::filesystem::file_size(npmrc), 300'000'000u);
  EXPECT_EQ(testutil::Entries(home_.path()), entries);
  ExpectNoToken(r, "refused");
}

TEST_P(Setup, DeclinedChangeSkipsTheCommandAndExitsZero) {
  // The single step answers "n" at the file question. With that change declined, `cargo login` is
  // skipped too, and neither cargo file may exist afterwards.
  auto r = TavPty({"cargo", "setup", "--repo", "crates", "--embed-token", "--registry-url", reg_.URL()},
                  {{.expect = "Write these changes to", .send = "n\n"}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Not run (a file change was declined): cargo login --registry tavrin"));
  EXPECT_FALSE(std::filesystem::exists(home_.Join(".cargo/config.toml")));
  EXPECT_FALSE(std::filesystem::exists(home_.Join("cargo-home/credentials.toml")));
  // Checked on the pty output, where stdout and stderr arrive together.
  EXPECT_THAT(r.output, Not(HasSubstr(token_)));
}

// Ctrl-C at the question before a file is written ends the whole setup as
// every interrupted command ends ("cancelled", exit code 1): no file is
// written, no command is asked or run, no manual steps or closing hints are
// printed, and the line typed afterwards is no answer.
TEST_P(Setup, CtrlCAtTheFileQuestionEndsTheSetup) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;  // below HOME, none of them written
  };
  const std::vector<Case> cases = {
      {{"npm", "setup", "--repo", "web"}, {".npmrc"}},
      {{"cargo", "setup", "--repo", "crates", "--embed-token"}, {".cargo/config.toml", "cargo-home/credentials.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto before = snapshot(home_.path());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--registry-url", reg_.URL()});
    // "\x03" is the Ctrl-C byte. The "y\n" sent after "cancelled" checks that a line typed once
    // the setup has ended is taken as no answer.
    auto r = TavPty(args, {{.expect = "? [y/N] ", .send = "\x03"}, {.expect = "cancelled", .send = "y\n"}});
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 1) << r.output;
    // For cargo this is .cargo/config.toml, the first file asked about.
    const std::string question = "Write these changes to " + home_.Join(c.files[0]) + "? [y/N] ";
    std::size_t asked = r.output.find(question);
    ASSERT_NE(asked, std::string::npos) << r.output;
    // Only the output after the question is searched, so text printed before it cannot satisfy or
    // break the checks below.
    std::string after = r.output.substr(asked + question.size());
    std::size_t error = after.find("Error: cancelled\r\n");
    ASSERT_NE(error, std::string::npos) << r.output;
    // Between the question and the error only the terminal's echo of the
    // Ctrl-C and a line end.
    EXPECT_EQ(base::ReplaceAll(base::ReplaceAll(after.substr(0, error), "^C", ""), "\r\n", ""), "") << r.output;
    for (const char* text : {"was not changed", "Steps for you to do by hand", "Run `", "Running:", "Not run",
                             "The token is read from the environment"}) {
      EXPECT_THAT(r.output, Not(HasSubstr(text)));
    }
    // Both the whole-HOME snapshot and each named file are checked, so no file is created or
    // changed anywhere below HOME.
    EXPECT_EQ(snapshot(home_.path()), before);
    for (const auto& file : c.files) EXPECT_FALSE(std::filesystem::exists(home_.Join(file))) << file;
    EXPECT_THAT(r.output, Not(HasSubstr(token_)));
  }
}

TEST_P(Setup, WithoutACredentialTheRepositoryCheckOnlyWarns) {
  token_.clear();
  auto r = SetupRun({"npm", "setup", "--repo", "web", "--yes", "--owner", "alice", "--insecure-storage"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: could not check that the repository \"web\" exists on " + p_.HostPort() +
                               " (no usable credential): "));
  // The owner appears literally as "alice/" rather than through {O}: with --owner given, both
  // editions write the owner into the path.
  EXPECT_EQ(testutil::ReadFile(home_.Join(".npmrc")),
            Fill("registry={REG}/alice/web/\n//{HP}/alice/web/:_authToken=${TAVRIN_TOKEN}\n"));
}

TEST_P(Setup, ACommandIsAskedForSeparately) {
  // The file question is answered "y" and the command question "n". config.toml is written, but
  // credentials.toml, which `cargo login` would write, is not.
  auto r = TavPty({"cargo", "setup", "--repo", "crates", "--embed-token", "--registry-url", reg_.URL()},
                  {{.expect = "Write these changes to", .send = "y\n"},
                   {.expect = "Run `cargo login --registry tavrin`? [y/N]: ", .send = "n\n"}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Not run: cargo login --registry tavrin"));
  EXPECT_TRUE(std::filesystem::exists(home_.Join(".cargo/config.toml")));
  EXPECT_FALSE(std::filesystem::exists(home_.Join("cargo-home/credentials.toml")));
  EXPECT_THAT(r.output, Not(HasSubstr(token_)));
}

// Every TEST_P in this suite runs once for each edition in e2e::kEditions, named by
// e2e::EditionName.
INSTANTIATE_TEST_SUITE_P(Editions, Setup, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
