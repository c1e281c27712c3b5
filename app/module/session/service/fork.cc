// Forks of sessions: a new session that goes on from a copy of its parent's conversation as it
// stood at the parent's last ended turn. The copy is made and written inside the creation's one
// write transaction; the harness branches its own conversation at the fork's first start.
#include "app/module/session/service/fork.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/import.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/workspace.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

// Messages are read from the parent in pages of this many.
constexpr int kPage = 500;

// A refusal of the parent found by Fork's own check names the request's id, not fork_of.
std::exception_ptr OnIDField(std::exception_ptr e) {
  const auto* f = base::As<fail::Error>(e);
  if (f == nullptr || f->Field() != "fork_of") return e;
  fail::Error moved = f->Reason()->Refusal(f->Code(), "id");
  if (f->Cause()) moved = moved.Because(f->Cause());
  return std::make_exception_ptr(moved);
}

std::shared_ptr<api::WriteMeta> Meta(const std::string& command_id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = command_id;
  return m;
}

}  // namespace

struct Workspace::ForkUnit {
  struct Forkable {
    std::string conversation;        // the parent's harness conversation
    std::vector<model::Turn> turns;  // its ended turns, in opening order
  };

  // Whether the session can be forked: its conversation and the turns a fork copies; fills in
  // the parent. The refusals name fork_of.
  static Forkable forkable(Workspace& svc, store::Tx& tx, const std::string& id,
                           model::Session& parent) {
    std::optional<model::Session> s = dal::GetSession(tx, id);
    if (!s) throw fail::SessionNoSessionDeviceFork(id);
    parent = std::move(*s);
    if (!parent.Purpose.empty()) throw fail::SessionSecretaryNotForked();
    std::shared_ptr<harness::Adapter> adapter = svc.core_.adapterOf(parent.Harness);
    if (!adapter || !adapter->Features().Fork) {
      throw fail::SessionHarnessCannotForkConversation(parent.Harness);
    }
    Forkable out;
    out.conversation = dal::HarnessConversation(tx, id);
    out.turns = dal::Turns(tx, id);
    std::erase_if(out.turns,
                  [](const model::Turn& t) { return t.State == model::TurnState::kRunning; });
    if (out.conversation.empty() || out.turns.empty()) {
      throw fail::SessionHasNoEndedTurn();
    }
    return out;
  }

  // The parent's turns and messages as the fork's: new ids, the fork's session and runtime, and
  // one numbering from 1 over both in the parent's order.
  static std::pair<std::vector<model::Turn>, std::vector<model::Message>> copied(
      Workspace& svc, const std::string& session_id, const std::string& runtime_id,
      const std::vector<model::Turn>& turns, const std::vector<model::Message>& messages) {
    struct Entry {
      int64_t seq;  // the parent's
      bool turn;
      size_t at;
    };
    std::vector<Entry> order;
    order.reserve(turns.size() + messages.size());

    std::vector<model::Turn> ts;
    ts.reserve(turns.size());
    std::unordered_map<std::string, std::string> ids;  // the parent's turn id -> the copy's
    std::set<std::string> natives;
    for (const model::Turn& t : turns) {
      model::Turn c = t;
      c.ID = svc.core_.newID("tu_");
      c.SessionID = session_id;
      c.RuntimeID = runtime_id;
      c.ExtID = "t" + std::to_string(ts.size() + 1);
      // A native id names one turn of a run: a repeat keeps only its first copy.
      if (!c.NativeID.empty() && !natives.insert(c.NativeID).second) c.NativeID.clear();
      c.Injections.clear();
      c.MemoryRefs.clear();
      c.Usage.reset();
      c.Copied = true;
      ids[t.ID] = c.ID;
      order.push_back({t.Seq, true, ts.size()});
      ts.push_back(std::move(c));
    }
    std::vector<model::Message> ms;
    ms.reserve(messages.size());
    for (const model::Message& m : messages) {
      model::Message c = m;
      c.ID = svc.core_.newID("ms_");
      c.SessionID = session_id;
      c.RuntimeID = runtime_id;
      c.ExtID = "f" + std::to_string(ms.size() + 1);
      if (!m.TurnID.empty()) {
        auto it = ids.find(m.TurnID);
        c.TurnID = it == ids.end() ? "" : it->second;
      }
      order.push_back({m.Seq, false, ms.size()});
      ms.push_back(std::move(c));
    }
    // A message goes before a turn of the same number: the turn's number was taken later.
    std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
      if (a.seq != b.seq) return a.seq < b.seq;
      return !a.turn && b.turn;
    });
    int64_t n = 0;
    for (const Entry& e : order) {
      ++n;
      if (e.turn) {
        ts[e.at].Seq = n;
      } else {
        ms[e.at].Seq = n;
      }
    }
    return {std::move(ts), std::move(ms)};
  }
};

