// The MCP tool servers of a session's live run: listed for every running session of an Agent,
// and one of them reconnected, disabled or enabled by the run's harness. Nothing is retried:
// each call asks the harness once.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/views.h"
#include "base/context.h"
#include "base/error.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

// Compared with a count of characters, not bytes: 200 letters of two bytes each pass, though they
// take 400 bytes.
constexpr size_t kMaxServerName = 200;

// The text before its first line feed, all of it when there is none.
std::string FirstLine(std::string_view text) {
  // With no line feed, find gives npos and substr clips it to the end of the text; a text that
  // begins with a line feed gives an empty string.
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

// Turns a failed listing into the Error of its own answer, so one broken harness does not spoil a
// list of several. Listed stays false when there is no run or its adapter lacks MCPRunner. Tasks
// of ListAgentMCPServers run this side by side, so it fills an object of its own.
std::shared_ptr<api::AgentMCPSession> Views::mcpOf(const std::shared_ptr<LiveRun>& run,
                                                   const model::Session& s) {
  auto out = std::make_shared<api::AgentMCPSession>();
  out->SessionID = s.ID;
  out->Title = s.Title;
  out->Harness = s.Harness;
  // Made present but empty up front, so the early returns carry an empty list and the loop below
  // may dereference it.
  out->Servers.emplace();
  auto* runner = run ? harness::Capability<harness::MCPRunner>(run->run) : nullptr;
  if (runner == nullptr) return out;
  // Set before the harness is asked: it says that the harness can list, so a failed listing has
  // both Listed and an Error.
  out->Listed = true;
  std::vector<harness::MCPServer> servers;
  try {
    // Ended when the call returns; the adapter bounds the call itself.
    base::CancelScope call(ctx_);
    servers = runner->MCPServers(call.context());
  } catch (const harness::Refusal& r) {
    out->Error = "its harness refused to list them: " + FirstLine(r.Message);
    return out;
  } catch (const std::exception& e) {
    out->Error = "its servers could not be read: " + FirstLine(e.what());
    return out;
  } catch (...) {
    out->Error = "its servers could not be read: unknown failure";
    return out;
  }
  for (harness::MCPServer& m : servers) {
    auto server = std::make_shared<api::MCPServer>();
    server->Name = std::move(m.Name);
    server->Status = std::move(m.Status);
    if (!m.Error.empty()) server->Error = std::move(m.Error);
    server->Tools = m.Tools;
    server->Own = m.Own;
    server->Actions = std::move(m.Actions);
    out->Servers->push_back(std::move(server));
  }
  return out;
}

api::ListAgentMCPServersResult Views::ListAgentMCPServers(
    const api::ListAgentMCPServersRequest& req) {
  if (!IsAgentName(req.AgentName)) throw fail::SessionAgentNameArgMalformed();
  // Taken before the store read, so a run may end between the two; the inner catch then drops that
  // session instead of failing the list.
  const std::set<std::string> ids = needs_.RunSessions();
  struct Kept {
    model::Session session;
    std::shared_ptr<LiveRun> run;
  };
  std::vector<Kept> kept;
  try {
    st_->Read([&](store::Tx& tx) {
      for (const std::string& id : ids) {
        std::optional<model::Session> s = dal::GetSession(tx, id);
        if (!s || s->AgentName != req.AgentName) continue;
        try {
          Delivery::Conversation c = delivery_.liveConversation(tx, id);
          // The shared pointer keeps the LiveRun alive for the tasks below, which run after the
          // read transaction is over.
          kept.push_back({std::move(c.session), std::move(c.run)});
        } catch (const fail::Error&) {
          // no live run to ask (it ended meanwhile, or waits on its folder's trust)
        }
      }
    });
  } catch (const fail::Error&) {
    // Passed on untouched, since the wrapping below would replace the key it already carries.
    throw;
  } catch (const std::exception& e) {
    throw fail::SessionSessionsCouldNotRead(e.what());
  }
  // Newest first, equal times by ascending id. Times 1000 for ids 3 and 2 and 2000 for id 4 come
  // out as 4, 2, 3.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.session.CreatedAt != b.session.CreatedAt)
      return a.session.CreatedAt > b.session.CreatedAt;
    return a.session.ID < b.session.ID;
  });
  api::ListAgentMCPServersResult out;
  // All places exist, as null pointers, before a task starts; growing the vector later would move
  // them while tasks write.
  out.Sessions.emplace(kept.size());
  {
    // Every harness is asked at once; each task fills only its own place.
    std::vector<std::jthread> tasks;
    tasks.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      // A jthread joins when destroyed, so the end of the block waits for the tasks and the
      // captured references stay valid.
      tasks.emplace_back([this, &kept, &out, i] {
        try {
          (*out.Sessions)[i] = mcpOf(kept[i].run, kept[i].session);
        } catch (...) {
          // mcpOf catches the harness's failures; only memory can run out here
        }
      });
    }
  }
  // Read after the join, so no lock is needed; a place still null belongs to a task that threw.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!(*out.Sessions)[i]) throw std::bad_alloc();
  }
  return out;
}

api::ControlSessionMCPServerResult Views::ControlSessionMCPServer(
    const api::ControlSessionMCPServerRequest& req) {
  // An exact match, so "Enable" is refused. It comes before the name check, so a request wrong in
  // both is told about its action.
  if (req.Action != "reconnect" && req.Action != "disable" && req.Action != "enable") {
    throw fail::SessionActionMustReconnectDisableEnable();
  }
  // The trim serves the emptiness test alone; the length is taken from, and the harness receives,
  // the name with its spaces.
  if (base::TrimUnicodeSpace(req.Server).empty() || base::RuneCount(req.Server) > kMaxServerName) {
    throw fail::SessionUnknownServer();
  }
  Delivery::Conversation c;
  try {
    st_->Read([&](store::Tx& tx) { c = delivery_.liveConversation(tx, req.ID); });
  } catch (const fail::Error&) {
    throw;
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  auto* runner = harness::Capability<harness::MCPRunner>(c.run->run);
  if (runner == nullptr) throw fail::SessionAdapterListsNoMcpServers(c.session.Harness);
  try {
    base::CancelScope call(ctx_);
    runner->ControlMCPServer(call.context(), req.Server, req.Action);
  } catch (const harness::Refusal& r) {
    throw fail::SessionHarnessMcpActionRefused(req.Action, req.Server, FirstLine(r.Message));
  } catch (const std::exception& e) {
    // Told apart from other failures so that the answer names the harness as unable, not the
    // action as failed.
    if (base::Is(e, harness::ErrCannot)) {
      throw fail::SessionHarnessMcpActionUnsupported(c.session.Harness, req.Action, req.Server);
    }
    throw fail::SessionHarnessMcpActionFailed(req.Action, req.Server, FirstLine(e.what()));
  }
  api::ControlSessionMCPServerResult out;
  // Asks the harness again, so the answer shows the state after the action. If that listing fails,
  // the action still counts as done and the failure stands in Session's Error.
  out.Session = mcpOf(c.run, c.session);
  return out;
}

}  // namespace quav::session::service
