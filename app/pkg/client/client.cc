#include "app/pkg/client/client.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/url.h"
#include "app/pkg/client/stream.h"
#include "base/http.h"
#include "base/json.h"
#include "server/api/model/codec.h"

namespace quav::client {
namespace {

[[noreturn]] void FailMalformed(std::string_view what) {
  throw Malformed(fmt::format("{}: {}", ErrMalformedResponse.text, what));
}

std::string PathOf(const std::string& parent, std::string_view wire_name) {
  return parent.empty() ? std::string(wire_name) : fmt::format("{}.{}", parent, wire_name);
}

// One object of the answer, read from the reader (which has just taken its "{") to its "}",
// against the record it decodes into; answers the record's first defect in declaration order
// (depth first), or none. A member named twice counts with its last value. A required field
// that is absent or null is a defect; so is a nested record or a list element that is not an
// object, or a list of records that is not an array. Scalars, maps and lists of scalars are
// left to the ordinary decoding. The whole answer is read once, however deep it nests.
std::optional<std::string> CheckObject(base::json::Reader& r, const api::model::RecordDesc& desc,
                                       const std::string& path) {
  using api::model::Kind;
  using base::json::Token;
  const size_t n = desc.fields().size();
  std::vector<char> present(n, 0);
  std::vector<std::optional<std::string>> defects(n);
  while (r.Next() != Token::kEndObject) {
    const api::model::FieldDesc* f = desc.FindWire(r.Str());
    if (f == nullptr || f->wire_name().empty() || f->wire_name() == "-") {
      r.SkipValue();
      continue;
    }
    const size_t i = f->index;
    defects[i].reset();
    const Token t = r.Peek();
    if (t == Token::kNull) {
      r.Next();
      present[i] = 0;
      continue;
    }
    present[i] = 1;
    if (f->kind == Kind::kRecord && f->record() != nullptr) {
      if (t != Token::kBeginObject) {
        r.SkipValue();
        defects[i] = fmt::format("field {} is not a JSON object", PathOf(path, f->wire_name()));
        continue;
      }
      r.Next();
      defects[i] = CheckObject(r, *f->record(), PathOf(path, f->wire_name()));
    } else if (f->kind == Kind::kList && f->elem == Kind::kRecord && f->record() != nullptr) {
      if (t != Token::kBeginArray) {
        r.SkipValue();
        defects[i] = fmt::format("field {} is not a JSON array", PathOf(path, f->wire_name()));
        continue;
      }
      r.Next();
      const std::string at = PathOf(path, f->wire_name());
      for (size_t k = 0; r.Peek() != Token::kEndArray; ++k) {
        if (r.Peek() != Token::kBeginObject) {
          r.SkipValue();
          if (!defects[i]) defects[i] = fmt::format("field {}[{}] is not a JSON object", at, k);
          continue;
        }
        r.Next();
        std::optional<std::string> d = CheckObject(r, *f->record(), fmt::format("{}[{}]", at, k));
        if (d && !defects[i]) defects[i] = std::move(d);
      }
      r.Next();
    } else {
      r.SkipValue();
    }
  }
  for (const api::model::FieldDesc& f : desc.fields()) {
    if (f.wire_name().empty() || f.wire_name() == "-") continue;
    if (!present[f.index]) {
      if (f.required())
        return fmt::format("missing required field {}", PathOf(path, f.wire_name()));
      continue;
    }
    if (defects[f.index]) return std::move(defects[f.index]);
  }
  return std::nullopt;
}

// Reads the whole body once: it must be one JSON object; answers the record's first defect, or
// none (always none without a record).
std::optional<std::string> CheckBody(std::string_view body, const api::model::RecordDesc* desc) {
  using base::json::Token;
  try {
    base::json::Reader r(body);
    if (r.Next() != Token::kBeginObject) FailMalformed("body is not a JSON object");
    std::optional<std::string> defect;
    if (desc != nullptr) {
      defect = CheckObject(r, *desc, "");
    } else {
      while (r.Next() != Token::kEndObject) r.SkipValue();
    }
    if (r.Next() != Token::kEnd) FailMalformed("body is not a JSON object");
    return defect;
  } catch (const base::json::SyntaxError&) {
    FailMalformed("body is not a JSON object");
  }
}

[[noreturn]] void FailBuild(std::string_view why, std::exception_ptr cause) {
  throw base::Error(fmt::format("client: build request: {}", why), std::move(cause));
}

// The host's socket: a connection of its own for every request (keep-alives off), never kept;
// or, kept, connections that go on to the next request, a few at most (the HTTP client's cache).
class SocketTransport final : public Transport {
 public:
  SocketTransport(const std::string& socket, bool kept) : kept_(kept) {
    httpclient::Options o;
    o.unix_socket = socket;
    o.system_roots = false;
    o.http2 = false;  // the host speaks HTTP/1.1
    http_ = std::make_unique<httpclient::Client>(std::move(o));
  }

