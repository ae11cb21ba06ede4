#include "iostreams/iostreams.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/url.h"
#include "errs/errs.h"
#include "platform/fdio.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace tav::iostreams {

const base::Error& ErrLineTooLong = base::Sentinel("the line is longer than the reader takes");

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::size_t kMinSecret = 6;

}  // namespace

// A byte trie over every pattern. At each position of the text the walk
// follows the trie as far as the text allows and remembers the deepest
// pattern end it passed: that is the longest pattern starting there, which
// is the first one in the longest-first order. Positions where no pattern
// starts are passed over without a walk (in blocks, by the first two bytes of
// the patterns, while those are few; else through the root table), so the
// cost of a write depends on the text, not on how many secrets are registered.
class Redactor::Replacer {
 public:
  explicit Replacer(const std::vector<std::string>& patterns) {
    nodes_.emplace_back();
    root_.fill(-1);
    for (const auto& p : patterns) Add(p);
    for (auto& n : nodes_) std::sort(n.edges.begin(), n.edges.end());
    for (const auto& p : patterns) {
      if (p.size() < 2) {
        n_starts_ = kFewStarts + 1;  // no pair to look for: every first byte is a candidate
        break;
      }
      const std::array<char, 2> start{p[0], p[1]};
      const auto known = starts_.begin() + std::min(n_starts_, kFewStarts);
      if (std::find(starts_.begin(), known, start) != known) continue;
      if (n_starts_ < kFewStarts) starts_[n_starts_] = start;
      ++n_starts_;
    }
  }

  // Writes text with every match replaced into out and returns true; when
  // nothing matches it returns false and leaves out as it was.
  bool Replace(std::string_view text, std::string& out) const {
    std::size_t copied = 0;  // text[0, copied) is in out
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
      i = NextCandidate(text, i);
      if (i >= n) break;
      int node = root_[static_cast<unsigned char>(text[i])];
      std::size_t match = 0;
      std::size_t j = i + 1;
      for (;;) {
        if (nodes_[node].terminal) match = j - i;
        if (j >= n) break;
        node = Child(node, static_cast<unsigned char>(text[j]));
        if (node < 0) break;
        ++j;
      }
      if (match == 0) {
        ++i;
        continue;
      }
      if (copied == 0) {  // the first match
        out.clear();
        out.reserve(n);
      }
      out.append(text.substr(copied, i - copied));
      out.append(kRedacted);
      i += match;
      copied = i;
    }
    if (copied == 0) return false;
    out.append(text.substr(copied));
    return true;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> edges;  // sorted by byte
    bool terminal = false;
  };

  // The secrets mostly share their first two bytes (a secret and its
  // escaped forms differ only where a byte needs escaping), so the pairs of
  // bytes that start a pattern are few: they are looked for sixteen
  // positions at a time, and text without them is passed over in blocks.
  static constexpr int kFewStarts = 4;

  // The first position at or after i where a pattern may start, or
  // text.size(): the walk from there decides.
  std::size_t NextCandidate(std::string_view text, std::size_t i) const {
    const std::size_t n = text.size();
    const char* s = text.data();
#if defined(__SSE2__)
    if (n_starts_ >= 1 && n_starts_ <= kFewStarts) {
      for (; i + 17 <= n; i += 16) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
        __m128i hit = _mm_setzero_si128();
        for (int k = 0; k < n_starts_; ++k) {
          hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(x0, _mm_set1_epi8(starts_[k][0])),
                                                _mm_cmpeq_epi8(x1, _mm_set1_epi8(starts_[k][1]))));
        }
        const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hit));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
      }
    }
