/*
 * Checks the texts that ops, steps, paths and mutations print, and the messages of Validate and
 * ValidateMutations, against fixed strings. A valid mutation gives an empty message. A list's
 * failure is prefixed with the failing mutation's position counted from 1 and with its text.
 * Because that text never includes the value, the value cannot leak into a message.
 */
#include "mergefile/mutation.h"

#include <gtest/gtest.h>

namespace tav::mergefile {
namespace {

TEST(MutationTest, Texts) {
  EXPECT_EQ(String(Op::kSet), "set");
  EXPECT_EQ(String(Op::kAppend), "append");
  // Any value outside the four named ops prints as op(n), zero and negatives included.
  EXPECT_EQ(String(static_cast<Op>(0)), "op(0)");
  EXPECT_EQ(String(static_cast<Op>(-7)), "op(-7)");
  // An empty match value still prints its brackets, so a step with a match key stays distinct from
  // a plain one.
  EXPECT_EQ(NodeWhere("server", "id", "").String(), "server[id=]");
  EXPECT_EQ(NodeWhere("server", "@id", "a/b").String(), "server[@id=a/b]");
  EXPECT_EQ(String(Path{}), "");
  EXPECT_EQ(Set({Node("registries"), Node("tavrin"), Node("index")}, "https://x").String(),
            "set registries/tavrin/index");
  // No escaping is done, so a "/" inside a name and an empty last step give a text that cannot be
  // split back into the same path.
  EXPECT_EQ(Set({Node("a/b"), Node("")}, "x").String(), "set a/b/");
  // The value never shows.
  EXPECT_EQ(Append({Node("k")}, "s3cret-token").String(), "append k");
}

TEST(MutationTest, Validation) {
  struct Row {
    Mutation m;
    std::string want;
  };
  // Each row pairs a mutation with Validate's message, and an empty want means valid. A set may
  // have an empty value, but an append may not.
  std::vector<Row> rows = {
      {Set({Node("a")}, ""), ""},
      {Append({Node("a")}, ""), "append needs a value"},
      {Mutation{Op::kEnsure, {Node("a")}, "v"}, "ensure takes no value"},
      {Mutation{Op::kRemove, {Node("a")}, "v"}, "remove takes no value"},
      {Mutation{static_cast<Op>(0), {Node("a")}, ""}, "unknown operation"},
      {Mutation{static_cast<Op>(5), {Node("a")}, ""}, "unknown operation"},
      {Set({}, "x"), "empty path"},
      {Set({Node("a"), Node(""), Node("b")}, "x"), "empty step name"},
      {Set({NodeWhere("server", "id", "")}, "x"), "a match needs both a key and a value"},
      {Set({NodeWhere("server", "", "v")}, "x"), "a match needs both a key and a value"},
      // The op is checked before the path.
      {Append({}, ""), "append needs a value"},
  };
  for (const Row& r : rows) {
    // A failing row is labelled with its mutation's text.
    SCOPED_TRACE(r.m.String());
    EXPECT_EQ(Validate(r.m).Message(), r.want);
  }
}

TEST(MutationTest, ListValidationNamesTheFirstFailure) {
  EXPECT_EQ(ValidateMutations({}).Message(), "no mutations to apply");
  std::vector<Mutation> list = {
      Set({Node("x")}, "1"),
      Remove({Node("y")}),
      Set({Node("a"), Node(""), Node("b")}, "secret-value"),
      Append({Node("z")}, ""),
  };
  base::Error err = ValidateMutations(list);
  // The third mutation is reported as number 3. The fourth mutation is also invalid but is never
  // reached, and the value is absent from the message.
  EXPECT_EQ(err.Message(), "mutation 3 (set a//b): empty step name");
  EXPECT_EQ(err.Message().find("secret-value"), std::string::npos);
  EXPECT_EQ(ValidateMutations({Mutation{static_cast<Op>(5), {Node("a")}, ""}}).Message(),
            "mutation 1 (op(5) a): unknown operation");
  EXPECT_EQ(ValidateMutations({Mutation{Op::kEnsure, {Node("a")}, "v"}}).Message(),
            "mutation 1 (ensure a): ensure takes no value");
  EXPECT_TRUE(ValidateMutations({Set({Node("a")}, "")}).ok());
}

}  // namespace
}  // namespace tav::mergefile
