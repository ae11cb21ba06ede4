// The message digests of the program, over libcrypto (loaded on first use,
// see lazylib.h): one running hash, the digest of a text, the
// "<algorithm>:<hex>" digest type, the one loop that hashes a stream, the
// ring that feeds several hashes at once on threads of their own, and a
// reader that hashes what it hands on.
//
//   platform::Hash h("sha256");
//   h.Write(chunk) ...
//   platform::Digest d = platform::Digest::Of("sha256", h.Sum());   // "sha256:9f86d0..."
//
//   auto whole = platform::HashStream(ctx, file, "sha256");      // whole->Digest, whole->Size
//   auto blob = platform::HashAt(ctx, section, size, "sha512");  // exactly size bytes, or an error
//
//   platform::HashingReader raw(ctx, file, size, {"sha1", "sha512"});
//   ... read raw to its end ...
//   std::string sha1 = raw.Sum("sha1");
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::platform {

class ReaderAt;

// The digest size in bytes of "md5", "sha1", "sha256", "sha384" or
// "sha512" (lower case only); 0 for any other text.
std::size_t HashSize(std::string_view algorithm);

// One running hash. An unknown algorithm, or a libcrypto that is not to be
// had (LoadCrypto says why), makes a hash that is not Usable and sums to "".
class Hash {
 public:
  explicit Hash(std::string_view algorithm);
  ~Hash();
  Hash(Hash&&) noexcept;
  Hash& operator=(Hash&&) noexcept;

  bool Usable() const;
  void Write(std::string_view data);
  // The raw digest of everything written. Ends the hash: a later Write is
  // ignored and Sum answers the same again.
  std::string Sum();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The raw digest of data; "" as for a Hash that is not usable.
std::string HashOf(std::string_view algorithm, std::string_view data);

// A digest as registries and checksum files name it: "<algorithm>:<hex>",
// the one digest type of the program. It keeps the text as it is; what
// makes a digest valid is the rule of whoever reads one
// (ociutil::ParseDigest for a registry, download::ParseHex and ParseSRI for
// a checksum a repository publishes).
class Digest {
 public:
  Digest() = default;
  explicit Digest(std::string text) : text_(std::move(text)) {}
  // "<algorithm>:<lower-case hex of raw>".
  static Digest Of(std::string_view algorithm, std::string_view raw);

  // The text before the first colon; the whole text without one.
  std::string Algorithm() const;
  // The text after the first colon; empty without one.
  std::string Hex() const;
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const Digest&, const Digest&) = default;
  friend auto operator<=>(const Digest&, const Digest&) = default;

 private:
  std::string text_;
};

// A stream hashed to its end: its digest and its length.
struct Hashed {
  platform::Digest Digest;
  int64_t Size = 0;
};

// Hashes everything r gives, up to its end, in one algorithm: the one loop
// of the program that hashes a stream. A read failure is returned as it
// is, and a done context ends it between reads. An algorithm without a
// usable hash fails before anything is read ("SHA-256 is not available").
base::Result<Hashed> HashStream(const base::Context& ctx, base::Reader& r, std::string_view algorithm);

// The digest of the first size bytes of r, through HashStream; "read %d of
// %d bytes" when r ends before them.
base::Result<Digest> HashAt(const base::Context& ctx, const ReaderAt& r, int64_t size, std::string_view algorithm);

// Several hashes fed the same bytes, the one engine of every pass that
// needs more than one digest or hashes while it does something else (a
// download's checks, a package's digests). Threaded, every algorithm runs
// on a thread of its own over a ring of kRing blocks that the caller fills
// and hands over, so the caller goes on receiving or unpacking while the
// blocks before are hashed:
//
//   platform::HashRing ring({"sha1", "sha512"}, true);
//   for (;;) {
//     std::span<char> block = ring.Block();   // waits until a block is free
//     ... fill n bytes of block ...
//     ring.Commit(n);                         // hashed from here on
//     ... the caller may still read the n bytes until its next Block ...
//   }
//   std::string sha512 = ring.Sum(1);         // waits for the threads
//
// Memory stays the same whatever the size. Unthreaded (or when no thread is
// to be had) there is one block and Commit hashes it at once. The threads
// end with the first Sum or with the destructor, whatever happened before.
class HashRing {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::size_t kRing = 4;

  HashRing(const std::vector<std::string>& algorithms, bool threaded);
  ~HashRing();
  HashRing(const HashRing&) = delete;
  HashRing& operator=(const HashRing&) = delete;

  // Hands data over: hashed at once unthreaded, copied into blocks threaded.
  void Write(std::string_view data);
  // The next block to fill, kBlock bytes.
  std::span<char> Block();
  // Hands the first n bytes of the last Block to the hashes.
  void Commit(std::size_t n);
  // The raw digest of algorithm i (in the order given) over everything
  // handed over. The first Sum finishes the ring: later bytes are ignored.
  std::string Sum(std::size_t i);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Reads src in blocks of HashRing::kBlock, feeds every block to one hash
// per algorithm and hands the same bytes to its caller; checks the context
// before every read of src. When size (the expected length of src) is more
// than one block, the hashes run on threads of their own (a HashRing) while
// the caller uses the bytes; the threads are joined by Sum or the
// destructor.
class HashingReader : public base::Reader {
 public:
  static constexpr std::size_t kBlock = HashRing::kBlock;

  HashingReader(const base::Context& ctx, base::Reader& src, int64_t size, const std::vector<std::string>& algorithms);
  ~HashingReader() override;
  HashingReader(const HashingReader&) = delete;
  HashingReader& operator=(const HashingReader&) = delete;

  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  // The bytes read from src so far.
  int64_t Count() const;
  // The raw digest of the algorithm (one of those given; "" for another)
  // over everything read, once src has been read to its end.
  std::string Sum(std::string_view algorithm);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tav::platform
