/*
 * Keeps the upload marks in session_upload, one hash per kind and id, and joins them with sessions
 * for an upload pass. EachUploadRow first gathers marks and stream heads in a map by session id,
 * then walks the session rows and hands each one to the callback with its entry. What remains
 * marked but was not met in that walk is returned as gone. SetUploadMark replaces a single mark,
 * while StartUploadEpoch clears marks in bulk and stores the epoch that UploadEpoch reads back.
 */
#include "app/module/session/dal/upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/session/dal/session_query.h"

namespace quav::session::dal {

std::map<std::string, std::map<std::string, std::string>> UploadMarks(
    store::Tx& tx, const std::vector<std::string>& ids) {
  // An id gets an entry only when a row is found for it, so a session without marks is missing
  // from the result and does not map to an empty map.
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const std::string& id : ids) {
    tx.Query(
        "SELECT kind, hash FROM session_upload WHERE id = ? AND kind IN "
        "('session', 'msgseq', 'reqseq', 'turnseq')",
        {id}, [&](const store::Row& row) { out[id][row.Text(0)] = row.Text(1); });
  }
  return out;
}

namespace {

// The sessions an upload pass sends; one placeholder, the host's own purpose. The person's own
// listing and the host's take no automation's sessions; the automations' take all of theirs.
constexpr char kUploaded[] =
    "SELECT {} FROM session_session s WHERE s.state IN ({}, {}) "
    "AND (s.automation <> '' OR s.purpose IN ('', ?))";

}  // namespace

std::vector<std::string> EachUploadRow(store::Tx& tx, const std::string& purpose,
                                       const std::function<void(const UploadRow&)>& fn) {
  // A seek a session into each index costs more than a walk through them all: the marks and the
  // streams' heads are read whole and met by id.
  struct Entry {
    UploadRow row;
    bool listed = false;
  };
  std::unordered_map<std::string, Entry> extra;
  tx.Query(
      "SELECT kind, id, hash FROM session_upload "
      "WHERE kind IN ('session', 'msgseq', 'reqseq', 'turnseq')",
      {}, [&](const store::Row& row) {
        UploadRow& r = extra[row.Text(1)].row;
        const std::string_view kind = row.View(0);
        // The query admits four kinds, so the last branch stands for "turnseq" untested; a kind
        // added to the IN list would land in Turns unless it got a branch of its own.
        std::optional<std::string>& mark = kind == "session"  ? r.Fingerprint
                                           : kind == "msgseq" ? r.Messages
                                           : kind == "reqseq" ? r.Requests
                                                              : r.Turns;
        mark = row.Text(2);
      });
  for (const auto& stream : {std::pair{"session_message", &UploadRow::MessagesHead},
                             std::pair{"session_request", &UploadRow::RequestsHead},
                             std::pair{"session_turn", &UploadRow::TurnsHead}}) {
    int64_t UploadRow::*head = stream.second;
    // Grouping yields only sessions that have rows in the stream; the others keep the default head
    // of 0.
    tx.Query(fmt::format("SELECT session_id, MAX(seq) FROM {} GROUP BY session_id", stream.first),
             {}, [&](const store::Row& row) { extra[row.Text(0)].row.*head = row.Int64(1); });
  }
  static const std::string query = fmt::format(
      kUploaded, internal::Prefixed("s.", internal::kSessionColumns),
      static_cast<int32_t>(model::State::kActive), static_cast<int32_t>(model::State::kArchived));
  Entry none;
  tx.Query(query, {purpose}, [&](const store::Row& row) {
    model::Session s = internal::ScanSession(row);
    auto it = extra.find(s.ID);
    Entry& e = it == extra.end() ? none : it->second;
    // Sessions with neither marks nor heads share this one entry, so it is cleared before each
    // use. The callback's reference may point at it and must not be kept past the call.
    if (it == extra.end()) e = Entry{};
    e.listed = true;
    e.row.Session = std::move(s);
    fn(e.row);
  });
  std::vector<std::string> gone;
  for (const auto& [id, e] : extra) {
    // Presence is tested, not content: a "session" mark with an empty hash still counts.
    if (e.row.Fingerprint && !e.listed) gone.push_back(id);
  }
  // The map iterates in no defined order, so the order promised to callers is made here.
  std::sort(gone.begin(), gone.end());
  return gone;
}

void SetUploadMark(store::Tx& tx, std::string_view kind, std::string_view id,
                   std::string_view hash) {
  tx.Exec(
      "INSERT INTO session_upload (kind, id, hash) VALUES (?, ?, ?) "
      "ON CONFLICT (kind, id) DO UPDATE SET hash = excluded.hash",
      kind, id, hash);
}

std::optional<std::string> UploadEpoch(store::Tx& tx) {
  std::optional<std::string> out;
  tx.Query("SELECT value FROM session_fact WHERE key = 'upload_epoch'", {},
           [&](const store::Row& row) { out = row.Text(0); });
  return out;
}

void StartUploadEpoch(store::Tx& tx, std::string_view epoch) {
  tx.Exec("DELETE FROM session_upload WHERE NOT (kind = 'session' AND hash = '')");
  tx.Exec(
      "INSERT INTO session_fact (key, value) VALUES ('upload_epoch', ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      epoch);
}

}  // namespace quav::session::dal
