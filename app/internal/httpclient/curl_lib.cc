#include "app/internal/httpclient/curl_lib.h"

#include <dlfcn.h>

#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quav::httpclient {
namespace {

[[noreturn]] void Fail(std::string_view why) {
  throw base::Error("httpclient: cannot load libcurl: " + std::string(why));
}

// What the last dl* call of this thread failed with.
std::string DlError() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown failure");
}

template <class Fn>
void Resolve(void* handle, const char* name, Fn& slot) {
  dlerror();
  void* found = dlsym(handle, name);
  if (found == nullptr) Fail(DlError());
  slot = reinterpret_cast<Fn>(found);
}

}  // namespace

CurlLib LoadCurl(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(DlError());
  CurlLib lib;
#define QUAV_CURL_RESOLVE(name) Resolve(handle, #name, lib.name);
  try {
    QUAV_CURL_FUNCTIONS(QUAV_CURL_RESOLVE)
  } catch (...) {
    dlclose(handle);
    throw;
  }
  // Once initialised, the library keeps state that only its own cleanup would undo: from here on
  // it stays loaded, whatever follows.
  if (lib.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    Fail(std::string(library) + " could not be initialised");
  }
  const curl_version_info_data* info = lib.curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr ||
      std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos) {
    // The trusted roots are set through OpenSSL's context.
    Fail(std::string(library) + " is not built with OpenSSL");
  }
  // From libcurl's own dependencies: the OpenSSL it makes its contexts with.
  QUAV_CURL_OPENSSL_FUNCTIONS(QUAV_CURL_RESOLVE)
#undef QUAV_CURL_RESOLVE
  return lib;
}

const CurlLib& Curl() {
  // Written once, under once; never freed, so that no thread still running at exit reads a
  // destroyed table.
  static std::once_flag once;
  static CurlLib* loaded = nullptr;
  static std::string* failure = nullptr;
  std::call_once(once, [] {
    try {
      loaded = new CurlLib(LoadCurl(kCurlLibrary));
    } catch (...) {
      failure = new std::string(base::TextOf(std::current_exception()));
    }
  });
  if (loaded == nullptr) throw base::Error(*failure);
  return *loaded;
}

}  // namespace quav::httpclient
