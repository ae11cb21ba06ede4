// The daily update notice: a person who runs tav in a terminal is told, at
// most once a day and after a successful command, that a newer release
// exists. What is known comes from a background read of latest.json, made
// at most once a day and never waited for, recorded in update-check.json.
//
//   auto notice = std::make_shared<update::Notice>();   // fields set by the Factory
//   notice->Start(facts, "tav repo list", debug);       // pre-run
//   ...the command...
//   notice->Finish(*ios->ErrOut);                        // post-run, after success only
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "update/detect.h"
#include "update/release.h"

namespace tav::update {

// False when config.yml stores update_notice: false; otherwise true unless
// TAVRIN_NO_UPDATE_NOTICE (trimmed, any case) is something other than
// empty, "0" or "false".
bool NoticeOn(std::optional<bool> setting, const std::function<std::string(const std::string&)>& getenv);

// The contents of update-check.json.
struct State {
  base::Time CheckedAt;   // checkedAt: when latest.json was last read
  std::string Latest;     // latest: the version it named
  base::Time NotifiedAt;  // notifiedAt: when the line was last printed
  friend bool operator==(const State&, const State&) = default;
};

// What decides whether a notice may show.
struct NoticeFacts {
  bool StdoutTTY = false;
  bool StderrTTY = false;
  bool MachineOutput = false;  // --output other than table, or --jq
  bool NoInput = false;
  bool NoticeFalse = false;  // update_notice: false in config.yml
};

// Whether any notice check still runs in the background.
bool BackgroundChecksPending();

class Notice : public std::enable_shared_from_this<Notice> {
 public:
  std::string Current;  // the build's version
  std::string Dir;      // the configuration directory
  std::function<base::Result<update::Source>()> Source;
  std::function<update::Method()> Method;
  std::function<std::string(const std::string&)> Getenv;
  std::function<base::Time()> Now;

  // The answer and, when it is false, the reason.
  std::pair<bool, std::string> Eligible(const NoticeFacts& facts, const std::string& command_path) const;
  void Start(const NoticeFacts& facts, const std::string& command_path, std::shared_ptr<base::Writer> debug);
  // Prints at most one line to w; never waits for the background check.
  void Finish(base::Writer& w);

  // The notice line for a newer version.
  std::string Line(const std::string& latest) const;

  // Waits until the background check this notice started has ended (for
  // tests; Finish never waits).
  void WaitForCheck();

  base::Result<State> Load() const;
  base::Error Save(const State& state) const;

 private:
  void check();
  // Ends the check this notice started (its thread's last step).
  void checked();
  // Applies change to the stored state under the lock; writes only a change.
  void change(const std::function<void(State&)>& fn);
  // Keeps a debug line for the next flush (only with a debug writer).
  void debug(std::string line);
  void flush();

  std::mutex mu_;
  bool active_ = false;
  std::shared_ptr<base::Writer> debug_;
  std::mutex check_mu_;
  std::condition_variable check_cv_;
  bool checking_ = false;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

}  // namespace tav::update
