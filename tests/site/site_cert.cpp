/*
 * Creates a fresh ECDSA P-256 key and a self-signed X.509 v3 certificate for localhost and
 * 127.0.0.1. Both are written as PEM files into the given folder, and their paths are returned
 * with the base64 SHA-256 of the DER public key. OpenSSL objects are held by unique_ptrs with
 * typed deleters, so a throw from any failing step releases them.
 */
#include "site_cert.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace loadprobe::test_site {
namespace {

// Turns an OpenSSL free function into a stateless deleter type for unique_ptr.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("test site certificate: " + what); }

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate serves as both issuer and subject, so values such as the key identifier are
  // taken from its own key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) Fail(std::string("extension ") + value);
  const int ok = X509_add_ext(cert, ext, -1);
  // Freed before the result is checked, so the extension is released whether or not adding it
  // worked.
  X509_EXTENSION_free(ext);
  if (!ok) Fail(std::string("add extension ") + value);
}

// The writer's result and fclose are both checked, so an error that only shows when the buffer is
// flushed at close still fails. The file is always closed before throwing.
void WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Fail("cannot write " + path);
  const int ok = write(f);
  if (std::fclose(f) != 0 || !ok) Fail("cannot write " + path);
}

}  // namespace

Certificate MakeSelfSignedCertificate(const std::string& folder) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");

  X509Ptr cert(X509_new());
  if (!cert) Fail("X509_new");
  // Version numbers count from 0, so 2 marks a v3 certificate, which the extensions need.
  X509_set_version(cert.get(), 2);

  BnPtr serial(BN_new());
  // 63 random bits keep the serial number positive and below 2^63.
  if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    Fail("serial number");
  }
  // Valid from a day ago to 30 days ahead, so a clock running slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("loadprobe test site"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject: the certificate signs itself.
  X509_set_issuer_name(cert.get(), name);

  // These come after X509_set_pubkey because the "hash" key identifier is computed from the
  // certificate's public key.
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");

  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) Fail("signing");

  Certificate out;
  out.cert_file = folder + "/cert.pem";
  out.key_file = folder + "/key.pem";
  WritePem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  WritePem(out.key_file,
           [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });

  unsigned char* spki = nullptr;
  // With spki null, i2d_PUBKEY allocates the DER buffer, which is freed once it is hashed.
  const int spki_len = i2d_PUBKEY(key.get(), &spki);
  if (spki_len <= 0) Fail("public key encoding");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(spki_len), digest);
  OPENSSL_free(spki);
  // A 32-byte digest encodes to 44 base64 characters plus a terminator, well within 64.
  unsigned char b64[64];
  const int b64_len = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  out.spki_sha256.assign(reinterpret_cast<const char*>(b64), static_cast<size_t>(b64_len));
  return out;
}

}  // namespace loadprobe::test_site
