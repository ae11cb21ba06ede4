// The byte-to-text encodings of the program: lower-case hexadecimal and
// standard base64 (RFC 4648, with padding), each written once.
//
//   base::Hex(sum)                        // "9f86d0..."
//   base::Base64(user + ":" + password)   // "dXNlcjpwYXNz"
//   base::EncodeBase64(block, out)        // a large block, straight into a buffer
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tav::base {

// Lower-case hex, two digits per byte.
std::string Hex(std::string_view bytes);
// The bytes of an even-length hex text (either case); nullopt for anything
// else.
std::optional<std::string> DecodeHex(std::string_view text);

// One round of lenient percent-decoding: every "%" followed by two hex
// digits becomes that byte; any other "%" stays as it is, and so does "+".
// Decoded bytes are not read again: "%252e" gives "%2e".
std::string PercentDecodeOnce(std::string_view text);

// The length of the base64 of n bytes: 4 * ceil(n / 3).
constexpr int64_t Base64Len(int64_t n) { return (n + 2) / 3 * 4; }
// Standard base64 with padding.
std::string Base64(std::string_view bytes);
// Writes the standard base64 (with padding) of bytes to out, which holds
// Base64Len(size) characters; with AVX2 where the processor has it.
void EncodeBase64(std::string_view bytes, char* out);
// The same without vector instructions.
void EncodeBase64Scalar(std::string_view bytes, char* out);
// Strict standard base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);
// URL-safe base64 without padding, as Go's RawURLEncoding reads it: line
// breaks are skipped, the unused low bits of the last character are not
// checked; nullopt for anything else.
std::optional<std::string> DecodeRawURLBase64(std::string_view text);

}  // namespace tav::base
