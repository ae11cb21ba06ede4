/*
 * Tests the range helpers, and PushBlob against an in-process fake registry. The fake's Before
 * hook can change an upload's state or replace the reply to a chosen request, and each test then
 * checks the recorded requests, the report and the stored bytes. UploadTest gives every test a
 * fresh fake and context; Pieces folds the upload requests into a compact sequence and checks
 * every body against the blob. The last test pushes to a registry binary on loopback, partly
 * through a TCP relay that cuts one PATCH short, to show the recovery against a real server.
 */
#include "format/ociutil/upload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "base/io.h"
#include "download/testing.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "ocifake/registry.h"
#include "testutil/peer.h"
#include "testutil/registry.h"
#include "testutil/tempdir.h"

namespace tav::ociutil {
namespace {

using httptest::Recorded;
using httptest::Reply;

// n bytes that differ from one position to the next.
std::string Data(std::size_t n) {
  // Each byte is the low byte of a shift-and-xor sequence, so neighbouring stretches differ and a
  // body taken from the wrong offset fails the comparison.
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A JSON error body with a single code, from which the client's error carries the code, as the
// DIGEST_INVALID case checks with CodeOf.
Reply ErrorReply(int status, const std::string& code) {
  return Reply::Of(status, R"({"errors":[{"code":")" + code + R"("}]})").With("Content-Type", "application/json");
}

TEST(Ranges, ParseRangeTable) {
  struct Case {
    std::string value;
    int64_t want;
    std::string err;
  };
  // Cases cover a blank value, inner spaces, the largest last byte that still fits once one is
  // added, overflow, and forms with a unit, a total or a sign.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"   ", 0, ""},
      {"0-0", 1, ""},
      {" 0-0 ", 1, ""},
      {"0-99", 100, ""},
      {"0-9223372036854775806", 9223372036854775807, ""},
      {"0-9223372036854775807", 0, "invalid Range \"0-9223372036854775807\": number out of range"},
      {"0-99999999999999999999", 0, "number out of range"},
      {"bytes=0-99", 0, "invalid Range \"bytes=0-99\": want 0-<last byte>"},
      {"5-99", 0, "invalid Range \"5-99\": an upload range starts at 0"},
      {"0-99/200", 0, "want 0-<last byte>"},
      {"0-", 0, "want 0-<last byte>"},
      {"-5", 0, "want 0-<last byte>"},
      {"0--5", 0, "want 0-<last byte>"},
      {"0-+5", 0, "want 0-<last byte>"},
      {"0 - 5", 0, "want 0-<last byte>"},
  };
  for (const auto& c : cases) {
    auto got = ParseRange(c.value);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
    }
  }
  // The end is inclusive: 8388608 bytes at 8388608 end at byte 16777215.
  EXPECT_EQ(FormatContentRange(8388608, 8388608), "8388608-16777215");
  EXPECT_EQ(FormatContentRange(0, 1), "0-0");
}

TEST(Ranges, EffectiveChunkTable) {
  struct Case {
    int64_t wanted, min, max, want;
  };
  // Wanted 8 with minimum 10 and maximum 5 gives 5; a wanted size of 0 with no limits still gives
  // 1.
  for (const Case& c : std::vector<Case>{{8, 0, 0, 8},
                                         {8, 10, 0, 10},
                                         {8, 0, 4, 4},
                                         {8, 10, 5, 5},  // the maximum wins
                                         {12, 10, 20, 12},
                                         {0, 0, 0, 1}}) {
    EXPECT_EQ(EffectiveChunk(c.wanted, c.min, c.max), c.want) << c.wanted << " " << c.min << " " << c.max;
  }
}

class UploadTest : public ::testing::Test {
 protected:
  // A chunk of 0 leaves the client without its own size, so PushBlob falls back to 8 MiB.
  std::shared_ptr<Client> New(int64_t chunk = 0) {
    auto c = NewClient(reg.URL(), download::TestHTTP(), {.ChunkSize = chunk});
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // Pushes data; the test's expectations come after.
  PushResult Push(Client& c, const std::string& data, PushOptions o = {}) {
    // Every push in the fixture goes to "team/app", with the digest of exactly the bytes given.
    platform::BytesAt src(data);
    return c.PushBlob(ctx, "team/app", src, static_cast<int64_t>(data.size()), DigestOfBytes(data), o);
  }
  // The upload requests, as "METHOD Content-Range" ("PUT <n bytes>" for the
  // finish), after checking that every body is exactly its stretch of data.
  std::vector<std::string> Pieces(const std::string& data) {
    // Reads the fake's recorded requests in the order they arrived.
    std::vector<std::string> out;
    for (const Recorded& r : reg.Server().Requests()) {
      // Only upload requests are kept, so a HEAD on /blobs/<digest> is left out while a status GET
      // shows as "GET".
      if (r.Path().find("/blobs/uploads/") == std::string::npos) continue;
      if (r.Method == "PATCH") {
        std::string range = r.Header("Content-Range");
        int64_t start = std::stoll(range.substr(0, range.find('-')));
        int64_t last = std::stoll(range.substr(range.find('-') + 1));
        EXPECT_EQ(r.Body.size(), static_cast<std::size_t>(last - start + 1)) << range;
        EXPECT_TRUE(r.Body == data.substr(start, last - start + 1)) << "the body of " << range;
        EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
        out.push_back("PATCH " + range);
      } else if (r.Method == "PUT") {
        // The PUT may carry any tail of the blob, including none.
        EXPECT_TRUE(data.ends_with(r.Body)) << "the final body is the end of the blob";
        out.push_back("PUT " + std::to_string(r.Body.size()));
      } else {
        out.push_back(r.Method);
      }
    }
    return out;
  }
  void ExpectStored(const std::string& data) {
    auto stored = reg.BlobBytes(DigestOfBytes(data).String());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == data) << "the stored blob differs";
  }

