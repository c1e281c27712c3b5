// The observations of a run that are neither turn boundaries nor requests: messages, the
// agent's conversation, context use, memory injections, joins, command answers, activity,
// warnings, live settings, refusals, tool and folder reports. Each runs inside the batch's
// transaction; a failure it throws rolls the whole batch back. Also the streamed texts a run
// holds ahead of the store (live_texts.h): their writes and what readers take from them.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/diag/diag.h"
#include "app/module/session/service/keys_texts.h"

namespace quav::session::service {

namespace {

std::optional<model::Activity> ActivityOf(const harness::Observation& o, base::Time at) {
  using K = model::RuntimeActivity;
  switch (o.Activity) {
    case harness::ActivityRetrying:
      return model::Activity{K::kRetrying, o.Attempt, o.Attempts, at, ModelEnd(o.End)};
    case harness::ActivityWaitingNetwork:
      return model::Activity{K::kWaitingNetwork, 0, 0, at, {}};
    case harness::ActivityCompacting:
      return model::Activity{K::kCompacting, 0, 0, at, {}};
    case harness::ActivityCheckingGoal:
      return model::Activity{K::kCheckingGoal, 0, 0, at, {}};
    default:
      return std::nullopt;
  }
}

}  // namespace

// ---- messages ----

bool Conversation::onMessage(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                             base::Time at, const harness::Observation& o) {
  if (o.Author != harness::AuthorPerson && run) {
    // The agent answering shows its gateway answers.
    if (!o.Model.empty()) run->answered(o.Model, o.TurnID);
    run->reachable();
  }
  // The rows the run's last batch left, when nothing was written since and this is the batch's
  // first observation: the same message going on needs no look-up. Only this observation reads
  // them, so their message is taken rather than copied.
  StreamedRows* was = run && run->streamedHolds ? &*run->streamed : nullptr;
  const bool same_turn = was && was->turnExt == o.TurnID;
  const std::string tid = same_turn ? was->turn : storedTurnOf(tx, rt, o.TurnID);
  // That batch took the session's last position, with its message's update.
  const int64_t seq = was && was->message.SessionID == rt.SessionID
                          ? dal::NextSeqAfter(tx, rt.SessionID, was->message.Seq)
                          : dal::NextSeq(tx, rt.SessionID);
  // The stored text, which may be long, is read only where the update goes on from it: not when
  // it replaces the text, nor when the live run holds the text of the row's revision.
  const std::shared_ptr<LiveTexts> texts = textsOf(rt.ID, false);
  std::optional<model::Message> row;
  bool whole = false;  // the row's text is the whole stored text
  if (was && was->message.ExtID == o.MessageID) {
    whole = was->whole;
    row = std::move(was->message);
  } else {
    row = dal::MessageByExtWithoutText(tx, rt.ID, o.MessageID);
  }
  if (row) {
    if (o.Append && !whole && !(texts && texts->holds(row->ID, row->Revision))) {
      row->Text = dal::MessageText(tx, row->ID);
    }
    const std::string turn_was = row->TurnID;
    row->Final = o.Final;
    row->Revision += 1;
    row->UpdatedAt = at;
    row->Seq = seq;
    if (!tid.empty()) row->TurnID = tid;
    const bool turn = row->TurnID != turn_was;
    // A live run's long text is held ahead of the store (LiveTexts); the row keeps the text it has.
    bool text = true;
    if (texts) {
      text = texts->update(*row, o.Text, o.Append, o.Final, core_.now());
    } else if (o.Append) {
      row->Text += o.Text;
    } else {
      row->Text = o.Text;
    }
    dal::UpdateMessageGoingOn(tx, *row, text, turn);
    if (run) {
      // As a look-up would read the row back: its times to the millisecond, its text when whole.
      StreamedRows& next = run->streaming.emplace();
      next.turnExt = o.TurnID;
      next.turn = tid;
      next.message = std::move(*row);
      next.message.UpdatedAt = base::FromUnixMilli(base::UnixMilli(next.message.UpdatedAt));
      next.message.CreatedAt = base::FromUnixMilli(base::UnixMilli(next.message.CreatedAt));
      next.whole = text;
      if (!text) next.message.Text.clear();
    }
    return true;
  }
  model::Message m;
  m.ID = core_.newID("ms_");
  m.SessionID = rt.SessionID;
  m.RuntimeID = rt.ID;
  m.ExtID = o.MessageID;
  m.TurnID = tid;
  m.Author = o.Author == harness::AuthorPerson ? model::Author::kPerson : model::Author::kAgent;
  m.Text = o.Text;
  m.Final = o.Final;
  m.CreatedAt = at;
  m.UpdatedAt = at;
  m.Seq = seq;
  m.Revision = 1;
  dal::InsertMessage(tx, m);
  return false;
}

// ---- streamed texts ahead of the store ----

std::shared_ptr<LiveTexts> Conversation::textsOf(const std::string& runtime_id, bool make) {
  std::lock_guard lock(textsMu_);
  auto it = texts_.find(runtime_id);
  if (it != texts_.end()) return it->second;
  if (!make) return nullptr;
  return texts_.emplace(runtime_id, std::make_shared<LiveTexts>()).first->second;
}

std::optional<base::Time> Conversation::textsDue(const std::string& runtime_id) {
  std::shared_ptr<LiveTexts> texts = textsOf(runtime_id, false);
  return texts ? texts->next() : std::nullopt;
}

std::optional<base::Time> Conversation::textDue(const std::string& runtime_id,
                                                std::string_view ext_id) {
  std::shared_ptr<LiveTexts> texts = textsOf(runtime_id, false);
  return texts ? texts->dueOf(ext_id) : std::nullopt;
}

void Conversation::writeTexts(const std::string& runtime_id, bool all) {
  std::shared_ptr<LiveTexts> texts = textsOf(runtime_id, false);
  if (!texts) return;
  texts->begin();
  const std::vector<std::pair<std::string, std::string>> due = texts->due(core_.now(), all);
  if (due.empty()) {
    texts->commit();
    return;
  }
  try {
    st_->CommitDerived([&](store::Tx& tx) {
      for (const auto& [id, text] : due) dal::SetMessageText(tx, id, text);
    });
    texts->commit();
  } catch (const std::exception& e) {
    // Still held: the next batch, or the next look a pace later, writes them.
    texts->rollback();
    texts->later(core_.now());
    log_.Warn("a streamed message's text could not be stored",
              {{"runtime", runtime_id}, base::log::Err("error", e)});
  }
}

void Conversation::endTexts(const std::string& runtime_id) {
  writeTexts(runtime_id, true);
  std::lock_guard lock(textsMu_);
  texts_.erase(runtime_id);
}

void Conversation::soFar(model::Message& m) {
  std::shared_ptr<LiveTexts> texts;
  {
    std::lock_guard lock(textsMu_);
    if (texts_.empty()) return;
    auto it = texts_.find(m.RuntimeID);
    if (it == texts_.end()) return;
    texts = it->second;
  }
  texts->fill(m);
}

// ---- the agent's conversation ----

void Conversation::onConversation(store::Tx& tx, model::Runtime& rt,
                                  const std::shared_ptr<LiveRun>& run, base::Time at,
                                  const harness::Observation& o) {
  if (o.Conversation.empty()) return;
  continued(tx, rt, run, o.Conversation, at);
  dal::SetHarnessConversation(tx, rt.SessionID, o.Conversation);
}

void Conversation::onConversationArchived(store::Tx& tx, model::Runtime& rt,
                                          const std::shared_ptr<LiveRun>&, base::Time at,
                                          const harness::Observation& o) {
  HostNote n;
  n.ext = "obs:conversation-archived";
  n.kind = "conversation-archived";
  n.ref = o.Conversation;
  n.text = o.Text;
  n.actions = {model::Action{"unarchive_conversation", ""}};
  writeHost(tx, rt, at, n);
}

void Conversation::onContext(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>&,
                             base::Time, const harness::Observation& o) {
  // During a turn the run's counters reach the turn when it ends.
  std::optional<model::Turn> t = dal::LastTurn(tx, rt.ID);
  if (!t || t->State == model::TurnState::kRunning || o.Tokens <= 0) return;
  const int64_t window = o.Window != 0 ? o.Window : t->ContextWindow;
  if (t->ContextTokens == o.Tokens && t->ContextWindow == window) return;
  t->ContextTokens = o.Tokens;
  t->ContextWindow = window;
  t->Seq = dal::NextSeq(tx, rt.SessionID);
  dal::UpdateTurn(tx, *t);
}

// ---- memory and joins ----

void Conversation::onInjection(store::Tx& tx, model::Runtime& rt,
                               const std::shared_ptr<LiveRun>& run, base::Time at,
                               const harness::Observation& o) {
  std::optional<model::Turn> t = dal::TurnByExt(tx, rt.ID, o.TurnID);
  if (!t) return;
  if (o.Hook == "submit") {
    if (!run) return;
    auto it = run->taking.find(o.TurnID);
    if (it == run->taking.end()) return;
    std::shared_ptr<LiveRun::Given> given = std::move(it->second);
    run->taking.erase(it);
    if (given) Delivery::recordGiven(tx, *given, at, rt, *t);
    return;
  }
  // An injection keeps the turn's history position.
  dal::AddTurnInjection(tx, t->ID, o.InjectionID, o.Refs, o.Ranking, o.Hook, at);
}

void Conversation::onJoined(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                            base::Time at, const harness::Observation& o) {
  joinTo(tx, rt, run, o.Join, storedTurnOf(tx, rt, o.TurnID), o.TurnID, at);
}

void Conversation::joinTo(store::Tx& tx, const model::Runtime& rt,
                          const std::shared_ptr<LiveRun>& run, const std::string& join,
                          const std::string& tid, const std::string& turn, base::Time) {
  if (!run || join.empty()) return;
  auto it = run->joins.find(join);
  if (it == run->joins.end()) {
    // The join's answer binds it once the message is known.
    run->joinTurns[join] = turn;
    return;
  }
  // Taken by a turn: the run may take the next joined message.
  const std::string message_id = it->second;
  run->joins.erase(it);
  if (tid.empty()) return;
  std::optional<model::Message> m = dal::MessageByID(tx, message_id);
  if (!m || m->RuntimeID != rt.ID || !m->TurnID.empty()) return;
  m->TurnID = tid;
  m->Seq = dal::NextSeq(tx, rt.SessionID);
  dal::UpdateMessage(tx, *m);
}

void Conversation::joinDropped(store::Tx& tx, const model::Runtime& rt,
                               const std::shared_ptr<LiveRun>& run, const std::string& join,
                               base::Time at) {
  if (!run || join.empty()) return;
  auto it = run->joins.find(join);
  if (it == run->joins.end()) return;
  const std::string message_id = it->second;
  run->joins.erase(it);
  std::optional<model::Message> m = dal::MessageByID(tx, message_id);
  if (!m) return;
  // The joined message stays; the note says it never reached the agent.
  std::string_view command = m->ExtID;
  if (command.starts_with("person-")) command.remove_prefix(7);
  HostNote note;
  note.ext = "unsent:" + std::string(command);
  note.kind = "message-not-sent";
  note.ref = m->ID;
  note.text = "The message was not sent: it was stopped before it went to the agent.";
  note.args = {{"reason", "stopped"}};
  writeHost(tx, rt, at, note);
}

// ---- commands ----

void Conversation::onCommandResult(store::Tx& tx, model::Runtime& rt,
                                   const std::shared_ptr<LiveRun>&, base::Time at,
                                   const harness::Observation& o) {
  writeHost(tx, rt, at, commandNote(o));
}

// ---- run state ----

void Conversation::onActivity(store::Tx& tx, model::Runtime& rt,
                              const std::shared_ptr<LiveRun>& run, base::Time at,
                              const harness::Observation& o) {
  if (run) run->setActivity(ActivityOf(o, at), false);
  activityNotes(tx, rt, run, at, o);
  compactionActivity(tx, rt, run, at, o);
}

void Conversation::onWarning(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>&,
                             base::Time at, const harness::Observation& o) {
  core_.note(rt.SessionID, rt.ID, diag::WarningKind(o), diag::WarningText(o), at);
  writeHost(tx, rt, at, warningNote(o));
}

void Conversation::onSettings(store::Tx& tx, model::Runtime& rt,
                              const std::shared_ptr<LiveRun>& run, base::Time at,
                              const harness::Observation& o) {
  diags_.NoteVersion(rt.SessionID, rt.ID, o.Version);
  if (!run) return;
  run->setModel(o.Model);
  const bool version_changed = !o.Version.empty() && run->report().Version != o.Version;
  LiveRun::edit(run, [&](model::Live& l) {
    if (!o.Model.empty()) l.Model = o.Model;
    if (!o.Effort.empty()) l.Effort = o.Effort;
    if (!o.Mode.empty()) l.PermissionMode = o.Mode;
    if (!o.Version.empty()) l.Version = o.Version;
  });
  if (version_changed) cmds_.versionCommands(tx, run, o.Version, at);
}

void Conversation::onRefusal(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                             base::Time at, const harness::Observation& o) {
  model::Live live;
  std::string offer;
  if (run) {
    live = run->refusedOn();
    offer = run->offer;
    if (!o.Model.empty()) {
      run->answered(o.Model, o.TurnID);
      run->fellBack(o.Model);
    }
  }
  std::string text = "a safety classifier refused the request";
  if (!o.Model.empty()) text += "; the harness falls back to " + o.Model;
  core_.note(rt.SessionID, rt.ID, "refusal", diag::WithWords(text, o), at);
  LiveRun::saidRefusal(run, o.TurnID);
  writeHost(tx, rt, at, refusalNote(offer, o, live));
}

// ---- where the agent works ----

void Conversation::onTool(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                          base::Time at, const harness::Observation& o) {
  if (o.Tool && !o.Tool->Edits.empty()) dal::SetWorkPath(tx, rt.SessionID, o.Tool->Edits.back());
  applyTool(tx, rt, run, at, o);
}

void Conversation::onFolder(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>&,
                            base::Time, const harness::Observation& o) {
  if (!o.Path.empty()) dal::SetWorkPath(tx, rt.SessionID, o.Path);
}

}  // namespace quav::session::service
