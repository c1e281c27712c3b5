/*
 * Owns one SQLite handle and lends out its prepared statements as short-lived guards. Prepare
 * looks a text up through Find and marks the cached entry busy; the guard's destructor resets the
 * statement and clears the mark. A text that is already lent out, or that is run through ExecOnce
 * or QueryOnce, gets a statement that is finalized after use instead. The recent table points into
 * the map's nodes, so code that erases entries must clear it too.
 */
#include "app/internal/store/conn.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "base/quote.h"

namespace quav::store {

// The connection's own error is preferred because it carries the extended code and a specific
// message. With no handle, or a handle that records no error, only the generic text for rc is
// left.
void ThrowSqlite(sqlite3* db, int rc) {
  int code = rc;
  std::string text;
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    code = sqlite3_extended_errcode(db);
    text = sqlite3_errmsg(db);
  } else {
    text = sqlite3_errstr(rc);
  }
  throw SqliteError(code, std::move(text));
}

// A moved-from statement has a null st_ and gives nothing back, so an entry is released once. The
// reset comes first because SQLite refuses new bindings on a statement that is still mid-run. Its
// return code only repeats the failure of the last step, which Step has already thrown.
Stmt::~Stmt() {
  if (st_ == nullptr) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  if (entry_ != nullptr) {
    entry_->busy = false;
  } else {
    sqlite3_finalize(st_);
  }
}

void Stmt::Bind(const Arg* args, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to the first question mark.
    const int idx = static_cast<int>(i) + 1;
    const Arg& a = args[i];
    int rc = SQLITE_OK;
    switch (a.type()) {
      case Arg::Type::kNull:
        rc = sqlite3_bind_null(st_, idx);
        break;
      case Arg::Type::kInt:
        rc = sqlite3_bind_int64(st_, idx, a.int_value());
        break;
      case Arg::Type::kReal:
        rc = sqlite3_bind_double(st_, idx, a.real_value());
        break;
      case Arg::Type::kText:
        // The arguments outlive the statement's use; the bindings are cleared after it.
        rc = sqlite3_bind_text64(st_, idx, a.text_value().data(), a.text_value().size(),
                                 SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Arg::Type::kBlob:
        // A zero-length blob, never NULL, for empty bytes.
        rc = a.text_value().empty() ? sqlite3_bind_zeroblob(st_, idx, 0)
                                    : sqlite3_bind_blob64(st_, idx, a.text_value().data(),
                                                          a.text_value().size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) ThrowSqlite(conn_->db(), rc);
  }
}

bool Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  ThrowSqlite(conn_->db(), rc);
}

namespace {

// Sets SQLite up for this process before its first connection opens: without the memory
// statistics, which nothing here reads and which take one process-wide mutex on every allocation
// and free of every connection (under many concurrent reads, their threads queued on it). A
// process whose SQLite was initialised before keeps its setup.
void ConfigureOnce() {
  // The initialiser of a local static runs once even when several threads open at the same moment.
  // The others wait for it, so none opens a connection ahead of the setting.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

std::unique_ptr<Conn> Conn::Open(const std::string& path, bool read_only,
                                 base::Duration busy_timeout) {
  ConfigureOnce();
  sqlite3* db = nullptr;
  const int flags =
      (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
      SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // The handle gets its owner before rc is looked at, because SQLite usually returns a handle even
  // when opening fails. ThrowSqlite can then still read the message from it, and unwinding closes
  // it.
  std::unique_ptr<Conn> conn(new Conn(db));
  if (rc != SQLITE_OK) {
    if (db == nullptr) ThrowSqlite(nullptr, rc);
    ThrowSqlite(db, rc);
  }
  sqlite3_extended_result_codes(db, 1);
  // With these two off, a misspelt column in double quotes fails to prepare instead of quietly
  // becoming a string.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy_timeout).count();
  // The cast above drops fractions, so 1500 microseconds become 1 ms. A value of zero or less
  // turns waiting off, and a locked database is then reported at once.
  sqlite3_busy_timeout(db, static_cast<int>(ms));
  return conn;
}

Conn::~Conn() {
  if (db_ == nullptr) return;
  try {
    Close();
  } catch (...) {
  }
}

// No statement lent from the cache may still be alive here, since its destructor would touch a
// finalized statement and an erased entry. The cached ones are finalized first because
// sqlite3_close refuses while statements remain. db_ is cleared before that call, so a second
// Close, or the destructor after a throw, does nothing.
void Conn::Close() {
  if (db_ == nullptr) return;
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.st);
  cache_.clear();
  recent_.fill(Recent{});
  sqlite3* db = db_;
  db_ = nullptr;
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    // Something still holds the connection; let SQLite finish closing it when that goes.
    std::string text = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    throw SqliteError(rc, std::move(text));
  }
}

// An entry survives the first call after its last use and goes at the next. Prepared once before
// call one, it only loses its mark there; if it is not asked for again, call two finalizes it.
void Conn::DropStatements() {
  bool dropped = false;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.busy || it->second.used) {
      it->second.used = false;
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.st);
    it = cache_.erase(it);
    dropped = true;
  }
  // What a recent look-up found may be gone: the rest are found by their texts.
  if (dropped) recent_.fill(Recent{});
}

