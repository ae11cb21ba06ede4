#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace tav::platform {
namespace {

using namespace std::chrono_literals;

bool HandlerIs(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == handler;
}

bool WaitDone(const base::Context& ctx) { return ctx.WaitUntil(std::chrono::steady_clock::now() + 30s); }

TEST(NotifyContext, SignalCancelsAndTheSignalsStayCaughtUntilStop) {
  auto [ctx, stop] = NotifyContext(base::Context(), {SIGUSR1, SIGUSR2});
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(HandlerIs(SIGUSR1, SIG_DFL));
  EXPECT_FALSE(HandlerIs(SIGUSR2, SIG_DFL));
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitDone(ctx));
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrCanceled));
  EXPECT_FALSE(HandlerIs(SIGUSR1, SIG_DFL));
  EXPECT_FALSE(HandlerIs(SIGUSR2, SIG_DFL));
  // A second signal while the command still runs is caught too. Waiting
  // for a second watch of it also lets the watcher thread take it before
  // the next test: otherwise it could cancel that test's watch.
  auto [second, stop_second] = NotifyContext(base::Context(), {SIGUSR2});
  ASSERT_EQ(raise(SIGUSR2), 0);
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(SignalOf(second.Err()), SIGUSR2);
  stop_second();
  stop();
  EXPECT_TRUE(HandlerIs(SIGUSR1, SIG_DFL));
  EXPECT_TRUE(HandlerIs(SIGUSR2, SIG_DFL));
  stop();
}

TEST(NotifyContext, StopRestoresTheEarlierEffectAndCancels) {
  signal(SIGUSR1, SIG_IGN);
  auto [ctx, stop] = NotifyContext(base::Context(), {SIGUSR1});
  EXPECT_FALSE(HandlerIs(SIGUSR1, SIG_IGN));
  stop();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(HandlerIs(SIGUSR1, SIG_IGN));
  signal(SIGUSR1, SIG_DFL);
}

TEST(NotifyContext, TwoWatchersOfOneSignal) {
  auto [a, stop_a] = NotifyContext(base::Context(), {SIGUSR2});
  auto [b, stop_b] = NotifyContext(base::Context(), {SIGUSR2});
  stop_a();
  EXPECT_TRUE(a.Done());
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(HandlerIs(SIGUSR2, SIG_DFL));
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  ASSERT_TRUE(WaitDone(b));
  EXPECT_FALSE(HandlerIs(SIGUSR2, SIG_DFL));
  stop_b();
  EXPECT_TRUE(HandlerIs(SIGUSR2, SIG_DFL));
}

// The context's error names the signal that ended it, for a caller that
// ends the process with 128 plus its number; it is still a cancellation.
// An end that no signal made names none.
TEST(NotifyContext, TheErrorNamesTheSignal) {
  for (int sig : {SIGUSR1, SIGUSR2}) {
    auto [ctx, stop] = NotifyContext(base::Context(), {SIGUSR1, SIGUSR2});
    auto [child, cancel_child] = base::WithCancel(ctx);
    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_TRUE(WaitDone(child));
    EXPECT_EQ(SignalOf(ctx.Err()), sig);
    EXPECT_EQ(SignalOf(child.Err()), sig);
    EXPECT_TRUE(base::Is(child.Err(), base::ErrCanceled));
    EXPECT_EQ(child.Err().Message(), "context canceled");
    stop();
    cancel_child();
  }
  auto [stopped, stop] = NotifyContext(base::Context(), {SIGUSR1});
  stop();
  EXPECT_TRUE(stopped.Done());
  EXPECT_EQ(SignalOf(stopped.Err()), 0);
  auto [late, cancel] = base::WithDeadline(base::Context(), std::chrono::steady_clock::now());
  EXPECT_EQ(SignalOf(late.Err()), 0);
  EXPECT_EQ(SignalOf(base::Error()), 0);
  cancel();
}

TEST(NotifyContext, ParentCancellationReachesTheContext) {
  auto [parent, cancel] = base::WithCancel(base::Context());
  auto [ctx, stop] = NotifyContext(parent, {SIGUSR1});
  cancel();
  EXPECT_TRUE(ctx.Done());
  stop();
  EXPECT_TRUE(HandlerIs(SIGUSR1, SIG_DFL));
}

