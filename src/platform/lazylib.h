// Libraries opened on first use.
//
// The program links none of the heavy libraries it may need (libcurl and
// what it pulls in, libcrypto, libsecret with GLib, libjq, libarchive), so a
// command that never touches the network, the keyring, a jq filter or an
// archive starts as fast as a trivial program. For each of them, lazy_<name>.cpp holds a forwarding
// stub of every function we call: the first call opens the library by its
// soname and resolves every function the stubs forward, all at once. When the
// library or one of its functions is missing, every stub answers its
// function's own failure value (NULL, an error code, an invalid value) and
// never crashes; the Load functions below give the reason as an error, so
// callers ask for them where they can report it, before the first use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace tav::platform {

class LazyLibrary {
 public:
  // soname: the library's file name with its interface version; names: the
  // functions to resolve (the array must outlive the object).
  LazyLibrary(const char* soname, const char* const* names, std::size_t count);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library and resolves every name, once; later calls give the
  // first result. The library is never closed.
  base::Error Load();
  // The address of function i of the names, or nullptr when Load failed.
  void* Function(std::size_t i);

 private:
  const char* soname_;
  const char* const* names_;
  std::size_t count_;
  std::once_flag once_;
  base::Error err_;
  std::unique_ptr<void*[]> functions_;
};

// libcurl, with the TLS library it was built against.
base::Error LoadCurl();
// OpenSSL's libcrypto (hashing, PEM and certificate handling).
base::Error LoadCrypto();
// libsecret, with GLib, GObject and GIO.
base::Error LoadSecret();
// libjq.
base::Error LoadJq();
// libarchive.
base::Error LoadArchive();

}  // namespace tav::platform
