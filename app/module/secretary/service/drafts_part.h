// The secretary's reply drafts and the replies it watches for. A draft is a reply kept for the
// person to send in a chat of two or a group topic, one a place, until the person discards it,
// someone of theirs writes there after it, or the reply request open when it was drafted closes;
// drafts live on the device hosting the account's secretary, and another device discards one
// through the account server, which relays a device call here. A watch ("watch:<chat>:<topic>")
// begins once the secretary was told of a reply wanted from the person; when the person (or one
// of their sessions) answers there, or closes the request with no reply needed, the secretary
// gets an "answered" card. The rows are the dal's (dal/drafts.h, dal/state.h). The service owns
// one, which reaches the service through its core (core.h) and the hosting through
// Drafts::Needs.
//
// Lock order: the drafts keep no lock of their own; the store, the chat copy and the account
// server are called with none held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/secretary/dal/drafts.h"
#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/core.h"

namespace quav::api {
struct DiscardReplyDraftRequest;
struct DiscardReplyDraftResult;
struct DraftReplyRequest;
struct DraftReplyResult;
struct HeldDraft;
}  // namespace quav::api

namespace quav::store {
class Tx;
}

namespace quav::secretary::service {

class Hosting;

// The device call by which another device of the account discards a draft here.
inline constexpr char kDraftDiscardCall[] = "secretary.draft-discard";

using dal::DraftRow;
using dal::kMaxDrafts;

// The draft as the API shows it.
std::shared_ptr<api::HeldDraft> PackDraft(const DraftRow& d);

struct Watched {
  std::string Chat;
  int64_t Topic = 0;
  int64_t Last = 0;  // the last message of the request the secretary was told of
  bool Group = false;
  std::string With;  // the other person, or the group's name
  std::string TopicTitle;
  friend bool operator==(const Watched&, const Watched&) = default;
};

// What became of a watch: still open (neither), closed (a card; by a session of the person's
// when Session names it; NoReply: closed with no reply needed) or done (it goes, with no card).
struct Closed {
  bool Closed = false, NoReply = false, Done = false;
  std::string Session;
};

std::string WatchKey(const std::string& chat, int64_t topic);
// The stored JSON: "last" always comes before "with", so that the value holds `"last":N,`.
std::string WatchedJSON(const Watched& w);
// None for a text that is not a watch.
std::optional<Watched> ReadWatched(std::string_view text);
// Keeps the watch of its place, replacing the one there.
void WatchReply(store::Tx& tx, const Watched& w);

class Drafts : private Part {
 public:
  // What the drafts take of the rest of the service beyond its core; the service's, outliving
  // the Drafts.
  struct Needs {
    service::Hosting* Hosting = nullptr;  // whether this device hosts; the report to forget
  };

  Drafts(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Drafts(const Drafts&) = delete;
  Drafts& operator=(const Drafts&) = delete;

  // POST /secretary/v1/reply-draft and /secretary/v1/reply-draft/discard.
  api::DraftReplyResult DraftReply(const api::DraftReplyRequest& req);
  api::DiscardReplyDraftResult DiscardReplyDraft(const api::DiscardReplyDraftRequest& req);
  // A device call of the kind the drafts answer (the answer's JSON), or none for another kind;
  // throws a typed refusal.
  std::optional<std::string> AnswerCall(const std::string& kind, const std::string& body);

  // The main loop's step while READY here: drops the drafts answered or whose request closed,
  // and settles the baselines of those taken over before their places could be read.
  void dropAnswered();
  // Every draft, oldest first, as stored and as the API shows them.
  std::vector<DraftRow> draftRows();
  std::vector<std::shared_ptr<api::HeldDraft>> draftList();
  // The place as the copy has it; none when it cannot be read. What a new draft there starts
  // from: (after_seq, request_from).
  std::optional<port::ReplyPlace> place(const std::string& chat, int64_t topic);
  std::pair<int64_t, int64_t> baseline(const port::ReplyPlace& p);

  // The "answered" cards of watched replies closed, and the end of settled watches.
  std::vector<Card> answeredCards();
  std::vector<Watched> watchedReplies();
  Closed closedBy(const Watched& w);

 private:
  api::DiscardReplyDraftResult discardHere(const api::DiscardReplyDraftRequest& req);
  api::DiscardReplyDraftResult discardThere(const api::DiscardReplyDraftRequest& req);
  bool toldOpen(const std::string& chat, int64_t topic);
  std::string sessionName(const std::string& session, const std::string& by_agent);

  const Needs needs_;
};

}  // namespace quav::secretary::service
