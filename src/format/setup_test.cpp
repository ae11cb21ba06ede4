/*
 * Table-driven gtest checks of CheckScope, CheckToken, NewSetupRequest, SetupPlan::Validate and
 * Command::String. traitsOf builds small trait fixtures with an EnvRef style and scope targets,
 * and kindOf sorts each error into none, usage, auth or plain so that every case checks both the
 * message and the error's kind. Each table row carries a description that is streamed into the
 * failure output.
 */
#include "format/setup.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "errs/errs.h"

namespace tav::format {
namespace {

// The fixture holds only what the functions under test read: the EnvRef style and the setup
// targets.
Traits traitsOf(EnvRefStyle style, std::vector<SetupTarget> targets) {
  Traits t;
  t.EnvRef = style;
  t.SetupTargets = std::move(targets);
  return t;
}

// pypi offers only user scope and no reference, so non-embedded setups are refused.
const Traits kPypi = traitsOf(EnvRefStyle::kNone, {{"user", ".pypirc"}});
// cargo offers both scopes with the same relative file, and like pypi cannot read an environment
// variable.
const Traits kCargo = traitsOf(EnvRefStyle::kNone, {{"user", ".cargo/config.toml"}, {"project", ".cargo/config.toml"}});
// maven supports references, so it passes CheckToken without --embed-token.
const Traits kMaven = traitsOf(EnvRefStyle::kEnvDot, {{"user", ".m2/settings.xml"}});

enum class Kind { kNone, kUsage, kAuth, kPlain };

// Usage is tested before auth; any other error counts as plain.
Kind kindOf(const base::Error& err) {
  if (!err) return Kind::kNone;
  if (base::IsKind<errs::UsageError>(err)) return Kind::kUsage;
  if (base::IsKind<errs::AuthError>(err)) return Kind::kAuth;
  return Kind::kPlain;
}

TEST(CheckScope, NamesTheSupportedScopes) {
  auto t = CheckScope("pypi", "project", kPypi);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(),
            "pypi setup does not support --scope project; it supports: user (it does not fall back to another scope)");
  EXPECT_EQ(kindOf(t.error()), Kind::kUsage);
  // A supported scope yields its target, whose File is still relative to the root.
  EXPECT_EQ(CheckScope("cargo", "project", kCargo)->File, ".cargo/config.toml");

