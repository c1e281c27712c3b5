// A session's keeping out of memory, read through the routes this service answers in process.
#include "app/module/records/service/keeping.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/module/records/service/options.h"
#include "app/module/records/service/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/envelope.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {
namespace {

// A route's refusal, with the text a person's client gives it: "CODE: message", the field in
// brackets after the code when there is one.
class Refused : public base::Error {
 public:
  explicit Refused(const api::Error& e)
      : base::Error(e.GetField().empty()
                        ? fmt::format("{}: {}", api::String(e.Code), e.Message)
                        : fmt::format("{} ({}): {}", api::String(e.Code), e.GetField(), e.Message)),
        notServed(e.Code == api::Code::UNAVAILABLE && e.Reason != nullptr &&
                  e.Reason->Key == "link.not_served") {}
  // The account server's deployment does not run the service asked.
  bool notServed;
};

// The route's answer to the request, served here as the host's gateway serves it.
template <class Q, class R>
R Read(Service& s, routes::ServerOp<Q, R> op, const Q& req) {
  const routes::Bound bound = op->Bind(&req);
  base::http::Request r =
      base::http::Request::Make(std::string(op->Method), bound.path, bound.body.value_or(""));
  if (bound.body) r.header.Set("Content-Type", "application/json");
  r.header.Set("Accept", "application/json");
  base::http::RecordingWriter w;
  s.Serve(w, r, *op, bound.body);
  const int status = w.status() == 0 ? 200 : w.status();
  if (status >= 200 && status <= 299) return api::FromJSON<R>(w.body());
  std::optional<api::ErrorResponse> envelope;
  try {
    envelope = api::FromJSON<api::ErrorResponse>(w.body());
  } catch (const base::Error&) {
  }
  if (envelope && envelope->Error != nullptr) throw Refused(*envelope->Error);
  throw base::Error(fmt::format("records: {} was answered {} without a failure", op->Name, status));
}

}  // namespace

port::KeptOutAnswer Keeping::SessionKept(const std::string& session_id) {
  port::KeptOutAnswer out;
  std::optional<std::string> project = own_ != nullptr ? own_->ProjectOf(session_id) : std::nullopt;
  if (!project) {
    // Whatever the failure here, a session on another device is known by its copy.
    api::GetSessionCopyRequest req;
    req.Session = session_id;
    try {
      const api::GetSessionCopyResult got = Read(service_, ops::sessions::GetSessionCopy, req);
      project = got.Session != nullptr ? got.Session->ProjectID : "";
    } catch (...) {
      out.Error = base::TextOf(std::current_exception());
      return out;
    }
  }
  if (project->empty()) return out;
  try {
    api::GetProjectRequest req;
    req.ID = *project;
    const api::GetProjectResult got = Read(service_, ops::project::GetProject, req);
    if (got.Project != nullptr) out.Org = got.Project->GetOrg();
  } catch (...) {
    out.Error = base::TextOf(std::current_exception());
    return out;
  }
  if (out.Org.empty()) return out;
  try {
    api::ListOrgSettingsRequest req;
    req.Org = out.Org;
    const api::ListOrgSettingsResult got = Read(service_, ops::memory::ListOrgSettings, req);
    for (const std::shared_ptr<api::SettingField>& item : got.GetItems()) {
      if (item != nullptr && item->Name == "memory.off") {
        out.Kept = item->Value == "true";
        break;
      }
    }
  } catch (const Refused& e) {
    if (!e.notServed) out.Error = e.what();
  } catch (...) {
    out.Error = base::TextOf(std::current_exception());
  }
  return out;
}

}  // namespace quav::records::service
