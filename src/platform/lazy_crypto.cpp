// Forwarding stubs of the libcrypto functions the program calls (see lazylib.h).
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "platform/lazy_stub.h"

namespace {

using tav::platform::LazyLibrary;

// clang-format off
#define CRYPTO_FUNCTIONS(X) \
  X(BIO_new) \
  X(BIO_new_mem_buf) \
  X(BIO_s_mem) \
  X(BIO_free) \
  X(BIO_ctrl) \
  X(CRYPTO_free) \
  X(ERR_clear_error) \
  X(EVP_EncodeBlock) \
  X(EVP_MD_CTX_new) \
  X(EVP_MD_CTX_free) \
  X(EVP_DigestInit_ex) \
  X(EVP_DigestUpdate) \
  X(EVP_DigestFinal_ex) \
  X(EVP_md5) \
  X(EVP_sha1) \
  X(EVP_sha256) \
  X(EVP_sha384) \
  X(EVP_sha512) \
  X(PEM_read_bio) \
  X(PEM_write_bio_X509) \
  X(d2i_X509) \
  X(X509_free) \
  X(SHA256)
// clang-format on
TAV_LAZY_TABLE(CRYPTO_FUNCTIONS)

LazyLibrary& Library() {
  // Made once, on first call, and kept to the end of the process, so stubs called during static
  // destruction still reach it.
  static LazyLibrary& lib = *new LazyLibrary("libcrypto.so.3", kNames, kFunctionCount);
  return lib;
}

}  // namespace

namespace tav::platform {

// Passes on what Load on the libcrypto.so.3 object reports.
base::Error LoadCrypto() { return Library().Load(); }

}  // namespace tav::platform

extern "C" {

// nullptr is OpenSSL's own failure value for constructors, so existing checks on BIO_new,
// BIO_new_mem_buf and EVP_MD_CTX_new also catch the missing library.
BIO* BIO_new(const BIO_METHOD* type) {
  auto f = TAV_LAZY_FN(BIO_new);
  return f ? f(type) : nullptr;
}

BIO* BIO_new_mem_buf(const void* buf, int len) {
  auto f = TAV_LAZY_FN(BIO_new_mem_buf);
  return f ? f(buf, len) : nullptr;
}

const BIO_METHOD* BIO_s_mem() {
  auto f = TAV_LAZY_FN(BIO_s_mem);
  return f ? f() : nullptr;
}

// 0 is OpenSSL's failure return for BIO_free, the digest calls, PEM_read_bio and
// PEM_write_bio_X509.
int BIO_free(BIO* bio) {
  auto f = TAV_LAZY_FN(BIO_free);
  return f ? f(bio) : 0;
}

// 0 from BIO_ctrl gives macros built on it, such as BIO_get_mem_data, a length of zero.
long BIO_ctrl(BIO* bio, int cmd, long larg, void* parg) {
  auto f = TAV_LAZY_FN(BIO_ctrl);
  return f ? f(bio, cmd, larg, parg) : 0;
}

// Without the function the call does nothing, as with the other void stubs in this file.
void CRYPTO_free(void* ptr, const char* file, int line) {
  if (auto f = TAV_LAZY_FN(CRYPTO_free)) f(ptr, file, line);
}

void ERR_clear_error() {
  if (auto f = TAV_LAZY_FN(ERR_clear_error)) f();
}

// -1 can never be the length of encoded output, which is zero or more.
int EVP_EncodeBlock(unsigned char* t, const unsigned char* f_, int n) {
  auto f = TAV_LAZY_FN(EVP_EncodeBlock);
  return f ? f(t, f_, n) : -1;
}

EVP_MD_CTX* EVP_MD_CTX_new() {
  auto f = TAV_LAZY_FN(EVP_MD_CTX_new);
  return f ? f() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  if (auto f = TAV_LAZY_FN(EVP_MD_CTX_free)) f(ctx);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  auto f = TAV_LAZY_FN(EVP_DigestInit_ex);
  return f ? f(ctx, type, impl) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  auto f = TAV_LAZY_FN(EVP_DigestUpdate);
  return f ? f(ctx, d, cnt) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  auto f = TAV_LAZY_FN(EVP_DigestFinal_ex);
  return f ? f(ctx, md, s) : 0;
}

// The digest getters give nullptr, and EVP_DigestInit_ex's stub answers with 0 in any case.
const EVP_MD* EVP_md5() {
  auto f = TAV_LAZY_FN(EVP_md5);
  return f ? f() : nullptr;
}

const EVP_MD* EVP_sha1() {
  auto f = TAV_LAZY_FN(EVP_sha1);
  return f ? f() : nullptr;
}

const EVP_MD* EVP_sha256() {
  auto f = TAV_LAZY_FN(EVP_sha256);
  return f ? f() : nullptr;
}

const EVP_MD* EVP_sha384() {
  auto f = TAV_LAZY_FN(EVP_sha384);
  return f ? f() : nullptr;
}

const EVP_MD* EVP_sha512() {
  auto f = TAV_LAZY_FN(EVP_sha512);
  return f ? f() : nullptr;
}

int PEM_read_bio(BIO* bio, char** name, char** header, unsigned char** data, long* len) {
  auto f = TAV_LAZY_FN(PEM_read_bio);
  return f ? f(bio, name, header, data, len) : 0;
}

int PEM_write_bio_X509(BIO* out, const X509* x) {
  auto f = TAV_LAZY_FN(PEM_write_bio_X509);
  return f ? f(out, x) : 0;
}

// nullptr, d2i_X509's failure value; *in is not advanced.
X509* d2i_X509(X509** a, const unsigned char** in, long len) {
  auto f = TAV_LAZY_FN(d2i_X509);
  return f ? f(a, in, len) : nullptr;
}

void X509_free(X509* x) {
  if (auto f = TAV_LAZY_FN(X509_free)) f(x);
}

// nullptr instead of md tells the caller no digest was written.
unsigned char* SHA256(const unsigned char* d, size_t n, unsigned char* md) {
  auto f = TAV_LAZY_FN(SHA256);
  return f ? f(d, n, md) : nullptr;
}

}  // extern "C"
