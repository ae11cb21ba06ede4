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

// "%d B" below 1024 (negative counts included); otherwise "%.1f %ciB" with
// K, M, G, T, P or E after dividing by 1024 until the quotient is below 1024.
std::string humanSize(int64_t bytes);

// The server's name of a --format value (blanks trimmed, any case), or the
// usage error naming the nine formats.
base::Result<api::RepoType> parseFormat(const std::string& text);

// The risky changes of a settings update, in their fixed order.
std::vector<std::string> settingRisks(const api::RepoSettingsUpdate& update);

}  // namespace tav::repocmd
