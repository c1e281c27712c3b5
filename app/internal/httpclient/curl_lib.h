// libcurl, loaded when the first request needs it rather than when the program starts: a
// program that never makes a request (`quav version`, `quav help`) does not pay for loading
// libcurl and the TLS, Kerberos, LDAP and ssh libraries it brings. The headers give the types
// and constants only; every call goes through the table of functions below.
//
// The OpenSSL functions that fill the TLS contexts libcurl makes are taken from the libraries
// libcurl itself brought, so that the trusted roots go into the very OpenSSL it uses.
//
// A failure to load ("httpclient: cannot load libcurl: ...") is kept and thrown by every request; a
// client made costs nothing until then. httpclient_load_test runs a request in a process that links
// neither libcurl nor OpenSSL.
#pragma once

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

// The functions the client calls, by their own names: libcurl's, then OpenSSL's.
#define QUAV_CURL_FUNCTIONS(X) \
  X(curl_global_init)          \
  X(curl_version_info)         \
  X(curl_easy_init)            \
  X(curl_easy_cleanup)         \
  X(curl_easy_setopt)          \
  X(curl_easy_strerror)        \
  X(curl_easy_getinfo)         \
  X(curl_multi_init)           \
  X(curl_multi_cleanup)        \
  X(curl_multi_add_handle)     \
  X(curl_multi_remove_handle)  \
  X(curl_multi_perform)        \
  X(curl_multi_info_read)      \
  X(curl_multi_poll)           \
  X(curl_multi_wakeup)         \
  X(curl_share_init)           \
  X(curl_share_setopt)         \
  X(curl_share_cleanup)        \
  X(curl_slist_append)         \
  X(curl_slist_free_all)
#define QUAV_CURL_OPENSSL_FUNCTIONS(X) \
  X(X509_STORE_new)                    \
  X(X509_STORE_free)                   \
  X(X509_STORE_set_default_paths)      \
  X(X509_STORE_add_cert)               \
  X(X509_free)                         \
  X(PEM_read_bio_X509)                 \
  X(BIO_new_mem_buf)                   \
  X(BIO_free)                          \
  X(ERR_clear_error)                   \
  X(SSL_CTX_set1_cert_store)

namespace quav::httpclient {

// Each function of the lists above, typed as its header declares it and named as it is, so that
// a call reads `lib.curl_easy_init()`.
struct CurlLib {
#define QUAV_CURL_SLOT(name) decltype(&::name) name = nullptr;
  QUAV_CURL_FUNCTIONS(QUAV_CURL_SLOT)
  QUAV_CURL_OPENSSL_FUNCTIONS(QUAV_CURL_SLOT)
#undef QUAV_CURL_SLOT
};

// The name libcurl is loaded by.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// libcurl, loaded and initialised by the first call; later calls answer the same table. Throws
// base::Error ("httpclient: cannot load libcurl: ...") when the library cannot be loaded, lacks
// one of the functions, will not initialise or is not built with OpenSSL; the first failure is
// kept, and every later call throws it again.
const CurlLib& Curl();

// Loads and initialises the library of that name, every call anew, and throws as Curl() does.
// Curl() calls it once with kCurlLibrary; tests call it with names that fail. A library that
// loads stays loaded for the life of the program.
CurlLib LoadCurl(const char* library);

}  // namespace quav::httpclient
