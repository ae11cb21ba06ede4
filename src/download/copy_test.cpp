/*
 * Tests CopyToFile with a scripted reader, real temporary files, a cancelled context and
 * /dev/full. ChunkReader's list of block sizes lets one case mix empty, short and large reads. Run
 * creates each file exclusively in a fresh temporary directory, closes it and reads it back, so
 * the stored bytes and the hashed bytes can both be compared with the source.
 */
#include "download/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/files.h"
#include "platform/readfile.h"

namespace tav::download {
namespace {

// Hands out data in the given block sizes (the last repeated), then fails
// with err or ends.
class ChunkReader : public base::Reader {
 public:
  ChunkReader(std::string data, std::vector<std::size_t> sizes, base::Error err = {})
      : data_(std::move(data)), sizes_(std::move(sizes)), err_(std::move(err)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Calls are counted even at the end of the data, so a test can show that no read took place.
    ++reads;
    // At the end every call gives err when one is set, otherwise EOF.
    if (pos_ == data_.size()) {
      if (err_) return err_;
      return base::ErrEOF;
    }
    // The index stops at the last size, which then repeats for every later call.
    std::size_t size = sizes_[std::min(call_, sizes_.size() - 1)];
    ++call_;
    // A size of 0 gives an empty read, which tests CopyToFile's retry.
    std::size_t k = std::min({n, size, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  int reads = 0;

 private:
  std::string data_;
  std::vector<std::size_t> sizes_;
  base::Error err_;
  std::size_t pos_ = 0, call_ = 0;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

class CopyToFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::MakeTempDir("tav-copy-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)platform::RemoveAll(dir_); }

  // Copies src into a new file; gives the result, the file's bytes and
  // what the hash saw.
  Copied Run(base::Reader& src, int64_t limit, std::string& stored, std::string& hashed,
             const base::Context& ctx = base::Context::Background()) {
    // n_ makes each path unique, since CreateExclusive would fail on a name already used.
    std::string path = dir_ + "/f" + std::to_string(n_++);
    auto f = platform::CreateExclusive(path, 0600);
    EXPECT_TRUE(f.ok());
    Copied c = CopyToFile(ctx, src, *f, limit, [&](std::string_view b) { hashed.append(b); });
    EXPECT_FALSE(f->Close());
    // A 1 << 20 cap covers the largest case, 2 * 262144 + 5 = 524293 bytes.
    auto got = platform::ReadWholeFile(path, 1 << 20);
    EXPECT_TRUE(got.ok() && got->has_value());
    stored = got.ok() && got->has_value() ? **got : "";
    return c;
  }

  std::string dir_;
  int n_ = 0;
};

TEST_F(CopyToFileTest, KeepsAtMostTheLimitAndOneByte) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> blocks;
    int64_t limit;
    bool over;
  } cases[] = {
      {0, {1}, -1, false},
      {0, {1}, 0, false},
      {1, {1}, 0, true},
      {kCopyChunk * 2 + 5, {kCopyChunk}, -1, false},  // several full blocks, no cap
      {1000, {7}, 1000, false},                       // exactly the limit
      {1000, {7}, 999, true},                         // one byte more, in small blocks
      {1000, {1000}, 10, true},                       // one block far past the limit
      {1000, {0, 0, 3, 0, 1000}, 500, true},          // empty reads in between
      {1000, {0, 0, 3, 0, 1000}, 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", limit " << c.limit);
    std::string data = Pattern(c.size);
    ChunkReader src(data, c.blocks);
    std::string stored, hashed;
    Copied got = Run(src, c.limit, stored, hashed);
    EXPECT_FALSE(got.ReadErr);
    EXPECT_FALSE(got.WriteErr);
    EXPECT_EQ(got.OverLimit, c.over);
    // Over the limit exactly limit + 1 bytes are kept: size 1000 with limit 999 stores all 1000
    // bytes yet reports OverLimit, while limit 1000 does not.
    std::size_t want = c.over ? static_cast<std::size_t>(c.limit) + 1 : c.size;
    EXPECT_EQ(got.Size, static_cast<int64_t>(want));
    EXPECT_EQ(stored, data.substr(0, want));
    EXPECT_EQ(hashed, stored);
  }
}

TEST_F(CopyToFileTest, ABrokenBodyKeepsWhatCameBefore) {
  std::string data = Pattern(100);
  // 30-byte reads, then the error after all 100 bytes: the error is kept along with every byte
  // written before it.
  ChunkReader src(data, {30}, base::Error::New("connection reset"));
  std::string stored, hashed;
  Copied got = Run(src, 1000, stored, hashed);
  ASSERT_TRUE(got.ReadErr);
  EXPECT_EQ(got.ReadErr.Message(), "connection reset");
  EXPECT_FALSE(got.OverLimit);
  EXPECT_EQ(got.Size, 100);
  EXPECT_EQ(stored, data);
  EXPECT_EQ(hashed, data);
}

TEST_F(CopyToFileTest, AnEndedContextStopsBeforeTheNextRead) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ChunkReader src(Pattern(100), {10});
  std::string stored, hashed;
  Copied got = Run(src, -1, stored, hashed, ctx);
  EXPECT_TRUE(base::Is(got.ReadErr, base::ErrCanceled)) << got.ReadErr.Message();
  // Zero reads proves that the context is checked before the first read.
  EXPECT_EQ(src.reads, 0);
  EXPECT_EQ(got.Size, 0);
  EXPECT_EQ(stored, "");
}

TEST(CopyToFile, AFullDiskIsAWriteFailureAndNothingIsHashed) {
  // Every write to /dev/full fails, which makes the file side fail on demand.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  platform::File full(fd, "/dev/full");
  ChunkReader src(Pattern(100), {100});
  std::string hashed;
  Copied got = CopyToFile(base::Context::Background(), src, full, -1, [&](std::string_view b) { hashed.append(b); });
  ASSERT_TRUE(got.WriteErr);
  EXPECT_NE(got.WriteErr.Message().find("/dev/full"), std::string::npos) << got.WriteErr.Message();
  EXPECT_FALSE(got.ReadErr);
  // The write failed before hashing, so neither Size nor the hash saw any byte.
  EXPECT_EQ(got.Size, 0);
  EXPECT_EQ(hashed, "");
}

}  // namespace
}  // namespace tav::download
