#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "mergefile/driver.h"
#include "mergefile/driver_testing.h"
#include "mergefile/yaml_internal.h"

namespace tav::mergefile::yaml_internal {
namespace {

// Each node of a reading: its kind (S list, M mapping, s scalar, a alias),
// line:column-last line, tag, value, anchor and children.
std::string Dump(std::string_view text) {
  ReadResult r = ReadDocument(text);
  const YTree& t = r.tree;
  std::string out = base::Sprintf("status %d root %d\n", static_cast<int>(r.status), t.root);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const YNode& n = t.nodes[i];
    out += base::Sprintf("%c %d:%d-%d %s %q", "SMsa"[static_cast<int>(n.kind)], t.Line(n), t.Column(n), t.LastLine(n),
                         t.Tag(n), t.Value(n));
    if (n.anchored) out += " &" + std::string(t.Anchor(i));
    if (n.kind == YKind::kMapping || n.kind == YKind::kSequence) {
      out += " [";
      for (uint32_t k : t.Kids(i)) out += std::to_string(k) + " ";
      out += "]";
    }
    out += "\n";
  }
  return out;
}

// The reader finds positions from byte offsets and takes values from the
// text where they are its tokens: the same lines, columns (in characters)
// and values as libyaml's marks and events give.
TEST(YAMLReaderTest, PositionsAndValues) {
  struct Case {
    std::string name, text, want;
  };
  std::vector<Case> cases = {
      {"byte-order mark before multi-byte text",
       "\xEF\xBB\xBF"
       "a: \xC3\xA9t\xC3\xA9\nb: x\n",
       "status 2 root 0\n"
       "M 1:2-1 !!map \"\" [1 2 ]\n"
       "s 1:2-1 !!str \"a\"\n"
       "s 1:5-1 !!str \"été\"\n"},
      {"byte-order mark before an empty item",
       "\xEF\xBB\xBF"
       "- \n- a\n",
       "status 2 root 0\n"
       "S 1:2-1 !!seq \"\" [1 ]\n"
       "s 1:3-1 !!null \"\"\n"},
      {"byte-order mark before explicit keys", "\xEF\xBB\xBF? a\n? b\nc: d\n",
       "status 2 root 0\n"
       "M 1:2-1 !!map \"\" [1 2 ]\n"
       "s 1:4-1 !!str \"a\"\n"
       "s 1:1-1 !!null \"\"\n"},
      {"explicit keys without values", "? \xC3\xA9\n? x\nlast: 1\n",
       "status 0 root 0\n"
       "M 1:1-1 !!map \"\" [1 2 3 4 5 6 ]\n"
       "s 1:3-1 !!str \"é\"\n"
       "s 1:1-1 !!null \"\"\n"
       "s 2:3-2 !!str \"x\"\n"
       "s 2:1-2 !!null \"\"\n"
       "s 3:1-3 !!str \"last\"\n"
       "s 3:7-3 !!int \"1\"\n"},
      {"quoted values that differ from their tokens", "k: 'it''s'\nd: \"esc\\tx\"\nq: \"plain\"\n",
       "status 0 root 0\n"
       "M 1:1-1 !!map \"\" [1 2 3 4 5 6 ]\n"
       "s 1:1-1 !!str \"k\"\n"
       "s 1:4-1 !!str \"it's\"\n"
       "s 2:1-2 !!str \"d\"\n"
       "s 2:4-2 !!str \"esc\\tx\"\n"
       "s 3:1-3 !!str \"q\"\n"
       "s 3:4-3 !!str \"plain\"\n"},
      {"block scalars", "m: |\n  lit\n  two\nn: >-\n  folded\nz: 1\n",
       "status 0 root 0\n"
       "M 1:1-1 !!map \"\" [1 2 3 4 5 6 ]\n"
       "s 1:1-1 !!str \"m\"\n"
       "s 1:4-3 !!str \"lit\\ntwo\\n\"\n"
       "s 4:1-4 !!str \"n\"\n"
       "s 4:4-5 !!str \"folded\"\n"
       "s 6:1-6 !!str \"z\"\n"
       "s 6:4-6 !!int \"1\"\n"},
      {"plain scalar over lines", "multi: a\n  b\nnext: x\n",
       "status 0 root 0\n"
       "M 1:1-1 !!map \"\" [1 2 3 4 ]\n"
       "s 1:1-1 !!str \"multi\"\n"
       "s 1:8-2 !!str \"a b\"\n"
       "s 3:1-3 !!str \"next\"\n"
       "s 3:7-3 !!str \"x\"\n"},
      {"flow collections over lines", "flow: [a, {c: d}]\nf2: {x: 1,\n  y: 2}\n",
       "status 0 root 0\n"
       "M 1:1-1 !!map \"\" [1 2 7 8 ]\n"
       "s 1:1-1 !!str \"flow\"\n"
       "S 1:7-1 !!seq \"\" [3 4 ]\n"
       "s 1:8-1 !!str \"a\"\n"
       "M 1:11-1 !!map \"\" [5 6 ]\n"
       "s 1:12-1 !!str \"c\"\n"
       "s 1:15-1 !!str \"d\"\n"
       "s 2:1-2 !!str \"f2\"\n"
       "M 2:5-3 !!map \"\" [9 10 11 12 ]\n"
       "s 2:6-2 !!str \"x\"\n"
       "s 2:9-2 !!int \"1\"\n"
       "s 3:3-3 !!str \"y\"\n"
       "s 3:6-3 !!int \"2\"\n"},
      {"anchors, aliases and tags", "anch: &A val\nref: *A\nt: !!str 12\nown: !mine x\nbang: ! z\n",
       "status 0 root 0\n"
       "M 1:1-1 !!map \"\" [1 2 3 4 5 6 7 8 9 10 ]\n"
       "s 1:1-1 !!str \"anch\"\n"
       "s 1:7-1 !!str \"val\" &A\n"
       "s 2:1-2 !!str \"ref\"\n"
       "a 2:6-2  \"A\"\n"
       "s 3:1-3 !!str \"t\"\n"
       "s 3:4-3 !!str \"12\"\n"
       "s 4:1-4 !!str \"own\"\n"
       "s 4:6-4 !mine \"x\"\n"
       "s 5:1-5 !!str \"bang\"\n"
       "s 5:7-5 !!str \"z\"\n"},
      {"CRLF line breaks", "crlf: a\r\nb: \"q\"\r\nc:\r\n  - x\r\n",
       "status 0 root 0\n"
       "M 1:1-1 !!map \"\" [1 2 3 4 5 6 ]\n"
       "s 1:1-1 !!str \"crlf\"\n"
       "s 1:7-1 !!str \"a\"\n"
       "s 2:1-2 !!str \"b\"\n"
       "s 2:4-2 !!str \"q\"\n"
       "s 3:1-3 !!str \"c\"\n"
       "S 4:3-4 !!seq \"\" [7 ]\n"
       "s 4:5-4 !!str \"x\"\n"},
      {"multi-byte characters in a flow list", "\xE4\xB8\xAD: [\xC3\xA9, \xF0\x9F\x98\x80, ?, x: ]\n",
       "status 1 root 0\n"
       "M 1:1-1 !!map \"\" []\n"
       "s 1:1-1 !!str \"中\"\n"
       "S 1:4-1 !!seq \"\" []\n"
       "s 1:5-1 !!str \"é\"\n"
       "s 1:8-1 !!str \"😀\"\n"
       "M 1:11-1 !!map \"\" [6 7 ]\n"
       "s 1:13-1 !!null \"\"\n"
       "s 1:14-1 !!null \"\"\n"},
      {"empty values and items", "list:\n- a\n-\nempty:\nnull: ~\n",
       "status 0 root 0\n"
       "M 1:1-1 !!map \"\" [1 2 5 6 7 8 ]\n"
       "s 1:1-1 !!str \"list\"\n"
       "S 2:1-2 !!seq \"\" [3 4 ]\n"
       "s 2:3-2 !!str \"a\"\n"
       "s 3:2-3 !!null \"\"\n"
       "s 4:1-4 !!str \"empty\"\n"
       "s 4:7-4 !!null \"\"\n"
       "s 5:1-5 !!null \"null\"\n"
       "s 5:7-5 !!null \"~\"\n"},
      {"no final line break", "noend: v",
       "status 0 root 0\n"
       "M 1:1-1 !!map \"\" [1 2 ]\n"
       "s 1:1-1 !!str \"noend\"\n"
       "s 1:8-1 !!str \"v\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Dump(c.text), c.want) << c.name;
}

// An edit of several changes is checked against the first reading, which
// keeps the text it was read from: values on the changed lines and after
// them, in quotes or not, still read right after the text changed.
TEST(YAMLReaderTest, FirstReadingOutlivesTheChanges) {
  const std::string text = "a: 'x''y'\nb: \"q\\tz\"\nc: \xC3\xA9\nd: [1,\n  2]\n";
  const std::vector<Mutation> muts = {Set({Node("a")}, "n1"), Set({Node("c")}, "n2"), Set({Node("e")}, "n3")};
  testing::Outcome o = testing::Run(*NewYAMLDriver(), text, muts);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "a: n1\nb: \"q\\tz\"\nc: n2\nd: [1,\n  2]\ne: n3\n");
}

// Values kept beside the text come back whole whatever their length: on
// either side of the lengths whose count takes another byte, of a block's
// room, and longer than a block.
TEST(YAMLReaderTest, KeptValuesOfEveryLength) {
  const std::size_t lengths[] = {0,     1,     3,     4,     5,     126,   127,   128,     129,
                                 1019,  1020,  1021,  16383, 16384, 16385, 65530, 65531,   65532,
                                 65535, 65536, 70000, 5,     0,     1,     0,     2097151, 2097152};
  ValueStore store;
  std::vector<std::pair<uint32_t, std::string>> kept;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t len : lengths) {
      std::string v(len, static_cast<char>('a' + kept.size() % 26));
      if (len > 0) v.back() = '\x80';
      kept.emplace_back(store.Add(v), v);
    }
    // Many small ones, to fill blocks as they grow.
    for (int i = 0; i < 5000; ++i) {
      std::string v = std::to_string(i * 7919).substr(0, static_cast<std::size_t>(i % 10));
      kept.emplace_back(store.Add(v), v);
    }
  }
  // One-byte values take four bytes each: blocks fill to their last slot.
  for (int i = 0; i < 40000; ++i) {
    std::string v(1, static_cast<char>('0' + i % 10));
    kept.emplace_back(store.Add(v), v);
  }
  for (const auto& [ref, v] : kept) {
    ASSERT_NE(ref, 0u);
    ASSERT_EQ(store.Get(ref), v) << v.size();
  }
}

}  // namespace
}  // namespace tav::mergefile::yaml_internal
