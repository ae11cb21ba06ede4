// The editor of the "yaml" driver: edits replace one scalar, write a value
// after an empty key, insert block lines in the file's indent step, or
// delete whole lines.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "mergefile/linetext.h"
#include "mergefile/textutil.h"
#include "mergefile/yaml_internal.h"

namespace tav::mergefile::yaml_internal {

// ---- Writing scalars ----

std::string YamlScalar(std::string_view text, bool quoted) {
  bool plain = !quoted && !text.empty();
  if (plain) {
    auto first = base::utf8::DecodeRune(text);
    std::string_view rest = text;
    char32_t last = 0;
    while (!rest.empty()) {
      auto d = base::utf8::DecodeRune(rest);
      if (d.rune == 0x85 || d.rune == 0x2028 || d.rune == 0x2029 || d.rune == 0xFEFF) plain = false;
      last = d.rune;
      rest.remove_prefix(d.size);
    }
    if (base::IsSpace(first.rune) || base::IsSpace(last)) plain = false;
  }
  if (plain) {
    ReadResult r = ReadDocument(text);
    plain = r.status == ReadResult::kOK && r.tree.nodes.size() == 1 && r.tree.root == 0 &&
            r.tree.nodes[0].kind == YKind::kScalar && r.tree.nodes[0].plain && !r.tree.nodes[0].tagged &&
            r.tree.nodes[0].tag == kStrTag && r.tree.Value(r.tree.nodes[0]) == text;
  }
  if (plain) return std::string(text);
  return internal::DoubleQuote(
      text,
      [](std::string& out, char32_t r) {
        if (r != '\t') return false;
        out += "\\t";
        return true;
      },
      [](char32_t r) { return r < 0x20 || r == 0x7F || r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFEFF; });
}

namespace {

// ---- Editing ----

const char kCannotEditValue[] =
    "cannot edit this value in place (multi-line, block, anchored or tagged); edit it by hand";

// The last line of a node and what it holds.
std::size_t MaxLine(const YTree& t, std::size_t node) {
  std::size_t best = 0, last = 0;  // a line, and the last byte of a node
  // The node and what it holds are the nodes up to its end.
  const YNode& top = t.nodes[node];
  std::size_t end = top.kind == YKind::kMapping || top.kind == YKind::kSequence ? top.ref : node + 1;
  for (std::size_t i = node; i < end; ++i) {
    const YNode& n = t.nodes[i];
    if (n.line_before) {
      best = std::max<std::size_t>(best, n.ref);
    } else {
      last = std::max(last, t.LastByte(n));
    }
  }
  return std::max(best, t.LineOf(last));
}

std::size_t IndentUnit(const YTree& t) {
  if (t.root < 0 || t.nodes[static_cast<std::size_t>(t.root)].kind != YKind::kMapping) return 2;
  std::vector<std::size_t> stack{static_cast<std::size_t>(t.root)};
  while (!stack.empty()) {
    std::size_t at = stack.back();
    const YNode& m = t.nodes[at];
    stack.pop_back();
    if (m.kind != YKind::kMapping) continue;
    std::optional<std::size_t> unit;
    KidList kids = t.Kids(at);
    for (std::size_t k = 0; k + 1 < kids.size(); k += 2) {
      const YNode& key = t.nodes[kids[k]];
      const YNode& val = t.nodes[kids[k + 1]];
      if (val.kind == YKind::kMapping && !val.flow && val.filled) {
        const YNode& first = t.nodes[kids[k + 1] + 1];
        std::size_t first_column = t.Column(first), key_column = t.Column(key);
        if (first_column > key_column) {
          unit = first_column - key_column;
          break;
        }
      }
    }
    if (unit) {
      if (*unit != 2) return *unit;
      continue;
    }
    for (std::size_t k = kids.size(); k >= 2; k -= 2) stack.push_back(kids[k - 1]);
  }
  return 2;
}

// The length of the quoted scalar that rest starts with, quotes included;
// 0 when it does not end on the line.
std::size_t QuotedLength(std::string_view rest, char quote) {
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (quote == '"' && rest[i] == '\\') {
      ++i;  // an escaped character
      continue;
    }
    if (rest[i] != quote) continue;
    if (quote == '\'' && i + 1 < rest.size() && rest[i + 1] == '\'') {
      ++i;  // a quote written twice
      continue;
    }
    return i + 1;
  }
  return 0;
}

class Editor {
 public:
  // The tree is the reading of src, whose lines it knows.
  Editor(std::string& src, const YTree& t) : src_(src), t_(t) {}

