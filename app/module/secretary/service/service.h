// The secretary service: whether the person's secretary runs on this device and with which
// choices, its conversation (an ordinary session of purpose "secretary"), the main loop that keeps
// it going, its status, the reports of that status to the account server, the hosting of the
// account's secretary by one of its devices, and the receipted writes and Reply.
//
// Locks, in the order they are taken: rotating_ (every change of the conversation) before mu_
// (the small state), holding_ and the change mark's lock; reading_ and reporting_ before the
// status record's lock. The hosting caches have locks of their own, held only to copy fields.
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

#include "app/internal/backoff/backoff.h"
#include "app/module/secretary/service/answered.h"
#include "app/module/secretary/service/briefs.h"
#include "app/module/secretary/service/candidates.h"
#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/drafts.h"
#include "app/module/secretary/service/follow.h"
#include "app/module/secretary/service/owned.h"
#include "app/module/secretary/service/passthrough.h"
#include "app/module/secretary/service/ports.h"
#include "app/module/secretary/service/receipts.h"
#include "app/port/modules.h"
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

namespace quav::api {
struct InboxItem;
enum class InboxState : int64_t;
struct ReportSecretaryRequest;
struct SendSessionOpRequest;
struct SessionOpResult;
struct SecretaryHolds;
struct SessionSummary;
}  // namespace quav::api

