// `tav api` against the test panel of both editions: methods, fields,
// headers, bodies, paging over both answer shapes, endpoints and their
// placeholders, server errors, and answers printed with every digit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "panel/panel.h"
#include "testutil/process.h"
#include "testutil/pty.h"
#include "testutil/tempdir.h"

namespace tav {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

// Numbers that a double cannot hold, as the server wrote them.
const std::string kNumbers =
    R"({"max":9223372036854775807,"huge":1e400,"list":[1.50,-0,123456789012345678901234567890]})";

// Each test runs against both editions. SetUp starts the panel with the repository libs and adds
// signed test routes under /api/test, whose replies and journal the tests then inspect.
class API : public e2e::PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("libs", "NPM");
    // A route for every method that answers {"ok":true}; the journal keeps
    // what was sent.
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}) {
      // The same handler for every method, so a test learns which method was used only from the
      // journal.
      p_.AddRoute({panel::Editions::kBoth, method, "/api/test/echo", panel::Access::kSigned, "",
                   [](panel::Exchange& x) { x.Text(200, R"({"ok":true})", "application/json"); }});
    }
    p_.AddRoute({panel::Editions::kBoth, "GET", "/api/test/numbers", panel::Access::kSigned, "",
                 [](panel::Exchange& x) { x.Text(200, kNumbers, "application/json"); }});
    // Two pages of items with such numbers.
    p_.AddRoute(
        {panel::Editions::kBoth, "GET", "/api/test/big-pages", panel::Access::kSigned, "", [](panel::Exchange& x) {
           // The page number becomes the last digit of both values. Page 0 answers id
           // 9223372036854775800 and v 1e400, and page 1 answers ...801 and 1e401, values that a
           // double cannot hold exactly or at all. totalPages is 2, so paging stops after page 1.
           std::string page = x.Req().QueryValue("page");
           x.Text(200,
                  R"({"content":[{"id":922337203685477580)" + page + R"(,"v":1e40)" + page +
                      R"(}],"page":{"size":100,"number":)" + page + R"(,"totalElements":2,"totalPages":2}})",
                  "application/json");
         }});
    // Shows the caller the credential it was sent with.
    p_.AddRoute({panel::Editions::kBoth, "GET", "/api/test/whoami", panel::Access::kSigned, "", [](panel::Exchange& x) {
                   // The reply repeats the request's Authorization header, which holds the token,
                   // and adds a BEL character. This is the source for the redaction and escaping
                   // checks.
                   x.JSON(200, {{"authorization", x.Req().Header("Authorization")}, {"bell", "a\x07z"}});
                 }});
    // A plain text reply with an escape sequence, a BEL and the bearer token, for the checks on
    // pipes and terminals.
    p_.AddRoute({panel::Editions::kBoth, "GET", "/api/test/text", panel::Access::kSigned, "",
                 [](panel::Exchange& x) { x.Text(200, "a\x1b[2Jb\x07 " + x.Req().Bearer(), "text/plain"); }});
    // A redirect that names no new place.
    p_.AddRoute({panel::Editions::kBoth, "GET", "/api/test/redirect", panel::Access::kSigned, "",
                 [](panel::Exchange& x) { x.Text(300, "", "text/plain"); }});
  }

  using PanelTest::Lines;
  // "METHOD target" of each request of the command.
  std::vector<std::string> Lines() const { return Lines(Sent()); }

  // The one request of the command.
  panel::Request Only() const {
    // Expects exactly one request. On an empty journal it still returns an empty Request, so the
    // assertions that follow fail without indexing past the end.
    auto sent = Sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? panel::Request{} : sent.back();
  }
};

