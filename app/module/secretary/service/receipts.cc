#include "app/module/secretary/service/receipts.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "server/api/fail/catalogue.h"

namespace quav::secretary::service {

Payload Payload::CompositeOf(std::string_view op, std::string_view request_json) {
  if (op != "open" && op != "dispatch") {
    throw base::Error(
        fmt::format("secretary: unsupported composite operation {}", base::Quote(op)));
  }
  std::string json = "{\"operation\":";
  base::json::AppendString(json, op);
  json += ",\"request\":";
  json += request_json;
  json += "}";
  return {std::string(op), std::move(json)};
}

namespace internal {

std::string StoredAnswer(std::string_view result_json, std::string_view operation) {
  // The result is a JSON object: the operation goes in as its last member.
  std::string out(result_json.substr(0, result_json.rfind('}')));
  if (out.find_first_not_of(" \t\r\n{") != std::string::npos) out += ",";
  out += "\"";
  out += kOperationKey;
  out += "\":";
  base::json::AppendString(out, operation);
  out += "}";
  return out;
}

std::string StoredOperation(std::string_view stored) {
  base::json::Reader r(stored);
  if (r.Next() != base::json::Token::kBeginObject) {
    throw base::Error("secretary: a stored answer is not a JSON object");
  }
  std::string op;
  for (;;) {
    base::json::Token t = r.Next();
    if (t == base::json::Token::kEndObject) break;
    const bool ours = r.Str() == kOperationKey;
    if (ours && r.Peek() == base::json::Token::kString) {
      r.Next();
      op = r.Str();
    } else {
      r.SkipValue();
    }
  }
  return op;
}

void Reused() { throw fail::CommonCommandIdWasAlreadyUsed(); }

}  // namespace internal

}  // namespace quav::secretary::service
