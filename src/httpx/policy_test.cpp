// The pure pieces: origins, transient failures, retry arithmetic, Retry-After,
// text redaction and header names.
#include <gtest/gtest.h>
#include <cctype>

#include "base/context.h"
#include "httpx/client.h"
#include "httpx/transport.h"

namespace tav::httpx {
namespace {

using namespace std::chrono_literals;

// Parses a test URL, failing the test on a bad one but returning an empty URL so the table loop
// still runs.
base::url::URL U(std::string_view s) {
  auto u = base::url::Parse(s);
  EXPECT_TRUE(u.ok()) << s;
  return u.ok() ? *u : base::url::URL();
}

TEST(HttpxSameOrigin, Table) {
  struct {
    const char *a, *b;
    bool want;
  } cases[] = {
      {"https://h.example/x", "https://h.example:443/y", true},
      {"http://h.example:80/", "https://h.example:443/", false},
      {"https://H.Example/", "https://h.example/", true},
      {"HTTPS://h.example/", "https://h.example/", true},
      {"https://h.example:8443/", "https://h.example/", false},
      {"http://[::1]:80/", "http://[::1]/", true},
      {"https://h.example/", "https://g.example/", false},
      {"http://127.0.0.1:18777/api/a", "http://127.0.0.1:18777/b?page=1", true},
      {"https://u:p@h.example/", "https://h.example/", true},
      {"http://h.example:443/", "https://h.example/", false},
      {"https://h.example:80/", "http://h.example:80/", false},
  };
  // Each pair reduces to scheme, host name and effective port. Userinfo and path are ignored,
  // [::1]:80 equals [::1] under http, and port 443 under http is not https even with the same
  // number.
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(U(c.a), U(c.b)), c.want) << c.a << " vs " << c.b;
}

TEST(HttpxTransient, Table) {
  struct {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"none", base::Error(), false},
      {"cancelled", base::Errorf("Get \"x\": %w", base::ErrCanceled), false},
      {"deadline", base::Errorf("Get \"x\": %w", base::ErrDeadlineExceeded), false},
      {"certificate", NewNetError(NetErrorKind::kCertificate, "bad cert"), false},
      {"no such host", NewNetError(NetErrorKind::kNoSuchHost, "no such host"), false},
      {"refused", NewNetError(NetErrorKind::kRefused, "refused"), false},
      {"reset", base::Errorf("Get \"x\": %w", NewNetError(NetErrorKind::kReset, "reset")), true},
      {"eof", NewNetError(NetErrorKind::kEOF, "EOF"), true},
      {"unexpected eof", NewNetError(NetErrorKind::kUnexpectedEOF, "unexpected EOF"), true},
      {"network time-out", NewNetError(NetErrorKind::kTimeout, "timeout"), true},
      {"other", base::Error::New("something"), false},
  };
  // A reset wrapped by Errorf with %w is still found and retried; a plain error without a NetError
  // is not.
  for (const auto& c : cases) EXPECT_EQ(Transient(c.err), c.want) << c.name;
}

TEST(HttpxClassifyCurl, KindsFromCodesAndErrno) {
  // The errno decides when the curl code alone does not: 56 with ECONNRESET is a reset, while 56
  // with errno 0 is only kOther, as the last line checks.
  EXPECT_EQ(detail::ClassifyCurl(7, ECONNREFUSED), NetErrorKind::kRefused);
  EXPECT_EQ(detail::ClassifyCurl(6, 0), NetErrorKind::kNoSuchHost);
  EXPECT_EQ(detail::ClassifyCurl(56, ECONNRESET), NetErrorKind::kReset);
  EXPECT_EQ(detail::ClassifyCurl(55, EPIPE), NetErrorKind::kReset);
  EXPECT_EQ(detail::ClassifyCurl(52, 0), NetErrorKind::kEOF);
  EXPECT_EQ(detail::ClassifyCurl(18, 0), NetErrorKind::kUnexpectedEOF);
  EXPECT_EQ(detail::ClassifyCurl(28, 0), NetErrorKind::kTimeout);
  EXPECT_EQ(detail::ClassifyCurl(60, 0), NetErrorKind::kCertificate);
  EXPECT_EQ(detail::ClassifyCurl(56, 0), NetErrorKind::kOther);
}