CacheEntry* Conn::Find(std::string_view sql) {
  Recent& r = RecentOf(sql.data());
  // The address alone proves nothing, since a buffer may be refilled with another text, so the
  // bytes are compared with the map's key. Texts at 0x1000 and 0x1080 share slot 0, and the later
  // one displaces the earlier, which then costs a hash look-up but no new prepare.
  if (r.data == sql.data() && r.text->size() == sql.size() &&
      std::memcmp(r.text->data(), sql.data(), sql.size()) == 0) {
    return r.entry;
  }
  auto it = cache_.find(sql);
  if (it == cache_.end()) return nullptr;
  r = Recent{sql.data(), &it->first, &it->second};
  return &it->second;
}

Stmt Conn::Prepare(std::string_view sql) {
  CacheEntry* cached = Find(sql);
  if (cached != nullptr && !cached->busy) {
    cached->busy = true;
    cached->used = true;
    return Stmt(this, cached->st, cached);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cached == nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &st, nullptr);
  if (rc != SQLITE_OK) ThrowSqlite(db_, rc);
  // SQLite reports success with no statement for a text that is empty or holds only comments.
  if (st == nullptr) {
    throw SqliteError(SQLITE_MISUSE, fmt::format("no statement in {}", base::Quote(sql)));
  }
  if (cached != nullptr) return Stmt(this, st, nullptr);
  // The map keeps its own copy of the text, so the caller's buffer may go away. The entry starts
  // out busy because it is lent out on return.
  auto [slot, _] = cache_.emplace(std::string(sql), CacheEntry{st, true});
  RecentOf(sql.data()) = Recent{sql.data(), &slot->first, &slot->second};
  return Stmt(this, st, &slot->second);
}

void Conn::ExecOnce(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) ThrowSqlite(db_, rc);
  Stmt stmt(this, st, nullptr);
  while (stmt.Step()) {
  }
}

std::string Conn::QueryOnce(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) ThrowSqlite(db_, rc);
  Stmt stmt(this, st, nullptr);
  std::string first;
  bool have = false;
  while (stmt.Step()) {
    if (!have) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // The length is asked for after the text, as fetching the text may convert the value and
      // change its size. The bytes are copied because the next step invalidates the pointer. No
      // row, NULL and an empty text all give an empty result.
      if (t != nullptr) first.assign(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, 0));
      have = true;
    }
  }
  return first;
}

void Conn::SetSync(Sync level) {
  if (sync_ == level) return;
  switch (level) {
    case Sync::kOff:
      ExecOnce("PRAGMA synchronous=OFF");
      break;
    case Sync::kNormal:
      ExecOnce("PRAGMA synchronous=NORMAL");
      break;
    case Sync::kFull:
      ExecOnce("PRAGMA synchronous=FULL");
      break;
  }
  sync_ = level;
}

void Conn::ExecScript(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  // Statements ahead of the failing one have already run; undoing them is up to the caller's
  // transaction, as in MigrateStep. The message is copied before SQLite's buffer is freed.
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    throw SqliteError(sqlite3_extended_errcode(db_), std::move(text));
  }
}

}  // namespace quav::store
