// The records service: the host's copy of the account's feeds and what is built on it, as the
// parts it owns (service.cc gives each what it needs):
//
//   copy_part.h      the copy's rows and frame application (copy.cc, tables.cc)
//   listings_part.h  the listings over the copy, and the answers a view applies (listings.cc)
//   sweep_part.h     touch stamps, the daily cache sweep and the millisecond clock (sweep.cc)
//   held_part.h      the held answers' five sets and their freshness (held.h, held.cc)
//   sync_part.h      the feed syncer, the sync status and sync now (sync.cc, status.cc)
//   login_part.h     login following and the device link feed (login.cc, notlive.cc)
//   longpoll_part.h  the account long poll over the change marks (longpoll.cc)
//   receipts_part.h  receipted local writes (receipts.cc)
//   hooks_part.h     the copy hooks: writes passed, answers learnt from, request hooks
//   serving_part.h   the account routes served and the read decision (serve.cc, readpath.cc,
//                    routetable.cc, http.h)
//
// and the leaves the parts share: the change marks (marks.h), the session-op wake (opswake.h)
// and the record counts (counts.h). A part reaches an earlier one by reference; what it needs of
// a later one it takes through its Needs, which the service implements.
//
// Locks: the syncer's mutex, the marks', the session-op wake's, the record counts', the copy owner
// mark's, each held-answers set's and the serving part's write marks'; all but the syncer's are
// leaves, and the syncer's is let go before the marks or the counts are taken. None is held across
// a store transaction, a server call or a wait, but the personal owner's ops lock (personal_.ops):
// it is taken first, and held while one personal op is looked up, checked, recorded by the
// project service and kept, so that two sends of one op id cannot both record it; the
// session-op wake's is taken under it. The store's single writer serialises every write
// transaction. Any task may call any operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/service/chats.h"
#include "app/module/records/service/copies.h"
#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/counts.h"
#include "app/module/records/service/held_part.h"
#include "app/module/records/service/hooks_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/longpoll_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/memories.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/receipts_part.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/sweep_part.h"
#include "app/module/records/service/sync_part.h"
#include "app/port/modules.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::api {
struct GetInboxSummaryRequest;
struct GetInboxSummaryResult;
struct InboxChanges;
struct ListInboxRequest;
struct ListInboxResult;
struct ChatWriteResult;
struct GetChatRequest;
struct GetChatResult;
struct GetChatTopicRequest;
struct GetChatTopicResult;
struct ListChatTopicsRequest;
struct ListChatTopicsResult;
struct ListChatsRequest;
struct ListChatsResult;
struct MarkInboxRequest;
struct MarkInboxResult;
struct MarkReplyRequestRequest;
struct SendChatMessageRequest;
struct AccountSettingResult;
struct FeedFrame;
struct ListAccountSettingsRequest;
struct ListAccountSettingsResult;
struct ResetSettingRequest;
struct SetSettingRequest;
struct SettingField;
struct GetProjectRequest;
struct GetProjectResult;
struct GetSessionMetaRequest;
struct GetSessionMetaResult;
struct GetSubjectRequest;
struct GetSubjectResult;
struct ListProjectsRequest;
struct ListProjectsResult;
struct ListSessionMetaRequest;
struct ListSessionMetaResult;
struct ListSubjectSessionsRequest;
struct ListSubjectSessionsResult;
struct ListSubjectsRequest;
struct ListSubjectsResult;
struct SubjectSession;
struct AccountListOrgsResult;
struct Device;
struct GetSessionOpRequest;
struct GetSessionOpResult;
struct GetSyncStatusRequest;
struct GetSyncStatusResult;
struct GetMemoryRequest;
struct GetMemoryResult;
struct GetUsageRequest;
struct GetUsageResult;
struct ListPeopleRequest;
struct ListPeopleResult;
struct Person;
struct ListSessionOpsRequest;
struct ListSessionOpsResult;
struct ReadSessionOpFileResult;
struct ReportSessionOpRequest;
struct SessionOp;
enum class SessionOpState : int64_t;
struct ListPresenceRequest;
struct ListPresenceResult;
struct ListTreeRequest;
struct ListTreeResult;
struct ListMemoriesRequest;
struct ListMemoriesResult;
struct ListUsageTurnsResult;
struct Memory;
struct SearchMemoriesRequest;
struct SearchMemoriesResult;
struct SearchRequest;
struct SearchResult;
struct SendSessionOpRequest;
struct Skill;
struct SessionOpResult;
struct SyncNowRequest;
struct SyncNowResult;
struct TreeChanges;
struct WaitAccountRequest;
struct WaitAccountResult;
// The session copies' lists.
struct GetSessionCopyRequest;
struct GetSessionCopyResult;
struct ListSessionCopyMessagesRequest;
struct ListSessionCopyMessagesResult;
struct ListSessionCopyTurnsRequest;
struct ListSessionCopyTurnsResult;
struct ListSessionCopyRequestsRequest;
struct ListSessionCopyRequestsResult;
}  // namespace quav::api

