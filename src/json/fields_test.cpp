#include "json/fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tav::json {
namespace {

// A secret text as the program keeps them: only Reveal gives the value.
class Hidden {
 public:
  Hidden() = default;
  explicit Hidden(std::string v) : v_(std::move(v)) {}
  const std::string& Reveal() const { return v_; }

 private:
  std::string v_;
};

struct Inner {
  std::string Name;
  int32_t Count = 0;
};

template <class V, class R>
requires RecordOf<R, Inner>
void Fields(V& v, R& r) {
  v("name", r.Name);
  v("count", r.Count, kOmitEmpty);
}

struct Outer {
  std::string Title;
  bool Flag = false;
  int64_t Size = 0;
  double Score = 0;
  base::Time At;
  std::optional<base::Time> Maybe;
  std::optional<bool> Choice;
  std::vector<std::string> Tags;
  std::vector<Inner> Items;
  std::map<std::string, int64_t> Counts;
  Hidden Key;
  std::optional<Hidden> OtherKey;
};

template <class V, class R>
requires RecordOf<R, Outer>
void Fields(V& v, R& r) {
  v("title", r.Title);
  v("flag", r.Flag, kOmitEmpty);
  v("size", r.Size);
  v("score", r.Score, kOmitEmpty);
  v("at", r.At);
  v("maybe", r.Maybe);
  v("choice", r.Choice, kOmitEmpty);
  v("tags", r.Tags, kOmitEmpty);
  v("items", r.Items);
  v("counts", r.Counts, kOmitEmpty);
  v("key", r.Key, kOmitEmpty);
  v("otherKey", r.OtherKey, kOmitEmpty);
}

Outer ReadOuter(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  Outer o;
  if (v.ok()) {
    EXPECT_FALSE(ReadRecord(*v, o, "Outer"));
  }
  return o;
}

TEST(Fields, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  Outer empty;
  EXPECT_EQ(*Marshal(empty), R"({"title":"","size":0,"at":"0001-01-01T00:00:00Z","maybe":null,"items":[]})");

  Outer full;
  full.Title = "t";
  full.Flag = true;
  full.Size = -3;
  full.Score = 7.5;
  full.At = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  full.Maybe = full.At;
  full.Choice = false;  // present: written although false
  full.Tags = {"a"};
  full.Items = {{"x", 0}, {"y", 2}};
  full.Counts = {{"z", 1}, {"a", 2}};
  full.Key = Hidden("s3cret");
  full.OtherKey = Hidden("k2");
  EXPECT_EQ(*Marshal(full),
            R"({"title":"t","flag":true,"size":-3,"score":7.5,"at":"2024-05-01T10:00:00Z",)"
            R"("maybe":"2024-05-01T10:00:00Z","choice":false,"tags":["a"],)"
            R"("items":[{"name":"x"},{"name":"y","count":2}],"counts":{"a":2,"z":1},"key":"s3cret","otherKey":"k2"})");
}

TEST(Fields, ReadingIsLenient) {
  Outer o = ReadOuter(R"({"TITLE":"up","unknown":{"deep":[1]},"flag":"yes","size":1.5,"Score":2,
                          "at":"not a time","maybe":"2024-05-01T10:00:00+02:00","choice":null,
                          "tags":["a",1,"b"],"items":[{"Name":"x","count":1e2},{"name":"y"},7],
                          "key":"k","otherkey":"o"})");
  EXPECT_EQ(o.Title, "up");
  EXPECT_FALSE(o.Flag);  // wrong type: skipped
  EXPECT_EQ(o.Size, 0);  // a fraction for an integer: skipped
  EXPECT_EQ(o.Score, 2);
  EXPECT_TRUE(o.At.IsZero());
  ASSERT_TRUE(o.Maybe);
  EXPECT_EQ(base::FormatRFC3339Nano(*o.Maybe), "2024-05-01T08:00:00Z");
  EXPECT_FALSE(o.Choice);
  EXPECT_EQ(o.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[0].Name, "x");
  EXPECT_EQ(o.Items[0].Count, 100);
  EXPECT_EQ(o.Key.Reveal(), "k");
  ASSERT_TRUE(o.OtherKey);
  EXPECT_EQ(o.OtherKey->Reveal(), "o");

