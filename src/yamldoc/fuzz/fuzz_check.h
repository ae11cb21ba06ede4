// The properties the fuzz targets of the YAML tree and writer check, shared
// by the libFuzzer driver and the corpus replay under ctest. Check returns ""
// when every property holds, else what broke.
//
//   reader  the input through Parse with small caps: a tree that is read
//           keeps them (nodes and scalar bytes as a walk meets them, the
//           depth), the same input without anchors is refused or gives a
//           tree without shared nodes, and the tree written by WriteNode
//           reads back as the same tree (nulls as nulls, a plain scalar that
//           may not stand plain as a quoted one, a quoted or block one as a
//           text plain or quoted, a collection tagged "!" as an untagged one)
//   writer  the input as a list of writer calls (collections, texts, quoted
//           texts, nulls, raw words, tags; long texts as keys too): what is
//           written reads back as the nodes given, and a text is written
//           just as the full quoting rule says
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"
#include "base/yamlscalar.h"
#include "yamldoc/doc.h"
#include "yamldoc/writer.h"

namespace tav::yamldoc::fuzz {

// One node in walk order, or the end of a collection.
struct Item {
  enum Type { kNull, kScalar, kSequence, kMapping, kEnd } type;
  std::string tag;
  std::string value;
  bool plain_or_quoted = false;  // expected only: an untagged text, "?" or "!"
};

inline std::vector<Item> Items(const Node& root) {
  std::vector<Item> out;
  Walk(
      root,
      [&](const Node& n, std::size_t) {
        out.push_back({static_cast<Item::Type>(n.kind), n.tag, n.value});
        return true;
      },
      [&](const Node&) { out.push_back({Item::kEnd}); });
  return out;
}

inline std::string Show(const Item& i) {
  static const char* const kTypes[] = {"null", "scalar", "sequence", "mapping", "end"};
  return std::string(kTypes[i.type]) + " " + i.tag + " \"" + i.value + "\"";
}

// got against want item by item.
inline std::string Compare(const std::vector<Item>& want, const std::vector<Item>& got) {
  for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
    const Item& w = want[i];
    const Item& g = got[i];
    bool same = w.type == g.type && (w.type != Item::kScalar || w.value == g.value);
    if (same && (w.type == Item::kScalar || w.type == Item::kSequence || w.type == Item::kMapping)) {
      same = w.plain_or_quoted ? (g.tag == "!" || (g.tag == "?" && !base::yaml::ResolvesToNonString(g.value)))
                               : w.tag == g.tag;
    }
    if (!same) return "node " + std::to_string(i) + " reads back as " + Show(g) + ", not " + Show(w);
  }
  if (want.size() != got.size()) return "the tree reads back with another number of nodes";
  return "";
}

inline Limits FuzzLimits() {
  Limits l;
  l.MaxBytes = 1 << 16;
  l.MaxDepth = 48;
  l.MaxNodes = 4000;
  l.MaxScalarBytes = 1 << 18;
  return l;
}

inline std::string CheckReader(std::string_view data) {
  const Limits limits = FuzzLimits();
  auto doc = Parse(data, limits);
  Limits no_anchors = limits;
  no_anchors.Anchors = false;
  auto flat = Parse(data, no_anchors);
  if (flat.ok()) {
    if (!doc.ok()) return "read without anchors but refused with them: " + doc.error().Message();
    std::unordered_set<const Node*> seen;
    bool shared = false;
    Walk((*flat)->Root(), [&](const Node& n, std::size_t) { return shared = !seen.insert(&n).second, !shared; },
         [](const Node&) {});
    if (shared) return "a tree read without anchors shares a node";
  }
  if (!doc.ok()) return "";

  std::size_t nodes = 0, bytes = 0;
  bool deep = false;
  Walk((*doc)->Root(),
       [&](const Node& n, std::size_t depth) {
         ++nodes;
         if (n.IsSequence() || n.IsMapping()) {
           deep = deep || depth + 1 > limits.MaxDepth;
         } else {
           bytes += n.value.size();
         }
         return true;
       },
       [](const Node&) {});
  if (nodes > limits.MaxNodes) return "more nodes than the cap";
  if (bytes > limits.MaxScalarBytes) return "more scalar bytes than the cap";
  if (deep) return "nested deeper than the cap";

  std::vector<Item> want = Items((*doc)->Root());
  for (Item& i : want) {
    if (i.type == Item::kNull) i.value.clear();
    // "!" on a collection says no more than no tag: it is written as none.
    if ((i.type == Item::kSequence || i.type == Item::kMapping) && i.tag == "!") i.tag = "?";
    if (i.type == Item::kScalar && i.tag == "?" && !base::yaml::PlainSyntaxOK(i.value)) i.tag = "!";
    i.plain_or_quoted = i.type == Item::kScalar && i.tag == "!";  // a text, plain where it reads as itself
  }
  std::string out;
  Writer w(out);
  WriteNode(w, (*doc)->Root());
  Limits again = limits;
  again.MaxBytes = std::size_t{1} << 30;
  again.MaxScalarBytes += 4 * nodes;  // a null is written "null"
  auto back = Parse(out, again);
  if (!back.ok()) return "the written tree is refused: " + back.error().Message() + "\n" + out;
  std::vector<Item> got = Items((*back)->Root());
  for (Item& i : got) {
    if (i.type == Item::kNull) i.value.clear();
  }
  std::string diff = Compare(want, got);
  return diff.empty() ? "" : diff + "\n" + out;
}

