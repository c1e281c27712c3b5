// The copy's listings (listings.cc): how the readers over the copy read it without touching its
// tables: one record by key, a whole list, a keyset page with its "copy:" cursor, a window of a
// chat's messages, and the copied organisations, an organisation's id by slug and when a source
// last synced. Every listing refuses a list the cache sweep thinned (ErrSwept), so that the caller
// reads it from the server instead, and stamps the rows it shows when they were not stamped for a
// day (sweep_part.h). answer and through apply a server's answer to the copy of a source while the
// copy has a cursor; putJSON writes a record of the chat source from a value.
//
// Locks: none of its own. Reads run in store read transactions, an answer in a write transaction
// of its own; the record counts (counts.h) and the marks (marks.h), both leaves, are taken after
// it commits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/counts.h"
#include "app/module/records/service/facts.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/sweep_part.h"
#include "base/error.h"
#include "base/time.h"
#include "server/api/model/codec.h"

namespace quav::api {
struct SyncedOrg;
}  // namespace quav::api

namespace quav::records::service {

inline constexpr base::Sentinel ErrSwept{"records: the cache sweep dropped some of this list"};

// A point in a listing ordered by sort, then key, both descending. Its cursor is "copy:", the
// sort in decimal, ":" and the key; the next page begins after it.
struct At {
  int64_t sort = 0;
  std::string key;
  std::string cursor() const;
};

// A page of a listing: the bodies, and where the next page begins when there is one.
struct Page {
  std::vector<std::string> bodies;
  std::optional<At> next;
};

// A chat's or topic's message window as a request gives it, its defaults applied.
struct Window {
  int limit = 0;
  bool latest = false;
  int64_t before = 0;
};

// A change made to the copy by a view in a transaction of the copy's own, given the source's
// cursor.
using CopyChange = std::function<void(store::Tx& tx, int64_t cursor)>;

// The mark of R's written form as the copy keeps it beside a body (Facts::form).
template <class R>
int64_t formMarkOf() {
  static const int64_t mark = formMark(api::WrittenFormOf<R>());
  return mark;
}

// A stored body as a record R of an answer: one that stands for the body, kept in texts, when the
// copy stored it in R's written form (written: its row's form is formMarkOf<R>(), which the copy
// checked the body against as it stored it, factsOf), else the body read; null when it does not
// read as R. Either way the answer is the same.
template <class R>
std::shared_ptr<R> bodyRecord(api::model::StoredTexts& texts, std::string_view body, bool written) {
  if (written) return texts.Hold<R>(body);
  try {
    return std::make_shared<R>(api::FromJSON<R>(body));
  } catch (const base::Error&) {
    return nullptr;
  }
}

// Stored bodies as the items W of an answer's list, each holding its body's record R at one
// member and all else as `around` has it: an item that stands for its whole text when the copy
// stored the body in R's written form (as bodyRecord), that text being the one around is written
// as with the body in the member's place, so that writing the item costs a copy of its text;
// else an item made from around with the body read. Either way the answer is the same.
template <class W, class R>
class BodiesIn {
 public:
  BodiesIn(api::model::StoredTexts& texts, W around, std::shared_ptr<R> W::*member)
      : texts_(texts), around_(std::move(around)), member_(member) {
    // Where the member's text goes: the writer writes a control character only escaped, so the
    // one it finds raw is the held text's.
    constexpr std::string_view kPlace = "\x01";
    api::model::StoredTexts probe;
    W w = around_;
    w.*member_ = probe.Hold<R>(kPlace);
    std::string text = api::model::WriteJSON(W::kDescription, &w, probe);
    const size_t at = text.find(kPlace);
    if (at == std::string::npos) return;  // a member not written: every body is read
    placed_ = true;
    after_ = text.substr(at + kPlace.size());
    text.resize(at);
    before_ = std::move(text);
  }

