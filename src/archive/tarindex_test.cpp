/*
 * Tests the tar index against archives built by the tartest helpers: name cleaning by table, every
 * header form the indexer reads, link resolution inside the index, and each refusal with its error
 * text. Each archive is a string read through platform::BytesAt. A member's bytes are checked by
 * cutting the tar string at the offset and size the index gives for it.
 */
#include "archive/tarindex.h"

#include <vector>

#include <gtest/gtest.h>

#include "archive/tar_test.h"

namespace tav::archive {
namespace {

using namespace tartest;

// Indexes the whole string: the size passed is the string's length, so a member whose data runs
// past the string's end counts as a truncation.
base::Result<TarIndex> Index(const std::string& tar, const TarLimits& limits = {}) {
  platform::BytesAt r(tar);
  return IndexTar(r, static_cast<int64_t>(tar.size()), limits);
}

// The data of name as the index places it in tar; "<absent>" when it does
// not resolve.
std::string Data(const std::string& tar, const TarIndex& idx, const std::string& name) {
  // Resolve follows links, so Data of a link name gives the bytes of the member the chain ends at.
  auto e = idx.Resolve(name);
  if (!e) return "<absent>";
  // Checks that the data lies inside the file before substr cuts it out, so a bad offset fails the
  // test instead of giving short or wrong bytes.
  EXPECT_LE(e->Off + e->Size, static_cast<int64_t>(tar.size()));
  return tar.substr(static_cast<std::size_t>(e->Off), static_cast<std::size_t>(e->Size));
}

TEST(CleanTarName, Table) {
  // Leading ".." segments survive cleaning while ".." at the root stops at "/": "../a/../../b"
  // keeps both, "/a/../.." is "/", and "a/b/../../.." climbs one past its start.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"./index.json", "index.json"},
      {"a//b/", "a/b"},
      {"a/./b/../c", "a/c"},
      {"..", ".."},
      {"../a/../../b", "../../b"},
      {"/a/../..", "/"},
      {"a\\b\\c", "a/b/c"},
      {"./", "."},
      {"/./x/", "/x"},
      {"a/b/../../..", ".."},
  };
  // The input is streamed into the failure message so a wrong case names itself.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanTarName(in), want) << in;
}

// Every header form the index reads gives the member's own bytes.
TEST(IndexTar, HeaderForms) {
  // 150 bytes is more than the 100-byte ustar name field holds, so this name can only come from
  // the GNU long name header before "short".
  std::string long_name = "blobs/sha256/" + std::string(150, 'a');
  // A 12-byte size field whose first byte 0x80 marks base-256 and whose last byte gives the value
  // 5, the length of "12345".
  std::string base256(12, '\0');
  base256[0] = static_cast<char>(0x80);
  base256[11] = 5;
  // The pax block gives the next header a new name and a size of 4, so that header's own name
  // "ignored" and size 999 are not used and its data is the four bytes "paxd".
  std::string tar = Member("./index.json", "{\"x\":1}") +                           // ./ prefix
                    Header("name-in-prefix", '0', 3, "", "dir/sub") + Pad("pre") +  // ustar prefix
                    Pax(PaxRecord("path", "pax/name") + PaxRecord("size", "4")) +   // pax overrides
                    Header("ignored", '0', 999) + Pad("paxd") +                     //
                    Member("././@LongLink", long_name, 'L') + Member("short", "long") +
                    Pax(PaxRecord("comment", "global"), 'g') +                // a global header is read and skipped
                    Header("b256", '0', 0, "", "", base256) + Pad("12345") +  //
                    Header("old", '\0', 3) + Pad("old") +                     // pre-POSIX regular
                    Header("olddir/", '\0', 0) + Member("dir", "", '5') +     // directories skipped
                    Member("dup", "first") + Member("./dup", "second") +      // the last one wins
                    End();
  auto idx = Index(tar);
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  EXPECT_EQ(Data(tar, *idx, "index.json"), "{\"x\":1}");
  EXPECT_EQ(Data(tar, *idx, "dir/sub/name-in-prefix"), "pre");
  EXPECT_EQ(Data(tar, *idx, "pax/name"), "paxd");
  EXPECT_EQ(Data(tar, *idx, "ignored"), "<absent>");
  EXPECT_EQ(Data(tar, *idx, long_name), "long");
  EXPECT_EQ(Data(tar, *idx, "b256"), "12345");
  EXPECT_EQ(Data(tar, *idx, "old"), "old");
  EXPECT_EQ(Data(tar, *idx, "dup"), "second");
  EXPECT_EQ(idx->Entries().count("olddir"), 0u);
  EXPECT_EQ(idx->Entries().count("dir"), 0u);
  // Seven names: index.json, the prefixed name, pax/name, the long name, b256, old and dup;
  // directories, replaced names and the long-name and pax headers themselves add none.
  EXPECT_EQ(idx->Entries().size(), 7u);

  // An input with no header at all indexes to nothing instead of being a truncation.
  auto empty = Index("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Entries().empty());
  // A single zero block after the last member, instead of the usual two, still ends the archive.
  auto one_zero_block = Index(Member("a", "x") + std::string(512, '\0'));
  ASSERT_TRUE(one_zero_block.ok()) << one_zero_block.error().Message();
}

TEST(IndexTar, LinksResolveInsideTheIndexOnly) {
  // The first two links resolve relative to blobs/sha256, the '1' links from the archive's root;
  // the chain c1 to c5, the loop and the escaping link test the look-up bound and the index
  // boundary.
  std::string tar = Member("blobs/sha256/real", "data") +
                    Link("blobs/sha256/sym", "real") +                // relative to its directory
                    Link("blobs/sha256/abs", "/blobs/sha256/real") +  // taken as relative too
                    Link("blobs/sha256/hard", "./blobs/sha256/real", '1') + Link("c1", "blobs/sha256/real", '1') +
                    Link("c2", "c1", '1') + Link("c3", "c2", '1') + Link("c4", "c3", '1') +
                    Link("c5", "c4", '1') +  // four and five links
                    Link("loop", "loop") + Link("out", "../../etc/passwd") + End();
  auto idx = Index(tar);
  ASSERT_TRUE(idx.ok()) << idx.error().Message();
  EXPECT_EQ(Data(tar, *idx, "blobs/sha256/sym"), "data");
  // The leading "/" is dropped and the target joined to the link's directory, giving a name the
  // index does not hold.
  EXPECT_EQ(Data(tar, *idx, "blobs/sha256/abs"), "<absent>") << "blobs/sha256/blobs/sha256/real is not there";
  EXPECT_EQ(idx->Entries().at("blobs/sha256/abs").Link, "blobs/sha256/blobs/sha256/real");
  EXPECT_EQ(Data(tar, *idx, "blobs/sha256/hard"), "data");
  // c4 takes five look-ups, c4, c3, c2, c1 and the real member, which is kMaxLinkLookups; c5 would
  // need six.
  EXPECT_EQ(Data(tar, *idx, "c4"), "data");
  EXPECT_EQ(Data(tar, *idx, "c5"), "<absent>");
  // A link to itself stops when the look-ups run out rather than looping.
  EXPECT_EQ(Data(tar, *idx, "loop"), "<absent>");
  // The cleaned target climbs out of the archive's root, so no name in the index can match it.
  EXPECT_EQ(Data(tar, *idx, "out"), "<absent>");
}

TEST(IndexTar, Refusals) {
  // negative is all 0xff bytes, a negative base-256 number; huge is 0x80 followed by eleven 0xff
  // bytes, a value wider than 63 bits.
  std::string negative(12, '\xff');
  std::string huge(12, '\0');
  huge[0] = static_cast<char>(0x80);
  for (int i = 1; i < 12; ++i) huge[i] = '\xff';
  // Changing the name's first byte after the header was built breaks its checksum, so the header
  // at offset 0 is refused.
  std::string bad_sum = Member("a", "x");
  bad_sum[0] = 'b';
  struct Case {
    std::string what, tar, err;
    TarLimits limits{};
  };
  // The record "8 path=a\n" is nine bytes but says eight. With MaxTotalNames 6, "aaaa" and "bbbb"
  // take eight. With MaxNames 2, the duplicate "a" replaces the first and "c" is a third name; in
  // the last case even a directory header, which would not be stored, is refused once two names
  // are held.
  const std::vector<Case> cases = {
      {"GNU sparse", Header("sp", 'S', 0) + End(), "sp is a sparse file, which an image archive does not hold"},
      {"pax sparse", Pax(PaxRecord("GNU.sparse.major", "1")) + Member("./sp", "x") + End(),
       "sp is a sparse file, which an image archive does not hold"},
      {"negative base-256", Header("n", '0', 0, "", "", negative) + End(), "invalid size"},
      {"overflowing base-256", Header("n", '0', 0, "", "", huge) + End(), "invalid size"},
      {"not octal", Header("n", '0', 0, "", "", "0000000012x") + End(), "invalid size"},
      {"negative pax size", Pax(PaxRecord("size", "-1")) + Member("n", "") + End(), "invalid size \"-1\""},
      {"overflowing pax size", Pax(PaxRecord("size", "99999999999999999999")) + Member("n", "") + End(),
       "invalid size"},
      {"size beyond the file", Header("n", '0', 4096) + Pad("x"), "the tar file is truncated"},
      {"partial header", Member("a", "x") + std::string(100, 'x'), "the tar file is truncated"},
      {"bad checksum", bad_sum, "invalid tar header at offset 0"},
      {"not a tar", std::string(2048, 'x'), "invalid tar header"},
      {"damaged pax record", Pax("8 path=a\n"), "invalid pax record"},
      {"long name over the cap", Member("././@LongLink", std::string(5000, 'a'), 'L') + Member("x", "") + End(),
       "a long name header is larger than 4097 bytes"},
      {"pax path over the cap", Pax(PaxRecord("path", std::string(5000, 'a'))) + Member("x", "") + End(),
       "a member name is longer than 4096 bytes"},
      {"pax block over its cap", Pax(PaxRecord("comment", std::string(3000, 'c'))) + End(),
       "a pax header is larger than 2048 bytes", TarLimits{.MaxExtended = 2048}},
      {"names beyond their total", Member("aaaa", "") + Member("bbbb", "") + End(),
       "the archive's member names take more than 6 bytes", TarLimits{.MaxTotalNames = 6}},
      {"too many names", Member("a", "") + Member("a", "") + Member("b", "") + Member("c", "") + End(),
       "the archive has too many entries", TarLimits{.MaxNames = 2}},
      {"the next header of any kind", Member("a", "") + Member("b", "") + Member("d", "", '5') + End(),
       "the archive has too many entries", TarLimits{.MaxNames = 2}},
  };
  // Each message only has to contain the expected text, so it may carry more detail such as an
  // offset.
  for (const auto& c : cases) {
    auto idx = Index(c.tar, c.limits);
    ASSERT_FALSE(idx.ok()) << c.what;
    EXPECT_NE(idx.error().Message().find(c.err), std::string::npos) << c.what << ": " << idx.error().Message();
  }
}

}  // namespace
}  // namespace tav::archive
