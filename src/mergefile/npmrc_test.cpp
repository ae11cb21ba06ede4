/*
 * Drives the npmrc driver through a table. Each case gives a starting text and a mutation list. It
 * then gives either the text expected afterwards or, when the trailing flag is true, the expected
 * error, prefixed by the failing mutation's text.
 */
#include <gtest/gtest.h>

#include "mergefile/driver.h"
#include "mergefile/driver_testing.h"

namespace tav::mergefile {
namespace {

using testing::Case;
using testing::Ensure;
using testing::P;

TEST(NpmrcDriverTest, Table) {
  auto d = NewNpmrcDriver();
  // These cases pin the driver's exact behaviour. Comment lines are never keys, and key matching
  // is case sensitive. An unchanged value keeps its spacing. Remove drops the last line together
  // with the preceding line break. A duplicated key only blocks mutations that name it.
  std::vector<Case> cases = {
      {"new file", "", {Set(P({"registry"}), "https://r/")}, "registry=https://r/\n"},
      {"spacing kept",
       "registry = https://old/ \n",
       {Set(P({"registry"}), "https://new/")},
       "registry = https://new/\n"},
      {"bare key, empty value", "always-auth\n", {Set(P({"always-auth"}), "")}, "always-auth=\n"},
      {"bare key, value", "always-auth  \n", {Set(P({"always-auth"}), "true")}, "always-auth=true\n"},
      {"same value any spacing",
       "registry =   https://r/   \n",
       {Set(P({"registry"}), "https://r/")},
       "registry =   https://r/   \n"},
      {"comment is not a key",
       "; registry=https://c/\n",
       {Set(P({"registry"}), "https://r/")},
       "; registry=https://c/\nregistry=https://r/\n"},
      {"token key",
       "registry=https://r/\n",
       {Set(P({"//r/:_authToken"}), "tok")},
       "registry=https://r/\n//r/:_authToken=tok\n"},
      {"case matters", "Registry=a\n", {Set(P({"registry"}), "b")}, "Registry=a\nregistry=b\n"},
      {"no final newline", "a=1", {Set(P({"b"}), "2")}, "a=1\nb=2\n"},
      {"crlf", "a=1\r\n", {Set(P({"b"}), "2")}, "a=1\r\nb=2\r\n"},
      {"ensure", "a=1\n", {Ensure(P({"b"})), Ensure(P({"a"}))}, "a=1\nb=\n"},
      {"remove", "a=1\nb=2\nc=3", {Remove(P({"c"})), Remove(P({"a"})), Remove(P({"zz"}))}, "b=2\n"},
      {"trailing text dropped", "a = 1 ; note\n", {Set(P({"a"}), "2")}, "a = 2\n"},
      {"section refused",
       "a=1\n  [x]\n",
       {Set(P({"a"}), "2")},
       "line 2: a [section] header; tav does not edit .npmrc files with sections",
       true},
      {"append refused", "", {Append(P({"k"}), "v")}, "append k: .npmrc has no lists to append to", true},
      {"duplicate",
       "a=1\n a = 2\n",
       {Set(P({"a"}), "3")},
       "set a: the key is set more than once in the file; remove the duplicate by hand",
       true},
      {"duplicate not named", "a=1\na=2\n", {Set(P({"b"}), "3")}, "a=1\na=2\nb=3\n"},
      {"two steps", "", {Set(P({"a", "b"}), "3")}, "set a/b: .npmrc paths have exactly one plain step, the key", true},
      {"match",
       "",
       {Set({NodeWhere("a", "k", "v")}, "3")},
       "set a[k=v]: .npmrc paths have exactly one plain step, the key",
       true},
      {"key with =",
       "",
       {Set(P({"a=b"}), "3")},
       "set a=b: the key must be non-empty, on one line, without \"=\" or surrounding spaces",
       true},
      {"key with ;", "", {Set(P({";a"}), "3")}, "set ;a: a key cannot start with ;, # or [", true},
      {"value spaces",
       "",
       {Set(P({"a"}), " 3")},
       "set a: the value has leading or trailing spaces, which npm drops",
       true},
      {"value break", "", {Set(P({"a"}), "3\n")}, "set a: the value contains a line break", true},
  };
  testing::RunCases(*d, cases);
}

}  // namespace
}  // namespace tav::mergefile
