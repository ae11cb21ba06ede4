/*
 * Tests the archive reader against tar, gzip-compressed tar and zip files that libarchive's own
 * writer makes in a temporary directory. The cases cover the order and facts of the entries,
 * ReadMember's first match, each cap ending in ErrTooLarge, and input that is unreadable,
 * truncated, not gzip or a FIFO. They also check that ErrStop ends a walk quietly and that a
 * source read that throws ends the walk with its own error. That last case goes through
 * detail::WalkAt with an in-memory ReaderAt. ReadGzipStart is checked on short byte strings.
 */
#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/detail.h"
#include "base/format.h"
#include "platform/readat.h"
#include "testutil/tempdir.h"

namespace tav::archive {
namespace {

// Only regular members get a size and data, and link is used only for a symlink.
struct Member {
  std::string name;
  std::string data;
  Type type = Type::kRegular;
  std::string link;
};

// Writes an archive with libarchive's own writer: the reader is checked
// against what a real producer makes.
std::string Make(const testutil::TempDir& dir, const std::string& name, Kind kind, const std::vector<Member>& members) {
  std::string path = dir.Join(name);
  struct archive* a = archive_write_new();
  if (kind == Kind::kZip) {
    archive_write_set_format_zip(a);
  } else {
    // Both tar kinds use restricted pax; kTarGz adds the gzip filter on top.
    archive_write_set_format_pax_restricted(a);
    if (kind == Kind::kTarGz) archive_write_add_filter_gzip(a);
  }
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    // Only the default branch sets a size, so directories and symlinks carry none.
    switch (m.type) {
      case Type::kDirectory: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Type::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    archive_write_header(a, e);
    if (m.type == Type::kRegular) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

// The order matters: the walk test reads these entries by index.
const std::vector<Member> kPackage = {
    {"pkg/", "", Type::kDirectory},
    {"pkg/README.md", "# hello\n"},
    {"pkg/link", "", Type::kSymlink, "README.md"},
    {"pkg/METADATA", "Name: hello\nVersion: 1.0\n"},
};

TEST(ArchiveWalk, EntriesComeInStoredOrderWithTheirFacts) {
  testutil::TempDir dir;
  for (Kind kind : {Kind::kTar, Kind::kTarGz, Kind::kZip}) {
    // The enum's number makes a distinct file per kind.
    std::string path = Make(dir, "a" + std::to_string(static_cast<int>(kind)), kind, kPackage);
    std::vector<Entry> seen;
    std::string readme;
    base::Error err = Walk(base::Context::Background(), path, kind, [&](const Entry& e, const OpenFunc& open) {
      seen.push_back(e);
      if (e.Name == "pkg/README.md") {
        auto r = open();
        if (!r.ok()) return r.error();
        auto text = ReadCapped(**r, e.Name, 100);
        if (!text.ok()) return text.error();
        readme = *text;
      }
      if (e.Type == Type::kSymlink) {
        // open refuses any entry that is not a regular file.
        EXPECT_FALSE(open().ok());
      }
      return base::Error();
    });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].Type, Type::kDirectory);
    EXPECT_EQ(seen[1].Name, "pkg/README.md");
    // "# hello\n" is 8 bytes.
    EXPECT_EQ(seen[1].Size, 8);
    EXPECT_EQ(seen[2].Type, Type::kSymlink);
    EXPECT_EQ(seen[2].LinkTarget, "README.md");
    EXPECT_EQ(readme, "# hello\n");
  }
}

TEST(ArchiveWalk, ReadMemberFindsTheFirstMatchOrNothing) {
  testutil::TempDir dir;
  std::string path = Make(dir, "p.zip", Kind::kZip, kPackage);
  // Builds a predicate that matches names ending in the given suffix.
  auto ends = [](std::string suffix) { return [suffix](const Entry& e) { return e.Name.ends_with(suffix); }; };
  auto meta = ReadMember(base::Context::Background(), path, Kind::kZip, ends("/METADATA"), 1024);
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  ASSERT_TRUE(meta->has_value());
  EXPECT_EQ(**meta, "Name: hello\nVersion: 1.0\n");
  auto none = ReadMember(base::Context::Background(), path, Kind::kZip, ends("/PKG-INFO"), 1024);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A symlink is never what a match reads.
  auto link = ReadMember(base::Context::Background(), path, Kind::kZip, ends("/link"), 1024);
  ASSERT_TRUE(link.ok());
  EXPECT_FALSE(link->has_value());
}

TEST(ArchiveCaps, EachCapEndsInErrTooLarge) {
  testutil::TempDir dir;
  // Zeros compress to very little, so the file is small while it unpacks to 8 MiB.
  std::string zeros(4 << 20, '\0');
  std::string bomb = Make(dir, "bomb.tgz", Kind::kTarGz, {{"a", zeros}, {"b", zeros}});
  auto any = [](const Entry&) { return true; };

  // Each member declares 4 MiB, over the 1 MiB cap, so it is refused before being read.
  auto member = ReadMember(base::Context::Background(), bomb, Kind::kTarGz, any, 1 << 20);
  ASSERT_FALSE(member.ok());
  EXPECT_TRUE(base::Is(member.error(), ErrTooLarge)) << member.error().Message();

  // The total counts every entry read, not only one.
  Limits small{.MaxTotal = 6 << 20};
  base::Error total = Walk(
      base::Context::Background(), bomb, Kind::kTarGz,
      [](const Entry& e, const OpenFunc& open) {
        auto r = open();
        if (!r.ok()) return r.error();
        auto data = ReadCapped(**r, e.Name, 8 << 20);
        return data.ok() ? base::Error() : data.error();
      },
      small);
  ASSERT_TRUE(total);
  EXPECT_TRUE(base::Is(total, ErrTooLarge)) << total.Message();
  EXPECT_NE(total.Message().find("bomb.tgz unpacks to more than"), std::string::npos) << total.Message();

  // One entry is allowed; the second header ends the walk.
  Limits few{.MaxEntries = 1};
  base::Error entries = Walk(
      base::Context::Background(), bomb, Kind::kTarGz, [](const Entry&, const OpenFunc&) { return base::Error(); },
      few);
  EXPECT_TRUE(base::Is(entries, ErrTooLarge)) << entries.Message();
}

TEST(ArchiveErrors, UnreadableInputIsCorruptAndNothingBlocks) {
  testutil::TempDir dir;
  auto visit = [](const Entry&, const OpenFunc&) { return base::Error(); };
  std::string plain = Make(dir, "plain.tar", Kind::kTar, kPackage);
  // A plain tar is not a gzip-compressed one.
  base::Error not_gzip = Walk(base::Context::Background(), plain, Kind::kTarGz, visit);
  EXPECT_TRUE(base::Is(not_gzip, ErrCorrupt)) << not_gzip.Message();
  EXPECT_EQ(not_gzip.Message(), "plain.tar: not a readable archive: gzip: invalid header");
  // The parts, for a caller that words it its own way.
  auto bad = base::As<CorruptError>(not_gzip);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->File(), "plain.tar");
  EXPECT_EQ(bad->Why(), "gzip: invalid header");

