// Lazy row sequences: the producer pushes (row, error) pairs to a callback
// that answers whether to go on. Pages are fetched only while the consumer
// asks for more; an error is always the last pair, with an empty row.
//
// Each row is handed over as an rvalue: the consumer may keep it by moving
// it, or read it through a const reference. The producer never reads a row
// again after handing it over; once the consumer has returned, it may reuse
// the row's storage for a later row.
//
//   Seq<Repo> ListRepos(...);
//   ListRepos(...)([&](Repo&& r, const Error& err) {
//     if (err) { failure = err; return false; }
//     rows.push_back(std::move(r));
//     return rows.size() < 10;     // stop early: nothing more is fetched
//   });
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tav::base {

template <class T>
using Yield = std::function<bool(T&&, const Error&)>;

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
  seq([&](T&& row, const Error& err) {
    if (err) {
      failure = err;
      return false;
    }
    rows.push_back(std::move(row));
    return true;
  });
  if (failure) return failure;
  return rows;
}

}  // namespace tav::base
