#include "app/internal/httpclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/httpclient/curl_lib.h"
#include "app/internal/httpclient/url.h"
#include "base/clock.h"
#include "base/http.h"
#include "base/quote.h"

namespace quav::httpclient {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A header value must not end the header line early or carry a NUL: that would let a value
// written by someone else add headers of its own.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Handles exist only once libcurl is loaded, so Curl() answers here without throwing.
struct EasyDeleter {
  void operator()(CURL* c) const { Curl().curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { Curl().curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().curl_slist_free_all(l); }
};

// What the callbacks of one transfer gather.
struct Transfer {
  const Request* request = nullptr;  // its on_head and on_body
  Response response;
  int64_t max_body = -1;
  bool head_done = false;  // the final answer's head has arrived
  bool too_large = false;
  bool stopped = false;       // on_head or on_body ended the transfer
  std::exception_ptr thrown;  // what on_head or on_body threw
  std::string last_name;      // for folded header lines
};

// Runs one of the caller's callbacks inside libcurl's: what it throws is kept for Do to throw
// again, since nothing may unwind through libcurl. False when the transfer must end.
template <class Fn>
bool Callback(Transfer& t, Fn&& fn) {
  try {
    if (fn()) return true;
    t.stopped = true;
  } catch (...) {
    t.thrown = std::current_exception();
  }
  return false;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer or the final one starts over.
    t->response.header = {};
    t->response.status = 0;
    t->head_done = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int status = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return n;
        status = status * 10 + (line[i] - '0');
      }
      t->response.status = status;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->response.status >= 200) {
      t->head_done = true;
      const auto& on_head = t->request->on_head;
      if (on_head &&
          !Callback(*t, [&] { return on_head(t->response.status, t->response.header); })) {
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->last_name.empty()) {
    // An old-style continuation of the previous field's value.
    auto& fields = t->response.header;
    std::vector<std::string> values = fields.Values(t->last_name);
    if (!values.empty()) {
      values.back() += " " + std::string(TrimSpace(line));
      fields.Del(t->last_name);
      for (const auto& v : values) fields.Add(t->last_name, v);
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->last_name = std::string(TrimSpace(line.substr(0, colon)));
  t->response.header.Add(t->last_name, TrimSpace(line.substr(colon + 1)));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (const auto& on_body = t->request->on_body) {
    // 0 for a piece that is not empty tells libcurl to end the transfer.
    return Callback(*t, [&] { return on_body(std::string_view(data, n)); }) ? n : 0;
  }
  std::string& body = t->response.body;
  if (t->max_body >= 0 && static_cast<int64_t>(body.size() + n) > t->max_body) {
    // Keep the bound and one byte over it, no more, and stop the transfer.
    body.append(data, static_cast<size_t>(t->max_body + 1 - static_cast<int64_t>(body.size())));
    t->too_large = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  Curl().SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

// How a request is named in its failures: the method and the URL without its userinfo, query or
// fragment (or "the URL" when it does not read as one).
struct Named {
  std::string_view method;
  std::string shown;

  Error Invalid(std::string_view why) const {
    return Error(ErrInvalid, fmt::format("{} {}: {}", method, shown, why), false, 0);
  }
  Error Failed(const base::Sentinel& kind, std::string_view detail, bool ended, int status) const {
    return Error(kind, fmt::format("{} {}: {}", method, shown, detail), ended, status);
  }
};

// The header lines handed to libcurl, freed after the handle that uses them.
class HeaderLines {
 public:
  // Throws named's ErrInvalid when libcurl has no memory for another line.
  void Add(const Named& named, const std::string& line) {
    curl_slist* next = Curl().curl_slist_append(list_.get(), line.c_str());
    if (next == nullptr) throw named.Invalid("no memory for the headers");
    list_.release();
    list_.reset(next);
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// A request that may be made: its URL read, its method a token, its header fields as lines.
struct Checked {
  Named named;
  Url url;
  HeaderLines headers;
};

Checked CheckRequest(const Request& request) {
  auto parsed = Url::Parse(request.url);
  Named named{request.method, parsed ? parsed->Redacted() : std::string("the URL")};
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    throw named.Invalid("not an absolute http or https URL");
  }
  if (!base::http::IsToken(request.method)) throw named.Invalid("not a method name");
  HeaderLines headers;
  for (const auto& [name, value] : request.header.Fields()) {
    if (!base::http::IsToken(name)) throw named.Invalid("bad header name " + base::Quote(name));
    if (!IsFieldValue(value)) throw named.Invalid(fmt::format("bad value for header {}", name));
    // "Name;" is how libcurl sends a header with an empty value ("Name:" would remove it).
    headers.Add(named, value.empty() ? name + ";" : name + ": " + value);
  }
  return Checked{std::move(named), std::move(*parsed), std::move(headers)};
}

// The proxy is ours to choose: none over a Unix socket, else the one the settings give for the
// URL; empty text goes direct.
std::string ProxyFor(const Options& options, const Url& url) {
  if (!options.unix_socket.empty()) return {};
  return ChooseProxy(options.proxy, url);
}

// One transfer's libcurl handles and what its callbacks write into. libcurl keeps the addresses
// of transfer and errbuf, so it stays where it was made.
struct Handles {
  Handles() : easy(Curl().curl_easy_init()), multi(Curl().curl_multi_init()) {}
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

// The handle's own settings: the URL, no redirects, the shared connections, our callbacks and
// the HTTP version.
void SetBasics(Handles& t, const Request& request, const Options& options, CURLSH* share) {
  const CurlLib& lib = Curl();
  t.transfer.request = &request;
  CURL* h = t.easy.get();
  lib.curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  lib.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.curl_easy_setopt(h, CURLOPT_SHARE, share);
  lib.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf.data());
  lib.curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  lib.curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.transfer);
  lib.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  lib.curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.transfer);
  lib.curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                       options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (options.keepalive_idle > base::Duration::zero()) {
    auto seconds = [](base::Duration d) {
      return std::max<long>(
          1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    };
    lib.curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    lib.curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds(options.keepalive_idle));
    lib.curl_easy_setopt(
        h, CURLOPT_TCP_KEEPINTVL,
        seconds(options.keepalive_interval > base::Duration::zero() ? options.keepalive_interval
                                                                    : options.keepalive_idle));
  }
}

// TLS: at least 1.2, the peer and its name checked against our own store only, to the server
// and to a proxy alike.
void SetTls(CURL* h, X509_STORE* store) {
  const CurlLib& lib = Curl();
  for (auto [version, verify_peer, verify_host, cainfo, capath] :
       {std::array{CURLOPT_SSLVERSION, CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST,
                   CURLOPT_CAINFO, CURLOPT_CAPATH},
        std::array{CURLOPT_PROXY_SSLVERSION, CURLOPT_PROXY_SSL_VERIFYPEER,
                   CURLOPT_PROXY_SSL_VERIFYHOST, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}}) {
    lib.curl_easy_setopt(h, version, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    lib.curl_easy_setopt(h, verify_peer, 1L);
    lib.curl_easy_setopt(h, verify_host, 2L);
    lib.curl_easy_setopt(h, cainfo, nullptr);
    lib.curl_easy_setopt(h, capath, nullptr);
  }
  lib.curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  lib.curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store);
}

// The Unix socket or the chosen proxy. An explicit empty proxy and no-proxy list keep libcurl
// from reading the process environment. libcurl keeps copies of these texts.
void SetRoute(CURL* h, const Options& options, const std::string& proxy) {
  const CurlLib& lib = Curl();
  if (!options.unix_socket.empty()) {
    lib.curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
  }
  lib.curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  lib.curl_easy_setopt(h, CURLOPT_NOPROXY, "");
}

// The method, the body and the header lines. The body is not copied: the request outlives the
// transfer.
void SetMethodAndBody(CURL* h, const Request& request, const Named& named, HeaderLines& headers) {
  const CurlLib& lib = Curl();
  const std::string& method = request.method;
  bool sends_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    lib.curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sends_body) {
    lib.curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    lib.curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sends_body) {
    lib.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    lib.curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // libcurl would otherwise add a form content type and wait for "100 Continue".
    if (!request.header.Has("Content-Type")) headers.Add(named, "Content-Type:");
    if (!request.header.Has("Expect")) headers.Add(named, "Expect:");
  }
  lib.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
}

// When the transfer must end, in real time: the request's own time limit counts from now, the
// context's deadline is a reading of its clock. A clock that moves with real time bounds the wait
// through steady_clock; one moved by hand is armed to wake the wait once it passes the deadline.
struct Bounds {
  std::optional<SteadyClock::time_point> until;
  bool armed = false;  // the context's deadline is watched by its clock
};

Bounds BoundsOf(const base::Context& ctx, base::Duration timeout) {
  Bounds b;
  if (timeout > base::Duration::zero()) b.until = SteadyClock::now() + timeout;
  if (ctx.deadline()) {
    if (std::optional<SteadyClock::time_point> real = ctx.clock().RealTimeOf(*ctx.deadline())) {
      if (!b.until || *real < *b.until) b.until = real;
    } else {
      b.armed = true;
    }
  }
  return b;
}

// How a transfer stopped: finished with libcurl's result, or ended by the context or the
// deadline first (result then CURLE_OK), or the multi interface failed (CURLE_FAILED_INIT).
struct Outcome {
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool ended = false;
};

// Runs the transfer until one of those; the body bound is kept by OnBody as it goes.
Outcome Run(const base::Context& ctx, Handles& t, Bounds bounds) {
  const CurlLib& lib = Curl();
  CURLM* multi = t.multi.get();
  CURL* h = t.easy.get();
  Outcome out;
  lib.curl_multi_add_handle(multi, h);
  {
    // Cancellation, and a deadline reached on a clock moved by hand, wake the wait below at once.
    std::stop_callback wake(ctx.stop(), [&] { lib.curl_multi_wakeup(multi); });
    std::stop_source passed;
    std::stop_callback wake_passed(passed.get_token(), [&] { lib.curl_multi_wakeup(multi); });
    std::shared_ptr<void> alarm;
    if (bounds.armed) alarm = ctx.clock().Arm(*ctx.deadline(), passed);
    while (true) {
      int running = 0;
      CURLMcode mc = lib.curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = lib.curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          out.result = msg->data.result;
          out.finished = true;
        }
      }
      if (out.finished) break;
      if (mc != CURLM_OK) {
        out.result = CURLE_FAILED_INIT;
        break;
      }
      auto now = SteadyClock::now();
      if (ctx.Done() || (bounds.until && now >= *bounds.until)) {
        out.ended = true;
        break;
      }
      int wait_ms = 1000;
      if (bounds.until) {
        auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*bounds.until - now).count();
        wait_ms = static_cast<int>(std::clamp<int64_t>(left_ms, 1, wait_ms));
      }
      lib.curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
  lib.curl_multi_remove_handle(multi, h);
  return out;
}

// Whether any of the request reached the connection.
bool Sent(Handles& t) {
  long bytes = 0;
  return Curl().curl_easy_getinfo(t.easy.get(), CURLINFO_REQUEST_SIZE, &bytes) == CURLE_OK &&
         bytes > 0;
}

// The answer of a transfer that finished well; otherwise throws the failure that says how far
// it got: over the bound, cut short after the head, untrusted, not makeable, not HTTP, or no
// answer.
Response Conclude(const base::Context& ctx, const Request& request, const Named& named, Outcome out,
                  Handles& t) {
  if (t.transfer.thrown) std::rethrow_exception(t.transfer.thrown);
  if (t.transfer.stopped) return std::move(t.transfer.response);
  if (out.finished && out.result == CURLE_OK) return std::move(t.transfer.response);

  const bool ended = out.ended || ctx.Done();
  std::string detail = ended ? std::string("the request was cancelled or ran out of time")
                       : t.errbuf[0] != '\0' ? std::string(t.errbuf.data())
                                             : std::string(Curl().curl_easy_strerror(out.result));
  const Transfer& transfer = t.transfer;
  if (transfer.too_large) {
    throw named.Failed(ErrTooLarge, fmt::format("the body is over {} bytes", request.max_body),
                       ended, transfer.response.status);
  }
  if (transfer.head_done) throw named.Failed(ErrBody, detail, ended, transfer.response.status);
  if (!ended) {
    switch (out.result) {
      case CURLE_PEER_FAILED_VERIFICATION:
        throw named.Failed(ErrUntrusted, detail, ended, 0);
      case CURLE_WEIRD_SERVER_REPLY:
        throw named.Failed(ErrNotHTTP, detail, ended, 0);
      case CURLE_OUT_OF_MEMORY:
        // What libcurl says of a header line over its limit (CURL_MAX_HTTP_HEADER): the answer,
        // not this machine, is what is too large.
        if (Sent(t)) {
          throw named.Failed(ErrHeadTooLarge,
                             "the answer's head is larger than an HTTP client reads (a line of it "
                             "over 100 KiB)",
                             ended, 0);
        }
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
        // libcurl also says so of an answer without a status line ("HTTP/0.9") or with one it
        // cannot read: that request was made, and the peer is what failed.
        if (Sent(t)) throw named.Failed(ErrNotHTTP, detail, ended, 0);
        throw named.Failed(ErrInvalid, detail, ended, 0);
      case CURLE_URL_MALFORMAT:
      case CURLE_BAD_FUNCTION_ARGUMENT:
        throw named.Failed(ErrInvalid, detail, ended, 0);
      default:
        break;
    }
  }
  throw named.Failed(ErrUnreachable, detail, ended, 0);
}

}  // namespace

Error::Error(const base::Sentinel& kind, std::string text, bool ended, int status)
    : base::Error(kind, std::move(text)), ended_(ended), status_(status) {}

// The connections, names and TLS sessions that transfers share. Each transfer holds the share
// it started with, so one that CloseIdleConnections replaced lives on until its last transfer
// has ended, and its kept connections close with it.
class Share {
 public:
  Share() : share_(Curl().curl_share_init()) {
    if (share_ == nullptr) throw base::Error("httpclient: libcurl could not make a share");
    const CurlLib& lib = Curl();
    lib.curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    lib.curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    lib.curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    lib.curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    lib.curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib.curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { Curl().curl_share_cleanup(share_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks_[data].unlock();
  }

  CURLSH* share_;
  // One mutex per kind of data the share holds; libcurl takes them around each use.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct Client::Impl {
  Options options;
  // Made by the first request (Ready), so that a client made but never used loads nothing.
  std::once_flag ready;
  std::exception_ptr failure;   // what stopped Ready; written once, under ready
  X509_STORE* store = nullptr;  // the trusted roots; written once, under ready
  std::mutex mu;                // guards share (the pointer; the share locks itself)
  std::shared_ptr<Share> share;

  explicit Impl(Options o) : options(std::move(o)) {}

  ~Impl() {
    share.reset();
    if (store != nullptr) Curl().X509_STORE_free(store);
  }

  // Loads libcurl and makes the trusted roots and the first share, once; throws what stopped
  // them, then and on every later request.
  void Ready() {
    std::call_once(ready, [this] {
      try {
        Prepare();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  }

  std::shared_ptr<Share> CurrentShare() {
    std::lock_guard lock(mu);
    return share;
  }

 private:
  void Prepare() {
    const CurlLib& lib = Curl();
    store = lib.X509_STORE_new();
    if (store == nullptr) throw base::Error("httpclient: no memory for the trusted roots");
    if (options.system_roots) lib.X509_STORE_set_default_paths(store);
    if (!options.ca_pem.empty()) {
      BIO* bio =
          lib.BIO_new_mem_buf(options.ca_pem.data(), static_cast<int>(options.ca_pem.size()));
      while (bio != nullptr) {
        X509* cert = lib.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        lib.X509_STORE_add_cert(store, cert);
        lib.X509_free(cert);
      }
      lib.BIO_free(bio);
    }
    // The end of the PEM text and roots that could not be loaded leave errors behind.
    lib.ERR_clear_error();
    auto first = std::make_shared<Share>();
    std::lock_guard lock(mu);
    share = std::move(first);
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

Response Client::Do(const base::Context& ctx, const Request& request) {
  impl_->Ready();
  const Options& options = impl_->options;
  Checked checked = CheckRequest(request);
  const Named& named = checked.named;

  // Made before the handles, so that it outlives them.
  std::shared_ptr<Share> share = impl_->CurrentShare();
  Handles t;
  if (!t.easy || !t.multi) throw named.Invalid("libcurl could not start a transfer");
  t.transfer.max_body = request.max_body;
  CURL* h = t.easy.get();
  SetBasics(t, request, options, share->get());
  SetTls(h, impl_->store);
  SetRoute(h, options, ProxyFor(options, checked.url));
  SetMethodAndBody(h, request, named, checked.headers);

  Outcome out = Run(ctx, t, BoundsOf(ctx, request.timeout));
  return Conclude(ctx, request, named, out, t);
}

void Client::CloseIdleConnections() {
  if (!impl_->CurrentShare()) return;  // no request yet: nothing is kept
  auto fresh = std::make_shared<Share>();
  std::shared_ptr<Share> old;
  {
    std::lock_guard lock(impl_->mu);
    old = std::exchange(impl_->share, std::move(fresh));
  }
  // The old share goes here unless a transfer still holds it.
}

}  // namespace quav::httpclient
