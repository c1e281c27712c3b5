// One SQLite connection of the store with its statement cache. Not for callers of the store:
// the store hands connections to one user at a time, so nothing here locks.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/internal/store/store.h"

namespace quav::store {

// Throws the connection's last failure as a SqliteError.
[[noreturn]] void ThrowSqlite(sqlite3* db, int rc);

class Conn;

// A cached statement and whether it is in use now.
struct CacheEntry {
  sqlite3_stmt* st = nullptr;
  bool busy = false;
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
  // Closes the connection; a failure to close is thrown once.
  void Close();

  sqlite3* db() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  std::unordered_map<std::string, CacheEntry, Hash, std::equal_to<>> cache_;
};

}  // namespace quav::store
