/*
 * Computes message digests through OpenSSL's EVP interface. Hash wraps one digest context.
 * HashStream and HashAt loop a reader through one Hash. HashRing feeds the same bytes to several
 * Hashes, either inline or on one thread per algorithm over a ring of blocks. HashingReader fills
 * ring blocks from its source and hands the same bytes to its caller. In the threaded ring, the
 * producer and the workers share a block counter, per-thread progress counters and one mutex with
 * its condition variable. Callers must pair each Block with a Commit, and the first Sum or the
 * destructor joins the threads.
 */
#include "platform/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/format.h"
#include "platform/readat.h"

namespace tav::platform {
namespace {

// The lower-case names HashSize accepts map to EVP digests; nullptr for anything else, which the
// Hash constructor treats as unusable.
const EVP_MD* MDOf(std::string_view algorithm) {
  if (algorithm == "md5") return EVP_md5();
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha384") return EVP_sha384();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

// What HashStream reads at a time.
constexpr std::size_t kStreamChunk = 256 << 10;

// The refusal of an algorithm whose hash is not to be had.
base::Error Unusable(std::string_view algorithm) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"md5", "MD5"}, {"sha1", "SHA-1"}, {"sha256", "SHA-256"}, {"sha384", "SHA-384"}, {"sha512", "SHA-512"},
  };
  for (const auto& [name, shown] : kNames) {
    if (name == algorithm) return base::Errorf("%s is not available", shown);
  }
  // An unknown name is quoted as given, so "sha-256" gives: unsupported hash algorithm "sha-256".
  return base::Errorf("unsupported hash algorithm %q", algorithm);
}

}  // namespace

std::size_t HashSize(std::string_view algorithm) {
  if (algorithm == "md5") return 16;
  if (algorithm == "sha1") return 20;
  if (algorithm == "sha256") return 32;
  if (algorithm == "sha384") return 48;
  if (algorithm == "sha512") return 64;
  return 0;
}

// A null ctx means the hash is either unusable or already summed; sum tells the two apart once Sum
// has run.
struct Hash::State {
  EVP_MD_CTX* ctx = nullptr;
  std::string sum;
  bool done = false;
  ~State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

// Every failure path leaves ctx null and sum empty, so Usable answers false and Sum answers "".
Hash::Hash(std::string_view algorithm) : s_(std::make_unique<State>()) {
  if (HashSize(algorithm) == 0) return;
  s_->ctx = EVP_MD_CTX_new();
  if (!s_->ctx) return;
  const EVP_MD* md = MDOf(algorithm);
  if (md == nullptr || EVP_DigestInit_ex(s_->ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(s_->ctx);
    s_->ctx = nullptr;
  }
}

Hash::~Hash() = default;
Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;

// After a successful Sum ctx is null but sum is filled, so a finished hash stays Usable; a failed
// final leaves it unusable.
bool Hash::Usable() const { return s_ && (s_->ctx != nullptr || !s_->sum.empty()); }

void Hash::Write(std::string_view data) {
  if (s_->ctx && !s_->done && !data.empty()) EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

std::string Hash::Sum() {
  // A second Sum returns the cached digest without touching libcrypto.
  if (s_->done || !s_->ctx) return s_->sum;
  s_->done = true;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // If finalising fails, sum stays empty, but the context is freed all the same.
  if (EVP_DigestFinal_ex(s_->ctx, out, &len) == 1) s_->sum.assign(reinterpret_cast<char*>(out), len);
  EVP_MD_CTX_free(s_->ctx);
  s_->ctx = nullptr;
  return s_->sum;
}

std::string HashOf(std::string_view algorithm, std::string_view data) {
  Hash h(algorithm);
  h.Write(data);
  return h.Sum();
}

Digest Digest::Of(std::string_view algorithm, std::string_view raw) {
  // For example, Of("sha256", "\x01\xab") gives "sha256:01ab".
  return Digest(std::string(algorithm) + ":" + base::Hex(raw));
}

// With no colon, find gives npos and substr(0, npos) keeps the whole text.
std::string Digest::Algorithm() const { return text_.substr(0, text_.find(':')); }

std::string Digest::Hex() const {
  auto colon = text_.find(':');
  return colon == std::string::npos ? std::string() : text_.substr(colon + 1);
}

base::Result<Hashed> HashStream(const base::Context& ctx, base::Reader& r, std::string_view algorithm) {
  Hash h(algorithm);
  if (!h.Usable()) return Unusable(algorithm);
  std::string buf(kStreamChunk, '\0');
  int64_t count = 0;
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    auto got = r.Read(buf.data(), buf.size());
    if (!got.ok()) {
      // Both ErrEOF and a zero-byte read end the loop normally; any other error aborts it with no
      // digest.
      if (base::Is(got.error(), base::ErrEOF)) break;
      return got.error();
    }
    if (*got == 0) break;
    h.Write(std::string_view(buf.data(), *got));
    count += static_cast<int64_t>(*got);
  }
  return Hashed{Digest::Of(algorithm, h.Sum()), count};
}

base::Result<Digest> HashAt(const base::Context& ctx, const ReaderAt& r, int64_t size, std::string_view algorithm) {
  StreamAt stream(r, size);
  auto whole = HashStream(ctx, stream, algorithm);
  if (!whole.ok()) return whole.error();
  // A source that ends early yields fewer bytes than size; with a 10-byte source and size 11 this
  // gives "read 10 of 11 bytes".
  if (whole->Size < size) return base::Errorf("read %d of %d bytes", whole->Size, size);
  return whole->Digest;
}

// Threaded, hash i runs on threads[i] and takes the blocks in the order
// they were committed; a block is free again once every thread is past it.
struct HashRing::State {
  std::vector<Hash> hashes;
  std::vector<std::string> sums;
  bool finished = false;

  // Unthreaded there is one block; the threaded constructor grows this to kRing. Each block is
  // sized to kBlock only on its first Block call.
  std::vector<std::vector<char>> blocks{1};  // allocated on first use
  std::vector<std::size_t> lens{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  // Block number k lives in slot k % blocks.size(); a slot may be refilled only when every done[i]
  // plus the ring size exceeds produced.
  uint64_t produced = 0;       // blocks committed
  std::vector<uint64_t> done;  // per thread: blocks it has hashed
  bool stop = false, closed = false;

  void Run(std::size_t i) {
    uint64_t d = 0;
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop || closed || d < produced; });
      // On stop a worker leaves at once. On closed it leaves only after catching up with produced,
      // so a normal Join hashes every committed block.
      if (stop || d == produced) return;
      std::size_t b = static_cast<std::size_t>(d % blocks.size());
      std::string_view block(blocks[b].data(), lens[b]);
      // The lock is dropped while hashing. Block keeps the producer out of this slot until done[i]
      // moves past it.
      lock.unlock();
      hashes[i].Write(block);
      lock.lock();
      done[i] = ++d;
      cv.notify_all();
    }
  }