  Make(dir, "cut.tgz", Kind::kTarGz, {{"big", std::string(200000, 'x')}});
  std::string bytes = dir.Read("cut.tgz");
  // Half of the gzip stream is left, so reading the entry's data runs out midway.
  std::string cut = dir.Write("half.tgz", bytes.substr(0, bytes.size() / 2));
  base::Error truncated =
      Walk(base::Context::Background(), cut, Kind::kTarGz, [](const Entry& e, const OpenFunc& open) {
        auto r = open();
        if (!r.ok()) return r.error();
        auto data = ReadCapped(**r, e.Name, 1 << 20);
        return data.ok() ? base::Error() : data.error();
      });
  EXPECT_TRUE(base::Is(truncated, ErrCorrupt)) << truncated.Message();

  std::string garbage = dir.Write("garbage.zip", "this is not a zip file at all");
  EXPECT_TRUE(base::Is(Walk(base::Context::Background(), garbage, Kind::kZip, visit), ErrCorrupt));

  // A FIFO is refused at once instead of waiting for a writer.
  std::string fifo = dir.Join("fifo.tgz");
  // Walk would wait forever if it opened this FIFO for reading while no writer exists.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::Error err = Walk(base::Context::Background(), fifo, Kind::kTarGz, visit);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not a regular file"), std::string::npos) << err.Message();
}

TEST(ArchiveWalk, StopEndsTheWalkWithoutAnError) {
  testutil::TempDir dir;
  std::string path = Make(dir, "p.tar", Kind::kTar, kPackage);
  int visits = 0;
  base::Error err = Walk(base::Context::Background(), path, Kind::kTar, [&](const Entry&, const OpenFunc&) {
    ++visits;
    return ErrStop;
  });
  // ErrStop from the first visit ends the walk at once, with no error.
  EXPECT_FALSE(err);
  EXPECT_EQ(visits, 1);
}

// Bytes held in memory that throw at the read reaching `at`: a read that
// starts before it ends there.
class ThrowingAt : public platform::ReaderAt {
 public:
  ThrowingAt(std::string data, int64_t at, std::function<void()> raise)
      : data_(std::move(data)), at_(at), raise_(std::move(raise)) {}
  // A read starting at or past at_ raises; one starting before it stops at at_.
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override {
    if (off >= at_) raise_();
    // The end is the smallest of the data's size, at_ and the requested range.
    auto end = std::min<int64_t>({static_cast<int64_t>(data_.size()), at_, off + static_cast<int64_t>(n)});
    if (off >= end) return base::ErrEOF;
    std::memcpy(buf, data_.data() + off, static_cast<std::size_t>(end - off));
    return static_cast<std::size_t>(end - off);
  }

