/*
 * Exercises Fetcher against a local recording HTTP server and a raw socket server. The tests cover
 * anonymous reads, answering a 401 challenge and reusing the learned scheme, refusals and their
 * exit codes, decoding of error answers, retries with their exact waits, length and digest checks
 * for a caller's opener, cancellation, and what is left in the destination directory after each
 * outcome. A Sleeps recorder replaces the real wait, so retry schedules are asserted without
 * sleeping. Entries lists the temporary directory to prove that no part file survives a failure.
 */
#include "download/fetcher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "testutil/tempdir.h"

namespace tav::download {
namespace {

using base::Base64;
using base::Hex;

using httptest::Reply;

// Records each requested wait and returns no error, so Fetcher's wait goes on to ctx.Err() and the
// test runs without delay. The lambda captures this, so the fixture must outlive the fetcher's use
// of it.
struct Sleeps {
  std::vector<base::Duration> waits;
  SleepFunc Func() {
    return [this](const base::Context&, base::Duration d) {
      waits.push_back(d);
      return base::Error();
    };
  }
};

class FetcherTest : public ::testing::Test {
 protected:
  // RepoURL points at the fixture server's /repo, so only URLs under it may get the credential. An
  // empty password gives a credential whose IsZero is true, and refusals then carry the hint.
  std::shared_ptr<Fetcher> NewFetcher(const std::string& password) {
    auto f = std::make_shared<Fetcher>();
    f->HTTP = download::TestHTTP();
    f->RepoURL = srv.URL() + "/repo";
    f->Credential = {"tavrin", secret::String(password)};
    f->NoCredentialHint = "Run 'tav auth login'";
    f->Sleep = sleeps.Func();
    return f;
  }
  // Every entry of the directory.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    // Sorted so comparisons do not depend on directory order; a leftover part file would show up
    // here.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  httptest::Server srv;
  testutil::TempDir dir;
  Sleeps sleeps;
  base::Context ctx;
};

platform::Digest SHA256Of(const std::string& data) {
  // Hashes the data with no expected checksums and turns the hex result back into a Digest, to
  // build the checksum a request publishes.
  Hashes h({});
  h.Write(data);
  return *ParseHex("sha256", h.SHA256Hex());
}

// A 200 needs no credential, so no Authorization header is sent even though a token is configured.
// Only the final file remains in the directory.
TEST_F(FetcherTest, PublicRepositoryIsReadAnonymously) {
  srv.On("/repo/a.tgz", Reply::Text("hello"));
  auto f = NewFetcher("tok");
  auto res =
      f->Fetch(ctx, {.URL = srv.URL() + "/repo/a.tgz", .Dest = dir.Join("a.tgz"), .Checksums = {SHA256Of("hello")}});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(dir.Read("a.tgz"), "hello");
  EXPECT_EQ(res->Size, 5);
  EXPECT_EQ(res->Verified, std::vector<Algorithm>{"sha256"});
  EXPECT_EQ(res->SHA256, SHA256Of("hello").Hex());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "identity");
  EXPECT_EQ(Entries(), std::vector<std::string>{"a.tgz"});
}

// The first file costs two requests: anonymous, then Basic after the 401. The second file sends
// Basic at once, so there are three requests in all.
TEST_F(FetcherTest, ChallengeThenLearnedSchemeIsReused) {
  srv.On("/repo/a", {Reply::Of(401).With("WWW-Authenticate", "Basic realm=\"tavrin\""), Reply::Text("A")});
  srv.On("/repo/b", Reply::Text("B"));
  auto f = NewFetcher("tok");
  ASSERT_TRUE(f->Fetch(ctx, {.URL = srv.URL() + "/repo/a", .Dest = dir.Join("a")}).ok());
  ASSERT_TRUE(f->Fetch(ctx, {.URL = srv.URL() + "/repo/b", .Dest = dir.Join("b")}).ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  std::string basic = "Basic " + Base64("tavrin:tok");
  EXPECT_EQ(reqs[1].Header("Authorization"), basic);
  EXPECT_EQ(reqs[2].Header("Authorization"), basic);
  EXPECT_EQ(f->LearnedScheme(), "basic");
}

// Matching is by parsed scheme name and ignores case, as the BEARER row shows. A scheme named
// inside a realm or a longer token never counts.
TEST(PickScheme, Table) {
  struct Case {
    std::string challenge, want;
  } cases[] = {
      {"", "basic"},
      {"   ", "basic"},
      {"Bearer realm=\"x\", Basic realm=\"y\"", "basic"},
      {"Bearer realm=\"basic\"", "bearer"},
      {"BEARER", "bearer"},
      {"Negotiate", ""},
      {"Digest realm=\"basic bearer\"", ""},
      {"Basicx", ""},
      {"xBasic", ""},
      {"Negotiate, basic", "basic"},
  };
  for (const auto& c : cases) EXPECT_EQ(PickScheme(c.challenge), c.want) << c.challenge;
}

// Each case gets its own server, so request counts and the learned scheme start fresh. No case may
// record a scheme or leave a file, and each exits with code 4.
TEST_F(FetcherTest, RefusalsOfTheChallenge) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string password;
    std::string url_path;
    bool token_in_url;
    std::string want;
    std::size_t requests;
  } cases[] = {
      {"refused on retry",
       {Reply::Of(401).With("WWW-Authenticate", "Basic"), Reply::Of(401)},
       "tok",
       "/repo/f",
       false,
       "the server refused the credentials for URL/repo/f (HTTP 401 with basic authentication); check that the token "
       "is valid and may read this repository",
       2},
      {"unsupported scheme",
       {Reply::Of(401).With("WWW-Authenticate", "Negotiate abc")},
       "tok",
       "/repo/f",
       false,
       "the server asks for an authentication scheme tav does not support (Negotiate abc); only Basic and Bearer are "
       "supported",
       1},
      {"no password",
       {Reply::Of(401).With("WWW-Authenticate", "Basic")},
       "",
       "/repo/f",
       false,
       "the repository requires credentials (HTTP 401) for URL/repo/f. Run 'tav auth login'",
       1},
      {"download token",
       {Reply::Of(401)},
       "tok",
       "/repo/f?downloadToken=s3cr3t",
       true,
       "the server refused the download token for URL/repo/f?downloadToken=[REDACTED] (HTTP 401); it may have "
       "expired, or it belongs to another file; ask the web panel for a new one",
       1},
  };
  for (const auto& c : cases) {
    httptest::Server s;
    s.On("/repo/f", c.replies);
    auto f = NewFetcher(c.password);
    f->RepoURL = s.URL() + "/repo";
    auto res = f->Fetch(ctx, {.URL = s.URL() + c.url_path, .Dest = dir.Join("f"), .TokenInURL = c.token_in_url});
    ASSERT_FALSE(res.ok()) << c.name;
    std::string want = c.want;
    // The placeholder is replaced with the case server's address, since messages name the redacted
    // URL.
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, s.URL());
    EXPECT_EQ(res.error().Message(), want) << c.name;
    EXPECT_EQ(errs::ExitCode(res.error()), 4) << c.name;
    EXPECT_EQ(s.Requests().size(), c.requests) << c.name;
    for (const auto& r : s.Requests()) {
      // Only where no credential may be sent is every request checked for a missing Authorization
      // header; the other cases may send one on their second request.
      if (c.token_in_url || c.password.empty()) {
        EXPECT_FALSE(r.HasHeader("Authorization")) << c.name;
      }
    }
    EXPECT_EQ(f->LearnedScheme(), "") << c.name;
    EXPECT_TRUE(Entries().empty()) << c.name;
  }
}

