// The Tavrin OS client against the recording server on 127.0.0.1: the
// request step (URL, headers, status handling, the answer cap), the answer
// envelope, construction and ForOwner, and the capabilities a Tavrin OS
// backend has.
#include "api/osapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/cloudapi/backend.h"
#include "api/cloudapi/testing_test.h"
#include "api/osapi/internal.h"
#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "httptest/server.h"
#include "json/read.h"

namespace tav::osapi {
namespace {

using cloudapi::testing::FixedStatus;
using cloudapi::testing::HTTPClient;
using cloudapi::testing::JSON;
using httptest::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a fresh recording server and a client aimed at it. The order of the fields
// matters: client is set by Make(), which reads srv.URL(), so srv must stay declared before
// client.
class OSClient : public ::testing::Test {
 protected:
  // Builds a client from the shared test Doer against the server's URL plus suffix. EXPECT is used
  // instead of ASSERT because gtest's ASSERT macros only work in void functions. On failure the
  // error message is recorded and nullptr is returned.
  std::shared_ptr<Client> Make(RedactFunc redact = nullptr, std::string suffix = "") {
    auto c = Client::New(HTTPClient(), srv.URL() + suffix, std::move(redact));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  httptest::Server srv;
  base::Context ctx;
  // Built at fixture construction with no redactor and no path suffix, after srv and ctx exist.
  std::shared_ptr<Client> client = Make();
};

// --- construction -------------------------------------------------------------

// The envelope is found whatever the case of its member names, and when a
// name is written with escapes; a page without one is no envelope.
TEST(Envelope, IsFoundInEveryWritingOfItsNames) {
  // One body and the msgId it should give; msg_id decides both whether an envelope is expected and
  // which id it must hold.
  struct Case {
    std::string body;
    std::optional<std::string> msg_id;  // nullopt: not an envelope
  };
  const std::vector<Case> cases = {
      {R"({"msgId":"m1","type":"ERROR","text":"no"})", "m1"},
      {R"({"MSGID":"m2","type":"ERROR"})", "m2"},
      {R"({"page":{},"MsGiD":"m5"})", "m5"},
      {R"({"\u006dsgId":"m3","type":"ERROR"})", "m3"},
      {R"({"content":[{"name":"a\u00e9"}],"page":{"number":0}})", std::nullopt},
      {R"({"content":[{"name":"msgs"}],"page":{"number":0}})", std::nullopt},
      {R"({"content":[],"page":{"number":0}})", std::nullopt},
      {R"([{"msgId":"m4"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = ReadEnvelope(c.body);
    // ASSERT rather than EXPECT, so *c.msg_id below is only read when a msgId is expected.
    ASSERT_EQ(env.has_value(), c.msg_id.has_value()) << c.body;
    if (env) {
      EXPECT_EQ(env->MsgID, *c.msg_id) << c.body;
    }
  }
}

// The name is found wherever it stands in a long answer, in any case, and
// a name that only nearly matches is no envelope.
TEST(Envelope, IsFoundWhereverItsNameStands) {
  // A member name to place after the content, and whether a body holding it must read as an
  // envelope.
  struct Case {
    std::string name;
    bool envelope;
  };
  // The three true cases differ only in letter case. The false ones are a prefix, a suffix and the
  // name with an extra letter, so only an exact, case-blind match counts.
  const std::vector<Case> cases = {
      {"msgId", true}, {"MSGID", true}, {"mSgId", true}, {"msgI", false}, {"sgId", false}, {"msgIdx", false},
  };
  for (const auto& c : cases) {
    // Fillers that hold the first letter too, so it is found often before
    // the name, in both cases.
    for (char fill : {'g', 'm', 'M'}) {
      // The filler length moves the name across 40 byte offsets, so it lands at many positions
      // relative to the start of the body.
      for (std::size_t filler = 0; filler < 40; ++filler) {
        // With filler 2 and fill 'm' this builds
        // {"content":[{"name":"mm"}],"msgId":"m1","type":"ERROR"}. The name follows a run of
        // letters that begin it but do not complete it.
        const std::string body =
            R"({"content":[{"name":")" + std::string(filler, fill) + R"("}],")" + c.name + R"(":"m1","type":"ERROR"})";
        EXPECT_EQ(ReadEnvelope(body).has_value(), c.envelope) << body;
        // The name as the last member, right before the end of the answer.
        const std::string last = R"({"content":")" + std::string(filler, fill) + R"(",")" + c.name + R"(":"m1"})";
        EXPECT_EQ(ReadEnvelope(last).has_value(), c.envelope) << last;
      }
    }
  }
}

// The search for the name, with and without the wide blocks, agrees with a
// plain search of the lower-cased text wherever the name or a part of it
// stands: inside a block, across the edge of two, in the last bytes, after
// many pairs that only start it.
TEST(Envelope, TheNameSearchAgreesWithAPlainOneAtEveryPlace) {
  // Reference search: OR-ing each byte with 0x20 lower-cases ASCII letters ('M' 0x4D becomes 'm'
  // 0x6D). This is enough here because every word and filler is made of letters.
  auto plain = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c | 0x20);
    return text.find("msgid") != std::string::npos;
  };
  // Words: the full name in two cases, its prefixes and a suffix, plus "mmsgid" and "msmsgid",
  // where a false start comes right before the real name.
  const std::vector<std::string> words = {"msgid", "MsGiD", "msgi", "msg", "ms", "m", "sgid", "mmsgid", "msmsgid"};
  for (char fill : {'a', 'm', 's', 'M'}) {
    for (const auto& word : words) {
      // Sizes 0 and 1, sizes just below, at and just above 64, and 129 and 200. The inserted word
      // then falls before, across and after those lengths.
      for (std::size_t size : {0, 1, 63, 64, 65, 66, 129, 200}) {
        // at runs to size inclusive, so the word is also appended at the very end.
        for (std::size_t at = 0; at <= size; ++at) {
          std::string text(size, fill);
          text.insert(at, word);
          // Both paths of MentionsMsgID, with and without the wide blocks, must give the reference
          // answer for the same text.
          for (bool wide : {false, true}) {
            ASSERT_EQ(detail::MentionsMsgID(text, wide), plain(text))
                << "wide " << wide << " fill " << fill << " at " << at << ": " << text;
          }
        }
      }
    }
  }
}

// A start of the name at the very end of the text, at every length and
// place, is no name: the search reads no byte past the end (a sanitizer
// build sees it).
TEST(Envelope, APartOfTheNameIsNone) {
  // Prefixes of the name in both cases, each of which could start a match.
  for (const char* part : {"m", "M", "ms", "MSG", "msgi", "mSgI"}) {
    for (std::size_t filler = 0; filler < 40; ++filler) {
      // The body stops right after the prefix, with no closing quote. A match check that runs on
      // must not read past the end.
      const std::string body = R"({"content":[],"x":")" + std::string(filler, 'a') + part;
      EXPECT_FALSE(ReadEnvelope(body).has_value()) << body;
      // With a closing quote and brace the prefix is just ordinary string text in a member named
      // "x", so this is still no envelope.
      EXPECT_FALSE(ReadEnvelope(body + "\"}").has_value()) << body;
    }
  }
}

// The envelope as a parse of the whole answer reads it: every member of the
// object found first, then each field from the last usable one.
std::optional<Envelope> EnvelopeFromTree(std::string_view body) {
  // Unparsable text, or JSON whose top level is not an object, gives no envelope. This covers the
  // array and truncated bodies in the table below.
  auto value = json::Parse(body);
  if (!value.ok() || value->kind() != json::Kind::kObject) return std::nullopt;
  json::Object o(*value);
  Envelope env;
  // An absent msgId, or one that is not a usable string, leaves MsgID empty. The next line then
  // turns that, and a literal "", into no envelope.
  o.Get("msgId", env.MsgID);
  if (env.MsgID.empty()) return std::nullopt;
  o.Get("type", env.Type);
  o.Get("text", env.Text);
  o.Get("errorCode", env.ErrorCode);
  // data is kept as its raw JSON text, not decoded; without a data member, Data stays nullopt.
  if (auto data = o.Find("data")) env.Data = std::string(data->Raw());
  return env;
}

std::string Shown(const std::optional<Envelope>& env) {
  if (!env) return "none";
  return base::Sprintf("%q %q %q %q %q", env->MsgID, env->Type, env->Text, env->ErrorCode.value_or("<none>"),
                       env->Data.value_or("<none>"));
}

// The envelope is read in one pass exactly as the parse reads it: the last
// usable member wins, wrong kinds and null are passed over, data keeps its
// text, and an answer that is not whole JSON is no envelope.
TEST(Envelope, OnePassReadsAsTheParseDoes) {
  const std::vector<std::string> bodies = {
      R"({"msgId":"m1","type":"ERROR","text":"no","errorCode":"E1","data":{"a":[1,2]}})",
      R"( {"msgId":"m1","MSGID":"m2","msgid":null,"msgId":7,"Type":"INFO","TYPE":"ERROR"} )",
      R"({"msgId":"m","errorCode":500,"errorCode":"","data":null,"Data":"text","DATA":null})",
      R"({"msgId":"m","data": [ 1 , {"x" : "y"} ] ,"text":"a\"b\u00e9"})",
      R"({"\u006dsgId":"m3","t\u0065xt":"esc","errorCode":null})",
      // each letter of the name written as an escape, in either case
      R"({"\u004DSGID":"e1"})",
      R"({"m\u0073gId":"e2"})",
      R"({"MS\u0047id":"e3"})",
      R"({"msg\u0049d":"e4"})",
      R"({"msgi\u0064":"e5"})",
      R"({"\u006d\u0053\u0067\u0049\u0044":"e6"})",
      R"({"text":"\\u006d","msgId":"e7"})",
      R"({"content":[{"name":"\u00e9\u2713\u0041"}],"msgid ":"not quite"})",
      R"({"msgId":"","type":"ERROR"})",
      R"({"msgId":{"x":1},"type":"ERROR"})",
      R"({"content":[{"name":"a\u00e9"}],"page":{"number":0}})",
      R"({"content":[{"name":"msgs"}],"msgId":"late","page":{"number":0}})",
      // not whole JSON: a fault anywhere, even after the members, is no envelope
      R"({"msgId":"m1","type":"ERROR"} x)",
      R"({"msgId":"m1","type":"ERROR")",
      R"({"msgId":"m1","data":[1,]})",
      R"({"msgId":"m1","data":)" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}",
      R"({"msgId":"m1","data":)" + std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']') + "}",
      "\f{\"msgId\":\"m1\"}",
      "\xef\xbb\xbf{\"msgId\":\"m1\"}",
      R"([{"msgId":"m4"}])",
      "",
  };
  // Each body must read the same through the one-pass reader and through the full parse.
  for (const std::string& body : bodies) {
    EXPECT_EQ(Shown(ReadEnvelope(body)), Shown(EnvelopeFromTree(body))) << body;
  }
  // The table holds envelopes, failed ones among them.
  EXPECT_TRUE(ReadEnvelope(bodies[0]) && ReadEnvelope(bodies[0])->Failed());
  // bodies[1] holds "m1", "m2", null and 7 under case variants of the name. The last usable
  // string, "m2", wins.
  EXPECT_EQ(ReadEnvelope(bodies[1])->MsgID, "m2");
}

