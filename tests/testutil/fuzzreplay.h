// Replays fuzzing corpora under ctest: every file of <root>/<target>/ goes
// through the property check of its target, which returns "" when the
// input keeps the properties and otherwise says what broke. Each target
// must have at least one corpus file.
//
//   testutil::ReplayCorpora(dir + "/fuzz/corpus", {"manifest", "index"}, fuzz::Check);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::testutil {

using FuzzCheck = std::function<std::string(std::string_view target, std::string_view data)>;

// Adds a test failure for each file that breaks a property and for each
// target without files.
void ReplayCorpora(const std::string& root, const std::vector<std::string>& targets, const FuzzCheck& check);

}  // namespace tav::testutil