  base::Context ctx;
  ocifake::Registry reg;
};

TEST_F(UploadTest, DefaultChunksAndTheFinalPut) {
  // 20 MiB in 8 MiB chunks: two PATCHes, then the last 4 MiB go in the PUT.
  std::string data = Data(20 << 20);
  auto c = New();
  std::vector<int64_t> progress;
  auto pushed = Push(*c, data, {.Progress = [&](int64_t done, int64_t size) {
    EXPECT_EQ(size, 20 << 20);
    progress.push_back(done);
  }});
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  EXPECT_EQ(Pieces(data),
            (std::vector<std::string>{"POST", "PATCH 0-8388607", "PATCH 8388608-16777215", "PUT 4194304"}));
  EXPECT_EQ(pushed.Report.Chunks, 2);
  EXPECT_EQ(pushed.Report.Recoveries, 0);
  // Progress comes only after accepted chunks, with the running count.
  EXPECT_EQ(progress, (std::vector<int64_t>{8 << 20, 16 << 20})) << "the final PUT reports no progress";
  ExpectStored(data);

  // One chunk's worth goes up in the final PUT alone, right after the POST.
  ocifake::Registry one;
  // Exactly one chunk: 8 MiB is not shorter than the 8 MiB left, so no PATCH is sent.
  std::string eight = Data(8 << 20);
  auto c1 = NewClient(one.URL(), download::TestHTTP(), {});
  platform::BytesAt src(eight);
  auto p1 = (*c1)->PushBlob(ctx, "a", src, 8 << 20, DigestOfBytes(eight), {});
  ASSERT_FALSE(p1.Err) << p1.Err.Message();
  auto reqs = one.Server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[1].Method, "PUT");
  EXPECT_EQ(reqs[1].Body.size(), 8u << 20);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/octet-stream");
}

TEST_F(UploadTest, ChunkLimitsOfTheRegistry) {
  struct Case {
    int64_t min, max;
    std::vector<std::string> want;
  };
  // With a wanted size of 20 on 100 bytes: a minimum of 25 gives chunks of 25 and a PUT of the
  // last 25; a maximum of 15 gives six chunks and a PUT of 10; with minimum 40 and maximum 30 the
  // maximum wins.
  const std::vector<Case> cases = {
      {25, 0, {"POST", "PATCH 0-24", "PATCH 25-49", "PATCH 50-74", "PUT 25"}},
      {0,
       15,
       {"POST", "PATCH 0-14", "PATCH 15-29", "PATCH 30-44", "PATCH 45-59", "PATCH 60-74", "PATCH 75-89", "PUT 10"}},
      {40, 30, {"POST", "PATCH 0-29", "PATCH 30-59", "PATCH 60-89", "PUT 10"}},
  };
  std::string data = Data(100);
  for (const auto& cs : cases) {
    ocifake::Registry fake;
    fake.ChunkMin = cs.min;
    fake.ChunkMax = cs.max;
    auto c = NewClient(fake.URL(), download::TestHTTP(), {.ChunkSize = 20});
    platform::BytesAt src(data);
    auto pushed = (*c)->PushBlob(ctx, "a", src, 100, DigestOfBytes(data), {});
    ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
    std::vector<std::string> got;
    for (const Recorded& r : fake.Server().Requests()) {
      got.push_back(r.Method == "PATCH" ? "PATCH " + r.Header("Content-Range")
                    : r.Method == "PUT" ? "PUT " + std::to_string(r.Body.size())
                                        : r.Method);
    }
    EXPECT_EQ(got, cs.want) << cs.min << " " << cs.max;
  }
}

// Answers the n-th request (from 1) that matches with reply, after act.
std::function<std::optional<Reply>(const Recorded&)> Nth(std::string method, int n, std::function<void()> act,
                                                         std::optional<Reply> reply) {
  // The counter lives in a shared_ptr so that every copy of the returned function counts the same
  // requests.
  auto seen = std::make_shared<int>(0);
  return [=](const Recorded& r) -> std::optional<Reply> {
    if (r.Method != method || r.Path().find("/blobs/uploads/") == std::string::npos) return std::nullopt;
    // Only upload requests of the given method are counted; a nullopt reply lets the fake answer
    // normally after act has run.
    if (++*seen != n) return std::nullopt;
    if (act) act();
    return reply;
  };
}

