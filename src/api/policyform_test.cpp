/*
 * Checks CadenceOf against a table. Each of the five names maps to its upper-case constant in any
 * letter case, while an empty text, surrounding blanks, "week", "dailyy" and unknown words give
 * none.
 */
#include "api/policyform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tav::api {
namespace {

TEST(CadenceOf, ANameInAnyCaseIsTheServersCadence) {
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"daily", "DAILY"},       {"Weekly", "WEEKLY"},       {"BIWEEKLY", "BIWEEKLY"}, {"monthly", "MONTHLY"},
      {"mOnThLy", "MONTHLY"},   {"quarterly", "QUARTERLY"}, {"", std::nullopt},       {" daily", std::nullopt},
      {"daily ", std::nullopt}, {"hourly", std::nullopt},   {"week", std::nullopt},   {"dailyy", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CadenceOf(c.typed), c.want) << c.typed;
}

}  // namespace
}  // namespace tav::api
