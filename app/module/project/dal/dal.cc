/*
 * Reads and writes the project tables: personal projects, subjects, session metas, create
 * operations and skills. The database functions run their SQL on the Tx they are given and neither
 * begin nor commit, so the caller decides what belongs together. Reads pair a column list with a
 * scanner that takes columns by position, and writes bind arguments in the order of the
 * placeholders, so a column added or moved must change in both places. Times are stored as Unix
 * milliseconds, repositories and labels as JSON text. Long listings are paged by the sort key of
 * the last row seen instead of an offset.
 */
#include "app/module/project/dal/dal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "base/json.h"
#include "base/record_json.h"
#include "base/time.h"

namespace quav::project::dal {

namespace {

using store::Arg;
using store::Row;
using store::Tx;

// ---- columns to records and back ----

int64_t ms(base::Time t) { return base::UnixMilli(t); }
// Stored times carry milliseconds only, so anything finer in a record is lost once it has been
// written and read back.
base::Time at(int64_t v) { return base::FromUnixMilli(v); }
std::optional<base::Time> atOrNil(const Row& r, int col) {
  if (r.IsNull(col)) return std::nullopt;
  return at(r.Int64(col));
}
// Keeps NULL apart from an empty text: NULL gives nullopt, an empty column gives an optional
// holding "".
std::optional<std::string> textOrNil(const Row& r, int col) {
  if (r.IsNull(col)) return std::nullopt;
  return r.Text(col);
}
Arg nullText(const std::optional<std::string>& v) { return v ? Arg(*v) : Arg(nullptr); }
Arg nullAt(const std::optional<base::Time>& v) { return v ? Arg(ms(*v)) : Arg(nullptr); }
// An empty scope id is NULL.
Arg skillPlace(std::string_view id) { return id.empty() ? Arg(nullptr) : Arg(id); }

// A repository as its column is written.
struct RepoJSON {
  // The order of these members is the order of the keys in the column. PlainRepos expects exactly
  // this order, so moving or adding one sends each non-empty list to the slower reader until
  // PlainRepos is changed as well.
  std::string owner;
  std::string name;
  std::string added_by;
  std::string added_at;
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"owner", &RepoJSON::owner},
                 base::record_json::Member{"name", &RepoJSON::name},
                 base::record_json::Member{"added_by", &RepoJSON::added_by},
                 base::record_json::Member{"added_at", &RepoJSON::added_at}};
};

// RFC 3339 in UTC with as many fraction digits as the time needs, none for whole seconds.
std::string ShortTime(base::Time t) {
  std::string text = base::FormatRFC3339Milli(t);  // "...:07.120Z"
  size_t dot = text.rfind('.');
  if (dot == std::string::npos) return text;
  size_t end = text.size() - 1;  // the "Z"
  // Walks back from the "Z" over the zeros: ".120Z" is cut to ".12Z".
  size_t last = end;
  while (last > dot + 1 && text[last - 1] == '0') --last;
  // With ".000Z" the walk stops right behind the dot, so the dot goes too and "07.000Z" becomes
  // "07Z".
  if (last == dot + 1) last = dot;
  return text.substr(0, last) + text.substr(end);
}

constexpr base::record_json::WriteOptions kColumn{.html_safe = false};

// readPersonal takes these by position, counted from 0. It passes over name_key at 2, which
// personalArgs derives afresh from the name on each write.
constexpr char kPersonalColumns[] =
    "id, name, name_key, description, repos, state, version, created_at, updated_at, archived_at";
constexpr char kSubjectColumns[] =
    "id, project_id, title, description, state, version, created_at, updated_at, closed_at, "
    "archived_at";
constexpr char kMetaColumns[] =
    "session_id, device_id, agent_name, project_id, subject_id, visibility, work_status, labels, "
    "version, created_at, updated_at";
// The positions scanOp reads. updated_at stands at 11, between reason and fork_of, and not beside
// the other times.
constexpr char kOpColumns[] =
    "op_id, session_id, agent_name, project_id, subject_id, title, fingerprint, created_at, "
    "expires_at, state, reason, updated_at, fork_of, workdir, worktree, worktree_base, "
    "worktree_carry, repo";
constexpr char kSkillColumns[] =
    "id, project_id, subject_id, name, description, content, version, created_at, updated_at";

// Joins the parts as they are, without quoting, so only fixed SQL text belongs here and values go
// in as bound arguments.
std::string select(std::string_view columns, std::string_view table, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM ";
  sql += table;
  sql += " ";
  sql += rest;
  return sql;
}

// Declared ahead because readPersonal needs it, while its definition stands further down with the
// rest of the JSON reading.
void readRepos(std::string_view json, std::vector<model::Repo>& out);

