// The secretary service: whether the person's secretary runs on this device and with which
// choices, the routes of the secretary, and the main loop that keeps it going, each round a recipe
// of its parts' steps. The parts (each *_part.h, with its own state and lock) reach the service
// through its core (core.h) and each other through the pointers the service hands them here:
// the hosting, the kept-out names, the follows, the drafts, the candidates, the briefs, the
// pass-through, the handed entries, the conversation, the voice, the status and the turns.
//
// Locks, in the order they are taken: the conversation's rotation lock (every change of the
// conversation) before mu_ (the small state here) and the parts' own locks; the change mark's
// and the wake's locks are leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/module/secretary/service/briefs_part.h"
#include "app/module/secretary/service/candidates_part.h"
#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/conversation_part.h"
#include "app/module/secretary/service/core.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/handed_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/kept_part.h"
#include "app/module/secretary/service/options.h"
#include "app/module/secretary/service/passing_part.h"
#include "app/module/secretary/service/ports.h"
#include "app/module/secretary/service/receipts.h"
#include "app/module/secretary/service/status_part.h"
#include "app/module/secretary/service/turns_part.h"
#include "app/module/secretary/service/voice_part.h"
#include "app/port/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "server/api/model/secretary.h"
#include "server/pkg/handover/handover.h"

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::secretary::service {

class Service final : private Core {
 public:
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Once, after the host has started: the link watcher on a resident linked host, then ensure.
  void Start(const base::Context& ctx);
  // Ends the tasks and waits for them, and drops the hold on the conversation.
  void Close();
  // After every settings edit.
  void SettingsChanged();

  // GET /secretary/v1/secretary: after a fresh account read.
  api::GetSecretaryResult Get();
  // POST /secretary/v1/secretary/open.
  api::OpenSecretaryResult Open(const api::OpenSecretaryRequest& req);
  // POST /secretary/v1/inbox-host: this device hosts the account's secretary.
  api::MakeInboxHostResult MakeInboxHost();
  // GET /secretary/v1/wait: answers at the first change of the mark after `after`.
  api::WaitSecretaryResult Wait(const base::Context& ctx, const api::WaitSecretaryRequest& req);
  // The launch choices of a session's run; none for a purpose but the secretary's.
  std::optional<port::SecretaryAssist> AssistFor(const std::string& purpose);
  // The state on this host now.
  StateNow state();
  // The conversation the hosting device reported; empty when it cannot be read.
  std::string HostedConversation() { return hosting_.hostedConversation(); }
  // Whether this device hosts the account's secretary, and whether that is known.
  std::pair<bool, bool> InboxHostHere() { return hosting_.inboxHostHere(); }

  // Posts the secretary's message in a chat of two or a group topic. The message carries the
  // command id with ".reply" so that the account server sends a repeat once; the answer is the
  // same whether it applied or replayed it.
  api::ReplyResult Reply(const api::ReplyRequest& req);

  // The change mark: moved by every change of what the secretary shows.
  uint64_t ChangeMark() const { return mark_.Value(); }
  // Fired at the next move.
  std::shared_ptr<const base::Signal> MarkMoved() const { return mark_.Moved(); }
  std::shared_ptr<const base::Signal> Changed() const { return MarkMoved(); }

  Writes& writes() override { return writes_; }

  // The parts; their callers outside the service (its handler, the host's wiring, the tests and
  // the benches) reach their operations here.
  Hosting& hosting() { return hosting_; }           // the device hosting the account's secretary
  KeptNames& names() { return names_; }             // sessions' names, kept out of memory or not
  Follows& follows() { return follows_; }           // followed sessions, their news, owned objects
  Drafts& drafts() { return drafts_; }              // reply drafts and the replies watched for
  Candidates& candidates() { return candidates_; }  // group-chat messages the secretary judges
  HandedEntries& handed() { return handed_; }       // what is handed, the rules, the holds
  Conversation& conversation() { return conversation_; }  // which session, its opening, rotation
  Voice& voice() { return voice_; }                       // the run started again for the voice
  Status& status() { return status_; }     // what is shown and reported of the secretary
  Turns& turns() { return turns_; }        // the batch turns, the recap, the chats
  Briefs& briefs() { return briefs_; }     // the briefs kept for dispatched sessions
  Passing& passing() { return passing_; }  // what goes to the workers, and comes back

  // POST /secretary/v1/rotate: a fresh conversation given the old one's hand-off.
  api::RotateSecretaryResult Rotate(const api::RotateSecretaryRequest& req);
  // POST /secretary/v1/follow and /secretary/v1/dispatch.
  api::FollowResult Follow(const api::FollowRequest& req) { return follows_.Follow(req); }
  api::DispatchResult Dispatch(const api::DispatchRequest& req) { return follows_.Dispatch(req); }
  // POST /secretary/v1/reply-draft and /secretary/v1/reply-draft/discard.
  api::DraftReplyResult DraftReply(const api::DraftReplyRequest& req) {
    return drafts_.DraftReply(req);
  }
  api::DiscardReplyDraftResult DiscardReplyDraft(const api::DiscardReplyDraftRequest& req) {
    return drafts_.DiscardReplyDraft(req);
  }
  // A device call of the kind this service answers (the answer's JSON), or none for another
  // kind; throws a typed refusal.
  std::optional<std::string> AnswerCall(const std::string& kind, const std::string& body) {
    return drafts_.AnswerCall(kind, body);
  }

  // POST /secretary/v1/handed, /handed/take, /handover-draft, /handover-draft/discard,
  // /hand-back and /judge.
  api::HandToSecretaryResult Hand(const api::HandToSecretaryRequest& r) { return handed_.Hand(r); }
  api::TakeBackResult TakeBack(const api::TakeBackRequest& r) { return handed_.TakeBack(r); }
  api::HandoverDraftResult DraftHandover(const api::DraftHandoverRequest& r) {
    return handed_.DraftHandover(r);
  }
  api::HandoverDraftResult DiscardHandoverDraft(const api::DiscardHandoverDraftRequest& r) {
    return handed_.DiscardHandoverDraft(r);
  }
  api::HandBackMessageResult HandBackMessage(const api::HandBackMessageRequest& req) {
    return passing_.HandBackMessage(req);
  }
  api::JudgeCandidateResult JudgeCandidate(const api::JudgeCandidateRequest& req) {
    return candidates_.JudgeCandidate(req);
  }

  // The main loop, public so that a test runs it alone or takes its steps. Resident marks this
  // host resident as Start does, with none of the loop's tasks launched then or later; RunLoop
  // starts the loop alone among the service's tasks; deliverOne is the round's step that gives
  // the conversation at its prompt the batch of what waits.
  void Resident();
  void RunLoop();
  void deliverOne();

 private:
  // The core its parts reach.
  store::Store* store() override { return opt_.Store; }
  base::TimeSource& clock() override { return *now_; }
  const base::log::Logger& log() override { return opt_.Log; }
  const Options& options() override { return opt_; }
  service::ChangeMark& mark() override { return mark_; }
  service::Wake& wake() override { return wake_; }
  std::stop_token done() override { return done_.get_token(); }
  base::Tasks& tasks() override { return tasks_; }
  Choices choices() override;
  StateNow stateWith(const Choices& c) override;

  // The state and the start (state.cc).
  api::Secretary secretaryWith();
  void ensure(const base::Context& ctx);
  void launch(const base::Context& ctx);
  void openAtStart();
  bool closing() const { return done_.stop_requested(); }
  void signalWake();
  void moveMark() { mark_.Move(); }
  std::string commandID(std::string_view prefix);
  // The main loop (loop.cc).
  void deliver(std::stop_token stop);
  // One round; true when a claim it made failed (and fired the wakes of its own write).
  bool round(bool& full);
  void openWhenDue();
  void openMoved();

  Options opt_;
  base::TimeSource* const now_;

  std::mutex mu_;  // guards resident_, startOwed_, openTried_
  bool resident_ = false;
  bool startOwed_ = false;
  std::optional<base::Instant> openTried_;

  service::ChangeMark mark_;
  service::Wake wake_;

  std::stop_source done_;
  std::once_flag closed_, started_;
  base::Tasks tasks_;

  Writes writes_;
  Hosting hosting_{*this};
  KeptNames names_{*this};
  Follows follows_{*this, {.Names = &names_}};
  Drafts drafts_{*this, {.Hosting = &hosting_}};
  Candidates candidates_{*this, {.Hosting = &hosting_}};
  Briefs briefs_{*this, {.Names = &names_}};
  Passing passing_{*this, {.Hosting = &hosting_, .Follows = &follows_, .Names = &names_}};
  HandedEntries handed_{*this,
                        {.Hosting = &hosting_,
                         .Names = &names_,
                         .Follows = &follows_,
                         .Passing = &passing_,
                         .Drafts = &drafts_}};
  Conversation conversation_{*this, {.Hosting = &hosting_, .Turns = &turns_}};
  Voice voice_{*this, {.Hosting = &hosting_, .Conversation = &conversation_, .Turns = &turns_}};
  Status status_{
      *this,
      {.Hosting = &hosting_, .Conversation = &conversation_, .Turns = &turns_, .Handed = &handed_}};
  Turns turns_{*this,
               {.Hosting = &hosting_,
                .Names = &names_,
                .Follows = &follows_,
                .Drafts = &drafts_,
                .Candidates = &candidates_,
                .Briefs = &briefs_,
                .Passing = &passing_,
                .Handed = &handed_}};

  base::Duration nextBrief_{};  // the main loop's only: when the nearest brief falls due
  base::Duration nextVoice_{};  // the main loop's only: when the voice wants a round
};

}  // namespace quav::secretary::service
