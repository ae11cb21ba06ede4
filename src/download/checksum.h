// The checksum vocabulary of every download: the four digest algorithms,
// the digests a repository publishes (hexadecimal checksum files and
// Subresource Integrity texts), the local file name of a download, the
// running hashes a download feeds while it writes, and the mismatch error.
//
//   auto sum = download::ParseHex("sha256", published);        // or ParseSRI(integrity)
//   auto dest = download::FileName(dir, "pkg-1.0.0.tgz");
//   download::Hashes h({*sum});
//   h.Write(chunk) ...
//   if (base::Error err = h.Verify("pkg-1.0.0.tgz", {*sum})) ...   // a DigestError
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tav::download {

// "sha1", "sha256", "sha384" or "sha512" (lower case only).
using Algorithm = std::string;

// The digest size in bytes of a known algorithm; 0 for any other text.
std::size_t DigestSize(std::string_view algorithm);

struct Checksum {
  download::Algorithm Algorithm;
  std::string Sum;  // raw digest bytes
  friend bool operator==(const Checksum&, const Checksum&) = default;
};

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

// A hex digest of the algorithm, white space around it allowed. Errors:
// "unsupported checksum algorithm %q", "%q is not a %s digest".
base::Result<Checksum> ParseHex(std::string_view algorithm, std::string_view text);
// The strongest usable sha256/sha384/sha512 entry of a Subresource
// Integrity text (the first of equal strength); nullopt when none is.
std::optional<Checksum> ParseSRI(std::string_view text);
// The first white-space separated field of a checksum file; "" when none.
std::string FirstField(std::string_view body);
// dir joined with name, cleaned; "%q is not usable as a file name" for an
// empty name, ".", "..", a slash, a backslash, a NUL byte, any other control
// character, a drive prefix ("C:"), or a device name of the kind Windows
// reserves (CON, NUL, COM1 ...), so that the path stays inside dir.
base::Result<std::string> FileName(const std::string& dir, const std::string& name);

// The running hashes of one download attempt: SHA-256 always, and one hash
// per expected checksum in its order.
//
// Threaded, every algorithm runs on a thread of its own over a ring of
// kRing blocks that the caller fills and hands over, so the caller can
// receive and write while the blocks before are hashed:
//
//   download::Hashes h(expected, true);
//   for (;;) {
//     std::span<char> block = h.Block();      // waits until a block is free
//     ... fill n bytes of block ...
//     h.Commit(n);                            // hashed from here on
//     ... the caller may still read the n bytes until its next Block ...
//   }
//   h.Verify(...)                             // waits for the threads
//
// Memory stays the same whatever the size. Unthreaded (or when no thread is
// to be had) there is one block and Commit hashes it at once. The threads
// end with Verify, SHA256Hex or the destructor, whatever happened before.
class Hashes {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::size_t kRing = 4;

  explicit Hashes(const std::vector<Checksum>& expected, bool threaded = false);
  ~Hashes();
  Hashes(const Hashes&) = delete;
  Hashes& operator=(const Hashes&) = delete;

  // Hashes data on the caller's thread (unthreaded use only).
  void Write(std::string_view data);
  // The next block to fill, kBlock bytes.
  std::span<char> Block();
  // Hands the first n bytes of the last Block to the hashes.
  void Commit(std::size_t n);
  // The SHA-256 of everything written, lower-case hex. Finishes the hashes:
  // call after the last Write.
  std::string SHA256Hex();
  // Compares every expected checksum in order; the first mismatch (or
  // unsupported algorithm) is a DigestError for name. Finishes the hashes.
  base::Error Verify(const std::string& name, const std::vector<Checksum>& expected);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tav::download