// Every field of p set from the row; its texts and the repos list keep their room.
void readPersonal(const Row& r, model::Personal& p) {
  p.ID.assign(r.View(0));
  p.Name.assign(r.View(1));
  // The record may still hold the previous row's description. NULL must therefore clear it, and a
  // text is assigned into the existing string to reuse its memory.
  if (r.IsNull(3)) {
    p.Description.reset();
  } else if (p.Description) {
    p.Description->assign(r.View(3));
  } else {
    p.Description.emplace(r.View(3));
  }
  readRepos(r.View(4), p.Repos);
  // States are stored as the numbers of their enumerators, so renumbering these would change what
  // the rows already written mean.
  p.State = static_cast<model::State>(r.Int64(5));
  p.Version = static_cast<uint64_t>(r.Int64(6));
  p.CreatedAt = at(r.Int64(7));
  p.UpdatedAt = at(r.Int64(8));
  p.ArchivedAt = atOrNil(r, 9);
}

model::Personal scanPersonal(const Row& r) {
  model::Personal p;
  readPersonal(r, p);
  return p;
}

model::Subject scanSubject(const Row& r) {
  model::Subject s;
  s.ID = r.Text(0);
  s.ProjectID = r.Text(1);
  s.Title = r.Text(2);
  s.Description = textOrNil(r, 3);
  s.State = static_cast<model::SubjectState>(r.Int64(4));
  s.Version = static_cast<uint64_t>(r.Int64(5));
  s.CreatedAt = at(r.Int64(6));
  s.UpdatedAt = at(r.Int64(7));
  s.ClosedAt = atOrNil(r, 8);
  s.ArchivedAt = atOrNil(r, 9);
  return s;
}

model::SessionMeta scanMeta(const Row& r) {
  model::SessionMeta m;
  MetaRow(r).Read(m);
  return m;
}

model::SessionOp scanOp(const Row& r) {
  model::SessionOp op;
  op.ID = r.Text(0);
  op.SessionID = r.Text(1);
  op.AgentName = r.Text(2);
  op.ProjectID = r.Text(3);
  op.SubjectID = r.Text(4);
  op.Title = textOrNil(r, 5);
  op.Fingerprint = r.Text(6);
  op.CreatedAt = at(r.Int64(7));
  op.ExpiresAt = at(r.Int64(8));
  op.State = r.Int64(9);
  op.Reason = r.Text(10);
  // InsertOp writes 0 here and MoveOp the time of the move. An operation that has not moved yet
  // thus reads as the empty Time and not as 1970.
  const int64_t moved = r.Int64(11);
  op.UpdatedAt = moved > 0 ? at(moved) : base::Time{};
  op.ForkOf = r.Text(12);
  op.Workdir = r.Text(13);
  op.Worktree = r.Int64(14) != 0;
  op.WorktreeBase = r.Text(15);
  op.WorktreeCarry = r.Int64(16) != 0;
  op.Repo = r.Text(17);
  return op;
}

model::Skill scanSkill(const Row& r) {
  model::Skill s;
  s.ID = r.Text(0);
  s.Project = r.Text(1);
  s.Subject = r.Text(2);
  s.Name = r.Text(3);
  s.Description = r.Text(4);
  s.Content = r.Text(5);
  s.Version = r.Int64(6);
  s.CreatedAt = at(r.Int64(7));
  s.UpdatedAt = at(r.Int64(8));
  return s;
}

// The ten columns of a project in table order. The texts the arguments borrow live in `keep`.
std::vector<Arg> personalArgs(const model::Personal& p, std::vector<std::string>& keep) {
  // keep is filled before any argument is made and must outlive the statement that binds them.
  // Changing it in between would leave the borrowed name key and JSON text dangling.
  keep = {model::NameKey(p.Name), ReposJSON(p.Repos)};
  return {Arg(p.ID),
          Arg(p.Name),
          Arg(keep[0]),
          nullText(p.Description),
          Arg(keep[1]),
          Arg(static_cast<int64_t>(p.State)),
          Arg(p.Version),
          Arg(ms(p.CreatedAt)),
          Arg(ms(p.UpdatedAt)),
          nullAt(p.ArchivedAt)};
}

std::vector<Arg> subjectArgs(const model::Subject& s) {
  return {Arg(s.ID),
          Arg(s.ProjectID),
          Arg(s.Title),
          nullText(s.Description),
          Arg(static_cast<int64_t>(s.State)),
          Arg(s.Version),
          Arg(ms(s.CreatedAt)),
          Arg(ms(s.UpdatedAt)),
          nullAt(s.ClosedAt),
          nullAt(s.ArchivedAt)};
}

