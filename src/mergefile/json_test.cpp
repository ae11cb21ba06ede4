/*
 * Tests the JSON driver through its public Parse and Apply calls and through its json_internal
 * pieces. Table cases pair an input text and a list of mutations with either the expected output
 * text or, when the trailing flag is true, the expected error message. Later tests check four more
 * things: members are found by their decoded names; the string codec; the node tree kept after
 * edits equals the tree a fresh ParseBody of the edited text gives; and the nesting limit applies
 * to containers an edit adds. The last test checks that ReadAgain leaves the tree as it was when a
 * change is not one string replacing one scalar.
 */
#include <tuple>

#include <gtest/gtest.h>

#include "mergefile/driver.h"
#include "mergefile/driver_testing.h"
#include "mergefile/json_internal.h"

namespace tav::mergefile {
namespace {

using testing::Case;
using testing::Ensure;
using testing::P;

// Builds n opening brackets followed by n closing ones, so the value nests exactly n arrays deep;
// Nest(2) is "[[]]".
std::string Nest(int n) { return std::string(n, '[') + std::string(n, ']'); }

// Each Case holds a name, an input, the mutations applied in order, and the expected text, with an
// optional true that makes the text an expected error message.
TEST(JSONDriverTest, Table) {
  auto d = NewJSONDriver();
  // Indented with four spaces rather than tabs, so the cases using it show that a new member
  // copies the indentation of its siblings instead of a default unit.
  const std::string docker =
      "{\n"
      "    \"auths\": {\n"
      "        \"a.example\": {}\n"
      "    },\n"
      "    \"credHelpers\": {}\n"
      "}\n";
  std::vector<Case> cases = {
      {"empty file", "", {Set(P({"credsStore"}), "tavrin")}, "{\n\t\"credsStore\": \"tavrin\"\n}\n"},
      {"blank file crlf", " \r\n ", {Set(P({"a", "b"}), "v")}, "{\r\n\t\"a\": {\r\n\t\t\"b\": \"v\"\r\n\t}\r\n}\r\n"},
      {"remove on empty", "  ", {Remove(P({"a"}))}, "  "},
      {"bom kept", "\xEF\xBB\xBF{}", {Set(P({"a"}), "b")}, "\xEF\xBB\xBF{\"a\":\"b\"}"},
      {"pretty add uses unit",
       docker,
       {Set(P({"credHelpers", "reg.example"}), "tavrin")},
       "{\n    \"auths\": {\n        \"a.example\": {}\n    },\n    \"credHelpers\": {\n        \"reg.example\": "
       "\"tavrin\"\n    }\n}\n"},
      {"pretty add member at end",
       docker,
       {Set(P({"credsStore"}), "x")},
       "{\n    \"auths\": {\n        \"a.example\": {}\n    },\n    \"credHelpers\": {},\n    \"credsStore\": "
       "\"x\"\n}\n"},
      {"one-line object", "{\"a\": 1, \"b\": 2}", {Set(P({"c"}), "3")}, "{\"a\": 1, \"b\": 2, \"c\": \"3\"}"},
      {"top-level {} with final newline is pretty", "{}\n", {Set(P({"a"}), "b")}, "{\n\t\"a\": \"b\"\n}\n"},
      {"compact nested", "{\"x\":{}}", {Set(P({"x", "y", "z"}), "v")}, "{\"x\":{\"y\":{\"z\":\"v\"}}}"},
      {"null replaced", "{\"a\": null}", {Set(P({"a"}), "s")}, "{\"a\": \"s\"}"},
      {"equal string unchanged", "{\"a\": \"\\u0073\"}", {Set(P({"a"}), "s")}, "{\"a\": \"\\u0073\"}"},
      {"number refused",
       "{\"a\": 12}",
       {Set(P({"a"}), "s")},
       "set a: the value at the path is not a string (a number or a boolean), so tav will not replace it; edit the "
       "file by hand",
       true},
      {"object refused",
       "{\"a\": {}}",
       {Set(P({"a"}), "s")},
       "set a: the value at the path is an object or an array, so tav will not replace it; edit the file by hand",
       true},
      {"remove only member", "{\"a\": {\n  \"b\": 1\n}}", {Remove(P({"a", "b"}))}, "{\"a\": {}}"},
      {"remove first", "{\"a\": 1,\n \"b\": 2}", {Remove(P({"a"}))}, "{\"b\": 2}"},
      {"remove later", "{\"a\": 1,\n \"b\": 2\n}", {Remove(P({"b"}))}, "{\"a\": 1\n}"},
      {"remove missing", "{\"a\": 1}", {Remove(P({"x", "y"}))}, "{\"a\": 1}"},
      {"duplicate elsewhere ok",
       "{\"a\": 1, \"a\": 2, \"b\": \"x\"}",
       {Set(P({"b"}), "y")},
       "{\"a\": 1, \"a\": 2, \"b\": \"y\"}"},
      {"duplicate on path",
       "{\"a\": 1, \"a\": 2}",
       {Set(P({"a"}), "y")},
       "set a: a is set more than once; tav will not guess which one to edit",
       true},
      {"append present", "{\"l\": [\"x\", \"y\"]}", {Append(P({"l"}), "y")}, "{\"l\": [\"x\", \"y\"]}"},
      {"append copies the separator", "{\"l\": [\"x\"]}", {Append(P({"l"}), "y")}, "{\"l\": [\"x\",\"y\"]}"},
      {"append after spaced", "{\"l\": [\"x\", \"y\"]}", {Append(P({"l"}), "z")}, "{\"l\": [\"x\", \"y\", \"z\"]}"},
      {"append multi-line", "{\"l\": [\n  \"x\"\n]}", {Append(P({"l"}), "z")}, "{\"l\": [\n  \"x\",\n  \"z\"\n]}"},
      {"append new", "{}", {Append(P({"l"}), "y")}, "{\"l\":[\"y\"]}"},
      {"a new element would hold its match key twice",
       "{}",
       {Set({NodeWhere("s", "id", "a"), Node("id")}, "b")},
       "set s[id=a]/id: s[id=a]/id names the key of the match before it, which tav will not write twice; edit the "
       "file by hand",
       true},
      {"a new file would hold a match key twice",
       "",
       {Append({Node("x"), NodeWhere("s", "k", "a"), Node("k"), Node("l")}, "v")},
       "append x/s[k=a]/k/l: x/s[k=a]/k names the key of the match before it, which tav will not write twice; edit "
       "the file by hand",
       true},
      {"the match key removed from an element",
       "{\"s\": [{\"id\": \"a\", \"v\": 1}]}",
       {Remove({NodeWhere("s", "id", "a"), Node("id")})},
       "{\"s\": [{\"v\": 1}]}"},
      {"append to non-array",
       "{\"l\": {}}",
       {Append(P({"l"}), "y")},
       "append l: the value at the path is not an array; edit the file by hand",
       true},
      {"match inserts element",
       "{\"s\": [{\"id\": \"a\"}]}",
       {Set({NodeWhere("s", "id", "b"), Node("u")}, "v")},
       "{\"s\": [{\"id\": \"a\"},{\"id\": \"b\",\"u\": \"v\"}]}"},
      {"match edits element",
       "{\"s\": [{\"id\": \"a\", \"u\": \"x\"}]}",
       {Set({NodeWhere("s", "id", "a"), Node("u")}, "v")},
       "{\"s\": [{\"id\": \"a\", \"u\": \"v\"}]}"},
      {"ensure matched element", "{\"s\": []}", {Ensure({NodeWhere("s", "id", "a")})}, "{\"s\": [{\"id\": \"a\"}]}"},
      {"match twice",
       "{\"s\": [{\"id\": \"a\"}, {\"id\": \"a\"}]}",
       {Set({NodeWhere("s", "id", "a"), Node("u")}, "v")},
       "set s[id=a]/u: s[id=a] matches more than one element; tav will not guess which one to edit",
       true},
      {"match on non-array",
       "{\"s\": {}}",
       {Set({NodeWhere("s", "id", "a"), Node("u")}, "v")},
       "set s[id=a]/u: s[id=a] is not a JSON array; edit the file by hand",
       true},
      {"last step match",
       "{}",
       {Set({NodeWhere("s", "id", "a")}, "v")},
       "set s[id=a]: the last step of set cannot have a match",
       true},
      {"below a scalar",
       "{\"a\": 1}",
       {Set(P({"a", "b"}), "v")},
       "set a/b: a is not a JSON object, so tav cannot go below it; edit the file by hand",
       true},
      {"top-level array",
       "[]",
       {Set(P({"a"}), "v")},
       "set a: the top-level JSON value is not an object; edit the file by hand",
       true},
      {"encoding", "{}", {Set(P({"k<&>"}), "\"\\\n\x01\xE2\x80\xA8")}, "{\"k<&>\":\"\\\"\\\\\\n\\u0001\\u2028\"}"},
      {"each sees the last", "{}", {Set(P({"a"}), "1"), Set(P({"b"}), "2"), Remove(P({"a"}))}, "{\"b\":\"2\"}"},
      {"bad value utf8", "{}", {Set(P({"a"}), "\xff")}, "set a: the value is not valid UTF-8", true},
      {"bad path utf8", "{}", {Set(P({"\xff"}), "v")}, "set \xff: the path is not valid UTF-8", true},
      // Parse refusals.
      {"leading zero",
       "{\"a\": 01}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: expected ',' or '}' in an object at line 1; fix it and run again",
       true},
      {"trailing comma",
       "{\"a\": 1,\n}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: expected an object key at line 2; fix it and run again",
       true},
      {"literal with letters",
       "[truex]",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: expected ',' or ']' in an array at line 1; fix it and run again",
       true},
      {"bad word",
       "[nul]",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: unexpected word at line 1; fix it and run again",
       true},
      {"after top",
       "{} {}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: content after the top-level value at line 1; fix it and run again",
       true},
      {"bom lines",
       "\xEF\xBB\xBF\n\n{",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: expected an object key at line 3; fix it and run again",
       true},
      {"control char",
       "{\"a\n\": 1}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: control character in a string at line 1; fix it and run again",
       true},
      {"bad escape",
       "[\"\\x\"]",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: invalid escape in a string at line 1; fix it and run again",
       true},
      {"bad u escape",
       "[\"\\u12g4\"]",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: invalid \\u escape at line 1; fix it and run again",
       true},
      {"unterminated",
       "[\"ab\\",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: unterminated string at line 1; fix it and run again",
       true},
      {"invalid number",
       "[-]",
       {Ensure(P({"a"}))},
       "the file is not valid JSON: invalid number at line 1; fix it and run again",
       true},
      {"not utf8", "{\"a\": \"\xff\"}", {Ensure(P({"a"}))}, "the file is not valid UTF-8; fix it and run again", true},
      {"lone surrogate",
       "{\"a\": \"\\ud800\"}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON; fix it and run again",
       true},
      {"low surrogate first",
       "{\"a\": \"\\udc00\\ud800\"}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON; fix it and run again",
       true},
      {"high surrogate before a letter",
       "{\"a\": \"\\ud83d\\u0041\"}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON; fix it and run again",
       true},
      {"surrogate pair", "{\"\\ud83d\\ude00\": 1}", {Ensure(P({"a"}))}, "{\"\\ud83d\\ude00\": 1,\"a\": {}}"},
      {"number too large",
       "{\"a\": {}, \"b\": [1, -1.8e308]}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON; fix it and run again",
       true},
      {"fraction too large",
       "{\"b\": 0.1e310}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON; fix it and run again",
       true},
      {"integer too large",
       "{\"b\": 1" + std::string(400, '0') + "}",
       {Ensure(P({"a"}))},
       "the file is not valid JSON; fix it and run again",
       true},
      {"numbers in range, tiny ones read as zero",
       "{\"b\": [1.7976931348623157e308, 1e-400, 100e-330, 0.0000000000000000000000000000001e-300, 0e99999]}",
       {Ensure(P({"a"}))},
       "{\"b\": [1.7976931348623157e308, 1e-400, 100e-330, 0.0000000000000000000000000000001e-300, "
       "0e99999],\"a\": {}}"},
      {"nesting 513",
       Nest(513),
       {Ensure(P({"a"}))},
       "the file is not valid JSON: nesting too deep at line 1; fix it and run again",
       true},
      {"nesting 512",
       Nest(512),
       {Ensure(P({"a"}))},
       "ensure a: the top-level JSON value is not an object; edit the file by hand",
       true},
  };
  // Runs every case against the driver d, comparing the result text or error message with the
  // case's expectation.
  testing::RunCases(*d, cases);
}

// A member is found by its decoded name, whether its token holds escapes
// before, at or after the place where it first differs from the name.
TEST(JSONDriverTest, MembersAreFoundByTheirDecodedNames) {
  auto d = NewJSONDriver();
  std::vector<Case> cases = {
      {"plain", R"({"ab": "x"})", {Set(P({"ab"}), "y")}, R"({"ab": "y"})"},
      {"escaped letter", R"({"a\u0062": "x"})", {Set(P({"ab"}), "y")}, R"({"a\u0062": "y"})"},
      {"escaped first", R"({"\u0061b": "x"})", {Set(P({"ab"}), "y")}, R"({"\u0061b": "y"})"},
      {"escaped quote", R"({"a\"b": "x"})", {Set(P({"a\"b"}), "y")}, R"({"a\"b": "y"})"},
      {"escaped backslash last", R"({"a\\": "x"})", {Set(P({"a\\"}), "y")}, R"({"a\\": "y"})"},
      {"non-ASCII escaped", R"({"\u00e9": "x"})", {Set(P({"\xC3\xA9"}), "y")}, R"({"\u00e9": "y"})"},
      {"non-ASCII", "{\"\xC3\xA9\": \"x\"}", {Set(P({"\xC3\xA9"}), "y")}, "{\"\xC3\xA9\": \"y\"}"},
      {"name a prefix of the key", R"({"ab": "x"})", {Set(P({"a"}), "y")}, R"({"ab": "x","a": "y"})"},
      {"key a prefix of the name", R"({"a": "x"})", {Set(P({"ab"}), "y")}, R"({"a": "x","ab": "y"})"},
      {"key longer by an escape", R"({"a\\": "x"})", {Set(P({"a"}), "y")}, R"({"a\\": "x","a": "y"})"},
      {"name ends in a quote", R"({"a": "x"})", {Set(P({"a\""}), "y")}, R"({"a": "x","a\"": "y"})"},
      {"name runs past the key's closing quote",
       R"({"a":"x"})",
       {Set(P({"a\":\"x"}), "y")},
       R"({"a":"x","a\":\"x":"y"})"},
      {"differs after an escape", R"({"\u0061c": "x"})", {Set(P({"ab"}), "y")}, R"({"\u0061c": "x","ab": "y"})"},
      {"the same name written twice ways",
       R"({"ab": 1, "a\u0062": 2})",
       {Set(P({"ab"}), "y")},
       "set ab: ab is set more than once; tav will not guess which one to edit",
       true},
      {"match key escaped",
       R"({"s": [{"i\u0064": "a", "v": "x"}]})",
       {Set({NodeWhere("s", "id", "a"), Node("v")}, "y")},
       R"({"s": [{"i\u0064": "a", "v": "y"}]})"},
  };
  // Runs these cases the same way as the table above.
  testing::RunCases(*d, cases);
}

