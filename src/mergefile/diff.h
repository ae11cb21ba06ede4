// Line splitting shared by the line-oriented drivers, and the unified diff
// the editor shows before it writes a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tav::mergefile {

// The text cut after every line feed; each line keeps its ending (a carriage
// return before the line feed stays with it); only the last line may lack
// one. An empty text has no lines. The views point into text.
std::vector<std::string_view> SplitLines(std::string_view text);

// A unified diff of two contents with three lines of context and no time
// stamps; empty when the contents are equal. Exact up to a table of 4,000,000
// counters over the changed middle part; beyond that the middle is shown as
// all its old lines removed, then all its new lines added.
std::string UnifiedDiff(std::string_view old_label, std::string_view new_label, std::string_view old_text,
                        std::string_view new_text);

}  // namespace tav::mergefile
