#include "platform/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "platform/lazylib.h"
#include "platform/readat.h"

namespace tav::platform {
namespace {

// Gives data in pieces of at most step bytes, then ends with end.
class PieceReader : public base::Reader {
 public:
  PieceReader(std::string data, std::size_t step, base::Error end = base::ErrEOF)
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) return end_;
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t step_;
  base::Error end_;
  std::size_t pos_ = 0;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The published test vectors of "abc", in two writes.
TEST(Hash, KnownAnswers) {
  ASSERT_FALSE(LoadCrypto());
  struct Case {
    const char* algorithm;
    const char* hex;
  };
  const Case cases[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha384", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
       "80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    Hash h(c.algorithm);
    EXPECT_TRUE(h.Usable()) << c.algorithm;
    h.Write("ab");
    h.Write("");
    h.Write("c");
    std::string sum = h.Sum();
    EXPECT_EQ(base::Hex(sum), c.hex) << c.algorithm;
    EXPECT_EQ(sum.size(), HashSize(c.algorithm)) << c.algorithm;
    h.Write("more");  // ignored once summed
    EXPECT_EQ(h.Sum(), sum) << c.algorithm;
    EXPECT_EQ(HashOf(c.algorithm, "abc"), sum) << c.algorithm;
  }
  for (const char* unknown : {"", "SHA256", "sha-256", "sha3-256", "crc32"}) {
    Hash h(unknown);
    EXPECT_FALSE(h.Usable()) << unknown;
    h.Write("abc");
    EXPECT_EQ(h.Sum(), "") << unknown;
    EXPECT_EQ(HashSize(unknown), 0u) << unknown;
  }
}

TEST(Digest, TextAndItsHalves) {
  EXPECT_EQ(Digest::Of("sha256", "\x01\xab").String(), "sha256:01ab");
  Digest d("sha512:ab:cd");
  EXPECT_EQ(d.Algorithm(), "sha512");
  EXPECT_EQ(d.Hex(), "ab:cd");
  Digest bare("sha256");
  EXPECT_EQ(bare.Algorithm(), "sha256");
  EXPECT_EQ(bare.Hex(), "");
  EXPECT_TRUE(Digest().empty());
}

// A stream is hashed to its end whatever its piece sizes; the count is
// every byte read; the digest is in the algorithm asked for.
TEST(HashStream, HashesEveryByteToTheEnd) {
  ASSERT_FALSE(LoadCrypto());
  struct Case {
    std::size_t size, step;
    const char* algorithm;
  };
  const Case cases[] = {
      {0, 1, "sha256"},         {3, 1, "sha256"}, {1000, 7, "sha512"}, {(1 << 20) + 5, 65536, "sha256"},
      {700000, 300001, "sha1"},
  };
  for (const Case& c : cases) {
    std::string data = Pattern(c.size);
    PieceReader src(data, c.step);
    auto got = HashStream(base::Context(), src, c.algorithm);
    ASSERT_TRUE(got.ok()) << c.size << ": " << got.error().Message();
    EXPECT_EQ(got->Digest, Digest::Of(c.algorithm, HashOf(c.algorithm, data))) << c.size;
    EXPECT_EQ(got->Size, static_cast<int64_t>(c.size));
  }
}

// A failed read comes back as it is, after the bytes before it; a done
// context ends the hashing; a hash that is not to be had fails before any
// read.
TEST(HashStream, FailuresEndIt) {
  ASSERT_FALSE(LoadCrypto());
  PieceReader broken("hello", 2, base::Error::New("disk gone"));
  auto failed = HashStream(base::Context(), broken, "sha256");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "disk gone");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  PieceReader src("hello", 5);
  auto cancelled = HashStream(ctx, src, "sha256");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().Message();