  Outer kept;
  kept.Title = "before";
  auto arr = Parse("[1]");
  EXPECT_EQ(ReadRecord(*arr, kept, "Outer").Message(), "json: cannot unmarshal array into a value of type Outer");
  EXPECT_FALSE(ReadRecord(*Parse("null"), kept, "Outer"));
  EXPECT_EQ(kept.Title, "before");
}

// Inputs on which the program's former JSON readers disagreed, with the one
// answer each gets now.
TEST(Fields, OneAnswerForInputsThatOnceHadSeveral) {
  EXPECT_EQ(ReadOuter(R"({"title":"first","Title":"second","title":"third"})").Title, "third");
  EXPECT_EQ(ReadOuter(R"({"title":"first","TITLE":null})").Title, "first");
  EXPECT_EQ(ReadOuter(R"({"title":"first","title":7})").Title, "first");
  EXPECT_EQ(ReadOuter(R"({"title":"a\ud800b\udc00c"})").Title,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c");

  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(kMaxDepth)).ok());
  auto deep = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "exceeded max depth");

  std::string out;
  Writer w(out);
  w.Raw(R"({"n":123456789012345678901234567890})");
  EXPECT_EQ(out, R"({"n":123456789012345678901234567890})");
}

// Two fields that answer to the same member name: each reads it.
struct Twin {
  std::string Lower;
  std::optional<std::string> Upper;
  int64_t Other = 0;
};

template <class V, class R>
requires RecordOf<R, Twin>
void Fields(V& v, R& r) {
  v("name", r.Lower);
  v("other", r.Other);
  v("NAME", r.Upper);
}

// A record read from text, as its JSON, or the error.
struct Reading {
  std::string json;
  std::string error;
  friend bool operator==(const Reading&, const Reading&) = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) { return os << r.json << " / " << r.error; }

template <class T>
Reading ViaTree(std::string_view text) {
  auto v = Parse(text);
  if (!v.ok()) return {"", v.error().Message()};
  T record;
  base::Error err = ReadRecord(*v, record, "R");
  return {*Marshal(record), err.Message()};
}

template <class T>
Reading ViaScanner(std::string_view text) {
  // The text alone in a buffer of its size: under ASan, a read past its
  // end fails.
  auto exact = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), exact.get());
  Scanner s(std::string_view(exact.get(), text.size()));
  T record;
  base::Error err = ScanRecord(s, record, "R");
  s.Finish();
  if (s.Err()) return {"", s.Err().Message()};
  return {*Marshal(record), err.Message()};
}

