// The stamps of the requests this host's sessions write through the account routes, as the
// records' serving asks them, over the session service.
#pragma once

#include <memory>
#include <string_view>

#include "app/port/session.h"

namespace quav::session::service {

class Service;

class RequestStamps final : public port::RequestStamps {
 public:
  // The service must outlive the stamps.
  explicit RequestStamps(Service& svc) : svc_(svc) {}

  // "intercom.MessageSession", "intercom.PostToChat" and "intercom.UpdatePostedCard", stamped
  // by the mentions, and "sessions.AttachSessionOpFile", whose file named by a path is read here.
  bool Stamps(std::string_view op) override;
  std::shared_ptr<const void> Stamp(std::string_view op, const api::model::RecordDesc& type,
                                    const void* request) override;

 private:
  Service& svc_;
};

}  // namespace quav::session::service
