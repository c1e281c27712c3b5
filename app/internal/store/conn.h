// One SQLite connection of the store with its statement cache. Not for callers of the store:
// the store hands connections to one user at a time, so nothing here locks.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/internal/store/store.h"

namespace quav::store {

// Throws the connection's last failure as a SqliteError.
[[noreturn]] void ThrowSqlite(sqlite3* db, int rc);

class Conn;

// The levels of PRAGMA synchronous the store writes at.
enum class Sync { kOff, kNormal, kFull };

// The writer's level for a write: NORMAL for a derived one (CommitDerived), else FULL; OFF for
// every write of a store that skips syncing.
inline Sync SyncOf(const Options& opt, bool derived) {
  if (opt.SkipSync) return Sync::kOff;
  return derived ? Sync::kNormal : Sync::kFull;
}

// A cached statement, whether it is in use now, and whether it was since DropStatements last ran.
struct CacheEntry {
  sqlite3_stmt* st = nullptr;
  bool busy = false;
  bool used = true;
};

// A statement in use: reset and unbound when it goes, and given back to the cache when it came
// from there.
class Stmt {
 public:
  // entry is the cache's slot of a cached statement, nullptr for one to finalize after use.
  Stmt(Conn* conn, sqlite3_stmt* st, CacheEntry* entry) : conn_(conn), st_(st), entry_(entry) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_), entry_(o.entry_) { o.st_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  void Bind(const Arg* args, size_t n);
  // Steps once: true on a row, false when done; throws on failure.
  bool Step();
  sqlite3_stmt* get() const { return st_; }

 private:
  Conn* conn_;
  sqlite3_stmt* st_;
  CacheEntry* entry_;
};

class Conn {
 public:
  // Opens a connection with double-quoted string literals off. Throws SqliteError.
  static std::unique_ptr<Conn> Open(const std::string& path, bool read_only,
                                    base::Duration busy_timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement from the cache keyed by its text, prepared on first use. A statement already in
  // use (a query inside the row callback of the same query) gets a fresh one of its own.
  Stmt Prepare(std::string_view sql);
  // Prepares, runs to the end and finalizes one statement: pragmas and the like.
  void ExecOnce(std::string_view sql);
  // The text of the first result row of a statement prepared for this one use.
  std::string QueryOnce(std::string_view sql);
  // Runs every statement of a script in order; the first failure ends it.
  void ExecScript(const std::string& sql);
  // Sets PRAGMA synchronous for the transactions that follow. SQLite applies the pragma as it
  // prepares it (a cached statement stepped again would change nothing), so a change is a
  // statement prepared afresh: made only when the level differs from the one this set last, and
  // always at the first call. REQUIRES: no transaction open.
  void SetSync(Sync level);
  // Closes the connection; a failure to close is thrown once.
  void Close();

  // Finalizes the cached statements not used since the last call (or since the connection opened,
  // at the first), none in use now among them.
  void DropStatements();

  sqlite3* db() const { return db_; }

  // The sweeper's round in which the pool last handed this reader out (the store's pool lock
  // guards it).
  uint64_t round = 0;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A cached statement by the address of the text it was last asked for with. Most callers keep
  // their statement texts (a literal, or a text made once per shape), so the next call with the
  // same text finds its entry by one comparison of the bytes instead of hashing them all.
  struct Recent {
    const char* data = nullptr;
    const std::string* text = nullptr;  // the cache's key
    CacheEntry* entry = nullptr;
  };
  // The cache's entry for the text, or nullptr.
  CacheEntry* Find(std::string_view sql);
  Recent& RecentOf(const char* data) {
    return recent_[(reinterpret_cast<uintptr_t>(data) >> 3) % recent_.size()];
  }

  sqlite3* db_;
  std::optional<Sync> sync_;  // the level SetSync set last
  // Nodes: the keys and entries stay where they are as the map grows, for recent_.
  std::unordered_map<std::string, CacheEntry, Hash, std::equal_to<>> cache_;
  std::array<Recent, 16> recent_{};
};

}  // namespace quav::store
