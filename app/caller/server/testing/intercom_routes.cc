/*
 * Answers MessageSession from in-memory state that the server's handler and the test's object
 * share through one shared_ptr. A request passes the refusals first, then the replay by command
 * id, and is recorded after both, so refused and replayed requests leave no trace in Sent. The
 * message's id and outcome then come from whether its sender, target and text were seen together
 * before.
 */
#include "app/caller/server/testing/intercom_routes.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/utf8.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/intercom.h"

namespace quav::server::testing {

namespace {

constexpr char kAt[] = "2026-01-01T00:00:00.000Z";

}  // namespace

struct IntercomRoutes::State {
  mutable std::mutex mu;  // guards everything below
  std::vector<api::MessageSessionRequest> sent;
  std::map<std::string, Reply> answered;  // by command id, as the server replays a repeat
  // The first message of each sender, target and text, by id.
  std::map<std::tuple<std::string, std::string, std::string>, std::string> first;

  Reply Send(const Request& r) {
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    auto req = api::FromJSON<api::MessageSessionRequest>(r.body);
    if (req.FromSessionID.empty() || req.SessionID.empty()) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "both sessions are needed",
                            req.SessionID.empty() ? "session_id" : "from_session_id");
    }
    if (base::TrimUnicodeSpace(req.Text).empty()) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "the text is blank", "text");
    }
    std::lock_guard lock(mu);
    // An absent command id reads as empty, which is neither answered as a repeat nor stored, so
    // requests without one are recorded each time.
    const std::string command = req.WriteMeta ? req.WriteMeta->CommandID : "";
    if (auto again = answered.find(command); !command.empty() && again != answered.end()) {
      return again->second;
    }
    sent.push_back(req);
    api::MessageSessionResult out;
    out.Message = std::make_shared<api::AgentMessage>();
    // The id is numbered from the size of sent after the push, so duplicates use up numbers: texts
    // A, A and B from one session to another get am_1, am_1 again as DUPLICATE, then am_3.
    // try_emplace leaves the first id in place when the key exists.
    auto [it, fresh] = first.try_emplace({req.FromSessionID, req.SessionID, req.Text},
                                         fmt::format("am_{}", sent.size()));
    out.Message->ID = it->second;
    out.Message->FromSessionID = req.FromSessionID;
    out.Message->SessionID = req.SessionID;
    out.Message->Outcome = fresh ? api::MessageOutcome::ACCEPTED : api::MessageOutcome::DUPLICATE;
    out.Message->CreatedAt = kAt;
    out.Message->ReplyWanted = req.ReplyWanted.value_or(false);
    out.Receipt = std::make_shared<api::Receipt>();
    out.Receipt->CommandID = command;
    out.Receipt->Outcome = api::WriteOutcome::APPLIED;
    out.Receipt->RecordedAt = kAt;
    Reply reply = Reply::Record(out);
    if (!command.empty()) answered.emplace(command, reply);
    return reply;
  }
};

IntercomRoutes::IntercomRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  server.On("intercom", "MessageSession", [s = s_](const Request& r) { return s->Send(r); });
}

std::vector<api::MessageSessionRequest> IntercomRoutes::Sent() const {
  std::lock_guard lock(s_->mu);
  return s_->sent;
}

}  // namespace quav::server::testing
