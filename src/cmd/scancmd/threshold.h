// The --fail-on threshold: which findings count and when the command exits 5.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/result.h"

namespace tav::scancmd {

// Numbers of findings of one scan per severity.
struct counts {
  int64_t Critical = 0;
  int64_t High = 0;
  int64_t Medium = 0;
  int64_t Low = 0;
  int64_t Unknown = 0;
  int64_t Total = 0;

  // The findings at or above the threshold (unknown ones never count).
  int64_t reaching(const api::Severity& threshold) const;
};

counts countsOfOverview(const api::ScanOverview& o);
// Counts findings by their severity in any case; other texts are unknown.
counts countFindings(const std::vector<api::Finding>& findings);

// A --fail-on value: trimmed, any case, one of low, medium, high, critical.
base::Result<api::Severity> parseThreshold(const std::string& text);

// None when nothing reaches the threshold; the exit-5 error otherwise.
base::Error checkThreshold(const std::string& scan_id, const counts& c, const api::Severity& threshold);

// A --severity value of scan list (unknown included), and a --type value
// (a format name as repo list --format reads it).
base::Result<api::Severity> parseSeverity(const std::string& text);
base::Result<api::RepoType> parseListType(const std::string& text);

}  // namespace tav::scancmd
