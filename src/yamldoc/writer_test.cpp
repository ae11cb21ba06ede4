/*
 * Checks the YAML writer against three readers: the program's own Parse, yaml-cpp in process, and
 * PyYAML in a child python3. A list of tricky texts is written through Entry, as a value and as a
 * key, and must read back unchanged. Text's bytes are compared with the quoting rule from
 * base::yaml, and block layout, explicit keys and tag forms are compared with exact strings.
 * WriteNode must reach a fixed point: what it writes, parsed and written again, gives the same
 * bytes. Every case drives a Writer in the order it needs: Begin, its nodes, then End.
 */
#include "yamldoc/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "base/yamlscalar.h"
#include "json/write.h"
#include "testutil/peer.h"
#include "testutil/process.h"
#include "yamldoc/doc.h"

namespace tav::yamldoc {
namespace {

// Texts a writer easily gets wrong.
const std::vector<std::string>& TrickyTexts() {
  // Built once, on the first call, and shared by three tests. The NUL text is built with an
  // explicit length of 8 because a literal would stop at the NUL. The BOM literal is split because
  // "bom" starts with a hex digit, which the preceding \x escape would otherwise take into itself.
  static const std::vector<std::string> texts = {
      "",
      "null",
      "Null",
      "~",
      "yes",
      "No",
      "on",
      "y",
      "true",
      "12",
      "0x1F",
      "1e3",
      ".inf",
      "2024-01-02",
      "<<",
      "=",
      " leading space",
      "trailing space ",
      "a: b",
      "key:",
      "http://x:80/a",
      "# not a comment",
      "a #b",
      "a#b",
      "- item",
      "? q",
      "[x]",
      "{x}",
      "&anchor",
      "*alias",
      "!tag",
      "|",
      ">",
      "'single'",
      "\"double\"",
      "%directive",
      "@at",
      "`tick",
      "---",
      "...",
      "line one\nline two",
      "ends with a line feed\n",
      "tab\there",
      "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
      std::string("nul\0byte", 8),
      "bell\a esc\x1b del\x7f",
      "\xc2\x85next line \xe2\x80\xa8 line sep",
      "\xef\xbb\xbf"
      "bom",
      "back\\slash",
  };
  return texts;
}

// A one-entry mapping with the text as its value or as its key.
std::string Entry(const std::string& text, bool as_key) {
  std::string out;
  Writer w(out);
  w.BeginMapping();
  // As a key the value is Raw "1", and as a value the key is the plain "k", so in both cases the
  // tricky text is the only node whose quoting is under test.
  if (as_key) {
    w.Text(text);
    w.Raw("1");
  } else {
    w.Text("k");
    w.Text(text);
  }
  w.End();
  return out;
}

// Each comes back as the same text, from our reader and from an independent one.
TEST(Writer, TrickyTextsReadBackAsThemselves) {
  for (const std::string& text : TrickyTexts()) {
    for (bool as_key : {false, true}) {
      std::string out = Entry(text, as_key);
      // Parse must accept every output; a failure prints the whole document next to the reader's
      // message.
      auto doc = Parse(out);
      ASSERT_TRUE(doc.ok()) << out << ": " << doc.error().Message();
      const Node& root = (*doc)->Root();
      ASSERT_EQ(root.size(), 1u) << out;
      // The mapping was checked to hold exactly one entry, so index 0 is the tricky text in either
      // placement.
      const Node& got = as_key ? root.Key(0) : root.Value(0);
      EXPECT_TRUE(got.IsScalar()) << out;
      EXPECT_EQ(got.value, text) << out;
      // Written plain only where it reads as a text.
      if (got.tag == "?") {
        EXPECT_EQ(base::yaml::PlainTag(got.value), "!!str") << out;
      }

      // yaml-cpp is an independent reader. as<std::string> returns the scalar's text whatever it
      // resolves to, so this check is about the characters alone.
      YAML::Node other = YAML::Load(out);
      ASSERT_TRUE(other.IsMap()) << out;
      if (as_key) {
        EXPECT_EQ(other.begin()->first.as<std::string>(), text) << out;
      } else {
        EXPECT_EQ(other["k"].as<std::string>(), text) << out;
      }
    }
  }
}

// Text takes a quick way for plain words; the bytes are still the quoting
// rule's.
TEST(Writer, TextFollowsTheQuotingRule) {
  // Extends the tricky texts with near misses around the plain fast path: other cases of booleans
  // and null, words that only contain them, and colons and hashes with and without a space next to
  // them.
  std::vector<std::string> texts = TrickyTexts();
  for (const char* s : {"name",   "description", "False",       "FALSE",
                        "Off",    "NULL",        "nulls",       "Yes1",
                        "yes-no", "n",           "N",           "https://example.com:8080/a_b.c",
                        "a:b",    "a: b",        "a :b",        "a b",
                        "a  b",   "a #b",        "a# b",        "a b ",
                        "a b:",   "f(x), g@h+i", "x=y",         "a<<",
                        "a.inf",  "e1",          "x2024-01-02", "é"}) {
    texts.push_back(s);
  }
  for (const std::string& text : texts) {
    std::string got, want;
    // Each side writes a lone root scalar into its own string, so both end the same way and only
    // the quoting can differ.
    Writer(got).Text(text);
    // The rule itself: quoted when plain syntax cannot hold the text or when it resolves to
    // something other than a string, written as it is otherwise.
    if (!base::yaml::PlainSyntaxOK(text) || base::yaml::ResolvesToNonString(text)) {
      Writer(want).Quoted(text);
    } else {
      Writer(want).Raw(text);
    }
    EXPECT_EQ(got, want) << text;
  }
}

// PyYAML reads YAML 1.1 (yes, on, 0o17 ...) with a loader of its own.
TEST(Writer, TrickyTextsReadBackInPyYAML) {
  // The cases go to python as one JSON array on stdin. JSON escapes NUL and control bytes, so
  // every YAML document reaches PyYAML byte for byte.
  std::string cases;
  json::Writer j(cases);
  j.BeginArray();
  for (const std::string& text : TrickyTexts()) {
    for (bool as_key : {false, true}) {
      j.BeginObject();
      j.Key("yaml");
      j.String(Entry(text, as_key));
      j.Key("text");
      j.String(text);
      j.Key("as_key");
      j.Bool(as_key);
      j.EndObject();
    }
  }
  j.EndArray();
  // Prints one line for each document that fails to load or loads differently, so silent output
  // means that every case passed.
  static constexpr const char* kScript = R"(
import json, sys
import yaml
for c in json.load(sys.stdin):
    want = {c["text"]: 1} if c["as_key"] else {"k": c["text"]}
    try:
        got = yaml.safe_load(c["yaml"])
    except yaml.YAMLError as e:
        print("cannot read %r: %s" % (c["yaml"], e))
        continue
    if got != want:
        print("%r reads as %r" % (c["yaml"], got))
)";
  // Debian's python3 with python3-yaml, as scripts/install-deps.sh installs them.
  const std::string python = "/usr/bin/python3";
  // The check needs a python3 that can import yaml; without it the test stops through
  // TAV_PEER_MISSING instead of reporting a YAML fault.
  if (access(python.c_str(), X_OK) != 0) TAV_PEER_MISSING() << python << " is missing";
  auto probe = testutil::Run({.argv = {python, "-c", "import yaml"}, .inherit_env = true});
  if (probe.exit_code != 0) TAV_PEER_MISSING() << "python3 with its yaml module is missing: " << probe.err;
  auto r = testutil::Run({.argv = {python, "-c", kScript}, .inherit_env = true, .stdin_data = cases});
  // A nonzero exit means the script itself failed; stderr then holds python's traceback.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Writer, BlockLayout) {
  // Captureless lambdas convert to the plain function pointer in write, which keeps the case table
  // an array of aggregates.
  struct Case {
    std::string name;
    void (*write)(Writer&);
    std::string want;
  };
  const Case cases[] = {
      {"scalar", [](Writer& w) { w.Text("x"); }, "x\n"},
      {"empty mapping",
       [](Writer& w) {
         w.BeginMapping();
         w.End();
       },
       "{}\n"},
      {"empty sequence",
       [](Writer& w) {
         w.BeginSequence();
         w.End();
       },
       "[]\n"},
      {"records in a list",
       [](Writer& w) {
         // Expected "- a: 1\n  b:\n    - x\n    - []\n- {}\n": the mapping's first key continues
         // on the dash line, b's list starts on the next line at indent 4, and the empty
         // collections stand on their dashes as "[]" and "{}".
         w.BeginSequence();
         w.BeginMapping();
         w.Text("a");
         w.Raw("1");
         w.Text("b");
         w.BeginSequence();
         w.Text("x");
         w.BeginSequence();
         w.End();
         w.End();
         w.End();
         w.BeginMapping();
         w.End();
         w.End();
       },
       "- a: 1\n  b:\n    - x\n    - []\n- {}\n"},
      {"nested lists",
       [](Writer& w) {
         // The inner list's first item continues on the outer dash ("- - null"), and its second
         // item lines up under it at indent 2.
         w.BeginSequence();
         w.BeginSequence();
         w.Null();
         w.Raw("2");
         w.End();
         w.End();
       },
       "- - null\n  - 2\n"},
      {"tags",
       [](Writer& w) {
         // The str tag becomes "!!str 12", so 12 reads back as a string. A collection's tag stays
         // on the line of its key or dash ("b: !local", "- !<...>"), and its items start on the
         // next line.
         w.BeginMapping();
         w.Text("a");
         w.Tag("tag:yaml.org,2002:str");
         w.Raw("12");
         w.Text("b");
         w.Tag("!local");
         w.BeginMapping();
         w.Text("k");
         w.Text("v");
         w.End();
         w.Text("c");
         w.BeginSequence();
         w.Tag("tag:example.com,2000:x");
         w.BeginSequence();
         w.Raw("1");
         w.End();
         w.End();
         w.End();
       },
       "a: !!str 12\nb: !local\n  k: v\nc:\n  - !<tag:example.com,2000:x>\n    - 1\n"},
      {"collection as key",
       [](Writer& w) {
         // A sequence key with items is written explicitly ("? - x" and "  - z"), and its mapping
         // value follows ":" on lines of its own. The empty sequence key stays implicit as "[]:
         // empty".
         w.BeginMapping();
         w.BeginSequence();
         w.Text("x");
         w.Text("z");
         w.End();
         w.BeginMapping();
         w.Text("k");
         w.Text("v");
         w.End();
         w.BeginSequence();
         w.End();
         w.Text("empty");
         w.End();
       },
       "? - x\n  - z\n:\n  k: v\n[]: empty\n"},
  };
  // Besides the exact bytes, every layout must load in both readers.
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    c.write(w);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_TRUE(Parse(out).ok()) << c.name;
    EXPECT_NO_THROW(YAML::Load(out)) << c.name;
  }
}

