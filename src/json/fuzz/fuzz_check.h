// The properties the fuzz targets of the JSON readers' and writer's fast
// paths check against their general paths, shared by the libFuzzer driver
// and the corpus replay under ctest. Check returns "" when every property
// holds, else what broke. Each input is copied into a buffer of exactly its
// size, so a sanitizer sees any read past its end.
//
//   time   base::ParseRFC3339Prefix on the input, and Scanner::TakeTimeFast
//          on it as a JSON string: wherever the fast reading accepts, its
//          bytes read by base::ParseRFC3339 give the same time (it never
//          accepts what the general one refuses); a refusal leaves the
//          time untouched
//   write  a record filled from the input's bytes (texts, numbers, a bool,
//          a time) written by WriteFields (the fast member paths) and by
//          plain Key/String/Int/Bool/Time calls gives the same bytes, in
//          each layout; the text reads back (json::Parse) to the values
//          given; and base::PutStripControl gives the bytes of
//          StripControl and AppendStripControl
//   page   (page_check_test.h) the listing's one-pass page decode against
//          the tree reading
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/strings.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "json/fields.h"
#include "json/node.h"
#include "json/read.h"
#include "json/scan.h"
#include "json/write.h"

namespace tav::json::fuzz {

// A copy of data in a buffer of exactly its size.
class Exact {
 public:
  explicit Exact(std::string_view data) : buf_(new char[data.size() == 0 ? 1 : data.size()]), n_(data.size()) {
    if (n_ > 0) std::memcpy(buf_.get(), data.data(), n_);
  }
  std::string_view View() const { return {buf_.get(), n_}; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t n_;
};

inline std::string ShowTime(const base::Time& t) {
  return base::FormatRFC3339Nano(t) + " (" + std::to_string(t.UnixSeconds()) + "s " + std::to_string(t.Nanosecond()) +
         "ns)";
}

inline std::string CheckTime(std::string_view data) {
  Exact exact(data);
  const std::string_view text = exact.View();
  const base::Time untouched = base::Time::Unix(12345, 678);
  base::Time fast = untouched;
  const size_t n = base::ParseRFC3339Prefix(text, &fast);
  if (n > text.size()) return "the prefix is longer than the text";
  if (n == 0) {
    if (!(fast == untouched)) return "a refused prefix set the time";
  } else {
    auto general = base::ParseRFC3339(text.substr(0, n));
    if (!general.ok()) return "the prefix reads what ParseRFC3339 refuses: " + general.error().Message();
    if (!(*general == fast)) return "the prefix reads " + ShowTime(fast) + ", ParseRFC3339 " + ShowTime(*general);
  }

  // The scanner's take, on the input as the inside of a JSON string.
  std::string quoted;
  quoted.reserve(data.size() + 2);
  quoted.append(1, '"').append(data).append(1, '"');
  Exact exact_quoted(quoted);
  Scanner s(exact_quoted.View());
  Kind kind;
  if (!s.Peek(kind) || kind != Kind::kString) return "a quoted text is not a string";
  base::Time taken = untouched;
  if (!s.TakeTimeFast(taken)) {
    if (!(taken == untouched)) return "a refused take set the time";
    return "";
  }
  // Accepted: the string must be the time's text itself, as the general
  // reading decodes it.
  Scanner general_scanner(exact_quoted.View());
  std::string decoded;
  if (!general_scanner.ReadString(decoded) || !general_scanner.ok())
    return "the take accepts a string the scanner refuses: " + general_scanner.Err().Message();
  auto general = base::ParseRFC3339(decoded);
  if (!general.ok()) return "the take reads what ParseRFC3339 refuses: " + general.error().Message();
  if (!(*general == taken)) return "the take reads " + ShowTime(taken) + ", ParseRFC3339 " + ShowTime(*general);
  // Both cursors stand past the same string: what follows reads the same.
  s.Finish();
  general_scanner.Finish();
  if (s.Err().Message() != general_scanner.Err().Message())
    return "the take leaves the cursor elsewhere: \"" + s.Err().Message() + "\" after it, \"" +
           general_scanner.Err().Message() + "\" after the string";
  return "";
}

// Reads the record's values from the input: a byte, then texts cut at 0xFF
// bytes, numbers from eight bytes.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  uint8_t Byte() {
    if (data_.empty()) return 0;
    auto b = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }
  int64_t Int() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return static_cast<int64_t>(v);
  }
  std::string Text() {
    size_t end = data_.find('\xff');
    if (end == std::string_view::npos) end = data_.size();
    std::string out(data_.substr(0, end));
    data_.remove_prefix(end == data_.size() ? end : end + 1);
    return out;
  }

 private:
  std::string_view data_;
};

// A record whose members take each of the writer's member paths: short and
// long names, a name that needs an escape, texts, numbers, a bool, a time.
struct Row {
  std::string A;
  std::string Name;
  std::string Long;
  std::string Amp;
  int64_t N = 0;
  int64_t Small = 0;
  bool Flag = false;
  base::Time At;
  std::string Last;
};

