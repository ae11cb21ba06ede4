/*
 * Tests the Node tree in three roles: built in code from brace lists and factory calls, read from
 * text by Node::Parse under its ParseOptions (depth limit, value limit, merging or keeping
 * repeated names, picking members), and written back by dump(). Most tests walk a table of Case
 * rows and compare each row's dump() with the expected text. Other tests build trees of 100,000
 * levels or objects of 100,000 members, far past what the reader allows. They check that copying,
 * comparing, lookups and destruction stay workable at that size. One of them runs on a reduced
 * stack through onSmallStack.
 */
#include "json/node.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "json/read.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace tav::json {
namespace {

// A brace list whose elements are all two-element lists with a string first becomes an object.
// Otherwise it becomes an array: in the [["a",1],[2,3]] row the second pair starts with a number.
// A brace list with a repeated key keeps one member with the last value, and NaN is written as
// null.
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

// Parse keeps member order and the exact spelling of numbers, both 1.50 and a value one above
// UINT64_MAX. The repeated "z" stays in first place but takes its last value, 2. Truncated input,
// a second top-level value and one level past kMaxDepth are all refused.
TEST(NodeTest, ParseKeepsOrderNumbersAndFirstPlaceOfRepeats) {
  auto n = Node::Parse(R"( {"z":-1,"a":18446744073709551616,"m":[1.50,"s",null,true,{"k":{}}],"z":2} )");
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(n->dump(), R"({"z":2,"a":18446744073709551616,"m":[1.50,"s",null,true,{"k":{}}]})");
  EXPECT_FALSE(Node::Parse("{").ok());
  EXPECT_FALSE(Node::Parse("1 2").ok());
  EXPECT_FALSE(Node::Parse(std::string(json::kMaxDepth + 1, '[')).ok());
}

// Exactly kMaxDepth nested arrays are accepted with the default options. The copy constructor and
// copy assignment must both reproduce that tree.
TEST(NodeTest, DeepTreesNeedNoDeepStack) {
  std::string text = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  auto n = Node::Parse(text);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->dump(), text);
  Node copy = *n;
  EXPECT_EQ(copy, *n);
  // Assigning over a node that already holds a value tests the replace path, not only
  // construction.
  copy = Node::array();
  copy = *n;
  EXPECT_EQ(copy.dump(), text);
}

// Runs f on a thread with a small stack (256 KiB): a walk that recursed once
// per level would overflow it long before 100,000 levels.
void onSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer pthread_create takes; arg
  // carries the std::function.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast only fits pthread_create's void* parameter; run reads f back through a const
  // pointer.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  // Joining before returning keeps the caller's f alive for the whole time the thread runs.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Deeper than the reader allows: built in code, level by level, alternating
// arrays and objects with a scalar at the bottom.
TEST(NodeTest, ATreeOf100000LevelsIsWrittenCopiedComparedAndDestroyed) {
  constexpr int kLevels = 100000;
  std::string text;
  // The worker only records results in these flags; the EXPECTs run on the test thread after
  // onSmallStack has joined.
  bool copied = false, equal = false, differs = false, reassigned = false, built = false, parsed = false;
  onSmallStack([&] {
    // Even levels push an empty Node into the current node, which becomes an array, and step into
    // it. Odd levels step into member "k", which operator[] creates, so the current node becomes
    // an object. When the loop ends, at points to the leaf, which is then replaced by bottom.
    auto build = [](const Node& bottom) {
      Node root;
      Node* at = &root;
      for (int i = 0; i < kLevels; ++i) {
        if (i % 2 == 0) {
          at->push_back(Node());
          // at is read from back() right after the only push_back into that array, so no later
          // push can move the element it points to.
          at = &at->back();
        } else {
          at = &(*at)["k"];
        }
      }
      *at = bottom;
      return root;
    };
    {
      Node tree = build(Node(1));
      built = tree.is_array() && tree[0].is_object() && tree[0]["k"].is_array();
      text = tree.dump();
      Node copy = tree;
      copied = copy.dump() == text;
      equal = copy == tree;
      // A tree of the same shape with the string "1" at the bottom must compare unequal, so
      // equality has to reach the deepest leaf.
      Node other = build(Node("1"));
      differs = !(other == tree);
      other = tree;  // the old tree is destroyed, the copy replaces it
      reassigned = other == tree;
      // tree, copy and other are destroyed here.
    }
    // Parsing kMaxDepth levels with keepDuplicates also runs on the 256 KiB stack and is expected
    // to succeed there.
    parsed = Node::Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), {.keepDuplicates = true}).ok();
  });
  EXPECT_TRUE(built);
  std::string want;
  // The expected text is built the same way. With 2 levels it would be [{"k":1}]: "[" for level 0,
  // {"k": for level 1, the scalar, then the closers in reverse level order.
  for (int i = 0; i < kLevels; ++i) want += i % 2 == 0 ? "[" : "{\"k\":";
  want += "1";
  for (int i = kLevels - 1; i >= 0; --i) want += i % 2 == 0 ? "]" : "}";
  EXPECT_EQ(text, want);
  EXPECT_TRUE(copied);
  EXPECT_TRUE(equal);
  EXPECT_TRUE(differs);
  EXPECT_TRUE(reassigned);
  EXPECT_TRUE(parsed);
}