  // Whether the text was changed: the tree no longer describes it.
  bool Changed() const { return changed_; }

  std::size_t Offset(std::size_t n) const { return t_.LineStart(n); }
  std::string_view Content(std::size_t n) const {
    return n < t_.LineCount() ? IniContent(t_.LineText(n)) : std::string_view();
  }

  // The byte position in line n's content where the character column col
  // (from 0) begins; a byte-order mark at the start of the file is not a
  // character of the line.
  std::size_t ColByte(std::size_t n, std::size_t col) const {
    std::string_view c = Content(n);
    std::size_t skip = (n == 0 && c.starts_with("\xEF\xBB\xBF")) ? 3 : 0;
    return skip + ByteCol(c.substr(skip), col);
  }

  base::Error CheckStartsLine(const YNode& n) const {
    std::size_t line = t_.Line(n);
    std::string_view c = Content(line - 1);
    std::size_t skip = (line == 1 && c.starts_with("\xEF\xBB\xBF")) ? 3 : 0;
    std::string_view before = c.substr(skip, ColByte(line - 1, t_.Column(n) - 1) - skip);
    if (!internal::TrimBlanks(before).empty()) return base::Errorf("cannot edit this entry in place; edit it by hand");
    // A key written after an explicit "?" indicator: its line is not the
    // start of its entry.
    if (ExplicitKey(n)) return base::Errorf("cannot edit this entry in place; edit it by hand");
    return {};
  }

  // Whether n is a key written after an explicit "?": the lines after it
  // still belong to the key (or to a ":" line of its own), so nothing can
  // be written under it.
  bool ExplicitKey(const YNode& n) const { return ExplicitKeyAt(src_, t_.Line(n), t_.Column(n)); }

  std::size_t BlockEnd(std::size_t n, std::size_t k) const {
    std::size_t end = n;
    for (std::size_t i = n + 1; i < t_.LineCount(); ++i) {
      std::string_view c = Content(i);
      if (internal::TrimBlanks(c).empty()) continue;
      if (TextIndent(c).size() > k) {
        end = i;
        continue;
      }
      break;
    }
    return end;
  }

  // n, or the line after the run of blank lines that starts at n when one
  // of them holds a tab. libyaml accepts such a line only as the tail of
  // the plain scalar before it (and only when the tab is not in that
  // scalar's indentation); new lines go after it, so it keeps that scalar.
  std::size_t PastTabbedBlanks(std::size_t n) const {
    std::size_t i = n;
    bool tab = false;
    for (; i < t_.LineCount() && internal::TrimBlanks(Content(i)).empty(); ++i) {
      if (Content(i).find('\t') != std::string_view::npos) tab = true;
    }
    return tab ? i : n;
  }

  base::Error InsertLines(std::size_t n, const std::vector<std::string>& lines) {
    n = PastTabbedBlanks(n);
    // Ending the last line of a file would add a line break to a block
    // scalar that ends it without one.
    if (Offset(n) == src_.size() && !src_.empty() && src_.back() != '\n') {
      for (std::size_t i = 0; i < t_.nodes.size(); ++i) {
        const YNode& node = t_.nodes[i];
        if ((node.literal || node.folded) && std::max(t_.Line(node), t_.LastLine(node)) >= t_.LineCount()) {
          return base::Errorf(kCannotEditValue);
        }
      }
    }
    Replace(TextInsertLines(src_, Offset(n), lines));
    return {};
  }

  struct Span {
    std::size_t start, end;
  };

