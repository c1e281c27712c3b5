// What every view of the records service reaches. The views are the parts that answer a family
// of routes, and the host's other modules, from the copy (people, chats, the inbox, ...): each
// reads the copy through the listings, brings the server's answers into it, and leaves to the
// serving part what the copy cannot answer. The core is the bag of references they share: the
// store, the options and clock the service settled, and the engine's parts (service.h lists
// them). The service makes it before its views and hands it to each, which keeps it through its
// View base; a view reaches a sibling view through a reference its constructor takes. Here too
// the names the views' headers take, declared once for them all.
//
// Locks: none here. No view uses a reference of the core before the service has made every part:
// the serving part is made after the views, whose readers its tables hold.
#pragma once

#include <cstdint>
#include <string_view>

namespace quav::api {
enum class SessionOpState : int64_t;
struct AccountListOrgsResult;
struct AccountSettingResult;
struct ChatWriteResult;
struct Device;
struct FeedFrame;
struct GetChatRequest;
struct GetChatResult;
struct GetChatTopicRequest;
struct GetChatTopicResult;
struct GetInboxSummaryRequest;
struct GetInboxSummaryResult;
struct GetMemoryRequest;
struct GetMemoryResult;
struct GetProjectRequest;
struct GetProjectResult;
struct GetSessionCopyRequest;
struct GetSessionCopyResult;
struct GetSessionMetaRequest;
struct GetSessionMetaResult;
struct GetSessionOpRequest;
struct GetSessionOpResult;
struct GetSubjectRequest;
struct GetSubjectResult;
struct GetUsageRequest;
struct GetUsageResult;
struct InboxChanges;
struct ListAccountSettingsRequest;
struct ListAccountSettingsResult;
struct ListChatTopicsRequest;
struct ListChatTopicsResult;
struct ListChatsRequest;
struct ListChatsResult;
struct ListInboxRequest;
struct ListInboxResult;
struct ListMemoriesRequest;
struct ListMemoriesResult;
struct ListPeopleRequest;
struct ListPeopleResult;
struct ListPresenceRequest;
struct ListPresenceResult;
struct ListProjectsRequest;
struct ListProjectsResult;
struct ListSessionCopyMessagesRequest;
struct ListSessionCopyMessagesResult;
struct ListSessionCopyRequestsRequest;
struct ListSessionCopyRequestsResult;
struct ListSessionCopyTurnsRequest;
struct ListSessionCopyTurnsResult;
struct ListSessionMetaRequest;
struct ListSessionMetaResult;
struct ListSessionOpsRequest;
struct ListSessionOpsResult;
struct ListSubjectSessionsRequest;
struct ListSubjectSessionsResult;
struct ListSubjectsRequest;
struct ListSubjectsResult;
struct ListTreeRequest;
struct ListTreeResult;
struct ListUsageTurnsResult;
struct MarkInboxRequest;
struct MarkInboxResult;
struct MarkReplyRequestRequest;
struct Memory;
struct Person;
struct ReadSessionOpFileResult;
struct ReportSessionOpRequest;
struct ResetSettingRequest;
struct SearchMemoriesRequest;
struct SearchMemoriesResult;
struct SearchRequest;
struct SearchResult;
struct SendChatMessageRequest;
struct SendSessionOpRequest;
struct SessionMessagesFrame;
struct SessionOp;
struct SessionOpResult;
struct SessionStatusFrame;
struct SetSettingRequest;
struct SettingField;
struct Skill;
struct SubjectSession;
struct TreeChanges;
}  // namespace quav::api

namespace quav::api::model {
struct RecordDesc;
class StoredTexts;
}  // namespace quav::api::model

namespace quav::base {
class Context;
class Signal;
class TimeSource;
}  // namespace quav::base

namespace quav::port {
struct Login;
}  // namespace quav::port

namespace quav::hostcontract {
class Receipts;
}  // namespace quav::hostcontract

namespace quav::routes {
struct Bound;
struct Op;
template <class Req, class Res>
struct ServerOp;
}  // namespace quav::routes

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::records::service {

class Copies;
class CopyHooks;
class HeldAnswers;
class KeptCopies;
class Listings;
class LoginFollow;
class Marks;
class OpsWake;
class People;
class Serving;
class Sweep;
class Syncer;
class ViewerCopies;
class VoiceFlow;
struct Options;
struct Rec;
struct RouteTables;

struct Core {
  store::Store& st;
  const Options& opt;
  base::TimeSource& clock;
  Marks& marks;                            // the change marks
  OpsWake& ops;                            // the session-op wake
  HeldAnswers& held;                       // the server's answers held
  Sweep& sweep;                            // touch stamps and the millisecond clock
  Listings& listings;                      // reads of the copy, answers applied to it
  Syncer& sync;                            // the feed workers: whether a source is live
  LoginFollow& login;                      // whose the copy is
  const hostcontract::Receipts& receipts;  // receipted local writes
  CopyHooks& hooks;                        // what the copy is told and asked
  Serving& serving;  // the read decision and the server's failures as answered
};

// What a view keeps of its core, under the names every view's code knows them by. Each view
// derives from it privately.
class View {
 public:
  View(const View&) = delete;
  View& operator=(const View&) = delete;

 protected:
  explicit View(const Core& core)
      : st_(core.st),
        opt_(core.opt),
        clock_(core.clock),
        marks_(core.marks),
        ops_(core.ops),
        held_(core.held),
        sweep_(core.sweep),
        listings_(core.listings),
        sync_(core.sync),
        login_(core.login),
        receipts_(core.receipts),
        hooks_(core.hooks),
        serving_(core.serving) {}

  // The current login, the copy handed to its account; throws the sign-in's failure while nobody
  // is signed in (LoginFollow::signedIn).
  port::Login signedIn();
  // Inside a transaction that applies server data: ErrLoginChanged unless the current login still
  // has that token (LoginFollow::loginIn).
  void loginIn(store::Tx& tx, std::string_view token);

  store::Store& st_;
  const Options& opt_;
  base::TimeSource& clock_;
  Marks& marks_;
  OpsWake& ops_;
  HeldAnswers& held_;
  Sweep& sweep_;
  Listings& listings_;
  Syncer& sync_;
  LoginFollow& login_;
  const hostcontract::Receipts& receipts_;
  CopyHooks& hooks_;
  Serving& serving_;
};

}  // namespace quav::records::service
