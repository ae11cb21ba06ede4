// The strict reader against toml++: what it accepts, toml++ accepts and
// reads the same; what it refuses goes to toml++, whose verdict stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mergefile/driver.h"
#include "mergefile/driver_testing.h"
#include "mergefile/fuzz/fuzz_check.h"
#include "mergefile/fuzz/toml_strict_check.h"
#include "mergefile/linetext.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile {
namespace {

namespace fs = std::filesystem;
using toml_internal::FromDecoded;
using toml_internal::ReadStrict;
using toml_internal::TSection;

using fuzz::StrictAgreement;

std::string Sections(const std::vector<TSection>& secs) {
  std::string out;
  for (const TSection& s : secs) {
    out += "[";
    for (const std::string& h : s.header) out += h + ".";
    out += "]" + std::to_string(s.start) + "-" + std::to_string(s.end) + "/" + std::to_string(s.kvs.size()) + " ";
  }
  return out;
}

// The sections the model names for a path are those the scanner gives for it.
std::string SameSections(std::string_view text, const toml_internal::Keys& path) {
  auto strict = ReadStrict(text);
  if (!strict) return "";
  strict->Bind(text);
  std::vector<uint32_t> at;
  if (!strict->SectionsOn(path, at)) return "";
  auto all = toml_internal::ScanTOML(text, &path);
  auto some = toml_internal::ScanTOMLAt(text, at);
  if (!all.ok() || !some.ok()) return "scanner refused";
  if (Sections(*all) != Sections(*some)) return Sections(*all) + "!= " + Sections(*some);
  return "";
}

// The strict reader's model of text, bound to it.
std::optional<toml_internal::TModel> BoundModel(std::string_view text) {
  auto model = ReadStrict(text);
  if (model) model->Bind(text);
  return model;
}

std::vector<std::string> CorpusTexts() {
  std::vector<std::string> out;
  fs::path src(TAV_MERGEFILE_SOURCE_DIR);
  for (const fs::path& dir : {src / "testdata" / "corpus" / "toml", src / "fuzz" / "corpus" / "toml",
                              src / "fuzz" / "corpus" / "tomlstrict"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

TEST(TOMLStrictReaderTest, CorpusReadsAsTomlppReadsIt) {
  std::size_t accepted = 0;
  for (const std::string& text : CorpusTexts()) {
    EXPECT_EQ(StrictAgreement(text), "") << text;
    accepted += ReadStrict(text).has_value();
    for (const auto& list : fuzz::MutationsFor("toml", text)) {
      for (const Mutation& m : list) {
        toml_internal::Keys path;
        for (const Step& s : m.Path) path.push_back(s.Name);
        EXPECT_EQ(SameSections(text, path), "") << text;
      }
    }
  }
  // Plain files are what the reader is for: a good part of the corpus is
  // read by it rather than left to toml++.
  EXPECT_GT(accepted, 100u);
}

TEST(TOMLStrictReaderTest, ReadsThePlainForms) {
  const char* texts[] = {
      "",
      "# only a comment é\n",
      "# registries\n[registries.r0]\nindex = \"sparse+https://r0.example.com/index/\"\n\n",
      "a = 1\r\n[t]\r\nx = 'v' # c\r\n",
      "\"a.b\".'c d'.e-f_0 = true\n",
      "\"\\u00e9\\\"\\t\\U0001F600\" = \"\\\\ \\b\\f\\n\\r\"\n",
      "s = \"\"\"\nline \\\n   on\n\"\"\"\nt = '''\n''x'' '''\nu = \"\"\"a\"\"\"\"\"\n",
      "a = [\n  1, # one\n  'x',\n  [true, false],\n  { k = -9223372036854775808 },\n]\n",
      "a = { b.c = 1, b.d = { e = +0 } }\n",
      "[[bin]]\nname = 'a'\n[bin.x]\ny = 1\n[[bin]]\nname = 'b'\n",
      "[a.b.c]\nx = 1\n[a]\ny = 2\n[a.b]\nz = 3\n",
      "[t]\nx.y = 1\nx.z = 2\nn = 1_000\n",
      // Floats, prefixed integers, dates and times.
      "a = 1.5\n",
      "f = [1.0, -0.0, +1.5, 3.1415e-10, 1E6, 6.02e+23, 1_000.000_1, 1e0_1, 0.0, 0e0, -0e-0, 1e05, 0.1, 5e-324]\n",
      "f = 1.7976931348623157e308\ng = 179769313486231570000000000000000000000000000000000000000000000000.0\n",
      "i = [inf, -inf, +inf, nan, -nan, +nan]\n",
      "a = 0x1F\n",
      "h = [0xdead_BEEF, 0o17, 0o7_7, 0b1010, 0b1_0, 0x0, 0x00, 0x7FFFFFFFFFFFFFFF, 0o777777777777777777777]\n",
      "b = 0b111111111111111111111111111111111111111111111111111111111111111\n",
      "a = 1979-05-27\n",
      "d = [1979-05-27, 2000-02-29, 2024-02-29, 0000-01-01, 9999-12-31]\n",
      "t = [1979-05-27T07:32:00Z, 1979-05-27t07:32:00z, 1979-05-27 07:32:00, 1979-05-27T00:32:00.999999-07:00]\n",
      "t = 1979-05-27 07:32:00.1234567891+01:30 # c\nu = 1979-05-27 07:32:00\n",
      "t = [07:32:00, 00:32:00.5, 23:59:59.999999999]\n",
      "p = { x = 1.5, when = 1979-05-27 07:32:00, day = 1979-05-27 } # c\n",
      "[t]\nx = [1.0, 2, 1979-05-27,07:00:00, 'a', { y = nan }]\n",
      // Multi-line strings with CRLF line breaks.
      "s = \"\"\"\r\na\r\nb \\\r\n  \r\n  c\r\n\"\"\"\r\nt = '''\r\nx\r\ny'''\r\n",
      "s = \"\"\"a\\tb\r\nc\\r\n\\\n \r\n d\"\"\"\n",
  };
  for (const char* text : texts) {
    EXPECT_TRUE(ReadStrict(text).has_value()) << text;
    EXPECT_EQ(StrictAgreement(text), "") << text;
  }
}

TEST(TOMLStrictReaderTest, ValuesCompareAsTomlppComparesThem) {
  // The model check must find two readings of the same value equal and a
  // changed value changed, the strict reader's model against itself and
  // against toml++'s, whichever reader read the edited text.
  struct Case {
    const char *a, *b;
  };
  const Case cases[] = {
      {"1.0", "1.00"},
      {"1.0", "1e0"},
      {"1_000.5", "1000.5"},
      {"0.1", "0.10000000000000001"},
      {"-0.0", "0.0"},
      {"nan", "-nan"},
      {"+inf", "inf"},
      {"1.0", "1"},
      {"1.0", "1.0000000000000002"},
      {"inf", "-inf"},
      {"nan", "inf"},
      {"0x1F", "31"},
      {"0o17", "0b1111"},
      {"0x1F", "0x1E"},
      {"1979-05-27T07:32:00Z", "1979-05-27 07:32:00z"},
      {"1979-05-27T07:32:00Z", "1979-05-27t07:32:00+00:00"},
      {"1979-05-27T07:32:00-00:00", "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00"},
      {"1979-05-27T07:32:00+01:00", "1979-05-27T07:32:00-01:00"},
      {"1979-05-27T08:32:00+01:00", "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00", "1979-05-27"},
      {"1979-05-27", "1979-05-28"},
      {"07:32:00.5", "07:32:00.500"},
      {"07:32:00", "07:32:00.000"},
      {"07:32:00.1234567891", "07:32:00.1234567899"},
      {"07:32:00.123456789", "07:32:00.123456788"},
      {"07:32:00", "07:32:01"},
      {"1979-05-27 07:32:00.5", "1979-05-27T07:32:00.50"},
  };
  for (const Case& c : cases) {
    std::string a = std::string("v = ") + c.a + "\n", b = std::string("v = ") + c.b + "\n";
    auto da = toml_internal::Decode(a), db = toml_internal::Decode(b);
    ASSERT_FALSE(da.err) << a;
    ASSERT_FALSE(db.err) << b;
    bool want = *da.table == *db.table;
    auto sa = ReadStrict(a), sb = ReadStrict(b);
    ASSERT_TRUE(sa && sb) << a << b;
    sa->Bind(a);
    sb->Bind(b);
    EXPECT_EQ(sa->SameValues(*sb), want) << a << b;
    auto sb2 = ReadStrict(b);
    sb2->Bind(b);
    EXPECT_EQ(FromDecoded(*da.table).SameValues(*sb2), want) << a << b;
    auto sa2 = ReadStrict(a);
    sa2->Bind(a);
    EXPECT_EQ(FromDecoded(*db.table).SameValues(*sa2), want) << a << b;
  }
}

// The comparison of two models walks nested tables and arrays, where the
// two texts write them in other orders and forms.
TEST(TOMLStrictReaderTest, NestedValuesCompareWhereverTheyAreWritten) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"a = {b = {c = 1, d = 'x'}}\n", "[a.b]\nd = 'x'\nc = 1\n", true},
      {"a = {b = {c = 1, d = 'x'}}\n", "[a.b]\nd = 'x'\nc = 2\n", false},
      {"[[t]]\nk = 1\n[[t]]\nk = 2\n[u]\nv = [1, [2, 'z']]\n", "u = {v = [1, [2, 'z']]}\nt = [{k = 1}, {k = 2}]\n",
       true},
      {"[[t]]\nk = 1\n[[t]]\nk = 2\n", "t = [{k = 2}, {k = 1}]\n", false},
      {"u = {v = [1, [2, 'z']]}\n", "u = {v = [1, [2, 'y']]}\n", false},
      {"[x.y]\n[x.z]\nw = 1\n", "x.z.w = 1\n", true},
      {"[x]\ny = {}\nz = 1\n", "[x]\nz = 1\ny = {q = 1}\n", false},
  };
  for (const Case& c : cases) {
    for (bool swap : {false, true}) {
      std::string a = swap ? c.b : c.a, b = swap ? c.a : c.b;
      auto sa = ReadStrict(a), sb = ReadStrict(b);
      ASSERT_TRUE(sa && sb) << a << b;
      sa->Bind(a);
      sb->Bind(b);
      EXPECT_EQ(sa->SameValues(*sb), c.same) << a << "---\n" << b;
    }
  }
}

// A model moved onto an edited text reads its keys and strings as before,
// with the old text gone, whether they lie before, within or after the
// bytes the edit changed; compared with a reading of the edited text, it
// still finds what the edit changed.
TEST(TOMLStrictReaderTest, MovedModelKeepsItsValuesWithoutTheOldText) {
  struct Case {
    const char *before, *after;
    bool same;  // the edited text reads the same values
  };
  const Case cases[] = {
      {"a = 'x'\nb = 'y'\n", "a = 'x'\nb = 'z'\n", false},
      {"a = 'x'\nb = 'y'\n", "# c\na = 'x'\nb = 'y'\n", true},
      {"a = 'x'\nb = 'y'\n", "a = 'x'\nb = 'y'\n# c\n", true},
      {"[t]\nkey = \"v\"\nother = 'w'\n", "[t]\nkeys = \"v\"\nother = 'w'\n", false},
      {"[t]\nkey = \"v\"\nother = 'w'\n", "[t]\nkey   =   \"v\"\nother = 'w'\n", true},
      {"x = 'aaaa'\ny = 'aaaa'\n", "x = 'aaaa'\ny = 'aaa'\n", false},
      {"x = 'aaaa'\ny = 'aaaa'\n", "x = 'aaa'\ny = 'aaaa'\n", false},
      {"a = \"x\\ty\"\nd = 1979-05-27\n'q k' = 'v'\n", "a = \"x\\ty\"\nd = 1979-05-27\n'q k' = 'v'\n", true},
      {"[r.s]\nindex = \"sparse+https://a/\"\n[r.t]\nindex = \"b\"\n",
       "[r.s]\nindex = \"sparse+https://c/\"\n[r.t]\nindex = \"b\"\n", false},
      {"k = 'v'\n", "", false},
  };
  for (const Case& c : cases) {
    std::string before = c.before, after = c.after;
    auto moved = ReadStrict(before);
    ASSERT_TRUE(moved) << before;
    moved->Bind(before);
    std::vector<std::string> had;
    for (const auto& n : moved->nodes) {
      bool str = n.kind == toml_internal::TNode::kString || n.kind == toml_internal::TNode::kOther;
      had.push_back(std::string(moved->KeyOf(n).name) + "=" + (str ? std::string(moved->Str(n)) : ""));
    }
    moved->MoveTo(before, after);
    std::fill(before.begin(), before.end(), '#');
    for (std::size_t i = 0; i < moved->nodes.size(); ++i) {
      const auto& n = moved->nodes[i];
      bool str = n.kind == toml_internal::TNode::kString || n.kind == toml_internal::TNode::kOther;
      EXPECT_EQ(std::string(moved->KeyOf(n).name) + "=" + (str ? std::string(moved->Str(n)) : ""), had[i])
          << c.before << "---\n"
          << c.after;
    }
    auto edited = ReadStrict(after);
    ASSERT_TRUE(edited) << after;
    edited->Bind(after);
    EXPECT_EQ(moved->SameValues(*edited), c.same) << c.before << "---\n" << c.after;
  }
}

// A key's one-line string replaced in place leaves the model the strict
// reader makes of the new text: the same values, and the headers where a
// reading of the new text finds them. Other values are left to a reading
// of the whole text, with text and model untouched.
TEST(TOMLStrictReaderTest, StringReplacedInPlaceLeavesTheModelOfTheNewText) {
  const std::string registries =
      "# registries\n[registries.a]\nindex = \"sparse+https://a/\"\ntimeout = 30.5\nday = 1979-05-27\n"
      "\n[registries.b]\nindex = \"b\"\nmask = 0x1F\n[registries.c]\nindex = 'c'\n";
  struct Row {
    std::string name;
    std::string text;
    toml_internal::Keys path;
    std::string value;
    bool in_place;
  };
  const std::vector<Row> rows = {
      {"longer, headers after it", registries, {"registries", "a", "index"}, "sparse+https://a.example/index/", true},
      {"shorter", registries, {"registries", "b", "index"}, "", true},
      {"literal string, the last key", registries, {"registries", "c", "index"}, "d", true},
      {"root key before a header", "k = 'literal'\n[t]\nx = \"1\"\n", {"k"}, "v", true},
      {"in an inline table", "t = { a = \"1\", b = \"2\" }\n[u]\nc = 'd'\n", {"t", "a"}, "one", true},
      {"dotted key", "a.b = \"x\"\na.c = \"y\"\n[z]\n", {"a", "b"}, "xx", true},
      {"followed by a comment", "k = \"v\" # note\n[t]\n", {"k"}, "w", true},
      {"empty before", "k = ''\nz = 'q'\n[t]\n", {"k"}, "now set", true},
      {"crlf", "[a]\r\nk = \"v\"\r\n[b]\r\nk = \"w\"\r\n", {"a", "k"}, "vv", true},
      {"escapes and non-ASCII in the value",
       "k = \"v\"\n[t]\nx = 'y'\n",
       {"k"},
       "q\" b\\ t\t n\n r\r \x01 \x7F \xC3\xA9 \xF0\x9F\x98\x80",
       true},
      {"quoted keys", "\"a b\".'c' = \"v\"\n[\"t u\"]\nx = 'y'\n", {"a b", "c"}, "w", true},
      {"a C1 control in the value", "k = \"v\"\n", {"k"}, "\xC2\x85", false},
      {"escapes in the old value", "k = \"a\\tb\"\n[t]\n", {"k"}, "v", false},
      {"multi-line old value", "k = \"\"\"\nabc\"\"\"\n[t]\n", {"k"}, "v", false},
      {"multi-line literal old value", "k = '''abc'''\n[t]\n", {"k"}, "v", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string src = r.text;
    auto model = BoundModel(src);
    ASSERT_TRUE(model);
    Mutation m = Set({}, r.value);
    for (const std::string& part : r.path) m.Path.push_back(Node(part));
    std::optional<std::string> before;
    std::optional<toml_internal::TValueSplice> splice;
    ASSERT_FALSE(toml_internal::ApplyOne(src, before, m, nullptr, splice));
    ASSERT_TRUE(splice.has_value());
    ASSERT_EQ(src, r.text);
    const std::string spliced = TextSplice(r.text, splice->start, splice->end, splice->token);
    ASSERT_EQ(toml_internal::ReplaceString(*model, src, r.path, *splice, r.value), r.in_place);
    if (!r.in_place) {
      EXPECT_EQ(src, r.text);
      auto fresh = ReadStrict(r.text);
      ASSERT_TRUE(fresh);
      fresh->Bind(r.text);
      EXPECT_TRUE(model->SameValues(*fresh));
      continue;
    }
    EXPECT_EQ(src, spliced);
    auto fresh = ReadStrict(src);
    ASSERT_TRUE(fresh) << src;
    fresh->Bind(src);
    // Every table's headers are where the new text has them.
    for (const toml_internal::Keys& p :
         {toml_internal::Keys{}, toml_internal::Keys{"registries", "b"}, toml_internal::Keys{"registries", "c"},
          toml_internal::Keys{"t"}, toml_internal::Keys{"u"}, toml_internal::Keys{"b"}, toml_internal::Keys{"z"},
          toml_internal::Keys{"t u"}}) {
      std::vector<uint32_t> got, want;
      EXPECT_EQ(model->SectionsOn(p, got), fresh->SectionsOn(p, want));
      EXPECT_EQ(got, want);
    }
    // Its keys and strings read from the new text as the new text's own.
    EXPECT_TRUE(model->SameValues(*fresh));
  }
}

// An edit of the key-values of one section keeps the model the strict
// reader makes of the edited text, checked by a reading of that section
// alone. Other edits (a header added or removed, a section whose reading
// alone would not tell) leave the model as it was, bound to the old text,
// for a reading of the whole text.
TEST(TOMLStrictReaderTest, SectionEditedInPlaceLeavesTheModelOfTheNewText) {
  const std::string registries =
      "# registries\n[registries.a]\nindex = \"sparse+https://a/\"\ntimeout = 30.5\n\n"
      "[registries.b]\nindex = \"b\" # the mirror\nday = 1979-05-27\n[registries.c]\nindex = 'c'";
  struct Row {
    std::string name;
    std::string text;
    Mutation m;
    bool in_place;
  };
  // A table of 280 KiB in the middle of a text of 1.2 MiB.
  std::string big;
  for (int i = 0; big.size() < (std::size_t{600} << 10); ++i) big += "[r" + std::to_string(i) + "]\nk = 'v'\n";
  big += "[big]\n";
  for (int i = 0; big.size() < (std::size_t{880} << 10); ++i) big += "k" + std::to_string(i) + " = 'value'\n";
  while (big.size() < (std::size_t{1200} << 10)) big += "[s" + std::to_string(big.size()) + "]\nk = 'v'\n";
  using testing::Ensure;
  using testing::P;
  const std::vector<Row> rows = {
      {"a key added to a table over 256 KiB", big, Set(P({"big", "added"}), "v"), true},
      {"a key removed from a table over 256 KiB", big, Remove(P({"big", "k7"})), true},
      {"a table over 256 KiB removed", big, Remove(P({"big"})), true},
      {"a key added to a table in the middle", registries,
       Set(P({"registries", "b", "credential-provider"}), "cargo:token"), true},
      {"a key added to the last table, which has no final line break", registries,
       Set(P({"registries", "c", "token"}), "t"), true},
      {"the first key of a table removed", registries, Remove(P({"registries", "a", "index"})), true},
      {"the last key of a table removed, before a blank line and a header", registries,
       Remove(P({"registries", "a", "timeout"})), true},
      {"a key removed before one whose line ends as its does", "[t]\nk1 = 'v'\nk2 = 'v'\n[u]\n", Remove(P({"t", "k1"})),
       true},
      {"a key with a comment removed", registries, Remove(P({"registries", "b", "index"})), true},
      {"the last key of the file removed", registries, Remove(P({"registries", "c", "index"})), true},
      {"a root key added after the leading comments, before the first header", registries, Set(P({"root"}), "r"), true},
      {"a root key added to a file without headers", "a = 1\nb = 'x'\n", Set(P({"c"}), "v"), true},
      {"the first key of the file removed", "a = 1\nb = 'x'\n[t]\n", Remove(P({"a"})), true},
      {"crlf: a key added and one removed", "[a]\r\nk = \"v\"\r\n[b]\r\nk = \"w\"\r\n", Set(P({"a", "j"}), "x"), true},
      {"crlf: a key removed", "[a]\r\nk = \"v\"\r\nj = 1\r\n[b]\r\nk = \"w\"\r\n", Remove(P({"a", "k"})), true},
      {"a key added to an inline table", "t = { a = \"1\" }\n[u]\nc = 'd'\n", Set(P({"t", "c"}), "v"), true},
      {"a key removed from an inline table", "t = { a = \"1\", b = 2 }\n[u]\n", Remove(P({"t", "a"})), true},
      {"a dotted key added beside another", "[t]\na.b = 'x'\nz = 1\n[u]\n", Set(P({"t", "a", "c"}), "v"), true},
      {"quoted keys", "[\"a b\"]\n'c d' = 'x'\n[e]\n", Set(P({"a b", "e f"}), "v\"q"), true},
      {"a quoted key removed", "[\"a b\"]\n'c d' = 'x'\n[e]\n", Remove(P({"a b", "c d"})), true},
      {"a key added beside arrays of tables", "[[bin]]\nname = \"a\"\n[t]\nk = 'x'\n[[bin]]\nname = \"b\"\n",
       Set(P({"t", "j"}), "v"), true},
      {"a string appended to a one-line array", "[t]\na = [\"x\"]\n[u]\n", Append(P({"t", "a"}), "y"), true},
      {"a string appended to a multi-line array", "[t]\na = [\n  \"x\" # first\n]\n[u]\n", Append(P({"t", "a"}), "y"),
       true},
      {"an array added", "[t]\nk = 1\n[u]\n", Append(P({"t", "a"}), "y"), true},
      {"a string with escapes replaced", "[t]\nk = \"a\\tb\"\n[u]\n", Set(P({"t", "k"}), "v"), true},
      {"a multi-line string replaced", "k = \"\"\"\nabc\"\"\"\n[t]\n", Set(P({"k"}), "v"), true},
      {"a table added at the end, after a last line without a line break", registries,
       Set(P({"registries", "d", "index"}), "d"), true},
      {"a table added after a blank line", "a = 1\n\n", Set(P({"t", "u", "k"}), "v"), true},
      {"a table added to an empty file", "", Set(P({"registries", "tavrin", "index"}), "i"), true},
      {"a table with an array added", "[t]\nk = 1\n", Append(P({"u", "a"}), "y"), true},
      {"a table ensured", registries, Ensure(P({"t"})), true},
      {"a table added whose table a sub-table made", "[a.b]\nx = 1\n", Set(P({"a", "k"}), "v"), true},
      {"a table added below a table of dotted keys", "a.x = 1\n", Set(P({"a", "b", "k"}), "v"), false},
      {"a table removed from the middle", registries, Remove(P({"registries", "b"})), true},
      {"the first table removed, after the leading comment", registries, Remove(P({"registries", "a"})), true},
      {"the last table removed, which has no final line break", registries, Remove(P({"registries", "c"})), true},
      {"the only table removed", "# only\n[t]\nk = 1\n", Remove(P({"t"})), true},
      {"a table removed between comments, which stay",
       "[a]\nk = 1\n# about b\n[b]\nx = 'y' # why\n# after b\n\n[c]\nz = 1\n", Remove(P({"b"})), true},
      {"an indented table removed", "[a]\nk = 1\n  [b]\n  x = 1\n  [c]\n  z = 1\n", Remove(P({"b"})), true},
      {"crlf: a table removed", "[a]\r\nk = 1\r\n\r\n[b]\r\nx = 'y'\r\n\r\n[c]\r\nz = 1\r\n", Remove(P({"b"})), true},
      {"a table removed between arrays of tables", "[[bin]]\nname = 'a'\n[t]\nk = 1\n[[bin]]\nname = 'b'\n",
       Remove(P({"t"})), true},
      {"a table of dotted keys and inline tables removed, before one of dotted keys",
       "[a]\nk = 1\n[b]\nx.y = 1\nz = { w = 2, v = { u = [1] } }\n[c]\nd.e = 3\n", Remove(P({"b"})), true},
      {"the only sub-table removed, and the table its header made", "[x.y]\nk = 1\n[z]\n", Remove(P({"x", "y"})), true},
      {"a sub-table removed that made the table a later one passes through", "[x.y]\nk = 1\n[x.z]\nj = 2\n",
       Remove(P({"x", "y"})), true},
      {"a sub-table removed from a table defined after it", "[x.y]\nk = 1\n[x]\nj = 2\n", Remove(P({"x", "y"})), true},
      {"a key set on a table that sub-tables made, between them", "[a.b]\nx = 1\n[c]\n[a.d]\n", Set(P({"a", "k"}), "v"),
       true},
      {"the only dotted key of a table removed, the table's key with it", "[t]\na.b = 'x'\nz = 1\n",
       Remove(P({"t", "a", "b"})), true},
      {"the only key of dotted tables removed, their keys with it", "[t]\nz = 1\na.b.c = 'x'\n[u]\na.b = 1\n",
       Remove(P({"t", "a", "b", "c"})), true},
      {"a dotted key removed beside another, which its table's key was read from", "[t]\na.b.c = 'x'\nz = 1\na.d = 1\n",
       Remove(P({"t", "a", "b", "c"})), true},
      {"a key holding an inline table removed", "t = { a = \"1\" }\nz = 1\n[u]\n", Remove(P({"t"})), true},
      {"a key holding nested inline tables removed, before dotted keys of later tables",
       "[s]\nt = { a = { b = [{ c = 1 }] } }\nd.e = 2\n[u]\nf.g = 3\n", Remove(P({"s", "t"})), true},
      {"a key added holding an inline table's sibling", "[s]\nt = { a = 1 }\n[u]\n", Set(P({"s", "k"}), "v"), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string src = r.text;
    auto model = BoundModel(src);
    ASSERT_TRUE(model);
    const toml_internal::TModel untouched = *model;
    toml_internal::Keys path;
    for (const Step& s : r.m.Path) path.push_back(s.Name);
    std::optional<std::string> before;
    std::optional<toml_internal::TValueSplice> splice;
    ASSERT_FALSE(toml_internal::ApplyOne(src, before, r.m, nullptr, splice));
    if (splice) toml_internal::ReplaceText(src, before, TextSplice(src, splice->start, splice->end, splice->token));
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(toml_internal::EditedInPlace(*model, *before, src, r.m.Op, path, r.m.Value), r.in_place) << src;
    if (!r.in_place) {
      // Bound to the old text, with its values and headers.
      EXPECT_EQ(fuzz::ModelDiffers(*model, *before), "");
      EXPECT_EQ(model->nodes.size(), untouched.nodes.size());
      continue;
    }
    // The old text goes: the model reads only the new one.
    std::fill(before->begin(), before->end(), '#');
    EXPECT_EQ(fuzz::ModelDiffers(*model, src), "") << src;
    // The values are the old ones with the mutation applied.
    toml_internal::TModel want = untouched;
    want.Bind(r.text);
    want.Apply(r.m.Op, path, r.m.Value);
    want.MoveTo(r.text, src);
    auto fresh = ReadStrict(src);
    ASSERT_TRUE(fresh);
    fresh->Bind(src);
    EXPECT_TRUE(want.SameValues(*fresh)) << src;
  }
}

// An edit the section read alone takes for the mutation, while the whole
// text reads otherwise, is left to a reading of the whole text: the model
// stays the old text's. The editor makes none of these; each is the fault
// of an edit that a check of the section alone would not see.
TEST(TOMLStrictReaderTest, EditThatTheWholeTextReadsOtherwiseIsNotKeptInPlace) {
  struct Row {
    std::string name;
    std::string old_text, new_text;
    Mutation m;
  };
  using testing::P;
  const std::vector<Row> rows = {
      // The header goes on the key's line: the text does not read.
      {"a key added without a line break before the next header", "[a]\nk = 1\n[b]\nx = 1\n",
       "[a]\nk = 1\nj = \"v\"[b]\nx = 1\n", Set(P({"a", "j"}), "v")},
      // The header is in the comment: the text adds no table.
      {"a table appended on the line of a last comment", "a = 1 # c", "a = 1 # c[t]\nk = \"v\"\n",
       Set(P({"t", "k"}), "v")},
      // A sub-table's header defines the key's name: the text does not read.
      {"a key added whose name a header elsewhere defines", "[t]\nk = 1\n[t.sub]\nx = 1\n",
       "[t]\nk = 1\nsub = \"v\"\n[t.sub]\nx = 1\n", Set(P({"t", "sub"}), "v")},
      // The model would miss the second table.
      {"a second table appended", "a = 1\n", "a = 1\n[t]\nk = \"v\"\n[u]\n", Set(P({"t", "k"}), "v")},
      // The key is a sub-table already: the text does not read.
      {"a table appended that sub-tables made, given a key a sub-table has", "[t.k]\nx = 1\n",
       "[t.k]\nx = 1\n\n[t]\nk = \"v\"\n", Set(P({"t", "k"}), "v")},
      // The key-values stay, in the table before.
      {"a table's header removed without its keys", "[a]\nk = 1\n[b]\nx = 1\n[c]\n", "[a]\nk = 1\nx = 1\n[c]\n",
       Remove(P({"b"}))},
      // The next header goes into the comment left before it.
      {"a table removed with the line break of a comment after it", "[a]\n[b]\nx = 1\n# b\n[c]\ny = 1\n",
       "[a]\n# b[c]\ny = 1\n", Remove(P({"b"}))},
      // The next table goes too.
      {"a table removed with the table after it", "[a]\n[b]\nx = 1\n[c]\ny = 1\n", "[a]\n", Remove(P({"b"}))},
      // The sub-table, before or after it, stays.
      {"a table removed whose sub-table stays", "[a]\nk = 1\n[a.b]\nx = 1\n", "[a.b]\nx = 1\n", Remove(P({"a"}))},
      {"a table removed whose earlier sub-table stays", "[a.b]\nx = 1\n[a]\nk = 1\n", "[a.b]\nx = 1\n",
       Remove(P({"a"}))},
      {"a table removed whose array of tables stays", "[a]\nk = 1\n[[a.l]]\nx = 1\n", "[[a.l]]\nx = 1\n",
       Remove(P({"a"}))},
      // The model would keep an inline table the text no longer makes.
      {"an inline table removed with the one key in it removed", "t = { a = \"1\" }\nz = 1\n", "z = 1\n",
       Remove(P({"t", "a"}))},
      {"a nested inline table removed with the key in it removed", "[s]\nt = { a = { b = [1] } }\n[u]\n",
       "[s]\nt = {}\n[u]\n", Remove(P({"s", "t", "a", "b"}))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto model = BoundModel(r.old_text);
    ASSERT_TRUE(model);
    const std::size_t nodes = model->nodes.size();
    toml_internal::Keys path;
    for (const Step& s : r.m.Path) path.push_back(s.Name);
    EXPECT_FALSE(toml_internal::EditedInPlace(*model, r.old_text, r.new_text, r.m.Op, path, r.m.Value));
    EXPECT_EQ(fuzz::ModelDiffers(*model, r.old_text), "");
    EXPECT_EQ(model->nodes.size(), nodes);
  }
}

// Any run of bytes cut from a text, taken for the removal of any key or
// table in it: where the check of the section alone keeps the edit in
// place, the model is the one a fresh reading of the cut text gives, and
// holds the old values with the removal applied; elsewhere it is the old
// text's still.
TEST(TOMLStrictReaderTest, AnyCutKeptInPlaceLeavesTheModelOfTheNewText) {
  const std::string texts[] = {
      "# c\n[a]\nk = 1\n# about b\n[b]\nx = 'y' # why\n# after\n\n[c]\nz = 1\n",
      "[a]\r\nk = 1\r\n\r\n[b]\r\nx = 'y'\r\n\r\n[c]\r\nz = 1\r\n",
      "[[bin]]\nname = 'a'\n[t]\nk = 1\n[[bin]]\nname = 'b'\n",
      "[x.y]\nk = 1\n[x.z]\nj = 2\n[x]\nq = 3\n",
      "[t]\na.b.c = 'x'\nz = 1\na.d = 1\n[u]\na.b = 1\n",
      "t = { a = \"1\" }\nz = 1\n[u]\nv = { w = { x = [{ y = 1 }] } }\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto model = BoundModel(text);
    ASSERT_TRUE(model);
    // The path of every key and table, but those in arrays.
    std::vector<toml_internal::Keys> paths(model->nodes.size());
    std::vector<toml_internal::Keys> removals;
    for (std::size_t i = 1; i < model->nodes.size(); ++i) {
      const toml_internal::TNode& n = model->nodes[i];
      if (n.parent != 0 && paths[n.parent].empty()) continue;
      if (model->nodes[n.parent].kind != toml_internal::TNode::kTable) continue;
      paths[i] = paths[n.parent];
      paths[i].emplace_back(model->KeyOf(n).name);
      removals.push_back(paths[i]);
    }
    for (std::size_t from = 0; from < text.size(); ++from) {
      for (std::size_t to = from + 1; to <= text.size(); ++to) {
        const std::string cut = text.substr(0, from) + text.substr(to);
        for (const toml_internal::Keys& path : removals) {
          toml_internal::TModel kept = *model;
          if (!toml_internal::EditedInPlace(kept, text, cut, Op::kRemove, path, "")) {
            ASSERT_EQ(fuzz::ModelDiffers(kept, text), "");
            continue;
          }
          ASSERT_EQ(fuzz::ModelDiffers(kept, cut), "") << cut;
          toml_internal::TModel want = *model;
          want.Apply(Op::kRemove, path, "");
          want.MoveTo(text, cut);
          auto fresh = BoundModel(cut);
          ASSERT_TRUE(fresh);
          ASSERT_TRUE(want.SameValues(*fresh)) << cut;
        }
      }
    }
  }
}

TEST(TOMLStrictReaderTest, InvalidFilesGetTomlppsVerdict) {
  // Each is refused by the strict reader; the driver then answers as
  // toml++ does, with its line and column where it gives them.
  const char* texts[] = {
      "a = 1\na = 2\n",
      "[a]\n[a]\n",
      "a = 1\n[a]\n",
      "a.b = 1\n[a]\n",
      "[a]\nb.c = 1\n[a.b]\nc = 2\n",
      "[a]\n[[a]]\n",
      "[[a]]\n[a]\n",
      "a = []\n[[a]]\n",
      "a = {}\n[a]\n",
      "a = { x = 1 }\na.y = 2\n",
      "a = { x = 1, }\n",
      "a = { x = 1,\n y = 2 }\n",
      "a = 1 b = 2\n",
      "a = 9223372036854775808\n",
      "a = -9223372036854775809\n",
      "a = 01\n",
      "a = 1__2\n",
      "a = 1_\n",
      "a = \"\\q\"\n",
      "a = \"\\uD800\"\n",
      "a = \"x\x01\"\n",
      "a = 'x\x7f'\n",
      "# \xff\n",
      "# \x01\n",
      "a = \"\xc0\xaf\"\n",
      "a = 1\rb = 2\n",
      "[a\n",
      "a = \"\"\"x\n",
      "a = '''x''''''\n",
      "= 1\n",
      "\"\" = 1\n",
      "a = tru\n",
      "a = [1 2]\n",
      // Near misses of floats, prefixed integers, dates and times.
      "a = 1.\n",
      "a = .5\n",
      "a = 1e\n",
      "a = 1e+\n",
      "a = 1.5e\n",
      "a = 1.e5\n",
      "a = 1._5\n",
      "a = 1_.5\n",
      "a = 1.5_\n",
      "a = _1.5\n",
      "a = 1e_5\n",
      "a = 1e5_\n",
      "a = 1.5.1\n",
      "a = 1e5e5\n",
      "a = 01.5\n",
      "a = 00.5\n",
      "a = -01.5\n",
      "a = 0_1.5\n",
      "a = 1e400\n",
      "a = -1e400\n",
      "a = 1,5\n",
      "a = INF\n",
      "a = Nan\n",
      "a = infinity\n",
      "a = ++1.5\n",
      "a = 0x\n",
      "a = 0x_1\n",
      "a = 0x1_\n",
      "a = 0X1F\n",
      "a = 0xG\n",
      "a = +0x1F\n",
      "a = -0o7\n",
      "a = 0o8\n",
      "a = 0b2\n",
      "a = 0b\n",
      "a = 0x8000000000000000\n",
      "a = 0b1111111111111111111111111111111111111111111111111111111111111111\n",
      "a = 0x1.8p1\n",
      "a = 1979-05-27T25:00:00\n",
      "a = 1979-05-27T07:60:00\n",
      "a = 1979-05-27T07:32:60\n",
      "a = 1979-02-30\n",
      "a = 1900-02-29\n",
      "a = 1979-13-01\n",
      "a = 1979-00-01\n",
      "a = 1979-01-00\n",
      "a = 1979-5-27\n",
      "a = 79-05-27\n",
      "a = 1979-05-27T07:32\n",
      "a = 07:32\n",
      "a = 7:32:00\n",
      "a = 07:32:00.\n",
      "a = 07:32:00Z\n",
      "a = 00:32:00.19666666666666660066666000000000570325469778970000000570325469778970777\n",
      "a = 1979-05-27T07:32:00.Z\n",
      "a = 1979-05-27T07:32:00+24:00\n",
      "a = 1979-05-27T07:32:00+01\n",
      "a = 1979-05-27T07:32:00+0100\n",
      "a = 1979-05-27T07:32:00ZZ\n",
      "a = 1979-05-27X07:32:00\n",
      "a = 1979-05-27  07:32:00\n",
      "a = 1979-05-27 7\n",
      "a = [1979-05-27 07]\n",
      // Multi-line strings: a bare carriage return; a Unicode blank after a
      // line-ending backslash, which toml++ skips.
      "a = \"\"\"x\ry\"\"\"\n",
      "a = '''x\r'''\n",
      "a = \"\"\"x\\\r\"\"\"\n",
      "a = \"\"\"x\\\n\xc2\xa0y\"\"\"\n",
  };
  auto d = NewTOMLDriver();
  for (const char* text : texts) {
    EXPECT_FALSE(ReadStrict(text).has_value()) << text;
    auto dec = toml_internal::Decode(text);
    auto parsed = d->Parse(text);
    EXPECT_EQ(parsed.ok(), !dec.err) << text;
    if (!parsed.ok() && dec.line > 0) {
      EXPECT_EQ(parsed.error().Message(), "line " + std::to_string(dec.line) + ", column " +
                                              std::to_string(dec.column) +
                                              ": the file is not valid TOML; fix it and run again")
          << text;
    }
  }
}

TEST(TOMLStrictReaderTest, DeepNestingIsRefusedWithoutRecursion) {
  auto d = NewTOMLDriver();
  struct Case {
    std::string open, message;
  };
  for (const Case& c : {Case{"[", "the file is not valid TOML; fix it and run again"},
                        Case{"{ a = ", "the file nests tables more than 256 levels deep; tav does not edit it"}}) {
    std::string text = "a = ";
    for (int i = 0; i < 100000; ++i) text += c.open;
    EXPECT_FALSE(ReadStrict(text).has_value());
    auto r = d->Parse(text + "\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace tav::mergefile
