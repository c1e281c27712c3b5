/*
 * Decides whether a request goes direct or through a proxy, from its arguments alone. ChooseProxy
 * picks the setting by the address's scheme, lets localhost and loopback go direct, then hands the
 * lower-cased host and a filled-in port to Bypassed, which walks the no_proxy entries until one
 * matches. Addresses are compared as parsed bytes and names as text, so the host has to be lower
 * case before Bypassed sees it.
 */
#include "app/internal/httpclient/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/url.h"

namespace quav::httpclient {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6), so both families compare alike.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(const std::string& text) {
  Ip ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kLoop6{0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoop6;
}

bool InBlock(const Ip& ip, const Ip& base, int bits) {
  if (ip.v4 != base.v4) return false;
  int offset = base.v4 ? 96 : 0;
  int total = offset + bits;
  for (int i = 0; i < total; ++i) {
    int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((ip.bytes[byte] & mask) != (base.bytes[byte] & mask)) return false;
  }
  return true;
}

bool Bypassed(std::string_view no_proxy, const std::string& host, const std::string& port) {
  std::optional<Ip> host_ip = ParseIp(host);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = base::AsciiLower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto base = ParseIp(entry.substr(0, slash));
      std::string bits_text = entry.substr(slash + 1);
      // A malformed block is skipped and the rest of the list still counts. The limit of three
      // digits also keeps stoi from overflowing.
      if (!base || !host_ip || bits_text.empty() || bits_text.size() > 3 ||
          bits_text.find_first_not_of("0123456789") != std::string::npos)
        continue;
      int bits = std::stoi(bits_text);
      // Keeps InBlock inside the 16 bytes: 96 + 32 and 0 + 128 both end at bit 128.
      if (bits > (base->v4 ? 32 : 128)) continue;
      if (InBlock(*host_ip, *base, bits)) return true;
      continue;
    }
    std::string entry_host = entry, entry_port;
    // A bare IPv6 address such as 2001:db8::5 is full of colons, so the entry is tried as an
    // address before a port is split off.
    if (!ParseIp(entry)) {
      if (std::optional<base::HostPort> split = base::SplitHostPort(entry)) {
        entry_host = std::move(split->host);
        entry_port = std::move(split->port);
      }
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto ip = ParseIp(entry_host)) {
      if (host_ip && host_ip->bytes == ip->bytes) return true;
      continue;
    }
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    // What remains of ":80" or "*."; front() below needs a character to read.
    if (entry_host.empty() || entry_host == ".") continue;
    bool match_self = entry_host.front() != '.';
    // The dot ties the match to a whole label: "example.com" becomes ".example.com", which
    // api.example.com ends with and notexample.com does not.
    if (match_self) entry_host.insert(0, ".");
    if (host.ends_with(entry_host) || (match_self && host == entry_host.substr(1))) return true;
  }
  return false;
}

}  // namespace

std::string ChooseProxy(const ProxySettings& settings, const Url& url) {
  std::string proxy;
  std::string port = url.port;
  if (url.scheme == "https") {
    proxy = settings.https_proxy;
    if (port.empty()) port = "443";
  } else if (url.scheme == "http") {
    proxy = settings.http_proxy;
    if (port.empty()) port = "80";
  }
  // Also the way out for other schemes, such as ftp, which have picked no setting above.
  if (proxy.empty()) return {};
  std::string host = base::AsciiLower(url.host);
  if (host == "localhost") return {};
  if (auto ip = ParseIp(host); ip && IsLoopback(*ip)) return {};
  if (Bypassed(settings.no_proxy, host, port)) return {};
  // Parsed only to learn the scheme; the setting's own text is what is returned.
  auto parsed = Url::Parse(proxy);
  if (parsed && (parsed->scheme == "http" || parsed->scheme == "https" ||
                 parsed->scheme == "socks5" || parsed->scheme == "socks5h"))
    return proxy;
  return "http://" + proxy;
}

}  // namespace quav::httpclient
