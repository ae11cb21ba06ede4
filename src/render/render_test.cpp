/*
 * Tests the Renderer and the print helpers through a Fixture that sets the standard-output
 * terminal state and the terminal width, and routes Out through a RedactingWriter into a recording
 * writer, so every write and its text can be checked. The tests cover ResolveFormat and New's
 * usage errors, terminal and pipe tables (alignment, cutting, redaction, control characters), each
 * structured form, and write failures. They then check that PrintSeq produces exactly Print's
 * writes and errors, piece for piece, including after pieces have been closed.
 */
#include "render/render.h"

#include <cmath>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "base/strings.h"
#include "base/utf8.h"
#include "errs/errs.h"

namespace tav::render {
namespace {

struct Repo {
  std::string Name;
  std::string Type;
  std::string Description;
  int64_t Size = 0;
  double Score = 0;
};

// The member list json::Write uses for a Repo. The order here is the key order in the JSON and
// YAML expectations.
template <class V, class R>
requires json::RecordOf<R, Repo>
void Fields(V& v, R& r) {
  v("name", r.Name);
  v("type", r.Type);
  v("description", r.Description);
  v("size", r.Size);
  // kOmitEmpty drops score when it is 0, which is why kRepos[0] has no "score" key in the outputs
  // while kRepos[1], with 2.5, has one.
  v("score", r.Score, json::kOmitEmpty);
}

// A record that describes its members with Fields: written straight to the
// output, with no tree in between.
struct Item {
  std::string Name;
  int64_t Size = 0;
  // With kOmitEmpty on its field, a nullopt Note writes no "note" key at all.
  std::optional<std::string> Note;
};

template <class V, class R>
requires json::RecordOf<R, Item>
void Fields(V& v, R& r) {
  v("name", r.Name);
  v("size", r.Size);
  v("note", r.Note, json::kOmitEmpty);
}

// Value-only columns with no View, so a pipe table built from them always takes the copying path.
const std::vector<Column<Repo>> kColumns = {
    {"NAME", [](const Repo& r) { return r.Name; }},
    {"TYPE", [](const Repo& r) { return r.Type; }},
    {"DESCRIPTION", [](const Repo& r) { return r.Description; }},
};

// Counts the writes that reach standard output.
class CountingWriter : public base::Writer {
 public:
  // Counts calls as well as collecting the text, so a test can check that a table or a list went
  // out in a single write.
  base::Error Write(std::string_view data) override {
    ++writes;
    text += data;
    return {};
  }
  int writes = 0;
  std::string text;
};

struct Fixture {
  iostreams::IOStreams::TestSet set;
  std::shared_ptr<CountingWriter> out = std::make_shared<CountingWriter>();

