// What this device writes into a request before the account server sees it, as the module that
// passes the account routes through asks it: the sessions of this host stamp their agents' writes
// with this device, and read a file an op names by its path here.
#pragma once

#include <memory>
#include <string_view>

namespace quav::api::model {
struct RecordDesc;
}  // namespace quav::api::model

namespace quav::port {

class RequestStamps {
 public:
  virtual ~RequestStamps() = default;
  // Whether requests of the op (its route key, "intercom.PostToChat") are given to Stamp; the
  // others pass as they came, unread.
  virtual bool Stamps(std::string_view op) = 0;
  // The request to send for a request of the op, a record of type `type`: a stamped copy, or the
  // caller's own record (not owned, living as long as the call) when it needs nothing. Throws the
  // refusal that stops the request.
  virtual std::shared_ptr<const void> Stamp(std::string_view op, const api::model::RecordDesc& type,
                                            const void* request) = 0;
};

}  // namespace quav::port
