// The store: the one SQLite database of one owner, shared by every module of the host.
//
// Reads run on a pool of read-only connections, each in its own deferred transaction: the pool
// opens a connection when every open one is busy, up to its bound, and keeps it for later reads,
// the one given back last taken first; each holds at most kReaderCacheKiB of pages in its cache.
// What a burst of work took is let go once it has passed, when the options give rounds: the
// sweeper's task closes the readers (all but one) that no read took for a round, and after a
// round with nothing read or written that follows work (a write, a reader opened) it has the
// connections left drop their pages and the statements unused since the last time, and tells
// Options::Rested, where the host gives the memory freed back to the system. Reads alone, on the
// readers open, leave a resting store at rest.
//
// Every write runs on the one writer connection under the writer mutex, one at a time within the
// process, and a lock file keeps every other process (and every other handle in this one) from
// opening the same store for writing. Opening runs the store's own schema steps and starts the
// sweeper's task: expired receipts, and the rounds.
//
// While reads come, the writer connection holds a read transaction on the latest commit between
// writes: begun by a write as it ends when reads came while it ran, else by a read that finds the
// writer free; ended as the next write takes the writer, so that the write and the checkpoint that
// may follow it find no reader of the writer's. SQLite takes a lock on the shared-memory file (a
// system call, under a mutex every connection of the process shares) only for the first
// connection of the process that reads a snapshot; with the writer reading the latest one, the
// reads of it begin and end without one. Writes that no read comes between pay nothing for it.
//
// Callbacks receive a Tx valid only while they run; a failure they throw comes back out of
// Read, Commit, CommitDerived or the receipted writes unchanged, unless the failure watch turns
// an I/O error, a corrupt database or a full disk into ErrFatal (and writes the fatal record).
//
// A write callback must not start another write on the same store: the writer mutex is not
// re-entrant, and such a nested write fails at once instead of waiting for itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::platform {
class FileLock;
}

namespace quav::store {

inline constexpr base::Sentinel ErrClosed{"store: closed"};
inline constexpr base::Sentinel ErrHeld{"store: another writer holds the database"};
inline constexpr base::Sentinel ErrFatal{"store: fatal storage error"};
inline constexpr base::Sentinel ErrNewer{"store: database was written by a newer binary"};
inline constexpr base::Sentinel ErrStepDiffers{
    "store: a schema step this database ran differs from this binary's"};
inline constexpr base::Sentinel ErrOutsideNamespace{
    "store: migration touched a table outside its namespace"};
inline constexpr base::Sentinel ErrCommandReused{
    "store: command id reused with a different payload"};
inline constexpr base::Sentinel ErrReserved{"store: reserved remote operation may have applied"};
inline constexpr base::Sentinel ErrBackupExists{"store: the backup path already exists"};
inline constexpr base::Sentinel ErrBlobNotFound{"store: blob not found"};

// A failure SQLite reported: its text is SQLite's message; Code is the extended result code.
class SqliteError : public base::Error {
 public:
  SqliteError(int code, std::string text) : base::Error(std::move(text)), code_(code) {}
  int Code() const noexcept { return code_; }
  // The primary result code (the low 8 bits).
  int Primary() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

struct Options {
  std::string Dir;                    // the owner's folder
  base::Duration BusyTimeout{};       // how long a statement waits for another connection's lock
  base::Duration ReceiptRetention{};  // how long a receipt lives; must be positive
  int Readers = 0;                    // read-only connections at most; 0 or less means 32
  base::TimeSource* Now = nullptr;    // the clock; nullptr means the system clock
  std::string DeviceID;               // recorded when the store has none; empty means a fresh one
  bool SkipSync = false;              // synchronous OFF on the writer, and none toggled by
                                      // CommitDerived
  bool Template = false;              // record and read no device id
  // Where the receipt sweeper reports a failed sweep; none means the process default logger.
  std::optional<base::log::Logger> Log;
  // The rounds of the sweeper's look at the pool, on the store's clock: a reader that no read
  // took during one is closed (all but the last one open), and a round with nothing read or
  // written rests the store. Zero or less: no rounds; the readers opened stay open.
  base::Duration IdleRound{};
  // Called on the sweeper's task each time the store comes to rest, after its connections let go
  // of their caches; none: nothing is called.
  std::function<void()> Rested;
};

// The rounds a resident host's store keeps (Options::IdleRound).
inline constexpr base::Duration kIdleRound = 10 * base::kSecond;

// The page cache of each read-only connection, at most: so many KiB (SQLite's default is
// 2000), which bounds what a full pool holds in page caches to Readers times as much.
inline constexpr int kReaderCacheKiB = 1024;

// A byte string bound as a BLOB (a plain text binds as TEXT).
struct Binary {
  std::string_view data;
};

// One argument bound to a statement's parameter by position.
class Arg {
 public:
  enum class Type { kNull, kInt, kReal, kText, kBlob };

  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool b) : type_(Type::kInt), int_(b ? 1 : 0) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Arg(T v)
      : type_(Type::kInt), int_(static_cast<int64_t>(v)) {}
  template <class T>
  requires std::is_floating_point_v<T> Arg(T v)
      : type_(Type::kReal), real_(static_cast<double>(v)) {}
  template <class E>
  requires std::is_enum_v<E> Arg(E v) : type_(Type::kInt), int_(static_cast<int64_t>(v)) {}
  Arg(std::string_view s) : type_(Type::kText), text_(s) {}
  Arg(const std::string& s) : type_(Type::kText), text_(s) {}
  Arg(const char* s) : type_(Type::kText), text_(s) {}
  Arg(Binary b) : type_(Type::kBlob), text_(b.data) {}
  // An absent value binds as NULL.
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  Type type() const { return type_; }
  int64_t int_value() const { return int_; }
  double real_value() const { return real_; }
  std::string_view text_value() const { return text_; }