  // tty sets whether the renderer sees standard output as a terminal (aligned table, indented
  // JSON). A term_width of 0 stands for an unknown width. Out wraps the counting writer in a
  // RedactingWriter, so secrets are redacted on the same path the program uses.
  explicit Fixture(bool tty, int term_width = 0) : set(iostreams::IOStreams::Test()) {
    set.ios->SetTTY(false, tty, false);
    set.ios->SetTermWidth([term_width] { return term_width; });
    set.ios->Out = std::make_shared<iostreams::RedactingWriter>(set.ios->Redactor, out);
  }
  // New must succeed here; the tests that expect usage errors call New directly.
  Renderer Make(const std::string& output, const std::string& jq = "", int width = 0) {
    auto r = New(set.ios, output, jq, width);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return *r;
  }
};

const base::Context kCtx = base::Context::Background();

// A non-empty output always wins, even over jq ("table" with ".x" stays "table"), and unknown
// names pass through unchanged; rejecting them is left to New.
TEST(ResolveFormat, OutputThenJQThenTable) {
  EXPECT_EQ(ResolveFormat("", ""), "table");
  EXPECT_EQ(ResolveFormat("", ".x"), "json");
  EXPECT_EQ(ResolveFormat("yaml", ""), "yaml");
  EXPECT_EQ(ResolveFormat("table", ".x"), "table");
  EXPECT_EQ(ResolveFormat("xml", ""), "xml");
}

// Format names are matched case-sensitively, so "JSON" is rejected. Every failure is a UsageError
// with exit code 2, and a jq compile error is returned wrapped rather than printed.
TEST(New, UsageErrors) {
  struct Case {
    const char* output;
    const char* jq;
    const char* want;
  } cases[] = {
      {"xml", "", "unknown output format \"xml\"; use table, json or yaml"},
      {"JSON", "", "unknown output format \"JSON\"; use table, json or yaml"},
      {"yaml", ".", "--jq works on JSON only; remove --output yaml or use --output json"},
      {"table", ".name", "--jq works on JSON only; remove --output table or use --output json"},
      {"", ".[",
       "invalid --jq expression: syntax error, unexpected $end (Unix shell quoting issues?) at "
       "<top-level>, line 1"},
      {"json", "nosuchfn(1)", "invalid --jq expression: nosuchfn/1 is not defined at <top-level>, line 1"},
  };
  for (const auto& c : cases) {
    auto set = iostreams::IOStreams::Test();
    auto r = New(set.ios, c.output, c.jq, 0);
    ASSERT_FALSE(r.ok()) << c.output << " " << c.jq;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(base::IsKind<errs::UsageError>(r.error()));
    EXPECT_EQ(errs::ExitCode(r.error()), 2);
    // Nothing reaches either stream while New fails.
    EXPECT_EQ(set.out->str() + set.err->str(), "");
  }
}

// A jq expression with an empty output resolves to json, and HasJQ reports the compiled program.
TEST(New, Formats) {
  auto set = iostreams::IOStreams::Test();
  EXPECT_EQ(New(set.ios, "", "", 0)->Format(), "table");
  EXPECT_EQ(New(set.ios, "json", "", 0)->Format(), "json");
  EXPECT_EQ(New(set.ios, "yaml", "", 0)->Format(), "yaml");
  auto jq = New(set.ios, "", ".[0]", 0);
  ASSERT_TRUE(jq.ok());
  EXPECT_EQ(jq->Format(), "json");
  EXPECT_TRUE(jq->HasJQ());
}

// Worked widths: the widest NAME cell, "café-libs", is 9 characters in 11 bytes, so the column is
// 9+2 = 11 characters and that cell gets two spaces. TYPE's widest cell, "maven", gives 7. The
// last column is never padded, but the "b" row still ends "pypi   " because padding belongs to
// TYPE. The whole table goes out in one write.
TEST(Table, AlignedOnATerminal) {
  Fixture f(true, 200);
  std::vector<Repo> rows = {{"alpha", "maven", "Main releases"}, {"caf\xc3\xa9-libs", "npm", "-"}, {"b", "pypi", ""}};
  ASSERT_FALSE(Print(kCtx, f.Make(""), rows, kColumns));
  EXPECT_EQ(f.out->text,
            "NAME       TYPE   DESCRIPTION\n"
            "alpha      maven  Main releases\n"
            "caf\xc3\xa9-libs  npm    -\n"
            "b          pypi   \n");
  EXPECT_EQ(f.out->writes, 1);
}

// A pipe gets no header and no cut: the 53-character description stays whole despite the width of
// 40, and the table is still one write.
TEST(Table, TabSeparatedWithoutHeaderToAPipe) {
  Fixture f(false, 40);
  std::string desc(53, 'd');
  std::vector<Repo> rows = {{"alpha", "maven", desc}, {"b", "npm", "x"}};
  ASSERT_FALSE(Print(kCtx, f.Make(""), rows, kColumns));
  EXPECT_EQ(f.out->text, "alpha\tmaven\t" + desc + "\nb\tnpm\tx\n");
  EXPECT_EQ(f.out->writes, 1);
}

// Worked cut: "alpha" plus two padding spaces makes 7, and the description adds 53, for 60 > 40.
// The first 39 characters are kept, counted as characters, so é counts once: 7 + 1 + 31 d's. Then
// "…" follows, for 40. The gamma line is exactly 40 and stays whole, because only lines longer
// than the limit are cut.
TEST(Table, LongLinesCutToTheTerminalWidth) {
  Fixture f(true, 40);
  std::vector<Column<Repo>> columns = {kColumns[0], kColumns[2]};
  // "alpha" padded to 7, then 53 characters: a line of 60.
  std::string desc = "\xc3\xa9" + std::string(52, 'd');
  // "gamma" and 33 characters: exactly 40, kept whole.
  std::string exact(33, 'e');
  std::vector<Repo> rows = {{"alpha", "", desc}, {"beta", "", "short"}, {"gamma", "", exact}};
  ASSERT_FALSE(Print(kCtx, f.Make(""), rows, columns));
  std::string cut = "alpha  \xc3\xa9" + std::string(31, 'd') + "\xe2\x80\xa6";
  EXPECT_EQ(f.out->text, "NAME   DESCRIPTION\n" + cut + "\nbeta   short\ngamma  " + exact + "\n");
  EXPECT_EQ(base::utf8::RuneCount(cut), 40u);
}

// The renderer's width of 20 overrides the terminal's 200. The header "NAME   TYPE   DESCRIPTION"
// is 7+7+11 = 25 characters, so it keeps 19 ("NAME   TYPE   DESCR") and gains "…".
TEST(Table, RendererWidthComesFirst) {
  Fixture f(true, 200);
  std::vector<Repo> rows = {{"alpha", "maven", "a description of some length"}};
  ASSERT_FALSE(Print(kCtx, f.Make("table", "", 20), rows, kColumns));
  EXPECT_EQ(f.out->text,
            "NAME   TYPE   DESCR\xe2\x80\xa6\n"
            "alpha  maven  a des\xe2\x80\xa6\n");
}

// With both widths 0 the limit is 0, so a 300-character line is printed whole.
TEST(Table, UnknownTerminalWidthCutsNothing) {
  Fixture f(true, 0);
  std::string desc(300, 'x');
  ASSERT_FALSE(Print(kCtx, f.Make(""), std::vector<Repo>{{"a", "b", desc}}, kColumns));
  EXPECT_EQ(f.out->text, "NAME  TYPE  DESCRIPTION\na     b     " + desc + "\n");
}

// A secret in a cell is redacted before the columns are measured and the
// line is cut: no prefix of it survives the cut, and the column is as wide as
// the printed text.
TEST(Table, SecretsAreRedactedBeforeMeasuringAndCutting) {
  const std::string token = "tvr_Q7f3kZp9LmW2xR8sT4vB6nY1";  // 28 characters
  struct Case {
    const char* name;
    int width;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The token itself would make the line 37 characters long.
      {"fits once redacted", 24, "NAME   TOKEN       NOTE\nalpha  [REDACTED]  x\n"},
      {"cut inside the marker", 12, "NAME   TOKE\xe2\x80\xa6\nalpha  [RED\xe2\x80\xa6\n"},
  };
  // The TOKEN column reads Repo::Type, which is why the token is placed in that field.
  std::vector<Column<Repo>> columns = {kColumns[0], {"TOKEN", kColumns[1].Value}, {"NOTE", kColumns[2].Value}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true, c.width);
    f.set.ios->Redactor->Register(token);
    ASSERT_FALSE(Print(kCtx, f.Make(""), std::vector<Repo>{{"alpha", token, "x"}}, columns));
    EXPECT_EQ(f.out->text, c.want);
    // No prefix of six characters or more of the token may appear anywhere, so neither the cut nor
    // the measuring can leak part of the secret.
    for (std::size_t n = 6; n <= token.size(); ++n) {
      EXPECT_EQ(f.out->text.find(token.substr(0, n)), std::string::npos) << n;
    }
  }
}

// Line feed, tab, carriage return, ESC and DEL all become single spaces. In the terminal's second
// row, the 11 spaces are the 5 that pad "\xef\xbf\xbdz" to NAME's 7, then the space standing for
// the C1 byte, then the 5 that pad it to TYPE's 6.
TEST(Table, ControlCharactersBecomeSpaces) {
  // An invalid byte becomes U+FFFD and a C1 control a space: one character
  // each, as the columns are measured.
  std::vector<Repo> rows = {{"a\nb", "c\td", "e\x1b[31mf\x7f"}, {"\xffz", "\xc2\x9b", "x"}};
  std::vector<Column<Repo>> columns = {{"N\rAME", kColumns[0].Value}, kColumns[1], kColumns[2]};
  Fixture pipe(false);
  ASSERT_FALSE(Print(kCtx, pipe.Make(""), rows, columns));
  EXPECT_EQ(pipe.out->text, "a b\tc d\te [31mf \n\xef\xbf\xbdz\t \tx\n");
  Fixture tty(true, 100);
  ASSERT_FALSE(Print(kCtx, tty.Make(""), rows, columns));
  EXPECT_EQ(tty.out->text,
            "N AME  TYPE  DESCRIPTION\n"
            "a b    c d   e [31mf \n"
            "\xef\xbf\xbdz" +
                std::string(11, ' ') + "x\n");
}

TEST(Table, PipeRowFiltersEveryByteWhereverItStands) {
  // The printable run is copied in words of eight bytes: a stop byte at any
  // place of a word, or after it, is filtered as the control filter does.
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 19; ++at) {
      std::string cell(19, 'a');
      cell[at] = static_cast<char>(b);
      // The byte after the tested one is set to a continuation byte built from b, so a lead byte
      // at every position is also tried with a follower. The second cell checks that the row's tab
      // and line feed are still placed correctly.
      if (at + 1 < cell.size()) cell[at + 1] = static_cast<char>(0x80 | (b & 0x3f));
      std::string out;
      detail::AppendPipeRow(out, {cell, "x~ y"});
      ASSERT_EQ(out, base::StripControl(cell) + "\tx~ y\n") << "byte " << b << " at " << at;
    }
  }
}