  base::Result<Span> ScalarSpan(const YNode& n) const {
    if (n.anchored || n.tagged || n.literal || n.folded || n.kind != YKind::kScalar) {
      return base::Errorf(kCannotEditValue);
    }
    std::size_t line = t_.Line(n) - 1;
    std::string_view content = Content(line);
    std::size_t col = ColByte(line, t_.Column(n) - 1);
    std::string_view rest = content.substr(col);
    std::size_t len = 0;
    if (n.double_quoted || n.single_quoted) {
      len = QuotedLength(rest, n.double_quoted ? '"' : '\'');
      if (len == 0) return base::Errorf(kCannotEditValue);
    } else {
      std::size_t cut = rest.size();
      for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        if ((rest[i] == ' ' || rest[i] == '\t') && rest[i + 1] == '#') {
          cut = i;
          break;
        }
      }
      for (std::size_t i = 0; i < cut; ++i) {
        if (rest[i] == ':' && (i + 1 == rest.size() || rest[i + 1] == ' ' || rest[i + 1] == '\t')) {
          cut = i;
          break;
        }
      }
      len = internal::TrimRightBlanks(rest.substr(0, cut)).size();
    }
    if (len == 0) return base::Errorf(kCannotEditValue);
    ReadResult back = ReadDocument(rest.substr(0, len));
    if (back.status != ReadResult::kOK || back.tree.nodes.size() != 1 || back.tree.root != 0 ||
        back.tree.nodes[0].kind != YKind::kScalar || back.tree.Value(back.tree.nodes[0]) != t_.Value(n)) {
      return base::Errorf(kCannotEditValue);
    }
    std::size_t start = Offset(line) + col;
    return Span{start, start + len};
  }

  base::Error SetEmpty(const YNode& key, const std::string& value) {
    auto span = ScalarSpan(key);
    if (!span.ok()) return span.error();
    std::size_t i = span->end;
    while (i < src_.size() && src_[i] == ' ') ++i;
    if (i >= src_.size() || src_[i] != ':') return base::Errorf("cannot set this value in place; edit it by hand");
    Replace(TextSplice(src_, i + 1, i + 1, " " + YamlScalar(value)));
    return {};
  }

  base::Error ApplyLeaf(Op op, const YNode& key, const YNode& val, std::size_t val_idx, const std::string& value) {
    if (val.kind == YKind::kAlias) return base::Errorf("the value is an alias; edit it by hand");
    switch (op) {
      case Op::kSet: {
        if (IsDecoratedEmpty(val)) return base::Errorf(kCannotEditValue);
        if (IsEmptyValue(val)) return SetEmpty(key, value);
        if (val.kind == YKind::kScalar) {
          if (val.tag != kStrTag) {
            return base::Errorf(
                "the key holds a value that is not a string (a number, a boolean, ...); change it by hand");
          }
          if (t_.Value(val) == value) return {};
          auto span = ScalarSpan(val);
          if (!span.ok()) return span.error();
          // A character right after the old value would join a plain one.
          bool joined =
              span->end < src_.size() && std::string_view(" \t\r\n").find(src_[span->end]) == std::string_view::npos;
          Replace(TextSplice(src_, span->start, span->end, YamlScalar(value, joined)));
          return {};
        }
        return base::Errorf("the key holds a mapping or a list, not a value; change it by hand");
      }
      case Op::kEnsure: return {};
      case Op::kRemove: {
        if (base::Error err = CheckStartsLine(key)) return err;
        std::size_t e = BlockEnd(std::max<std::size_t>(t_.Line(key), MaxLine(t_, val_idx)) - 1, t_.Column(key) - 1);
        // Blank lines with a tab right after the entry go with it: without
        // the entry's value before them the reader would refuse the tab.
        std::size_t end = PastTabbedBlanks(e + 1);
        if (base::Error err = CheckBlankLinesAfter(t_.nodes[val_idx - 2], end)) return err;
        Replace(TextSplice(src_, Offset(t_.Line(key) - 1), Offset(end), ""));
        return {};
      }
      case Op::kAppend: {
        if (IsDecoratedEmpty(val)) return base::Errorf(kCannotEditValue);
        if (IsEmptyValue(val)) {
          if (ExplicitKey(key)) return base::Errorf("cannot edit this entry in place; edit it by hand");
          return InsertLines(t_.Line(key),
                             {std::string(IndentUnit(t_) + t_.Column(key) - 1, ' ') + "- " + YamlScalar(value)});
        }
        if (val.kind != YKind::kSequence) {
          return base::Errorf("the key holds a value or a mapping, not a list; change it by hand");
        }
        if (val.flow) {
          return base::Errorf("the list is a flow list ([...]), which tav does not edit; write it as a block list");
        }
        KidList items = t_.Kids(val_idx);
        for (std::size_t k : items) {
          if (t_.nodes[k].kind != YKind::kScalar) {
            return base::Errorf("the list holds mappings or lists, not values; edit it by hand");
          }
        }
        for (std::size_t k : items) {
          if (t_.Value(t_.nodes[k]) == value) return {};
        }
        if (items.empty()) return base::Errorf("cannot add to this list in place; edit it by hand");
        const YNode& last = t_.nodes[items.back()];
        std::string_view content = Content(t_.Line(last) - 1);
        std::size_t c = ColByte(t_.Line(last) - 1, t_.Column(last) - 1);
        std::string_view p = content.substr(0, c);
        while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
        if (p.empty() || p.back() != '-' || internal::TrimBlanks(p) != "-") {
          return base::Errorf("cannot add to this list in place; edit it by hand");
        }
        std::size_t at = BlockEnd(MaxLine(t_, items.back()) - 1, p.size() - 1) + 1;
        std::string prefix(content.substr(0, c));
        // An empty last item may sit right after its dash; keep a gap.
        if (prefix.back() == '-') prefix += ' ';
        return InsertLines(at, {prefix + YamlScalar(value)});
      }
      default: return base::Errorf("unknown operation");
    }
  }