TEST_F(UploadTest, AChunkRefusedWith401IsSentAgainWhole) {
  std::string data = Data(100);
  reg.Mode = ocifake::Auth::kBearer;
  // Revoking the tokens just before the second PATCH makes the registry refuse it with 401.
  reg.Before = Nth(
      "PATCH", 2, [&] { reg.RevokeTokens(); }, std::nullopt);
  auto c = NewClient(reg.URL(), download::TestHTTP(),
                     {.Credential = {"tavrin", secret::String("s3cret-token")}, .ChunkSize = 30});
  auto pushed = Push(**c, data);
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  // PATCH 30-59 appears twice, and its resend carries the same bytes because the body is rebuilt
  // from the source.
  EXPECT_EQ(Pieces(data), (std::vector<std::string>{"POST", "POST", "PATCH 0-29", "PATCH 30-59", "PATCH 30-59",
                                                    "PATCH 60-89", "PUT 10"}));
  // The 401 is handled below PushBlob, so it adds no recovery.
  EXPECT_EQ(pushed.Report.Recoveries, 0);
  EXPECT_EQ(reg.TokensIssued(), 2);
  ExpectStored(data);
}

TEST_F(UploadTest, OutOfOrderChunks) {
  std::string data = Data(100);
  // The registry holds more than the push knows: 416 with its Range.
  reg.Before = Nth(
      "PATCH", 1, [&] { reg.SetUploadBytes("u1", data.substr(0, 50)); }, std::nullopt);
  // When the first PATCH arrives the fake holds 50 bytes, so it answers 416 with its Range. The
  // push moves straight to 50 with no GET, sends 50-79, and puts the last 20.
  auto pushed = Push(*New(30), data);
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  EXPECT_EQ(Pieces(data), (std::vector<std::string>{"POST", "PATCH 0-29", "PATCH 50-79", "PUT 20"}));
  EXPECT_EQ(pushed.Report.Recoveries, 1);
  EXPECT_EQ(pushed.Report.Chunks, 1);
  ExpectStored(data);
}

TEST_F(UploadTest, OutOfOrderWithoutRangeAsksTheStatus) {
  std::string data = Data(100);
  // A 416 without a Range leaves Committed at -1, so the recovery asks the status, finds 30, and
  // sends 30-59 again.
  reg.Before = Nth("PATCH", 2, nullptr, Reply::Of(416));
  auto pushed = Push(*New(30), data);
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  // The GET between the two PATCH 30-59 is the status request of the recovery.
  EXPECT_EQ(Pieces(data), (std::vector<std::string>{"POST", "PATCH 0-29", "PATCH 30-59", "GET", "PATCH 30-59",
                                                    "PATCH 60-89", "PUT 10"}));
  EXPECT_EQ(pushed.Report.Recoveries, 1);
  ExpectStored(data);
}

TEST_F(UploadTest, AcceptedChunkWithoutProgressGoesThroughRecovery) {
  std::string data = Data(100);
  // A reported count of 30 after a chunk at 30 moves nothing, and 101 is more than the blob; both
  // go through one recovery, and the push still ends with three accepted chunks.
  for (const std::string range : {"0-29", "0-100"}) {  // no more than before; more than the size
    ocifake::Registry fake;
    fake.Before = Nth("PATCH", 2, nullptr, Reply::Of(202).With("Range", range));
    auto c = NewClient(fake.URL(), download::TestHTTP(), {.ChunkSize = 30});
    platform::BytesAt src(data);
    auto pushed = (*c)->PushBlob(ctx, "a", src, 100, DigestOfBytes(data), {});
    ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
    EXPECT_EQ(pushed.Report.Recoveries, 1) << range;
    EXPECT_EQ(pushed.Report.Chunks, 3) << range;
    auto stored = fake.BlobBytes(DigestOfBytes(data).String());
    EXPECT_TRUE(stored && *stored == data) << range;
  }
  // Without a Range the chunk counts as accepted whole.
  reg.Before = Nth(
      "PATCH", 1, [&] { reg.SetUploadBytes("u1", data.substr(0, 30)); }, Reply::Of(202));
  // The fake holds 30 bytes and answers 202 with no Range, so the client counts 0+30 and needs no
  // recovery.
  auto pushed = Push(*New(30), data);
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  EXPECT_EQ(pushed.Report.Recoveries, 0);
  ExpectStored(data);
}

TEST_F(UploadTest, LostConnectionMidChunkResumesWhereTheRegistryStopped) {
  std::string data = Data(100);
  // The second PATCH reaches the registry in part, then the connection drops.
  reg.Before = Nth(
      "PATCH", 2, [&] { reg.SetUploadBytes("u1", data.substr(0, 41)); }, Reply::Cut());
  // The cut leaves 41 bytes held; the status GET reports them, the next chunk starts at 41, and 71
  // bytes leave a PUT of 29.
  auto pushed = Push(*New(30), data);
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  EXPECT_EQ(Pieces(data),
            (std::vector<std::string>{"POST", "PATCH 0-29", "PATCH 30-59", "GET", "PATCH 41-70", "PUT 29"}));
  EXPECT_EQ(pushed.Report.Recoveries, 1);
  ExpectStored(data);
}