namespace quav::secretary::service {

struct Arrival;
struct EntryWords;
struct HandedRow;

// A reply's body, in characters after trimming.
inline constexpr size_t kMaxReplyBody = 20000;
// The longest wait of a long poll of the change mark.
inline constexpr int32_t kMaxWaitMs = 30000;
// The account setting that names the device hosting the account's secretary.
inline constexpr char kInboxHost[] = "secretary.inbox_host";
// The purpose of the secretary's own sessions.
inline constexpr char kPurpose[] = "secretary";

// The secretary's effective settings, resolved afresh at every use.
struct Choices {
  std::string Instructions;  // blank: the built-in instructions
  bool Enabled = false;
  std::string Harness;      // empty when no run can start; Unavailable says why
  std::string Unavailable;  // why no run can start, in words for the person
  std::string Model;
  std::string Effort;
  std::string Allow;  // read, local or all
  std::string Profile;
  std::string Mode;
  bool ModeKept = false;  // the harness keeps a conversation's mode: a new mode needs a new one
  base::Duration RotateIdle{};
  base::Duration CompactIdle{};
  base::Duration RecapAfter{};
  int64_t FollowReply = 0;
  base::Duration StallAfter{};
  base::Duration BriefWait{};
  int64_t BatchItems = 0;
  int64_t BatchChars = 0;
  std::vector<std::string> Watch;
  std::string Candidates;
  int64_t CandidateBudget = 0;
  std::string Compact;
  int64_t CompactOver = 0;
  bool StartWithHost = false;
  std::string Spoken;        // empty, with_text or voice_only
  std::string SpokenUnread;  // why the account's voice could not be read; empty when it was
  // Per arrival kind (direct, mention, finished, card): hand or keep; then the rules read first.
  handover::Choices Hand;
  std::vector<handover::Rule> HandRules;
};

// How the secretary's harness run is launched.
struct Assist {
  std::vector<std::string> ToolServer;
  std::map<std::string, std::string> ToolEnv;
  std::vector<std::string> Allow;  // tools the harness runs without asking
  std::string Instructions;
  std::string Model, Effort, Profile, Mode, Unavailable;
  std::function<void(const std::string& runtime_id)> Started;
};

// The account's values of the secretary settings, by full name ("secretary.model").
using Values = std::map<std::string, std::string>;

struct Options {
  service::Sessions* Sessions = nullptr;
  service::Account* Account = nullptr;  // none: the host has no account service
  port::Server* Server = nullptr;       // where status reports go
  port::LinkLogin* Link = nullptr;      // the signed-in login; none without an account link
  store::Store* Store = nullptr;
  base::TimeSource* Now = nullptr;  // nullptr: the system's clock
  base::log::Logger Log{};
  service::Replies* Replies = nullptr;  // none: the host has no account service
  service::Places* Places = nullptr;    // none: replies go unchecked
  // none: no inbox, and no chat reply requests reach the secretary
  service::Inbox* Inbox = nullptr;
  service::Chats* Chats = nullptr;         // none: the host has no account service
  service::Objects* Objects = nullptr;     // none: the host has no account service
  port::ProjectNames* Projects = nullptr;  // none: projects go unnamed
  // The effective choices over the account's own values; unset: the fixed choices below.
  std::function<service::Choices(const Values& account)> Choices{};
  bool Enabled = false;
  std::string Harness, Unavailable, Model, Effort, Profile, Mode, Allow;
  bool StartWithHost = false;
  base::Duration RotateIdle{};
  // This host's own secretary settings that are not at their defaults, by full name.
  std::function<Values()> Local{};
  // The secretary's tools by group (own, read, local, answer, others, handover), and all of them.
  std::map<std::string, std::vector<std::string>> Groups{};
  std::vector<std::string> Tools{};
  std::string Dir;  // the secretary's working folder
  // The sentence naming the signed-in person's pronouns; empty for none.
  std::function<std::string()> People{};
  std::vector<std::string> ToolServer{};  // the tool server's command line; empty for none
  std::map<std::string, std::string> ToolEnv{};
  bool Resident = false;  // a resident host, not one composed for a single command
  // Batch turns, rotation and the voice: the person's presence (anybody holds the host, and when
  // the last client left, with a signal of the next change); none: no recap is ever armed.
  std::function<PresenceNow()> Presence{};
  // A session's organisation, and whether it keeps itself out of memory.
  std::function<KeptOutAnswer(const std::string& session_id)> KeptOut{};
  // Whether the chat copy is live; none: it is. Pending chats are read only while it is.
  std::function<bool()> ChatsLive{};
  // The Feishu plugin's voice settings by account setting name; throws when they cannot be read.
  std::function<Values()> Voice{};
  base::Duration VoiceQuiet{};   // 0: 3 s
  base::Duration PromptWait{};   // 0: 60 s
  base::Duration HandoffWait{};  // 0: 180 s
  // The router's reach: sends a session op (none: this host cannot hand work into a Subject);
  // a project's name by id; the inbox's items of a state (none for every state but snoozed), at
  // most a limit; a group topic's last message, none when the copy holds no such topic.
  port::SessionOpSender* Ops = nullptr;
  std::function<std::vector<std::shared_ptr<api::InboxItem>>(std::optional<api::InboxState>, int)>
      InboxItems{};
  std::function<std::optional<int64_t>(const std::string& chat, int64_t topic)> TopicLast{};
};

// The secretary's state on this host, and why.
struct StateNow {
  api::SecretaryState State = api::SecretaryState::OFF;
  std::string Reason;
};

class Service {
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
  std::optional<Assist> AssistFor(const std::string& purpose);
  // The state on this host now.
  StateNow state();
  // The conversation the hosting device reported; empty when it cannot be read.
  std::string HostedConversation();
  // Whether this device hosts the account's secretary, and whether that is known.
  std::pair<bool, bool> InboxHostHere();

  // Posts the secretary's message in a chat of two or a group topic. The message carries the
  // command id with ".reply" so that the account server sends a repeat once; the answer is the
  // same whether it applied or replayed it.
  api::ReplyResult Reply(const api::ReplyRequest& req);

  // The change mark: moved by every change of what the secretary shows.
  uint64_t ChangeMark() const;
  // Fired at the next move.
  std::shared_ptr<const base::Signal> MarkMoved() const;
  std::shared_ptr<const base::Signal> Changed() const { return MarkMoved(); }

  Writes& writes() { return writes_; }

