// The faces the records module gives (app/module/records). SecretaryRecords
// (service::AccountFaces) is taken by the secretary; HostRecords (service::HostFaces) by the host
// module; SessionOps by the session service (its ops loop, live reports and learning),
// PreambleRecords by the preamble of the host's sessions, and SessionPlaces by the memory module's
// source (service::SessionFaces); SessionOpSender (service::Service) by the session module's
// forks; MemoryKeeping
// (service::Keeping) by the secretary; LinkFeed (service::Service) by the link module, which
// delivers the device feed to it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/waits.h"
#include "base/time.h"

namespace quav::api {
enum class InboxState : int64_t;
enum class SessionOpState : int64_t;
struct AccountSettingResult;
struct ChatMessage;
struct ChatReplyRequest;
struct ChatWriteResult;
struct Device;
struct FeedFrame;
struct InboxItem;
struct ListInboxRequest;
struct ListInboxResult;
struct MarkInboxRequest;
struct MarkInboxResult;
struct MemberPresence;
struct Memory;
struct ReadSessionOpFileResult;
struct ReportSessionOpRequest;
struct ResetSettingRequest;
struct SendChatMessageRequest;
struct SendSessionOpRequest;
struct SessionOp;
struct SessionOpResult;
struct SessionStatusFrame;
struct SetSettingRequest;
struct SettingField;
struct Skill;
struct WaitAccountRequest;
struct WaitAccountResult;
}  // namespace quav::api

namespace quav::port {

// ---- the secretary's: the account's settings and devices, the chat copy, projects, sent ops ----

// One reading of the account's settings.
struct AccountListing {
  std::vector<std::shared_ptr<api::SettingField>> Items;
  bool SignedIn = false;
};

// One message of a reply request the person handed to the secretary.
struct PendingChat {
  std::string Chat;
  // A chat of two: the other member's username ("someone" unnamed); a group: its title.
  std::string With;
  std::string Author;  // the author's username, "someone" unnamed
  std::string Body;    // mentions as typed
  std::string TopicTitle;
  int64_t Seq = 0;
  int64_t Topic = 0;  // 0 in a chat of two
  bool Group = false;
};

// One message of a topic as the secretary reads it.
struct TopicMessage {
  int64_t Seq = 0;
  std::string Author;  // the author's username, "someone" unnamed
  std::string Body;    // mentions as typed; empty when retracted
  bool Retracted = false;
  bool BySecretary = false;
  std::string BySession;  // the session that wrote it; empty for none
  bool Mine = false;      // the person's own words: neither the secretary's nor a session's
  bool Asked = false;     // reply wanted, and the person among its recipients
};

// A group topic read since a message.
struct TopicView {
  std::string With;  // the group's title
  std::string Title;
  int64_t Last = 0;                              // the topic's last_seq
  std::shared_ptr<api::ChatReplyRequest> Reply;  // the person's reply request there, or none
  std::vector<TopicMessage> Messages;            // the topic's own, oldest first
  int64_t Scanned = 0;  // the highest message seq looked at, the start when none was
  bool Full = false;    // the scan stopped at its limit: more may follow
};

// A chat's messages after a seq.
struct ChatTail {
  bool Group = false;
  std::string Title;
  std::string Me;                            // the person's account id
  std::map<std::string, std::string> Names;  // authors that could be named
  int64_t Last = 0;                          // the chat's highest message seq in the copy
  std::vector<std::shared_ptr<api::ChatMessage>> Messages;  // oldest first, mentions as typed
  std::map<int64_t, std::string> TopicTitles;
};

// Where a reply to a chat or topic goes, as the copy knows it.
struct ReplyPlace {
  bool Known = false;
  bool Group = false;
  bool Self = false;  // the person's chat with themselves
  int64_t Mine = 0;   // the last_seq of the person's member entry there
  std::shared_ptr<api::ChatReplyRequest> Request;
};

// The account as the secretary reads it: its settings and this device's id, the chat write, where
// a reply goes, the chats after a message, the inbox with the reply requests of chats and the
// topics read since a message, the names of projects, and the session ops the router sends into a
// Subject. Given by the records module (service::AccountFaces), taken by the
// secretary. Its notifications: SettingsMoved (the held settings dropped) and MarksChanged (the
// copy's change marks moved).
class SecretaryRecords {
 public:
  virtual ~SecretaryRecords() = default;

