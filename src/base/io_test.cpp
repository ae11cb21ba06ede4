#include "base/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tav::base {
namespace {

// Hands out its text a few bytes at a time, then fails or ends.
class Trickle : public Reader {
 public:
  Trickle(std::string text, Error fail = {}) : text_(std::move(text)), fail_(std::move(fail)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == text_.size()) return fail_ ? fail_ : ErrEOF;
    std::size_t k = std::min({n, std::size_t{3}, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string text_;
  Error fail_;
  std::size_t pos_ = 0;
};

// The cap is the most a text may hold: exactly max bytes pass, one more is
// a TooLargeError a caller can tell from a failed read.
TEST(ReadAll, TheCapAndFailedReads) {
  Trickle exact("0123456789");
  auto all = ReadAll(exact, 10);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "0123456789");

  Trickle over("0123456789x");
  auto big = ReadAll(over, 10);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "larger than 10 bytes");
  EXPECT_TRUE(IsKind<TooLargeError>(big.error()));

  Error broken = Error::New("read x: Input/output error");
  Trickle failing("012", broken);
  auto failed = ReadAll(failing, 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), broken);
  EXPECT_FALSE(IsKind<TooLargeError>(failed.error()));
}

// A prefix is the start of the text, at most max bytes, and nothing beyond
// it is read.
TEST(ReadPrefix, TheStartAndNoMore) {
  Trickle long_text("abcdefghij");
  auto head = ReadPrefix(long_text, 4);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, "abcd");
  EXPECT_EQ(long_text.pos(), 4u);

  Trickle short_text("ab");
  auto whole = ReadPrefix(short_text, 4);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "ab");

  Error broken = Error::New("read x: Input/output error");
  Trickle failing("ab", broken);
  auto failed = ReadPrefix(failing, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), broken);
}

}  // namespace
}  // namespace tav::base
