/*
 * Checks EncodeYAML against exact expected texts, and by reading its output back with yaml-cpp.
 * Inputs come either from ParseJSON through Parsed or straight from json::Node builders, which can
 * carry raw bytes that JSON text would escape. ExpectSame walks the read-back tree beside the
 * source value. Repaired gives the text that a string with invalid UTF-8 is expected to read back
 * as.
 */
#include "render/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tav::render {
namespace {

// Each invalid byte as U+FFFD, as the writer replaces them.
std::string Repaired(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    // Only a rune error of size 1, which is an invalid byte, is replaced; any other decoded
    // sequence, a literal U+FFFD included, is copied as its own bytes.
    if (d.rune == base::utf8::kRuneError && d.size == 1) {
      base::utf8::AppendRune(out, d.rune);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

json::Node Parsed(std::string_view text) {
  auto v = ParseJSON(text);
  // On a parse error the test is marked failed but goes on with a default node, so later
  // expectations still run and report.
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().Message();
  return v.ok() ? *v : json::Node();
}

// Texts that once came out plain here but quoted in the program's own
// files; both now follow one rule, and each reads back as the same text.
TEST(EncodeYAML, DateLikeAndSignedTextsAreQuotedAsInTheProgramsFiles) {
  // Each pair is an input text and the whole expected output, final line feed included; the last
  // two are expected to stay plain.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-1-2", "\"2024-1-2\"\n"},
      {"2024-01-02 10:00", "\"2024-01-02 10:00\"\n"},
      {"2024-1-2T10", "\"2024-1-2T10\"\n"},
      {"+0o17", "\"+0o17\"\n"},
      {"+.", "\"+.\"\n"},
      {"1.2.3", "1.2.3\n"},
      {"v2024-1-2", "v2024-1-2\n"},
  };
  for (const auto& [text, want] : cases) {
    // dump turns the text into a quoted, escaped JSON string literal, so it passes through
    // ParseJSON as a server's text would.
    json::Node v = Parsed(nlohmann::json(text).dump());
    EXPECT_EQ(EncodeYAML(v), want) << text;
  }
}

// A server may send a text of any length; judging it must not recurse per
// character.
TEST(EncodeYAML, HugeNumberLikeTextsAreQuotedWithoutExhaustingTheStack) {
  // Two 60000-character texts, a digit run and a timestamp prefix followed by zeros; both must
  // come out double-quoted and unchanged.
  for (const std::string& text : {std::string(60000, '9'), "2026-01-01T" + std::string(60000, '0')}) {
    json::Node v = Parsed("\"" + text + "\"");
    EXPECT_EQ(EncodeYAML(v), "\"" + text + "\"\n");
  }
}

TEST(EncodeYAML, ListOfRecordsInBlockStyle) {
  // Covers nesting, an integer too large for 64 bits, a timestamp string, null and empty
  // collections in value position.
  json::Node v = Parsed(R"([
    {"name": "alpha", "id": 1, "public": true, "owner": null,
     "tags": ["a", "b"], "meta": {"created": "2024-01-02T03:04:05Z", "score": 1.5, "empty": [], "none": {}}},
    {"name": "beta", "id": 12345678901234567890123, "tags": [], "matrix": [[1, 2], [3]], "items": [{"k": "v", "size": 2}]}
  ])");
  // Sequence items start with a dash at the parent's indent, and members of an item line up two
  // spaces in. A sequence inside a sequence starts on the dash's own line, as in "- - 1". Empty
  // collections are written in flow form, and the big integer keeps all its digits because numbers
  // go out as their original text.
  EXPECT_EQ(EncodeYAML(v),
            "- name: alpha\n"
            "  id: 1\n"
            "  public: true\n"
            "  owner: null\n"
            "  tags:\n"
            "    - a\n"
            "    - b\n"
            "  meta:\n"
            "    created: \"2024-01-02T03:04:05Z\"\n"
            "    score: 1.5\n"
            "    empty: []\n"
            "    none: {}\n"
            "- name: beta\n"
            "  id: 12345678901234567890123\n"
            "  tags: []\n"
            "  matrix:\n"
            "    - - 1\n"
            "      - 2\n"
            "    - - 3\n"
            "  items:\n"
            "    - k: v\n"
            "      size: 2\n");
}

TEST(EncodeYAML, TopLevelScalarsAndEmptyCollections) {
  // At top level an empty collection still takes flow form, and a lone string follows the same
  // quoting rule as a nested one.
  EXPECT_EQ(EncodeYAML(Parsed("[]")), "[]\n");
  EXPECT_EQ(EncodeYAML(Parsed("{}")), "{}\n");
  EXPECT_EQ(EncodeYAML(Parsed("null")), "null\n");
  EXPECT_EQ(EncodeYAML(Parsed(R"("hello")")), "hello\n");
  EXPECT_EQ(EncodeYAML(Parsed(R"("true")")), "\"true\"\n");
  // The number keeps the exponent form it was parsed from.
  EXPECT_EQ(EncodeYAML(Parsed("-1.5e3")), "-1.5e3\n");
}

TEST(EncodeYAML, StringsThatWouldReadBackAsSomethingElseAreQuoted) {
  // Each want leaves out the final line feed, which the loop adds.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"null", "\"null\""},
      {"NULL", "\"NULL\""},
      {"~", "\"~\""},
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"on", "\"on\""},
      {"OFF", "\"OFF\""},
      {"y", "\"y\""},
      {"12", "\"12\""},
      {"-12", "\"-12\""},
      {"+1", "\"+1\""},
      {"1e3", "\"1e3\""},
      {"1.5", "\"1.5\""},
      {".5", "\".5\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"017", "\"017\""},
      {"0b101", "\"0b101\""},
      {"1_000", "\"1_000\""},
      {"1:20", "\"1:20\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      // not plain-able
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"key:", "\"key:\""},
      {"- x", "\"- x\""},
      {"-", "\"-\""},
      {"#x", "\"#x\""},
      {"? x", "\"? x\""},
      {": x", "\": x\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"@x", "\"@x\""},
      {"`x", "\"`x\""},
      {"%x", "\"%x\""},
      {"!x", "\"!x\""},
      {"&x", "\"&x\""},
      {"*x", "\"*x\""},
      {"|x", "\"|x\""},
      {">x", "\">x\""},
      {"'x'", "\"'x'\""},
      {"\"x\"", "\"\\\"x\\\"\""},
      {"[x]", "\"[x]\""},
      {"{x}", "\"{x}\""},
      {"---", "\"---\""},
      {"...", "\"...\""},
      {",x", "\",x\""},
      {"back\\slash\n", "\"back\\\\slash\\n\""},
      {"tab\there", "\"tab\\there\""},
      {"\x01\x7f", "\"\\x01\\x7F\""},
      {"\xc2\x85 \xe2\x80\xa8 \xef\xbb\xbf", "\"\\x85 \\u2028 \\uFEFF\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      // plain
      {"hello", "hello"},
      {"hello world", "hello world"},
      {"a:b", "a:b"},
      {"http://x.y/z?q=1#f", "http://x.y/z?q=1#f"},
      {"a#b", "a#b"},
      {"1.2.3", "1.2.3"},
      {"v1.2", "v1.2"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"nullable", "nullable"},
      {"yesterday", "yesterday"},
      {"a, b [c] {d}", "a, b [c] {d}"},
      {"x-1", "x-1"},
      {"maven-central", "maven-central"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeYAML(json::Node::String(c.in)), std::string(c.want) + "\n") << c.in;
  }
}