// The Scanner reads a record in one pass by exactly the tree's rules: the
// same fields from the same members, and the same first error.
TEST(Fields, ScanningReadsAsTheTreeDoes) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::vector<std::string> outer = {
      R"({"title":"t","flag":true,"size":-3,"score":7.5,"at":"2024-05-01T10:00:00.25+02:00","maybe":null,
          "choice":false,"tags":["a","b"],"items":[{"name":"x","count":2}],"counts":{"b":1,"a":2},"key":"k",
          "otherKey":"o"})",
      // names without case, duplicates in order, the last usable one wins
      R"({"title":"a","TITLE":"b","Title":null,"title":5,"Flag":true,"FLAG":"no"})",
      // escaped names, escaped and broken text
      R"({"t\u0069tle":"esc","\u0054ITLE":"x\"y\\z\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800!"})",
      "{\"title\":\"a\xff\xfe long enough to span several words \xc3\xa9 end\",\"key\":\"\xe2\x82\"}",
      // wrong types and null leave fields as they are
      R"({"title":1,"flag":"yes","size":"12","score":"high","at":42,"maybe":"not a time","choice":"x",
          "tags":"all","items":{},"counts":[],"key":7,"otherKey":null})",
      // lists and maps drop what does not read; a later usable list replaces
      R"({"items":[{"name":"a"}],"items":"no","Items":[{"name":"b","count":3.0},7,null,{"count":1.5}],
          "tags":["x",1,null,"y"],"counts":{"a":1,"a":"x","b":2,"a":3}})",
      // numbers: clamped, whole numbers written with exponents, fractions refused
      R"({"size":1e3,"score":1e-400})",
      R"({"size":-9.3e18,"score":1e400})",
      R"({"size":123456789012345678901234567890,"items":[{"count":3000000000}]})",
      R"({"size":4503599627370495.5,"at":"2024-05-01T10:00:00\u005a"})",
      // unknown members of every kind, deep ones included
      R"({"u":{"deep":[1,{"x":[true,false,null,"s"]}]},"title":"kept","v":-0.5e+3})",
      "{\"u\":" + nested(kMaxDepth - 1) + ",\"title\":\"deep\"}",
      "{\"u\":" + nested(kMaxDepth) + "}",
      "{\"items\":[{\"name\":" + nested(kMaxDepth - 2) + "}]}",
      "{\"items\":[{\"name\":" + nested(kMaxDepth - 1) + "}]}",
      // members out of the fields' order, some left out, names in other case,
      // space around names and colons
      R"({"size":1,"title":"reversed","flag":true})",
      R"({"title":"t","size":2,"at":"2024-05-01T10:00:00Z","items":[],"otherKey":"o"})",
      R"({"TITLE":"fold","Size":3,"FLAG":true})",
      "{ \"title\" : \"spaced\" ,\t\"flag\"\n :true , \"size\":\t-12 \r}",
      // names that start or end as the expected one does, one field left
      // out, the expected name repeated, a name in its quotes with space
      R"({"titles":"not it","titl":"nor this","title":"t","flagflag":true,"size":2})",
      R"({"flag":true,"title":"after","size":1,"size":2,"score":1.5,"at":"2024-05-01T10:00:00Z"})",
      R"({"title":"a","title":"b","flag":true,"flag":false,"Flag":null})",
      R"({" title":"space in the quotes","title ":"and after","title :":"colon inside","title":"t"})",
      // names longer than a block, escaped at its edge
      R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":1,"title":"after a long name"})",
      R"({"aaaaaaaaaaaaaaa\u0041":1,"titl\u0065":"escaped at the edge"})",
      // long text, plain and escaped
      "{\"title\":\"" + std::string(100000, 'x') + "\",\"key\":\"" + std::string(50000, 'y') + "\\n\\u00e9" +
          std::string(50000, 'z') + "\"}",
      // not an object
      "null",
      "[1]",
      R"("text")",
      "12",
      "true",
      // syntax errors, wherever they are, win over a wrong kind
      "",
      "{",
      R"({"title":)",
      R"({"title":"a" "b"})",
      R"({"title":tru})",
      R"({"items":[{"name":"x"},]})",
      "{} x",
      "[1] x",
      R"({"ti\qtle":1})",
      "{\"title\":\"a\x01\"}",
      R"({"size":-})",
      R"({"size":1.})",
      R"({"size":1e})",
      R"({1:2})",
      R"({"a" 1})",
      R"({"title" "x"})",
      R"({"title":"a" "flag":true})",
      R"({"title":"a",,"flag":true})",
      R"({"title":"a","flag")",
      R"({"title":"a","flag":})",
      "[1,2",
      R"({"title":"abc)",
      R"({"u":[1 2]})",
      R"({"u":{"a":1 "b":2}})",
      R"({"u":nul})",
      R"({"key":"\u12g4"})",
  };
  for (const std::string& text : outer) {
    EXPECT_EQ(ViaScanner<Outer>(text), ViaTree<Outer>(text)) << text;
  }
  const std::vector<std::string> twin = {
      R"({"name":"a","other":1})",
      R"({"Name":"a","NAME":null,"name":7,"other":2,"nAmE":"b"})",
      R"({"NAME":{"x":[1]},"other":"x"})",
      R"({"name":"a","name":[1,})",
  };
  for (const std::string& text : twin) {
    EXPECT_EQ(ViaScanner<Twin>(text), ViaTree<Twin>(text)) << text;
  }
}