// The structured forms print "[]" in one write, except jq ".[]", which yields no results and so
// writes nothing. A terminal table prints only its header, and a pipe table makes no write at all.
TEST(EmptyList, EachForm) {
  std::vector<Repo> none;
  struct Case {
    const char* output;
    const char* jq;
    bool tty;
    const char* want;
    int writes;
  } cases[] = {
      {"json", "", false, "[]\n", 1}, {"json", "", true, "[]\n", 1},
      {"yaml", "", false, "[]\n", 1}, {"", ".", false, "[]\n", 1},
      {"", ".[]", false, "", 0},      {"table", "", true, "NAME  TYPE  DESCRIPTION\n", 1},
      {"table", "", false, "", 0},
  };
  for (const auto& c : cases) {
    Fixture f(c.tty, 80);
    ASSERT_FALSE(Print(kCtx, f.Make(c.output, c.jq), none, kColumns));
    EXPECT_EQ(f.out->text, c.want) << c.output << c.jq << c.tty;
    EXPECT_EQ(f.out->writes, c.writes) << c.output << c.jq << c.tty;
  }
}

// The first record's score of 0 is omitted from the structured output, and its HTML characters
// must come out unescaped.
const std::vector<Repo> kRepos = {{"alpha", "maven", "<b>&</b>", 10, 0}, {"beta", "npm", "", 0, 2.5}};

