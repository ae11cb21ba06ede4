// Cell texts and flag readers shared by the repository commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tav::repocmd {

// "-" for a zero time, else the UTC date ("2026-03-01").
std::string day(const base::Time& t);

// The cells of a list's columns are made in storage the column keeps, so a
// long list makes no text of its own per row: each cell is a view, good
// until the column's next cell.

// day() for the rows of one list, whose times mostly share their days: the
// date text is worked out once while the times stay in one UTC day.
class DayCells {
 public:
  std::string operator()(const base::Time& t) { return std::string(View(t)); }
  std::string_view View(const base::Time& t);

 private:
  bool known_ = false;
  int64_t days_ = 0;  // whole days since 1970-01-01 of the text's date
  std::string text_;
};

// "%d B" below 1024 (negative counts included); otherwise "%.1f %ciB" with
// K, M, G, T, P or E after dividing by 1024 until the quotient is below 1024.
std::string humanSize(int64_t bytes);

// humanSize, one cell after another.
class SizeCells {
 public:
  std::string_view operator()(int64_t bytes);

 private:
  char text_[32];
};

// The panel's type of a repository in lower case (ASCII letters only), one
// cell after another.
class TypeCells {
 public:
  std::string_view operator()(std::string_view type);

 private:
  char short_[16];
  std::string long_;
};

// The server's name of a --format value (blanks trimmed, any case; not the
// coordinate spelling "mvn"), or the usage error naming the formats.
base::Result<api::RepoType> parseFormat(const std::string& text);

// The risky changes of a settings update, in their fixed order.
std::vector<std::string> settingRisks(const api::RepoSettingsUpdate& update);

}  // namespace tav::repocmd