// Fields whose names fill the compared words in each way: shorter than a
// word, one word, a word and a bit, two words, more.
struct Keyed {
  std::string A;
  std::string Type;
  bool Private = false;
  int64_t DiskUsage = 0;
  std::string Description;
  std::string Long;
};

template <class V, class R>
requires RecordOf<R, Keyed>
void Fields(V& v, R& r) {
  v("a", r.A);
  v("type", r.Type);
  v("private", r.Private);
  v("diskUsage", r.DiskUsage);
  v("description", r.Description);
  v("aVeryLongMemberNameIndeed", r.Long);
}

// Member names that need escapes, in either mode, or none.
struct Named {
  int64_t A = 1, B = 2, C = 3, D = 4, E = 5, F = 6;
  bool Yes = true, No = false;
  int32_t Small = -7;
  base::Time At = base::Time::Date(2024, 5, 1, 8, 0, 0, 250000000);
  base::Time Zero;
};

template <class V, class R>
requires RecordOf<R, Named>
void Fields(V& v, R& r) {
  v("plain", r.A);
  v("with\"quote", r.B);
  v("<tag>&", r.C);
  v("caf\xc3\xa9", r.D);
  v("", r.E);
  v("a", r.F, kOmitEmpty);
  v("yes", r.Yes);
  v("no<", r.No);
  v("small", r.Small);
  v("at", r.At);
  v("zero\"", r.Zero);
}

// A record's member names go out as Writer::Key writes them, in every
// layout and mode, first or after another member.
TEST(Fields, RecordNamesAreWrittenAsKeysAre) {
  for (WriteOptions options : {WriteOptions{}, WriteOptions{.EscapeHTML = true}, WriteOptions{.Indent = true}}) {
    std::string want;
    Writer w(want, options);
    w.BeginArray();
    for (int i = 0; i < 2; ++i) {
      w.BeginObject();
      int64_t n = 1;
      for (const char* name : {"plain", "with\"quote", "<tag>&", "caf\xc3\xa9", "", "a"}) {
        w.Key(name);
        w.Int(n++);
      }
      w.Key("yes");
      w.Bool(true);
      w.Key("no<");
      w.Bool(false);
      w.Key("small");
      w.Int(-7);
      w.Key("at");
      w.Time(base::Time::Date(2024, 5, 1, 8, 0, 0, 250000000));
      w.Key("zero\"");
      w.Time(base::Time());
      w.EndObject();
    }
    w.EndArray();
    std::string got;
    Writer fields(got, options);
    fields.BeginArray();
    Write(fields, Named{});
    Write(fields, Named{});
    fields.EndArray();
    EXPECT_EQ(got, want);
  }
}

struct Texts {
  std::string First, Second;
  std::string Marked;
};

template <class V, class R>
requires RecordOf<R, Texts>
void Fields(V& v, R& r) {
  v("first", r.First);
  v("second", r.Second);
  v("<marked>", r.Marked);
}

// A record's text members go out as Writer::Key and Writer::String write
// them, in every layout and mode: texts of every length around the longest
// written in one piece with its name, with a byte that needs an escape (in
// either mode) at every place.
TEST(Fields, RecordTextsAreWrittenAsStringsAre) {
  std::vector<std::string> texts = {
      "", "a", std::string(127, 'x'), std::string(128, 'y'), std::string(129, 'z'), std::string(300, 'w')};
  for (const char* special :
       {"\"", "\\", "\x01", "\x7f", "<", ">", "&", "\xc3\xa9", "\xff", "\xc2\x85", "\xe2\x80\xa8"}) {
    for (size_t length : {20, 126}) {
      for (size_t at = 0; at <= length; ++at) {
        texts.push_back(std::string(at, 'a') + special + std::string(length - at, 'b'));
      }
    }
  }
  for (WriteOptions options : {WriteOptions{}, WriteOptions{.EscapeHTML = true}, WriteOptions{.Indent = true}}) {
    for (const std::string& text : texts) {
      const Texts record{text, text + "!", text};
      std::string want;
      Writer w(want, options);
      w.BeginObject();
      w.Key("first");
      w.String(record.First);
      w.Key("second");
      w.String(record.Second);
      w.Key("<marked>");
      w.String(record.Marked);
      w.EndObject();
      std::string got;
      Writer fields(got, options);
      Write(fields, record);
      EXPECT_EQ(got, want);
    }
  }
}

