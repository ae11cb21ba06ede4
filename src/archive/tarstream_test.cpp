/*
 * Tests TarReader on archives built by the tartest helpers: every header form in one stream,
 * skipping of unread data, each fault with its TarError kind and message, reading over a
 * GzipReader, and ParseTarNumber by table. Walk drives a reader to its end, reading each member's
 * data with ReadCapped and recording what Next returned, so a case compares both the members read
 * and the error that stopped the walk.
 */
#include "archive/tarstream.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/gzip.h"
#include "archive/tar_test.h"
#include "base/format.h"
#include "testutil/gzip.h"

namespace tav::archive {
namespace {

using namespace tartest;

// One member as Walk saw it; the defaulted == lets a whole walk be compared with EXPECT_EQ.
struct Seen {
  std::string name, link;
  char type;
  int64_t size;
  std::string data;
  bool operator==(const Seen&) const = default;
};

// Prints the data's length rather than its bytes, so a failing comparison of large members stays
// short.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.name << " -> " << s.link << " '" << s.type << "' " << s.size << " " << s.data.size() << "}";
}

// Every member with its data read whole, then the error that ended the
// walk (none at the end of the archive).
std::pair<std::vector<Seen>, base::Error> Walk(base::Reader& r, int64_t max_extended = 1 << 20) {
  TarReader tar(r, max_extended);
  std::vector<Seen> seen;
  for (;;) {
    auto h = tar.Next();
    if (!h.ok()) {
      if (base::Is(h.error(), base::ErrEOF)) return {seen, {}};
      return {seen, h.error()};
    }
    // The 1 MiB cap is above every member these tests read in full.
    auto data = ReadCapped(tar, h->Name, 1 << 20);
    if (!data.ok()) return {seen, data.error()};
    seen.push_back({h->Name, h->LinkName, h->Typeflag, h->Size, *data});
  }
}

std::pair<std::vector<Seen>, base::Error> Walk(const std::string& tar, int64_t max_extended = 1 << 20) {
  base::StringReader r(tar);
  return Walk(r, max_extended);
}

TEST(TarReader, HeaderForms) {
  std::string base256(12, '\0');
  base256[0] = static_cast<char>(0x80);
  base256[11] = 5;
  std::string long_name = "package/" + std::string(150, 'n');
  // The pax size of 700 replaces the header's 2 and 700 bytes follow; "gnu/name" loses to the pax
  // path; sym and dir claim 30 and 40 bytes but have none; the End blocks stop the walk before
  // "never".
  std::string tar = Header("name-in-prefix", '0', 3, "", "dir/sub") + Pad("pre") +                   // ustar prefix
                    Pax(PaxRecord("path", "pax/name") + PaxRecord("size", "700")) +                  // pax size over
                    Header("ignored", '0', 2) + Pad(std::string(700, 'p')) +                         // the header's
                    Member("././@LongLink", long_name, 'L') + Member("short", "long") +              // GNU long name
                    Member("././@LongLink", "gnu/name", 'L') + Pax(PaxRecord("path", "pax/wins")) +  //
                    Member("x", "both") +                                                            // pax beats GNU
                    Pax(PaxRecord("path", "")) + Member("kept", "empty pax path") +  // an empty one is none
                    Pax(PaxRecord("comment", "global"), 'g') +                       // skipped
                    Header("b256", '0', 0, "", "", base256) + Pad("12345") +         // base-256 size
                    Header("sym", '2', 30, "target") + Header("dir/", '5', 40) + Member("after", "links") +  //
                    End() + Member("never", "read");
  auto [seen, err] = Walk(tar);
  ASSERT_FALSE(err) << err.Message();
  const std::vector<Seen> want = {
      {"dir/sub/name-in-prefix", "", '0', 3, "pre"},
      {"pax/name", "", '0', 700, std::string(700, 'p')},
      {long_name, "", '0', 4, "long"},
      {"pax/wins", "", '0', 4, "both"},
      {"kept", "", '0', 14, "empty pax path"},
      {"b256", "", '0', 5, "12345"},
      // Links and directories hold no data whatever their size field says,
      // so the next header is read right after theirs.
      {"sym", "target", '2', 0, ""},
      {"dir/", "", '5', 0, ""},
      {"after", "", '0', 5, "links"},
  };
  EXPECT_EQ(seen, want);
}

// A member whose data is read in part, or not at all, is skipped to the
// next header; the input's end where a header would start ends the archive.
TEST(TarReader, SkipsWhatIsNotRead) {
  std::string tar = Member("a", std::string(3000, 'a')) + Member("b", "bee") + Member("c", "sea");
  base::StringReader r(tar);
  TarReader reader(r);
  // Only 10 of a's 3000 bytes are read; Next must skip the other 2990 and the padding to find b.
  ASSERT_EQ(reader.Next()->Name, "a");
  char buf[10];
  ASSERT_EQ(*reader.Read(buf, sizeof buf), sizeof buf);
  // b's data is never read, so the next call skips all of it.
  ASSERT_EQ(reader.Next()->Name, "b");
  auto c = reader.Next();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*ReadCapped(reader, "c", 10), "sea");
  // No end blocks follow c, so the input's end at a header boundary is ErrEOF, and end_ keeps it
  // ErrEOF on the second call.
  EXPECT_TRUE(base::Is(reader.Next().error(), base::ErrEOF));
  EXPECT_TRUE(base::Is(reader.Next().error(), base::ErrEOF));
}

