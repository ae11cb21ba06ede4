/*
 * Tests a compiled jq expression end to end, mostly through the renderer. RunJQ builds test
 * streams, optionally registers a secret with the redactor, creates a renderer for the expression
 * and prints one raw JSON item. It returns the captured stdout, stderr and error. Parameterized
 * suites cover printed results, runtime errors and compile-time usage errors. Standalone tests
 * cover terminal output, the hidden environment, nesting limits, redaction, reruns, internal
 * library failures, cancellation and write failures; the last few call JQProgram directly.
 */
#include "render/jq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "errs/errs.h"
#include "render/render.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Under AddressSanitizer, leak checking is switched off around runs that end in an internal
// library failure, because the abandoned library state is not freed.
#define TAV_LSAN_DISABLE() __lsan_disable()
#define TAV_LSAN_ENABLE() __lsan_enable()
#else
// Without the sanitizer the macros do nothing, so the same test bodies compile either way.
#define TAV_LSAN_DISABLE() (void)0
#define TAV_LSAN_ENABLE() (void)0
#endif

namespace tav::render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Captured stdout, stderr and the returned error of one run; error is falsy on success.
struct Outcome {
  std::string out, err;
  base::Error error;
};

// Runs expr through a renderer (--jq given, no --output) over the JSON text.
Outcome RunJQ(const std::string& expr, const std::string& input, bool tty = false, const std::string& secret = "") {
  // Only the middle SetTTY flag follows tty; with it set, the terminal tests expect indented JSON
  // and masked control characters.
  auto set = iostreams::IOStreams::Test();
  set.ios->SetTTY(false, tty, false);
  // An empty secret registers nothing, so by default redaction has nothing to replace.
  if (!secret.empty()) set.ios->Redactor->Register(secret);
  auto r = New(set.ios, "", expr, 0);
  // A failure from New comes back with both outputs empty; the JQCompile cases rely on this for
  // bad expressions.
  if (!r.ok()) return {"", "", r.error()};
  // The input goes in as RawJSON text, so parsing happens inside the renderer; anything written
  // before an error stays in set.out and is returned alongside it.
  base::Error err = PrintItem(base::Context::Background(), *r, RawJSON{input}, {});
  return {set.out->str(), set.err->str(), err};
}

// Shared two-element input; .[].name on it gives "alpha\nbeta\n".
const char* const kRepos = R"([{"name":"alpha","type":"maven"},{"name":"beta","type":"npm"}])";

// One output case: name becomes the test-name suffix and want is the exact stdout.
struct Case {
  const char* name;
  const char* expr;
  const char* input;
  const char* want;
};

class JQOutput : public ::testing::TestWithParam<Case> {};

TEST_P(JQOutput, PrintsEachResult) {
  const Case& c = GetParam();
  Outcome o = RunJQ(c.expr, c.input);
  ASSERT_FALSE(o.error) << o.error.Message();
  EXPECT_EQ(o.out, c.want);
}

