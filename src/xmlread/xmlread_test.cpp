/*
 * Tests xmlread through ReadString and Read. It covers names, namespaces, attributes and resolved
 * text, the error each hostile or oversized document gets, ending a read with ErrStop or a visit's
 * error, and a visit that throws.
 */
#include "xmlread/xmlread.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tav::xmlread {
namespace {

// Every element's end as "<uri>|<path>=<text>".
std::vector<std::string> Ends(std::string_view doc, const Limits& limits, base::Error* err) {
  std::vector<std::string> out;
  *err = ReadString(doc, "doc.xml", limits, [&](const Event& ev) -> base::Error {
    if (ev.Kind != Event::kEnd) return {};
    std::string path;
    for (const auto& n : ev.Path) path += "/" + n.Local;
    // Space is the ending element's URI. A default xmlns puts every element of the test document
    // in the same URI.
    out.push_back(ev.Path.back().Space + "|" + path + "=" + ev.Text);
    return {};
  });
  return out;
}

TEST(XmlRead, NamesTextsAndAttributesOfANamespacedDocument) {
  std::string nuspec = R"(<?xml version="1.0"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata minClientVersion="2.12">
    <id>Hello.World</id>
    <version>1.0.0</version>
    <description>a &lt;b&gt; <![CDATA[c & d]]></description>
  </metadata>
</package>)";
  base::Error err;
  auto ends = Ends(nuspec, {}, &err);
  ASSERT_FALSE(err) << err.Message();
  const std::string ns = "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd";
  // Children end before parents, so the order is id, version, description, metadata, package, and
  // index 2 is the description.
  ASSERT_EQ(ends.size(), 5u);
  EXPECT_EQ(ends[0], ns + "|/package/metadata/id=Hello.World");
  // Entities are resolved and CDATA is kept literally, so the description reads "a <b> c & d".
  EXPECT_EQ(ends[2], ns + "|/package/metadata/description=a <b> c & d");

  std::string min_client;
  err = ReadString(nuspec, "doc.xml", {}, [&](const Event& ev) -> base::Error {
    // Attributes come only with start events.
    if (ev.Kind == Event::kStart && PathIs(ev.Path, {"package", "metadata"})) {
      for (const auto& a : ev.Attrs) {
        if (a.Name.Local == "minClientVersion") min_client = a.Value;
      }
    }
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(min_client, "2.12");
}

std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

TEST(XmlRead, HostileDocumentsEndInClearErrors) {
  struct Case {
    std::string name, doc;
    Limits limits;
    std::string want;
  } cases[] = {
      {"internal entity", R"(<!DOCTYPE a [<!ENTITY x "xxxxxxxx">]><a>&x;&x;</a>)", {}, "declares entities"},
      {"external entity",
       R"(<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>)",
       {},
       "declares entities"},
      {"undefined entity", "<a>&nope;</a>", {}, "not well-formed XML: undefined entity at line 1"},
      {"malformed", "<a><b></a>", {}, "not well-formed XML: mismatched tag"},
      {"empty", "", {}, "not well-formed XML: no element found"},
      {"deep", Nested(20), {.MaxDepth = 10}, "nests elements deeper than 10"},
      {"text", "<a>" + std::string(100, 'x') + "</a>", {.MaxText = 64}, "holds more than 64 bytes of text"},
      {"size", "<a>" + std::string(100, 'x') + "</a>", {.MaxBytes = 50}, "doc.xml is larger than 50 bytes"},
  };
  // In the entity cases, the declaration handler stops the read before any reference expands. The
  // undefined entity and the malformed case fail inside expat, and the empty one fails at the last
  // Feed. "deep" stops at the eleventh start, "text" stops once its 100 bytes pass 64, and "size"
  // fails before parsing because its 107 bytes pass 50.
  for (const auto& c : cases) {
    base::Error err;
    Ends(c.doc, c.limits, &err);
    // ASSERT ends the test at the first case that gives no error.
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
  }
}

TEST(XmlRead, AVisitEndsTheReadWithItsErrorOrWithStop) {
  std::string doc = "<a><b>1</b><b>2</b><b>3</b></a>";
  int seen = 0;
  base::Error err = ReadString(doc, "doc.xml", {}, [&](const Event& ev) -> base::Error {
    if (ev.Kind == Event::kEnd && ++seen == 2) return ErrStop;
    return {};
  });
  EXPECT_FALSE(err);
  // seen stays 2, so no event reaches the visit after ErrStop, and the read still returns no
  // error.
  EXPECT_EQ(seen, 2);
  base::StringReader r(doc);
  // The visit fails at the first start, and its error comes back unwrapped.
  err = Read(r, "doc.xml", {}, [](const Event&) { return base::Error::New("mine"); });
  EXPECT_EQ(err.Message(), "mine");
}

// The visit runs inside expat's handlers: what it throws stops the read at
// once and comes back as the read's error, from a reader or a string alike,
// and the next read goes on as usual.
TEST(XmlRead, AVisitThatThrowsEndsTheReadWithAnError) {
  const std::string doc = "<a><b>1</b><b>2</b><c/></a>";
  struct Case {
    const char* name;
    Event::Type kind;
    int nth;  // throws at the nth event of that kind
    std::function<void()> raise;
    std::string want;
    int events;  // events the visit saw, the throwing one included
  };
  const auto broke = [] { throw std::runtime_error("the visit broke"); };
  // doc gives the events start a, start b, end b, start b, end b, start c, end c, end a. So the
  // third start is event 4, the second end is event 5 and the fourth end is event 8. A thrown int
  // yields only "internal error".
  const Case cases[] = {
      {"at the root's start", Event::kStart, 1, broke, "internal error: the visit broke", 1},
      {"at a nested start", Event::kStart, 3, broke, "internal error: the visit broke", 4},
      {"at an end", Event::kEnd, 2, broke, "internal error: the visit broke", 5},
      {"at the root's end", Event::kEnd, 4, [] { throw 1; }, "internal error", 8},
  };
  for (const Case& c : cases) {
    for (bool from_reader : {false, true}) {
      std::string what = std::string(c.name) + (from_reader ? ", from a reader" : ", from a string");
      int events = 0, nth = 0;
      Visit visit = [&](const Event& ev) -> base::Error {
        ++events;
        if (ev.Kind == c.kind && ++nth == c.nth) c.raise();
        return {};
      };
      base::StringReader r(doc);
      base::Error err = from_reader ? Read(r, "doc.xml", {}, visit) : ReadString(doc, "doc.xml", {}, visit);
      ASSERT_TRUE(err) << what;
      EXPECT_EQ(err.Message(), c.want) << what;
      // A count equal to the throwing event's number shows that the read stopped at once.
      EXPECT_EQ(events, c.events) << what;
    }
  }
  base::Error err;
  // A fresh read of the same document gets all four ends.
  auto ends = Ends(doc, {}, &err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ends.size(), 4u);
}

}  // namespace
}  // namespace tav::xmlread