TEST_F(UploadTest, ExpiredAtTheFinish) {
  std::string data = Data(100);
  // The upload is gone, and the blob stored: nothing more is sent.
  reg.Before = Nth(
      "PUT", 1,
      [&] {
        reg.ForgetUploads();
        reg.PutBlob(data);
      },
      ErrorReply(404, "BLOB_UPLOAD_UNKNOWN"));
  // With chunks of 60: POST, PATCH 0-59 and a PUT of 40 that gets 404. The status GET finds no
  // upload, and the HEAD finds the blob, so the push ends without a new upload.
  auto pushed = Push(*New(60), data);
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  EXPECT_EQ(pushed.Report.Location, "");
  EXPECT_EQ(pushed.Report.NewUploads, 0);
  // Five requests: POST, PATCH, PUT, GET, HEAD.
  auto reqs = reg.Server().Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3].Method, "GET");
  EXPECT_EQ(reqs[4].Method, "HEAD");
  EXPECT_EQ(reqs[4].Path(), "/v2/team/app/blobs/" + DigestOfBytes(data).String());

  // The upload is gone and the blob is not there: a new upload from 0.
  ocifake::Registry fake;
  fake.Before = Nth(
      "PUT", 1, [&] { fake.ForgetUploads(); }, ErrorReply(404, "BLOB_UPLOAD_UNKNOWN"));
  auto c = NewClient(fake.URL(), download::TestHTTP(), {.ChunkSize = 60});
  platform::BytesAt src(data);
  // Here the HEAD finds nothing, so the recovery starts a second upload and sends the whole blob
  // from 0.
  auto again = (*c)->PushBlob(ctx, "a", src, 100, DigestOfBytes(data), {});
  ASSERT_FALSE(again.Err) << again.Err.Message();
  EXPECT_EQ(again.Report.NewUploads, 1);
  // The fake's second upload is "u2", so the report names the upload that finished.
  EXPECT_NE(again.Report.Location.find("/v2/a/blobs/uploads/u2"), std::string::npos) << again.Report.Location;
  auto stored = fake.BlobBytes(DigestOfBytes(data).String());
  EXPECT_TRUE(stored && *stored == data);
}

TEST_F(UploadTest, DigestRefusalStartsOverOnlyAfterAdoptedBytes) {
  std::string data = Data(100);
  auto c = New(40);
  auto up = c->StartUpload(ctx, "team/app");
  ASSERT_TRUE(up.ok()) << up.error().Message();
  // The upload now holds bytes that are not the start of the blob, which the push takes up as
  // adopted.
  reg.SetUploadBytes("u1", "not the blob's first bytes");
  // The push appends after the foreign bytes, the digest is refused, and because those bytes were
  // adopted a new upload starts from 0.
  auto pushed = Push(*c, data, {.Resume = up->Location()});
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  EXPECT_TRUE(pushed.Report.Resumed);
  EXPECT_EQ(pushed.Report.NewUploads, 1);
  EXPECT_EQ(pushed.Report.Recoveries, 0);
  EXPECT_NE(pushed.Report.Location.find("/u2"), std::string::npos);
  ExpectStored(data);

  // Filled from byte 0 by this call: the refusal ends the push.
  ocifake::Registry fake;
  // Every byte of this upload was sent by the push itself, so the DIGEST_INVALID is returned
  // instead of starting over.
  fake.Before = Nth("PUT", 1, nullptr, ErrorReply(400, "DIGEST_INVALID"));
  auto c2 = NewClient(fake.URL(), download::TestHTTP(), {.ChunkSize = 40});
  platform::BytesAt src(data);
  auto refused = (*c2)->PushBlob(ctx, "a", src, 100, DigestOfBytes(data), {});
  // The report keeps the location even on failure.
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(CodeOf(refused.Err), "DIGEST_INVALID");
  EXPECT_TRUE(refused.Err.Message().starts_with("finishing the upload: ")) << refused.Err.Message();
  EXPECT_EQ(refused.Report.NewUploads, 0);
  EXPECT_NE(refused.Report.Location, "") << "the upload can be taken up later";
}

TEST_F(UploadTest, TheNinthRecoveryInARowGivesUp) {
  std::string data = Data(100);
  // Every PATCH gets a 416 without a Range, so each recovery asks the status, finds 0 and sends
  // 0-29 again, until the ninth recovery in a row gives up.
  reg.Before = [](const Recorded& r) -> std::optional<Reply> {
    if (r.Method == "PATCH") return Reply::Of(416);
    return std::nullopt;
  };
  auto pushed = Push(*New(30), data);
  ASSERT_TRUE(pushed.Err);
  EXPECT_EQ(pushed.Err.Message(),
            "giving up after 8 recoveries: the registry refused the chunk (416): it is not the next one");
  EXPECT_TRUE(base::IsKind<OutOfOrderError>(pushed.Err));
  // Nine recoveries and nine PATCHes: the last recovery is counted before it gives up.
  EXPECT_EQ(pushed.Report.Recoveries, 9);
  int patches = 0;
  for (const auto& r : reg.Server().Requests()) patches += r.Method == "PATCH";
  EXPECT_EQ(patches, 9);

  // A registry that accepts every chunk without holding more never ends a
  // run of recoveries either.
  ocifake::Registry fake;
  // The first chunk moves the count from 0 to 10 and is accepted; every later one reports 10 after
  // a chunk at 10, which is no progress.
  fake.Before = [](const Recorded& r) -> std::optional<Reply> {
    if (r.Method == "PATCH") return Reply::Of(202).With("Range", "0-9");
    if (r.Method == "GET") return Reply::Of(204).With("Range", "0-9");
    return std::nullopt;
  };
  auto c = NewClient(fake.URL(), download::TestHTTP(), {.ChunkSize = 30});
  platform::BytesAt src(data);
  auto stuck = (*c)->PushBlob(ctx, "a", src, 100, DigestOfBytes(data), {});
  ASSERT_TRUE(stuck.Err);
  // The message wraps the last failure, the count that did not move.
  EXPECT_EQ(stuck.Err.Message(), "giving up after 8 recoveries: the registry reports 10 bytes after a chunk at 10");
  EXPECT_EQ(stuck.Report.Chunks, 1) << "only the first chunk moved the upload";
}