// What a silence names. Bytes the socket received beyond those of the
// interim answers' lines are the answer, though no line of it is whole; an
// interim answer alone is not, and the upload then stalled when it is
// unfinished. Under TLS nothing is counted at the socket (received 0), and
// only the lines libcurl gave tell.
TEST(HttpxSilence, WhatStalled) {
  // sizeof counts the literal's terminating NUL, so the minus one leaves the byte length of that
  // interim answer on the wire; received equal to interim means nothing came beyond it.
  constexpr uint64_t kContinue = sizeof "HTTP/1.1 100 Continue\r\n\r\n" - 1;
  struct {
    const char* name;
    detail::Seen seen;
    const char* want;
  } cases[] = {
      {"nothing", {}, "h:1 did not answer within 2s"},
      {"three bytes of the status line", {.received = 3}, "h:1 sent nothing more of its answer for 2s"},
      {"a line of the answer", {.answer_line = true}, "h:1 sent nothing more of its answer for 2s"},
      {"the upload is unfinished", {.uploading = true}, "h:1 took nothing more of the upload for 2s"},
      {"part of the answer while the upload is unfinished",
       {.received = 3, .uploading = true},
       "h:1 sent nothing more of its answer for 2s"},
      {"an interim answer, the upload unfinished",
       {.received = kContinue, .interim = kContinue, .uploading = true},
       "h:1 took nothing more of the upload for 2s"},
      {"an interim answer to a finished upload",
       {.received = kContinue, .interim = kContinue},
       "h:1 did not answer within 2s"},
      {"an interim answer and three bytes more",
       {.received = kContinue + 3, .interim = kContinue, .uploading = true},
       "h:1 sent nothing more of its answer for 2s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::SilenceText(detail::StallOf(c.seen), "h:1", 2s), c.want) << c.name;
  }
}

TEST(HttpxRetryPolicy, Defaults) {
  RetryPolicy p = WithDefaults({});
  EXPECT_EQ(p.MaxRetries, 3);
  EXPECT_EQ(p.BaseDelay, 500ms);
  EXPECT_EQ(p.MaxDelay, 8s);
  EXPECT_EQ(p.MaxRetryAfter, 60s);
  // A negative retry count is kept as given, while a negative base delay falls back to 500ms like
  // an unset one.
  EXPECT_EQ(WithDefaults({.MaxRetries = -1}).MaxRetries, -1);
  EXPECT_EQ(WithDefaults({.BaseDelay = -5s}).BaseDelay, 500ms);
  // The default jitter draws a factor from [0.5, 1.0); a hundred draws check the range.
  for (int i = 0; i < 100; ++i) {
    double j = p.Jitter();
    EXPECT_GE(j, 0.5);
    EXPECT_LT(j, 1.0);
  }
}

TEST(HttpxRetryPolicy, DefaultSleepEndsWithTheContext) {
  RetryPolicy p = WithDefaults({});
  // Sleeping on a fresh context ends without error, both for zero and for a short wait.
  EXPECT_FALSE(p.Sleep(base::Context(), 0s));
  EXPECT_FALSE(p.Sleep(base::Context(), 1ms));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(base::Is(p.Sleep(ctx, 0s), base::ErrCanceled));
  // Once cancelled, even a zero wait reports ErrCanceled, and the hour-long one returns with it
  // instead of waiting.
  EXPECT_TRUE(base::Is(p.Sleep(ctx, 1h), base::ErrCanceled));
}

TEST(HttpxBackoff, DoublesUpToTheCapThenJitters) {
  // A fixed jitter of 1.0 leaves the schedule bare: 500ms times 2 to the n, capped at the 8s
  // default, so n=4 gives 8s and every later count stays there.
  RetryPolicy p = WithDefaults({.Jitter = [] { return 1.0; }});
  std::vector<base::Duration> got;
  for (int n = 0; n < 7; ++n) got.push_back(Backoff(p, n));
  EXPECT_EQ(got, (std::vector<base::Duration>{500ms, 1s, 2s, 4s, 8s, 8s, 8s}));
  p.Jitter = [] { return 0.5; };
  // Jitter scales the capped delay: n=1 gives 1s, and times 0.5 that is 500ms.
  EXPECT_EQ(Backoff(p, 1), 500ms);
  // Huge counts and delays neither overflow nor pass the cap.
  p.Jitter = [] { return 1.0; };
  EXPECT_EQ(Backoff(p, 1 << 30), 8s);
  p.BaseDelay = base::Duration::max();
  p.MaxDelay = base::Duration::max();
  // With both delays at the maximum the result stays positive rather than wrapping to a negative
  // duration.
  EXPECT_GT(Backoff(p, 5), 0s);
}

// The schedule itself has no jitter: the download fetcher's waits (0.5 s
// doubling to at most 4 s) are exact.
TEST(HttpxBackoff, TheScheduleDoublesToItsCapExactly) {
  // The three-argument Backoff takes base, cap and count directly; a negative count gives the
  // base, as the -1 case shows.
  struct Case {
    base::Duration base, max;
    int n;
    base::Duration want;
  } cases[] = {
      {500ms, 4s, 0, 500ms},  {500ms, 4s, 1, 1s},
      {500ms, 4s, 2, 2s},     {500ms, 4s, 3, 4s},
      {500ms, 4s, 4, 4s},     {500ms, 4s, 1 << 30, 4s},
      {3s, 4s, 1, 4s},  // the doubling stops at the cap, not past it
      {5s, 4s, 0, 4s},  // a base past the cap is capped
      {500ms, 4s, -1, 500ms}, {base::Duration::max(), base::Duration::max(), 3, base::Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Backoff(c.base, c.max, c.n), c.want) << c.base.count() << " " << c.max.count() << " " << c.n;
  }
}

TEST(HttpxParseRetryAfter, Table) {
  // A fixed now makes the HTTP-date cases exact: a date 30 seconds later gives 30s, and a past one
  // gives 0s rather than a negative wait. Only GMT dates pass, in the three HTTP date forms, and a
  // day the month lacks is refused.
  base::Time now = base::Time::Date(2026, 3, 1, 12, 0, 0);
  struct {
    const char* value;
    std::optional<base::Duration> want;
  } cases[] = {
      {"", std::nullopt},
      {"0", 0s},
      {"2", 2s},
      {"+7", 7s},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"99999999999999999999999999", base::Duration::max()},
      {"9223372036", base::Duration(9223372036000000000)},
      {"9223372037", base::Duration::max()},
      {"Sun, 01 Mar 2026 12:00:30 GMT", 30s},
      {"Sunday, 01-Mar-26 12:01:00 GMT", 60s},
      {"Sun Mar  1 12:00:05 2026", 5s},
      {"Sun, 01 Mar 2026 11:00:00 GMT", 0s},
      {"Sun, 31 Feb 2026 12:00:30 GMT", std::nullopt},
      {"Sun, 01 Mar 2026 12:00:30 UTC", std::nullopt},
      // The clock: minutes and seconds take two digits each, the hour one or two.
      {"Sunday, 01-Mar-26 12:00:7 GMT", std::nullopt},
      {"Sun Mar  1 12:0:05 2026", std::nullopt},
      {"Sun, 01 Mar 2026 12:00 GMT", std::nullopt},
      {"Sun Mar  2 0:00:00 2026", 12h},
  };
  // Delta-seconds accept a leading plus but no minus and no fraction. The Duration counts
  // nanoseconds, so 9223372036 seconds still fits as 9223372036000000000, while one second more
  // saturates to Duration::max().
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(HttpxRetryPredicates, MethodsAndStatuses) {
  EXPECT_TRUE(Idempotent("GET"));
  EXPECT_TRUE(Idempotent("HEAD"));
  EXPECT_FALSE(Idempotent("POST"));
  EXPECT_FALSE(Idempotent("PUT"));
  // The method match is case-sensitive: lower-case get is not idempotent.
  EXPECT_FALSE(Idempotent("get"));
  for (int s : {429, 502, 503, 504}) EXPECT_TRUE(TransientStatus(s)) << s;
  // Only the listed 429 and 502 to 504 are transient; 500, 501 and 505 are not, nor any 2xx or 4xx
  // shown.
  for (int s : {200, 400, 401, 404, 500, 501, 505}) EXPECT_FALSE(TransientStatus(s)) << s;
}

TEST(HttpxRedactText, Table) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"GET /f?downloadToken=abc123&x=1", "GET /f?downloadToken=[REDACTED]&x=1"},
      {"see https://h/f;DOWNLOADTOKEN=abc#frag", "see https://h/f;DOWNLOADTOKEN=[REDACTED]#frag"},
      {"<a href='/f?a=1&downloadToken=zz'>", "<a href='/f?a=1&downloadToken=[REDACTED]'>"},
      {"downloadToken=abc", "downloadToken=abc"},
      {"proxy-authorization = Basic dXNlcjpwYXNz\nnext line", "proxy-authorization = [REDACTED]\nnext line"},
      {"Authorization: Bearer tok\r\nAccept: x", "Authorization: [REDACTED]\r\nAccept: x"},
      {"header Set-Cookie:a=b; c=d", "header Set-Cookie:[REDACTED]"},
      {"cookie=session", "cookie=[REDACTED]"},
      {"xauthorization: kept", "xauthorization: kept"},
      {"no secrets here", "no secrets here"},
  };
  // A downloadToken value is matched ignoring case and replaced only after ?, ; or &, so a bare
  // downloadToken=abc is kept; what follows the value (&x=1, #frag, the quote) stays. Credential
  // header names take : or = with optional spaces, and their value is cut to the end of the line,
  // a Set-Cookie's ; c=d included. xauthorization is kept, as a longer word ending in the name
  // does not count.
  for (const auto& c : cases) EXPECT_EQ(RedactText(c.in), c.want) << c.in;
}