// Both records go on one line, followed by a single line feed, in one write.
TEST(StructuredOutput, JSONOnOneLineToAPipe) {
  Fixture f(false);
  ASSERT_FALSE(Print(kCtx, f.Make("json"), kRepos, kColumns));
  EXPECT_EQ(f.out->text, R"([{"name":"alpha","type":"maven","description":"<b>&</b>","size":10},)"
                         R"({"name":"beta","type":"npm","description":"","size":0,"score":2.5}])"
                         "\n");
  EXPECT_EQ(f.out->writes, 1);
}

// PrintItem writes the record itself, not a one-element list, indented because standard output is
// a terminal.
TEST(StructuredOutput, JSONIndentedOnATerminal) {
  Fixture f(true, 80);
  ASSERT_FALSE(PrintItem(kCtx, f.Make("json"), kRepos[1], kColumns));
  EXPECT_EQ(f.out->text,
            "{\n"
            "  \"name\": \"beta\",\n"
            "  \"type\": \"npm\",\n"
            "  \"description\": \"\",\n"
            "  \"size\": 0,\n"
            "  \"score\": 2.5\n"
            "}\n");
}

// Each form prints Item from its Fields: the nullopt note is omitted, YAML leaves "a<b>" unquoted,
// jq sees the whole list, and the table reads only the one column.
TEST(StructuredOutput, RecordsWithFieldsInEveryForm) {
  const std::vector<Item> items = {{"a<b>", 1, std::nullopt}, {"c", 2, "hi"}};
  const std::vector<Column<Item>> cols = {{"NAME", [](const Item& i) { return i.Name; }}};
  struct Case {
    bool tty;
    std::string output, jq, want;
  };
  const std::vector<Case> cases = {
      {false, "json", "", "[{\"name\":\"a<b>\",\"size\":1},{\"name\":\"c\",\"size\":2,\"note\":\"hi\"}]\n"},
      {true, "json", "",
       "[\n  {\n    \"name\": \"a<b>\",\n    \"size\": 1\n  },\n  {\n    \"name\": \"c\",\n    \"size\": 2,\n"
       "    \"note\": \"hi\"\n  }\n]\n"},
      {false, "yaml", "", "- name: a<b>\n  size: 1\n- name: c\n  size: 2\n  note: hi\n"},
      {false, "", ".[].size", "1\n2\n"},
      {false, "table", "", "a<b>\nc\n"},
  };
  for (const auto& c : cases) {
    Fixture f(c.tty, 80);
    ASSERT_FALSE(Print(kCtx, f.Make(c.output, c.jq), items, cols)) << c.output << c.jq;
    EXPECT_EQ(f.out->text, c.want) << c.output << c.jq;
  }
  Fixture empty(false);
  ASSERT_FALSE(Print(kCtx, empty.Make("json"), std::vector<Item>{}, cols));
  EXPECT_EQ(empty.out->text, "[]\n");
}

