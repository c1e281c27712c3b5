/*
 * Answers an op sent to a session on another device by looking the session up in the session feed,
 * so what a test puts there decides the outcome. The constructor gives the server a handler that
 * shares ownership of the state. A request then passes the token check, the device lookup, the
 * replay of known command ids and last the recording that Sent reads back under the same lock.
 */
#include "app/caller/server/testing/elsewhere_routes.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/sessions.h"

namespace quav::server::testing {

namespace {

constexpr char kAt[] = "2026-01-01T00:00:00.000Z";

}  // namespace

struct ElsewhereRoutes::State {
  explicit State(Feeds& f) : feeds(f) {}

  Feeds& feeds;
  mutable std::mutex mu;  // guards everything below
  std::vector<api::SendSessionOpRequest> sent;
  std::map<std::string, Reply> answered;  // by command id, as the server replays a repeat

  // The device whose session feed record holds the session; empty when none does.
  std::string DeviceOf(const std::string& session) const {
    // Keys are split at the first slash: "dev_far/se_1" gives device "dev_far" and session "se_1".
    // A key without a slash matches no session.
    for (const auto& [key, body] : feeds.Records("session", "session")) {
      const size_t slash = key.find('/');
      if (slash != std::string::npos && key.substr(slash + 1) == session) {
        return key.substr(0, slash);
      }
    }
    return "";
  }

  Reply Send(const Request& r) {
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    auto req = api::FromJSON<api::SendSessionOpRequest>(r.body);
    const std::string session = req.SessionID.value_or("");
    // Looked up before mu is taken: Records takes the feeds' own lock, and this way the two are
    // not held together.
    const std::string device = DeviceOf(session);
    std::lock_guard lock(mu);
    const std::string command = req.WriteMeta ? req.WriteMeta->CommandID : "";
    // Comes before the NOT_FOUND check, so a repeat gets its first answer even if the session has
    // since left the feed. An empty command id is not matched, so such requests count as new ops.
    if (auto again = answered.find(command); !command.empty() && again != answered.end()) {
      return again->second;
    }
    if (device.empty()) {
      return Reply::Refused(404, api::Code::NOT_FOUND, "no such session", "session_id");
    }
    sent.push_back(req);
    api::SessionOpResult out;
    out.Op = std::make_shared<api::SessionOp>();
    // Numbered after the push, so the first op is op_1.
    out.Op->ID = fmt::format("op_{}", sent.size());
    out.Op->SessionID = session;
    out.Op->Kind = req.Kind;
    out.Op->State = api::SessionOpState::ACCEPTED;
    out.Op->Device = device;
    out.Op->CreatedAt = out.Op->UpdatedAt = kAt;
    out.Op->ExpiresAt = kExpiresAt;
    out.Op->Version = 1;
    out.Receipt = std::make_shared<api::Receipt>();
    out.Receipt->CommandID = command;
    out.Receipt->Outcome = api::WriteOutcome::APPLIED;
    out.Receipt->RecordedAt = kAt;
    Reply reply = Reply::Record(out);
    // Refusals are not remembered: a command id refused NOT_FOUND can succeed later, once the feed
    // holds the session.
    if (!command.empty()) answered.emplace(command, reply);
    return reply;
  }
};

ElsewhereRoutes::ElsewhereRoutes(AccountServer& server, Feeds& feeds)
    : s_(std::make_shared<State>(feeds)) {
  server.On("sessions", "SendSessionOp", [s = s_](const Request& r) { return s->Send(r); });
}

std::vector<api::SendSessionOpRequest> ElsewhereRoutes::Sent() const {
  std::lock_guard lock(s_->mu);
  return s_->sent;
}

}  // namespace quav::server::testing