TEST_F(UploadTest, ARegistryThatTakesBackAcceptedChunksCannotKeepThePushGoing) {
  std::string data = Data(100);
  // Every chunk is accepted, but the one at 60 finds the upload shrunk back
  // to 30 bytes: each accepted chunk ends the run of recoveries.
  reg.Before = [&](const Recorded& r) -> std::optional<Reply> {
    // Each time a chunk at 60 arrives, the upload shrinks back to 30. The chunk at 30 is then
    // accepted again, which ends each run of recoveries.
    if (r.Method == "PATCH" && r.Header("Content-Range").starts_with("60-")) {
      reg.SetUploadBytes("u1", data.substr(0, 30));
    }
    return std::nullopt;
  };
  // Only the budget of sent bytes can end this loop.
  auto pushed = Push(*New(30), data);
  ASSERT_TRUE(pushed.Err);
  EXPECT_TRUE(pushed.Err.Message().starts_with("giving up: the registry keeps taking back bytes it had accepted"))
      << pushed.Err.Message();
  int64_t sent = 0;
  for (const auto& r : reg.Server().Requests()) {
    if (r.Method == "PATCH") sent += static_cast<int64_t>(r.Body.size());
  }
  // 4*100+4*30, the budget for a 100-byte blob in chunks of 30.
  EXPECT_LE(sent, 4 * 100 + 4 * 30);
}

TEST_F(UploadTest, MovingAndRelativeLocationsAndTheFinishQuery) {
  std::string data = Data(100);
  // The fake answers with relative Locations that carry an escaped state, which changes with each
  // answer.
  reg.RelativeLocations = true;
  auto pushed = Push(*New(30), data);
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  ExpectStored(data);  // every request went to the location of the answer before it
  auto reqs = reg.Server().Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The first PATCH goes to the POST's Location exactly as escaped.
  EXPECT_EQ(reqs[1].Target, "/v2/team/app/blobs/uploads/u1?state=s%2B1%3D");
  // The finish query adds the digest and keeps the registry's state as it was escaped, without
  // escaping it again.
  EXPECT_EQ(reqs[4].Target, "/v2/team/app/blobs/uploads/u1?digest=" +
                                base::url::QueryEscape(DigestOfBytes(data).String()) + "&state=s%2B4%3D");
  // The report gives the last location resolved to an absolute URL.
  EXPECT_EQ(pushed.Report.Location, reg.URL() + "/v2/team/app/blobs/uploads/u1?state=s%2B4%3D");

  // A Location on another origin is refused.
  ocifake::Registry fake;
  // The POST's Location points at another origin, so the push ends without sending anything there.
  fake.Server().On("/v2/a/blobs/uploads/", Reply::Of(202).With("Location", "http://127.0.0.2:1/v2/a/blobs/uploads/x"));
  auto c = NewClient(fake.URL(), download::TestHTTP(), {});
  platform::BytesAt src(data);
  auto other = (*c)->PushBlob(ctx, "a", src, 100, DigestOfBytes(data), {});
  ASSERT_TRUE(other.Err);
  EXPECT_TRUE(other.Err.Message().starts_with("starting the upload: the registry sent a Location on another origin"))
      << other.Err.Message();
  // Only the POST reached the fake.
  EXPECT_EQ(fake.Server().Requests().size(), 1u);
}

TEST_F(UploadTest, ResumingALocation) {
  std::string data = Data(100);
  auto c = New(40);
  // Forgotten by the registry: a new upload, not counted.
  auto up = c->StartUpload(ctx, "team/app");
  ASSERT_TRUE(up.ok());
  // The status of the taken-up location is then 404, so the push starts fresh and counts no new
  // upload.
  reg.ForgetUploads();
  auto pushed = Push(*c, data, {.Resume = up->Location()});
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  EXPECT_FALSE(pushed.Report.Resumed);
  EXPECT_EQ(pushed.Report.NewUploads, 0);
  ExpectStored(data);

  // Holding every byte: the final PUT with an empty body and no Content-Type.
  ocifake::Registry fake;
  auto c2 = NewClient(fake.URL(), download::TestHTTP(), {});
  auto up2 = (*c2)->StartUpload(ctx, "a");
  ASSERT_TRUE(up2.ok());
  // The upload holds all 100 bytes, so the push resumes at 100 with nothing left to send.
  fake.SetUploadBytes("u1", data);
  platform::BytesAt src(data);
  auto whole = (*c2)->PushBlob(ctx, "a", src, 100, DigestOfBytes(data), {.Resume = up2->Location()});
  ASSERT_FALSE(whole.Err) << whole.Err.Message();
  EXPECT_TRUE(whole.Report.Resumed);
  auto last = fake.Server().Requests().back();
  EXPECT_EQ(last.Method, "PUT");
  EXPECT_EQ(last.Body, "");
  // A PUT with nothing left has no body and no Content-Type.
  EXPECT_FALSE(last.HasHeader("Content-Type"));

  // Only uploads of the repository are taken up.
  auto foreign = c->PushBlob(ctx, "team/app", src, 100, DigestOfBytes(data), {.Resume = "/v2/other/blobs/uploads/u1"});
  ASSERT_TRUE(foreign.Err);
  // The location is refused by its path before any request is sent for it.
  EXPECT_EQ(foreign.Err.Message(),
            "the upload location \"/v2/other/blobs/uploads/u1\" is not an upload of \"team/app\"");
}