TEST(EncodeYAML, KeysAreQuotedLikeValues) {
  // Keys get the same test as values: "true", "12" and "" are quoted, "ok" stays plain beside its
  // quoted "on", and a key holding ": " puts its sequence on the following lines.
  json::Node v = Parsed(R"({"true": 1, "12": "12", "": null, "ok": "on", "a: b": [1]})");
  EXPECT_EQ(EncodeYAML(v),
            "\"true\": 1\n"
            "\"12\": \"12\"\n"
            "\"\": null\n"
            "ok: \"on\"\n"
            "\"a: b\":\n"
            "  - 1\n");
}

TEST(EncodeYAML, VeryLongKeysAreExplicit) {
  std::string key(1500, 'k');
  json::Node v = json::Node::Array({json::Node::Object({{key, json::Node::Number("1")}, {"b", json::Node::Null()}})});
  // A 1500-character key goes out as an explicit "? key" line with ": value" below it, both
  // indented within the sequence item, since YAML limits an implicit key to 1024 characters; the
  // short key after it stays implicit.
  EXPECT_EQ(EncodeYAML(v), "- ? " + key + "\n  : 1\n  b: null\n");
}

// Compares a node read back by yaml-cpp with the value it was written from:
// same structure, same member order, strings read as strings (quoted, or
// plain text that yaml-cpp resolves to nothing else), numbers, booleans and
// null as plain scalars of their own type.
void ExpectSame(const YAML::Node& node, const json::Node& v, const std::string& path) {
  switch (v.kind()) {
    case json::Node::Kind::kNull: EXPECT_TRUE(node.IsNull()) << path; return;
    case json::Node::Kind::kBool:
      ASSERT_TRUE(node.IsScalar()) << path;
      // A tag of "?" marks a plain, untagged scalar in yaml-cpp, so booleans and numbers must have
      // been written unquoted.
      EXPECT_EQ(node.Tag(), "?") << path;
      EXPECT_EQ(node.as<bool>(), v.BoolValue()) << path;
      return;
    case json::Node::Kind::kNumber:
      ASSERT_TRUE(node.IsScalar()) << path;
      EXPECT_EQ(node.Tag(), "?") << path;
      // The read-back scalar must match the number's original text exactly, and as<double> must
      // accept it.
      EXPECT_EQ(node.Scalar(), v.Text()) << path;
      EXPECT_NO_THROW(node.as<double>()) << path;
      return;
    case json::Node::Kind::kString: {
      ASSERT_TRUE(node.IsScalar()) << path;
      // The read-back text must equal the source, with each invalid byte turned into U+FFFD.
      EXPECT_EQ(node.Scalar(), Repaired(v.Text())) << path;
      // A plain string passes only if yaml-cpp resolves it to neither null, bool nor double; a
      // quoted one needs no such check.
      if (node.Tag() == "?") {
        EXPECT_FALSE(node.IsNull()) << path;
        bool b;
        double d;
        EXPECT_FALSE(YAML::convert<bool>::decode(node, b)) << path;
        EXPECT_FALSE(YAML::convert<double>::decode(node, d)) << path;
      }
      return;
    }
    case json::Node::Kind::kArray:
      ASSERT_TRUE(node.IsSequence()) << path;
      // ASSERT returns from this call on a size mismatch, so node[i] is never indexed past the end
      // of the read-back sequence.
      ASSERT_EQ(node.size(), v.Items().size()) << path;
      for (size_t i = 0; i < v.Items().size(); ++i) {
        ExpectSame(node[i], v.Items()[i], path + "[" + std::to_string(i) + "]");
      }
      return;
    case json::Node::Kind::kObject: {
      ASSERT_TRUE(node.IsMap()) << path;
      ASSERT_EQ(node.size(), v.Members().size()) << path;
      size_t i = 0;
      // Stepping yaml-cpp's map iterator in line with Members checks member order as well as
      // content, and each key is checked as a string node.
      for (auto it = node.begin(); it != node.end(); ++it, ++i) {
        const auto& [key, value] = v.Members()[i];
        ExpectSame(it->first, json::Node::String(key), path + ".key" + std::to_string(i));
        ExpectSame(it->second, value, path + "." + key);
      }
      return;
    }
  }
}

