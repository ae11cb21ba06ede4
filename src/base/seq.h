// Lazy row sequences: the producer pushes (row, error) pairs to a callback
// that answers whether to go on. Pages are fetched only while the consumer
// asks for more; an error is always the last pair, with an empty row.
//
//   Seq<Repo> ListRepos(...);
//   ListRepos(...)([&](const Repo& r, const Error& err) {
//     if (err) { failure = err; return false; }
//     rows.push_back(r);
//     return rows.size() < 10;     // stop early: nothing more is fetched
//   });
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tav::base {

template <class T>
using Yield = std::function<bool(const T&, const Error&)>;

template <class T>
using Seq = std::function<void(const Yield<T>&)>;

// A sequence with one error as its only pair.
template <class T>
Seq<T> SeqError(Error err) {
  return [err](const Yield<T>& yield) { yield(T{}, err); };
}

// The most rows Collect reserves up front, whatever it is told to expect.
inline constexpr size_t kMaxCollectReserve = size_t{1} << 17;

// All rows, or no rows and the first error. expected: how many rows the
// caller expects (its limit; 0 when unknown), reserved up front up to
// kMaxCollectReserve.
template <class T>
Result<std::vector<T>> Collect(const Seq<T>& seq, size_t expected = 0) {
  std::vector<T> rows;
  rows.reserve(expected < kMaxCollectReserve ? expected : kMaxCollectReserve);
  Error failure;
  seq([&](const T& row, const Error& err) {
    if (err) {
      failure = err;
      return false;
    }
    rows.push_back(row);
    return true;
  });
  if (failure) return failure;
  return rows;
}

}  // namespace tav::base
