// An edit of the "toml" driver checked by reading again only the section
// it changed. The strict reader reads a text statement by statement, each
// header starting a section that runs to the next header; at a header it is
// in the same state whatever came before, but for the tables of its model.
// So when an edit changed the key-values of one section only, a reading of
// that section alone, before and after, tells what the whole text reads as,
// provided that nothing the section defines now is defined elsewhere too.
#include <algorithm>

#include "mergefile/splice.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile::toml_internal {

namespace {

// The largest section of a text read twice to check an edit of it: 256
// KiB, or a quarter of the text when that is more, so that the two readings
// cost less time and room than one of the whole text. The edit of a larger
// one is checked by a reading of the whole text, once.
std::size_t MaxSection(std::size_t text) { return std::max(std::size_t{256} << 10, text / 4); }

// The section the bytes [start, end) of a text of size bytes lie in: from
// the last header before them (else from the text's start, the root's
// section) to the first header at or after their end (else to the text's
// end).
struct Section {
  std::size_t from = 0, to = 0;
  bool header = false;
};

Section SectionOf(const TModel& m, std::size_t start, std::size_t end, std::size_t size) {
  Section sec{0, size, false};
  for (const TNode& n : m.nodes) {
    if (n.kind != TNode::kTable || n.def != TNode::kHeader || (n.flags & TNode::kDead)) continue;
    if (n.val_off < start && (!sec.header || n.val_off > sec.from)) {
      sec.from = n.val_off;
      sec.header = true;
    }
    if (n.val_off >= end && n.val_off < sec.to) sec.to = n.val_off;
  }
  return sec;
}

// The headers of a section read alone (at its offset 0 when it has one) and
// the inline tables in it, which number the sections after it.
struct Frame {
  std::size_t headers = 0, inline_tables = 0;
  bool header_first = false;
};

Frame FrameOf(const TModel& m) {
  Frame f;
  for (const TNode& n : m.nodes) {
    if (n.kind != TNode::kTable) continue;
    if (n.def == TNode::kHeader) {
      ++f.headers;
      f.header_first = f.header_first || n.val_off == 0;
    }
    f.inline_tables += n.def == TNode::kInline;
  }
  return f;
}

// A section appended at the end of old_text, as the editor appends a new
// table: new_text is old_text and after it blank lines and comments, one
// header and key-values. The reader reads the header in the state it ends
// old_text in; the table is new, or one only its sub-tables' headers made
// (which a header may still define), so its key-values meet nothing of the
// model's, and the tables on its way are passed through as the header
// finds them (or made).
bool AppendedInPlace(TModel& model, std::string_view old_text, std::string_view new_text, Op op, const Keys& path,
                     const std::string& value) {
  std::string_view added = new_text.substr(old_text.size());
  // The old text's last line is ended, by it or by the bytes added.
  std::size_t last = old_text.find_last_not_of(" \t");
  bool ended =
      last == std::string_view::npos || old_text[last] == '\n' || added.starts_with("\n") || added.starts_with("\r\n");
  if (!ended || added.size() > MaxSection(old_text.size())) return false;
  // The first statement added is a header.
  std::size_t at = 0;
  while (at < added.size()) {
    char c = added[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '#') {
      while (at < added.size() && added[at] != '\n') ++at;
    } else {
      break;
    }
  }
  if (at >= added.size() || added[at] != '[') return false;
  auto read = ReadStrict(added);
  if (!read) return false;
  read->Bind(added);
  Frame f = FrameOf(*read);
  if (f.headers != 1 || f.inline_tables != 0) return false;
  // The header's path: the mutation's, but for a key's name.
  const std::size_t parts = op == Op::kEnsure ? path.size() : path.size() - 1;
  if (parts == 0) return false;
  // On the header's way, the model has tables a header passes through,
  // then nothing: its table is new. Or its table is one that only headers
  // of its sub-tables made, which a header may define once, and the key
  // the header's table is given is not among those sub-tables.
  uint32_t cur = 0;
  for (std::size_t i = 0; i < parts && cur != TNode::kNone; ++i) {
    uint32_t n = model.Find(cur, TKey{path[i]});
    if (n != TNode::kNone && (model.nodes[n].kind != TNode::kTable ||
                              (model.nodes[n].def != TNode::kImplicit && model.nodes[n].def != TNode::kHeader))) {
      return false;
    }
    if (n != TNode::kNone && i + 1 == parts &&
        (model.nodes[n].def != TNode::kImplicit ||
         (op != Op::kEnsure && model.Find(n, TKey{path.back()}) != TNode::kNone))) {
      return false;
    }
    cur = n;
  }
  // The bytes added read as the mutation applied to nothing, its table
  // the header's.
  auto header_of = [&path, parts](TModel& m) {
    uint32_t n = 0;
    for (std::size_t i = 0; i < parts && n != TNode::kNone; ++i) n = m.Find(n, TKey{path[i]});
    return n;
  };
  TModel want;
  if (!want.Apply(op, path, value)) return false;
  uint32_t table = header_of(want), read_table = header_of(*read);
  if (table == TNode::kNone || read_table == TNode::kNone || read->nodes[read_table].def != TNode::kHeader ||
      read->nodes[read_table].val_off != at) {
    return false;
  }
  want.nodes[table].def = TNode::kHeader;
  if (!read->SameValues(want, true)) return false;
  model.Apply(op, path, value);
  table = header_of(model);
  model.nodes[table].def = TNode::kHeader;
  model.nodes[table].val_off = static_cast<uint32_t>(old_text.size() + at);
  model.Bind(new_text);
  return true;
}

// The live nodes below node top (parents come before their children) that
// meet want.
template <class Want>
std::size_t LiveBelow(const TModel& m, uint32_t top, Want want) {
  std::vector<bool> below(m.nodes.size(), false);
  below[top] = true;
  std::size_t count = 0;
  for (std::size_t i = top + 1; i < m.nodes.size(); ++i) {
    const TNode& n = m.nodes[i];
    below[i] = below[n.parent] && !(n.flags & TNode::kDead);
    count += below[i] && want(n);
  }
  return count;
}
std::size_t LiveBelow(const TModel& m, uint32_t top) {
  return LiveBelow(m, top, [](const TNode&) { return true; });
}

bool IsInlineTable(const TNode& n) { return n.kind == TNode::kTable && n.def == TNode::kInline; }

// Whether table has a live child but other.
bool HasLiveChild(const TModel& m, uint32_t table, uint32_t other = TNode::kNone) {
  for (std::size_t i = table + 1; i < m.nodes.size(); ++i) {
    const TNode& n = m.nodes[i];
    if (n.parent == table && i != other && !(n.flags & TNode::kDead)) return true;
  }
  return false;
}

// The node of path, when every node on its way is a table.
uint32_t TableAt(TModel& m, const Keys& path) {
  uint32_t n = 0;
  for (const std::string& part : path) {
    n = m.Find(n, TKey{part});
    if (n == TNode::kNone || m.nodes[n].kind != TNode::kTable) return TNode::kNone;
  }
  return n;
}

// A table removed as the editor removes one: its header and key-values
// cut out of the text, one run of bytes. The bytes cut lie in the table's
// section, from its header's line to the next header, and what is left of
// the section is blank lines and comments, which the section before it
// (or the end of the text) takes as its own; the header after it starts a
// line as before. Nothing the section does not define lies below the
// table (no sub-table's header, no key of another section). The reader
// then reads the rest of the text as before, without the table: the model
// drops it, and the tables only its header made on its way.
bool RemovedInPlace(TModel& model, std::string_view old_text, std::string_view new_text, uint32_t table) {
  const std::size_t h = model.nodes[table].val_off;
  std::size_t p = h;
  while (p > 0 && (old_text[p - 1] == ' ' || old_text[p - 1] == '\t')) --p;
  if (p > 0 && old_text[p - 1] != '\n') return false;
  const std::size_t to = SectionOf(model, h + 1, h + 1, old_text.size()).to;
  if (to - h > MaxSection(old_text.size())) return false;
  // The bytes cut: one run, as far left as it reads the same, within the
  // section.
  const std::size_t len = old_text.size() - new_text.size();
  std::size_t start = SharedStart(old_text, new_text);
  if (start + SharedEnd(old_text, new_text, new_text.size() - start) != new_text.size()) return false;
  while (start > p && start + len > to && old_text[start - 1] == old_text[start + len - 1]) --start;
  if (start < p || start + len > to) return false;
  // What is left: no statement, and a line break before a header that
  // follows.
  const std::string_view rest = new_text.substr(p, to - len - p);
  auto left = ReadStrict(rest);
  if (!left || left->nodes.size() != 1) return false;
  if (to < old_text.size()) {
    std::size_t last = rest.find_last_not_of(" \t");
    if (last != std::string_view::npos && rest[last] != '\n') return false;
  }
  // The section alone defines all that lies below the table.
  auto alone = ReadStrict(old_text.substr(h, to - h));
  if (!alone) return false;
  Frame f = FrameOf(*alone);
  if (f.headers != 1 || !f.header_first) return false;
  alone->Bind(old_text.substr(h, to - h));
  std::vector<uint32_t> way;
  for (uint32_t a = table; a != 0; a = model.nodes[a].parent) way.push_back(a);
  uint32_t own = 0;
  for (auto it = way.rbegin(); it != way.rend() && own != TNode::kNone; ++it) {
    own = alone->Find(own, model.KeyOf(model.nodes[*it]));
  }
  if (own == TNode::kNone || alone->nodes[own].def != TNode::kHeader || alone->nodes[own].val_off != 0 ||
      LiveBelow(*alone, own) != LiveBelow(model, table)) {
    return false;
  }
  // The tables on the way keep their keys when the header that named
  // them goes; no other range lies in the bytes cut.
  for (uint32_t a = model.nodes[table].parent; a != 0; a = model.nodes[a].parent) model.KeepKey(a, start, start + len);
  if (!model.Untouched(start, start + len, table)) return false;
  model.nodes[table].flags |= TNode::kDead;
  // A table that only headers made on their way, and that holds nothing
  // now, is one no header makes any more.
  for (uint32_t a = model.nodes[table].parent; a != 0 && model.nodes[a].def == TNode::kImplicit;
       a = model.nodes[a].parent) {
    if (HasLiveChild(model, a)) break;
    model.nodes[a].flags |= TNode::kDead;
  }
  (void)model.MoveAlong(start, start + len, 0, table);
  model.Bind(new_text);
  return true;
}

}  // namespace