// A scheme learned at the repository is never offered elsewhere. The other origin's 401 is
// reported as needing credentials, and none of its requests carries Authorization.
TEST_F(FetcherTest, AnotherOriginNeverGetsTheCredential) {
  httptest::Server other;
  other.On("/f", Reply::Of(401).With("WWW-Authenticate", "Basic"));
  srv.On("/repo/a", {Reply::Of(401).With("WWW-Authenticate", "Basic"), Reply::Text("A")});
  auto f = NewFetcher("tok");
  ASSERT_TRUE(f->Fetch(ctx, {.URL = srv.URL() + "/repo/a", .Dest = dir.Join("a")}).ok());
  auto res = f->Fetch(ctx, {.URL = other.URL() + "/f", .Dest = dir.Join("f")});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(),
            "the repository requires credentials (HTTP 401) for " + other.URL() + "/f. Run 'tav auth login'");
  for (const auto& r : other.Requests()) EXPECT_FALSE(r.HasHeader("Authorization"));
}

// With an empty password, a 302 without Location gives the redirect message, and a 404 is found by
// IsNotFound through its wrapping. Through Bytes, the envelope and the errors list become APIError
// fields.
TEST_F(FetcherTest, ErrorStatuses) {
  srv.On("/repo/moved", Reply::Of(302));  // no Location: the client cannot follow it
  srv.On("/repo/missing", Reply::Of(404));
  srv.On("/repo/env", Reply::Of(403, R"({"msgId":"quota","text":"over quota","errorCode":"E-1"})"));
  // The empty detail falls back to message, giving "bad name".
  srv.On("/repo/list", Reply::Of(400, R"({"errors":[{"detail":"","message":"bad name"}]})"));
  auto f = NewFetcher("");

  auto moved = f->Fetch(ctx, {.URL = srv.URL() + "/repo/moved", .Dest = dir.Join("x")});
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().Message().find("the server answered HTTP 302;"), std::string::npos);

  auto missing = f->Fetch(ctx, {.URL = srv.URL() + "/repo/missing", .Dest = dir.Join("x")});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_FALSE(IsNotFound(moved.error()));
  EXPECT_FALSE(IsNotFound(base::Error()));

  auto env = f->Bytes(ctx, srv.URL() + "/repo/env", 100, false);
  ASSERT_FALSE(env.ok());
  auto api = errs::AsAPIError(env.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 403);
  EXPECT_EQ(api->Code, "quota");
  EXPECT_EQ(api->Detail, "over quota");
  EXPECT_EQ(api->TraceID, "E-1");

  auto list = f->Bytes(ctx, srv.URL() + "/repo/list", 100, false);
  ASSERT_FALSE(list.ok());
  api = errs::AsAPIError(list.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Detail, "bad name");
  EXPECT_TRUE(Entries().empty());
}