// The expected text is built with a plain Writer and is over 2 MiB, so the 1 MiB chunking must
// split it into more than one write.
TEST(StructuredOutput, ALongListIsWrittenInWholeRecords) {
  std::vector<Item> items(40000, Item{"name-of-a-package", 123456, "some note"});
  std::string one;
  {
    json::Writer w(one);
    w.BeginArray();
    for (const Item& i : items) json::Write(w, i);
    w.EndArray();
    one += "\n";
  }
  ASSERT_GT(one.size(), size_t{2} << 20);

  // Every write but the last ends after a whole record.
  class Recorder : public base::Writer {
   public:
    base::Error Write(std::string_view data) override {
      chunks.emplace_back(data);
      return {};
    }
    std::vector<std::string> chunks;
  };
  Fixture f(false);
  auto rec = std::make_shared<Recorder>();
  f.set.ios->Out = std::make_shared<iostreams::RedactingWriter>(f.set.ios->Redactor, rec);
  // JSON needs no columns, so an empty column list is passed.
  ASSERT_FALSE(Print(kCtx, f.Make("json"), items, {}));
  ASSERT_GT(rec->chunks.size(), 1u);
  std::string joined;
  for (size_t i = 0; i < rec->chunks.size(); ++i) {
    if (i + 1 < rec->chunks.size()) {
      // Each write but the last must end on '}', that is, after a whole record.
      EXPECT_EQ(rec->chunks[i].back(), '}') << i;
    }
    joined += rec->chunks[i];
  }
  EXPECT_EQ(joined, one);

  // A table to a pipe likewise: every piece ends after a whole row.
  Fixture table(false);
  auto rows = std::make_shared<Recorder>();
  table.set.ios->Out = std::make_shared<iostreams::RedactingWriter>(table.set.ios->Redactor, rows);
  // The "\x01" appended to each name becomes a space, so every line reads "name-of-a-package
  // \tsome note". Every write must end on a line feed.
  const std::vector<Column<Item>> cols = {{"NAME", [](const Item& i) { return i.Name + "\x01"; }},
                                          {"NOTE", [](const Item& i) { return *i.Note; }}};
  ASSERT_FALSE(Print(kCtx, table.Make("table"), items, cols));
  ASSERT_GT(rows->chunks.size(), 1u);
  std::string lines;
  for (const auto& chunk : rows->chunks) {
    EXPECT_EQ(chunk.back(), '\n');
    lines += chunk;
  }
  std::string want;
  for (size_t i = 0; i < items.size(); ++i) want += "name-of-a-package \tsome note\n";
  EXPECT_EQ(lines, want);

  // A failed write ends the output with its error.
  class Failing : public base::Writer {
   public:
    // The write error is returned as it is, with no "encoding output" wrapping.
    base::Error Write(std::string_view) override { return base::Error::New("broken pipe"); }
  };
  Fixture broken(false);
  broken.set.ios->Out =
      std::make_shared<iostreams::RedactingWriter>(broken.set.ios->Redactor, std::make_shared<Failing>());
  EXPECT_EQ(Print(kCtx, broken.Make("json"), items, {}).Message(), "broken pipe");
}

// The description "true" is quoted in YAML so it reads back as a string, not a boolean; "<b>&</b>"
// needs no quotes.
TEST(StructuredOutput, YAMLListOfRecords) {
  Fixture f(true, 80);
  std::vector<Repo> rows = kRepos;
  rows[1].Description = "true";
  ASSERT_FALSE(Print(kCtx, f.Make("yaml"), rows, kColumns));
  EXPECT_EQ(f.out->text,
            "- name: alpha\n"
            "  type: maven\n"
            "  description: <b>&</b>\n"
            "  size: 10\n"
            "- name: beta\n"
            "  type: npm\n"
            "  description: \"true\"\n"
            "  size: 0\n"
            "  score: 2.5\n");
}

// The jq program sees the record itself, so ".name" gives "alpha". A pipe table prints the single
// row with no header.
TEST(StructuredOutput, ItemIsNotAList) {
  Fixture f(false);
  ASSERT_FALSE(PrintItem(kCtx, f.Make("", ".name"), kRepos[0], kColumns));
  EXPECT_EQ(f.out->text, "alpha\n");
  Fixture table(false);
  ASSERT_FALSE(PrintItem(kCtx, table.Make(""), kRepos[0], kColumns));
  EXPECT_EQ(table.out->text, "alpha\tmaven\t<b>&</b>\n");
}

// 1E+400 is outside the double range and 1.10 has a trailing zero; both print exactly as written,
// in JSON and in YAML alike.
TEST(StructuredOutput, RawDocumentKeepsItsNumbers) {
  const std::string doc = R"({"id": 12345678901234567890123, "ratio": 1.10, "big": 1E+400})";
  Fixture json(false);
  ASSERT_FALSE(PrintItem(kCtx, json.Make("json"), RawJSON{doc}, {}));
  EXPECT_EQ(json.out->text, "{\"id\":12345678901234567890123,\"ratio\":1.10,\"big\":1E+400}\n");
  Fixture yaml(false);
  ASSERT_FALSE(PrintItem(kCtx, yaml.Make("yaml"), RawJSON{doc}, {}));
  EXPECT_EQ(yaml.out->text, "id: 12345678901234567890123\nratio: 1.10\nbig: 1E+400\n");
}

// YAML reads the written text back before it prints, so a NaN fails while the record is being
// written and nothing reaches Out.
TEST(StructuredOutput, UnencodableValue) {
  Fixture f(false);
  Repo bad{"x", "y", "z", 1, std::nan("")};
  base::Error err = PrintItem(kCtx, f.Make("yaml"), bad, kColumns);
  EXPECT_EQ(err.Message(), "encoding output: json: unsupported value: NaN");
  EXPECT_EQ(f.out->text, "");

  // A raw document that is not JSON fails in every form, and prints nothing.
  for (const char* output : {"json", "yaml"}) {
    Fixture raw(false);
    err = PrintItem(kCtx, raw.Make(output), RawJSON{"{"}, {});
    EXPECT_EQ(err.Message(), "encoding output: unexpected end of JSON input") << output;
    EXPECT_EQ(raw.out->text, "") << output;
  }
}

