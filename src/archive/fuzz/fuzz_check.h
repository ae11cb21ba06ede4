// The properties the fuzz targets of the archive kit's stream readers
// check, shared by the libFuzzer driver and the corpus replay under ctest.
// Check returns "" when every property holds, else what broke.
//
//   gzip       the input through GzipReader with a cap of 64 KiB: never more
//              than the cap, and the same bytes or the same fault whether a
//              read of the input gives 1 byte, 7 or all of it
//   tarstream  the input as a tar through TarReader: sizes are never
//              negative, a member's data is exactly its size or the walk ends
//              in a TarError, and the same members, data and end whether a
//              read of the input gives 1 byte, 7 or all of it
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/gzip.h"
#include "archive/tarstream.h"
#include "base/io.h"

namespace tav::archive::fuzz {

// Hands out the input at most step bytes at a time.
class StepReader : public base::Reader {
 public:
  StepReader(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (data_.empty()) return base::ErrEOF;
    std::size_t k = std::min({n, step_, data_.size()});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

constexpr int64_t kGzipCap = 64 << 10;

// What one read of the gzip stream gave: its bytes, or its fault.
inline std::string Gunzip(std::string_view data, std::size_t step, std::string& broke) {
  StepReader raw(data, step);
  GzipReader gz(raw, kGzipCap);
  auto out = ReadCapped(gz, "the stream", int64_t{1} << 40);
  if (out.ok()) {
    if (static_cast<int64_t>(out->size()) > kGzipCap) broke = "more than the cap was unpacked";
    return "data " + *out;
  }
  auto fault = base::As<GzipError>(out.error());
  if (!fault) broke = "a fault that is no GzipError: " + out.error().Message();
  return "fault " + out.error().Message();
}

// What one walk of the tar stream gave: every member and its data, then
// its end or fault.
inline std::string WalkTar(std::string_view data, std::size_t step, std::string& broke) {
  StepReader raw(data, step);
  TarReader tar(raw, 4096);
  std::string seen;
  for (;;) {
    auto h = tar.Next();
    if (!h.ok()) {
      if (base::Is(h.error(), base::ErrEOF)) return seen + "end";
      if (!base::As<TarError>(h.error())) broke = "a fault that is no TarError: " + h.error().Message();
      return seen + "fault " + h.error().Message();
    }
    if (h->Size < 0) broke = "a negative size";
    seen += h->Name + "\n" + h->LinkName + "\n" + h->Typeflag + std::to_string(h->Size) + "\n";
    auto body = ReadCapped(tar, h->Name, int64_t{1} << 40);
    if (!body.ok()) {
      if (!base::As<TarError>(body.error())) broke = "a fault that is no TarError: " + body.error().Message();
      return seen + "fault " + body.error().Message();
    }
    if (static_cast<int64_t>(body->size()) != h->Size) broke = "a member's data is not its size";
    seen += *body + "\n";
  }
}

inline std::string Check(std::string_view target, std::string_view data) {
  auto run = target == "gzip" ? Gunzip : WalkTar;
  std::string broke;
  std::string whole = run(data, std::size_t{1} << 20, broke);
  if (!broke.empty()) return broke;
  for (std::size_t step : {std::size_t{1}, std::size_t{7}}) {
    if (run(data, step, broke) != whole) return "reads of " + std::to_string(step) + " bytes give another result";
    if (!broke.empty()) return broke;
  }
  return "";
}

}  // namespace tav::archive::fuzz