  // Ends the threads: after the blocks committed so far, or at once when
  // the digests are of no use any more.
  void Join(bool abandon) {
    if (threads.empty()) return;
    {
      std::lock_guard lock(mu);
      (abandon ? stop : closed) = true;
      cv.notify_all();
    }
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
};

HashRing::HashRing(const std::vector<std::string>& algorithms, bool threaded) : s_(std::make_unique<State>()) {
  for (const std::string& a : algorithms) s_->hashes.emplace_back(a);
  if (!threaded || algorithms.empty()) return;
  s_->blocks.resize(kRing);
  s_->lens.resize(kRing);
  s_->done.assign(s_->hashes.size(), 0);
  try {
    for (std::size_t i = 0; i < s_->hashes.size(); ++i) {
      // Each thread holds a raw State pointer. This works because the destructor joins all threads
      // before s_ is freed.
      s_->threads.emplace_back([s = s_.get(), i] { s->Run(i); });
    }
  } catch (const std::system_error&) {
    // No thread to be had: all on the caller's thread.
    s_->Join(true);
    s_->stop = false;
    s_->blocks.resize(1);
    s_->lens.resize(1);
  }
}

HashRing::~HashRing() { s_->Join(true); }

void HashRing::Write(std::string_view data) {
  if (s_->finished) return;
  if (s_->threads.empty()) {
    for (auto& h : s_->hashes) h.Write(data);
    return;
  }
  // Threaded, data is copied in pieces of at most kBlock; for example 2.5 MiB becomes commits of 1
  // MiB, 1 MiB and 0.5 MiB.
  while (!data.empty()) {
    std::span<char> block = Block();
    std::size_t k = std::min(block.size(), data.size());
    std::memcpy(block.data(), data.data(), k);
    Commit(k);
    data.remove_prefix(k);
  }
}

std::span<char> HashRing::Block() {
  State& s = *s_;
  std::size_t b = static_cast<std::size_t>(s.produced % s.blocks.size());
  if (!s.threads.empty()) {
    std::unique_lock lock(s.mu);
    // Waits until every thread has hashed the block that last used this slot; with kRing 4 and
    // produced 4, every done must be at least 1.
    s.cv.wait(lock, [&] {
      return std::all_of(s.done.begin(), s.done.end(), [&](uint64_t d) { return d + s.blocks.size() > s.produced; });
    });
  }
  if (s.blocks[b].empty()) s.blocks[b].resize(kBlock);
  return std::span<char>(s.blocks[b].data(), kBlock);
}

void HashRing::Commit(std::size_t n) {
  State& s = *s_;
  if (s.finished || n == 0) return;
  std::size_t b = static_cast<std::size_t>(s.produced % s.blocks.size());
  // n is clamped to the block size. A zero n commits nothing, so the next Block returns the same
  // slot.
  n = std::min(n, s.blocks[b].size());
  if (s.threads.empty()) {
    // Unthreaded, the bytes are hashed before Commit returns, so the single block can be refilled
    // at once.
    for (auto& h : s.hashes) h.Write(std::string_view(s.blocks[b].data(), n));
    ++s.produced;
    return;
  }
  std::lock_guard lock(s.mu);
  s.lens[b] = n;
  ++s.produced;
  s.cv.notify_all();
}

std::string HashRing::Sum(std::size_t i) {
  State& s = *s_;
  if (!s.finished) {
    // Join(false) lets the workers finish the committed blocks before the digests are read.
    // finished then turns Write and Commit into no-ops.
    s.Join(false);
    s.finished = true;
    for (auto& h : s.hashes) s.sums.push_back(h.Sum());
  }
  return i < s.sums.size() ? s.sums[i] : std::string();
}

struct HashingReader::State {
  State(base::Context c, base::Reader& r, const std::vector<std::string>& algorithms, bool threaded)
      : ctx(std::move(c)), src(r), names(algorithms), ring(algorithms, threaded) {}

