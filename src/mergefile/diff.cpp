/*
 * Produces a line-based unified diff of two texts. SplitLines cuts each text into views that keep
 * their endings. DiffLines trims the common prefix and suffix, runs LCSEdits on the middle, and
 * turns the resulting kind string into Edit records that carry their old and new positions. Hunks
 * groups each changed edit with three edits of context on either side into merged ranges, and
 * WriteHunk prints each range under its header. Every Edit views the caller's text, so that text
 * must outlive the edits.
 */
#include "mergefile/diff.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"

namespace tav::mergefile {

namespace {

// LCSEdits compares this bound against (n+1)*(m+1) counters. Two 2001-line middles need 2002*2002
// = 4,008,004 counters, so they skip the table.
constexpr std::size_t kMaxTable = 4'000'000;
constexpr std::size_t kContext = 3;

struct Edit {
  char kind;  // ' ', '+' or '-'
  std::string_view line;
  // Old and new line indices at the moment this edit is reached. For a '+' edit, a is the old
  // position it is inserted before.
  std::size_t a, b;
};

// The kinds of the longest-common-subsequence script of x and y.
void LCSEdits(const std::string_view* x, std::size_t n, const std::string_view* y, std::size_t m, std::string& kinds) {
  // An empty side needs no table. So does an oversized one: every old line is removed first, then
  // every new line is added.
  if (n == 0 || m == 0 || (n + 1) * (m + 1) > kMaxTable) {
    kinds.append(n, '-');
    kinds.append(m, '+');
    return;
  }
  const std::size_t w = m + 1;
  // at(k, l) is the LCS length of x[k..] and y[l..]. Row n and column m stay zero as the base
  // case.
  std::vector<uint32_t> table((n + 1) * w, 0);
  auto at = [&](std::size_t k, std::size_t l) -> uint32_t& { return table[k * w + l]; };
  // The table is filled from the bottom-right corner, so the cells below and to the right are set
  // before they are read. The k-- > 0 idiom runs k from n-1 down to 0.
  for (std::size_t k = n; k-- > 0;) {
    for (std::size_t l = m; l-- > 0;) {
      if (x[k] == y[l]) {
        at(k, l) = at(k + 1, l + 1) + 1;
      } else {
        at(k, l) = std::max(at(k + 1, l), at(k, l + 1));
      }
    }
  }
  std::size_t k = 0, l = 0;
  while (k < n && l < m) {
    if (x[k] == y[l]) {
      kinds += ' ';
      ++k;
      ++l;
    } else if (at(k + 1, l) < at(k, l + 1)) {
      kinds += '+';
      ++l;
    } else {
      kinds += '-';
      ++k;
    }
  }
  // Once one side runs out, the rest of the other side is all removals or all additions.
  kinds.append(n - k, '-');
  kinds.append(m - l, '+');
}

std::vector<Edit> DiffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // Bounding by size minus prefix keeps the suffix from overlapping the prefix. For a = {x, x} and
  // b = {x}, the prefix is 1 and the suffix is 0.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::string kinds(prefix, ' ');
  LCSEdits(a.data() + prefix, a.size() - prefix - suffix, b.data() + prefix, b.size() - prefix - suffix, kinds);
  kinds.append(suffix, ' ');

  std::vector<Edit> edits;
  edits.reserve(kinds.size());
  // i and j walk a and b. ' ' and '-' consume an old line; ' ' and '+' consume a new one.
  std::size_t i = 0, j = 0;
  for (char k : kinds) {
    switch (k) {
      case ' ':
        edits.push_back({k, a[i], i, j});
        ++i;
        ++j;
        break;
      case '+':
        edits.push_back({k, b[j], i, j});
        ++j;
        break;
      default:
        edits.push_back({k, a[i], i, j});
        ++i;
        break;
    }
  }
  return edits;
}

struct Range {
  std::size_t start, end;
};

std::vector<Range> Hunks(const std::vector<Edit>& edits) {
  std::vector<Range> out;
  for (std::size_t j = 0; j < edits.size(); ++j) {
    if (edits[j].kind == ' ') continue;
    // A change at j covers [j-3, j+4), clipped to the edits. Ranges merge when they overlap or
    // touch: changes at 1 and 8 give [0,5) and [5,12), one hunk; changes at 1 and 9 give [0,5) and
    // [6,13), two hunks.
    Range r{j >= kContext ? j - kContext : 0, std::min(j + kContext + 1, edits.size())};
    if (!out.empty() && out.back().end >= r.start) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::string HunkRange(std::size_t start, std::size_t count) {
  // A non-empty side shows its 1-based start. An empty side shows the 0-based position, so a new
  // file gives -0,0 and a removal to empty gives +0,0.
  if (count != 0) return base::Sprintf("%d,%d", start + 1, count);
  return base::Sprintf("%d,0", start);
}

void WriteHunk(std::string& out, const Edit* edits, std::size_t n) {
  std::size_t old_count = 0, new_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The old side counts context and removals; the new side counts context and additions.
    if (edits[i].kind != '+') ++old_count;
    if (edits[i].kind != '-') ++new_count;
  }
  out += "@@ -" + HunkRange(edits[0].a, old_count) + " +" + HunkRange(edits[0].b, new_count) + " @@\n";
  for (std::size_t i = 0; i < n; ++i) {
    out += edits[i].kind;
    out.append(edits[i].line);
    // Only a last line can lack its line feed; the marker follows it on its own line.
    if (edits[i].line.empty() || edits[i].line.back() != '\n') out += "\n\\ No newline at end of file\n";
  }
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The end includes the line feed. A final piece without one runs to the end of the text.
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string UnifiedDiff(std::string_view old_label, std::string_view new_label, std::string_view old_text,
                        std::string_view new_text) {
  // Equal contents give no headers at all.
  if (old_text == new_text) return {};
  std::vector<Edit> edits = DiffLines(SplitLines(old_text), SplitLines(new_text));
  std::string out = base::Sprintf("--- %s\n+++ %s\n", old_label, new_label);
  for (const Range& r : Hunks(edits)) WriteHunk(out, edits.data() + r.start, r.end - r.start);
  return out;
}

}  // namespace tav::mergefile