  // -- the account's settings and devices --
  // From the held answer while it is good; throws when it cannot be read.
  virtual AccountListing AccountSettings() = 0;
  // Asks the account server now.
  virtual AccountListing AccountSettingsNow() = 0;
  virtual void SetAccountSetting(const std::string& name, const std::string& value) = 0;
  // Applied only while the setting still holds expected (empty: none); refused
  // FAILED_PRECONDITION when another value stands.
  virtual void ClaimAccountSetting(const std::string& name, const std::string& value,
                                   const std::string& expected) = 0;
  // This device's id at the account.
  virtual std::string DeviceID() = 0;
  // Fires at the next drop of the held settings.
  virtual std::shared_ptr<const base::Signal> SettingsMoved() = 0;
  // The account's devices as the copy has them, and whether the copy knows them: only while the
  // devices feed is live for the login in force.
  virtual std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> AccountDevices() = 0;

  // -- the chat write a reply goes through, and where it goes --
  // Sends the message through the account server; its refusals are thrown as they are.
  virtual api::ChatWriteResult SendChatMessage(const api::SendChatMessageRequest& req) = 0;
  // Throws when the copy cannot be read.
  virtual ReplyPlace Where(const std::string& chat, int64_t topic) = 0;

  // -- the chats as the copy keeps them --
  // At most limit messages after `after`, oldest first (limit 0: none, only Last); none when the
  // chat is not in the copy. Throws when the copy cannot be read.
  virtual std::optional<ChatTail> ChatAfter(const std::string& chat, int64_t after, int limit) = 0;
  // Whether the chat copy is live.
  virtual bool Live() = 0;

  // -- the inbox and the reply requests of chats, as the records views keep them --
  // The messages whose reply requests wait for the secretary; throws when they cannot be read.
  virtual std::vector<PendingChat> PendingChats() = 0;
  // One page, as ListInbox answers it; throws when it cannot be read.
  virtual api::ListInboxResult ListInbox(const api::ListInboxRequest& req) = 0;
  // The items of a state (none: the default listing), at most limit, as ListInbox answers them;
  // throws when they cannot be read.
  virtual std::vector<std::shared_ptr<api::InboxItem>> InboxItems(
      std::optional<api::InboxState> state, int limit) = 0;
  // Usernames by account id, for the ids that have one.
  virtual std::map<std::string, std::string> Usernames(const std::vector<std::string>& ids) = 0;
  // Marks the items, through the account server; its refusals are thrown as they are.
  virtual api::MarkInboxResult MarkInbox(const api::MarkInboxRequest& req) = 0;
  // Marks the reply request of a chat (topic 0) or topic with a state word, once per command id.
  virtual void MarkReplyRequest(const std::string& command_id, const std::string& chat,
                                int64_t topic, const std::string& state) = 0;
  // The topic's messages after a number; none when the chat is no group of the copy or the
  // topic is not in it. Throws when the copy cannot be read.
  virtual std::optional<TopicView> TopicSince(const std::string& chat, int64_t topic,
                                              int64_t after) = 0;
  // A group topic's last message; none when the copy holds no such topic.
  virtual std::optional<int64_t> TopicLast(const std::string& chat, int64_t topic) = 0;
  // A signal of the next move of the copy's change marks; none when the copy has no marks.
  virtual std::shared_ptr<const base::Signal> MarksChanged() = 0;

