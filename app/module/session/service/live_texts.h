// The texts of a run's streamed messages that are ahead of the store. A reply streamed in many
// small pieces is committed once for each batch of them; if each commit wrote the message's whole
// text again, the bytes written would grow with the square of the reply's length. So once a
// message's text reaches kWholeBelow, a batch that only adds to it commits the message's row with
// the text it already had (the store then rewrites only the row's pages that changed) and keeps
// the text so far here. The text goes to the store at most every kPace: with the first batch
// after it waited that long, else by the run's reader when kPace has passed (next); at once when
// a batch replaces the text or makes it final; with a batch that ends a turn or the run; and when
// the run's observations end. A crash loses at most the text added in the last kPace.
//
// Readers of a message row take its text from here (fill): each text keeps the length it had at
// each of its last revisions, so a row read under any of them shows the text of that revision,
// as if every update were written, whether the read came before or after the batch's commit.
//
// One writer (the run's reader, one batch at a time) and any number of readers. The writer
// changes the texts inside its transaction, between begin and commit or rollback; a rollback puts
// back what the batch changed. `mu_` is a leaf lock, held briefly by both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/model/model.h"
#include "base/duration.h"
#include "base/time.h"

namespace quav::session::service {

class LiveTexts {
 public:
  // How long an added text waits for the store at most.
  static constexpr base::Duration kPace = 500 * base::kMillisecond;
  // A text shorter than this is written with every update: rewriting it costs little.
  static constexpr size_t kWholeBelow = size_t{8} << 10;
  // The revisions of a text whose lengths are kept for readers.
  static constexpr size_t kRevisions = 8;

  // ---- the writer ----
  // Opens a batch's changes. Texts written to the store before the previous batch are
  // forgotten here.
  void begin();
  // An update of the stored message `m` (its fields already those of the new revision, its
  // Text as stored): `text` goes on the end of the message's text (append) or replaces it.
  // True when the row's text is to be written: m.Text is then the whole text. False when the row
  // keeps its stored text and the text so far is held here.
  bool update(model::Message& m, std::string_view text, bool append, bool final, base::Time now);
  // Whether the text of that message at that revision is held here: an update that goes on from
  // it (update with m.Revision one more) does not need the stored text.
  bool holds(const std::string& id, int32_t revision) const;
  // The held texts due by their pace at `now` (every held text with `all`), as (message id,
  // whole text), counted as written from now on.
  std::vector<std::pair<std::string, std::string>> due(base::Time now, bool all);
  // The batch's changes stand (its transaction committed), or are undone.
  void commit();
  void rollback();
  // When the oldest held text is due; none when nothing is held.
  std::optional<base::Time> next() const;
  // When the held text of the message the harness names `ext_id` is due; none when none of it
  // waits for the store.
  std::optional<base::Time> dueOf(std::string_view ext_id) const;
  // Every held text waits as if it began to at `now`: after a write the store refused, so that
  // the next try comes a pace later.
  void later(base::Time now);

  // ---- readers ----
  // m.Text becomes the message's text at m.Revision when this holds it; else it stays.
  void fill(model::Message& m) const;

 private:
  struct Text {
    std::string text;  // the whole text, as of the newest revision
    std::string ext;   // the message's id in the harness (its ExtID)
    // The last revisions, oldest first, with the length of the text at each: the text of each is
    // that many bytes of `text` (a revision that replaced the text starts them afresh).
    std::deque<std::pair<int32_t, size_t>> revisions;
    std::optional<base::Time> since;  // when the text not yet stored began to wait; none: stored
    bool settled = false;             // stored for a whole batch: forgotten at the next begin
    // The text and revisions before it was replaced in this batch, for readers of the older
    // revisions and for a rollback.
    std::optional<std::pair<std::string, std::deque<std::pair<int32_t, size_t>>>> before;
  };
  // What a batch changed of one text, to undo it.
  struct Undo {
    std::string id;
    bool existed = false;
    size_t length = 0;
    size_t revisions = 0;
    std::optional<base::Time> since;
  };
  // Keeps what the text is before the batch changes it first. REQUIRES: mu_ held.
  void touch(const std::string& id, const Text* t);
  // Replaces the text, keeping the old one for readers and a rollback. REQUIRES: mu_ held.
  static void replace(Text& t, std::string text);

  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, Text> texts_;
  std::vector<Undo> undo_;
  std::set<std::string> touched_;  // the ids undo_ names
};

}  // namespace quav::session::service