namespace quav::api::model {
class StoredTexts;
}  // namespace quav::api::model

namespace quav::base::http {
class ResponseWriter;
struct Request;
}  // namespace quav::base::http

namespace quav::port {
class LinkFeed;
struct Login;
}  // namespace quav::port

namespace quav::routes {
struct Bound;
struct Op;
}  // namespace quav::routes

namespace quav::records::service {

// Account settings: one settings service of the account server, and what it said of its list.
struct settingsSource {
  std::string name;                // the route service's name
  const routes::Op* op = nullptr;  // its ListAccountSettings
};
struct sourceListing {
  std::vector<std::shared_ptr<api::SettingField>> items;
  std::string notServedBy;  // the host that said it does not serve the list; empty when it does
};

class Service final : public port::ProjectNames,
                      public port::SessionOpSender,
                      private HeldAnswers::Needs,
                      private Copy::Needs,
                      private Syncer::Needs,
                      private Copies::Keeper {
 public:
  Service(store::Store& st, Options opt);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service over the store, its route tables built and checked: throws base::Error "records:
  // no reader for <keys>, which the IDL annotates copy" when a route the table annotates copy has
  // no reader (those that wait for their readers aside). Hands the Link the device link's feed.
  static std::unique_ptr<Service> New(store::Store& st, Options opt);
  // The background work: login following, the feed syncer, the follower of viewed sessions and
  // the cache sweep, until the context ends.
  void Run(const base::Context& ctx);

  // ---- The operations the host's routes and neighbours call ----
  // One call of an account route at the server's own path (Serving::Serve).
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, const routes::Op& op,
             std::optional<std::string> body) {
    serving_.Serve(w, r, op, std::move(body));
  }
  static bool HostOwn(std::string_view key) { return Serving::HostOwn(key); }
  api::SessionOpResult SendOp(const api::SendSessionOpRequest& req) override;  // sendop.cc
  // The own routes' operations (LongPoll::WaitAccount, Syncer::GetSyncStatus and SyncNow).
  api::WaitAccountResult WaitAccount(const base::Context& ctx, const api::WaitAccountRequest& req);
  api::GetSyncStatusResult GetSyncStatus(const api::GetSyncStatusRequest& req);
  api::SyncNowResult SyncNow(const api::SyncNowRequest& req);
  // The feed the device link reports to.
  port::LinkFeed& linkFeed() { return login_.linkFeed(); }
  // Fires when the copy's session ops may have moved.
  std::shared_ptr<const base::Signal> OpsMoved() { return ops_.next(); }
  const std::string& DeviceID() const { return st_.DeviceID(); }

  // ---- Session ops (ops.cc, personalops.cc) ----
  // Sends an op of the personal owner, taken here (signed in it is the server's, refused);
  // reads one op (the personal owner's, or the copy's) and lists the copy's ops.
  api::SessionOpResult SendSessionOp(const api::SendSessionOpRequest& req);
  api::GetSessionOpResult GetSessionOp(const api::GetSessionOpRequest& req);
  api::ListSessionOpsResult ListSessionOps(const api::ListSessionOpsRequest& req);
  // What the session service's ops loop asks of the copy: the open ops given to this device (by
  // version), the states of a session's ops below a seq, whether the session feed is live and
  // whether an op ended; its reports and file reads go to the server, the reports' answers into
  // the copy.
  std::vector<api::SessionOp> OpsGiven(std::string_view server);
  std::map<int64_t, api::SessionOpState> EarlierOps(std::string_view server,
                                                    std::string_view session_id, int64_t seq);
  bool OpsLive(std::string_view server, std::string_view token);
  bool OpEnded(std::string_view server, std::string_view op_id);
  api::SessionOpResult ReportOp(const base::Context& ctx, std::string_view server,
                                std::string_view token, const api::ReportSessionOpRequest& req);
  api::ReadSessionOpFileResult ReadOpFile(const base::Context& ctx, std::string_view server,
                                          std::string_view token, std::string_view file_id);
  // Puts an op the server answered for that login into the copy (a higher version kept), then
  // wakes the op watchers.
  void opThrough(std::string_view server, std::string_view token,
                 const std::shared_ptr<api::SessionOp>& op);

