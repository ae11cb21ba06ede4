#include "download/checksum.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/hash.h"

namespace tav::download {
namespace {

bool Known(std::string_view algorithm) {
  return algorithm == "sha1" || algorithm == "sha256" || algorithm == "sha384" || algorithm == "sha512";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int Rank(std::string_view algorithm) {
  if (algorithm == "sha256") return 1;
  if (algorithm == "sha384") return 2;
  if (algorithm == "sha512") return 3;
  return 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDeviceName(std::string_view name) {
  std::string stem = Lower(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* d : kDevices) {
    if (stem == d) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

std::size_t DigestSize(std::string_view algorithm) { return Known(algorithm) ? platform::HashSize(algorithm) : 0; }

std::string DigestError::Message() const {
  return base::Sprintf(
      "%s does not match its published %s digest (expected %s, received %s); the download was discarded, nothing "
      "was written. The file on the server may be corrupt, or something on the way changed it",
      Name, Algorithm, Want, Got);
}

base::Result<Checksum> ParseHex(std::string_view algorithm, std::string_view text) {
  std::size_t size = DigestSize(algorithm);
  if (size == 0) return base::Errorf("unsupported checksum algorithm %q", algorithm);
  std::string_view t = Trim(text);
  auto bad = [&] { return base::Errorf("%q is not a %s digest", text, algorithm); };
  if (t.size() != size * 2) return bad();
  auto sum = base::DecodeHex(t);
  if (!sum) return bad();
  return Checksum{std::string(algorithm), std::move(*sum)};
}

std::optional<Checksum> ParseSRI(std::string_view text) {
  std::optional<Checksum> chosen;
  int chosen_rank = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    std::string_view entry = text.substr(start, i - start);
    if (entry.empty()) continue;
    std::size_t dash = entry.find('-');
    if (dash == std::string_view::npos) continue;
    std::string algorithm = Lower(entry.substr(0, dash));
    int rank = Rank(algorithm);
    if (rank == 0 || rank <= chosen_rank) continue;
    std::string_view value = entry.substr(dash + 1);
    value = value.substr(0, value.find('?'));
    auto sum = base::DecodeBase64(value);
    if (!sum || sum->size() != DigestSize(algorithm)) continue;
    chosen = Checksum{algorithm, std::move(*sum)};
    chosen_rank = rank;
  }
  return chosen;
}

std::string FirstField(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && IsSpace(body[i])) ++i;
  std::size_t start = i;
  while (i < body.size() && !IsSpace(body[i])) ++i;
  return std::string(body.substr(start, i - start));
}

base::Result<std::string> FileName(const std::string& dir, const std::string& name) {
  auto refuse = [&] { return base::Errorf("%q is not usable as a file name", name); };
  if (name.empty() || name == "." || name == "..") return refuse();
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return refuse();
  }
  if (name.size() >= 2 && name[1] == ':') return refuse();
  if (IsDeviceName(name)) return refuse();
  std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : dir) / name;
  return p.lexically_normal().string();
}

// One running hash per distinct algorithm: the SHA-256 of the result row
// first, shared with a published SHA-256, so no byte is hashed twice by the
// same algorithm. Threaded, hash i runs on threads[i] over the ring.
struct Hashes::State {
  std::vector<std::string> algorithms{"sha256"};
  std::vector<platform::Hash> hashes;
  std::vector<std::size_t> slot;  // per expected checksum: its hash
  std::vector<std::string> sums;
  bool finished = false;

  std::vector<std::vector<char>> blocks{1};  // allocated on first use
  std::vector<std::size_t> lens{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t produced = 0;       // blocks committed
  std::vector<uint64_t> done;  // per thread: blocks it has hashed
  bool stop = false, closed = false;

  // Thread i: hash i over the blocks in the order they were committed.
  void Run(std::size_t i) {
    uint64_t d = 0;
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop || closed || d < produced; });
      if (stop || d == produced) return;
      std::size_t b = static_cast<std::size_t>(d % blocks.size());
      std::string_view block(blocks[b].data(), lens[b]);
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

  void Finish() {
    if (finished) return;
    Join(false);
    finished = true;
    for (auto& h : hashes) sums.push_back(h.Sum());
  }
};

Hashes::Hashes(const std::vector<Checksum>& expected, bool threaded) : s_(std::make_unique<State>()) {
  for (const Checksum& c : expected) {
    std::string algorithm = Known(c.Algorithm) ? c.Algorithm : "sha256";
    std::size_t i = 0;
    while (i < s_->algorithms.size() && s_->algorithms[i] != algorithm) ++i;
    if (i == s_->algorithms.size()) s_->algorithms.push_back(algorithm);
    s_->slot.push_back(i);
  }
  for (const std::string& a : s_->algorithms) s_->hashes.emplace_back(a);
  if (!threaded) return;
  s_->blocks.resize(kRing);
  s_->lens.resize(kRing);
  s_->done.assign(s_->hashes.size(), 0);
  try {
    for (std::size_t i = 0; i < s_->hashes.size(); ++i) {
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

Hashes::~Hashes() { s_->Join(true); }

void Hashes::Write(std::string_view data) {
  if (s_->finished) return;
  if (s_->threads.empty()) {
    if (!data.empty()) {
      for (auto& h : s_->hashes) h.Write(data);
    }
    return;
  }
  while (!data.empty()) {
    std::span<char> block = Block();
    std::size_t k = std::min(block.size(), data.size());
    std::memcpy(block.data(), data.data(), k);
    Commit(k);
    data.remove_prefix(k);
  }
}

std::span<char> Hashes::Block() {
  State& s = *s_;
  std::size_t b = static_cast<std::size_t>(s.produced % s.blocks.size());
  if (!s.threads.empty()) {
    // The block is free once every thread has hashed what it held last.
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] {
      return std::all_of(s.done.begin(), s.done.end(), [&](uint64_t d) { return d + s.blocks.size() > s.produced; });
    });
  }
  if (s.blocks[b].empty()) s.blocks[b].resize(kBlock);
  return std::span<char>(s.blocks[b].data(), kBlock);
}

void Hashes::Commit(std::size_t n) {
  State& s = *s_;
  if (s.finished || n == 0) return;
  std::size_t b = static_cast<std::size_t>(s.produced % s.blocks.size());
  n = std::min(n, s.blocks[b].size());
  if (s.threads.empty()) {
    for (auto& h : s.hashes) h.Write(std::string_view(s.blocks[b].data(), n));
    ++s.produced;
    return;
  }
  std::lock_guard lock(s.mu);
  s.lens[b] = n;
  ++s.produced;
  s.cv.notify_all();
}

std::string Hashes::SHA256Hex() {
  s_->Finish();
  return base::Hex(s_->sums[0]);
}

base::Error Hashes::Verify(const std::string& name, const std::vector<Checksum>& expected) {
  s_->Finish();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Checksum& c = expected[i];
    if (!Known(c.Algorithm)) {
      return base::Error(std::make_shared<DigestError>(name, c.Algorithm, base::Hex(c.Sum), "unsupported algorithm"));
    }
    const std::string& got = i < s_->slot.size() ? s_->sums[s_->slot[i]] : std::string();
    if (got != c.Sum) {
      return base::Error(std::make_shared<DigestError>(name, c.Algorithm, base::Hex(c.Sum), base::Hex(got)));
    }
  }
  return {};
}

}  // namespace tav::download