TEST(HttpxSensitiveHeader, NamesAndParts) {
  for (const char* n : {"Authorization", "proxy-authorization", "Cookie", "Set-Cookie", "Cookie2", "Proxy-Authenticate",
                        "X-Api-Key", "x-auth-token", "X-Upload-Token", "X-Client-Secret", "X-Password", "My-Apikey"}) {
    EXPECT_TRUE(SensitiveHeader(n)) << n;
  }
  // Besides the listed names, parts such as Api-Key, Auth-Token, Token, Secret, Password and
  // Apikey mark a header sensitive; Request-Id does not.
  for (const char* n : {"Content-Type", "User-Agent", "Accept", "X-Request-Id"}) EXPECT_FALSE(SensitiveHeader(n)) << n;
}

TEST(HttpxHeader, CanonicalNamesAndValues) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  // A space is not a token character, so the name comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Set("accept", "text/plain");
  // x-a and X-A land on one canonical field, and Get returns its first value.
  EXPECT_EQ(h.Get("X-a"), "1");
  ASSERT_NE(h.Values("x-A"), nullptr);
  EXPECT_EQ(*h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
  // Del drops the field with all its values and leaves Accept alone.
  h.Del("x-a");
  EXPECT_FALSE(h.Has("X-A"));
  EXPECT_EQ(h.Get("Accept"), "text/plain");
}

