// The strict reader against toml++: what it accepts, toml++ accepts and
// reads the same; what it refuses goes to toml++, whose verdict stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mergefile/driver.h"
#include "mergefile/fuzz/fuzz_check.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile {
namespace {

namespace fs = std::filesystem;
using toml_internal::FromDecoded;
using toml_internal::ReadStrict;
using toml_internal::TSection;

// "" when the strict reader's verdict on text is sound: refused, or read as
// toml++ reads it (and as the scanner can).
std::string Agreement(std::string_view text) {
  auto strict = ReadStrict(text);
  if (!strict) return "";
  auto dec = toml_internal::Decode(text);
  if (dec.err) return "accepted what toml++ refuses: " + dec.err.Message();
  if (!toml_internal::ScanTOML(text).ok()) return "accepted what the scanner refuses";
  strict->Bind(text);
  if (!FromDecoded(*dec.table).SameValues(*strict)) return "reads other values than toml++";
  return "";
}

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

std::vector<std::string> CorpusTexts() {
  std::vector<std::string> out;
  fs::path src(TAV_MERGEFILE_SOURCE_DIR);
  for (const fs::path& dir : {src / "testdata" / "corpus" / "toml", src / "fuzz" / "corpus" / "toml"}) {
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
    EXPECT_EQ(Agreement(text), "") << text;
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
  };
  for (const char* text : texts) {
    EXPECT_TRUE(ReadStrict(text).has_value()) << text;
    EXPECT_EQ(Agreement(text), "") << text;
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
      "a = 1.5\n",
      "a = 1979-05-27\n",
      "a = 0x1F\n",
      "a = inf\n",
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
