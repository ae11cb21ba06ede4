/*
 * Table tests for ParseHex, ParseSRI, FirstField and FileName, and tests of Hashes both unthreaded
 * and threaded. The ParseSRI cases encode runs of one repeated byte, so the chosen digest is
 * recognized by its fill byte. The Hashes tests check three things: Verify reports the first
 * mismatching or unsupported digest, threaded and unthreaded rings agree over uneven block sizes,
 * and a threaded ring left unfinished can still be destroyed.
 */
#include "download/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "platform/hash.h"

namespace tav::download {
namespace {

using base::Base64;
using base::Hex;

// Upper-case on purpose: ParseHex accepts upper-case digits, and the check at the end shows them
// lowered.
const std::string kHex256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";  // of ""

TEST(ParseHex, AcceptsAndRefuses) {
  struct Case {
    std::string algorithm, text, error;
  } cases[] = {
      {"sha256", "  " + kHex256 + "\n", ""},
      {"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709", ""},
      {"sha256", kHex256.substr(1), "\"" + kHex256.substr(1) + "\" is not a sha256 digest"},
      {"sha256", kHex256 + "0", "\"" + kHex256 + "0\" is not a sha256 digest"},
      {"sha256", "G" + kHex256.substr(1), "\"G" + kHex256.substr(1) + "\" is not a sha256 digest"},
      {"sha256", "", "\"\" is not a sha256 digest"},
      {"SHA256", kHex256, "unsupported checksum algorithm \"SHA256\""},
      {"md5", "zz", "unsupported checksum algorithm \"md5\""},
      {"sha-256", kHex256, "unsupported checksum algorithm \"sha-256\""},
  };
  // An empty error marks an accepted case, for which only the algorithm and the hex length are
  // compared.
  for (const auto& c : cases) {
    auto got = ParseHex(c.algorithm, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->Algorithm(), c.algorithm);
      EXPECT_EQ(got->Hex().size(), 2 * platform::HashSize(c.algorithm));
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // String gives "algorithm:hex", with the hex of kHex256 in lower case.
  EXPECT_EQ(ParseHex("sha256", kHex256)->String(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ParseSRI, ChoosesTheStrongestUsableEntry) {
  // The byte counts equal HashSize of each algorithm, as the comparison in the loop requires.
  std::string s256 = Base64(std::string(32, 'a'));
  std::string s384 = Base64(std::string(48, 'b'));
  std::string s512 = Base64(std::string(64, 'c'));
  // A second valid sha256 with a different fill shows that the first of equal strength is kept.
  std::string s256b = Base64(std::string(32, 'z'));
  struct Case {
    std::string text, algorithm;
    char fill;  // the byte of the chosen digest; 0: none chosen
  } cases[] = {
      {"sha1-" + Base64(std::string(20, 'x')) + " sha256-" + s256, "sha256", 'a'},
      {"sha512-%%%broken== sha256-" + s256, "sha256", 'a'},
      {"sha512-!!! sha384-" + s384, "sha384", 'b'},
      {"sha512-!!! sha384-" + s384 + "\tsha512-" + s512, "sha512", 'c'},
      {"SHA512-" + s512 + "?opt=1", "sha512", 'c'},
      {"sha256-" + s256 + "  sha256-" + s256b, "sha256", 'a'},
      {"sha512-" + s512 + " sha256-" + s256, "sha512", 'c'},
      {"", "", 0},
      {"md5-" + Base64(std::string(16, 'm')), "", 0},
      {"sha256" + s256, "", 0},
      {"sha256-" + s256.substr(0, s256.size() - 1), "", 0},  // padding missing
      {"sha384-" + s384, "sha384", 'b'},                     // no padding needed
      {"sha256-" + s512, "", 0},                             // wrong size
  };
  for (const auto& c : cases) {
    auto got = ParseSRI(c.text);
    // A fill of 0 means no entry may be chosen.
    if (c.fill == 0) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, platform::Digest::Of(c.algorithm, std::string(platform::HashSize(c.algorithm), c.fill))) << c.text;
  }
}

TEST(FirstField, TakesTheFirstWord) {
  // Only the leading digest is taken; the file name after it is ignored.
  EXPECT_EQ(FirstField("  abc123  file.jar\n"), "abc123");
  EXPECT_EQ(FirstField("abc"), "abc");
  EXPECT_EQ(FirstField(""), "");
  EXPECT_EQ(FirstField(" \t\n"), "");
  // An all-space checksum file gives "", which ParseHex refuses.
  EXPECT_FALSE(ParseHex("sha1", FirstField("   ")).ok());
}

// The directory is cleaned with the join ("/tmp/x/../y" becomes "/tmp/y"); "ab:c" and "CONFIG.tgz"
// are accepted because only a colon in second place and exact device stems are refused.
TEST(FileName, KeepsThePathInsideTheDirectory) {
  struct Case {
    std::string dir, name, want;  // want empty: refused
  } cases[] = {
      {".", "lib-1.0.jar", "lib-1.0.jar"},
      {"out/", "pkg-1.0.0.tgz", "out/pkg-1.0.0.tgz"},
      {"/tmp/x/../y", "a.tgz", "/tmp/y/a.tgz"},
      {".", "ab:c", "ab:c"},
      {".", "CONFIG.tgz", "CONFIG.tgz"},
      {".", "", ""},
      {".", ".", ""},
      {".", "..", ""},
      {".", "a/b", ""},
      {".", "../evil", ""},
      {".", "a\\b", ""},
      {".", "C:evil", ""},
      {".", std::string("a\0b", 3), ""},
      {".", "a\nb", ""},
      {".", "a\x1b[2Jb", ""},
      {".", "a\x7f", ""},
      {".", "NUL", ""},
      {".", "con.tgz", ""},
      {".", "com1", ""},
      {".", "LPT9.txt", ""},
  };
  for (const auto& c : cases) {
    auto got = FileName(c.dir, c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // Only the message fragment is checked, so the quoting of odd names does not matter here.
      EXPECT_NE(got.error().Message().find("is not usable as a file name"), std::string::npos);
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Hashes, VerifiesEveryDigestInOrder) {
  auto sha256_abc = *ParseHex("sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto sha1_abc = *ParseHex("sha1", "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto sha512_abc =
      *ParseHex("sha512",
                "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
                "feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // Built with Digest::Of directly, because ParseHex would refuse md5.
  const platform::Digest wrong256 = platform::Digest::Of("sha256", std::string(32, '\0'));
  const platform::Digest unknown = platform::Digest::Of("md5", "xyz");

  {
    // An empty expected list: Verify still finishes the hashes, and SHA256Hex can then be called
    // after it, covering two Writes.
    Hashes h({});
    h.Write("ab");
    h.Write("c");
    EXPECT_TRUE(h.Verify("f", {}).ok());
    EXPECT_EQ(h.SHA256Hex(), sha256_abc.Hex());
  }
  {
    // The expected order differs from the ring's order, so the slot map is exercised.
    Hashes h({sha512_abc, sha1_abc, sha256_abc});
    h.Write("abc");
    EXPECT_TRUE(h.Verify("f", {sha512_abc, sha1_abc, sha256_abc}).ok());
  }
  {
    // sha512 matches, so the error concerns the second digest: Want is its hex and Got is the
    // actual SHA-256.
    Hashes h({sha512_abc, wrong256});
    h.Write("abc");
    base::Error err = h.Verify("pkg.tgz", {sha512_abc, wrong256});
    auto d = base::As<DigestError>(err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Algorithm, "sha256");
    EXPECT_EQ(d->Want, std::string(64, '0'));
    EXPECT_EQ(d->Got, sha256_abc.Hex());
    EXPECT_EQ(err.Message(),
              "pkg.tgz does not match its published sha256 digest (expected " + std::string(64, '0') + ", received " +
                  sha256_abc.Hex() +
                  "); the download was discarded, nothing was written. The file on the server may be corrupt, or "
                  "something on the way changed it");
  }
  {
    // The unknown digest comes first, so Verify stops there and never compares wrong256; Want is
    // the hex of its raw bytes.
    Hashes h({unknown, wrong256});
    h.Write("abc");
    auto d = base::As<DigestError>(h.Verify("f", {unknown, wrong256}));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Algorithm, "md5");
    EXPECT_EQ(d->Got, "unsupported algorithm");
    EXPECT_EQ(d->Want, Hex("xyz"));
  }
}

// Bytes that differ from block to block, so a block hashed twice, left out
// or out of order changes every digest.
std::string Varied(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

TEST(Hashes, ThreadedAndUnthreadedAgreeOverManyBlocks) {
  // Five full blocks and a remainder, so the final block is partial.
  const std::string data = Varied(5 * Hashes::kBlock + 12345);
  const auto sha512 = platform::Digest::Of("sha512", platform::HashOf("sha512", data));
  const auto sha1 = platform::Digest::Of("sha1", platform::HashOf("sha1", data));
  const auto sha256 = platform::Digest::Of("sha256", platform::HashOf("sha256", data));
  const std::vector<platform::Digest> want = {sha512, sha1, sha256};
  // Short blocks, full blocks and a single byte: what a body read may hand over.
  const std::size_t sizes[] = {1, 4096, Hashes::kBlock, 777777, Hashes::kBlock - 1};
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
    {
      Hashes h(want, threaded);
      std::size_t at = 0;
      // Each size is cut to the block and to the data still left; the sizes cycle by i.
      for (std::size_t i = 0; at < data.size(); ++i) {
        std::span<char> block = h.Block();
        ASSERT_EQ(block.size(), Hashes::kBlock);
        std::size_t n = std::min({sizes[i % std::size(sizes)], block.size(), data.size() - at});
        std::memcpy(block.data(), data.data() + at, n);
        h.Commit(n);
        at += n;
      }
      // Verify and then SHA256Hex: a second finish gives the same sums.
      EXPECT_TRUE(h.Verify("f", want).ok());
      EXPECT_EQ(h.SHA256Hex(), sha256.Hex());
    }
    {
      std::string raw = platform::HashOf("sha512", data);
      // Flipping one bit makes a sha512 that differs from the real one in a single byte.
      raw[0] ^= 1;
      const auto wrong = platform::Digest::Of("sha512", raw);
      Hashes h({sha1, wrong}, threaded);
      // Whole Writes rather than Block and Commit, split at a point that is not a block boundary.
      h.Write(std::string_view(data).substr(0, 3 * Hashes::kBlock + 1));
      h.Write(std::string_view(data).substr(3 * Hashes::kBlock + 1));
      // sha1 matches, so sha512 is reported, with the real digest as Got.
      auto d = base::As<DigestError>(h.Verify("f", {sha1, wrong}));
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Algorithm, "sha512");
      EXPECT_EQ(d->Got, sha512.Hex());
    }
  }
}

TEST(Hashes, ThreadedHashesLeftUnfinishedEndTheirThreads) {
  // A download that fails half way never asks for its digests: the
  // destructor must still end the threads, with blocks waiting or not.
  for (int committed : {0, 1, 2 * static_cast<int>(platform::HashRing::kRing) + 1}) {
    // Leaving the scope is the whole check: if the destructor did not end the threads, the test
    // would hang.
    Hashes h({platform::Digest::Of("sha512", std::string(64, '\0'))}, true);
    for (int i = 0; i < committed; ++i) {
      std::span<char> block = h.Block();
      std::memset(block.data(), 'x', block.size());
      h.Commit(block.size());
    }
  }
}

}  // namespace
}  // namespace tav::download
