// The editor of the "xml" driver: edits are splices into the unchanged text
// in the style the file already uses.
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "mergefile/splice.h"
#include "mergefile/textutil.h"
#include "mergefile/xml_internal.h"

namespace tav::mergefile::xml_internal {

namespace {

using internal::IsXMLSpace;

// ---- Writing ----

struct XNew {
  // Full element name as written, with the namespace prefix already joined on by Prefixed.
  std::string qname;
  // Attributes in the order Render writes them; values are unescaped.
  std::vector<std::pair<std::string, std::string>> attrs;
  // Character content, written only when the element has no children.
  std::string text;
  // Separates empty text from no text. With has_text true and text empty, Render writes "<a></a>";
  // with it false and no kids, it writes "<a />" in the file's empty-tag style.
  bool has_text = false;
  // Child elements. When not empty, they replace text in Render.
  std::vector<XNew> kids;
};

// Style copied from the file. Empty nl and unit put a whole fragment on one line.
struct XLayout {
  std::string nl, unit, empty = " />";
  // Quote used for every new attribute; LayoutFor takes it from the file's first attribute.
  char quote = '"';
};

// Text escapes '&', '<', '>' and carriage returns; an attribute value
// also tabs, line feeds and its quote, which attr names.
std::string Escape(std::string_view s, char attr) {
  // Reserving the input size covers the common case where nothing needs escaping.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Carriage returns are always escaped, because an XML reader would turn a raw CR into a line
      // feed.
      case '\r': out += "&#xD;"; break;
      // Raw tabs and line feeds stay in text but not in attribute values, which a reader
      // normalises to spaces.
      case '\t': out += attr ? "&#x9;" : "\t"; break;
      case '\n': out += attr ? "&#xA;" : "\n"; break;
      // Only the quote that delimits the attribute is escaped; in text, attr is 0 and both quotes
      // stay raw.
      case '"': out += attr == '"' ? "&quot;" : "\""; break;
      case '\'': out += attr == '\'' ? "&apos;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}
// attr 0 selects text escaping: no quote or whitespace escapes.
std::string EscapeText(std::string_view s) { return Escape(s, 0); }
std::string EscapeAttr(std::string_view s, char quote) { return Escape(s, quote); }

// Writes e starting at its '<'. The caller has already written the newline and indent before it.
// Each child gets nl plus indent plus one unit. For example, a with one kid b holding "1", layout
// "\n" and "  ", and indent "" gives "<a>\n  <b>1</b>\n</a>".
void Render(const XNew& e, const std::string& indent, const XLayout& l, std::string& out) {
  out += '<';
  out += e.qname;
  for (const auto& [name, value] : e.attrs) {
    out += ' ';
    out += name;
    out += '=';
    out += l.quote;
    out += EscapeAttr(value, l.quote);
    out += l.quote;
  }
  // No children and no text: the element closes itself with the file's empty-tag style.
  if (e.kids.empty() && !e.has_text) {
    out += l.empty;
    return;
  }
  // Text-only elements stay on one line whatever the layout.
  if (e.kids.empty()) {
    out += '>' + EscapeText(e.text) + "</" + e.qname + '>';
    return;
  }
  out += '>';
  for (const XNew& k : e.kids) {
    out += l.nl + indent + l.unit;
    Render(k, indent + l.unit, l, out);
  }
  out += l.nl + indent + "</" + e.qname + '>';
}

// An empty prefix means no namespace prefix and no colon.
std::string Prefixed(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + ":" + name;
}

// New elements for the steps; each is the last child of the one before.
XNew Fragment(const Path& steps, std::size_t from, const std::string& prefix, Op op, const std::string* attr_name,
              const std::string* item_name, const std::string& value) {
  // The caller must pass from below steps.size(), because chain.back() needs at least one element.
  std::vector<XNew> chain;
  for (std::size_t i = from; i < steps.size(); ++i) {
    const Step& s = steps[i];
    XNew e;
    e.qname = Prefixed(prefix, s.Name);
    // A match step must still match once created, so later edits find this element. A "@key" match
    // becomes an attribute; any other key becomes a child element holding the value.
    if (s.HasMatch()) {
      if (s.MatchKey.starts_with("@")) {
        e.attrs.emplace_back(s.MatchKey.substr(1), s.MatchValue);
      } else {
        XNew k;
        k.qname = Prefixed(prefix, s.MatchKey);
        k.text = s.MatchValue;
        k.has_text = true;
        e.kids.push_back(std::move(k));
      }
    }
    chain.push_back(std::move(e));
  }
  // The mutation's payload goes on the deepest new element. An attribute takes the value when the
  // path named one. Append adds an item child. Set writes text. Ensure and Remove add nothing,
  // leaving the bare chain.
  XNew& last = chain.back();
  if (attr_name != nullptr) {
    last.attrs.emplace_back(*attr_name, value);
  } else if (op == Op::kAppend) {
    XNew item;
    item.qname = Prefixed(prefix, *item_name);
    item.text = value;
    item.has_text = true;
    last.kids.push_back(std::move(item));
  } else if (op == Op::kSet) {
    last.text = value;
    last.has_text = true;
  }
  // Folds the chain from the deepest end, moving each element into its parent's kids, so the first
  // element holds the rest.
  for (std::size_t i = chain.size() - 1; i > 0; --i) chain[i - 1].kids.push_back(std::move(chain[i]));
  return std::move(chain.front());
}

// An edit of a document: each gives the text after it, or none when it
// changes nothing.
using Edited = base::Result<std::optional<XChange>>;
// The empty optional that means "no change"; Step then skips the splice and the re-read.
const std::optional<XChange> kSame;

// A change within element node.
XWhere Within(uint32_t node) { return XWhere{node, kNone, 0, 0, kNone}; }
// A new last child of parent at `at`, its start tag lead bytes further; all
// within parent besides.
XWhere LastChild(uint32_t parent, std::size_t at, uint32_t lead) {
  // at is the byte offset in the text before the change where the new child is inserted.
  return XWhere{parent, parent, static_cast<uint32_t>(at), lead, kNone};
}

// Builds changes against one reading of the document. Offsets come from the tree and index the
// text as it stood before the change. The document must have a tree, which ApplyOne checks before
// building one.
class Editor {
 public:
  explicit Editor(const XMLDoc& doc) : t_(*doc.tree), src_(doc.src) {}

  // The text with [start, end) replaced, a change within element node.
  std::optional<XChange> Splice(std::size_t start, std::size_t end, std::string_view text, XWhere where) const {
    // A splice requires start <= end; cut is the length removed.
    std::optional<XChange> out(std::in_place);
    XChange& c = *out;
    c.where = where;
    c.at = start;
    c.cut = end - start;
    c.src = std::string(text);
    return out;
  }

  // Whether new elements go on lines of their own. A root with non-blank content decides by
  // whether that content has a line break. Otherwise any line break in the file counts.
  // "<r><a/></r>\n", for instance, is not pretty.
  bool Pretty() const {
    const XNode& root = t_.nodes[0];
    if (!root.self_closing) {
      std::string_view content = src_.substr(root.start_end, root.end_start - root.start_end);
      if (!internal::AllXMLSpace(content)) return content.find('\n') != std::string_view::npos;
    }
    return src_.find('\n') != std::string_view::npos;
  }

  XLayout LayoutFor(bool pretty) const {
    XLayout l;
    if (pretty) {
      l.nl = std::string(internal::XJNewline(src_));
      l.unit = IndentUnit();
    }
    for (const XNode& s : t_.nodes) {
      if (!s.self_closing) continue;
      // For a self-closing tag, end is just past '>', so end - 3 is the byte before "/>". In "<a
      // />", that is the space, giving " />".
      char before = src_[s.end - 3];
      l.empty = IsXMLSpace(before) ? " />" : "/>";
      break;
    }
    // The first attribute in the file sets the quote; with no attributes, the double quote stays.
    if (!t_.attrs.empty()) l.quote = AttrQuote(src_, t_.attrs[0]);
    return l;
  }

  // Returns the first difference between an element's own-line indent and its parent's, when the
  // child's indent extends the parent's. A parent at "  " and a child at "    " give "  "; a tab
  // under no indent gives a tab. Without any such pair it falls back to two spaces.
  std::string IndentUnit() const {
    for (std::size_t i = 1; i < t_.nodes.size(); ++i) {
      const XNode& s = t_.nodes[i];
      const XNode& parent = t_.nodes[s.parent];
      std::string_view mine, theirs;
      if (!internal::XJOwnLineIndent(src_, s.start, &mine) || !internal::XJOwnLineIndent(src_, parent.start, &theirs)) {
        continue;
      }
      if (mine.size() > theirs.size() && mine.starts_with(theirs)) return std::string(mine.substr(theirs.size()));
    }
    return "  ";
  }

  // The start tag of a self-closing element up to "/>", without trailing white space.
  std::string_view OpenPart(const XNode& s) const {
    std::string_view tag = src_.substr(s.start, s.end - 2 - s.start);
    while (!tag.empty() && IsXMLSpace(tag.back())) tag.remove_suffix(1);
    return tag;
  }

  // Four cases by the parent's form. A self-closing parent is rewritten with an end tag. Blank
  // content is replaced. Content with non-blank text is refused. Otherwise the child goes after
  // the last existing content, on one line or its own line depending on the parent.
  Edited InsertChild(uint32_t parent_idx, const XNew& e) const {
    const XNode& p = t_.nodes[parent_idx];
    std::string lead(internal::XJLeadingIndent(src_, p.start));
    // The whole tag is replaced, from its '<' to its "/>", so the change counts as within the
    // parent.
    if (p.self_closing) {
      bool pretty = Pretty();
      XLayout l = LayoutFor(pretty);
      std::string text(OpenPart(p));
      text += '>';
      if (pretty) {
        text += l.nl + lead + l.unit;
        Render(e, lead + l.unit, l, text);
        text += l.nl + lead;
      } else {
        Render(e, "", l, text);
      }
      text += "</";
      text += QName(src_, p);
      text += '>';
      return Splice(p.start, p.end, text, Within(parent_idx));
    }
    std::string_view content = src_.substr(p.start_end, p.end_start - p.start_end);
    // Whitespace-only content is replaced outright, leaving the closing tag on its own line at the
    // parent's indent.
    if (internal::AllXMLSpace(content)) {
      XLayout l = LayoutFor(Pretty());
      std::string text = l.nl + lead + l.unit;
      Render(e, lead + l.unit, l, text);
      text += l.nl + lead;
      return Splice(p.start_end, p.end_start, text, Within(parent_idx));
    }
    if (p.nonblank_text) {
      return base::Errorf("the element on the path holds text, so tav cannot add a child to it; edit the file by hand");
    }
    // Backing up over trailing blanks puts the child after the last content but before the break
    // that keeps the closing tag on its own line. For "<r>\n  <a/>\n</r>", inserting b yields
    // "<r>\n  <a/>\n  <b>v</b>\n</r>".
    std::size_t at = p.end_start;
    while (at > p.start_end && IsXMLSpace(src_[at - 1])) --at;
    // Content without a line break gets the child appended directly, with no newline or indent.
    if (content.find('\n') == std::string_view::npos) {
      XLayout l = LayoutFor(false);
      l.nl.clear();
      l.unit.clear();
      std::string text;
      Render(e, "", l, text);
      return Splice(at, at, text, LastChild(parent_idx, at, 0));
    }
    XLayout l = LayoutFor(true);
    std::string indent;
    std::string_view first_blanks;
    uint32_t first = FirstChild(t_, parent_idx);
    // Sibling indentation wins, so a new child lines up with its first sibling even where that
    // differs from lead plus unit.
    if (first != kNone && internal::XJOwnLineIndent(src_, t_.nodes[first].start, &first_blanks)) {
      indent = std::string(first_blanks);
    } else {
      indent = lead + l.unit;
    }
    std::string text = l.nl + indent;
    // before counts the newline and indent ahead of the new start tag. With "\n" and "    " it is
    // 5, the lead LastChild records.
    auto before = static_cast<uint32_t>(text.size());
    Render(e, indent, l, text);
    return Splice(at, at, text, LastChild(parent_idx, at, before));
  }

  Edited SetText(uint32_t idx, const std::string& value) const {
    const XNode& s = t_.nodes[idx];
    // Children or comments would be lost by replacing content with text, so both are refused
    // rather than overwritten.
    if (FirstChild(t_, idx) != kNone) {
      return base::Errorf("the element has child elements, so tav will not replace them with a value");
    }
    if (s.other_kids) {
      return base::Errorf(
          "the element holds a comment or an instruction, so tav will not replace it; edit the file by hand");
    }
    std::string_view text = Text(t_, src_, s);
    // A value equal to the text, raw or trimmed of surrounding spaces, is no change. The text " v
    // " therefore stays when v is set.
    if (text == value || base::TrimSpace(text) == value) return kSame;
    // A self-closing element is expanded into a start tag, the text and an end tag.
    if (s.self_closing) {
      return Splice(s.start, s.end,
                    std::string(OpenPart(s)) + ">" + EscapeText(value) + "</" + std::string(QName(src_, s)) + ">",
                    Within(idx));
    }
    return Splice(s.start_end, s.end_start, EscapeText(value), Within(idx));
  }

  Edited ApplyAttr(uint32_t idx, const std::string& name, Op op, const std::string& value) const {
    const XNode& s = t_.nodes[idx];
    const XAttr* attr = nullptr;
    // The scan does not stop at a hit, so with repeated names the last attribute of that name is
    // the one edited.
    for (uint32_t i = s.attr_begin, end = AttrsEnd(t_, idx); i < end; ++i) {
      if (AttrName(src_, t_.attrs[i]) == name) attr = &t_.attrs[i];
    }
    if (op == Op::kRemove) {
      if (attr == nullptr) return kSame;
      // The cut starts at the attribute's lead, so the blank before it goes with it.
      return Splice(attr->lead, AttrEnd(*attr), "", Within(idx));
    }
    if (attr != nullptr) {
      // Ensure never rewrites an existing attribute; a replacement keeps that attribute's own
      // quote.
      if (op == Op::kEnsure || Value(t_, src_, *attr) == value) return kSame;
      return Splice(attr->val_start, attr->val_end, EscapeAttr(value, AttrQuote(src_, *attr)), Within(idx));
    }
    char q = LayoutFor(false).quote;
    std::string text = " " + name + "=" + q + EscapeAttr(value, q) + q;
    uint32_t end = AttrsEnd(t_, idx);
    // A new attribute follows the last one. Without attributes it goes right after the name: in
    // "<r>" at offset 0 that is 0 + 1 + 1 = 2, giving <r a="v">.
    std::size_t at = end == s.attr_begin ? s.start + 1 + QName(src_, s).size() : AttrEnd(t_.attrs[end - 1]);
    return Splice(at, at, text, Within(idx));
  }

  Edited AppendItem(uint32_t idx, const std::string& item, const std::string& value) const {
    // An item with the same local name and trimmed text already present makes the append a no-op.
    for (uint32_t k = FirstChild(t_, idx); k != kNone; k = t_.nodes[k].next) {
      const XNode& c = t_.nodes[k];
      // Texts compare without surrounding white space on both sides.
      if (LocalIs(src_, c, item) && TrimText(Text(t_, src_, c)) == TrimText(value)) return kSame;
    }
    XNew n;
    // The new item takes the parent's prefix, so it lands in the parent's namespace.
    n.qname = Prefixed(std::string(Prefix(src_, t_.nodes[idx])), item);
    n.text = value;
    n.has_text = true;
    return InsertChild(idx, n);
  }

  // The change lies within the parent: the line the element leaves is its parent's.
  std::optional<XChange> RemoveElement(uint32_t idx) const {
    const XNode& s = t_.nodes[idx];
    std::size_t start = s.start;
    // line_start is where the element's line begins when the element starts its own line, and npos
    // otherwise.
    std::size_t line_start = internal::XJOwnLineIndent(src_, s.start, nullptr)
                                 ? (s.start - internal::XJLeadingIndent(src_, s.start).size())
                                 : std::string_view::npos;
    // The cut starts at the newline ending the line before, plus a CR ahead of it, so the whole
    // line goes. "<r>\n  <a/>\n</r>" becomes "<r>\n</r>". Anything after the element on its line
    // stays.
    if (line_start != std::string_view::npos && line_start > 0 && src_[line_start - 1] == '\n') {
      start = line_start - 1;
      if (start > 0 && src_[start - 1] == '\r') --start;
    }
    XWhere where = Within(s.parent);
    where.removed = idx;
    return Splice(start, s.end, "", where);
  }

 private:
  const XTree& t_;
  std::string_view src_;
};

// Only for documents without a root. Any non-blank text, such as a declaration or comments, is
// kept and ended with a newline. An empty or blank file gets a UTF-8 declaration first. The indent
// unit is always two spaces.
std::string CreateRoot(std::string_view src, const XNew& e) {
  XLayout l;
  l.nl = std::string(internal::XJNewline(src));
  l.unit = "  ";
  std::string out;
  if (!internal::AllXMLSpace(src)) {
    out = std::string(src);
    if (out.back() != '\n') out += l.nl;
  } else {
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + l.nl;
  }
  Render(e, "", l, out);
  out += l.nl;
  return out;
}

}  // namespace

// A whole change replaces the text, taking its src; any other splices cut bytes at at.
void Change(std::string& text, XChange& change) {
  if (change.whole) {
    text = std::move(change.src);
    return;
  }
  SpliceInPlace(text, change.at, change.at + change.cut, change.src);
}

// The last step names an attribute when it starts with "@". Append treats it as the item's element
// name. Either way it is popped before the walk, so steps is a chain of elements. m.Path must not
// be empty.
Edited ApplyOne(const XMLDoc& doc, const Mutation& m) {
  Path steps = m.Path;
  std::optional<std::string> attr_name, item_name;
  if (steps.back().Name.starts_with("@")) {
    attr_name = steps.back().Name.substr(1);
    steps.pop_back();
  } else if (m.Op == Op::kAppend) {
    item_name = steps.back().Name;
    steps.pop_back();
  }
  const std::string* attr = attr_name ? &*attr_name : nullptr;
  const std::string* item = item_name ? &*item_name : nullptr;
  // Without a root, Remove changes nothing. Every other operation writes a new document built from
  // the whole path.
  if (!doc.tree || doc.tree->nodes.empty()) {
    if (m.Op == Op::kRemove) return kSame;
    return std::optional<XChange>(
        XChange{CreateRoot(doc.src, Fragment(steps, 0, "", m.Op, attr, item, m.Value)), XWhere{}, true});
  }
  const XTree& t = *doc.tree;
  // The first step must match the root; otherwise the edit is refused rather than creating a
  // second root.
  if (!StepMatches(doc, 0, steps[0])) {
    return base::Errorf("the document element does not match %s; is this the right file?", steps[0].String());
  }
  uint32_t cur = 0;
  std::size_t resolved = 1;
  // Each step looks among cur's children. Two matches are refused as ambiguous; no match stops the
  // walk, and resolved is the number of steps found. For r/a/b over <r><a/></r>, the walk stops
  // with resolved 2 and cur at a.
  for (; resolved < steps.size(); ++resolved) {
    std::ptrdiff_t found = -1;
    int count = 0;
    for (uint32_t k = FirstChild(t, cur); k != kNone; k = t.nodes[k].next) {
      if (StepMatches(doc, k, steps[resolved])) {
        ++count;
        found = static_cast<std::ptrdiff_t>(k);
      }
    }
    if (count > 1) {
      return base::Errorf("%s matches more than one element; tav will not guess which one to edit",
                          PathUpTo(steps, resolved + 1));
    }
    if (count == 0) break;
    cur = static_cast<uint32_t>(found);
  }
  Editor ed(doc);
  // The whole path exists, so the edit applies to cur itself. Ensure is then done already.
  if (resolved == steps.size()) {
    if (attr != nullptr) return ed.ApplyAttr(cur, *attr, m.Op, m.Value);
    switch (m.Op) {
      case Op::kSet: return ed.SetText(cur, m.Value);
      case Op::kRemove: return ed.RemoveElement(cur);
      case Op::kAppend: return ed.AppendItem(cur, *item, m.Value);
      case Op::kEnsure: return kSame;
      default: return base::Errorf("unknown operation");
    }
  }
  // Removing something that does not exist changes nothing; any other operation creates the
  // missing steps under cur, with cur's prefix.
  if (m.Op == Op::kRemove) return kSame;
  return ed.InsertChild(
      cur, Fragment(steps, resolved, std::string(Prefix(doc.src, doc.tree->nodes[cur])), m.Op, attr, item, m.Value));
}

}  // namespace tav::mergefile::xml_internal