// The id first to the id last, for "UPDATE ... SET every other column ... WHERE id = ?".
std::vector<Arg> rotated(std::vector<Arg> args) {
  // Turns (id, name, ..., archived_at) into (name, ..., archived_at, id), so that INSERT and
  // UPDATE share one argument list. It relies on the id being first there and on UPDATE naming the
  // other columns in the same order.
  std::rotate(args.begin(), args.begin() + 1, args.end());
  return args;
}

template <class T>
std::vector<T> all(Tx& tx, std::string_view sql, T (*scan)(const Row&)) {
  std::vector<T> out;
  tx.Query(sql, {}, [&](const Row& r) { out.push_back(scan(r)); });
  return out;
}

template <class T>
std::optional<T> one(Tx& tx, std::string_view sql, std::string_view key, T (*scan)(const Row&)) {
  // Stays empty when no row matches. If several did, the last one would win, so this is meant for
  // lookups by a unique key.
  std::optional<T> out;
  tx.Query(sql, {key}, [&](const Row& r) { out = scan(r); });
  return out;
}

}  // namespace

// ---- the JSON columns ----

std::string ReposJSON(const std::vector<model::Repo>& repos) {
  // The records are built first and encoded in one go, with the added times as text in the short
  // form that AddedAt reads at fixed places.
  std::vector<RepoJSON> out;
  out.reserve(repos.size());
  for (const model::Repo& r : repos) {
    out.push_back(RepoJSON{
        .owner = r.Owner, .name = r.Name, .added_by = r.AddedBy, .added_at = ShortTime(r.AddedAt)});
  }
  return base::record_json::Encode(out, kColumn);
}

