#include "app/pkg/client/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/url.h"
#include "app/pkg/client/stream.h"
#include "base/json.h"
#include "server/api/model/codec.h"

namespace quav::client {
namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// The text of the value the reader has just skipped, from `from` on: what lies between the
// separator before it (":" or ",") and its end.
std::string_view SkippedValue(std::string_view text, size_t from, size_t to) {
  std::string_view s = TrimSpace(text.substr(from, to - from));
  if (!s.empty() && (s.front() == ':' || s.front() == ',')) s = TrimSpace(s.substr(1));
  return s;
}

// A JSON object's members as their raw value texts (a name given twice keeps its last value);
// none when the text is not one whole object.
using Members = std::map<std::string, std::string_view, std::less<>>;

std::optional<Members> RawMembers(std::string_view text) {
  try {
    base::json::Reader r(text);
    if (r.Next() != base::json::Token::kBeginObject) return std::nullopt;
    Members members;
    while (r.Next() != base::json::Token::kEndObject) {
      std::string name = r.Str();
      size_t from = r.Offset();
      r.SkipValue();
      members[std::move(name)] = SkippedValue(text, from, r.Offset());
    }
    if (r.Next() != base::json::Token::kEnd) return std::nullopt;
    return members;
  } catch (const base::json::SyntaxError&) {
    return std::nullopt;
  }
}

// A JSON array's elements as their raw texts; none when the text is not one whole array.
std::optional<std::vector<std::string_view>> RawElements(std::string_view text) {
  try {
    base::json::Reader r(text);
    if (r.Next() != base::json::Token::kBeginArray) return std::nullopt;
    std::vector<std::string_view> elements;
    while (r.Peek() != base::json::Token::kEndArray) {
      size_t from = r.Offset();
      r.SkipValue();
      elements.push_back(SkippedValue(text, from, r.Offset()));
    }
    r.Next();
    if (r.Next() != base::json::Token::kEnd) return std::nullopt;
    return elements;
  } catch (const base::json::SyntaxError&) {
    return std::nullopt;
  }
}

[[noreturn]] void FailMalformed(std::string_view what) {
  throw Malformed(fmt::format("{}: {}", ErrMalformedResponse.text, what));
}

// The first required field, in declaration order and depth first, that is absent or null; a
// nested record or a list of records that is not what it claims. Scalars, maps and lists of
// scalars are left to the ordinary decoding.
void CheckRequired(const api::model::RecordDesc& desc, const Members& members,
                   const std::string& path) {
  using api::model::Kind;
  for (const api::model::FieldDesc& field : desc.fields) {
    if (field.wire_name.empty() || field.wire_name == "-") continue;
    std::string at =
        path.empty() ? std::string(field.wire_name) : fmt::format("{}.{}", path, field.wire_name);
    auto member = members.find(field.wire_name);
    if (member == members.end() || member->second == "null") {
      if (field.required()) FailMalformed(fmt::format("missing required field {}", at));
      continue;
    }
    if (field.kind == Kind::kRecord && field.record != nullptr) {
      std::optional<Members> nested = RawMembers(member->second);
      if (!nested) FailMalformed(fmt::format("field {} is not a JSON object", at));
      CheckRequired(*field.record, *nested, at);
    } else if (field.kind == Kind::kList && field.elem == Kind::kRecord &&
               field.record != nullptr) {
      std::optional<std::vector<std::string_view>> elements = RawElements(member->second);
      if (!elements) FailMalformed(fmt::format("field {} is not a JSON array", at));
      for (size_t i = 0; i < elements->size(); ++i) {
        std::string element_at = fmt::format("{}[{}]", at, i);
        std::optional<Members> element = RawMembers((*elements)[i]);
        if (!element) FailMalformed(fmt::format("field {} is not a JSON object", element_at));
        CheckRequired(*field.record, *element, element_at);
      }
    }
  }
}

// RFC 9110's token, which a method must be.
bool IsToken(std::string_view s) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

[[noreturn]] void FailBuild(std::string_view why, std::exception_ptr cause) {
  throw base::Error(fmt::format("client: build request: {}", why), std::move(cause));
}

// The host's socket: a connection of its own for every request (keep-alives off), never kept.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(const std::string& socket) {
    httpclient::Options o;
    o.unix_socket = socket;
    o.system_roots = false;
    o.http2 = false;  // the host speaks HTTP/1.1
    http_ = std::make_unique<httpclient::Client>(std::move(o));
  }

  httpclient::Response RoundTrip(const base::Context& ctx, httpclient::Request request) override {
    request.header.Set("Connection", "close");
    return http_->Do(ctx, request);
  }
  void CloseIdleConnections() override {}

 private:
  std::unique_ptr<httpclient::Client> http_;
};

// What came back: the status and up to kMaxAnswerBytes of the body; cut when there was more.
struct Answer {
  int status = 0;
  std::string body;
  bool cut = false;
};

}  // namespace

// The sentinel keeps the cause's text only.
void FailTransport(const std::exception& e) {
  if (const Error* refused = base::As<Error>(e)) throw Error(*refused);
  throw base::Error(ErrDeviceUnavailable,
                    fmt::format("{}: {}", ErrDeviceUnavailable.text, e.what()));
}

void DecodeResult(std::string_view body, const api::model::RecordDesc* desc, void* rec) {
  std::optional<Members> members = RawMembers(body);
  if (!members) FailMalformed("body is not a JSON object");
  if (desc == nullptr) return;
  try {
    api::model::ReadJSON(body, *desc, rec);
  } catch (const base::Error& e) {
    FailMalformed(e.what());
  }
  CheckRequired(*desc, *members, "");
}

Client Client::NewSocket(std::string socket, std::string token) {
  return NewSocketWith(std::move(socket), [token = std::move(token)] { return token; });
}

Client Client::NewSocketWith(std::string socket, TokenSource token) {
  Client c;
  c.http_ = std::make_shared<SocketTransport>(socket);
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

Client Client::Holding(HoldHook hook) const {
  Client c = *this;
  c.hold_ = std::move(hook);
  return c;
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

  if (!IsToken(method)) FailBuild(fmt::format("invalid method {}", method), nullptr);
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
    base::http::RecordingWriter w;
    handler_->ServeHTTP(w, r);
    // The recorder's status stands at 200 until the handler sends another.
    answer.status = w.status() != 0 ? w.status() : 200;
    answer.body = w.body();
    // Held to the same bound as an answer over the socket.
    answer.cut = static_cast<int64_t>(answer.body.size()) > kMaxAnswerBytes;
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