#endif
    while (i < n && root_[static_cast<unsigned char>(s[i])] < 0) ++i;
    return i;
  }

  void Add(std::string_view p) {
    if (p.empty()) return;
    unsigned char first = static_cast<unsigned char>(p[0]);
    int node = root_[first];
    if (node < 0) {
      node = NewNode();
      root_[first] = node;
    }
    for (std::size_t k = 1; k < p.size(); ++k) {
      unsigned char b = static_cast<unsigned char>(p[k]);
      int next = -1;
      for (auto& e : nodes_[node].edges) {
        if (e.first == b) {
          next = e.second;
          break;
        }
      }
      if (next < 0) {
        next = NewNode();
        nodes_[node].edges.emplace_back(b, next);
      }
      node = next;
    }
    nodes_[node].terminal = true;
  }

  int NewNode() {
    nodes_.emplace_back();
    return static_cast<int>(nodes_.size() - 1);
  }

  int Child(int node, unsigned char b) const {
    const auto& edges = nodes_[node].edges;
    if (edges.size() <= 8) {
      for (const auto& e : edges) {
        if (e.first == b) return e.second;
      }
      return -1;
    }
    auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(b, -1));
    if (it != edges.end() && it->first == b) return it->second;
    return -1;
  }

  std::array<int, 256> root_;
  std::vector<Node> nodes_;                               // nodes_[0] is unused; children live at 1..
  std::array<std::array<char, 2>, kFewStarts> starts_{};  // the first two bytes of the patterns, when few
  int n_starts_ = 0;                                      // how many such pairs (more than kFewStarts: many)
};

void Redactor::Register(std::string_view secret) {
  if (secret.size() < kMinSecret) return;
  std::string forms[] = {std::string(secret), base::url::QueryEscape(secret), base::url::PathEscape(secret)};
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto& f : forms) {
    if (patterns_.insert(std::move(f)).second) stale_ = true;
  }
}

std::shared_ptr<const Redactor::Replacer> Redactor::current() const {
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!stale_) return replacer_;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (stale_) {
    // Longest first, equal lengths in ascending byte order.
    std::vector<std::string> ordered(patterns_.begin(), patterns_.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    replacer_ = std::make_shared<const Replacer>(ordered);
    stale_ = false;
  }
  return replacer_;
}

bool Redactor::RedactInto(std::string_view text, std::string& out) const {
  std::shared_ptr<const Replacer> replacer = current();
  if (!replacer) return false;
  return replacer->Replace(text, out);
}

std::string Redactor::Redact(std::string_view text) const {
  std::string out;
  if (!RedactInto(text, out)) return std::string(text);
  return out;
}

base::Error RedactingWriter::Write(std::string_view data) {
  if (!redactor_) return out_->Write(data);
  // Text with nothing to replace goes on as it is, without a copy.
  std::string redacted;
  if (!redactor_->RedactInto(data, redacted)) return out_->Write(data);
  return out_->Write(redacted);
}

namespace {

// A read of src (over fd, or -1 for none) that ends when ctx ends: the wait
// for input is a wait for ctx too, and an interrupt wins over the end of
// the input that came with it (Ctrl-C also ends the program that feeds a
// pipe, and the pipe may tell first).
base::Result<std::size_t> readWhile(const base::Context& ctx, int fd, base::Reader& src, char* buf, std::size_t n) {
  if (ctx.Done()) return ctx.Err();
  if (fd >= 0) {
    if (base::Error err = platform::WaitReadable(ctx, fd)) return err;
  }
  auto got = src.Read(buf, n);
  if (got.ok()) return got;
  platform::SettleSignals();
  if (ctx.Done()) return ctx.Err();
  return got;
}

// A buffered reader shared by every user of one input, so that bytes read
// ahead for one line stay available to the next reader.
class BufferedInput : public Input {
 public:
  BufferedInput(std::shared_ptr<base::Reader> src, int fd) : src_(std::move(src)), fd_(fd) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::size_t k = takeBuffered(buf, n); k > 0 || n == 0) return k;
    return src_->Read(buf, n);
  }

  base::Result<std::string> ReadLine(std::size_t max) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string line;  // never more than max bytes before its line feed
    for (;;) {
      if (pos_ < buf_.size()) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', buf_.size() - pos_);
        std::size_t text = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : buf_.size() - pos_;
        if (text > max - line.size()) return ErrLineTooLong;
        std::size_t k = nl ? text + 1 : text;
        line.append(start, k);
        pos_ += k;
        if (nl) return line;
      }
      buf_.resize(kBufferSize);
      pos_ = 0;
      auto got = src_->Read(buf_.data(), buf_.size());
      if (!got.ok()) {
        buf_.clear();
        if (!line.empty() && base::Is(got.error(), base::ErrEOF)) return line;
        return got.error();
      }
      buf_.resize(*got);
    }
  }

  base::Result<std::size_t> ReadWhile(const base::Context& ctx, char* buf, std::size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::size_t k = takeBuffered(buf, n); k > 0 || n == 0) return k;
    return readWhile(ctx, fd_, *src_, buf, n);
  }

  int Fd() const override { return fd_; }

 private:
  // Moves up to n bytes a line read left behind into buf; 0 when none are.
  std::size_t takeBuffered(char* buf, std::size_t n) {
    std::size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  static constexpr std::size_t kBufferSize = 4096;
  std::mutex mu_;
  std::shared_ptr<base::Reader> src_;
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Standard input of the process: one buffer for the whole process, never
// destroyed (a background prompt may still hold it at exit).
std::shared_ptr<Input> StdinInput() {
  static auto& in = *new std::shared_ptr<Input>(
      std::make_shared<BufferedInput>(std::make_shared<platform::FdReader>(0, "/dev/stdin"), 0));
  return in;
}

// Writes each message to two writers.
class TeeWriter : public base::Writer {
 public:
  TeeWriter(std::shared_ptr<base::Writer> a, std::shared_ptr<base::Writer> b) : a_(std::move(a)), b_(std::move(b)) {}
  base::Error Write(std::string_view data) override {
    if (base::Error err = a_->Write(data)) return err;
    return b_->Write(data);
  }

 private:
  std::shared_ptr<base::Writer> a_, b_;
};

}  // namespace