TEST_F(OSClient, NewRefusesWhatIsNotAnHTTPURL) {
  // A wrong scheme, a scheme with no host, no scheme at all, an empty string, and an empty host
  // followed by a path. Each is refused with the same profile-fix message, with the URL quoted in
  // it.
  for (const std::string url : {"ftp://panel.example", "http://", "panel.example", "", "https:///api"}) {
    auto c = Client::New(HTTPClient(), url, nullptr);
    ASSERT_FALSE(c.ok()) << url;
    EXPECT_TRUE(base::IsKind<errs::UsageError>(c.error())) << url;
    EXPECT_EQ(c.error().Message(), base::Sprintf("the panel API URL %q is not a valid http(s) URL; fix api_url of the "
                                                 "profile (tav profile list)",
                                                 url));
  }
  // A null Doer is an internal error, not a UsageError, because no profile setting can fix it.
  auto none = Client::New(nullptr, "https://panel.example", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "internal error: the OS backend needs an HTTP client");
  EXPECT_FALSE(base::IsKind<errs::UsageError>(none.error()));
}

TEST_F(OSClient, APIURLKeepsItsPathAndLosesTrailingSlashes) {
  // "/panel//" loses both trailing slashes but keeps "/panel". Routes are then appended after it,
  // as the request target below shows.
  auto c = Make(nullptr, "/panel//");
  EXPECT_EQ(c->APIBase(), srv.URL() + "/panel");
  srv.On("/panel/api/repos", JSON("[]"));
  ASSERT_TRUE(base::Collect(c->ListRepos(ctx, {}, {})).ok());
  ASSERT_EQ(srv.Requests().size(), 1u);
  // Even with empty paging params the list sends page=0 and size=100. The query keys appear in key
  // order here and in the later targets.
  EXPECT_EQ(srv.Requests()[0].Target, "/panel/api/repos?page=0&size=100");
}