  base::Context ctx;
  base::Reader& src;
  std::vector<std::string> names;
  HashRing ring;
  std::span<char> block;  // the block the caller reads from
  // pos == len means the caller has used the current block and the next Read must fetch another.
  std::size_t pos = 0, len = 0;
  base::Error src_done;  // the end or failure of src
  base::Error err;       // what Read answers once the blocks are used up
  int64_t count = 0;

  // Reads the next block of src and hands it to the hashes.
  base::Error Next() {
    if (src_done) return src_done;
    std::span<char> next = ring.Block();
    std::size_t n = 0;
    // Short reads from src are looped until the block is full, so only the last block can be
    // partial.
    while (n < next.size()) {
      if (base::Error e = ctx.Err()) return e;
      auto got = src.Read(next.data() + n, next.size() - n);
      if (!got.ok()) {
        // The end, or a failure, is reported once the bytes before it are used.
        src_done = got.error();
        break;
      }
      n += *got;
    }
    // Nothing was read, so nothing is committed and the stored end or failure is returned.
    if (n == 0) return src_done;
    ring.Commit(n);
    count += static_cast<int64_t>(n);
    // This span stays unchanged until the next Next calls ring.Block again, which happens only
    // once the caller has used it.
    block = next;
    pos = 0;
    len = n;
    return {};
  }
};

HashingReader::HashingReader(const base::Context& ctx, base::Reader& src, int64_t size,
                             const std::vector<std::string>& algorithms)
    : s_(std::make_unique<State>(ctx, src, algorithms, size > static_cast<int64_t>(kBlock))) {}

HashingReader::~HashingReader() = default;

base::Result<std::size_t> HashingReader::Read(char* buf, std::size_t n) {
  State& s = *s_;
  if (base::Error err = s.ctx.Err()) return err;
  if (s.pos == s.len) {
    // A failure is sticky: every later Read returns the same error, as a cancelled context does
    // once Next reports it.
    if (s.err) return s.err;
    if (base::Error err = s.Next()) {
      s.err = err;
      return err;
    }
  }
  // A Read never spans blocks; it returns at most what is left of the current one.
  std::size_t k = std::min(n, s.len - s.pos);
  std::memcpy(buf, s.block.data() + s.pos, k);
  s.pos += k;
  return k;
}

int64_t HashingReader::Count() const { return s_->count; }

std::string HashingReader::Sum(std::string_view algorithm) {
  // The first matching name decides the index passed to the ring.
  for (std::size_t i = 0; i < s_->names.size(); ++i) {
    if (s_->names[i] == algorithm) return s_->ring.Sum(i);
  }
  return "";
}

}  // namespace tav::platform
