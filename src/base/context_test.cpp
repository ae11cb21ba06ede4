#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/once.h"
#include "base/seq.h"

namespace tav::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Sleep(1ms));
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithCancel(parent);
  Context valued = WithValue(child, &typeid(int), 42);
  std::atomic<int> fired{0};
  auto hook = valued.AfterFunc([&] { ++fired; });
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(valued.Err(), ErrCanceled));
  EXPECT_EQ(fired, 1);
  cancel();  // twice is harmless
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(*valued.ValueAs<int>(&typeid(int)), 42);
}

TEST(Context, CancelCauseIsKept) {
  Error cause = Error::New("interrupted");
  auto [ctx, cancel] = WithCancel(Context());
  auto [child, unused] = WithCancel(ctx);
  cancel(cause);
  EXPECT_TRUE(Is(ctx.Err(), cause));
  EXPECT_TRUE(Is(child.Err(), cause));
}

TEST(Context, DeadlineFiresCallbacksAndWakesSleepers) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  std::atomic<bool> fired{false};
  auto hook = ctx.AfterFunc([&] {
    fired = true;
    fired.notify_all();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = ctx.Sleep(10s);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ctx.Wait();
  // The callbacks run on the timer thread after the context is done, so a
  // sleeper may wake before they have run.
  fired.wait(false);
  EXPECT_TRUE(fired);
  // a child never outlives its parent's deadline
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

// A hook that throws stops neither the hooks after it nor the end of its
// context; on the caller's thread the exception reaches the caller, on the
// timer thread it ends nothing, and later deadlines still fire.
TEST(Context, AHookThatThrowsStopsNoOtherHookNorTheTimer) {
  auto [ctx, cancel] = WithCancel(Context());
  bool later = false;
  auto first = ctx.AfterFunc([] { throw std::runtime_error("the hook broke"); });
  auto second = ctx.AfterFunc([&] { later = true; });
  EXPECT_THROW(cancel(), std::runtime_error);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(later);

  auto [timed, c1] = WithTimeout(Context(), 5ms);
  auto broken = timed.AfterFunc([] { throw std::runtime_error("the hook broke"); });
  timed.Wait();
  auto [next, c2] = WithTimeout(Context(), 10ms);
  next.Wait();
  EXPECT_TRUE(Is(next.Err(), ErrDeadlineExceeded));
}

TEST(Context, ReleasedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context());
  bool fired = false;
  {
    auto hook = ctx.AfterFunc([&] { fired = true; });
    EXPECT_TRUE(hook.Release());
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = WithCancel(WithValue(Context(), &typeid(double), 1.5));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.ValueAs<double>(&typeid(double)), 1.5);
}

TEST(Context, ConcurrentCancelAndRegister) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<int> fired{0};
    std::thread t([&, c = ctx] {
      for (int i = 0; i < 50; ++i) {
        auto h = c.AfterFunc([&] { ++fired; });
        h.Release();
      }
    });
    cancel();
    t.join();
    EXPECT_TRUE(ctx.Done());
  }
}

// The start of WithCancelOnUse runs once, at the first look at the context
// or at a context derived from it; making, valuing and cancelling it do not
// count, and a context without cancellation below it never reaches it.
TEST(Context, OnUseStartsAtTheFirstLookOnly) {
  struct Case {
    const char* name;
    std::function<void(const Context&)> look;
  };
  const Case cases[] = {
      {"Done", [](const Context& c) { (void)c.Done(); }},
      {"Err", [](const Context& c) { (void)c.Err(); }},
      {"Sleep", [](const Context& c) { (void)c.Sleep(1ms); }},
      {"WaitUntil", [](const Context& c) { (void)c.WaitUntil(std::chrono::steady_clock::now()); }},
      {"AfterFunc", [](const Context& c) { (void)c.AfterFunc([] {}); }},
      {"derived WithTimeout", [](const Context& c) { (void)WithTimeout(c, 1h).first.Done(); }},
      {"through WithValue", [](const Context& c) { (void)WithValue(c, &typeid(int), 1).Done(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int starts = 0;
    auto [ctx, cancel] = WithCancelOnUse(Context(), [&] { ++starts; });
    Context valued = WithValue(ctx, &typeid(char), 'x');
    (void)WithoutCancel(ctx).Done();
    (void)ctx.Deadline();
    EXPECT_EQ(starts, 0);
    tc.look(ctx);
    EXPECT_EQ(starts, 1);
    tc.look(ctx);
    (void)ctx.Done();
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
    EXPECT_EQ(starts, 1);
  }
  // Cancelled before anybody looked: it still ends, and the first look starts it.
  int starts = 0;
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [ctx, cancel] = WithCancelOnUse(parent, [&] { ++starts; });
  cancel_parent();
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(starts, 1);
}

TEST(Once, KeepsTheFirstErrorToo) {
  Once<int> once;
  int calls = 0;
  auto fail = [&]() -> Result<int> {
    ++calls;
    return Error::New("first");
  };
  EXPECT_EQ(once.Get(fail).error().Message(), "first");
  EXPECT_EQ(once.Get([&]() -> Result<int> {
                  ++calls;
                  return 5;
                })
                .error()
                .Message(),
            "first");
  EXPECT_EQ(calls, 1);
}

TEST(Seq, CollectStopsAtTheFirstError) {
  int produced = 0;
  Seq<int> seq = [&](const Yield<int>& yield) {
    for (int i = 0; i < 10; ++i) {
      ++produced;
      if (i == 3) {
        yield(0, Error::New("page 3 failed"));
        return;
      }
      if (!yield(int{i}, {})) return;
    }
  };
  auto rows = Collect(seq);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Message(), "page 3 failed");
  EXPECT_EQ(produced, 4);
}

}  // namespace
}  // namespace tav::base
