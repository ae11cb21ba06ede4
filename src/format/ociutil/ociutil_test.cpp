#include "format/ociutil/ociutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "ocifake/registry.h"
#include "platform/hash.h"
#include "platform/readat.h"

namespace tav::ociutil {
namespace {

using httptest::Reply;

constexpr const char* kImage = "application/vnd.oci.image.manifest.v1+json";

std::string Hex64(char c) { return std::string(64, c); }

TEST(Digests, ParseTable) {
  struct Case {
    std::string text, err;
  };
  const std::vector<Case> cases = {
      {"sha256:" + Hex64('a'), ""},
      {"sha512:" + std::string(128, '0'), ""},
      {"sha256" + Hex64('a'), "want <algorithm>:<hex>"},
      {"sha384:" + std::string(96, 'a'), "unsupported algorithm \"sha384\""},
      {"SHA256:" + Hex64('a'), "unsupported algorithm \"SHA256\""},
      {"sha256:" + Hex64('A'), "want 64 lower case hex characters"},
      {"sha256:" + Hex64('a').substr(1), "want 64 lower case hex characters"},
      {"sha512:" + Hex64('a'), "want 128 lower case hex characters"},
      {"sha256:" + Hex64('a').substr(1) + "g", "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto d = ParseDigest(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
      EXPECT_EQ(d->String(), c.text);
    } else {
      ASSERT_FALSE(d.ok()) << c.text;
      EXPECT_NE(d.error().Message().find(c.err), std::string::npos) << d.error().Message();
    }
  }
}

// The one set of algorithms a registry digest may name: what ParseDigest
// takes, with hex of the algorithm's length, is exactly what
// IsDigestAlgorithm says.
TEST(Digests, TheAlgorithmsARegistryNamesBy) {
  for (const std::string alg : {"sha256", "sha512", "sha384", "sha1", "md5", "SHA256", "Sha512", "sha256 ", ""}) {
    const std::size_t size = platform::HashSize(base::ToLower(base::TrimSpace(alg)));
    const std::string text = alg + ":" + std::string(2 * (size ? size : 32), 'a');
    EXPECT_EQ(ParseDigest(text).ok(), IsDigestAlgorithm(alg)) << text;
  }
}

TEST(Digests, ReferenceAndNameTable) {
  for (const std::string& good :
       std::vector<std::string>{"latest", "_x", "v1.0-rc_1", std::string(128, 't'), "sha256:" + Hex64('0')}) {
    EXPECT_FALSE(CheckReference(good)) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "-x", ".x", "a/b", "a:b", std::string(129, 't'), "sha256:" + Hex64('A')}) {
    base::Error err = CheckReference(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Message().find("want a tag"), std::string::npos);
  }
  for (const char* good : {"a", "team/app", "Team/App", "a/b.c/d_e-f", "web/team/app"}) {
    EXPECT_FALSE(CheckName(good)) << good;
  }
  for (const char* bad : {"", "a//b", "/a", "a/", "-a", "a/.b", "a/_b", "a/..", "a b", "a:b"}) {
    base::Error err = CheckName(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), base::Sprintf("invalid repository name %q", std::string(bad)));
  }
}

// A body is checked in its digest's algorithm when that is SHA-512, and in
// SHA-256 whatever else the digest holds.
TEST(Digests, AlgorithmOfTheDescriptor) {
  const std::string sha256 = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string like, want;
  };
  const std::vector<Case> cases = {
      {"sha512:" + std::string(128, '0'), ocifake::Registry::Sha512("abc")},
      {"sha256:" + Hex64('0'), sha256},
      {"sha256:", sha256},
      {"sha384:" + std::string(96, '0'), sha256},
      {"SHA512:" + std::string(128, '0'), sha256},
      {"", sha256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestAs(platform::Digest(c.like), "abc").String(), c.want) << c.like;
    EXPECT_EQ(HashAlgorithmOf(platform::Digest(c.like)), c.want.substr(0, 6)) << c.like;
  }
  EXPECT_EQ(ocifake::Registry::Sha256("abc"), sha256);
  EXPECT_EQ(DigestOfBytes("abc").String(), sha256);
}