  // The item of a body (written as for bodyRecord); null when the body does not read as R.
  std::shared_ptr<W> operator()(std::string_view body, bool written) {
    if (written && placed_) return texts_.Hold<W>({before_, body, after_});
    std::shared_ptr<R> r = bodyRecord<R>(texts_, body, false);
    if (r == nullptr) return nullptr;
    auto w = std::make_shared<W>(around_);
    (*w).*member_ = std::move(r);
    return w;
  }

 private:
  api::model::StoredTexts& texts_;
  W around_;
  std::shared_ptr<R> W::*member_;
  bool placed_ = false;
  std::string before_, after_;
};

class Listings {
 public:
  Listings(store::Store& st, const Options& opt, Sweep& sweep, RecordCounts& counts, Marks& marks);
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  std::optional<std::string> record(std::string_view server, std::string_view source,
                                    std::string_view kind, std::string_view key);
  std::vector<std::string> records(std::string_view server, std::string_view source,
                                   std::string_view kind, std::string_view parent, bool ascending);
  // The same list, each body given to fn while the read runs (borrowed for the call), with
  // whether the copy stored it in the form marked form (Facts::form; 0 asks for none).
  void eachRecord(std::string_view server, std::string_view source, std::string_view kind,
                  std::string_view parent, bool ascending, int64_t form,
                  const std::function<void(std::string_view body, bool in_form)>& fn);
  // A keyset page, newest first; cond (may be empty) with its arguments narrows the list.
  Page page(std::string_view server, std::string_view source, std::string_view kind,
            std::string_view parent, std::string_view cond, const std::vector<store::Arg>& args,
            const std::optional<At>& at, int limit);
  // The position of a listing cursor; nothing for none. Refuses another listing's cursor with
  // records.cursor_not_from_listing.
  static std::optional<At> atCursor(const std::optional<std::string>& cursor);
  static Window pageOf(std::optional<int32_t> limit, std::optional<bool> latest,
                       std::optional<int64_t> before);
  // Ends sql, whose WHERE clause waits for its last condition, with the window's bounds, order
  // and limit, adding their arguments to args: the latest before `before` newest first, else
  // those after `after` oldest first.
  static void windowed(const Window& window, int64_t after, std::string& sql,
                       std::vector<store::Arg>& args);
  std::vector<std::string> pagedRecords(std::string_view server, std::string_view source,
                                        std::string_view kind, std::string_view parent,
                                        const Window& window, int64_t after);
  // The same window, each body given to fn as eachRecord gives it.
  void eachPaged(std::string_view server, std::string_view source, std::string_view kind,
                 std::string_view parent, const Window& window, int64_t after, int64_t form,
                 const std::function<void(std::string_view body, bool in_form)>& fn);
  std::vector<api::SyncedOrg> copiedOrgs(std::string_view server);
  std::optional<std::string> orgID(std::string_view server, std::string_view slug);
  std::optional<base::Time> syncedAt(std::string_view server, std::string_view source);
  // Applies a server's answer to the copy of a source that has a cursor; whether it did. Never
  // on a host that keeps no copies.
  bool answer(std::string_view server, std::string_view source, const CopyChange& change);
  // answer for the chat source, moving the chats group.
  void through(std::string_view server, const CopyChange& change);
  template <class R>
  static void putJSON(store::Tx& tx, std::string_view server, std::string_view kind,
                      std::string_view key, const R& value, int64_t seq, int64_t now_ms) {
    Copy::putRecord(tx, server, "chat", kind, key, api::ToJSON(value), seq, now_ms);
  }

 private:
  // The rows a read showed, stamped when older than a day.
  struct Shown {
    int64_t threshold = 0;
    std::vector<int64_t> rowids;
    void add(int64_t rowid, int64_t touched_at) {
      if (touched_at < threshold) rowids.push_back(rowid);
    }
  };
  Shown shown();
  static void sweptCheck(store::Tx& tx, std::string_view server, std::string_view source,
                         std::string_view kind, std::string_view parent);

  store::Store& st_;
  const Options& opt_;
  Sweep& sweep_;
  RecordCounts& counts_;
  Marks& marks_;
};

}  // namespace quav::records::service
