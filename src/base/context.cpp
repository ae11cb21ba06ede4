/*
 * Builds cancellable contexts as immutable chains of Nodes: each node points to its parent and
 * shares the CancelState of the nearest cancellable context, so WithValue nodes end with it, while
 * WithoutCancel and background nodes hold none and never end. Derive makes a fresh state, keeps
 * the earlier of its own and the parent's deadline, and registers an AfterFunc hook on the parent
 * so that ending the parent ends the child. Deadlines go to one detached Timer thread that holds
 * only weak pointers. Cancel sets done and err under the mutex, wakes waiters, then runs the hooks
 * outside the lock.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tav::base {

const Error& ErrCanceled = Sentinel("context canceled");
const Error& ErrDeadlineExceeded = Sentinel("context deadline exceeded");

namespace ctxdetail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<SteadyTime> deadline;
  // Ids start at 1 because an AfterFuncHandle with id 0 means nothing is registered and Release
  // returns false for it.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Our registration on the parent, removed when we go away.
  AfterFuncHandle parent_hook;
  // Run once by the first Use (WithCancelOnUse); set before the state is
  // shared, read only by the caller that disarms it.
  std::function<void()> on_use;
  std::atomic<bool> armed{false};

  // The acquire load skips the exchange once disarmed; the exchange lets only one of several
  // concurrent first callers run on_use, and the others go on without waiting for it to finish.
  void Use() {
    if (armed.load(std::memory_order_acquire) && armed.exchange(false, std::memory_order_acq_rel)) on_use();
  }

  // Every hook runs, also after one that throws; the first exception then
  // goes on to the caller, with the context cancelled all the same.
  void Cancel(const Error& why) {
    // Hooks are swapped out under the lock and run after it is released, so a hook may lock this
    // state again, as a child's hook does when it reads the parent's err.
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A second cancel returns here, so the first cause is kept and each hook runs at most once.
      if (done) return;
      done = true;
      err = why;
      run.swap(callbacks);
    }
    cv.notify_all();
    std::exception_ptr thrown;
    // Map order is id order, so hooks run in the order they were registered.
    for (auto& [id, fn] : run) {
      try {
        fn();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    if (thrown) std::rethrow_exception(thrown);
  }

  bool IsDone() {
    Use();
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }
};

// Cancellable nodes made by Derive leave key null and value empty, so Value skips them.
struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // null: never ends
  const void* key = nullptr;
  std::any value;
};

namespace {

// One thread for every deadline of the process. Never destroyed, so a pending
// deadline cannot race static destruction at exit.
class Timer {
 public:
  static Timer& Get() {
    static Timer& t = *new Timer();
    return t;
  }

  // The weak pointer keeps a pending deadline from holding a dropped context alive; the thread
  // starts lazily at the first deadline.
  void Schedule(SteadyTime when, std::weak_ptr<CancelState> state) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push(Entry{when, std::move(state)});
    // Without a thread (std::system_error) no deadline could fire: the
    // caller gets the exception, and the next deadline tries again.
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    // Wakes Run so that it waits on the new earliest entry when a sooner deadline arrives.
    cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<CancelState> state;
    // With std::greater this makes the queue a min-heap: top() is the earliest deadline.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // The top is read again after every wake, since a wait may end early or an earlier entry may
      // have been pushed meanwhile.
      SteadyTime next = queue_.top().when;
      if (std::chrono::steady_clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      Entry e = queue_.top();
      queue_.pop();
      // Cancel runs with mu_ released, so a hook may call Schedule, for example by deriving a
      // timed context, without deadlocking.
      lock.unlock();
      if (auto s = e.state.lock()) {
        try {
          s->Cancel(ErrDeadlineExceeded);
        } catch (...) {
          // A hook of the context failed; the context has ended all the
          // same, and the other deadlines still fire.
        }
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  bool started_ = false;
};

// One node with no CancelState, shared by every default-constructed Context and never freed.
const std::shared_ptr<const Node>& BackgroundNode() {
  static const std::shared_ptr<const Node>& n = *new std::shared_ptr<const Node>(std::make_shared<Node>());
  return n;
}

std::pair<Context, CancelFunc> Derive(const Context& parent, std::optional<SteadyTime> deadline,
                                      std::function<void()> on_use = nullptr) {
  auto state = std::make_shared<CancelState>();
  if (on_use) {
    state->on_use = std::move(on_use);
    state->armed.store(true, std::memory_order_release);
  }
  const auto& pnode = parent.node();
  if (pnode->cancel) {
    std::optional<SteadyTime> pd;
    {
      std::lock_guard<std::mutex> lock(pnode->cancel->mu);
      pd = pnode->cancel->deadline;
    }
    // Parent at T+30s, child asks for T+1h: the child keeps T+30s.
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  }
  state->deadline = deadline;
  auto node = std::make_shared<Node>();
  node->parent = pnode;
  node->cancel = state;
  Context ctx(node);
  if (pnode->cancel) {
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> pweak = pnode->cancel;
    // Both pointers are weak, so neither state keeps the other alive. The parent's err is copied,
    // so a cause given to the parent's cancel also shows in the child's Err. When the parent has
    // already ended, AfterFunc runs this at once and the child ends before Derive returns. Calling
    // AfterFunc also counts as a look at the parent.
    AfterFuncHandle hook = Context(pnode).AfterFunc([weak, pweak] {
      auto child = weak.lock();
      auto par = pweak.lock();
      if (!child) return;
      Error why = ErrCanceled;
      if (par) {
        std::lock_guard<std::mutex> lock(par->mu);
        why = par->err;
      }
      child->Cancel(why);
    });
    // When this state is destroyed, the handle's destructor erases the registration from the
    // parent, so a long-lived parent does not gather callbacks of dead children.
    std::lock_guard<std::mutex> lock(state->mu);
    state->parent_hook = std::move(hook);
  }
  if (deadline) {
    // A deadline already past ends the context at once, without the timer.
    if (*deadline <= std::chrono::steady_clock::now()) {
      state->Cancel(ErrDeadlineExceeded);
    } else {
      Timer::Get().Schedule(*deadline, state);
    }
  }
  return {ctx, CancelFunc(state)};
}

}  // namespace
}  // namespace ctxdetail

using ctxdetail::CancelState;
using ctxdetail::Node;

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// The id is cleared first, so a second Release or the destructor does nothing. False also when
// Cancel has already swapped the callback out.
bool AfterFuncHandle::Release() {
  if (id_ == 0) return false;
  uint64_t id = std::exchange(id_, 0);
  auto s = state_.lock();
  state_.reset();
  if (!s) return false;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->callbacks.erase(id) > 0;
}

Context::Context() : node_(ctxdetail::BackgroundNode()) {}

bool Context::Done() const { return node_->cancel && node_->cancel->IsDone(); }

Error Context::Err() const {
  if (!node_->cancel) return {};
  node_->cancel->Use();
  std::lock_guard<std::mutex> lock(node_->cancel->mu);
  return node_->cancel->done ? node_->cancel->err : Error();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard<std::mutex> lock(node_->cancel->mu);
  return node_->cancel->deadline;
}

// A context that cannot end just sleeps and reports false; the predicate covers spurious wakeups.
bool Context::WaitUntil(SteadyTime t) const {
  if (!node_->cancel) {
    std::this_thread::sleep_until(t);
    return false;
  }
  auto& s = *node_->cancel;
  s.Use();
  std::unique_lock<std::mutex> lock(s.mu);
  return s.cv.wait_until(lock, t, [&] { return s.done; });
}

Error Context::Sleep(std::chrono::nanoseconds d) const {
  if (WaitUntil(std::chrono::steady_clock::now() + d)) return Err();
  return {};
}

void Context::Wait() const {
  if (!node_->cancel) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  auto& s = *node_->cancel;
  s.Use();
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.done; });
}

// Registration and Cancel's swap both happen under mu, so fn is either in the map before the swap
// or sees done here; it is never lost.
AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  if (!node_->cancel) return {};
  auto& s = *node_->cancel;
  s.Use();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.done) {
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = s.next_id++;
  s.callbacks.emplace(id, std::move(fn));
  return AfterFuncHandle(node_->cancel, id);
}

// Keys compare by address; the nearest match wins, so an inner WithValue shadows an outer one with
// the same key.
const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && n->value.has_value()) return &n->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled);
}

void CancelFunc::operator()(const Error& cause) const {
  // An empty cause falls back to ErrCanceled, so Err is never empty after a cancel.
  if (state_) state_->Cancel(cause ? cause : ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return ctxdetail::Derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithCancelOnUse(const Context& parent, std::function<void()> start) {
  return ctxdetail::Derive(parent, std::nullopt, std::move(start));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return ctxdetail::Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  // The timeout becomes an absolute deadline at the moment of the call.
  return ctxdetail::Derive(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node();
  // Shares the parent's state, so it ends exactly when the parent does and has no CancelFunc of
  // its own.
  node->cancel = parent.node()->cancel;
  node->key = key;
  node->value = std::move(value);
  return Context(node);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node();
  return Context(node);
}

}  // namespace tav::base
