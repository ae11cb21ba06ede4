// The checksum vocabulary of every download: the four digest algorithms,
// the digests a repository publishes (hexadecimal checksum files and
// Subresource Integrity texts), the local file name of a download, the
// running hashes a download feeds while it writes, and the mismatch error.
//
//   auto sum = download::ParseHex("sha256", published);        // or ParseSRI(integrity)
//   auto dest = download::FileName(dir, "pkg-1.0.0.tgz");
//   download::Hashes h({*sum});                                 // sum: a platform::Digest
//   h.Write(chunk) ...
//   if (base::Error err = h.Verify("pkg-1.0.0.tgz", {*sum})) ...   // a DigestError
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/hash.h"

namespace tav::download {

// "sha1", "sha256", "sha384" or "sha512" (lower case only).
using Algorithm = std::string;

// The bytes of a download did not match a published digest.
class DigestError : public base::ErrorNode {
 public:
  DigestError(std::string name, std::string algorithm, std::string want, std::string got)
      : Name(std::move(name)), Algorithm(std::move(algorithm)), Want(std::move(want)), Got(std::move(got)) {}
  std::string Name;
  std::string Algorithm;
  std::string Want;  // lower-case hex
  std::string Got;   // lower-case hex, or "unsupported algorithm"
  std::string Message() const override;
  std::string_view TypeName() const override { return "*download.DigestError"; }
};

// A hex digest of the algorithm, white space around it allowed, as the
// digest "<algorithm>:<lower-case hex>". Errors: "unsupported checksum
// algorithm %q", "%q is not a %s digest".
base::Result<platform::Digest> ParseHex(std::string_view algorithm, std::string_view text);
// The strongest usable sha256/sha384/sha512 entry of a Subresource
// Integrity text (the first of equal strength); nullopt when none is.
std::optional<platform::Digest> ParseSRI(std::string_view text);
// The first white-space separated field of a checksum file; "" when none.
std::string FirstField(std::string_view body);
// dir joined with name, cleaned; "%q is not usable as a file name" for an
// empty name, ".", "..", a slash, a backslash, a NUL byte, any other control
// character, a drive prefix ("C:"), or a device name of the kind Windows
// reserves (CON, NUL, COM1 ...), so that the path stays inside dir.
base::Result<std::string> FileName(const std::string& dir, const std::string& name);

// The running hashes of one download attempt: SHA-256 always, and one hash
// per expected digest in its order (each algorithm hashed once), over a
// platform::HashRing: threaded, every algorithm runs on a thread of its own
// while the caller receives and writes the next blocks.
//
//   download::Hashes h(expected, true);
//   for (;;) {
//     std::span<char> block = h.Block();      // waits until a block is free
//     ... fill n bytes of block ...
//     h.Commit(n);                            // hashed from here on
//   }
//   h.Verify(...)                             // waits for the threads
class Hashes {
 public:
  static constexpr std::size_t kBlock = platform::HashRing::kBlock;

  explicit Hashes(const std::vector<platform::Digest>& expected, bool threaded = false);

  // Hashes data (unthreaded use, or small pieces).
  void Write(std::string_view data) { ring_.Write(data); }
  // The next block to fill, kBlock bytes.
  std::span<char> Block() { return ring_.Block(); }
  // Hands the first n bytes of the last Block to the hashes.
  void Commit(std::size_t n) { ring_.Commit(n); }
  // The SHA-256 of everything written, lower-case hex. Finishes the hashes:
  // call after the last Write.
  std::string SHA256Hex();
  // Compares every expected digest in order; the first mismatch (or
  // unsupported algorithm) is a DigestError for name. Finishes the hashes.
  base::Error Verify(const std::string& name, const std::vector<platform::Digest>& expected);

 private:
  static std::vector<std::string> Algorithms(const std::vector<platform::Digest>& expected,
                                             std::vector<std::size_t>& slot);

  std::vector<std::size_t> slot_;  // per expected digest: its hash in the ring
  platform::HashRing ring_;
};

}  // namespace tav::download