// A body cut after 1000 of 100000 bytes breaks on every try. That means three requests, waits of
// 0.5 s and 1 s, and a GaveUpError whose text keeps the receive error.
TEST_F(FetcherTest, BrokenBodyIsRetriedWithBackoffAndLeavesNothing) {
  std::string body(100000, 'x');
  srv.On("/repo/f", Reply::CutBody(body, 1000));
  auto f = NewFetcher("");
  auto res = f->Fetch(ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("f")});
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("receiving f: "), std::string::npos) << res.error().Message();
  EXPECT_NE(res.error().Message().find("(gave up after 3 attempts;"), std::string::npos) << res.error().Message();
  EXPECT_EQ(srv.Requests().size(), 3u);
  EXPECT_EQ(sleeps.waits, (std::vector<base::Duration>{std::chrono::milliseconds(500), std::chrono::seconds(1)}));
  EXPECT_TRUE(Entries().empty());
}

// The waits between attempts double to 4 s and stay there, exactly: not the
// client's retry schedule, which jitters and goes on to 8 s.
TEST_F(FetcherTest, WaitsBetweenAttemptsStopAtFourSeconds) {
  // Six attempts mean five waits, and the last two stay at 4 s.
  srv.On("/repo/f", Reply::CutBody(std::string(5000, 'x'), 10));
  auto f = NewFetcher("");
  f->Attempts = 6;
  auto res = f->Fetch(ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("f")});
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("(gave up after 6 attempts;"), std::string::npos) << res.error().Message();
  using std::chrono::milliseconds;
  EXPECT_EQ(sleeps.waits, (std::vector<base::Duration>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                                       milliseconds(4000), milliseconds(4000)}));
}

// The first answer breaks after 10 bytes and the second is whole. The retry writes a new part file
// and verifies against the full body.
TEST_F(FetcherTest, BrokenBodyThenSuccess) {
  std::string body(5000, 'y');
  srv.On("/repo/f", {Reply::CutBody(body, 10), Reply::Text(body)});
  auto f = NewFetcher("");
  auto res = f->Fetch(ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("f"), .Checksums = {SHA256Of(body)}});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(dir.Read("f"), body);
  EXPECT_EQ(Entries(), std::vector<std::string>{"f"});
}