  httpclient::Response RoundTrip(const base::Context& ctx, httpclient::Request request) override {
    if (!kept_) request.header.Set("Connection", "close");
    return http_->Do(ctx, request);
  }
  void CloseIdleConnections() override {
    if (kept_) http_->CloseIdleConnections();
  }

 private:
  const bool kept_;
  std::unique_ptr<httpclient::Client> http_;
};

// What came back: the status and up to kMaxAnswerBytes of the body; cut when there was more.
struct Answer {
  int status = 0;
  std::string body;
  bool cut = false;
};

// The answer of a handler in this process, held to the bound of an answer over the socket:
// what it writes past kMaxAnswerBytes is dropped as it comes, never gathered first.
class BoundedRecorder final : public base::http::ResponseWriter {
 public:
  base::http::Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view bytes) override {
    WriteHeader(200);
    size_t room = static_cast<size_t>(kMaxAnswerBytes) -
                  std::min(body_.size(), static_cast<size_t>(kMaxAnswerBytes));
    if (bytes.size() > room) {
      cut_ = true;
      bytes = bytes.substr(0, room);
    }
    body_.append(bytes);
  }
  void Flush() override {}

  // The recorder's status stands at 200 until the handler sends another.
  int status() const { return status_ != 0 ? status_ : 200; }
  std::string& body() { return body_; }
  bool cut() const { return cut_; }

 private:
  base::http::Header headers_;
  int status_ = 0;
  std::string body_;
  bool cut_ = false;
};

}  // namespace

// The sentinel keeps the cause's text only.
void FailTransport(const std::exception& e) {
  if (const Error* refused = base::As<Error>(e)) throw Error(*refused);
  throw base::Error(ErrDeviceUnavailable,
                    fmt::format("{}: {}", ErrDeviceUnavailable.text, e.what()));
}

void DecodeResult(std::string_view body, const api::model::RecordDesc* desc, void* rec) {
  std::optional<std::string> defect = CheckBody(body, desc);
  if (desc == nullptr) return;
  try {
    api::model::ReadJSON(body, *desc, rec);
  } catch (const base::Error& e) {
    FailMalformed(e.what());
  }
  if (defect) FailMalformed(*defect);
}

TokenSource FileToken(std::string path, std::function<std::string(const std::string&)> read) {
  // What a look at the file shows; equal looks are one file as it was.
  struct Look {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const Look& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
             ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };
  struct Kept {
    std::mutex mu;  // guards what follows
    std::optional<Look> at;
    std::string token;
  };
  auto kept = std::make_shared<Kept>();
  return [kept, path = std::move(path), read = std::move(read)]() -> std::string {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "";
    const Look now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    std::lock_guard lock(kept->mu);
    if (kept->at && *kept->at == now) return kept->token;
    kept->at.reset();
    try {
      kept->token = read(path);
    } catch (const std::exception&) {
      return "";
    }
    // Looked at before the read: a file replaced meanwhile is read again at the next request.
    kept->at = now;
    return kept->token;
  };
}

Client Client::NewSocket(std::string socket, std::string token) {
  return NewSocketWith(std::move(socket), [token = std::move(token)] { return token; });
}

Client Client::NewSocketWith(std::string socket, TokenSource token) {
  Client c;
  c.http_ = std::make_shared<SocketTransport>(socket, false);
  c.base_ = kSocketBase;
  c.socket_ = std::move(socket);
  c.token_ = std::move(token);
  return c;
}

Client Client::NewInProcess(std::shared_ptr<base::http::Handler> handler) {
  Client c;
  c.base_ = kInProcessBase;
  c.handler_ = std::move(handler);
  return c;
}

