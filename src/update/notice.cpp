/*
 * Decides whether a run of tav may show the daily update notice, reads latest.json on a detached
 * thread, and prints at most one line after a successful command, keeping its state in
 * update-check.json under Dir. Start applies Eligible, then loads the state, and starts the thread
 * only when the last successful check is a day or more old. The thread holds a shared_ptr to the
 * notice, runs check, and then runs checked, which clears checking_, wakes WaitForCheck and lowers
 * the process-wide Pending count. Finish and check both go through change, which re-reads and
 * rewrites the file under mu_. Debug lines are buffered under log_mu_ and written only by flush.
 */
#include "update/notice.h"

#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/atomicfile.h"
#include "platform/files.h"
#include "platform/readfile.h"
#include "version/semver.h"

namespace tav::update {
namespace {

constexpr std::string_view kFile = "update-check.json";
// One period serves both rules: how often latest.json is read and how often the line is printed.
constexpr auto kPeriod = std::chrono::hours(24);
constexpr auto kCheckLimit = std::chrono::seconds(3);

// Allocated once and never destroyed, so a detached check still running as the process exits never
// touches a destroyed counter.
std::atomic<int>& Pending() {
  static std::atomic<int>& pending = *new std::atomic<int>(0);
  return pending;
}

// After trimming and lowercasing, any value other than empty, "0" or "false" counts as set. So "
// Yes " and "TRUE" count, while " 0 ", "FALSE" and "  " do not.
bool OptedOut(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return !(v.empty() || v == "0" || v == "false");
}

// Each marker is judged by the OptedOut rule, so CI=0 alone is not CI, but any other marker with a
// value breaks the run out.
bool InCI(const std::function<std::string(const std::string&)>& getenv) {
  for (const char* marker :
       {"CI", "CONTINUOUS_INTEGRATION", "BUILD_NUMBER", "RUN_ID", "GITHUB_ACTIONS", "GITLAB_CI", "TF_BUILD",
        "JENKINS_URL", "BUILDKITE", "CIRCLECI", "TEAMCITY_VERSION", "CODEBUILD_BUILD_ID"}) {
    if (OptedOut(getenv(marker))) return true;
  }
  return false;
}

// Splitting on single spaces and dropping empty words turns "tav  version" into the two words tav
// and version. Only the second word, the top-level command, is compared, so "tav __complete repo"
// is skipped while a bare "tav" is not.
bool SkippedCommand(const std::string& path) {
  std::vector<std::string> words;
  for (const auto& w : base::Split(path, " ")) {
    if (!w.empty()) words.push_back(w);
  }
  if (words.size() < 2) return false;
  for (const char* c : {"mcp", "help", "update", "version", "completion", "__complete", "__completeNoDesc"}) {
    if (words[1] == c) return true;
  }
  return false;
}

}  // namespace

// An explicit false setting wins over the environment. A true or absent setting leaves the answer
// to the variable.
bool NoticeOn(std::optional<bool> setting, const std::function<std::string(const std::string&)>& getenv) {
  if (setting.has_value() && !*setting) return false;
  return !OptedOut(getenv("TAVRIN_NO_UPDATE_NOTICE"));
}

bool BackgroundChecksPending() { return Pending().load() > 0; }

// The rules run in this order and the first that fails gives the reason. A dev build in CI
// therefore reports "not a release build". A missing Getenv reads every variable as unset.
std::pair<bool, std::string> Notice::Eligible(const NoticeFacts& facts, const std::string& command_path) const {
  auto getenv = [&](const std::string& k) { return Getenv ? Getenv(k) : std::string(); };
  if (!version::ValidRelease(Current)) return {false, "not a release build"};
  // A '-' in a valid release version marks a prerelease such as 1.2.3-rc.1.
  if (Current.find('-') != std::string::npos) return {false, "a prerelease build"};
  if (OptedOut(getenv("TAVRIN_NO_UPDATE_NOTICE"))) return {false, "TAVRIN_NO_UPDATE_NOTICE is set"};
  if (facts.NoticeFalse) return {false, "update_notice is false"};
  if (InCI(getenv)) return {false, "running in CI"};
  if (!facts.StdoutTTY || !facts.StderrTTY) return {false, "output is not a terminal"};
  if (facts.MachineOutput) return {false, "machine readable output"};
  if (facts.NoInput) return {false, "--no-input"};
  if (SkippedCommand(command_path)) return {false, "not for this command"};
  return {true, ""};
}

void Notice::Start(const NoticeFacts& facts, const std::string& command_path, std::shared_ptr<base::Writer> debug) {
  debug_ = std::move(debug);
  auto [ok, reason] = Eligible(facts, command_path);
  if (!ok) {
    // The this-> is needed because the parameter named debug hides the member function.
    this->debug(base::Sprintf("update notice: off (%s)", reason));
    flush();
    return;
  }
  // Set only once the run is eligible, so Finish on an ineligible run prints nothing, whatever the
  // file says.
  active_ = true;
  State state;
  auto loaded = Load();
  // An unreadable file leaves a default State, so the check is made just as on a first run.
  if (loaded.ok()) {
    state = *loaded;
  } else {
    this->debug(base::Sprintf("update notice: reading %s: %v", kFile, loaded.error()));
  }
  base::Time now = Now ? Now() : base::Time::Now();
  // A check 23 hours ago skips the thread. At 24 hours the difference is no longer below kPeriod,
  // so a check starts.
  if (now.Sub(state.CheckedAt) < kPeriod) {
    flush();
    return;
  }
  // The check owns a reference to the notice, so it never outlives it.
  ++Pending();
  {
    std::lock_guard<std::mutex> lock(check_mu_);
    // Set before the thread starts, so WaitForCheck cannot return before the check has even begun.
    checking_ = true;
  }
  try {
    std::thread([self = shared_from_this()] {
      // Nothing thrown may escape the thread, since that would end the process. CaughtError turns
      // it into an Error, which is only logged.
      try {
        self->check();
      } catch (...) {
        // Counts as no answer: the next run checks again.
        base::Error err = base::CaughtError();
        try {
          self->debug(base::Sprintf("update notice: %v", err));
        } catch (...) {
        }
      }
      self->checked();
    }).detach();
  } catch (const std::system_error& e) {
    // No check this run; the next one tries again.
    this->debug(base::Sprintf("update notice: starting the check: %s", e.what()));
    checked();
  }
  flush();
}

void Notice::checked() {
  {
    std::lock_guard<std::mutex> lock(check_mu_);
    checking_ = false;
  }
  // Notified after the lock is released. The count is lowered last, after the waiter can already
  // proceed.
  check_cv_.notify_all();
  --Pending();
}

// Every early return leaves the file untouched, so checkedAt stays old and the next run checks
// again. Only a successful read stores both the time and the version.
void Notice::check() {
  if (!Source) return;
  auto source = Source();
  if (!source.ok()) {
    debug(base::Sprintf("update notice: %v", source.error()));
    return;
  }
  // The read of latest.json is bounded by kCheckLimit. cancel frees the timer as soon as the fetch
  // returns.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kCheckLimit);
  auto latest = source->FetchLatest(ctx);
  cancel();
  if (!latest.ok()) {
    debug(base::Sprintf("update notice: %v", latest.error()));
    return;
  }
  base::Time now = Now ? Now() : base::Time::Now();
  change([&](State& s) {
    s.CheckedAt = now;
    s.Latest = latest->Version;
  });
}

// Returns at once when Start never set checking_.
void Notice::WaitForCheck() {
  std::unique_lock<std::mutex> lock(check_mu_);
  check_cv_.wait(lock, [this] { return !checking_; });
}

void Notice::Finish(base::Writer& w) {
  if (!active_) {
    flush();
    return;
  }
  std::string line;
  base::Time now = Now ? Now() : base::Time::Now();
  change([&](State& s) {
    // The line is due only when the stored version is newer than Current and the last line was
    // printed at least kPeriod ago. It is chosen inside change, so notifiedAt and the decision
    // come from the same locked read.
    if (version::CompareReleases(s.Latest, Current) > 0 && now.Sub(s.NotifiedAt) >= kPeriod) {
      s.NotifiedAt = now;
      line = Line(s.Latest);
    }
  });
  // Printed after change returns, outside mu_. A failed Save still prints the line.
  if (!line.empty()) (void)w.Write(line + "\n");
  flush();
}

std::string Notice::Line(const std::string& latest) const {
  std::string action = "run 'tav update'";
  if (Method) {
    update::Method m = Method();
    // The detected method's command replaces "tav update" only when the kind is not "archive" and
    // the command is non-empty.
    if (m.Kind != "archive" && !m.Command.empty()) action = "run '" + m.Command + "'";
  }
  return base::Sprintf(
      "A new version of tav is available: %s -> %s; %s. (Turn this notice off with %s=1 or 'tav config set "
      "update_notice false'.)",
      Current, latest, action, "TAVRIN_NO_UPDATE_NOTICE");
}

// Re-reads the file on every call, so an update builds on whatever was last saved. Because State
// compares all three fields, an unchanged state is never rewritten.
void Notice::change(const std::function<void(State&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  State state;
  auto loaded = Load();
  if (loaded.ok()) {
    state = *loaded;
  } else {
    debug(base::Sprintf("update notice: reading %s: %v", kFile, loaded.error()));
  }
  State next = state;
  fn(next);
  if (next == state) return;
  if (base::Error err = Save(next)) debug(base::Sprintf("update notice: writing %s: %v", kFile, err));
}

base::Result<State> Notice::Load() const {
  // Reads at most 1 MiB. A missing file gives an empty optional, which becomes a default State
  // rather than an error.
  auto text = platform::ReadWholeFile(Dir + "/" + std::string(kFile), 1 << 20);
  if (!text.ok()) return text.error();
  State state;
  if (!text->has_value()) return state;
  auto value = json::Parse(**text);
  if (!value.ok()) return value.error();
  base::Error err = json::ReadObject(*value, "update.State", [&](const json::Object& o) {
    o.Get("checkedAt", state.CheckedAt);
    o.Get("latest", state.Latest);
    o.Get("notifiedAt", state.NotifiedAt);
  });
  if (err) return err;
  return state;
}

base::Error Notice::Save(const State& state) const {
  std::string text;
  json::Writer w(text);
  w.BeginObject();
  w.MemberTime("checkedAt", state.CheckedAt);
  w.MemberString("latest", state.Latest);
  w.MemberTime("notifiedAt", state.NotifiedAt);
  w.EndObject();
  if (base::Error err = w.Err()) return err;
  // The directory is created 0700 first. The file is then replaced through a temporary with mode
  // 0600, so a reader sees either the old contents or the new.
  if (base::Error err = platform::MakeDirs(Dir, 0700)) return err;
  return platform::WriteFileAtomic(Dir + "/" + std::string(kFile), text,
                                   {.mode = 0600, .temp_prefix = ".update-check.json."});
}

void Notice::debug(std::string line) {
  if (!debug_) return;
  // log_mu_ is needed because the check thread and the caller both append.
  std::lock_guard<std::mutex> lock(log_mu_);
  logs_.push_back(std::move(line));
}

void Notice::flush() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    // The lines are swapped out under the lock and written outside it, so a slow writer never
    // blocks the thread's debug calls.
    lines.swap(logs_);
  }
  if (!debug_) return;
  for (const auto& l : lines) (void)debug_->Write(l + "\n");
}

}  // namespace tav::update