base::Result<std::size_t> Input::ReadWhile(const base::Context& ctx, char* buf, std::size_t n) {
  return readWhile(ctx, Fd(), *this, buf, n);
}

std::shared_ptr<IOStreams> IOStreams::System(const GetenvFunc& getenv) {
  auto ios = std::make_shared<IOStreams>();
  auto out = std::make_shared<platform::FdWriter>(1, "/dev/stdout");
  auto err = std::make_shared<platform::FdWriter>(2, "/dev/stderr");
  ios->Redactor = std::make_shared<iostreams::Redactor>();
  ios->In = StdinInput();
  ios->Out = std::make_shared<RedactingWriter>(ios->Redactor, out);
  ios->ErrOut = std::make_shared<RedactingWriter>(ios->Redactor, err);
  ios->raw_out_ = out;
  ios->in_tty_ = platform::IsTerminal(0);
  ios->out_tty_ = platform::IsTerminal(1);
  ios->err_tty_ = platform::IsTerminal(2);
  ios->term_width_ = [] { return platform::TerminalWidth(1); };
  std::string term = getenv ? getenv("TERM") : std::string();
  std::string no_color = getenv ? getenv("NO_COLOR") : std::string();
  ios->env_dumb_ = term == "dumb";
  ios->env_no_term_ = term.empty();
  ios->env_no_color_ = !no_color.empty() || ios->env_dumb_;
  return ios;
}

IOStreams::TestSet IOStreams::Test(std::string input) {
  TestSet set;
  set.out = std::make_shared<base::StringWriter>();
  set.err = std::make_shared<base::StringWriter>();
  set.raw = std::make_shared<base::StringWriter>();
  auto ios = std::make_shared<IOStreams>();
  ios->Redactor = std::make_shared<iostreams::Redactor>();
  ios->In = std::make_shared<BufferedInput>(std::make_shared<base::StringReader>(std::move(input)), -1);
  ios->Out = std::make_shared<RedactingWriter>(ios->Redactor, set.out);
  ios->ErrOut = std::make_shared<RedactingWriter>(ios->Redactor, set.err);
  ios->raw_out_ = std::make_shared<TeeWriter>(set.raw, set.out);
  set.ios = ios;
  return set;
}

base::Error IOStreams::RequirePrompt(const std::string& what, const std::string& instead) const {
  if (CanPrompt()) return {};
  return errs::Usagef("%s is required but prompting is disabled (--no-input or stdin is not a terminal); pass %s", what,
                      instead);
}

int IOStreams::TerminalWidth() const {
  if (!out_tty_ || !term_width_) return 0;
  int w = term_width_();
  return w > 0 ? w : 0;
}

}  // namespace tav::iostreams
