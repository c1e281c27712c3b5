// Binding and answering for the serving of account routes.
#include "app/module/records/service/http.h"

#include <utility>

#include "app/internal/httpapi/bind.h"
#include "app/internal/httpapi/httpapi.h"
#include "base/json.h"
#include "base/url.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/routes/routes.h"

namespace quav::records::service {

namespace {

// Where a member's value lies in a JSON object's text: [begin, end).
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// The span of the top-level member of that name in a JSON object, none when it has none; throws
// base::json::SyntaxError, or base::Error when the text is no object.
std::optional<Span> memberSpan(std::string_view text, std::string_view name) {
  base::json::Reader r(text);
  if (r.Next() != base::json::Token::kBeginObject) throw base::Error("not a JSON object");
  std::optional<Span> found;
  for (;;) {
    base::json::Token t = r.Next();
    if (t == base::json::Token::kEndObject) break;
    const bool wanted = r.Str() == name;
    size_t begin = r.Offset();
    while (begin < text.size() &&
           (text[begin] == ':' || text[begin] == ' ' || text[begin] == '\t' ||
            text[begin] == '\n' || text[begin] == '\r')) {
      ++begin;
    }
    r.SkipValue();
    if (wanted) found = Span{begin, r.Offset()};
  }
  if (r.Next() != base::json::Token::kEnd) throw base::Error("more than one JSON value");
  return found;
}

// The object's text with its member set to the JSON value, added last when it has none.
std::string withMember(std::string_view object, std::string_view name, std::string_view value) {
  std::optional<Span> at = memberSpan(object, name);
  std::string out;
  if (at) {
    out.append(object.substr(0, at->begin));
    out.append(value);
    out.append(object.substr(at->end));
    return out;
  }
  const size_t close = object.rfind('}');
  std::string_view head = object.substr(0, close);
  size_t last = head.find_last_not_of(" \t\r\n");
  out.append(head);
  if (last != std::string_view::npos && head[last] != '{') out += ',';
  base::json::AppendString(out, name);
  out += ':';
  out.append(value);
  out.append(object.substr(close));
  return out;
}

}  // namespace

Rec opRequest(const base::http::Request& r, const routes::Op& op,
              const std::optional<std::string>& body) {
  std::shared_ptr<void> req =
      httpapi::OpRequest(base::http::EscapedPath(r.target), httpapi::ParseQuery(r.raw_query),
                         body ? std::string_view(*body) : std::string_view(), op);
  return Rec{op.request_type, std::move(req)};
}

void respond(base::http::ResponseWriter& w, const Rec& result) {
  if (!result.texts) {
    httpapi::RespondJSON(w, *result.type, result.ptr.get());
    return;
  }
  // As RespondJSON answers, with the stored texts in their records' places.
  try {
    api::model::WriteJSON(*result.type, result.ptr.get(), *result.texts, "\n",
                          [&](std::string_view body) {
                            w.Headers().Set("Content-Type", "application/json");
                            w.WriteHeader(200);
                            try {
                              w.Write(body);
                            } catch (const std::exception&) {
                              // The client went away; nobody is left to answer.
                            }
                          });
  } catch (...) {
    httpapi::Fail(w, std::current_exception());
  }
}

void raw(base::http::ResponseWriter& w, int status, std::string_view body) {
  try {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  } catch (const std::exception&) {
    // The client went away; nobody is left to answer.
  }
}

std::string replayedAnswer(std::string_view stored) {
  std::optional<Span> at = memberSpan(stored, "receipt");
  if (!at) return std::string(stored);
  std::string_view receipt = stored.substr(at->begin, at->end - at->begin);
  if (receipt == "null") return std::string(stored);
  const std::string replayed = withMember(
      receipt, "outcome", std::to_string(static_cast<int64_t>(api::WriteOutcome::REPLAYED)));
  std::string out(stored.substr(0, at->begin));
  out += replayed;
  out.append(stored.substr(at->end));
  return out;
}

std::string commandID(std::string_view body) {
  try {
    std::optional<Span> meta = memberSpan(body, "write_meta");
    if (!meta) return "";
    std::string_view text = body.substr(meta->begin, meta->end - meta->begin);
    std::optional<Span> id = memberSpan(text, "command_id");
    if (!id) return "";
    base::json::Reader r(text.substr(id->begin, id->end - id->begin));
    if (r.Next() != base::json::Token::kString) return "";
    return r.Str();
  } catch (const std::exception&) {
    return "";
  }
}

std::string queryCommandID(std::string_view raw_query) {
  // A request without a body carries its command id as the query value command_id, as the
  // route binding puts it there; the last one counts, as in the binding back.
  std::string id;
  for (auto& [name, value] : base::ParseQuery(raw_query)) {
    if (name == "command_id") id = std::move(value);
  }
  return id;
}

}  // namespace quav::records::service