TEST_F(OSClient, ForOwnerGivesItselfOrRefusesEveryOwner) {
  // An empty owner gives back this same object, viewed as a Backend.
  auto same = client->ForOwner("");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), static_cast<api::Backend*>(client.get()));
  // Any non-empty owner is a UsageError, and nothing is sent, as the check on srv.Requests()
  // shows.
  auto other = client->ForOwner("acme");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(other.error()));
  EXPECT_EQ(other.error().Message(),
            "Tavrin OS has no repository owners; leave the owner out and name the repository only");
  EXPECT_TRUE(srv.Requests().empty());
}

// The client has none of the three Tavrin Cloud interfaces but every panel capability, including
// OwnerScoper.
TEST_F(OSClient, HasNoTavrinCloudCapabilities) {
  std::shared_ptr<api::Backend> backend = client;
  EXPECT_EQ(std::dynamic_pointer_cast<cloudapi::ProxyBackend>(backend), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<cloudapi::RepoUserBackend>(backend), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<cloudapi::WebhookBackend>(backend), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<api::PackageBackend>(backend), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<api::ScanBackend>(backend), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<api::RetentionBackend>(backend), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<api::DockerCleanupBackend>(backend), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<api::MavenSigningBackend>(backend), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<api::OwnerScoper>(backend), nullptr);
}

// --- the request step ---------------------------------------------------------

TEST_F(OSClient, SendsJSONHeadersAndTheBodyOnlyWhenThereIsOne) {
  // Both routes answer 204 with no body, which counts as success for calls that expect no answer.
  srv.On("/api/repos/libs/settings", Reply::Of(204));
  srv.On("/api/repos/libs", Reply::Of(204));
  api::RepoSettingsUpdate update;
  // Only the field that was set goes into the PUT body, under its server name.
  update.PgpVerifyAll = false;
  ASSERT_FALSE(client->UpdateRepoSettings(ctx, "libs", update));
  ASSERT_FALSE(client->DeleteRepo(ctx, "libs"));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Body, R"({"pgpVerifyAllSignaturesEnabled":false})");
  EXPECT_EQ(reqs[1].Method, "DELETE");
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json");
  // DELETE has no body, so it carries Accept but no Content-Type.
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].Body, "");
}

// The answer envelope: what is a failure, and what the APIError holds.
TEST_F(OSClient, EnvelopeTable) {
  // code, detail and trace are only checked when fails is true. They must match the APIError's
  // Code, Detail and TraceID.
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool fails;
    std::string code, detail, trace;
  };
  // The cases show that a failure on a 2xx status needs type exactly "ERROR" or a non-empty
  // errorCode. "Error", a null errorCode and an empty errorCode are ordinary answers, and an
  // empty, absent or non-string msgId means no envelope at all. In "errorCode on 201", the
  // capitalised MSGID, Text and ERRORCODE still give m2, x and E-1. A problem document on 409
  // takes its code from "code" and its trace from "traceId"; it has no detail member, so Detail is
  // empty.
  const std::vector<Case> cases = {
      {"type ERROR with 200", 200, R"({"msgId":"repo.locked","type":"ERROR","text":"The repository is locked"})", true,
       "repo.locked", "The repository is locked", ""},
      {"errorCode with any type", 200, R"({"msgId":"m1","type":"INFO","text":"Refused","errorCode":"E-42"})", true,
       "m1", "Refused", "E-42"},
      {"errorCode on 201", 201, R"({"MSGID":"m2","Text":"x","ERRORCODE":"E-1"})", true, "m2", "x", "E-1"},
      {"null errorCode, type Error", 200, R"({"msgId":"m1","type":"Error","errorCode":null,"text":"fine"})", false},
      {"empty errorCode", 200, R"({"msgId":"m1","type":"INFO","errorCode":"","text":"fine"})", false},
      {"empty msgId is no envelope", 200, R"({"msgId":"","type":"ERROR","errorCode":"E1"})", false},
      {"absent msgId is no envelope", 200, R"({"type":"ERROR","errorCode":"E1"})", false},
      {"msgId of the wrong type", 200, R"({"msgId":7,"type":"ERROR"})", false},
      {"envelope on 400", 400, R"({"msgId":"repo.name","type":"ERROR","text":"Bad name","errorCode":"T9"})", true,
       "repo.name", "Bad name", "T9"},
      {"problem document on 409", 409, R"({"title":"Conflict","code":"resourceBusy","traceId":"abc"})", true,
       "resourceBusy", "", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so the same route can answer each case's body and status.
    httptest::Server s;
    s.On("/api/repos/libs", JSON(c.body, c.status));
    auto cl = Client::New(HTTPClient(), s.URL(), nullptr);
    ASSERT_TRUE(cl.ok());
    base::Error err = (*cl)->DeleteRepo(ctx, "libs");
    if (!c.fails) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    auto api = errs::AsAPIError(err);
    ASSERT_NE(api, nullptr) << err.Message();
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(api->Detail, c.detail);
    EXPECT_EQ(api->TraceID, c.trace);
    // Envelope and problem failures map to exit code 1, unlike the auth failure below.
    EXPECT_EQ(errs::ExitCode(err), 1);
  }
}

TEST_F(OSClient, EnvelopeOn401IsAnAuthError) {
  // A failed envelope on 401 becomes an AuthError with exit code 4. Its message is the envelope's
  // text alone, with no status prefix.
  srv.On("/api/profile", JSON(R"({"msgId":"auth.expired","type":"ERROR","text":"Your session has expired"})", 401));
  auto who = client->Whoami(ctx, "session");
  ASSERT_FALSE(who.ok());
  EXPECT_TRUE(base::IsKind<errs::AuthError>(who.error()));
  EXPECT_EQ(errs::ExitCode(who.error()), 4);
  EXPECT_EQ(who.error().Message(), "Your session has expired");
}

TEST_F(OSClient, EnvelopeWithoutFailureMarksOnAnErrorStatusIsAnOrdinaryBody) {
  // type INFO and no errorCode, so on 403 this is not a failed envelope. It is treated like any
  // other error body: no Code, the whole body as Snippet, and "HTTP 403 Forbidden: " before it in
  // the message.
  const std::string body = R"({"msgId":"m","type":"INFO","text":"hmm"})";
  srv.On("/api/repos/libs", JSON(body, 403));
  base::Error err = client->DeleteRepo(ctx, "libs");
  auto api = errs::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 403);
  EXPECT_EQ(api->Code, "");
  EXPECT_EQ(api->Snippet, body);
  EXPECT_EQ(err.Message(), "HTTP 403 Forbidden: " + body);
}