// A source of zeros of any size that counts what it hands out and, from
// its first read on, runs then (an interrupt arriving while it is read).
class CountingZeros : public platform::ReaderAt {
 public:
  CountingZeros(int64_t size, std::function<void()> then) : size_(size), then_(std::move(then)) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override {
    if (off >= size_) return base::ErrEOF;
    n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off));
    std::memset(buf, 0, n);
    read_ += static_cast<int64_t>(n);
    if (then_) then_();
    return n;
  }
  int64_t Read() const { return read_; }

 private:
  int64_t size_;
  std::function<void()> then_;
  mutable int64_t read_ = 0;
};

// Hashing a blob ends on the caller's context: cancelled before, nothing is
// read; cancelled while it reads, it stops at the next read. Either way the
// answer is the context's error, not a digest.
TEST(Digests, HashingABlobEndsWithTheContext) {
  constexpr int64_t kSize = int64_t{1} << 30;
  for (bool before : {true, false}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (before) cancel();
    CountingZeros blob(kSize, [&cancel] { cancel(); });
    auto d = DigestOfReaderAt(ctx, blob, kSize);
    ASSERT_FALSE(d.ok()) << before;
    EXPECT_TRUE(base::Is(d.error(), base::ErrCanceled)) << d.error().Message();
    EXPECT_EQ(d.error().Message(), "hashing the blob: context canceled");
    // One read of the loop at most, against a gibibyte to hash.
    EXPECT_LE(blob.Read(), before ? 0 : int64_t{1} << 20) << before;
  }
}

// A body that notes whether it was closed.
class NotedBody : public httpx::ResponseBody {
 public:
  explicit NotedBody(bool& closed) : closed_(closed) {}
  base::Result<std::size_t> Read(char*, std::size_t) override { return base::ErrEOF; }
  void Close() override { closed_ = true; }

 private:
  bool& closed_;
};

// The fetcher gets a blob's body with the manifest's size as its length; a
// length the registry announced otherwise closes the body and is refused
// with both numbers.
TEST(BlobAnswerTest, TheManifestsSizeOrARefusal) {
  struct Case {
    int64_t announced;
    bool ok;
  };
  const Case cases[] = {{-1, true}, {10, true}, {11, false}, {9, false}, {0, false}};
  for (const Case& c : cases) {
    bool closed = false;
    auto got = BlobAnswer(Blob{std::make_unique<NotedBody>(closed), c.announced}, 10);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.announced << ": " << got.error().Message();
      EXPECT_EQ(got->StatusCode, 200);
      EXPECT_EQ(got->ContentLength, 10);
      EXPECT_NE(got->Body, nullptr);
      EXPECT_FALSE(closed) << c.announced;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.announced;
    EXPECT_TRUE(closed) << c.announced;
    auto wrong = base::As<BlobSizeError>(got.error());
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(wrong->Announced, c.announced);
    EXPECT_EQ(wrong->Size, 10);
    EXPECT_EQ(got.error().Message(),
              base::Sprintf("the registry announces %d bytes but the manifest says 10", c.announced));
  }
}

TEST(NewClientTest, URLTable) {
  struct Case {
    std::string url, err;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5000", ""},
      {"https://r.example/", ""},
      {"https://u:p@r.example", ""},
      {"https://r.example/v2", "must not have a path"},
      {"r.example", "needs a scheme and a host"},
      {"ftp://r.example", "needs a scheme and a host"},
      {"", "needs a scheme and a host"},
  };
  for (const auto& c : cases) {
    auto got = NewClient(c.url, download::TestHTTP(), {});
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.url;
      EXPECT_FALSE((*got)->Base().user) << c.url;
      EXPECT_EQ((*got)->Base().path, "");
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_EQ(NewClient("http://r", nullptr, {}).error().Message(), "ociutil: no HTTP client");
}

TEST(NewClientTest, RegistersEveryFormOfTheCredential) {
  std::vector<std::string> seen;
  auto c = NewClient(
      "http://r", download::TestHTTP(),
      {.Credential = {"tavrin", secret::String("pw")}, .Register = [&](const std::string& s) { seen.push_back(s); }});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"pw", "dGF2cmluOnB3", "Basic dGF2cmluOnB3", "Bearer pw"}));
}