  for (auto [algorithm, message] : {std::pair{"sha-256", "unsupported hash algorithm \"sha-256\""},
                                    std::pair{"", "unsupported hash algorithm \"\""}}) {
    PieceReader unread("hello", 5, base::Error::New("read"));
    auto refused = HashStream(base::Context(), unread, algorithm);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), message);
  }
}

// Exactly the first size bytes of a random-access source: a source that
// ends before them fails with the count it gave.
TEST(HashAt, TheFirstSizeBytesOrAnError) {
  ASSERT_FALSE(LoadCrypto());
  const BytesAt src("0123456789");
  struct Case {
    int64_t size;
    std::string hashed, err;
  } cases[] = {
      {10, "0123456789", ""},
      {4, "0123", ""},
      {0, "", ""},
      {11, "", "read 10 of 11 bytes"},
  };
  for (const Case& c : cases) {
    auto got = HashAt(base::Context(), src, c.size, "sha512");
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.size;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.size << ": " << got.error().Message();
    EXPECT_EQ(*got, Digest::Of("sha512", HashOf("sha512", c.hashed))) << c.size;
  }
}

// The bytes handed on and every digest are those of the whole input, with
// the hashing thread (more than one block announced) and without, whatever
// the piece sizes of the source and of the caller's reads.
TEST(HashingReader, HandsOnAndHashesEveryByte) {
  ASSERT_FALSE(LoadCrypto());
  struct Case {
    std::size_t size;
    int64_t announced;
    std::size_t src_step, read_step;
  };
  const std::size_t block = HashingReader::kBlock;
  const Case cases[] = {
      {0, 0, 1, 10},
      {1000, 1000, 7, 64},
      {block, block, block, block},
      {5 * block + 3, 5 * block + 3, 65536, 32768},  // threaded: more blocks than the ring holds
      {3 * block, 10, 300000, 1 << 20},              // announced small: all on the caller's thread
  };
  for (const Case& c : cases) {
    std::string data = Pattern(c.size);
    PieceReader src(data, c.src_step);
    HashingReader r(base::Context(), src, c.announced, {"sha1", "sha256", "sha512"});
    std::string got, buf(c.read_step, '\0');
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n.ok()) {
        EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
        break;
      }
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == data) << c.size;
    EXPECT_EQ(r.Count(), static_cast<int64_t>(c.size));
    for (const char* a : {"sha1", "sha256", "sha512"}) EXPECT_EQ(r.Sum(a), HashOf(a, data)) << a << " " << c.size;
    EXPECT_EQ(r.Sum("md5"), "");
  }
}

// A failure of the source comes after the bytes before it; a cancelled
// context stops the reading; a reader left early joins its thread.
TEST(HashingReader, FailuresAndEarlyEnds) {
  ASSERT_FALSE(LoadCrypto());
  const std::size_t block = HashingReader::kBlock;
  {
    PieceReader src("hello", 5, base::Error::New("disk gone"));
    HashingReader r(base::Context(), src, 5, {"sha1"});
    char buf[16];
    auto n = r.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "hello");
    auto fail = r.Read(buf, sizeof buf);
    ASSERT_FALSE(fail.ok());
    EXPECT_EQ(fail.error().Message(), "disk gone");
    EXPECT_EQ(r.Read(buf, sizeof buf).error().Message(), "disk gone");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    PieceReader src(Pattern(3 * block), 4096);
    HashingReader r(ctx, src, 3 * block, {"sha1", "sha512"});
    char buf[16];
    ASSERT_TRUE(r.Read(buf, sizeof buf).ok());
    cancel();
    auto n = r.Read(buf, sizeof buf);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled)) << n.error().Message();
  }
  {
    PieceReader src(Pattern(6 * block), 1 << 20);
    HashingReader r(base::Context(), src, 6 * block, {"sha1", "sha512"});
    char buf[16];
    ASSERT_TRUE(r.Read(buf, sizeof buf).ok());
  }  // destroyed mid-file: the thread stops without hashing the rest
}

}  // namespace
}  // namespace tav::platform