  std::size_t LineCount() const { return t_.LineCount(); }

  // Lines from n on that are blank, which the removal of the lines before
  // them would leave right after node (the last node before the entry).
  // When it is a block scalar, a blank line is read as its text when it
  // has more spaces than the scalar's indentation, and any blank line
  // with a line break counts when the scalar keeps its final line breaks
  // ("+"). Lines after the entry that are not blank end the scalar anyway:
  // they are not indented deeper than the entry's key.
  base::Error CheckBlankLinesAfter(const YNode& node, std::size_t n) const {
    if (!node.literal && !node.folded) return {};
    std::string_view header = std::string_view(src_).substr(node.start, Offset(t_.Line(node)) - node.start);
    bool keep = header.find('+') != std::string_view::npos;
    // The indentation of the first line of text; with an indentation
    // indicator the scalar's own may be less, but not less than the
    // indicator. A scalar of blank lines only takes more blank lines as
    // blank.
    bool text = false;
    std::size_t digit = 0;  // the indentation indicator right after "|" or ">"; 0 for none
    // The "|" or ">" starts the header or follows a blank: a ">" inside a
    // verbatim tag before it (!<...>) does neither.
    std::size_t style = header.find_first_of("|>");
    while (style != std::string_view::npos && style > 0 && header[style - 1] != ' ' && header[style - 1] != '\t') {
      style = header.find_first_of("|>", style + 1);
    }
    for (std::size_t k = style + 1; style != std::string_view::npos && k < header.size() && k <= style + 2; ++k) {
      if (header[k] >= '1' && header[k] <= '9') {
        digit = static_cast<std::size_t>(header[k] - '0');
      } else if (header[k] != '+' && header[k] != '-') {
        break;
      }
    }
    bool indicator = digit > 0;
    std::size_t indent = 0;
    for (std::size_t l = t_.Line(node); !indicator && l < t_.LastLine(node) && l < LineCount(); ++l) {
      std::string_view c = Content(l);
      if (internal::TrimBlanks(c).empty()) continue;
      indent = c.find_first_not_of(' ');
      text = true;
      break;
    }
    for (std::size_t i = n; i < LineCount() && internal::TrimBlanks(Content(i)).empty(); ++i) {
      // The last line of the text without a line break adds none.
      bool broken = t_.LineText(i).ends_with('\n');
      std::string_view c = Content(i);
      bool deeper = indicator ? c.find('\t') != std::string_view::npos || c.size() > digit : text && c.size() > indent;
      if ((keep && broken) || (!c.empty() && deeper)) {
        return base::Errorf(
            "cannot remove this entry in place: the block scalar (| or >) before it would take the blank lines "
            "after it; edit it by hand");
      }
    }
    return {};
  }

 private:
  std::string& src_;
  const YTree& t_;
  bool changed_ = false;

  void Replace(std::string text) {
    old_ = std::exchange(src_, std::move(text));
    changed_ = true;
  }

