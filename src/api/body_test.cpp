/*
 * Checks that Body keeps the writer's text for records, text members, lists and hand-written
 * values, and that a value with no JSON form leaves an error in Err instead of a usable body.
 */
#include "api/body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "api/records.h"

namespace tav::api {
namespace {

TEST(Body, WritesRecordsMembersAndLists) {
  RepoUpdate update;
  update.Description = "a <b> & \"c\"";
  struct Case {
    std::string name;
    Body body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"members keep their order", Body::Members({{"password", "p\x01"}, {"usernameOrEmail", "alice"}}),
       R"({"password":"p\u0001","usernameOrEmail":"alice"})"},
      {"a list of texts", Body::Of(std::vector<std::string>{"a", "b"}), R"(["a","b"])"},
      {"an empty list", Body::Of(std::vector<std::string>{}), "[]"},
      {"a written value", Body::Write([](json::Writer& w) {
         w.BeginObject();
         w.Key("enabled");
         w.Bool(false);
         w.EndObject();
       }),
       R"({"enabled":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.body.Err()) << c.name;
    EXPECT_EQ(c.body.Text(), c.want) << c.name;
  }
  Body record = Body::Of(update);
  EXPECT_FALSE(record.Err());
  // The description must appear with only its quotes escaped: < and & pass through the writer
  // unchanged.
  EXPECT_NE(record.Text().find(R"("a <b> & \"c\"")"), std::string::npos) << record.Text();
}

TEST(Body, AValueWithNoJSONFormIsAnErrorNotABody) {
  Body nan = Body::Write([](json::Writer& w) { w.Double(std::nan("")); });
  // ASSERT stops the test here so that Message() is never read from an empty error.
  ASSERT_TRUE(nan.Err());
  EXPECT_EQ(nan.Err().Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace tav::api