// An opener's answer is held to the length it announces, and the messages
// name the file as the request names it.
TEST_F(FetcherTest, AnOpenersAnswerIsHeldToItsLength) {
  // announced is the ContentLength the opener reports, and opens counts its calls, showing that
  // only a short body is retried.
  struct Case {
    std::string name, body;
    int64_t announced;
    std::string digest_of;  // the bytes the checksum is of
    std::string err;
    int opens;
  };
  // Longer: reading stops one byte past 3 and a TooLongError returns after one open. Shorter: "he"
  // against 5 is an unexpected EOF retried up to three opens. A differing digest fails once
  // without a retry.
  const std::vector<Case> cases = {
      {"longer than announced", "hello", 3, "hel",
       "receiving blob-1: the server sent more than the 3 bytes it announced", 1},
      {"shorter than announced", "he", 5, "hello",
       "receiving blob-1: unexpected EOF (gave up after 3 attempts; a download restarts from the first byte", 3},
      {"digest differs", "hello", 5, "world", "blob-1 does not match its published sha256 digest", 1},
      {"whole", "hello", 5, "hello", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int opens = 0;
    auto open = [&](const base::Context&) -> base::Result<httpx::Response> {
      ++opens;
      httpx::Response resp;
      resp.StatusCode = 200;
      resp.ContentLength = c.announced;
      resp.Body = MemoryBody(c.body);
      return resp;
    };
    auto f = NewFetcher("");
    // The URL is never contacted because Open replaces the request. Name sets how messages name
    // the file.
    auto res = f->Fetch(ctx, {.URL = "http://unused.invalid/blob",
                              .Dest = dir.Join("blob"),
                              .Checksums = {SHA256Of(c.digest_of)},
                              .Open = open,
                              .Name = "blob-1"});
    EXPECT_EQ(opens, c.opens);
    if (c.err.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().Message();
      EXPECT_EQ(dir.Read("blob"), c.body);
      // Removed so the directory is empty again for the next case, which has no Overwrite.
      std::filesystem::remove(dir.Join("blob"));
      continue;
    }
    ASSERT_FALSE(res.ok());
    // Each expected text must begin the message, so the retry suffix after it may vary.
    EXPECT_EQ(res.error().Message().find(c.err), 0u) << res.error().Message();
    EXPECT_TRUE(Entries().empty());
  }
}

// The two endings a caller may say in its own words are typed.
TEST_F(FetcherTest, GivingUpAndTooLongAreTyped) {
  // An opener that announces 1 byte but sends 2 gives a TooLongError named after Dest's base name,
  // because the request sets no Name.
  auto f = NewFetcher("");
  auto open = [](const base::Context&) -> base::Result<httpx::Response> {
    httpx::Response resp;
    resp.StatusCode = 200;
    resp.ContentLength = 1;
    resp.Body = MemoryBody("xy");
    return resp;
  };
  auto longer = f->Fetch(ctx, {.Dest = dir.Join("longer"), .Open = open});
  ASSERT_FALSE(longer.ok());
  auto too_long = base::As<TooLongError>(longer.error());
  ASSERT_NE(too_long, nullptr);
  EXPECT_EQ(too_long->Name, "longer");
  EXPECT_EQ(too_long->Length, 1);

  // A body cut after 4 of 10 bytes uses up the attempts, and GaveUpError's Last holds the final
  // receive error.
  srv.On("/repo/cut", Reply::CutBody("0123456789", 4));
  auto cut = f->Fetch(ctx, {.URL = srv.URL() + "/repo/cut", .Dest = dir.Join("cut")});
  ASSERT_FALSE(cut.ok());
  auto gave_up = base::As<GaveUpError>(cut.error());
  ASSERT_NE(gave_up, nullptr);
  EXPECT_EQ(gave_up->Attempts, 3);
  EXPECT_EQ(gave_up->Last.Message().find("receiving cut: unexpected EOF"), 0u) << gave_up->Last.Message();
}

// Without Overwrite, the existing file stops the fetch before any request, with exit code 2.
TEST_F(FetcherTest, ExistingDestination) {
  srv.On("/repo/f", Reply::Text("new"));
  auto f = NewFetcher("");
  dir.Write("f", "old");
  auto kept = f->Fetch(ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("f")});
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().Message(), dir.Join("f") + " already exists; pass --force to replace it");
  EXPECT_EQ(errs::ExitCode(kept.error()), 2);
  EXPECT_TRUE(srv.Requests().empty());

  // With Overwrite, a digest mismatch leaves the old file and no part file, and it is not retried.
  auto mismatch = f->Fetch(
      ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("f"), .Checksums = {SHA256Of("other")}, .Overwrite = true});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(base::As<DigestError>(mismatch.error()), nullptr);
  EXPECT_EQ(srv.Requests().size(), 1u);  // never retried
  EXPECT_EQ(dir.Read("f"), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"f"});

  auto replaced = f->Fetch(
      ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("f"), .Checksums = {SHA256Of("new")}, .Overwrite = true});
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(dir.Read("f"), "new");

  // Overwrite still refuses to replace a directory.
  std::filesystem::create_directory(dir.Join("d"));
  auto into_dir = f->Fetch(ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("d"), .Overwrite = true});
  ASSERT_FALSE(into_dir.ok());
  EXPECT_EQ(into_dir.error().Message(), dir.Join("d") + " is a directory; tav replaces only a file");

  // A destination under a regular file fails while creating its directory.
  dir.Write("file", "x");
  auto under_file = f->Fetch(ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("file") + "/f"});
  ASSERT_FALSE(under_file.ok());
  EXPECT_NE(under_file.error().Message().find("creating the destination directory: "), std::string::npos);
}

