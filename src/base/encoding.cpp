/*
 * Turns bytes into lower-case hex and standard base64 and reads them back, along with one-pass
 * percent-decoding and a lenient URL-safe base64 reader. Base64 output goes through EncodeBase64:
 * on x86-64 with AVX2 the vector routine takes whole 24-byte rounds, and the rest, starting on a
 * 3-byte boundary, goes to the scalar encoder. Both write straight into a buffer sized by
 * Base64Len. The decoders build a new string and return nullopt at the first input they refuse.
 */
#include "base/encoding.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstring>

#include "base/ascii.h"

namespace tav::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a standard-alphabet character to its 6-bit value and gives -1 for anything else, '='
// included, so callers must handle padding before calling it.
int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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
  // The bound is 28, not 24, because the second 16-byte load starts 12 bytes in and so reads up to
  // byte i+27. With n = 100 the loop runs at i = 0, 24, 48 and 72 and returns 96, leaving 4 bytes
  // for the scalar code.
  for (; i + 28 <= n; i += 24, o += 32) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Loading from offset 12 puts four 3-byte groups in each 128-bit half, since the byte shuffle
    // cannot move bytes from one half to the other.
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
    __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    __m256i t0 = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    __m256i t1 = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    __m256i idx = _mm256_or_si256(t0, t1);
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
    __m256i sel = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    sel = _mm256_or_si256(sel, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    // The shift table repeats in both halves for the same reason: _mm256_shuffle_epi8 looks up
    // only within each 128-bit lane.
    __m256i out = _mm256_add_epi8(idx, _mm256_shuffle_epi8(shift, sel));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), out);
  }
  return i;
}

bool HaveAVX2() {
  // A function-local static, so the CPU check runs once, on first use.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

// Each byte gives its high nibble, then its low one: 0xab becomes "ab".
std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  return out;
}

// Odd lengths are refused before any digit is read, and an empty text gives an empty string, not
// nullopt. A negative HexDigit result for either digit of a pair refuses the whole text.
std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string PercentDecodeOnce(std::string_view text) {
  // With no '%' anywhere, the text is returned as a copy without a per-byte pass.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the '%', so a trailing "%" or "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
        // Skips both digits; with the loop's ++i, reading resumes after the escape, so a byte just
        // produced is never taken as the start of a new escape.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// kPairs is built once and never freed. Entry i holds the characters for the high and low 6 bits
// of the 12-bit value i. Writing them in with memcpy and copying them out the same way keeps their
// order on any byte order.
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
  // One leftover byte gives two characters and "=="; two give three characters and "=". For "f"
  // (0x66), v is 0x660000: bits 23..18 are 25 ('Z') and bits 17..12 are 32 ('g'), giving "Zg==".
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
    // done is a multiple of 24, so done / 3 * 4 is exact and the scalar encoder starts on a group
    // boundary.
    out += done / 3 * 4;
  }
#endif
  EncodeBase64Scalar(in, out);
}

std::string Base64(std::string_view in) {
  // Sized exactly to Base64Len, so the encoder fills every character and nothing is appended
  // afterwards.
  std::string out(static_cast<std::size_t>(Base64Len(static_cast<int64_t>(in.size()))), '\0');
  EncodeBase64(in, out.data());
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // The length must be a multiple of four, so unpadded texts are refused here, before any
  // character is read.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = B64Val(text[i]), b = B64Val(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = text[i + 2], c4 = text[i + 3];
    // Padding is honoured only in the last group; anywhere else '=' reaches B64Val and gets -1.
    // With "==" the low 4 bits of b produce no output and must be zero.
    if (last && c3 == '=' && c4 == '=') {
      if (b & 15) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      break;
    }
    int c = B64Val(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      // With one '=' the low 2 bits of c are unused and must be zero: in "bG9=", '9' is 61, and 61
      // & 3 is 1, so the text is refused.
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

std::optional<std::string> DecodeRawURLBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0, count = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    // Only the URL alphabet is accepted: '-' and '_' stand for 62 and 63, while '+' and '/' are
    // refused even though B64Val knows them; '=' also gets -1.
    int v = c == '-' ? 62 : c == '_' ? 63 : (c == '+' || c == '/') ? -1 : B64Val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++count;
    // A byte is emitted as soon as 8 bits are held, and the leftover stays in the low bits of acc.
    // Higher bits shifted out of the 32-bit accumulator are never read again. For "-_8" (62, 63,
    // 60) this emits 0xfb after two characters and 0xff after the third, leaving two unused bits
    // that are not checked.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Line breaks are not counted. A single leftover character holds only 6 bits, too few for a
  // byte, so that length is refused.
  if (count % 4 == 1) return std::nullopt;
  return out;
}

}  // namespace tav::base