// JSON output also passes through the RedactingWriter, so a registered value becomes "[REDACTED]"
// inside the quotes.
TEST(StructuredOutput, SecretsAreRedacted) {
  Fixture f(false);
  f.set.ios->Redactor->Register("s3cret-value");
  ASSERT_FALSE(PrintItem(kCtx, f.Make("json"), Repo{"s3cret-value", "npm", "", 0, 0}, kColumns));
  EXPECT_EQ(f.out->text, R"({"name":"[REDACTED]","type":"npm","description":"","size":0})"
                         "\n");
}

class BrokenWriter : public base::Writer {
 public:
  // Every write returns the same error, so a test can compare what Print returns with err itself.
  base::Error Write(std::string_view) override { return err; }
  base::Error err = base::Error::New("write /dev/stdout: broken pipe");
};

TEST(StructuredOutput, WriteFailureIsReturned) {
  auto broken = std::make_shared<BrokenWriter>();
  // Whatever the form, the error from Out comes back unchanged.
  for (const char* output : {"", "json", "yaml"}) {
    auto set = iostreams::IOStreams::Test();
    set.ios->Out = broken;
    auto r = New(set.ios, output, "", 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Print(kCtx, *r, kRepos, kColumns), broken->err) << output;
  }
}

// What one print wrote: each write to standard output, and the error.
struct Printed {
  std::vector<std::string> writes;
  std::string error;
  // The defaulted comparison covers the write boundaries as well as the text, so two runs are
  // equal only if they split their output the same way.
  friend bool operator==(const Printed&, const Printed&) = default;
};

class Recording : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;
};

template <class Run>
Printed PrintedBy(const std::string& output, const std::string& jq, bool tty, const Run& run) {
  Fixture f(tty, 30);
  auto rec = std::make_shared<Recording>();
  f.set.ios->Out = std::make_shared<iostreams::RedactingWriter>(f.set.ios->Redactor, rec);
  f.set.ios->Redactor->Register("s3cret-value");
  base::Error err = run(f.Make(output, jq));
  return {rec->writes, err.Message()};
}

template <class T>
base::Seq<T> SeqOf(std::vector<T> rows, base::Error fail = {}) {
  // Yields each row with an empty error and stops when yield returns false. If fail is set, it
  // then yields a default T carrying that error, which models a sequence that fails after
  // delivering its rows.
  return [rows = std::move(rows), fail](const base::Yield<T>& yield) {
    for (T row : rows) {
      if (!yield(std::move(row), base::Error())) return;
    }
    if (fail) yield(T{}, fail);
  };
}