  // POST /secretary/v1/rotate: a fresh conversation given the old one's hand-off.
  api::RotateSecretaryResult Rotate(const api::RotateSecretaryRequest& req);
  // ---- the router's operations (follow.cc, drafts.cc) ----
  // POST /secretary/v1/follow and /secretary/v1/dispatch.
  api::FollowResult Follow(const api::FollowRequest& req);
  api::DispatchResult Dispatch(const api::DispatchRequest& req);
  // The router's loop steps and cards, run by the main loop while READY here.
  void endFollows();
  void learnPullRequests();
  // The news of followed sessions due now, each claimed for this round.
  std::vector<Card> newsCards();
  // The followed sessions, oldest follow first, with what each owns.
  std::vector<std::shared_ptr<api::FollowedSession>> followedSessions();
  std::vector<std::shared_ptr<api::FollowedSession>> withOwns(
      std::vector<std::shared_ptr<api::FollowedSession>> followed);
  std::vector<std::string> following();
  // The news of every followed session due now (first: the first only), unclaimed.
  std::vector<NewsItem> newsAll(bool first);
  // Whether news waits, and its text.
  std::optional<Followed> news(std::string* text = nullptr);
  // A claim of one item for this round: its release, or null when it is not claimed.
  std::function<void()> claimNews(const NewsItem& item);
  // The acknowledgement of news told.
  void acknowledgeNews(const Followed& f);
  // The canonical key of each pull request and issue whose repository id is known.
  void canonicalOwns(std::vector<OwnedObject>& objects);
  // The worker owning a card's object, with the object's key as stored.
  std::optional<std::pair<std::string, std::string>> cardOwner(const std::string& object,
                                                               const std::string& name);
  void learnRepo(const api::InboxItem& item);
  std::string workerGone(const std::string& worker);
  void disown(const std::string& worker);
  void letGoClosed(const std::string& worker, const std::string& object);
  // POST /secretary/v1/reply-draft and /secretary/v1/reply-draft/discard.
  api::DraftReplyResult DraftReply(const api::DraftReplyRequest& req);
  api::DiscardReplyDraftResult DiscardReplyDraft(const api::DiscardReplyDraftRequest& req);
  // A device call of the kind this service answers (the answer's JSON), or none for another
  // kind; throws a typed refusal.
  std::optional<std::string> AnswerCall(const std::string& kind, const std::string& body);
  void dropAnswered();
  std::vector<DraftRow> draftRows();
  std::vector<std::shared_ptr<api::HeldDraft>> draftList();
  // The "answered" cards of watched replies closed, and the end of settled watches.
  std::vector<Card> answeredCards();
  std::vector<Watched> watchedReplies();
  Closed closedBy(const Watched& w);
  // The place as the copy has it; none when it cannot be read.
  std::optional<ReplyPlace> place(const std::string& chat, int64_t topic);
  // What a new draft starts from: (after_seq, request_from).
  std::pair<int64_t, int64_t> baseline(const ReplyPlace& p);

  // ---- what is handed to the secretary (handed.cc) and the hand-over rules (handover.cc) ----
  api::HandToSecretaryResult Hand(const api::HandToSecretaryRequest& req);
  api::TakeBackResult TakeBack(const api::TakeBackRequest& req);
  api::HandoverDraftResult DraftHandover(const api::DraftHandoverRequest& req);
  api::HandoverDraftResult DiscardHandoverDraft(const api::DiscardHandoverDraftRequest& req);
  // The batch turn's cards of what was handed: one per queued entry, oldest first, and one per
  // entry that ended by itself while the secretary had it.
  std::vector<Card> HandedCards();
  std::vector<Card> EndedCards();
  // The main loop's steps of the router, run in every round while the secretary is READY here;
  // full in the first round and in rounds woken by the inbox. Public so that a test runs one.
  void settleHanded(bool full);
  void applyHandover(bool full);
  // Takes over, once, what the secretary held on the device it moved from.
  void seedHolds();
  // Admits the new messages of the watched group chats as candidates.
  void takeCandidates();