// The two ways of reading an object with a repeated name: a message keeps
// the first place and the last value; an answer printed as received keeps
// every member. Lookups find the first either way, with or without an index
// (objects of 16 members and more).
TEST(NodeTest, RepeatedNamesAreMergedOrKept) {
  std::string many = "{";
  // Twenty distinct members plus a repeated k5 make 21 members, enough for the object to be
  // indexed.
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("k5":"again"})";
  struct Case {
    std::string text;
    std::string merged, kept;
    std::string key, mergedFound, keptFound;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", R"({"a":1,"b":2,"a":3})", "a", "3", "1"},
      {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})", R"({"a":{"x":1},"a":{"y":2}})", "a", R"({"y":2})",
       R"({"x":1})"},
      {R"({"a":[1],"a":null})", R"({"a":null})", R"({"a":[1],"a":null})", "a", "null", "[1]"},
      {R"({"o":{"k":1,"k":1}})", R"({"o":{"k":1}})", R"({"o":{"k":1,"k":1}})", "o", R"({"k":1})", R"({"k":1,"k":1})"},
      {R"({"":1,"":2})", R"({"":2})", R"({"":1,"":2})", "", "2", "1"},
      {many, "", "", "k5", R"("again")", "5"},
  };
  for (const Case& c : cases) {
    auto merged = Node::Parse(c.text);
    auto kept = Node::Parse(c.text, {.keepDuplicates = true});
    ASSERT_TRUE(merged.ok() && kept.ok()) << c.text;
    // The many row has no expected texts; only its lookups are checked. The merged parse finds
    // "again" and the kept parse finds the first value, 5.
    if (!c.merged.empty()) {
      EXPECT_EQ(merged->dump(), c.merged) << c.text;
      EXPECT_EQ(kept->dump(), c.kept) << c.text;
    }
    EXPECT_EQ((*merged)[c.key].dump(), c.mergedFound) << c.text;
    EXPECT_EQ((*kept)[c.key].dump(), c.keptFound) << c.text;
    // Find returns a pointer, and null when nothing matches.
    ASSERT_NE(kept->Find(c.key), nullptr) << c.text;
    EXPECT_EQ(kept->Find(c.key)->dump(), c.keptFound) << c.text;
    // A copy keeps the repeats, and finds the same first member.
    Node copy = *kept;
    EXPECT_EQ(copy.dump(), kept->dump()) << c.text;
    EXPECT_EQ(copy[c.key].dump(), c.keptFound) << c.text;
    // So does the object once changed (large objects are indexed then).
    copy["added"] = true;
    EXPECT_EQ(copy[c.key].dump(), c.keptFound) << c.text;
    // erase returns how many members it removed.
    EXPECT_EQ(copy.erase("added"), 1u) << c.text;
    EXPECT_EQ(copy.Find(c.key)->dump(), c.keptFound) << c.text;
  }
  auto big = Node::Parse(many, {.keepDuplicates = true});
  ASSERT_TRUE(big.ok());
  // The kept parse holds all 21 members, with the repeated k5 last.
  EXPECT_EQ(big->size(), 21u);
  EXPECT_EQ(big->members().back().second, Node("again"));
  // Object() keeps what it is given, repeats included.
  Node built = Node::Object({{"a", Node(1)}, {"a", Node(2)}});
  EXPECT_EQ(built.dump(), R"({"a":1,"a":2})");
  // Lookup on a built object still gives the first "a".
  EXPECT_EQ(built["a"], Node(1));
}

