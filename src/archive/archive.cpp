/*
 * Reads tar, gzip-compressed tar and zip archives through libarchive, fed by callbacks that make
 * positioned reads of a ReaderAt. Walk loads the library, opens the path only if it is a regular
 * file, and hands it to WalkAt. WalkAt registers the formats and callbacks, all sharing one
 * Source, then reads header after header, giving each entry to the visit with an open function.
 * The readers that open returns share one Budget, so the unpacked total is capped across the whole
 * walk. A read that throws is kept in the Source and returned as itself, not as corruption.
 * ReadMember builds on Walk, ending it with ErrStop at the first match.
 */
#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <vector>

#include "archive/detail.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "platform/lazylib.h"
#include "platform/readat.h"

namespace tav::archive {

// Returned by a visit to end the walk; Walk turns it into no error.
const base::Error& ErrStop = base::Sentinel("archive: walk stopped");
const base::Error& ErrCorrupt = base::Sentinel("not a readable archive");
const base::Error& ErrTooLarge = base::Sentinel("too large");

// For example "plain.tar: not a readable archive: gzip: invalid header".
std::string CorruptError::Message() const { return file_ + ": " + ErrCorrupt.Message() + ": " + why_; }

namespace {

// Through CorruptError's Unwrap, Is(err, ErrCorrupt) holds for every error made here.
base::Error Corrupt(const std::string& file, std::string why) {
  return base::Error(std::make_shared<CorruptError>(file, std::move(why)));
}

// Frees the libarchive handle on every return path of WalkAt.
struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// libarchive may have no message set, so there is a fixed fallback.
std::string ErrorText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// The file as libarchive's source: positioned reads of a regular file that
// was opened without blocking, so a FIFO or device never stalls the walk.
struct Source {
  // Not owned; it must outlive the walk.
  const platform::ReaderAt* file = nullptr;
  // The end used by SEEK_END and by SkipCallback's clamp.
  int64_t size = 0;
  // The one read position shared by the read, seek and skip callbacks.
  int64_t pos = 0;
  // Each read reuses this buffer, so the data handed to libarchive stays valid only until the next
  // read.
  std::vector<char> buf = std::vector<char>(65536);
  // Preferred by Unreadable over libarchive's words, which would only repeat it.
  std::string error;   // why a read failed
  base::Error thrown;  // what a read threw
};

// libarchive's own code for a failure that has no errno.
constexpr int kMiscFailure = -1;

// Nothing may unwind through libarchive: what the read throws is kept, and
// the walk ends with it.
la_ssize_t ReadCallback(struct archive* a, void* data, const void** out) noexcept {
  auto* src = static_cast<Source*>(data);
  try {
    auto n = src->file->ReadAt(src->buf.data(), src->buf.size(), src->pos);
    if (!n.ok()) {
      // A zero return tells libarchive the data has ended.
      if (base::Is(n.error(), base::ErrEOF)) return 0;
      src->error = n.error().Message();
      archive_set_error(a, kMiscFailure, "%s", src->error.c_str());
      return -1;
    }
    // The position advances by what was read, so the next call continues there unless a seek or
    // skip moves it.
    src->pos += static_cast<int64_t>(*n);
    *out = src->buf.data();
    return static_cast<la_ssize_t>(*n);
  } catch (...) {
    // The exception is kept as an error value; the -1 makes libarchive fail the open, header or
    // data call, and Unreadable then returns this instead.
    src->thrown = base::CaughtError();
    archive_set_error(a, kMiscFailure, "internal error");
    return -1;
  }
}

la_int64_t SeekCallback(struct archive*, void* data, la_int64_t offset, int whence) noexcept {
  auto* src = static_cast<Source*>(data);
  int64_t base = 0;
  // With SEEK_SET the base stays 0. For example, SEEK_END with offset -22 on a 1000-byte source
  // moves to 978. A position past the end is allowed.
  if (whence == SEEK_CUR) base = src->pos;
  if (whence == SEEK_END) base = src->size;
  int64_t next = base + offset;
  if (next < 0) return ARCHIVE_FATAL;
  src->pos = next;
  return next;
}

la_int64_t SkipCallback(struct archive*, void* data, la_int64_t request) noexcept {
  auto* src = static_cast<Source*>(data);
  // room is clamped at 0 for a position past the end. For example, size 100, pos 90 and a request
  // of 50 skip only 10 and return 10.
  int64_t room = std::max<int64_t>(0, src->size - src->pos);
  int64_t step = std::min<int64_t>(request, room);
  src->pos += step;
  return step;
}

// Why the archive could not be read: what a read threw, else why a read
// failed, else libarchive's own words.
base::Error Unreadable(struct archive* a, const Source& src, const std::string& file) {
  // A thrown error wins, because libarchive has also failed by then and would otherwise be taken
  // for corruption.
  if (src.thrown) return src.thrown;
  return Corrupt(file, src.error.empty() ? ErrorText(a) : src.error);
}

// The walk's running totals, shared by every entry reader.
struct Budget {
  const Limits* limits;
  int64_t unpacked = 0;
};

// The current entry's data: more than the entry declared is corruption,
// more than the walk's budget is a cap.
class EntryReader : public base::Reader {
 public:
  // The handle, the Source, the budget and ctx all belong to WalkAt, so the reader is valid only
  // while the walk runs and its entry is current.
  EntryReader(struct archive* a, const Source& src, std::string file, std::string name, int64_t declared,
              Budget* budget, const base::Context& ctx)
      : a_(a),
        src_(src),
        file_(std::move(file)),
        name_(std::move(name)),
        declared_(declared),
        budget_(budget),
        ctx_(ctx) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Checking the context on each read lets a cancel stop a long entry midway.
    if (base::Error err = ctx_.Err()) return err;
    // Reads the entry that the last archive_read_next_header made current.
    la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return Unreadable(a_, src_, file_);
    if (got == 0) return base::ErrEOF;
    // The bytes are counted before the checks, so the read that crosses a limit fails and its
    // bytes are dropped.
    total_ += got;
    budget_->unpacked += got;
    // A declared size of -1 means the archive gave none, so only the walk's budget applies. With
    // declared 8, a total of 9 is corruption.
    if (declared_ >= 0 && total_ > declared_) {
      return Corrupt(file_, base::Sprintf("%s holds more than its declared %d bytes", name_, declared_));
    }
    // For example, with MaxTotal at 6 MiB, two 4 MiB entries fail during the second entry, once
    // the sum passes 6 MiB.
    if (budget_->unpacked > budget_->limits->MaxTotal) {
      return base::Errorf("%s unpacks to more than %d bytes: %w", file_, budget_->limits->MaxTotal, ErrTooLarge);
    }
    return static_cast<std::size_t>(got);
  }

