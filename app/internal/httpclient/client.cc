#include "app/internal/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "app/internal/httpclient/url.h"
#include "base/quote.h"

namespace quav::httpclient {
namespace {

using SteadyClock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      base::Fatal("httpclient: libcurl could not be initialised");
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->ssl_version == nullptr ||
        std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos) {
      // The trusted roots are set through OpenSSL's context.
      base::Fatal("httpclient: libcurl is not built with OpenSSL");
    }
  });
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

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

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer gather.
struct Transfer {
  Response response;
  int64_t max_body = -1;
  bool head_done = false;  // the final answer's head has arrived
  bool too_large = false;
  std::string last_name;  // for folded header lines
};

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
    if (t->response.status >= 200) t->head_done = true;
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
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

}  // namespace

Error::Error(const base::Sentinel& kind, std::string text, bool ended, int status)
    : base::Error(kind, std::move(text)), ended_(ended), status_(status) {}

struct Client::Impl {
  Options options;
  X509_STORE* store = nullptr;
  CURLSH* share = nullptr;
  // One mutex per kind of data the share holds; libcurl takes them around each use.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  explicit Impl(Options o) : options(std::move(o)) {
    GlobalInit();
    store = X509_STORE_new();
    if (store == nullptr) throw base::Error("httpclient: no memory for the trusted roots");
    if (options.system_roots) X509_STORE_set_default_paths(store);
    if (!options.ca_pem.empty()) {
      BIO* bio = BIO_new_mem_buf(options.ca_pem.data(), static_cast<int>(options.ca_pem.size()));
      while (bio != nullptr) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
    // The end of the PEM text and roots that could not be loaded leave errors behind.
    ERR_clear_error();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    curl_share_cleanup(share);
    X509_STORE_free(store);
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

Response Client::Do(const base::Context& ctx, const Request& request) {
  const Options& options = impl_->options;
  auto parsed = Url::Parse(request.url);
  std::string shown = parsed ? parsed->Redacted() : std::string("the URL");
  auto invalid = [&](std::string_view why) {
    return Error(ErrInvalid, fmt::format("{} {}: {}", request.method, shown, why), false, 0);
  };
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    throw invalid("not an absolute http or https URL");
  }
  if (!IsToken(request.method)) throw invalid("not a method name");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw invalid("no memory for the headers");
    headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.header.Fields()) {
    if (!IsToken(name)) throw invalid("bad header name " + base::Quote(name));
    if (!IsFieldValue(value)) throw invalid(fmt::format("bad value for header {}", name));
    // "Name;" is how libcurl sends a header with an empty value ("Name:" would remove it).
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }

  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw invalid("libcurl could not start a transfer");
  CURL* h = easy.get();
  Transfer transfer;
  transfer.max_body = request.max_body;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // TLS: at least 1.2, the peer and its name checked against our own store only.
  for (auto [version, verify_peer, verify_host, cainfo, capath] :
       {std::array{CURLOPT_SSLVERSION, CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST,
                   CURLOPT_CAINFO, CURLOPT_CAPATH},
        std::array{CURLOPT_PROXY_SSLVERSION, CURLOPT_PROXY_SSL_VERIFYPEER,
                   CURLOPT_PROXY_SSL_VERIFYHOST, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}}) {
    curl_easy_setopt(h, version, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, verify_peer, 1L);
    curl_easy_setopt(h, verify_host, 2L);
    curl_easy_setopt(h, cainfo, nullptr);
    curl_easy_setopt(h, capath, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_->store);
  // The proxy is ours to choose: an explicit empty proxy and no-proxy list keep libcurl from
  // reading the process environment.
  std::string proxy;
  if (!options.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
  } else {
    proxy = ChooseProxy(options.proxy, *parsed);
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  const std::string& method = request.method;
  bool sends_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // libcurl would otherwise add a form content type and wait for "100 Continue".
    if (!request.header.Has("Content-Type")) add_header("Content-Type:");
    if (!request.header.Has("Expect")) add_header("Expect:");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::optional<SteadyClock::time_point> deadline = ctx.deadline();
  if (request.timeout > base::Duration::zero()) {
    auto limit = SteadyClock::now() + request.timeout;
    if (!deadline || limit < *deadline) deadline = limit;
  }

  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool finished = false, ended = false;
  {
    // Cancellation wakes the wait below at once.
    std::stop_callback wake(ctx.stop(), [&] { curl_multi_wakeup(multi.get()); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      auto now = SteadyClock::now();
      if (ctx.Cancelled() || (deadline && now >= *deadline)) {
        ended = true;
        break;
      }
      int wait_ms = 1000;
      if (deadline) {
        auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        wait_ms = static_cast<int>(std::clamp<int64_t>(left_ms, 1, wait_ms));
      }
      curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (finished && result == CURLE_OK) return std::move(transfer.response);

  ended = ended || ctx.Done();
  std::string detail = ended ? std::string("the request was cancelled or ran out of time")
                       : errbuf[0] != '\0' ? std::string(errbuf.data())
                                           : std::string(curl_easy_strerror(result));
  auto fail = [&](const base::Sentinel& kind, int status) {
    return Error(kind, fmt::format("{} {}: {}", method, shown, detail), ended, status);
  };
  if (transfer.too_large) {
    detail = fmt::format("the body is over {} bytes", request.max_body);
    throw fail(ErrTooLarge, transfer.response.status);
  }
  if (transfer.head_done) throw fail(ErrBody, transfer.response.status);
  if (!ended) {
    switch (result) {
      case CURLE_PEER_FAILED_VERIFICATION:
        throw fail(ErrUntrusted, 0);
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_FUNCTION_ARGUMENT:
        throw fail(ErrInvalid, 0);
      default:
        break;
    }
  }
  throw fail(ErrUnreachable, 0);
}

}  // namespace quav::httpclient
