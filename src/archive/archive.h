// Reading package archives: tar, gzip-compressed tar and zip, entry by entry,
// through the lazily loaded libarchive. Nothing is unpacked to disk; every
// entry's data is a reader with a cap, and the whole walk has a cap on what
// it unpacks, so a compression bomb ends in an error, not in exhausted
// memory.
//
//   auto text = archive::ReadMember(ctx, path, archive::Kind::kZip,
//                                   [](const archive::Entry& e) { return e.Name.ends_with(".dist-info/METADATA"); },
//                                   1 << 20);
//   if (!text.ok()) ...;  if (!text->has_value()) ... no such member
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace tav::archive {

enum class Kind {
  kTar,    // plain tar (ustar, pax, GNU)
  kTarGz,  // gzip-compressed tar; anything else is refused
  kZip,    // zip, read from its central directory
};

enum class Type { kRegular, kDirectory, kSymlink, kHardlink, kOther };

struct Entry {
  std::string Name;  // as stored: neither cleaned nor checked
  ::tav::archive::Type Type = Type::kOther;
  int64_t Size = 0;        // as declared; 0 when the archive does not say
  std::string LinkTarget;  // symlinks and hard links
  int64_t Mode = 0;        // permission bits
};

struct Limits {
  int64_t MaxTotal = int64_t{2} << 30;  // bytes unpacked in one walk, all entries together
  int64_t MaxEntries = 1000000;         // entries in one walk
};

// The data of the current entry. Valid only during the visit that received
// it; reading more than the entry declared, or past a cap, is an error.
using OpenFunc = std::function<base::Result<std::unique_ptr<base::Reader>>()>;

// A visit returns an error to end the walk with it; returning ErrStop ends
// the walk early without an error.
using Visit = std::function<base::Error(const Entry&, const OpenFunc& open)>;

// Ends a walk early; Walk returns no error for it.
extern const base::Error& ErrStop;

// Is(err, ErrCorrupt) holds when the archive itself cannot be read ("<file>:
// not a readable archive: <why>"), also when an entry holds more than it
// declared; the error is then a CorruptError.
extern const base::Error& ErrCorrupt;
// Is(err, ErrTooLarge) holds when a cap was passed: an entry's own cap of
// ReadMember or ReadCapped, the walk's total, the entry count.
extern const base::Error& ErrTooLarge;

// An archive that cannot be read, with the file's name and why, for a
// caller that words the fault its own way. Wraps ErrCorrupt.
class CorruptError : public base::ErrorNode {
 public:
  CorruptError(std::string file, std::string why) : file_(std::move(file)), why_(std::move(why)) {}
  // "<file>: not a readable archive: <why>".
  std::string Message() const override;
  base::Error Unwrap() const override { return ErrCorrupt; }
  std::string_view TypeName() const override { return "*archive.CorruptError"; }
  const std::string& File() const { return file_; }
  const std::string& Why() const { return why_; }

 private:
  std::string file_;
  std::string why_;
};

// Visits the entries of the archive at path in their stored order. Only a
// regular file is opened (not a FIFO or a device: the open does not block).
base::Error Walk(const base::Context& ctx, const std::string& path, Kind kind, const Visit& visit,
                 const Limits& limits = {});

// The data of the first regular entry the predicate accepts, whole, at most
// cap bytes (more is ErrTooLarge); nullopt when no entry matches.
base::Result<std::optional<std::string>> ReadMember(const base::Context& ctx, const std::string& path, Kind kind,
                                                    const std::function<bool(const Entry&)>& match, int64_t cap,
                                                    const Limits& limits = {});

// How a file meant to be gzip-compressed starts, for the messages of a
// format that names the first fault: with gzip's two magic bytes, with no
// byte, with one byte only, or with other bytes.
enum class GzipStart { kGzip, kEmpty, kShort, kOther };
// Reads the first two bytes of r (a read error counts as the end).
GzipStart ReadGzipStart(base::Reader& r);

// Reads r to its end, at most cap bytes; more is an error wrapping
// ErrTooLarge that names what ("%s is larger than %d bytes").
base::Result<std::string> ReadCapped(base::Reader& r, const std::string& what, int64_t cap);

}  // namespace tav::archive