  // Passes the new events of unread cards about owned objects to their workers (the inbox is
  // read in full rounds, or when the last pass left something), then marks passed items read.
  void passCards(bool full);
  // Gives the passed events waiting for their workers to those at their prompt.
  void givePassed();
  // Marks read the inbox items whose events were passed to their workers.
  void markPassed();
  // The events of an inbox item's object to pass after the version passed last; throws when
  // they are to be read at a later look.
  std::vector<ItemEvent> readEvents(const api::InboxItem& item, const std::string& after);
  // Passes the new messages of owned topics to their workers.
  void passTopics();
  // Hands back the topic messages asking for a reply that their workers left for the stall time.
  void handBackUnanswered();

  // ---- pass-through to workers (passthrough.cc) ----
  api::HandBackMessageResult HandBackMessage(const api::HandBackMessageRequest& req);
  // The cards of passed events settled and not yet told to the secretary.
  std::vector<Card> PassedCards();
  // The cards of topic messages handed back and not yet told.
  std::vector<Card> HandedBackCards();

  // ---- group-chat candidates (candidates.cc) ----
  api::JudgeCandidateResult JudgeCandidate(const api::JudgeCandidateRequest& req);
  // The cards of the waiting candidates, oldest first; the batch gives them last.
  std::vector<Card> CandidateCards();

  // ---- what the secretary holds (holds.cc) ----
  // The bounded snapshot of its holds and the fingerprint of its JSON (16 hex digits); none and
  // empty when the store cannot be read.
  std::pair<std::shared_ptr<api::SecretaryHolds>, std::string> HeldSnapshot();
  // Before a batch, at the secretary's prompt: the take-over turn, when one waits. True when
  // no batch goes this round (told, or its telling failed and is tried again).
  bool TellTakenOver(const std::string& session_id);

 private:
  friend struct TurnsProbe;
  friend struct VoiceProbe;
  friend struct ClaimsProbe;
  // One reading of the account's settings.
  struct Reading {
    std::string Host;
    bool SignedIn = false;
    bool Present = false;  // values/set were read (signed in, no error)
    Values All;            // every listed secretary.* and voice.* value
    std::map<std::string, bool> Set;
    std::string Error;  // the reading failed: its text
  };
  struct HostCache {
    std::mutex mu;
    std::string host;
    bool here = false;
    std::optional<Values> values;  // none: the last reading was signed out
    std::optional<base::Instant> at;
    std::string carried;
    bool away = false;
    bool tried = false;
    std::string unread;  // the last reading failed while signed in: its text
    std::string seeded;  // the account whose holds this device took over since it became host
    // The pause after a claim that left no device named, until a reading names one or finds the
    // person signed out: when the next claim may go, and the last claim's failure (empty when the
    // server took or refused it).
    backoff::Backoff claims{10 * base::kSecond, 10 * base::kMinute};
    std::optional<base::Instant> claimAt;
    std::string claimFailed;
  };
  struct Reached {
    std::mutex mu;
    bool ok = false;
    std::string account;
    std::optional<std::string> session, state;
    bool online = false;
    std::shared_ptr<api::SecretaryHolds> holds;
  };
  struct DeviceCache {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<api::Device>> all;
    std::optional<base::Instant> at;
  };
  struct StatusRecord {
    std::mutex mu;  // a leaf lock: guards state and sent
    std::string state, sent;
    std::shared_ptr<api::SecretaryHolds> holds;  // what goes with state
    std::mutex reporting, reading;
  };

