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

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/list.h"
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
using Window = dal::Window;

// A change made to the copy by a view in a transaction of the copy's own, given the source's
// cursor.
using CopyChange = std::function<void(store::Tx& tx, int64_t cursor)>;

// The mark of R's written form as the copy keeps it beside a body (Facts::form).
template <class R>
int64_t formMarkOf() {
  static const int64_t mark = formMark(api::WrittenFormOf<R>());
  return mark;
}

// A stored body read as a record R; null when it does not read as R.
template <class R>
std::shared_ptr<R> bodyRead(std::string_view body) {
  try {
    return std::make_shared<R>(api::FromJSON<R>(body));
  } catch (const base::Error&) {
    return nullptr;
  }
}

// A stored body as a record R of an answer: one that stands for the body, kept in texts, when the
// copy stored it in R's written form (written: its row's form is formMarkOf<R>(), which the copy
// checked the body against as it stored it, factsOf), else the body read; null when it does not
// read as R. Either way the answer is the same.
template <class R>
std::shared_ptr<R> bodyRecord(api::model::StoredTexts& texts, std::string_view body, bool written) {
  if (written) return texts.Hold<R>(body);
  return bodyRead<R>(body);
}

// Where a held text goes in a record's text: a record standing for kPlace put in its place, the
// text written is split around it into before and after (false when the place is not written).
// The writer writes a control character only escaped, so the one it finds raw is the held text's.
inline constexpr std::string_view kPlace = "\x01";
inline bool splitAtPlace(std::string text, std::string& before, std::string& after) {
  const size_t at = text.find(kPlace);
  if (at == std::string::npos) return false;
  after = text.substr(at + kPlace.size());
  text.resize(at);
  before = std::move(text);
  return true;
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
    api::model::StoredTexts probe;
    W w = around_;
    w.*member_ = probe.Hold<R>(kPlace);
    // A member not written: every body is read.
    placed_ = splitAtPlace(api::model::WriteJSON(W::kDescription, &w, probe), before_, after_);
  }

  // The item of a body (written as for bodyRecord); null when the body does not read as R.
  std::shared_ptr<W> operator()(std::string_view body, bool written) {
    if (written && placed_) return texts_.Hold<W>({before_, body, after_});
    std::shared_ptr<R> r = bodyRead<R>(body);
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

// An answer Res whose one list holds an item W for each stored body, as BodiesIn makes them (the
// body's record R at the item's member, all else as `item` has it; all else of the answer as
// `around` has it), written as the bodies come into the answer's whole text, for which the
// answer stands (done): a body stored in R's written form is copied into its place once, any
// other is read and its item written there, and one that does not read as R is left out. No
// record is made for an item, and writing the answer hands its text on as it is. The answer is
// the one writing the records BodiesIn makes would give.
template <class Res, class W, class R>
class ListText {
 public:
  using List = std::optional<std::vector<std::shared_ptr<W>>>;

  ListText(Res around, List Res::*list, W item, std::shared_ptr<R> W::*member)
      : around_(std::move(around)), list_(list), item_(std::move(item)), member_(member) {
    api::model::StoredTexts probe;
    W w = item_;
    w.*member_ = probe.Hold<R>(kPlace);
    placed_ =
        splitAtPlace(api::model::WriteJSON(W::kDescription, &w, probe), item_before_, item_after_);
    // The list's own text around two items, each standing for kPlace: its items' separator.
    Res r = around_;
    (r.*list_).emplace();
    (r.*list_)->push_back(probe.Hold<W>(kPlace));
    (r.*list_)->push_back(probe.Hold<W>(kPlace));
    std::string after;
    whole_ = splitAtPlace(api::model::WriteJSON(Res::kDescription, &r, probe), text_, after) &&
             splitAtPlace(std::move(after), between_, after_);
    if (!whole_) text_.clear();
    // Room for as much as the last such answer and some, up to a bound: the text is written
    // where it stays.
    const size_t last = std::min(lastSize(), kMostRoom);
    text_.reserve(text_.size() + last + last / 8);
  }

  // The item of a body: written, or left out when the body does not read as R.
  void operator()(std::string_view body, bool written) {
    std::shared_ptr<R> r;
    if (!written || !placed_ || !whole_) {
      r = bodyRead<R>(body);
      if (r == nullptr) return;
    }
    if (!whole_) {
      auto w = std::make_shared<W>(item_);
      (*w).*member_ = std::move(r);
      items_.push_back(std::move(w));
      return;
    }
    if (any_) text_ += between_;
    any_ = true;
    if (r == nullptr) {
      text_ += item_before_;
      text_ += body;
      text_ += item_after_;
      return;
    }
    W w = item_;
    w.*member_ = std::move(r);
    text_ += api::model::WriteJSON(W::kDescription, &w);
  }

  // The answer, standing for its text kept in texts (when the list's text could not be placed,
  // the answer's records, standing for none).
  std::shared_ptr<Res> done(api::model::StoredTexts& texts) && {
    if (!whole_) {
      auto res = std::make_shared<Res>(std::move(around_));
      (*res).*list_ = std::move(items_);
      return res;
    }
    text_ += after_;
    lastSize() = text_.size();
    return texts.HoldMoved<Res>(std::move(text_));
  }

 private:
  static constexpr size_t kMostRoom = size_t{4} << 20;
  static size_t& lastSize() {
    thread_local size_t size = 0;
    return size;
  }

  Res around_;
  List Res::*list_;
  W item_;
  std::shared_ptr<R> W::*member_;
  bool placed_ = false, whole_ = false, any_ = false;
  std::string item_before_, item_after_, between_, after_;
  std::string text_;                       // the answer's text so far
  std::vector<std::shared_ptr<W>> items_;  // the items, when the list is not placed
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
  // A keyset page, newest first; where (may be empty) narrows the list.
  Page page(std::string_view server, std::string_view source, std::string_view kind,
            std::string_view parent, const dal::Where& where, const std::optional<At>& at,
            int limit);
  // The position of a listing cursor; nothing for none. Refuses another listing's cursor with
  // records.cursor_not_from_listing.
  static std::optional<At> atCursor(const std::optional<std::string>& cursor);
  static Window pageOf(std::optional<int32_t> limit, std::optional<bool> latest,
                       std::optional<int64_t> before);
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
