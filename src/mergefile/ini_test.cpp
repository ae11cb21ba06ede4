/*
 * Table-driven tests of the INI driver. Each Case gives a name, the input text, the mutations
 * applied in order, and the expected text; when a fifth field is true, the expected text is
 * instead the error, which carries the operation and path before the driver's own message. The
 * cases cover keeping the file's style (CRLF, separator spacing, indentation), folding key case
 * but not section names, continuation lists, and every refusal from Scan and from ApplyOne's
 * checks. The second test checks that Parse refuses a bad file as a whole.
 */
#include <gtest/gtest.h>

#include "mergefile/driver.h"
#include "mergefile/driver_testing.h"

namespace tav::mergefile {
namespace {

using testing::Case;
using testing::Ensure;
using testing::P;

// A .pypirc shape with two features the cases need. index-servers has an empty value on its key
// line and two continuation items, so its value reads "pypi\ntestpypi". Username is capitalised,
// so setting "username" to the same value shows folded key lookup finding it and leaving the text
// unchanged.
const char kPypirc[] =
    "[distutils]\n"
    "index-servers =\n"
    "    pypi\n"
    "    testpypi\n"
    "\n"
    "[pypi]\n"
    "Username = __token__\n";

// Every case starts from a fresh parse of its input, so edits never depend on an earlier case.
TEST(INIDriverTest, Table) {
  auto d = NewINIDriver();
  // Some expected outputs follow from the scan offsets. "key =v" has no blank because value_start
  // sits past the separator at the line's end. "k =   v   " stays because the trimmed value
  // already equals "v". "remove middle section" keeps "# c" because a section ends at its last
  // entry's last value line. An indented "[x]" after an entry is a continuation, so setting k
  // drops it with the old value. " [s]" after an empty "[t]" blocks the new key, because it would
  // become that key's continuation.
  std::vector<Case> cases = {
      {"new file", "", {Set(P({"tavrin", "password"}), "tok")}, "[tavrin]\npassword = tok\n"},
      {"file without final newline", "[a]\nx = 1", {Set(P({"b", "y"}), "2")}, "[a]\nx = 1\n\n[b]\ny = 2\n"},
      {"crlf", "[a]\r\nx = 1\r\n", {Set(P({"a", "y"}), "2")}, "[a]\r\nx = 1\r\ny = 2\r\n"},
      {"set on a section",
       kPypirc,
       {Set(P({"distutils"}), "x")},
       "set distutils: a section has no value; name a key in it",
       true},
      {"ensure existing section", kPypirc, {Ensure(P({"distutils"}))}, kPypirc},
      {"ensure new section", kPypirc, {Ensure(P({"tavrin"}))}, std::string(kPypirc) + "\n[tavrin]\n"},
      {"key case folds", kPypirc, {Set(P({"pypi", "username"}), "__token__")}, kPypirc},
      {"key case folds beyond ASCII",
       "[s]\nSTRASSE_Ä = 1\n",
       {Set(P({"s", "strasse_ä"}), "1")},
       "[s]\nSTRASSE_Ä = 1\n"},
      {"section names are exact",
       "[Server]\nk = v\n",
       {Set(P({"server", "k"}), "v")},
       "[Server]\nk = v\n\n[server]\nk = v\n"},
      {"append to continuation list",
       kPypirc,
       {Append(P({"distutils", "index-servers"}), "tavrin")},
       "[distutils]\nindex-servers =\n    pypi\n    testpypi\n    tavrin\n\n[pypi]\nUsername = __token__\n"},
      {"append present", kPypirc, {Append(P({"distutils", "index-servers"}), "testpypi")}, kPypirc},
      {"append to one-line list",
       "[d]\n  servers = pypi\n",
       {Append(P({"d", "servers"}), "tavrin")},
       "[d]\n  servers = pypi\n      tavrin\n"},
      {"append to a new key", "[d]\n", {Append(P({"d", "servers"}), "tavrin")}, "[d]\nservers =\n    tavrin\n"},
      {"set keeps comment in continuation",
       "[s]\npassword = old\n# note\n    more\nnext = 1\n",
       {Set(P({"s", "password"}), "new")},
       "[s]\npassword = new\n# note\nnext = 1\n"},
      {"set keeps separator spacing", "[s]\nk:   v  \n", {Set(P({"s", "k"}), "w")}, "[s]\nk:   w\n"},
      {"set empty-valued key", "[s]\nkey =\n", {Set(P({"s", "key"}), "v")}, "[s]\nkey =v\n"},
      {"set equal value unchanged", "[s]\nk =   v   \n", {Set(P({"s", "k"}), "v")}, "[s]\nk =   v   \n"},
      {"new key copies first entry style",
       "[s]\n  a: 1\n  b: 2\n\n[t]\n",
       {Set(P({"s", "c"}), "3")},
       "[s]\n  a: 1\n  b: 2\n  c: 3\n\n[t]\n"},
      {"new key never continues a shallower last entry",
       "[s]\n  a = 1\nb = 2\n",
       {Set(P({"s", "c"}), "3")},
       "[s]\n  a = 1\nb = 2\nc = 3\n"},
      {"new key before an indented header",
       "[t]\n [s]\nk = v\n",
       {Set(P({"t", "a"}), "1")},
       "set t/a: cannot add the key here: the indented line after it would continue its value; edit the file by hand",
       true},
      {"new key after multi-line entry",
       "[s]\na = x\n    y\n[t]\n",
       {Set(P({"s", "b"}), "3")},
       "[s]\na = x\n    y\nb = 3\n[t]\n"},
      {"new key in empty section", "[s]\n[t]\n", {Ensure(P({"s", "k"}))}, "[s]\nk =\n[t]\n"},
      {"remove only section", "[s]\nk = v\n", {Remove(P({"s"}))}, ""},
      {"remove middle section",
       "[a]\nx = 1\n\n[b]\ny = 2\n# c\n\n[c]\nz = 3\n",
       {Remove(P({"b"}))},
       "[a]\nx = 1\n\n# c\n\n[c]\nz = 3\n"},
      {"remove key with continuation",
       "[s]\nk = a\n    b\n  ; keep\nn = 1\n",
       {Remove(P({"s", "k"}))},
       "[s]\n  ; keep\nn = 1\n"},
      {"remove missing", "[s]\n", {Remove(P({"s", "k"})), Remove(P({"t"})), Remove(P({"t", "k"}))}, "[s]\n"},
      {"ensure existing key", "[s]\nk = v\n", {Ensure(P({"s", "k"}))}, "[s]\nk = v\n"},
      {"indented header is a continuation", "[s]\nk = v\n  [x]\n", {Set(P({"s", "k"}), "w")}, "[s]\nk = w\n"},
      {"several in order",
       "",
       {Set(P({"a", "x"}), "1"), Set(P({"a", "y"}), "2"), Remove(P({"a", "x"}))},
       "[a]\ny = 2\n"},
      // Refusals.
      {"key before section", "k = v\n", {Ensure(P({"s"}))}, "line 1: a key comes before the first [section]", true},
      {"bad header", "[s\n", {Ensure(P({"s"}))}, "line 1: a section header must look like [name]", true},
      {"short header", "[]\n", {Ensure(P({"s"}))}, "line 1: a section header must look like [name]", true},
      {"dup section", "[s]\n[s]\n", {Ensure(P({"s"}))}, "line 2: the section is declared twice", true},
      {"dup key", "[s]\nK=1\nk=2\n", {Ensure(P({"s"}))}, "line 3: the key is set twice in its section", true},
      {"no separator",
       "[s]\nword\n",
       {Ensure(P({"s"}))},
       "line 2: expected a [section], a key = value line or a comment",
       true},
      {"empty key", "[s]\n = v\n", {Ensure(P({"s"}))}, "line 2: the key is empty", true},
      {"match",
       "",
       {Set({NodeWhere("s", "k", "v")}, "x")},
       "set s[k=v]: INI paths do not support [key=value] matches",
       true},
      {"deep", "", {Set(P({"a", "b", "c"}), "x")}, "set a/b/c: an INI path is a section, or a section and a key", true},
      {"section with ]", "", {Ensure(P({"a]"}))}, "ensure a]: a section name cannot contain ]", true},
      {"spaced section",
       "",
       {Ensure(P({" a"}))},
       "ensure  a: the section name must be non-empty, on one line, without surrounding spaces",
       true},
      {"key with =",
       "",
       {Set(P({"a", "b=c"}), "x")},
       "set a/b=c: a key name cannot contain = or : or start with [, # or ;",
       true},
      {"key starting #",
       "",
       {Set(P({"a", "#b"}), "x")},
       "set a/#b: a key name cannot contain = or : or start with [, # or ;",
       true},
      {"value break", "", {Set(P({"a", "b"}), "x\ny")}, "set a/b: the value contains a line break", true},
      {"value spaces",
       "",
       {Set(P({"a", "b"}), "x ")},
       "set a/b: the value has leading or trailing spaces, which INI readers drop",
       true},
      {"list item spaces",
       "",
       {Append(P({"a", "b"}), "x y")},
       "append a/b: a list item cannot contain spaces: INI lists are whitespace separated",
       true},
  };
  // Each failing case is reported by RunCases under its name.
  testing::RunCases(*d, cases);
}

// Parse runs the same Scan as every edit, so one bad line refuses the whole file.
TEST(INIDriverTest, ParseRefusesBadFilesAsAWhole) {
  auto d = NewINIDriver();
  auto doc = d->Parse("[a]\nx = 1\n[a]\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(), "line 3: the section is declared twice");
  // Scan skips blank and comment lines, so empty and comment-only files read as documents with no
  // sections.
  EXPECT_TRUE(d->Parse("").ok());
  EXPECT_TRUE(d->Parse("; only a comment\n\n# another\n").ok());
}

}  // namespace
}  // namespace tav::mergefile