TEST(TarReader, Faults) {
  std::string negative(12, '\xff');
  std::string bad_sum = Member("a", "x");
  bad_sum[0] = 'b';
  // A 512-byte header, then 1000 bytes of data padded to 1024: 1536 bytes in all.
  std::string one = Member("package/a", std::string(1000, 'a'));
  using K = TarError::Kind;
  struct Case {
    std::string what, tar;
    K kind;
    std::string message;
    std::size_t members = 0;  // read before the fault
  };
  // Walk uses a 2048-byte cap on extended headers. Cut at 700, one ends inside its data, so
  // ReadCapped fails and no member is recorded; cut at 1520 the data is whole and only the padding
  // is short, so the member is recorded and the following Next fails. A pax size of 4096 makes the
  // member's read run past the input.
  const std::vector<Case> cases = {
      {"bad checksum", Member("ok", "") + bad_sum, K::kHeader, "invalid tar header", 1},
      {"not a tar", std::string(1024, 'x'), K::kHeader, "invalid tar header"},
      {"negative base-256", Header("n", '0', 0, "", "", negative), K::kHeader, "invalid size in a tar header"},
      {"not octal", Header("n", '0', 0, "", "", "0000000012x"), K::kHeader, "invalid size in a tar header"},
      {"damaged pax record", Pax("8 path=a\n") + Member("a", ""), K::kHeader, "invalid pax record"},
      {"damaged global record", Pax("99 x=y\n", 'g') + Member("a", ""), K::kHeader, "invalid pax record"},
      {"negative pax size", Pax(PaxRecord("size", "-1")) + Member("a", ""), K::kHeader,
       "invalid size \"-1\" in a pax header"},
      {"pax over the cap", Pax(PaxRecord("comment", std::string(3000, 'c'))), K::kExtendedTooLarge,
       "a pax header or long name is larger than 2048 bytes"},
      {"long name over the cap", Member("././@LongLink", std::string(3000, 'n'), 'L'), K::kExtendedTooLarge,
       "a pax header or long name is larger than 2048 bytes"},
      {"cut in a header", Member("ok", "") + std::string(100, 'x'), K::kUnexpectedEOF,
       "the tar stream ends inside a member", 1},
      {"cut in the data", one.substr(0, 700), K::kUnexpectedEOF, "the tar stream ends inside a member"},
      {"cut in the padding", one.substr(0, 1520), K::kUnexpectedEOF, "the tar stream ends inside a member", 1},
      {"cut in a pax header", Pax(PaxRecord("path", "p")).substr(0, 520), K::kUnexpectedEOF,
       "the tar stream ends inside a member"},
      {"pax size beyond the input", Pax(PaxRecord("size", "4096")) + Member("a", "x"), K::kUnexpectedEOF,
       "the tar stream ends inside a member"},
  };
  for (const auto& c : cases) {
    auto [seen, err] = Walk(c.tar, 2048);
    ASSERT_TRUE(err) << c.what;
    auto fault = base::As<TarError>(err);
    ASSERT_TRUE(fault) << c.what << ": " << err.Message();
    EXPECT_EQ(fault->kind(), c.kind) << c.what;
    EXPECT_EQ(err.Message(), c.message) << c.what;
    EXPECT_EQ(seen.size(), c.members) << c.what;
    // Only kExtendedTooLarge answers to ErrTooLarge.
    EXPECT_EQ(base::Is(err, ErrTooLarge), c.kind == K::kExtendedTooLarge) << c.what;
  }
}

