// The copy's records many at a time, each statement inside the caller's read transaction: a
// list of a source's kind under one parent whole, by keyset pages or in a window of a chat's
// messages; the chats, topics and messages the secretary and the chat reads walk; the session
// ops, the devices and sessions of the tree, an organisation by its slug; the matches of a search
// and the scans that stand for it; and the chats the cache sweep drops, with their rows. Bodies
// and keys given to a callback are borrowed for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/record.h"

namespace quav::api {
enum class InboxState : int64_t;
}  // namespace quav::api

namespace quav::records::dal {

// A list of the copy: the server's records of a source's kind under one parent.
struct List {
  std::string_view server, source, kind, parent;
};

// A row of a list as a read shows it: its body, rowid, touch stamp and written form.
struct Listed {
  std::string_view body;
  int64_t rowid = 0;
  int64_t touched_at = 0;
  int64_t form = 0;
};
using ListedFunc = std::function<void(const Listed&)>;

// Every record of the list, by sort then key, ascending or descending.
void Each(store::Tx& tx, const List& l, bool ascending, const ListedFunc& fn);

// A condition that narrows a page, with the arguments it binds (which borrow their texts).
struct Where {
  std::string sql;
  std::vector<store::Arg> args;
};
// Inbox items in one of the states: unread takes in the snoozed ones whose time has come by
// now_ms, snoozed leaves them out.
Where InboxStates(const std::vector<api::InboxState>& states, int64_t now_ms);
// Memories in the state carrying every tag, each framed by line feeds (tags: borrowed).
Where MemoriesIn(int64_t state, const std::vector<std::string>& tags);

// Where a page begins: after the row of that sort and key.
struct Position {
  int64_t sort = 0;
  std::string_view key;
};
// A row of a page: its place, body, rowid and touch stamp.
struct Paged {
  int64_t sort = 0;
  std::string_view key;
  std::string_view body;
  int64_t rowid = 0;
  int64_t touched_at = 0;
};
// Up to `most` rows of the list newest first (sort, then key, descending), narrowed by where (an
// empty one narrows nothing), after the position when there is one.
void Page(store::Tx& tx, const List& l, const Where& where, const std::optional<Position>& at,
          int64_t most, const std::function<void(const Paged&)>& fn);

// A chat's or topic's message window: the latest `limit` (below `before` when it is above 0)
// newest first, or else the first `limit` after a sort oldest first.
struct Window {
  int limit = 0;
  bool latest = false;
  int64_t before = 0;
};
// The window of the list.
void InWindow(store::Tx& tx, const List& l, const Window& w, int64_t after, const ListedFunc& fn);
// The window of a chat's messages in one topic.
void TopicWindow(store::Tx& tx, std::string_view server, std::string_view chat, int64_t topic,
                 const Window& w, int64_t after, const BodyFunc& fn);
// Up to `most` topics of a group chat newest first, those below `before` when it is not 0.
void Topics(store::Tx& tx, std::string_view server, std::string_view chat, int64_t before,
            int64_t most, const BodyFunc& fn);

// The server's chats by id; a chat's topics in their order; its messages numbered from `from`
// through `last` in their order.
void Chats(store::Tx& tx, std::string_view server, const BodyFunc& fn);
void ChatTopics(store::Tx& tx, std::string_view server, std::string_view chat, const BodyFunc& fn);
void MessagesFrom(store::Tx& tx, std::string_view server, std::string_view chat, int64_t from,
                  int64_t last, const BodyFunc& fn);
// Up to `most` of a chat's messages after a number, in order: their bodies, or their numbers
// (sort) and bodies.
void MessagesAfter(store::Tx& tx, std::string_view server, std::string_view chat, int64_t after,
                   int64_t most, const BodyFunc& fn);
void NumberedAfter(store::Tx& tx, std::string_view server, std::string_view chat, int64_t after,
                   int64_t most, const std::function<void(int64_t sort, std::string_view)>& fn);
// The highest number among a chat's messages; 0 for none.
int64_t LastMessage(store::Tx& tx, std::string_view server, std::string_view chat);

// The session ops of the server (of one session only when given; with open, only those in
// states 1 to 3); those this device owns in states 1 to 3, by sort then key; a session's.
void Ops(store::Tx& tx, std::string_view server, const std::optional<std::string>& session,
         bool open, const BodyFunc& fn);
void OpsOwned(store::Tx& tx, std::string_view server, std::string_view device, const BodyFunc& fn);
void OpsOf(store::Tx& tx, std::string_view server, std::string_view session, const BodyFunc& fn);

// A row of the tree: its key, written form and body.
struct TreeRow {
  std::string_view key;
  int64_t form = 0;
  std::string_view body;
};
using TreeFunc = std::function<void(const TreeRow&)>;
// The devices of the devices feed and the sessions of the session feed, by parent, then sort and
// key descending.
void Devices(store::Tx& tx, std::string_view server, const TreeFunc& fn);
void Sessions(store::Tx& tx, std::string_view server, const TreeFunc& fn);

// The key of the organisation whose tags are exactly `tag`; none when no copied one has them.
std::optional<std::string> OrgTagged(store::Tx& tx, std::string_view server, std::string_view tag);

// A chat message a search found or scanned: its kind, key and body.
struct Found {
  std::string_view kind;
  std::string_view key;
  std::string_view body;
};
using FoundFunc = std::function<void(const Found&)>;
// The chat messages of the server matching the full-text query, best first; every one of them,
// newest row first (the scan a query of no words makes).
void MatchedMessages(store::Tx& tx, std::string_view match, std::string_view server,
                     const FoundFunc& fn);
void ScannedMessages(store::Tx& tx, std::string_view server, const FoundFunc& fn);
// The same for the memories in a state.
void MatchedMemories(store::Tx& tx, std::string_view match, std::string_view server, int64_t state,
                     const BodyFunc& fn);
void ScannedMemories(store::Tx& tx, std::string_view server, int64_t state, const BodyFunc& fn);

// A chat the cache sweep drops, on any server, with the list it is in.
struct Root {
  std::string server;
  std::string kind;
  std::string key;
  std::string parent;
};
// Up to `most` chats untouched since the cutoff none of whose messages or topics was touched
// since, oldest first.
std::vector<Root> OldRoots(store::Tx& tx, int64_t cutoff, int64_t most);
// Deletes the chat with its messages and topics (their search rows too) and marks its three
// lists swept; the rows gone.
int64_t DropRoot(store::Tx& tx, const Root& root);

}  // namespace quav::records::dal
