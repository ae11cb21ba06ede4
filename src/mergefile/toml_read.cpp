// The position-keeping scanner of the "toml" driver: table headers and
// key-value expressions with the byte ranges of keys and values, each key
// part decoded.
#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/format.h"
#include "base/utf8.h"
#include "mergefile/linetext.h"
#include "mergefile/textutil.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile::toml_internal {

namespace {

// The bytes a one-line string goes on over without a look: printable ASCII
// but for the quotes and the backslash, and the tab.
constexpr std::array<bool, 256> kPlainInString = [] {
  // Bytes 0x20 to 0x7E are plain but for the two quotes and the backslash; the tab is the only
  // control byte added, and every byte from 0x80 up stays false.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\'' && c != '\\';
  plain['\t'] = true;
  return plain;
}();

// The bytes that end a scalar token: blanks, line breaks, ',', ']', '}' and '#'.
constexpr std::array<bool, 256> kScalarEnd = [] {
  std::array<bool, 256> ends{};
  // Every other byte, '=' and '[' among them, goes on a token.
  for (char c : {' ', '\t', '\r', '\n', ',', ']', '}', '#'}) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}();

// The most key parts a header, or a section's depth plus a key's dotted parts, may hold before
// ErrTooDeep: a key of 200 parts in a section whose header has 100 gives 300, which is refused.
constexpr std::size_t kMaxKeyDepth = 256;
// toml++ refuses more than 256 nested arrays and inline tables itself; the
// scanner stops a little later so that toml++ gives its own message first.
constexpr int kMaxNesting = 300;

const base::Error& ErrSyntax() {
  // The error is made once, on the first call, and never freed, so the reference stays valid for
  // the program's life and every syntax fault returns this one object.
  static const base::Error& e = *new base::Error(base::Error::New("the file is not valid TOML; fix it and run again"));
  return e;
}

class Scanner {
 public:
  Scanner(std::string_view s, const std::vector<std::string>* keep) : s_(s), keep_(keep) {}

  // A '[' starts a header and anything else a key-value, and each must end its line. secs starts
  // with the root section, which Kept never drops, so key-values before the first header go into
  // it.
  base::Result<std::vector<TSection>> Scan() {
    std::vector<TSection> secs(1);
    secs[0].root = true;
    // The current section: its key parts, and whether it is given.
    std::size_t depth = 0;
    bool kept = true;
    // sec is reused for every header. Its kvs stay empty, since key-values go into secs.back()
    // after the copy is pushed.
    TSection sec;  // the header being read
    TKV dropped;   // a key-value of a section not given
    while (true) {
      SkipSpaceCommentsNewlines();
      if (AtEnd()) break;
      if (s_[pos_] == '[') {
        sec.header.clear();
        // Only a second '[' right after the first marks an array of tables. "[ [a] ]" fails in
        // ReadKey, since '[' is no key character.
        sec.array = pos_ + 1 < s_.size() && s_[pos_ + 1] == '[';
        pos_ += sec.array ? 2 : 1;
        SkipBlanks();
        std::size_t first = 0, last = 0;
        if (base::Error err = ReadKey(sec.header, first, last)) return err;
        if (sec.header.size() > kMaxKeyDepth) return ErrTooDeep();
        SkipBlanks();
        if (sec.array) {
          if (s_.substr(pos_, 2) != "]]") return ErrSyntax();
          pos_ += 2;
        } else {
          if (AtEnd() || s_[pos_] != ']') return ErrSyntax();
          ++pos_;
        }
        sec.start = static_cast<std::ptrdiff_t>(TextLineStart(s_, first));
        sec.end = static_cast<std::ptrdiff_t>(TextLineEnd(s_, first));
        if (base::Error err = EndOfLine()) return err;
        // depth is the header's part count, the base a key-value's own parts are added to; it is
        // set for sections not given too, so their depth is still checked.
        depth = sec.header.size();
        kept = Kept(sec.header);
        if (kept) secs.push_back(sec);
        continue;
      }
      // Key-values of a section not given are still read, so that their syntax and depth are
      // checked, but into one reused record. It is cleared first, since ReadKey and ReadValue
      // append to it.
      TKV* kv = &dropped;
      if (kept) {
        kv = &secs.back().kvs.emplace_back();
      } else {
        dropped.keys.clear();
        dropped.val.kind = TKind::kOther;
        dropped.val.str.clear();
        dropped.val.elems.clear();
        dropped.val.kvs.clear();
      }
      if (base::Error err = ReadKV(*kv, depth, 0)) return err;
      if (base::Error err = EndOfLine()) return err;
    }
    return secs;
  }