  // ---- Memories, session places, search and usage ----
  // The memory reads through the read decision, and the recall's reads of the copy: the active
  // memories of the ids in their order, those that reach the session's place, and the session's
  // project and subject (memories.cc).
  api::ListMemoriesResult ListMemories(const api::ListMemoriesRequest& req);
  api::GetMemoryResult GetMemory(const api::GetMemoryRequest& req);
  std::vector<api::Memory> ActiveMemories(const std::vector<std::string>& ids);
  std::vector<api::Memory> SessionMemories(const std::string& session, const std::string& subject,
                                           const std::vector<std::string>& ids);
  std::pair<std::string, std::string> SessionPlace(const std::string& session);
  // A session's place in words, and one skill for a hosted agent's instructions (skills.cc).
  Place PlaceText(const std::string& session, const std::string& project,
                  const std::string& subject);
  api::Skill Skill(const base::Context& ctx, const std::string& id);
  // The search of the copy's chat messages and active memories (search.cc).
  api::SearchResult Search(const api::SearchRequest& req);
  api::SearchMemoriesResult SearchMemories(const api::SearchMemoriesRequest& req);
  // The usage report of the pulled turns and this device's own, pulling first when asked
  // (usage.cc).
  api::GetUsageResult GetUsage(const base::Context& ctx, const api::GetUsageRequest& req);
  // Test seam: called as a caller joins the usage pull another started.
  void onUsageJoin(std::function<void()> f) {
    std::lock_guard lock(usageMu_);
    usageJoined_ = std::move(f);
  }

