// The "ini" driver: INI files as the pypi tools read them (.pypirc). The
// document is the file's text; every edit splices whole lines into it.
#include <optional>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "mergefile/diff.h"
#include "mergefile/driver.h"
#include "mergefile/linetext.h"
#include "mergefile/textdriver.h"
#include "mergefile/textutil.h"

namespace tav::mergefile {

namespace {

using internal::TrimBlanks;
using internal::TrimRightBlanks;

// IniDoc adds nothing to TextDocument. ApplyOne scans src again on every mutation instead of
// keeping a parsed form.
struct IniDoc : TextDocument {};

// One key as Scan finds it. line and last are zero-based line indices; last is the last
// deeper-indented continuation line Scan saw, or line itself when there is none. Blank and comment
// lines never move last, so last is always the key line or a value line.
struct IniEntry {
  std::string key;
  std::size_t line = 0;
  std::size_t last = 0;
  // The byte width of the key line's leading blanks. A later non-blank, non-comment line continues
  // this entry only when it is indented deeper than this.
  std::size_t indent = 0;
  std::size_t key_end = 0;      // byte position in the key's line just after the key
  std::size_t value_start = 0;  // byte position in the key's line where the value begins
};

// header is the zero-based index of the [name] line. name is compared exactly, while the keys in
// entries are unique only after Unicode folding.
struct IniSection {
  std::string name;
  std::size_t header = 0;
  std::vector<IniEntry> entries;
};

// Expects a line that has already been trimmed of blanks.
bool IsComment(std::string_view trimmed) { return trimmed.starts_with("#") || trimmed.starts_with(";"); }

// Reads the lines top to bottom while tracking the entry that may still take continuation lines.
// It returns the first error with a 1-based line number, so a file is either fully scannable or
// refused.
base::Result<std::vector<IniSection>> Scan(const std::vector<std::string_view>& lines) {
  std::vector<IniSection> sections;
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> keys;  // folded keys of the last section
  // Points at sections.back().entries.back(). It is reassigned or reset right after every
  // push_back that could move that element.
  IniEntry* current = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view content = IniContent(lines[i]);
    std::string_view trimmed = TrimBlanks(content);
    if (trimmed.empty() || IsComment(trimmed)) continue;
    std::size_t indent = TextIndent(content).size();
    // This test comes before the header test, so an indented "[x]" after an entry is part of that
    // entry's value. After a header current is null, so a section's first key may have any
    // indentation.
    if (current != nullptr && indent > current->indent) {
      current->last = i;
      continue;
    }
    if (trimmed.starts_with("[")) {
      // The size check refuses "[]", whose name would be empty.
      if (trimmed.size() < 3 || !trimmed.ends_with("]")) {
        return base::Errorf("line %d: a section header must look like [name]", i + 1);
      }
      std::string name(trimmed.substr(1, trimmed.size() - 2));
      // Names are compared exactly: "[Server]" and "[server]" are two different sections.
      if (!names.insert(name).second) return base::Errorf("line %d: the section is declared twice", i + 1);
      sections.push_back(IniSection{std::move(name), i, {}});
      keys.clear();
      current = nullptr;
      continue;
    }
    // The first = or : splits the line. For "a:b = c" the key is "a" and the value starts at "b =
    // c".
    std::size_t sep = content.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return base::Errorf("line %d: expected a [section], a key = value line or a comment", i + 1);
    }
    std::string_view key = TrimBlanks(content.substr(0, sep));
    if (key.empty()) return base::Errorf("line %d: the key is empty", i + 1);
    if (sections.empty()) return base::Errorf("line %d: a key comes before the first [section]", i + 1);
    if (!keys.insert(internal::FoldUnicode(key)).second) {
      return base::Errorf("line %d: the key is set twice in its section", i + 1);
    }
    IniEntry e;
    e.key = std::string(key);
    e.line = e.last = i;
    e.indent = indent;
    // Offsets are within content and are found from pointers, because key is a view into content.
    // For "  a: 1", key_end is 3 and value_start is 5, so the separator is ": ".
    e.key_end = static_cast<std::size_t>(key.data() + key.size() - content.data());
    std::size_t v = sep + 1;
    while (v < content.size() && internal::IsBlankOrTab(content[v])) ++v;
    e.value_start = v;
    sections.back().entries.push_back(std::move(e));
    current = &sections.back().entries.back();
  }
  return sections;
}

