// A tar archive read front to back as a stream (through a GzipReader, say),
// member by member: each header through the shared header parser
// (tarheader.h), pax "x" records and GNU long names applied, and the
// member's data as a reader. Nothing is kept of members already passed.
//
//   archive::TarReader tar(gz);
//   for (;;) {
//     auto h = tar.Next();                 // ErrEOF at the end of the archive
//     if (!h.ok()) ...;
//     if (h->Typeflag == '0') archive::ReadCapped(tar, h->Name, cap);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/tarheader.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::archive {

// Why the tar stream could not be read. Errors of the reader below (a
// GzipError, say) come back as they are, not as a TarError. Is(err,
// ErrCorrupt) holds for kHeader and kUnexpectedEOF, Is(err, ErrTooLarge)
// for kExtendedTooLarge.
class TarError : public base::ErrorNode {
 public:
  enum class Kind {
    kHeader,            // a bad checksum or number, a damaged pax record
    kExtendedTooLarge,  // a pax header or GNU long name over its cap
    kUnexpectedEOF,     // the input ends inside a header block or a member's data
  };
  TarError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  bool Is(const base::Error& target) const override;
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  std::string text_;
};

class TarReader : public base::Reader {
 public:
  // Reads r (not owned); a pax header or long name of more than
  // max_extended bytes is kExtendedTooLarge.
  explicit TarReader(base::Reader& r, int64_t max_extended = 1 << 20) : r_(r), max_extended_(max_extended) {}

  // The next member, after what is left of the current one. Name and
  // LinkName are as stored, with a pax path or GNU long name in place of
  // the header's (a pax path wins; an empty one is none); Size is the pax
  // size when there is one, and 0 for links, devices, directories and FIFOs,
  // which have no data. ErrEOF at the end: a zero block, or the end of the
  // input where a header would start.
  base::Result<TarHeader> Next();

  // The current member's data; ErrEOF after its Size bytes.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  // Reads exactly n bytes; ErrEOF when the input ends before the first.
  base::Error ReadFull(char* buf, std::size_t n);
  base::Error Skip(int64_t n);

  base::Reader& r_;
  int64_t max_extended_;
  int64_t remaining_ = 0;  // of the current member's data
  int64_t padding_ = 0;    // after it
  bool end_ = false;
};

}  // namespace tav::archive