  // ---- Chats (chats.cc, local.cc, secchats.cc) ----
  // The chat reads as the local UI's reads of the same routes go: the copy while it may answer,
  // else the server. Each fails with the sign-in's failure when nobody is signed in.
  api::ListChatsResult ListChats(const api::ListChatsRequest& req);
  api::GetChatResult GetChat(const api::GetChatRequest& req);
  api::ListChatTopicsResult ListChatTopics(const api::ListChatTopicsRequest& req);
  api::GetChatTopicResult GetChatTopic(const api::GetChatTopicRequest& req);
  // The secretary's reads of the chat copy as it stands; signed out each reads nothing. A
  // store failure is thrown.
  std::vector<PendingChat> PendingChats();
  // None when the chat is no group of the copy or the topic is not in it.
  std::optional<TopicView> TopicSince(const std::string& chat, int64_t topic, int64_t after);
  // None when the chat is not in the copy or is one with oneself; limit 0 or less reads Last
  // alone.
  std::optional<ChatTail> ChatAfter(const std::string& chat, int64_t after, int limit);
  bool ChatCopyLive();
  service::ReplyPlace ReplyPlace(const std::string& chat, int64_t topic);
  // The chat writes, passed to the server; the chat and message answered go into the copy.
  api::ChatWriteResult MarkReplyRequest(const api::MarkReplyRequestRequest& req);
  api::MarkInboxResult MarkInbox(const api::MarkInboxRequest& req);
  api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req);

  // ---- People and usernames (people.cc): the people table over identity.ListPeople ----
  // Whether the text is an account id: "ac_" and 32 lowercase hex digits.
  static bool isAccountID(std::string_view text);
  // Throws the route's refusal unless ids names 1 to 100 accounts, each once.
  static void checkPeople(const api::ListPeopleRequest& req);
  // A person as the table holds it; fresh while read within a day and not marked stale since.
  struct HeldPerson {
    std::shared_ptr<api::Person> person;
    bool fresh = false;
  };
  // The held people of the server among the ids, in one read; throws the store's failure.
  std::map<std::string, HeldPerson, std::less<>> heldPeople(std::string_view server,
                                                            const std::vector<std::string>& ids);
  // The route's copy reader: the asked people in order when all are held and fresh; with give,
  // whatever is held of them, stale or not.
  std::optional<api::ListPeopleResult> peopleCopy(const port::Login& login,
                                                  const api::ListPeopleRequest& req, bool give);
  // The route's server reader: asks the server for only the ids not held fresh, keeps what it
  // answers, and gives every asked id now held; what is held when the server does not answer.
  api::ListPeopleResult peopleFetch(const base::Context& ctx, const port::Login& login,
                                    const api::ListPeopleRequest& req);
  // Usernames by account id for the ids that have one, asked 100 at a time; empty when nobody
  // is signed in or the login is of another server. Ids that are no account ids are never asked.
  std::map<std::string, std::string> Usernames(const base::Context& ctx, std::string_view server,
                                               const std::vector<std::string>& ids);
  std::map<std::string, std::string> UsernamesHere(const base::Context& ctx,
                                                   const std::vector<std::string>& ids);
  // One held username, stale or not ("" for none); a text that is no account id comes back.
  std::string heldUsername(std::string_view text);
  // The text with each "<@ac_…>" as "@" and the username, "@someone" where none is known.
  std::string MentionsAsTyped(const base::Context& ctx, std::string_view text);
  static std::string mentionsWith(const std::map<std::string, std::string>& names,
                                  std::string_view text);
  // The held account of a username, its case aside ("" for none), and every held name.
  std::string heldAccountOf(std::string_view server, std::string_view username);
  std::map<std::string, std::string> heldNames(std::string_view server);
  // ---- The inbox (inbox.cc) ----
  // The inbox's reads through the read decision; the sign-in error while signed out.
  api::ListInboxResult ListInbox(const api::ListInboxRequest& req);
  api::GetInboxSummaryResult GetInboxSummary(const api::GetInboxSummaryRequest& req);
  // What moved in the inbox after the mark since up to upto, for the account long poll: whole
  // when the marks cannot tell it item by item, or while signed out.
  std::shared_ptr<api::InboxChanges> inboxChanges(int64_t since, int64_t upto);
  // ---- Account settings (accountsettings.cc) ----
  // The settings each settings service lists, joined in route order: from good held answers, or
  // read from every service now. Signed out: none, signedIn false. The first service that fails
  // fails the list; when no service serves its list, the last one's not-served failure.
  struct SettingsListed {
    std::vector<std::shared_ptr<api::SettingField>> items;
    bool signedIn = false;
  };
  SettingsListed AccountSettings();
  SettingsListed AccountSettingsNow();
  // The services that did not serve their list at the last listing; none before the first.
  std::optional<std::vector<std::string>> AccountSettingsNotServed();
  // Fires at the next drop of the held settings.
  std::shared_ptr<const base::Signal> SettingsMoved();
  // Writes passed to the account server under a made-up command id; the setting stored.
  std::shared_ptr<api::SettingField> SetAccountSetting(const std::string& name,
                                                       const std::string& value);
  // The compare-and-set write: applied only while the setting still holds expected.
  std::shared_ptr<api::SettingField> ClaimAccountSetting(const std::string& name,
                                                         const std::string& value,
                                                         const std::string& expected);
  api::AccountSettingResult SetAccountSettingCommand(const api::SetSettingRequest& req);
  api::AccountSettingResult ResetAccountSettingCommand(const api::ResetSettingRequest& req);

  // ---- Voice and flow frames, session done (voiceflow.cc) ----
  // When the copied meta of a session of this device says it is done, its update time; else the
  // zero time.
  base::Time SessionDone(std::string_view server, std::string_view session_id);
  // ---- Projects, subjects, session metas and the work board (projects.cc, metas.cc) ----
  // Reads of the account routes as a local view reads them: from the copy when it may answer,
  // else from the server.
  api::ListProjectsResult ListProjects(const api::ListProjectsRequest& req);
  api::GetProjectResult GetProject(const api::GetProjectRequest& req);
  std::string ProjectName(std::string_view project_id) override;  // projectname.cc
  api::ListSubjectsResult ListSubjects(const api::ListSubjectsRequest& req);
  api::GetSubjectResult GetSubject(const api::GetSubjectRequest& req);
  api::GetSessionMetaResult GetSessionMeta(const api::GetSessionMetaRequest& req);
  api::ListSubjectSessionsResult ListSubjectSessions(const api::ListSubjectSessionsRequest& req);
  api::ListSessionMetaResult ListSessionMeta(const api::ListSessionMetaRequest& req);
  // The title a person sees of a session of the server's copy; empty when unknown.
  std::string SessionTitle(std::string_view server, std::string_view session_id);
  // What a person sees of each listed session (its title, state, harness and, when live, the
  // status the server has of sessions on other devices); drops local sessions this host no
  // longer has.
  void sessionsShown(std::vector<std::shared_ptr<api::SubjectSession>>& items, bool live);
  // ---- Presence, organisations and the secretary's marks (presence.cc); the device tree
  // (tree.cc) ----
  api::AccountListOrgsResult ListOrgs();
  api::ListPresenceResult ListPresence(const api::ListPresenceRequest& req);
  // The account's devices and their sessions, from the copy when it may answer (live statuses
  // added from the server while it is live), else the server's.
  api::ListTreeResult ListTree(const api::ListTreeRequest& req);
  // The tree as the copy of the server holds it, without statuses; a store failure is thrown.
  // With texts, the sessions stored in their written form stand for their stored texts there.
  api::ListTreeResult treeCopy(std::string_view server, api::model::StoredTexts* texts = nullptr);
  // The account's devices by id while the devices feed is live for the login; none when the list
  // is not known.
  std::optional<std::map<std::string, api::Device>> AccountDevices();
  struct DeviceMarksNow {
    uint64_t presence = 0;
    uint64_t devices = 0;
    bool live = false;  // the devices feed is live for the login
  };
  // The secretary's marks and whether the devices feed is live; all zero signed out.
  DeviceMarksNow DeviceMarks();
  // The tree's sessions that moved after the tree mark since up to upto; whole when the marks
  // cannot tell, a device moved, or nobody is signed in. A store failure is thrown.
  api::TreeChanges treeChanges(int64_t since, int64_t upto);

  // ---- Watched and followed sessions of other devices (watched.cc, copies.cc) ----
  // The host event stream's remote events: watches of sessions, and their status frames.
  std::function<void()> WatchSessions(const std::vector<std::string>& keys) {
    return watched_.WatchSessions(keys);
  }
  std::pair<std::vector<std::shared_ptr<api::SessionStatusFrame>>, int64_t> WatchedSince(
      int64_t mark) {
    return watched_.WatchedSince(mark);
  }
  std::shared_ptr<const base::Signal> RemoteChanged() { return watched_.RemoteChanged(); }
  // Starts or renews the following of a session of another device.
  void follow(const std::string& device, const std::string& session) {
    copies_.follow(device, session);
  }
  Watched& watched() { return watched_; }  // the watched sessions
  Copies& copies() { return copies_; }     // the followed sessions and their stream

  // ---- The parts ----
  Marks& marks() { return marks_; }           // the change marks
  OpsWake& opsWake() { return ops_; }         // the session-op wake
  HeldAnswers& held() { return held_; }       // the server's answers held
  Sweep& sweep() { return sweep_; }           // touch stamps and the cache sweep
  Listings& listings() { return listings_; }  // reads of the copy, answers applied to it
  Copy& copy() { return copy_; }              // the copy's rows and frames
  Syncer& sync() { return sync_; }            // the feed workers, sync status and sync now
  LoginFollow& login() { return login_; }     // whose the copy is, the device link feed
  Receipts& receipts() { return receipts_; }  // receipted local writes
  CopyHooks& hooks() { return hooks_; }       // what the copy is told and asked
  Serving& serving() { return serving_; }     // the account routes and the read decision
  LongPoll& longPoll() { return poll_; }      // the account long poll

  // ---- Viewer copies (viewercopy.cc) ----
  // The keeper of the followed sessions' frames (Copies::Keeper).
  void keepFrame(std::string_view server, const std::string& key,
                 const api::SessionMessagesFrame& frame) override;
  void keepStatus(std::string_view server, const std::string& key,
                  const api::SessionStatusFrame& status) override;
  void uncover(const std::string& session) override;
  void uncoverAll();
  void sessionsRemoved(const std::vector<std::string>& sessions, bool reset) override;
  // The follow key of a followed session whose device is known and that is not being swept;
  // its cover, and whether the current stream delivered it (live). The caller holds copies_.mu.
  std::optional<std::string> followKeyLocked(const std::string& session);
  sessionCover* coverOfLocked(const std::string& session, bool* live);
  // The position above which the kept items of a kind (0 messages, 1 turns, 2 requests) are
  // whole; -1 when none is known or the session is not live.
  int64_t floor(const std::string& session, int index);
  void dropCopyRead(const std::string& session);
  int64_t takenBackOf(const std::string& session);
  // Changes the kept copy record; one that does not decode, or a change that refuses, drops it.
  void updateCopy(store::Tx& tx, std::string_view server, const std::string& session,
                  const std::function<bool(api::GetSessionCopyResult&)>& change);
  // Server answers of the session copy routes, kept while the session is followed: the asked
  // count of a request (its session's snapshots so far), whether it still holds, and what an
  // answer keeps (the copy hooks' sessionCopyAnswered).
  int64_t askedCount(const Rec& request);
  bool stillAsked(const std::string& session, int64_t count);
  bool sentWholeSince(const Rec& request, int64_t asked);
  std::string sessionCopyAnswered(std::string_view key, const Rec& request, std::string body,
                                  int64_t asked);
  void keepRead(const Rec& request, const std::string& body, int64_t asked);
  void keptRead(std::string_view server, const Rec& request, const std::string& body,
                int64_t asked);
  // Runs change on the session's cover unless it was put anew since gen.
  void changeCover(const std::string& session, uint64_t gen,
                   const std::function<void(sessionCover&)>& change);
  // ---- Kept copy reading and the viewer sweep (keptcopy.cc) ----
  // The readers of the four session copy routes (with this host's own sessions' first) and the
  // copy hooks' part in their answers.
  void sessionCopyReaders(RouteTables& s);
  std::optional<api::GetSessionCopyResult> GetSessionCopyKept(
      const api::GetSessionCopyRequest& req);
  std::optional<api::ListSessionCopyMessagesResult> ListSessionCopyMessagesKept(
      const api::ListSessionCopyMessagesRequest& req);
  std::optional<api::ListSessionCopyTurnsResult> ListSessionCopyTurnsKept(
      const api::ListSessionCopyTurnsRequest& req);
  std::optional<api::ListSessionCopyRequestsResult> ListSessionCopyRequestsKept(
      const api::ListSessionCopyRequestsRequest& req);
  template <class T, class Res>
  std::optional<Res> keptPage(const std::string& session, int index, std::optional<int64_t> after,
                              std::optional<int32_t> limit);
  // Renews the following of a session read from its copy, on the device known for it.
  void followRead(const std::string& session);
  // Drops the viewer copies of sessions not followed and untouched for keep; the rows deleted.
  int64_t sweepViewer(base::Duration keep);
  // ---- Own session copies (owncopies.cc) ----
  // The readers of the three list routes of a session's copy, and their answers: pages of a
  // session of this host from its own store (OwnSessions); none for any other read.
  void ownCopyReaders(RouteTables& s);
  std::optional<api::ListSessionCopyMessagesResult> copyMessagesHere(
      const api::ListSessionCopyMessagesRequest& req);
  std::optional<api::ListSessionCopyTurnsResult> copyTurnsHere(
      const api::ListSessionCopyTurnsRequest& req);
  std::optional<api::ListSessionCopyRequestsResult> copyRequestsHere(
      const api::ListSessionCopyRequestsRequest& req);

 private:
  // The faces the parts take of the service.
  bool sourceLive(std::string_view server, std::string_view token,
                  std::string_view source) override;
  bool linkUp() override;
  void loginIn(store::Tx& tx, std::string_view token) override;
  port::Login signedIn() override;
  void marksFrame(std::string_view server, std::string_view token, std::string_view source,
                  const api::FeedFrame& frame) override;
  std::optional<std::string> voiceAt() override;

  // Account settings (accountsettings.cc): the settings services, those with a GET
  // ListAccountSettings, in route order.
  static const std::vector<settingsSource>& settingsSources();
  sourceListing sourceSettings(bool now, const port::Login& login, const settingsSource& src);
  SettingsListed settingsRead(bool now);
  api::AccountSettingResult settingWrite(
      const std::function<std::shared_ptr<api::AccountSettingResult>(const base::Context&,
                                                                     const port::Login&)>& call);
  // Voice and flow frames (voiceflow.cc).
  std::optional<api::ListAccountSettingsResult> voiceSettingsHeld(
      const port::Login& login, const api::ListAccountSettingsRequest& req, bool stale);
  void voicePushed(std::string_view server, bool pushed);
  void applyVoiceFrame(std::string_view server, std::string_view token,
                       const api::FeedFrame& frame);
  void applyFlowFrame(std::string_view server, std::string_view token, const api::FeedFrame& frame);
  void marksOnlyFrame(std::string_view server, std::string_view token, std::string_view source,
                      const api::FeedFrame& frame);
  // The copy readers of these families, entered into the tables.
  void settingsReaders(RouteTables& s);

  // The options with their Server wrapped in the answering port (serving_part.h).
  Options answering(Options o);
  // The route tables over the operations of this service and its parts (routetable.cc).
  RouteTables tables(const Options& o);
  void peopleReaders(RouteTables& s);  // people.cc

  // The inbox (inbox.cc): its entries in the copy's readers, the copy's answers (none when the
  // copy cannot give one), the unread count and the summary held from the server.
  void inboxReaders(RouteTables& s);
  std::optional<api::ListInboxResult> inboxCopy(std::string_view server,
                                                const api::ListInboxRequest& req);
  std::optional<api::GetInboxSummaryResult> summaryCopy(std::string_view server);
  int64_t unreadCount(std::string_view server);
  api::GetInboxSummaryResult heldSummary(const port::Login& login);

  // ---- Session ops (ops.cc, personalops.cc) ----
  void opsReaders(RouteTables& s);
  static void checkOps(const api::ListSessionOpsRequest& req);
  std::optional<api::GetSessionOpResult> opCopy(const port::Login& login,
                                                const api::GetSessionOpRequest& req);
  api::ListSessionOpsResult opsCopy(const port::Login& login,
                                    const api::ListSessionOpsRequest& req);
  // The personal owner's port while the personal owner's store is open and nobody is signed in.
  service::Personal* home();
  // Why there is no personal owner to take an op: the sign-in failure, or signed in.
  [[noreturn]] void awayFromHome();
  api::SessionOpResult sendLocal(service::Personal& port, const api::SendSessionOpRequest& req);
  api::SessionOpResult storedLocal(const std::string& command_id,
                                   const std::shared_ptr<api::SessionOp>& op, bool same);
  api::SessionOpResult asNow(service::Personal& port, api::SessionOpResult kept);
  api::GetSessionOpResult getLocalOp(service::Personal& port, const std::string& op_id);
  static std::optional<std::string> checkRepo(const api::SendSessionOpRequest& req);
  static std::string newSessionID();
  // ---- Chats ----
  // The copy readers of the four chat reads.
  void chatReaders(RouteTables& s);
  std::optional<api::ListChatsResult> chatsCopy(const port::Login& login,
                                                const api::ListChatsRequest& req);
  std::optional<api::GetChatResult> chatCopy(const port::Login& login,
                                             const api::GetChatRequest& req,
                                             api::model::StoredTexts& texts);
  std::optional<api::ListChatTopicsResult> topicsCopy(const port::Login& login,
                                                      const api::ListChatTopicsRequest& req);
  std::optional<api::GetChatTopicResult> topicCopy(const port::Login& login,
                                                   const api::GetChatTopicRequest& req);
  // The signed-in login; none signed out.
  std::optional<port::Login> chatLogin();
  // The usernames of those ids that can be named, and a text with its mentions as typed.
  std::map<std::string, std::string> chatNames(const port::Login& login,
                                               const std::vector<std::string>& ids);
  std::string chatTyped(const std::string& text);
  // One write of the chat service on the server for the login, bounded by Timeout and counted
  // as a write passed whatever its outcome; a failure as the serving path answers it.
  void passRoute(const port::Login& login, const routes::Op& op, const routes::Bound& bound,
                 const api::model::RecordDesc& type, void* result);
  template <class Req, class Res>
  Res pass(const port::Login& login, routes::ServerOp<Req, Res> op, const Req& req) {
    Res res;
    passRoute(login, *op, op->Bind(req), Res::kDescription, &res);
    return res;
  }
  // The copy readers of projects and subjects with the bind's push check (projects.cc), and of
  // session metas and the board (metas.cc).
  void projectReaders(RouteTables& s);
  void metaReaders(RouteTables& s);
  // The steps of sessionsShown: titles from the work board and the copied sessions, and the live
  // statuses of other devices' sessions from the server, in batches.
  void titled(std::vector<std::shared_ptr<api::SubjectSession>>& items, const port::Login& login);
  void statused(std::vector<std::shared_ptr<api::SubjectSession>>& items, const port::Login& login);
  // The username of an account as the login knows it: its own, else the copied people's.
  std::string ownerName(const port::Login& login, const std::string& account);
  // The readers of the presence and tree families (presence.cc, tree.cc).
  void presenceReaders(RouteTables& s);
  void treeReaders(RouteTables& s);

  // ---- Memories, session places, search and usage ----
  // The memory routes' copy readers and the reach of a session's place (memories.cc).
  void memoryReaders(RouteTables& s);
  std::optional<api::ListMemoriesResult> memoriesCopy(const port::Login& login,
                                                      const api::ListMemoriesRequest& req,
                                                      bool stale);
  std::optional<api::GetMemoryResult> oneMemoryCopy(const port::Login& login,
                                                    const api::GetMemoryRequest& req, bool stale);
  bool beyondCopy(const port::Login& login, const api::ListMemoriesRequest& req, bool stale);
  std::function<bool(const api::Memory&)> sessionReach(const std::string& server,
                                                       const std::string& session,
                                                       const std::string& subject);
  // Whether the personal owner is the one this host runs (skills.cc).
  bool homeOwner();
  // The usage pull: one at a time, on a task of its own (usage.cc).
  struct UsagePull;
  void pullUsage(const base::Context& ctx, const port::Login& login);
  void pullUsageNow(const base::Context& ctx, const port::Login& login);
  api::ListUsageTurnsResult usagePage(const base::Context& ctx, const std::string& cursor,
                                      const port::Login& login);
  // Stops the pull in flight and waits for its task.
  void stopUsage();
  std::mutex usageMu_;  // guards usagePull_ and usageTask_, a leaf
  std::shared_ptr<UsagePull> usagePull_;
  std::jthread usageTask_;
  std::function<void()> usageJoined_;  // onUsageJoin

  store::Store& st_;
  // The account-server port that notes which servers answer; made before the options, whose
  // Server it wraps.
  std::unique_ptr<port::Server> answering_;
  const Options opt_;
  base::TimeSource& clock_;
  // Account settings: the services not served at the last listing (none before it), and the
  // server whose voice service said it pushes its settings (voiceAt). Leaves.
  std::mutex settings_mu_;  // guards not_served_ and voice_at_
  std::optional<std::vector<std::string>> not_served_;
  std::optional<std::string> voice_at_;
  Marks marks_;
  OpsWake ops_;
  RecordCounts counts_;
  HeldAnswers held_;
  Sweep sweep_;
  Listings listings_;
  Copy copy_;
  Syncer sync_;
  LoginFollow login_;
  Receipts receipts_;
  CopyHooks hooks_;
  Serving serving_;
  // The viewer copies' keeper is this service (Copies::Keeper: keepFrame, keepStatus and
  // uncover, defined with the viewer copies).
  Watched watched_;
  Copies copies_;
  // Follow key: how often its cover was put anew, so that a change begun before does not reach
  // the new one. Under copies_.mu.
  std::map<std::string, uint64_t> cover_gen_;
  // Last: its watcher of the board is stopped first as the service goes.
  LongPoll poll_;
  // The personal owner's ops are taken one at a time.
  struct {
    std::mutex ops;
  } personal_;
};

}  // namespace quav::records::service
