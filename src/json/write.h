// The program's one JSON writer: it appends straight to a text, with no tree
// in between, so a list of records is written once, from the records.
//
//   std::string out;
//   json::Writer w(out, {.Indent = true});
//   w.BeginObject();
//   w.Key("name");
//   w.String(repo.Name);
//   w.Key("diskUsage");
//   w.Int(repo.DiskUsage);
//   w.EndObject();                 // {\n  "name": "x",\n  "diskUsage": 1\n}
//   if (base::Error err = w.Err()) ...   // a NaN, an infinity or bad raw text
//
// Strings are written as Go's encoder writes them: each invalid UTF-8 byte as
// \ufffd, U+2028 and U+2029 escaped, the C1 controls U+0080 to U+009F
// escaped as \u0080 to \u009f (a terminal must never receive them raw), and "<", ">" and "&" as they are unless
// EscapeHTML asks for \u003c, \u003e and \u0026. Indentation is two spaces
// per level with no prefix. Records write themselves through the Fields
// binder (json/fields.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tav::json {

struct WriteOptions {
  bool Indent = false;      // two spaces per level; else one line
  bool EscapeHTML = false;  // "<", ">", "&" as \u003c, \u003e, \u0026
};

class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {}) : out_(out), options_(options) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the open object.
  void Key(std::string_view name);
  // Key for a name given where it is called (a record's own member name,
  // a literal the compiler sees): a plain name on one line goes out as
  // it is, between its quotes, with no look at its bytes at run time.
  [[gnu::always_inline]] void KeyLiteral(std::string_view name) {
    if (ShortKey(name)) {
      PutShortKey(name);
      return;
    }
    Key(name);
  }
  // KeyLiteral and a value, in one piece where the member goes out as it
  // is: the same text as KeyLiteral(name) and the value's own call.
  [[gnu::always_inline]] void MemberBool(std::string_view name, bool b) {
    if (ShortKey(name)) {
      char buf[kShortKey + 4 + 5];
      const size_t skip = PutKey(buf, name);
      char* p = buf + name.size() + 4;
      std::memcpy(p, b ? "true" : "false", 5);
      out_.append(buf + skip, static_cast<size_t>(p + (b ? 4 : 5) - buf) - skip);
      return;
    }
    Key(name);
    Bool(b);
  }
  [[gnu::always_inline]] void MemberInt(std::string_view name, int64_t n) {
    if (ShortKey(name)) {
      PutMemberInt(name, n);
      return;
    }
    Key(name);
    Int(n);
  }
  [[gnu::always_inline]] void MemberString(std::string_view name, std::string_view s) {
    if (ShortKey(name)) {
      PutMemberString(name, s);
      return;
    }
    Key(name);
    String(s);
  }
  [[gnu::always_inline]] void MemberTime(std::string_view name, const base::Time& t) {
    if (ShortKey(name)) {
      PutMemberTime(name, t);
      return;
    }
    Key(name);
    Time(t);
  }

  void Null();
  void Bool(bool b);
  void Int(int64_t n);
  void Uint(uint64_t n);
  // A finite number, shortest digits as Go writes them; NaN and the
  // infinities fail ("json: unsupported value: NaN") and write null.
  void Double(double d);
  void String(std::string_view s);
  // A time as RFC 3339 text with nanoseconds (base::FormatRFC3339Nano).
  void Time(const base::Time& t);
  // A JSON number given as its text, written unchanged (the caller has
  // checked it).
  void Number(std::string_view text);
  // One JSON value given as text, checked and written in this writer's
  // layout: numbers keep their text, members their order. Text that is not
  // one JSON value fails and writes null.
  void Raw(std::string_view text);

  // The first failure, or none.
  const base::Error& Err() const { return err_; }
  const WriteOptions& Options() const { return options_; }

 private:
  static constexpr size_t kShortKey = 64;
  static constexpr size_t kTimeText = 48;
  // The longest text that goes out in one piece with its member's name.
  static constexpr size_t kShortText = 128;

  // Whether the next member's name, a literal, goes out as it is: plain,
  // short, on one line, in an open object.
  [[gnu::always_inline]] bool ShortKey(std::string_view name) const {
    return LiteralIsPlain(name) && CompactKey(name.size());
  }
  // Whether a member's name of n bytes that needs no escape goes out as it
  // is, with its comma and colon in one piece: short, on one line, in an
  // open object.
  [[gnu::always_inline]] bool CompactKey(size_t n) const {
    return n <= kShortKey && !options_.Indent && !after_key_ && !counts_.empty();
  }
  // Writes the name CompactKey allows, with its comma and colon.
  [[gnu::always_inline]] void PutShortKey(std::string_view name) {
    char buf[kShortKey + 4];
    const size_t skip = PutKey(buf, name);
    out_.append(buf + skip, name.size() + 4 - skip);
    after_key_ = true;
  }
  // Writes ,"name": at buf (a name CompactKey allows that needs no escape;
  // the copy of a literal name has a size known when this is compiled) and
  // counts the member: answers how many bytes at its start to leave out
  // (the comma of the first member).
  [[gnu::always_inline]] size_t PutKey(char* buf, std::string_view name) {
    const size_t n = name.size();
    buf[0] = ',';
    buf[1] = '"';
    CopyShort(buf + 2, name.data(), n);
    buf[n + 2] = '"';
    buf[n + 3] = ':';
    return counts_.back()++ > 0 ? 0 : 1;
  }
  // Copies n bytes from src to dst (which do not overlap) in moves of
  // sixteen, eight or four bytes that overlap at the end, not in a call:
  // names and short texts are copied per member of a long list.
  [[gnu::always_inline]] static void CopyShort(char* dst, const char* src, size_t n) {
    if (n >= 16) {
      for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(dst + i, src + i, 16);
      std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 4) {
      // The first and the last word of eight (or four) bytes.
      auto ends = [&](auto word) {
        decltype(word) head, tail;
        std::memcpy(&head, src, sizeof word);
        std::memcpy(&tail, src + n - sizeof word, sizeof word);
        std::memcpy(dst, &head, sizeof word);
        std::memcpy(dst + n - sizeof word, &tail, sizeof word);
      };
      if (n >= 8) {
        ends(uint64_t{});
      } else {
        ends(uint32_t{});
      }
    } else {
      for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
  }
  // The RFC 3339 text of t between quotes at p; the end of it.
  char* PutTime(char* p, const base::Time& t);
  void PutMemberInt(std::string_view name, int64_t n);
  void PutMemberString(std::string_view name, std::string_view s);
  void PutMemberTime(std::string_view name, const base::Time& t);

  // Whether a name needs no escape, in either mode (no quote, backslash,
  // control, byte beyond ASCII, "<", ">" or "&"); for a literal, folded
  // when it is compiled.
  [[gnu::always_inline]] static bool LiteralIsPlain(std::string_view name) {
    for (char c : name) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
    return true;
  }

  // The separator before a value: none right after its member's name.
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    BeforeElement();
  }
  void BeforeElement();
  void Newline(size_t level);
  void Fail(base::Error err);

  std::string& out_;
  WriteOptions options_;
  std::vector<size_t> counts_;  // values written so far in each open container
  bool after_key_ = false;
  base::Error err_;
  // The date of the last time written: a list's times mostly share days.
  bool date_known_ = false;
  int64_t date_days_ = 0;  // days since 1970-01-01
  int date_year_ = 0, date_month_ = 0, date_day_ = 0;
};

// Appends s as a JSON string. The C1 controls (U+0080-U+009F) are escaped
// unless raw_c1, as Go's encoder leaves them for a file a program reads.
void AppendString(std::string& out, std::string_view s, bool escape_html = false, bool raw_c1 = false);

// A finite float64 as Go's JSON encoder writes it: shortest digits, plain
// notation from 1e-6 up to 1e21, exponent form outside ("1e+21", "1e-7").
std::string FormatFloat(double v);

}  // namespace tav::json
