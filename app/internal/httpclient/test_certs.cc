/*
 * Makes a self-signed root and server certificates signed by it, all held as PEM text. The
 * constructor builds the root once; Issue reads it back from that text, makes a new key and
 * certificate, and signs with the root's key. Both go through NewCert for the common fields, then
 * set the issuer, add the extensions and sign last, because the signature covers all that was set
 * before. A failed step guarded by Check is thrown as base::Error.
 */
#include "app/internal/httpclient/test_certs.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>

#include "base/error.h"

namespace quav::httpclient::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw base::Error(std::string("test certificates: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "making a key");
  return key;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // Points data into memory the BIO owns, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Key ReadKey(const std::string& pem) {
  // The BIO reads the string in place without copying it, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  // Freed before the check, which may throw.
  BIO_free(bio);
  Check(key != nullptr, "reading a key");
  return key;
}

Cert ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  Check(cert != nullptr, "reading a certificate");
  return cert;
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's own public key, "keyid" from the issuer's key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "making an extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext put a copy into the certificate, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Leaves the certificate without issuer, extensions and signature; the caller adds them in that
// order.
Cert NewCert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  Key key = NewKey();
  Cert cert = NewCert(key.get(), name, 1);
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, and 0 on failure.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the root");
  root_ = {CertPem(cert.get()), KeyPem(key.get())};
}

KeyPair TestCa::Issue(const std::vector<std::string>& names) const {
  Key ca_key = ReadKey(root_.key_pem);
  Cert ca_cert = ReadCert(root_.cert_pem);
  Key key = NewKey();
  // Shared by all roots in the process and atomic, so concurrent calls get different numbers; 1 is
  // the root's own.
  static std::atomic<long> serial{2};
  Cert cert = NewCert(key.get(), names.empty() ? "server" : names.front(), serial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string alt;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  if (!alt.empty()) AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, alt.c_str());
  AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing a server certificate");
  return {CertPem(cert.get()), KeyPem(key.get())};
}

}  // namespace quav::httpclient::testing
