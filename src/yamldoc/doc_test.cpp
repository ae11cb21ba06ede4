/*
 * Tests Parse and Walk from doc.h. Most cases parse a text and compare the tree against a one-line
 * picture drawn by Show, which flattens it through Walk. Other tests check Member lookups, line
 * numbers and an alias sharing its anchor's node. Cap cases expect an error containing a given
 * fragment, then parse inputs just inside each cap. The last test reads a sequence nested 100000
 * levels deep, so walking the tree and freeing its arena cannot lean on native recursion.
 */
#include "yamldoc/doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "yamldoc/testing.h"

namespace tav::yamldoc {
namespace {

// The tree as one line: "{k: v}", "[a]", tags and nulls shown.
std::string Show(const Node& root) {
  std::string out;
  Walk(
      root,
      [&](const Node& n, std::size_t) {
        // An untagged node ("?") shows no tag. A quoted scalar carries "!", so 'y' shows as "! y".
        std::string tag = n.tag == "?" ? "" : n.tag + " ";
        switch (n.kind) {
          case Kind::kNull: out += "~"; break;
          case Kind::kScalar: out += tag + n.value; break;
          case Kind::kSequence: out += tag + "["; break;
          case Kind::kMapping: out += tag + "{"; break;
        }
        // Scalars and nulls add their comma here; collections get theirs from leave as "]," or
        // "},". For example, "[x, ~]" shows as "[x,~,],".
        if (n.IsScalar() || n.IsNull()) out += ",";
        return true;
      },
      [&](const Node& n) { out += n.IsSequence() ? "]," : "},"; });
  return out;
}

TEST(Parse, BuildsTheFirstDocument) {
  struct Case {
    std::string yaml, want;
  };
  const Case cases[] = {
      {"", "~,"},
      {"a: 1\nb: [x, 'y', ~]\nc:\n", "{a,1,b,[x,! y,~,],c,~,},"},
      {"!!str 12\n", "tag:yaml.org,2002:str 12,"},
      {"- !local {k: v}\n", "[!local {k,v,},],"},
      {"a: 1\n---\nb: 2\n", "{a,1,},"},
      {"? [x, y]\n: z\n", "{[x,y,],z,},"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.yaml);
    ASSERT_TRUE(doc.ok()) << c.yaml << ": " << doc.error().Message();
    EXPECT_EQ(Show((*doc)->Root()), c.want) << c.yaml;
  }
}

TEST(Parse, KeepsLinesAndFindsMembers) {
  auto doc = Parse("a: 1\nb:\n  c: \"two\"\n");
  ASSERT_TRUE(doc.ok());
  const Node& root = (*doc)->Root();
  ASSERT_NE(root.Member("b"), nullptr);
  const Node* c = root.Member("b")->Member("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value, "two");
  EXPECT_TRUE(c->Quoted());
  // Lines count from 1, and "c" starts on the third line.
  EXPECT_EQ(c->line, 3);
  EXPECT_EQ(root.Member("zz"), nullptr);
  EXPECT_EQ(c->Member("x"), nullptr);
}

TEST(Parse, AnAliasSharesItsAnchorsNode) {
  auto doc = Parse("a: &x {k: v}\nb: *x\nc: *x\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Node& root = (*doc)->Root();
  // The same pointer proves the alias shares its anchor's node. Show still walks that node once
  // per use.
  EXPECT_EQ(root.Member("a"), root.Member("b"));
  EXPECT_EQ(Show(root), "{a,{k,v,},b,{k,v,},c,{k,v,},},");
}

TEST(Parse, CapsEndInErrors) {
  // 257 brackets is one level past the default depth cap of 256.
  std::string deep = std::string(257, '[') + std::string(257, ']');
  // One 1000-byte anchored scalar used 100 times expands to about 100000 bytes, over the 50000
  // cap, while the input stays small.
  std::string big_scalar = "a: &a " + std::string(1000, 'x') + "\nb: [";
  for (int i = 0; i < 100; ++i) big_scalar += std::string(i ? ", *a" : "*a");
  big_scalar += "]\n";
  std::string many = "[";
  // 201 scalars plus the sequence make 202 nodes, more than the cap of 100.
  for (int i = 0; i < 200; ++i) many += "1, ";
  many += "1]";
  struct Case {
    std::string name, yaml;
    Limits limits;
    std::string want;
  };
  Limits small_nodes;
  small_nodes.MaxNodes = 100;
  Limits small_bytes;
  small_bytes.MaxScalarBytes = 50000;
  Limits small_input;
  small_input.MaxBytes = 10;
  Limits no_anchors;
  no_anchors.Anchors = false;
  Limits shallow;
  shallow.MaxDepth = 3;
  // "a: &x [*x]" fails because an anchor is only known once its own node has ended.
  const Case cases[] = {
      {"alias bomb",
       testing::AliasBomb(),
       {},
       "the document's aliases expand to more than 1048576 nodes or 67108864 bytes; tav stops there"},
      {"bytes through aliases", big_scalar, small_bytes, "aliases expand to more than"},
      {"nodes", many, small_nodes, "yaml: line 1: the document has more than 100 nodes"},
      {"depth", deep, {}, "yaml: line 1: nested deeper than 256 levels"},
      {"depth through an alias", "a: &a [[x]]\nb: [*a]\n", shallow, "yaml: line 2: nested deeper than 3 levels"},
      {"input size", "a: 1\nb: 2\nc: 3\n", small_input, "yaml: the document is larger than 10 bytes"},
      {"anchor refused", "a: &x 1\n", no_anchors, "yaml: line 1: anchors and aliases are not allowed"},
      {"alias refused", "a: 1\nb: *x\n", no_anchors, "yaml: line 2: anchors and aliases are not allowed"},
      {"unknown anchor", "a: 1\nb: *x\n", {}, "yaml: line 2: unknown anchor \"x\" referenced"},
      {"an anchor is known once its node ends", "a: &x [*x]\n", {}, "unknown anchor \"x\""},
      {"syntax", "a: [1\n", {}, "yaml: line 2: did not find expected ',' or ']'"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.yaml, c.limits);
    ASSERT_FALSE(doc.ok()) << c.name;
    EXPECT_NE(doc.error().Message().find(c.want), std::string::npos) << c.name << ": " << doc.error().Message();
  }
  // Just inside the caps.
  EXPECT_TRUE(Parse(std::string(256, '[') + std::string(256, ']')).ok());
  // Under "b: *a" the anchor's two levels sit beneath the mapping, three in all. The case above
  // wraps them in one more sequence and reaches four.
  EXPECT_TRUE(Parse("a: &a [[x]]\nb: *a\n", shallow).ok());
  // Exactly 10 bytes passes; the cap refuses only input larger than MaxBytes.
  EXPECT_TRUE(Parse("1234567890", small_input).ok());
}

// Freeing and walking a deep tree uses no stack per level.
TEST(Parse, DeepTreesAreWalkedAndFreedWithoutRecursion) {
  Limits limits;
  // The cap is raised above the nesting so that the parse succeeds.
  limits.MaxDepth = 200000;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "- ";
  deep += "x\n";
  auto doc = Parse(deep, limits);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::size_t max_depth = 0;
  Walk((*doc)->Root(),
       [&](const Node&, std::size_t depth) {
         max_depth = std::max(max_depth, depth);
         return true;
       },
       [](const Node&) {});
  // The root sequence has depth 0, so the scalar x, inside 100000 sequences, is entered at depth
  // 100000.
  EXPECT_EQ(max_depth, 100000u);
}

}  // namespace
}  // namespace tav::yamldoc