TEST_F(UploadTest, AnInterruptEndsThePushInsteadOfARecovery) {
  std::string data = Data(100);
  auto [cctx, cancel] = base::WithCancel(ctx);
  // The second PATCH cancels the context and then loses its connection, so the recovery sees a
  // canceled context first.
  reg.Before = Nth(
      "PATCH", 2, [cancel = cancel] { cancel(); }, Reply::Cut());
  platform::BytesAt src(data);
  auto pushed = New(30)->PushBlob(cctx, "team/app", src, 100, DigestOfBytes(data), {});
  ASSERT_TRUE(pushed.Err);
  EXPECT_TRUE(base::Is(pushed.Err, base::ErrCanceled)) << pushed.Err.Message();
  EXPECT_EQ(pushed.Report.Recoveries, 0);
  // POST and two PATCHes; no status GET follows.
  EXPECT_EQ(reg.Server().Requests().size(), 3u) << "nothing is sent after the interrupt";
}

// A source that holds fewer bytes than the push was told.
TEST_F(UploadTest, ASourceThatEndsEarlyIsNoRecovery) {
  std::string data = Data(100);
  // The source holds 50 bytes while the push is told 100. The first chunk of 30 goes up, and the
  // second runs out at 50.
  platform::BytesAt shortsrc(data.substr(0, 50));
  auto pushed = New(30)->PushBlob(ctx, "team/app", shortsrc, 100, DigestOfBytes(data), {});
  ASSERT_TRUE(pushed.Err);
  // The message names where the source ended and where the chunk should have ended.
  EXPECT_EQ(pushed.Err.Message(), "reading the blob: it ends at byte 50, before 60");
  EXPECT_EQ(pushed.Report.Recoveries, 0);
  EXPECT_EQ(pushed.Report.Chunks, 1);
}

TEST_F(UploadTest, RefusedBeforeAnyRequest) {
  std::string data = Data(10);
  platform::BytesAt src(data);
  auto c = New();
  platform::Digest d = DigestOfBytes(data);
  // A doubled slash is an invalid repository name.
  EXPECT_EQ(c->PushBlob(ctx, "a//b", src, 10, d, {}).Err.Message(), "invalid repository name \"a//b\"");
  EXPECT_NE(c->PushBlob(ctx, "a", src, 10, platform::Digest("sha256:x"), {}).Err.Message().find("invalid digest"),
            std::string::npos);
  EXPECT_EQ(c->PushBlob(ctx, "a", src, -1, d, {}).Err.Message(), "invalid blob size -1");
  EXPECT_TRUE(base::Is(c->PushBlob(ctx, "a", src, 0, DigestOfBytes(""), {}).Err, ErrEmptyBlob));
  EXPECT_TRUE(reg.Server().Requests().empty());
}

TEST(RegularFiles, OnlyRegularFilesAreOpenedAndAFifoDoesNotBlock) {
  testutil::TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), (dir.path() + "/link").c_str()), 0);
  // A FIFO, a symlink to it and a directory are all refused; opening the FIFO for reading would
  // otherwise block with no writer.
  for (const std::string& p : {fifo, dir.path() + "/link", dir.path()}) {
    auto f = platform::OpenRegularAt(p);
    ASSERT_FALSE(f.ok()) << p;
    EXPECT_EQ(f.error().Message(), "open " + p + ": not a regular file");
  }
  std::string file = dir.path() + "/blob";
  std::ofstream(file) << "0123456789";
  auto f = platform::OpenRegularAt(file);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ((*f)->Size(), 10);
  char buf[4];
  // 4 bytes from offset 6 of a 10-byte file are "6789".
  auto n = (*f)->ReadAt(buf, sizeof buf, 6);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "6789");
  // A read at the size returns ErrEOF rather than 0 bytes.
  EXPECT_TRUE(base::Is((*f)->ReadAt(buf, sizeof buf, 10).error(), base::ErrEOF));
  auto d = DigestOfReaderAt(base::Context::Background(), **f, 10);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, DigestOfBytes("0123456789"));
  // Hashing more bytes than the file holds fails and names the count it reached.
  EXPECT_EQ(DigestOfReaderAt(base::Context::Background(), **f, 11).error().Message(),
            "hashing the blob: read 10 of 11 bytes");
}