TEST_F(OSClient, HTMLErrorPageBecomesASnippet) {
  // The HTML tags are dropped and the newline inside the heading becomes a space, which gives "Bad
  // gateway".
  srv.On("/api/repos/libs", Reply::Text("<html><body><h1>Bad\ngateway</h1></body></html>", 502));
  base::Error err = client->DeleteRepo(ctx, "libs");
  auto api = errs::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 502);
  EXPECT_EQ(err.Message(), "HTTP 502 Bad Gateway: Bad gateway");
}

TEST_F(OSClient, ServerTextsAreRedacted) {
  // The redactor only knows "s3cret-value". The bearer value "abc.def" must still disappear,
  // removed as a credential value by Text.
  auto c = Make([](const std::string& t) { return base::ReplaceAll(t, "s3cret-value", "[REDACTED]"); });
  srv.On(
      "/api/repos/libs",
      JSON(R"({"msgId":"m","type":"ERROR","text":"token s3cret-value refused; Authorization: Bearer abc.def"})", 200));
  base::Error err = c->DeleteRepo(ctx, "libs");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), Not(HasSubstr("s3cret-value")));
  EXPECT_THAT(err.Message(), Not(HasSubstr("abc.def")));
  EXPECT_THAT(err.Message(), HasSubstr("[REDACTED]"));
}

TEST_F(OSClient, InformationalAndRedirectStatusesAreErrors) {
  // 300 and 304 reach the client as errors named with method and route, and they are not
  // APIErrors.
  for (int status : {300, 304}) {
    SCOPED_TRACE(status);
    httptest::Server s;
    s.On("/api/repos/libs", Reply::Of(status));
    auto cl = Client::New(HTTPClient(), s.URL(), nullptr);
    ASSERT_TRUE(cl.ok());
    base::Error err = (*cl)->DeleteRepo(ctx, "libs");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), base::Sprintf("DELETE /api/repos/libs: unexpected HTTP status %d", status));
    EXPECT_EQ(errs::AsAPIError(err), nullptr);
  }
}

TEST_F(OSClient, InformationalStatusIsAnError) {
  // FixedStatus answers 101 itself, so no server or route is involved.
  auto c = Client::New(std::make_shared<FixedStatus>(101), "https://panel.example", nullptr);
  ASSERT_TRUE(c.ok());
  base::Error err = (*c)->DeleteRepo(ctx, "libs");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "DELETE /api/repos/libs: unexpected HTTP status 101");
}

TEST_F(OSClient, AnswerCapIsSixteenMiB) {
  // A body of exactly kMaxAnswer bytes is accepted, and one byte more is refused. 16u << 20 is
  // 16777216, the number in the message.
  srv.On("/api/repos/fits", Reply::Text(httptest::Filler(kMaxAnswer)));
  srv.On("/api/repos/big", Reply::Text(httptest::Filler(kMaxAnswer + 1)));
  EXPECT_FALSE(client->DeleteRepo(ctx, "fits"));
  base::Error err = client->DeleteRepo(ctx, "big");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "DELETE /api/repos/big: the answer is larger than 16777216 bytes");
}

TEST_F(OSClient, TransportFailureNamesMethodAndRoute) {
  // The server cuts the connection. The transport error keeps the "DELETE /api/repos/libs: "
  // prefix.
  srv.On("/api/repos/libs", Reply::Cut());
  base::Error err = client->DeleteRepo(ctx, "libs");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("DELETE /api/repos/libs: "));
}

TEST_F(OSClient, RefusedSegmentsSendNothing) {
  // The repository names are "..", its percent-encoded form, a backslash path, a name with an
  // embedded NUL, and an empty name. The three-argument std::string keeps the NUL, which a plain
  // literal would cut off. Each is refused as a UsageError before any request, both by a single
  // call and by a list.
  for (const std::string& repo : std::vector<std::string>{"..", "%2e%2e", "a\\..\\b", std::string("a\0b", 3), ""}) {
    SCOPED_TRACE(repo);
    base::Error err = client->DeleteRepo(ctx, repo);
    EXPECT_TRUE(base::IsKind<errs::UsageError>(err)) << err.Message();
    auto rows = base::Collect(client->ListDeployTokens(ctx, repo, {}));
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(base::IsKind<errs::UsageError>(rows.error()));
  }
  EXPECT_TRUE(srv.Requests().empty());
}

// Signs every request and records what kind of credential it carried.
class SessionSigner : public httpx::Authorizer {
 public:
  // Sets a bearer header and records a session-class credential in ctx. Errors built from the
  // answers can then carry those facts.
  base::Error Authorize(const base::Context& ctx, httpx::Request& req) override {
    req.Header.Set("Authorization", "Bearer session-token");
    errs::CredentialFacts facts;
    facts.Class = errs::TokenClass::kSession;
    httpx::RecordCredential(ctx, facts);
    return {};
  }
};

TEST_F(OSClient, ErrorsCarryTheFactsOfTheCredentialExceptAtSignIn) {
  // No proxy for any request, MaxRetries set to -1, and SessionSigner signs every request.
  httpx::ClientOptions o;
  o.Version = "1.0.0";
  o.Proxy = [](const httpx::Request&) { return base::Result<std::optional<base::url::URL>>(std::nullopt); };
  o.Retry.MaxRetries = -1;
  o.Authorizer = std::make_shared<SessionSigner>();
  auto hc = httpx::NewClient(std::move(o));
  ASSERT_TRUE(hc.ok());
  auto c = Client::New(*hc, srv.URL(), nullptr);
  ASSERT_TRUE(c.ok());
  srv.On("/api/repos/libs", JSON(R"({"msgId":"m","type":"ERROR","text":"no"})", 200));
  srv.On("/api/auth/login", JSON(R"({"msgId":"m","type":"ERROR","text":"no"})", 401));
  auto api = errs::AsAPIError((*c)->DeleteRepo(ctx, "libs"));
  ASSERT_NE(api, nullptr);
  // An ordinary route's failure carries the session class recorded during signing.
  EXPECT_EQ(api->Credential.Class, errs::TokenClass::kSession);
  auto login = (*c)->Login(ctx, "ann", secret::String("pw"));
  ASSERT_FALSE(login.ok());
  EXPECT_TRUE(base::IsKind<errs::AuthError>(login.error()));
  api = errs::AsAPIError(login.error());
  ASSERT_NE(api, nullptr);
  // The login failure is still an AuthError from the 401 envelope, but its credential class is
  // kOther, not the session class the signer recorded.
  EXPECT_EQ(api->Credential.Class, errs::TokenClass::kOther);
}

