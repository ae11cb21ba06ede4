/*
 * Table tests for Newest and MessageList. Each case feeds offers or texts in order and checks the
 * chosen label or the joined message. Newest is checked for tier precedence over numeric order and
 * for first-of-equals ties. MessageList is checked for the ten-entry cap with either end kept and
 * for the trailing dots.
 */
#include "version/choice.h"

#include <gtest/gtest.h>

namespace tav::version {
namespace {

TEST(Newest, ReleaseBeforePrereleaseBeforePseudoFirstOfEquals) {
  struct Offer {
    int order;          // what "newer" compares
    std::string label;  // tells equal versions apart
    Tier tier;
  };
  constexpr Tier R = Tier::kRelease, P = Tier::kPrerelease, S = Tier::kPseudo;
  struct Case {
    std::string name;
    std::vector<Offer> offers;
    std::string want;  // the label of the choice; empty: none
  } cases[] = {
      {"nothing offered", {}, ""},
      {"the newest release", {{1, "a", R}, {3, "b", R}, {2, "c", R}}, "b"},
      {"a release beats a newer pre-release after it", {{1, "a", R}, {9, "b", P}}, "a"},
      {"a release beats a newer pre-release before it", {{9, "a", P}, {1, "b", R}}, "b"},
      {"a release seen last beats every pre-release", {{9, "a", P}, {8, "b", P}, {1, "c", R}}, "c"},
      {"the newest pre-release when there is no release", {{2, "a", P}, {5, "b", P}, {3, "c", P}}, "b"},
      {"of equal versions the first", {{4, "a", R}, {4, "b", R}, {2, "c", R}}, "a"},
      {"of equal pre-releases the first", {{4, "a", P}, {4, "b", P}}, "a"},
      {"a tagged pre-release beats a newer pseudo-version", {{9, "a", S}, {1, "b", P}, {8, "c", S}}, "b"},
      {"the newest pseudo-version when nothing else", {{1, "a", S}, {7, "b", S}, {7, "c", S}}, "b"},
      {"a release beats them all", {{9, "a", S}, {9, "b", P}, {1, "c", R}, {0, "d", P}}, "c"},
  };
  for (const Case& c : cases) {
    // newer compares only order, so the label shows which of two equal versions was kept. A fresh
    // Newest per case keeps one case's choice out of the next.
    Newest<Offer> newest([](const Offer& a, const Offer& b) { return a.order > b.order; });
    for (const Offer& o : c.offers) newest.Offer(o, o.tier);
    const Offer* best = newest.Best();
    // With no offers Best is null, and the empty label then matches the "nothing offered" case.
    EXPECT_EQ(best ? best->label : "", c.want) << c.name;
  }
}

// Numbered(3) is {"1", "2", "3"}; an n of zero or less gives an empty list.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::to_string(i));
  return out;
}

// For Numbered(25) with kLast, each of the fifteen texts past ten evicts the front, leaving 16 to
// 25, and the cut flag appends ", ...". Empty texts are kept and joined like any other.
TEST(MessageList, AtMostTenThenDots) {
  struct Case {
    std::vector<std::string> texts;
    Keep keep;
    std::string want;
  } cases[] = {
      {{}, Keep::kFirst, ""},
      {{}, Keep::kLast, ""},
      {{"1.0"}, Keep::kLast, "1.0"},
      {Numbered(10), Keep::kFirst, "1, 2, 3, 4, 5, 6, 7, 8, 9, 10"},
      {Numbered(10), Keep::kLast, "1, 2, 3, 4, 5, 6, 7, 8, 9, 10"},
      {Numbered(11), Keep::kFirst, "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ..."},
      {Numbered(11), Keep::kLast, "2, 3, 4, 5, 6, 7, 8, 9, 10, 11, ..."},
      {Numbered(25), Keep::kFirst, "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ..."},
      {Numbered(25), Keep::kLast, "16, 17, 18, 19, 20, 21, 22, 23, 24, 25, ..."},
      {{"", "1.0", ""}, Keep::kFirst, ", 1.0, "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListForMessage(c.texts, c.keep), c.want)
        << c.texts.size() << (c.keep == Keep::kFirst ? " first" : " last");
  }
}

}  // namespace
}  // namespace tav::version