Client Client::KeptAlive() const {
  if (socket_.empty()) return *this;
  Client c = *this;
  c.http_ = std::make_shared<SocketTransport>(socket_, true);
  return c;
}

Client Client::Holding(HoldHook hook) const {
  Client c = *this;
  c.hold_ = std::move(hook);
  return c;
}

void Client::DoDesc(const base::Context& ctx, std::string_view method, std::string_view path,
                    const Query& query, const api::model::RecordDesc* body_desc, const void* body,
                    const api::model::RecordDesc& result_desc,
                    std::shared_ptr<void>* result) const {
  std::string answer = Exchange(ctx, method, path, query, Encode(body_desc, body));
  std::shared_ptr<void> fresh = api::model::NewRecord(result_desc);
  DecodeResult(answer, &result_desc, fresh.get());
  *result = std::move(fresh);
}

std::string Client::DoJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                           const Query& query, const std::optional<std::string>& body) const {
  std::string answer = Exchange(ctx, method, path, query, body);
  DecodeResult(answer, nullptr, nullptr);
  return answer;
}

void Client::CloseIdleConnections() const {
  if (http_) http_->CloseIdleConnections();
}

std::optional<std::string> Client::Encode(const api::model::RecordDesc* desc, const void* rec) {
  if (desc == nullptr) return std::nullopt;
  try {
    return api::model::WriteJSON(*desc, rec);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("client: encode request: {}", e.what()),
                      std::current_exception());
  }
}

std::string Client::Exchange(const base::Context& ctx, std::string_view method,
                             std::string_view path, const Query& query,
                             const std::optional<std::string>& body) const {
  std::string target(path);
  if (!query.empty()) target += "?" + httpclient::EncodeQuery(query);

  if (hold_) {
    std::optional<std::string_view> held;
    if (body) held = *body;
    hold_(ctx, method, target, held);
  }

  if (!base::http::IsToken(method)) FailBuild(fmt::format("invalid method {}", method), nullptr);
  base::http::Header header;
  if (body) header.Set("Content-Type", "application/json");
  header.Set("Accept", "application/json");
  if (token_) {
    if (std::string token = token_(); !token.empty())
      header.Set("Authorization", "Bearer " + token);
  }

  Answer answer;
  if (handler_) {
    base::http::Request r;
    try {
      r = base::http::Request::Make(std::string(method), target, body.value_or(""));
    } catch (const base::Error& e) {
      FailBuild(e.what(), std::current_exception());
    }
    r.header = std::move(header);
    r.context = ctx;
    BoundedRecorder w;
    handler_->ServeHTTP(w, r);
    answer.status = w.status();
    answer.body = std::move(w.body());
    answer.cut = w.cut();
  } else {
    httpclient::Request request;
    request.method = std::string(method);
    request.url = base_ + target;
    request.header = std::move(header);
    request.body = body.value_or("");
    request.max_body = kMaxAnswerBytes;
    try {
      httpclient::Response response = http_->RoundTrip(ctx, std::move(request));
      answer.status = response.status;
      answer.body = std::move(response.body);
    } catch (const httpclient::Error& e) {
      if (base::Is(e, httpclient::ErrTooLarge) && e.status() != 0) {
        // Cut at the bound, the answer cannot decode: a success is malformed, a refusal has no
        // envelope.
        answer.status = e.status();
        answer.cut = true;
      } else if (e.IsKind(httpclient::ErrBody)) {
        throw base::Error(ErrDeviceUnavailable, fmt::format("{}: read response: {}",
                                                            ErrDeviceUnavailable.text, e.what()));
      } else if (e.IsKind(httpclient::ErrInvalid)) {
        FailBuild(e.what(), std::current_exception());
      } else {
        FailTransport(e);
      }
    } catch (const std::exception& e) {
      FailTransport(e);
    }
  }

  if (answer.status >= 200 && answer.status <= 299) {
    if (answer.cut) FailMalformed("body is not a JSON object");
    return std::move(answer.body);
  }
  if (!answer.cut) {
    if (std::optional<Error> refused = FromEnvelope(answer.status, answer.body)) throw *refused;
  }
  throw base::Error(ErrDeviceUnavailable, fmt::format("{}: status {} without a contract error body",
                                                      ErrDeviceUnavailable.text, answer.status));
}

}  // namespace quav::client
