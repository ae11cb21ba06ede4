// The reader's one grammar, as a cursor: a Scanner checks JSON text while a
// caller walks it, so a page of records is checked and decoded in one pass,
// each member's value read straight into its field.
//
// The checks, their order and their error texts are those of json::Check
// (which is a Scanner skipping one value): the first fault in text order
// wins, deep nesting costs no native stack (a skipped value is walked with
// an explicit stack), and more than kMaxDepth open arrays and objects are
// refused. A syntax error is kept in the Scanner; every later call does
// nothing and answers false, so a caller checks Err() once, at the end.
//
//   json::Scanner s(text);
//   json::Kind kind;
//   if (s.Peek(kind) && kind == json::Kind::kObject && s.EnterObject()) {
//     bool first = true;
//     std::string scratch;
//     std::string_view key;
//     while (s.NextKey(first, scratch, key)) {
//       if (base::EqualFold(key, "name") && s.Peek(kind) && kind == json::Kind::kString) {
//         s.ReadString(name);
//       } else {
//         s.Skip();
//       }
//     }
//   } else {
//     s.Skip();
//   }
//   s.Finish();
//   if (base::Error err = s.Err()) ...
//
// Records read themselves from a Scanner with json::ScanRecord (json/fields.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/read.h"

namespace tav::json {

class Scanner {
 public:
  // depth: the arrays and objects already open around text, when text is a
  // value cut out of a larger document.
  explicit Scanner(std::string_view text, size_t depth = 0) : s_(text), depth_(depth) {}

  // The first syntax error, or none.
  const base::Error& Err() const { return err_; }
  bool ok() const { return !err_; }
  // The arrays and objects open at the cursor.
  size_t Depth() const { return depth_; }

  // The kind of the value at the cursor (after white space), from its first
  // byte; the cursor stays at the value. False when the text ends or no value
  // starts there (the error is kept).
  bool Peek(Kind& kind);

  // Reads and checks one whole value of any kind.
  void Skip();
  // Skip, giving the exact text of the value (meaningful only while ok()).
  std::string_view Capture();

  // At a string: its text, escapes resolved and invalid UTF-8 as U+FFFD,
  // replacing out. At another kind: skips it and answers false.
  bool ReadString(std::string& out);
  // ReadString as a view: of the text itself when the string is plain ASCII
  // without escapes, else of scratch.
  bool ReadStringView(std::string& scratch, std::string_view& out);
  // At a number, true, false or null: its exact text. At another kind: skips
  // it and answers false.
  bool ReadScalar(std::string_view& raw);
  // The same three, right after Peek answered true with kind (a string for
  // the first two): the value is not looked for again.
  bool TakeString(std::string& out);
  bool TakeStringView(std::string& scratch, std::string_view& out);
  bool TakeScalar(Kind kind, std::string_view& raw);

  // At an object ('{'): opens it. Then NextKey gives each member's name in
  // turn, decoded (a view of the text itself when the name is plain ASCII
  // without escapes, else of scratch), with the cursor at the member's
  // value, which the caller must read or skip; false once the object is
  // closed (or on an error). first starts true.
  bool EnterObject();
  bool NextKey(bool& first, std::string& scratch, std::string_view& name);
  // At an array ('['): opens it. Then NextElement is true while an element
  // follows, with the cursor at it; false once the array is closed.
  bool EnterArray();
  bool NextElement(bool& first);

  // After the top-level value: only white space may follow.
  void Finish();

 private:
  bool Fail(base::Error err);
  bool End();
  bool NextMember(bool& first, char close, const char* after);
  bool Syntax(unsigned char c, std::string_view context);
  void SkipSpace();
  bool Open(char open);
  // The name is decoded into *name unless name is null.
  bool Key(std::string* scratch, std::string_view* name);
  bool Value();
  bool String(std::string_view& inner, bool& plain);
  bool Literal(std::string_view word);
  bool Number();

  std::string_view s_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::vector<char> stack_;  // the containers a Skip has open
  base::Error err_;
};

// The readings of json::Value, on the exact text of a number.
std::optional<int64_t> NumberInt64(std::string_view raw);
std::optional<double> NumberFloat64(std::string_view raw);

// The length of the plain run at the start of s[0..n): the bytes before the
// first quote, backslash, control (below 0x20) or byte of a multi-byte
// sequence (0x80 and up).
size_t PlainRun(const char* s, size_t n);
// The same, also stopping at "<", ">" and "&" (what an HTML-safe writer escapes).
size_t PlainRunHTML(const char* s, size_t n);

// Appends the text of a checked string's inside (the bytes between its
// quotes): escapes resolved, invalid UTF-8 and unpaired surrogates as
// U+FFFD, as Go reads them.
void AppendUnquoted(std::string& out, std::string_view inner);

}  // namespace tav::json
