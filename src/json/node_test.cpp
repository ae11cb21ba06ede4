#include "json/node.h"

#include <gtest/gtest.h>

#include "json/read.h"

#include <cstdint>
#include <string>

namespace tav::json {
namespace {

TEST(NodeTest, BraceListsBuildObjectsAndArrays) {
  struct Case {
    Node node;
    std::string want;
  };
  const Case cases[] = {
      {Node{{"type", "string"}, {"description", "d"}}, R"({"type":"string","description":"d"})"},
      {Node{{"z", 1}, {"a", {{"b", true}}}}, R"({"z":1,"a":{"b":true}})"},
      {Node{1, "two", nullptr}, R"([1,"two",null])"},
      {Node{{"a", 1}, {2, 3}}, R"([["a",1],[2,3]])"},
      {Node::array({"string", "null"}), R"(["string","null"])"},
      {Node::array(), "[]"},
      {Node::object(), "{}"},
      {Node{{"k", 1}, {"k", 2}}, R"({"k":2})"},
      {Node(std::vector<std::string>{"x", "y"}), R"(["x","y"])"},
      {Node(INT64_MIN), "-9223372036854775808"},
      {Node(UINT64_MAX), "18446744073709551615"},
      {Node(1.5), "1.5"},
      {Node(std::numeric_limits<double>::quiet_NaN()), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.node.dump(), c.want);
}

TEST(NodeTest, ParseKeepsOrderNumbersAndFirstPlaceOfRepeats) {
  auto n = Node::Parse(R"( {"z":-1,"a":18446744073709551616,"m":[1.50,"s",null,true,{"k":{}}],"z":2} )");
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(n->dump(), R"({"z":2,"a":18446744073709551616,"m":[1.50,"s",null,true,{"k":{}}]})");
  EXPECT_FALSE(Node::Parse("{").ok());
  EXPECT_FALSE(Node::Parse("1 2").ok());
  EXPECT_FALSE(Node::Parse(std::string(json::kMaxDepth + 1, '[')).ok());
}

TEST(NodeTest, DeepTreesNeedNoDeepStack) {
  std::string text = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  auto n = Node::Parse(text);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->dump(), text);
  Node copy = *n;
  EXPECT_EQ(copy, *n);
  copy = Node::array();
  copy = *n;
  EXPECT_EQ(copy.dump(), text);
}

TEST(NodeTest, NumberShapes) {
  struct Case {
    const char* text;
    bool integer, unsignedInt;
    int64_t i;
    uint64_t u;
    double d;
  };
  const Case cases[] = {
      {"0", true, true, 0, 0, 0},
      {"-5", true, false, -5, 0, -5},
      {"18446744073709551615", true, true, INT64_MAX, UINT64_MAX, 1.8446744073709552e19},
      {"18446744073709551616", false, false, INT64_MAX, UINT64_MAX, 1.8446744073709552e19},
      {"-9223372036854775809", false, false, INT64_MIN, 0, -9.223372036854775808e18},
      {"2.9", false, false, 2, 2, 2.9},
      {"1e2", false, false, 100, 100, 100},
  };
  for (const Case& c : cases) {
    auto n = Node::Parse(c.text);
    ASSERT_TRUE(n.ok()) << c.text;
    EXPECT_TRUE(n->is_number()) << c.text;
    EXPECT_EQ(n->is_number_integer(), c.integer) << c.text;
    EXPECT_EQ(n->is_number_unsigned(), c.unsignedInt) << c.text;
    EXPECT_EQ(n->is_number_float(), !c.integer) << c.text;
    EXPECT_EQ(n->get<int64_t>(), c.i) << c.text;
    EXPECT_EQ(n->get<uint64_t>(), c.u) << c.text;
    EXPECT_DOUBLE_EQ(n->get<double>(), c.d) << c.text;
  }
}

TEST(NodeTest, EqualityComparesNumbersByValue) {
  EXPECT_EQ(*Node::Parse("1.0"), Node(1));
  EXPECT_EQ(*Node::Parse("-0"), Node(0));
  EXPECT_EQ(*Node::Parse(R"({"a":[1,"x"]})"), (Node{{"a", {1, "x"}}}));
  EXPECT_NE(Node("1"), Node(1));
  EXPECT_NE(*Node::Parse(R"({"a":1,"b":2})"), *Node::Parse(R"({"b":2,"a":1})"));
  EXPECT_NE(Node(nullptr), Node(false));
}

TEST(NodeTest, MembersAndElements) {
  Node n;
  EXPECT_TRUE(n.empty());
  n["b"] = 1;
  n["a"]["x"] = "y";
  n["list"].push_back("p");
  n["list"].push_back(2);
  EXPECT_EQ(n.dump(), R"({"b":1,"a":{"x":"y"},"list":["p",2]})");
  EXPECT_TRUE(n.contains("a"));
  EXPECT_FALSE(n.contains("x"));
  EXPECT_EQ(n.value("a", Node()).dump(), R"({"x":"y"})");
  EXPECT_EQ(n.value("b", "def"), "def");
  EXPECT_EQ(n["a"].value("x", "def"), "y");
  const Node& c = n;
  EXPECT_TRUE(c["missing"].is_null());
  EXPECT_TRUE(c["list"][5].is_null());
  EXPECT_EQ(n.erase("b"), 1u);
  EXPECT_EQ(n.erase("b"), 0u);
  std::string keys;
  for (auto it = n.begin(); it != n.end(); ++it) keys += it.key();
  EXPECT_EQ(keys, "alist");
  EXPECT_THROW(n["list"]["k"], std::logic_error);
  EXPECT_THROW(n["a"].push_back(1), std::logic_error);
}

TEST(NodeTest, StringsAreWrittenWithoutHTMLEscaping) {
  EXPECT_EQ(Node("a<b>&\"c\\\n\x01").dump(), R"("a<b>&\"c\\\n\u0001")");
  EXPECT_EQ(Node(std::string("bad\xff")).dump(), R"("bad\ufffd")");
}

}  // namespace
}  // namespace tav::json
