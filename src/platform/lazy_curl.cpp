// Forwarding stubs of the libcurl functions the program calls (see lazylib.h).
// The type checks of curl.h turn curl_easy_setopt into a macro; the stubs
// define the functions themselves.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "platform/lazy_stub.h"

namespace {

using tav::platform::LazyLibrary;

// clang-format off
#define CURL_FUNCTIONS(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_cleanup) \
  X(curl_easy_reset) \
  X(curl_easy_setopt) \
  X(curl_easy_perform) \
  X(curl_easy_getinfo) \
  X(curl_easy_pause) \
  X(curl_easy_strerror) \
  X(curl_multi_init) \
  X(curl_multi_cleanup) \
  X(curl_multi_add_handle) \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform) \
  X(curl_multi_poll) \
  X(curl_multi_wakeup) \
  X(curl_multi_timeout) \
  X(curl_multi_info_read) \
  X(curl_multi_strerror) \
  X(curl_share_init) \
  X(curl_share_setopt) \
  X(curl_share_cleanup) \
  X(curl_slist_append) \
  X(curl_slist_free_all)
// clang-format on
TAV_LAZY_TABLE(CURL_FUNCTIONS)

LazyLibrary& Library() {
  // Created on first use and never freed, so stubs reached from destructors at exit still find it.
  static LazyLibrary& lib = *new LazyLibrary("libcurl.so.4", kNames, kFunctionCount);
  return lib;
}

// Any function pointer travels through the variadic argument lists as this
// type; libcurl reads it back as the option's own callback type.
using AnyFunction = void (*)();

}  // namespace

namespace tav::platform {

// Passes on what Load on the libcurl.so.4 object reports.
base::Error LoadCurl() { return Library().Load(); }

}  // namespace tav::platform

extern "C" {

// CURLE_FAILED_INIT is what the CURLcode stubs give without their function, the code libcurl uses
// when setup fails.
CURLcode curl_global_init(long flags) {
  auto f = TAV_LAZY_FN(curl_global_init);
  return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto f = TAV_LAZY_FN(curl_easy_init);
  return f ? f() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (auto f = TAV_LAZY_FN(curl_easy_cleanup)) f(curl);
}

void curl_easy_reset(CURL* curl) {
  if (auto f = TAV_LAZY_FN(curl_easy_reset)) f(curl);
}

// The option's number tells the type of its argument, in ranges of 10000, as
// libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  auto f = TAV_LAZY_FN(curl_easy_setopt);
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // va_arg must name the type the caller passed, so the option number picks it: below
  // CURLOPTTYPE_OBJECTPOINT (10000) a long, below 20000 a pointer, below 30000 a function, below
  // 40000 a curl_off_t, below 50000 a blob pointer. An option numbered 10002 is read as void*, one
  // numbered 20011 as a function.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = f(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = f(curl, option, va_arg(ap, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    // A curl_off_t may be wider than long, so reading it as long could take the wrong number of
    // bytes.
    rc = f(curl, option, va_arg(ap, curl_off_t));
  } else if (option < CURLOPTTYPE_BLOB + 10000) {
    rc = f(curl, option, va_arg(ap, void*));
  } else {
    // Options past the blob range are refused without calling libcurl, since their argument type
    // is unknown.
    rc = CURLE_UNKNOWN_OPTION;
  }
  // va_end runs on every branch, the refused option included.
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  auto f = TAV_LAZY_FN(curl_easy_getinfo);
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // Exactly one pointer argument is read, since every CURLINFO value is returned through one; the
  // list is closed before the call because f takes the pointer itself, not the list.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return f(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
  auto f = TAV_LAZY_FN(curl_easy_perform);
  return f ? f(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  auto f = TAV_LAZY_FN(curl_easy_pause);
  return f ? f(curl, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = TAV_LAZY_FN(curl_easy_strerror);
  // A fixed text rather than nullptr, so a message can always be printed; curl_multi_strerror does
  // the same.
  return f ? f(code) : "libcurl is not available";
}

CURLM* curl_multi_init() {
  auto f = TAV_LAZY_FN(curl_multi_init);
  return f ? f() : nullptr;
}

// CURLM_INTERNAL_ERROR is what every CURLMcode stub gives without its function.
CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto f = TAV_LAZY_FN(curl_multi_cleanup);
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  auto f = TAV_LAZY_FN(curl_multi_add_handle);
  return f ? f(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  auto f = TAV_LAZY_FN(curl_multi_remove_handle);
  return f ? f(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto f = TAV_LAZY_FN(curl_multi_perform);
  return f ? f(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  auto f = TAV_LAZY_FN(curl_multi_poll);
  return f ? f(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto f = TAV_LAZY_FN(curl_multi_wakeup);
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
  auto f = TAV_LAZY_FN(curl_multi_timeout);
  return f ? f(multi, milliseconds) : CURLM_INTERNAL_ERROR;
}

// nullptr means no message is queued, so a loop draining messages ends at once; *msgs_in_queue is
// not written.
CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  auto f = TAV_LAZY_FN(curl_multi_info_read);
  return f ? f(multi, msgs_in_queue) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto f = TAV_LAZY_FN(curl_multi_strerror);
  return f ? f(code) : "libcurl is not available";
}

CURLSH* curl_share_init() {
  auto f = TAV_LAZY_FN(curl_share_init);
  return f ? f() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  auto f = TAV_LAZY_FN(curl_share_setopt);
  if (!f) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  // As in curl_easy_setopt, the option picks the type to read: SHARE and UNSHARE take a
  // curl_lock_data value, which as an enum reaches the list as an int; the lock functions take
  // function pointers; USERDATA a pointer.
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: rc = f(share, option, va_arg(ap, int)); break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: rc = f(share, option, va_arg(ap, AnyFunction)); break;
    case CURLSHOPT_USERDATA: rc = f(share, option, va_arg(ap, void*)); break;
    // Any other option is refused with CURLSHE_BAD_OPTION and no argument read.
    default: rc = CURLSHE_BAD_OPTION; break;
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto f = TAV_LAZY_FN(curl_share_cleanup);
  return f ? f(share) : CURLSHE_NOT_BUILT_IN;
}

// nullptr is libcurl's failure value for an append; the list passed in is left as it was, so the
// caller still owns it.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  auto f = TAV_LAZY_FN(curl_slist_append);
  return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (auto f = TAV_LAZY_FN(curl_slist_free_all)) f(list);
}

}  // extern "C"
