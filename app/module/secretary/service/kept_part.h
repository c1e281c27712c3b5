// The names the secretary gives sessions: one whose organisation keeps itself out of memory goes
// by its id and organisation only, and one whose keeping cannot be read counts as kept. Each
// answer is asked of the host's face (Options::KeptOut) and kept 5 seconds, so that one batch asks
// once a session. The service owns one, which reaches the service through its core (core.h) and
// needs no other part.
//
// Lock order: its cache's lock is a leaf, held only to read or write the cache; the host is asked
// with it not held.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/module/secretary/service/core.h"
#include "base/clock.h"

namespace quav::secretary::service {

// What is known of a session's keeping out of memory.
struct KeptOut {
  bool kept = false, unknown = false;
  std::string org;
  // The session's name as the secretary may say it: the fallback unless it is kept out.
  std::string name(const std::string& session_id, const std::string& fallback) const;
};

class KeptNames : private Part {
 public:
  explicit KeptNames(Core& core) : Part(core) {}
  KeptNames(const KeptNames&) = delete;
  KeptNames& operator=(const KeptNames&) = delete;

  // None known for an empty id, or on a host that cannot tell.
  KeptOut keptOf(const std::string& session_id);
  // A handed entry's title, or its session's kept-out name.
  std::string handedTitle(const std::string& title, const std::string& session);

 private:
  std::mutex mu_;                                                  // a leaf lock: guards kept_
  std::map<std::string, std::pair<KeptOut, base::Instant>> kept_;  // with when it was asked
};

}  // namespace quav::secretary::service