// A member matched by the bytes of its compact form is the member the tree
// finds: a byte of the separator, a quote, a name or the colon changed,
// doubled, dropped, its case turned or space put before it reads as the
// tree reads it.
TEST(Fields, MembersNamedNearlyAsExpectedReadAsTheTreeReadsThem) {
  const std::string text =
      R"({"a":"1","type":"T","private":true,"diskUsage":5,"description":"d","aVeryLongMemberNameIndeed":"L"})";
  ASSERT_EQ(ViaScanner<Keyed>(text), ViaTree<Keyed>(text));
  for (size_t at = 1; at + 1 < text.size(); ++at) {
    std::vector<std::string> variants;
    const char c = text[at];
    for (char other : {'X', ' ', '\n', c}) variants.push_back(text.substr(0, at) + other + text.substr(at));
    variants.push_back(text.substr(0, at) + text.substr(at + 1));
    std::string turned = text;
    turned[at] = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    variants.push_back(turned);
    std::string replaced = text;
    replaced[at] = 'X';
    variants.push_back(replaced);
    for (const std::string& variant : variants) {
      EXPECT_EQ(ViaScanner<Keyed>(variant), ViaTree<Keyed>(variant)) << variant;
    }
  }
  // The literals around the compared words.
  for (const char* flag : {"true", "false", "tru", "fals", "falsee", "trUe", "t", "f", "null", "True", "truefalse"}) {
    for (const char* after : {"}", ",\"a\":\"x\"}", "", " }"}) {
      const std::string variant = std::string(R"({"type":"T","private":)") + flag + after;
      EXPECT_EQ(ViaScanner<Keyed>(variant), ViaTree<Keyed>(variant)) << variant;
    }
  }
}

// A time is read where it stands in the text when it is of the layout
// servers send, else as the tree reads it: whatever byte takes any place of
// the time, or follows it inside its quotes, the record reads as the tree
// reads it.
TEST(Fields, TimesReadAsTheTreeReadsThemWhateverTheirBytes) {
  for (const std::string time : {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.250+02:00"}) {
    for (size_t at = 0; at <= time.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string changed = time;
        if (at < time.size()) {
          changed[at] = static_cast<char>(byte);
        } else {
          changed.push_back(static_cast<char>(byte));
        }
        const std::string text = R"({"title":"t","at":")" + changed + R"(","maybe":")" + changed + R"(","size":1})";
        EXPECT_EQ(ViaScanner<Outer>(text), ViaTree<Outer>(text)) << text;
      }
    }
  }
}

// A record cut short anywhere fails as the tree does: the cut may fall in a
// name, between a name and its colon, in text, a number or a literal.
TEST(Fields, EveryCutOfARecordFailsAsTheTreeDoes) {
  const std::string text =
      R"({ "title" : "a\"b\u00e9", "flag":true,"size":-120,"score":7.5e-1,"at":"2024-05-01T10:00:00Z",)"
      R"("maybe":null,"items":[{"name":"x","count":2}],"counts":{"a":1},"aaaaaaaaaaaaaaaaaaaa":false})";
  ASSERT_EQ(ViaScanner<Outer>(text), ViaTree<Outer>(text));
  for (size_t n = 0; n < text.size(); ++n) {
    const std::string cut = text.substr(0, n);
    EXPECT_EQ(ViaScanner<Outer>(cut), ViaTree<Outer>(cut)) << cut;
  }
}