 private:
  Type type_ = Type::kNull;
  int64_t int_ = 0;
  double real_ = 0;
  std::string_view text_;
};

class Conn;
class Stmt;
class Store;

// The statement positioned on the current result row of a query; valid only inside the row
// callback that received it. Columns count from 0.
class Row {
 public:
  // NULL gives empty text.
  std::string Text(int col) const;
  // The column's text borrowed from the statement, valid until the row's callback returns; NULL
  // gives empty text.
  std::string_view View(int col) const;
  // NULL gives 0.
  int64_t Int64(int col) const;
  // A copy of the column's bytes; NULL gives an empty string.
  std::string Bytes(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Tx;
  explicit Row(void* st) : st_(st) {}
  void* st_;  // sqlite3_stmt
};

using RowFunc = std::function<void(const Row&)>;

// The transaction handle a callback receives; usable only inside that callback.
class Tx {
 public:
  // Executes one statement with the arguments bound in order.
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    const Arg bound[] = {Arg(args)..., Arg(nullptr)};
    ExecArgs(sql, bound, sizeof...(A));
  }
  // Runs one statement and calls fn for each result row in order; the first failure fn throws
  // ends the query and comes out unchanged.
  void Query(std::string_view sql, std::initializer_list<Arg> args, const RowFunc& fn);
  // The same two with an argument list built at run time (one placeholder per element of a
  // list of ids or states). The arguments borrow their texts: keep them alive for the call.
  void QueryList(std::string_view sql, std::span<const Arg> args, const RowFunc& fn);
  void ExecList(std::string_view sql, std::span<const Arg> args) {
    ExecArgs(sql, args.data(), args.size());
  }
  // The rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  int64_t Changes() const;
  // The rows changed by every INSERT, UPDATE and DELETE on this connection since it opened, as
  // SQL's total_changes() counts them, read without a statement.
  int64_t TotalChanges() const;

  // Content-addressed blobs, kept in 64 KiB chunks. PutBlob and ReleaseBlob write, so they
  // belong inside a write; GetBlob runs in any transaction.
  std::string PutBlob(std::string_view content);
  std::string GetBlob(std::string_view sha);
  void ReleaseBlob(std::string_view sha);