 private:
  // Whether a section with this header is given.
  bool Kept(const std::vector<std::string>& header) const {
    // Compares only the shorter length: with keep {a, b}, the headers [a], [a.b] and [a.b.c] are
    // given, while [a.c] and [c] are not.
    if (keep_ == nullptr) return true;
    std::size_t n = std::min(header.size(), keep_->size());
    return std::equal(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n), keep_->begin());
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && internal::IsBlankOrTab(s_[pos_])) ++pos_;
  }
  // A lone '\r' not followed by '\n' is no line break, so EndOfLine refuses it.
  bool AtNewline() const {
    return !AtEnd() && (s_[pos_] == '\n' || (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n'));
  }
  void SkipNewline() { pos_ += s_[pos_] == '\r' ? 2 : 1; }
  // The comment stops before a '\r' as well as a '\n', which leaves "\r\n" for AtNewline.
  void SkipComment() {
    if (!AtEnd() && s_[pos_] == '#') {
      while (!AtEnd() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    }
  }
  void SkipSpaceCommentsNewlines() {
    while (true) {
      SkipBlanks();
      SkipComment();
      if (!AtNewline()) return;
      SkipNewline();
    }
  }
  // After a statement only blanks and a comment may follow on its line. The text's end counts as a
  // line end, so the last statement needs no line break.
  base::Error EndOfLine() {
    SkipBlanks();
    SkipComment();
    if (AtEnd()) return {};
    if (!AtNewline()) return ErrSyntax();
    SkipNewline();
    return {};
  }

  // Appends each dotted part, quoted or bare, to parts; first is set to the start of the first
  // part, last to the end of the last. Blanks may stand around each '.', so a . "b c" gives {a, b
  // c}. The depth check counts the parts already in parts too.
  base::Error ReadKey(std::vector<std::string>& parts, std::size_t& first, std::size_t& last) {
    while (true) {
      if (AtEnd()) return ErrSyntax();
      std::size_t start = pos_;
      std::string part;
      char c = s_[pos_];
      if (c == '"') {
        if (base::Error err = BasicString(part)) return err;
      } else if (c == '\'') {
        if (base::Error err = LiteralString(part)) return err;
      } else {
        while (!AtEnd() && IsBareKeyChar(s_[pos_])) ++pos_;
        // An empty bare part, as in "a..b" or a line starting with '=', is a syntax error.
        if (pos_ == start) return ErrSyntax();
        part = std::string(s_.substr(start, pos_ - start));
      }
      if (parts.empty()) first = start;
      last = pos_;
      parts.push_back(std::move(part));
      if (parts.size() > kMaxKeyDepth) return ErrTooDeep();
      SkipBlanks();
      if (AtEnd() || s_[pos_] != '.') return {};
      ++pos_;
      SkipBlanks();
    }
  }

  base::Error ReadKV(TKV& kv, std::size_t depth, int nesting) {
    std::size_t first = 0, last = 0;
    if (base::Error err = ReadKey(kv.keys, first, last)) return err;
    // The key's parts count on top of the section's, and this sum is the depth of the inline
    // tables below, so nesting inline tables deepens it further.
    if (depth + kv.keys.size() > kMaxKeyDepth) return ErrTooDeep();
    kv.start = first;
    SkipBlanks();
    if (AtEnd() || s_[pos_] != '=') return ErrSyntax();
    ++pos_;
    SkipBlanks();
    if (base::Error err = ReadValue(kv.val, depth + kv.keys.size(), nesting, true)) return err;
    kv.end = pos_;
    return {};
  }

  // Strings are decoded, and arrays and inline tables are read recursively. Anything else runs to
  // the next kScalarEnd byte as one kOther token whose form is not checked, such as true or 1e5.
  base::Error ReadValue(TValue& v, std::size_t depth, int nesting, bool positioned) {
    if (AtEnd()) return ErrSyntax();
    std::size_t start = pos_;
    char c = s_[pos_];
    if (c == '"' || c == '\'') {
      v.kind = TKind::kString;
      base::Error err = c == '"' ? BasicString(v.str) : LiteralString(v.str);
      if (err) return err;
      v.start = static_cast<std::ptrdiff_t>(start);
      v.end = static_cast<std::ptrdiff_t>(pos_);
      return {};
    }
    if (c == '[' || c == '{') {
      // nesting counts the arrays and inline tables open around this one; a value that would make
      // it 301 is refused.
      if (nesting + 1 > kMaxNesting) return ErrSyntax();
      ++pos_;
      if (c == '[') {
        v.kind = TKind::kArray;
        while (true) {
          // Arrays may span lines and hold comments, and a ',' before the ']' is allowed: after
          // it, the loop comes back and finds the ']', so [1, 2,] reads as two elements.
          SkipSpaceCommentsNewlines();
          if (AtEnd()) return ErrSyntax();
          if (s_[pos_] == ']') break;
          TValue elem;
          if (base::Error err = ReadValue(elem, depth, nesting + 1, false)) return err;
          v.elems.push_back(std::move(elem));
          SkipSpaceCommentsNewlines();
          if (AtEnd()) return ErrSyntax();
          if (s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (s_[pos_] != ']') return ErrSyntax();
          break;
        }
      } else {
        v.kind = TKind::kTable;
        // Inside braces only blanks are skipped, so an inline table stays on one line. A ','
        // before the '}' makes ReadKV fail on the '}'.
        SkipBlanks();
        if (!AtEnd() && s_[pos_] != '}') {
          while (true) {
            SkipBlanks();
            TKV kv;
            if (base::Error err = ReadKV(kv, depth, nesting + 1)) return err;
            v.kvs.push_back(std::move(kv));
            SkipBlanks();
            if (AtEnd()) return ErrSyntax();
            if (s_[pos_] == ',') {
              ++pos_;
              continue;
            }
            if (s_[pos_] != '}') return ErrSyntax();
            break;
          }
        }
        if (AtEnd() || s_[pos_] != '}') return ErrSyntax();
      }
      // Only a key's own value keeps its offsets: start at the opening bracket, close at the
      // closing one, end one past it. Elements of arrays keep -1.
      if (positioned) {
        v.start = static_cast<std::ptrdiff_t>(start);
        v.close = static_cast<std::ptrdiff_t>(pos_);
        v.end = static_cast<std::ptrdiff_t>(pos_ + 1);
      }
      ++pos_;
      return {};
    }
    auto delim = [](char ch) { return kScalarEnd[static_cast<unsigned char>(ch)]; };
    while (!AtEnd() && !delim(s_[pos_])) ++pos_;
    // A date and a time separated by a blank are one token.
    if (pos_ - start == 10 && s_[start + 4] == '-' && s_[start + 7] == '-' && pos_ + 3 < s_.size() && s_[pos_] == ' ' &&
        base::IsDigit(s_[pos_ + 1]) && base::IsDigit(s_[pos_ + 2]) && s_[pos_ + 3] == ':') {
      ++pos_;
      while (!AtEnd() && !delim(s_[pos_])) ++pos_;
    }
    if (pos_ == start) return ErrSyntax();
    v.kind = TKind::kOther;
    v.start = static_cast<std::ptrdiff_t>(start);
    v.end = static_cast<std::ptrdiff_t>(pos_);
    return {};
  }

  base::Error Escape(std::string& out) {
    // pos_ is on the character after the backslash.
    if (AtEnd()) return ErrSyntax();
    char e = s_[pos_++];
    switch (e) {
      case 'b': out += '\b'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'f': out += '\f'; return {};
      case 'r': out += '\r'; return {};
      case 'e': out += '\x1b'; return {};
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // Fewer than n bytes left is a syntax error, found before any digit is read.
        if (s_.size() - pos_ < n) return ErrSyntax();
        char32_t r = 0;
        for (std::size_t i = 0; i < n; ++i) {
          int h = base::HexDigit(s_[pos_ + i]);
          if (h < 0) return ErrSyntax();
          r = r * 16 + static_cast<char32_t>(h);
        }
        pos_ += n;
        if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return ErrSyntax();
        base::utf8::AppendRune(out, r);
        return {};
      }
      default: return ErrSyntax();
    }
  }

  base::Error BasicString(std::string& out) {
    // A line break right after the opening quotes is not part of the content.
    if (s_.substr(pos_, 3) == "\"\"\"") {
      pos_ += 3;
      if (AtNewline()) SkipNewline();
      while (true) {
        if (AtEnd()) return ErrSyntax();
        if (s_.substr(pos_, 3) == "\"\"\"") {
          // A run of three to five quotes closes the string, and those beyond three are content:
          // four quotes end it with one '"' in out, and six or more are refused.
          std::size_t q = 0;
          while (pos_ + q < s_.size() && s_[pos_ + q] == '"') ++q;
          if (q > 5) return ErrSyntax();
          out.append(q - 3, '"');
          pos_ += q;
          return {};
        }
        char c = s_[pos_];
        // A backslash with only blanks before a line break joins lines: the break and all blanks
        // and breaks after it are dropped. Otherwise pos_ goes back to just after the backslash
        // for Escape, so a backslash then a blank then 'x' is refused.
        if (c == '\\') {
          ++pos_;
          std::size_t save = pos_;
          SkipBlanks();
          if (AtNewline()) {
            while (!AtEnd() && (internal::IsBlankOrTab(s_[pos_]) || AtNewline())) {
              if (AtNewline()) {
                SkipNewline();
              } else {
                ++pos_;
              }
            }
            continue;
          }
          pos_ = save;
          if (base::Error err = Escape(out)) return err;
          continue;
        }
        out += c;
        ++pos_;
      }
    }
    ++pos_;
    while (true) {
      // A line break or the text's end before the closing quote is a syntax error.
      if (AtEnd() || s_[pos_] == '\n' || s_[pos_] == '\r') return ErrSyntax();
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        ++pos_;
        if (base::Error err = Escape(out)) return err;
        continue;
      }
      // The run of plain characters up to the next quote, escape or line end.
      std::size_t run = pos_ + 1;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && s_[run] != '\n' && s_[run] != '\r') ++run;
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
    }
  }

  base::Error LiteralString(std::string& out) {
    if (s_.substr(pos_, 3) == "'''") {
      pos_ += 3;
      if (AtNewline()) SkipNewline();
      // Literal strings have no escapes, so the first "'''" after the opening ends the content,
      // and up to two more quotes after it belong to the string.
      std::size_t close = s_.find("'''", pos_);
      if (close == std::string_view::npos) return ErrSyntax();
      std::size_t q = 0;
      while (close + q < s_.size() && s_[close + q] == '\'') ++q;
      if (q > 5) return ErrSyntax();
      out.append(s_.substr(pos_, close - pos_));
      out.append(q - 3, '\'');
      pos_ = close + q;
      return {};
    }
    ++pos_;
    std::size_t start = pos_;
    while (!AtEnd() && s_[pos_] != '\'' && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    if (AtEnd() || s_[pos_] != '\'') return ErrSyntax();
    out.assign(s_.substr(start, pos_ - start));
    ++pos_;
    return {};
  }

  std::string_view s_;
  const std::vector<std::string>* keep_;
  std::size_t pos_ = 0;
};

}  // namespace

// Built once, like ErrSyntax, with kMaxKeyDepth in its message.
const base::Error& ErrTooDeep() {
  static const base::Error& e = *new base::Error(base::Error::New(
      base::Sprintf("the file nests tables more than %d levels deep; tav does not edit it", kMaxKeyDepth)));
  return e;
}

// Each call makes a new Scanner, so reading starts at byte 0.
base::Result<std::vector<TSection>> ScanTOML(std::string_view text, const std::vector<std::string>* keep) {
  return Scanner(text, keep).Scan();
}

}  // namespace tav::mergefile::toml_internal