// --- lists --------------------------------------------------------------------

TEST_F(OSClient, PlainArrayIsTheOnlyPage) {
  // Exactly 100 rows, the page size. Because a plain array is the only page, no second request
  // follows even though the page is full.
  std::string rows = "[";
  for (int i = 0; i < 100; ++i) rows += base::Sprintf("%s{\"name\":\"r%d\"}", i ? "," : "", i);
  rows += "]";
  srv.On("/api/repos", JSON(rows));
  api::RepoFilter filter;
  filter.Type = "MAVEN";
  filter.Q = "lib";
  auto got = base::Collect(client->ListRepos(ctx, filter, {}));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), 100u);
  EXPECT_EQ(got->back().Name, "r99");
  // Tavrin OS rows have no owner, so Owner stays empty.
  EXPECT_EQ(got->back().Owner, "");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Target, "/api/repos?page=0&q=lib&size=100&type=MAVEN");
}

TEST_F(OSClient, PagedObjectsArePagedUntilTheLast) {
  // Each page answers with its own page number from the query and announces 3 pages. Pages 0, 1
  // and 2 are fetched, and listing stops after the last.
  srv.Fallback([](const httptest::Recorded& r) {
    auto q = base::url::ParseQuery(base::Split(r.Target, "?").back());
    std::string page = q.ok() ? q->Get("page") : "";
    return JSON(
        base::Sprintf(R"({"content":[{"id":"t%s"}],"page":{"size":1,"number":%s,"totalPages":3}})", page, page));
  });
  paging::Params params;
  params.Sort = {"createdAt,desc"};
  auto got = base::Collect(client->ListAccessTokens(ctx, params));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2].ID, "t2");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The sort value's comma is sent percent-encoded as %2C.
  EXPECT_EQ(reqs[1].Target, "/api/profile/access-tokens?page=1&size=100&sort=createdAt%2Cdesc");
}

