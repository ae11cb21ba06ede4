/*
 * Checks the repository names, references and digests the client puts into URLs, and computes
 * digests of bytes and readers. ParseDigest accepts only sha256 or sha512 with exactly the hex
 * length of that hash, in lower case; CheckReference takes a tag or such a digest. Hashing
 * defaults to SHA-256, and DigestAs uses SHA-512 only when the given digest does.
 */
#include "base/ascii.h"
#include "base/context.h"
#include "base/format.h"
#include "format/ociutil/ociutil.h"
#include "platform/hash.h"

namespace tav::ociutil {
namespace {

bool NameChar(char c) { return base::IsAlnum(c) || c == '.' || c == '_' || c == '-'; }

// A tag is 1 to 128 characters; "v1.0" and "_x" pass, while ".hidden" and "-rc" fail on their
// first character.
bool ValidTag(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  if (!base::IsAlnum(s[0]) && s[0] != '_') return false;
  for (char c : s.substr(1)) {
    if (!NameChar(c)) return false;
  }
  return true;
}

// Names a byte as Go's hex decoder does: U+0067 'g'.
std::string QuoteRune(unsigned char c) {
  if (c < 0x20 || c >= 0x7f) return base::Sprintf("U+%04X", static_cast<int>(c));
  return base::Sprintf("U+%04X '%s'", static_cast<int>(c), std::string(1, static_cast<char>(c)));
}

}  // namespace

bool IsDigestAlgorithm(std::string_view algorithm) { return algorithm == "sha256" || algorithm == "sha512"; }

base::Result<platform::Digest> ParseDigest(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return base::Errorf("invalid digest %q: want <algorithm>:<hex>", text);
  std::string_view algorithm = text.substr(0, colon), hex = text.substr(colon + 1);
  // The expected length is twice the hash size in bytes: 64 hex characters for sha256 and 128 for
  // sha512; any other algorithm is refused first.
  std::size_t want = IsDigestAlgorithm(algorithm) ? 2 * platform::HashSize(algorithm) : 0;
  if (want == 0) return base::Errorf("invalid digest %q: unsupported algorithm %q", text, algorithm);
  bool lower = true;
  for (char c : hex) lower = lower && !(c >= 'A' && c <= 'Z');
  // Length and case are checked before the hex test, so upper-case hex is reported as a case
  // error, not as a bad byte.
  if (hex.size() != want || !lower) {
    return base::Errorf("invalid digest %q: want %d lower case hex characters", text, want);
  }
  for (char c : hex) {
    if (!base::IsHexDigit(c)) {
      return base::Errorf("invalid digest %q: %w", text,
                          base::Errorf("encoding/hex: invalid byte: %s", QuoteRune(static_cast<unsigned char>(c))));
    }
  }
  return platform::Digest(std::string(text));
}

base::Error CheckReference(std::string_view reference) {
  if (ValidTag(reference) || ParseDigest(reference).ok()) return {};
  return base::Errorf(
      "invalid reference %q: want a tag ([A-Za-z0-9_][A-Za-z0-9._-]*, at most 128 characters) or a digest like "
      "sha256:<hex>",
      reference);
}

// Each segment must be non-empty and begin with a letter or digit, so "team/app" passes while
// "/a", "a/", "a//b" and "a/.x" fail.
base::Error CheckName(std::string_view name) {
  bool ok = !name.empty();
  std::string_view rest = name;
  while (ok) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    ok = !seg.empty() && base::IsAlnum(seg[0]) && seg != "." && seg != "..";
    for (char c : seg) ok = ok && NameChar(c);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!ok) return base::Errorf("invalid repository name %q", name);
  return {};
}

base::Result<platform::Digest> DigestOfReaderAt(const base::Context& ctx, const platform::ReaderAt& r, int64_t size) {
  auto d = platform::HashAt(ctx, r, size, "sha256");
  if (!d.ok()) return base::Errorf("hashing the blob: %w", d.error());
  return d;
}

platform::Digest DigestOfBytes(std::string_view bytes) {
  return platform::Digest::Of("sha256", platform::HashOf("sha256", bytes));
}

// Any algorithm other than "sha512" is checked in SHA-256.
std::string HashAlgorithmOf(const platform::Digest& like) { return like.Algorithm() == "sha512" ? "sha512" : "sha256"; }

platform::Digest DigestAs(const platform::Digest& like, std::string_view bytes) {
  std::string algorithm = HashAlgorithmOf(like);
  return platform::Digest::Of(algorithm, platform::HashOf(algorithm, bytes));
}

}  // namespace tav::ociutil