TEST(Writer, LongKeysAreExplicit) {
  // 1001 characters is past what the writer lets stand as an implicit key, so the key goes on a "?
  // " line and its value on ": v", both at the nested indent.
  std::string key(1001, 'k');
  std::string out;
  Writer w(out);
  w.BeginMapping();
  w.Text("m");
  w.BeginMapping();
  w.Text(key);
  w.Text("v");
  w.End();
  w.End();
  EXPECT_EQ(out, "m:\n  ? " + key + "\n  : v\n");
  auto doc = Parse(out);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)->Root().Member("m")->Member(key)->value, "v");
}

// Tags that cannot stand as a shorthand are written verbatim, escaped
// where a URI may not hold a character, and read back as given.
TEST(Writer, TagsReadBackAsGiven) {
  struct Case {
    std::string tag, want;
  };
  // The comma, the empty suffix and the second "!" rule out a shorthand, so those tags are written
  // verbatim. Characters a URI cannot hold are %-escaped, "%" itself included as %25, so reading
  // back decodes exactly the given tag.
  const Case cases[] = {
      {"tag:yaml.org,2002:str", "!!str"},
      {"!local", "!local"},
      {"tag:example.com,2000:x", "!<tag:example.com,2000:x>"},
      {"tag:yaml.org,2002:a,b", "!<tag:yaml.org,2002:a,b>"},
      {"tag:yaml.org,2002:", "!<tag:yaml.org,2002:>"},
      {"!a!b", "!<!a!b>"},
      {"!x{y}", "!<!x%7By%7D>"},
      {"!100%", "!<!100%25>"},
      {"tag:x y>z\xc3\xa9", "!<tag:x%20y%3Ez%C3%A9>"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    // Each tag sits on one sequence item, so the expected line is always "- ", the tag, then " 1".
    w.BeginSequence();
    w.Tag(c.tag);
    w.Raw("1");
    w.End();
    EXPECT_EQ(out, "- " + c.want + " 1\n") << c.tag;
    auto doc = Parse(out);
    ASSERT_TRUE(doc.ok()) << out << ": " << doc.error().Message();
    EXPECT_EQ((*doc)->Root().items.at(0)->tag, c.tag) << out;
  }
}

// Kinds, tags and texts in document order; an untagged scalar's quoting
// left out.
std::string Canon(const Node& root) {
  std::string out;
  Walk(
      root,
      [&](const Node& n, std::size_t depth) {
        // Mapping "!" to "?" makes an untagged quoted scalar and an untagged plain one compare
        // equal. Null leaves its value empty, so "~" and "null" compare equal too.
        std::string tag = n.tag == "!" ? "?" : n.tag;
        out += std::to_string(depth) + " " + std::to_string(static_cast<int>(n.kind)) + " " + tag + " " +
               (n.IsNull() ? "" : n.value) + "\n";
        return true;
      },
      [](const Node&) {});
  return out;
}

// What Parse reads, WriteNode writes back so that it reads the same: tags,
// quoting, nesting, keys that are collections.
TEST(WriteNode, RoundTrip) {
  // The inputs use flow collections, quoted strings, an explicit collection key and an empty
  // quoted string, all of which WriteNode must turn into block style that reads the same.
  const std::string docs[] = {
      "a: 1\nb: 'two'\nc: [x, {d: ~}]\n", "!!map {a: !!str 12, b: !x [1, 2]}\n", "? [x, y]\n: {k: \"v: w\"}\n",
      "- - - deep\n- []\n- {}\n- ''\n",   "text: \"line\\nbreak\"\nplain: -1\n",
  };
  for (const std::string& text : docs) {
    auto first = Parse(text);
    ASSERT_TRUE(first.ok()) << text;
    std::string out;
    Writer w(out);
    WriteNode(w, (*first)->Root());
    auto second = Parse(out);
    ASSERT_TRUE(second.ok()) << out << ": " << second.error().Message();
    std::string again;
    Writer w2(again);
    WriteNode(w2, (*second)->Root());
    // The first write and the write of its reparse must be byte for byte equal, a fixed point.
    EXPECT_EQ(again, out) << text;
    EXPECT_EQ(Canon((*second)->Root()), Canon((*first)->Root())) << out;
    EXPECT_NO_THROW(YAML::Load(out)) << out;
  }
}

}  // namespace
}  // namespace tav::yamldoc
