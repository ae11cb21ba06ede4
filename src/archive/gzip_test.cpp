/*
 * Tests GzipReader on streams built by testutil::Gzip, fed through a TrickleReader whose step is
 * the size of each raw read, so most cases run with reads of 1, 7 and 1 MiB bytes. The local
 * Gunzip helper reads the whole stream with ReadCapped and gives the data or the first error.
 * Random makes reproducible input from a seeded generator. The tests cover members read one after
 * another and the cap, a table of faults with their kinds, messages and Is classes, and how Start,
 * a later Read and errors of the raw reader relate.
 */
#include "archive/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/format.h"
#include "testutil/gzip.h"
#include "testutil/trickle.h"

namespace tav::archive {
namespace {

// A raw reader whose every read fails with an error that is no GzipError, used to check that such
// errors pass through Start unchanged.
class FailingReader : public base::Reader {
 public:
  base::Result<std::size_t> Read(char*, std::size_t) override { return base::Errorf("disk on fire"); }
};

// All of the stream, or the first error.
base::Result<std::string> Gunzip(const std::string& gz, int64_t max = 1 << 30, std::size_t step = 1 << 20) {
  testutil::TrickleReader raw(gz, step);
  GzipReader r(raw, max);
  // The ReadCapped limit of 2^40 is far above any max used here, so only GzipReader's own cap can
  // give kTooLarge.
  return ReadCapped(r, "the stream", int64_t{1} << 40);
}

std::string Random(std::size_t n, unsigned seed) {
  // The fixed seed gives the same bytes on every run, so a failing case repeats exactly.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Members one after another read as one stream, whatever the size of the
// raw reads and of the members (an empty one among them).
TEST(GzipReader, MembersReadAsOneStream) {
  std::string a = Random(70000, 1), b = "second member";
  // The empty member between the two checks that a member unpacking to zero bytes neither ends the
  // stream nor adds data, so the expected output is a + b.
  std::string gz = testutil::Gzip(a) + testutil::Gzip("") + testutil::Gzip(b);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    auto out = Gunzip(gz, 1 << 30, step);
    ASSERT_TRUE(out.ok()) << step << ": " << out.error().Message();
    EXPECT_EQ(*out, a + b) << step;
  }
  // The cap counts the data of every member together; reaching it is fine.
  EXPECT_TRUE(Gunzip(gz, static_cast<int64_t>(a.size() + b.size())).ok());
}

TEST(GzipReader, Faults) {
  // good unpacks to 5000 bytes, which is why the over-the-cap case uses a max of 4999.
  std::string good = testutil::Gzip(Random(5000, 2));
  // The gzip trailer is the CRC-32 then the length, four bytes each, so flip(8) toggles the low
  // bit of the CRC's first byte and flip(4) that of the length's first byte.
  auto flip = [&](std::size_t from_end) {
    std::string s = good;
    s[s.size() - from_end] ^= 1;
    return s;
  };
  // A stored header, then a deflate block of the reserved type 3.
  std::string bad_block = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + "\x07" + std::string(20, '\0');
  using K = GzipError::Kind;
  struct Case {
    std::string what, bytes;
    K kind;
    std::string message;
    // One GiB, so that only the case that sets its own max reaches the cap.
    int64_t max = 1 << 30;
  };
  // The trailing cases show that bytes after a complete member are always kHeader, while the
  // message still says how far the header got: one byte is "unexpected end of data", a header cut
  // before its flags likewise, and a longer one with another method "unknown compression method".
  const std::vector<Case> cases = {
      {"empty", "", K::kUnexpectedEOF, "gzip: unexpected end of data"},
      {"one byte", "\x1f", K::kUnexpectedEOF, "gzip: unexpected end of data"},
      {"a short header", good.substr(0, 9), K::kUnexpectedEOF, "gzip: unexpected end of data"},
      {"not gzip", "plain text, not gzip", K::kHeader, "gzip: incorrect header check"},
      {"two bytes not gzip", "ab", K::kHeader, "gzip: incorrect header check"},
      {"not deflate", "\x1f\x8b\x09" + good.substr(3), K::kHeader, "gzip: unknown compression method"},
      {"cut in the data", good.substr(0, good.size() / 2), K::kUnexpectedEOF, "gzip: unexpected end of data"},
      {"cut in the trailer", good.substr(0, good.size() - 3), K::kUnexpectedEOF, "gzip: unexpected end of data"},
      {"bad CRC", flip(8), K::kChecksum, "gzip: incorrect data check"},
      {"bad length", flip(4), K::kChecksum, "gzip: incorrect length check"},
      {"damaged data", bad_block, K::kData, "gzip: invalid block type"},
      {"trailing garbage", good + "garbage", K::kHeader, "gzip: incorrect header check"},
      {"trailing zeros", good + std::string(512, '\0'), K::kHeader, "gzip: incorrect header check"},
      {"one trailing byte", good + "\x1f", K::kHeader, "gzip: unexpected end of data"},
      {"a short trailing header of another method", good + std::string("\x1f\x8b\0\0\0", 5), K::kHeader,
       "gzip: unknown compression method"},
      {"a trailing header cut before its flags", good + "\x1f\x8b\x09", K::kHeader, "gzip: unexpected end of data"},
      {"a cut second member", good + good.substr(0, 12), K::kUnexpectedEOF, "gzip: unexpected end of data"},
      {"over the cap", good, K::kTooLarge, "the decompressed data is larger than 4999 bytes", 4999},
  };
  for (const auto& c : cases) {
    // Each fault must come out with the same kind and message however the input is split into raw
    // reads.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      auto out = Gunzip(c.bytes, c.max, step);
      ASSERT_FALSE(out.ok()) << c.what;
      auto fault = base::As<GzipError>(out.error());
      ASSERT_TRUE(fault) << c.what << ": " << out.error().Message();
      EXPECT_EQ(fault->kind(), c.kind) << c.what;
      EXPECT_EQ(out.error().Message(), c.message) << c.what;
      // kTooLarge counts as ErrTooLarge only, and every other kind as ErrCorrupt only.
      EXPECT_EQ(base::Is(out.error(), ErrTooLarge), c.kind == K::kTooLarge) << c.what;
      EXPECT_EQ(base::Is(out.error(), ErrCorrupt), c.kind != K::kTooLarge) << c.what;
    }
  }
}

// Start tells a file that is no gzip from one damaged later; Read gives the
// same fault when Start was not called, and errors of the raw reader come
// back unchanged.
TEST(GzipReader, StartAndRawErrors) {
  std::string good = testutil::Gzip("data");
  // Dropping the last two bytes cuts the trailer but keeps the header, so Start succeeds and only
  // reading to the end shows kUnexpectedEOF.
  base::StringReader cut_raw(good.substr(0, good.size() - 2));
  GzipReader cut(cut_raw, 100);
  EXPECT_FALSE(cut.Start()) << "a good header";
  char buf[64];
  // n starts as ok so that the loop runs; it stops at the first error, which must be the fault
  // rather than ErrEOF.
  base::Result<std::size_t> n = std::size_t{0};
  while (n.ok()) n = cut.Read(buf, sizeof buf);
  EXPECT_EQ(base::As<GzipError>(n.error())->kind(), GzipError::Kind::kUnexpectedEOF);

  base::StringReader text_raw("not gzip at all");
  GzipReader text(text_raw, 100);
  // Read without Start runs the start itself and returns its kHeader fault.
  auto first = text.Read(buf, sizeof buf);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(base::As<GzipError>(first.error())->kind(), GzipError::Kind::kHeader);
  // The later Start gives back the stored outcome of the first start instead of reading again.
  EXPECT_EQ(text.Start().Message(), first.error().Message()) << "the start is checked once";

  FailingReader failing;
  GzipReader broken(failing, 100);
  // The raw reader's error comes back from Start as it is, not wrapped in a GzipError.
  base::Error err = broken.Start();
  EXPECT_EQ(err.Message(), "disk on fire");
  EXPECT_FALSE(base::As<GzipError>(err));
}

}  // namespace
}  // namespace tav::archive
