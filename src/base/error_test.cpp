/*
 * Tests Error identity, wrapping, As, CaughtError and Result. KindError is a typed node that wraps
 * another error, so lookups must pass through it to reach the inner one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "base/format.h"
#include "base/result.h"

namespace tav::base {
namespace {

class KindError : public ErrorNode {
 public:
  explicit KindError(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  // Returning inner_ lets Is and As walk on from this node to the wrapped error.
  Error Unwrap() const override { return inner_; }

 private:
  Error inner_;
};

TEST(Error, NoErrorIsFalsy) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  EXPECT_TRUE(Is(none, Error()));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  // Same text from two New calls gives two identities; only a copy of a shares its node.
  Error a = Error::New("same text");
  Error b = Error::New("same text");
  EXPECT_FALSE(Is(a, b));
  Error copy = a;
  EXPECT_TRUE(Is(copy, a));
}

TEST(Error, AsFindsAKindThroughWrapping) {
  Error sentinel = Error::New("inner");
  Error typed(std::make_shared<KindError>(sentinel));
  // The chain runs wrapped, then typed, then sentinel: As stops at typed, and Is reaches sentinel
  // two steps down.
  Error wrapped = Errorf("outer: %w", typed);
  auto kind = As<KindError>(wrapped);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->Message(), "inner");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_EQ(As<KindError>(sentinel), nullptr);
}

// What a boundary catches becomes an error with the frame's wording; the
// same out-of-memory error comes back every time, as it needs no memory.
TEST(Error, CaughtErrorNamesWhatWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string want;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("the visitor broke"); }, "internal error: the visitor broke"},
      {"out of memory", [] { throw std::bad_alloc(); }, "internal error: out of memory"},
      {"not a std::exception", [] { throw 42; }, "internal error"},
  };
  for (const Case& c : cases) {
    Error err;
    try {
      c.raise();
    } catch (...) {
      err = CaughtError();
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
  Error first, second;
  try {
    throw std::bad_alloc();
  } catch (...) {
    first = CaughtError();
  }
  try {
    throw std::bad_alloc();
  } catch (...) {
    second = CaughtError();
  }
  // Both bad_alloc cases return the same prebuilt node, so they compare equal by identity.
  EXPECT_TRUE(first == second);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // An Error converts to a failed Result, and value_or then gives the fallback.
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);
}

}  // namespace
}  // namespace tav::base