// Checks DecodeString and EncodeString directly on a quoted token and on a raw string.
TEST(JSONDriverTest, StringCodec) {
  using json_internal::DecodeString;
  using json_internal::EncodeString;
  EXPECT_EQ(DecodeString("\"a\\u00e9\\ud83d\\ude00\\n\""), "a\xC3\xA9\xF0\x9F\x98\x80\n");
  // \b, \f and \t get their short escapes while DEL (0x7f) stays raw, since it is not a control
  // character below 0x20; the result is wrapped in quotes.
  EXPECT_EQ(EncodeString("\b\f\t\x7f"), "\"\\b\\f\\t\x7f\"");
}

// The tree a document holds after an edit is the tree a fresh reading of its
// text gives, node for node, whether the edit read the text again in whole
// or only the string it put in place of a scalar.
TEST(JSONDriverTest, TreeAfterEditIsTheTextsTree) {
  auto d = NewJSONDriver();
  // Mixes tab indentation, a null, an array holding a number, an object and an array, an empty
  // object, and an empty array with a space inside, so the edits below touch every kind of node.
  const std::string config =
      "{\n\t\"auths\": {\n\t\t\"a.example\": {\"auth\": \"eA==\"},\n\t\t\"b.example\": {\"auth\": null}\n\t},\n"
      "\t\"list\": [1, {\"id\": \"x\", \"v\": \"old\"}, [true]],\n\t\"e\": {},\n\t\"arr\": [ ],\n\t\"tail\": "
      "\"t\"\n}\n";
  // A row has no expected text because the check is structural: the edited document's tree against
  // a fresh parse.
  struct Row {
    std::string name;
    std::string input;
    std::vector<Mutation> muts;
  };
  // The rows cover scalar string replacements (longer, shorter, escaped, non-ASCII, replacing
  // null) and structural edits (members and elements added or removed), alone and in sequences, so
  // both ways the tree is kept up to date are exercised.
  std::vector<Row> rows = {
      {"longer string", config, {Set(P({"auths", "a.example", "auth"}), "a much longer value than before")}},
      {"shorter string", config, {Set(P({"tail"}), "")}},
      {"null replaced", config, {Set(P({"auths", "b.example", "auth"}), "v")}},
      {"escapes and non-ASCII",
       config,
       {Set(P({"auths", "a.example", "auth"}), "quote \" back \\ tab \t nl \n \x01 \xC3\xA9 \xF0\x9F\x98\x80")}},
      {"element of an array by match", config, {Set({NodeWhere("list", "id", "x"), Node("v")}, "new")}},
      {"string with escapes replaced", "{\"a\": \"\\u0041\\n\", \"b\": [\"c\"]}", {Set(P({"a"}), "plain")}},
      {"several in a row",
       config,
       {Set(P({"tail"}), "t2"), Set(P({"auths", "a.example", "auth"}), "x"), Set(P({"tail"}), "a longer t3"),
        Set(P({"auths", "b.example", "auth"}), "y")}},
      {"a set, an insert, a set",
       config,
       {Set(P({"tail"}), "t2"), Set(P({"auths", "c.example", "auth"}), "new"), Set(P({"tail"}), "t3")}},
      {"a set and a remove", config, {Set(P({"tail"}), "t2"), Remove(P({"auths", "a.example"}))}},
      {"with a byte-order mark", "\xEF\xBB\xBF{\"a\": \"b\"}", {Set(P({"a"}), "longer")}},
      {"member added to an object", config, {Set(P({"auths", "c.example", "auth"}), "new")}},
      {"objects made in an empty object", config, {Set(P({"e", "x", "y", "z"}), "deep")}},
      {"element added to an empty array", config, {Append(P({"arr"}), "one")}},
      {"element added by a match", config, {Set({NodeWhere("list", "id", "y"), Node("v")}, "new")}},
      {"first member removed", config, {Remove(P({"auths", "a.example"}))}},
      {"last member removed", config, {Remove(P({"auths", "b.example"}))}},
      {"only member removed", config, {Remove(P({"auths", "b.example", "auth"}))}},
      {"element removed by a match", config, {Remove({NodeWhere("list", "id", "x")})}},
      {"member added to the top, read whole", config, {Set(P({"new"}), "v")}},
      {"changes in turn within several containers",
       config,
       {Set(P({"e", "k"}), "v"), Append(P({"arr"}), "one"), Append(P({"arr"}), "two"),
        Remove(P({"auths", "a.example"})), Set(P({"auths", "b.example", "auth"}), "x"), Set(P({"tail"}), "t2"),
        Set(P({"auths", "c.example", "auth"}), "y")}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto doc = d->Parse(r.input);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    // Apply returns a new document holding the edited text and its tree.
    auto applied = d->Apply(*doc, r.muts);
    ASSERT_TRUE(applied.ok()) << applied.error().Message();
    // The cast reaches the JSON-specific src text and tree; the ASSERT_NE stops the row if Apply
    // returned another document type.
    auto* jd = dynamic_cast<json_internal::JSONDoc*>(applied->get());
    ASSERT_NE(jd, nullptr);
    // Parsing the edited text from scratch gives the reference tree to compare against.
    auto fresh = json_internal::ParseBody(jd->src);
    ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
    // The root index must match too, since a tree could hold the same nodes under a different root
    // slot.
    EXPECT_EQ(jd->tree.root, fresh->root);
    ASSERT_EQ(jd->tree.nodes.size(), fresh->nodes.size());
    // Nodes are compared by index, so the kept tree must also list its nodes in the same order as
    // a fresh parse. std::tie lets one EXPECT_EQ compare all five offsets and links and print them
    // on failure.
    for (std::size_t i = 0; i < fresh->nodes.size(); ++i) {
      const json_internal::JNode &got = jd->tree.nodes[i], &want = fresh->nodes[i];
      EXPECT_EQ(std::tie(got.start, got.end, got.key_start, got.first, got.next),
                std::tie(want.start, want.end, want.key_start, want.first, want.next))
          << "node " << i;
    }
  }
}

// A container read again on its own is read at the depth it sits at: the
// nesting limit holds for what an edit adds deep in a file.
TEST(JSONDriverTest, NestingLimitHoldsForWhatAnEditAddsDeepDown) {
  auto d = NewJSONDriver();
  // Builds an object nested levels deep through the key "a": nested(3) is {"a":{"a":{}}}, made
  // from two openings, the innermost {} and two closings.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 1; i < levels; ++i) s += "{\"a\":";
    s += "{}";
    s += std::string(static_cast<std::size_t>(levels - 1), '}');
    return s;
  };
  auto path = [](int levels) {
    // levels-1 steps of "a" reach the innermost object; the x and y steps then make new objects
    // below it.
    Path p(static_cast<std::size_t>(levels - 1), Node("a"));
    p.push_back(Node("x"));
    p.push_back(Node("y"));
    return p;
  };
  // x is an object one level below the innermost one.
  auto fits = testing::Run(*d, nested(511), {Set(path(511), "v")});
  // With 511 levels in the file, the new x sits at depth 512, which is still within the limit.
  EXPECT_TRUE(fits.ok) << fits.text;
  // 512 levels parse because they reach the limit without passing it.
  auto doc = d->Parse(nested(512));
  ASSERT_TRUE(doc.ok());
  // Here the new x would sit at depth 513. The refusal shows that the added text is checked at the
  // depth it is placed at, not counted from zero.
  auto deep = d->Apply(*doc, {Set(path(512), "v")});
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Message().find("nesting too deep"), std::string::npos) << deep.error().Message();
}

