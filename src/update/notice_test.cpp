#include "update/notice.h"

#include <gtest/gtest.h>

#include <map>

namespace tav::update {
namespace {

TEST(NoticeOn, SettingAndEnvironment) {
  struct Case {
    std::optional<bool> setting;
    const char* env;  // null: unset
    bool want;
  } cases[] = {
      {std::nullopt, nullptr, true}, {true, nullptr, true}, {false, nullptr, false},
      {false, "0", false},           {true, "1", false},    {std::nullopt, " 0 ", true},
      {true, "FALSE", true},         {true, "", true},      {true, "yes", false},
      {std::nullopt, "TRUE", false}, {true, "  ", true},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const std::string& key) -> std::string {
      return key == "TAVRIN_NO_UPDATE_NOTICE" && c.env ? c.env : "";
    };
    EXPECT_EQ(NoticeOn(c.setting, getenv), c.want) << (c.env ? c.env : "(unset)");
  }
}

}  // namespace
}  // namespace tav::update
