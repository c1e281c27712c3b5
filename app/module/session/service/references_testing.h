// The helper through which tests read the records of the service's holders (references.h): a
// session's reference record, the holders filed, the keep-alive start's seam and its failure.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "app/module/session/service/references.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {

// The holders' records by short names.
class HoldersPeer {
 public:
  static SessionRef Ref(Service& s, const std::string& session) {
    return s.holders().reference(session);
  }
  static size_t Holders(Service& s) { return s.holders().holderCount(); }
  static void OnPlaced(Service& s, std::function<void(const std::string&)> f) {
    s.holders().onPlaced(std::move(f));
  }
  static void FailKeepAlive(Service& s, const std::string& id) { s.holders().failStart(id); }
};

}  // namespace quav::session::service