TEST_F(OSClient, StoppingAfterTheFirstRowFetchesNoMorePages) {
  srv.On("/api/repos", JSON(R"({"content":[{"name":"a"},{"name":"b"}],"page":{"number":0,"totalPages":50}})"));
  int seen = 0;
  // The callback returns false after the first row. The second row is not delivered and no second
  // page is fetched, although 50 pages are announced.
  client->ListRepos(ctx, {}, {})([&](const api::Repo&, const base::Error&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(OSClient, NumbersAtTheEdges) {
  // A page number of 2^63-1 with as many pages announced: a stalled list, not
  // an overflow.
  srv.On("/api/repos", JSON(R"({"content":[{"name":"a","diskUsage":9223372036854775807}],
                               "page":{"number":9223372036854775807,"totalPages":9223372036854775807,
                                       "totalElements":9223372036854775807,"size":9223372036854775807}})"));
  std::vector<api::Repo> rows;
  base::Error failure;
  // Keeps rows until the first error, stores that error, and stops the list at it.
  client->ListRepos(ctx, {}, {})([&](const api::Repo& r, const base::Error& err) {
    if (err) failure = err;
    if (!err) rows.push_back(r);
    return !err;
  });
  // The one row arrives before the error. Its diskUsage of 2^63-1 fits exactly.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DiskUsage, INT64_MAX);
  auto stalled = base::As<errs::PaginationStalled>(failure);
  ASSERT_NE(stalled, nullptr) << failure.Message();
  // The stall is reported with Page 0 and the no-advance reason, not as an overflowed next page
  // number.
  EXPECT_EQ(stalled->Page, 0);
  EXPECT_EQ(stalled->Reason, paging::kReasonNoAdvance);

  // Beyond the 64-bit range a number is clamped, never wrapped.
  srv.On("/api/repos/huge", JSON(R"({"name":"huge","diskUsage":18446744073709551616})"));
  srv.On("/api/repos/huge/settings", JSON("{}"));
  auto repo = client->GetRepo(ctx, "huge");
  ASSERT_TRUE(repo.ok()) << repo.error().Message();
  EXPECT_EQ(repo->DiskUsage, INT64_MAX);
}

TEST_F(OSClient, PageThatDoesNotDecodeNamesTheRoute) {
  // A 200 answer that is neither an array nor an object fails with the route and the first byte it
  // found.
  srv.On("/api/repos", Reply::Text("<html>oops</html>"));
  auto got = base::Collect(client->ListRepos(ctx, {}, {}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "GET /api/repos: decoding a list answer: expected a JSON array or object, got \"<\"");
}

// --- sign-in and identity -----------------------------------------------------

TEST_F(OSClient, SignInAnswerTable) {
  // user, token and refresh are compared on success. A non-empty error instead means the call must
  // fail with exactly that message.
  struct Case {
    std::string name;
    std::string body;
    std::string user, token, refresh;  // expected on success
    std::string error;                 // expected text on failure
  };
  const std::string unreadable =
      "the server's login answer could not be read; check that api_url points at a Tavrin panel (tav profile doctor)";
  const std::string no_token =
      "the server's login answer has no token; check that api_url points at a Tavrin panel (tav profile doctor)";
  // Tokens are found inside an envelope's data object or bare at the top level, and a missing
  // username is allowed. Envelope data that is absent, null or a list, and an empty answer, are
  // unreadable. An empty refreshToken counts as no token. A failed envelope gives its text.
  const std::vector<Case> cases = {
      {"enveloped", R"({"msgId":"login.ok","type":"INFO","data":{"username":"ann","token":"T1","refreshToken":"R1"}})",
       "ann", "T1", "R1"},
      {"bare", R"({"username":"ann","token":"T1","refreshToken":"R1"})", "ann", "T1", "R1"},
      {"no user name", R"({"token":"T1","refreshToken":"R1"})", "", "T1", "R1"},
      {"envelope without data", R"({"msgId":"login.ok","type":"INFO"})", "", "", "", unreadable},
      {"envelope with null data", R"({"msgId":"login.ok","data":null})", "", "", "", unreadable},
      {"envelope with a list", R"({"msgId":"login.ok","data":[1]})", "", "", "", unreadable},
      {"empty answer", "", "", "", "", unreadable},
      {"no refresh token", R"({"username":"ann","token":"T1","refreshToken":""})", "", "", "", no_token},
      {"failed envelope", R"({"msgId":"auth.bad","type":"ERROR","text":"Wrong password"})", "", "", "",
       "Wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::Server s;
    s.On("/api/auth/login", JSON(c.body));
    auto cl = Client::New(HTTPClient(), s.URL(), nullptr);
    ASSERT_TRUE(cl.ok());
    // The password holds a quote, so the sent body checks its JSON escaping. Every case sends
    // exactly one request with the same body.
    auto tokens = (*cl)->Login(ctx, "ann", secret::String("pw\"1"));
    ASSERT_EQ(s.Requests().size(), 1u);
    EXPECT_EQ(s.Requests()[0].Body, R"({"username":"ann","password":"pw\"1"})");
    if (!c.error.empty()) {
      ASSERT_FALSE(tokens.ok());
      EXPECT_EQ(tokens.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
    EXPECT_EQ(tokens->Username, c.user);
    EXPECT_EQ(tokens->Token.Reveal(), c.token);
    EXPECT_EQ(tokens->RefreshToken.Reveal(), c.refresh);
  }
}

TEST_F(OSClient, RefreshAndLogoutSendTheRefreshToken) {
  // Refresh and logout each send only the refresh token as JSON; logout's 204 counts as success.
  srv.On("/api/auth/tokens/refresh", JSON(R"({"username":"ann","token":"T2","refreshToken":"R2"})"));
  srv.On("/api/auth/logout", Reply::Of(204));
  auto tokens = client->Refresh(ctx, secret::String("R1"));
  ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
  EXPECT_EQ(tokens->Token.Reveal(), "T2");
  EXPECT_FALSE(client->Logout(ctx, secret::String("R2")));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Body, R"({"refreshToken":"R1"})");
  EXPECT_EQ(reqs[1].Body, R"({"refreshToken":"R2"})");
}

TEST_F(OSClient, LogoutWithoutRefreshTokenSendsNothing) {
  // An empty refresh token is refused as a UsageError before any request is sent.
  base::Error err = client->Logout(ctx, secret::String(""));
  EXPECT_TRUE(base::IsKind<errs::UsageError>(err));
  EXPECT_EQ(err.Message(),
            "there is no refresh token to log out; a personal access token has no server session, remove the local "
            "credentials only");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(OSClient, WhoamiRouteFollowsTheCredentialKind) {
  srv.On("/api/profile/access-tokens/current",
         JSON(R"({"username":"ann","name":"ci","scopes":["repo:read"],"expirationDate":"2030-01-02T03:04:05Z",
                  "highImpact":true})"));
  srv.On("/api/profile", JSON(R"({"username":"","name":null})"));
  // "pat" reads the current access token route; the name, scopes, expiry and highImpact come from
  // that answer.
  auto pat = client->Whoami(ctx, "pat");
  ASSERT_TRUE(pat.ok()) << pat.error().Message();
  EXPECT_EQ(pat->Username, "ann");
  EXPECT_EQ(pat->TokenName, "ci");
  EXPECT_EQ(pat->Scopes, std::vector<std::string>{"repo:read"});
  ASSERT_TRUE(pat->ExpiresAt.has_value());
  EXPECT_EQ(pat->HighImpact, std::optional<bool>(true));

  // "session" reads /api/profile. An empty username there is an error pointing at api_url, not an
  // identity with no name.
  auto session = client->Whoami(ctx, "session");
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().Message(),
            "the server did not say whose credential this is (no username in the answer); check that api_url points "
            "at a Tavrin panel (tav profile doctor)");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Path(), "/api/profile");
}

// --- repositories -------------------------------------------------------------

TEST_F(OSClient, GetRepoTakesTheSettingsOrMarksThemHidden) {
  srv.On("/api/repos/libs", JSON(R"({"name":"libs","type":"MAVEN","privateRepo":false,"diskUsage":5})"));
  // The settings route answers in turn with 200, 403 and 404, one answer for each GetRepo call
  // below.
  srv.On("/api/repos/libs/settings", {JSON(R"({"privateRepo":true,"snapshots":true,"allowOverride":true})"),
                                      JSON(R"({"title":"Forbidden"})", 403), JSON(R"({"title":"Gone"})", 404)});
  auto full = client->GetRepo(ctx, "libs");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_TRUE(full->Private);
  EXPECT_TRUE(full->Snapshots);
  EXPECT_TRUE(full->AllowOverride);
  EXPECT_FALSE(full->SettingsHidden);

  // On 403 the repository is still returned, with SettingsHidden set and its own fields kept.
  // Snapshots stays false because this repository answer does not set it.
  auto hidden = client->GetRepo(ctx, "libs");
  ASSERT_TRUE(hidden.ok()) << hidden.error().Message();
  EXPECT_TRUE(hidden->SettingsHidden);
  EXPECT_EQ(hidden->DiskUsage, 5);
  EXPECT_FALSE(hidden->Snapshots);

  // 404 is not treated as hidden settings; the call fails with the 404 APIError.
  auto gone = client->GetRepo(ctx, "libs");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(errs::AsAPIError(gone.error())->Status, 404);
}

TEST_F(OSClient, HiddenSettingsKeepWhatTheRepositoryAnswerSaid) {
  // The repository answer itself sets snapshots and securityScanEnabled. These survive when the
  // settings are hidden.
  srv.On("/api/repos/apps", JSON(R"({"name":"apps","snapshots":true,"securityScanEnabled":true})"));
  srv.On("/api/repos/apps/settings", JSON(R"({"title":"Forbidden"})", 403));
  auto got = client->GetRepo(ctx, "apps");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->SettingsHidden);
  EXPECT_TRUE(got->Snapshots);
  EXPECT_TRUE(got->SecurityScanEnabled);
}

TEST_F(OSClient, CreateRepoReadsBackTheRequestedNameWhenTheAnswerHasNone) {
  // The 201 answer "{}" has no name, so the client reads the repository back under the requested
  // name. That makes three requests: POST, GET of the repository, GET of its settings.
  srv.On("/api/repos", JSON("{}", 201));
  // The space in the name is sent as %20 in the read-back route.
  srv.On("/api/repos/new%20one", JSON(R"({"name":"new one","type":"NPM"})"));
  srv.On("/api/repos/new%20one/settings", JSON("{}"));
  api::RepoCreate create;
  create.Name = "new one";
  create.Type = "NPM";
  auto got = client->CreateRepo(ctx, create);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, "new one");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // privateRepo is sent as false even though it was not set.
  EXPECT_EQ(reqs[0].Body, R"({"name":"new one","privateRepo":false,"type":"NPM"})");
}

TEST_F(OSClient, UpdateRepoFollowsARenameAndReportsAFailedReadBack) {
  // PATCH answers with the new name. The read-back then goes to "new", not to "old", and its 404
  // title "Not Found" ends the error message.
  srv.On("/api/repos/old", JSON(R"({"name":"new"})"));
  srv.On("/api/repos/new", JSON(R"({"title":"Not Found"})", 404));
  api::RepoUpdate update;
  update.Name = "new";
  auto got = client->UpdateRepo(ctx, "old", update);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "the repository \"new\" was updated, but reading it back failed: Not Found");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "PATCH");
  EXPECT_EQ(reqs[0].Body, R"({"name":"new"})");
  EXPECT_EQ(reqs[1].Path(), "/api/repos/new");
}

