// The "npmrc" driver: flat key=value files (.npmrc). A path is one step, the
// key; edits replace, add or delete whole lines.
#include "base/format.h"
#include "base/strings.h"
#include "mergefile/diff.h"
#include "mergefile/driver.h"
#include "mergefile/linetext.h"
#include "mergefile/textdriver.h"
#include "mergefile/textutil.h"

namespace tav::mergefile {

namespace {

// Holds the whole file text in src, which each applied mutation replaces with an edited copy.
struct NpmrcDoc : TextDocument {};

// The key of a line, or nothing for blank and comment lines.
bool NpmrcKey(std::string_view line, std::string_view& key) {
  // A line without "=" is a bare key: find returns npos and substr keeps the whole trimmed line,
  // so " always-auth  " gives "always-auth".
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.starts_with(";") || t.starts_with("#")) return false;
  key = base::TrimSpace(t.substr(0, t.find('=')));
  return true;
}

// The text after the first "=" of the line, trimmed; empty without "=".
std::string_view Current(std::string_view line) {
  std::string_view content = IniContent(line);
  std::size_t eq = content.find('=');
  if (eq == std::string_view::npos) return {};
  return base::TrimSpace(content.substr(eq + 1));
}

// Gives the index of the one line carrying the key, or -1 when none does. Two lines with that key
// make every op fail, remove and ensure included. Duplicates of other keys are never looked at.
base::Result<std::ptrdiff_t> Find(const std::vector<std::string_view>& lines, std::string_view key) {
  std::ptrdiff_t found = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view k;
    if (!NpmrcKey(lines[i], k) || k != key) continue;
    if (found >= 0) return base::Errorf("the key is set more than once in the file; remove the duplicate by hand");
    found = static_cast<std::ptrdiff_t>(i);
  }
  return found;
}

// Sums the lengths of the first n lines, so this is a byte offset into src only while the split
// lines cover it back to back.
std::size_t LineOffset(const std::vector<std::string_view>& lines, std::size_t n) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < n && i < lines.size(); ++i) off += lines[i].size();
  return off;
}

base::Error ApplyOne(NpmrcDoc& doc, const Mutation& m) {
  // Every check runs before the file is split or searched, so a rejected mutation leaves src
  // untouched.
  if (m.Path.size() != 1 || m.Path[0].HasMatch()) {
    return base::Errorf(".npmrc paths have exactly one plain step, the key");
  }
  const std::string& key = m.Path[0].Name;
  if (key.empty() || base::TrimSpace(key) != key || key.find_first_of("=\r\n") != std::string::npos) {
    return base::Errorf("the key must be non-empty, on one line, without \"=\" or surrounding spaces");
  }
  if (key.starts_with(";") || key.starts_with("#") || key.starts_with("[")) {
    return base::Errorf("a key cannot start with ;, # or [");
  }
  if (base::Error err = CheckSingleLine(m.Value)) return err;
  if (m.Op == Op::kAppend) return base::Errorf(".npmrc has no lists to append to");
  // Only set checks spacing; the value of ensure and remove is not examined here.
  if (m.Op == Op::kSet && base::TrimSpace(m.Value) != m.Value) {
    return base::Errorf("the value has leading or trailing spaces, which npm drops");
  }
  std::vector<std::string_view> lines = SplitLines(doc.src);
  auto found = Find(lines, key);
  if (!found.ok()) return found.error();
  std::ptrdiff_t idx = *found;
  // Adds "key=value" as a new last line; the tests show a missing final newline is supplied and
  // CRLF is copied.
  auto add = [&](std::string_view value) {
    doc.src = TextInsertLines(doc.src, doc.src.size(), {key + "=" + std::string(value)});
  };
  switch (m.Op) {
    case Op::kSet: {
      if (idx < 0) {
        add(m.Value);
        return {};
      }
      std::string_view line = lines[static_cast<std::size_t>(idx)];
      std::string_view content = IniContent(line);
      std::size_t eq = content.find('=');
      if (eq != std::string_view::npos && Current(line) == m.Value) return {};
      std::string rewritten;
      if (eq == std::string_view::npos) {
        // For a bare key, trailing blanks go before "=" is added: "always-auth  " set to "true"
        // becomes "always-auth=true".
        rewritten = std::string(internal::TrimRightBlanks(content)) + "=" + m.Value;
      } else {
        std::size_t v = eq + 1;
        while (v < content.size() && internal::IsBlankOrTab(content[v])) ++v;
        rewritten = std::string(content.substr(0, v)) + m.Value;
      }
      // The part of the line beyond content, such as its line break, is carried over unchanged.
      rewritten.append(line.substr(content.size()));
      std::size_t start = LineOffset(lines, static_cast<std::size_t>(idx));
      doc.src = TextSplice(doc.src, start, start + line.size(), rewritten);
      return {};
    }
    case Op::kEnsure:
      // Adds "key=" only when the key is absent, and never touches an existing value.
      if (idx < 0) add("");
      return {};
    case Op::kRemove: {
      // Removing a key that is not present changes nothing and is not an error.
      if (idx < 0) return {};
      std::size_t start = LineOffset(lines, static_cast<std::size_t>(idx));
      doc.src = TextSplice(doc.src, start, start + lines[static_cast<std::size_t>(idx)].size(), "");
      return {};
    }
    default: return base::Errorf("unknown operation");
  }
}

class NpmrcDriver : public TextDriver<NpmrcDoc> {
 public:
  NpmrcDriver() : TextDriver("an .npmrc document") {}
  // Any line whose trimmed text starts with "[" rejects the whole file before any edit, naming the
  // line counted from 1.
  base::Result<std::shared_ptr<Document>> Parse(std::string_view bytes) const override {
    std::vector<std::string_view> lines = SplitLines(bytes);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (base::TrimSpace(lines[i]).starts_with("[")) {
        return base::Errorf("line %d: a [section] header; tav does not edit .npmrc files with sections", i + 1);
      }
    }
    auto doc = std::make_shared<NpmrcDoc>();
    doc->src = std::string(bytes);
    return std::shared_ptr<Document>(doc);
  }

 protected:
  base::Result<std::unique_ptr<TextEdit>> Begin(NpmrcDoc& doc) const override {
    // ApplyOne is passed as the step that each mutation of the edit runs through.
    return std::unique_ptr<TextEdit>(std::make_unique<StepEdit<NpmrcDoc>>(doc, ApplyOne));
  }
};

}  // namespace

std::shared_ptr<const Driver> NewNpmrcDriver() { return std::make_shared<NpmrcDriver>(); }

}  // namespace tav::mergefile
