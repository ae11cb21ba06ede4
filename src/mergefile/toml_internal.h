// The position-keeping scanner of the "toml" driver: table headers and
// key-value expressions with the byte ranges of keys and values.
#pragma once

#include <toml++/toml.h>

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

inline bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The sections in file order, the root section first. Keys nested deeper
// than the driver's limit give ErrTooDeep; other faults give "the file is
// not valid TOML; fix it and run again".
base::Result<std::vector<TSection>> ScanTOML(std::string_view text);
const base::Error& ErrTooDeep();

using Keys = std::vector<std::string>;

// toml++'s reading of a text: the table, or its error and where it is.
struct Decoded {
  std::optional<toml::table> table;
  base::Error err;
  int line = 0, column = 0;
};
Decoded Decode(std::string_view text);
// Deep equality of decoded values; NaN equals NaN. An empty table equals a
// missing one: a table that only a removed sub-table created goes with it.
bool Equal(const toml::node& a, const toml::node& b);
// Applies one mutation to the decoded model; false when the model is sure
// to be unchanged.
bool ModelApply(toml::table& model, Op op, const Keys& path, const std::string& value);

// One mutation applied to src by splices; edited is set when src changed.
// scan is the scanner's reading of src, if one is at hand; it is used up.
base::Error ApplyOne(std::string& src, bool& edited, std::optional<std::vector<TSection>>& scan, const Mutation& m);

}  // namespace tav::mergefile::toml_internal