TEST_F(OSClient, RepoContentsSendsAnEmptyPathAndWantsAList) {
  srv.On("/api/repos/libs/contents",
         {JSON(R"([{"name":"a","path":"a","directory":true,"size":0}])"), JSON(R"({"name":"a"})")});
  // An empty path is still sent, as "path=".
  auto items = client->RepoContents(ctx, "libs", "");
  ASSERT_TRUE(items.ok()) << items.error().Message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE((*items)[0].Directory);
  EXPECT_EQ(srv.Requests()[0].Target, "/api/repos/libs/contents?path=");
  // A/b is sent as a%2Fb. The object answer fails because a list is required.
  auto object = client->RepoContents(ctx, "libs", "a/b");
  ASSERT_FALSE(object.ok());
  EXPECT_THAT(object.error().Message(), ::testing::StartsWith("GET /api/repos/libs/contents: decoding the answer: "));
  EXPECT_EQ(srv.Requests()[1].Target, "/api/repos/libs/contents?path=a%2Fb");
}

TEST_F(OSClient, UsageReadsAListOrOneObject) {
  // The first answer is one object, read as a list of one, with its number kept as text beyond the
  // 64-bit range. The second is a paged object, which is refused.
  srv.On("/api/usage", {JSON(R"({"storage":12345678901234567890})"), JSON(R"({"content":[],"page":{}})")});
  auto one = client->Usage(ctx);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].at("storage").Text, "12345678901234567890");
  auto paged = client->Usage(ctx);
  ASSERT_FALSE(paged.ok());
  EXPECT_THAT(paged.error().Message(), ::testing::StartsWith("GET /api/usage: decoding a list answer: got a paged"));
}

// --- tokens -------------------------------------------------------------------

TEST_F(OSClient, DeployTokenIDsComeFromTheLocationHeader) {
  // The route answers in turn: a token with a Location header, a token without one, and no token.
  srv.On("/api/repos/libs/deploy-tokens",
         {JSON(R"({"username":"deployer","token":"D1"})", 201).With("Location", "/api/repos/libs/deploy-tokens/7"),
          JSON(R"({"username":"deployer","token":"D1"})", 201), JSON(R"({"username":"deployer"})", 201)});
  api::DeployTokenCreate create;
  create.Name = "ci";
  auto first = client->CreateDeployToken(ctx, "libs", create);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The ID is the last segment of the Location path.
  EXPECT_EQ(first->ID, "7");
  EXPECT_EQ(first->Username, "deployer");
  EXPECT_EQ(first->Token.Reveal(), "D1");
  EXPECT_EQ(srv.Requests()[0].Body, R"({"name":"ci","readOnly":false})");
  auto second = client->CreateDeployToken(ctx, "libs", create);
  ASSERT_TRUE(second.ok());
  // Without a Location header the ID is empty but the call still succeeds.
  EXPECT_EQ(second->ID, "");
  auto third = client->CreateDeployToken(ctx, "libs", create);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().Message(),
            "POST /api/repos/libs/deploy-tokens: the answer has no token; the deploy token may exist, so run `tav "
            "token list --repo libs` before you create another");
}

TEST_F(OSClient, RotateDeployTokenWantsANonEmptyJSONString) {
  // The answers are a bare JSON string, a string with an absolute Location URL (its last segment
  // "8" becomes the ID), an empty string, and an object. The last two fail with the same message,
  // as the loop shows.
  srv.On("/api/repos/libs/deploy-tokens/7/actions/rotate",
         {JSON(R"("D2")"), JSON(R"("D3")").With("Location", "https://x/api/repos/libs/deploy-tokens/8"), JSON(R"("")"),
          JSON(R"({"token":"D4"})")});
  auto a = client->RotateDeployToken(ctx, "libs", "7");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->ID, "");
  EXPECT_EQ(a->Token.Reveal(), "D2");
  auto b = client->RotateDeployToken(ctx, "libs", "7");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->ID, "8");
  for (int i = 0; i < 2; ++i) {
    auto bad = client->RotateDeployToken(ctx, "libs", "7");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(),
              "POST /api/repos/libs/deploy-tokens/7/actions/rotate: the answer has no token; the old secret may no "
              "longer work, so list the tokens and create a new one if needed");
  }
}

TEST_F(OSClient, AccessTokenAnswersWithoutATokenAreErrors) {
  // A created access token answer without a token field, then an array. Both fail, and both warn
  // that the token may exist.
  srv.On("/api/profile/access-tokens", {JSON(R"({"id":"1","name":"ci"})", 201), JSON("[1]", 201)});
  api::AccessTokenCreate create;
  create.Name = "ci";
  create.Scopes = {"repo:read"};
  auto empty = client->CreateAccessToken(ctx, create);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(),
            "POST /api/profile/access-tokens: the answer has no token; the token may exist, so run `tav token list` "
            "before you create another");
  EXPECT_EQ(srv.Requests()[0].Body, R"({"name":"ci","scopes":["repo:read"]})");
  auto list = client->CreateAccessToken(ctx, create);
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error().Message(),
              ::testing::StartsWith("POST /api/profile/access-tokens: decoding the answer (the token may exist"));
}

// --- packages, scans, retention, cleanup, signing -----------------------------

