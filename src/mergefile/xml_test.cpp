/*
 * Tests the XML scanner's byte positions and refusals, then the XML driver's edits through one
 * table of cases. XmlScan yields a flat list of elements and a flat list of attributes whose
 * fields are byte offsets into the source, and the position test reads those offsets back as
 * substrings. ScanErr turns each scan into one string, so a refusal row and an accepted row are
 * checked alike. The driver table gives each case a source text, its mutations and an expected
 * text, and rows that end in true expect an error message instead of a file.
 */
#include <gtest/gtest.h>

#include "mergefile/driver.h"
#include "mergefile/driver_testing.h"
#include "mergefile/xml_internal.h"

namespace tav::mergefile {
namespace {

using testing::Case;
using testing::Ensure;
using testing::P;
using xml_internal::XmlScan;

// Collapses a scan to "ok" or to its error message, so each refusal row can compare a single
// string whether the text was accepted or not.
std::string ScanErr(std::string_view src) {
  auto r = XmlScan(src);
  return r.ok() ? "ok" : r.error().Message();
}

// A self-closing element has no content and no end tag, so for "<a/>" start_end, end_start and end
// all fall at 4, the byte just after "/>" and the length of the text.
TEST(XMLScanTest, Positions) {
  auto one = XmlScan("<a/>");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->nodes.size(), 1u);
  EXPECT_TRUE(one->nodes[0].self_closing);
  EXPECT_EQ(one->nodes[0].start_end, 4u);
  EXPECT_EQ(one->nodes[0].end_start, 4u);
  EXPECT_EQ(one->nodes[0].end, 4u);

  // The text puts a '>' inside a quoted DOCTYPE default, a '>' inside an attribute value and "<x>"
  // inside CDATA, so the scanner must skip quoted and bracketed markup without taking those
  // characters as tag bounds; only s and k are elements, which is why exactly two nodes are
  // expected.
  std::string src =
      "<?xml version='1.0'?>\n<!DOCTYPE s [ <!ELEMENT s ANY> <!ATTLIST s x CDATA '>'> ]>\n<!-- c -->\n"
      "<s a = 'v>' p:b=\"w\"><k>t</k><![CDATA[<x>]]></s>\n<?pi?>\n";
  auto r = XmlScan(src);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->nodes.size(), 2u);
  const auto& s = r->nodes[0];
  EXPECT_EQ(QName(src, s), "s");
  // start points at the '<' of the start tag itself, so the first three bytes read "<s ".
  EXPECT_EQ(src.substr(s.start, 3), "<s ");
  EXPECT_EQ(src.substr(s.end_start, s.end - s.end_start), "</s>");
  // AttrsEnd(tree, 0) is one past element 0's last attribute, so subtracting attr_begin counts
  // them: a and p:b give 2.
  ASSERT_EQ(xml_internal::AttrsEnd(*r, 0) - s.attr_begin, 2u);
  const auto& a = r->attrs[s.attr_begin];
  // An attribute's span runs from lead, which takes in the whitespace before its name and the
  // spaces around '=', to AttrEnd just past the closing quote, giving " a = 'v>'"; the value span
  // holds neither quote and keeps the '>' that did not end the tag.
  EXPECT_EQ(src.substr(a.lead, xml_internal::AttrEnd(a) - a.lead), " a = 'v>'");
  EXPECT_EQ(src.substr(a.val_start, a.val_end - a.val_start), "v>");
  EXPECT_EQ(xml_internal::AttrQuote(src, a), '\'');
  // The name is read with its prefix as written, "p:b", not the local name.
  EXPECT_EQ(xml_internal::AttrName(src, r->attrs[s.attr_begin + 1]), "p:b");
  // Elements are listed in document order, and k's parent is the index of s, which is 0.
  EXPECT_EQ(r->nodes[1].parent, 0u);
}

// n elements, each inside the one before.
std::string Nest(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "<a>";
  for (int i = 0; i < n; ++i) out += "</a>";
  return out;
}

