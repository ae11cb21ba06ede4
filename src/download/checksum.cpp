#include "download/checksum.h"

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"

namespace tav::download {
namespace {

bool Known(std::string_view algorithm) {
  return algorithm == "sha1" || algorithm == "sha256" || algorithm == "sha384" || algorithm == "sha512";
}

const EVP_MD* MDOf(std::string_view algorithm) {
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha384") return EVP_sha384();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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

struct MDCloser {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDPtr = std::unique_ptr<EVP_MD_CTX, MDCloser>;

// Null when the digest functions are not available (LoadCrypto reports
// why); such a hash then sums to nothing and never matches.
MDPtr NewMD(const EVP_MD* md) {
  MDPtr ctx(EVP_MD_CTX_new());
  if (ctx && (md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)) ctx.reset();
  return ctx;
}

void Update(EVP_MD_CTX* ctx, std::string_view data) {
  if (ctx) EVP_DigestUpdate(ctx, data.data(), data.size());
}

std::string Final(EVP_MD_CTX* ctx) {
  if (!ctx) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, sum, &len) != 1) return "";
  return std::string(reinterpret_cast<char*>(sum), len);
}

}  // namespace

std::size_t DigestSize(std::string_view algorithm) {
  if (algorithm == "sha1") return 20;
  if (algorithm == "sha256") return 32;
  if (algorithm == "sha384") return 48;
  if (algorithm == "sha512") return 64;
  return 0;
}

std::string DigestError::Message() const {
  return base::Sprintf(
      "%s does not match its published %s digest (expected %s, received %s); the download was discarded, nothing "
      "was written. The file on the server may be corrupt, or something on the way changed it",
      Name, Algorithm, Want, Got);
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#if defined(__x86_64__)
// 24 input bytes per round, as long as 28 can be loaded: each 32-bit lane
// takes one 3-byte group, the multiplies move its four 6-bit fields into
// their own bytes, and a 16-entry table adds the offset of each field's
// alphabet range. Returns the number of input bytes encoded.
__attribute__((target("avx2"))) std::size_t EncodeBase64AVX2(const unsigned char* p, std::size_t n, char* o) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7,
                                          6, 8, 7, 10, 9, 11, 10);
  const __m256i shift = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                         '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26,
                                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                         '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, o += 32) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
    __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    __m256i t0 = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    __m256i t1 = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    __m256i idx = _mm256_or_si256(t0, t1);
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
    __m256i sel = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    sel = _mm256_or_si256(sel, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    __m256i out = _mm256_add_epi8(idx, _mm256_shuffle_epi8(shift, sel));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), out);
  }
  return i;
}

bool HaveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

void EncodeBase64Scalar(std::string_view in, char* o) {
  // Two output characters per 12 input bits, so a 3-byte group takes two
  // lookups.
  static const std::array<uint16_t, 4096>& kPairs = *new std::array<uint16_t, 4096>([] {
    std::array<uint16_t, 4096> t{};
    for (int i = 0; i < 4096; ++i) {
      char pair[2] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
      std::memcpy(&t[static_cast<std::size_t>(i)], pair, 2);
    }
    return t;
  }());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3, o += 4) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(o, &kPairs[v >> 12], 2);
    std::memcpy(o + 2, &kPairs[v & 4095], 2);
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

void EncodeBase64(std::string_view in, char* out) {
#if defined(__x86_64__)
  if (HaveAVX2()) {
    std::size_t done = EncodeBase64AVX2(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
    in.remove_prefix(done);
    out += done / 3 * 4;
  }
#endif
  EncodeBase64Scalar(in, out);
}

std::string Base64(std::string_view in) {
  std::string out((in.size() + 2) / 3 * 4, '\0');
  EncodeBase64(in, out.data());
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = B64Val(text[i]), b = B64Val(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = text[i + 2], c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      if (b & 15) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      break;
    }
    int c = B64Val(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      if (c & 3) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
      break;
    }
    int d = B64Val(c4);
    if (d < 0) return std::nullopt;
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
    out.push_back(static_cast<char>(((c & 3) << 6) | d));
  }
  return out;
}

base::Result<Checksum> ParseHex(std::string_view algorithm, std::string_view text) {
  std::size_t size = DigestSize(algorithm);
  if (size == 0) return base::Errorf("unsupported checksum algorithm %q", algorithm);
  std::string_view t = Trim(text);
  auto bad = [&] { return base::Errorf("%q is not a %s digest", text, algorithm); };
  if (t.size() != size * 2) return bad();
  std::string sum;
  sum.reserve(size);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    int hi = HexVal(t[i]), lo = HexVal(t[i + 1]);
    if (hi < 0 || lo < 0) return bad();
    sum.push_back(static_cast<char>((hi << 4) | lo));
  }
  return Checksum{std::string(algorithm), std::move(sum)};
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
    auto sum = DecodeBase64(value);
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

struct Hashes::State {
  MDPtr sha256;
  std::vector<MDPtr> by;
  std::string sha256_sum;
  std::vector<std::string> sums;
  bool finished = false;

  void Finish() {
    if (finished) return;
    finished = true;
    sha256_sum = Final(sha256.get());
    for (auto& h : by) sums.push_back(Final(h.get()));
  }
};

Hashes::Hashes(const std::vector<Checksum>& expected) : s_(std::make_unique<State>()) {
  s_->sha256 = NewMD(EVP_sha256());
  for (const Checksum& c : expected) {
    s_->by.push_back(NewMD(Known(c.Algorithm) ? MDOf(c.Algorithm) : EVP_sha256()));
  }
}

Hashes::~Hashes() = default;

void Hashes::Write(std::string_view data) {
  if (s_->finished || data.empty()) return;
  Update(s_->sha256.get(), data);
  for (auto& h : s_->by) Update(h.get(), data);
}

std::string Hashes::SHA256Hex() {
  s_->Finish();
  return Hex(s_->sha256_sum);
}

base::Error Hashes::Verify(const std::string& name, const std::vector<Checksum>& expected) {
  s_->Finish();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Checksum& c = expected[i];
    if (!Known(c.Algorithm)) {
      return base::Error(std::make_shared<DigestError>(name, c.Algorithm, Hex(c.Sum), "unsupported algorithm"));
    }
    const std::string& got = i < s_->sums.size() ? s_->sums[i] : std::string();
    if (got != c.Sum) return base::Error(std::make_shared<DigestError>(name, c.Algorithm, Hex(c.Sum), Hex(got)));
  }
  return {};
}

}  // namespace tav::download
