// The device notes' statements.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/memory/dal/dal.h"
#include "base/utf8.h"

namespace quav::memory::dal {

namespace {

// The match text bound while the full-text branch is off: a quoted word, so the statement is
// the same one whatever the query.
constexpr char kUnusedMatch[] = "\"unused\"";

// Queries of this many code points or more go through the trigram index, which needs three.
constexpr size_t kFullTextFrom = 3;

}  // namespace

const char kRecallStatement[] =
    "SELECT id, title, text, tags, scope, workdir, created_at, updated_at FROM "
    "memory_device_memory WHERE scope = ?1 AND workdir = ?2 AND (?3 OR (?4 AND rowid IN "
    "(SELECT rowid FROM memory_device_search WHERE memory_device_search MATCH ?5)) OR (?6 AND "
    "(instr(lower(title), lower(?7)) > 0 OR instr(lower(text), lower(?7)) > 0 OR "
    "instr(lower(tags), lower(?7)) > 0))) ORDER BY updated_at DESC, id DESC LIMIT ?8";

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

void PutDeviceMemory(store::Tx& tx, const DeviceMemory& m) {
  tx.Exec(
      "INSERT INTO memory_device_memory (id, title, text, tags, scope, workdir, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      m.ID, m.Title, m.Text, DeviceTags(m.Tags), m.Scope, m.Workdir, m.CreatedAt, m.UpdatedAt);
}

std::vector<DeviceMemory> RecallDeviceMemories(store::Tx& tx, int64_t scope,
                                               std::string_view workdir, std::string_view query,
                                               int64_t limit) {
  const size_t n = base::RuneCount(query);
  const bool everything = query.empty();
  const bool full_text = n >= kFullTextFrom;
  const bool substring = !everything && !full_text;
  const std::string match = full_text ? MatchText(query) : std::string(kUnusedMatch);
  std::vector<DeviceMemory> out;
  tx.Query(kRecallStatement,
           {scope, workdir, everything, full_text, match, substring, query, limit},
           [&](const store::Row& r) {
             out.push_back(DeviceMemory{.ID = r.Text(0),
                                        .Title = r.Text(1),
                                        .Text = r.Text(2),
                                        .Workdir = r.Text(5),
                                        .Tags = DeviceTagsOf(r.Text(3)),
                                        .Scope = r.Int64(4),
                                        .CreatedAt = r.Int64(6),
                                        .UpdatedAt = r.Int64(7)});
           });
  return out;
}

bool ForgetDeviceMemory(store::Tx& tx, std::string_view id) {
  tx.Exec("DELETE FROM memory_device_memory WHERE id = ?", id);
  return tx.Changes() > 0;
}

}  // namespace quav::memory::dal
