/*
 * Tests the error helpers with gtest. It covers exit codes chosen by error kind across wrapping
 * chains, the texts of the kind constructors, and the code and title from LocalKind. It also
 * covers the status-text table and how Decode handles problem documents, other bodies, HTML pages,
 * redaction, large or deeply nested input and attached credential facts. Each test builds errors
 * with the public constructors and reads them back through ExitCode, Message, AsAPIError or
 * base::Is and IsKind, and kPlain is the only state the tests share.
 */
#include "errs/errs.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace tav::errs {
namespace {

// A kind-less error. It is used as the inner error in wrapping cases and as a value that helpers
// must return unchanged.
const Error kPlain = Error::New("boom");

// The expected codes show which kind wins when kinds wrap each other: auth (4) beats usage (2),
// and scan threshold (5) beats auth. Wrapping with base::Errorf or Reported keeps the inner kind,
// an empty Error gives 0, and a plain or reported-nothing error gives 1.
TEST(ExitCode, KindsThroughTheChain) {
  struct Case {
    const char* name;
    Error err;
    int want;
  } cases[] = {
      {"none", Error(), 0},
      {"plain", kPlain, 1},
      {"usage", Usagef("bad %s", "flag"), 2},
      {"not supported", NotSupportedf("no"), 2},
      {"auth", Authf("who"), 4},
      {"scan", ScanThresholdf("high"), 5},
      {"usage wrapping auth", Usagef("x: %w", Authf("y")), 4},
      {"auth wrapping scan", Authf("x: %w", ScanThresholdf("y")), 5},
      {"wrapped usage", base::Errorf("ctx: %w", Usagef("u")), 2},
      {"reported usage", Reported(Usagef("u")), 2},
      {"reported nothing", Reported(), 1},
      {"server too old", NewServerTooOld("h", "1.0.0", "26.11.0"), 2},
      {"pagination", NewPaginationStalled("same page", 3), 1},
      {"401", Decode(401, "", nullptr), 4},
      {"404", Decode(404, "{}", nullptr), 1},
  };
  // The case name goes into the failure output so that a failing row can be identified in the
  // table.
  for (const auto& c : cases) EXPECT_EQ(ExitCode(c.err), c.want) << c.name;
}

// The kind wrappers keep the wrapped error reachable: AsUsage of kPlain still Is kPlain and keeps
// its message, while AsAuth makes kPlain count as an AuthError.
TEST(Kinds, TextsAndUnwrapping) {
  // %q quotes its argument, so the expected text has the command in double quotes where %s inserts
  // it bare.
  Error usage = Usagef("%q needs %d argument(s), got %d; run '%s --help'", "tav repo get", 1, 0, "tav repo get");
  EXPECT_EQ(usage.Message(), "\"tav repo get\" needs 1 argument(s), got 0; run 'tav repo get --help'");
  Error wrapped = Usagef("reading: %w", kPlain);
  EXPECT_TRUE(base::Is(wrapped, kPlain));
  EXPECT_TRUE(base::Is(AsUsage(kPlain), kPlain));
  EXPECT_EQ(AsUsage(kPlain).Message(), "boom");
  EXPECT_TRUE(base::IsKind<AuthError>(AsAuth(kPlain)));
  // With no argument Reported has a fixed text; with an argument it shows the wrapped error's
  // message unchanged.
  EXPECT_EQ(Reported().Message(), "already reported");
  EXPECT_EQ(Reported(kPlain).Message(), "boom");
  EXPECT_EQ(NewPaginationStalled("the cursor did not move", 7).Message(),
            "paging stopped at page 7: the cursor did not move");
  EXPECT_EQ(NewServerTooOld("panel.example", "26.3.0", "26.11.0").Message(),
            "the Tavrin OS server at panel.example is version 26.3.0; tav needs Tavrin OS 26.11.0 or newer");
  // An empty version selects the second wording, which says the server is older than the minimum
  // instead of naming its version.
  EXPECT_EQ(NewServerTooOld("panel.example", "", "26.11.0").Message(),
            "the Tavrin OS server at panel.example is older than 26.11.0 (it does not answer GET /api/info); tav "
            "needs Tavrin OS 26.11.0 or newer");
  // A too-old server also counts as a NotSupportedError, which is why it exits with 2 in the table
  // above.
  EXPECT_TRUE(base::IsKind<NotSupportedError>(NewServerTooOld("h", "", "1")));
}

// LocalKind gives a machine code and a display title. A Usagef wrapping an Authf yields the auth
// code, the same precedence that ExitCode uses, and a plain error yields an empty code and an
// empty title.
TEST(LocalKind, Order) {
  EXPECT_EQ(LocalKind(Usagef("x: %w", Authf("y"))).code, "authRequired");
  EXPECT_EQ(LocalKind(ScanThresholdf("x")).title, "Scan threshold exceeded");
  EXPECT_EQ(LocalKind(Usagef("x")).code, "usageError");
  EXPECT_EQ(LocalKind(Usagef("x")).title, "Usage error");
  EXPECT_EQ(LocalKind(NotSupportedf("x")).code, "notSupported");
  EXPECT_EQ(LocalKind(kPlain).code, "");
  EXPECT_EQ(LocalKind(kPlain).title, "");
}

// Non-positive statuses get a fixed text, known ones get the "HTTP n reason" form, and unknown
// ones such as 599 get just "HTTP n".
TEST(StatusText, Table) {
  EXPECT_EQ(StatusText(0), "unexpected response");
  EXPECT_EQ(StatusText(-3), "unexpected response");
  EXPECT_EQ(StatusText(404), "HTTP 404 Not Found");
  EXPECT_EQ(StatusText(502), "HTTP 502 Bad Gateway");
  EXPECT_EQ(StatusText(418), "HTTP 418 I'm a teapot");
  EXPECT_EQ(StatusText(413), "HTTP 413 Request Entity Too Large");
  EXPECT_EQ(StatusText(599), "HTTP 599");
}

// A parsed problem fills Status and Code, and the title becomes the message when no detail is
// present. A 404 is not an auth error and exits with 1.
TEST(Decode, ProblemBody) {
  Error err = Decode(404, R"({"title":"Not Found","code":"notFound"})", nullptr);
  auto api = AsAPIError(err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "notFound");
  EXPECT_EQ(err.Message(), "Not Found");
  EXPECT_FALSE(base::IsKind<AuthError>(err));
  EXPECT_EQ(ExitCode(err), 1);
}

// Names match without regard to case, and members of the wrong type (the text status, the numeric
// instance, the numeric field code) are skipped. Unknown members are ignored, and a non-object
// entry in errors still adds an empty FieldError, so the three entries give three fields.
TEST(Decode, LenientMembers) {
  const std::string body = R"({
    "TITLE": "Invalid", "Detail": "two fields are wrong", "status": "four hundred",
    "traceid": "t-1", "CODE": "validationError", "instance": 5, "unknown": {"a": [1, 2]},
    "errors": [{"FIELD": "name", "Message": "too long", "code": "size"}, {"field": "owner", "code": 7}, "junk"]
  })";
  Error err = Decode(422, body, nullptr);
  auto api = AsAPIError(err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 422);
  EXPECT_EQ(api->Title, "Invalid");
  EXPECT_EQ(api->Detail, "two fields are wrong");
  EXPECT_EQ(api->TraceID, "t-1");
  EXPECT_EQ(api->Code, "validationError");
  EXPECT_EQ(api->Instance, "");
  ASSERT_EQ(api->Fields.size(), 3u);
  EXPECT_EQ(api->Fields[0].Field, "name");
  EXPECT_EQ(api->Fields[0].Message, "too long");
  EXPECT_EQ(api->Fields[0].Code, "size");
  EXPECT_EQ(api->Fields[1].Field, "owner");
  EXPECT_EQ(api->Fields[1].Code, "");
  EXPECT_EQ(api->Fields[2].Field, "");
  // A body that parses as a problem leaves Snippet empty.
  EXPECT_EQ(api->Snippet, "");
  // When both are set, Detail is preferred over Title as the message.
  EXPECT_EQ(err.Message(), "two fields are wrong");
}

