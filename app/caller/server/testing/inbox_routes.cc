/*
 * Serves the inbox list, its summary and its marks straight from the "inbox" records of the chat
 * feed, with no copy of its own. Each request reads the items afresh, and Mark writes its changes
 * back with Put, so later reads and the links following the feed see the same state. The only
 * state kept here is the count of calls, under its own mutex, which is released before the feed is
 * touched.
 */
#include "app/caller/server/testing/inbox_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/number.h"
#include "base/time.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::server::testing {

namespace {

using Items = std::vector<std::shared_ptr<api::InboxItem>>;

// Unread, or snoozed until a time that has come: the server wakes those as it counts.
bool Unread(const api::InboxItem& i) {
  if (i.State == api::InboxState::UNREAD) return true;
  if (i.State != api::InboxState::SNOOZED || !i.SnoozedUntil) return false;
  // A snooze time that cannot be parsed counts as not yet due, so the item stays out of the unread
  // count.
  const std::optional<base::Time> until = base::ParseRFC3339(*i.SnoozedUntil);
  return until && *until <= base::Now();
}

}  // namespace

struct InboxRoutes::State {
  explicit State(Feeds& f) : feeds(f) {}

  Feeds& feeds;
  mutable std::mutex mu;  // guards calls
  std::map<std::string, int, std::less<>> calls;

  // Called before the token check, so refused requests are counted too.
  void Count(std::string_view op) {
    std::lock_guard lock(mu);
    ++calls[std::string(op)];
  }

  // The items as the feed carries them, newest first.
  Items All() const {
    Items out;
    for (const auto& [key, body] : feeds.Records("chat", "inbox")) {
      try {
        out.push_back(std::make_shared<api::InboxItem>(api::FromJSON<api::InboxItem>(body)));
      } catch (const base::Error&) {
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      // Both sides are swapped to sort downwards. Items of the same UpdatedAt fall back to the id,
      // which keeps the order fixed from one page to the next.
      return std::tie(a->UpdatedAt, a->ID) > std::tie(b->UpdatedAt, b->ID);
    });
    return out;
  }
  static int64_t UnreadOf(const Items& items) {
    return std::count_if(items.begin(), items.end(), [](const auto& i) { return Unread(*i); });
  }

  Reply List(const Request& r) {
    Count("ListInbox");
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    const int64_t state = base::ParseDecimal<int64_t>(r.Param("state")).value_or(0);
    const int64_t limit = base::ParseDecimal<int64_t>(r.Param("limit")).value_or(30);
    const std::string cursor = r.Param("cursor");
    size_t from = 0;
    if (!cursor.empty()) {
      // A cursor is "srv:" and the offset of the next item. With 70 matching items and a limit of
      // 30, the pages start at 0, 30 and 60, and the last has no cursor. An offset past the end
      // gives an empty page.
      auto at =
          cursor.starts_with("srv:") ? base::ParseDecimal<size_t>(cursor.substr(4)) : std::nullopt;
      if (!at) {
        return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "the cursor is not valid",
                              "cursor");
      }
      from = *at;
    }
    const Items all = All();
    Items wanted;
    for (const auto& i : all) {
      const auto s = static_cast<int64_t>(i->State);
      // State 0, also used when the parameter is missing or unreadable, takes items of state 1 or
      // 2; another value takes exact matches.
      if (state == 0 ? s == 1 || s == 2 : s == state) wanted.push_back(i);
    }
    api::ListInboxResult out;
    out.Items.emplace();
    for (size_t n = from; n < wanted.size() && n < from + limit; ++n)
      out.Items->push_back(wanted[n]);
    out.Page = std::make_shared<api::PageInfo>();
    if (from + limit < wanted.size()) out.Page->NextCursor = fmt::format("srv:{}", from + limit);
    // Counted over all items, not the filtered page, so it agrees with GetInboxSummary whatever
    // state was asked for.
    out.Unread = UnreadOf(all);
    return Reply::Record(out);
  }

  Reply Summary(const Request& r) {
    Count("GetInboxSummary");
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    api::GetInboxSummaryResult out;
    out.Unread = UnreadOf(All());
    out.AsOf = base::FormatRFC3339Milli(base::Now());
    return Reply::Record(out);
  }

  Reply Mark(const Request& r) {
    Count("MarkInbox");
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    const auto req = api::FromJSON<api::MarkInboxRequest>(r.body);
    // The two sides are equal when both ids and all are given or when neither is, and both cases
    // are refused.
    if (req.GetAll() == !req.GetIds().empty()) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "give either ids or all", "ids");
    }
    Items all = All();
    // The answer when nothing gets marked, as with all on an empty inbox; otherwise each Put below
    // moves it on.
    int64_t at = feeds.Head("chat");
    const std::string now = base::FormatRFC3339Milli(base::Now());
    api::MarkInboxResult out;
    out.Items.emplace();
    // Every id is checked before the first change, so one unknown id refuses the request with
    // nothing marked.
    for (const std::string& id : req.GetIds()) {
      if (std::none_of(all.begin(), all.end(), [&](const auto& i) { return i->ID == id; })) {
        return Reply::Refused(404, api::Code::NOT_FOUND, "no such inbox item", "ids");
      }
    }
    // Walks the items, not the ids, so an id given twice is marked once.
    for (auto& i : all) {
      const auto& ids = req.GetIds();
      if (!req.GetAll() && std::find(ids.begin(), ids.end(), i->ID) == ids.end()) continue;
      i->State = req.State;
      i->StateAt = now;
      i->UpdatedAt = now;
      i->SnoozedUntil.reset();
      // Each item takes its own position: marking three at head 10 gives 11, 12 and 13, and the
      // reply says chat=13.
      at = feeds.Put("chat", "inbox", i->ID, api::ToJSON(*i));
      out.Items->push_back(i);
    }
    out.Marked = static_cast<int64_t>(out.Items->size());
    // The items were changed in place, so this count already reflects the marks.
    out.Unread = UnreadOf(all);
    // The feed position the marks reached, as the server tells a writer.
    return std::move(Reply::Record(out).Positions(fmt::format("chat={}", at)));
  }
};

InboxRoutes::InboxRoutes(AccountServer& server, Feeds& feeds) : s_(std::make_shared<State>(feeds)) {
  server.On("chat", "ListInbox", [s = s_](const Request& r) { return s->List(r); });
  server.On("chat", "GetInboxSummary", [s = s_](const Request& r) { return s->Summary(r); });
  server.On("chat", "MarkInbox", [s = s_](const Request& r) { return s->Mark(r); });
}

// Takes the operation's name as the handlers count it, such as "ListInbox"; one not called yet
// gives 0.
int InboxRoutes::Calls(std::string_view op) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->calls.find(op);
  return it == s_->calls.end() ? 0 : it->second;
}

}  // namespace quav::server::testing
