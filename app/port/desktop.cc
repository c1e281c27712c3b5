/*
 * Encodes a notice as JSON through the member table Notice declares.
 */
#include "app/port/desktop.h"

#include "base/record_json.h"

namespace quav::port {

std::string NoticeJSON(const Notice& n) { return base::record_json::Encode(n); }

}  // namespace quav::port
