// The inbox from the copy (inbox_part.h).

#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/dal/list.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/service/inbox_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/server.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

namespace {

using store::Tx;

// Answers inbox listings and the unread count from the store's records, and tells the long poll
// which items moved. The closures entered by readers sit under the two chat route names, and the
// public calls hand those same routes to readTyped. Stored bodies pass through woken on the way
// out, which changes the answer and not the record. The time comes from clock_, because a snooze
// coming due changes both the items and the count without any write.
constexpr int kDefaultLimit = 30;
constexpr int kMostLimit = 100;

int64_t num(api::InboxState s) { return static_cast<int64_t>(s); }

// A state is a number on the wire, so a value outside the enumerators can arrive here; 4 and 9,
// for example, reach the default and are refused.
void checkState(api::InboxState state) {
  switch (state) {
    case api::InboxState::UNREAD:
    case api::InboxState::READ:
    case api::InboxState::DONE:
    case api::InboxState::SNOOZED:
      return;
    default:
      throw fail::RecordsStateMustUnreadReadDone();
  }
}

// Done items never reach the copy, so a listing of them is refused whoever would answer it.
void checkInbox(const std::optional<api::InboxState>& state) {
  // No state and UNSPECIFIED both pass, since inboxCopy reads them as unread and read together.
  if (!state || *state == api::InboxState::UNSPECIFIED) return;
  // This test has to come before checkState, which accepts DONE as a known state.
  if (*state == api::InboxState::DONE) throw fail::RecordsDoneItemsNotKept();
  checkState(*state);
}

// The item of a stored body as a reader shows it now: a snoozed one whose time has come is
// unread since that time. None when the body does not read.
std::shared_ptr<api::InboxItem> woken(std::string_view body, base::Time now) {
  std::shared_ptr<api::InboxItem> item;
  try {
    item = std::make_shared<api::InboxItem>(api::FromJSON<api::InboxItem>(body));
  } catch (const base::Error&) {
    return nullptr;
  }
  // A snoozed item without an end time has nothing to wake it, so it stays snoozed.
  if (item->State != api::InboxState::SNOOZED || !item->SnoozedUntil) return item;
  std::optional<base::Time> until = base::ParseRFC3339(*item->SnoozedUntil);
  // An end equal to now counts as come due; a time that does not parse leaves the item snoozed.
  if (!until || *until > now) return item;
  item->State = api::InboxState::UNREAD;
  // The end of the snooze becomes the time of the unread state, so it must be moved out before the
  // field is reset.
  item->StateAt = std::move(*item->SnoozedUntil);
  item->SnoozedUntil.reset();
  return item;
}

}  // namespace

// The closures keep this, so the Inbox must outlive the entries it puts in the tables.
void Inbox::readers(RouteTables& s) {
  CopyRead list;
  list.query = readOf<api::ListInboxRequest, api::ListInboxResult>(
      [this](const port::Login& login, const api::ListInboxRequest& req, bool) {
        return inboxCopy(login.Server, req);
      });
  list.check = checked<api::ListInboxRequest>(
      [](const api::ListInboxRequest& req) { checkInbox(req.State); });
  list.cursor = paging<api::ListInboxRequest>(
      [](const api::ListInboxRequest& req) { return req.GetCursor(); });
  s.copyReads["chat.ListInbox"] = std::move(list);

  CopyRead summary;
  summary.query = readOf<api::GetInboxSummaryRequest, api::GetInboxSummaryResult>(
      [this](const port::Login& login, const api::GetInboxSummaryRequest&, bool) {
        return summaryCopy(login.Server);
      });
  // The summary alone gets its own server reader, which answers with the held count instead of
  // asking anew each time.
  summary.server = [this](const port::Login& login, const Rec&) {
    return Rec::of(heldSummary(login));
  };
  s.copyReads["chat.GetInboxSummary"] = std::move(summary);
}

api::ListInboxResult Inbox::ListInbox(const api::ListInboxRequest& req) {
  return readTyped(serving_, ops::chat::ListInbox, req);
}

api::GetInboxSummaryResult Inbox::GetInboxSummary(const api::GetInboxSummaryRequest& req) {
  return readTyped(serving_, ops::chat::GetInboxSummary, req);
}