  // ---- state and start (state.cc) ----
  Choices choices();
  Choices choicesWith(const Values& account);
  std::string told(const Choices& c);
  StateNow stateWith(const Choices& c);
  api::Secretary secretaryWith();
  void ensure(const base::Context& ctx);
  void launch(const base::Context& ctx);
  void openAtStart();
  bool closing() const { return done_.stop_requested(); }
  void signalWake();
  std::string commandID(std::string_view prefix);
  bool handedWaits();
  // ---- the main loop (loop.cc) ----
  void deliver(std::stop_token stop);
  // One round; true when a claim it made failed (and fired the wakes of its own write).
  bool round(bool& full);
  void deliverOne();
  void openWhenDue();
  void openMoved();
  void reportStatus();
  std::pair<std::string, std::string> said(const std::shared_ptr<api::SessionSummary>& cur,
                                           const std::string& list_error);
  // ---- the router (follow.cc, ended.cc, owned.cc, ownedpr.cc) ----
  void commitMoved(const std::function<void(store::Tx&)>& fn);
  bool followEnds(const std::string& session, bool answered);
  std::vector<OwnedObject> ownsChecked(const std::vector<std::string>& owns);
  std::string makeInSubject(const std::string& id, const api::DispatchRequest& req);
  std::pair<std::string, std::shared_ptr<api::SessionSummary>> sessionOver(
      const std::string& session);
  std::pair<std::string, bool> finalReply(const std::string& session);
  std::string finishedTurn(Followed& f, const std::string& name, int64_t reply_max);
  bool stalled(Followed& f, const std::string& name, base::Duration after, std::string& text);
  static bool ackNews(store::Tx& tx, const Followed& f);
  static void endWithTurn(store::Tx& tx, const Followed& f);
  std::string repoID(const std::string& repo);
  void topicFloors(std::vector<OwnedObject>& objects);
  void convertOwned(const std::string& from, const std::string& to, const std::string& name);
  std::map<std::string, std::vector<std::string>> ownsOf();
  bool chatsLive();
  bool toldOpen(const std::string& chat, int64_t topic);
  std::string sessionName(const std::string& session, const std::string& by_agent);
  api::DiscardReplyDraftResult discardHere(const api::DiscardReplyDraftRequest& req);
  api::DiscardReplyDraftResult discardThere(const api::DiscardReplyDraftRequest& req);
  // ---- status, reports and change marks (status.cc) ----
  void moveMark();
  void noteShown();
  void setStatus(const std::string& word, const std::string& reason, const std::string& session,
                 const std::string& fingerprint = "",
                 std::shared_ptr<api::SecretaryHolds> holds = nullptr);
  void reportSecretary();
  void watchHolds(std::stop_token stop);
  void watchLink(std::stop_token stop);
  std::optional<port::Login> login();
  // ---- the conversation (conversation.cc) ----
  std::shared_ptr<api::SessionSummary> current();
  void open(const std::string& command_id);
  void openHeld(const std::string& command_id, const std::string& session_id);
  void syncReference();
  void dropReference();
  void failed(std::exception_ptr e);
  // Whether the choices need a new conversation in place of cur, opened with the stored run
  // choices given.
  bool newConversation(const api::SessionSummary& cur, const Choices& c, const std::string& session,
                       const std::string& model, const std::string& effort,
                       const std::string& mode);
  // The stored run choices: session, model, effort, mode; throws when they cannot be read.
  std::vector<std::string> storedRun();
  // ---- hosting (hosting.cc) ----
  Reading accountSettings(bool now);
  std::pair<std::string, bool> noteHost(const Reading& r);
  std::string elsewhere();
  std::string unnamed();
  bool takeAway();
  Values accountValues();
  Values accountValuesRead();
  std::string modeUnread();
  void forgetHost();
  std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> devices();
  bool hostGone(const std::string& id);
  std::string hostLabel(const std::string& id);
  void reached(api::Secretary& into);
  void carrySettings();
  bool carried();
  void retireElsewhere();
  std::pair<std::string, bool> inboxHostNow();
  // Each claims unless the pause after an earlier claim runs (asked: a request's claim, at once),
  // and tells whether its claim failed otherwise than by a refused compare.
  bool claimInbox(bool asked = false);
  bool claimUnchosen();
  bool takeOverHost();
  bool claim(const std::string& expected);
  // How long the pause before the next claim still runs; zero when none does.
  base::Duration claimIn();
  bool stateFact(const std::string& key);
  // ---- handed entries and the hand-over rules (handed.cc, handover.cc) ----
  EntryWords describe(const std::string& ref, bool events);
  EntryWords entryOf(const std::string& ref);
  std::vector<std::shared_ptr<api::Handed>> handedList();
  std::map<std::string, std::string> heldItems(bool fresh);
  std::optional<std::set<std::string>> openItems();
  std::pair<std::string, bool> inboxHost();
  void endHanded(const std::string& why, const HandedRow& row);
  std::vector<Arrival> arrivals(bool full);
  bool hasOrHadUnchanged(const Arrival& a);
  std::string stateValue(const std::string& key);
  bool holdsReported();
  // The greatest version of the object passed through as a card; 0 for none.
  int64_t objectPassed(const std::string& object);
  // ---- pass-through (passthrough.cc) ----
  void passCard(const api::InboxItem& item);
  bool passed(const std::string& item, const std::string& version);
  std::string lastPassed(const std::string& item);
  std::string decidedAt(const std::string& item);
  bool decidedItem(const api::InboxItem& item);
  bool passedItem(const api::InboxItem& item);
  void markRead(const std::string& item);
  // Whether a followed worker owns the group topic (never topic 0); whether the worker handed the
  // message back.
  bool ownedPlace(const std::string& chat, int64_t topic);
  bool heldBack(const std::string& chat, int64_t seq);
  // A worker's title, empty when it cannot be read or its session is kept out of memory.
  std::string workerName(const std::string& worker);
  std::vector<std::string> seenEvents(const api::InboxItem& item, const std::string& object,
                                      int64_t seen, bool& more);
  std::vector<std::pair<std::string, std::string>> ownedTopics();
  void answeredByWorker(const std::string& worker, const std::string& chat, int64_t topic,
                        int64_t cursor, const TopicView& read);
  std::pair<bool, bool> answeredOrLeft(const std::string& worker, const std::string& object,
                                       int64_t seq);
  void settlePass(int64_t state, const std::string& why, const std::string& item,
                  const std::string& version, const std::string& worker);
  Watch watching();
  void pruneCandidates(store::Tx& tx, int64_t now);
  std::vector<std::shared_ptr<api::SecretaryCandidate>> candidateList();
  void seedFrom(const std::string& account, const api::SecretaryHolds& snap);
  api::HandoverDraftResult writeDraft(const std::string& id, const Payload& payload,
                                      const std::string& text);
  // ---- batch turns and cards (batch.cc), recap and kept-out names (recap.cc) ----
  std::vector<Card> gather();
  bool give(const std::string& session_id, const std::vector<Card>& cards);
  std::string openList();
  std::optional<Card> recapCard();
  std::vector<Card> chatCards();
  void watchPresence();
  void markPresent(base::Time at);
  base::Time lastPresent();
  bool recapDue();
  struct KeptOut {
    bool kept = false, unknown = false;
    std::string org;
    std::string name(const std::string& session_id, const std::string& fallback) const;
  };
  KeptOut keptOf(const std::string& session_id);
  std::string handedTitle(const std::string& title, const std::string& session);
  std::vector<PendingChat> pendingChats();
  void markReply(const std::string& command_id, const std::string& chat, int64_t topic,
                 const std::string& state);
  void closeChats();
  // ---- briefs (briefs.cc) ----
  base::Duration sendBriefs();
  std::vector<std::pair<std::string, KeptBrief>> keptBriefs();
  void putBrief(const std::string& session_id, const KeptBrief& b);
  void sendBrief(const std::string& session_id, KeptBrief b);
  void failBrief(const std::string& session_id, const std::string& reason, bool uncertain,
                 const KeptBrief& b);
  std::vector<std::pair<std::string, BriefFailure>> briefFailures();
  std::vector<Card> briefFailedCards();
  // ---- voice mode (voice.cc) ----
  struct RunGiven {
    std::string spoken, model, effort, mode, profile, told, allow;
  };
  void noteStarted(const std::string& runtime_id, const RunGiven& given);
  bool pinned(Choices& c, std::string& told);
  base::Duration followVoice();
  void restartForVoice(const std::string& session_id, const std::string& runtime_id,
                       const std::string& spoken);
  std::pair<base::Duration, bool> reopenForVoice(const std::shared_ptr<api::SessionSummary>& cur);
  bool startsAgain(const api::SessionSummary& cur, const Choices& c);
  bool idleForVoice(const api::SessionSummary& cur);
  bool hasTurnFor();
  void carryVoice();
  // ---- rotation and the last turn (rotate.cc) ----
  void submit(const std::string& command_id, const std::string& session_id, const std::string& kind,
              const std::string& ref, const std::string& text);
  void turnedNow(const std::string& session_id);
  std::pair<base::Time, bool> lastTurn(const std::string& session_id);
  bool dueToRotate(const std::string& session_id);
  bool keepUp(const std::string& session_id);
  std::string rotate(const std::string& base);
  std::string rotateLocked(const std::string& base);
  bool atPrompt(const std::string& session_id, base::Duration wait,
                const std::function<bool()>& fn);
  void putFact(const std::string& key, const std::string& value);

