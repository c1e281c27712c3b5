// The small pure steps of the session ops (ops.cc, personalops.cc), apart so that the fuzz
// target reaches them: the op id of an account's command, the start of an op listing's cursor,
// and the fingerprint of a personal op's request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quav::api {
struct SendSessionOpRequest;
}  // namespace quav::api

namespace quav::records::service {

// "op_" and the first 16 bytes of SHA-256 over the account id, a NUL and the command id, in
// lower-case hex.
std::string opIDFor(std::string_view account, std::string_view command_id);
// The offset an op listing's cursor starts at: 0 for none or an empty one, else "copy:" and a
// decimal number not below 0; anything else is refused records.cursor_not_from_listing.
int64_t opsStart(const std::optional<std::string>& cursor);
// The 64 lower-case hex digits of SHA-256 over the request's JSON without its write meta, its
// members in name order, written compactly: requests that differ only in their command id have
// the same fingerprint.
std::string opFingerprint(const api::SendSessionOpRequest& req);

}  // namespace quav::records::service