 private:
  struct archive* a_;
  const Source& src_;
  std::string file_;
  std::string name_;
  int64_t declared_;
  Budget* budget_;
  const base::Context& ctx_;
  int64_t total_ = 0;
};

Type TypeOf(struct archive_entry* e) {
  // A hard link target makes the entry a hard link, whatever file type it carries.
  if (archive_entry_hardlink(e) != nullptr) return Type::kHardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return Type::kRegular;
    case AE_IFDIR: return Type::kDirectory;
    case AE_IFLNK: return Type::kSymlink;
    default: return Type::kOther;
  }
}

}  // namespace

base::Error Walk(const base::Context& ctx, const std::string& path, Kind kind, const Visit& visit,
                 const Limits& limits) {
  // Only the base name appears in messages.
  std::string file = base::BaseName(path);
  if (base::Error err = platform::LoadArchive()) return base::Errorf("reading %s: %w", file, err);
  // Refuses a FIFO or device without blocking; that error is returned as it is.
  auto opened = platform::OpenRegularAt(path);
  if (!opened.ok()) return opened.error();
  return detail::WalkAt(ctx, file, **opened, (*opened)->Size(), kind, visit, limits);
}

base::Error detail::WalkAt(const base::Context& ctx, const std::string& file, const platform::ReaderAt& source,
                           int64_t size, Kind kind, const Visit& visit, const Limits& limits) {
  // The Source lives for the whole walk; the callbacks and every entry reader point into it.
  Source src{.file = &source, .size = size};

  ArchivePtr a(archive_read_new());
  if (!a) return base::Errorf("reading %s: out of memory", file);
  if (kind == Kind::kZip) {
    // The seekable zip reader reads the central directory, which is why a seek callback is set.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    // The gzip filter is enabled only for kTarGz, so a gzip file walked as kTar is not
    // decompressed.
    if (kind == Kind::kTarGz) archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  }
  archive_read_set_read_callback(a.get(), ReadCallback);
  archive_read_set_seek_callback(a.get(), SeekCallback);
  archive_read_set_skip_callback(a.get(), SkipCallback);
  archive_read_set_callback_data(a.get(), &src);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return Unreadable(a.get(), src, file);
  // A plain tar still opens with no filter in use; this check turns that into a gzip header fault.
  if (kind == Kind::kTarGz && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return Corrupt(file, "gzip: invalid header");
  }

  Budget budget{.limits = &limits};
  int64_t entries = 0;
  for (;;) {
    // Cancellation is checked before each header, so a long archive stops between entries.
    if (base::Error err = ctx.Err()) return err;
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    // A warning still gives a usable entry and the walk goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Unreadable(a.get(), src, file);
    // Counted before the visit, so MaxEntries 1 lets the first entry through and fails at the
    // second header.
    if (++entries > limits.MaxEntries) {
      return base::Errorf("%s holds more than %d entries: %w", file, limits.MaxEntries, ErrTooLarge);
    }
    Entry entry;
    const char* name = archive_entry_pathname(e);
    entry.Name = name ? name : "";
    entry.Type = TypeOf(e);
    bool sized = archive_entry_size_is_set(e) != 0;
    // -1 marks an unknown size for EntryReader, while Entry.Size shows 0.
    int64_t size = sized ? archive_entry_size(e) : -1;
    if (sized && size < 0) return Corrupt(file, entry.Name + " has a negative size");
    entry.Size = size < 0 ? 0 : size;
    // A hard link target is taken over a symlink target.
    if (const char* link = archive_entry_hardlink(e)) {
      entry.LinkTarget = link;
    } else if (const char* sym = archive_entry_symlink(e)) {
      entry.LinkTarget = sym;
    }
    entry.Mode = static_cast<int64_t>(archive_entry_perm(e));

    struct archive* handle = a.get();
    // entry, src, budget and ctx are captured by reference and are valid only during this visit;
    // handle and size are copied.
    OpenFunc open = [&, handle, size]() -> base::Result<std::unique_ptr<base::Reader>> {
      if (entry.Type != Type::kRegular) return base::Errorf("%s: %s is not a regular file", file, entry.Name);
      return std::unique_ptr<base::Reader>(new EntryReader(handle, src, file, entry.Name, size, &budget, ctx));
    };
    base::Error err = visit(entry, open);
    // Is also matches an ErrStop wrapped by the visit.
    if (base::Is(err, ErrStop)) return {};
    if (err) return err;
  }
}

