// The copy's rows: writing a record with its facts, search row and place in the inbox's unread
// count, removing records with their cascades, the copy's owner, and a feed's cursor and resume
// token (the statements are dal's).
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/copy.h"
#include "app/module/records/dal/people.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/facts.h"
#include "app/port/server.h"
#include "server/api/model/chat.h"
#include "server/pkg/feedkinds/feedkinds.h"

namespace quav::records::service {
namespace {

using store::Tx;

// Whether a row counts in the inbox's unread count: the chat feed's inbox item, unread.
bool unreadItem(std::string_view source, std::string_view kind, std::string_view parent,
                int64_t state) {
  return source == "chat" && kind == "inbox" && parent.empty() &&
         state == static_cast<int64_t>(api::InboxState::UNREAD);
}

}  // namespace

void Copy::dropRecord(Tx& tx, std::string_view server, std::string_view source,
                      std::string_view kind, std::string_view key) {
  const dal::Key k{server, source, kind, key};
  // An inbox item cascades to nothing, and no cascade reaches an item (parent '').
  if (source == "chat" && kind == "inbox") {
    const std::optional<dal::Placed> was = dal::PlaceOf(tx, k);
    if (was && unreadItem(source, kind, was->parent, was->state)) dal::CountUnread(tx, server, -1);
  }
  dal::Drop(tx, k, feedkinds::KindOf(source, kind).Cascade);
}

bool Copy::putNewer(Tx& tx, std::string_view server, std::string_view source, std::string_view kind,
                    std::string_view key, std::string_view body, int64_t seq, int64_t now_ms) {
  if (NewerRule rule = newerRules(feedkinds::KindOf(source, kind).Newer)) {
    const std::optional<std::string> stored = dal::Body(tx, {server, source, kind, key});
    if (stored && !rule(*stored, body)) return false;
  }
  putRecord(tx, server, source, kind, key, body, seq, now_ms);
  return true;
}

void Copy::putRecord(Tx& tx, std::string_view server, std::string_view source,
                     std::string_view kind, std::string_view key, std::string_view body,
                     int64_t seq, int64_t now_ms) {
  const Facts f = factsOf(source, kind, key, body);
  const std::string sha = textSha(f.title, f.text);
  const dal::Key k{server, source, kind, key};
  const std::optional<dal::Was> was = dal::WasOf(tx, k);
  const bool was_unread = was && unreadItem(source, kind, was->place.parent, was->place.state);
  const int64_t rowid = dal::Put(tx, k,
                                 {.parent = f.parent,
                                  .sort = f.sort,
                                  .body = body,
                                  .seq = seq,
                                  .state = f.state,
                                  .tags = f.tags,
                                  .due = f.due,
                                  .owner_device = f.owner_device,
                                  .text_sha = sha,
                                  .touched_at = now_ms,
                                  .form = f.form});
  if (const bool unread = unreadItem(source, kind, f.parent, f.state); unread != was_unread) {
    dal::CountUnread(tx, server, unread ? 1 : -1);
  }
  if (was && was->text_sha == sha) return;
  if (was) dal::DropSearch(tx, rowid);
  if (!sha.empty()) dal::PutSearch(tx, rowid, f.title, f.text);
}

bool Copy::copyHolds(std::string_view server) {
  bool holds = false;
  try {
    st_.Read([&](Tx& tx) { holds = dal::HoldsOther(tx, server); });
  } catch (const std::exception&) {
    return false;
  }
  return holds;
}

void Copy::takeCopies(Tx& tx, const port::Login& login) {
  const std::optional<dal::Owner> owner = dal::CopyOwner(tx);
  if (owner && owner->server == login.Server && owner->account_id == login.AccountID) return;
  dal::DropCopy(tx, "", "");
  dal::SetCopyOwner(tx, login.Server, login.AccountID);
}

int64_t Copy::cursor(std::string_view server, std::string_view source) {
  int64_t seq = 0;
  st_.Read([&](Tx& tx) { seq = dal::Cursor(tx, server, source); });
  return seq;
}

std::string Copy::resumeOf(std::string_view server, std::string_view source) {
  std::string resume;
  st_.Read([&](Tx& tx) { resume = dal::Resume(tx, server, source); });
  return resume;
}

void Copy::peopleMoved(std::string_view server) {
  try {
    st_.Commit([&](Tx& tx) { dal::MarkPeopleStale(tx, server); });
  } catch (const std::exception&) {
    // The people are read again once a read finds them stale; a missed mark only delays that.
  }
}

}  // namespace quav::records::service
