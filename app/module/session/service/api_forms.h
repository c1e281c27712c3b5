// The forms the session service's parts hand out: the API forms of a stored message, request and
// turn (pack.cc), and the receipt payload of a request named by an operation of its own
// (deliver.cc); the parts that need only these include this header instead of service.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/module/session/model/model.h"

namespace quav::api {
struct HeldRequest;
struct Message;
struct Turn;
}  // namespace quav::api

namespace quav::base::json {
class Writer;
}  // namespace quav::base::json

namespace quav::session::service {

// The API forms of a stored message, request and turn.
std::shared_ptr<api::Message> PackMessage(const model::Message& m);
std::shared_ptr<api::HeldRequest> PackRequest(const model::Request& q);
std::shared_ptr<api::Turn> PackTurn(const model::Turn& t);

// The receipt payload of a request named by an operation of its own: {"request": <request
// JSON>, "author": <author>} and the keys `more` writes after them.
std::string NamedPayload(std::string_view operation, const std::string& request_json,
                         const std::string& author,
                         const std::function<void(base::json::Writer&)>& more = nullptr);

}  // namespace quav::session::service