  // Non-embedded cargo is refused, and the message names the target's file.
  base::Error err = CheckToken("cargo", {"user", ".cargo/config.toml"}, false, kCargo);
  EXPECT_EQ(err.Message(),
            "the cargo client cannot read the token from an environment variable in .cargo/config.toml; pass "
            "--embed-token to write the token into the file in plain text, or configure the client by hand");
  // With embed set the same request passes.
  EXPECT_FALSE(CheckToken("cargo", {"user", ".cargo/config.toml"}, true, kCargo));
  EXPECT_FALSE(CheckToken("maven", {"user", ".m2/settings.xml"}, false, kMaven));
}

TEST(NewSetupRequest, BuildsOrRefuses) {
  struct Case {
    std::string what;
    std::string name;
    Traits traits;
    SetupInput in;
    Kind kind;
    // For success want packs Root, File and Token joined by "|", checked in one comparison.
    std::string want;  // the message, or "root|file|token" of the request
  };
  // Rows cover a project root, a home with a trailing slash, empty and relative roots, an
  // unoffered scope, a given but unusable token, and an embed request with no token.
  const Case cases[] = {
      {"project root",
       "cargo",
       kCargo,
       {.Scope = "project", .EmbedToken = true, .WorkDir = "/work", .TokenEnv = "TAVRIN_TOKEN", .Token = "tok-123"},
       Kind::kNone,
       "/work|/work/.cargo/config.toml|tok-123"},
      {"user root cleaned",
       "maven",
       kMaven,
       {.Scope = "user", .Home = "/home/al/", .TokenEnv = "TAVRIN_TOKEN"},
       Kind::kNone,
       "/home/al/|/home/al/.m2/settings.xml|${env.TAVRIN_TOKEN}"},
      {"empty home",
       "maven",
       kMaven,
       {.Scope = "user", .TokenEnv = "TAVRIN_TOKEN"},
       Kind::kPlain,
       "the maven directory for --scope user is not known (\"\"); set HOME or run tav from the project directory"},
      {"relative workdir",
       "cargo",
       kCargo,
       {.Scope = "project", .EmbedToken = true, .WorkDir = "w", .Token = "t"},
       Kind::kPlain,
       "the cargo directory for --scope project is not known (\"w\"); set HOME or run tav from the project "
       "directory"},
      {"scope not offered",
       "pypi",
       kPypi,
       {.Scope = "project", .WorkDir = "/w"},
       Kind::kUsage,
       "pypi setup does not support --scope project; it supports: user (it does not fall back to another scope)"},
      {"no reference, not embedded",
       "cargo",
       kCargo,
       {.Scope = "user", .Home = "/h", .Token = "ignored"},
       Kind::kUsage,
       "the cargo client cannot read the token from an environment variable in .cargo/config.toml; pass "
       "--embed-token to write the token into the file in plain text, or configure the client by hand"},
      {"embedded but empty",
       "maven",
       kMaven,
       {.Scope = "user", .EmbedToken = true, .Home = "/h", .TokenEnv = "TAVRIN_TOKEN"},
       Kind::kAuth,
       "--embed-token needs a token, and there is none; run 'tav auth login' or set TAVRIN_TOKEN"},
  };
  for (const auto& c : cases) {
    auto req = NewSetupRequest(c.name, c.traits, c.in);
    if (c.kind == Kind::kNone) {
      ASSERT_TRUE(req.ok()) << c.what << ": " << req.error().Message();
      // The home row shows Root kept with its slash while File is cleaned.
      EXPECT_EQ(req->Root + "|" + req->File + "|" + req->Token, c.want) << c.what;
      // TokenEmbedded mirrors the --embed-token choice in every accepted case.
      EXPECT_EQ(req->TokenEmbedded, c.in.EmbedToken) << c.what;
    } else {
      ASSERT_FALSE(req.ok()) << c.what;
      EXPECT_EQ(req.error().Message(), c.want) << c.what;
      // Root errors are plain, scope and token-reference errors are usage, and the missing
      // embedded token is auth.
      EXPECT_EQ(kindOf(req.error()), c.kind) << c.what;
    }
  }
}

TEST(SetupPlanValidate, KeepsThePlainTokenOnStdin) {
  const std::string tok = "s3cr3t-token";
  // A change with no mutations, so only its path can hold the token.
  auto change = [](std::string path) { return mergefile::Change{path, "ini", {}}; };
  // Defaults the program name, so each command row tests one field without tripping the
  // missing-program check.
  auto cmd = [](Command c) {
    if (c.Name.empty()) c.Name = "cargo";
    return c;
  };
  struct Case {
    std::string what;
    SetupPlan plan;
    std::string token;
    std::string want;  // empty: accepted
  };
  const std::string in_cmd =
      "setup plan puts the token in a command line or its environment (internal error); pass it on stdin instead";
  // Rows put the token in each checked place in turn, plus the places that are allowed: stdin, a
  // written value, and any field when no token is given.
  const Case cases[] = {
      {"empty", {}, "", "the format returned an empty setup plan (internal error)"},
      {"one manual step", {.Manual = {"do it"}}, "", ""},
      {"relative file",
       {.Files = {change("rel/.npmrc")}},
       "",
       "setup plan names the relative file \"rel/.npmrc\" (internal error)"},
      {"file twice",
       {.Files = {change("/h/.npmrc"), change("/h/.npmrc")}},
       "",
       "setup plan changes /h/.npmrc twice (internal error)"},
      {"no program",
       {.Commands = {Command{.Args = {"x"}}}},
       "",
       "setup plan has a command without a program (internal error)"},
      {"token on stdin", {.Commands = {cmd({.Args = {"login"}, .Stdin = tok + "\n"})}}, tok, ""},
      {"token in argv", {.Commands = {cmd({.Args = {"login", "--token=" + tok}})}}, tok, in_cmd},
      {"token in env", {.Commands = {cmd({.Env = {"T=" + tok}})}}, tok, in_cmd},
      {"token in dir", {.Commands = {cmd({.Dir = "/tmp/" + tok})}}, tok, in_cmd},
      {"token as program", {.Commands = {cmd({.Name = tok})}}, tok, in_cmd},
      {"token in a manual step",
       {.Manual = {"export T=" + tok}},
       tok,
       "setup plan puts the token in a manual step (internal error)"},
      {"token in a file name",
       {.Files = {change("/h/" + tok)}},
       tok,
       "setup plan puts the token in a file name or a key (internal error)"},
      {"token in a key",
       {.Files = {{"/h/.npmrc", "npmrc", {mergefile::Set({mergefile::Node("k" + tok)}, "v")}}}},
       tok,
       "setup plan puts the token in a file name or a key (internal error)"},
      {"token as a value", {.Files = {{"/h/.npmrc", "npmrc", {mergefile::Set({mergefile::Node("k")}, tok)}}}}, tok, ""},
      {"no token, argv not checked", {.Commands = {cmd({.Args = {"--token=" + tok}})}}, "", ""},
  };
  for (const auto& c : cases) {
    base::Error err = c.plan.Validate(c.token);
    EXPECT_EQ(err.Message(), c.want) << c.what;
    if (err) {
      // Every refusal of Validate is a plain error, since a bad plan is the format's fault and not
      // the user's.
      EXPECT_EQ(kindOf(err), Kind::kPlain) << c.what;
    }
  }
}

// Expected shell quoting: plain words stay bare, while empty words, spaces, a tilde, a dollar sign
// and the characters ; | ` are single-quoted, and a single quote becomes '\''.
TEST(CommandString, QuotesForAShell) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"env", "-w", "GOPROXY=h/r:8080,off"}, "go env -w GOPROXY=h/r:8080,off"},
      {{""}, "go ''"},
      {{"it's"}, "go 'it'\\''s'"},
      {{"a b"}, "go 'a b'"},
      {{"~"}, "go '~'"},
      {{"$HOME"}, "go '$HOME'"},
      {{"caf\xc3\xa9"}, "go 'caf\xc3\xa9'"},
      {{"a;b", "x|y", "`z`"}, "go 'a;b' 'x|y' '`z`'"},
  };
  for (const auto& c : cases) {
    // Description, Dir, Env and Stdin are set but do not appear in the expected string, which
    // holds only the program and its arguments.
    Command cmd{.Description = "d", .Name = "go", .Args = c.args, .Dir = "/x", .Env = {"A=1"}, .Stdin = "s"};
    EXPECT_EQ(cmd.String(), c.want);
  }
}

}  // namespace
}  // namespace tav::format
