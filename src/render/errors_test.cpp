/*
 * Tests WriteError end to end through Print, which sets up test streams, sets the stdout terminal
 * flag, optionally registers a secret with the redactor, and returns what each stream received.
 * The cases cover the JSON envelope and text forms, field lines, when code and trace appear,
 * control characters, redaction, the effect of --jq, and invalid UTF-8. The last test checks
 * NewErrorBody and ErrorBody::JSON on their own.
 */
#include "render/errors.h"

#include <gtest/gtest.h>

#include "errs/errs.h"

namespace tav::render {
namespace {

// What was written to standard output and to standard error.
struct Printed {
  std::string out, err;
};

Printed Print(const base::Error& err, const std::string& output, const std::string& jq = "", bool stdout_tty = false,
              const std::string& secret = "") {
  auto set = iostreams::IOStreams::Test();
  // Only the middle argument varies, from stdout_tty, and it decides whether the JSON is indented.
  set.ios->SetTTY(false, stdout_tty, false);
  // An empty secret registers nothing, so nothing is redacted.
  if (!secret.empty()) set.ios->Redactor->Register(secret);
  WriteError(*set.ios, output, jq, err);
  return {set.out->str(), set.err->str()};
}

// A local usage error gives status 0 and the kind's code and title. The %q quotes appear
// JSON-escaped in detail, nothing goes to standard error, and the exit code is 2.
TEST(WriteError, UsageErrorAsJSON) {
  base::Error err =
      errs::Usagef("%q needs %d argument(s), got %d; run '%s --help'", "tav repo get", 1, 0, "tav repo get");
  Printed p = Print(err, "json");
  EXPECT_EQ(p.out,
            R"({"error":{"status":0,"code":"usageError","title":"Usage error","detail":"\"tav repo get\" needs 1 )"
            R"(argument(s), got 0; run 'tav repo get --help'","traceId":"","hint":"","errors":[]}})"
            "\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(errs::ExitCode(err), 2);
}

TEST(WriteError, UsageErrorAsText) {
  base::Error err = errs::Usagef("unknown command %q for %q", "nope", "tav");
  // Every output form other than "json", including "yaml", gives text on standard error only.
  for (std::string output : {"", "table", "yaml"}) {
    Printed p = Print(err, output);
    EXPECT_EQ(p.out, "") << output;
    EXPECT_EQ(p.err, "Error: unknown command \"nope\" for \"tav\"\n") << output;
  }
}

// The wrapping prefix "creating repo: " ends up in the detail. Code and trace are shown because
// the status is 422. The second field has no code, so it gets no brackets.
TEST(WriteError, ValidationErrorWithFields) {
  base::Error err = errs::Decode(422, R"({"title":"Invalid request","detail":"The request has invalid fields",
      "code":"validationError","traceId":"abc123","errors":[
        {"field":"name","code":"pattern","message":"must match [a-z]+"},
        {"field":"retentionDays","message":"must be at least 1"}]})",
                                 nullptr);
  Printed p = Print(base::Errorf("creating repo: %w", err), "");
  EXPECT_EQ(p.err,
            "Error: creating repo: The request has invalid fields (code: validationError, trace: abc123)\n"
            "  - name: must match [a-z]+ [pattern]\n"
            "  - retentionDays: must be at least 1\n"
            "Hint: Check the listed fields and your command line.\n");
  EXPECT_EQ(p.out, "");
}

TEST(WriteError, IndentedJSONOnATerminal) {
  base::Error err = errs::Decode(422, R"({"title":"Invalid","code":"validationError","traceId":"t1",
      "errors":[{"field":"name","message":"too long"}]})",
                                 nullptr);
  // On a terminal each level is indented two spaces. Detail repeats the title because the server
  // sent none, and the field's missing code is still written as "".
  Printed p = Print(err, "json", "", /*stdout_tty=*/true);
  EXPECT_EQ(p.out, R"({
  "error": {
    "status": 422,
    "code": "validationError",
    "title": "Invalid",
    "detail": "Invalid",
    "traceId": "t1",
    "hint": "Check the listed fields and your command line.",
    "errors": [
      {
        "field": "name",
        "code": "",
        "message": "too long"
      }
    ]
  }
}
)");
  // Empty lists stay lists.
  Printed empty = Print(errs::Usagef("x"), "json", "", true);
  // An empty error list stays [] in the indented form as well.
  EXPECT_NE(empty.out.find("\"errors\": []\n"), std::string::npos) << empty.out;
}

// Without a code or trace id, no parenthesis follows the message.
TEST(WriteError, HTMLGatewayPage) {
  base::Error err = errs::Decode(502,
                                 "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n"
                                 "<h1>502 Bad Gateway</h1>\n</body>\n</html>\n",
                                 nullptr);
  Printed p = Print(err, "");
  EXPECT_EQ(p.err, "Error: HTTP 502 Bad Gateway: 502 Bad Gateway 502 Bad Gateway\n");
}

