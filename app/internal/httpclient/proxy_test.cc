/*
 * Checks ChooseProxy through two tables: one varies the address and the no_proxy list against
 * fixed proxies, the other varies the text of the proxy setting for one fixed address. Both go
 * through Url::Parse, so hosts and ports reach ChooseProxy in the form that it yields. An empty
 * wanted text stands for a direct connection.
 */
#include "app/internal/httpclient/proxy.h"

#include <gtest/gtest.h>

namespace quav::httpclient {
namespace {

TEST(ChooseProxyTest, ByScheme_Loopback_AndNoProxy) {
  struct Case {
    const char* url;
    const char* no_proxy;
    const char* want;
  };
  // The two proxies differ in host and port, so a wrong choice by scheme shows in the result.
  const ProxySettings base{"http://hp:3128", "https://sp:3129", ""};
  // The port cases rely on the default: without a port the https address counts as 443, which
  // "example.com:443" matches and "example.com:8443" does not. In ",,:80,*.,." no entry has a host
  // left to compare, so the proxy is still used.
  const Case cases[] = {
      {"https://api.example.com/v1", "", "https://sp:3129"},
      {"http://api.example.com/v1", "", "http://hp:3128"},
      {"ftp://api.example.com/", "", ""},
      {"https://localhost:8443/", "", ""},
      {"https://LOCALHOST/", "", ""},
      {"https://127.0.0.1/", "", ""},
      {"https://127.8.9.10/", "", ""},
      {"https://[::1]:443/", "", ""},
      {"https://api.example.com/", "*", ""},
      {"https://api.example.com/", "example.com", ""},
      {"https://example.com/", "example.com", ""},
      {"https://notexample.com/", "example.com", "https://sp:3129"},
      {"https://example.com/", ".example.com", "https://sp:3129"},
      {"https://api.example.com/", ".example.com", ""},
      {"https://api.example.com/", "*.example.com", ""},
      {"https://api.example.com/", " other.org , EXAMPLE.com ", ""},
      {"https://api.example.com/", "example.com:8443", "https://sp:3129"},
      {"https://api.example.com:8443/", "example.com:8443", ""},
      {"https://api.example.com/", "example.com:443", ""},
      {"https://10.1.2.3/", "10.0.0.0/8", ""},
      {"https://11.1.2.3/", "10.0.0.0/8", "https://sp:3129"},
      {"https://10.1.2.3/", "10.1.2.3", ""},
      {"https://[2001:db8::5]/", "2001:db8::/32", ""},
      {"https://api.example.com/", ",,:80,*.,.", "https://sp:3129"},
      {"https://[2001:db8::5]:8443/", "[2001:db8::5]:8443", ""},
      {"https://[2001:db8::5]/", "[2001:db8::5]:8443", "https://sp:3129"},
      {"https://[2001:db8::5]/", "[2001:db8::5]", "https://sp:3129"},  // brackets only with a port
      {"https://api.example.com/", "example.com:443:1", "https://sp:3129"},
      {"https://api.example.com/", "[example.com]:443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " no_proxy=" + c.no_proxy);
    auto url = Url::Parse(c.url);
    ASSERT_TRUE(url.has_value());
    // A fresh copy for each case, so that no list carries over into the next.
    ProxySettings s = base;
    s.no_proxy = c.no_proxy;
    EXPECT_EQ(ChooseProxy(s, *url), c.want);
  }
}

TEST(ChooseProxyTest, AValueWithoutAKnownSchemeIsAnHttpAddress) {
  struct Case {
    const char* proxy;
    const char* want;
  };
  // Credentials before the host stay in the text; only the scheme is put in front.
  const Case cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://proxy.corp:3128", "http://proxy.corp:3128"},
      {"https://proxy.corp", "https://proxy.corp"},
      {"socks5://proxy.corp:1080", "socks5://proxy.corp:1080"},
      {"socks5h://proxy.corp:1080", "socks5h://proxy.corp:1080"},
      {"user:pw@proxy.corp:3128", "http://user:pw@proxy.corp:3128"},
      {"", ""},
  };
  auto url = Url::Parse("https://api.example.com/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    // Only the https proxy is set, since the address is an https one.
    EXPECT_EQ(ChooseProxy({"", c.proxy, ""}, *url), c.want);
  }
}

}  // namespace
}  // namespace quav::httpclient
