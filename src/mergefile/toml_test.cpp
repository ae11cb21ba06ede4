/*
 * Tests the TOML driver in four parts. A table of edit cases gives an input text and a list of
 * Set, Remove, Append or Ensure mutations, and expects either the exact text afterwards or the
 * message refusing it. Further tests check that Parse agrees with toml_internal::Decode on which
 * files are invalid and at which line and column. Files nested past 256 levels are refused with a
 * depth message. The last tests check that toml_internal::SameValues agrees with toml++'s own
 * equality in both argument orders, on scalars and on nested tables written in different forms.
 */
#include <gtest/gtest.h>

#include "mergefile/driver.h"
#include "mergefile/driver_testing.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile {
namespace {

using testing::Case;
using testing::Ensure;
using testing::P;

// Each case applies its mutations in order to its input. Cases ending in true expect an error
// message in place of the output text. The others expect the whole file byte for byte, so
// comments, quoting style, line endings and blank lines are part of what is checked.
TEST(TOMLDriverTest, Table) {
  auto d = NewTOMLDriver();
  std::string net = "[net]\n";
  // Builds a [net] table of twenty keys, k0 = 0 through k19 = 19, one per line. Removing it takes
  // out a long span, and the [b] table added afterwards must land where [net] began, after the
  // blank line that followed [a].
  for (int i = 0; i < 20; ++i) net += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  // Some cases pin where new text goes. A root key goes after existing root keys and leading
  // comments, before the first table. A new table follows a blank line. Without a final newline,
  // one is added in the file's own CRLF style. Cases that edit one key several times check that
  // each step reads the text left by the previous one.
  std::vector<Case> cases = {
      {"new file",
       "",
       {Set(P({"registries", "tavrin", "index"}), "sparse+https://r/"),
        Set(P({"registries", "tavrin", "credential-provider"}), "cargo:token")},
       "[registries.tavrin]\nindex = \"sparse+https://r/\"\ncredential-provider = \"cargo:token\"\n"},
      {"one part", "", {Set(P({"k"}), "v")}, "k = \"v\"\n"},
      {"root key after leading comments",
       "# a\n# b\n\n[t]\nx = 1\n",
       {Set(P({"k"}), "v")},
       "# a\n# b\nk = \"v\"\n\n[t]\nx = 1\n"},
      {"root key after root keys", "a = 1 # c\n\n[t]\n", {Set(P({"k"}), "v")}, "a = 1 # c\nk = \"v\"\n\n[t]\n"},
      {"no final newline crlf",
       "a = 1\r\n[t]\r\nx = 1",
       {Set(P({"u", "k"}), "v")},
       "a = 1\r\n[t]\r\nx = 1\r\n\r\n[u]\r\nk = \"v\"\r\n"},
      {"ends with blank line", "a = 1\n\n", {Set(P({"u", "k"}), "v")}, "a = 1\n\n[u]\nk = \"v\"\n"},
      {"literal equal unchanged", "[t]\nk = 'v'\n", {Set(P({"t", "k"}), "v")}, "[t]\nk = 'v'\n"},
      {"literal replaced", "[t]\nk = 'old' # keep\n", {Set(P({"t", "k"}), "new")}, "[t]\nk = \"new\" # keep\n"},
      {"multi-line replaced", "k = \"\"\"\na\nb\"\"\"\nz = 1\n", {Set(P({"k"}), "x")}, "k = \"x\"\nz = 1\n"},
      {"strings replaced in a row, one twice",
       "[a]\nk = \"1\"\n[b]\nk = '2'\n[c]\nk = \"3\" # c\n",
       {Set(P({"b", "k"}), "two"), Set(P({"a", "k"}), "one"), Set(P({"c", "k"}), ""), Set(P({"b", "k"}), "2")},
       "[a]\nk = \"one\"\n[b]\nk = \"2\"\n[c]\nk = \"\" # c\n"},
      {"a string replaced, then a key added below it",
       "[a]\nk = \"1\"\n[b]\nk = '2'\n",
       {Set(P({"a", "k"}), "one"), Set(P({"b", "j"}), "new"), Set(P({"a", "k"}), "uno")},
       "[a]\nk = \"uno\"\n[b]\nk = '2'\nj = \"new\"\n"},
      {"a key removed, then a string replaced",
       "[a]\nk = \"1\"\nj = 2\n[b]\nk = '2'\n",
       {Remove(P({"a", "j"})), Set(P({"b", "k"}), "two")},
       "[a]\nk = \"1\"\n[b]\nk = \"two\"\n"},
      {"the last table removed, then a table added where it was",
       "[a]\nk = 1\n\n" + net,
       {Remove(P({"net"})), Set(P({"b", "k"}), "v")},
       "[a]\nk = 1\n\n[b]\nk = \"v\"\n"},
      {"a table removed between two, then a key added to each",
       "[a]\nk = 1\n# net\n[net]\nretry = 2\n\n[b]\nk = 2\n",
       {Remove(P({"net"})), Set(P({"a", "j"}), "x"), Set(P({"b", "j"}), "y")},
       "[a]\nk = 1\nj = \"x\"\n# net\n\n[b]\nk = 2\nj = \"y\"\n"},
      {"number refused",
       "k = 1\n",
       {Set(P({"k"}), "x")},
       "set k: the key holds a value that is not a string; change it by hand",
       true},
      {"array of tables",
       "[[bin]]\nname = \"a\"\n",
       {Set(P({"bin", "name"}), "x")},
       "set bin/name: the path goes through an array of tables ([[...]]), which tav does not edit",
       true},
      {"below a number",
       "k = 1\n",
       {Set(P({"k", "x"}), "v")},
       "set k/x: a parent of the path holds a value, not a table; fix the entry by hand",
       true},
      {"remove below a number", "k = 1\n", {Remove(P({"k", "x"}))}, "k = 1\n"},
      {"append one-line", "a = [\"x\", \"y\"]\n", {Append(P({"a"}), "z")}, "a = [\"x\", \"y\", \"z\"]\n"},
      {"append one-line trailing comma", "a = [\"x\",]\n", {Append(P({"a"}), "z")}, "a = [\"x\", \"z\",]\n"},
      {"append multi-line trailing comma",
       "a = [\n  \"x\",\n]\n",
       {Append(P({"a"}), "z")},
       "a = [\n  \"x\",\n  \"z\",\n]\n"},
      {"append multi-line no comma", "a = [\n  \"x\"\n]\n", {Append(P({"a"}), "z")}, "a = [\n  \"x\",\n  \"z\"\n]\n"},
      {"append empty", "a = [  ]\n", {Append(P({"a"}), "z")}, "a = [\"z\"]\n"},
      {"append present", "a = ['z']\n", {Append(P({"a"}), "z")}, "a = ['z']\n"},
      {"append new", "[t]\n", {Append(P({"t", "a"}), "z")}, "[t]\na = [\"z\"]\n"},
      {"append after nested",
       "a = [[1], [2]]\n",
       {Append(P({"a"}), "z")},
       "append a: cannot add after a nested array or table; edit the array by hand",
       true},
      {"append to string",
       "a = \"s\"\n",
       {Append(P({"a"}), "z")},
       "append a: the key holds a value that is not an array; change it by hand",
       true},
      {"append to table", "[a]\n", {Append(P({"a"}), "z")}, "append a: the path is a table, not an array", true},
      {"set on table", "[a]\n", {Set(P({"a"}), "z")}, "set a: the path is a table, not a key", true},
      {"ensure new table", "a = 1\n", {Ensure(P({"t"}))}, "a = 1\n\n[t]\n"},
      {"ensure dotted table", "a.b = 1\n", {Ensure(P({"a"}))}, "a.b = 1\n"},
      {"ensure in inline table", "a = {}\n", {Ensure(P({"a", "b"}))}, "a = { b = {} }\n"},
      {"set in inline table", "a = { x = 1 }\n", {Set(P({"a", "b"}), "v")}, "a = { x = 1, b = \"v\" }\n"},
      {"set in dotted table",
       "[t]\na.x = 1\nz = 2\n",
       {Set(P({"t", "a", "y"}), "v")},
       "[t]\na.x = 1\na.y = \"v\"\nz = 2\n"},
      {"deeper missing table", "[a]\nx = 1\n", {Set(P({"a", "b", "c"}), "v")}, "[a]\nx = 1\n\n[a.b]\nc = \"v\"\n"},
      {"key into existing table", "[a]\n  x = 1\n[b]\n", {Set(P({"a", "y"}), "v")}, "[a]\n  x = 1\n  y = \"v\"\n[b]\n"},
      {"key into empty table", "[a]\n\n[b]\n", {Set(P({"a", "y"}), "v")}, "[a]\ny = \"v\"\n\n[b]\n"},
      {"remove key",
       "[a]\nx = 1\ny = [\n 1,\n] # c\n",
       {Remove(P({"a", "y"})), Remove(P({"a", "zz"}))},
       "[a]\nx = 1\n"},
      {"remove inline member first", "a = { x = 1, y = 2 }\n", {Remove(P({"a", "x"}))}, "a = { y = 2 }\n"},
      {"remove inline member last", "a = { x = 1, y = 2 }\n", {Remove(P({"a", "y"}))}, "a = { x = 1 }\n"},
      {"remove inline member only", "a = { x = 1 }\n", {Remove(P({"a", "x"}))}, "a = {  }\n"},
      {"remove table", "[a]\nx = 1\n\n[b]\ny = 2\n\n[c]\n", {Remove(P({"b"}))}, "[a]\nx = 1\n\n[c]\n"},
      {"remove table with sub-table",
       "[a]\n[a.b]\n",
       {Remove(P({"a"}))},
       "remove a: the table has sub-tables; remove them first",
       true},
      {"remove the only sub-table of an implicit table",
       "x = 1\n\n[registries.company]\nindex = \"i\"\n",
       {Remove(P({"registries", "company"}))},
       "x = 1\n\n"},
      {"remove first table", "[a]\nx = 1\n\n[b]\n", {Remove(P({"a"}))}, "[b]\n"},
      {"remove dotted-only table",
       "a.x = 1\n",
       {Remove(P({"a"}))},
       "remove a: removing a table written with dotted keys or only sub-tables is not supported; remove its keys",
       true},
      {"quoted keys",
       "",
       {Set(P({"a.b", "x y", "é", ""}), "\t\x1b\"")},
       "[\"a.b\".\"x y\".\"é\"]\n\"\" = \"\\t\\u001B\\\"\"\n"},
      {"key not utf8", "", {Set(P({"\x8akey"}), "v")}, "set \x8akey: the path is not valid UTF-8", true},
      {"value not utf8", "", {Set(P({"k"}), "\xff")}, "set k: the value is not valid UTF-8", true},
      {"match refused",
       "",
       {Set({NodeWhere("a", "k", "v")}, "x")},
       "set a[k=v]: TOML paths do not support [key=value] matches",
       true},
      {"dates and odd scalars kept",
       "d = 1979-05-27 07:32:00Z\nf = nan\nt = 07:32:00\n",
       {Set(P({"k"}), "v")},
       "d = 1979-05-27 07:32:00Z\nf = nan\nt = 07:32:00\nk = \"v\"\n"},
      {"invalid",
       "a = \n",
       {Set(P({"k"}), "v")},
       "line 1, column 5: the file is not valid TOML; fix it and run again",
       true},
  };
  // RunCases applies each case's mutations with this driver and compares the result or the error
  // with the case's expectation.
  testing::RunCases(*d, cases);
}

// A dotted key of 100000 parts must be refused by a depth check of the driver's own, not handed to
// the TOML reader.
TEST(TOMLDriverTest, DeepKeysAreRefusedBeforeTheReader) {
  auto d = NewTOMLDriver();
  std::string deep;
  // Builds "a.a.a…" with 100000 segments: the first iteration writes "a", later ones ".a".
  for (int i = 0; i < 100000; ++i) deep += i ? ".a" : "a";
  auto r = d->Parse(deep + " = 1\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "the file nests tables more than 256 levels deep; tav does not edit it");
  // With a syntax error on the first line, the invalid-file message wins over the depth message,
  // and it comes without a line and column.
  auto bad = d->Parse("x = \n" + deep + " = 1\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "the file is not valid TOML; fix it and run again");
}

// The driver's verdict on an invalid file is toml++'s, with its line and
// column where it gives them: the scanner refuses nothing toml++ reads.
TEST(TOMLDriverTest, InvalidFilesGetTomlppsVerdict) {
  // No expected result is written for these texts. The test only requires Parse and Decode to
  // agree on each one, so adding a text needs no verdict.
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
    // Decode reads the text with toml_internal's reader; err, line and column carry its verdict.
    auto dec = toml_internal::Decode(text);
    auto parsed = d->Parse(text);
    // Parse must fail exactly when Decode fails, so the driver neither accepts what Decode rejects
    // nor refuses what it reads.
    EXPECT_EQ(parsed.ok(), !dec.err) << text;
    if (!parsed.ok() && dec.line > 0) {
      EXPECT_EQ(parsed.error().Message(), "line " + std::to_string(dec.line) + ", column " +
                                              std::to_string(dec.column) +
                                              ": the file is not valid TOML; fix it and run again")
          << text;
    }
  }
}

// Each case opens 100000 levels and never closes them. Parse must return an error instead of
// descending once per level.
TEST(TOMLDriverTest, DeepNestingIsRefusedWithoutRecursion) {
  auto d = NewTOMLDriver();
  struct Case {
    std::string open, message;
  };
  // Unclosed arrays get the invalid-file message, while unclosed inline tables get the depth
  // message, as dotted keys did above.
  for (const Case& c : {Case{"[", "the file is not valid TOML; fix it and run again"},
                        Case{"{ a = ", "the file nests tables more than 256 levels deep; tav does not edit it"}}) {
    std::string text = "a = ";
    for (int i = 0; i < 100000; ++i) text += c.open;
    auto r = d->Parse(text + "\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// The edit's check must find two readings of the same value equal and a
// changed value changed, as toml++ compares values, whichever way the
// texts write them.
TEST(TOMLDriverTest, ValuesCompareAsTomlppComparesThem) {
  // Each case is a pair of TOML value texts. Whether they should compare equal is not written
  // here; it is computed at run time from toml++.
  struct Case {
    const char *a, *b;
  };
  // The pairs mix equal readings in different spellings, such as 0x1F and 31, or offset Z and
  // +00:00. They also mix near misses: float against integer, local against offset date-time, and
  // fractions differing past nanoseconds.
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
    // Each value becomes the one-line document "v = …\n", so both sides are whole tables with a
    // single key v.
    std::string a = std::string("v = ") + c.a + "\n", b = std::string("v = ") + c.b + "\n";
    auto da = toml_internal::Decode(a), db = toml_internal::Decode(b);
    ASSERT_FALSE(da.err) << a;
    ASSERT_FALSE(db.err) << b;
    // The expected verdict is toml++'s operator== on the two decoded tables.
    bool want = *da.table == *db.table;
    // Both argument orders are checked, so SameValues must be symmetric on every pair.
    EXPECT_EQ(toml_internal::SameValues(*da.table, *db.table), want) << a << b;
    EXPECT_EQ(toml_internal::SameValues(*db.table, *da.table), want) << a << b;
  }
}

// The comparison walks nested tables and arrays, where the two texts write
// them in other orders and forms; a table of only empty tables counts as
// missing.
TEST(TOMLDriverTest, NestedValuesCompareWhereverTheyAreWritten) {
  // Here the verdict is written out, since a table holding only empty tables counts as missing. In
  // the sixth case, [x.y] is empty, so the file equals "x.z.w = 1". In the last case, an empty y
  // differs from y = {q = 1}.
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
  // Arrays of tables compare in order: [[t]] k = 1 then k = 2 equals [{k = 1}, {k = 2}] but not
  // [{k = 2}, {k = 1}].
  for (const Case& c : cases) {
    auto da = toml_internal::Decode(c.a), db = toml_internal::Decode(c.b);
    ASSERT_FALSE(da.err || db.err) << c.a << c.b;
    EXPECT_EQ(toml_internal::SameValues(*da.table, *db.table), c.same) << c.a << "---\n" << c.b;
    EXPECT_EQ(toml_internal::SameValues(*db.table, *da.table), c.same) << c.b << "---\n" << c.a;
  }
}

}  // namespace
}  // namespace tav::mergefile
