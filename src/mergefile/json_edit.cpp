// The editor of JSON text: each change is a splice into the unchanged text,
// laid out in the file's style.

#include "base/format.h"
#include "base/utf8.h"

#include "mergefile/json_internal.h"
#include "mergefile/textutil.h"

namespace tav::mergefile::json_internal {

namespace {

// What a mutation gives when the text already holds it.
const std::optional<JChange> kSame;

// A value to be written.
struct JNew {
  // kind picks the value's shape: '"' a string in str, '[' an array in elems, '{' an object whose
  // member names and values sit at the same index in names and members.
  char kind = '"';
  std::string str;
  std::vector<std::string> names;  // of the members, beside their values
  std::vector<JNew> members;
  std::vector<JNew> elems;

  // Keeping the two pushes together keeps names[i] paired with members[i], which Render reads by
  // one index.
  void AddMember(std::string name, JNew value) {
    names.push_back(std::move(name));
    members.push_back(std::move(value));
  }
};

JNew JString(std::string s) {
  JNew n;
  n.kind = '"';
  n.str = std::move(s);
  return n;
}

// Declared ahead because ValueFor and MatchedObject call each other.
JNew ValueFor(const Path& steps, std::size_t from, Op op, const std::string& value);

// Builds the array element a matching step would find: an object holding the match's key and value
// first, then, when steps remain, the next step's member. For a step matching key k to "v",
// followed by a step b set to "x", this gives {"k": "v", "b": "x"}.
JNew MatchedObject(const Path& steps, std::size_t from, Op op, const std::string& value) {
  JNew obj;
  obj.kind = '{';
  obj.AddMember(steps[from].MatchKey, JString(steps[from].MatchValue));
  if (from + 1 < steps.size()) obj.AddMember(steps[from + 1].Name, ValueFor(steps, from + 1, op, value));
  return obj;
}

// The value to store under steps[from]'s name. A matching step becomes a one-element array. The
// last step gives the string for set, a one-string array for append, and an empty object for any
// other op. Any other step nests an object holding the next step. For steps a, b, c with set "x"
// and from 0: {"b": {"c": "x"}}.
JNew ValueFor(const Path& steps, std::size_t from, Op op, const std::string& value) {
  if (steps[from].HasMatch()) {
    JNew arr;
    arr.kind = '[';
    arr.elems.push_back(MatchedObject(steps, from, op, value));
    return arr;
  }
  if (from + 1 == steps.size()) {
    if (op == Op::kSet) return JString(value);
    if (op == Op::kAppend) {
      JNew arr;
      arr.kind = '[';
      arr.elems.push_back(JString(value));
      return arr;
    }
    JNew obj;
    obj.kind = '{';
    return obj;
  }
  JNew obj;
  obj.kind = '{';
  obj.AddMember(steps[from + 1].Name, ValueFor(steps, from + 1, op, value));
  return obj;
}

// nl goes before each item and the closing bracket, unit is one level of indent, and sep goes
// between a member's name and its value; compact layouts leave nl and unit empty.
struct Layout {
  std::string nl, unit, sep;
};

// Appends v to out. indent is the indent of the line holding v's opening bracket: items go one
// unit deeper and the closing bracket returns to indent. Empty containers stay on one line. With
// an empty nl and unit, {b: "x"} renders as {"b":"x"}.
void Render(const JNew& v, const std::string& indent, const Layout& l, std::string& out) {
  if (v.kind == '"') {
    out += EncodeString(v.str);
    return;
  }
  if (v.kind == '[') {
    if (v.elems.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.elems.size(); ++i) {
      if (i > 0) out += ',';
      out += l.nl + indent + l.unit;
      Render(v.elems[i], indent + l.unit, l, out);
    }
    out += l.nl + indent + ']';
    return;
  }
  if (v.members.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    if (i > 0) out += ',';
    out += l.nl + indent + l.unit + EncodeString(v.names[i]) + l.sep;
    Render(v.members[i], indent + l.unit, l, out);
  }
  out += l.nl + indent + '}';
}

// A string token's decoded text equals s; most tokens hold no escape and
// are compared as they are.
bool TokenIs(std::string_view token, std::string_view s) {
  // The token keeps its quotes, so they are cut off before the escape-free comparison.
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == s;
  return DecodeString(token) == s;
}

// The nodes of a file with the text they describe.
class Nodes {
 public:
  Nodes(std::string_view src, const JTree& tree) : src_(src), t_(tree) {}

