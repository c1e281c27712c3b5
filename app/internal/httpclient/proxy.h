// Which proxy a request goes through, chosen per request from proxy settings that the caller
// takes from an environment of its choice (never read from the process environment here).
#pragma once

#include <string>

#include "app/internal/httpclient/url.h"

namespace quav::httpclient {

struct ProxySettings {
  std::string http_proxy;   // for http addresses
  std::string https_proxy;  // for https addresses
  // Comma-separated hosts that go direct: "*" for all; "example.com" for it and its
  // subdomains; ".example.com" or "*.example.com" for subdomains only; an IP address or a CIDR
  // block; any entry but a block may end in ":port" to match that port only.
  std::string no_proxy;
};

// The proxy URL for a request to `url`, or empty text for a direct connection. localhost and
// loopback addresses always go direct; a proxy given without a known scheme (http, https,
// socks5, socks5h) is taken as an http address.
std::string ChooseProxy(const ProxySettings& settings, const Url& url);

}  // namespace quav::httpclient