bool EditedInPlace(TModel& model, std::string_view old_text, std::string_view new_text, Op op, const Keys& path,
                   const std::string& value) {
  model.Bind(old_text);
  if (path.empty()) return false;
  // The changed bytes: [start, old_end) of the old text, [start, new_end)
  // of the new.
  std::size_t start = SharedStart(old_text, new_text);
  const std::size_t tail = SharedEnd(old_text, new_text, std::min(old_text.size(), new_text.size()) - start);
  std::size_t old_end = old_text.size() - tail, new_end = new_text.size() - tail;
  // Bytes cut out, as lines are, read the same further left when the line
  // before ends as the cut does ("k7 = 1\n" cut before "k8 = 1\n" is
  // "7 = 1\nk" as the texts differ): taken from a line's start where they
  // can be, they leave the keys beside them whole.
  if (new_end == start && old_end > start) {
    std::size_t s = start, e = old_end;
    while (s > 0 && old_text[s - 1] != '\n' && old_text[s - 1] == old_text[e - 1]) --s, --e;
    if (s == 0 || old_text[s - 1] == '\n') {
      start = new_end = s;
      old_end = e;
    }
  }
  if (start == old_text.size() && new_text.size() < UINT32_MAX &&
      AppendedInPlace(model, old_text, new_text, op, path, value)) {
    return true;
  }
  if (op == Op::kRemove && new_text.size() < old_text.size()) {
    uint32_t table = TableAt(model, path);
    if (table != TNode::kNone && model.nodes[table].def == TNode::kHeader) {
      return RemovedInPlace(model, old_text, new_text, table);
    }
  }
  // Their section. A header in the changed bytes lies in it too, and is
  // refused below.
  const auto [from, to, header] = SectionOf(model, start, old_end, old_text.size());
  if (to - from > MaxSection(old_text.size())) return false;
  const std::size_t new_to = to + new_end - old_end;
  const std::string_view was = old_text.substr(from, to - from), now = new_text.substr(from, new_to - from);
  // Before a header that follows, the section ends with a line break and
  // blanks, so that the header is read after it as after the old one.
  if (to < old_text.size()) {
    std::size_t last = now.find_last_not_of(" \t");
    if (last != std::string_view::npos && now[last] != '\n') return false;
  }
  auto before = ReadStrict(was);
  auto after = ReadStrict(now);
  if (!before || !after) return false;
  before->Bind(was);
  after->Bind(now);
  // The same header alone, where the section starts, and as many inline
  // tables, or fewer when one was removed: what follows the section is read
  // as it was. (Inline tables and headers number the sections after them,
  // which the reader only compares for equality: one fewer renumbers them
  // all alike.)
  Frame fb = FrameOf(*before), fa = FrameOf(*after);
  if (fb.headers != (header ? 1 : 0) || fa.headers != fb.headers || fb.header_first != header ||
      fa.header_first != header ||
      (op == Op::kRemove ? fa.inline_tables > fb.inline_tables : fa.inline_tables != fb.inline_tables)) {
    return false;
  }
  // The path finds the same in the whole model and in the section: what
  // the mutation finds on its way was defined in this section (or by its
  // header), and what it adds is defined nowhere else.
  uint32_t in_model = 0, in_section = 0, leaf = TNode::kNone, section_leaf = TNode::kNone;
  for (std::size_t i = 0; i < path.size(); ++i) {
    uint32_t m = model.Find(in_model, TKey{path[i]}), s = before->Find(in_section, TKey{path[i]});
    if ((m == TNode::kNone) != (s == TNode::kNone)) return false;
    if (m == TNode::kNone) break;
    if (model.nodes[m].kind != before->nodes[s].kind) return false;
    if (i + 1 == path.size()) {
      leaf = m;
      section_leaf = s;
      break;
    }
    if (model.nodes[m].kind != TNode::kTable) return false;
    in_model = m;
    in_section = s;
  }
  // The inline tables a removal leaves fewer are all those of the value it
  // removes, and only those: the model drops no other.
  if (fa.inline_tables != fb.inline_tables &&
      (section_leaf == TNode::kNone ||
       fb.inline_tables - fa.inline_tables !=
           IsInlineTable(before->nodes[section_leaf]) + LiveBelow(*before, section_leaf, IsInlineTable))) {
    return false;
  }
  // The section after the edit holds the values of the one before with the
  // mutation applied, and no table that it does not; the mutation adds no
  // table, which would be defined otherwise than by the reader.
  std::size_t had = before->nodes.size();
  if (!before->Apply(op, path, value)) return false;
  for (std::size_t i = had; i < before->nodes.size(); ++i) {
    if (before->nodes[i].kind == TNode::kTable) return false;
  }
  if (!after->SameValues(*before, true)) return false;
  // The nodes the mutation replaces or removes are the only ones in the
  // changed bytes, with the tables of dotted keys that held nothing else,
  // which go with the key; the rest move along.
  bool replaced = leaf != TNode::kNone && !(op == Op::kAppend && model.nodes[leaf].kind == TNode::kArray);
  uint32_t except = replaced ? leaf : TNode::kNone;
  if (op == Op::kRemove && replaced) {
    for (uint32_t a = model.nodes[leaf].parent; a != 0 && model.nodes[a].def == TNode::kDotted;
         a = model.nodes[a].parent) {
      if (HasLiveChild(model, a, except)) break;
      except = a;
    }
    // A dotted key's tables that stay keep their keys when the key that
    // named them first goes.
    for (uint32_t a = model.nodes[except].parent; a != 0; a = model.nodes[a].parent) model.KeepKey(a, start, old_end);
  }
  if (!model.Untouched(start, old_end, except)) return false;
  model.Apply(op, path, value);
  if (except != TNode::kNone && except != leaf) model.nodes[except].flags |= TNode::kDead;
  (void)model.MoveAlong(start, old_end, new_end - start, except);
  model.Bind(new_text);
  return true;
}

}  // namespace tav::mergefile::toml_internal