TEST(OpenRepositoryTest, TheRegistryOfTheHostAndThePathBehindIt) {
  struct Case {
    std::string url, base, path, name, err;
  };
  const std::vector<Case> cases = {
      {"http://r:5000/acme/charts/", "http://r:5000", "acme/charts", "acme/charts/web", ""},
      {"https://user@r//web", "https://r", "web", "web/web", ""},
      {"https://r", "https://r", "", "web", ""},
      {"r.example/acme", "", "", "", "the repository URL \"r.example/acme\" is not valid"},
      {"ftp://r/acme", "", "", "", "the registry URL needs a scheme and a host"},
  };
  for (const auto& c : cases) {
    auto r = OpenRepository(c.url, download::TestHTTP(), {});
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Message();
    EXPECT_EQ(r->Client->Base().String(), c.base) << c.url;
    EXPECT_EQ(r->Path, c.path) << c.url;
    EXPECT_EQ(r->Name("web"), c.name) << c.url;
  }
}

TEST(Links, NextLinkTable) {
  struct Case {
    std::vector<std::string> values;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{R"(</v2/a/tags/list?last=b&n=2>; rel="next")"}, "/v2/a/tags/list?last=b&n=2"},
      {{R"(<x>;rel = "next")"}, "x"},
      {{R"(<p>; rel="prev", <n>; rel="next")"}, "n"},
      {{R"(<p>; rel="prev")", R"(<n>; rel="next")"}, "n"},
      {{"<x>; rel=next"}, ""},
      {{R"(x; rel="next")"}, ""},
      {{R"(<x>)"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NextLink(c.values), c.want) << (c.values.empty() ? "" : c.values[0]);
}

TEST(Links, ResolveLocationTable) {
  auto req = *base::url::Parse("http://127.0.0.1:5000/v2/a/blobs/uploads/");
  struct Case {
    std::string loc, want, err;
  };
  const std::vector<Case> cases = {
      {"/v2/a/blobs/uploads/u1?_state=s", "http://127.0.0.1:5000/v2/a/blobs/uploads/u1?_state=s", ""},
      {"u2", "http://127.0.0.1:5000/v2/a/blobs/uploads/u2", ""},
      {"http://user:pw@127.0.0.1:5000/x#frag", "http://127.0.0.1:5000/x", ""},
      {"HTTP://127.0.0.1:5000/y", "http://127.0.0.1:5000/y", ""},
      {"", "", "the registry sent no Location"},
      {"http://127.0.0.1:5001/x", "", "another origin (http://127.0.0.1:5001, expected http://127.0.0.1:5000)"},
      {"https://127.0.0.1:5000/x", "", "another origin"},
      {"//evil.example/x", "", "another origin"},
      {"http://[::1", "", "the registry sent an invalid Location"},
  };
  for (const auto& c : cases) {
    auto got = ResolveLocation(req, c.loc);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.loc << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.loc;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
    }
  }
}

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> New(std::string password = "s3cret-token") {
    Options o{.Credential = {"tavrin", secret::String(password)}, .Now = [this] { return now; }};
    auto c = NewClient(reg.URL(), download::TestHTTP(), o);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // The requests to a path, in order.
  std::vector<httptest::Recorded> To(const std::string& path) {
    std::vector<httptest::Recorded> out;
    for (auto& r : reg.Server().Requests()) {
      if (r.Path() == path) out.push_back(r);
    }
    return out;
  }

  base::Context ctx;
  base::Time now = base::Time::Unix(1'700'000'000);
  ocifake::Registry reg;
};

TEST_F(ClientTest, BearerIsLearnedPerRepository) {
  reg.Mode = ocifake::Auth::kBearer;
  reg.PutManifest("team/app", "1.0", kImage, "{}");
  reg.PutManifest("team/other", "1.0", kImage, "{}");
  auto c = New();
  ASSERT_TRUE(c->GetManifest(ctx, "team/app", "1.0", {kImage}).ok());
  ASSERT_TRUE(c->GetManifest(ctx, "team/app", "1.0", {kImage}).ok());
  ASSERT_TRUE(c->GetManifest(ctx, "team/other", "1.0", {}).ok());

  auto app = To("/v2/team/app/manifests/1.0");
  ASSERT_EQ(app.size(), 3u);
  EXPECT_FALSE(app[0].HasHeader("Authorization"));
  EXPECT_EQ(app[1].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(app[2].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(app[0].Header("Accept"), kImage);
  auto other = To("/v2/team/other/manifests/1.0");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_FALSE(other[0].HasHeader("Authorization"));
  EXPECT_EQ(other[1].Header("Authorization"), "Bearer tok-2");

  auto tokens = To("/token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].Target, "/token?scope=repository%3Ateam%2Fapp%3Apull&service=fake-registry");
  EXPECT_EQ(tokens[0].Header("Authorization"), "Basic dGF2cmluOnMzY3JldC10b2tlbg==");
  EXPECT_EQ(tokens[0].Header("Accept"), "application/json");
}

TEST_F(ClientTest, ARefusedTokenIsExchangedAgain) {
  reg.Mode = ocifake::Auth::kBearer;
  reg.PutManifest("a", "t", kImage, "{}");
  auto c = New();
  ASSERT_TRUE(c->GetManifest(ctx, "a", "t", {}).ok());
  reg.RevokeTokens();
  ASSERT_TRUE(c->GetManifest(ctx, "a", "t", {}).ok());
  auto reqs = To("/v2/a/manifests/t");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[3].Header("Authorization"), "Bearer tok-2");
  // Refused again after the exchange: the 401 reaches the caller.
  reg.Server().On("/v2/a/manifests/t",
                  Reply::Of(401).With("WWW-Authenticate", ocifake::BearerChallenge(reg.URL() + "/token", "s", "")));
  auto refused = c->GetManifest(ctx, "a", "t", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(StatusOf(refused.error()), 401);
  EXPECT_EQ(reg.TokensIssued(), 3);
}

TEST_F(ClientTest, BearerWinsOverBasicInOneOrTwoValues) {
  for (bool two : {false, true}) {
    ocifake::Registry fake;
    std::string bearer = ocifake::BearerChallenge(fake.URL() + "/token", "s", "");
    Reply challenge = Reply::Of(401);
    if (two) {
      challenge.With("WWW-Authenticate", "Basic realm=\"b\"").With("WWW-Authenticate", bearer);
    } else {
      challenge.With("WWW-Authenticate", "Basic realm=\"b\", " + bearer);
    }
    fake.Server().On("/v2/", {challenge, Reply::Of(200, "{}")});
    auto c = NewClient(fake.URL(), download::TestHTTP(), {.Credential = {"tavrin", secret::String("s3cret-token")}});
    ASSERT_FALSE((*c)->Ping(ctx));
    auto reqs = fake.Server().Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Path(), "/token") << two;
  }
}

TEST_F(ClientTest, TokenLifeAndRenewalMargin) {
  struct Case {
    long expires_in;  // -1: absent
    int renew_after;  // seconds
  };
  for (const Case& c : std::vector<Case>{{300, 270}, {61, 31}, {60, 45}, {20, 15}, {-1, 45}, {0, 45}}) {
    ocifake::Registry fake;
    fake.Mode = ocifake::Auth::kBearer;
    fake.ExpiresIn = c.expires_in;
    fake.PutManifest("a", "t", kImage, "{}");
    base::Time t0 = base::Time::Unix(1'700'000'000);
    base::Time clock = t0;
    auto cl = NewClient(fake.URL(), download::TestHTTP(),
                        {.Credential = {"tavrin", secret::String("s3cret-token")}, .Now = [&] { return clock; }});
    ASSERT_TRUE((*cl)->GetManifest(ctx, "a", "t", {}).ok());
    ASSERT_EQ(fake.TokensIssued(), 1);
    clock = t0.Add(std::chrono::seconds(c.renew_after - 1));
    ASSERT_TRUE((*cl)->GetManifest(ctx, "a", "t", {}).ok());
    EXPECT_EQ(fake.TokensIssued(), 1) << c.expires_in;
    clock = t0.Add(std::chrono::seconds(c.renew_after));
    ASSERT_TRUE((*cl)->GetManifest(ctx, "a", "t", {}).ok());
    EXPECT_EQ(fake.TokensIssued(), 2) << c.expires_in;
  }
}

TEST_F(ClientTest, AccessTokenIsUsedWhenTokenIsMissing) {
  reg.Mode = ocifake::Auth::kBearer;
  reg.AccessTokenOnly = true;
  reg.PutManifest("a", "t", kImage, "{}");
  ASSERT_TRUE(New()->GetManifest(ctx, "a", "t", {}).ok());
  EXPECT_EQ(To("/v2/a/manifests/t").back().Header("Authorization"), "Bearer tok-1");
}

TEST_F(ClientTest, TokenAnswersWithoutTokenOrTooLarge) {
  reg.Mode = ocifake::Auth::kBearer;
  reg.Server().On("/token",
                  {Reply::Of(200, "{\"expires_in\":5}"),
                   Reply::Of(200, "{\"token\":\"" + std::string(1 << 20, 'x') + "\"}"), Reply::Of(200, "not json")});
  auto c = New();
  EXPECT_EQ(c->Ping(ctx).Message(), "the registry token endpoint returned no token");
  EXPECT_NE(c->Ping(ctx).Message().find("reading the registry token: "), std::string::npos);
  EXPECT_NE(c->Ping(ctx).Message().find("reading the registry token: "), std::string::npos);
}

TEST_F(ClientTest, RealmRules) {
  httptest::Server elsewhere;
  std::string other = elsewhere.URL().substr(7);  // 127.0.0.1:<another port>
  struct Case {
    std::function<std::string(const std::string& own)> realm;
    std::string err;     // "" for success; "%s" stands for the registry's host
    std::string target;  // of the token request
  };
  const std::vector<Case> cases = {
      {[&](const std::string&) { return "http://" + other + "/token"; },
       "the registry names a token endpoint on another origin (http://" + other + ", expected http://%s)", ""},
      {[](const std::string&) { return std::string(); }, "", ""},
      {[](const std::string&) { return std::string("http://[::1"); }, "no usable token endpoint", ""},
      {[](const std::string& own) { return "http://u:p@" + own + "/token?service=old&x=1#f"; }, "",
       "/token?scope=repository%3Aa%3Apull&service=fake-registry&x=1"},
  };
  for (const auto& c : cases) {
    ocifake::Registry fake;
    fake.Mode = ocifake::Auth::kBearer;
    std::string own = fake.URL().substr(7);
    fake.Realm = c.realm(own);
    if (fake.Realm.empty()) fake.Realm = " ";  // an empty realm= parameter
    fake.PutManifest("a", "t", kImage, "{}");
    auto cl = NewClient(fake.URL(), download::TestHTTP(), {.Credential = {"tavrin", secret::String("s3cret-token")}});
    auto got = (*cl)->GetManifest(ctx, "a", "t", {});
    if (!c.target.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(fake.Server().Requests().at(1).Target, c.target);
      EXPECT_EQ(fake.Server().Requests().at(1).Header("Authorization"), "Basic dGF2cmluOnMzY3JldC10b2tlbg==");
      continue;
    }
    ASSERT_FALSE(got.ok());
    std::string want = c.err.empty() ? "the registry challenge has no usable token endpoint" : c.err;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, own);
    EXPECT_NE(got.error().Message().find(want), std::string::npos) << got.error().Message();
    EXPECT_EQ(errs::ExitCode(got.error()), 4) << got.error().Message();
    EXPECT_EQ(fake.Server().Requests().size(), 1u) << "the 401 is not followed by any request";
  }
  EXPECT_TRUE(elsewhere.Requests().empty()) << "no credential went to another origin";
}

TEST_F(ClientTest, BasicOnlyChallengeAndRefusals) {
  reg.Mode = ocifake::Auth::kBasic;
  reg.PutManifest("a", "t", kImage, "{}");
  ASSERT_TRUE(New()->GetManifest(ctx, "a", "t", {}).ok());
  auto reqs = To("/v2/a/manifests/t");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Basic dGF2cmluOnMzY3JldC10b2tlbg==");

  // A wrong password: the Basic challenge to a Basic request is not answered again.
  auto wrong = New("wrong-password")->GetManifest(ctx, "a", "t", {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(StatusOf(wrong.error()), 401);
  EXPECT_EQ(CodeOf(wrong.error()), "UNAUTHORIZED");
  EXPECT_EQ(errs::ExitCode(wrong.error()), 4);
  // No password: the challenge is never answered.
  size_t before = reg.Server().Requests().size();
  auto none = New("")->GetManifest(ctx, "a", "t", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(StatusOf(none.error()), 401);
  EXPECT_EQ(reg.Server().Requests().size(), before + 1);
}

TEST_F(ClientTest, ManifestCapAndAnnouncedDigest) {
  std::string exact(kMaxManifestBytes, 'm');
  reg.Server().On("/v2/a/manifests/exact", Reply::Of(200, exact).With("Content-Type", "Application/JSON; charset=x"));
  reg.Server().On("/v2/a/manifests/over", Reply::Of(200, exact + "m"));
  reg.Server().On("/v2/a/manifests/bad", Reply::Of(200, "{}").With("Docker-Content-Digest", "sha256:abc"));
  auto c = New();
  auto got = c->GetManifest(ctx, "a", "exact", {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Body.size(), exact.size());
  EXPECT_EQ(got->MediaType, "application/json");
  EXPECT_TRUE(got->Digest.empty());
  auto over = c->GetManifest(ctx, "a", "over", {});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "the manifest of a:over is larger than 4194304 bytes");
  auto bad = c->GetManifest(ctx, "a", "bad", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("reading the manifest: the registry sent a bad Docker-Content-Digest: "),
            std::string::npos);
  size_t before = reg.Server().Requests().size();
  EXPECT_FALSE(c->GetManifest(ctx, "a", "bad:ref", {}).ok());
  EXPECT_FALSE(c->GetManifest(ctx, "a//b", "t", {}).ok());
  EXPECT_EQ(reg.Server().Requests().size(), before) << "bad names are refused before sending";
}

TEST_F(ClientTest, BlobExistsAndGet) {
  std::string d = reg.PutBlob("layer-bytes");
  std::string missing = "sha256:" + Hex64('0');
  std::string forbidden = "sha256:" + Hex64('f');
  reg.Server().On("/v2/a/blobs/" + forbidden, Reply::Of(403, R"({"errors":[{"code":"DENIED\u0007"}]})"));
  auto c = New();
  auto yes = c->BlobExists(ctx, "a", platform::Digest(d));
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(yes->Exists);
  EXPECT_EQ(yes->Size, 11);
  auto no = c->BlobExists(ctx, "a", platform::Digest(missing));
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(no->Exists);
  auto denied = c->BlobExists(ctx, "a", platform::Digest(forbidden));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(StatusOf(denied.error()), 403);
  auto denied_get = c->GetBlob(ctx, "a", platform::Digest(forbidden));  // a HEAD answer has no body to read a code from
  ASSERT_FALSE(denied_get.ok());
  EXPECT_EQ(CodeOf(denied_get.error()), "DENIED ");
  EXPECT_FALSE(c->BlobExists(ctx, "a", platform::Digest("sha256:xyz")).ok());

  auto blob = c->GetBlob(ctx, "a", platform::Digest(d));
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->Size, 11);
  auto all = base::ReadPrefix(*blob->Body, 100);
  blob->Body->Close();
  EXPECT_EQ(*all, "layer-bytes");
  auto gone = c->GetBlob(ctx, "a", platform::Digest(missing));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(StatusOf(gone.error()), 404);
  EXPECT_EQ(CodeOf(gone.error()), "BLOB_UNKNOWN");
}

TEST_F(ClientTest, BlobRedirectedToAnotherOriginCarriesNoAuthorization) {
  reg.Mode = ocifake::Auth::kBearer;
  reg.PutManifest("a", "t", kImage, "{}");
  httptest::Server storage;
  storage.On("/store/blob", Reply::Of(200, "stored-bytes"));
  std::string d = ocifake::Registry::Sha256("stored-bytes");
  reg.Server().On("/v2/a/blobs/" + d, Reply::Redirect(307, storage.URL() + "/store/blob?sig=1"));
  auto c = New();
  ASSERT_TRUE(c->GetManifest(ctx, "a", "t", {}).ok());  // learns the token of "a"
  auto blob = c->GetBlob(ctx, "a", platform::Digest(d));
  ASSERT_TRUE(blob.ok()) << blob.error().Message();
  EXPECT_EQ(*base::ReadPrefix(*blob->Body, 100), "stored-bytes");
  blob->Body->Close();
  EXPECT_EQ(To("/v2/a/blobs/" + d).at(0).Header("Authorization"), "Bearer tok-1");
  auto got = storage.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
  EXPECT_EQ(got[0].Target, "/store/blob?sig=1");
}

TEST_F(ClientTest, PutManifest) {
  auto c = New();
  size_t before = reg.Server().Requests().size();
  EXPECT_EQ(c->PutManifest(ctx, "a", "t", "", "{}").error().Message(), "invalid manifest: media type \"\", 2 bytes");
  EXPECT_EQ(c->PutManifest(ctx, "a", "t", kImage, "").error().Message(),
            "invalid manifest: media type \"" + std::string(kImage) + "\", 0 bytes");
  EXPECT_EQ(reg.Server().Requests().size(), before);
  std::string want = ocifake::Registry::Sha256("{}");
  reg.Server().On("/v2/a/manifests/t", {Reply::Of(201).With("Docker-Content-Digest", ocifake::Registry::Sha512("{}")),
                                        Reply::Of(201).With("Docker-Content-Digest", want),
                                        Reply::Of(201).With("Docker-Content-Digest", "sha256:" + Hex64('1'))});
  auto named512 = c->PutManifest(ctx, "a", "t", kImage, "{}");
  ASSERT_TRUE(named512.ok()) << "a sha512 name is checked in sha512: " << named512.error().Message();
  EXPECT_EQ(named512->String(), want);
  auto ok = c->PutManifest(ctx, "a", "t", kImage, "{}");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->String(), want);
  auto sent = To("/v2/a/manifests/t").back();
  EXPECT_EQ(sent.Method, "PUT");
  EXPECT_EQ(sent.Body, "{}");
  EXPECT_EQ(sent.Header("Content-Type"), kImage);
  auto differs = c->PutManifest(ctx, "a", "t", kImage, "{}");
  ASSERT_FALSE(differs.ok());
  EXPECT_EQ(differs.error().Message(),
            "storing the manifest t: the registry stored sha256:" + Hex64('1') + ", expected " + want);
}

TEST_F(ClientTest, TagPaging) {
  auto c = New();
  reg.Server().On("/v2/a/tags/list",
                  {Reply::Of(200, R"({"tags":["1","2"]})").With("Link", R"(</v2/a/tags/list?last=2>; rel="next")"),
                   Reply::Of(200, R"({"tags":["2","3"]})").With("Link", "</v2/a/tags/list?last=3>; rel=next")});
  auto tags = base::Collect(c->ListTags(ctx, "a"));
  ASSERT_TRUE(tags.ok()) << tags.error().Message();
  EXPECT_EQ(*tags, (std::vector<std::string>{"1", "2", "2", "3"}));
  auto reqs = To("/v2/a/tags/list");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/v2/a/tags/list");
  EXPECT_EQ(reqs[1].Target, "/v2/a/tags/list?last=2");

  // A consumer that has seen enough stops the listing: no further page.
  int seen = 0;
  c->ListTags(ctx, "a")([&](std::string&&, const base::Error& err) {
    EXPECT_FALSE(err);
    return ++seen < 2;
  });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(To("/v2/a/tags/list").size(), 3u);

  reg.Server().On("/v2/b/tags/list",
                  Reply::Of(200, R"({"tags":[]})").With("Link", "<http://127.0.0.2:1/x>; rel=\"next\""));
  auto other = base::Collect(c->ListTags(ctx, "b"));
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().Message().find("listing the tags: the registry sent a Location on another origin"),
            std::string::npos);
  reg.Server().On("/v2/c/tags/list", Reply::Of(200, R"({"tags":[]})").With("Link", "</v2/c/tags/list>; rel=\"next\""));
  EXPECT_EQ(base::Collect(c->ListTags(ctx, "c")).error().Message(),
            "listing the tags: the registry's next page is the same page");
}

// A page is read by the lenient record rules, in one pass.
TEST_F(ClientTest, TagPagesAreReadLeniently) {
  struct Case {
    std::string page;
    std::vector<std::string> tags;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"Tags":["a",1,null,{"x":"y"},"b"],"name":"x"})", {"a", "b"}, ""},
      {R"({"tags":["a"],"tags":null})", {"a"}, ""},
      {R"({"tags":["a"],"TAGS":["b"]})", {"b"}, ""},
      {R"({"tags":"a","other":[1,2]})", {}, ""},
      {"null", {}, ""},
      {R"(["a"])", {}, "listing the tags: json: cannot unmarshal array into a tag list"},
      {R"({"tags":["a")", {}, "listing the tags: "},
  };
  auto c = New();
  for (const auto& tc : cases) {
    reg.Server().On("/v2/a/tags/list", Reply::Of(200, tc.page));
    auto got = base::Collect(c->ListTags(ctx, "a"));
    if (tc.err.empty()) {
      ASSERT_TRUE(got.ok()) << tc.page << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.tags) << tc.page;
    } else {
      ASSERT_FALSE(got.ok()) << tc.page;
      EXPECT_EQ(got.error().Message().find(tc.err), 0u) << got.error().Message();
    }
  }
}

TEST_F(ClientTest, TagListingStopsAtItsPageLimit) {
  std::vector<Reply> pages;
  for (int i = 0; i <= kMaxTagPages; ++i) {
    pages.push_back(Reply::Of(200, R"({"tags":["t"]})")
                        .With("Link", "</v2/a/tags/list?last=" + std::to_string(i) + ">; rel=\"next\""));
  }
  reg.Server().On("/v2/a/tags/list", pages);
  auto tags = base::Collect(New()->ListTags(ctx, "a"));
  ASSERT_FALSE(tags.ok());
  EXPECT_EQ(tags.error().Message(), "listing the tags: more than 200 pages");
  EXPECT_EQ(To("/v2/a/tags/list").size(), 200u) << "the 201st page is never fetched";
}

TEST_F(ClientTest, TransportFailureIsTyped) {
  reg.Server().On("/v2/", Reply::Cut());
  base::Error err = New()->Ping(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsKind<TransportError>(err));
  EXPECT_EQ(StatusOf(err), 0);
}

}  // namespace
}  // namespace tav::ociutil
