/*
 * Binds the host operations, by name, to handlers on a new mux. Plain operations build their
 * request record from the query and path inside Answer's callback and return the service's result;
 * those with a body go through Body, capped at kBodyMax. StreamEvents reads its holders before it
 * opens the stream. The handlers share nothing but the service pointer, so a request leaves no
 * state behind here.
 */
#include "app/module/host/handler/handler.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/httpapi/mount.h"
#include "app/module/host/service/service.h"
#include "base/number.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/host.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::host::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

using httpapi::Answer;

// The first value of a query parameter; none when the query does not name it.
std::optional<std::string> First(const httpapi::Values& q, std::string_view name) {
  // Later values of a repeated parameter are ignored: level=a&level=b gives a. An empty first
  // value comes back as an empty string, not as none, so callers that want it treated as absent
  // test for that themselves.
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The hand-off ask refuses an absent write_meta itself, after its session's check and under its
// own key.
constexpr httpapi::DecodeOptions kWriteMetaTheirs{.refuse_absent_write_meta = false};

// Each holder value as a SessionHolder; the first that is not a JSON object of one is refused.
std::vector<api::SessionHolder> Holders(const httpapi::Values& q) {
  // One bad value refuses the whole list. Otherwise order and duplicates are kept, and a query
  // without a holder gives an empty list.
  std::vector<api::SessionHolder> out;
  auto it = q.find("holder");
  if (it == q.end()) return out;
  for (const std::string& text : it->second) {
    // Looks at the first character that is not blank, so null, an array or a bare string is
    // refused before decoding, with the same failure as a broken object.
    const size_t at = text.find_first_not_of(" \t\r\n");
    if (at == std::string::npos || text[at] != '{') {
      throw fail::HostHolderMustSessionholderJsonObject();
    }
    try {
      out.push_back(api::FromJSON<api::SessionHolder>(text));
    } catch (const std::exception&) {
      // The decoding error travels along as the cause.
      throw fail::HostHolderMustSessionholderJsonObject().Because(std::current_exception());
    }
  }
  return out;
}

// A flag of the query: true only for "true" or "1".
bool Flag(const httpapi::Values& q, std::string_view name) {
  // An absent flag, an empty one, "TRUE" and "yes" all count as false.
  std::optional<std::string> v = First(q, name);
  return v && (*v == "true" || *v == "1");
}

}  // namespace