// The value of an entry: the key line's rest and every continuation line,
// trimmed and joined by line feeds.
std::string EntryValue(const std::vector<std::string_view>& lines, const IniEntry& e) {
  // For kPypirc's index-servers, the key line gives "" and the two continuation lines make
  // "\npypi\ntestpypi". The final trim leaves "pypi\ntestpypi".
  std::string value(base::TrimSpace(IniContent(lines[e.line]).substr(e.value_start)));
  for (std::size_t i = e.line + 1; i <= e.last; ++i) {
    std::string_view t = base::TrimSpace(IniContent(lines[i]));
    std::string_view tb = TrimBlanks(IniContent(lines[i]));
    if (tb.empty() || IsComment(tb)) continue;
    value += '\n';
    value += t;
  }
  return std::string(base::TrimSpace(value));
}

// Sums the sizes of the lines before n. With n == lines.size() it gives the end of the last line,
// which callers use as the offset just past an entry.
std::size_t LineOffset(const std::vector<std::string_view>& lines, std::size_t n) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < n && i < lines.size(); ++i) off += lines[i].size();
  return off;
}

// Besides the shared rules, what selects extra rules that keep the name readable by Scan.
// "section" forbids ], and "key" forbids = and : and a leading [, # or ;.
base::Error CheckININame(std::string_view name, std::string_view what) {
  if (name.empty() || base::TrimSpace(name) != name || name.find_first_of("\r\n") != std::string_view::npos) {
    return base::Errorf("the %s name must be non-empty, on one line, without surrounding spaces", what);
  }
  if (what == "section" && name.find(']') != std::string_view::npos) {
    return base::Errorf("a section name cannot contain ]");
  }
  if (what == "key" && (name.find_first_of("=:") != std::string_view::npos || name.starts_with("[") ||
                        name.starts_with("#") || name.starts_with(";"))) {
    return base::Errorf("a key name cannot contain = or : or start with [, # or ;");
  }
  return {};
}

// The lines of a new key: the key line is indent + key + separator with
// trailing blanks removed.
std::vector<std::string> IniNewKey(Op op, std::string_view indent, std::string_view key, std::string_view sep,
                                   std::string_view value) {
  // The key line without a value, with trailing blanks cut: " = " ends as "=". For example,
  // kAppend with key "servers" and separator " = " gives "servers =" followed by "    tavrin"; any
  // other op, such as ensure, writes only "servers =".
  std::string key_line = std::string(TrimRightBlanks(std::string(indent) + std::string(key) + std::string(sep)));
  switch (op) {
    case Op::kSet:
      return {
          std::string(TrimRightBlanks(std::string(indent) + std::string(key) + std::string(sep) + std::string(value)))};
    case Op::kAppend: return {key_line, std::string(indent) + "    " + std::string(value)};
    default: return {key_line};
  }
}

