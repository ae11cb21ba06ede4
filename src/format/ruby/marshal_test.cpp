// The Marshal reader against byte strings that Ruby's Marshal.dump writes
// (the valid cases were made with Ruby 3.1) and against hostile ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "format/ruby/ruby.h"
#include "testutil/archives.h"
#include "testutil/packages.h"

namespace tav::ruby {
namespace {

using testutil::Gzip;
using testutil::kTwoRacks;

const std::string kPrefix = "the specs index is not a Marshal 4.8 list of gems: ";

// The entries as "version/platform" texts, or "error: " and the message.
std::string Read(const std::string& raw, const std::string& name = "rack") {
  base::StringReader in(raw);
  auto got = parseMarshalSpecs(in, name);
  if (!got.ok()) return "error: " + got.error().Message();
  std::string out;
  for (const auto& e : *got) out += (out.empty() ? "" : " ") + e.Version + "/" + e.Platform;
  return out;
}

std::string Err(const std::string& detail) { return "error: " + kPrefix + detail; }

// Ruby: v = "1.0"; Marshal.dump([["a", v, "ruby"], ["b", v, "ruby"]]): the second
// version is a link to the first string's slot (3).
const std::string kSharedString(
    "\x04\x08\x5b\x07\x5b\x08\x49\x22\x06\x61\x06\x3a\x06\x45\x54\x49\x22\x08\x31\x2e\x30\x06\x3b\x00\x54\x49\x22\x09"
    "ruby\x06\x3b\x00\x54\x5b\x08\x49\x22\x06\x62\x06\x3b\x00\x54\x40\x08\x49\x22\x09ruby\x06\x3b\x00\x54",
    59);

TEST(MarshalSpecs, WhatRubyWrites) {
  EXPECT_EQ(Read(std::string("\x04\x08\x5b\x00", 4)), "");
  EXPECT_EQ(Read(kTwoRacks), "3.0.8/ruby 3.1.0/java");
  EXPECT_EQ(Read(kTwoRacks, "rails"), "");
  EXPECT_EQ(Read(kTwoRacks, "Rack"), "");  // names are compared byte for byte
  EXPECT_EQ(Read(kSharedString, "b"), "1.0/ruby");
  // A plain string as the version, without the encoding wrapper.
  EXPECT_EQ(Read(std::string("\x04\x08\x5b\x06\x5b\x08\x22\x09rack\x22\x0a"
                             "1.2.3\x22\x09java",
                             25)),
            "1.2.3/java");
  // Bytes after the last entry are not read.
  EXPECT_EQ(Read(std::string("\x04\x08\x5b\x00garbage", 11)), "");
}

TEST(MarshalSpecs, GzipAroundIt) {
  base::StringReader in(Gzip(kTwoRacks));
  auto got = parseSpecs(in, "rack");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<gemEntry>{{"3.0.8", "ruby", ""}, {"3.1.0", "java", ""}}));

  // A dump split over two gzip members reads as one stream.
  std::string halves = Gzip(kTwoRacks.substr(0, 50)) + Gzip(kTwoRacks.substr(50));
  base::StringReader two(halves);
  got = parseSpecs(two, "rack");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);
}