TEST_P(API, AnswersKeepTheirNumbersInEveryForm) {
  auto raw = Tav({"api", "/api/test/numbers"});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  // Piped output is the server's bytes plus one line feed, digits untouched.
  EXPECT_EQ(raw.out, kNumbers + "\n");
  EXPECT_EQ(raw.err, "");
  auto req = Only();
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  // A GET with no fields or input carries no body, hence no Content-Type.
  EXPECT_FALSE(req.HasHeader("Content-Type"));

  auto js = Tav({"api", "/api/test/numbers", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_EQ(js.out, kNumbers + "\n");
  auto yaml = Tav({"api", "/api/test/numbers", "--output", "yaml"});
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  // The YAML form keeps the digits as written: the int64 maximum and 1e400 stay bare numbers.
  EXPECT_THAT(yaml.out, HasSubstr("max: 9223372036854775807\n"));
  EXPECT_THAT(yaml.out, HasSubstr("huge: 1e400\n"));
  auto jq = Tav({"api", "/api/test/numbers", "--jq", ".list | length"});
  ASSERT_EQ(jq.exit_code, 0) << jq.err;
  EXPECT_EQ(jq.out, "3\n");

  // On a terminal the JSON is indented, the digits unchanged.
  auto tty = TavPty({"api", "/api/test/numbers"});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  EXPECT_EQ(tty.output,
            "{\r\n  \"max\": 9223372036854775807,\r\n  \"huge\": 1e400,\r\n  \"list\": [\r\n    1.50,\r\n    -0,\r\n"
            "    123456789012345678901234567890\r\n  ]\r\n}\r\n");

  auto pages = Tav({"api", "/api/test/big-pages", "--paginate"});
  ASSERT_EQ(pages.exit_code, 0) << pages.err;
  // Paging joins the content arrays of both pages into one array, and the oversized numbers
  // survive the merge.
  EXPECT_EQ(pages.out, R"([{"id":9223372036854775800,"v":1e400},{"id":9223372036854775801,"v":1e401}])"
                       "\n");
}

TEST_P(API, FieldsMakeABodyOrAQuery) {
  std::string file = home_.Write("note.txt", "file content\n");
  // -f always sends a string ("true" stays "true"). -F types its value: integers, true, false and
  // null become JSON values, while "TRUE", "007" and a 21-digit number stay strings. "@" alone is
  // a string, "@path" reads the file and "@-" reads stdin.
  auto post = Tav({"api", "/api/test/echo",
                   "-f",  "name=demo",
                   "-f",  "text=true",
                   "-F",  "count=12",
                   "-F",  "big=123456789012345678901",
                   "-F",  "flag=true",
                   "-F",  "nil=null",
                   "-F",  "up=TRUE",
                   "-F",  "at=@",
                   "-F",  "file=@" + file,
                   "-F",  "in=@-",
                   "-F",  "neg=-7",
                   "-F",  "lead=007"},
                  "from stdin");
  ASSERT_EQ(post.exit_code, 0) << post.err;
  EXPECT_EQ(post.out, "{\"ok\":true}\n");
  auto req = Only();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // The body lists its keys in sorted order, whatever order the fields were given in.
  EXPECT_EQ(req.Body, R"({"at":"@","big":"123456789012345678901","count":12,"file":"file content\n","flag":true,)"
                      R"("in":"from stdin","lead":"007","name":"demo","neg":-7,"nil":null,"text":"true","up":"TRUE"})");

  // GET and HEAD put the fields into the query, replacing the endpoint's members.
  p_.ClearRequests();
  // Fields given to GET go into the query. A field replaces the endpoint's member of the same
  // name, so q=old is dropped and keep=1 is kept. Keys are sorted, the space becomes "+", and null
  // becomes an empty value.
  auto get = Tav(
      {"api", "/api/test/echo?q=old&keep=1", "-X", "get", "-f", "q=a b", "-F", "n=5", "-F", "x=null", "-F", "t=false"});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  req = Only();
  EXPECT_EQ(req.Method + " " + req.Target, "GET /api/test/echo?keep=1&n=5&q=a+b&t=false&x=");
  EXPECT_EQ(req.Body, "");

  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    p_.ClearRequests();
    auto r = Tav({"api", "-X", method, "/api/test/echo"});
    ASSERT_EQ(r.exit_code, 0) << method << r.err;
    EXPECT_EQ(Only().Method, method);
  }
  p_.ClearRequests();
  // HEAD also puts -F fields into the query. Its reply has no body, so nothing is printed.
  auto head = Tav({"api", "-X", "HEAD", "/api/test/echo", "-F", "a=1"});
  ASSERT_EQ(head.exit_code, 0) << head.err;
  EXPECT_EQ(head.out, "");
  EXPECT_EQ(Only().Method + " " + Only().Target, "HEAD /api/test/echo?a=1");
}

TEST_P(API, InputIsSentAsItIs) {
  std::string doc = "{\"nested\": {\"n\": 1e400, \"list\": [1, 2]}}\n";
  std::string file = home_.Write("body.json", doc);
  // With --input the file is the body byte for byte, 1e400 and the line feed included. The given
  // Content-Type replaces the default, and -X sets the method.
  auto r = Tav(
      {"api", "/api/test/echo", "--input", file, "-H", "Content-Type: application/merge-patch+json", "-X", "PATCH"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto req = Only();
  EXPECT_EQ(req.Method, "PATCH");
  EXPECT_EQ(req.Body, doc);
  EXPECT_EQ(req.Header("Content-Type"), "application/merge-patch+json");

  p_.ClearRequests();
  // "-" reads the body from stdin. A body with no -X gives POST and the default JSON Content-Type.
  auto in = Tav({"api", "/api/test/echo", "--input", "-"}, "[1,2,3]");
  ASSERT_EQ(in.exit_code, 0) << in.err;
  req = Only();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Body, "[1,2,3]");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST_P(API, HeadersAreSetExceptThoseThatCarryACredential) {
  // Header names match without regard to case. The panel receives both X-Trace values in the given
  // order, with the spaces around "def" trimmed, and the given Accept replaces the default one.
  auto r = Tav({"api", "/api/test/echo", "-H", "X-Trace: abc", "-H", "x-trace:  def ", "-H", "Accept: text/plain"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto req = Only();
  std::vector<std::string> traces;
  for (const auto& [name, value] : req.Headers) {
    if (name == "X-Trace") traces.push_back(value);
  }
  EXPECT_EQ(traces, (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(req.Header("Accept"), "text/plain");
  // The profile's token is still sent as the bearer.
  EXPECT_EQ(req.Bearer(), token_);

  p_.ClearRequests();
  // Each of these headers is refused with exit code 2 whatever its case, since tav sets them
  // itself. Lowercase "te" and uppercase "HOST" check the matching.
  for (const std::string name : {"Authorization", "proxy-authorization", "HOST", "Content-Length", "Transfer-Encoding",
                                 "Connection", "Proxy-Connection", "Cookie", "Expect", "Upgrade", "te", "Trailer"}) {
    auto refused = Tav({"api", "/api/test/echo", "-H", name + ": x"});
    EXPECT_EQ(refused.exit_code, 2) << name;
    EXPECT_THAT(refused.err, HasSubstr(" header cannot be set: tav signs the request itself and sends the credential "
                                       "only to the profile's API host\n"))
        << name;
  }
  auto auth = Tav({"api", "/api/test/echo", "-H", "authorization: Bearer stolen"});
  // The message uses the canonical spelling "Authorization" even though the header was given in
  // lower case.
  EXPECT_EQ(auth.err,
            "Error: the Authorization header cannot be set: tav signs the request itself and sends the credential only "
            "to the profile's API host\n");
  struct Case {
    std::string header, err;
  } bad[] = {
      {"NoColon", "Error: header \"NoColon\" must look like \"Name: value\"\n"},
      {" : value", "Error: header \" : value\" must look like \"Name: value\"\n"},
      {"Bad Name: v", "Error: header name \"Bad Name\" has a character that is not allowed\n"},
      {"X-Ok: a\x01z", "Error: the value of header X-Ok has a control character\n"},
  };
  // Malformed headers fail with exit code 2: a missing colon, an empty or invalid name, or a
  // control character in the value.
  for (const auto& c : bad) {
    auto got = Tav({"api", "/api/test/echo", "-H", c.header});
    EXPECT_EQ(got.exit_code, 2) << c.header;
    EXPECT_EQ(got.err, c.err);
  }
  // No refusal reached the panel; every check happens before a request is sent.
  EXPECT_THAT(p_.Requests(), IsEmpty());
}

TEST_P(API, PaginateReadsBothShapes) {
  // 249 added repositories plus libs make 250. Pages of 100 need three requests, for pages 0, 1
  // and 2.
  p_.AddRepos(249, "alice");
  auto paged = Tav({"api", "/api/repos", "--paginate"});
  ASSERT_EQ(paged.exit_code, 0) << paged.err;
  json all = json::parse(paged.out);
  ASSERT_EQ(all.size(), 250u);
  EXPECT_EQ(all[0]["name"], "libs");
  EXPECT_EQ(all[249]["name"], "repo-00249");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"GET /api/repos?page=0&size=100", "GET /api/repos?page=1&size=100",
                                               "GET /api/repos?page=2&size=100"}));

  // A plain array is the only page.
  p_.With([](panel::State& s) { s.Paging = panel::PagingShape::kArray; });
  p_.ClearRequests();
  auto array = Tav({"api", "/api/repos", "--paginate", "--jq", "length"});
  ASSERT_EQ(array.exit_code, 0) << array.err;
  EXPECT_EQ(array.out, "250\n");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"GET /api/repos?page=0&size=100"}));

  // An answer that is not a list is printed as it is.
  p_.ClearRequests();
  // An object answer is not a page: one request is sent and the object is printed unchanged.
  auto object = Tav({"api", "/api/test/numbers", "--paginate"});
  ASSERT_EQ(object.exit_code, 0) << object.err;
  EXPECT_EQ(object.out, kNumbers + "\n");
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_P(API, PaginateStopsWhenPagesNeverArrive) {
  struct Case {
    panel::PagingStall how;
    std::string err;
  } cases[] = {
      {panel::PagingStall::kSamePage, "Error: paging stopped at page 1: the page number did not advance\n"},
      {panel::PagingStall::kEmptyPage,
       "Error: paging stopped at page 0: an empty page was returned while a next page was announced\n"},
  };
  // Each stall fails with exit 1 and leaves stdout empty, so no partial list is printed. A page
  // number that repeats stops at page 1, the second request; an empty page that announces more
  // stops at page 0.
  for (const auto& c : cases) {
    p_.ClearFaults();
    p_.Inject(panel::Fault::Stall(c.how).On("GET", "/api/repos"));
    auto r = Tav({"api", "/api/repos", "--paginate"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  p_.ClearFaults();
  p_.ClearRequests();
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"api", "/api/repos?page=1", "--paginate"}, "Error: --paginate sets page itself: remove it from the endpoint\n"},
      {{"api", "/api/repos", "--paginate", "-X", "GET", "-F", "size=5"},
       "Error: --paginate sets size itself: remove the field\n"},
      {{"api", "/api/repos", "--paginate", "-f", "name=x"}, "Error: --paginate reads a list and needs GET, not POST\n"},
  };
  for (const auto& c : refusals) {
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_THAT(p_.Requests(), IsEmpty());
}

TEST_P(API, EndpointsStayOnTheAPIHost) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"api", ""}, "Error: the endpoint is empty; pass a path such as /api/repos\n"},
      {{"api", "https://evil.example/api/repos"},
       "Error: the endpoint must be a path on the profile's API host, such as /api/repos; absolute and scheme "
       "relative URLs are not accepted (choose the server with --hostname or --api-url)\n"},
      {{"api", "//evil.example/api/repos"}, "absolute and scheme relative URLs are not accepted"},
      {{"api", "mailto:x"}, "absolute and scheme relative URLs are not accepted"},
      {{"api", "/api/repos#top"},
       "Error: the endpoint \"/api/repos#top\" has a character that is not allowed (control character, backslash or "
       "#)\n"},
      {{"api", "/api\\repos"}, "has a character that is not allowed"},
      {{"api", "/api/\x1b[2J"}, "Error: the endpoint \"/api/ [2J\" has a character that is not allowed"},
      {{"api", "/api/repos/../profile"}, "holds a \"..\" part"},
      {{"api", "/api/repos/%2e%2e/profile"}, "holds a \"..\" part"},
      {{"api", "/api//repos"}, "Error: "},
      {{"api", "/"}, "Error: the endpoint \"/\" has no path; pass a path such as /api/repos\n"},
      {{"api", "/api/%zz"}, "Error: the endpoint segment \"%zz\" is not valid percent encoding\n"},
      {{"api", "/api/repos/{repo}"},
       "Error: the endpoint uses {repo}, but no repository is given; pass --repo <name>\n"},
      {{"api", "/api/{nope}"},
       "Error: unknown placeholder {nope} in the endpoint; the placeholders are {owner} and {repo}\n"},
      {{"api", "/api/repos", "-X", "TRACE"},
       "Error: unsupported method \"TRACE\"; use GET, POST, PUT, PATCH, DELETE or HEAD\n"},
      {{"api", "/api/repos", "--input", "x.json", "-f", "a=b"},
       "Error: --input cannot be combined with -f or -F: put the fields in the input file\n"},
      {{"api", "/api/repos", "-X", "HEAD", "--input", "x.json"}, "Error: HEAD takes no body: remove --input\n"},
      {{"api", "/api/repos", "--input", "/nonexistent/x.json"},
       "Error: cannot read /nonexistent/x.json: No such file or directory\n"},
      {{"api", "/api/repos", "-F", "a=@/nonexistent/x"}, "Error: field \"a\": cannot read /nonexistent/x: "},
      {{"api", "/api/repos", "-f", "novalue"}, "Error: field \"novalue\" must look like key=value\n"},
      {{"api", "/api/repos", "-f", "a[b]=1"},
       "Error: field key \"a[b]\" is not supported: keys are flat and not empty; use --input for nested JSON\n"},
      {{"api", "/api/repos", "-f", "a=1", "-F", "a=2"}, "Error: field \"a\" is given twice\n"},
      {{"api", "/api/repos", "--output", "table"},
       "Error: tav api has no table output: it prints the answer as received; use --output json or yaml, or --jq\n"},
      {{"api", "/api/repos", "--jq", "]["}, "\"detail\":\"invalid --jq expression: "},
      {{"api"}, "Error: \"tav api\" needs 1 argument(s), got 0; run 'tav api --help'\n"},
  };
  for (const auto& c : cases) {
    auto r = Tav(c.args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args) << r.err;
    // With --jq the error object goes to standard output.
    EXPECT_THAT(r.err + r.out, HasSubstr(c.err)) << testing::PrintToString(c.args);
    // The ESC in the endpoint shows in the message as a space, never as the byte itself.
    EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
  }
  EXPECT_THAT(p_.Requests(), IsEmpty());

  // Without a host.
  auto no_host = testutil::Run({.argv = Argv({"api", "/api/repos"}, false), .env = Env()});
  EXPECT_EQ(no_host.exit_code, 2);
  EXPECT_EQ(no_host.err,
            "Error: no host is selected; pass --hostname or set TAVRIN_HOST (or add a profile with `tav profile add "
            "<host>`)\n");
}

