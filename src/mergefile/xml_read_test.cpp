#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "mergefile/driver.h"
#include "mergefile/driver_testing.h"
#include "mergefile/xml_internal.h"
#include "testutil/corpus.h"

namespace tav::mergefile {
namespace {

using testing::P;
using xml_internal::XMLDoc;
using xml_internal::XTree;

// What two trees of the same text must agree on: where each element and
// attribute lies, how elements link and what they read; not where a
// decoded text is kept.
std::string Describe(const XTree& t, std::string_view src, const xml_internal::XNode& n) {
  std::ostringstream out;
  out << n.start << ' ' << n.start_end << ' ' << n.end_start << ' ' << n.end << " parent " << n.parent << " next "
      << n.next << " attrs " << n.attr_begin << " flags " << n.self_closing << n.text_done << n.nonblank_text
      << n.other_kids << n.prefixed << " text " << xml_internal::Text(t, src, n);
  return out.str();
}
std::string Describe(const XTree& t, std::string_view src, const xml_internal::XAttr& a) {
  std::ostringstream out;
  out << a.lead << ' ' << a.val_start << ' ' << a.val_end << " value " << xml_internal::Value(t, src, a);
  return out.str();
}

void ExpectSameTree(const XTree& got, const XTree& want, std::string_view src) {
  ASSERT_EQ(got.nodes.size(), want.nodes.size());
  ASSERT_EQ(got.attrs.size(), want.attrs.size());
  for (std::size_t i = 0; i < want.nodes.size(); ++i) {
    EXPECT_EQ(Describe(got, src, got.nodes[i]), Describe(want, src, want.nodes[i])) << "element " << i;
  }
  for (std::size_t i = 0; i < want.attrs.size(); ++i) {
    EXPECT_EQ(Describe(got, src, got.attrs[i]), Describe(want, src, want.attrs[i])) << "attribute " << i;
  }
}

const char kDoc[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<settings a=\"1\">\r\n"
    "  <servers x='a&amp;b'>\r\n"
    "    <server><id>s1</id><password>p&lt;1</password></server>\r\n"
    "    <server id=\"two\">\r\n"
    "      <id>s2</id>\r\n"
    "      <password><![CDATA[p<2]]></password>\r\n"
    "      <empty/>\r\n"
    "    </server>\r\n"
    "    <!-- c -->\r\n"
    "    <server><id>s3</id><password q=\"&#x9;\">p3<!-- c -->tail</password></server>\r\n"
    "  </servers>\r\n"
    "  <mirrors k=\"v\"><mirror>m&#65;</mirror></mirrors>\r\n"
    "</settings>\r\n";

Path Server(const char* id, std::initializer_list<const char*> rest) {
  Path p = {Node("settings"), Node("servers"), NodeWhere("server", "id", id)};
  for (const char* n : rest) p.push_back(Node(n));
  return p;
}

// Texts and values are kept as spans of the file where they read as
// written and decoded aside where they do not; either way they read as
// expat decodes them.
TEST(XMLReadTest, TextsAndValuesReadDecoded) {
  struct Row {
    std::string src, text, value;
  };
  std::vector<Row> rows = {
      {"<a v='x'>plain</a>", "plain", "x"},
      {"<a v=''></a>", "", ""},
      {"<a v='a&amp;b'>a&amp;b&lt;c&gt;</a>", "a&b<c>", "a&b"},
      {"<a v='&#65;&#x42;'>&#65;&#x42;</a>", "AB", "AB"},
      {"<a v='1\t2\n3'>1\r\n2\r3</a>", "1\n2\n3", "1 2 3"},
      {"<a v='&quot;&apos;'><![CDATA[<x>&amp;]]>y</a>", "<x>&amp;y", "\"'"},
      {"<a v=\"'\">x<!-- c -->y<!-- d -->z</a>", "xyz", "'"},
      {"<a v='é'>\xC3\xA9t\xC3\xA9<?pi?>after</a>", "\xC3\xA9t\xC3\xA9", "é"},
      {"<a v='x'>before<b/>after</a>", "before", "x"},
      {"<a v='x'><!-- c --><b/>after</a>", "", "x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.src);
    auto tree = xml_internal::ReadTree(r.src);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    ASSERT_TRUE(*tree);
    const XTree& t = **tree;
    EXPECT_EQ(xml_internal::Text(t, r.src, t.nodes[0]), r.text);
    ASSERT_EQ(xml_internal::AttrsEnd(t, 0), 1u);
    EXPECT_EQ(xml_internal::Value(t, r.src, t.attrs[0]), r.value);
  }
}

// An edit is read again within the element it changed; the tree it leaves
// must be the one a reading of the whole new text gives, for edits that keep,
// add and drop elements and attributes, before and after texts and values
// that do not read as written.
TEST(XMLReadAgainTest, EditsLeaveTheTreeOfAWholeReading) {
  struct Row {
    std::string name;
    std::string src;
    std::vector<Mutation> muts;
  };
  std::vector<Row> rows = {
      {"set a text", kDoc, {Set(Server("s2", {"password"}), "new")}},
      {"set a longer text", kDoc, {Set(Server("s1", {"password"}), "a much longer password & more")}},
      {"set a shorter text", kDoc, {Set(Server("s3", {"id"}), "")}},
      {"set a self-closing element", kDoc, {Set(Server("s2", {"empty"}), "now")}},
      {"add elements", kDoc, {Set(Server("s1", {"username"}), "u"), Set(Server("s9", {"password"}), "p")}},
      {"add to a self-closing element", kDoc, {Set(Server("s2", {"empty", "deep", "deeper"}), "v")}},
      {"remove an element with children", kDoc, {Remove(Server("s2", {}))}},
      {"remove the first element", kDoc, {Remove(Server("s1", {}))}},
      {"remove the last element", kDoc, {Remove(P({"settings", "mirrors"}))}},
      {"add an attribute", kDoc, {Set(Server("s1", {"@id"}), "one")}},
      {"change an attribute", kDoc, {Set(Server("s3", {"password", "@q"}), "a\"b")}},
      {"remove an attribute", kDoc, {Remove(Server("s2", {"@id"})), Remove(P({"settings", "servers", "@x"}))}},
      {"append",
       kDoc,
       {Append(P({"settings", "mirrors", "mirror"}), "m2"), Append(P({"settings", "mirrors", "mirror"}), "m3")}},
      {"many edits",
       kDoc,
       {Set(Server("s1", {"password"}), "x"), Remove(Server("s3", {})), Set(Server("s4", {"id"}), "y"),
        Set(P({"settings", "mirrors", "@k"}), "w"), Remove(Server("s2", {"empty"}))}},
      {"an edit of the document element", kDoc, {Set(P({"settings", "@a"}), "2")}},
      {"a document type", "<!DOCTYPE s>\n<s>\n  <a><b>1</b></a>\n  <c/>\n</s>\n", {Set(P({"s", "a", "b"}), "2")}},
      {"a text without line breaks", "<s><a><b>1</b></a><c d='e'/></s>", {Set(P({"s", "a", "x"}), "2")}},
      {"add after a self-closing child", "<s><a><b>1</b></a><c d='e'/></s>", {Set(P({"s", "y", "@z"}), "2")}},
      {"add after a self-closing child with space",
       "<settings><e\t\t/></settings>\n",
       {Set(Server("t", {"username"}), "u")}},
      {"remove from a line of elements",
       "<s><a x='1'/><b y='2'><c/></b><d z='3'/>text</s>",
       {Remove(P({"s", "b"})), Remove(P({"s", "d"}))}},
      {"remove on lines of their own",
       "<s>\r\n  <a/>\r\n  <b y='&amp;'>\r\n    <c>1</c>\r\n  </b>\r\n  <d/>\r\n</s>",
       {Remove(P({"s", "b"})), Set(P({"s", "d", "@e"}), "f")}},
      {"add to the document element", kDoc, {Set(P({"settings", "profiles", "profile"}), "p")}},
      {"add after a comment", "<s>\n  <a>\n    <!-- c -->\n  </a>\n  <b/>\n</s>\n", {Set(P({"s", "a", "x"}), "1")}},
      {"add after text",
       "<s>\n  <a>\n    <b>1</b>\n  </a>\n  <c>2</c>\n</s>\n",
       {Set(P({"s", "a", "x"}), "1"), Set(P({"s", "a", "y"}), "2"), Set(P({"s", "c2"}), "3")}},
  };
  auto d = NewXMLDriver();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto doc = d->Parse(r.src);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    auto applied = d->Apply(*doc, r.muts);
    ASSERT_TRUE(applied.ok()) << applied.error().Message();
    auto* x = dynamic_cast<XMLDoc*>(applied->get());
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->src, r.src);
    auto fresh = xml_internal::ReadTree(x->src);
    ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
    ASSERT_TRUE(x->tree && *fresh);
    ExpectSameTree(*x->tree, **fresh, x->src);
  }
}

// The element an edit changed is read on its own only where that reading
// is the whole reading's: not for the document element, nor where a
// document type may give attributes defaults.
TEST(XMLReadAgainTest, WhereTheElementIsReadOnItsOwn) {
  struct Row {
    std::string name;
    std::string src;
    Mutation mut;
    bool alone;
  };
  std::vector<Row> rows = {
      {"within an element", kDoc, Set(Server("s2", {"password"}), "new"), true},
      {"an element's parent", kDoc, Remove(Server("s3", {"id"})), true},
      {"a new last child", kDoc, Set(Server("s9", {"password"}), "p"), true},
      {"a new last child of the document element", kDoc, Set(P({"settings", "profiles"}), "p"), true},
      {"a new child after a comment", "<s>\n  <a>\n    <!-- c -->\n  </a>\n  <b/>\n</s>\n",
       Set(P({"s", "a", "x"}), "1"), true},
      {"the document element", kDoc, Set(P({"settings", "@a"}), "2"), false},
      {"a first child of the document element", "<s>\n  <!-- c -->\n</s>\n", Set(P({"s", "a"}), "1"), false},
      {"a later child of the document element leaves", kDoc, Remove(P({"settings", "mirrors"})), true},
      {"the first child of the document element leaves", kDoc, Remove(P({"settings", "servers"})), false},
      {"a document type", "<!DOCTYPE s [<!ATTLIST b n NMTOKENS #IMPLIED>]>\n<s><a><b n=' x  y '/></a></s>",
       Set(P({"s", "a", "b", "@m"}), "1"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    XMLDoc doc;
    doc.src = r.src;
    auto tree = xml_internal::ReadTree(doc.src);
    ASSERT_TRUE(tree.ok() && *tree);
    doc.tree = std::move(*tree);
    auto change = xml_internal::ApplyOne(doc, r.mut);
    ASSERT_TRUE(change.ok() && *change) << (change.ok() ? "no change" : change.error().Message());
    XTree again = std::move(*doc.tree);
    std::string text = doc.src;
    xml_internal::Change(text, **change);
    auto delta = static_cast<int64_t>(text.size()) - static_cast<int64_t>(doc.src.size());
    EXPECT_EQ(xml_internal::ReadAgain(again, text, (*change)->where, delta), r.alone);
  }
}

// A new element read on its own still counts the levels above it.
TEST(XMLReadAgainTest, NestingCountsTheLevelsAbove) {
  std::string src;
  Path path;
  for (int i = 0; i < 255; ++i) {
    src += "<a>";
    path.push_back(Node("a"));
  }
  src += "<b>1</b>";
  for (int i = 0; i < 255; ++i) src += "</a>";
  auto d = NewXMLDriver();
  auto doc = d->Parse(src);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  Path ok = path;
  ok.push_back(Node("b"));
  Path beside = path;
  beside.push_back(Node("c"));
  auto set = d->Apply(*doc, {Set(ok, "2"), Set(beside, "3")});
  ASSERT_TRUE(set.ok()) << set.error().Message();
  Path deep = path;
  deep.push_back(Node("c"));
  deep.push_back(Node("d"));
  auto doc2 = d->Parse(src);
  ASSERT_TRUE(doc2.ok());
  auto refused = d->Apply(*doc2, {Set(deep, "2")});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("more than 256 levels deep"), std::string::npos)
      << refused.error().Message();
}

// The one-pass reading, where expat's events place the elements, gives
// what the scanner and expat give together: the same verdict on every file
// and, on those it reads, the same tree. The kept corpora and the cases
// where the one pass gives up (a document type, deep nesting, text expat
// refuses) and where tags are spaced and quoted in every way.
TEST(XMLReadTest, OnePassReadsAsTheScannerAndExpat) {
  std::vector<std::string> texts = {
      kDoc,
      "<a/>",
      "<a />",
      "<a\n\tb = \"1\"\r\n  c='2'\t/>",
      "<a b='x\"y' c=\"x'y\"></a  >",
      "<p:a xmlns:p='u' p:b='1'><p:c/><d:e xmlns:d='v'>t</d:e></p:a>",
      "<a>x<!-- c -->y<?pi z?><![CDATA[<w>]]>&amp;&#65;<b/>tail</a>",
      "<?xml version='1.0'?>\n<!-- c -->\n<a>\r\n  <b>1</b>\r\n</a>\n<!-- d -->\n",
      "<!DOCTYPE a [<!ATTLIST b n CDATA 'd'>]>\n<a><b/></a>",
      "<!-- only a comment -->",
      "<a></b>",
      "<a><b></a>",
      "<a/><b/>",
      "text<a/>",
      "<a b='1' b='2'/>",
      "<a b='<'/>",
      "<a b='1'c='2'/>",
      "<a>&e;</a>",
      "<a>]]></a>",
      "<a",
      "<a>\xEF\xBF\xBE</a>",
      "\xEF\xBB\xBF<a/>",
      "\xEF\xBB\xBF\xEF\xBB\xBF<a/>",
      [] {
        std::string deep;
        for (int i = 0; i < 300; ++i) deep += "<e>";
        for (int i = 0; i < 300; ++i) deep += "</e>";
        return deep;
      }(),
      [] {
        std::string edge;
        for (int i = 0; i < 255; ++i) edge += "<e>";
        edge += "<f/>";
        for (int i = 0; i < 255; ++i) edge += "</e>";
        return edge;
      }(),
  };
  const std::string dir = TAV_MERGEFILE_SOURCE_DIR;
  for (const std::string& root : {dir + "/fuzz/corpus", dir + "/testdata/corpus"}) {
    for (auto& f : testutil::CorpusFiles(root, "xml")) texts.push_back(std::move(f.Data));
  }
  ASSERT_GT(texts.size(), 100u);
  for (const std::string& src : texts) {
    SCOPED_TRACE(src.substr(0, 200));
    auto one = xml_internal::ReadTree(src);
    auto two = xml_internal::ReadScanned(src);
    ASSERT_EQ(one.ok(), two.ok()) << (one.ok() ? two.error().Message() : one.error().Message());
    if (!one.ok()) {
      EXPECT_EQ(one.error().Message(), two.error().Message());
      continue;
    }
    ASSERT_EQ(one->has_value(), two->has_value());
    if (!one->has_value()) continue;
    EXPECT_EQ((*one)->doctype, (*two)->doctype);
    ExpectSameTree(**one, **two, src);
    // The lists keep the same room for the elements of edits.
    EXPECT_GE((*one)->nodes.capacity(), (*two)->nodes.capacity());
    EXPECT_EQ((*one)->attrs.capacity(), (*two)->attrs.capacity());
  }
}

// The quick paths of the reading give what the plain ones give: the check
// of the encoding, which takes ASCII eight bytes at a time, sees a bad
// byte wherever it falls in a word; the trim of texts matched against,
// which skips texts with plain ends, trims as base::TrimSpace.
TEST(XMLReadTest, QuickChecksAgreeWithThePlainOnes) {
  auto d = Drivers().at("xml");
  const std::string head = "<a><!--";
  for (std::string_view bad : {"\xFF", "\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string src = head + std::string(at, 'x') + std::string(bad) + "y-->" + "</a>";
      auto doc = d->Parse(src);
      ASSERT_FALSE(doc.ok()) << at;
      EXPECT_EQ(doc.error().Message(), "the file is not valid UTF-8; tav edits UTF-8 files only, edit it by hand");
    }
  }
  for (std::string_view good : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string src = head + std::string(at, 'x') + std::string(good) + "y-->" + "</a>";
      EXPECT_TRUE(d->Parse(src).ok()) << at;
    }
  }
  for (std::string_view s : {"", " ", "s1", " s1", "s1\n", "\ts1\r", "\xC2\xA0s1", "s1\xC2\x85",
                             "\xE3\x80\x80s1\xE3\x80\x80", "\x01s1\x7F", "s\xC3\xA9", "\xC3\xA9"}) {
    EXPECT_EQ(xml_internal::TrimText(s), base::TrimSpace(s)) << s;
  }
}

}  // namespace
}  // namespace tav::mergefile