 public:
  // The text before the change.
  std::string TakeOld() { return std::move(old_); }

 private:
  std::string old_;
};

std::vector<std::string> NewEntry(const Path& names, std::size_t from, std::size_t indent, std::size_t unit, Op op,
                                  const std::string& value) {
  std::vector<std::string> out;
  for (std::size_t j = 0; from + j < names.size(); ++j) {
    std::string prefix(indent + unit * j, ' ');
    std::string line = prefix + YamlScalar(names[from + j].Name) + ":";
    bool last = from + j + 1 == names.size();
    if (last && op == Op::kSet) line += " " + YamlScalar(value);
    out.push_back(line);
    if (last && op == Op::kAppend) out.push_back(prefix + std::string(unit, ' ') + "- " + YamlScalar(value));
  }
  return out;
}

// The first anchor defined in the entry of key and value that an alias
// outside the entry refers to; "" when there is none.
std::string AnchorUsedElsewhere(const YTree& t, std::size_t key, std::size_t value) {
  std::vector<bool> inside(t.nodes.size(), false);
  std::vector<std::size_t> stack{key, value};
  std::set<std::string_view> defined;
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    inside[i] = true;
    if (t.nodes[i].anchored) defined.emplace(t.Anchor(i));
    for (std::size_t k : t.Kids(i)) stack.push_back(k);
  }
  if (defined.empty()) return "";
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    if (!inside[i] && t.nodes[i].kind == YKind::kAlias && defined.count(t.Value(t.nodes[i])) != 0) {
      return std::string(t.Value(t.nodes[i]));
    }
  }
  return "";
}

// Whether the text marks its document's end ("...") but not its start
// ("---"): with no entries left it would end a document it does not hold,
// which YAML refuses. Such lines are markers only at the start of a line.
bool IsMarker(std::string_view line, char m) {
  return line.size() >= 3 && line[0] == m && line[1] == m && line[2] == m &&
         (line.size() == 3 || std::string_view(" \t\r\n").find(line[3]) != std::string_view::npos);
}

bool EndWithoutStart(const YTree& t) {
  bool start = false, end = false;
  for (std::size_t l = 0; l < t.LineCount(); ++l) {
    start = start || IsMarker(t.LineText(l), '-');
    end = end || IsMarker(t.LineText(l), '.');
  }
  return end && !start;
}

// Where the lines of an empty document go: before the line that ends it
// ("..."), if any, rather than after it, where they would start another.
std::size_t DocumentEnd(const YTree& t) {
  std::size_t l = 0;
  while (l < t.LineCount() && !IsMarker(t.LineText(l), '.')) ++l;
  return l;
}