// When a name repeats in any letter case, the last member with a string value wins. A null or
// non-string member leaves the earlier value in place.
TEST(Decode, DuplicateMembersTheLastUsableWins) {
  struct Case {
    std::string body;
    std::string title;
  };
  const std::vector<Case> cases = {
      {R"({"title":"first","Title":"second","title":"third"})", "third"},
      {R"({"title":"first","TITLE":null})", "first"},
      {R"({"title":"first","Title":7})", "first"},
      {R"({"title":"a\ud800b"})",
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const auto& c : cases) {
    auto api = AsAPIError(Decode(400, c.body, nullptr));
    ASSERT_TRUE(api) << c.body;
    EXPECT_EQ(api->Title, c.title) << c.body;
  }
}

// Bodies that do not decode to a problem fall back to the status text, followed by ": " and a
// snippet. This covers an empty object, one holding only a type of about:blank, broken JSON and an
// array. Empty or whitespace-only bodies leave no snippet, so the status text stands alone.
TEST(Decode, NotAProblemBody) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"{}", "HTTP 500 Internal Server Error: {}"},
      {R"({"type":"about:blank"})", "HTTP 500 Internal Server Error: {\"type\":\"about:blank\"}"},
      {R"({"title":"x",)", "HTTP 500 Internal Server Error: {\"title\":\"x\","},
      {"[1,2]", "HTTP 500 Internal Server Error: [1,2]"},
      {"", "HTTP 500 Internal Server Error"},
      {"   \n\t ", "HTTP 500 Internal Server Error"},
      {R"({"status": 500})", "Internal Server Error"},  // a status alone makes a problem
  };
  for (const auto& c : cases) {
    Error err = Decode(500, c.body, nullptr);
    // A status member alone is enough for a problem, so this body gets no snippet, and with empty
    // title and detail the message is the status text.
    if (c.body == R"({"status": 500})") {
      // Title and detail are empty, so the text falls back to the status text.
      EXPECT_EQ(err.Message(), "HTTP 500 Internal Server Error") << c.body;
      EXPECT_EQ(AsAPIError(err)->Snippet, "");
      continue;
    }
    EXPECT_EQ(err.Message(), c.want) << c.body;
  }
  // Status 0 with an empty body gives the fixed text for non-positive statuses.
  EXPECT_EQ(Decode(0, "", nullptr).Message(), "unexpected response");
}

