// The peer through which tests reach the records of the service's holders (references.h): a
// session's reference record, the holders filed, the keep-alive start's seam and its failure.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/module/session/service/references.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {

class HoldersPeer {
 public:
  // A copy of the session's reference record.
  static SessionRef Ref(Service& s, const std::string& session) {
    service::Holders& h = s.holders();
    std::lock_guard lock(h.refs_.mu);
    return h.refs_.sessions[session];
  }
  static size_t Holders(Service& s) {
    service::Holders& h = s.holders();
    std::lock_guard lock(h.refs_.mu);
    return h.refs_.holders.size();
  }
  // Called by a keep-alive start once it has its place, before it opens the session.
  static void OnPlaced(Service& s, std::function<void(const std::string&)> f) {
    s.holders().placedHook_ = std::move(f);
  }
  // The session's last keep-alive start failed.
  static void FailKeepAlive(Service& s, const std::string& id) {
    service::Holders& h = s.holders();
    std::lock_guard lock(h.refs_.mu);
    h.refs_.sessions[id].failed = true;
  }
};

}  // namespace quav::session::service
