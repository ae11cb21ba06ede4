/*
 * Checks that ToOrderedJSON keeps member order, exact 64-bit integers and scalars alone, and
 * converts 5000 nested arrays without failing.
 */
#include "api/paging/jsonread.h"

#include <gtest/gtest.h>

#include <string>

namespace tav::paging {
namespace {

TEST(RawJSON, ToOrderedJSONKeepsOrderAndExactIntegers) {
  auto v = Parse(R"({"z":9223372036854775807,"a":18446744073709551615,"m":[1.5,"s",null,true,{"k":{}}],"big":1e400,
                     "z":-1})");
  ASSERT_TRUE(v.ok());
  auto j = ToOrderedJSON(*v);
  // The duplicate "z" keeps its first place but takes its last value, -1; 18446744073709551615
  // fits only the unsigned read; 1e400 comes out null.
  EXPECT_EQ(j.dump(), R"({"z":-1,"a":18446744073709551615,"m":[1.5,"s",null,true,{"k":{}}],"big":null})");
  EXPECT_EQ(ToOrderedJSON(*Parse("\"only\"")).dump(), R"("only")");
}

TEST(RawJSON, ToOrderedJSONHandlesDeepNesting) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto v = Parse(deep);
  ASSERT_TRUE(v.ok());
  auto j = ToOrderedJSON(*v);
  EXPECT_TRUE(j.is_array());
}

}  // namespace
}  // namespace tav::paging