 private:
  friend class Store;
  // How the transaction began: BEGIN before its first statement, or none until a second
  // statement comes (Store::ReadRerunnable): the first reads on its own snapshot, and the
  // transaction that begins before the second must find the database as the first found it.
  enum class Lazy {
    kNo,       // begun before the callback ran, or the check below passed
    kNoneYet,  // no statement has run
    kFirst,    // the first statement runs, on a snapshot of its own
    kOneRan,   // it has begun reading: its snapshot's data version is in version_
    kCheck,    // begun now: the next statement's first step checks the data version
  };
  explicit Tx(Conn* conn, Lazy lazy = Lazy::kNo) : conn_(conn), lazy_(lazy) {}
  void ExecArgs(std::string_view sql, const Arg* args, size_t n);
  // A statement of the transaction prepared, the transaction begun first where it waited for it.
  Stmt Start(std::string_view sql);
  // The statement's first step, checked against the first statement's snapshot where it is the
  // first after the transaction began late; throws Stale when the database changed between.
  bool FirstStep(Stmt& st);
  uint32_t DataVersion() const;
  Conn* conn_;
  Lazy lazy_;
  uint32_t version_ = 0;
};

using TxFunc = std::function<void(Tx&)>;
// A receipted write's callback: the result bytes to record.
using WriteFunc = std::function<std::string(Tx&)>;

// The answer of a receipted write or lookup.
struct Result {
  std::string Body;  // present but empty when the callback gave no bytes
  bool Replayed = false;
  base::Time RecordedAt{};  // to the millisecond
};

// The result of a backup.
struct Backup {
  int64_t Bytes = 0;                 // the new file's size
  std::vector<std::string> Schemas;  // "service:count" for each schema:<service>, sorted
};

// The database path in a folder: quav.db when it exists, else qel.db when that exists, else
// quav.db.
std::string PathIn(const std::string& dir);

// Whether another holder has the folder's store open for writing. A folder without a database
// answers false and gets no lock file.
bool WriterActive(const std::string& dir);

// "dev_" and 32 lowercase hexadecimal digits of fresh random bytes.
std::string NewDeviceID();

// Writes the fatal record beside the database: {"at":"<RFC 3339, UTC, seconds>","code":"..."},
// replaced atomically with mode 0600 (base::WriteFileAtomic).
void WriteFatal(const std::string& db_path, std::string_view code, base::Time at);

// The receipt sweeper's period for a retention: an eighth of it, never under a minute.
base::Duration SweepPeriod(base::Duration retention);

// Whether the text is a service name: a lowercase letter, then at most 31 lowercase letters or
// digits.
bool ValidServiceName(std::string_view name);

// The most rows a row watch tells between two takes; past it the watch tells an overflow.
inline constexpr size_t kWatchedRows = 4096;

// The rows of one table that committed writes inserted, updated or deleted, by rowid, as the
// writer's update hook saw them, for a reader to take when it looks: a write's rows are kept once
// it has committed and the writer is let go, so that a reader that takes them reads the commit.
// Rows of a write that failed may be kept too (a reader finds them as they are); rows SQLite
// removes without its hook (a REPLACE conflict's, or an unconditional DELETE's on a table no
// foreign key names) are not. Any thread may call Take; the watch's lock is a leaf.
class RowWatch {
 public:
  struct Rows {
    std::vector<int64_t> IDs;  // each once, ascending
    bool Overflow = false;     // more than kWatchedRows came since the last take: read them all
  };
  // What was kept since the last take.
  Rows Take();

 private:
  friend class Store;
  void Keep(std::vector<int64_t>& rows, bool overflow);

  std::mutex mu_;  // guards the fields below
  std::vector<int64_t> rows_;
  bool overflow_ = false;
};

// Opens the store. Throws ErrHeld (with the lock file's path) when another holder has it, and
// "store: open: <database path>: <SQLite's text>" when SQLite cannot open or set up the database
// (a read-only one, say). A failed open takes away the -wal and -shm files it made, never ones
// that were there before. The folder and the database lose their group and other permissions;
// none are added.
std::unique_ptr<Store> Open(Options opt);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deferred transaction on a pooled reader; waits for a free reader with no time limit.
  void Read(const TxFunc& fn);
  // As Read, for a callback that can run again from its start (it keeps what it gathers to itself
  // until it returns, changes nothing outside and lets every failure of the store out): its first
  // statement reads on a snapshot of its own, without BEGIN and COMMIT, and a transaction begins
  // only at a second statement. Should that transaction find the database changed since the first
  // statement read it, the callback runs again from its start, in a transaction begun before it.
  void ReadRerunnable(const TxFunc& fn);
  // An immediate transaction on the writer, synchronous FULL. Fires no change signal.
  void Commit(const TxFunc& fn);
  // As Commit, for data that can be rebuilt: synchronous NORMAL for this transaction.
  void CommitDerived(const TxFunc& fn);