// Rows printed as they come give the very writes of the rows printed once
// collected, in every form; a sequence that fails prints nothing.
TEST(PrintSeq, WritesWhatPrintWrites) {
  // The lists are: empty; rows with a secret and control characters; 12000 rows; and a NaN in the
  // middle, which Print and PrintSeq must both fail on the same way.
  const std::vector<std::vector<Repo>> lists = {
      {},
      {{"s3cret-value", "npm", "a\x01tab\tand\xc2\x85 c1", 5, 1.5}, {"b", "maven", "", 0, 0}},
      // two pieces and more in every direct form
      std::vector<Repo>(
          12000, Repo{"name-of-a-package", "npm",
                      "a description long enough to make each line of the table near a hundred bytes", 123456, 0.25}),
      {{"a", "npm", "", 1, 0}, {"nan", "npm", "", 2, std::nan("")}, {"c", "npm", "", 3, 0}},
  };
  struct Form {
    std::string output, jq;
    bool tty;
  };
  const std::vector<Form> forms = {{"json", "", false}, {"json", "", true},  {"table", "", false},
                                   {"table", "", true}, {"yaml", "", false}, {"json", ".[0]", false}};
  for (const auto& rows : lists) {
    for (const Form& form : forms) {
      // The long list is for the forms that write it in pieces.
      const bool direct = (form.output == "json" && form.jq.empty()) || (form.output == "table" && !form.tty);
      if (rows.size() > 100 && !direct) continue;
      Printed want =
          PrintedBy(form.output, form.jq, form.tty, [&](const Renderer& r) { return Print(kCtx, r, rows, kColumns); });
      Printed got = PrintedBy(form.output, form.jq, form.tty,
                              [&](const Renderer& r) { return PrintSeq(kCtx, r, SeqOf(rows), kColumns); });
      // The long list must make Print write more than once, so that piece boundaries are compared
      // and not just the joined text.
      if (rows.size() > 100) {
        EXPECT_GT(want.writes.size(), 1u) << form.output;
      }
      EXPECT_EQ(got, want) << form.output << " " << form.jq << " tty " << form.tty << ", " << rows.size() << " rows";
    }
  }
  // In every form, including those that collect the rows with an expected count of 5, a failing
  // sequence prints nothing and returns its own error.
  const base::Error stalled = base::Error::New("the page number did not advance");
  for (const Form& form : forms) {
    Printed got = PrintedBy(form.output, form.jq, form.tty, [&](const Renderer& r) {
      return PrintSeq(kCtx, r, SeqOf(lists[1], stalled), kColumns, 5);
    });
    EXPECT_EQ(got, (Printed{{}, stalled.Message()})) << form.output << " tty " << form.tty;
  }
  // A failed write ends the output with its error, as Print's does.
  for (const char* output : {"json", "table"}) {
    // In both direct forms, a write that fails while pieces are being written out ends PrintSeq
    // with that writer's error.
    auto set = iostreams::IOStreams::Test();
    auto broken = std::make_shared<BrokenWriter>();
    set.ios->Out = broken;
    auto r = New(set.ios, output, "", 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(PrintSeq(kCtx, *r, SeqOf(lists[2]), kColumns), broken->err) << output;
  }
}

// A column that shows text the row holds (ViewColumn) is read without a
// copy by a table to a pipe: every form prints what the same column made
// with Value prints, a column with no cell function included.
TEST(PrintSeq, ViewColumnsPrintWhatValueColumnsPrint) {
  // The by_value and by_view columns give the same text, including "-" for an empty type. "EMPTY"
  // has no cell function in either list and must print as an empty cell.
  const std::vector<Column<Repo>> by_value = {kColumns[0],
                                              {"EMPTY", nullptr},
                                              {"TYPE", [](const Repo& r) { return r.Type.empty() ? "-" : r.Type; }},
                                              kColumns[2]};
  const std::vector<Column<Repo>> by_view = {
      ViewColumn<Repo>("NAME", [](const Repo& r) { return std::string_view(r.Name); }),
      {"EMPTY", nullptr},
      ViewColumn<Repo>("TYPE",
                       [](const Repo& r) { return r.Type.empty() ? std::string_view("-") : std::string_view(r.Type); }),
      ViewColumn<Repo>("DESCRIPTION", [](const Repo& r) { return std::string_view(r.Description); })};
  const std::vector<std::vector<Repo>> lists = {
      {},
      {{"s3cret-value", "", "a\x01tab\tand\xc2\x85 c1 \xff\x7f", 5, 0}, {"", "npm", "", 0, 0}},
      {{"a-name-longer-than-sixteen", "maven", "Caf\xc3\xa9 \"beta\" \xe2\x9c\x93 \x1b[31m", 1, 0}},
      std::vector<Repo>(12000, Repo{"name-of-a-package", "npm", "a description long enough to need a heap", 1, 0}),
  };
  for (const auto& rows : lists) {
    for (bool tty : {false, true}) {
      if (rows.size() > 100 && tty) continue;
      Printed want = PrintedBy("table", "", tty, [&](const Renderer& r) { return Print(kCtx, r, rows, by_value); });
      Printed got =
          PrintedBy("table", "", tty, [&](const Renderer& r) { return PrintSeq(kCtx, r, SeqOf(rows), by_view); });
      // Print reaches cells only through Value, so view columns printed by Print must match too.
      Printed collected = PrintedBy("table", "", tty, [&](const Renderer& r) { return Print(kCtx, r, rows, by_view); });
      EXPECT_EQ(got, want) << "tty " << tty << ", " << rows.size() << " rows";
      EXPECT_EQ(collected, want) << "tty " << tty << ", " << rows.size() << " rows";
    }
  }
}

}  // namespace
}  // namespace tav::render