// Names of every length meet under one canonical key, those on either side
// of the short-name buffer included; a name with a byte not allowed in a
// field name is kept and matched as it is.
TEST(HttpxHeader, LookUpsMeetTheCanonicalNameAtEveryLength) {
  struct Case {
    std::string written, asked, canonical;
  };
  auto name = [](std::size_t n) {
    // Builds x- followed by letters, with a hyphen at every seventh size, so the canonical form
    // upper-cases letters mid-name; substr trims it to exactly n, giving just x for n=1.
    std::string s = "x-";
    while (s.size() < n) s += s.size() % 7 == 0 ? '-' : 'a';
    return s;
  };
  std::vector<Case> cases;
  // 63, 64 and 65 sit on either side of the 64-byte short-name buffer in Key, and 200 lies well
  // past it.
  for (std::size_t n : {1, 2, 15, 16, 63, 64, 65, 200}) {
    std::string w = name(n).substr(0, n);
    std::string upper = w;
    // The asked name is the all-upper-case copy, which must meet the written one under the
    // canonical key.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cases.push_back({w, upper, CanonicalHeaderKey(w)});
  }
  cases.push_back({"bad name", "bad name", "bad name"});
  // An invalid name of 72 bytes goes through the long path of Key, and the short bad name through
  // the buffer; both are kept as written.
  cases.push_back({std::string(70, 'b') + " x", std::string(70, 'b') + " x", std::string(70, 'b') + " x"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(c.canonical.size(), c.written.size());
    Header h;
    h.Add(c.written, "1");
    h.Add(c.asked, "2");
    h.Set("Accept", "a");
    ASSERT_EQ(h.map().count(c.canonical), 1u);
    ASSERT_NE(h.Values(c.asked), nullptr);
    EXPECT_EQ(*h.Values(c.asked), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(h.Has(c.written));
    h.Set(c.asked, "3");
    // Set through the other case replaced both values with one.
    EXPECT_EQ(*h.Values(c.written), std::vector<std::string>{"3"});
    h.Del(c.asked);
    EXPECT_FALSE(h.Has(c.written));
    EXPECT_EQ(h.Get("accept"), "a");
  }
  // An invalid name is not folded: another case of it is another field.
  Header h;
  h.Add("bad name", "1");
  EXPECT_FALSE(h.Has("Bad Name"));
  // Iteration is in byte order of the canonical names, whatever the order
  // they were added in.
  h.Add("x-b", "");
  h.Add("accept", "");
  h.Add("X-A", "");
  std::vector<std::string> order;
  for (const auto& [n, v] : h) order.push_back(n);
  // Upper-case letters sort before lower-case bytes, so bad name comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"Accept", "X-A", "X-B", "bad name"}));
}

TEST(HttpxValidateRequest, RefusesWhatWouldChangeTheRequestLine) {
  auto req = NewRequest("GET", "http://127.0.0.1:1/x");
  ASSERT_TRUE(req.ok());
  Request r = *req;
  r.Header.Set("X-Injected", "a\r\nEvil: 1");
  // CR LF in a value would start a new header line; it is refused with the header's name in the
  // message.
  EXPECT_EQ(detail::ValidateRequest(r).Message(), "net/http: invalid header field value for \"X-Injected\"");
  r = *req;
  r.Method = "GET /x HTTP/1.1\r\n";
  // A method holding spaces and CR LF is refused too; only the presence of an error is checked.
  EXPECT_TRUE(detail::ValidateRequest(r));
  r = *req;
  r.URL = U("file:///etc/passwd");
  // The file scheme is refused and named in the message.
  EXPECT_EQ(detail::ValidateRequest(r).Message(), "unsupported protocol scheme \"file\"");
  // The untouched request validates, its empty error testing false.
  EXPECT_FALSE(detail::ValidateRequest(*req));
}

}  // namespace
}  // namespace tav::httpx