// A TCP relay on 127.0.0.1 in front of a server; once armed, it drops the
// connection that carries the next PATCH after passing on `keep` more bytes.
class CuttingRelay {
 public:
  // Binds to loopback with port 0, so the kernel picks a free port, which getsockname reads back.
  explicit CuttingRelay(int upstream_port) : upstream_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  // Shutting down the listener makes accept fail, so the accepting thread returns. fds_ is read
  // only after that thread is joined, and shutting the sockets down wakes pumps blocked in read
  // before they are joined and closed.
  ~CuttingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  // Clients connect here instead of to the registry.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // keep counts bytes from the start of the PATCH request line; the first PATCH after arming
  // disarms the relay.
  void Arm(int keep) { keep_ = keep; }
  bool Cut() const { return cut_; }

 private:
  // Each client connection gets its own upstream connection and two pump threads, one per
  // direction, that share a Link.
  void Accept() {
    for (;;) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      // A failed upstream connect drops that client connection, and the relay waits for the next.
      int u = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(u);
        continue;
      }
      // Only this thread appends to fds_ and pumps_ until the destructor joins it.
      fds_.push_back(c);
      fds_.push_back(u);
      auto link = std::make_shared<Link>();
      pumps_.emplace_back([this, c, u, link] { Pump(c, u, true, *link); });
      pumps_.emplace_back([this, c, u, link] { Pump(u, c, false, *link); });
    }
  }
  // One connection's state: its PATCH was cut, and the registry answered it.
  struct Link {
    std::atomic<bool> cut{false};
    std::atomic<bool> answered{false};
  };

  // requests is true for the client-to-registry direction, the only one that looks for a PATCH.
  void Pump(int from, int to, bool requests, Link& link) {
    char buf[16384];
    std::string tail;
    int left = -1;  // bytes still passed on before the cut; -1: no PATCH seen
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      std::size_t pass = static_cast<std::size_t>(n);
      // Scans only while armed and before a PATCH was found on this connection.
      if (requests && keep_ >= 0 && left < 0) {
        std::string seen = tail + std::string(buf, pass);
        if (auto at = seen.find("PATCH "); at != std::string::npos) {
          // exchange both reads keep and disarms, so only one PATCH in the relay's life is cut.
          left = keep_.exchange(-1);
          // Turns keep into a count from the start of this read: with "PATCH " at byte 40 and keep
          // 100, left becomes 140.
          std::size_t before = pass - (seen.size() - at);  // bytes of buf before "PATCH "
          if (left >= 0) left += static_cast<int>(std::min(before, pass));
        }
        // The last five bytes are kept, so a "PATCH " split across two reads is still found.
        tail = seen.substr(seen.size() > 5 ? seen.size() - 5 : 0);
      }
      // The cut falls within this read: exactly left bytes go on, and then the upstream side is
      // half-closed so the registry sees the body end.
      if (left >= 0 && pass >= static_cast<std::size_t>(left)) {
        (void)::write(to, buf, static_cast<std::size_t>(left));
        // The registry sees the body end early; the client sees the
        // connection drop only once the registry has answered (the other
        // pump), so the registry is done with the broken PATCH before the
        // client asks where the upload stands.
        cut_ = true;
        link.cut = true;
        ::shutdown(to, SHUT_WR);
        // Waits at most 500 times 10 ms for the registry's answer to reach the other pump.
        for (int i = 0; i < 500 && !link.answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      // The cut lies beyond this read, so the whole read goes on and counts toward it.
      if (left >= 0) left -= static_cast<int>(pass);
      // The registry's answer to the broken PATCH never reaches the client.
      if (!requests && link.cut) {
        // The first bytes from the registry after the cut are dropped; the break then shuts both
        // sockets, so the client sees the connection fail.
        link.answered = true;
        break;
      }
      // A short write ends the pump.
      if (::write(to, buf, pass) != static_cast<ssize_t>(pass)) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  // listener_ and port_ are set by the constructor before the accepting thread starts.
  int upstream_, listener_ = -1, port_ = 0;
  // Written by the test thread through Arm and read by the request pumps, hence atomic.
  std::atomic<int> keep_{-1};
  std::atomic<bool> cut_{false};
  std::thread accepter_;
  std::vector<std::thread> pumps_;
  // The destructor reads it only after joining the accepting thread.
  std::vector<int> fds_;  // touched by the accepting thread only, until it is joined
};

// docker-registry 2.8 on loopback: blobs pushed from files, read back.
TEST(RealRegistry, PushedBlobsReadBackWhole) {
  // The test is skipped when no registry binary is available.
  if (testutil::RegistryPeer::Binary().empty()) {
    TAV_PEER_MISSING() << "docker-registry is missing; run scripts/install-deps.sh --test";
  }
  testutil::RegistryPeer peer;
  ASSERT_EQ(peer.Start("tavrin", "s3cret-token"), "");
  base::Context ctx;
  // Chunks of 64 KiB keep the blobs small while still needing several PATCHes.
  auto c = NewClient(peer.URL(), download::TestHTTP(),
                     {.Credential = {"tavrin", secret::String("s3cret-token")}, .ChunkSize = 64 << 10});
  ASSERT_TRUE(c.ok());
  testutil::TempDir dir;
  auto readBack = [&](const std::string& data) {
    auto blob = (*c)->GetBlob(ctx, "team/app", DigestOfBytes(data));
    ASSERT_TRUE(blob.ok()) << blob.error().Message();
    // Reads one byte more than expected, so a stored blob that is too long changes the digest and
    // fails.
    auto got = base::ReadPrefix(*blob->Body, data.size() + 1);
    blob->Body->Close();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(DigestOfBytes(*got), DigestOfBytes(data));
  };
  auto fromFile = [&](const std::string& name, const std::string& data, PushOptions o) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    auto f = platform::OpenRegularAt(path);
    EXPECT_TRUE(f.ok());
    auto d = DigestOfReaderAt(ctx, **f, (*f)->Size());
    EXPECT_TRUE(d.ok());
    return (*c)->PushBlob(ctx, "team/app", **f, (*f)->Size(), *d, o);
  };

  std::string small = "a small blob";
  // A blob shorter than one chunk goes up in the PUT alone.
  auto p1 = fromFile("small", small, {});
  ASSERT_FALSE(p1.Err) << p1.Err.Message();
  EXPECT_EQ(p1.Report.Chunks, 0);
  readBack(small);

  // 200 KiB plus 3 bytes: three chunks of 64 KiB, then a PUT of 8 KiB plus 3.
  std::string big = Data((200 << 10) + 3);
  auto p2 = fromFile("big", big, {});
  ASSERT_FALSE(p2.Err) << p2.Err.Message();
  EXPECT_EQ(p2.Report.Chunks, 3);
  readBack(big);

  // An empty blob is refused before anything is sent.
  auto p0 = fromFile("empty", "", {});
  EXPECT_TRUE(base::Is(p0.Err, ErrEmptyBlob));

  // An upload that holds nothing answers "Range: 0-0": taken up at byte 0,
  // the blob goes up whole with no restart.
  std::string third = Data(100 << 10);
  // A new upload holding nothing is taken up; the registry's "0-0" leaves offset 0 and marks it
  // adopted.
  auto up = (*c)->StartUpload(ctx, "team/app");
  ASSERT_TRUE(up.ok()) << up.error().Message();
  auto p3 = fromFile("third", third, {.Resume = up->Location()});
  ASSERT_FALSE(p3.Err) << p3.Err.Message();
  EXPECT_TRUE(p3.Report.Resumed);
  EXPECT_EQ(p3.Report.NewUploads, 0);
  // One PATCH of 64 KiB and a PUT of the last 36 KiB; the digest is accepted, so no new upload
  // starts.
  EXPECT_EQ(p3.Report.Chunks, 1);
  readBack(third);

  // One that holds a single byte answers the same; the push that could not
  // tell starts over once the registry refuses the digest.
  std::string fourth = Data(10 << 10);
  auto up4 = (*c)->StartUpload(ctx, "team/app");
  ASSERT_TRUE(up4.ok());
  platform::BytesAt one(fourth.substr(0, 1));
  // The upload now holds one byte, which the push did not see accepted.
  auto held = up4->PatchChunk(ctx, one, 0, 1);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_EQ(*held, 1);
  // The push starts at 0 as for an empty upload, so its bytes follow the stray byte and the digest
  // is refused, which starts a new upload.
  auto p4 = fromFile("fourth", fourth, {.Resume = up4->Location()});
  ASSERT_FALSE(p4.Err) << p4.Err.Message();
  EXPECT_TRUE(p4.Report.Resumed);
  EXPECT_EQ(p4.Report.NewUploads, 1);
  readBack(fourth);

  // A PATCH cut short on its way (in its headers, in its body): the push
  // goes on where the registry stopped, or in a new upload when the
  // registry no longer knows the old place, and the stored blob is whole.
  for (int keep : {100, 20000}) {
    // Each case gets a fresh relay and client in front of the same registry.
    CuttingRelay relay(peer.Port());
    auto rc = NewClient(relay.URL(), download::TestHTTP(),
                        {.Credential = {"tavrin", secret::String("s3cret-token")}, .ChunkSize = 64 << 10});
    ASSERT_TRUE(rc.ok());
    // The size grows with keep, so the cut of 20000 bytes still falls within the first chunk's
    // body.
    std::string cutblob = Data((150 << 10) + keep);
    platform::BytesAt src(cutblob);
    // keep 100 ends within the PATCH's headers, and keep 20000 within its body.
    relay.Arm(keep);
    auto pc = (*rc)->PushBlob(ctx, "team/app", src, static_cast<int64_t>(cutblob.size()), DigestOfBytes(cutblob), {});
    ASSERT_FALSE(pc.Err) << keep << ": " << pc.Err.Message();
    EXPECT_TRUE(relay.Cut()) << keep;
    // A lost connection must lead to at least one recovery.
    EXPECT_GE(pc.Report.Recoveries, 1) << keep;
    if (keep == 100) {
      // Cut inside the headers: the upload still holds nothing ("0-0") and
      // goes on from byte 0 without a restart.
      EXPECT_EQ(pc.Report.NewUploads, 0);
    }
    readBack(cutblob);
  }
}

}  // namespace
}  // namespace tav::ociutil
