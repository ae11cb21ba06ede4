/*
 * Table tests for the project-page reader, the reference decoder and the name normalizer. Each
 * ParsePage case renders its links through Show as one string per link, so a single string states
 * the file, the resolved URL, the digest, the yank flag and the Python constraint. The
 * hostile-page test builds large malformed pages that finish quickly only if each is read in one
 * pass.
 */
#include <gtest/gtest.h>

#include "format/pypi/pypi.h"

namespace tav::pypi {
namespace {

// The page URL that the hostile tests resolve against; the table test uses an identical local
// base.
const std::string kPage = "https://r.example/repo/simple/demo/";

// "file url #alg=hash [yanked] [py=...]" per link.
std::vector<std::string> Show(const std::vector<link>& links) {
  // Optional parts appear only when set, so an empty HashAlgorithm or RequiresPython adds nothing.
  std::vector<std::string> out;
  for (const link& l : links) {
    std::string s = l.File + " " + l.URL;
    if (!l.HashAlgorithm.empty()) s += " #" + l.HashAlgorithm + "=" + l.Hash;
    if (l.Yanked) s += " yanked";
    if (!l.RequiresPython.empty()) s += " py=" + l.RequiresPython;
    out.push_back(s);
  }
  return out;
}

TEST(ParsePage, Table) {
  const std::string base = "https://r.example/repo/simple/demo/";
  struct Case {
    std::string name, page;
    std::vector<std::string> want;
  } cases[] = {
      {"relative with digest",
       R"(<html><body><a href="demo-1.0.tar.gz#sha256=AB12">demo-1.0.tar.gz</a></body></html>)",
       {"demo-1.0.tar.gz " + base + "demo-1.0.tar.gz #sha256=AB12"}},
      {"upper-case algorithm",
       R"(<a href="/f/d.whl#SHA256= ab ">d.whl</a>)",
       {"d.whl https://r.example/f/d.whl #sha256=ab"}},
      {"upper-case single-quoted HREF, bare data-yanked",
       "<A HREF='d-1.whl' data-yanked data-requires-python='&gt;=3.8'>d-1.whl</A>",
       {"d-1.whl " + base + "d-1.whl yanked py=>=3.8"}},
      {"entities in href and text",
       R"(<a href="x?a=1&amp;b=2">a&amp;b&#x2D;&#45;&lt;</a>)",
       {"a&b--< " + base + "x?a=1&b=2"}},
      {"comment hides an anchor",
       R"(<!-- <a href="gone.whl">gone.whl</a> --><a href="k.whl">k.whl</a>)",
       {"k.whl " + base + "k.whl"}},
      {"unterminated comment ends the page",
       R"(<a href="k.whl">k.whl</a><!-- <a href="x.whl">x</a>)",
       {"k.whl " + base + "k.whl"}},
      {"script and style hide anchors",
       R"(<script>"<a href='s.whl'>s</a>"</SCRIPT><style><a href="t.whl">t</a></style><a href="k.whl">k.whl</a>)",
       {"k.whl " + base + "k.whl"}},
      {"script without its end",
       R"(<a href="k.whl">k.whl</a><script><a href="s.whl">s</a>)",
       {"k.whl " + base + "k.whl"}},
      {"base before the anchors moves them",
       R"(<head><base href="../../files/"></head><a href="k.whl">k.whl</a>)",
       {"k.whl https://r.example/repo/files/k.whl"}},
      {"base after an anchor changes nothing",
       R"(<a href="k.whl">k.whl</a><base href="/else/"><a href="l.whl">l.whl</a>)",
       {"k.whl " + base + "k.whl", "l.whl " + base + "l.whl"}},
      {"missing end tag: named after the path",
       R"(<a href="/p/demo-2.0.zip#md5=00">)",
       {"demo-2.0.zip https://r.example/p/demo-2.0.zip #md5=00"}},
      {"markup in the text is dropped", R"(<a href="k.whl"><b>k</b>.whl</a>)", {"k.whl " + base + "k.whl"}},
      {"abbr ends an anchor", R"(<a href="k.whl">k.whl</abbr>)", {"k.whl " + base + "k.whl"}},
      {"empty text: the path's last segment",
       R"(<a href="dir/x%20y.whl"> </a>)",
       {"x y.whl " + base + "dir/x%20y.whl"}},
      {"anchors without href or with a blank one",
       R"(<a name="x">x</a><a href=" ">y</a><a href="k.whl">k.whl</a>)",
       {"k.whl " + base + "k.whl"}},
      {"unquoted values and a repeated attribute",
       R"(<a href=k.whl href=other.whl>k.whl</a>)",
       {"k.whl " + base + "k.whl"}},
      {"stray quote drops only its own tag",
       R"(<a href="x.whl>x</a><a href='k.whl'>k.whl</a>)",
       {"k.whl " + base + "k.whl"}},
      {"a < inside a tag is no tag", R"(<a href=k.whl <a href="l.whl">l.whl</a>)", {"l.whl " + base + "l.whl"}},
      {"processing instruction and doctype",
       R"(<?xml version="1.0"?><!DOCTYPE html><a href="k.whl">k.whl</a>)",
       {"k.whl " + base + "k.whl"}},
      {"other elements and end tags ignored",
       R"(<h1>Links</h1><br/><a href="k.whl">k.whl</a></body>)",
       {"k.whl " + base + "k.whl"}},
  };
  // The case name goes into any failure message, so a mismatch points at its case.
  for (const auto& c : cases) {
    EXPECT_EQ(Show(parsePage(c.page, base)), c.want) << c.name;
  }
  // A page URL with an unclosed IPv6 bracket does not parse, so even a valid anchor yields no
  // links.
  EXPECT_TRUE(parsePage(R"(<a href="k.whl">k</a>)", "http://[::1").empty());
}

// Malformed pages are read in one pass: a stray quote is searched for once,
// a huge attribute or a missing end tag is walked once.
TEST(ParsePage, HostilePagesStayLinear) {
  std::string quotes;
  // Each of the 200000 tags opens a double quote that never closes; the first failed search sets
  // the scanner's flag, and the rest are rejected without searching.
  for (int i = 0; i < 200000; ++i) quotes += "<a href=\"x ";
  EXPECT_TRUE(parsePage(quotes, kPage).empty());

  // The 10 MiB quoted value is found with one search, and the anchor's text after it still reads.
  std::string huge = "<a href=\"k.whl\" data-x=\"" + std::string(10 << 20, 'y') + "\">k.whl</a>";
  EXPECT_EQ(Show(parsePage(huge, kPage)), std::vector<std::string>{"k.whl " + kPage + "k.whl"});

  std::string open;
  // No anchor has an end tag, so the search from the first one reaches the page end and stops the
  // scan.
  for (int i = 0; i < 100000; ++i) open += "<a href=\"k" + std::to_string(i) + ".whl\">";
  auto links = parsePage(open, kPage);
  ASSERT_EQ(links.size(), 1u);  // the first anchor has no end tag: the scan ends there
  EXPECT_EQ(links[0].File, "k0.whl");
}

// The cases cover exact and legacy names, optional semicolons, hex and decimal numbers, the 128 to
// 159 range, invalid code points and references left as text.
TEST(DecodeEntities, References) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&quot;&apos;&#39;", "<>\"''"},
      {"&ampx &amp", "&x &"},
      {"&#x41;&#65&#X42;", "AAB"},
      {"&#128;&#0;&#xD800;&#99999999999;", "\u20AC\uFFFD\uFFFD\uFFFD"},
      {"&#;&#x;&;&unknown;&", "&#;&#x;&;&unknown;&"},
      {"&nbsp;&eacute;&yuml;&AElig", "\u00A0\u00E9\u00FF\u00C6"},
      {"&notit;", "\u00ACit;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeEntities(c.in), c.want) << c.in;
}

// Mixed separators and mixed case reduce to one lower-case hyphenated form.
TEST(NormalizeName, RunsOfSeparators) {
  EXPECT_EQ(normalizeName("My_Package.Name"), "my-package-name");
  EXPECT_EQ(normalizeName("a--_.b"), "a-b");
  EXPECT_EQ(normalizeName("ABC"), "abc");
}

}  // namespace
}  // namespace tav::pypi
