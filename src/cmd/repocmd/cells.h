// Cell texts and flag readers shared by the repository commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tav::repocmd {

// "-" for a zero time, else the UTC date ("2026-03-01").
std::string day(const base::Time& t);

// day() for the rows of one list, whose times mostly share their days: the
// date text is worked out once while the times stay in one UTC day.
class DayCells {
 public:
  std::string operator()(const base::Time& t);

 private:
  bool known_ = false;
  int64_t days_ = 0;  // whole days since 1970-01-01 of the text's date
  std::string text_;
};

// "%d B" below 1024 (negative counts included); otherwise "%.1f %ciB" with
// K, M, G, T, P or E after dividing by 1024 until the quotient is below 1024.
std::string humanSize(int64_t bytes);

// The server's name of a --format value (blanks trimmed, any case), or the
// usage error naming the nine formats.
base::Result<api::RepoType> parseFormat(const std::string& text);

// The risky changes of a settings update, in their fixed order.
std::vector<std::string> settingRisks(const api::RepoSettingsUpdate& update);

}  // namespace tav::repocmd