TEST(MarshalSpecs, GzipFaults) {
  const std::string gz = Gzip(kTwoRacks);
  std::string bad_crc = gz, bad_data = gz;
  bad_crc[gz.size() - 8] ^= 0x55;  // the CRC-32 of the trailer
  bad_data[10] = '\x07';           // a deflate block of a reserved type
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"not gzip", kTwoRacks, "the specs index is not gzip: gzip: invalid header"},
      {"cut", gz.substr(0, gz.size() / 2), kPrefix + "unexpected EOF"},
      {"checksum", bad_crc, kPrefix + "gzip: invalid checksum"},
      {"damaged", bad_data, kPrefix + "flate: invalid block type"},
  };
  for (const Case& c : cases) {
    base::StringReader in(c.bytes);
    auto got = parseSpecs(in, "rack");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// Integers in every form, seen through the message of a link that cannot be
// followed (only the top-level array's empty slot exists).
TEST(MarshalSpecs, IntegerForms) {
  struct Case {
    std::string bytes;
    int64_t want;
  } cases[] = {
      {std::string("\x00", 1), 0},
      {"\x06", 1},
      {"\xfa", -1},
      {"\x01\xff", 255},
      {std::string("\xff\x00", 2), -256},
      {std::string("\x02\x00\x01", 3), 256},
      {"\x7f", 122},
      {"\x01\x7b", 123},
      {"\x80", -123},
      {"\xff\x84", -124},
      {"\x04\xff\xff\xff\x3f", 1073741823},
      {std::string("\xfc\x00\x00\x00\xc0", 5), -1073741824},
      {"\x04\xff\xff\xff\xff", 4294967295},
  };
  for (const auto& c : cases) {
    std::string raw = std::string("\x04\x08\x5b\x06\x40", 5) + c.bytes;
    EXPECT_EQ(Read(raw), Err("a link to object " + std::to_string(c.want) + " that tav cannot follow")) << c.want;
  }
}

// An entry whose version is wrapped in n arrays: ["a", [[...["1"]...]], "ruby"].
std::string Nested(int n) {
  std::string raw("\x04\x08\x5b\x06\x5b\x08\x22\x06\x61", 9);
  for (int i = 0; i < n; ++i) raw += std::string("\x5b\x06", 2);
  raw += std::string("\x22\x06\x31", 3);
  return raw + std::string("\x22\x09ruby", 6);
}

TEST(MarshalSpecs, HostileFiles) {
  std::string top("\x04\x08\x5b\x06", 4);  // an array of one entry
  struct Case {
    std::string name, raw, want;
  } cases[] = {
      {"format 4.9", std::string("\x04\x09\x5b\x00", 4), Err("Marshal format 4.9")},
      {"format 5.8", std::string("\x05\x08\x5b\x00", 4), Err("Marshal format 5.8")},
      {"top not an array", std::string("\x04\x08\x30", 3), Err("the top level value is not an array (type 0x30)")},
      {"negative top count", std::string("\x04\x08\x5b\xfa", 4), Err("an array of -1 elements")},
      {"empty", "", Err("unexpected EOF")},
      {"cut", kTwoRacks.substr(0, 40), Err("unexpected EOF")},
      {"entry of 4", top + std::string("\x5b\x09", 2), Err("an array of 4 elements inside an entry")},
      {"negative array", top + std::string("\x5b\xfa", 2), Err("an array of -1 elements inside an entry")},
      {"entry of 2", top + std::string("\x5b\x07\x22\x06\x61\x22\x06\x31", 8),
       Err("an entry that is not a [name, version, platform] triple")},
      {"entry not an array", top + std::string("\x22\x06\x61", 3),
       Err("an entry that is not a [name, version, platform] triple")},
      {"integer as name", top + std::string("\x5b\x08\x69\x06\x22\x06\x31\x22\x06\x72", 10),
       Err("an entry whose parts are not name, version and platform")},
      {"string of 2,000,000", top + std::string("\x22\x03\x80\x84\x1e", 5), Err("a string of 2000000 bytes")},
      {"negative string", top + std::string("\x22\xfa", 2), Err("a string of -1 bytes")},
      {"hash", top + "{", Err("a value of type 0x7b")},
      {"float", top + "f", Err("a value of type 0x66")},
      {"other class",
       top + std::string("\x55\x3a\x08"
                         "Foo\x5b\x00",
                         8),
       Err("an object of class Foo")},
      {"version without data", top + std::string("\x55\x3a\x11Gem::Version\x5b\x00", 17),
       Err("a Gem::Version without its version string")},
      {"version of an integer", top + std::string("\x55\x3a\x11Gem::Version\x5b\x06\x69\x06", 19),
       Err("a Gem::Version whose version is not a string")},
      {"symbol link out of range", top + std::string("\x3b\x06", 2), Err("a link to symbol 1 of 0")},
      {"negative symbol link", top + std::string("\x3b\xfa", 2), Err("a link to symbol -1 of 0")},
      {"no symbol", top + std::string("\x55\x22\x06\x61", 4), Err("a symbol was expected, found type 0x22")},
      {"link to an array", top + std::string("\x5b\x08\x40\x06", 4), Err("a link to object 1 that tav cannot follow")},
      {"negative ivar count", top + std::string("\x49\x22\x06\x61\xfa", 5), Err("-1 instance variables")},
      {"bad version of the gem", top + std::string("\x5b\x08\x22\x09rack\x22\x06-\x22\x09ruby", 17),
       Err("rack lists a version or platform tav cannot use")},
      {"bad platform of the gem", top + std::string("\x5b\x08\x22\x09rack\x22\x06\x31\x22\x06/", 14),
       Err("rack lists a version or platform tav cannot use")},
      {"depth 32 is read", Nested(30), Err("an entry whose parts are not name, version and platform")},
      {"depth 33 is refused", Nested(31), Err("it nests deeper than 32 levels")},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.raw), c.want) << c.name;
  // Entries of other gems are not held to the shapes.
  EXPECT_EQ(Read(top + std::string("\x5b\x08\x22\x09rack\x22\x06-\x22\x09ruby", 17), "rails"), "");
}