// Reads the writer's calls from the input, one byte per call and its text.
class Calls {
 public:
  explicit Calls(std::string_view data) : data_(data) {}
  bool Done() const { return data_.empty(); }
  uint8_t Byte() {
    if (data_.empty()) return 0;
    auto b = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }
  // Up to 127 bytes, made valid UTF-8; with the high bit of its length,
  // repeated to over a thousand bytes.
  std::string Text() {
    uint8_t len = Byte();
    std::string_view s = data_.substr(0, len & 0x7f);
    data_.remove_prefix(s.size());
    std::string text = base::utf8::ToValid(s, "?");
    if (len & 0x80) {
      if (text.empty()) text = "x";
      std::string unit = text;
      while (text.size() < 1000 + unit.size()) text += unit;
    }
    return text;
  }

 private:
  std::string_view data_;
};

// Text writes a text exactly as the full quoting rule says (its quick
// answer for plain words included).
inline std::string QuotingRule(const std::string& s) {
  std::string text, rule;
  Writer(text).Text(s);
  Writer w(rule);
  if (!base::yaml::PlainSyntaxOK(s) || base::yaml::ResolvesToNonString(s)) {
    w.Quoted(s);
  } else {
    w.Raw(s);
  }
  return text == rule ? "" : "Text wrote " + text + " where the quoting rule writes " + rule;
}

inline std::string CheckWriter(std::string_view data) {
  static const char* const kTags[] = {"",
                                      "?",
                                      "!",
                                      "tag:yaml.org,2002:str",
                                      "tag:yaml.org,2002:int",
                                      "tag:yaml.org,2002:map",
                                      "!local",
                                      "tag:example.com,2000:app/x"};
  static const char* const kRaw[] = {"12", "true", "1.5", "0x1F", "2024-01-02", "plain words", "-3"};
  // Deeper nesting only makes longer lines and exceeds the reader's cap.
  constexpr std::size_t kMaxDepth = 100;
  Calls calls(data);
  std::string out;
  Writer w(out);
  std::vector<Item> want;
  struct Open {
    bool mapping;
    std::size_t count;
  };
  std::vector<Open> open;
  std::string tag;  // pending, as given
  bool root_done = false;
  // Before a node: the tag, then the node counted in its collection.
  auto start = [&](Item item) {
    bool tagged = !(tag.empty() || tag == "?" || tag == "!");
    w.Tag(tag);
    if (tagged) {
      item.tag = tag;
      item.plain_or_quoted = false;
      if (item.type == Item::kNull) item = {Item::kScalar, tag, "null"};
    }
    tag.clear();
    want.push_back(std::move(item));
    if (open.empty()) {
      root_done = true;
    } else {
      ++open.back().count;
    }
  };
  auto end = [&] {
    if (open.back().mapping && open.back().count % 2 == 1) {
      start({Item::kNull});
      w.Null();
    }
    open.pop_back();
    want.push_back({Item::kEnd});
    w.End();
  };
  while (!calls.Done() && !(root_done && open.empty())) {
    uint8_t call = calls.Byte() % 8;
    switch (call) {
      case 0:
      case 1: {
        if (open.size() == kMaxDepth) break;
        bool mapping = call == 0;
        start({mapping ? Item::kMapping : Item::kSequence, "?"});
        if (mapping) {
          w.BeginMapping();
        } else {
          w.BeginSequence();
        }
        open.push_back({mapping, 0});
        break;
      }
      case 2:
        if (!open.empty()) end();
        break;
      case 3: {
        std::string s = calls.Text();
        if (std::string broke = QuotingRule(s); !broke.empty()) return broke;
        start({Item::kScalar, "", s, true});
        w.Text(s);
        break;
      }
      case 4: {
        std::string s = calls.Text();
        start({Item::kScalar, "!", s});
        w.Quoted(s);
        break;
      }
      case 5:
        start({Item::kNull});
        w.Null();
        break;
      case 6: {
        const char* raw = kRaw[calls.Byte() % std::size(kRaw)];
        start({Item::kScalar, "?", raw});
        w.Raw(raw);
        break;
      }
      case 7: tag = kTags[calls.Byte() % std::size(kTags)]; break;
    }
  }
  if (want.empty()) {
    start({Item::kNull});
    w.Null();
  }
  while (!open.empty()) end();
  auto back = Parse(out);
  if (!back.ok()) return "what was written is refused: " + back.error().Message() + "\n" + out;
  std::string diff = Compare(want, Items((*back)->Root()));
  return diff.empty() ? "" : diff + "\n" + out;
}

inline std::string Check(std::string_view target, std::string_view data) {
  return target == "reader" ? CheckReader(data) : CheckWriter(data);
}

}  // namespace tav::yamldoc::fuzz