  const JNode& at(uint32_t i) const { return t_.nodes[i]; }
  const JNode& Root() const { return t_.nodes[t_.root]; }
  std::string_view Text(const JNode& n) const { return src_.substr(n.start, n.end - n.start); }
  char Kind(const JNode& n) const { return json_internal::KindOf(src_, n); }
  // A member's name token, quotes included.
  std::string_view Key(const JNode& n) const { return src_.substr(n.key_start, KeyEnd(n) - n.key_start); }
  // Steps over each backslash and the byte it escapes, so an escaped quote does not end the scan;
  // returns the position just past the closing quote.
  std::size_t KeyEnd(const JNode& n) const {
    std::size_t i = n.key_start + 1;
    while (src_[i] != '"') i += src_[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  // Whether a member's name decodes to name. The token is compared as it
  // stands up to its first escape, which most names never reach: they
  // differ from name before it, or hold none.
  bool KeyIs(const JNode& n, std::string_view name) const {
    std::size_t i = n.key_start + 1;
    for (char c : name) {
      char t = src_[i];
      if (t == '\\') return TokenIs(Key(n), name);
      if (t == '"' || t != c) return false;  // the name ends before name does, or differs
      ++i;
    }
    // Every byte of name matched; the token must close here or it is longer than name.
    return src_[i] == '"';
  }
  uint32_t Count(const JNode& c) const {
    uint32_t n = 0;
    // Walks the item list, so the cost grows with the container's size.
    for (uint32_t i = c.first; i != JNode::kNone; i = t_.nodes[i].next) ++n;
    return n;
  }
  // The n-th item of a container (counted from 0).
  uint32_t Item(const JNode& c, uint32_t n) const {
    uint32_t i = c.first;
    while (n-- > 0) i = t_.nodes[i].next;
    return i;
  }
  // Where an item starts: a member at its name.
  std::size_t ItemStart(const JNode& c, const JNode& item) const {
    return Kind(c) == '{' ? item.key_start : item.start;
  }
  // Only string members count: a member with the right name whose value is a number never matches.
  bool ObjectHas(const JNode& n, const std::string& key, const std::string& value) const {
    if (Kind(n) != '{') return false;
    for (uint32_t i = n.first; i != JNode::kNone; i = t_.nodes[i].next) {
      const JNode& m = t_.nodes[i];
      if (Kind(m) == '"' && KeyIs(m, key) && TokenIs(Text(m), value)) return true;
    }
    return false;
  }

 private:
  std::string_view src_;
  const JTree& t_;
};

class Editor {
 public:
  // root_ refers into doc.tree, so doc must outlive the Editor.
  explicit Editor(const JSONDoc& doc) : src_(doc.src), n_(doc.src, doc.tree), root_(n_.Root()) {}

  bool Pretty() const {
    // A root with no items has no inner text to judge by, so the whole source decides.
    if (root_.first == JNode::kNone) return src_.find('\n') != std::string_view::npos;
    return n_.Text(root_).find('\n') != std::string_view::npos;
  }

  // The file's own spacing around the colon wins. The bytes between the root's first name and its
  // value replace ": " or ":", so a file writing "a" : 1 gets " : ".
  Layout LayoutFor(bool pretty) const {
    Layout l;
    if (pretty) {
      l.nl = std::string(internal::XJNewline(src_));
      l.unit = IndentUnit();
      l.sep = ": ";
    } else {
      l.sep = ":";
    }
    if (n_.Kind(root_) == '{' && root_.first != JNode::kNone) {
      const JNode& m = n_.at(root_.first);
      std::size_t key_end = n_.KeyEnd(m);
      l.sep = std::string(src_.substr(key_end, m.start - key_end));
    }
    return l;
  }

  // The unit is the extra indent of the first item, depth-first, that sits on its own line deeper
  // than its container's line. A container line at two spaces with an item at four gives two
  // spaces; a tab when no item qualifies.
  std::string IndentUnit() const {
    // Depth-first, items in document order.
    std::vector<std::pair<const JNode*, uint32_t>> work{{&root_, root_.first}};
    while (!work.empty()) {
      // c and i live in work, which emplace_back below may reallocate. So the container is copied
      // out and i is advanced before any push.
      auto& [c, i] = work.back();
      if (i == JNode::kNone) {
        work.pop_back();
        continue;
      }
      const JNode* container = c;
      const JNode& item = n_.at(i);
      i = item.next;
      std::string_view item_blanks;
      if (internal::XJOwnLineIndent(src_, n_.ItemStart(*container, item), &item_blanks)) {
        std::string_view outer = internal::XJLeadingIndent(src_, container->start);
        if (item_blanks.size() > outer.size() && item_blanks.starts_with(outer)) {
          return std::string(item_blanks.substr(outer.size()));
        }
      }
      if (n_.Kind(item) == '{' || n_.Kind(item) == '[') work.emplace_back(&item, item.first);
    }
    return "\t";
  }

  // The bytes in front of item, the container's item after prev (none for the first).
  std::string_view SeparatorBefore(const JNode& c, const JNode* prev, const JNode& item) const {
    // Starts just after the opening bracket for the first item, or after the comma that follows
    // prev. In [1, 2] the separator before 2 is a single space.
    std::size_t from = prev == nullptr ? c.start + 1 : src_.find(',', prev->end) + 1;
    std::size_t to = n_.ItemStart(c, item);
    return src_.substr(from, to - from);
  }

  // The change inserting an item (a member when name is given) into c.
  std::optional<JChange> Insert(const JNode& c, const std::string* name, const JNew& value) const {
    uint32_t count = n_.Count(c);
    if (count == 0) return InsertIntoEmpty(c, name, value);
    // prev is the second-to-last item, or none when there is one item, so SeparatorBefore measures
    // the gap before the last item.
    const JNode* prev = count >= 2 ? &n_.at(n_.Item(c, count - 2)) : nullptr;
    const JNode& last = prev == nullptr ? n_.at(c.first) : n_.at(prev->next);
    std::string_view sep = SeparatorBefore(c, prev, last);
    Layout l = LayoutFor(sep.find('\n') != std::string_view::npos);
    std::size_t last_nl = sep.rfind('\n');
    std::string indent(last_nl == std::string_view::npos ? std::string_view() : sep.substr(last_nl + 1));
    std::string text = ",";
    text += sep;
    if (name != nullptr) text += EncodeString(*name) + l.sep;
    Render(value, indent, l, text);
    return Splice(last.end, last.end, std::move(text));
  }

  // Replaces everything between the brackets, blank space included. In a pretty file, the item
  // goes one unit deeper than the container's line and the closing bracket returns to that line's
  // indent: {} becomes {\n\t"b": "x"\n} at top level with a tab unit.
  std::optional<JChange> InsertIntoEmpty(const JNode& c, const std::string* name, const JNew& value) const {
    bool pretty = Pretty();
    Layout l = LayoutFor(pretty);
    std::string inner, lead;
    if (pretty) {
      lead = std::string(internal::XJLeadingIndent(src_, c.start));
      inner = lead + l.unit;
    }
    std::string item;
    if (name != nullptr) item += EncodeString(*name) + l.sep;
    Render(value, inner, l, item);
    std::string text = pretty ? l.nl + inner + item + l.nl + lead : item;
    return Splice(c.start + 1, c.end - 1, std::move(text));
  }

  // Removes the item of c that follows prev (none: the first item).
  std::optional<JChange> RemoveItem(const JNode& c, const JNode* prev, const JNode& item) const {
    // A sole item clears the brackets' whole inside, so [ 1 ] becomes [].
    if (n_.Count(c) == 1) return Splice(c.start + 1, c.end - 1, "");
    // The first item goes together with the comma and blanks up to the next item's start.
    if (prev == nullptr) return Splice(n_.ItemStart(c, item), n_.ItemStart(c, n_.at(item.next)), "");
    // Any later item takes the comma before it: removing 2 from [1, 2, 3] cuts ", 2" and leaves
    // [1, 3].
    return Splice(prev->end, item.end, "");
  }

  // Always yields a change; kSame is the only empty result.
  static std::optional<JChange> Splice(std::size_t start, std::size_t end, std::string text) {
    return JChange{start, end, std::move(text)};
  }

 private:
  std::string_view src_;
  Nodes n_;
  const JNode& root_;
};

// node is the deepest value reached; container and prev place it among its siblings for removal.
// resolved counts the steps found. no_match marks node as the array where step resolved matched no
// element.
struct Walked {
  const JNode* node = nullptr;
  const JNode* container = nullptr;
  const JNode* prev = nullptr;  // the item before node in its container
  std::size_t resolved = 0;
  bool no_match = false;
};

// Each step needs an object and exactly one member with its name; a matching step also needs that
// member to be an array with exactly one matching element. A missing member stops the walk with
// node at the object that would hold it.
base::Result<Walked> Walk(const Nodes& t, const Path& steps) {
  Walked w;
  w.node = &t.Root();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (t.Kind(*w.node) != '{') {
      return base::Errorf("%s is not a JSON object, so tav cannot go below it; edit the file by hand",
                          PathUpTo(steps, i));
    }
    const JNode* found = nullptr;
    const JNode* found_prev = nullptr;
    const JNode* prev = nullptr;
    int count = 0;
    for (uint32_t k = w.node->first; k != JNode::kNone; k = t.at(k).next) {
      const JNode& m = t.at(k);
      if (t.KeyIs(m, step.Name)) {
        ++count;
        found = &m;
        found_prev = prev;
      }
      prev = &m;
    }
    if (count >= 2) {
      return base::Errorf("%s is set more than once; tav will not guess which one to edit", PathUpTo(steps, i + 1));
    }
    if (count == 0) {
      // container and prev keep the previous step's values here; callers read only node on this
      // path.
      w.resolved = i;
      return w;
    }
    const JNode& val = *found;
    if (!step.HasMatch()) {
      w.container = w.node;
      w.prev = found_prev;
      w.node = &val;
      continue;
    }
    if (t.Kind(val) != '[')
      return base::Errorf("%s is not a JSON array; edit the file by hand", PathUpTo(steps, i + 1));
    const JNode* match = nullptr;
    const JNode* match_prev = nullptr;
    prev = nullptr;
    int matches = 0;
    for (uint32_t k = val.first; k != JNode::kNone; k = t.at(k).next) {
      const JNode& e = t.at(k);
      if (t.ObjectHas(e, step.MatchKey, step.MatchValue)) {
        ++matches;
        match = &e;
        match_prev = prev;
      }
      prev = &e;
    }
    if (matches >= 2) {
      return base::Errorf("%s matches more than one element; tav will not guess which one to edit",
                          PathUpTo(steps, i + 1));
    }
    if (matches == 0) {
      w.node = &val;
      w.resolved = i;
      w.no_match = true;
      return w;
    }
    w.container = &val;
    w.prev = match_prev;
    w.node = match;
  }
  w.resolved = steps.size();
  return w;
}

// A new value for the steps from from on would hold a member twice: a step
// after a match names the match's key.
base::Error CheckNew(const Path& steps, std::size_t from) {
  for (std::size_t i = from; i + 1 < steps.size(); ++i) {
    if (steps[i].HasMatch() && steps[i + 1].Name == steps[i].MatchKey) {
      return base::Errorf(
          "%s names the key of the match before it, which tav will not write twice; edit the file by "
          "hand",
          PathUpTo(steps, i + 2));
    }
  }
  return {};
}

}  // namespace

base::Result<std::optional<JChange>> ApplyOne(const JSONDoc& doc, const Mutation& m) {
  const Path& steps = m.Path;
  if (!doc.HasRoot()) {
    if (m.Op == Op::kRemove) return kSame;
    // No value in the file: remove has nothing to do, and any other op writes the whole file as a
    // tab-indented object ending in a newline.
    if (base::Error err = CheckNew(steps, 0)) return err;
    JNew top;
    top.kind = '{';
    top.AddMember(steps[0].Name, ValueFor(steps, 0, m.Op, m.Value));
    Layout l{std::string(internal::XJNewline(doc.src)), "\t", ": "};
    std::string out;
    Render(top, "", l, out);
    out += l.nl;
    return std::optional<JChange>(JChange{0, doc.src.size(), std::move(out)});
  }
  Nodes t(doc.src, doc.tree);
  const JNode& root = t.Root();
  // Paths always start at an object's member, so a scalar or array root is refused.
  if (t.Kind(root) != '{') return base::Errorf("the top-level JSON value is not an object; edit the file by hand");
  auto walked = Walk(t, steps);
  if (!walked.ok()) return walked.error();
  const Walked& w = *walked;
  Editor ed(doc);
  // A change within container c.
  auto within = [&doc](std::optional<JChange> change, const JNode& c) {
    // Records the container's index by its offset in the node vector, so ReadAgain can reread only
    // that container.
    if (change) change->within = static_cast<uint32_t>(&c - doc.tree.nodes.data());
    return change;
  };
  // The path stops short: the missing rest is inserted into the deepest node found, as a new
  // matching element when an array matched nothing, otherwise as a member named by the first
  // missing step.
  if (w.resolved < steps.size()) {
    if (m.Op == Op::kRemove) return kSame;
    if (base::Error err = CheckNew(steps, w.resolved)) return err;
    if (w.no_match)
      return within(ed.Insert(*w.node, nullptr, MatchedObject(steps, w.resolved, m.Op, m.Value)), *w.node);
    return within(ed.Insert(*w.node, &steps[w.resolved].Name, ValueFor(steps, w.resolved, m.Op, m.Value)), *w.node);
  }
  const JNode& n = *w.node;
  switch (m.Op) {
    case Op::kRemove: return within(ed.RemoveItem(*w.container, w.prev, n), *w.container);
    // The walk reached every step, so the value already exists.
    case Op::kEnsure: return kSame;
    case Op::kAppend: {
      if (t.Kind(n) != '[') return base::Errorf("the value at the path is not an array; edit the file by hand");
      for (uint32_t k = n.first; k != JNode::kNone; k = t.at(k).next) {
        const JNode& e = t.at(k);
        // Only string elements are compared; a number equal to the value's text does not count as
        // present.
        if (t.Kind(e) == '"' && TokenIs(t.Text(e), m.Value)) return kSame;
      }
      return within(ed.Insert(n, nullptr, JString(m.Value)), n);
    }
    case Op::kSet: {
      if (t.Kind(n) == '{' || t.Kind(n) == '[') {
        return base::Errorf(
            "the value at the path is an object or an array, so tav will not replace it; edit the file by hand");
      }
      // null starts with 'n' and is the only non-string scalar that may be replaced.
      if (t.Kind(n) == 'v' && doc.src[n.start] != 'n') {
        return base::Errorf(
            "the value at the path is not a string (a number or a boolean), so tav will not replace it; edit the file "
            "by hand");
      }
      if (t.Kind(n) == '"' && TokenIs(t.Text(n), m.Value)) return kSame;
      std::optional<JChange> change = Editor::Splice(n.start, n.end, EncodeString(m.Value));
      // scalar lets ReadAgain shift later positions instead of rereading the text.
      change->scalar = static_cast<uint32_t>(&n - doc.tree.nodes.data());
      return change;
    }
    default: return base::Errorf("unknown operation");
  }
}

base::Error CheckMutation(const Mutation& m) {
  if (!base::utf8::Valid(m.Value)) return base::Errorf("the value is not valid UTF-8");
  for (const Step& s : m.Path) {
    if (!base::utf8::Valid(s.Name) || !base::utf8::Valid(s.MatchKey) || !base::utf8::Valid(s.MatchValue)) {
      return base::Errorf("the path is not valid UTF-8");
    }
  }
  // With a match on the last step, MatchedObject writes only the match's pair and has no member to
  // hold the value.
  if ((m.Op == Op::kSet || m.Op == Op::kAppend) && !m.Path.empty() && m.Path.back().HasMatch()) {
    return base::Errorf("the last step of %s cannot have a match", String(m.Op));
  }
  return {};
}

}  // namespace tav::mergefile::json_internal
