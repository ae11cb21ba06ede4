/*
 * Tests the plan applier, the child runner and the masking against a temporary directory, with
 * string writers standing in for the two output streams. FakeRunner takes the place of child
 * processes and records each command with its standard input. Harness supplies streams whose input
 * holds the answers the file editor reads, plus a confirm function that logs every question. The
 * ApplyPlan tests check the order of output on standard error, which commands ran and whether
 * files were written. The ExecRunner tests start real shell children, and the last section plans
 * through Canned to test PreviewSetup.
 */
#include "format/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "iostreams/iostreams.h"
#include "platform/env.h"
#include "platform/files.h"
#include "testutil/tempdir.h"

namespace tav::format {
namespace {

// Records what it was asked to run; fails when told to.
class FakeRunner : public CommandRunner {
 public:
  // Records "name args <stdin>" and writes an escape byte so tests can see LineWriter turn it into
  // a blank; with fail set, each call returns an error after writing its output.
  base::Error Run(const base::Context&, const Command& cmd, base::Writer& out) override {
    runs.push_back(cmd.String() + " <" + cmd.Stdin + ">");
    (void)out.Write("child says \x1b[31mhi\n");
    return fail ? base::Errorf("exit status 1") : base::Error();
  }
  std::vector<std::string> runs;
  bool fail = false;
};

struct Harness {
  std::shared_ptr<base::StringWriter> out = std::make_shared<base::StringWriter>();
  std::shared_ptr<base::StringWriter> err = std::make_shared<base::StringWriter>();
  std::vector<std::string> questions;

