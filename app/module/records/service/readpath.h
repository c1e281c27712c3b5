// The serving side of the records service: the route tables, the marks that say when the copy
// is behind this host's own writes (written, blind) and when a server did not answer (away).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "app/module/records/service/service.h"
#include "base/time.h"

namespace quav::records::service {

struct Serving {
  std::mutex mu;  // guards written, blind and away
  // The highest feed position a write of this host reached, by login-source key: the server,
  // NUL, the token, NUL, the source.
  std::map<std::string, int64_t, std::less<>> written;
  // Until when the copy of a source counts as behind after a write that told no position.
  std::map<std::string, base::Time, std::less<>> blind;
  // Until when a server (by address) counts as not answering.
  std::map<std::string, base::Time, std::less<>> away;
};

}  // namespace quav::records::service
