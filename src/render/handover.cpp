/*
 * Runs one worker thread over a ring of kSlots batch slots. submitted_ and done_ only ever grow,
 * and a batch's slot is its count modulo kSlots. The caller calls Free, fills the slot, then calls
 * Submit. Run polls for work with growing sleeps and is woken only when two batches wait. A thrown
 * failure is stored, and the caller rethrows it after the thread is joined.
 */
#include "render/handover.h"

#include <algorithm>
#include <system_error>

namespace tav::render::detail {

bool Handover::Start() {
  // Calling Start again while the thread exists does nothing and succeeds.
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

size_t Handover::Free() {
  const uint64_t submitted = submitted_.load(std::memory_order_relaxed);
  // The difference is the number of batches in flight; with kSlots 3, submitted 5 and done 2 make
  // the caller wait.
  if (submitted - done_.load(std::memory_order_acquire) >= kSlots) {
    // The thread is a whole ring behind. caller_waits_ and done_ are both
    // sequentially consistent: either the thread sees the flag after it
    // moves done_ and wakes the caller, or the caller sees done_ moved.
    std::unique_lock lock(mu_);
    caller_waits_.store(true);
    free_cv_.wait(lock, [&] { return submitted - done_.load() < kSlots; });
    caller_waits_.store(false, std::memory_order_relaxed);
  }
  // The slot is the count of the next batch modulo kSlots; the fifth batch, count 4, gets slot 1.
  return static_cast<size_t>(submitted % kSlots);
}

void Handover::Submit() {
  const uint64_t submitted = submitted_.load(std::memory_order_relaxed) + 1;
  submitted_.store(submitted, std::memory_order_release);
  // A single waiting batch is left for the thread's own polling, and only a second one pays for a
  // wake-up.
  if (submitted - done_.load(std::memory_order_acquire) >= 2) Wake();
  // Finish drains and joins the thread before it rethrows, so the caller never rethrows while the
  // thread still runs.
  if (failed_.load(std::memory_order_acquire)) Finish();
}

void Handover::Wake() {
  {
    // The thread is asleep, or it sees what changed before it sleeps.
    std::lock_guard lock(mu_);
  }
  work_cv_.notify_one();
}

void Handover::Finish() {
  Join(true);
  Rethrow();
}

void Handover::Stop() {
  Join(false);
  Rethrow();
}

void Handover::Rethrow() {
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Handover::Join(bool drain) {
  if (!thread_.joinable()) return;
  (drain ? closed_ : stop_).store(true);
  Wake();
  thread_.join();
}

void Handover::Run() {
  uint64_t next = 0;
  std::chrono::microseconds poll = kFirstPoll;
  for (;;) {
    if (stop_.load()) return;
    if (next == submitted_.load(std::memory_order_acquire)) {
      // submitted_ is read again after closed_, so a batch handed over just before closing is not
      // lost.
      if (closed_.load() && next == submitted_.load(std::memory_order_acquire)) return;
      std::unique_lock lock(mu_);
      bool woken = work_cv_.wait_for(lock, poll, [&] {
        return stop_.load() || closed_.load() || next != submitted_.load(std::memory_order_acquire);
      });
      // Each idle sleep doubles the interval: 500, 1000, … up to 32000 microseconds.
      if (!woken) poll = std::min(poll * 2, kLastPoll);
      continue;
    }
    poll = kFirstPoll;
    // After a failure, later batches are counted as done but not worked on, so a waiting caller
    // still gets a slot.
    if (!failed_.load(std::memory_order_relaxed)) {
      try {
        work_(static_cast<size_t>(next % kSlots));
      } catch (...) {
        failure_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
      }
    }
    ++next;
    done_.store(next);
    if (caller_waits_.load()) {
      { std::lock_guard lock(mu_); }
      free_cv_.notify_one();
    }
  }
}

}  // namespace tav::render::detail