TEST(XMLScanTest, Refusals) {
  struct Row {
    std::string src, want;
  };
  // The "ok" rows pin what is not a fault: p:x and q:x share a local name but differ as written
  // names, and '>' may stand in a quoted value. Nest(256) is accepted and Nest(257) refused, so
  // 256 levels is the deepest allowed; Nest(64000) shows the same message far past the limit.
  std::vector<Row> rows = {
      {"<a></a>\ntext", "the file is not well-formed XML: text outside the document element at line 1"},
      {"<a></a>\n<![CDATA[x]]>", "the file is not well-formed XML: CDATA outside the document element at line 2"},
      {"<a></a>\n\n<b/>", "the file is not well-formed XML: more than one document element at line 3"},
      {"<a>\n<b>", "the file is not well-formed XML: element never closed at line 2"},
      {"<a><!-- x", "the file is not well-formed XML: unterminated comment at line 1"},
      {"<a><![CDATA[x", "the file is not well-formed XML: unterminated CDATA section at line 1"},
      {"<?x", "the file is not well-formed XML: unterminated processing instruction at line 1"},
      {"<!DOCTYPE [ '", "the file is not well-formed XML: unterminated declaration at line 1"},
      {"<a></ a>", "the file is not well-formed XML: malformed end tag at line 1"},
      {"<a></a x>", "the file is not well-formed XML: malformed end tag at line 1"},
      {"<p:a></q:a>", "the file is not well-formed XML: end tag without a matching start tag at line 1"},
      {"</a>", "the file is not well-formed XML: end tag without a matching start tag at line 1"},
      {"<>", "the file is not well-formed XML: malformed start tag at line 1"},
      {"<a/ >", "the file is not well-formed XML: malformed start tag at line 1"},
      {"<a x='1'", "the file is not well-formed XML: unterminated start tag at line 1"},
      {"<a x='1'y='2'/>", "the file is not well-formed XML: missing space between attributes at line 1"},
      {"<a x/>", "the file is not well-formed XML: malformed attribute at line 1"},
      {"<a x=1/>", "the file is not well-formed XML: unquoted attribute value at line 1"},
      {"<a x='1/>", "the file is not well-formed XML: unterminated attribute value at line 1"},
      {"<a x='<'/>", "the file is not well-formed XML: '<' in an attribute value at line 1"},
      {"<a x='1' x=\"2\"/>", "the file is not well-formed XML: attribute given twice at line 1"},
      {"<a p:x='1' q:x='2'/>", "ok"},
      {"<a x='>'/>", "ok"},
      {Nest(256), "ok"},
      {Nest(257), "the file nests elements more than 256 levels deep; tav does not edit it, edit it by hand"},
      {Nest(64000), "the file nests elements more than 256 levels deep; tav does not edit it, edit it by hand"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.src);
    EXPECT_EQ(ScanErr(r.src), r.want);
  }
}

