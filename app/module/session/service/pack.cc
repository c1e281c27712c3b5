/*
 * Turns stored rows into the objects the API sends. Messages, requests and turns are copied by
 * free functions that depend on the row alone, whereas a runtime is joined with what its live run
 * holds in memory at that moment. The common rule is that an optional API field stays absent when
 * the row has nothing for it, so an empty string or list in the store rarely reaches a client as
 * an empty value. The exceptions are marked where they occur.
 */
#include "app/module/session/pack/pack.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/session/service/service.h"
#include "server/api/model/question.h"
#include "server/api/model/session.h"

namespace quav::session::service {

// ---- packing the conversation: messages, turns and requests ----

std::shared_ptr<api::Message> PackMessage(const model::Message& m) {
  auto r = std::make_shared<api::Message>();
  r->ID = m.ID;
  // The cast carries the number across unchanged, so the model's author values and the API's must
  // stay equal. The same holds for the state, source and end reason casts further down.
  r->Author = static_cast<api::MessageAuthor>(m.Author);
  r->Text = m.Text;
  r->Revision = m.Revision;
  r->Final = m.Final;
  // A message outside any turn has an empty id in its row and no TurnID at all in the API.
  // RuntimeID below is copied as it is, even when empty.
  if (!m.TurnID.empty()) r->TurnID = m.TurnID;
  r->RuntimeID = m.RuntimeID;
  r->CreatedAt = hostcontract::Timestamp(m.CreatedAt);
  r->UpdatedAt = hostcontract::Timestamp(m.UpdatedAt);
  r->Seq = m.Seq;
  // The author decides which extra fields go out, and fields of another kind of author are dropped
  // even if the row holds them: a host message whose row had a QuoteID would still be sent without
  // a Quote.
  switch (m.Author) {
    case model::Author::kPerson: {
      if (!m.AuthorAccountID.empty()) r->AuthorAccountID = m.AuthorAccountID;
      if (std::optional<model::MessageMemory> mem = m.MemoryOf()) {
        auto x = std::make_shared<api::MessageMemory>();
        x->Chosen = mem->Chosen;
        x->Recalled = mem->Recalled;
        if (!mem->InjectionID.empty()) x->InjectionID = mem->InjectionID;
        r->Memory = std::move(x);
      }
      // Who a relayed message came from means nothing without the session it came from.
      if (!m.FromSession.empty()) {
        r->FromSession = m.FromSession;
        if (!m.FromAgent.empty()) r->FromAgent = m.FromAgent;
        if (!m.FromTitle.empty()) r->FromTitle = m.FromTitle;
      }
      // The title follows the run's id: once ViaRun is set, ViaTitle is sent even when empty,
      // unlike FromTitle above.
      if (!m.ViaRun.empty()) {
        r->ViaRun = m.ViaRun;
        r->ViaTitle = m.ViaTitle;
      }
      if (!m.QuoteID.empty()) {
        auto q = std::make_shared<api::QuoteOf>();
        q->ID = m.QuoteID;
        q->Excerpt = m.QuoteExcerpt;
        r->Quote = std::move(q);
      }
      std::vector<model::SessionRef> refs = m.SessionRefList();
      // The list is created only when there is something to put in it, so a client sees no list
      // rather than an empty one. People and Actions below follow the same rule.
      if (!refs.empty()) {
        r->SessionRefs.emplace();
        for (const model::SessionRef& ref : refs) {
          auto x = std::make_shared<api::SessionRef>();
          x->ID = ref.ID;
          x->Title = ref.Title;
          r->SessionRefs->push_back(std::move(x));
        }
      }
      std::vector<model::PersonRef> people = m.PeopleList();
      if (!people.empty()) {
        r->People.emplace();
        for (const model::PersonRef& p : people) {
          auto x = std::make_shared<api::PersonRef>();
          x->Username = p.Username;
          if (!p.AccountID.empty()) x->AccountID = p.AccountID;
          r->People->push_back(std::move(x));
        }
      }
      break;
    }
    case model::Author::kHost: {
      if (!m.HostKind.empty()) r->HostKind = m.HostKind;
      if (!m.HostRef.empty()) r->HostRef = m.HostRef;
      // Presence is decided by Args() and not by size, so a map that is present but empty is still
      // sent.
      if (std::optional<std::map<std::string, std::string>> args = m.Args()) r->HostArgs = *args;
      std::vector<model::Action> actions = m.ActionList();
      if (!actions.empty()) {
        r->Actions.emplace();
        for (const model::Action& a : actions) {
          auto x = std::make_shared<api::MessageAction>();
          x->Kind = a.Kind;
          if (!a.Value.empty()) x->Value = a.Value;
          r->Actions->push_back(std::move(x));
        }
      }
      break;
    }
    default:
      break;  // the agent's messages carry only what every message has
  }
  return r;
}

std::shared_ptr<api::HeldRequest> PackRequest(const model::Request& q) {
  auto r = std::make_shared<api::HeldRequest>();
  r->ID = q.ID;
  r->Kind = q.Kind;
  r->Text = q.Text;
  r->Choices = q.Choices;
  r->State = static_cast<api::HeldRequestState>(q.State);
  r->AnswerChoice = q.AnswerChoice;
  r->AnswerText = q.AnswerText;
  if (!q.TurnID.empty()) r->TurnID = q.TurnID;
  r->RuntimeID = q.RuntimeID;
  r->CreatedAt = hostcontract::Timestamp(q.CreatedAt);
  if (q.ResolvedAt) r->ResolvedAt = hostcontract::Timestamp(*q.ResolvedAt);
  r->Seq = q.Seq;
  // The store keeps no empty list of questions or answers: a request has them or it has none.
  if (!q.Questions.empty()) {
    r->Questions.emplace();
    for (const model::Question& question : q.Questions) {
      auto x = std::make_shared<api::HeldQuestion>();
      x->ID = question.ID;
      x->Text = question.Question;
      x->Header = question.Header;
      // Created before the loop and without a check, so a question that has no options carries an
      // empty list here, unlike Questions and Answers, which are left out when empty.
      x->Options.emplace();
      for (const model::QuestionOption& o : question.Options) {
        auto y = std::make_shared<api::QuestionOption>();
        y->Label = o.Label;
        y->Description = o.Description;
        if (!o.Preview.empty()) y->Preview = o.Preview;
        x->Options->push_back(std::move(y));
      }
      x->MultiSelect = question.MultiSelect;
      x->AllowOther = question.AllowOther;
      r->Questions->push_back(std::move(x));
    }
  }
  if (!q.Answers.empty()) {
    r->Answers.emplace();
    for (const model::QuestionAnswer& a : q.Answers) {
      auto x = std::make_shared<api::QuestionAnswer>();
      x->QuestionID = a.QuestionID;
      // The names change on the way: the row's Choices become Selections, and its Other becomes
      // Text.
      x->Selections = a.Choices;
      x->Text = a.Other;
      r->Answers->push_back(std::move(x));
    }
  }
  if (!q.ClosedReason.empty()) r->ClosedReason = q.ClosedReason;
  r->Detail = pack::Detail(q.Detail);
  return r;
}

// ---- the runtimes ----

Packing::Packing(Core& core, Needs needs)
    : Part(core), needs_(std::move(needs)), statuses_(*needs_.Statuses) {}

std::shared_ptr<LiveRun> Packing::sessionRun(const std::string& session_id) {
  return needs_.SessionRun(session_id);
}

bool Packing::inBackground(const std::string& session_id) {
  std::shared_ptr<LiveRun> run = sessionRun(session_id);
  if (!run) return false;
  // Only the id is filled in, which makes this a key for the look-up and not a real row; if
  // runFactsOf comes to read other fields of the runtime, they must be set here too.
  model::Runtime rt;
  rt.ID = run->runtimeID;
  return statuses_.runFactsOf(rt).backgroundWork;
}

std::optional<int32_t> Packing::backgroundOf(const std::optional<model::Runtime>& rt) {
  // Jobs are counted only for a runtime that is live and waiting at its prompt. In any other state
  // the answer is "none", even if jobs are running.
  if (!rt || !rt->Live() || rt->Readiness != model::Readiness::kAtPrompt) return std::nullopt;
  const int64_t n = LiveRun::inBackground(core_.runOf(rt->ID));
  if (n <= 0) return std::nullopt;
  // The count is 64 bits wide and the API field 32, so it is capped before the cast: 3 stays 3,
  // while 3000000000 becomes 2147483647 and not a negative number.
  return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

std::shared_ptr<api::Runtime> Packing::packRuntime(const std::optional<model::Runtime>& rt,
                                                   const model::Session& s) {
  if (!rt) return nullptr;
  std::shared_ptr<api::Runtime> r = packRuntime(*rt);
  // The run is looked up again after the other overload did its own look-up. If it has gone in
  // between, the runtime is still returned, just without the next-start fields.
  std::shared_ptr<LiveRun> run = rt->Live() ? core_.runOf(rt->ID) : nullptr;
  if (!run) return r;
  // What the next start would change is kept beside the run's own record, not in it.
  const harness::Settings next = run->nextStart(s);
  // An empty setting means there is nothing to show for it. With both empty the runtime goes out
  // as packed, so no harness report is created merely to hold blanks.
  if (next.Model.empty() && next.Effort.empty()) return r;
  // The packed runtime may have no harness report yet, and the two fields need one to sit in.
  if (!r->Harness) r->Harness = std::make_shared<api::HarnessReport>();
  if (!next.Model.empty()) r->Harness->NextModel = next.Model;
  if (!next.Effort.empty()) r->Harness->NextEffort = next.Effort;
  return r;
}

std::shared_ptr<api::Runtime> Packing::packRuntime(const model::Runtime& rt) {
  std::shared_ptr<LiveRun> run = rt.Live() ? core_.runOf(rt.ID) : nullptr;
  // Without a live run the row is packed alone, with neither a report nor a background count.
  if (!run) return pack::RuntimeLive(rt, std::nullopt);
  std::shared_ptr<api::Runtime> r = pack::RuntimeLive(rt, run->report());
  r->Background = backgroundOf(rt);
  return r;
}

}  // namespace quav::session::service

namespace quav::session::service {

std::shared_ptr<api::Turn> PackTurn(const model::Turn& t) {
  auto r = std::make_shared<api::Turn>();
  r->ID = t.ID;
  r->RuntimeID = t.RuntimeID;
  r->Turn = t.ExtID;
  r->State = static_cast<api::TurnState>(t.State);
  r->OpenedAt = hostcontract::Timestamp(t.OpenedAt);
  if (t.EndedAt) r->EndedAt = hostcontract::Timestamp(*t.EndedAt);
  r->Error = t.Error;
  // Always created, so a turn without injections carries an empty list, not an absent one.
  r->Injections.emplace();
  for (const model::TurnInjection& in : t.Injections) {
    auto x = std::make_shared<api::InjectionRecord>();
    x->Refs = in.Refs;
    x->Hook = in.Hook;
    x->At = hostcontract::Timestamp(in.At);
    if (!in.InjectionID.empty()) x->InjectionID = in.InjectionID;
    if (!in.Ranking.empty()) x->Ranking = in.Ranking;
    r->Injections->push_back(std::move(x));
  }
  r->MemoryRefs = t.MemoryRefs;
  r->Seq = t.Seq;
  if (t.Source != model::TurnSource::kUnknown) r->Source = static_cast<api::TurnSource>(t.Source);
  // A running turn has not ended, whatever reason an earlier write left behind.
  if (t.EndReason != model::EndReason::kUnknown && t.State != model::TurnState::kRunning) {
    r->EndReason = static_cast<api::EndReason>(t.EndReason);
  }
  if (t.Usage) {
    auto u = std::make_shared<api::TurnUsage>();
    u->Input = t.Usage->Input;
    u->CacheRead = t.Usage->CacheRead;
    u->CacheWrite = t.Usage->CacheWrite;
    u->Output = t.Usage->Output;
    u->Reasoning = t.Usage->Reasoning;
    u->Partial = t.Usage->Partial;
    r->Usage = std::move(u);
  }
  if (!t.StartedBy.empty()) r->StartedBy = t.StartedBy;
  if (!t.StartedFrom.empty()) r->StartedFrom = t.StartedFrom;
  if (!t.StartedVia.empty()) r->StartedVia = t.StartedVia;
  // Sent only when true; a turn that was not copied leaves the field out instead of saying false.
  if (t.Copied) r->Copied = true;
  // Zero or less counts as unknown and leaves the field absent, so a client does not show a
  // context of 0 tokens. The window below is treated alike.
  if (t.ContextTokens > 0) r->ContextTokens = t.ContextTokens;
  if (t.ContextWindow > 0) r->ContextWindow = t.ContextWindow;
  if (!t.Model.empty()) r->Model = t.Model;
  return r;
}

}  // namespace quav::session::service