  // -- the account's projects, and the session ops the router sends --
  // A project's name by its id, read from the personal store while the local owner is signed
  // out, else from the copy or the account server; empty when the id is not a plain id or names
  // no project that can be read now.
  virtual std::string ProjectName(std::string_view project_id) = 0;
  // Sends a session op as a person's client sends it (SessionOpSender::SendOp).
  virtual api::SessionOpResult SendOp(const api::SendSessionOpRequest& req) = 0;
};

// ---- the host's: the account's settings with their edits, and the copy's events ----

// The records as the host reads them: the account's settings with their edits, read from the
// copy; the copy's marks with their long poll, its live state and the work board's agents, for
// the host's event stream; and the watched sessions of other devices. Given by the records module
// (service::HostFaces), taken by the host module. Its notifications: MarksChanged (the copy's
// change marks moved), SyncChanged (its live state), AgentsChanged (the board's agents) and
// RemoteChanged (a watched session of another device told of).
class HostRecords {
 public:
  virtual ~HostRecords() = default;

  // -- the account's settings --
  struct Listed {
    std::vector<std::shared_ptr<api::SettingField>> items;
    bool signedIn = false;
    std::exception_ptr error;
  };
  virtual Listed List() = 0;
  // The sources the server did not serve at the last read.
  virtual std::vector<std::string> NotServed() = 0;
  virtual api::AccountSettingResult Set(const api::SetSettingRequest& req) = 0;
  virtual api::AccountSettingResult Reset(const api::ResetSettingRequest& req) = 0;

  // -- the copy's marks, live state and agents --
  virtual std::shared_ptr<const base::Signal> MarksChanged() = 0;
  virtual api::WaitAccountResult WaitAccount(const base::Context& ctx,
                                             const api::WaitAccountRequest& req) = 0;
  virtual std::shared_ptr<const base::Signal> SyncChanged() = 0;
  virtual std::shared_ptr<const base::Signal> AgentsChanged() = 0;