TEST(NodeTest, ParseDepthLimit) {
  // Each level adds "[" or {"a": around inner. So nested(2,'{',"1") gives {"a":{"a":1}}.
  auto nested = [](std::size_t depth, char open, const std::string& inner) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? "[" : "{\"a\":";
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? "]" : "}";
    return text;
  };
  struct Case {
    std::size_t maxDepth;
    std::string text;
    bool ok;
  };
  // maxDepth 0 falls back to kMaxDepth. Depth counts containers only: 999 objects around [] make
  // 1000 and pass, 1000 objects around [] make 1001 and fail, and 1000 objects around the scalar 1
  // pass.
  const Case cases[] = {
      {0, nested(kMaxDepth, '[', ""), true},
      {0, nested(kMaxDepth + 1, '[', ""), false},
      {1000, nested(1000, '[', ""), true},
      {1000, nested(1001, '[', ""), false},
      {1000, nested(999, '{', "[]"), true},
      {1000, nested(1000, '{', "[]"), false},
      {1000, nested(1000, '{', "1"), true},
      {1, "[]", true},
      {1, "[[]]", false},
      {1, R"({"a":[]})", false},
      {1, R"([1,"x",null])", true},
      {1, "7", true},
  };
  for (const Case& c : cases) {
    auto n = Node::Parse(c.text, {.maxDepth = c.maxDepth});
    EXPECT_EQ(n.ok(), c.ok) << c.maxDepth << " " << c.text.substr(0, 20);
    if (n.ok()) {
      EXPECT_EQ(n->dump(), c.text);
    } else {
      // Every depth failure reports the same message.
      EXPECT_EQ(n.error().Message(), "exceeded max depth");
    }
  }
  // The syntax is checked first, with the reader's errors.
  auto bad = Node::Parse("[[[1,]]]", {.maxDepth = 1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid character ']' looking for beginning of value");
}

// The accessors under json::Value's names give an array's elements and an
// object's members only; members() gives either.
TEST(NodeTest, ItemsAndMembersByKind) {
  struct Case {
    Node node;
    std::size_t items, members, all;
  };
  const Case cases[] = {
      {Node::Array({Node(1), Node("x")}), 2, 0, 2},
      {Node::Object({{"a", Node(1)}}), 0, 1, 1},
      {Node::Array(), 0, 0, 0},
      {Node::Object(), 0, 0, 0},
      {Node::String("s"), 0, 0, 0},
      {Node::Null(), 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node.Items().size(), c.items) << c.node;
    EXPECT_EQ(c.node.Members().size(), c.members) << c.node;
    // members() also counts an array's elements: 2 for the two-element array, where Members()
    // gives 0.
    EXPECT_EQ(c.node.members().size(), c.all) << c.node;
  }
  Node a = Node::Array({Node::Number("1.50"), Node::Bool(true)});
  // A number made by Number("1.50") keeps that spelling through Text().
  EXPECT_EQ(a.Items()[0].Text(), "1.50");
  EXPECT_TRUE(a.Items().back().BoolValue());
  // Find looks up object members only; on an array it returns null even for "0".
  EXPECT_EQ(a.Find("0"), nullptr);
}

// get<int64_t> and get<uint64_t> clamp to their type's range: 2^64 gives INT64_MAX and UINT64_MAX,
// and negatives give 0 as uint64_t. Fractions are cut toward zero (2.9 gives 2). A number is
// integer only if it fits int64_t or uint64_t without a fraction or exponent, so 1e2 counts as a
// float.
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

// Numbers compare by value (1.0 equals 1, -0 equals 0), but kinds must match: "1" differs from 1,
// and null differs from false. Objects compare in member order, so the same members in another
// order are unequal.
TEST(NodeTest, EqualityComparesNumbersByValue) {
  EXPECT_EQ(*Node::Parse("1.0"), Node(1));
  EXPECT_EQ(*Node::Parse("-0"), Node(0));
  EXPECT_EQ(*Node::Parse(R"({"a":[1,"x"]})"), (Node{{"a", {1, "x"}}}));
  EXPECT_NE(Node("1"), Node(1));
  EXPECT_NE(*Node::Parse(R"({"a":1,"b":2})"), *Node::Parse(R"({"b":2,"a":1})"));
  EXPECT_NE(Node(nullptr), Node(false));
}

// A default Node is null and empty. Non-const operator[] turns it into an object and adds members
// in insertion order.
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
  // value() returns the default when the member's kind does not fit the default's type: "b" holds
  // 1, so the string default "def" is returned.
  EXPECT_EQ(n.value("b", "def"), "def");
  EXPECT_EQ(n["a"].value("x", "def"), "y");
  const Node& c = n;
  // The const operator[] never inserts; a missing key or an out-of-range index reads as null.
  EXPECT_TRUE(c["missing"].is_null());
  EXPECT_TRUE(c["list"][5].is_null());
  EXPECT_EQ(n.erase("b"), 1u);
  EXPECT_EQ(n.erase("b"), 0u);
  std::string keys;
  for (auto it = n.begin(); it != n.end(); ++it) keys += it.key();
  EXPECT_EQ(keys, "alist");
  // A string key on an array, or push_back on an object, throws std::logic_error.
  EXPECT_THROW(n["list"]["k"], std::logic_error);
  EXPECT_THROW(n["a"].push_back(1), std::logic_error);
}