  // Runs the service's schema steps that this store has not run yet, each in its own
  // transaction; refuses a store ahead of the steps or one that ran a step from another text.
  void Migrate(std::string_view service, const std::vector<std::string>& steps);

  // Receipted writes, idempotent by (service, command id): the first run's result is recorded in
  // the same transaction as the write and replayed to a repeat with the same payload.
  Result Write(std::string_view service, std::string_view command_id, std::string_view payload,
               const WriteFunc& fn);
  // Records the intent bytes the callback gives as a reservation that never expires; every
  // later attempt but a matching CompleteReserved is refused with ErrReserved.
  Result Reserve(std::string_view service, std::string_view command_id, std::string_view payload,
                 const WriteFunc& fn);
  // Completes a reservation whose intent bytes equal `intent`, recording the callback's result
  // as an ordinary receipt.
  Result CompleteReserved(std::string_view service, std::string_view command_id,
                          std::string_view payload, std::string_view intent, const WriteFunc& fn);
  // The live receipt of the command id, without writing; nothing when there is none.
  std::optional<Result> Lookup(std::string_view service, std::string_view command_id,
                               std::string_view payload);
  // Deletes expired receipts (never reservations); the number deleted.
  int64_t SweepReceipts();

  // Copies the whole database into a new file at an absolute path, with mode 0600.
  store::Backup Backup(const std::string& path);

  // The current change signal: fired by the next receipted write that ran its callback and
  // committed.
  std::shared_ptr<base::Signal> Wrote();

  // A watch of the table's rows from now on, for as long as it is held. Not inside a write.
  std::shared_ptr<RowWatch> WatchRows(std::string table);
  // The readers open now, in use or pooled. (SQLite may hold a closed one's descriptor for the
  // next to open: descriptors do not count them.)
  int Readers();

  // PRAGMA integrity_check's first row ("ok" for a sound database).
  std::string Check();

  // Closes every connection and releases the writer lock; a second Close does nothing.
  void Close();

  const std::string& Path() const { return path_; }
  const std::string& DeviceID() const { return device_; }

 private:
  friend std::unique_ptr<Store> Open(Options opt);
  enum class WriteKind { kPlain, kReserve, kComplete };

  Store(Options opt, std::string path, std::unique_ptr<Conn> conn,
        std::unique_ptr<platform::FileLock> lock);