TEST(EncodeYAML, ReadsBackAsTheSameValue) {
  // Adjacent literals with no comma between them join, so the BOM bytes and "bom" form one entry.
  const char* tricky[] = {"true",
                          "False",
                          "TRUE",
                          "null",
                          "Null",
                          "~",
                          "",
                          " ",
                          "yes",
                          "No",
                          "on",
                          "Off",
                          "y",
                          "N",
                          "12",
                          "-12",
                          "+12",
                          "012",
                          "0x1F",
                          "0o17",
                          "0b101",
                          "1_000",
                          "1e3",
                          "1E3",
                          "-1.5e-10",
                          ".5",
                          "1.",
                          ".inf",
                          "-.inf",
                          ".nan",
                          "1:20",
                          "12:30:45",
                          "2024-01-02",
                          "2001-12-14t21:59:43.10-05:00",
                          "2001-12-14 21:59:43.10",
                          "<<",
                          "=",
                          "a: b",
                          "a:b",
                          "a #b",
                          "a#b",
                          "key:",
                          "? x",
                          ": x",
                          "-",
                          "- x",
                          "-x",
                          "--x",
                          "---",
                          "...",
                          "%YAML",
                          "#c",
                          "@",
                          "`",
                          "|",
                          ">",
                          "!tag",
                          "&anchor",
                          "*alias",
                          "[a]",
                          "{a: 1}",
                          "a, b",
                          "'q'",
                          "\"q\"",
                          "back\\slash",
                          "tab\tin",
                          "nl\nin",
                          "cr\rin",
                          "\x01",
                          "\x1b[31m",
                          "\x7f",
                          "\xc2\x85",
                          "\xc2\xa0nbsp",
                          "\xe2\x80\xa8",
                          "\xef\xbb\xbf"
                          "bom",
                          "caf\xc3\xa9",
                          "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                          "emoji \xf0\x9f\x98\x80",
                          "bad\xff\xfe",
                          "  spaced  ",
                          "x: y: z",
                          "1.2.3",
                          "v1",
                          "https://example.com/a?b=c#d",
                          "multi\n\nline\n",
                          "trailing:",
                          "a\\nb",
                          "\\",
                          "\"",
                          "'"};
  // Each tricky text is used twice: as a list element, and as a mapping key whose value is the
  // same text.
  std::vector<json::Node> strings;
  std::vector<json::Node::Member> keyed;
  for (const char* s : tricky) {
    strings.push_back(json::Node::String(s));
    keyed.emplace_back(s, json::Node::String(s));
  }
  // Keys are unique in a mapping: "" and " " are distinct, but a key with an
  // invalid byte reads back with U+FFFD, so that one is left out of the keys.
  std::erase_if(keyed, [](const json::Node::Member& m) { return !base::utf8::Valid(m.first); });
  // The document holds all node kinds. It has numbers whose text must survive (-0, 1E+3, the long
  // integer), deep nesting with empty collections, a 5000-character value containing ": ", and a
  // 1200-character key that needs the explicit form.
  json::Node doc = json::Node::Object({
      {"strings", json::Node::Array(strings)},
      {"keys", json::Node::Object(keyed)},
      {"numbers", Parsed("[0, -0, 1.5, 1e3, 1E+3, -1.5e-10, 12345678901234567890123, 0.1]")},
      {"literals", Parsed("[true, false, null]")},
      {"nested", Parsed(R"([[[]], [{}], [[1, [2, {"a": [3]}]]], {"x": {"y": {"z": []}}}])")},
      {"long", json::Node::String(std::string(5000, 'x') + ": y")},
      {std::string(1200, 'k'), json::Node::String("long key")},
  });
  std::string text = EncodeYAML(doc);
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The whole output is printed after the error so the failing line can be found; FAIL returns
    // from the test, so ExpectSame never sees a half-read node.
    FAIL() << e.what() << "\n" << text;
  }
  // "$" names the root in failure paths, extended with indexes, keys and key positions on the way
  // down.
  ExpectSame(node, doc, "$");
  // A list of them as the whole document, too.
  json::Node list = json::Node::Array(strings);
  // The strings are also checked as a top-level sequence, and one by one as whole documents, where
  // each scalar starts a line with no dash or key before it.
  ExpectSame(YAML::Load(EncodeYAML(list)), list, "$");
  for (const json::Node& s : strings) ExpectSame(YAML::Load(EncodeYAML(s)), s, "scalar " + s.Text());
}

}  // namespace
}  // namespace tav::render