// Names come from Case::name, so each must be a unique identifier. Some expectations, traced:
// 12345678901234567890 is above the int64 maximum, so it becomes a double and prints as
// 12345678901234567000; 1e400 overflows and prints as the largest finite double; nan prints null
// and ±infinite print as ±1.7976931348623157e+308; gsub("b*";"-") on "abc" gives "-a--c".
INSTANTIATE_TEST_SUITE_P(
    Results, JQOutput,
    ::testing::Values(
        Case{"BareNames", ".[].name", kRepos, "alpha\nbeta\n"},
        Case{"WholeDocumentOnOneLine", ".", kRepos,
             R"([{"name":"alpha","type":"maven"},{"name":"beta","type":"npm"}])"
             "\n"},
        Case{"MemberOrderKept", ".", R"({"b":1,"a":2})", "{\"b\":1,\"a\":2}\n"},
        Case{"TextsRawWithoutEscapes", ".[]", R"(["a\tb","<&>","line\nbreak"])", "a\tb\n<&>\nline\nbreak\n"},
        Case{"HTMLCharactersInJSONKept", ".", R"({"x":"<a&b>"})", "{\"x\":\"<a&b>\"}\n"},
        Case{"HaltEndsTheOutput", "halt", kRepos, ""}, Case{"HaltAfterAResult", "1, halt, 2", "null", "1\n"},
        Case{"EnvVariableIsEmpty", "$ENV", "null", "{}\n"}, Case{"EnvFunctionIsEmpty", "env", "null", "{}\n"},
        Case{"EnvInsideAFunction", "def f: [$ENV.PATH, env.HOME]; f", "null", "[null,null]\n"},
        Case{"TwentyDigitIntegerIsAFloat", ".n", R"({"n":12345678901234567890})", "12345678901234567000\n"},
        Case{"IntegerStaysWhole", ".n, (.n + 1), (.n|type)", R"({"n":42})", "42\n43\nnumber\n"},
        Case{"FloatKept", ".n, (.n * 2)", R"({"n":1.5})", "1.5\n3\n"},
        Case{"HugeNumberAsLargestFloat", ".", "1e400", "1.7976931348623157e+308\n"},
        Case{"NaNAsNull", "[nan, infinite, -infinite]", "null",
             "[null,1.7976931348623157e+308,-1.7976931348623157e+308]\n"},
        Case{"LocationOnTheFirstLine", "$__loc__", "null", "{\"file\":\"<top-level>\",\"line\":1}\n"},
        Case{"NoSearchPath", "get_search_list", "null", "[]\n"},
        Case{"NoFurtherInputs", "[inputs], input_filename", "null", "[]\nnull\n"},
        Case{"UserDefinitions", "def twice(f): f, f; [twice(.a)]", R"({"a":3})", "[3,3]\n"},
        Case{"EmptyNeedleHasNoPositions", "[index(\"\"), indices(\"\"), rindex(\"\"), index(\"b\"), rindex(\"c\")]",
             R"("abc")", "[null,[],null,1,2]\n"},
        Case{"ArrayIndices", "[index(1), rindex(1), indices([2,1])]", "[1,2,1]", "[0,2,[1]]\n"},
        Case{"GsubWithEmptyMatches", "[gsub(\"\";\"-\"), gsub(\"^\";\"-\"), gsub(\"$\";\"-\"), gsub(\"b*\";\"-\")]",
             R"("abc")", "[\"-a-b-c\",\"-abc\",\"abc-\",\"-a--c\"]\n"},
        Case{"GsubOnNonASCII", "[gsub(\"x*\";\"-\"), gsub(\"é\";\"e\"), gsub(\"(?<c>[€b])\";\"<\\(.c)>\")]",
             R"("aé€b")", "[\"aé€b\",\"ae€b\",\"aé<€><b>\"]\n"},
        Case{"SubAndCaptures",
             "[sub(\"b\";\"X\"), sub(\"(?<x>b)\";\"[\\(.x)]\"), sub(\"z\";\"Q\"), gsub(\"B\";\"x\";\"i\")]",
             R"("abcb")", "[\"aXcb\",\"a[b]cb\",\"abcb\",\"axcx\"]\n"},
        Case{"GlobalMatchDropsRepeats", "[match(\"(?=b)\";\"g\").offset], [match(\"\";\"g\").offset]", R"("abc")",
             "[1]\n[0,1,2]\n"},
        Case{"ScanSplitsCapture", "[scan(\"[a-z]+\")], [splits(\", *\")], split(\",\";null), capture(\"(?<n>[0-9]+)\")",
             R"("ab, cd,e 12")",
             "[\"ab\",\"cd\",\"e\"]\n[\"ab\",\"cd\",\"e 12\"]\n[\"ab\",\" cd\",\"e 12\"]\n{\"n\":\"12\"}\n"},
        Case{"TestStillWorks", "[test(\"B\";\"i\"), test(\"x\"), test(\"\";\"g\")]", R"("aéb")",
             "[true,false,true]\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// On a terminal the object result is indented by two spaces, while the text result alpha still
// prints bare.
TEST(JQ, IndentsNonTextResultsOnATerminal) {
  Outcome o = RunJQ(".[0], .[0].name", kRepos, /*tty=*/true);
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.out, "{\n  \"name\": \"alpha\",\n  \"type\": \"maven\"\n}\nalpha\n");
}

TEST(JQ, TextResultsCannotDriveATerminal) {
  const char* input = R"({"detail":"bad\u001b[2J\rline\ttab\nnext\u007f"})";
  Outcome tty = RunJQ(".detail", input, /*tty=*/true);
  ASSERT_FALSE(tty.error);
  EXPECT_EQ(tty.out, "bad [2J line\ttab\nnext \n");
  // To a pipe the text goes out as the server sent it.
  Outcome pipe = RunJQ(".detail", input);
  EXPECT_EQ(pipe.out, "bad\x1b[2J\rline\ttab\nnext\x7f\n");
}

// The probe is set in the real process environment, yet $ENV and env stay empty objects: both
// lookups are null and both lengths 0. unsetenv runs before the assertion, so a failure cannot
// leave the variable set.
TEST(JQ, EnvironmentIsNeverSeen) {
  ::setenv("TAV_JQ_PROBE", "visible-value", 1);
  Outcome o = RunJQ("[$ENV.TAV_JQ_PROBE, env.TAV_JQ_PROBE, ($ENV|length), (env|length)]", "null");
  ::unsetenv("TAV_JQ_PROBE");
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.out, "[null,null,0,0]\n");
}

// A runtime-failure case; want must equal the whole error message.
struct Failure {
  const char* name;
  const char* expr;
  const char* input;
  const char* want;  // the whole error text
};

class JQFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(JQFailure, IsAnError) {
  const Failure& c = GetParam();
  Outcome o = RunJQ(c.expr, c.input);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.Message(), c.want);
  // Runtime failures must not be usage errors; only compile failures are (see JQCompile).
  EXPECT_FALSE(base::IsKind<errs::UsageError>(o.error));
}

// A string given to error or halt_error is shown as it is, and any other value as compact JSON;
// error adds "(not a string)". The internal helper is not callable from user expressions, and
// modulemeta finds no modules.
INSTANTIATE_TEST_SUITE_P(
    Errors, JQFailure,
    ::testing::Values(Failure{"HaltErrorText", "\"boom\" | halt_error", "null", "--jq: halt error: boom"},
                      Failure{"HaltErrorValue", "{a: 1} | halt_error(1)", "null", "--jq: halt error: {\"a\":1}"},
                      Failure{"ErrorText", "error(\"bad thing\")", "null", "--jq: bad thing"},
                      Failure{"ErrorValue", "error({a: [1]})", "null", "--jq: {\"a\":[1]} (not a string)"},
                      Failure{"RuntimeError", ".[].name", "[1]", "--jq: Cannot index number with string \"name\""},
                      Failure{"CapturedOriginalsHidden", "_tav_mi(\"\"; \"g\"; false)", R"("é")",
                              "--jq: _tav_mi/3 is not defined"},
                      Failure{"NoModules", "\"x\" | modulemeta", "null", "--jq: module not found: x"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return info.param.name; });

// Values cross to and from the library with an explicit stack; results nested
// deeper than the output forms allow are refused, not printed.
TEST(JQ, NestingOfResultsIsBounded) {
  // Builds depth levels of arrays or single-key objects around 1; for example, nested(2, true) is
  // {"a":{"a":1}}.
  auto nested = [](int depth, bool object) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += object ? "{\"a\":" : "[";
    text += "1";
    for (int i = 0; i < depth; ++i) text += object ? "}" : "]";
    return text;
  };
  const std::string tooDeep = "--jq: encoding result: value nested too deeply";
  struct Case {
    std::string expr, input, out, error;
  };
  // Input at kMaxJSONDepth prints, but one more level fails with tooDeep. reduce range(1000) from
  // 1 builds 1000 levels and must match nested(kMaxJSONDepth), while 1001 fails, so these cases
  // assume kMaxJSONDepth is 1000. In "2, [.], 3" the 2 is printed and 3 never is. An over-deep
  // error value is replaced by "(unprintable value)".
  const Case cases[] = {
      {".", nested(kMaxJSONDepth, false), nested(kMaxJSONDepth, false) + "\n", ""},
      {".", nested(kMaxJSONDepth, true), nested(kMaxJSONDepth, true) + "\n", ""},
      {"[.]", nested(kMaxJSONDepth - 1, false), nested(kMaxJSONDepth, false) + "\n", ""},
      {"[.]", nested(kMaxJSONDepth, false), "", tooDeep},
      {"{a: .}", nested(kMaxJSONDepth, true), "", tooDeep},
      {"reduce range(1000) as $i (1; {a: .})", "null", nested(kMaxJSONDepth, true) + "\n", ""},
      {"reduce range(1001) as $i (1; [.])", "null", "", tooDeep},
      {"2, [.], 3", nested(kMaxJSONDepth, false), "2\n", tooDeep},
      {"[.] | error", nested(kMaxJSONDepth, false), "", "--jq: (unprintable value) (not a string)"},
      {"{b: [[1, {c: null}], \"x\"], a: 1.5}", "null",
       R"({"b":[[1,{"c":null}],"x"],"a":1.5})"
       "\n",
       ""},
  };
  // Each case checks both stdout and the message, tagged with the expression; an empty error
  // string means success.
  for (const Case& c : cases) {
    Outcome o = RunJQ(c.expr, c.input);
    EXPECT_EQ(o.out, c.out) << c.expr;
    EXPECT_EQ(o.error ? o.error.Message() : "", c.error) << c.expr;
  }
}

// Results produced before a runtime error remain in the output.
TEST(JQ, ResultsBeforeAnErrorArePrinted) {
  Outcome o = RunJQ(".[] | .name", R"([{"name":"a"},1])");
  EXPECT_EQ(o.out, "a\n");
  EXPECT_EQ(o.error.Message(), "--jq: Cannot index number with string \"name\"");
}

struct CompileCase {
  const char* name;
  const char* expr;
  const char* want;
};

class JQCompile : public ::testing::TestWithParam<CompileCase> {};

// Compile failures are UsageErrors prefixed "invalid --jq expression: ", with nothing written to
// either stream.
TEST_P(JQCompile, IsAUsageError) {
  const CompileCase& c = GetParam();
  Outcome o = RunJQ(c.expr, "null");
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(base::IsKind<errs::UsageError>(o.error));
  EXPECT_EQ(o.error.Message(), c.want);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// Library messages keep their "<top-level>, line N" position, and several errors are joined by ";
// ". Every module form (import, include, module directive) gets the same refusal, even after a
// comment or with a search path.
INSTANTIATE_TEST_SUITE_P(
    Expressions, JQCompile,
    ::testing::Values(
        CompileCase{"Syntax", ".[",
                    "invalid --jq expression: syntax error, unexpected $end (Unix shell quoting issues?) at "
                    "<top-level>, line 1"},
        CompileCase{"UnknownFunction", "foo", "invalid --jq expression: foo/0 is not defined at <top-level>, line 1"},
        CompileCase{"TwoErrorsOnLineTwo", ".\n| foo | $x",
                    "invalid --jq expression: foo/0 is not defined at <top-level>, line 2; $x is not defined at "
                    "<top-level>, line 2"},
        CompileCase{"Import", "import \"a\" as a; .",
                    "invalid --jq expression: modules cannot be imported or included"},
        CompileCase{"ImportWithSearchPath", "# a comment\n import \"passwd\" as p {search: \"/etc\"}; p::x",
                    "invalid --jq expression: modules cannot be imported or included"},
        CompileCase{"Include", "include \"a\"; .", "invalid --jq expression: modules cannot be imported or included"},
        CompileCase{"ModuleDirective", "module {a: 1}; .",
                    "invalid --jq expression: modules cannot be imported or included"}),
    [](const ::testing::TestParamInfo<CompileCase>& info) { return info.param.name; });

// debug writes ["DEBUG:",value] with a line feed, and stderr writes the compact value with none;
// both have the secret replaced. The pipeline's own value is untouched, so length still counts the
// 12 original characters.
TEST(JQ, DebugAndStderrGoThroughTheRedactor) {
  Outcome o = RunJQ("{t: .} | debug | .t | stderr | length", R"("token-123456")", false, "token-123456");
  ASSERT_FALSE(o.error) << o.error.Message();
  EXPECT_EQ(o.out, "12\n");
  EXPECT_EQ(o.err, "[\"DEBUG:\",{\"t\":\"[REDACTED]\"}]\n\"[REDACTED]\"");
}

// One renderer is reused three times; each run prints .n and then halts, so halt must leave the
// program ready to run again.
TEST(JQ, ProgramCanRunAgain) {
  auto set = iostreams::IOStreams::Test();
  auto r = New(set.ios, "json", ".n, halt", 0);
  ASSERT_TRUE(r.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(PrintItem(base::Context::Background(), *r, RawJSON{base::Sprintf("{\"n\":%d}", i)}, {}));
  }
  EXPECT_EQ(set.out->str(), "0\n1\n2\n");
}

// .[nan:] on a string triggers an internal failure in the library. The next PrintItem on the same
// renderer must still succeed, because the expression is compiled afresh.
TEST(JQ, InternalFailureOfTheLibraryIsAnError) {
  auto set = iostreams::IOStreams::Test();
  auto r = New(set.ios, "", "if type == \"string\" then .[nan:] else . end", 0);
  ASSERT_TRUE(r.ok());
  // The abandoned library state is not freed: it may be half-updated.
  TAV_LSAN_DISABLE();
  base::Error err = PrintItem(base::Context::Background(), *r, RawJSON{R"("abc")"}, {});
  TAV_LSAN_ENABLE();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("--jq: internal error in the jq library ("));
  // The renderer compiles the expression afresh and keeps working.
  ASSERT_FALSE(PrintItem(base::Context::Background(), *r, RawJSON{"[1]"}, {}));
  EXPECT_EQ(set.out->str(), "[1]\n");
}

// todate on 1e19 reaches an internal failure by another route, a date conversion.
TEST(JQ, InternalFailureInADateConversion) {
  TAV_LSAN_DISABLE();
  Outcome o = RunJQ("todate", "1e19");
  TAV_LSAN_ENABLE();
  ASSERT_TRUE(o.error);
  EXPECT_THAT(o.error.Message(), StartsWith("--jq: internal error in the jq library ("));
}

// Cancels a context after the first write.
class CancellingWriter : public base::Writer {
 public:
  // Records each write and then cancels. Writes always succeed, so only the context check between
  // results can stop the run.
  explicit CancellingWriter(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  base::Error Write(std::string_view data) override {
    text += data;
    cancel_();
    return {};
  }
  std::string text;

 private:
  base::CancelFunc cancel_;
};

// range(5) writes "0\n", the writer cancels, and the check before the next result stops the run.
// The error matches ErrCanceled and carries the "--jq: " prefix. No diagnostic writer is given.
TEST(JQ, StopsBetweenResultsWhenCancelled) {
  auto program = JQProgram::Compile("range(5)", nullptr);
  ASSERT_TRUE(program.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  CancellingWriter out(cancel);
  base::Error err = (*program)->Run(ctx, json::Node(), false, out);
  EXPECT_EQ(out.text, "0\n");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(err.Message(), "--jq: context canceled");
}

// With a context cancelled before Run, nothing is written and the error is ErrCanceled.
TEST(JQ, CancelledBeforeStart) {
  auto program = JQProgram::Compile(".", nullptr);
  ASSERT_TRUE(program.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::StringWriter out;
  EXPECT_TRUE(base::Is((*program)->Run(ctx, json::Node(), false, out), base::ErrCanceled));
  EXPECT_EQ(out.str(), "");
}

class FailingWriter : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return err; }
  base::Error err = base::Error::New("broken pipe");
};

// The writer's error must compare equal to what Run returns.
TEST(JQ, WriteFailureIsReturned) {
  auto program = JQProgram::Compile(".[]", nullptr);
  ASSERT_TRUE(program.ok());
  FailingWriter out;
  auto input = ParseJSON("[1,2]");
  EXPECT_EQ((*program)->Run(base::Context::Background(), *input, false, out), out.err);
}

// The length-taking constructor keeps the NUL byte, which a C string would cut off; Compile must
// refuse it with a message naming NUL.
TEST(JQ, NulInExpressionRefused) {
  auto program = JQProgram::Compile(std::string(".\0a", 3), nullptr);
  ASSERT_FALSE(program.ok());
  EXPECT_THAT(program.error().Message(), HasSubstr("NUL"));
}

// Compile messages for malformed input must show neither "tav" nor "def ", so the guarding
// definitions around the expression stay hidden.
TEST(JQ, MessagesNeverShowTheGuardingDefinitions) {
  for (const char* expr : {".[", "foo", "{", ". as [$a] | $b", "reduce"}) {
    auto program = JQProgram::Compile(expr, nullptr);
    ASSERT_FALSE(program.ok()) << expr;
    EXPECT_THAT(program.error().Message(), Not(HasSubstr("tav"))) << expr;
    EXPECT_THAT(program.error().Message(), Not(HasSubstr("def "))) << expr;
  }
}

}  // namespace
}  // namespace tav::render