// A reader of head, then body repeated count times, made while it is read.
class Repeat : public base::Reader {
 public:
  Repeat(std::string head, std::string body, int64_t count)
      : head_(std::move(head)), body_(std::move(body)), left_(count) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == cur_.size()) {
      if (first_) {
        cur_ = head_;
        first_ = false;
      } else if (left_-- > 0) {
        cur_ = body_;
      } else {
        return base::ErrEOF;
      }
      pos_ = 0;
    }
    std::size_t take = std::min(n, cur_.size() - pos_);
    std::memcpy(buf, cur_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string head_, body_, cur_;
  int64_t left_;
  bool first_ = true;
  std::size_t pos_ = 0;
};

std::string ReadFrom(base::Reader& in) {
  auto got = parseMarshalSpecs(in, "rack");
  return got.ok() ? "" : "error: " + got.error().Message();
}

TEST(MarshalSpecs, TablesAndBudgetAreBounded) {
  // One entry wrapped in "I" with 4,194,304 instance variables, each an empty
  // string that takes an object slot: the table is full before the end.
  Repeat objects(std::string("\x04\x08\x5b\x06\x49\x22\x00\x04\x00\x00\x40\x00\x3a\x06\x61\x22\x00", 17),
                 std::string("\x3b\x00\x22\x00", 4), 4194303);
  EXPECT_EQ(ReadFrom(objects), Err("it holds more than 4194304 objects"));

  // Each ":" defines one more symbol, also when the text repeats.
  Repeat symbols(std::string("\x04\x08\x5b\x06\x49\x30\x04\x00\x00\x20\x00", 11), std::string("\x3a\x06\x61\x30"),
                 2097152);
  EXPECT_EQ(ReadFrom(symbols), Err("it holds more than 1048576 symbols"));

  // The budget of decompressed bytes: 257 strings of 1 MiB.
  Repeat budget(std::string("\x04\x08\x5b\x06\x49\x30\x02\x01\x01\x3a\x06\x61\x30", 13),
                std::string("\x3b\x00\x22\x03\x00\x00\x10", 7) + std::string(1048576, 'x'), 257);
  EXPECT_EQ(ReadFrom(budget), Err("it is larger than 268435456 bytes once decompressed"));

  // A link repeats a string without copying it, and costs two bytes.
  EXPECT_EQ(Read(kSharedString, "b"), "1.0/ruby");
}

}  // namespace
}  // namespace tav::ruby
