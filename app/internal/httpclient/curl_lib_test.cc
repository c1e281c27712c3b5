#include "app/internal/httpclient/curl_lib.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/test_server.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text LoadCurl failed with, or "" when it loaded.
std::string FailureOf(const char* library) {
  try {
    LoadCurl(library);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(CurlLibTest, SaysWhyTheLibraryCannotBeLoaded) {
  struct Case {
    const char* library;
    const char* why;  // what the failure must name
  };
  for (const Case& c : {
           // No such library.
           Case{"libcurl-absent.so.4", "libcurl-absent.so.4: cannot open shared object file"},
           // A library without libcurl's functions: the first one looked up is named.
           Case{"libc.so.6", "undefined symbol: curl_global_init"},
       }) {
    std::string text = FailureOf(c.library);
    EXPECT_THAT(text, StartsWith("httpclient: cannot load libcurl: ")) << c.library;
    EXPECT_THAT(text, HasSubstr(c.why)) << c.library;
  }
}

// Whether libcurl is in the process, without loading it.
bool CurlLoaded() {
  void* handle = dlopen(kCurlLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// In a process of its own, which has loaded nothing yet: a client made, and its idle
// connections closed, load no libcurl; its first request does.
TEST(CurlLibDeathTest, LoadedByTheFirstRequestOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool at_start = CurlLoaded();
        bool made = false;
        int status = 0;
        {
          testing::TestServer server({}, [](const testing::Exchange&, const base::Context&) {
            return testing::Reply(200, "ok");
          });
          Client client;
          client.CloseIdleConnections();
          made = CurlLoaded();
          Request request;
          request.url = server.Url("/");
          status = client.Do({}, request).status;
        }
        std::fprintf(stderr, "start %d made %d request %d status %d\n", at_start, made,
                     CurlLoaded(), status);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "start 0 made 0 request 1 status 200");
}

}  // namespace
}  // namespace quav::httpclient
