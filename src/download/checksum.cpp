/*
 * Implements the parsers and checks declared in checksum.h: hexadecimal and Subresource Integrity
 * digests, the first field of a checksum file, download file names, and Hashes over
 * platform::HashRing. At construction Hashes maps each expected digest to a slot of the ring.
 * Verify reads the sums through that map by index, so it expects the same list the constructor
 * got. The local helpers Known, Rank and IsSpace are shared by the parsers and by Hashes.
 */
#include "download/checksum.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/hash.h"

namespace tav::download {
namespace {

// Exact lower-case names only, so "SHA256" and "sha-256" are unknown here.
bool Known(std::string_view algorithm) {
  return algorithm == "sha1" || algorithm == "sha256" || algorithm == "sha384" || algorithm == "sha512";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The order of strength used by ParseSRI; sha1 and every other name rank 0 and are never chosen.
int Rank(std::string_view algorithm) {
  if (algorithm == "sha256") return 1;
  if (algorithm == "sha384") return 2;
  if (algorithm == "sha512") return 3;
  return 0;
}

// The stem is the text before the first dot, lower-cased, with trailing spaces dropped: "LPT9.txt"
// gives "lpt9" and matches, while "CONFIG.tgz" gives "config" and does not.
bool IsDeviceName(std::string_view name) {
  std::string stem = base::ToLower(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* d : kDevices) {
    if (stem == d) return true;
  }
  // Only COM or LPT followed by a single digit from 1 to 9; "com0" and "com10" pass.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

std::string DigestError::Message() const {
  return base::Sprintf(
      "%s does not match its published %s digest (expected %s, received %s); the download was discarded, nothing "
      "was written. The file on the server may be corrupt, or something on the way changed it",
      Name, Algorithm, Want, Got);
}

base::Result<platform::Digest> ParseHex(std::string_view algorithm, std::string_view text) {
  // The name is checked first, so an unknown algorithm is refused even with valid hex.
  if (!Known(algorithm)) return base::Errorf("unsupported checksum algorithm %q", algorithm);
  std::size_t size = platform::HashSize(algorithm);
  std::string_view t = base::TrimSpace(text);
  auto bad = [&] { return base::Errorf("%q is not a %s digest", text, algorithm); };
  // The length is checked on the trimmed text (64 digits for sha256), but the error quotes the
  // text as given.
  if (t.size() != size * 2) return bad();
  auto sum = base::DecodeHex(t);
  if (!sum) return bad();
  return platform::Digest::Of(algorithm, *sum);
}

std::optional<platform::Digest> ParseSRI(std::string_view text) {
  std::optional<platform::Digest> chosen;
  int chosen_rank = 0;
  std::size_t i = 0;
  // Entries are separated by white space and judged one by one; a malformed entry is skipped, not
  // fatal.
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    std::string_view entry = text.substr(start, i - start);
    // An empty entry only occurs when trailing white space runs to the end of the text.
    if (entry.empty()) continue;
    std::size_t dash = entry.find('-');
    if (dash == std::string_view::npos) continue;
    // The prefix is lower-cased, so "SHA512-" counts here, unlike the names ParseHex takes.
    std::string algorithm = base::ToLower(entry.substr(0, dash));
    int rank = Rank(algorithm);
    // A strictly higher rank is required, so the first of equal strength wins and a weaker later
    // entry is not even decoded.
    if (rank == 0 || rank <= chosen_rank) continue;
    std::string_view value = entry.substr(dash + 1);
    // Options after '?' are dropped before decoding.
    value = value.substr(0, value.find('?'));
    auto sum = base::DecodeBase64(value);
    // A stronger entry that is not valid base64 or has the wrong size leaves the earlier choice in
    // place.
    if (!sum || sum->size() != platform::HashSize(algorithm)) continue;
    chosen = platform::Digest::Of(algorithm, *sum);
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
    // Compared as unsigned so bytes above 0x7f (such as UTF-8) pass, while control bytes and DEL
    // are refused.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return refuse();
  }
  // A colon only in second place marks a drive prefix: "C:evil" is refused, "ab:c" is accepted.
  if (name.size() >= 2 && name[1] == ':') return refuse();
  if (IsDeviceName(name)) return refuse();
  // After these checks the name is a single component, so the joined path cannot leave dir.
  return base::Clean(base::JoinPath(dir, name));
}

// The SHA-256 of the result row first, shared with a published SHA-256, so
// no byte is hashed twice by the same algorithm; an algorithm without a hash
// takes a SHA-256 in its place, and Verify reports it as unsupported.
std::vector<std::string> Hashes::Algorithms(const std::vector<platform::Digest>& expected,
                                            std::vector<std::size_t>& slot) {
  // Slot 0 is always SHA-256, which SHA256Hex reads. Example: expected {sha512, sha1, sha256}
  // gives algorithms {sha256, sha512, sha1} and slots {1, 2, 0}.
  std::vector<std::string> algorithms{"sha256"};
  for (const platform::Digest& d : expected) {
    std::string algorithm = d.Algorithm();
    if (!Known(algorithm)) algorithm = "sha256";
    std::size_t i = 0;
    while (i < algorithms.size() && algorithms[i] != algorithm) ++i;
    if (i == algorithms.size()) algorithms.push_back(algorithm);
    slot.push_back(i);
  }
  return algorithms;
}

// Algorithms fills slot_ during the initialization of ring_; this works only because slot_ is
// declared before ring_ and is already constructed.
Hashes::Hashes(const std::vector<platform::Digest>& expected, bool threaded)
    : ring_(Algorithms(expected, slot_), threaded) {}

std::string Hashes::SHA256Hex() { return base::Hex(ring_.Sum(0)); }

base::Error Hashes::Verify(const std::string& name, const std::vector<platform::Digest>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const platform::Digest& d = expected[i];
    // An unknown algorithm is reported before any comparison, with "unsupported algorithm" in
    // place of the received digest.
    if (!Known(d.Algorithm())) {
      return base::Error(std::make_shared<DigestError>(name, d.Algorithm(), d.Hex(), "unsupported algorithm"));
    }
    // An index past the constructor's list has no slot; it compares against empty hex and fails.
    std::string got = base::Hex(i < slot_.size() ? ring_.Sum(slot_[i]) : std::string());
    if (got != d.Hex()) return base::Error(std::make_shared<DigestError>(name, d.Algorithm(), d.Hex(), got));
  }
  ring_.Sum(0);  // finishes the hashes when nothing was expected
  return {};
}

}  // namespace tav::download
