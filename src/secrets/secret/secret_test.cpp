#include "secrets/secret/secret.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace tav::secret {
namespace {

struct Record {
  std::string name;
  String token;
};

void to_json(nlohmann::ordered_json& j, const Record& r) { j = {{"name", r.name}, {"token", r.token}}; }

TEST(SecretString, EveryPrintedFormIsMasked) {
  String s("tvn_very_secret_value");
  EXPECT_EQ(base::Sprintf("%s|%v|%q", s, s, s), R"(***|***|"***")");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "***");
  nlohmann::ordered_json j = Record{"ci", s};
  EXPECT_EQ(j.dump(), R"({"name":"ci","token":"***"})");
  EXPECT_EQ(s.MarshalText(), "***");
}

TEST(SecretString, EmptyIsMaskedTooButTellsItself) {
  String empty;
  EXPECT_EQ(base::Sprintf("%v", empty), "***");
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(String("x").IsEmpty());
}

TEST(SecretString, RevealGivesTheExactBytes) {
  std::string raw("a\0b\xff c", 6);
  EXPECT_EQ(String(raw).Reveal(), raw);
}

}  // namespace
}  // namespace tav::secret