namespace {

// Takes the literal from the front of s; its length known here, the comparison is a few loads.
template <size_t N>
bool Skip(std::string_view& s, const char (&literal)[N]) {
  // N counts the literal's closing NUL, so "[" has N = 2 and n = 1. The size is tested before
  // memcmp to stay inside the text, and on a mismatch s is left as it was.
  constexpr size_t n = N - 1;
  if (s.size() < n || std::memcmp(s.data(), literal, n) != 0) return false;
  s.remove_prefix(n);
  return true;
}

// The number of the n digits at s[at], or -1 when one is not a digit.
int Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    // The difference is taken as unsigned, so a character below '0' wraps to a huge number and one
    // comparison rejects both sides: '/' gives 4294967295, ':' gives 10. The caller must make sure
    // that the n characters exist.
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

// An added time as ReposJSON writes it ("2026-03-04T05:06:07.12Z": UTC, up to three fraction
// digits, none for whole seconds) read at its fixed places, within years every Time holds; any
// other text, and any value out of its range, as the RFC 3339 reader reads it.
base::Time AddedAt(std::string_view s) {
  // For "2026-03-04T05:06:07.12Z", 23 characters long, this is 2. For texts shorter than 21 it
  // wraps around, which does no harm because it is used only when the length is 22 to 24.
  const size_t fraction = s.size() - 21;  // its digits, after the dot
  // Length 20 is a time of whole seconds. Length 21 is left out, since it would be a dot without
  // digits. The length is settled before the fixed positions are looked at, which keeps those
  // reads in bounds.
  const bool shaped = s.size() == 20 || (s.size() >= 22 && s.size() <= 24 && s[19] == '.');
  if (shaped && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':' &&
      s.back() == 'Z') {
    // A part with a non-digit comes back as -1 and fails the range checks below, so the text falls
    // through to the general reader.
    const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
    const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
    const int milli = s.size() == 20 ? 0 : Digits(s, 20, fraction);
    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // ok() rejects days the month lacks, such as 30 February. The year bounds keep the nanosecond
    // count within 64 bits, which reach from about 1677 to 2262.
    if (year >= 1700 && year <= 2200 && month >= 1 && day >= 1 && ymd.ok() && hour >= 0 &&
        hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 && milli >= 0) {
      // Indexed by the number of fraction digits, giving the nanoseconds of one unit: ".12" is 12
      // times 10'000'000, or 120 ms. Index 0 serves whole seconds, where milli is 0 anyway.
      static constexpr int64_t kScale[] = {1, 100'000'000, 10'000'000, 1'000'000};
      const int64_t secs = std::chrono::sys_days{ymd}.time_since_epoch().count() * 86400 +
                           hour * 3600 + minute * 60 + second;
      return base::Time{std::chrono::nanoseconds{secs * 1'000'000'000 +
                                                 milli * kScale[s.size() == 20 ? 0 : fraction]}};
    }
  }
  // A text the general reader refuses as well becomes the empty Time, so a bad date doesn't cost
  // the repository its place in the list.
  return base::ParseRFC3339(s).value_or(base::Time{});
}

// Whether every byte is printable ASCII other than the backslash, so that no text in it holds
// an escape or a byte the JSON reader would decode otherwise.
bool PrintableASCII(std::string_view s) {
  // Branch-free over blocks of 16, so that the compiler compares a block at a time; the last
  // block is the text's last 16 bytes, overlapping the one before, rather than a byte loop.
  constexpr size_t kBlock = 16;
  // Gives nonzero for a byte to be refused. Subtracting 0x20 wraps the control bytes to the top,
  // so one comparison keeps 0x20 to 0x7e: 0x1f becomes 0xff and 0x7f becomes 0x5f, both above
  // 0x5e.
  auto other = [](unsigned char c) {
    return static_cast<unsigned char>(static_cast<unsigned char>(c - 0x20) > 0x5e) |
           static_cast<unsigned char>(c == '\\');
  };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char seen = 0;
  // A shorter text has no full block, and the step back from its end would start before its first
  // byte.
  if (s.size() < kBlock) {
    for (unsigned char c : s) seen |= other(c);
    return seen == 0;
  }
  unsigned char lanes[kBlock] = {};
  auto block = [&](const unsigned char* at) {
    for (size_t i = 0; i < kBlock; ++i) lanes[i] |= other(at[i]);
  };
  for (size_t at = 0; at + kBlock <= s.size(); at += kBlock) block(p + at);
  // With 20 bytes the loop covers 0 to 15 and this block 4 to 19. Bytes seen twice change nothing,
  // as the results are only OR-ed together.
  block(p + s.size() - kBlock);
  for (unsigned char lane : lanes) seen |= lane;
  return seen == 0;
}

// Takes a text up to its closing quote, which stays.
bool Plain(std::string_view& s, std::string_view& into) {
  // The first quote is the closing one only because PrintableASCII has ruled out backslashes, and
  // with them escaped quotes. It is left in place since the literal expected next begins with it.
  const size_t n = s.find('"');
  if (n == std::string_view::npos) return false;
  into = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

// The column exactly as ReposJSON writes it, all of it printable ASCII without a backslash: read
// without a JSON reader, as a listing reads it on every row. False for any other text, which the
// reader then reads.
bool PlainRepos(std::string_view s, std::vector<model::Repo>& out) {
  // The empty list is answered here because the loop below expects at least one object.
  if (s == "[]") return true;
  // The character check has to come before any Plain call, which depends on it.
  if (!PrintableASCII(s) || !Skip(s, "[")) return false;
  for (;;) {
    std::string_view owner, name, added_by, added_at;
    if (!Skip(s, R"({"owner":")") || !Plain(s, owner) || !Skip(s, R"(","name":")") ||
        !Plain(s, name) || !Skip(s, R"(","added_by":")") || !Plain(s, added_by) ||
        !Skip(s, R"(","added_at":")") || !Plain(s, added_at) || !Skip(s, R"("})")) {
      return false;
    }
    // The views point into the column's text, so they are copied here. A mismatch in a later entry
    // returns false with the earlier ones already in out, and the caller must then replace the
    // list, as readRepos does.
    out.push_back(model::Repo{.Owner = std::string(owner),
                              .Name = std::string(name),
                              .AddedBy = std::string(added_by),
                              .AddedAt = AddedAt(added_at)});
    // The bracket must be the last character. With anything after it, even a space, the text goes
    // to the general reader.
    if (s == "]") return true;
    if (!Skip(s, ",")) return false;
  }
}

// The list replaces what out held, in its room where it fits.
void readRepos(std::string_view json, std::vector<model::Repo>& out) {
  out.clear();
  // The assignment also discards entries that PlainRepos added before it gave up.
  if (!PlainRepos(json, out)) out = internal::ReposRead(json);
}

}  // namespace

std::vector<model::Repo> ReposOf(std::string_view json) {
  std::vector<model::Repo> out;
  readRepos(json, out);
  return out;
}