TEST_P(API, Placeholders) {
  // A relative path names the same route.
  auto rel = Tav({"api", "api/repos/{owner}/{repo}/settings", "--repo", "libs", "--owner", Cloud() ? "alice" : ""});
  ASSERT_EQ(rel.exit_code, 0) << rel.err;
  EXPECT_EQ(Only().Target, Cloud() ? "/api/repos/alice/libs/settings" : "/api/repos/libs/settings");

  // {owner} is nothing on Tavrin OS and with an empty owner; alone in a
  // query value it becomes empty, inside a longer text it is refused.
  p_.ClearRequests();
  // An empty owner removes the whole {owner} segment and leaves the query value o= empty.
  auto empty = Tav({"api", "/api/test/echo/{owner}?o={owner}", "--owner="});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(Only().Target, "/api/test/echo?o=");
  // {owner} inside a longer segment ("x{owner}") cannot resolve to nothing, so the endpoint is
  // refused.
  auto inside = Tav({"api", "/api/x{owner}", "--owner="});
  EXPECT_EQ(inside.exit_code, 2);
  EXPECT_EQ(inside.err,
            "Error: {owner} resolves to nothing on this profile, so it can only stand alone as a path segment\n");

  // A repository name is one segment, escaped.
  p_.ClearRequests();
  // The repository name fills one segment: the space becomes %20 and the slash %2F, so it cannot
  // add a path level.
  auto odd = Tav({"api", "/api/test/echo/{repo}", "--repo", "a b/c"});
  EXPECT_EQ(Sent().at(0).Path, "/api/test/echo/a%20b%2Fc");
  (void)odd;

  if (!Cloud()) return;
  // Under TAVRIN_TOKEN the Tavrin Cloud owner is not known.
  auto unknown = Tav({"api", "/api/repos/{owner}/libs"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err,
            "Error: the owner of this Tavrin Cloud profile is not known, so {owner} cannot be filled in; pass --owner "
            "<name> (or --owner= for a custom domain), or run `tav profile doctor`\n");
}

TEST_P(API, ServerErrorsAndExitCodes) {
  // A 404 from the panel exits 1 and passes on the panel's own message.
  auto missing = Tav({"api", "/api/nosuch"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("No route for GET /api/nosuch."));

  // A problem with field errors: its code, trace id, fields and the hint
  // for its code.
  p_.Inject(panel::Fault::Error({.Status = 400,
                                 .Code = "validationError",
                                 .Detail = "Invalid request content.",
                                 .TraceID = "trace-1",
                                 .Fields = {{"name", "NotBlank", "must not be blank"}}})
                .On("POST", "/api/test/echo"));
  // -f makes this a POST, which hits the injected 400.
  auto bad = Tav({"api", "/api/test/echo", "-f", "name="});
  EXPECT_EQ(bad.exit_code, 1);
  // With --output json the error object is printed on stdout under "error", and stderr stays
  // empty.
  auto bad_json = Tav({"api", "/api/test/echo", "-f", "name=", "--output", "json"});
  EXPECT_EQ(bad_json.exit_code, 1);
  EXPECT_EQ(bad_json.err, "");
  json problem = json::parse(bad_json.out)["error"];
  EXPECT_EQ(problem["status"], 400);
  if (Cloud()) {
    // The Cloud problem document is shown with its code, trace id, one line per field error and
    // the hint for its code.
    EXPECT_EQ(bad.err,
              "Error: Invalid request content. (code: validationError, trace: trace-1)\n"
              "  - name: must not be blank [NotBlank]\n"
              "Hint: Check the listed fields and your command line.\n");
    EXPECT_EQ(problem["code"], "validationError");
    EXPECT_EQ(problem["traceId"], "trace-1");
    EXPECT_EQ(problem["errors"], json::parse(R"([{"field":"name","code":"NotBlank","message":"must not be blank"}])"));
  } else {
    // The envelope of Tavrin OS is not a problem document: its field
    // errors are read, the rest is not.
    EXPECT_EQ(bad.err, "Error: HTTP 400 Bad Request\n  - name: must not be blank [NotBlank]\n");
  }

  // The 300 without a Location exits 1, and the message says tav api did not follow it.
  auto redirect = Tav({"api", "/api/test/redirect"});
  EXPECT_EQ(redirect.exit_code, 1);
  EXPECT_EQ(redirect.err,
            "Error: GET /api/test/redirect: the server answered with the redirect 300 that tav api could not follow; "
            "tav api only talks to the profile's API host\n");

  // An answer of 401 is an authentication failure (exit 4) with advice.
  auto session_only = Tav({"api", "/api/usage"});
  EXPECT_EQ(session_only.exit_code, 4) << session_only.err;
  if (Cloud()) {
    EXPECT_THAT(session_only.err,
                HasSubstr("Hint: The server did not accept this credential for this request: the token may be wrong, "
                          "revoked or expired, or the route may accept only a login session and not a token."));
  } else {
    EXPECT_THAT(session_only.err, HasSubstr("accessNotAllowed"));
    EXPECT_THAT(session_only.err, HasSubstr("\nHint: "));
  }
  // A token the panel does not know gives 401. With --output json the error, including a non-empty
  // hint, goes to stdout with exit 4.
  token_ = "tvu-not-a-token-of-this-panel";
  auto refused = Tav({"api", "/api/repos", "--output", "json"});
  EXPECT_EQ(refused.exit_code, 4);
  EXPECT_EQ(refused.err, "");
  json e = json::parse(refused.out)["error"];
  EXPECT_EQ(e["status"], 401);
  EXPECT_NE(e["hint"], "");
}

// A registered secret in an answer is redacted; control characters do not
// reach a terminal.
TEST_P(API, AnswersAreRedactedAndCleanedOnATerminal) {
  auto r = Tav({"api", "/api/test/whoami"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"authorization\":\"Bearer [REDACTED]\",\"bell\":\"a\\u0007z\"}\n");
  auto tty = TavPty({"api", "/api/test/whoami"});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  EXPECT_EQ(tty.output, "{\r\n  \"authorization\": \"Bearer [REDACTED]\",\r\n  \"bell\": \"a\\u0007z\"\r\n}\r\n");

  // Text that is not JSON: as received to a pipe, without control
  // characters on a terminal.
  auto pipe = Tav({"api", "/api/test/text"});
  ASSERT_EQ(pipe.exit_code, 0) << pipe.err;
  EXPECT_EQ(pipe.out, "a\x1b[2Jb\x07 [REDACTED]\n");
  // On the terminal the ESC and the BEL each turn into a space: "a\x1b[2Jb\x07 " becomes "a [2Jb
  // ".
  auto text = TavPty({"api", "/api/test/text"});
  ASSERT_EQ(text.exit_code, 0) << text.output;
  EXPECT_EQ(text.output, "a [2Jb  [REDACTED]\r\n");
}

// Every test runs once per edition, and each instance is named after the edition.
INSTANTIATE_TEST_SUITE_P(Editions, API, ::testing::Values(panel::Edition::kOS, panel::Edition::kCloud),
                         [](const auto& info) { return std::string(panel::EditionName(info.param)); });

}  // namespace
}  // namespace tav