  Options opt_;
  base::TimeSource* const now_;
  HostCache hosting_;
  Reached reached_;
  DeviceCache devs_;

  // guards reason_, resident_, startOwed_, openTried_, held_, objectReads_, passLeft_, repoIDs_,
  // newsInFlight_
  std::mutex mu_;
  int objectReads_ = 0;                         // object-event reads in this pass
  bool passLeft_ = false;                       // the last pass left an item to read again
  std::map<std::string, std::string> repoIDs_;  // owner/repo in lower case to its id
  std::set<std::string> newsInFlight_;          // sessions whose news is claimed this round
  std::string reason_;
  bool resident_ = false;
  bool startOwed_ = false;
  std::optional<base::Instant> openTried_;
  std::map<std::string, std::string> held_;  // session id to the inbox item of its requests

  // The main loop's wake: room for one pending signal.
  std::mutex wake_mu_;  // guards wake_
  std::shared_ptr<base::Signal> wake_ = std::make_shared<base::Signal>();

  std::stop_source done_;
  std::once_flag closed_, started_;
  base::Tasks tasks_;

  std::timed_mutex rotating_;
  std::mutex holding_;  // guards heldSession_ and releaseHeld_
  std::string heldSession_;
  std::function<void()> releaseHeld_;

  mutable std::mutex mark_mu_;  // a leaf lock: guards mark_, moved_ and shown_
  uint64_t mark_ = 0;
  std::shared_ptr<base::Signal> moved_ = std::make_shared<base::Signal>();
  std::string shown_;
  StatusRecord sec_;