  // answers feed the file editor's own write question, which is separate from the command
  // questions that Confirm answers; CanPrompt lets that question be asked.
  mergefile::Streams Streams(std::string answers) {
    mergefile::Streams s;
    s.In = iostreams::IOStreams::Test(std::move(answers)).ios->In;
    s.Out = out;
    s.ErrOut = err;
    s.CanPrompt = true;
    return s;
  }
  // questions keeps each command question in the order it was asked.
  ConfirmFunc Confirm(bool answer) {
    return [this, answer](const std::string& q) {
      questions.push_back(q);
      return std::pair<bool, base::Error>{answer, {}};
    };
  }
};

// One TOML change setting registries' index, one command whose stdin is "tok\n", and two manual
// steps; the expected file text in the tests follows from this single key.
SetupPlan cargoLikePlan(const std::string& file) {
  SetupPlan plan;
  plan.Files.push_back(
      {file,
       "toml",
       {mergefile::Set({mergefile::Node("registries"), mergefile::Node("tavrin"), mergefile::Node("index")},
                       "sparse+http://h/r/")}});
  plan.Commands.push_back({.Description = "Store the token", .Name = "cargo", .Args = {"login"}, .Stdin = "tok\n"});
  plan.Manual = {"first step", "second step"};
  return plan;
}

// With dry_run the diff goes to standard output and commands are only listed; the config's parent
// directory "c" must never be created.
TEST(ApplyPlan, DryRunShowsAndWritesNothing) {
  testutil::TempDir dir;
  Harness h;
  FakeRunner runner;
  auto plan = cargoLikePlan(dir.Join("c/config.toml"));
  auto out = ApplyPlanTo(base::Context(), h.Streams(""), true, false, false, &runner, h.Confirm(true), plan);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_FALSE(out.Declined);
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_TRUE(h.questions.empty());
  EXPECT_NE(h.out->str().find("+index = \"sparse+http://h/r/\""), std::string::npos) << h.out->str();
  EXPECT_EQ(h.err->str(),
            "Would run: cargo login\n"
            "Steps for you to do by hand:\n"
            "  1. first step\n"
            "  2. second step\n");
  struct stat st {};
  // A failing stat shows the directory does not exist.
  EXPECT_NE(::stat(dir.Join("c").c_str(), &st), 0);
}

// The file editor reads "n" and declines the write, so the command is skipped without its confirm
// function ever being asked.
TEST(ApplyPlan, ADeclinedFileBlocksTheCommand) {
  testutil::TempDir dir;
  Harness h;
  FakeRunner runner;
  auto plan = cargoLikePlan(dir.Join("config.toml"));
  auto out = ApplyPlanTo(base::Context(), h.Streams("n\n"), false, false, false, &runner, h.Confirm(true), plan);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(out.Declined);
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_TRUE(h.questions.empty());
  EXPECT_NE(h.err->str().find("was not changed\nNot run (a file change was declined): cargo login\n"
                              "Steps for you to do by hand:\n  1. first step\n"),
            std::string::npos)
      << h.err->str();
}

TEST(ApplyPlan, RunsConfirmedCommandsWithTheirInput) {
  struct Case {
    std::string what;
    bool yes;
    bool confirm_given;
    bool answer;
    std::string want_err;  // the lines after the file messages
    bool ran;
  };
  // Every case answers "y" to the file question, so the file is always written and only the
  // command's fate varies; the child's escape byte appears as a blank in want_err.
  const Case cases[] = {
      {"yes", true, true, true, "Store the token:\nRunning: cargo login\nchild says  [31mhi\n", true},
      {"confirmed", false, true, true, "Store the token:\nchild says  [31mhi\n", true},
      {"refused", false, true, false, "Store the token:\nNot run: cargo login\n", false},
      {"no confirm function", false, false, false, "Store the token:\nRun this yourself: cargo login\n", false},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    Harness h;
    FakeRunner runner;
    auto plan = cargoLikePlan(dir.Join("config.toml"));
    auto out = ApplyPlanTo(base::Context(), h.Streams("y\n"), false, false, c.yes, &runner,
                           c.confirm_given ? h.Confirm(c.answer) : ConfirmFunc(), plan);
    ASSERT_FALSE(out.Err) << c.what << ": " << out.Err.Message();
    EXPECT_EQ(out.Declined, !c.ran) << c.what;
    EXPECT_EQ(runner.runs, c.ran ? std::vector<std::string>{"cargo login <tok\n>"} : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(out.CommandsRun.size(), c.ran ? 1u : 0u) << c.what;
    // With yes set, confirm is never consulted, so questions are checked only when confirm was
    // given and yes is off.
    if (c.confirm_given && !c.yes) {
      EXPECT_EQ(h.questions, std::vector<std::string>{"Run `cargo login`?"}) << c.what;
    }
    std::string err = h.err->str();
    std::size_t at = err.find("Store the token:");
    ASSERT_NE(at, std::string::npos) << c.what << err;
    EXPECT_EQ(err.substr(at), c.want_err + "Steps for you to do by hand:\n  1. first step\n  2. second step\n")
        << c.what;
    EXPECT_EQ(dir.Read("config.toml"), "[registries.tavrin]\nindex = \"sparse+http://h/r/\"\n") << c.what;
  }
}

// yes skips every question, so the file is written before the failing command; the manual steps
// must not be printed after the error.
TEST(ApplyPlan, AFailedCommandStopsBeforeTheSteps) {
  testutil::TempDir dir;
  Harness h;
  FakeRunner runner;
  runner.fail = true;
  auto out = ApplyPlanTo(base::Context(), h.Streams(""), false, false, true, &runner, h.Confirm(true),
                         cargoLikePlan(dir.Join("config.toml")));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Message(),
            "running `cargo login`: exit status 1; the file changes before it are done (running the setup again "
            "repeats only the command)");
  EXPECT_EQ(h.err->str().find("Steps for you"), std::string::npos);
  EXPECT_EQ(out.Results.size(), 1u);
  EXPECT_TRUE(out.Results[0].Written);
}

// A malformed existing TOML file makes the file step fail, so the plan ends before any command and
// the file keeps its bytes.
TEST(ApplyPlan, AFileErrorEndsThePlanUnchanged) {
  testutil::TempDir dir;
  dir.Write("config.toml", "[registries\n");
  Harness h;
  FakeRunner runner;
  auto out = ApplyPlanTo(base::Context(), h.Streams(""), false, false, true, &runner, h.Confirm(true),
                         cargoLikePlan(dir.Join("config.toml")));
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(runner.runs.empty());
  EXPECT_EQ(dir.Read("config.toml"), "[registries\n");
}

// Runs real sh children: stdin, the working directory and the extra environment all reach the
// child, and its standard error is merged into out after its standard output.
TEST(ExecRunner, FeedsStdinToARealChild) {
  testutil::TempDir dir;
  base::StringWriter out;
  ExecRunner runner;
  Command cmd{.Name = "sh",
              .Args = {"-c", "read line; echo \"got $line in $(pwd) with $EXTRA\"; echo err >&2"},
              .Dir = dir.path(),
              .Env = {"EXTRA=yes"},
              .Stdin = "the-token\n"};
  ASSERT_FALSE(runner.Run(base::Context(), cmd, out));
  EXPECT_EQ(out.str(), "got the-token in " + dir.path() + " with yes\nerr\n");

  // A non-zero exit becomes the error "exit status N".
  base::Error failed = runner.Run(base::Context(), Command{.Name = "sh", .Args = {"-c", "exit 3"}}, out);
  EXPECT_EQ(failed.Message(), "exit status 3");
  // A child that never reads its input neither blocks nor breaks the writer.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(runner.Run(base::Context(), Command{.Name = "true", .Stdin = big}, out));
  // A context cancelled beforehand makes Run return an error rather than wait ten seconds.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(runner.Run(ctx, Command{.Name = "sleep", .Args = {"10"}}, out));
}

// Changes PATH and the process's working directory, restoring both before any check, so a failed
// expectation cannot leave them changed.
TEST(ExecRunner, LooksThePathUpBeforeTheDirectoryChanges) {
  testutil::TempDir dir;
  std::string prog = dir.Write("bin/tool", "#!/bin/sh\necho \"tool in $(pwd)\"\n");
  ::chmod(prog.c_str(), 0755);
  ASSERT_FALSE(platform::MakeDirs(dir.Join("work"), 0755));
  std::string saved = platform::Getenv("PATH");
  auto saved_wd = std::filesystem::current_path();
  ExecRunner runner;
  base::StringWriter out;
  // A relative PATH entry would find bin/tool in the child's directory:
  // it is never used, so the program is not found at all.
  std::string relative_bin = "bin";
  ::setenv("PATH", relative_bin.c_str(), 1);
  std::filesystem::current_path(dir.path());
  // The test's own working directory holds bin/tool, so a lookup that accepted relative results
  // would find it; the expected error shows that it does not.
  base::Error missing = runner.Run(base::Context(), Command{.Name = "tool", .Dir = dir.Join("work")}, out);
  ::setenv("PATH", (dir.Join("bin") + ":" + saved).c_str(), 1);
  // With an absolute entry the script is found, and it prints the child's directory, work.
  base::Error found = runner.Run(base::Context(), Command{.Name = "tool", .Dir = dir.Join("work")}, out);
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(saved_wd);
  EXPECT_EQ(missing.Message(), "exec: \"tool\": executable file not found in $PATH");
  EXPECT_FALSE(found) << found.Message();
  EXPECT_EQ(out.str(), "tool in " + dir.Join("work") + "\n");
}

// Each case pairs one or two input lines with the expected output, covering diff markers, quoted
// JSON values, TOML, Ruby symbol keys, npmrc and XML forms; references and non-secret keys must
// stay as they are.
TEST(MaskSecretValues, HidesSecretKeysButNotReferences) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"//h/r/:_authToken=abc123\n", "//h/r/:_authToken=[REDACTED]\n"},
      {"+//h/r/:_authToken=${TAVRIN_TOKEN}\n", "+//h/r/:_authToken=${TAVRIN_TOKEN}\n"},
      {"-_auth = dXNlcjpwdw==\n", "-_auth = [REDACTED]\n"},
      {"registry=http://h/r/\n", "registry=http://h/r/\n"},
      {" password = hunter2\n", " password = [REDACTED]\n"},
      {"username = alice\n", "username = alice\n"},
      {"token = \"cargo-secret\"\n", "token = \"[REDACTED]\"\n"},
      {"credential-provider = \"cargo:token\"\n", "credential-provider = \"cargo:token\"\n"},
      {":rubygems_api_key: rg_abc\n", ":rubygems_api_key: [REDACTED]\n"},
      {"+:tavrin: Basic YWxpY2U6dA==\n", "+:tavrin: [REDACTED]\n"},
      {"      <password>plain</password>\n", "      <password>[REDACTED]</password>\n"},
      {"      <password>${env.TAVRIN_TOKEN}</password>\n", "      <password>${env.TAVRIN_TOKEN}</password>\n"},
      {"<add key=\"ClearTextPassword\" value=\"p\" />\n", "<add key=\"ClearTextPassword\" value=\"[REDACTED]\" />\n"},
      {"<add key=\"ClearTextPassword\" value=\"%TAVRIN_TOKEN%\" />\n",
       "<add key=\"ClearTextPassword\" value=\"%TAVRIN_TOKEN%\" />\n"},
      {"<add key=\"Username\" value=\"alice\" />\n", "<add key=\"Username\" value=\"alice\" />\n"},
      {"    \"auth\": \"YTpi\",\n", "    \"auth\": \"[REDACTED]\",\n"},
      {"api_key: k\nother: v", "api_key: [REDACTED]\nother: v"},
      {"# password = in a comment\n", "# password = in a comment\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretValues(c.in), c.want) << c.in;
}

// Runs the same change twice, once as dry-run and once as print, over an existing file that holds
// a token; neither the diff nor the printed file may show the old value.
TEST(ApplyPlan, DiffsMaskSecretsAlreadyInTheFile) {
  testutil::TempDir dir;
  dir.Write(".npmrc", "//old.example/:_authToken=old-secret-value\n");
  Harness h;
  SetupPlan plan;
  plan.Files.push_back({dir.Join(".npmrc"), "npmrc", {mergefile::Set({mergefile::Node("registry")}, "http://h/r/")}});
  for (bool print : {false, true}) {
    auto out = ApplyPlanTo(base::Context(), h.Streams(""), !print, print, false, nullptr, {}, plan);
    ASSERT_FALSE(out.Err) << out.Err.Message();
  }
  EXPECT_EQ(h.out->str().find("old-secret-value"), std::string::npos) << h.out->str();
  EXPECT_NE(h.out->str().find("_authToken=[REDACTED]"), std::string::npos) << h.out->str();
}

}  // namespace
}  // namespace tav::format