TEST(NotifyTermination, HangUpCancelsLikeTerminateUnlessStartedIgnored) {
  {
    auto [ctx, stop] = NotifyTermination(base::Context());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_FALSE(HandlerIs(sig, SIG_DFL)) << sig;
    ASSERT_FALSE(HandlerIs(SIGHUP, SIG_DFL));
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_TRUE(WaitDone(ctx));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_FALSE(HandlerIs(sig, SIG_DFL)) << sig;
    stop();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(HandlerIs(sig, SIG_DFL)) << sig;
  }
  // Under nohup a hang-up must not end the command.
  signal(SIGHUP, SIG_IGN);
  {
    auto [ctx, stop] = NotifyTermination(base::Context());
    EXPECT_TRUE(HandlerIs(SIGHUP, SIG_IGN));
    EXPECT_FALSE(HandlerIs(SIGTERM, SIG_DFL));
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    EXPECT_FALSE(ctx.Done());
    stop();
    EXPECT_TRUE(HandlerIs(SIGTERM, SIG_DFL));
  }
  signal(SIGHUP, SIG_DFL);
}

// Receives the first signal, then more while the command would still clean
// up, which must not end the process; once the watch stops, the signal
// ends it by its default action. "survived" on standard error tells the two
// deaths apart.
[[noreturn]] void SignalledAgainWhileCleaningUp(int second) {
  auto [ctx, stop] = NotifyContext(base::Context(), {SIGINT, SIGTERM});
  kill(getpid(), SIGINT);
  if (!WaitDone(ctx)) _exit(3);
  raise(second);
  raise(SIGINT);
  if (HandlerIs(second, SIG_DFL)) _exit(4);
  fprintf(stderr, "survived\n");
  stop();
  raise(second);
  _exit(5);
}

TEST(NotifyContextDeathTest, SignalsDuringCleanUpAreCaughtUntilStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalledAgainWhileCleaningUp(SIGTERM), testing::KilledBySignal(SIGTERM), "survived");
  EXPECT_EXIT(SignalledAgainWhileCleaningUp(SIGINT), testing::KilledBySignal(SIGINT), "survived");
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// In a fresh process: watching starts no thread; a signal that comes before
// anybody looks at the context waits for the first look, which starts the
// watcher and sees the context cancelled.
[[noreturn]] void SignalBeforeAnyLook() {
  auto watch = NotifyContext(base::Context(), {SIGUSR1});
  if (ThreadCount() != 1) _exit(2);
  kill(getpid(), SIGUSR1);
  if (HandlerIs(SIGUSR1, SIG_DFL)) _exit(3);
  if (ThreadCount() != 1) _exit(4);
  if (!WaitDone(watch.first)) _exit(5);
  if (!base::Is(watch.first.Err(), base::ErrCanceled)) _exit(6);
  _exit(0);
}

TEST(NotifyContextDeathTest, WatcherStartsAtTheFirstLook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalBeforeAnyLook(), testing::ExitedWithCode(0), "");
}

// In a fresh process, where no watcher thread runs yet: a signal that was
// caught takes effect by the time SettleSignals returns, on the caller's
// thread, and the watcher that starts later does not act on it again.
[[noreturn]] void SettledBeforeTheWatcher() {
  auto first = NotifyContext(base::Context(), {SIGUSR1});
  if (raise(SIGUSR1) != 0) _exit(2);
  SettleSignals();
  if (ThreadCount() != 1) _exit(3);
  if (!first.first.Done()) _exit(4);
  if (SignalOf(first.first.Err()) != SIGUSR1) _exit(5);
  auto second = NotifyContext(base::Context(), {SIGUSR1});
  auto third = NotifyContext(base::Context(), {SIGUSR2});
  if (raise(SIGUSR2) != 0) _exit(6);
  // The watcher reads the catches in order: once SIGUSR2's is done, so is
  // the first SIGUSR1's, which must not have cancelled the second watch.
  if (!WaitDone(third.first)) _exit(7);
  if (second.first.Done()) _exit(8);
  _exit(0);
}

TEST(NotifyContextDeathTest, SettleActsOnACaughtSignalAtOnceAndOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SettledBeforeTheWatcher(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tav::platform