 private:
  std::string data_;
  int64_t at_;
  std::function<void()> raise_;
};

// The read runs inside libarchive's read callback: what it throws ends the
// walk with that error (not as a corrupt archive), whether it comes while
// the archive is opened, at a header or inside an entry's data, and a walk
// afterwards reads as usual.
TEST(ArchiveErrors, AReadThatThrowsEndsTheWalkWithItsError) {
  testutil::TempDir dir;
  // 300000 bytes take several 64 KiB source reads, so a cut point can fall inside the entry's
  // data.
  const std::string big(300000, 'x');
  const std::vector<Member> members = {{"pkg/big", big}, {"pkg/small", "tail"}};
  const auto broke = [] { throw std::runtime_error("the disk went away"); };
  struct Case {
    Kind kind;
    double at;  // where the reads throw, as a share of the archive's size
    std::function<void()> raise;
    std::string want;
  };
  // The messages show how each thrown value is worded: a std::exception adds its text after
  // "internal error", bad_alloc reads "out of memory", and a thrown int gives just "internal
  // error". The point 0 throws while the archive is opened.
  const Case cases[] = {
      {Kind::kTar, 0, broke, "internal error: the disk went away"},
      {Kind::kTar, 0.5, broke, "internal error: the disk went away"},
      {Kind::kTar, 0.995, [] { throw std::bad_alloc(); }, "internal error: out of memory"},
      {Kind::kTarGz, 0, broke, "internal error: the disk went away"},
      {Kind::kTarGz, 0.5, [] { throw 3; }, "internal error"},
      {Kind::kZip, 0, broke, "internal error: the disk went away"},
      {Kind::kZip, 0.5, broke, "internal error: the disk went away"},
  };
  for (const Case& c : cases) {
    std::string name = "a" + std::to_string(static_cast<int>(c.kind));
    Make(dir, name, c.kind, members);
    std::string bytes = dir.Read(name);
    ASSERT_FALSE(bytes.empty());
    std::string what = name + base::Sprintf(" at %.3f", c.at);
    // The visit reads every entry and, like a careless caller, goes on after
    // a failed read.
    auto walk = [&](const platform::ReaderAt& source, std::string* read) {
      return detail::WalkAt(base::Context::Background(), name, source, static_cast<int64_t>(bytes.size()), c.kind,
                            [read](const Entry& e, const OpenFunc& open) {
                              auto r = open();
                              if (!r.ok()) return base::Error();
                              auto data = ReadCapped(**r, e.Name, 1 << 20);
                              if (data.ok()) *read += *data;
                              return base::Error();
                            },
                            {});
    };
    std::string read;
    // For example, at 0.5 of a 1000-byte archive, reads starting at byte 500 or later throw.
    ThrowingAt throwing(bytes, static_cast<int64_t>(c.at * static_cast<double>(bytes.size())), c.raise);
    base::Error err = walk(throwing, &read);
    ASSERT_TRUE(err) << what;
    EXPECT_EQ(err.Message(), c.want) << what;
    // A thrown error must never be reported as a corrupt archive.
    EXPECT_FALSE(base::Is(err, ErrCorrupt)) << what;

    read.clear();
    // An offset of the largest int64 is never reached, so the same raise never fires. A fresh walk
    // must then read every entry whole.
    ThrowingAt whole(bytes, std::numeric_limits<int64_t>::max(), c.raise);
    err = walk(whole, &read);
    EXPECT_FALSE(err) << what << ": " << err.Message();
    EXPECT_EQ(read, big + "tail") << what;
  }
}

TEST(GzipStart, TheFirstTwoBytesTellWhatTheFileIs) {
  struct Case {
    std::string bytes;
    GzipStart want;
  } cases[] = {{"\x1f\x8b\x08rest", GzipStart::kGzip},
               {"", GzipStart::kEmpty},
               {"\x1f", GzipStart::kShort},
               {"PK\x03\x04", GzipStart::kOther},
               {"\x8b\x1f", GzipStart::kOther}};
  for (const auto& c : cases) {
    base::StringReader r(c.bytes);
    // Streams the size rather than the bytes, which may be unprintable.
    EXPECT_EQ(ReadGzipStart(r), c.want) << c.bytes.size();
  }
}

}  // namespace
}  // namespace tav::archive
