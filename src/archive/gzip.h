// A gzip stream read as it arrives: members one after another give one
// stream of data, with a cap on what it unpacks to. Its faults are typed,
// so that a format can say in its own words whether a file is no gzip at
// all, damaged, cut short or too large.
//
//   archive::GzipReader gz(raw, 2 << 30);
//   if (base::Error err = gz.Start()) ...    // the first header: is it gzip?
//   auto n = gz.Read(buf, sizeof buf);       // ErrEOF after the last member
//   if (auto fault = base::As<archive::GzipError>(n.error())) switch (fault->kind()) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::archive {

// Why a gzip stream could not be read. Is(err, ErrCorrupt) holds for every
// kind but kTooLarge, Is(err, ErrTooLarge) for kTooLarge.
class GzipError : public base::ErrorNode {
 public:
  enum class Kind {
    kHeader,         // a member does not start as gzip, or bytes that are no member follow the last
    kData,           // the compressed data is damaged
    kChecksum,       // a member's CRC-32 or length does not match its data
    kUnexpectedEOF,  // the input ends inside a member
    kTooLarge,       // it unpacks to more than the cap
  };
  GzipError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // "gzip: <detail>", "gzip: unexpected end of data", or for kTooLarge
  // "the decompressed data is larger than <cap> bytes".
  std::string Message() const override;
  bool Is(const base::Error& target) const override;
  Kind kind() const { return kind_; }
  // What zlib says of the fault ("incorrect header check", "unknown
  // compression method", "invalid distance too far back", "incorrect data
  // check" ...; "" when it said nothing), or the cap for kTooLarge.
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

class GzipReader : public base::Reader {
 public:
  // Reads raw (not owned) buffer bytes at a time; at most max bytes are
  // unpacked, more is kTooLarge.
  GzipReader(base::Reader& raw, int64_t max, std::size_t buffer = 64 << 10);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads and checks the first member's header (its first ten bytes): a
  // fault here means the input is not gzip at all. Read starts by itself
  // when this was not called. Errors of raw come back as they are.
  base::Error Start();
  // The unpacked data. After the end of a member another member may
  // follow; any other byte after it is kHeader. ErrEOF after the last.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  // The bytes unpacked so far.
  int64_t Count() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tav::archive
