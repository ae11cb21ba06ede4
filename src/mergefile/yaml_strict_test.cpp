// The strict reader against libyaml: what it accepts, libyaml accepts and
// reads as the same tree; what it refuses goes to libyaml, whose verdict
// stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "mergefile/driver.h"
#include "mergefile/driver_testing.h"
#include "mergefile/fuzz/fuzz_check.h"
#include "mergefile/fuzz/yaml_strict_check.h"
#include "mergefile/yaml_internal.h"
#include "testutil/corpus.h"

namespace tav::mergefile {
namespace {

namespace fs = std::filesystem;
using fuzz::YAMLStrictAgreement;
using yaml_internal::ReadLibyaml;
using yaml_internal::ReadStrict;

// The hand-made files and the fuzzing corpora of the driver and of the
// strict reader.
std::vector<std::string> CorpusTexts() {
  std::vector<std::string> out;
  fs::path src(TAV_MERGEFILE_SOURCE_DIR);
  for (const auto& [root, target] :
       {std::pair{src / "testdata" / "corpus", "yaml"}, std::pair{src / "fuzz" / "corpus", "yaml"},
        std::pair{src / "fuzz" / "corpus", "yamlstrict"}}) {
    for (auto& f : testutil::CorpusFiles(root.string(), target)) out.push_back(std::move(f.Data));
  }
  return out;
}

TEST(YAMLStrictReaderTest, CorpusReadsAsLibyamlReadsIt) {
  std::size_t accepted = 0;
  for (const std::string& text : CorpusTexts()) {
    EXPECT_EQ(YAMLStrictAgreement(text), "") << text;
    accepted += ReadStrict(text).has_value();
  }
  // Plain files are what the reader is for: a good part of the corpus is
  // read by it rather than left to libyaml.
  EXPECT_GT(accepted, 100u);
}

// The forms real client files use: the strict reader reads each, and reads
// it as libyaml does.
TEST(YAMLStrictReaderTest, ReadsThePlainForms) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  std::string deep_flow = "a: " + std::string(100, '[') + std::string(100, ']') + "\n";
  // Values kept beside the text, short and long.
  std::string long_values;
  for (std::size_t len : {126, 127, 128, 16384, 70000}) {
    long_values += "k" + std::to_string(len) + ": \"" + std::string(len, 'x') + "\\t\"\n";
    long_values += "l" + std::to_string(len) + ": |\n  " + std::string(len, 'y') + "\n";
  }
  const std::string texts[] = {
      "",
      "# only a comment \xC3\xA9\n\n",
      "---\n:rubygems_api_key: rubygems_0123456789abcdef\n",
      "--- # c\na: b\n...\n# after\n",
      "a:\n  b:\n    c: d\n\n  e: f\n# back\ng: h\n",
      "a:\n    b: 1\n    c:\n        d: 2\n",
      "list:\n- a\n- b\nother:\n  - c\n  -\n  - 'd'\n  - # empty\n",
      "- name: x\n  url: y\n- - a\n  - b\n-\n  k: v\n- -\n  - x\n",
      "a:\n- b: 1\n  c: 2\n- d\n-\ne: f\n",
      "a:\nb: # c\nc:\n  # c\nd: ~\ne: null\nf: ''\n",
      "s: 'it''s'\nd: \"t\\tab \\u00e9 \\U0001F600 \\x41 \\N \\_ \\L \\P \\\\ \\\" \\0 \\a\\b\\v\\f\\r\\e\\ \\\t\"\n",
      "url: https://x.example/a?b=c#frag\nk: a #c\nt: in\tside\nm: a:b\nn: -1\no: :x\np: ?y\nq: b[0],{x}\n",
      "a : b\n'k'\t: v\n\"q\" : w\nc: d\t# c\ne: f \t\n",
      "true: yes\n1: 0x1F\n2.5: .inf\n-3: 0o17\nx: 1e3\nn: ~\nt: True\n",
      "- a\n- 'b'\n- \"c\"\n",
      "hello # c\n",
      "'quoted'\n\n# c\n",
      "[a, b]\n",
      "a: []\nb: {}\nc: [x, 'y', \"z\", 1, -2, a.b/c]\nd: {k: v, 'q': 1} # c\ne: [ x ,y ]\n",
      "a: b\r\nc:\r\n  - d\r\n\r\n",
      "\xC3\xA9: \xC3\xBC\nkey: \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\n",
      "a: b",
      "  a: 1\n  b: 2\n",
      "a:",
      "-",
      "a: b#c\n#\nc: '#'\n",
      deep,
      deep_flow,
      long_values,
      // Anchors on values, collections and empty values, and aliases.
      "a: &x 1\nb: *x\n",
      "defaults: &defaults\n  adapter: postgres\ndev:\n  <<: *defaults\n  db: dev\n",
      "a: &l # c\n  - x\n  - *l\nb: &e\nc: &f\n\n- &i 'q'\n",
      "- &a\n  k: v\n- &b\n- &c \"x\\ty\"\n- *a\n- *c\n",
      "a: &s\n- x\nb: &fl [x, y]\nc: &m {k: v}\nd:\n  *fl\ne: &_-9 ''\nf: *_-9 # c\n",
      "a: &x\n",
      "- &x\n- *x\n",
      // Literal and folded scalars: chomping, indentation indicators,
      // empty and more-indented lines, the end of the text.
      "a: |\n  x\n  y\nb: 1\n",
      "a: |\n  x\n\n\nb: 1\nc: |+\n  x\n\n \nd: |-\n  x\n\n\ne: >+\n  x\n\n",
      "a: |\n  x",
      "a: |\n  x\n   ",
      "a: |\n   ",
      "a: |+\n\n  \n",
      "a: >\n\n  x\n\n\n  y\n  z\n\n   w\n\n  v\n",
      "a: >\n  a\n  \tb\n  c\n   d\n  e\n",
      "a: |2\n   x\nb: |-2\n   x\nc: >2+\n    y\n\n",
      "a:\n- |\n x\n- >1-\n  y\n\n",
      "- - |\n    x\n  - >\n    y\n    z\n- k: |1\n    v\n",
      "a: | # c\n  x\n  # not a comment\n # c\nb: >+ \t# c\n  y\n",
      "a: |\n  x\n   \n  \nb: c\n",
      "a: |\nb: >\n\nc: |-\n",
      "a: |\r\n  x\r\n\r\n  y\r\nb: >\r\n  p\r\n  q\r\n",
      "a: |\n  x\ty \n  \xC3\xA9 '\"#:\n",
      "a: &x |\n  x\nb: *x\nc:\n- &y >\n y\n",
      "a: |\n    x\n  # c\n",
      "a:\n  b: |\n    x\n\n      y\n  c: d\n",
      "--- \na: >\n x\n...\n",
      // Plain scalars over lines: folded, empty lines kept, ended by a
      // comment, a less indented line or the end of the document.
      "a: b\n  c\n",
      "a:\n  b\n c\nd: e\n",
      "- b\n c\n\n\n  d  \n- e\n",
      "a: b\n  c # x\n\nd: e\n",
      "a: b\n  c\n  #x\n",
      "a: &x b\n  c\nd: *x\n",
      "a: 1\n  2\nb: true\n  x\nc: x\n  y:z  \td\n",
      "a: b\r\n  c\r\n\r\n",
      "- - b\n   c\n  - d\n    e\n- k: v\n   w\n...\n",
      "a: b\n  c",
      "a: b\n  - c\n  [d]\n  @e\n  :f ? g 'h' \"i\n  *j &k !l |m >n %o `p ,q\nr: s\n  {t}\n",
      "- a\n  - b\n- c\n - d\n",
      "b\n- c\n%x\n[d]\n",
      // The root, plain or quoted, over lines (at any indentation).
      "b\n c\nd\n\n  e\n\tf\n  \t# c\n...\n# c\n",
      "'x\ny'\n# c\n",
      "\"x\\\n y\"\n",
      // Quoted scalars over lines: folding, empty lines, blanks and tabs
      // around line breaks, escaped line breaks, no indentation asked.
      "a: 'x\n  y'\nb: \"x\n  y\"\n",
      "a: 'x  \n\n\n  y  '\n",
      "a: 'x\ny'\nb:\n- 'x\n y'\n",
      "a: \"x\\\n   y\"\nb: \"x \\\n \t y\"\nc: \"x\n\t y\"\nd: \"x\\\n\n y\"\n",
      "a: 'x\n  # y'\nb: 'x\n  y' # c\nc: \"x\\\n\"\nd: '\n  x\n'\n",
      "a: 'it''s\n  ''q'''\nb: \"\\t\\u00e9\n  \\x41\\\"\"\n",
      "- &a 'x\n  y'\n- *a\n- \"\"\n- \"\\\n\"\n",
      "a:\n  'x\n  y'\nb: \"\r\n  \xC3\xA9\r\n\r\n\"\r\n",
      // Tags, alone or with anchors, on scalars, collections and empty
      // values.
      "a: !!int 30\nb: !mine x\nc: !ruby/object:Gem::Spec\n  k: v\nd: !!str\ne: &x !!str y\nf: !!str &z y\n",
      "- !!str 1\n- !!float 1\n- !!binary |\n  aGk=\n- !t 'q\n  r'\n- !!null\n- !!seq\n  - x\n",
      "a: !!map\n  b: !Ref c\nd: !Sub\n- e\nf: !!bool yes # c\ng: !!str [x]\n",
      // Flow scalars with a ":" inside.
      "a: [https://a.example.com:8080/x, b]\nc: {k: http://x, j: a:b::c}\nd: {a:b: c}\n",
      "- !!fl ota- !t 'q\n  r'\n- !!null\n- &a !t x\n  y\n- *a\n",
      // An anchor or a tag at the end of a line, and the scalar it is
      // given on the lines after.
      "a: &x\n  b\n  c\nd: !!binary\n  aGVsbG8=\ne: !!str &y\n  1\nf: &z # c\n\n  'g\n  h' # c\ni: *x\n",
      "- &x\n  b\n- !t\n \"c\"\n- *x\n",
      // Anchors and tags on values and items of flow collections, empty or
      // not, scalars over lines or collections.
      "a: [&y a, !Ref X, &z , *y, !t &w [b], &v !t {k: v}, !!str ]\nb: {k: !!int 1, j: &u }\n",
      "a: [&y 'x\n  z', b, &x a\n b, !!int 1\n 2, &w\tc, !%41 d]\n",
      // Anchors and tags on lines of their own, before the node they are
      // given (a mapping, a list, a scalar) or before nothing.
      "a:\n  &x\n  b: c\nd:\n  !!map # c\n\n  e: f\ng:\n  &y\n- h\ni:\n    &z\n  j\nk:\n  !t\nl: *x\n",
      "&a #c\nk: v\n",
      "!!map\na: b\n",
      "&x\nb\n",
      "a:\n  &x\n...\n",
      // Flow collections nested and over lines, with comments.
      "a: [b, [c]]\nb: {b: {c: d}}\nc: [x, {k: [], j: {}}, [[]]]\n",
      "a: [b,\n  c]\nb: [\n  x, [y, z], {e: f}\n]\nc: [b, # c\n  d]\n",
      "a: {k: [x,\n   y], j: z}\nb: 1\nc: [d,\ne]\n",
      "- [a,\n  b]\n- c\n- [\n#c\n  d, # c\n\n  e\n  ]\n",
      "- &f [a,\n   b] # c\n- *f\n- !t {k: v,\n    j: w}\n-\n  [x,\n  y]\n",
      "[a,\n b]\n",
      // The YAML directive.
      "%YAML 1.2\n---\na: 1\n",
      "# c\n%YAML 1.1 # c\n\n--- # c\na: 1\n...\n",
      "a: &a {x: 1}\nb: &b {y: 2}\nc:\n  <<: [*a, *b]\n  d: [*a,*b ]\n  e: {k: *a}\n  f: [\n    *a\n  ]\n",
      "a: [b,\n  #c\n  d]\nb:\n  - [b,\n  c]\n",
      // Keys after an explicit "?": a scalar on its line or none, the value
      // on a ":" line or none (then marked where the next token starts).
      "? a\n: b\n",
      "? timeout\n: 30\nregistries:\n  r: x\n",
      "? a\n: b\n? 'c'\n: \"d\\te\"\n? f\n",
      "? a\nb: c\n? d # c\n\n  # c\n: e\n",
      "?\n: v\n? # c\n:\n?\n",
      "- ? a\n  : b\n- ? c\n- d\n",
      "x:\n  ? a\n  :\n    k: v\n  ? b\n  :\n  - y\n  - z\n  ? c\nw: 1\n",
      "? a\n: |\n  lit\n? b\n: 'q\n  r'\n? c\n: [x, y]\n? d\n: &x v\n? e\n: *x\n? g\n: # c\n  w\n",
      "? a\n: b\n  c\n? d\n:\n",
      "x: &m\n  ? a\n  : b\ny: !!set\n  ? x\n  ? y\n",
      "? a\n...\n",
      "--- # c\n? a\n",
      "? 1\n: 2\n? true\n? a:b\n? -x\n: ?y\n",
      "? a\r\n: b\r\n?\r\n",
      "? a\t# c\n: b\t# c\n",
      // Anchors and tags on keys after "?", empty or not.
      "? &k a\n: v\nb: *k\n? !!str 1\n: w\n? !t &j c\n: *j\n? &e\n: x\n? !t # c\n? &f\tg\n",
      "x:\n  ? !!int 1\n  : one\n  ? &k\ny:\n- ? &a x\n  : y\n",
      // Keys after "?" over lines, plain or quoted; a key without a value
      // has its empty value on the key's last line.
      "? a\n  b\n: c\n? d\n  e\n\n\n? 'f\n  g'\n\n# x\n? h\n \t# c\n? \"i\\\n  j\"\n: k\n",
      "x:\n  ? &k a\n   b\n  : *k\n  ? d\n    e\ny:\n- ? a\n   b # c\n  : c\n- ? 'a\n  b'\n? z\n  y\n...\n",
      // Anchors and tags on keys, on the key's line.
      "&x a: b\n",
      "- &x a: b\n- !t a: b\n",
      "x:\n  &a k: v\n  !!str 1: w\n  j: *a\n",
      "&a k: v\n&b j: w\n!!str 2: *a\n",
      "- &a k: v\n  &b j:\n  - x\n",
      "!t &a k: v\n&b !!int 3: 4\n'q': x\n&c 'q2': y\n&d \"e\\tf\": z\n",
      "&a k : v # c\n",
      "&a k:\n  &b j: v\nm: *b\n",
      "x:\n- &a k: v\n  j: *a\n",
      // A comma after the last item of a flow collection.
      "a: [b, ]\nb: {k: v,}\nc: [[x],\n  ]\nd: [b,] # c\ne: {k: [y,], j: {},}\n",
      // Tags of named handles that TAG directives declare.
      "%TAG !e! tag:example.com,2000:app/\n---\na: !e!foo x\nb: !e!foo y\nc: !e!bar {k: v}\n",
      "%TAG !y! tag:yaml.org,2002:\n%TAG !l! !loc-\n%YAML 1.1\n--- # c\na: !y!str 1\nb: !y!int 2\nc: !l!x y\n"
      "d: !y!map\n  k: v\n&k !l!k e: f\n",
      "%TAG !e! tag:a # c\n\n# c\n---\n- !e!x y\n- !!str z\n- !w v\n",
      "%TAG !e-_9! tag:a,b:c~d.e/f!\n---\n- !e-_9!x y\n",
      // The primary and secondary handles declared again, and "%" escapes
      // in tags and prefixes.
      "%TAG ! tag:x,2000:\n%TAG !! tag:x,1:\n---\na: !b 1\nb: !!str x\nc: !b%2Cc {k: v}\n",
      "%TAG !! tag:yaml.org,2002:\n%TAG ! !\n---\na: !!int 1\nb: !x y\n",
      "%TAG ! tag:yaml.org,2002:\n---\na: !int 1\nb: !str x\nc: !!str y\n",
      "%TAG !e! tag:a%21%2F\n---\na: !e!b%2Fc y\nb: !x%21 y\nc: !!a%2Cb y\nd: !%41 y\ne: !%21 z\n",
      // Tabs where libyaml skips them as spaces: after the ":" of a key on
      // its line, after anchors, tags, aliases and "---" or "...", and
      // between the tokens of a flow collection.
      "a:\tb\nc: \td\t# c\ne:\t# c\n  - x\nf:\t\ng:\t'q\n  r'\nh:\t|\n  x\n",
      "- k:\tv\n  j:\t[x]\n- &a\tb\n- !t\t&x\n  k: v\n- !!str\ty\n- *a\t# c\n",
      "&a\tk:\tv\n&b\t!t j: *a\t\nl:\t&c\n- x\n",
      "--- \t# c\na: b\n...\t# c\n",
      "a: [b,\tc]\t# c\nd: {k:\tv\t,\tj: w\t}\ne: [b\t# c\n ]\nf: [b,\n\t c]\ng: ['b'\n\t, c]\n",
      "a: &x 1\nb: [*x\t, c, *x\n\t]\nc: [d # e\n\t, f]\n",
      // Tabs among the blanks that lead a line after a plain scalar, deeper
      // than its collection: before a comment, on an empty line, before the
      // words that go on.
      "a: 1\n  \t# c\nb: x\n \t\nc: d\n \t c\n\n  \te\nf:\n  g: 1\n   \t# c\n  h: 2\n",
      "- a\n \t# c\n- b\n \t\n- c\n \t#c\n",
      // Plain and quoted scalars over lines in flow collections, as values
      // and items, their line breaks folded; plain scalars of several words.
      "a: [b\n  c]\nd: [read write, e f\n  g, h]\n",
      "a: [b\n\n  c\n d\n , e]\nf: {k: b\n  c, j: 1\n  2}\n",
      "[a\nb]\n",
      "a: [b\n c # x\n ]\nd: [b\n c\n  ]\ne: [x,\n  b\n\n\n]\nf: [b \t\n \n -c\n - d\n c:d]\n",
      "a: [b,\n  'c\n  d']\ne: ['c\n\n  d', f]\ng: {k: \"c\\\n  d\"}\nh: {k: \"c\n \\t d\", j: v}\n",
      "a: ['c\n  d' # x\n ]\nb: ['c\n  d'\n , 'e\n  ''f''', [\"g\n\"]]\n",
      "['c\n\n d']\n",
      "- &f [a\n   b, \"c\n d\"] # c\n- *f\n- k: {a: b\n    c}\n",
      // Plain scalars in flow collections with indicators inside, and
      // words or lines that start with them.
      "packages: [packages/*, a@1.0.0, a#b, it's, say\"hi\", a?b, a!b&c|d>e%f`g;h<i\\, \xC3\xA9t\xC3\xA9]\n",
      "a: [a *b, a @b, a 'b', a ?, a ? b, a !b &c |d >e %f]\nb: {a?b: c, d: e@f}\n",
      "a: [a\n 'b', c\n *d, e\n ?f, g\n - h, i\n \"j\", k\n @l]\n",
  };
  for (const std::string& text : texts) {
    EXPECT_TRUE(ReadStrict(text).has_value()) << text;
    EXPECT_EQ(YAMLStrictAgreement(text), "") << text;
  }
}

// Near misses of those forms: the strict reader leaves each to libyaml,
// and the driver answers as libyaml does, with its line.
TEST(YAMLStrictReaderTest, OtherFormsGetLibyamlsVerdict) {
  std::string deep, long_key(1100, 'k');
  for (int i = 0; i < 300; ++i) deep += std::string(static_cast<std::size_t>(i), ' ') + "- ";
  deep += "x\n";
  std::string deep_flow = "a: " + std::string(300, '[') + std::string(300, ']') + "\n";
  std::string many_handles;
  for (int i = 0; i < 17; ++i) many_handles += "%TAG !h" + std::to_string(i) + "! tag:a" + std::to_string(i) + ":\n";
  many_handles += "---\na: !h16!x y\n";
  const std::string texts[] = {
      // Valid, but not of the plain forms.
      "- 'b'\n  c\n",
      "'x\n  y': z\n",
      "! x\n",
      "a: ! x\n",
      "a: !<tag:x> y\n",
      "a: &x b: c\n",
      "a: &x\n  [b]\n",
      "a: &x\n  *y\n",
      "? &x\n  b\n",
      "a: &x\nb\n",
      "a: &x\n\tb\n",
      "a: [&y\n a]\n",
      "a: [&y,]\n",
      "a: [&y *z]\n",
      "a: {&k a: b}\n",
      "a: [&y # c\n a]\n",
      "a: [!!str]\n",
      "a: [&y a: b]\n",
      "&x\n",
      "&x\n...\n",
      "&x\n---\na: b\n",
      "&x\n%YAML 1.2\n---\na: 1\n",
      "a:\n  &x\n  [b]\n",
      "a:\n  &x\n  &y b: c\n",
      "- &x\n  &y\n  b: c\n",
      "a: &x - b\n",
      "a: &x&y b\n",
      "a: &\xC3\xA9 b\n",
      "a: &x *x\n",
      "a: &x 1\n*x : b\n",
      "?\n  a\n: b\n",
      "?\n\n  a\n",
      "&x ? a\n: b\n",
      "? [a]\n: b\n",
      "? &k\n  a\n: v\n",
      "? &k a: b\n",
      "? &k [a]\n",
      "? &k |\n  a\n",
      "? &k *x\n",
      "? a\n  b\n  c: d\n",
      "? a\n b\n---\n",
      "b\n---\n",
      "b\nc: d\n",
      "b # x\nc\n",
      "'x\n y' z\n",
      "'x\n y'\nz\n",
      "--- b\n c\n",
      "!t b\n c\n",
      "? 'a\n b\n",
      "? &k a\n? *k\n",
      "? {a: b}\n",
      "? |\n  a\n: b\n",
      "? - a\n: b\n",
      "? ? a\n",
      "? a: b\n",
      "? a\n: - b\n",
      "? a\n: c: d\n",
      "?\ta\n",
      "? a\n:\tb\n",
      "? a\n  : b\n",
      "a: 1\n: 2\n",
      ": a\n",
      "? *x\n",
      "? a\n- b\n",
      "x: &m\n  &a k: v\n",
      "&a &b k: v\n",
      "&a [k]: v\n",
      "&b x\n&a *b : v\n",
      "&a - k\n",
      "&a k\n",
      "x:\n  &a k\n",
      "&a k: &b c: d\n",
      "! k: v\n",
      "!a!b k: v\n",
      "&a 'k\n  j': v\n",
      "&a k:v\n",
      "a: [,]\n",
      "a: [b, ,]\n",
      "a: {,}\n",
      "a: {b: c,,}\n",
      "a: {b:,}\n",
      "a: {b: ,}\n",
      "%TAG !e! tag:a\n%TAG !e! tag:b\n---\na: !e!x y\n",
      "%TAG ! tag:a\n%TAG ! tag:b\n---\na: !x y\n",
      "%TAG !! tag:a\n%TAG !! tag:b\n---\na: !!x y\n",
      "%TAG !e tag:a\n---\na: 1\n",
      "a: !x%20 y\n",
      "a: !x%C3%A9 y\n",
      "a: !x%2 y\n",
      "a: !x%zz y\n",
      "%TAG ! tag:a%20\n---\na: !x y\n",
      "---\na: !e!x y\n",
      "%TAG !e! tag:a\n---\na: !f!x y\n",
      "%TAG !e! tag:a\na: !e!x y\n",
      "%TAG !e!\n---\na: 1\n",
      "%TAG !e! tag:a\n---\na: !e! y\n",
      "%TAG e! tag:a\n---\na: 1\n",
      "%TAG !e!\ttag:a\n---\na: 1\n",
      "%TAG !e! tag:a x\n---\na: 1\n",
      "a: 1\n%TAG !e! tag:a\n",
      "%TAG !e! tag:a#c\n---\na: !e!x y\n",
      "%TAG !e! tag:a\n---\n",
      "%TAG !e! tag:a\n---\na: !e!x!y z\n",
      many_handles,
      "- ? a\n  - b\n",
      "-    ? c\n#-",
      "-    ? c\n  #:",
      // Invalid: libyaml's error, line and all.
      "a: b # c\n  d\n",
      "a: b\n  c: d\n",
      "a: b\n  c # x\n  d\n",
      "a: b\n  c\n  #x\n  d\n",
      "- a: b\n c\n",
      "a: !a!b x\n",
      "a: !!str, x\n",
      "a: !! x\n",
      "a: !!str !!int x\n",
      "a: &a &b x\n",
      "a: &a 1\nb: !!str *a\n",
      "a: {k\n  : v}\n",
      "a: [b,\n  c\n",
      "a: [b, [c,\n  d]\n",
      "a: [b]]\n",
      "a: [b}\n",
      "a: [b,\n  c] x\n",
      "[a,\n---\n b]\n",
      "a: [*x]\n",
      "a: &a 1\nb: [*]\n",
      "%YAML 1.2\na: 1\n",
      "%YAML 1.2\n%YAML 1.2\n---\na: 1\n",
      "%YAML 1.3\n---\na: 1\n",
      "%YAML 1.2\n---\n",
      "%YAML 1.2\n",
      "# c\n%YAML 1.2 # c",
      "a: 1\n%YAML 1.2\n",
      "a: [a:, b]\n",
      "a: [a:]\n",
      "a: [a:[b]]\n",
      "a: [a::]\n",
      "a: 'x\n---\n y'\n",
      "a: 'x\n...\n",
      "a: 'x\n  y'z\n",
      "a: 'x\n  y'\n  z\n",
      "k: 'x\n  y':\n",
      "a: 'x\n",
      "a: 'x\n  y",
      "a: \"x\\",
      "a: \"x\n  \\q\"\n",
      "a: |\n  \tx\n",
      "a: |\n  x\n \tb\n",
      "a: |0\n x\n",
      "a: |x\n",
      "a: | x\n",
      "a: |+-\n x\n",
      "a: |1-1\n  x\n",
      "a: |\n    \n  x\n",
      "a: |\n    x\n  y\n",
      "a: >\n  x\n y\n",
      "a: *x\nb: &x 1\n",
      "a: *\n",
      "a: & b\n",
      "a: &x 1\nb: *x c\n",
      "a: &x 1\nb: *x, c\n",
      "|\n x\n",
      "a:\n  |\n   x\n",
      "a: &x\n  |\n   x\n",
      "a: |#c\n x\n",
      "%YAML  1.2\n---\na: 1\n",
      "%YAML 1.2.3\n---\na: 1\n",
      "---\n",
      "--- a\n",
      "...\n",
      "a: [b\n  c: d]\n",
      "a: [a\n #b]\n",
      "a: [a #b]\n",
      "a: [a:?]\n",
      "a: [a:,]\n",
      "a: [@a]\n",
      "a: {b\n  c: d}\n",
      "a: {'k\n  j': v}\n",
      "a: {\"k\n  j\": v}\n",
      "a: ['c\n  d'#x\n ]\n",
      "a: [b\n  :c]\n",
      "a: [b\n  # c\n  d]\n",
      "a: [b\n---\n  c]\n",
      "a: ['b\n...\n  c']\n",
      "a: [b\n  c\n",
      "a: ['b\n  c'\n",
      "a: [b\n\tc]\n",
      "a: [b\n\t, c]\n",
      "a: [b\n\n \n\t, c]\n",
      "a:\tb\n\t\n",
      "a:\n  b: 1\n \t\n  c: 2\n",
      "- - a\n  \t# c\n  - b\n",
      "a: b\n \t",
      "a: b\n \t# c\n  d\n",
      "a: b\n \tc: d\n",
      "a: b\n  : c\n",
      "a: b\n  {x: y}\n",
      "a: b\n  - c: d\n",
      "a: 'b'\n  \t# c\n",
      "a: 1\n\t# c\n",
      "a:\t- b\n",
      "a: &x\t*y\n",
      "-\tx\n",
      "? a\n:\t\n",
      "? a\n:\t# c\n",
      "a: {[b]: c}\n",
      "a: &a 1\nb: {*a : c}\n",
      "a: &a 1\nb: [*a:c]\n",
      "a: [a:#b]\n",
      "a: {b}\n",
      "a: [b: c]\n",
      "[a]: b\n",
      "- \tx\n",
      " \t# c\n",
      "\ta: b\n",
      "a: b\n\t\n",
      "\xEF\xBB\xBF"
      "a: 1\n",
      "a: \xC2\xA0\xEF\xBB\xBF\n",
      "k: \"\\/\"\n",
      // Invalid: libyaml's error, line and all.
      "a: b\n---\nc: d\n",
      "a:\n  b: 1\n c: 2\n",
      "a: b: c\n",
      "a: 1\nb\n",
      "- a\nb: 1\n",
      "a: 1\n- b\n",
      "a: b\n  c: d\n",
      "a: 'x'y\n",
      "a: \"x\"y: z\n",
      "k: \"\\q\"\n",
      "k: \"\\uD800\"\n",
      "k: \"\\x4\"\n",
      "k: @x\n",
      "k: `x`\n",
      "k: %x\n",
      "a: \xC2\x85\n",
      "a: \x7F\n",
      "a: \x01\n",
      "a: \xC0\xAF\n",
      "a: \xED\xA0\x80\n",
      "a: \xEF\xBF\xBE\n",
      std::string("a: \0\n", 5),
      "a: 1\rb: 2\n",
      "a: \xE2\x80\xA8 b\n",
      long_key + ": v\n",
      deep,
      deep_flow,
  };
  auto d = NewYAMLDriver();
  for (const std::string& text : texts) {
    EXPECT_FALSE(ReadStrict(text).has_value()) << text;
    yaml_internal::ReadResult lib = ReadLibyaml(text), got = yaml_internal::ReadDocument(text);
    EXPECT_EQ(got.status, lib.status) << text;
    EXPECT_EQ(yaml_internal::SameTree(got.tree, lib.tree), "") << text;
    if (lib.status == yaml_internal::ReadResult::kFailed) {
      auto parsed = d->Parse(text);
      ASSERT_FALSE(parsed.ok()) << text;
      std::string line = lib.message.substr(lib.message.find("line ") + 5);
      line = line.substr(0, line.find(':'));
      EXPECT_EQ(parsed.error().Message(), "line " + line + ": the file is not valid YAML; fix it and run again")
          << text;
    }
  }
}

// The editor edits a file the strict reader reads (here: keys after "?",
// and keys with anchors or tags) as it edits it when
// libyaml reads it: the same file after a byte-order mark and a comment
// line, which the strict reader leaves to libyaml, gives the same bytes
// after them, or the same error.
TEST(YAMLStrictReaderTest, EditsKeysAsWhenLibyamlReadsThem) {
  using testing::P;
  const std::string bom = "\xEF\xBB\xBF# c\n";
  const std::string texts[] = {
      "? a\n: b\n? c\nx: 1\n",
      "x:\n  ? a\n  : b\n  c: d\n",
      "x:\n  c: d\n  ? a\n  : b # c\ny: 1\n",
      "? a\n:\n  k: v\n? b\n",
      "x:\n  ? a\n  :\n  - y\n",
      "? a\n? b\n: 'q'\n",
      "?\n: v\na: 1\n",
      "- ? a\n  : b\n",
      "a: 1\n? b\n: 2\n",
      "? x\n:\n  ? a\n  x: 1\n",
      // Anchors and tags on keys.
      "&k a: 1\nb: 2\n",
      "x:\n  &a a: b\n  !!str c: d\ny: *a\n",
      "&m x:\n  a: 1\n",
      "x:\n- &a a:\n  b: *a\n",
      // Anchors and tags on keys after "?".
      "? &k a\n: b\n? !t x\n: c\n",
      "? a\n  b\n: c\n? 'd\n  e'\nx: 1\n",
      "x:\n  ? &e\n  : v\n  ? !!str a\n  : w\n",
  };
  const std::vector<Mutation> muts[] = {
      {Set(P({"a"}), "v")},    {Set(P({"a", "k"}), "v")},      {Remove(P({"a"}))},
      {Append(P({"a"}), "y")}, {Set(P({"b"}), "v")},           {Remove(P({"b"}))},
      {Set(P({"n"}), "v")},    {Set(P({"x", "a"}), "v")},      {Set(P({"x", "n", "m"}), "v")},
      {Remove(P({"x", "a"}))}, {Append(P({"x", "a"}), "z")},   {Set(P({"x", "c"}), "v")},
      {Remove(P({"x", "c"}))}, {Set(P({"x", "a", "k"}), "v")}, {Append(P({"x", "n"}), "z")},
  };
  auto d = NewYAMLDriver();
  for (const std::string& text : texts) {
    ASSERT_TRUE(ReadStrict(text).has_value()) << text;
    ASSERT_FALSE(ReadStrict(bom + text).has_value()) << text;
    for (const auto& m : muts) {
      SCOPED_TRACE(text + " / " + m[0].Path.back().Name);
      testing::Outcome strict = testing::Run(*d, text, m), lib = testing::Run(*d, bom + text, m);
      EXPECT_EQ(lib.ok, strict.ok) << lib.text << " / " << strict.text;
      EXPECT_EQ(lib.text, strict.ok ? bom + strict.text : strict.text);
    }
  }
}

}  // namespace
}  // namespace tav::mergefile