// Text with a quote, backslash, control or non-ASCII byte at every place of
// an eight-byte word is written and read back as the byte-wise rules say.
TEST(Fields, TextIsEscapedAndReadWhereverItsSpecialBytesFall) {
  const std::vector<std::pair<std::string, std::string>> specials = {{"\"", "\""},
                                                                     {"\\", "\\"},
                                                                     {"\x01", "\x01"},
                                                                     {"\x1f", "\x1f"},
                                                                     {"\x7f", "\x7f"},
                                                                     {"\xc3\xa9", "\xc3\xa9"},
                                                                     {"\xff", "\xef\xbf\xbd"},
                                                                     {"\xc2\x85", "\xc2\x85"},
                                                                     {"<", "<"}};
  for (const auto& [special, read_back] : specials) {
    for (size_t at = 0; at < 19; ++at) {
      std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
      std::string out;
      AppendString(out, text);
      Scanner s(out);
      std::string got;
      ASSERT_TRUE(s.ReadString(got)) << out;
      s.Finish();
      EXPECT_FALSE(s.Err()) << out;
      EXPECT_EQ(got, std::string(at, 'a') + read_back + std::string(19 - at, 'b')) << out;
      EXPECT_EQ(Parse(out)->String(), got) << out;
    }
  }
}

TEST(Fields, TimesAreWrittenAsRFC3339WithNanoseconds) {
  std::vector<base::Time> times = {base::Time(), base::Time::Date(2024, 5, 1, 8),
                                   base::Time::Date(1999, 12, 31, 23, 59, 59, 120000000),
                                   base::Time::Date(-3, 1, 2, 3, 4, 5, 999999999), base::Time::Date(12345, 6, 7)};
  // A fraction with its last digit, and with a run of zeros ending, at
  // each of its nine places.
  for (int nsec = 1; nsec < 1000000000; nsec *= 10) {
    times.push_back(base::Time::Date(2024, 5, 1, 8, 0, 0, nsec));
    times.push_back(base::Time::Date(2024, 5, 1, 8, 0, 0, 1000000000 - nsec));
    times.push_back(base::Time::Date(2024, 5, 1, 8, 0, 0, 123456789 / nsec * nsec));
  }
  for (const base::Time& t : times) {
    const std::string want = "\"" + base::FormatRFC3339Nano(t) + "\"";
    std::string out;
    Writer w(out);
    Write(w, t);
    EXPECT_EQ(out, want);
    struct Stamped {
      base::Time At;
    } record{t};
    std::string member;
    Writer m(member);
    m.BeginObject();
    FieldWriter v(m);
    v("at", record.At);
    m.EndObject();
    EXPECT_EQ(member, "{\"at\":" + want + "}");
  }
}

// A record's whole numbers go out as Writer::Int writes them: every count
// of digits, the edges of each, and the ends of the range.
TEST(Fields, RecordNumbersAreWrittenAsIntsAre) {
  std::vector<int64_t> numbers = {0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    for (int64_t n : {p, p - 1, p + 1, 10 * p - 1, 2654435761 % (10 * p)}) {
      numbers.push_back(n);
      numbers.push_back(-n);
    }
  }
  for (int64_t n : numbers) {
    std::string want;
    Writer w(want);
    w.BeginObject();
    w.Key("diskUsage");
    w.Int(n);
    w.EndObject();
    std::string got;
    Writer m(got);
    m.BeginObject();
    FieldWriter v(m);
    v("diskUsage", n);
    m.EndObject();
    EXPECT_EQ(got, want) << n;
  }
}