TEST(Decode, Unauthorized) {
  Error err = Decode(401, R"({"detail":"token expired","code":"loginRequired"})", nullptr);
  EXPECT_TRUE(base::IsKind<AuthError>(err));
  EXPECT_EQ(err.Message(), "token expired");
  EXPECT_EQ(ExitCode(err), 4);
  EXPECT_EQ(AsAPIError(err)->Status, 401);
}

// Tags become spaces and whitespace runs collapse, so the page reduces to its visible words joined
// by single spaces.
TEST(Decode, HTMLGatewayPage) {
  std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\n<body>\n<center><h1>502 Bad Gateway</h1>"
      "</center>\n<hr><center>nginx</center>\n</body>\n</html>\n";
  Error err = Decode(502, page, nullptr);
  EXPECT_EQ(err.Message(), "HTTP 502 Bad Gateway: 502 Bad Gateway 502 Bad Gateway nginx");

  // 100 repetitions give far more than 200 characters, so the snippet is cut to 199 characters
  // plus an ellipsis, 200 in all.
  std::string longpage = "<html><body><p>";
  for (int i = 0; i < 100; ++i) longpage += "word\n\n  ";
  longpage += "</p></body></html>";
  std::string snippet = AsAPIError(Decode(502, longpage, nullptr))->Snippet;
  EXPECT_EQ(base::utf8::RuneCount(snippet), 200u);
  EXPECT_TRUE(snippet.ends_with("\u2026"));
  EXPECT_TRUE(snippet.starts_with("word word "));
}