// A change the tree cannot follow in part leaves the tree as it was, for a
// whole reading.
TEST(JSONDriverTest, ReadAgainRefusesWhatIsNotOneString) {
  // The bytes at offsets 6 to 8 are the token "b" with its quotes, so the range [6, 9) is exactly
  // that scalar and [7, 8) is only its inner letter.
  const std::string before = "{\"a\": \"b\", \"c\": 1}";
  struct Row {
    std::string name;
    // The half-open byte range of before that the change replaces.
    std::size_t start, end;
    std::string text;
    bool scalar;  // the change names the node of "b"
    bool read;    // the tree follows the change
  };
  // Only a row that puts one well-formed string exactly over the named scalar's range is followed.
  // Two tokens, a non-string, an unterminated or invalid string, an unnamed scalar, or a range
  // that is not the scalar's all make ReadAgain refuse.
  std::vector<Row> rows = {
      {"a string", 6, 9, "\"xyz\"", true, true},
      {"an empty string", 6, 9, "\"\"", true, true},
      {"two strings", 6, 9, "\"x\", \"y\"", true, false},
      {"unterminated", 6, 9, "\"x", true, false},
      {"an object", 6, 9, "{}", true, false},
      {"a number", 6, 9, "12", true, false},
      {"a lone surrogate", 6, 9, "\"\\ud800\"", true, false},
      {"a control character", 6, 9, "\"\x01\"", true, false},
      {"not UTF-8", 6, 9, "\"\xC3\"", true, false},
      {"no scalar named", 6, 9, "\"xyz\"", false, false},
      {"not the scalar's range", 7, 8, "xyz", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row parses afresh, since ReadAgain may alter the tree it is given.
    auto tree = json_internal::ParseBody(before);
    ASSERT_TRUE(tree.ok());
    json_internal::JChange change{r.start, r.end, r.text};
    // Per the Row comment, the root's first node is the one for "b".
    if (r.scalar) change.scalar = tree->nodes[tree->root].first;
    std::string src = before;
    // src is given the change's text before ReadAgain is asked to follow it.
    json_internal::Change(src, change);
    // A copy of the nodes taken before ReadAgain, kept for the comparison after a refusal.
    const std::vector<json_internal::JNode> nodes = tree->nodes;
    bool read = json_internal::ReadAgain(*tree, src, change);
    EXPECT_EQ(read, r.read);
    // A refusal must leave no partial update: every node's start, end and key_start stay as they
    // were, so the caller can fall back to a whole reading.
    if (!read) {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(std::tie(tree->nodes[i].start, tree->nodes[i].end, tree->nodes[i].key_start),
                  std::tie(nodes[i].start, nodes[i].end, nodes[i].key_start));
      }
    }
  }
}

}  // namespace
}  // namespace tav::mergefile
