// The user agent and the version that the account server's client stamps on its requests: set
// once by the program entry, read at each request.
//
//   server::SetUserAgent("v0.0.100+abc", "headless");
//   server::UserAgent();  // "quav/v0.0.100+abc (linux/amd64; headless)"
//
// The version ("dev" when empty) and the user agent are replaced whole, as a pair, under a lock.
#pragma once

#include <string>
#include <string_view>

namespace quav::server {

// Records the version ("dev" when empty) and the user agent: "quav/", the version, " (", the
// system and the processor ("linux/amd64"), "; " and the extra text when it is not empty, ")".
void SetUserAgent(std::string_view version, std::string_view extra);

// The user agent; "quav/dev (linux/amd64)" until SetUserAgent is called.
std::string UserAgent();

// The bare version, which the device link sends; "dev" until SetUserAgent is called.
std::string Version();

}  // namespace quav::server