// Control characters become spaces after whitespace has been collapsed, so two in a row leave two
// spaces. Invalid UTF-8 is dropped. Anything between a '<' and a later '>' is removed even when it
// is not a tag, while a lone '<' stays. Non-breaking spaces at the ends are trimmed.
TEST(Decode, SnippetCleaning) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb\r\n\fc", "a b c"},
      {"a\x01\x1b[31mred\x7f", "a  [31mred"},
      {"bad \xff\xfe utf8 \xe2\x82", "bad utf8"},
      {"x < y and z > w", "x w"},
      {"a < b", "a < b"},
      {"  <p>hi</p>  ", "hi"},
      {"\xc2\xa0 nbsp-trimmed \xc2\xa0", "nbsp-trimmed"},
  };
  for (const auto& c : cases) EXPECT_EQ(BodySnippet(c.body, nullptr), c.want) << c.body;

  // Exactly 200 characters pass unchanged, while 201 are cut to 199 plus the ellipsis.
  std::string exact(200, 'e');
  EXPECT_EQ(BodySnippet(exact, nullptr), exact);
  std::string over(201, 'e');
  EXPECT_EQ(BodySnippet(over, nullptr), std::string(199, 'e') + "\u2026");
  // Characters, not bytes, are counted.
  std::string wide;
  // Each é is two bytes, so these 400 bytes still count as 200 characters and are kept whole.
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  EXPECT_EQ(BodySnippet(wide, nullptr), wide);
}

// Every text member of a problem, including each entry under errors, must come back with SECRET
// replaced. For a body that is not a problem, the snippet is redacted as well.
TEST(Decode, RedactsEveryText) {
  auto redact = [](const std::string& s) {
    std::string out = s;
    // p is assigned in the loop condition, and since the replacement does not contain SECRET the
    // loop ends.
    for (std::size_t p; (p = out.find("SECRET")) != std::string::npos;) out.replace(p, 6, "[REDACTED]");
    return out;
  };
  Error err = Decode(400,
                     R"({"title":"SECRET t","detail":"SECRET d","code":"SECRET","traceId":"SECRET","instance":"SECRET",
                        "errors":[{"field":"SECRET","code":"SECRET","message":"SECRET"}]})",
                     redact);
  auto api = AsAPIError(err);
  for (const auto* s : {&api->Title, &api->Detail, &api->Code, &api->TraceID, &api->Instance, &api->Fields[0].Field,
                        &api->Fields[0].Code, &api->Fields[0].Message}) {
    EXPECT_EQ(s->find("SECRET"), std::string::npos) << *s;
  }
  EXPECT_EQ(AsAPIError(Decode(500, "oops SECRET <b>SECRET</b>", redact))->Snippet, "oops [REDACTED] [REDACTED]");
}

TEST(Decode, LargeBodies) {
  // Over 1 MiB: never parsed, and only the first 64 KiB make the snippet.
  std::string big = R"({"title":"Big","pad":")" + std::string(1 << 20, 'p') + "\"}";
  Error err = Decode(500, big, nullptr);
  auto api = AsAPIError(err);
  EXPECT_EQ(api->Title, "");
  EXPECT_EQ(base::utf8::RuneCount(api->Snippet), 200u);
  EXPECT_TRUE(api->Snippet.starts_with("{\"title\":\"Big\""));

  // Deep nesting within the limit is handled without harm.
  std::string deep(500000, '[');
  // Half a million unclosed brackets are invalid JSON and fall back to a snippet; an APIError is
  // still returned.
  EXPECT_TRUE(AsAPIError(Decode(500, deep, nullptr)));
  // Balanced nesting 100000 levels deep is valid JSON, but the top level is an array, so it also
  // becomes a snippet.
  std::string deep_valid = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(AsAPIError(Decode(500, deep_valid, nullptr)));
}

// An invalid byte inside a JSON string does not reject the document; the detail keeps its text
// with replacement bytes.
TEST(Decode, InvalidUTF8InsideProblemStrings) {
  Error err = Decode(400, "{\"detail\":\"bad \xff byte\"}", nullptr);
  EXPECT_EQ(err.Message(), "bad \xef\xbf\xbd byte");
}

// WithCredential reaches the APIError through a base::Errorf wrapper and stores the facts on it.
// An error with no APIError is returned equal to its input.
TEST(Credential, AttachedToTheAPIError) {
  CredentialFacts facts{TokenClass::kBrowserToken, base::Time::Unix(100), true};
  Error err = WithCredential(base::Errorf("listing: %w", Decode(403, "", nullptr)), facts);
  auto api = AsAPIError(err);
  EXPECT_EQ(api->Credential.Class, TokenClass::kBrowserToken);
  EXPECT_TRUE(api->Credential.FromEnv);
  EXPECT_EQ(WithCredential(kPlain, facts), kPlain);
}

}  // namespace
}  // namespace tav::errs
