/*
 * Wraps an already encoded request and its operation name into one JSON payload, refusing
 * operation names other than open and dispatch.
 */
#include "app/module/secretary/service/receipts.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"

namespace quav::secretary::service {

Payload Payload::CompositeOf(std::string_view op, std::string_view request_json) {
  if (op != "open" && op != "dispatch") {
    throw base::Error(
        fmt::format("secretary: unsupported composite operation {}", base::Quote(op)));
  }
  // The request is spliced in as it is, so request_json must itself be valid JSON.
  std::string json = "{\"operation\":";
  base::json::AppendString(json, op);
  json += ",\"request\":";
  json += request_json;
  json += "}";
  return {std::string(op), std::move(json)};
}

}  // namespace quav::secretary::service
