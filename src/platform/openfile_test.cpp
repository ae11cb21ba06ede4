#include "platform/openfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/readat.h"
#include "testutil/tempdir.h"

namespace tav::platform {
namespace {

// A file is read to its end with its facts; a failure names the call and the
// path, and keeps the operating system's reason and number apart for callers
// that word the failure their own way.
TEST(OpenRead, ReadsToTheEndAndNamesFailures) {
  testutil::TempDir dir;
  std::string path = dir.Write("key.asc", "-----BEGIN\n");
  auto f = OpenRead(path);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_TRUE(f->Regular());
  EXPECT_EQ(f->Size(), 11);
  auto text = base::ReadAll(*f, 64);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "-----BEGIN\n");

  std::string missing = dir.Join("missing");
  auto none = OpenRead(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(ErrnoOf(none.error()), ENOENT);
  EXPECT_EQ(ReasonOf(none.error()), "No such file or directory");

  // A directory opens; reading it is what fails.
  auto d = OpenRead(dir.path());
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->Regular());
  auto read = base::ReadAll(*d, 64);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "read " + dir.path() + ": Is a directory");
  EXPECT_EQ(ReasonOf(read.error()), "Is a directory");

  // An error that is no PathError has no number, and its reason is its text.
  base::Error other = base::Error::New("something else");
  EXPECT_EQ(ErrnoOf(other), 0);
  EXPECT_EQ(ReasonOf(other), "something else");
}

// Hands out at most one byte per read, and fails at failAt when it is set.
class OneByteAt : public ReaderAt {
 public:
  OneByteAt(std::string data, int64_t failAt = -1) : data_(std::move(data)), failAt_(failAt) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override {
    if (off == failAt_) return base::Error::New("read x: Input/output error");
    if (off >= static_cast<int64_t>(data_.size())) return base::ErrEOF;
    if (n == 0) return std::size_t{0};
    buf[0] = data_[static_cast<std::size_t>(off)];
    return std::size_t{1};
  }

 private:
  std::string data_;
  int64_t failAt_;
};

// n bytes at off, gathered over short reads; fewer only where the source
// ends; a failed read comes back as it is.
TEST(ReadFullAt, WholeSpansShortOnlyAtTheEnd) {
  const OneByteAt src("abcdefgh");
  struct Case {
    int64_t off, n;
    std::string want;
  } cases[] = {
      {0, 3, "abc"}, {5, 3, "fgh"}, {6, 5, "gh"}, {8, 2, ""}, {20, 2, ""}, {3, 0, ""},
  };
  for (const Case& c : cases) {
    auto got = ReadFullAt(src, c.off, c.n);
    ASSERT_TRUE(got.ok()) << c.off << "+" << c.n;
    EXPECT_EQ(*got, c.want) << c.off << "+" << c.n;
  }
  auto failed = ReadFullAt(OneByteAt("abcdefgh", 2), 0, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "read x: Input/output error");
}

// A source that answers 0 bytes without an error from off on: the stream
// treats that as its end rather than asking forever.
class StallsAt : public ReaderAt {
 public:
  explicit StallsAt(int64_t off) : off_(off) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t off) const override {
    if (off >= off_) return std::size_t{0};
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), off_ - off));
    std::fill_n(buf, k, 'z');
    return k;
  }

 private:
  int64_t off_;
};

// The first size bytes of a source as a stream, gathered over short reads;
// it ends where the source ends if that comes first, and a failed read
// comes back as it is.
TEST(StreamAt, TheFirstBytesFrontToBack) {
  const OneByteAt src("abcdefgh");
  struct Case {
    int64_t size;
    std::string want;
  } cases[] = {{3, "abc"}, {8, "abcdefgh"}, {20, "abcdefgh"}, {0, ""}};
  for (const Case& c : cases) {
    StreamAt stream(src, c.size);
    auto got = base::ReadAll(stream, 64);
    ASSERT_TRUE(got.ok()) << c.size;
    EXPECT_EQ(*got, c.want) << c.size;
  }
  const OneByteAt failing("abcdefgh", 2);
  StreamAt broken(failing, 8);
  auto failed = base::ReadAll(broken, 64);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "read x: Input/output error");
  StallsAt stalls(5);
  StreamAt stalled(stalls, 100);
  auto cut = base::ReadAll(stalled, 64);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, "zzzzz");
}

}  // namespace
}  // namespace tav::platform
