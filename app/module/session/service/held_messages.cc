// Held messages: what a person wrote while the agent was busy, kept in the store in the order
// written and typed one at a time per session, by one loop of the service, once the session can
// take them.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/held.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/mentions.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "app/module/session/service/statuses.h"
#include "base/context.h"
#include "base/first_signal.h"
#include "base/log.h"
#include "base/signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr char kStopped[] = "the turn was stopped before it was typed";
constexpr char kNoRun[] = "the session stopped running before it was typed";

// A send that surely typed nothing and may go again later: the message is held (or stays held).
// One recorded under its command id and not sent can never go under it.
bool HoldBack(const std::exception_ptr& err) {
  const auto* f = base::As<fail::Error>(err);
  return f != nullptr && f->Code() == api::Code::FAILED_PRECONDITION && f->InputEffect() == 1 &&
         !fail::Is(err, fail::SessionMessageNotSentAgain());
}

// A message that may join a running turn: it points at nothing, recalls no chosen memory and is
// no slash command.
template <class Req>
bool Joins(const Req& req) {
  return req.GetSessionRefs().empty() && req.GetPeople().empty() && req.GetMemoryRefs().empty() &&
         Delivery::inputOf(req.Text).Kind != harness::InputCommand;
}

template <class Req>
api::SendMessageRequest SendOf(const Req& req) {
  api::SendMessageRequest s;
  s.WriteMeta = req.WriteMeta;
  s.ID = req.ID;
  s.Text = req.Text;
  s.MemoryRefs = req.MemoryRefs;
  s.Quote = req.Quote;
  s.SessionRefs = req.SessionRefs;
  s.People = req.People;
  return s;
}

}  // namespace

// ---- what the person does ----