// A writer keeps the date of the last time it wrote: times of one list that
// go back and forth across days, midnight, 1970 and the zero time each keep
// their own date and time of day.
TEST(Fields, TimesInOneListKeepTheirOwnDates) {
  const std::vector<base::Time> times = {
      base::Time::Date(2024, 5, 1, 8),
      base::Time::Date(2024, 5, 1, 23, 59, 59, 5),
      base::Time::Date(2024, 5, 2),
      base::Time::Date(2024, 5, 1, 0, 0, 1),
      base::Time::Unix(0),
      base::Time::Unix(-1),
      base::Time::Unix(-86400),
      base::Time::Unix(-86401, 7),
      base::Time(),
      base::Time::Date(2024, 5, 1, 12),
      base::Time::Date(2025, 5, 1, 12),
      base::Time::Date(-3, 1, 2, 3, 4, 5, 999999999),
      base::Time::Date(-3, 1, 2, 23),
      base::Time::Date(12345, 6, 7),
  };
  std::string out;
  Writer w(out);
  Write(w, times);
  std::string want = "[";
  for (size_t i = 0; i < times.size(); ++i) want += (i > 0 ? ",\"" : "\"") + base::FormatRFC3339Nano(times[i]) + "\"";
  EXPECT_EQ(out, want + "]");
}

// A record whose fields start from values other than empty.
struct Defaults {
  std::string Plain;
  std::string Named = "unnamed";
  int64_t Level = 3;
  bool On = true;
  std::optional<std::string> Maybe;
  std::vector<std::string> Tags;
  Hidden Key{"key"};
};

template <class V, class R>
requires RecordOf<R, Defaults>
void Fields(V& v, R& r) {
  v("plain", r.Plain);
  v("named", r.Named);
  v("level", r.Level);
  v("on", r.On);
  v("maybe", r.Maybe);
  v("tags", r.Tags);
  v("key", r.Key);
}

// A record read again into the same place starts from the values of a new
// record, whatever the reading before left in it.
TEST(Fields, ResetRecordGivesANewRecordsValues) {
  const std::string fresh_outer = *Marshal(Outer{});
  const std::string fresh_defaults = *Marshal(Defaults{});
  const std::vector<std::string> texts = {
      "{}",
      R"({"title":"a title longer than any short text","flag":true,"size":9,"score":1.5,"at":"2024-01-02T03:04:05Z",
          "maybe":"2024-01-02T03:04:05Z","choice":false,"tags":["x"],"items":[{"name":"n","count":1}],
          "counts":{"k":1},"key":"secret","other_key":"s2"})",
      R"({"plain":"a plain text longer than fifteen bytes","named":"a named text longer than fifteen bytes",
          "level":0,"on":false,"maybe":"m","tags":["a","b"]
          "key":""})",
  };
  for (const std::string& text : texts) {
    Outer outer;
    Scanner so(text);
    ASSERT_FALSE(ScanRecord(so, outer, "Outer")) << text;
    ResetRecord(outer);
    EXPECT_EQ(*Marshal(outer), fresh_outer) << text;

    Defaults defaults;
    Scanner sd(text);
    ASSERT_FALSE(ScanRecord(sd, defaults, "Defaults")) << text;
    ResetRecord(defaults);
    EXPECT_EQ(*Marshal(defaults), fresh_defaults) << text;
  }
}

// The storage of a long text stays with the field, whatever its new value,
// so reading a text of at most its length again allocates nothing.
TEST(Fields, ResetRecordKeepsTheStorageOfTexts) {
  Defaults r;
  r.Plain = std::string(100, 'p');
  r.Named = std::string(100, 'n');
  const char* plain = r.Plain.data();
  ResetRecord(r);
  EXPECT_EQ(r.Plain, "");
  EXPECT_EQ(r.Plain.data(), plain);
  EXPECT_GE(r.Plain.capacity(), 100u);
  EXPECT_EQ(r.Named, "unnamed");
  EXPECT_GE(r.Named.capacity(), 100u);
  const std::string text = R"({"plain":")" + std::string(80, 'q') + R"("})";
  Scanner s(text);
  ASSERT_FALSE(ScanRecord(s, r, "Defaults"));
  EXPECT_EQ(r.Plain, std::string(80, 'q'));
  EXPECT_EQ(r.Plain.data(), plain);
}

}  // namespace
}  // namespace tav::json