// The code part needs both a non-empty code and a nonzero status. A trace id needs only itself.
TEST(WriteError, ServerCodeShownOnlyWithAStatus) {
  // A 403 with an unknown code: code shown, no hint line.
  Printed p = Print(errs::Decode(403, R"({"title":"Forbidden","code":"noAccess"})", nullptr), "");
  EXPECT_EQ(p.err, "Error: Forbidden (code: noAccess)\n");
  // A trace id alone.
  p = Print(errs::Decode(500, R"({"detail":"boom","traceId":"tr-9"})", nullptr), "");
  EXPECT_EQ(p.err, "Error: boom (trace: tr-9)\n");
  // A local kind has a code in JSON but never in the text.
  p = Print(errs::Authf("not logged in"), "");
  EXPECT_EQ(p.err,
            "Error: not logged in\nHint: Your credentials are missing, wrong or expired. Run `tav auth login` to sign "
            "in again; `tav auth status` shows which credential is in use.\n");
  p = Print(errs::Authf("not logged in"), "json");
  EXPECT_NE(p.out.find(R"("status":0,"code":"authRequired","title":"Authentication required")"), std::string::npos);
}

TEST(WriteError, ControlCharactersBecomeSpacesInText) {
  base::Error err = errs::Decode(400, R"({"detail":"line one\nline\u001b[31m two","code":"bad\tcode",
      "errors":[{"field":"f\r","message":"m\u007f","code":"c\n"}]})",
                                 nullptr);
  Printed text = Print(err, "");
  EXPECT_EQ(text.err, "Error: line one line [31m two (code: bad code)\n  - f : m  [c ]\n");
  Printed json = Print(err, "json");
  EXPECT_NE(json.out.find(R"("detail":"line one\nline\u001b[31m two")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("code":"bad\tcode")"), std::string::npos) << json.out;
}

// The secret is registered only inside Print, after decoding, so every field of the body must be
// redacted when WriteError builds it.
TEST(WriteError, RegisteredSecretNeverPrinted) {
  const std::string secret = "tvu-s3cretvalue";
  // The decoder saw no redactor (as when the secret is registered later).
  base::Error err = errs::Decode(400,
                                 R"({"title":"t )" + secret + R"(","detail":"bad token )" + secret + R"(","code":")" +
                                     secret + R"(","traceId":")" + secret + R"(","errors":[{"field":")" + secret +
                                     R"(","message":")" + secret + R"(","code":")" + secret + R"("}]})",
                                 nullptr);
  // The hint carries the secret too, so the redaction of Hint is tested.
  errs::AsAPIError(err)->SetHint("use " + secret);
  for (std::string output : {"", "json"}) {
    Printed p = Print(err, output, "", false, secret);
    EXPECT_EQ(p.out.find(secret), std::string::npos) << p.out;
    EXPECT_EQ(p.err.find(secret), std::string::npos) << p.err;
    EXPECT_NE((p.out + p.err).find("[REDACTED]"), std::string::npos);
  }
  // A secret in the message of a local error too.
  Printed p = Print(errs::Usagef("bad value %q", secret), "json", "", false, secret);
  EXPECT_EQ(p.out.find(secret), std::string::npos);
}

// --jq without an output form prints the whole envelope, with the expression not applied.
TEST(WriteError, JQStillPrintsTheWholeObject) {
  base::Error err = errs::Decode(404, R"({"title":"Not Found","code":"notFound"})", nullptr);
  Printed p = Print(err, "", ".x");
  EXPECT_EQ(p.out, R"({"error":{"status":404,"code":"notFound","title":"Not Found","detail":"Not Found","traceId":"",)"
                   R"("hint":"","errors":[]}})"
                   "\n");
  EXPECT_EQ(p.err, "");
  // An explicit table output wins over --jq.
  p = Print(err, "table", ".x");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "Error: Not Found (code: notFound)\n");
}

// The invalid byte reaches the JSON as the raw replacement character, not as an escape.
TEST(WriteError, InvalidUTF8StillGivesJSON) {
  Printed p = Print(base::Error::New("bad \xff byte"), "json");
  EXPECT_EQ(p.out,
            "{\"error\":{\"status\":0,\"code\":\"\",\"title\":\"\",\"detail\":\"bad \xef\xbf\xbd byte\",\"traceId\":"
            "\"\",\"hint\":\"\",\"errors\":[]}}\n");
}

// A plain error has no kind, so code and title stay empty. body.JSON writes the body without the
// envelope, compact by default.
TEST(NewErrorBody, PlainError) {
  ErrorBody body = NewErrorBody(base::Errorf("reading hosts.yml: %w", base::Error::New("permission denied")), nullptr);
  EXPECT_EQ(body.Status, 0);
  EXPECT_EQ(body.Code, "");
  EXPECT_EQ(body.Title, "");
  EXPECT_EQ(body.Detail, "reading hosts.yml: permission denied");
  EXPECT_TRUE(body.Errors.empty());
  EXPECT_EQ(body.JSON(),
            R"({"status":0,"code":"","title":"","detail":"reading hosts.yml: permission denied","traceId":"",)"
            R"("hint":"","errors":[]})");
}

}  // namespace
}  // namespace tav::render
