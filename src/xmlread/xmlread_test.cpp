#include "xmlread/xmlread.h"

#include <gtest/gtest.h>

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
  ASSERT_EQ(ends.size(), 5u);
  EXPECT_EQ(ends[0], ns + "|/package/metadata/id=Hello.World");
  EXPECT_EQ(ends[2], ns + "|/package/metadata/description=a <b> c & d");

  std::string min_client;
  err = ReadString(nuspec, "doc.xml", {}, [&](const Event& ev) -> base::Error {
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
  for (const auto& c : cases) {
    base::Error err;
    Ends(c.doc, c.limits, &err);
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
  EXPECT_EQ(seen, 2);
  base::StringReader r(doc);
  err = Read(r, "doc.xml", {}, [](const Event&) { return base::Error::New("mine"); });
  EXPECT_EQ(err.Message(), "mine");
}

}  // namespace
}  // namespace tav::xmlread
