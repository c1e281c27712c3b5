// The device notes' statements.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/memory/dal/dal.h"
#include "base/utf8.h"

namespace quav::memory::dal {

namespace {

// Queries of this many code points or more go through the trigram index, which needs three.
constexpr size_t kFullTextFrom = 3;

// The notes newer than the last of a full-text answer that its check reads at most; past them
// the exact statement runs instead.
constexpr int64_t kNewerAtMost = 2048;

DeviceMemory NoteOf(const store::Row& r, int from) {
  return DeviceMemory{.ID = r.Text(from),
                      .Title = r.Text(from + 1),
                      .Text = r.Text(from + 2),
                      .Workdir = r.Text(from + 5),
                      .Tags = DeviceTagsOf(r.View(from + 3)),
                      .Scope = r.Int64(from + 4),
                      .CreatedAt = r.Int64(from + 6),
                      .UpdatedAt = r.Int64(from + 7)};
}

// A note of a full-text answer with its row id, which orders the notes of one millisecond.
struct Found {
  int64_t row = 0;
  DeviceMemory note;
};

std::vector<DeviceMemory> NotesOf(std::vector<Found>& found) {
  std::vector<DeviceMemory> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.note));
  return out;
}

// Most recently changed first, then the last kept first.
bool Newer(const Found& a, const Found& b) {
  if (a.note.UpdatedAt != b.note.UpdatedAt) return a.note.UpdatedAt > b.note.UpdatedAt;
  return a.row > b.row;
}

}  // namespace

const char kRecallEverything[] =
    "SELECT id, title, text, tags, scope, workdir, created_at, updated_at FROM "
    "memory_device_memory WHERE scope = ?1 AND workdir = ?2 ORDER BY updated_at DESC, rowid DESC "
    "LIMIT ?3";

// The pattern comes through a cast: on LIKE's right a bare parameter has SQLite prepare the
// statement again each time another pattern is bound.
const char kRecallSubstring[] =
    "SELECT id, title, text, tags, scope, workdir, created_at, updated_at FROM "
    "memory_device_memory WHERE scope = ?1 AND workdir = ?2 AND (title LIKE CAST(?3 AS TEXT) "
    "ESCAPE '\\' OR text LIKE CAST(?3 AS TEXT) ESCAPE '\\' OR tags LIKE CAST(?3 AS TEXT) ESCAPE "
    "'\\') ORDER BY updated_at DESC, rowid DESC LIMIT ?4";

// The index's matches newest row first (a descending walk of its row ids), each note read by its
// row id: the outer loop is the full-text index's, however many notes the place holds.
const char kRecallLatestMatches[] =
    "SELECT m.rowid, m.id, m.title, m.text, m.tags, m.scope, m.workdir, m.created_at, "
    "m.updated_at FROM memory_device_search CROSS JOIN memory_device_memory AS m ON m.rowid = "
    "memory_device_search.rowid WHERE memory_device_search MATCH ?1 AND m.scope = ?2 AND "
    "m.workdir = ?3 ORDER BY memory_device_search.rowid DESC LIMIT ?4";

const char kRecallNewerThan[] =
    "SELECT count(*), min(r) FROM (SELECT rowid AS r FROM memory_device_memory WHERE scope = ?1 "
    "AND workdir = ?2 AND (updated_at, rowid) > (?3, ?4) ORDER BY updated_at DESC, rowid DESC "
    "LIMIT ?5)";

const char kRecallAllMatches[] =
    "SELECT id, title, text, tags, scope, workdir, created_at, updated_at FROM "
    "memory_device_memory WHERE rowid IN (SELECT rowid FROM memory_device_search WHERE "
    "memory_device_search MATCH ?1) AND +scope = ?2 AND +workdir = ?3 ORDER BY updated_at DESC, "
    "rowid DESC LIMIT ?4";

std::string DeviceTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += '\n';
    out += tags[i];
  }
  return out;
}

std::vector<std::string> DeviceTagsOf(std::string_view column) {
  std::vector<std::string> out;
  if (column.empty()) return out;
  size_t from = 0;
  while (true) {
    const size_t nl = column.find('\n', from);
    out.emplace_back(column.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

std::string MatchText(std::string_view query) {
  std::string out = "\"";
  for (char c : query) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string SubstringPattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

void PutDeviceMemory(store::Tx& tx, const DeviceMemory& m) {
  tx.Exec(
      "INSERT INTO memory_device_memory (id, title, text, tags, scope, workdir, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      m.ID, m.Title, m.Text, DeviceTags(m.Tags), m.Scope, m.Workdir, m.CreatedAt, m.UpdatedAt);
}

namespace {

// The full-text branch. The notes of a place are nearly always written in time order, so their
// row ids follow their times: the index's matches, walked from the highest row id, give the
// newest matches of the place first and the walk stops at the limit. Notes of one millisecond
// are answered by row id too, so a note that shares the millisecond of the last of the answer
// and comes before it was kept after it, and the walk reached it. That answer is exact when no
// note of the place newer than the last of it has a lower row id than the lowest the walk
// reached (every match at or above that row id was seen), which the place index tells by
// reading just those newer notes. A store where it is not so (a clock set back, a place past the
// check's bound) gets the exact statement, which reads every match.
std::vector<DeviceMemory> RecallFullText(store::Tx& tx, int64_t scope, std::string_view workdir,
                                         std::string_view query, int64_t limit) {
  const std::string match = MatchText(query);
  std::vector<Found> found;
  tx.Query(kRecallLatestMatches, {match, scope, workdir, limit}, [&](const store::Row& r) {
    found.push_back(Found{r.Int64(0), NoteOf(r, 1)});
  });
  if (found.empty()) return {};
  const int64_t lowest = found.back().row;
  std::sort(found.begin(), found.end(), Newer);
  if (static_cast<int64_t>(found.size()) < limit) return NotesOf(found);  // every match there is
  int64_t newer = 0, least = 0;
  tx.Query(kRecallNewerThan,
           {scope, workdir, found.back().note.UpdatedAt, found.back().row, kNewerAtMost + 1},
           [&](const store::Row& r) {
             newer = r.Int64(0);
             least = r.Int64(1);
           });
  if (newer <= kNewerAtMost && (newer == 0 || least >= lowest)) return NotesOf(found);
  std::vector<DeviceMemory> out;
  tx.Query(kRecallAllMatches, {match, scope, workdir, limit},
           [&](const store::Row& r) { out.push_back(NoteOf(r, 0)); });
  return out;
}

}  // namespace

std::vector<DeviceMemory> RecallDeviceMemories(store::Tx& tx, int64_t scope,
                                               std::string_view workdir, std::string_view query,
                                               int64_t limit) {
  if (base::RuneCount(query) >= kFullTextFrom) {
    return RecallFullText(tx, scope, workdir, query, limit);
  }
  std::vector<DeviceMemory> out;
  const auto add = [&](const store::Row& r) { out.push_back(NoteOf(r, 0)); };
  if (query.empty()) {
    tx.Query(kRecallEverything, {scope, workdir, limit}, add);
  } else {
    tx.Query(kRecallSubstring, {scope, workdir, SubstringPattern(query), limit}, add);
  }
  return out;
}

bool ForgetDeviceMemory(store::Tx& tx, std::string_view id) {
  tx.Exec("DELETE FROM memory_device_memory WHERE id = ?", id);
  return tx.Changes() > 0;
}

}  // namespace quav::memory::dal
