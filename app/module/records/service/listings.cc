// The copy's listings: one record, a list, keyset pages and their cursors, message windows,
// the copied organisations, and the answers a view applies to the copy.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/module/records/dal/copy.h"
#include "app/module/records/dal/list.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/requests.h"
#include "base/number.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"

namespace quav::records::service {
namespace {

using store::Tx;

// One day: 24 * 60 * 60 * 1000 milliseconds.
constexpr int64_t kDayMs = 86'400'000;

}  // namespace

// All five are kept as references, so they must outlive the listings.
Listings::Listings(store::Store& st, const Options& opt, Sweep& sweep, RecordCounts& counts,
                   Marks& marks)
    : st_(st), opt_(opt), sweep_(sweep), counts_(counts), marks_(marks) {}

// For example, sort 17 and key ab:c give copy:17:ab:c, which atCursor reads back.
std::string At::cursor() const { return fmt::format("copy:{}:{}", sort, key); }

// Rows last stamped before this threshold are collected for a new stamp; stamping at most about
// once a day spares most reads a write.
Listings::Shown Listings::shown() { return Shown{sweep_.nowMs() - kDayMs, {}}; }

// Called inside the same read as the listing it guards, so the check and the rows come from one
// state of the store.
void Listings::sweptCheck(Tx& tx, std::string_view server, std::string_view source,
                          std::string_view kind, std::string_view parent) {
  if (dal::Swept(tx, server, source, kind, parent)) throw base::Error(ErrSwept);
}

// A single key is looked up without the swept check: a missing row is just no record, and cannot
// pass for a complete list.
std::optional<std::string> Listings::record(std::string_view server, std::string_view source,
                                            std::string_view kind, std::string_view key) {
  std::optional<std::string> body;
  Shown seen = shown();
  st_.Read([&](Tx& tx) {
    if (std::optional<dal::Shown> got = dal::ShownOf(tx, {server, source, kind, key})) {
      body = std::move(got->body);
      seen.add(got->rowid, got->touched_at);
    }
  });
  // Rows are stamped after the read has returned, not within it.
  sweep_.touch(seen.rowids);
  return body;
}

std::vector<std::string> Listings::records(std::string_view server, std::string_view source,
                                           std::string_view kind, std::string_view parent,
                                           bool ascending) {
  std::vector<std::string> bodies;
  eachRecord(server, source, kind, parent, ascending, 0,
             [&](std::string_view body, bool) { bodies.emplace_back(body); });
  return bodies;
}

// fn runs while the read transaction is open, so it should be quick and must copy a body it wants
// to keep. A form of 0 makes in_form false for every row.
void Listings::eachRecord(std::string_view server, std::string_view source, std::string_view kind,
                          std::string_view parent, bool ascending, int64_t form,
                          const std::function<void(std::string_view body, bool in_form)>& fn) {
  Shown seen = shown();
  st_.Read([&](Tx& tx) {
    sweptCheck(tx, server, source, kind, parent);
    dal::Each(tx, {server, source, kind, parent}, ascending, [&](const dal::Listed& r) {
      fn(r.body, form != 0 && r.form == form);
      seen.add(r.rowid, r.touched_at);
    });
  });
  sweep_.touch(seen.rowids);
}

Page Listings::page(std::string_view server, std::string_view source, std::string_view kind,
                    std::string_view parent, const dal::Where& where, const std::optional<At>& at,
                    int limit) {
  Page out;
  Shown seen = shown();
  std::optional<dal::Position> from;
  if (at) from = dal::Position{at->sort, at->key};
  st_.Read([&](Tx& tx) {
    sweptCheck(tx, server, source, kind, parent);
    std::optional<At> last;
    // One row more than the page is read, to learn whether another page follows. The limit is
    // widened first, so adding one cannot overflow.
    dal::Page(tx, {server, source, kind, parent}, where, from, static_cast<int64_t>(limit) + 1,
              [&](const dal::Paged& r) {
                // With a limit of 2 and rows A, B and C, reaching C sets next to the position of
                // B, and the next page begins after B. With only A and B, next stays empty. A
                // negative limit counts as zero.
                if (out.bodies.size() == static_cast<size_t>(std::max(limit, 0))) {
                  out.next = last;
                  return;
                }
                last = At{r.sort, std::string(r.key)};
                out.bodies.emplace_back(r.body);
                // Only rows on the page are stamped; the extra one was not shown.
                seen.add(r.rowid, r.touched_at);
              });
  });
  sweep_.touch(seen.rowids);
  return out;
}

// No cursor, or an empty one, means the first page; anything else must have the form At::cursor
// writes.
std::optional<At> Listings::atCursor(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return std::nullopt;
  std::string_view rest = *cursor;
  if (!rest.starts_with("copy:")) throw fail::RecordsCursorNotFromListing();
  rest.remove_prefix(5);
  // The first colon after the prefix ends the sort, so a key may itself contain colons:
  // copy:17:ab:c gives sort 17 and key ab:c.
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) throw fail::RecordsCursorNotFromListing();
  auto sort = base::ParseDecimal<int64_t>(rest.substr(0, colon));
  if (!sort) throw fail::RecordsCursorNotFromListing();
  return At{*sort, std::string(rest.substr(colon + 1))};
}