// A settings file with a default namespace and four-space indentation; the "new server" case
// expects a new server indented as its siblings are, eight and twelve spaces, not with the
// two-space step used for an empty file.
const char kSettings[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<settings xmlns=\"http://maven.apache.org/SETTINGS/1.0.0\">\n"
    "    <servers>\n"
    "        <server>\n"
    "            <id>central</id>\n"
    "            <username>u</username>\n"
    "        </server>\n"
    "    </servers>\n"
    "</settings>\n";

// The NodeWhere step picks the server whose id child reads the given id; when none does, the
// "empty file" cases show one is created holding that id child before the leaf.
Path ServerPath(const char* id, const char* leaf) {
  return {Node("settings"), Node("servers"), NodeWhere("server", "id", id), Node(leaf)};
}

TEST(XMLDriverTest, Table) {
  auto d = NewXMLDriver();
  // A copy the lambdas below capture by reference, so each expected text is built from the same
  // source the case edits.
  std::string settings = kSettings;
  // Beyond the edits, several rows check what is left untouched: a text or value that already
  // reads as the new one after trimming or decoding keeps its spaces and escapes as written, and
  // removing an element that is not there changes nothing. A new attribute takes the quote the
  // document already uses, and a new element copies its siblings' layout or the self-closing style
  // already in the file.
  std::vector<Case> cases = {
      {"empty file",
       "",
       {Set(ServerPath("tavrin", "username"), "tok")},
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n  <servers>\n    <server>\n      <id>tavrin</id>\n"
       "      <username>tok</username>\n    </server>\n  </servers>\n</settings>\n"},
      {"empty file ensure",
       "",
       {Ensure(ServerPath("tavrin", "username"))},
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n  <servers>\n    <server>\n      <id>tavrin</id>\n"
       "      <username />\n    </server>\n  </servers>\n</settings>\n"},
      {"only a comment", "<!-- c -->", {Ensure(P({"a"}))}, "<!-- c -->\n<a />\n"},
      {"existing server set",
       settings,
       {Set(ServerPath("central", "username"), "v")},
       [&] {
         // Only the username text changes, from u to v; every other byte of the file must come out
         // as it went in.
         std::string s = settings;
         return s.replace(s.find(">u<"), 3, ">v<");
       }()},
      {"new server in pretty file",
       settings,
       {Set(ServerPath("tavrin", "password"), "p&<")},
       [&] {
         // The search text is 8 spaces, 9 bytes of "</server>" and a newline, 18 bytes in all, so
         // the offset falls just after the existing server's closing line; the new server is
         // inserted there with the same indentation, and its value "p&<" is written escaped as
         // "p&amp;&lt;".
         std::string s = settings;
         return s.replace(s.find("        </server>\n") + 18, 0,
                          "        <server>\n            <id>tavrin</id>\n            <password>p&amp;&lt;</password>\n"
                          "        </server>\n");
       }()},
      {"same text with spaces", "<a><b> v </b></a>", {Set(P({"a", "b"}), "v")}, "<a><b> v </b></a>"},
      {"compact content", "<a>\n<b><c/></b>\n</a>", {Set(P({"a", "b", "d"}), "x")}, "<a>\n<b><c/><d>x</d></b>\n</a>"},
      {"self-closing parent",
       "<a>\n  <b/>\n</a>\n",
       {Set(P({"a", "b", "c"}), "x")},
       "<a>\n  <b>\n    <c>x</c>\n  </b>\n</a>\n"},
      {"empty parent pretty",
       "<a>\n  <b>  </b>\n</a>\n",
       {Set(P({"a", "b", "c"}), "x")},
       "<a>\n  <b>\n    <c>x</c>\n  </b>\n</a>\n"},
      {"empty parent one line", "<a><b></b></a>", {Set(P({"a", "b", "c"}), "x")}, "<a><b><c>x</c></b></a>"},
      {"prefixed root",
       "<p:a xmlns:p='u'><p:b/></p:a>",
       {Set(P({"a", "c"}), "x")},
       "<p:a xmlns:p='u'><p:b/><p:c>x</p:c></p:a>"},
      {"wrong root",
       "<a/>",
       {Set(P({"b", "c"}), "x")},
       "set b/c: the document element does not match b; is this the right file?",
       true},
      {"two equal servers",
       "<s><x><id>a</id></x><x><id> a </id></x></s>",
       {Set({Node("s"), NodeWhere("x", "id", "a"), Node("u")}, "v")},
       "set s/x[id=a]/u: s/x[id=a] matches more than one element; tav will not guess which one to edit",
       true},
      {"attribute match",
       "<c><add key='a' value='1'/><add key='b' value='2'/></c>",
       {Set({Node("c"), NodeWhere("add", "@key", "b"), Node("@value")}, "3")},
       "<c><add key='a' value='1'/><add key='b' value='3'/></c>"},
      {"new attribute uses document quote",
       "<c x=\"1\"><add key='a'/></c>",
       {Set({Node("c"), NodeWhere("add", "@key", "a"), Node("@value")}, "say \"hi\"")},
       "<c x=\"1\"><add key='a' value=\"say &quot;hi&quot;\"/></c>"},
      {"new attribute no attributes", "<c/>", {Set({Node("c"), Node("@v")}, "1")}, "<c v=\"1\"/>"},
      {"attribute same value", "<c v='a&amp;b'/>", {Set({Node("c"), Node("@v")}, "a&b")}, "<c v='a&amp;b'/>"},
      {"attribute remove",
       "<c a='1'  v='2'/>",
       {Remove({Node("c"), Node("@v")}), Remove({Node("c"), Node("@zz")})},
       "<c a='1'/>"},
      {"new element with attribute match",
       "<c>\n  <x/>\n</c>",
       {Ensure({Node("c"), NodeWhere("add", "@key", "k")})},
       "<c>\n  <x/>\n  <add key=\"k\"/>\n</c>"},
      {"remove own line", "<a>\n  <b/>\n  <c/>\n</a>", {Remove(P({"a", "b"}))}, "<a>\n  <c/>\n</a>"},
      {"remove crlf line", "<a>\r\n  <b/>\r\n</a>", {Remove(P({"a", "b"}))}, "<a>\r\n</a>"},
      {"remove shared line", "<a><b/><c/></a>", {Remove(P({"a", "c"}))}, "<a><b/></a>"},
      {"remove missing", "<a/>", {Remove(P({"a", "x", "y"}))}, "<a/>"},
      {"append",
       "<a>\n  <l>\n    <i>x</i>\n  </l>\n</a>",
       {Append(P({"a", "l", "i"}), "y")},
       "<a>\n  <l>\n    <i>x</i>\n    <i>y</i>\n  </l>\n</a>"},
      {"append present", "<a><l><i> x </i></l></a>", {Append(P({"a", "l", "i"}), "x")}, "<a><l><i> x </i></l></a>"},
      {"append spaced value", "<a><l/></a>", {Append(P({"a", "l", "i"}), " x\r")}, "<a><l><i> x&#xD;</i></l></a>"},
      {"match value with spaces",
       "<s/>",
       {Set({Node("s"), NodeWhere("x", "id", " a "), Node("u")}, "v")},
       "<s><x><id> a </id><u>v</u></x></s>"},
      {"set on comment",
       "<a><b><!-- c -->x</b></a>",
       {Set(P({"a", "b"}), "v")},
       "set a/b: the element holds a comment or an instruction, so tav will not replace it; edit the file by hand",
       true},
      {"set on children",
       "<a><b><c/></b></a>",
       {Set(P({"a", "b"}), "v")},
       "set a/b: the element has child elements, so tav will not replace them with a value",
       true},
      {"add under text",
       "<a><b>text<c/></b></a>",
       {Set(P({"a", "b", "d"}), "v")},
       "set a/b/d: the element on the path holds text, so tav cannot add a child to it; edit the file by hand",
       true},
      {"self-closing set", "<a><b /></a>", {Set(P({"a", "b"}), "v")}, "<a><b>v</b></a>"},
      {"cdata replaced", "<a><b><![CDATA[x]]></b></a>", {Set(P({"a", "b"}), "y")}, "<a><b>y</b></a>"},
      {"bom kept", "\xEF\xBB\xBF<a/>", {Set(P({"a", "b"}), "y")}, "\xEF\xBB\xBF<a><b>y</b></a>"},
      {"utf8 uppercase decl",
       "<?xml version='1.0' encoding='UTF-8'?><a/>",
       {Ensure(P({"a"}))},
       "<?xml version='1.0' encoding='UTF-8'?><a/>"},
      {"us-ascii decl",
       "<?xml version='1.0' encoding='US-ASCII'?><a/>",
       {Ensure(P({"a"}))},
       "<?xml version='1.0' encoding='US-ASCII'?><a/>"},
      {"final newline not added", "<a>\n<b/>\n</a>", {Set(P({"a", "c"}), "1")}, "<a>\n<b/>\n<c>1</c>\n</a>"},
      {"empty-element style", "<a><b/></a>", {Ensure(P({"a", "c"}))}, "<a><b/><c/></a>"},
      // Refusals.
      {"utf16",
       "\xFF\xFE<\0a\0/\0>\0",
       {Ensure(P({"a"}))},
       "the file is UTF-16 encoded; tav edits UTF-8 files only, convert it to UTF-8 or edit it by hand",
       true},
      {"instruction named like a declaration",
       "<?xmlfoo encoding='latin1'?><a/>",
       {Ensure(P({"a"}))},
       "<?xmlfoo encoding='latin1'?><a/>"},
      {"latin1 decl",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
       {Ensure(P({"a"}))},
       "the XML declaration names an encoding other than UTF-8; tav edits UTF-8 files only, edit it by hand",
       true},
      {"not utf8",
       "<a>\xff</a>",
       {Ensure(P({"a"}))},
       "the file is not valid UTF-8; tav edits UTF-8 files only, edit it by hand",
       true},
      {"declared entity",
       "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
       {Ensure(P({"a"}))},
       "the file is not well-formed XML (an undefined entity, which includes entities declared in a DOCTYPE, or an "
       "invalid character); fix it or edit it by hand",
       true},
      {"undefined entity",
       "<a>&e;</a>",
       {Ensure(P({"a"}))},
       "the file is not well-formed XML (an undefined entity, which includes entities declared in a DOCTYPE, or an "
       "invalid character); fix it or edit it by hand",
       true},
      {"clear step",
       "<a/>",
       {Ensure(P({"a", "CLEAR"}))},
       "ensure a/CLEAR: tav never adds or removes a <clear/> element: in NuGet.Config it drops every source defined "
       "above it, nuget.org included",
       true},
      {"clear key",
       "<a/>",
       {Ensure({Node("a"), NodeWhere("x", "@Clear", "1")})},
       "ensure a/x[@Clear=1]: tav never adds or removes a <clear/> element: in NuGet.Config it drops every source "
       "defined above it, nuget.org included",
       true},
      {"attr not last",
       "<a/>",
       {Ensure(P({"a", "@b", "c"}))},
       "ensure a/@b/c: an attribute step (@name) can only be the last step, after an element",
       true},
      {"attr first",
       "<a/>",
       {Ensure(P({"@b"}))},
       "ensure @b: an attribute step (@name) can only be the last step, after an element",
       true},
      {"append attr", "<a/>", {Append(P({"a", "@b"}), "x")}, "append a/@b: append cannot target an attribute", true},
      {"prefixed step",
       "<a/>",
       {Ensure(P({"a", "p:b"}))},
       "ensure a/p:b: a step is not a valid XML name (element steps take the local name, without a prefix)",
       true},
      {"bad key",
       "<a/>",
       {Ensure({Node("a"), NodeWhere("b", "1k", "v")})},
       "ensure a/b[1k=v]: a match key is not a valid XML name",
       true},
      {"bad match value",
       "<a/>",
       {Ensure({Node("a"), NodeWhere("b", "k", "\x01")})},
       "ensure a/b[k=\x01]: a match value holds a character XML cannot hold",
       true},
      {"append short",
       "<a/>",
       {Append(P({"a"}), "x")},
       "append a: append needs the parent element and the item name",
       true},
      {"remove root", "<a/>", {Remove(P({"a"}))}, "remove a: tav never removes the document element", true},
      {"bad value",
       "<a/>",
       {Set(P({"a", "b"}), "\xEF\xBF\xBF")},
       "set a/b: the value holds a character XML cannot hold",
       true},
  };
  // Each case runs on the same driver d; a case's mutations are applied in the order listed, and
  // the result is checked against the expected file or message.
  testing::RunCases(*d, cases);
}

}  // namespace
}  // namespace tav::mergefile