namespace tav::render {
namespace {

// Rows that differ from each other, with control characters, non-ASCII and
// invalid UTF-8 in their cells, so that a row lost, repeated or put out of
// order shows in the output.
std::vector<Repo> ManyRows(size_t n) {
  // The descriptions repeat every five rows, while the name carries the index, so no two rows are
  // alike. Size is i*7, and score cycles through 0, 0.5 and 1.
  const std::vector<std::string> descriptions = {
      "Caf\xc3\xa9 \xe2\x9c\x93 a\x01tab\tand line\nend",
      "\xff\xfe invalid bytes \x7f and a \x1b[31mcolour",
      "line separator \xe2\x80\xa8 and \xc2\x85 next line",
      "",
      "a plain description long enough that the text of each row is well past a short string",
  };
  std::vector<Repo> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    rows.push_back({"pkg-" + std::to_string(i), i % 2 ? "npm" : "maven", descriptions[i % descriptions.size()],
                    static_cast<int64_t>(i * 7), (i % 3) * 0.5});
  }
  return rows;
}

struct DirectForm {
  std::string output;
  bool tty;
};
// The forms that PrintSeq renders as the rows come, keeping only the text: JSON without jq, on a
// pipe or a terminal, and a table to a pipe.
const std::vector<DirectForm> kDirectForms = {{"json", false}, {"json", true}, {"table", false}};

// Distinct rows on either side of the piece boundaries: a row lost,
// repeated or put out of order, or a piece written twice, shows.
TEST(PrintSeqPieces, WritesWhatPrintWritesAtEveryLength) {
  // The lengths range from a single row to 40000 rows, which must take more than two writes, so
  // lists are compared both inside one piece and across several piece boundaries.
  for (size_t n : {size_t{1}, size_t{5000}, size_t{7000}, size_t{40000}}) {
    const std::vector<Repo> rows = ManyRows(n);
    for (const DirectForm& form : kDirectForms) {
      Printed want =
          PrintedBy(form.output, "", form.tty, [&](const Renderer& r) { return Print(kCtx, r, rows, kColumns); });
      Printed got = PrintedBy(form.output, "", form.tty,
                              [&](const Renderer& r) { return PrintSeq(kCtx, r, SeqOf(rows), kColumns); });
      // Print itself must succeed, so the comparison is between two complete outputs.
      EXPECT_EQ(want.error, "");
      EXPECT_TRUE(got == want) << form.output << " tty " << form.tty << ", " << n << " rows: " << got.writes.size()
                               << " writes against " << want.writes.size() << ", error " << got.error;
      if (n == 40000) {
        EXPECT_GT(got.writes.size(), 2u) << form.output;
      }
    }
  }
}

// A sequence that fails after pieces were closed: its error, nothing
// printed.
TEST(PrintSeqPieces, SequenceFailureAfterPiecesPrintsNothing) {
  const base::Error stalled = base::Error::New("the page number did not advance");
  // By the time the failure arrives after row 30000, pieces have already been closed but none
  // written, because PrintSeq writes only after the sequence ends; the output must therefore be
  // empty.
  const std::vector<Repo> rows = ManyRows(30000);
  for (const DirectForm& form : kDirectForms) {
    Printed got = PrintedBy(form.output, "", form.tty,
                            [&](const Renderer& r) { return PrintSeq(kCtx, r, SeqOf(rows, stalled), kColumns); });
    EXPECT_EQ(got, (Printed{{}, stalled.Message()})) << form.output << " tty " << form.tty;
  }
}

// A record the writer cannot encode: what Print writes before it meets it
// (the pieces closed until then; nothing when none was) and its error.
TEST(PrintSeqPieces, UnencodableRecordAfterPieces) {
  const size_t n = 30000;
  // A NaN at row 3 comes before any piece is closed, so there is no write at all. Later positions
  // must produce exactly the pieces Print had written before it reached the record, followed by
  // the same encoding error.
  for (size_t at : {size_t{3}, size_t{12000}, size_t{20000}, n - 1}) {
    std::vector<Repo> rows = ManyRows(n);
    rows[at].Score = std::nan("");
    for (bool tty : {false, true}) {
      Printed want = PrintedBy("json", "", tty, [&](const Renderer& r) { return Print(kCtx, r, rows, kColumns); });
      Printed got =
          PrintedBy("json", "", tty, [&](const Renderer& r) { return PrintSeq(kCtx, r, SeqOf(rows), kColumns); });
      EXPECT_EQ(want.error, "encoding output: json: unsupported value: NaN");
      EXPECT_EQ(got.writes.empty(), at == 3) << at;
      EXPECT_TRUE(got == want) << "NaN at " << at << " tty " << tty << ": " << got.writes.size() << " writes against "
                               << want.writes.size() << ", error " << got.error;
    }
  }
}

// A sequence that throws after pieces were closed: its exception, nothing
// printed (and, under the sanitizers, nothing leaked).
TEST(PrintSeqPieces, ExceptionAfterPieces) {
  const std::vector<Repo> rows = ManyRows(30000);
  // Throws partway through, after pieces have been closed, to check that the exception propagates
  // out of PrintSeq and nothing is written.
  base::Seq<Repo> throwing = [&](const base::Yield<Repo>& yield) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i == 25000) throw std::runtime_error("page failed");
      if (!yield(Repo(rows[i]), base::Error())) return;
    }
  };
  for (const char* output : {"json", "table"}) {
    Fixture f(false);
    EXPECT_THROW((void)PrintSeq(kCtx, f.Make(output), throwing, kColumns), std::runtime_error) << output;
    EXPECT_EQ(f.out->text, "") << output;
  }
}

}  // namespace
}  // namespace tav::render