namespace internal {

// Accepts keys in any order, with escapes and spacing, as PlainRepos does not. It is all or
// nothing: text that is malformed or of another shape gives an empty list and never the part read
// so far, and no parse error reaches the caller.
std::vector<model::Repo> ReposRead(std::string_view json) {
  // The pull reader rather than the member tables: cheaper for a column read on every row.
  using base::json::Token;
  std::vector<model::Repo> out;
  try {
    base::json::Reader r(json);
    if (r.Next() != Token::kBeginArray) return {};
    for (Token t = r.Next(); t != Token::kEndArray; t = r.Next()) {
      if (t != Token::kBeginObject) return {};
      model::Repo repo;
      for (Token k = r.Next(); k != Token::kEndObject; k = r.Next()) {
        const std::string& key = r.Str();  // read before the next token replaces it
        std::string* into = key == "owner"      ? &repo.Owner
                            : key == "name"     ? &repo.Name
                            : key == "added_by" ? &repo.AddedBy
                                                : nullptr;
        // An unknown key is passed over together with its value, however deeply nested, so a
        // column with additional keys still reads.
        if (into == nullptr && key != "added_at") {
          r.SkipValue();
          continue;
        }
        // A known key whose value is not a string, null included, makes the whole list empty.
        if (r.Next() != Token::kString) return {};
        if (into != nullptr) {
          *into = r.Str();
        } else {
          repo.AddedAt = base::ParseRFC3339(r.Str()).value_or(base::Time{});
        }
      }
      out.push_back(std::move(repo));
    }
    // Text after the closing bracket also counts as malformed.
    if (r.Next() != Token::kEnd) return {};
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace internal

std::string LabelsJSON(const std::vector<std::string>& labels) {
  return base::record_json::Encode(labels, kColumn);
}

// A column that cannot be decoded reads as no labels, so one bad row does not stop a listing.
std::vector<std::string> LabelsOf(std::string_view json) {
  try {
    return base::record_json::Decode<std::vector<std::string>>(json);
  } catch (const std::exception&) {
    return {};
  }
}

// ---- personal projects ----

std::optional<model::Personal> Personal(Tx& tx, std::string_view id) {
  static const std::string sql = select(kPersonalColumns, "project_personal", "WHERE id = ?");
  return one(tx, sql, id, scanPersonal);
}

// Looks a project up by the key that personalArgs stores for its name, so two spellings with the
// same NameKey find the same project. The result is empty when there is none.
std::string PersonalNamed(Tx& tx, std::string_view name) {
  std::string id;
  tx.Query("SELECT id FROM project_personal WHERE name_key = ?", {model::NameKey(name)},
           [&](const Row& r) { id = r.Text(0); });
  return id;
}

void InsertPersonal(Tx& tx, const model::Personal& p) {
  std::vector<std::string> keep;
  std::vector<Arg> args = personalArgs(p, keep);
  tx.ExecList(
      "INSERT INTO project_personal (id, name, name_key, description, repos, state, version, "
      "created_at, updated_at, archived_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
}

// Writes the record over the row with its id, created_at included. The version given is stored
// without being compared with the row's, and an id that does not exist changes nothing and raises
// no error here.
void PutPersonal(Tx& tx, const model::Personal& p) {
  std::vector<std::string> keep;
  std::vector<Arg> args = rotated(personalArgs(p, keep));
  tx.ExecList(
      "UPDATE project_personal SET name = ?, name_key = ?, description = ?, repos = ?, state = ?, "
      "version = ?, created_at = ?, updated_at = ?, archived_at = ? WHERE id = ?",
      args);
}

// Hands fn up to limit projects of one state that come after (after_key, after_id), ordered by
// name key and then id, and returns whether more follow. The id settles ties between equal keys,
// so the caller passes both values of the last row it received.
bool EachPersonal(Tx& tx, model::State state, std::string_view after_key, std::string_view after_id,
                  int64_t limit, const std::function<void(model::Personal&&)>& fn) {
  static const std::string sql =
      select(kPersonalColumns, "project_personal",
             "WHERE state = ? AND (name_key, id) > (?, ?) ORDER BY name_key, id LIMIT ?");
  // One record serves every row: what fn leaves in it (the repos list's room, when fn moves
  // the fields out rather than the record) the next row reuses. The row past the limit is
  // only seen, not read.
  model::Personal p;
  int64_t seen = 0;
  // One row more than the limit tells whether another page exists: for a limit of 2 it asks for 3,
  // and a third row makes the result true. Taking the minimum first keeps the addition from
  // overflowing at the largest int64.
  const int64_t past = std::min(limit, std::numeric_limits<int64_t>::max() - 1) + 1;
  tx.Query(sql, {static_cast<int64_t>(state), after_key, after_id, past}, [&](const Row& r) {
    if (++seen > limit) return;
    readPersonal(r, p);
    // fn may take the record or parts of it and leave the rest in any state. That is fine because
    // readPersonal sets each field anew for the next row.
    fn(std::move(p));
  });
  return seen > limit;
}

std::vector<model::Personal> ListPersonal(Tx& tx, model::State state, std::string_view after_key,
                                          std::string_view after_id, int64_t limit) {
  std::vector<model::Personal> out;
  // Capped so that a very large limit does not reserve memory for rows that may not exist. Whether
  // more rows follow is not passed on, so a caller who needs to know uses EachPersonal.
  out.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1024)));
  EachPersonal(tx, state, after_key, after_id, limit,
               [&](model::Personal&& p) { out.push_back(std::move(p)); });
  return out;
}

void DeletePersonal(Tx& tx, std::string_view id) {
  tx.Exec("DELETE FROM project_personal WHERE id = ?", id);
}

std::vector<model::Personal> AllPersonal(Tx& tx) {
  static const std::string sql = select(kPersonalColumns, "project_personal", "ORDER BY id");
  return all(tx, sql, scanPersonal);
}

std::pair<int64_t, int64_t> CountPersonal(Tx& tx) {
  // One statement gives both counts in a single row, projects first and subjects second.
  std::pair<int64_t, int64_t> n{0, 0};
  tx.Query("SELECT (SELECT count(*) FROM project_personal), (SELECT count(*) FROM project_subject)",
           {}, [&](const Row& r) {
             n = {r.Int64(0), r.Int64(1)};
           });
  return n;
}

// ---- subjects ----

std::optional<model::Subject> Subject(Tx& tx, std::string_view id) {
  static const std::string sql = select(kSubjectColumns, "project_subject", "WHERE id = ?");
  return one(tx, sql, id, scanSubject);
}

void InsertSubject(Tx& tx, const model::Subject& s) {
  tx.ExecList(
      "INSERT INTO project_subject (id, project_id, title, description, state, version, "
      "created_at, updated_at, closed_at, archived_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      subjectArgs(s));
}

void PutSubject(Tx& tx, const model::Subject& s) {
  tx.ExecList(
      "UPDATE project_subject SET project_id = ?, title = ?, description = ?, state = ?, "
      "version = ?, created_at = ?, updated_at = ?, closed_at = ?, archived_at = ? WHERE id = ?",
      rotated(subjectArgs(s)));
}

int64_t CountSubjects(Tx& tx, std::string_view project_id) {
  int64_t n = 0;
  tx.Query("SELECT count(*) FROM project_subject WHERE project_id = ?", {project_id},
           [&](const Row& r) { n = r.Int64(0); });
  return n;
}

// Lists a project's subjects in the given states, latest update first. The statement is built on
// each call because the number of placeholders follows the number of states. Arguments are
// appended as their placeholders are written, and that order must be kept.
std::vector<model::Subject> ListSubjects(Tx& tx, std::string_view project_id,
                                         const std::vector<model::SubjectState>& states,
                                         int64_t after_time, std::string_view after_id,
                                         int64_t limit) {
  std::vector<model::Subject> out;
  // No states means no subject can match, so the query is spared.
  if (states.empty()) return out;
  std::string where = "WHERE project_id = ? AND state IN (";
  std::vector<Arg> args = {Arg(project_id)};
  for (size_t i = 0; i < states.size(); ++i) {
    where += i == 0 ? "?" : ", ?";
    args.emplace_back(static_cast<int64_t>(states[i]));
  }
  where += ")";
  // An empty after_id asks for the first page, and after_time is then ignored. The order is
  // descending, so the next page holds the smaller pairs: after (20, c) comes (20, b), then
  // anything updated before 20.
  if (!after_id.empty()) {
    where += " AND (updated_at, id) < (?, ?)";
    args.emplace_back(after_time);
    args.emplace_back(after_id);
  }
  where += " ORDER BY updated_at DESC, id DESC LIMIT ?";
  args.emplace_back(limit);
  tx.QueryList(select(kSubjectColumns, "project_subject", where), args,
               [&](const Row& r) { out.push_back(scanSubject(r)); });
  return out;
}

std::vector<model::Subject> AllSubjects(Tx& tx) {
  static const std::string sql = select(kSubjectColumns, "project_subject", "ORDER BY id");
  return all(tx, sql, scanSubject);
}

// ---- session metas ----

std::optional<model::SessionMeta> Meta(Tx& tx, std::string_view session_id) {
  static const std::string sql =
      select(kMetaColumns, "project_session_meta", "WHERE session_id = ?");
  return one(tx, sql, session_id, scanMeta);
}

// Adds a meta unless the session already has one. An existing row stays as it is and the result is
// false, so a repeated call is harmless. The 4 in the values is the visibility, which the record
// does not supply.
bool InsertMeta(Tx& tx, const model::SessionMeta& m) {
  tx.Exec(
      "INSERT INTO project_session_meta (session_id, device_id, agent_name, project_id, "
      "subject_id, visibility, work_status, labels, version, created_at, updated_at) VALUES (?, "
      "?, ?, ?, ?, 4, ?, ?, ?, ?, ?) ON CONFLICT (session_id) DO NOTHING",
      m.SessionID, m.DeviceID, m.AgentName, m.ProjectID, m.SubjectID, m.WorkStatus,
      LabelsJSON(m.Labels), m.Version, ms(m.CreatedAt), ms(m.UpdatedAt));
  return tx.Changes() > 0;
}

std::vector<model::SessionMeta> ListMetas(Tx& tx, std::string_view subject_id, int64_t after_time,
                                          std::string_view after_session, int64_t limit) {
  std::vector<model::SessionMeta> out;
  // Each row is read straight into the new element, which spares a copy.
  EachMeta(tx, subject_id, after_time, after_session, limit,
           [&](const MetaRow& r) { r.Read(out.emplace_back()); });
  return out;
}

// The numbers here and below are positions in kMetaColumns. WorkStatus is 6 because the visibility
// takes 5. The two times come as stored milliseconds, while Read turns them into Time values.
std::string_view MetaRow::SessionID() const { return r_.View(0); }
std::string_view MetaRow::AgentName() const { return r_.View(2); }
int64_t MetaRow::WorkStatus() const { return r_.Int64(6); }
int64_t MetaRow::CreatedAt() const { return r_.Int64(9); }
int64_t MetaRow::UpdatedAt() const { return r_.Int64(10); }
std::vector<std::string> MetaRow::Labels() const { return LabelsOf(r_.View(7)); }

void MetaRow::Read(model::SessionMeta& m) const {
  m.SessionID.assign(r_.View(0));
  m.DeviceID.assign(r_.View(1));
  m.AgentName.assign(r_.View(2));
  m.ProjectID.assign(r_.View(3));
  m.SubjectID.assign(r_.View(4));
  // The visibility (5) is always public and read by nothing.
  m.WorkStatus = r_.Int64(6);
  m.Labels = Labels();
  m.Version = static_cast<uint64_t>(r_.Int64(8));
  m.CreatedAt = at(r_.Int64(9));
  m.UpdatedAt = at(r_.Int64(10));
}

// Passes a subject's metas to fn row by row, newest created first, without building records, so a
// caller pays only for the columns it asks for. The result is the number of rows passed on. Fewer
// than the limit means the end, while exactly the limit leaves open whether more follow.
int64_t EachMeta(Tx& tx, std::string_view subject_id, int64_t after_time,
                 std::string_view after_session, int64_t limit,
                 const std::function<void(const MetaRow&)>& fn) {
  static const std::string first =
      select(kMetaColumns, "project_session_meta",
             "WHERE subject_id = ? ORDER BY created_at DESC, session_id DESC LIMIT ?");
  static const std::string next = select(kMetaColumns, "project_session_meta",
                                         "WHERE subject_id = ? AND (created_at, session_id) < (?, "
                                         "?) ORDER BY created_at DESC, session_id DESC LIMIT ?");
  int64_t met = 0;
  auto each = [&](const Row& r) {
    ++met;
    fn(MetaRow(r));
  };
  // Without a session to continue from, after_time is ignored and the listing starts at the
  // newest. Otherwise it goes on strictly below the pair, the session id separating metas created
  // in the same millisecond.
  if (after_session.empty()) {
    tx.Query(first, {subject_id, limit}, each);
  } else {
    tx.Query(next, {subject_id, after_time, after_session, limit}, each);
  }
  return met;
}

void DeleteMeta(Tx& tx, std::string_view session_id) {
  tx.Exec("DELETE FROM project_session_meta WHERE session_id = ?", session_id);
}

// Moves the agent's metas in one statement. The version is raised inside the SQL, so each row
// counts up from its own number. created_at stays, so a rename does not shift the pages of
// EachMeta.
void RenameAgentMetas(Tx& tx, std::string_view from, std::string_view to, base::Time when) {
  tx.Exec(
      "UPDATE project_session_meta SET agent_name = ?, version = version + 1, updated_at = ? "
      "WHERE agent_name = ?",
      to, ms(when), from);
}

std::vector<model::SessionMeta> AllMetas(Tx& tx) {
  static const std::string sql =
      select(kMetaColumns, "project_session_meta", "ORDER BY session_id");
  return all(tx, sql, scanMeta);
}

// ---- create operations ----

std::optional<model::SessionOp> Op(Tx& tx, std::string_view op_id) {
  static const std::string sql = select(kOpColumns, "project_session_op", "WHERE op_id = ?");
  return one(tx, sql, op_id, scanOp);
}

// updated_at is written as 0 whatever the record holds, which scanOp reads back as not moved yet.
// A state of 0 is stored as kOpAccepted, so a caller may leave it unset.
void InsertOp(Tx& tx, const model::SessionOp& op) {
  tx.Exec(
      "INSERT INTO project_session_op (op_id, session_id, agent_name, project_id, subject_id, "
      "title, fingerprint, created_at, expires_at, state, reason, updated_at, fork_of, workdir, "
      "worktree, worktree_base, worktree_carry, repo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, "
      "?, ?, ?, ?, ?, ?)",
      op.ID, op.SessionID, op.AgentName, op.ProjectID, op.SubjectID, nullText(op.Title),
      op.Fingerprint, ms(op.CreatedAt), ms(op.ExpiresAt),
      op.State == 0 ? model::kOpAccepted : op.State, op.Reason, op.ForkOf, op.Workdir,
      op.Worktree ? 1 : 0, op.WorktreeBase, op.WorktreeCarry ? 1 : 0, op.Repo);
}

// Operations in state 4 or above are finished, and the condition keeps them so. Once one has
// reached 4, a move to 5 changes no row and returns false, as does an unknown id. Of two competing
// moves to a finished state, only the first succeeds.
bool MoveOp(Tx& tx, std::string_view op_id, int64_t state, std::string_view reason,
            base::Time when) {
  tx.Exec(
      "UPDATE project_session_op SET state = ?, reason = ?, updated_at = ? WHERE op_id = ? AND "
      "state < 4",
      state, reason, ms(when), op_id);
  return tx.Changes() > 0;
}

// The unfinished operations, oldest first, by the same bound of 4 that MoveOp uses. The two must
// change together.
std::vector<model::SessionOp> OpenOps(Tx& tx) {
  static const std::string sql =
      select(kOpColumns, "project_session_op", "WHERE state < 4 ORDER BY created_at, op_id");
  return all(tx, sql, scanOp);
}

// Finished operations keep the name they ran under. updated_at is left alone, since it records
// moves between states.
void RenameAgentOps(Tx& tx, std::string_view from, std::string_view to) {
  tx.Exec("UPDATE project_session_op SET agent_name = ? WHERE agent_name = ? AND state < 4", to,
          from);
}

// ---- skills ----

std::optional<model::Skill> Skill(Tx& tx, std::string_view id) {
  static const std::string sql = select(kSkillColumns, "project_skill", "WHERE id = ?");
  return one(tx, sql, id, scanSkill);
}

// Lists the skills of exactly one place by ascending id. An empty id is bound as NULL, and the
// comparison is IS because "= NULL" matches no row. A project with an empty subject therefore
// finds only skills stored without a subject, not those of its subjects.
std::vector<model::Skill> ListSkills(Tx& tx, std::string_view project_id,
                                     std::string_view subject_id, std::string_view after_id,
                                     int64_t limit) {
  static const std::string sql =
      select(kSkillColumns, "project_skill",
             "WHERE project_id IS ? AND subject_id IS ? AND id > ? ORDER BY id LIMIT ?");
  std::vector<model::Skill> out;
  tx.Query(sql, {skillPlace(project_id), skillPlace(subject_id), after_id, limit},
           [&](const Row& r) { out.push_back(scanSkill(r)); });
  return out;
}

// Empty project and subject ids go in as NULL, the form ListSkills looks for. Stored as empty
// text, they would not be found there.
void InsertSkill(Tx& tx, const model::Skill& s) {
  tx.Exec(
      "INSERT INTO project_skill (id, project_id, subject_id, name, description, content, "
      "version, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      s.ID, skillPlace(s.Project), skillPlace(s.Subject), s.Name, s.Description, s.Content,
      s.Version, ms(s.CreatedAt), ms(s.UpdatedAt));
}

// Changes the content but not the place: project, subject and created_at stay as inserted, even if
// the record given holds others.
void PutSkill(Tx& tx, const model::Skill& s) {
  tx.Exec(
      "UPDATE project_skill SET name = ?, description = ?, content = ?, version = ?, updated_at "
      "= ? WHERE id = ?",
      s.Name, s.Description, s.Content, s.Version, ms(s.UpdatedAt), s.ID);
}

void DeleteSkill(Tx& tx, std::string_view id) {
  tx.Exec("DELETE FROM project_skill WHERE id = ?", id);
}

std::vector<model::Skill> AllSkills(Tx& tx) {
  static const std::string sql = select(kSkillColumns, "project_skill", "ORDER BY id");
  return all(tx, sql, scanSkill);
}

int64_t CountSkills(Tx& tx) {
  int64_t n = 0;
  tx.Query("SELECT count(*) FROM project_skill", {}, [&](const Row& r) { n = r.Int64(0); });
  return n;
}

}  // namespace quav::project::dal