Window Listings::pageOf(std::optional<int32_t> limit, std::optional<bool> latest,
                        std::optional<int64_t> before) {
  Window w;
  w.latest = latest.value_or(false);
  // The default depends on the direction, so latest must be settled before LimitOf applies the
  // request's own limit.
  w.limit = w.latest ? 200 : 10000;
  w.limit = LimitOf(limit, w.limit);
  if (before && *before < 0) throw fail::RecordsBeforeMustNotNegative();
  // An absent before becomes 0, the same as one given as 0.
  w.before = before.value_or(0);
  return w;
}

std::vector<std::string> Listings::pagedRecords(std::string_view server, std::string_view source,
                                                std::string_view kind, std::string_view parent,
                                                const Window& w, int64_t after) {
  std::vector<std::string> bodies;
  eachPaged(server, source, kind, parent, w, after, 0,
            [&](std::string_view body, bool) { bodies.emplace_back(body); });
  return bodies;
}

// The windowed counterpart of eachRecord, with the same swept check, borrowed bodies and late
// stamping.
void Listings::eachPaged(std::string_view server, std::string_view source, std::string_view kind,
                         std::string_view parent, const Window& w, int64_t after, int64_t form,
                         const std::function<void(std::string_view body, bool in_form)>& fn) {
  Shown seen = shown();
  st_.Read([&](Tx& tx) {
    sweptCheck(tx, server, source, kind, parent);
    dal::InWindow(tx, {server, source, kind, parent}, w, after, [&](const dal::Listed& r) {
      fn(r.body, form != 0 && r.form == form);
      seen.add(r.rowid, r.touched_at);
    });
  });
  sweep_.touch(seen.rowids);
}

std::vector<api::SyncedOrg> Listings::copiedOrgs(std::string_view server) {
  std::vector<api::SyncedOrg> orgs;
  // ErrSwept from records is outside the try, so a thinned list is refused as a whole instead of
  // coming back short.
  for (const auto& body : records(server, "chat", "org", "", true)) {
    try {
      orgs.push_back(api::FromJSON<api::SyncedOrg>(body));
    } catch (const base::Error&) {
      // An organisation the copy cannot read is left out of the list.
    }
  }
  return orgs;
}

std::optional<std::string> Listings::orgID(std::string_view server, std::string_view slug) {
  std::string_view s = slug;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The slug is looked up trimmed and in lower case, as a tag closed in by newlines: Acme with
  // spaces around it becomes s:acme between two newlines, which the tag for acme-two does not
  // contain.
  std::string tag = "\ns:";
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be as plain char.
  for (char c : s) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  tag += "\n";
  std::optional<std::string> key;
  try {
    st_.Read([&](Tx& tx) { key = dal::OrgTagged(tx, server, tag); });
  } catch (const std::exception&) {
    // A failed read looks the same to the caller as an unknown slug.
    return std::nullopt;
  }
  return key;
}

std::optional<base::Time> Listings::syncedAt(std::string_view server, std::string_view source) {
  std::optional<base::Time> at;
  try {
    st_.Read([&](Tx& tx) {
      if (std::optional<int64_t> ms = dal::SyncedAt(tx, server, source)) {
        at = base::FromUnixMilli(*ms);
      }
    });
  } catch (const std::exception&) {
    // A failed read is reported as no sync time, so the caller cannot tell the two apart.
    return std::nullopt;
  }
  return at;
}

bool Listings::answer(std::string_view server, std::string_view source, const CopyChange& change) {
  if (!opt_.Sync) return false;
  bool applied = false;
  try {
    st_.Commit([&](Tx& tx) {
      // Set again inside the callback, so the result reflects its latest run.
      applied = false;
      const int64_t at = dal::Cursor(tx, server, source);
      // A cursor of 0 means the copy of this source has not begun, so the answer is not applied.
      // The cursor is read in the transaction that makes the change, so it cannot go stale in
      // between.
      if (at == 0) return;
      change(tx, at);
      applied = true;
    });
  } catch (const std::exception&) {
    // A failure of the change or the commit is not thrown on: the caller sees false, as when
    // nothing was applied, and the counts are not moved.
    return false;
  }
  // Told only after the commit, so that whoever reacts finds the change in the store.
  if (applied) counts_.moved();
  return applied;
}

void Listings::through(std::string_view server, const CopyChange& change) {
  // The chats mark moves only when the change was applied, so an answer that was not kept wakes
  // nobody.
  if (answer(server, "chat", change)) marks_.move(Whole("chats"));
}

}  // namespace quav::records::service