  Writes writes_;
  // Reads an item's events to pass after a version (readEvents; a seam for its tests).
  std::function<std::vector<ItemEvent>(const api::InboxItem&, const std::string&)> events_ =
      [this](const api::InboxItem& item, const std::string& after) {
        return readEvents(item, after);
      };

  // Batch turns, recap, rotation (under mu_ unless said).
  std::set<std::string> leftOut_;
  base::Duration recapFor_{};
  bool here_ = false;
  std::map<std::string, base::Time> turned_;
  base::Time compactedAt_{};    // the main loop's only
  base::Duration nextBrief_{};  // the main loop's only: when the nearest brief falls due
  std::mutex sendingBriefs_;    // one brief pass at a time; only tried
  base::Duration nextVoice_{};  // the main loop's only: when the voice wants a round
  struct VoiceState {
    std::vector<std::pair<std::string, RunGiven>> started;  // runtime id, what it was given
    std::string runtime;
    bool asked = false;
    std::string tried;
    int refused = 0;
    base::Time quietSince{};
    std::optional<RunGiven> pin;
    std::string reopen, ended;
    int reopens = 0;
    base::Time reopenAt{}, endedAt{};
    std::string carried;  // the account the plugin's voice settings were carried to
  };
  std::mutex voiceMu_;  // guards voice_
  VoiceState voice_;
  struct KeptCache {
    std::mutex mu;
    std::map<std::string, std::pair<KeptOut, base::Instant>> all;
  } kept_;
};

// "prefix" and the time in UTC as 20240315T091502.123456789.
std::string StampedID(std::string_view prefix, base::Time t);
// The allowed tools of an allow choice: its groups' tools in order.
std::vector<std::string> AllowedTools(const std::map<std::string, std::vector<std::string>>& groups,
                                      std::string_view allow);

}  // namespace quav::secretary::service
