/*
 * Reads a tar archive forward from a base::Reader. Next first skips whatever the caller left of
 * the current member and its padding, then reads header blocks, folding pax "x" records and GNU
 * long names into the header that follows, and sets how many data bytes Read will hand out.
 * ReadFull and Skip turn an input end inside promised bytes into a kUnexpectedEOF TarError, while
 * other errors of the reader below pass through unchanged.
 */
#include "archive/tarstream.h"

#include <algorithm>
#include <cstring>

#include "archive/archive.h"
#include "base/format.h"

namespace tav::archive {
namespace {

base::Error Fault(TarError::Kind kind, std::string text) {
  return base::Error(std::make_shared<TarError>(kind, std::move(text)));
}

base::Error Truncated() { return Fault(TarError::Kind::kUnexpectedEOF, "the tar stream ends inside a member"); }

// Types whose size field says nothing about data that follows.
bool HeaderOnly(char type) { return type >= '1' && type <= '6'; }

}  // namespace

bool TarError::Is(const base::Error& target) const {
  return target == (kind_ == Kind::kExtendedTooLarge ? ErrTooLarge : ErrCorrupt);
}

base::Error TarReader::ReadFull(char* buf, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    auto got = r_.Read(buf + have, n - have);
    if (!got.ok()) {
      // A plain ErrEOF is kept only when no byte was read, which is how Next tells the archive's
      // end from a cut header.
      if (base::Is(got.error(), base::ErrEOF)) return have == 0 ? base::ErrEOF : Truncated();
      return got.error();
    }
    have += *got;
  }
  return {};
}

base::Error TarReader::Skip(int64_t n) {
  char buf[32768];
  while (n > 0) {
    // At most 32 KiB per read, so a member of any size is skipped with a fixed stack buffer.
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(n, sizeof buf));
    // These n bytes were promised by a header, so even an input end before the first of them is a
    // truncation.
    if (base::Error err = ReadFull(buf, k)) return base::Is(err, base::ErrEOF) ? Truncated() : err;
    n -= static_cast<int64_t>(k);
  }
  return {};
}

base::Result<std::size_t> TarReader::Read(char* buf, std::size_t n) {
  if (remaining_ == 0) return base::ErrEOF;
  n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining_));
  // A zero-length request returns 0 without touching the input.
  if (n == 0) return std::size_t{0};
  auto got = r_.Read(buf, n);
  if (!got.ok()) return base::Is(got.error(), base::ErrEOF) ? Truncated() : got.error();
  remaining_ -= static_cast<int64_t>(*got);
  return *got;
}

base::Result<TarHeader> TarReader::Next() {
  if (end_) return base::ErrEOF;
  // Data the caller did not read is drained before the next header, so headers are always read at
  // a block boundary.
  if (base::Error err = Skip(remaining_)) return err;
  if (base::Error err = Skip(padding_)) return err;
  remaining_ = padding_ = 0;
  PaxFields pax;
  std::string long_name, long_link;
  char block[kTarBlock];
  for (;;) {
    if (base::Error err = ReadFull(block, sizeof block)) {
      // An archive without its end blocks ends here too.
      if (base::Is(err, base::ErrEOF)) end_ = true;
      return err;
    }
    std::string_view view(block, sizeof block);
    if (TarZeroBlock(view)) {
      end_ = true;
      return base::ErrEOF;
    }
    TarHeader h;
    switch (ParseTarHeader(view, h)) {
      case TarHeaderFault::kChecksum: return Fault(TarError::Kind::kHeader, "invalid tar header");
      case TarHeaderFault::kSize: return Fault(TarError::Kind::kHeader, "invalid size in a tar header");
      case TarHeaderFault::kNone: break;
    }
    char type = h.Typeflag;
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      // The cap is checked before a buffer is allocated from the header's size.
      if (h.Size > max_extended_) {
        return Fault(TarError::Kind::kExtendedTooLarge,
                     base::Sprintf("a pax header or long name is larger than %d bytes", max_extended_));
      }
      std::string data(static_cast<std::size_t>(h.Size), '\0');
      if (base::Error err = ReadFull(data.data(), data.size())) return base::Is(err, base::ErrEOF) ? Truncated() : err;
      if (base::Error err = Skip(TarPadding(h.Size))) return err;
      if (type == 'x' || type == 'g') {
        // A global "g" block is parsed with no target, so its records are checked for form and
        // then dropped.
        if (base::Error err = ParsePaxRecords(data, type == 'x' ? &pax : nullptr)) {
          return Fault(TarError::Kind::kHeader, err.Message());
        }
      } else {
        (type == 'L' ? long_name : long_link) = data.substr(0, data.find('\0'));
      }
      // Extended headers describe the header after them, so the loop reads on until a header of
      // another type.
      continue;
    }
    // Long names are applied first so that a non-empty pax path or linkpath replaces them; an
    // empty pax value leaves the name as it was.
    if (!long_name.empty()) h.Name = std::move(long_name);
    if (pax.Path && !pax.Path->empty()) h.Name = std::move(*pax.Path);
    if (!long_link.empty()) h.LinkName = std::move(long_link);
    if (pax.LinkPath && !pax.LinkPath->empty()) h.LinkName = std::move(*pax.LinkPath);
    if (pax.Size) h.Size = *pax.Size;
    // Types '1' to '6' carry no data whatever their size field says, so nothing is skipped after
    // their header.
    if (HeaderOnly(type)) h.Size = 0;
    remaining_ = h.Size;
    padding_ = TarPadding(h.Size);
    return h;
  }
}

}  // namespace tav::archive