GzipStart ReadGzipStart(base::Reader& r) {
  unsigned char magic[2] = {};
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it loops. An error or a zero-byte read ends the
  // loop: one byte gives kShort and none gives kEmpty.
  while (got < 2) {
    auto n = r.Read(reinterpret_cast<char*>(magic) + got, 2 - got);
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  if (got == 0) return GzipStart::kEmpty;
  if (got < 2) return GzipStart::kShort;
  return magic[0] == 0x1f && magic[1] == 0x8b ? GzipStart::kGzip : GzipStart::kOther;
}

base::Result<std::string> ReadCapped(base::Reader& r, const std::string& what, int64_t cap) {
  // A negative cap reads as 0.
  auto data = base::ReadAll(r, static_cast<std::size_t>(std::max<int64_t>(cap, 0)));
  // ReadAll's own too-large error is reworded to name what; other errors pass unchanged.
  if (!data.ok() && base::IsKind<base::TooLargeError>(data.error())) {
    return base::Errorf("%s is larger than %d bytes: %w", what, cap, ErrTooLarge);
  }
  return data;
}

base::Result<std::optional<std::string>> ReadMember(const base::Context& ctx, const std::string& path, Kind kind,
                                                    const std::function<bool(const Entry&)>& match, int64_t cap,
                                                    const Limits& limits) {
  std::optional<std::string> found;
  base::Error err = Walk(
      ctx, path, kind,
      [&](const Entry& e, const OpenFunc& open) -> base::Error {
        // Only regular entries can match, so a symlink or directory is never read.
        if (e.Type != Type::kRegular || !match(e)) return {};
        // The declared size is checked first, so an oversized member is refused before anything is
        // unpacked. ReadCapped then guards sizes that are missing or untrue.
        if (e.Size > cap) return base::Errorf("%s is larger than %d bytes: %w", e.Name, cap, ErrTooLarge);
        auto r = open();
        if (!r.ok()) return r.error();
        auto data = ReadCapped(**r, e.Name, cap);
        if (!data.ok()) return data.error();
        found = std::move(*data);
        // ErrStop ends the walk after the first match; if nothing matches, found stays nullopt.
        return ErrStop;
      },
      limits);
  if (err) return err;
  return found;
}

}  // namespace tav::archive