TEST(NodeTest, StringsAreWrittenWithoutHTMLEscaping) {
  EXPECT_EQ(Node("a<b>&\"c\\\n\x01").dump(), R"("a<b>&\"c\\\n\u0001")");
  EXPECT_EQ(Node(std::string("bad\xff")).dump(), R"("bad\ufffd")");
}

// Objects of many members are built, searched and changed through their
// index: a member list searched from the start for every insertion took
// minutes for the 100,000 members below.
TEST(NodeTest, LargeObjectsStayLinear) {
  constexpr int kMembers = 100000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The repeats k7 and k0 at the end leave the size at kMembers. k0 takes the object value and k7
  // takes "again", each in its first place.
  text += R"("k7":"again","k0":{"n":[1]}})";
  auto parsed = Node::Parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  const Node& n = *parsed;
  ASSERT_EQ(n.size(), static_cast<std::size_t>(kMembers));
  // A repeat keeps its first place and takes its last value.
  EXPECT_EQ(n.members().front().first, "k0");
  EXPECT_EQ(n["k0"].dump(), R"({"n":[1]})");
  EXPECT_EQ(n.members()[7].second, Node("again"));
  EXPECT_EQ(n["k99999"], Node(99999));
  EXPECT_FALSE(n.contains("k100000"));

  // Built member by member, copied, and a member erased: the copy and the
  // erased object find every other member where it is.
  Node built = Node::object();
  for (int i = 0; i < kMembers; ++i) built["m" + std::to_string(i)] = i;
  // Assigning to an existing name replaces the value in place; m3 does not move.
  built["m3"] = "three";
  Node copy = built;
  // copy is independent of built: erasing m1 shifts m2 to index 1 in copy, while built keeps m1 =
  // 1 at index 1.
  EXPECT_EQ(copy.erase("m1"), 1u);
  ASSERT_EQ(copy.size(), static_cast<std::size_t>(kMembers - 1));
  EXPECT_EQ(copy.members()[1].first, "m2");
  EXPECT_EQ(copy["m3"], Node("three"));
  EXPECT_EQ(copy["m99999"], Node(99999));
  EXPECT_FALSE(copy.contains("m1"));
  // A name added again after erasing goes to the end.
  copy["m1"] = 1;
  EXPECT_EQ(copy.members().back().first, "m1");
  EXPECT_EQ(built.members()[1].second, Node(1));
  EXPECT_EQ(built["m99998"], Node(99998));
}