// One mutation, with the editor it made.
base::Error Edit(YAMLDoc& doc, const Mutation& m, std::optional<Editor>& editor) {
  for (const Step& s : m.Path) {
    if (s.HasMatch()) return base::Errorf("YAML paths do not support [key=value] matches");
    if (s.Name.find_first_of("\r\n") != std::string::npos) return base::Errorf("a key name contains a line break");
  }
  if (base::Error err = CheckSingleLine(m.Value)) return err;
  // A YAML file is UTF-8; other bytes could not be written as they are.
  for (const Step& s : m.Path) {
    if (!base::utf8::Valid(s.Name)) return base::Errorf("the path is not valid UTF-8");
  }
  if (!base::utf8::Valid(m.Value)) return base::Errorf("the value is not valid UTF-8");
  if (base::Error err = doc.Read()) return err;
  const YTree& t = *doc.tree;
  Editor& ed = editor.emplace(doc.src, t);
  std::ptrdiff_t cur = t.root;
  const YNode* remembered = nullptr;
  std::size_t i = 0;
  for (; i < m.Path.size(); ++i) {
    if (cur < 0 || IsEmptyValue(t.nodes[static_cast<std::size_t>(cur)])) break;
    const YNode& n = t.nodes[static_cast<std::size_t>(cur)];
    if (n.kind == YKind::kAlias) return base::Errorf("a parent of the path is an alias; edit it by hand");
    if (n.kind != YKind::kMapping) {
      if (m.Op == Op::kRemove) return {};
      return base::Errorf("a parent of the path holds a value or a list, not a mapping; fix the entry by hand");
    }
    if (n.flow) {
      return base::Errorf(
          "a parent of the path is a flow mapping ({...}), which tav does not edit; write it as a block mapping");
    }
    // The keys are the mapping's first child and the nodes after each value.
    auto at = static_cast<std::size_t>(cur);
    std::size_t end = t.End(at);
    std::ptrdiff_t found = -1;
    for (std::size_t k = at + 1; k < end; k = t.End(t.End(k))) {
      const YNode& key = t.nodes[k];
      if (key.kind != YKind::kScalar || t.Value(key) != m.Path[i].Name) continue;
      if (found >= 0) return base::Errorf("the key appears twice in its mapping; fix the file by hand");
      found = static_cast<std::ptrdiff_t>(k);
    }
    if (found >= 0) {
      const YNode& key = t.nodes[static_cast<std::size_t>(found)];
      std::size_t val_idx = t.End(static_cast<std::size_t>(found));
      if (i + 1 == m.Path.size()) {
        // Without entries a tagged mapping leaves its tag on an empty
        // value, which then reads as a text or whatever the tag says.
        bool only = static_cast<std::size_t>(found) == at + 1 && t.End(val_idx) == end;
        if (m.Op == Op::kRemove && n.tagged && only) {
          return base::Errorf(
              "this is the last entry of a mapping with a tag (such as !!map), which would stay behind on an empty "
              "value; remove the tag or the whole mapping by hand");
        }
        if (m.Op == Op::kRemove && only && cur == t.root && EndWithoutStart(t)) {
          return base::Errorf(
              "this is the last entry of the file, whose \"...\" line would then end no document; edit it by hand");
        }
        if (m.Op == Op::kRemove) {
          std::string used = AnchorUsedElsewhere(t, static_cast<std::size_t>(found), val_idx);
          if (!used.empty()) {
            return base::Errorf(
                "the entry defines the anchor &%s, which *%s elsewhere in the file uses; edit it by hand", used, used);
          }
        }
        return ed.ApplyLeaf(m.Op, key, t.nodes[val_idx], val_idx, m.Value);
      }
      cur = static_cast<std::ptrdiff_t>(val_idx);
      remembered = &key;
      continue;
    }
    if (m.Op == Op::kRemove) return {};
    if (!n.filled) return base::Errorf("cannot edit this entry in place; edit it by hand");
    const YNode& first = t.nodes[at + 1];
    if (base::Error err = ed.CheckStartsLine(first)) return err;
    // The mapping must begin with its first key (no explicit "?" key before it).
    if (t.Line(first) != t.Line(n) || t.Column(first) != t.Column(n)) {
      return base::Errorf("cannot edit this entry in place; edit it by hand");
    }
    std::size_t last = std::max(t.Line(n), MaxLine(t, static_cast<std::size_t>(cur)));
    std::size_t e = ed.BlockEnd(last - 1, t.Column(first) - 1);
    return ed.InsertLines(e + 1, NewEntry(m.Path, i, t.Column(first) - 1, IndentUnit(t), m.Op, m.Value));
  }
  // The walk stopped at a missing document or an empty value.
  if (m.Op == Op::kRemove) return {};
  if (cur >= 0 && IsDecoratedEmpty(t.nodes[static_cast<std::size_t>(cur)])) return base::Errorf(kCannotEditValue);
  if (remembered != nullptr) {
    if (ed.ExplicitKey(*remembered)) return base::Errorf("cannot edit this entry in place; edit it by hand");
    std::size_t unit = IndentUnit(t);
    return ed.InsertLines(t.Line(*remembered),
                          NewEntry(m.Path, i, unit + t.Column(*remembered) - 1, unit, m.Op, m.Value));
  }
  return ed.InsertLines(DocumentEnd(t), NewEntry(m.Path, i, 0, IndentUnit(t), m.Op, m.Value));
}

}  // namespace

base::Error ApplyOne(YAMLDoc& doc, const Mutation& m, std::optional<std::string>* replaced) {
  std::optional<Editor> editor;
  base::Error err = Edit(doc, m, editor);
  bool changed = editor && editor->Changed();
  if (changed && replaced != nullptr) *replaced = editor->TakeOld();
  editor.reset();
  if (changed) doc.tree.reset();
  return err;
}

}  // namespace tav::mergefile::yaml_internal
