// Forwarding stubs of the libarchive functions the program calls (see
// lazylib.h). Without the library, no archive opens.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "platform/lazy_stub.h"

namespace {

using tav::platform::LazyLibrary;

// clang-format off
#define ARCHIVE_FUNCTIONS(X) \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_format_gnutar) \
  X(archive_read_support_format_zip_seekable) \
  X(archive_read_open_filename) \
  X(archive_read_set_read_callback) \
  X(archive_read_set_seek_callback) \
  X(archive_read_set_skip_callback) \
  X(archive_read_set_callback_data) \
  X(archive_read_open1) \
  X(archive_entry_perm) \
  X(archive_read_next_header) \
  X(archive_read_data) \
  X(archive_filter_code) \
  X(archive_error_string) \
  X(archive_set_error) \
  X(archive_entry_pathname) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_symlink) \
  X(archive_entry_size_is_set) \
  X(archive_entry_size)
// clang-format on
TAV_LAZY_TABLE(ARCHIVE_FUNCTIONS)

LazyLibrary& Library() {
  // Built on the first call and never destroyed, so stubs reached from other objects' destructors
  // at exit still find it; C++ makes the first construction of a function-local static safe when
  // several threads arrive at once.
  static LazyLibrary& lib = *new LazyLibrary("libarchive.so.13", kNames, kFunctionCount);
  return lib;
}

}  // namespace

namespace tav::platform {

// Hands callers the result of Load on the libarchive.so.13 object; each stub below returns a
// failing value whenever no function pointer comes back for it.
base::Error LoadArchive() { return Library().Load(); }

}  // namespace tav::platform

extern "C" {

// nullptr is what libarchive itself returns when it cannot allocate, so a caller's existing check
// covers the missing library too.
struct archive* archive_read_new() {
  auto f = TAV_LAZY_FN(archive_read_new);
  return f ? f() : nullptr;
}

// ARCHIVE_FATAL, here and in the other int stubs, is libarchive's most severe status, after which
// the archive object is unusable.
int archive_read_free(struct archive* a) {
  auto f = TAV_LAZY_FN(archive_read_free);
  return f ? f(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_gzip(struct archive* a) {
  auto f = TAV_LAZY_FN(archive_read_support_filter_gzip);
  return f ? f(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(struct archive* a) {
  auto f = TAV_LAZY_FN(archive_read_support_format_tar);
  return f ? f(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_gnutar(struct archive* a) {
  auto f = TAV_LAZY_FN(archive_read_support_format_gnutar);
  return f ? f(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_zip_seekable(struct archive* a) {
  auto f = TAV_LAZY_FN(archive_read_support_format_zip_seekable);
  return f ? f(a) : ARCHIVE_FATAL;
}

int archive_read_open_filename(struct archive* a, const char* name, size_t block) {
  auto f = TAV_LAZY_FN(archive_read_open_filename);
  return f ? f(a, name, block) : ARCHIVE_FATAL;
}

int archive_read_set_read_callback(struct archive* a, archive_read_callback* cb) {
  auto f = TAV_LAZY_FN(archive_read_set_read_callback);
  return f ? f(a, cb) : ARCHIVE_FATAL;
}

int archive_read_set_seek_callback(struct archive* a, archive_seek_callback* cb) {
  auto f = TAV_LAZY_FN(archive_read_set_seek_callback);
  return f ? f(a, cb) : ARCHIVE_FATAL;
}

int archive_read_set_skip_callback(struct archive* a, archive_skip_callback* cb) {
  auto f = TAV_LAZY_FN(archive_read_set_skip_callback);
  return f ? f(a, cb) : ARCHIVE_FATAL;
}

int archive_read_set_callback_data(struct archive* a, void* data) {
  auto f = TAV_LAZY_FN(archive_read_set_callback_data);
  return f ? f(a, data) : ARCHIVE_FATAL;
}

int archive_read_open1(struct archive* a) {
  auto f = TAV_LAZY_FN(archive_read_open1);
  return f ? f(a) : ARCHIVE_FATAL;
}

__LA_MODE_T archive_entry_perm(struct archive_entry* e) {
  auto f = TAV_LAZY_FN(archive_entry_perm);
  return f ? f(e) : 0;
}

// Returning ARCHIVE_FATAL, not ARCHIVE_EOF, leaves *e unset and tells a read loop that the archive
// failed rather than ended.
int archive_read_next_header(struct archive* a, struct archive_entry** e) {
  auto f = TAV_LAZY_FN(archive_read_next_header);
  return f ? f(a, e) : ARCHIVE_FATAL;
}

// A negative count marks an error; 0 would read as the end of the entry's data.
la_ssize_t archive_read_data(struct archive* a, void* buf, size_t n) {
  auto f = TAV_LAZY_FN(archive_read_data);
  return f ? f(a, buf, n) : ARCHIVE_FATAL;
}

// -1 matches none of libarchive's filter constants, which start at zero.
int archive_filter_code(struct archive* a, int n) {
  auto f = TAV_LAZY_FN(archive_filter_code);
  return f ? f(a, n) : -1;
}

// A fixed text instead of nullptr, so a caller that prints the message always has a string.
const char* archive_error_string(struct archive* a) {
  auto f = TAV_LAZY_FN(archive_error_string);
  return f ? f(a) : "libarchive is not available";
}

// The text is formatted here: the library takes no argument list from a
// caller's. A message longer than the buffer is cut short.
void archive_set_error(struct archive* a, int code, const char* fmt, ...) {
  // With no setter nothing is recorded, and archive_error_string then gives its fixed text.
  auto f = TAV_LAZY_FN(archive_set_error);
  if (!f) return;
  // A null format is passed on as it stands rather than given to vsnprintf.
  if (fmt == nullptr) {
    f(a, code, nullptr);
    return;
  }
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf writes at most 1023 characters and the terminator, so a 1500-character message keeps
  // its first 1023.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The formatted text goes in as the argument of "%s", so a percent sign in it, as in "50% done",
  // is not read again as a conversion.
  f(a, code, "%s", text);
}

const char* archive_entry_pathname(struct archive_entry* e) {
  auto f = TAV_LAZY_FN(archive_entry_pathname);
  return f ? f(e) : nullptr;
}

// 0 matches none of the AE_IF file-type constants, so the entry is of no known kind.
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
  auto f = TAV_LAZY_FN(archive_entry_filetype);
  return f ? f(e) : 0;
}

const char* archive_entry_hardlink(struct archive_entry* e) {
  auto f = TAV_LAZY_FN(archive_entry_hardlink);
  return f ? f(e) : nullptr;
}

const char* archive_entry_symlink(struct archive_entry* e) {
  auto f = TAV_LAZY_FN(archive_entry_symlink);
  return f ? f(e) : nullptr;
}

// 0 means the size is unknown, and archive_entry_size below then reports 0 as well.
int archive_entry_size_is_set(struct archive_entry* e) {
  auto f = TAV_LAZY_FN(archive_entry_size_is_set);
  return f ? f(e) : 0;
}

la_int64_t archive_entry_size(struct archive_entry* e) {
  auto f = TAV_LAZY_FN(archive_entry_size);
  return f ? f(e) : 0;
}

}  // extern "C"
