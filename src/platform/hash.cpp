#include "platform/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/encoding.h"

namespace tav::platform {
namespace {

const EVP_MD* MDOf(std::string_view algorithm) {
  if (algorithm == "md5") return EVP_md5();
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha384") return EVP_sha384();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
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

struct Hash::State {
  EVP_MD_CTX* ctx = nullptr;
  std::string sum;
  bool done = false;
  ~State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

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

bool Hash::Usable() const { return s_ && (s_->ctx != nullptr || !s_->sum.empty()); }

void Hash::Write(std::string_view data) {
  if (s_->ctx && !s_->done && !data.empty()) EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

std::string Hash::Sum() {
  if (s_->done || !s_->ctx) return s_->sum;
  s_->done = true;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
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

std::string DigestText(std::string_view algorithm, std::string_view raw) {
  return std::string(algorithm) + ":" + base::Hex(raw);
}

std::optional<std::pair<std::string_view, std::string_view>> SplitDigest(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

struct HashingReader::State {
  struct Slot {
    std::vector<char> data;
    std::size_t len = 0;
    bool busy = false;  // the hashing thread has not finished the block yet
  };

  State(base::Context c, base::Reader& r) : ctx(std::move(c)), src(r) {}

  base::Context ctx;
  base::Reader& src;
  std::vector<std::string> names;
  std::vector<Hash> hashes;  // [0] on the caller's thread, the rest on the thread when there is one
  std::vector<Slot> slots;
  std::size_t cur = 0, pos = 0, len = 0;  // the block the caller reads
  base::Error src_done;                   // the end or failure of src
  base::Error err;                        // what Read answers once the blocks are used up
  int64_t count = 0;

  std::thread hasher;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t produced = 0;  // blocks handed to the thread
  bool stop = false, closed = false;

  // Reads the next block into a slot that the thread is done with.
  base::Error Next() {
    if (src_done) return src_done;
    std::size_t s = static_cast<std::size_t>(produced % slots.size());
    Slot& slot = slots[s];
    bool threaded = hasher.joinable();
    if (threaded) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !slot.busy; });
    }
    std::size_t n = 0;
    while (n < kBlock) {
      if (base::Error e = ctx.Err()) return e;
      auto got = src.Read(slot.data.data() + n, kBlock - n);
      if (!got.ok()) {
        // The end, or a failure, is reported once the bytes before it are used.
        src_done = got.error();
        break;
      }
      n += *got;
    }
    if (n == 0) return src_done;
    count += static_cast<int64_t>(n);
    std::string_view block(slot.data.data(), n);
    if (threaded) {
      std::lock_guard lock(mu);
      slot.len = n;
      slot.busy = true;
      ++produced;
      cv.notify_all();
    } else {
      for (std::size_t i = 1; i < hashes.size(); ++i) hashes[i].Write(block);
    }
    if (!hashes.empty()) hashes[0].Write(block);
    cur = s;
    pos = 0;
    len = n;
    return {};
  }

  // The thread: the blocks in the order they were read.
  void HashAhead() {
    uint64_t done = 0;
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop || closed || done < produced; });
      if (stop || done == produced) return;
      Slot& slot = slots[static_cast<std::size_t>(done % slots.size())];
      std::string_view block(slot.data.data(), slot.len);
      lock.unlock();
      for (std::size_t i = 1; i < hashes.size(); ++i) hashes[i].Write(block);
      lock.lock();
      ++done;
      slot.busy = false;
      cv.notify_all();
    }
  }

  // Lets the thread finish what was read, then joins it.
  void Close() {
    if (!hasher.joinable()) return;
    {
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
    }
    hasher.join();
  }
};

HashingReader::HashingReader(const base::Context& ctx, base::Reader& src, int64_t size,
                             const std::vector<std::string>& algorithms)
    : s_(std::make_unique<State>(ctx, src)) {
  s_->names = algorithms;
  for (const std::string& a : algorithms) s_->hashes.emplace_back(a);
  bool threaded = size > static_cast<int64_t>(kBlock) && algorithms.size() > 1;
  s_->slots.resize(threaded ? kRing : 1);
  for (State::Slot& slot : s_->slots) slot.data.resize(kBlock);
  if (!threaded) return;
  try {
    s_->hasher = std::thread([s = s_.get()] { s->HashAhead(); });
  } catch (const std::system_error&) {
    s_->slots.resize(1);  // no thread to be had: all on the caller's thread
  }
}

HashingReader::~HashingReader() {
  if (!s_->hasher.joinable()) return;
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;  // the digests are of no use any more
    s_->cv.notify_all();
  }
  s_->hasher.join();
}

base::Result<std::size_t> HashingReader::Read(char* buf, std::size_t n) {
  State& s = *s_;
  if (base::Error err = s.ctx.Err()) return err;
  if (s.pos == s.len) {
    if (s.err) return s.err;
    if (base::Error err = s.Next()) {
      s.err = err;
      return err;
    }
  }
  std::size_t k = std::min(n, s.len - s.pos);
  std::memcpy(buf, s.slots[s.cur].data.data() + s.pos, k);
  s.pos += k;
  return k;
}

int64_t HashingReader::Count() const { return s_->count; }

std::string HashingReader::Sum(std::string_view algorithm) {
  s_->Close();
  for (std::size_t i = 0; i < s_->names.size(); ++i) {
    if (s_->names[i] == algorithm) return s_->hashes[i].Sum();
  }
  return "";
}

}  // namespace tav::platform