  void Init();
  // The writer mutex held by one thread, marked as that thread's until it is let go; as it is,
  // the writer reads the latest commit when reads came meanwhile.
  struct WriterHold {
    std::unique_lock<std::mutex> lock;
    std::atomic<std::thread::id>* mark;
    Store* store;
    ~WriterHold() {
      if (lock.owns_lock()) store->KeepRows();
      if (lock.owns_lock() && store->snapshot_wanted_.exchange(false)) store->HoldSnapshot();
      mark->store(std::thread::id());
    }
  };
  // Takes the writer mutex and ends the writer's read of the latest commit; ErrClosed when the
  // writer is gone. Refuses a write started on the thread that already holds the writer.
  WriterHold Writer();
  // What a read does before it reads when the writer holds no snapshot: asks the next write to
  // hold one as it ends, and holds one now when the writer is free (and this thread not writing).
  void WantSnapshot() noexcept;
  // Begin and end the writer's read transaction between writes; a failure of either only leaves
  // the writer without one. REQUIRES: mu_ held.
  void HoldSnapshot() noexcept;
  void LetSnapshotGo() noexcept;
  // Ends the transaction the writer is in: committed, else rolled back.
  void EndSnapshot() noexcept;
  // A reader from the pool: the one given back last, one opened now when every open one is busy
  // and the pool is under its bound, or else the next one given back.
  Conn* Reader();
  // One more reader, counted in reader_count_ already; nullptr when the opening failed (the
  // caller waits for a pooled one instead).
  Conn* MoreReader();
  void PutReader(Conn* c);
  // A read begins, or work (a write, a reader opened): the sweeper's round is not idle, and work
  // wakes a resting sweeper. Reads alone on the readers open leave it at rest: what they take is
  // bounded by the readers' caches.
  void Used(bool work) noexcept;
  // One round's end: closes the pooled readers no read took during it but the last one open, and
  // when nothing was read or written rests; the first rest after work lets go of the caches and
  // tells Options::Rested. True when it rests.
  bool EndRound();
  // Has the idle connections (the pooled readers, the writer when free) let go of the statements
  // they did not prepare or use since the last time, and of their pages.
  void LetCachesGo();
  void CommitOn(bool derived, const TxFunc& fn);
  // Runs fn in a transaction on c: commit when it returns, roll back when it throws.
  static void InTx(Conn* c, const char* begin, const TxFunc& fn);
  // Runs fn on the reader c, with a transaction begun before its second statement; false when
  // that transaction found the database changed since the first (and nothing is left open).
  static bool LateTx(Conn* c, const TxFunc& fn);
  // A read on a pooled reader by run(c), given back after it; failures watched.
  void OnReader(const std::function<void(Conn*)>& run);
  // Turns an I/O error, a corrupt database or a full disk into ErrFatal; rethrows e otherwise.
  [[noreturn]] void Watch(std::exception_ptr e);
  bool MigrateStep(std::string_view service, const std::vector<std::string>& steps);
  Result ReceiptWrite(WriteKind kind, std::string_view service, std::string_view command_id,
                      std::string_view payload, std::string_view intent, const WriteFunc& fn);
  void DidWrite();
  // The update hook and the rollback hook of the writer, which gather the rows of the watched
  // tables that the open transaction changed, and what hands them to their watches as the writer
  // is let go. REQUIRES: mu_ held.
  static void OnRow(void* self, int op, const char* db, const char* table, long long rowid);
  static void OnRollback(void* self);
  void KeepRows() noexcept;
  void Sweeper(std::stop_token stop);
  // Sweeps the receipts, a failure logged.
  void SweepOnce();
  base::Time Now();

  const Options opt_;
  const std::string path_;
  std::string device_;

  std::mutex mu_;  // the writer mutex: guards conn_ and every use of it
  std::unique_ptr<Conn> conn_;
  // The writer is in its read transaction between writes: set and cleared under mu_, read
  // without it by the reads that would begin one.
  std::atomic<bool> snapshot_held_{false};
  // A read found no snapshot held since the last write took the writer.
  std::atomic<bool> snapshot_wanted_{false};
  // The thread holding mu_, to refuse a nested write instead of deadlocking on it.
  std::atomic<std::thread::id> writer_thread_{};

  std::mutex pool_mu_;  // the pool lock: guards the fields below up to round_, and Conn::round
  std::condition_variable_any pool_cv_;  // notified as a reader is given back, and at the close
  bool closed_ = false;
  bool pool_open_ = false;   // the pool serves (Open has put its first reader in)
  std::vector<Conn*> idle_;  // the readers given back, the last given back last
  int reader_limit_ = 0;     // the pool's bound
  int reader_count_ = 0;     // readers opened or being opened, up to reader_limit_
  uint64_t round_ = 1;       // the sweeper's round now, counted from 1

  // A read or write came since the sweeper's round began.
  std::atomic<bool> used_{true};
  // A write came or a reader was opened since the store last rested.
  std::atomic<bool> worked_{true};
  // The sweeper rests until work comes: set by the sweeper, cleared by the work that wakes it.
  std::atomic<bool> resting_{false};
  std::mutex rest_mu_;                   // taken to wake the sweeper without losing the wake
  std::condition_variable_any rest_cv_;  // the sweeper's wait

  std::unique_ptr<platform::FileLock> lock_;  // guarded by mu_
  std::jthread sweeper_;

  std::mutex wmu_;  // the change mutex: guards wrote_
  std::shared_ptr<base::Signal> wrote_;

  // The watched tables and the rows of each that the writer's open transaction changed; guarded
  // by mu_.
  struct Watched {
    std::string table;
    std::weak_ptr<RowWatch> watch;
    std::vector<int64_t> rows;
    bool overflow = false;
  };
  std::vector<Watched> watched_;
};

}  // namespace quav::store
