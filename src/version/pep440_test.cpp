/*
 * Checks PEP 440 parsing and ordering. Every pair from an ascending table, whose rows hold equal
 * spellings, must compare as the row order dictates. Parsed fields are spot-checked, malformed or
 * out-of-range texts are refused, and local labels compare as specified. A final test runs python3
 * with pip's vendored packaging over the same texts and requires the same order for every pair. A
 * failed run is reported as a missing peer.
 */
#include "version/pep440.h"

#include <utility>

#include <gtest/gtest.h>

#include "base/strings.h"

#include "testutil/peer.h"
#include "testutil/process.h"

namespace tav::version {
namespace {

// Each row is lower than the next; the texts of one row are equal.
const std::vector<std::vector<std::string>> kAscending = {
    {"0.9"},
    {"1.0.dev0", "1.0dev", "1.0-dev0"},
    {"1.0.dev1"},
    {"1.0a1.dev1"},
    {"1.0a1", "1.0alpha1", "1.0.a.1", "1.0-A1"},
    {"1.0a2.dev0"},
    {"1.0a2"},
    {"1.0a2.post1"},
    {"1.0b1", "1.0beta1"},
    {"1.0rc1", "1.0c1", "1.0RC1", "1.0pre1", "1.0preview1", "1.0-rc-1"},
    {"1.0rc2"},
    {"1", "1.0", "1.0.0", "v1.0", " 1.0 "},
    {"1.0+abc"},
    {"1.0+abc.5"},
    {"1.0+local.1"},
    {"1.0+local.2"},
    {"1.0+5"},
    {"1.0+6.a"},
    {"1.0.post0.dev0"},
    {"1.0.post0", "1.0-0", "1.0post", "1.0.rev0", "1.0r"},
    {"1.0.post1", "1.0-1"},
    {"1.1.dev0"},
    {"1.1rc1"},
    {"1.1"},
    {"1.10"},
    {"2!0.1"},
};

TEST(Pep440, OrderTable) {
  std::vector<std::pair<std::string, Pep440>> flat;
  // Parses everything first, so the pairwise loop below can index flat by running counters.
  for (std::size_t row = 0; row < kAscending.size(); ++row) {
    for (const std::string& text : kAscending[row]) {
      auto v = ParsePep440(text);
      ASSERT_TRUE(v) << text;
      flat.emplace_back(text, *v);
    }
  }
  std::size_t i = 0;
  // i and j walk flat in the same row-major order it was built in, so row and other give the
  // expected sign for flat[i] against flat[j].
  for (std::size_t row = 0; row < kAscending.size(); ++row) {
    for (std::size_t k = 0; k < kAscending[row].size(); ++k, ++i) {
      std::size_t j = 0;
      for (std::size_t other = 0; other < kAscending.size(); ++other) {
        for (std::size_t m = 0; m < kAscending[other].size(); ++m, ++j) {
          int want = row < other ? -1 : row > other ? 1 : 0;
          EXPECT_EQ(flat[i].second.Compare(flat[j].second), want) << flat[i].first << " vs " << flat[j].first;
        }
      }
    }
  }
}

TEST(Pep440, ParsedParts) {
  // One text covers every part: uppercase V, epoch, trailing zeros dropped, rc, post, dev, and a
  // local label split on hyphen and underscore and lowered.
  auto v = ParsePep440("V2!1.2.0.0rc3.post4.dev5+Ubuntu-1_A");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->epoch, 2);
  EXPECT_EQ(v->release, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(v->pre, 3);
  EXPECT_EQ(v->preNum, 3);
  EXPECT_EQ(v->post, 4);
  EXPECT_EQ(v->dev, 5);
  EXPECT_EQ(v->local, (std::vector<std::string>{"ubuntu", "1", "a"}));
  EXPECT_TRUE(v->IsPrerelease());
  EXPECT_EQ(ParsePep440("0.0")->release, std::vector<int64_t>{0});
  EXPECT_FALSE(ParsePep440("1.0.post1")->IsPrerelease());
  EXPECT_TRUE(ParsePep440("1.0.dev1")->IsPrerelease());
}

TEST(Pep440, Unparsed) {
  for (const char* text :
       {"", "latest", "1.0beta1.2", "1..0", "1.0+", "1.0+a..b", ".1", "1.0a1b1", "9223372036854775808",
        "1.9223372036854775808", "1.0.post99999999999999999999", "1.0_1", "1!", "a1.0"}) {
    EXPECT_FALSE(ParsePep440(text)) << text;
  }
  // The largest int64 parses, while one more is refused above.
  EXPECT_TRUE(ParsePep440("9223372036854775807"));
}

TEST(Pep440, LocalParts) {
  EXPECT_EQ(ComparePep440Local({"10"}, {"9"}), 1);
  EXPECT_EQ(ComparePep440Local({"007"}, {"7"}), 0);
  EXPECT_EQ(ComparePep440Local({"99999999999999999999999"}, {"99999999999999999999998"}), 1);
  EXPECT_EQ(ComparePep440Local({"1"}, {"z"}), 1);
  EXPECT_EQ(ComparePep440Local({"abc"}, {"abd"}), -1);
  EXPECT_EQ(ComparePep440Local({"a"}, {"a", "0"}), -1);
  EXPECT_EQ(ComparePep440Local({}, {}), 0);
}

// The same order as pip's own (its vendored packaging), pair by pair, over
// the table and a few more spellings.
TEST(Pep440, AgreesWithPipsPackaging) {
  const char* python = "/usr/bin/python3";
  // The script prints one character per ordered pair, row-major over its arguments, matching how
  // got is built below.
  const std::string script =
      "import sys\n"
      "from pip._vendor.packaging.version import Version\n"
      "vs = [Version(a) for a in sys.argv[1:]]\n"
      "print(''.join('<' if a < b else '>' if a > b else '=' for a in vs for b in vs))\n";
  std::vector<std::string> texts;
  for (const auto& row : kAscending) texts.insert(texts.end(), row.begin(), row.end());
  for (const char* more :
       {"1.0.0.0.1", "0!1", "1.0a", "1.0b0", "1.0c", "1.0.post", "1.0+1.a", "1.0+a.1", "1.0+a1", "1.0+0", "1.0+00",
        "1.0.dev", "2.0.0-1", "1.0a1-1", "1.0.0+UBUNTU", "1!1.0rc1.post2.dev3+x.7"}) {
    texts.push_back(more);
  }
  std::vector<std::string> argv = {python, "-c", script};
  argv.insert(argv.end(), texts.begin(), texts.end());
  // HOME names a missing directory, so the user's own Python files do not take part in the run.
  auto r = testutil::Run({.argv = argv, .env = {{"HOME", "/nonexistent"}}});
  // A failing interpreter or absent pip is reported through TAV_PEER_MISSING with Python's stderr.
  if (r.exit_code != 0) TAV_PEER_MISSING() << "Debian's python3-pip is missing: " << r.err;
  std::string want(base::TrimSpace(r.out));
  // want holds one character per ordered pair, so its length must be the square of the text count
  // before it is indexed.
  ASSERT_EQ(want.size(), texts.size() * texts.size());
  std::string got;
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      int c = ParsePep440(a)->Compare(*ParsePep440(b));
      got += c < 0 ? '<' : c > 0 ? '>' : '=';
    }
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Index i maps back to its pair: i / size gives the left text and i % size the right.
    EXPECT_EQ(got[i], want[i]) << texts[i / texts.size()] << " vs " << texts[i % texts.size()];
  }
}

}  // namespace
}  // namespace tav::version
