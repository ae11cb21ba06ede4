// The message digests of the program, over libcrypto (loaded on first use,
// see lazylib.h): one running hash, the digest of a text, the
// "<algorithm>:<hex>" digest form of container registries, and a reader
// that hashes what it hands on with several algorithms at once.
//
//   platform::Hash h("sha256");
//   h.Write(chunk) ...
//   std::string digest = platform::DigestText("sha256", h.Sum());   // "sha256:9f86d0..."
//
//   platform::HashingReader raw(ctx, file, size, {"sha1", "sha512"});
//   ... read raw to its end ...
//   std::string sha1 = raw.Sum("sha1");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::platform {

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

// "<algorithm>:<lower-case hex of raw>", as container registries name
// their blobs ("sha256:9f86d0...").
std::string DigestText(std::string_view algorithm, std::string_view raw);
// The algorithm and the hex of a digest text, split at its first colon;
// nullopt when it has none. Nothing else is checked.
std::optional<std::pair<std::string_view, std::string_view>> SplitDigest(std::string_view text);

// Reads src in blocks of 1 MiB, feeds every block to one hash per
// algorithm and hands the same bytes to its caller; checks the context
// before every read of src. When size (the expected length of src) is more
// than one block, the hashes of every algorithm after the first run on a
// thread of their own while the caller's thread hashes the first and uses
// the bytes: give the slowest last. The thread shares a ring of four blocks
// with the reader, so memory stays the same whatever the size; it is
// joined by Sum or the destructor.
class HashingReader : public base::Reader {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::size_t kRing = 4;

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