std::optional<api::ListInboxResult> Inbox::inboxCopy(std::string_view server,
                                                     const api::ListInboxRequest& req) {
  std::vector<api::InboxState> states;
  if (req.State && *req.State != api::InboxState::UNSPECIFIED) {
    states = {*req.State};
  } else {
    // The default listing leaves out items still snoozed, yet brings those come due, as they count
    // as unread.
    states = {api::InboxState::UNREAD, api::InboxState::READ};
  }
  const int limit = req.Limit.value_or(kDefaultLimit);
  if (limit < 1 || limit > kMostLimit) throw fail::RecordsLimit1To100OutOfRange();
  const std::optional<At> at = Listings::atCursor(req.Cursor);

  const base::Time now = clock_.Now();
  // The store's choice of rows and woken share one reading of the clock, so they judge a snooze by
  // the same moment.
  const dal::Where where = dal::InboxStates(states, base::UnixMilli(now));
  Page page = listings_.page(server, "chat", "inbox", "", where, at, limit);

  api::ListInboxResult out;
  // The count is the whole inbox's, whatever state, cursor or limit was asked for.
  out.Unread = unreadCount(server);
  out.Items.emplace();
  out.Items->reserve(page.bodies.size());
  for (const std::string& body : page.bodies) {
    // A body that does not read is skipped, so a page can hold fewer items than its limit and
    // still have a next cursor.
    if (auto item = woken(body, now)) out.Items->push_back(std::move(item));
  }
  out.Page = std::make_shared<api::PageInfo>();
  if (page.next) out.Page->NextCursor = page.next->cursor();
  return out;
}

std::optional<api::GetInboxSummaryResult> Inbox::summaryCopy(std::string_view server) {
  api::GetInboxSummaryResult out;
  out.Unread = unreadCount(server);
  out.AsOf = hostcontract::Timestamp(clock_.Now());
  return out;
}

int64_t Inbox::unreadCount(std::string_view server) {
  const int64_t now_ms = base::UnixMilli(clock_.Now());
  int64_t n = 0;
  // The unread items as the copy's writes kept their count, and the snoozed ones come due from
  // the inbox's index of states and times: no read walks every unread item.
  st_.Read([&](Tx& tx) { n = dal::Unread(tx, server, num(api::InboxState::SNOOZED), now_ms); });
  return n;
}

api::GetInboxSummaryResult Inbox::heldSummary(const port::Login& login) {
  // The closure refers to the caller's login, so it must not run once this call has returned.
  std::function<api::GetInboxSummaryResult()> fetch = [&] {
    const base::Context ctx = base::Context().WithTimeout(opt_.Timeout);
    return *opt_.Server->GetInboxSummary(ctx, login.Server, login.Token,
                                         api::GetInboxSummaryRequest{});
  };
  return hold<api::GetInboxSummaryResult>(held_, held_.unread(), "summary", false,
                                          heldFor(std::move(fetch), opt_.InboxRefresh), login);
}

std::shared_ptr<api::InboxChanges> Inbox::inboxChanges(int64_t since, int64_t upto) {
  auto out = std::make_shared<api::InboxChanges>();
  out->Since = since;
  out->Items.emplace();
  out->Removed.emplace();
  const Marks::Since moved = marks_.since("inbox", since, upto);
  port::Login login;
  try {
    login = login_.signedIn();
  } catch (const std::exception&) {
    // Signed out there is no server to count for, so Unread stays unset.
    out->Whole = true;
    return out;
  }
  // Counted before the test of moved.all, so that a whole answer carries the count too.
  out->Unread = unreadCount(login.Server);
  if (moved.all) {
    out->Whole = true;
    return out;
  }
  const base::Time now = clock_.Now();
  st_.Read([&](Tx& tx) {
    // The marks give keys alone; each body is read as it stands now, so an item put and then
    // removed is told as removed.
    for (const std::string& key : moved.keys) {
      std::shared_ptr<api::InboxItem> item;
      if (std::optional<std::string> body = dal::InboxBody(tx, login.Server, key)) {
        item = woken(*body, now);
      }
      if (item) {
        out->Items->push_back(std::move(item));
      } else {
        // A record that is gone and one whose body does not read are told alike, as neither can be
        // shown.
        out->Removed->push_back(key);
      }
    }
  });
  return out;
}

}  // namespace quav::records::service
