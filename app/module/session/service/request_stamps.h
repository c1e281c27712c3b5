// The stamps of the requests this host's sessions write through the account routes, as the
// records' serving asks them, the service found at each call: a host builds the stamps before the
// session module.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "app/port/session.h"

namespace quav::session::service {

class Service;

class RequestStamps final : public port::RequestStamps {
 public:
  // The service as it stands at each call, null before it exists: every request passes as it
  // came then.
  explicit RequestStamps(std::function<std::shared_ptr<Service>()> find) : find_(std::move(find)) {}

  // "intercom.MessageSession", "intercom.PostToChat" and "intercom.UpdatePostedCard", stamped
  // by the mentions, and "sessions.AttachSessionOpFile", whose file named by a path is read here.
  bool Stamps(std::string_view op) override;
  std::shared_ptr<const void> Stamp(std::string_view op, const api::model::RecordDesc& type,
                                    const void* request) override;

 private:
  std::function<std::shared_ptr<Service>()> find_;
};

}  // namespace quav::session::service