// Checks the whole mutation before touching the text, then splices lines into doc.src. It returns
// with no change when the target is already as asked: an ensured item that exists, a set to an
// equal value, an appended item that is present, or a removed item that is absent.
base::Error ApplyOne(IniDoc& doc, const Mutation& m) {
  for (const Step& s : m.Path) {
    if (s.HasMatch()) return base::Errorf("INI paths do not support [key=value] matches");
  }
  if (m.Path.size() > 2) return base::Errorf("an INI path is a section, or a section and a key");
  if (base::Error err = CheckININame(m.Path[0].Name, "section")) return err;
  if (m.Path.size() == 2) {
    if (base::Error err = CheckININame(m.Path[1].Name, "key")) return err;
  }
  if (base::Error err = CheckSingleLine(m.Value)) return err;
  if (m.Op == Op::kSet && base::TrimSpace(m.Value) != m.Value) {
    return base::Errorf("the value has leading or trailing spaces, which INI readers drop");
  }
  // Any white space, not only blanks and tabs, would split the item.
  if (m.Op == Op::kAppend && internal::HasUnicodeSpace(m.Value)) {
    return base::Errorf("a list item cannot contain spaces: INI lists are whitespace separated");
  }
  // On a continuation line of its own such an item would read as a comment.
  if (m.Op == Op::kAppend && (m.Value.starts_with("#") || m.Value.starts_with(";"))) {
    return base::Errorf("a list item cannot start with # or ;, which INI readers take for a comment");
  }
  // Scans the current src, since earlier mutations of the same edit may have changed it.
  std::vector<std::string_view> lines = SplitLines(doc.src);
  auto scanned = Scan(lines);
  if (!scanned.ok()) return scanned.error();
  const std::string& section_name = m.Path[0].Name;
  const IniSection* section = nullptr;
  for (const IniSection& s : *scanned) {
    if (s.name == section_name) section = &s;
  }

  if (m.Path.size() == 1) {
    switch (m.Op) {
      case Op::kEnsure:
        if (section == nullptr) doc.src = TextAppendBlock(doc.src, {"[" + section_name + "]"});
        return {};
      case Op::kRemove: {
        if (section == nullptr) return {};
        // The removed span runs from the header to the end of the last entry's value lines, so
        // blank and comment lines after them stay in place.
        std::size_t last = section->entries.empty() ? section->header : section->entries.back().last;
        doc.src = TextRemoveBlock(doc.src, LineOffset(lines, section->header), LineOffset(lines, last + 1));
        return {};
      }
      default: return base::Errorf("a section has no value; name a key in it");
    }
  }

  const std::string& key = m.Path[1].Name;
  const IniEntry* entry = nullptr;
  if (section != nullptr) {
    std::string folded = internal::FoldUnicode(key);
    for (const IniEntry& e : section->entries) {
      // Keys are matched by folded comparison, the same rule Scan uses to refuse duplicates.
      if (internal::FoldUnicode(e.key) == folded) entry = &e;
    }
  }

  if (entry != nullptr) {
    // Lines of the entry that carry its value (not comments, not blank).
    auto value_lines = [&] {
      std::vector<std::size_t> out;
      for (std::size_t i = entry->line + 1; i <= entry->last; ++i) {
        std::string_view tb = TrimBlanks(IniContent(lines[i]));
        if (!tb.empty() && !IsComment(tb)) out.push_back(i);
      }
      return out;
    };
    // Rebuilds src from lines in one pass. It skips the indices in drop, which must be ascending
    // for the single cursor d, and writes replace_key_line in place of the key line when given.
    auto drop_lines = [&](const std::vector<std::size_t>& drop, std::optional<std::string> replace_key_line) {
      std::string out;
      std::size_t d = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (d < drop.size() && drop[d] == i) {
          ++d;
          continue;
        }
        if (i == entry->line && replace_key_line) {
          out += *replace_key_line;
          continue;
        }
        out.append(lines[i]);
      }
      doc.src = std::move(out);
    };
    switch (m.Op) {
      case Op::kEnsure: return {};
      case Op::kSet: {
        // EntryValue trims, so a value padded with blanks that equals m.Value leaves the line
        // exactly as written.
        if (EntryValue(lines, *entry) == m.Value) return {};
        std::string_view line = lines[entry->line];
        std::string_view content = IniContent(line);
        // Keeps everything up to value_start (key, separator and its spacing), then adds the new
        // value. The original line ending is copied from past content; for example, "k:   v  "
        // becomes "k:   w".
        std::string rewritten(TrimRightBlanks(std::string(content.substr(0, entry->value_start)) + m.Value));
        rewritten.append(line.substr(content.size()));
        // Continuation value lines go away with the old value, while comment lines among them
        // stay.
        drop_lines(value_lines(), rewritten);
        return {};
      }
      case Op::kRemove: {
        std::vector<std::size_t> drop = value_lines();
        // entry->line is below every continuation index, so putting it in front keeps drop
        // ascending.
        drop.insert(drop.begin(), entry->line);
        drop_lines(drop, std::nullopt);
        return {};
      }
      case Op::kAppend: {
        for (const std::string& w : internal::Fields(EntryValue(lines, *entry))) {
          if (w == m.Value) return {};
        }
        // last is always a value line, so a new item copies the indentation of the last item. A
        // one-line entry gets the key's indentation plus four spaces: "  servers = pypi" gains "
        // tavrin".
        std::string indent = entry->last > entry->line ? std::string(TextIndent(lines[entry->last]))
                                                       : std::string(TextIndent(lines[entry->line])) + "    ";
        doc.src = TextInsertLines(doc.src, LineOffset(lines, entry->last + 1), {indent + m.Value});
        return {};
      }
      default: return base::Errorf("unknown operation");
    }
  }

  // Removing a key that is absent, or whose section is absent, changes nothing.
  if (m.Op == Op::kRemove) return {};
  // A missing section is appended at the end with its key, using the default " = " separator.
  if (section == nullptr) {
    std::vector<std::string> block{"[" + section_name + "]"};
    for (std::string& l : IniNewKey(m.Op, "", key, " = ", m.Value)) block.push_back(std::move(l));
    doc.src = TextAppendBlock(doc.src, block);
    return {};
  }
  // A new key line must not take the indented line after it as a
  // continuation of its value.
  auto check_next = [&](std::size_t at, std::size_t indent) -> base::Error {
    for (std::size_t i = at; i < lines.size(); ++i) {
      std::string_view tb = TrimBlanks(IniContent(lines[i]));
      if (tb.empty() || IsComment(tb)) continue;
      if (TextIndent(IniContent(lines[i])).size() > indent) {
        return base::Errorf(
            "cannot add the key here: the indented line after it would continue its value; edit the "
            "file by hand");
      }
      break;
    }
    return {};
  };
  // In a section with no entries, the new key goes right after the header with no indentation.
  if (section->entries.empty()) {
    if (base::Error err = check_next(section->header + 1, 0)) return err;
    doc.src =
        TextInsertLines(doc.src, LineOffset(lines, section->header + 1), IniNewKey(m.Op, "", key, " = ", m.Value));
    return {};
  }
  const IniEntry& first = section->entries.front();
  const IniEntry& last = section->entries.back();
  std::string_view first_content = IniContent(lines[first.line]);
  std::string_view indent = TextIndent(first_content);
  // A line indented deeper than the entry before it would continue that
  // entry's value: then the new key takes the last entry's indentation.
  if (first.indent > last.indent) indent = TextIndent(IniContent(lines[last.line]));
  // The separator is copied from the first entry with its spacing, such as ": " from "  a: 1".
  std::string_view sep = first_content.substr(first.key_end, first.value_start - first.key_end);
  if (base::Error err = check_next(last.last + 1, indent.size())) return err;
  doc.src = TextInsertLines(doc.src, LineOffset(lines, last.last + 1), IniNewKey(m.Op, indent, key, sep, m.Value));
  return {};
}

class INIDriver : public TextDriver<IniDoc> {
 public:
  INIDriver() : TextDriver("an INI document") {}
  // Refuses any file Scan refuses, so every edit starts from scannable text. The bytes are kept
  // unchanged as src.
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    auto scanned = Scan(SplitLines(bytes));
    if (!scanned.ok()) return scanned.error();
    auto doc = std::make_shared<IniDoc>();
    doc->src = std::string(bytes);
    return std::shared_ptr<Document>(doc);
  }

 protected:
  // Each mutation of an edit is handed to ApplyOne on this document through StepEdit.
  base::Result<std::unique_ptr<TextEdit>> Begin(IniDoc& doc) const override {
    return std::unique_ptr<TextEdit>(std::make_unique<StepEdit<IniDoc>>(doc, ApplyOne));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewINIDriver() { return std::make_shared<INIDriver>(); }

}  // namespace tav::mergefile