TEST(NodeTest, ParseStopsAtTheValueLimit) {
  // The seven values are the outer object, the array, 1, 2, the inner object, null and "d".
  const std::string text = R"({"a":[1,2,{"b":null}],"c":"d"})";  // 7 values
  struct Case {
    std::size_t limit;
    bool ok;
  };
  // A limit of 0 means no limit; 7 is just enough, and 6 fails.
  for (const Case& c : {Case{0, true}, Case{7, true}, Case{6, false}, Case{1, false}}) {
    auto n = Node::Parse(text, ParseOptions{.maxValues = c.limit});
    EXPECT_EQ(n.ok(), c.ok) << c.limit;
    if (!n.ok()) {
      EXPECT_TRUE(base::Is(n.error(), ErrTooManyValues)) << n.error().Message();
    }
  }
  // Syntax is checked first, with the reader's errors.
  auto bad = Node::Parse("[1,2,", ParseOptions{.maxValues = 1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unexpected end of JSON input");
}

// Only the picked members are built; skipped ones cost no values.
TEST(NodeTest, ParseBuildsOnlyThePickedMembers) {
  const std::string text =
      R"({"id":7,"huge":[0,0,0,[0,{"x":0}],"s\"]"],"params":{"name":"n","extra":{"deep":[[1]]},"_meta":)"
      R"({"progressToken":"t","other":[1,2]},"args":{"a":[1,{"b":2}]}},"result":{"big":[1,2,3]}, "tail" : 1})";
  ParseOptions o;
  o.maxValues = 16;
  // pick gets the path of member names from the root. kAll builds the whole member and kAsk builds
  // an object whose members are asked again one by one. kMark keeps the name with a null value,
  // and kSkip drops the member.
  o.pick = [](const Path& p) {
    std::string joined;
    for (std::string_view s : p) joined += "/" + std::string(s);
    if (joined == "/id" || joined == "/params/name" || joined == "/params/args" || joined == "/tail" ||
        joined == "/params/_meta/progressToken")
      return Pick::kAll;
    if (joined == "/params" || joined == "/params/_meta") return Pick::kAsk;
    if (joined == "/result") return Pick::kMark;
    return Pick::kSkip;
  };
  // The kept members come to at most 13 values, under the limit of 16, while "huge" alone holds
  // nine. Skipping must also get past the escaped quote and the bracket inside its last string.
  auto n = Node::Parse(text, o);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(n->dump(), R"({"id":7,"params":{"name":"n","_meta":{"progressToken":"t"},"args":{"a":[1,{"b":2}]}},)"
                       R"("result":null,"tail":1})");
}

TEST(NodeTest, AnExactStringRefusesALoneSurrogate) {
  struct Case {
    const char* id;  // the JSON text of the member
    bool lone;
  };
  const Case cases[] = {
      {R"("\ud800")", true},       {R"("\udc00")", true},
      {R"("a\ud800b")", true},     {R"("\ud800\u0041")", true},
      {R"("\udbff\ud800")", true}, {R"("\ud83d\ude00")", false},
      {R"("\\ud800")", false},     {R"("\uffff\u00e9")", false},
      {R"(["\ud800"])", true},     {"7", false},
  };
  ParseOptions o;
  o.pick = [](const Path& p) { return p.size() == 1 && p[0] == "id" ? Pick::kExact : Pick::kAll; };
  for (const Case& c : cases) {
    std::string text = std::string(R"({"note":"\ud800","id":)") + c.id + "}";
    auto n = Node::Parse(text, o);
    EXPECT_EQ(!n.ok() && base::Is(n.error(), ErrLoneSurrogate), c.lone) << c.id;
    // Elsewhere a lone surrogate reads as U+FFFD, as ever.
    if (n.ok()) {
      // The "note" member always holds a lone surrogate and is read as the three UTF-8 bytes of
      // U+FFFD.
      EXPECT_EQ((*n)["note"], Node("\xEF\xBF\xBD")) << c.id;
    }
  }
}

}  // namespace
}  // namespace tav::json