TEST_F(OSClient, PackageListRefusesASearchItCannotDoAndSendsNothing) {
  api::PackageFilter filter;
  filter.Q = "ui";
  // The NPM list route takes no name search, so a search is refused as a UsageError and nothing is
  // sent.
  auto got = base::Collect(client->ListPackages(ctx, "web", "NPM", {}, filter, {}));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::IsKind<errs::UsageError>(got.error()));
  EXPECT_EQ(got.error().Message(), "this list cannot be filtered by name; drop --search");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(OSClient, PackageListSendsTheRouteQueryWithSearchAndPaging) {
  srv.On("/api/go/modules/mods/versions", JSON(R"([{"version":"v1.0.0","size":123456789012345678901}])"));
  api::PackageRef ref;
  ref.Name = "example.com/mod";
  // The route table decides whether the Go module list can be searched. q is set and expected only
  // if it can.
  auto route = api::PackageRouteFor("GOLANG", api::RouteMode::kList, ref);
  ASSERT_TRUE(route.ok()) << route.error().Message();
  api::PackageFilter filter;
  if (route->Searchable) filter.Q = "v1";
  auto got = base::Collect(client->ListPackages(ctx, "mods", "GOLANG", ref, filter, {}));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  // Package rows keep their numbers exactly as sent.
  EXPECT_EQ((*got)[0].at("size").Text, "123456789012345678901");
  ASSERT_EQ(srv.Requests().size(), 1u);
  // The expected query is the route's own query plus page, size and maybe q. Its Encode output
  // must equal the client's target exactly.
  base::url::Values want = route->Query;
  want.Set("page", "0");
  want.Set("size", "100");
  if (route->Searchable) want.Set("q", "v1");
  EXPECT_EQ(srv.Requests()[0].Target, "/api/go/modules/mods/versions?" + want.Encode());
}

TEST_F(OSClient, TriggerScanReadsTheScanIDFromLocation) {
  // The first answer's Location ends with a slash, and the ID is still "42". The second answer has
  // no Location, which is an error.
  srv.On("/api/repos/web/scopes/acme/artifacts/lib/versions/1.0.0/scan",
         {Reply::Of(202).With("Location", "/api/repos/web/scans/42/"), Reply::Of(202)});
  api::ArtifactRef artifact{"web", "acme", "lib", "1.0.0"};
  auto id = client->TriggerScan(ctx, artifact);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "42");
  auto missing = client->TriggerScan(ctx, artifact);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("sent no Location header"));
  EXPECT_EQ(srv.Requests()[0].Method, "POST");
}

TEST_F(OSClient, ScanListsAndFilters) {
  srv.On("/api/security/scans", JSON("[]"));
  srv.On("/api/repos/web/artifacts/lib/versions/2.0/scans", JSON(R"([{"id":"s1","status":"COMPLETED"}])"));
  api::ScanFilter filter;
  // Severity is sent as severity and Type as repoType. An empty filter sends only the paging keys.
  filter.Severity = "HIGH";
  filter.Type = "MAVEN";
  ASSERT_TRUE(base::Collect(client->ListAllScans(ctx, filter, {})).ok());
  ASSERT_TRUE(base::Collect(client->ListAllScans(ctx, {}, {})).ok());
  // An empty scope drops the scopes segment from the route, unlike the scan trigger route above.
  auto scans = base::Collect(client->ListScans(ctx, {"web", "", "lib", "2.0"}, {}));
  ASSERT_TRUE(scans.ok()) << scans.error().Message();
  ASSERT_EQ(scans->size(), 1u);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, "/api/security/scans?page=0&repoType=MAVEN&severity=HIGH&size=100");
  EXPECT_EQ(reqs[1].Target, "/api/security/scans?page=0&size=100");
}

TEST_F(OSClient, PolicyBodies) {
  srv.On("/api/repos/img/docker/cleanup-policy", JSON(R"({"enabled":true,"cadence":"DAILY"})"));
  srv.On("/api/repos/img/docker/cleanup-policy/status", JSON(R"({"enabled":false})"));
  srv.On("/api/repos/img/retention-policy", JSON(R"({"enabled":true,"keepLastN":0})"));
  srv.On("/api/mvn/key-stores/libs", JSON(R"({"id":"k1","allowedKeyserverId":"ks"})"));
  srv.On("/api/repos/img/docker/untagged-manifests",
         JSON(R"({"deletedManifests":3,"freedManifestBytes":9223372036854775807,"orphanLayersScheduled":2})"));
  // The cleanup form leaves Enabled unset, and it is sent as false alongside the set fields.
  api::CleanupPolicyForm cleanup;
  cleanup.Cadence = "DAILY";
  cleanup.NameRegex = ".*";
  ASSERT_TRUE(client->UpdateCleanupPolicy(ctx, "img", cleanup).ok());
  // Enabling or disabling is a PATCH to the status route with only the flag.
  auto off = client->SetCleanupPolicyEnabled(ctx, "img", false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->Enabled);
  api::RetentionPolicyForm retention;
  retention.Cadence = "WEEKLY";
  // The retention form sends every field, with empty strings and zeros for the ones not set.
  ASSERT_TRUE(client->UpdateRetentionPolicy(ctx, "img", retention).ok());
  auto store = client->AddKeyStore(ctx, "libs", "ks");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->AllowedKeyServerID, "ks");
  // The freed byte count of 2^63-1 fits INT64_MAX exactly, and the call is a DELETE.
  auto untagged = client->DeleteUntaggedManifests(ctx, "img");
  ASSERT_TRUE(untagged.ok());
  EXPECT_EQ(untagged->FreedManifestBytes, INT64_MAX);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Body, R"({"enabled":false,"cadence":"DAILY","nameRegex":".*"})");
  EXPECT_EQ(reqs[1].Method, "PATCH");
  EXPECT_EQ(reqs[1].Body, R"({"enabled":false})");
  EXPECT_EQ(
      reqs[2].Body,
      R"({"cadence":"WEEKLY","packageRegex":"","keepVersionRegex":"","keepLastN":0,"keepDays":0,"prereleaseOnly":false})");
  EXPECT_EQ(reqs[3].Body, R"({"allowedKeyserverId":"ks"})");
  EXPECT_EQ(reqs[4].Method, "DELETE");
}

TEST_F(OSClient, AllowedKeyServersWantsAList) {
  // The first answer is a list and is read; the second is one object and fails decoding, because a
  // list is required.
  srv.On("/api/mvn/allowed-key-servers", {JSON(R"([{"id":"1","host":"keys.example"}])"), JSON(R"({"id":"1"})")});
  auto list = client->AllowedKeyServers(ctx);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Host, "keys.example");
  auto object = client->AllowedKeyServers(ctx);
  ASSERT_FALSE(object.ok());
  EXPECT_THAT(object.error().Message(),
              ::testing::StartsWith("GET /api/mvn/allowed-key-servers: decoding the answer: "));
}

}  // namespace
}  // namespace tav::osapi
