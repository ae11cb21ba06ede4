#include "base/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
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

// The announced length only sizes the text: whatever it says, a text within
// the cap is read whole and one byte past it is a TooLargeError.
TEST(ReadAll, TheCapHoldsWhateverLengthWasAnnounced) {
  for (std::size_t expected :
       {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{11}, std::size_t{1} << 40}) {
    Trickle fits("0123456789");
    auto all = ReadAll(fits, 10, expected);
    ASSERT_TRUE(all.ok()) << "expected " << expected;
    EXPECT_EQ(*all, "0123456789") << "expected " << expected;

    Trickle over("0123456789x");
    auto big = ReadAll(over, 10, expected);
    ASSERT_FALSE(big.ok()) << "expected " << expected;
    EXPECT_TRUE(IsKind<TooLargeError>(big.error())) << "expected " << expected;
  }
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

// The announced length only sizes the text: too small, too large, absent
// or beyond the limit, the text read is the same.
TEST(ReadPrefix, GivesTheSameTextWhateverLengthWasAnnounced) {
  std::string data(40000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{39999}, std::size_t{40000}, std::size_t{40001},
                            std::size_t{1} << 30}) {
    for (std::size_t expected : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{39999},
                                 std::size_t{40000}, std::size_t{40001}, std::size_t{1} << 40}) {
      StringReader r(data);
      auto got = ReadPrefix(r, limit, expected);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, data.substr(0, std::min(limit, data.size()))) << "limit " << limit << " expected " << expected;
    }
  }
}

// A reader that holds the rest of its stream in memory hands it over whole
// when it fits, and both capped reads keep their caps then; a rest past the
// limit is read as usual.
class Held : public Trickle {
 public:
  explicit Held(std::string text) : Trickle(text), held_(std::move(text)) {}
  std::optional<std::string> TakeRest(std::size_t limit) override {
    if (!held_ || pos() != 0 || held_->size() > limit) return std::nullopt;
    std::string rest = std::move(*held_);
    held_.reset();
    taken_ = true;
    return rest;
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (taken_) return ErrEOF;
    return Trickle::Read(buf, n);
  }
  bool taken() const { return taken_; }

 private:
  std::optional<std::string> held_;
  bool taken_ = false;
};

TEST(CappedReads, TakeARestHeldInMemoryWithinTheCap) {
  struct Case {
    std::string name;
    std::string text;
    std::function<Result<std::string>(Reader&)> read;
    std::string want;  // the text, or the error's message
    bool ok, taken;
  } cases[] = {
      {"prefix, the rest fits", "abcdef", [](Reader& r) { return ReadPrefix(r, 6); }, "abcdef", true, true},
      {"prefix, the rest is longer", "abcdefg", [](Reader& r) { return ReadPrefix(r, 6); }, "abcdef", true, false},
      {"all, at the cap", "abcdef", [](Reader& r) { return ReadAll(r, 6); }, "abcdef", true, true},
      {"all, one past the cap", "abcdefg", [](Reader& r) { return ReadAll(r, 6); }, "larger than 6 bytes", false, true},
      {"all, far past the cap", "abcdefghij", [](Reader& r) { return ReadAll(r, 6); }, "larger than 6 bytes", false,
       false},
  };
  for (auto& c : cases) {
    Held r(c.text);
    auto got = c.read(r);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.name;
    EXPECT_EQ(r.taken(), c.taken) << c.name;
  }
}

}  // namespace
}  // namespace tav::base
