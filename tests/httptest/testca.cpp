#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "httptest/server.h"

namespace tav::httptest {

namespace {

// Returns a new EC key on the P-256 curve, owned by the caller and released with EVP_PKEY_free.
EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("generating a test key failed");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing the issuer in the context lets values such as authorityKeyIdentifier "keyid" read the
  // issuer's subject key identifier; for a self-signed certificate, cert and issuer are the same
  // object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("building a certificate extension failed");
  // X509_add_ext stores a copy, so the local extension is freed right after; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
              const TestCA::CertOptions& opts = {}) {
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // The CA's window is fixed and starts one hour back, so it is already valid despite small clock
  // differences; the leaf uses the offsets in seconds from opts.
  X509_gmtime_adj(X509_getm_notBefore(cert), issuer ? opts.NotBefore : -3600);
  // The CA expires two days (172800 seconds) from now.
  X509_gmtime_adj(X509_getm_notAfter(cert), issuer ? opts.NotAfter : 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tav tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate signs itself, so its own subject becomes its issuer name and
  // issuer_key must be its own key, as Make passes ca_key twice.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddExt(cert, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_authority_key_identifier, "keyid");
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, signer, NID_subject_alt_name, opts.SubjectAltName.c_str());
  }
  // X509_sign returns the signature length, so zero or less means failure.
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) throw std::runtime_error("signing a test certificate failed");
  return cert;
}

// The file is closed before the result is checked; the writer must return 1 on success, as the
// PEM_write functions do.
void WriteFile(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  int ok = write(f);
  std::fclose(f);
  if (ok != 1) throw std::runtime_error("cannot write " + path);
}

}  // namespace

TestCA TestCA::Make(const std::string& dir) { return Make(dir, CertOptions{}); }

TestCA TestCA::Make(const std::string& dir, const CertOptions& opts) {
  EVP_PKEY* ca_key = NewKey();
  // Serial 1 for the CA and 2 for the leaf, so the two never share a serial under the same issuer
  // name.
  X509* ca = NewCert(ca_key, "tav test CA", nullptr, ca_key, 1);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "127.0.0.1", ca, ca_key, 2, opts);

  TestCA out;
  out.CAFile = dir + "/ca.pem";
  out.CertFile = dir + "/server.pem";
  out.KeyFile = dir + "/server-key.pem";
  WriteFile(out.CAFile, [&](FILE* f) { return PEM_write_X509(f, ca); });
  WriteFile(out.CertFile, [&](FILE* f) { return PEM_write_X509(f, cert); });
  // The private key is written unencrypted, with no cipher and no passphrase.
  WriteFile(out.KeyFile, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });

  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace tav::httptest