// More than one block: hashed on threads of their own while the body is
// still received and written.
std::string ManyBlocks() {
  // Three whole blocks and a partial one, so the threaded hashing path runs and the last block is
  // short. The bytes vary, so a misplaced block would change the digest.
  std::string out(3 * Hashes::kBlock + 4321, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131) ^ (i >> 12));
  return out;
}

// StallBody stops sending a little past half the body. The thread waits for the stall and cancels,
// so the fetch fails with ErrCanceled after one request, is not retried, and leaves no file on
// both the single-block and the threaded path.
TEST_F(FetcherTest, CancelledInTheMiddleOfTheBodyLeavesNoFile) {
  // One block, and many (hashed on threads of their own).
  for (const std::string& body : {std::string(200000, 'z'), ManyBlocks()}) {
    httptest::Server s;
    s.On("/repo/f", Reply::StallBody(body, body.size() / 2 + 7));
    auto f = NewFetcher("");
    f->RepoURL = s.URL() + "/repo";
    auto [c, cancel] = base::WithCancel(ctx);
    std::thread t([&, cancel = cancel] {
      s.WaitStalled(1);
      cancel(base::ErrCanceled);
    });
    auto res = f->Fetch(c, {.URL = s.URL() + "/repo/f", .Dest = dir.Join("f")});
    // Joined before the asserts, so the cancelling thread has finished whatever the fetch
    // returned.
    t.join();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled)) << res.error().Message();
    EXPECT_EQ(s.Requests().size(), 1u);
    EXPECT_TRUE(Entries().empty());
  }
}

TEST_F(FetcherTest, ABodyOfManyBlocksIsVerifiedWhole) {
  const std::string body = ManyBlocks();
  platform::Digest sha512;
  {
    const platform::Digest zero = platform::Digest::Of("sha512", std::string(64, '\0'));
    Hashes h({zero});
    h.Write(body);
    auto d = base::As<DigestError>(h.Verify("f", {zero}));
    ASSERT_NE(d, nullptr);
    // The DigestError's Got field gives the body's real sha512, used below as the correct digest.
    sha512 = *ParseHex("sha512", d->Got);
  }
  std::string flipped = sha512.Hex();
  // One hex digit is changed to get a sha512 that cannot match.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  platform::Digest wrong = *ParseHex("sha512", flipped);
  srv.On("/repo/f", Reply::Text(body));
  auto f = NewFetcher("");

  // With sha256 right and sha512 wrong, the error names sha512 and reports the real digest, so
  // every listed digest is checked and not just the first.
  auto bad = f->Fetch(ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("f"), .Checksums = {SHA256Of(body), wrong}});
  ASSERT_FALSE(bad.ok());
  auto d = base::As<DigestError>(bad.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Algorithm, "sha512");
  EXPECT_EQ(d->Got, sha512.Hex());
  EXPECT_TRUE(Entries().empty());

  // Verified follows the request's order, sha512 first.
  auto res =
      f->Fetch(ctx, {.URL = srv.URL() + "/repo/f", .Dest = dir.Join("f"), .Checksums = {sha512, SHA256Of(body)}});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->Size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(res->SHA256, SHA256Of(body).Hex());
  EXPECT_EQ(res->Verified, (std::vector<std::string>{"sha512", "sha256"}));
  EXPECT_EQ(dir.Read("f"), body);
  EXPECT_EQ(Entries(), std::vector<std::string>{"f"});
}

