// The layers of the "toml" driver: the position-keeping scanner of headers,
// keys and values (toml_read.cpp), toml++'s reading as the model an edit is
// checked with (toml_model.cpp), and the editor that splices the text
// (toml_edit.cpp).
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mergefile/mutation.h"

namespace tav::mergefile::toml_internal {

enum class TKind { kString, kArray, kTable, kOther };

struct TKV;

struct TValue {
  TKind kind = TKind::kOther;
  std::string str;  // a string's decoded content
  // A scalar's token; an array's or inline table's brackets when it is the
  // value of a key (else -1).
  std::ptrdiff_t start = -1, end = -1, close = -1;
  std::vector<TValue> elems;
  std::vector<TKV> kvs;
};

struct TKV {
  std::vector<std::string> keys;  // decoded parts
  std::size_t start = 0;          // the first byte of the key
  std::size_t end = 0;            // the end of the value
  TValue val;
};

struct TSection {
  std::vector<std::string> header;
  bool root = false;
  bool array = false;
  std::ptrdiff_t start = -1, end = -1;  // the header's line
  std::vector<TKV> kvs;
};

// The bytes of a bare key: ASCII letters and digits, '_' and '-'.
inline constexpr std::array<bool, 256> kBareKeyChar = [] {
  std::array<bool, 256> bare{};
  for (int c = 0; c < 256; ++c) {
    bare[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  return bare;
}();
inline bool IsBareKeyChar(char c) { return kBareKeyChar[static_cast<unsigned char>(c)]; }

// The sections in file order, the root section first. Keys nested deeper
// than the driver's limit give ErrTooDeep; other faults give "the file is
// not valid TOML; fix it and run again". With keep, only the root and the
// sections whose header is a prefix of keep, or has keep as its prefix, are
// given: the rest are read and checked, then dropped.
base::Result<std::vector<TSection>> ScanTOML(std::string_view text, const std::vector<std::string>* keep = nullptr);
const base::Error& ErrTooDeep();

using Keys = std::vector<std::string>;

// ---- The model: toml++'s reading ----

// toml++'s reading of a text: the table, or its error and where it is.
struct Decoded {
  std::optional<toml::table> table;
  base::Error err;
  int line = 0, column = 0;
};
Decoded Decode(std::string_view text);

// Whether two readings hold the same values at the same paths: a table
// that holds nothing but empty tables counts as missing, as a table that
// only a removed sub-table created goes with it.
bool SameValues(const toml::node& a, const toml::node& b);

// One mutation (one value in value) applied to the model; false when the
// model is sure to be unchanged.
bool ModelApply(toml::table& model, Op op, const Keys& path, const std::string& value);

// ---- The editor ----

// One mutation applied to src by splices; changed tells whether src changed.
base::Error ApplyOne(std::string& src, const Mutation& m, bool& changed);

}  // namespace tav::mergefile::toml_internal