inline constexpr std::string_view kLongName =
    "aMemberNameLongerThanTheShortKeyPathTakesInOnePieceWithItsValue_0123456789";

template <class V, class R>
requires RecordOf<R, Row>
void Fields(V& v, R& r) {
  v("a", r.A);
  v("name", r.Name);
  v(kLongName, r.Long);
  v("x&y<\x7f>", r.Amp);
  v("n", r.N);
  v("small", r.Small);
  v("flag", r.Flag);
  v("at", r.At);
  v("last", r.Last);
}

// The same members by the plain calls, one value at a time.
inline void WritePlain(Writer& w, const Row& r) {
  w.BeginObject();
  w.Key("a");
  w.String(r.A);
  w.Key("name");
  w.String(r.Name);
  w.Key(kLongName);
  w.String(r.Long);
  w.Key("x&y<\x7f>");
  w.String(r.Amp);
  w.Key("n");
  w.Int(r.N);
  w.Key("small");
  w.Int(r.Small);
  w.Key("flag");
  w.Bool(r.Flag);
  w.Key("at");
  w.Time(r.At);
  w.Key("last");
  w.String(r.Last);
  w.EndObject();
}

inline std::string Same(std::string_view what, const std::string& want, const std::string& got) {
  if (want == got) return "";
  return std::string(what) + " reads back as \"" + got + "\", not \"" + want + "\"";
}

inline std::string CheckStripControl(std::string_view data) {
  Exact exact(data);
  const std::string_view text = exact.View();
  const std::string want = base::StripControl(text);
  std::string appended = "<";
  base::AppendStripControl(appended, text);
  if (appended != "<" + want) return "AppendStripControl differs from StripControl";
  const size_t room = 3 * text.size();
  std::unique_ptr<char[]> out(new char[room == 0 ? 1 : room]);
  char* end = base::PutStripControl(out.get(), text);
  if (end < out.get() || end > out.get() + room) return "PutStripControl wrote outside its room";
  if (std::string_view(out.get(), static_cast<size_t>(end - out.get())) != want)
    return "PutStripControl differs from StripControl";
  return "";
}

inline std::string CheckWrite(std::string_view data) {
  Exact exact(data);
  Bytes in(exact.View());
  const uint8_t mode = in.Byte();
  Row row;
  row.N = in.Int();
  row.Small = static_cast<int8_t>(in.Byte());
  row.Flag = (in.Byte() & 1) != 0;
  const int year = 1 + in.Byte() * 39;  // 1 to 9946
  const int64_t second = in.Int() & 0x3fffffff;
  const int nsec = static_cast<int>(static_cast<uint64_t>(in.Int()) % 1000000000);
  row.At = base::Time::Unix(base::Time::Date(year, 1, 1).UnixSeconds() + second, nsec);
  if ((mode & 8) != 0) row.At = base::Time();
  row.A = in.Text();
  row.Name = in.Text();
  row.Long = in.Text();
  row.Amp = in.Text();
  row.Last = in.Text();
  const int repeat = 1 + (mode >> 4) % 3;

  WriteOptions options;
  options.Indent = (mode & 1) != 0;
  options.EscapeHTML = (mode & 2) != 0;
  const bool in_array = (mode & 4) != 0;
  std::string fast, plain;
  Writer wf(fast, options), wp(plain, options);
  if (in_array) {
    wf.BeginArray();
    wp.BeginArray();
  }
  for (int i = 0; i < repeat; ++i) {
    WriteFields(wf, row);
    WritePlain(wp, row);
  }
  if (in_array) {
    wf.EndArray();
    wp.EndArray();
  }
  if (wf.Err() || wp.Err()) return "a writer failed: " + wf.Err().Message() + wp.Err().Message();
  if (fast != plain) return "the fast members write\n" + fast + "\nthe plain calls\n" + plain;

  // One record written alone reads back to its values.
  std::string one;
  Writer w1(one, options);
  WriteFields(w1, row);
  auto value = Parse(one);
  if (!value.ok()) return "the written record is refused: " + value.error().Message() + "\n" + one;
  Row back;
  if (base::Error err = ReadRecord(*value, back, "Row")) return "the written record does not read: " + err.Message();
  for (auto [what, want, got] : {std::tuple{"a", &row.A, &back.A},
                                 {"name", &row.Name, &back.Name},
                                 {"long", &row.Long, &back.Long},
                                 {"amp", &row.Amp, &back.Amp},
                                 {"last", &row.Last, &back.Last}}) {
    // Invalid UTF-8 is written as U+FFFD: only valid text reads back as it was.
    if (!base::utf8::Valid(*want)) continue;
    std::string diff = Same(what, *want, *got);
    if (!diff.empty()) return diff;
  }
  if (back.N != row.N || back.Small != row.Small) return "a number reads back as another";
  if (back.Flag != row.Flag) return "the bool reads back as another";
  if (!(back.At == row.At)) return "the time reads back as " + ShowTime(back.At) + ", not " + ShowTime(row.At);
  return CheckStripControl(exact.View());
}

}  // namespace tav::json::fuzz
