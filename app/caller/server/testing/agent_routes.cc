/*
 * Answers agent listing and pause or resume requests from cards held in memory. A test adds cards
 * through AgentRoutes, and the handlers registered in the constructor read and change those same
 * cards in a shared State. A change sets the card's Paused flag, so a later listing shows it, and
 * notes a line that Delivered hands back. The card list and the notes are read and written under
 * one mutex, as requests and the test may run on different threads.
 */
#include "app/caller/server/testing/agent_routes.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::server::testing {

struct AgentRoutes::State {
  explicit State(std::string at) : recorded_at(std::move(at)) {}

  const std::string recorded_at;
  mutable std::mutex mu;  // guards everything below
  std::vector<api::AgentCard> cards;
  std::vector<std::string> delivered;

  static bool Unsigned(const Request& r) { return r.header.Get("Authorization").empty(); }

  Reply List(const Request& r) {
    if (Unsigned(r)) return Reply::Refused(401, api::Code::UNAUTHENTICATED, "not signed in");
    const std::string query = r.Param("query");
    std::lock_guard lock(mu);
    api::ListAgentsResult out;
    // Set before the search, so that a query matching no card still answers with an empty list
    // rather than with no list.
    out.Items.emplace();
    for (const api::AgentCard& c : cards) {
      if (query.empty() || c.Name.find(query) != std::string::npos ||
          c.Description.find(query) != std::string::npos) {
        // The answer gets its own copy of the card, so filling in OfferedBy below leaves the
        // stored card as the test added it.
        out.Items->push_back(std::make_shared<api::AgentCard>(c));
        if (!out.Items->back()->OfferedBy) out.Items->back()->OfferedBy.emplace();
      }
    }
    return Reply::Record(out);
  }

  // Takes a pause (or a resume) of the agent of the path's name, for the device serving it.
  template <class Res>
  Reply Change(const Request& r, bool pause) {
    // Checked before the body is read: an unsigned request with a malformed body gets 401, not
    // 400.
    if (Unsigned(r)) return Reply::Refused(401, api::Code::UNAUTHENTICATED, "not signed in");
    api::PauseAgentRequest req;
    try {
      req = api::FromJSON<api::PauseAgentRequest>(r.body);
    } catch (const base::Error&) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "the request is not valid");
    }
    const std::string name = r.Segment(3);
    std::lock_guard lock(mu);
    for (api::AgentCard& c : cards) {
      // The path may give the name or the ID, and the first card added that matches is taken. The
      // note keeps the form asked with: pausing by "ann:rev" notes "pause ann:rev", not "pause
      // rev".
      if (c.Name != name && c.ID != name) continue;
      c.Paused = pause;
      delivered.push_back((pause ? "pause " : "resume ") + name);
      Res out;
      out.Receipt = std::make_shared<api::Receipt>();
      // The receipt repeats the caller's command id, or an empty one when the request has no
      // WriteMeta.
      out.Receipt->CommandID = req.WriteMeta ? req.WriteMeta->CommandID : "";
      out.Receipt->Outcome = api::WriteOutcome::APPLIED;
      out.Receipt->RecordedAt = recorded_at;
      return Reply::Record(out);
    }
    return Reply::Refused(404, api::Code::NOT_FOUND, "no agent " + name, "name");
  }
};

AgentRoutes::AgentRoutes(AccountServer& server, std::string recorded_at)
    : s_(std::make_shared<State>(std::move(recorded_at))) {
  // Each handler holds its own shared pointer, which keeps State alive once AgentRoutes is gone.
  std::shared_ptr<State> s = s_;
  server.On("sessions", "ListAgents", [s](const Request& r) { return s->List(r); });
  server.On("sessions", "PauseAgent",
            [s](const Request& r) { return s->Change<api::PauseAgentResult>(r, true); });
  server.On("sessions", "ResumeAgent",
            [s](const Request& r) { return s->Change<api::ResumeAgentResult>(r, false); });
}

void AgentRoutes::Add(const api::AgentCard& card) {
  std::lock_guard lock(s_->mu);
  s_->cards.push_back(card);
}

std::vector<std::string> AgentRoutes::Delivered() const {
  std::lock_guard lock(s_->mu);
  return s_->delivered;
}

}  // namespace quav::server::testing