std::shared_ptr<routes::Mux> New(service::Service* s) {
  // The handlers capture s by value because they run after this function has returned; capturing
  // by reference would leave them a dead parameter.
  auto mux = std::make_shared<routes::Mux>();
  httpapi::Mounts on(*mux, "host");
  on.Op("GetStatus", [s](ResponseWriter& w, Request&) { Answer(w, [&] { return s->Status(); }); });
  on.Op("RunDoctor",
        [s](ResponseWriter& w, Request&) { Answer(w, [&] { return s->RunDoctor(); }); });
  on.Op("ListHostLogs", [s](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      const httpapi::Values q = httpapi::ParseQuery(r.raw_query);
      api::ListHostLogsRequest req;
      for (auto [name, field] : {std::pair{"level", &req.Level}, std::pair{"since", &req.Since},
                                 std::pair{"text", &req.Text}}) {
        // An empty value leaves the record's field as it was: level=&text=disk sets only Text.
        if (std::optional<std::string> v = First(q, name); v && !v->empty()) *field = *v;
      }
      req.Limit = httpapi::Int32(q, "limit");
      return s->ListHostLogs(req);
    });
  });
  on.Op("StreamEvents", [s](ResponseWriter& w, Request& r) {
    std::vector<api::SessionHolder> holders;
    // Holders are read ahead of Stream, so a bad one is answered as an ordinary failure and no
    // stream is started. This runs outside Answer, hence the catch of its own.
    try {
      holders = Holders(httpapi::ParseQuery(r.raw_query));
    } catch (...) {
      return httpapi::Fail(w, std::current_exception());
    }
    httpapi::Stream(w, r, [&](httpapi::EventSender& send) {
      // Both callbacks borrow send, so they must not be called once this function has returned.
      // Events and heartbeats go out under separate names.
      s->StreamEventsHolders(
          r.context, holders, [&send](const api::HostEvent& e) { send.Send("event", e); },
          [&send] { send.SendJSON("heartbeat", "{}"); });
    });
  });
  on.Op("ListSettings", [s](ResponseWriter& w, Request& r) {
    // Without module the service gets none; with an empty module it gets an empty string.
    Answer(w, [&] { return s->ListSettings(First(httpapi::ParseQuery(r.raw_query), "module")); });
  });
  on.Op("GetSetting", [s](ResponseWriter& w, Request& r) {
    Answer(w, [&] { return s->GetSetting(std::string(r.PathValue("name"))); });
  });
  // The path names the setting, whatever the body says.
  on.Body("SetSetting", kBodyMax, s, &service::Service::SetSetting);
  on.Op("ResetSetting", [s](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      const httpapi::Values q = httpapi::ParseQuery(r.raw_query);
      api::ResetSettingRequest req;
      // An absent command_id becomes an empty string, while an absent revision stays none.
      req.CommandID = First(q, "command_id").value_or("");
      req.Revision = First(q, "revision");
      req.Name = std::string(r.PathValue("name"));
      return s->ResetSetting(req);
    });
  });
  on.Body<api::AskHandoffRequest>(
      "AskHandoff", kBodyMax,
      [s](Request& r, api::AskHandoffRequest& req) {
        const httpapi::Values q = httpapi::ParseQuery(r.raw_query);
        // Runs on the decoded body, so a subject in the query wins over the body's, but an empty
        // one does not erase it.
        if (std::optional<std::string> v = First(q, "subject"); v && !v->empty()) req.Subject = *v;
        // Waits that do not read as whole numbers are passed over, keeping the body's.
        for (auto [name, field] : {std::pair{"prompt_wait_ms", &req.PromptWaitMs},
                                   std::pair{"answer_wait_ms", &req.AnswerWaitMs}}) {
          if (std::optional<std::string> v = First(q, name)) {
            // With 1000 in the body, prompt_wait_ms=2500 leaves 2500 and prompt_wait_ms=soon
            // leaves 1000.
            if (std::optional<int64_t> n = base::ParseDecimal<int64_t>(*v)) *field = *n;
          }
        }
        return s->AskHandoff(r.context, req);
      },
      kWriteMetaTheirs);
  on.Body("BackupHost", kBodyMax, s, &service::Service::Backup);
  on.Op("CheckUpdate", [s](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      api::CheckUpdateRequest req;
      // Set only when asked for, so notes=false and no notes at all give the service the same
      // record.
      if (Flag(httpapi::ParseQuery(r.raw_query), "notes")) req.Notes = true;
      return s->CheckUpdate(req);
    });
  });
  on.Op("ListReleaseNotes", [s](ResponseWriter& w, Request& r) {
    Answer(w, [&] {
      api::ListReleaseNotesRequest req;
      if (Flag(httpapi::ParseQuery(r.raw_query), "full")) req.Full = true;
      return s->ListReleaseNotes(req);
    });
  });
  // The body is bound as a StopHostRequest but its content is not used. The type is named because
  // the generic lambda offers none to deduce.
  on.Body<api::StopHostRequest>("StopHost", kBodyMax,
                                [s](Request&, const auto&) { return s->StopHost(); });
  on.Body<api::RestartHostRequest>("RestartHost", kBodyMax,
                                   [s](Request&, const auto&) { return s->RestartHost(); });
  // Passing the method itself hands the bound record straight to the service; nothing from the
  // path or query is merged in here.
  on.Body("ApplyUpdate", kBodyMax, s, &service::Service::ApplyUpdate);
  on.Body("RestartForUpdate", kBodyMax, s, &service::Service::RestartForUpdate);
  return mux;
}

}  // namespace quav::host::handler
