// A reader that hands out its bytes at most step at a time, for tests of
// code that must not expect one read to fill its buffer (headers and
// trailers split across reads).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "base/io.h"

namespace tav::testutil {

class TrickleReader : public base::Reader {
 public:
  TrickleReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) return base::ErrEOF;
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

}  // namespace tav::testutil
