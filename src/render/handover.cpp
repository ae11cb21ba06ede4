#include "render/handover.h"

#include <system_error>

namespace tav::render::detail {

bool Handover::Start() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

size_t Handover::Free() {
  std::unique_lock lock(mu_);
  while (submitted_ - done_ >= kSlots) {
    caller_waits_ = true;
    free_cv_.wait(lock);
    caller_waits_ = false;
  }
  return static_cast<size_t>(submitted_ % kSlots);
}

void Handover::Submit() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ++submitted_;
    wake = thread_waits_;
  }
  if (wake) work_cv_.notify_one();
  if (failed_.load(std::memory_order_acquire)) Finish();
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
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      if (drain) {
        closed_ = true;
      } else {
        stop_ = true;
      }
    }
    work_cv_.notify_one();
    thread_.join();
  }
}

void Handover::Run() {
  uint64_t next = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      while (!stop_ && next == submitted_ && !closed_) {
        thread_waits_ = true;
        work_cv_.wait(lock);
        thread_waits_ = false;
      }
      if (stop_ || next == submitted_) return;
    }
    if (!failed_.load(std::memory_order_relaxed)) {
      try {
        work_(static_cast<size_t>(next % kSlots));
      } catch (...) {
        failure_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
      }
    }
    ++next;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      done_ = next;
      wake = caller_waits_;
    }
    if (wake) free_cv_.notify_one();
  }
}

}  // namespace tav::render::detail
