/*
 * Turns transport options into HTTP client options once, at construction, then stamps and sends
 * each request through that one client. Options left out fall back to the build's roots, the
 * environment's proxies and the default idle time.
 */
#include "app/caller/server/transport.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/caller/server/useragent.h"
#include "base/base64.h"
#include "server/pkg/contract/contract.h"

#ifndef QUAV_SERVER_ROOTS
#define QUAV_SERVER_ROOTS ""
#endif

namespace quav::server {
namespace {

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // A variable set to empty counts as unset, so an empty HTTP_PROXY still lets http_proxy be
    // used.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

httpclient::Options ClientOptions(TransportOptions o) {
  const base::Duration idle = o.idle > base::Duration::zero() ? o.idle : kDefaultIdle;
  httpclient::Options c;
  c.system_roots = true;
  // Roots given in the options replace the build's rather than add to them, even when the text
  // given is empty.
  c.ca_pem = RootsPem(o.extra_roots ? *o.extra_roots : BuildRoots());
  c.proxy = o.proxy ? std::move(*o.proxy) : EnvironmentProxies();
  c.http2 = true;
  // No HTTP/2 pings here: TCP keepalive finds a dead peer instead, and the event streams' idle
  // timer a silent one.
  c.keepalive_idle = idle / 2;
  // With the default idle of 60 seconds, probing starts after 30 seconds of silence and repeats
  // every 15.
  c.keepalive_interval = idle / 4;
  return c;
}

}  // namespace

std::string_view BuildRoots() { return QUAV_SERVER_ROOTS; }

std::string RootsPem(std::string_view base64) {
  std::string pem;
  // Returning a fresh empty string drops anything a failed decode may have written to pem.
  if (base64.empty() || !base::DecodeBase64(base64, pem)) return {};
  return pem;
}

httpclient::ProxySettings EnvironmentProxies() {
  return httpclient::ProxySettings{
      .http_proxy = Env("HTTP_PROXY", "http_proxy"),
      .https_proxy = Env("HTTPS_PROXY", "https_proxy"),
      .no_proxy = Env("NO_PROXY", "no_proxy"),
  };
}

Transport::Transport(TransportOptions options) : client_(ClientOptions(std::move(options))) {}

httpclient::Response Transport::Do(const base::Context& ctx, httpclient::Request request) {
  // The request came by value, so stamping it leaves the caller's headers as they were.
  contract::Set(request.header);
  request.header.Set("User-Agent", UserAgent());
  return client_.Do(ctx, request);
}

void Transport::CloseIdleConnections() { client_.CloseIdleConnections(); }

std::shared_ptr<Transport> NewTransport() { return std::make_shared<Transport>(); }

}  // namespace quav::server