TEST_F(FetcherTest, ABodyOfManyBlocksBrokenThenWhole) {
  const std::string body = ManyBlocks();
  // The cut falls 7 bytes into the third block, after two blocks went to the hashers. After one
  // wait the whole body verifies, since each attempt builds its own Hashes.
  srv.On("/repo/cut", {Reply::CutBody(body, 2 * Hashes::kBlock + 7), Reply::Text(body)});
  auto f = NewFetcher("");
  auto again = f->Fetch(ctx, {.URL = srv.URL() + "/repo/cut", .Dest = dir.Join("cut"), .Checksums = {SHA256Of(body)}});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(dir.Read("cut"), body);
  EXPECT_EQ(sleeps.waits.size(), 1u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"cut"});
}

// Exactly the limit passes. One byte more fails without a retry, so there are two requests in all.
TEST_F(FetcherTest, BytesIsCapped) {
  srv.On("/repo/exact", Reply::Text(std::string(4096, 'a')));
  srv.On("/repo/over", Reply::Text(std::string(4097, 'a')));
  auto f = NewFetcher("");
  auto exact = f->Bytes(ctx, srv.URL() + "/repo/exact", 4096, false);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 4096u);
  auto over = f->Bytes(ctx, srv.URL() + "/repo/over", 4096, false);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "the answer to " + srv.URL() + "/repo/over is larger than 4096 bytes; tav refuses to hold it in memory");
  EXPECT_EQ(srv.Requests().size(), 2u);
}

// A server that answers every connection with the same raw bytes and then
// closes it: for answers the recording server cannot make, such as a
// Content-Length of 2 GB in front of a few bytes.
class RawServer {
 public:
  // Binds an ephemeral loopback port and reads it back with getsockname. The thread reads each
  // request up to its blank line, counts it, writes the fixed answer and closes the connection.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the socket down, which ends the thread.
        if (c < 0) return;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        // Atomic because the test thread reads the count while this thread updates it.
        ++served_;
        (void)!::write(c, answer_.data(), answer_.size());
        ::close(c);
      }
    });
  }
  // shutdown wakes the blocked accept first, so join can return.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Served() const { return served_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// The announced 2 GB is never sent; the connection closes after a few bytes. That is an unexpected
// EOF, retried to three connections, with nothing left behind.
TEST_F(FetcherTest, AHugeAnnouncedLengthThatIsNotSentIsABrokenBody) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\nConnection: close\r\n\r\nonly a few bytes");
  auto f = NewFetcher("");
  f->RepoURL = raw.URL() + "/repo";
  auto res = f->Fetch(ctx, {.URL = raw.URL() + "/repo/big", .Dest = dir.Join("big")});
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("(gave up after 3 attempts;"), std::string::npos) << res.error().Message();
  EXPECT_EQ(raw.Served(), 3);
  EXPECT_TRUE(Entries().empty());
}

// The random part is passed in, so the expected names are exact; a 200-byte name keeps 120 bytes.
TEST(TempName, KeepsAtMost120BytesOfTheName) {
  EXPECT_EQ(TempName("a.tgz", "0123456789ab"), ".a.tgz.0123456789ab.part");
  std::string longname(200, 'n');
  EXPECT_EQ(TempName(longname, "0123456789ab"), "." + std::string(120, 'n') + ".0123456789ab.part");
}

}  // namespace
}  // namespace tav::download