// Over gzip: the faults of the stream below come back as they are, so a
// caller can tell a damaged gzip from a damaged tar.
TEST(TarReader, OverGzip) {
  std::string tar = Member("package/package.json", "{}") + Member("package/blob", std::string(5000, 'b')) + End();
  std::string gz = testutil::Gzip(tar);
  base::StringReader whole_raw(gz);
  GzipReader whole(whole_raw, 1 << 20);
  auto [seen, err] = Walk(whole);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].data, std::string(5000, 'b'));

  // Dropping the last 20 bytes of the gzip stream makes the GzipReader fail, and its GzipError
  // reaches Walk without being wrapped as a TarError.
  base::StringReader cut_raw(gz.substr(0, gz.size() - 20));
  GzipReader cut(cut_raw, 1 << 20);
  auto [cut_seen, cut_err] = Walk(cut);
  ASSERT_TRUE(base::As<GzipError>(cut_err)) << cut_err.Message();
  EXPECT_FALSE(base::As<TarError>(cut_err));

  base::StringReader bomb_raw(gz);
  // With a 3000-byte cap on the GzipReader the first member fits, but reading the second member's
  // 5000 bytes passes the cap, so one member is seen before kTooLarge.
  GzipReader bomb(bomb_raw, 3000);
  auto [bomb_seen, bomb_err] = Walk(bomb);
  ASSERT_TRUE(base::As<GzipError>(bomb_err)) << bomb_err.Message();
  EXPECT_EQ(base::As<GzipError>(bomb_err)->kind(), GzipError::Kind::kTooLarge);
  EXPECT_EQ(bomb_seen.size(), 1u);
}

TEST(ParseTarNumber, Table) {
  // Builds a field from byte values, so base-256 fields can hold NULs and bytes above 0x7f.
  auto b256 = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
  };
  // Octal fields may be padded with spaces and NULs, and a field of only spaces or NULs is 0.
  // Twenty-one sevens is 2^63 - 1, the largest value accepted. In base-256 the first byte 0x80
  // marks the form and the rest is big-endian: a 1 three bytes from the end is 2^24; 0x80 at the
  // top of the low eight bytes is 2^63, and a nonzero byte above those eight exceeds 64 bits, so
  // both are refused.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"00000000644", 0644},
      {"  644 \0\0", 0644},
      {std::string(12, '\0'), 0},
      {"           ", 0},
      {"0000000008", std::nullopt},
      {"12 3", std::nullopt},
      {"-1", std::nullopt},
      {"777777777777777777777", 0777777777777777777777},
      {"1000000000000000000000", std::nullopt},  // 2^63
      {b256({0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), int64_t{1} << 24},
      {b256({0x80, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), INT64_MAX},
      {b256({0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {b256({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {b256({0xff, 0xff, 0xff, 0xff}), std::nullopt},  // negative
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(ParseTarNumber(field), want) << field;
}

}  // namespace
}  // namespace tav::archive
