// Test helpers for the drivers: run a list of mutations over some bytes the
// way the editor does and give the new bytes or the error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mergefile/driver.h"
#include "mergefile/mutation.h"

namespace tav::mergefile::testing {

struct Outcome {
  bool ok = false;
  std::string text;  // the new bytes, or the error's text
};

// Parse, reproduce, apply, serialise; then apply the same list to the result
// and require that nothing more changes.
inline Outcome Run(const Driver& d, std::string_view input, const std::vector<Mutation>& muts) {
  auto doc = d.Parse(input);
  if (!doc.ok()) return {false, doc.error().Message()};
  auto same = d.Serialize(**doc);
  if (!same.ok()) return {false, same.error().Message()};
  EXPECT_EQ(*same, input) << "the driver does not reproduce its input";
  auto applied = d.Apply(*doc, muts);
  if (!applied.ok()) return {false, applied.error().Message()};
  auto out = d.Serialize(**applied);
  if (!out.ok()) return {false, out.error().Message()};
  auto again = d.Parse(*out);
  EXPECT_TRUE(again.ok()) << "the result does not parse: " << again.error().Message();
  if (again.ok()) {
    auto twice = d.Apply(*again, muts);
    EXPECT_TRUE(twice.ok()) << "applying twice fails: " << twice.error().Message();
    if (twice.ok()) {
      auto out2 = d.Serialize(**twice);
      EXPECT_TRUE(out2.ok());
      if (out2.ok()) {
        EXPECT_EQ(*out2, *out) << "not idempotent";
      }
    }
  }
  return {true, *out};
}

inline Path P(std::initializer_list<const char*> names) {
  Path p;
  for (const char* n : names) p.push_back(Node(n));
  return p;
}

inline Mutation Ensure(Path p) { return Mutation{Op::kEnsure, std::move(p), {}}; }

// One row of a driver table.
struct Case {
  std::string name;
  std::string input;
  std::vector<Mutation> muts;
  std::string want;  // the new bytes, or the error text when err is set
  bool err = false;
};

inline void RunCases(const Driver& d, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(d, c.input, c.muts);
    if (c.err) {
      EXPECT_FALSE(o.ok) << "unexpected success: " << o.text;
      EXPECT_EQ(o.text, c.want);
    } else {
      EXPECT_TRUE(o.ok) << o.text;
      EXPECT_EQ(o.text, c.want);
    }
  }
}

}  // namespace tav::mergefile::testing
