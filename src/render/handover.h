// One helper thread that works through batches in the order the caller hands
// them over, while the caller fills the next. The batches live in kSlots
// slots that the two sides take in turn: the caller fills slot Free() and
// hands it over with Submit(); the thread runs work(slot) on each, in order.
//
//   Handover h([&](size_t slot) { for (const Row& r : batches[slot]) render(r); });
//   if (!h.Start()) ...                       // no thread to be had: do the work yourself
//   size_t slot = h.Free();                   // fill batches[slot], then
//   h.Submit();
//   h.Finish();                               // every batch done, the thread joined
//
// Waking a sleeping thread costs the waker a system call and, on a virtual
// machine, far more than handing over a batch, so the caller wakes the
// thread only when a second batch is waiting: the thread looks for work on
// its own, at once after a batch and then at growing intervals while it
// finds none. The caller waits for a slot only when the thread is kSlots
// batches behind.
//
// What work throws is caught on the thread; the batches after it are not
// worked on, and Submit, Finish or Stop rethrow it on the caller's thread
// once the thread is joined. The destructor joins the thread without
// finishing the batches still in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tav::render::detail {

class Handover {
 public:
  static constexpr size_t kSlots = 3;
  // How long the idle thread sleeps before it looks again: the first time,
  // and at most (each sleep without work doubles it).
  static constexpr std::chrono::microseconds kFirstPoll{500};
  static constexpr std::chrono::microseconds kLastPoll{32000};

  explicit Handover(std::function<void(size_t slot)> work) : work_(std::move(work)) {}
  ~Handover() { Join(false); }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Starts the thread; false when none could be had.
  bool Start();
  bool Started() const { return thread_.joinable(); }

  // The slot to fill next, once the thread is done with it.
  size_t Free();
  // Hands the slot Free gave over to the thread; rethrows, with the thread
  // joined, what work threw on an earlier batch.
  void Submit();
  // Waits until every batch handed over is done and joins the thread;
  // rethrows what work threw. Nothing to do when the thread never started.
  void Finish();
  // Joins the thread without working on the batches still in flight;
  // rethrows what work threw.
  void Stop();

 private:
  void Run();
  void Join(bool drain);
  void Rethrow();
  void Wake();

  std::function<void(size_t)> work_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable work_cv_;     // the thread sleeps here between looks
  std::condition_variable free_cv_;     // the caller waits here for a slot
  std::atomic<uint64_t> submitted_{0};  // batches handed over
  std::atomic<uint64_t> done_{0};       // batches the thread is through with
  std::atomic<bool> caller_waits_{false};
  std::atomic<bool> closed_{false};  // no more batches: the thread ends once done_ == submitted_
  std::atomic<bool> stop_{false};    // the thread ends at once
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;  // written by the thread before failed_ is set
};

}  // namespace tav::render::detail