api::QueueMessageResult Delivery::QueueMessage(const api::QueueMessageRequest& req) {
  const std::string author = Delivery::author();
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  Delivery::checkWords(req.Text, req.GetMemoryRefs());
  Mentions::checkPeople(req.GetPeople());
  Mentions::checkRefs(req.ID, req.GetSessionRefs());
  const std::string payload = NamedPayload("session.QueueMessage", api::ToJSON(req), author);

  if (std::optional<api::QueueMessageResult> stored =
          commands_.receipts().Replay<api::QueueMessageResult>(command_id, payload)) {
    return *stored;
  }

  // Behind a message that waits, a new one waits too: held messages keep their order.
  bool behind = false;
  try {
    st_->Read([&](store::Tx& tx) { behind = dal::HoldsWaiting(tx, req.ID); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (!behind) {
    // While a turn runs the message joins it where it can, else it is held for the turn's end.
    const bool turn = inTurn(req.ID);
    if (!turn || (Joins(req) && Joinable(req.ID))) {
      try {
        api::SendMessageResult sent = turn
                                          ? joinMessage(SendOf(req), author, std::nullopt, payload)
                                          : sendMessage(SendOf(req), author, std::nullopt, payload);
        if (sent.Message) {
          api::QueueMessageResult result;
          result.Message = std::move(sent.Message);
          result.Receipt = std::move(sent.Receipt);
          return result;
        }
      } catch (...) {
        if (!HoldBack(std::current_exception())) throw;
      }
    }
  }
  return holdMessage(command_id, payload, req, author);
}

api::QueueMessageResult Delivery::holdMessage(const std::string& command_id,
                                              const std::string& payload,
                                              const api::QueueMessageRequest& req,
                                              const std::string& author) {
  bool replayed = false;
  const auto write = [&](store::Tx& tx) {
    std::optional<model::Session> s = dal::GetSession(tx, req.ID);
    if (!s) throw fail::SessionNoSession(req.ID);
    if (s->State != model::State::kActive) throw fail::SessionOnlyActiveSessionTakesMessage(req.ID);
    const base::Time at = core_.now();
    model::Held h;
    h.ID = core_.newID("hm_");
    h.SessionID = req.ID;
    h.CommandID = command_id;
    h.Text = req.Text;
    h.Author = author;
    h.MemoryRefs = req.GetMemoryRefs();
    for (const auto& r : req.GetSessionRefs()) {
      if (r) h.SessionRefs.push_back(model::SessionRef{r->ID, r->Title});
    }
    for (const auto& p : req.GetPeople()) {
      if (p) h.People.push_back(model::PersonRef{p->Username, ""});
    }
    if (std::optional<Quoted> q = mentions_.quoted(tx, req.ID, req.Quote.get())) {
      h.QuoteID = q->id;
      h.QuoteExcerpt = q->excerpt;
    }
    h.CreatedAt = at;
    dal::InsertHeld(tx, h);
    api::QueueMessageResult r;
    r.Held = packHeld(h);
    r.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
    return r;
  };
  api::QueueMessageResult result =
      commands_.Written<api::QueueMessageResult>(command_id, payload, write, &replayed);
  if (replayed && result.Receipt) result.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  wakeHeld();
  return result;
}

std::shared_ptr<api::HeldMessage> Delivery::packHeld(const model::Held& h) {
  auto m = std::make_shared<api::HeldMessage>();
  m->ID = h.ID;
  m->SessionID = h.SessionID;
  m->Text = h.Text;
  m->CreatedAt = hostcontract::Timestamp(h.CreatedAt);
  if (!h.SessionRefs.empty()) {
    m->SessionRefs.emplace();
    for (const model::SessionRef& r : h.SessionRefs) {
      auto x = std::make_shared<api::SessionRef>();
      x->ID = r.ID;
      x->Title = r.Title;
      m->SessionRefs->push_back(std::move(x));
    }
  }
  if (!h.People.empty()) {
    m->People.emplace();
    for (const model::PersonRef& p : h.People) {
      auto x = std::make_shared<api::PersonRef>();
      x->Username = p.Username;
      m->People->push_back(std::move(x));
    }
  }
  if (!h.Reason.empty()) {
    m->Reason = h.Reason;
    m->ReasonKind = h.Reason == kStopped ? "stopped" : h.Reason == kNoRun ? "no_run" : "refused";
  }
  return m;
}

api::ListHeldMessagesResult Delivery::ListHeldMessages(const api::ListHeldMessagesRequest& req) {
  hostcontract::CheckID("id", req.ID);
  std::vector<model::Held> held;
  try {
    st_->Read([&](store::Tx& tx) {
      if (!dal::GetSession(tx, req.ID)) throw fail::SessionNoSession(req.ID);
      held = dal::HeldOf(tx, req.ID);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  api::ListHeldMessagesResult r;
  r.Items.emplace();
  for (const model::Held& h : held) r.Items->push_back(packHeld(h));
  return r;
}

api::CancelHeldMessageResult Delivery::CancelHeldMessage(const api::CancelHeldMessageRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  hostcontract::CheckID("held_id", req.HeldID);
  api::CancelHeldMessageResult result;
  bool replayed = false;
  const auto write = [&](store::Tx& tx) {
    if (!dal::DeleteHeld(tx, req.ID, req.HeldID)) {
      throw fail::SessionNoMessageHeldSession(req.HeldID, req.ID);
    }
    api::CancelHeldMessageResult r;
    r.Receipt = hostcontract::Receipt(command_id, std::nullopt, core_.now());
    return r;
  };
  result = commands_.Written<api::CancelHeldMessageResult>(command_id, receipt::PayloadOf(req),
                                                           write, &replayed);
  if (replayed && result.Receipt) result.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  return result;
}

// ---- what an interrupt does to them ----

bool Delivery::stopHeld(const std::string& session_id) {
  int64_t stopped = 0;
  try {
    st_->Commit([&](store::Tx& tx) { stopped = dal::StopHeld(tx, session_id, kStopped); });
  } catch (const std::exception& e) {
    log_.Warn("held messages: not stopped", {{"session", session_id}, base::log::Err("error", e)});
    return false;
  }
  return stopped > 0;
}

void Delivery::resumeHeld(const std::string& session_id) {
  try {
    st_->Commit([&](store::Tx& tx) { dal::ResumeHeld(tx, session_id, kStopped); });
  } catch (const std::exception& e) {
    log_.Warn("held messages: not resumed", {{"session", session_id}, base::log::Err("error", e)});
  }
  wakeHeld();
}

// ---- the loop ----

void Delivery::wakeHeld() {
  std::lock_guard lock(heldWakeMu_);
  heldWake_.request_stop();
}

std::stop_token Delivery::heldWoken() {
  std::lock_guard lock(heldWakeMu_);
  if (heldWake_.stop_requested()) heldWake_ = std::stop_source();
  return heldWake_.get_token();
}

void Delivery::runHeld(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Both taken before the round, so that a change or a wake during it is not missed.
    std::shared_ptr<const base::Signal> changed = statuses_.Changed();
    std::stop_token woken = heldWoken();
    bool waiting = true;
    try {
      waiting = serveHeld();
    } catch (const std::exception& e) {
      log_.Warn("held messages: a round failed", {base::log::Err("error", e)});
    }
    // A message is held only by a write that wakes the loop (holdMessage, resumeHeld): with none
    // waiting, a session's move has nothing to type, and only the wake ends the wait.
    if (!waiting) changed.reset();
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_wake(woken, [&either] { either.request_stop(); });
    base::AwaitFirst(ctx_.WithStop(either.get_token()), {changed});
  }
}

bool Delivery::serveHeld() {
  std::vector<model::Held> next;
  try {
    st_->Read([&](store::Tx& tx) { next = dal::HeldNext(tx); });
  } catch (const std::exception& e) {
    log_.Warn("held messages: not read", {base::log::Err("error", e)});
    return true;
  }
  for (const model::Held& h : next) {
    if (ctx_.Cancelled()) break;
    typeHeld(h);
  }
  return !next.empty();
}

void Delivery::typeHeld(const model::Held& h) {
  // Typed under its own id: the person's retry of the QueueMessage replays the hold and never
  // types the text twice.
  api::SendMessageRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = h.ID;
  req.ID = h.SessionID;
  req.Text = h.Text;
  if (!h.MemoryRefs.empty()) req.MemoryRefs = h.MemoryRefs;
  if (!h.SessionRefs.empty()) {
    req.SessionRefs.emplace();
    for (const model::SessionRef& r : h.SessionRefs) {
      auto x = std::make_shared<api::SessionRef>();
      x->ID = r.ID;
      x->Title = r.Title;
      req.SessionRefs->push_back(std::move(x));
    }
  }
  if (!h.People.empty()) {
    req.People.emplace();
    for (const model::PersonRef& p : h.People) {
      auto x = std::make_shared<api::PersonRef>();
      x->Username = p.Username;
      req.People->push_back(std::move(x));
    }
  }
  if (!h.QuoteID.empty()) {
    req.Quote = std::make_shared<api::QuoteOf>();
    req.Quote->ID = h.QuoteID;
    req.Quote->Excerpt = h.QuoteExcerpt;
  }
  const std::string payload = NamedPayload("session.SendHeldMessage", api::ToJSON(req), h.Author);

  std::exception_ptr err;
  bool no_run = false;
  if (inTurn(h.SessionID)) {
    // It joins the running turn where it can, else it waits for the turn to end.
    if (!Joins(req) || !Joinable(h.SessionID)) return;
    try {
      joinMessage(req, h.Author, std::nullopt, payload);
    } catch (...) {
      err = std::current_exception();
    }
  } else if (running(h.SessionID)) {
    try {
      sendMessage(req, h.Author, std::nullopt, payload);
    } catch (...) {
      err = std::current_exception();
    }
  } else {
    no_run = true;
  }
  if (err && HoldBack(err)) return;  // tried again at the next wake or change
  if (err && base::As<fail::Error>(err) == nullptr) {
    // Not a refusal but a fault here (the store's, most often): the person is not shown its
    // text, and the message waits. Given before and only its record failed, the next try
    // records it without typing it again.
    log_.Warn("held messages: not typed", {{"held", h.ID}, {"error", base::TextOf(err)}});
    return;
  }
  try {
    st_->Commit([&](store::Tx& tx) {
      if (no_run) {
        dal::FailHeld(tx, h.ID, kNoRun);
      } else if (err) {
        dal::FailHeld(tx, h.ID, FailText(err));
      } else {
        dal::DeleteHeld(tx, h.SessionID, h.ID);
      }
    });
  } catch (const std::exception& e) {
    log_.Warn("held messages: not recorded", {{"held", h.ID}, base::log::Err("error", e)});
    return;
  }
  // The session's held messages changed for whoever watches it.
  statuses_.notifyStatus(h.SessionID);
}

}  // namespace quav::session::service
