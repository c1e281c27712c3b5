/*
 * Picks the stamp for a request by its op name and hands back the record to use from then on. A
 * fixed table pairs each op with a function over the service. `Stamps` tells whether an op is in
 * the table; `Stamp` runs that entry's function, or returns the caller's record as it came.
 */
#include "app/module/session/service/request_stamps.h"

#include <algorithm>
#include <array>

#include "app/module/session/service/mentions.h"
#include "app/module/session/service/op_files.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {
namespace {

using Any = Mentions::AnyRequest;

// Each op whose request is stamped, and its stamp over the service.
struct Filed {
  std::string_view op;
  Any (*stamp)(Service& svc, const Any& req);
};
// The lambdas capture nothing, so they convert to plain function pointers. Keep the size equal to
// the entries: a missing one would leave an empty op with a null stamp.
constexpr std::array<Filed, 4> kFiled = {{
    {"intercom.MessageSession",
     [](Service& svc, const Any& req) { return svc.mentions().StampMessage(req); }},
    {"intercom.PostToChat",
     [](Service& svc, const Any& req) { return svc.mentions().StampPost(req); }},
    {"intercom.UpdatePostedCard",
     [](Service& svc, const Any& req) { return svc.mentions().StampCardUpdate(req); }},
    {"sessions.AttachSessionOpFile", [](Service&, const Any& req) { return OpFileFromPath(req); }},
}};

const Filed* FiledOf(std::string_view op) {
  const auto* it =
      std::find_if(kFiled.begin(), kFiled.end(), [&](const Filed& f) { return f.op == op; });
  // Points into the constant table, so the result never dangles.
  return it == kFiled.end() ? nullptr : it;
}

}  // namespace

bool RequestStamps::Stamps(std::string_view op) { return FiledOf(op) != nullptr; }

std::shared_ptr<const void> RequestStamps::Stamp(std::string_view op,
                                                 const api::model::RecordDesc& type,
                                                 const void* request) {
  // The caller's record, not owned: given back unchanged, it lives as long as the call.
  Any in{&type, std::shared_ptr<const void>(std::shared_ptr<const void>(), request)};
  const Filed* filed = FiledOf(op);
  if (filed == nullptr) return in.record;
  return filed->stamp(svc_, in).record;
}

}  // namespace quav::session::service
