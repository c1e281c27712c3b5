// The program's one HTTP client. Every caller of an outside HTTP service (model lists, the
// account server, the release index, the host over its Unix socket) goes through it, so TLS,
// proxies, limits and cancellation are settled once: TLS 1.2 at the least with the roots the
// caller trusts, redirects never followed (a 3xx is the answer), a proxy chosen per request,
// the body read up to a bound, the caller's Context ending the request at once.
//
// Nothing here logs: requests carry credentials, and failure texts name the URL without its
// userinfo, query or fragment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/internal/httpclient/proxy.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"

namespace quav::httpclient {

// The kinds of failure a request ends with (one of the first seven), plus ErrEnded when the
// caller's context or the request's time limit ended it.
inline constexpr base::Sentinel ErrInvalid{"httpclient: the request cannot be made"};
inline constexpr base::Sentinel ErrUntrusted{"httpclient: the server's certificate is not trusted"};
inline constexpr base::Sentinel ErrUnreachable{"httpclient: no answer"};
// The request went out and what came back does not read as an HTTP answer's head.
inline constexpr base::Sentinel ErrNotHTTP{"httpclient: the answer is not HTTP"};
// The request went out and the answer's head was more than libcurl reads (a line of it over
// 100 KiB): no answer this client takes.
inline constexpr base::Sentinel ErrHeadTooLarge{"httpclient: the answer's head is over the limit"};
inline constexpr base::Sentinel ErrBody{"httpclient: the answer's body could not be read"};
inline constexpr base::Sentinel ErrTooLarge{"httpclient: the answer's body is over the limit"};
inline constexpr base::Sentinel ErrEnded{"httpclient: the request was cancelled or timed out"};

// A failed request. Its kind says how far it got; status() is the answer's status code when its
// head arrived before the failure (ErrBody, ErrTooLarge), else 0.
class Error : public base::Error {
 public:
  Error(const base::Sentinel& kind, std::string text, bool ended, int status);
  bool ended() const noexcept { return ended_; }
  int status() const noexcept { return status_; }
  bool IsKind(const base::Sentinel& s) const noexcept override {
    return base::Error::IsKind(s) || (ended_ && &s == &ErrEnded);
  }

 private:
  bool ended_;
  int status_;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  base::http::Header header;
  std::string body;  // sent when not empty, and always for POST, PUT and PATCH
  // Ends the request this long after it starts (zero: only the context's deadline counts).
  base::Duration timeout{};
  // The most body bytes taken; one more ends the request with ErrTooLarge. Negative: no bound.
  // Not applied to a body handed to on_body.
  int64_t max_body = -1;

  // A streamed answer. on_head, when set, is called once the final answer's head has arrived
  // (interim 1xx answers are skipped); returning false ends the transfer there. on_body, when
  // set, is handed each piece of the body as it arrives instead of gathering it into the
  // response; returning false ends the transfer. Both run in the thread of Do. A transfer they
  // end is no failure: Do answers the status and head and, without on_body, the body so far. What
  // they throw ends the transfer and is thrown again by Do, unchanged.
  std::function<bool(int status, const base::http::Header& header)> on_head;
  std::function<bool(std::string_view piece)> on_body;
};

struct Response {
  int status = 0;
  base::http::Header header;  // of the final answer
  std::string body;
};

struct Options {
  // Trust the system's roots (when they can be loaded) besides ca_pem.
  bool system_roots = true;
  // Extra trusted roots in PEM form; blocks that are not certificates are skipped.
  std::string ca_pem;
  ProxySettings proxy;
  // When set, every request goes over this Unix-domain socket (no proxy, no TLS unless the
  // URL says https); the URL's host then only names the Host header.
  std::string unix_socket;
  // Offer HTTP/2 over TLS (falls back to HTTP/1.1).
  bool http2 = true;
  // TCP keepalive on every connection: the first probe after the connection has been silent
  // this long, then one every keepalive_interval (whole seconds, at least 1). Zero: none. A peer
  // that is gone is found so on a connection that waits for a long answer.
  base::Duration keepalive_idle{};
  base::Duration keepalive_interval{};
};

// Safe for concurrent use; idle connections are kept for reuse until the client goes or
// CloseIdleConnections closes them. Making a client costs next to nothing: libcurl is loaded and
// the trusted roots read by its first request.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Any status is an answer; throws Error
  // otherwise, and base::Error ("httpclient: cannot load libcurl: ...") when libcurl cannot be
  // loaded (then on every request).
  Response Do(const base::Context& ctx, const Request& request);

  // Closes the connections kept for reuse. Requests under way keep theirs, which close when they
  // end; later requests open new ones.
  void CloseIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quav::httpclient
