// The position-keeping scanner of the "toml" driver: table headers and
// key-value expressions with the byte ranges of keys and values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

}  // namespace tav::mergefile::toml_internal