namespace tav::format {
namespace {

// A format whose plan is given by the test.
class Canned : public Format, public Setuper {
 public:
  explicit Canned(SetupPlan plan) : plan_(std::move(plan)) {}
  // Reports itself as npm with one "user" target at .npmrc, and PlanSetup returns the given plan
  // whatever the request.
  std::string Name() const override { return "npm"; }
  ::tav::format::Traits Traits() const override {
    ::tav::format::Traits t;
    t.EnvRef = EnvRefStyle::kNone;
    t.SetupTargets = {{"user", ".npmrc"}};
    return t;
  }
  base::Result<SetupPlan> PlanSetup(const base::Context&, const SetupRequest&) const override { return plan_; }

 private:
  SetupPlan plan_;
};

// Both the token in the file change and the command argument are in plan.Secrets, so both come
// back as "<redacted>".
TEST(PreviewSetup, RendersAgainstAnEmptyFileWithSecretsReplaced) {
  const std::string tok = "plain-token-42";
  const std::string b64 = "cGxhaW4tdG9rZW4tNDI=";
  SetupPlan plan;
  plan.Files.push_back({"/h/.npmrc", "npmrc", {mergefile::Set({mergefile::Node("//h/:_authToken")}, tok)}});
  plan.Commands.push_back({.Name = "tool", .Args = {"--auth", b64}});
  plan.Secrets = {tok, b64};
  Canned f(plan);
  // Token "other" appears nowhere in the plan, so the plan check passes.
  SetupInput in{.Scope = "user", .EmbedToken = true, .Home = "/h", .TokenEnv = "TAVRIN_TOKEN", .Token = "other"};
  auto preview = PreviewSetup(base::Context(), f, f, in);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  ASSERT_EQ(preview->Files.size(), 1u);
  EXPECT_EQ(preview->Files[0].Path, "/h/.npmrc");
  EXPECT_EQ(preview->Files[0].Content, "//h/:_authToken=<redacted>\n");
  EXPECT_EQ(preview->Commands, std::vector<std::string>{"tool --auth <redacted>"});
  EXPECT_TRUE(preview->Manual.empty());

  // The plan check runs first: a token in argv yields no preview at all.
  in.Token = b64;
  // The token now equals an argument of the command, so Validate refuses the plan.
  auto refused = PreviewSetup(base::Context(), f, f, in);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "setup plan puts the token in a command line or its environment (internal error); pass it on stdin "
            "instead");
}

}  // namespace
}  // namespace tav::format