api::ForkSessionResult Workspace::Fork(const api::ForkSessionRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  model::Session parent;
  try {
    st_->Read([&](store::Tx& tx) { ForkUnit::forkable(*this, tx, req.ID, parent); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(OnIDField(std::current_exception())));
  }

  api::ForkSessionResult out;
  if (!parent.SubjectID.empty()) {
    // A subject's session is the account's: its fork comes back to this device as a session op.
    if (opt_.SendOp == nullptr) throw fail::SessionHostSendsNoSessionOps();
    api::SendSessionOpRequest op;
    op.WriteMeta = Meta(command_id);
    op.Kind = api::SessionOpKind::CREATE;
    op.ForkOf = parent.ID;
    op.Title = req.Title;
    api::SessionOpResult sent = opt_.SendOp->SendOp(op);
    if (!sent.Op) throw base::Error("session: the session op was sent, but its answer holds no op");
    out.SessionID = sent.Op->SessionID;
    out.OpID = sent.Op->ID;
    out.Receipt = sent.Receipt;
    return out;
  }

  api::CreateSessionRequest create;
  create.WriteMeta = Meta(command_id);
  create.Title = req.Title;
  create.AgentName = parent.AgentName;
  Spec spec;
  spec.ForkOf = parent.ID;
  api::CreateSessionResult made = needs_.CreateAs(create, spec);
  // The creation's receipt knows the request, not the parent: a command id that made another
  // session is not this fork's replay.
  if (!made.Session || made.Session->ForkedFrom.value_or("") != parent.ID) {
    throw fail::CommonCommandIdWasAlreadyUsed();
  }
  out.SessionID = made.Session->ID;
  out.Receipt = made.Receipt;
  return out;
}

std::shared_ptr<Workspace::ForkCopy> Workspace::forkOf(store::Tx& tx, const std::string& parent_id,
                                                       model::Session& s) {
  model::Session parent;
  ForkUnit::Forkable from = ForkUnit::forkable(*this, tx, parent_id, parent);
  if (s.AgentName != parent.AgentName || s.Harness != parent.Harness) {
    throw fail::SessionForkRunsAsParentAgent(parent.AgentName);
  }
  const model::Turn& last = from.turns.back();
  const base::Time point = last.EndedAt.value_or(last.OpenedAt);

  std::set<std::string> kept;
  for (const model::Turn& t : from.turns) kept.insert(t.ID);
  std::vector<model::Message> messages;
  for (int64_t after = -1;;) {
    std::vector<model::Message> page = dal::Messages(tx, parent_id, after, kPage);
    for (model::Message& m : page) {
      // Messages of a running turn, and those without a turn said after the fork point, are
      // not part of what the fork goes on from.
      const bool keep = m.TurnID.empty() ? m.CreatedAt <= point : kept.contains(m.TurnID);
      if (keep) messages.push_back(std::move(m));
    }
    if (page.size() < static_cast<size_t>(kPage)) break;
    after = page.back().Seq;
  }

  auto copy = std::make_shared<ForkCopy>();
  copy->runtime.ID = core_.newID("rt_");
  copy->runtime.SessionID = s.ID;
  copy->runtime.Generation = 1;
  copy->runtime.State = model::RuntimeState::kExited;
  copy->runtime.Stopped = true;
  copy->runtime.StartedAt = from.turns.front().OpenedAt;
  copy->runtime.ObservedAt = point;
  copy->runtime.ExitedAt = point;
  auto [turns, msgs] = ForkUnit::copied(*this, s.ID, copy->runtime.ID, from.turns, messages);
  copy->turns = std::move(turns);
  copy->messages = std::move(msgs);
  copy->parent = parent.ID;
  copy->conversation = std::move(from.conversation);
  copy->through = last.NativeID;
  copy->title = parent.Title;

  s.ForkOf = parent.ID;
  s.ForkConversation = copy->conversation;
  s.ForkTurn = copy->through;
  s.Generation = 1;
  s.RuntimeID = copy->runtime.ID;
  return copy;
}

std::string Workspace::forkTitle(const ForkCopy& copy) { return copy.title; }

void Workspace::writeFork(store::Tx& tx, base::Time at, const model::Session& s,
                          const ForkCopy& copy) {
  dal::InsertRuntime(tx, copy.runtime);
  dal::AppendImported(tx, s.ID, copy.turns, copy.messages);
  HostNote note;
  note.ext = "forked";
  note.kind = "forked";
  note.text = "Forked from " + copy.title + ": the agent knows the conversation above.";
  note.args = {{"session", copy.parent}, {"title", copy.title}};
  note.actions = {model::Action{"open_session", copy.parent}};
  conv_.writeHost(tx, copy.runtime, at, note);
}

}  // namespace quav::session::service