  // -- the watched sessions of other devices --
  virtual std::shared_ptr<const base::Signal> RemoteChanged() = 0;
  // Watches the sessions until the returned release is called.
  virtual std::function<void()> WatchSessions(const std::vector<std::string>& ids) = 0;
  // The frames of watched sessions told after the mark, and the current mark.
  virtual std::pair<std::vector<std::shared_ptr<api::SessionStatusFrame>>, int64_t> WatchedSince(
      int64_t mark) = 0;
};

// ---- the session module's and the preamble's ----

// The records copy as the session module reads it: the ops the account gives this device with
// their reports and files, the wake of the copy's moved ops, the names an op's notes give, and
// the sessions of this device marked done. Given by the records module (service::SessionFaces),
// taken by the session service: its ops loop, its live reports and its learning.
class SessionOps {
 public:
  virtual ~SessionOps() = default;
  // The copy's ops of the server that name this device and are ACCEPTED, DELIVERED or RUNNING,
  // in the copy's order.
  virtual std::vector<api::SessionOp> OpsGiven(std::string_view server) = 0;
  // The copy's states of the session's ops below the sequence number, by sequence number.
  virtual std::map<int64_t, api::SessionOpState> EarlierOps(std::string_view server,
                                                            std::string_view session_id,
                                                            int64_t seq) = 0;
  // Whether the account's session feed is live and was started for that server and token.
  virtual bool OpsLive(std::string_view server, std::string_view token) = 0;
  // Whether the copy shows the op ended (above RUNNING).
  virtual bool OpEnded(std::string_view server, std::string_view op_id) = 0;
  // Reports one state of an op; the server's op as it answered.
  virtual api::SessionOpResult ReportOp(const base::Context& ctx, std::string_view server,
                                        std::string_view token,
                                        const api::ReportSessionOpRequest& req) = 0;
  // A file the sender attached to an op, with its bytes.
  virtual api::ReadSessionOpFileResult ReadOpFile(const base::Context& ctx, std::string_view server,
                                                  std::string_view token,
                                                  std::string_view file_id) = 0;
  // Fires when the copy's ops may have moved (the session ops on this device among them); ask
  // again for the next move.
  virtual std::shared_ptr<const base::Signal> OpsMoved() = 0;
  // The title of a session of the account as the copy holds it; empty when it holds none.
  virtual std::string SessionTitle(std::string_view server, std::string_view session_id) = 0;
  // The usernames of accounts, by account id; those it cannot name are left out.
  virtual std::map<std::string, std::string> Usernames(const base::Context& ctx,
                                                       std::string_view server,
                                                       const std::vector<std::string>& ids) = 0;
  // When the account's copy holds the session's meta with this device as its device and the
  // work status DONE, the time that meta was last updated; the zero time otherwise.
  virtual base::Time SessionDone(std::string_view server, std::string_view session_id) = 0;
};

// Where a session belongs, as the records tell it. Lookups that failed leave fields empty.
struct PreamblePlace {
  std::string Username{};  // the signed-in person; empty when signed out
  std::string Owner{};     // the session's owner as its session meta records it
  std::string Agent{};     // the meta's agent name
  std::string AssignedBy{};
  std::string Project{};
  std::string Subject{};
  std::string ProjectName{};
  std::string Org{};
  bool ProjectKnown = false;
  std::string SubjectTitle{};
  std::string SubjectDescription{};
};

class PreambleRecords {
 public:
  virtual ~PreambleRecords() = default;
  // The place of a session (session id, project id, subject id); never throws: a failed read
  // gives the project and subject as asked.
  virtual PreamblePlace PlaceText(const std::string& session, const std::string& project,
                                  const std::string& subject) = 0;
  // A skill by id; throws a typed failure or the account server's answer.
  virtual api::Skill Skill(const base::Context& ctx, const std::string& id) = 0;
};

// ---- the memory module's ----

// The records' places of sessions and their memories, as the memory source reads them.
class SessionPlaces {
 public:
  virtual ~SessionPlaces() = default;
  // The project and subject of the session's meta in the copy; empty when it holds none.
  virtual std::pair<std::string, std::string> SessionPlace(const std::string& session_id) = 0;
  // The copy's active memories of those ids, in their order, that reach the session's place.
  virtual std::vector<api::Memory> SessionMemories(const std::string& session_id,
                                                   const std::string& subject_id,
                                                   const std::vector<std::string>& ids) = 0;
};

// ---- the session module's: sent ops; the secretary's: memory's keeping ----

// The session ops as a person's client sends them, answered as the host answers that client:
// kept here for the signed-out local owner, else passed to the account server.
class SessionOpSender {
 public:
  virtual ~SessionOpSender() = default;
  // Its own 30 seconds, whatever the caller's; a refusal comes back as the typed failure it
  // carries.
  virtual api::SessionOpResult SendOp(const api::SendSessionOpRequest& req) = 0;
};

// A session's organisation and whether it keeps itself out of memory; Error says why that could
// not be read (Org still set when it was learned).
struct KeptOutAnswer {
  std::string Org;
  bool Kept = false;
  std::string Error;
};

// Whether a session's organisation keeps itself out of memory, read as the host's routes answer
// a person's client: the session's project (this host's session, else the account's copy of it),
// that project's organisation, and the organisation's memory.off.
class MemoryKeeping {
 public:
  virtual ~MemoryKeeping() = default;
  virtual KeptOutAnswer SessionKept(const std::string& session_id) = 0;
};

// ---- the link module's: the device feed it delivers ----

// The device feed that the account link delivers.
class LinkFeed {
 public:
  virtual ~LinkFeed() = default;
  // The device link came up (true) or went down (false).
  virtual void LinkConnected(bool connected) = 0;
  // The position after which the device feed of that server continues.
  virtual std::string LinkCursor(std::string_view server) = 0;
  // One frame of the device feed, to be applied; a failure stops the feed.
  virtual void LinkFrame(std::string_view server, std::string_view token,
                         const api::FeedFrame& frame) = 0;
  // live: the feed has caught up; gone: the link's work for that server and token has stopped;
  // reason: the text of the failure that ended the stream, empty otherwise.
  virtual void LinkLive(std::string_view server, std::string_view token, bool live, bool gone,
                        std::string_view reason) = 0;
  // The member presence the link reported; null when there is none.
  virtual void LinkPresence(std::string_view server, std::string_view token,
                            const api::MemberPresence* presence) = 0;
  // Presence information changed and must be read again.
  virtual void LinkPresenceMoved() = 0;
};

}  // namespace quav::port
