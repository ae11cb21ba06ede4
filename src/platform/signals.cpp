#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tav::platform {

namespace {

// Signal numbers fit below this bound on Linux (real-time signals included).
constexpr int kMaxSignal = 65;

// Written only before a handler is installed for the signal: what the
// signal did before we took it over, given back when nobody watches it.
struct sigaction g_previous[kMaxSignal];
std::atomic<int> g_pipe_write{-1};
// How often the handler caught each signal. It counts before it writes to
// the pipe, so a signal whose byte is still in the pipe is counted already.
std::atomic<uint32_t> g_caught[kMaxSignal];

// The handler runs on whatever thread the kernel picks and only wakes the
// watcher thread through the pipe (async-signal-safe). The signal stays
// caught: a second one (a second Ctrl-C, or `timeout` sending SIGTERM to the
// process and then to its group) must not end the process while the
// command cleans up after the first.
extern "C" void OnSignal(int sig) {
  int saved = errno;
  if (sig > 0 && sig < kMaxSignal) g_caught[sig].fetch_add(1);
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    ssize_t n;
    do {
      n = write(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
  }
  errno = saved;
}

struct Watch {
  std::set<int> signals;
  base::CancelFunc cancel;
};

// One per process, never destroyed: the watcher thread reads its pipe until
// the process ends.
class Hub {
 public:
  static Hub& Get() {
    static Hub& hub = *new Hub();
    return hub;
  }

  uint64_t Add(std::set<int> signals, base::CancelFunc cancel) {
    std::lock_guard<std::mutex> lock(mu_);
    OpenLocked();
    uint64_t id = ++next_id_;
    for (int sig : signals) {
      if (sig <= 0 || sig >= kMaxSignal) continue;
      if (users_[sig]++ == 0) Install(sig);
    }
    watches_[id] = Watch{std::move(signals), std::move(cancel)};
    return id;
  }

  // Starts the thread that reads the pipe and cancels the watches, once:
  // only a run that waits on a watched context needs it.
  void StartWatcher() {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_ || read_fd_ < 0) return;
    // Without a thread (std::system_error) no signal could cancel anything:
    // the caller gets the exception.
    std::thread([this, rd = read_fd_] { Loop(rd); }).detach();
    started_ = true;
  }

  // Cancels the watches of every watched signal that was caught but not
  // yet acted on, here and now; waits (up to a second) for one still
  // pending to be caught first.
  void Settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      sigset_t pending;
      sigemptyset(&pending);
      // The return from this call is where a pending signal is caught, if
      // no other thread took it first.
      sigpending(&pending);
      std::vector<int> due;
      bool on_its_way = false;
      std::unique_lock<std::mutex> acting(act_mu_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (int sig = 1; sig < kMaxSignal; ++sig) {
          if (users_[sig] == 0) continue;
          uint32_t caught = g_caught[sig].load();
          if (caught != acted_[sig]) {
            acted_[sig] = caught;
            due.push_back(sig);
          } else if (sigismember(&pending, sig) == 1) {
            on_its_way = true;
          }
        }
      }
      for (int sig : due) Fire(sig);
      if (!on_its_way || std::chrono::steady_clock::now() >= until) return;
      acting.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Removes a watch; the signals nobody watches any more get back their
  // earlier effect.
  void Remove(uint64_t id) {
    base::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = watches_.find(id);
      if (it == watches_.end()) return;
      cancel = it->second.cancel;
      ReleaseLocked(it->second.signals);
      watches_.erase(it);
    }
    cancel();
  }

 private:
  Hub() = default;

  // The pipe the handler writes to, made before the first handler is
  // installed: a signal that comes before the watcher runs waits in it.
  void OpenLocked() {
    if (read_fd_ >= 0) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The handler must never block on a full pipe.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    read_fd_ = fds[0];
    g_pipe_write.store(fds[1]);
  }

  void Install(int sig) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, nullptr, &g_previous[sig]);
    sigaction(sig, &sa, nullptr);
  }

  void ReleaseLocked(const std::set<int>& signals) {
    for (int sig : signals) {
      if (sig <= 0 || sig >= kMaxSignal) continue;
      if (--users_[sig] == 0) sigaction(sig, &g_previous[sig], nullptr);
    }
  }

  void Loop(int rd) {
    for (;;) {
      unsigned char b;
      ssize_t n = read(rd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Settle may have acted on this one already.
      std::lock_guard<std::mutex> acting(act_mu_);
      bool due = false;
      if (b < kMaxSignal) {
        std::lock_guard<std::mutex> lock(mu_);
        due = acted_[b] != g_caught[b].load();
        if (due) ++acted_[b];
      }
      if (!due) continue;
      try {
        Fire(b);
      } catch (...) {
        // A hook of a cancelled context failed; the contexts have ended all
        // the same, and the watcher goes on.
      }
    }
  }

  // Cancels every watch of the signal. The watches stay, and with them the
  // handlers, until their owners stop them.
  void Fire(int sig) {
    std::vector<base::CancelFunc> fired;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [id, watch] : watches_) {
        if (watch.signals.count(sig)) fired.push_back(watch.cancel);
      }
    }
    const base::Error why(std::make_shared<SignalError>(sig));
    for (auto& cancel : fired) cancel(why);
  }

  // Held while a catch is acted on, from the choice to the end of its
  // cancellations, so that Settle returns only after them.
  std::mutex act_mu_;
  std::mutex mu_;
  int read_fd_ = -1;
  bool started_ = false;
  uint64_t next_id_ = 0;
  int users_[kMaxSignal] = {};
  uint32_t acted_[kMaxSignal] = {};  // of g_caught, the catches acted on
  std::map<uint64_t, Watch> watches_;
};

std::pair<base::Context, StopFunc> notify(const base::Context& parent, std::set<int> signals) {
  auto [ctx, cancel] = base::WithCancelOnUse(parent, [] { Hub::Get().StartWatcher(); });
  uint64_t id = Hub::Get().Add(std::move(signals), cancel);
  StopFunc stop = [id, cancel] {
    Hub::Get().Remove(id);
    cancel();
  };
  return {ctx, stop};
}

bool Ignored(int sig) {
  struct sigaction sa {};
  return sigaction(sig, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
}

}  // namespace

void SettleSignals() { Hub::Get().Settle(); }

int SignalOf(const base::Error& err) {
  auto sig = base::As<SignalError>(err);
  return sig ? sig->Signal : 0;
}

std::pair<base::Context, StopFunc> NotifyContext(const base::Context& parent, std::initializer_list<int> signals) {
  return notify(parent, std::set<int>(signals));
}

std::pair<base::Context, StopFunc> NotifyTermination(const base::Context& parent) {
  std::set<int> signals = {SIGINT, SIGTERM};
  if (!Ignored(SIGHUP)) signals.insert(SIGHUP);
  return notify(parent, std::move(signals));
}

}  // namespace tav::platform
