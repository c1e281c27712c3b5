#include "app/internal/store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <utility>

#include "app/dbschema/store/steps.h"
#include "app/internal/platform/filelock.h"
#include "app/internal/store/conn.h"
#include "base/file.h"
#include "base/path.h"
#include "base/random.h"
#include "base/record_json.h"
#include "base/time.h"

namespace quav::store {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::exception_ptr Current() { return std::current_exception(); }

const char* FatalName(int primary) {
  switch (primary) {
    case SQLITE_IOERR:
      return "SQLITE_IOERR";
    case SQLITE_CORRUPT:
      return "SQLITE_CORRUPT";
    case SQLITE_FULL:
      return "SQLITE_FULL";
  }
  return nullptr;
}

// The fatal record beside the database.
struct FatalRecord {
  std::string at;  // RFC 3339, UTC, seconds
  std::string code;
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"at", &FatalRecord::at},
                 base::record_json::Member{"code", &FatalRecord::code}};
};

// Tries the writer lock; a failure of the system other than a held lock is "store: lock: %w".
bool TryWriterLock(platform::FileLock& lock) {
  try {
    return lock.TryLock();
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("store: lock: {}", e.what()), Current());
  }
}

std::unique_ptr<platform::FileLock> OpenLockFile(const std::string& path) {
  try {
    return std::make_unique<platform::FileLock>(path);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("store: lock file: {}", e.what()), Current());
  }
}

// Takes group and other permissions away and adds none: what the person made read-only for
// themselves stays so.
void TightenMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~mode_t{0700}) != 0) ::chmod(path.c_str(), mode & 0700);
}

// The files beside the database that SQLite makes on opening it in WAL mode, and which of them
// were there before this open, so that a failed open takes away only what it made.
class SideFiles {
 public:
  explicit SideFiles(const std::string& db) : wal_(db + "-wal"), shm_(db + "-shm") {
    had_wal_ = Present(wal_);
    had_shm_ = Present(shm_);
  }

  // REQUIRES: every connection of the failed open closed, the writer lock still held (no other
  // opener can be using the files meanwhile).
  void RemoveMade() const {
    // A log with content may hold committed pages a checkpoint has not yet copied; only an empty
    // one goes. The index is rebuilt from the log by the next opener.
    struct stat st {};
    if (!had_wal_ && ::lstat(wal_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(wal_.c_str());
    }
    if (!had_shm_) ::unlink(shm_.c_str());
  }

 private:
  static bool Present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  }

  std::string wal_, shm_;
  bool had_wal_ = false, had_shm_ = false;
};

// What every read-only connection of the pool is set to once it is open.
void SetUpReader(Conn& r) {
  r.ExecOnce("PRAGMA foreign_keys=ON");
  r.ExecOnce(fmt::format("PRAGMA cache_size=-{}", kReaderCacheKiB));
}

}  // namespace

bool ValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string PathIn(const std::string& dir) {
  std::string quav = base::JoinPath(dir, "quav.db");
  if (Exists(quav)) return quav;
  std::string qel = base::JoinPath(dir, "qel.db");
  if (Exists(qel)) return qel;
  return quav;
}

bool WriterActive(const std::string& dir) {
  const std::string path = PathIn(dir);
  if (!Exists(path)) return false;
  auto lock = OpenLockFile(path + ".lock");
  const bool got = TryWriterLock(*lock);
  lock->Unlock();
  return !got;
}

std::string NewDeviceID() { return "dev_" + base::RandomHex(16); }

void WriteFatal(const std::string& db_path, std::string_view code, base::Time at) {
  const std::string body =
      base::record_json::Encode(FatalRecord{base::FormatRFC3339(at), std::string(code)});

  base::WriteFileAtomic(db_path + ".last-fatal.json", body, 0600);
}

base::Duration SweepPeriod(base::Duration retention) {
  base::Duration period = retention / 8;
  return period < base::kMinute ? base::kMinute : period;
}

std::unique_ptr<Store> Open(Options opt) {
  if (opt.ReceiptRetention <= base::Duration::zero()) {
    throw base::Error("store: receipt retention must be positive");
  }
  try {
    base::MakeDirs(opt.Dir, 0700);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("store: data directory: {}", e.what()), Current());
  }
  TightenMode(opt.Dir);

  const std::string path = PathIn(opt.Dir);
  auto lock = OpenLockFile(path + ".lock");
  if (!TryWriterLock(*lock)) {
    throw base::Error(ErrHeld, fmt::format("{}: {}", ErrHeld.text, lock->path()));
  }
  if (::ftruncate(lock->fd(), 0) == 0) {
    const std::string pid = fmt::format("{}\n", ::getpid());
    [[maybe_unused]] ssize_t n = ::pwrite(lock->fd(), pid.data(), pid.size(), 0);
  }
  const SideFiles side(path);

  std::unique_ptr<Conn> writer;
  try {
    writer = Conn::Open(path, false, opt.BusyTimeout);
    writer->ExecOnce("PRAGMA journal_mode=WAL");
  } catch (const std::exception& e) {
    auto cause = Current();
    writer.reset();
    side.RemoveMade();
    throw base::Error(fmt::format("store: open: {}: {}", path, e.what()), cause);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) TightenMode(path + suffix);

  std::unique_ptr<Store> s(new Store(std::move(opt), path, std::move(writer), std::move(lock)));
  // Closes what the failed open made and takes its side files away before the lock goes; the
  // failure being reported wins over one of closing.
  auto abandon = [&s, &side] {
    std::unique_ptr<platform::FileLock> held = std::move(s->lock_);
    try {
      s->Close();
    } catch (...) {
    }
    side.RemoveMade();
  };
  try {
    s->Init();
  } catch (const SqliteError& e) {
    auto cause = Current();
    abandon();
    throw base::Error(fmt::format("store: open: {}: {}", path, e.what()), cause);
  } catch (...) {
    abandon();
    throw;
  }

  // One reader now, so that a store whose readers cannot open fails here; the rest as reads
  // need them.
  s->reader_limit_ = s->opt_.Readers <= 0 ? 32 : s->opt_.Readers;
  std::unique_ptr<Conn> first;
  try {
    first = Conn::Open(path, true, s->opt_.BusyTimeout);
  } catch (const std::exception& e) {
    auto cause = Current();
    abandon();
    throw base::Error(fmt::format("store: open a reader: {}: {}", path, e.what()), cause);
  }
  try {
    SetUpReader(*first);
  } catch (...) {
    first.reset();
    abandon();
    throw;
  }
  {
    std::lock_guard lock(s->pool_mu_);
    s->idle_.push_back(first.release());
    s->reader_count_ = 1;
    s->pool_open_ = true;
  }

  Store* raw = s.get();
  s->sweeper_ = std::jthread([raw](std::stop_token stop) { raw->Sweeper(std::move(stop)); });
  return s;
}

Store::Store(Options opt, std::string path, std::unique_ptr<Conn> conn,
             std::unique_ptr<platform::FileLock> lock)
    : opt_(std::move(opt)),
      path_(std::move(path)),
      conn_(std::move(conn)),
      lock_(std::move(lock)) {}

Store::~Store() {
  try {
    Close();
  } catch (...) {
  }
}

base::Time Store::Now() { return opt_.Now != nullptr ? opt_.Now->Now() : base::RealTime().Now(); }

void Store::Init() {
  conn_->SetSync(SyncOf(opt_, false));
  conn_->ExecOnce("PRAGMA foreign_keys=ON");
  conn_->ExecOnce("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  while (MigrateStep("store", dbschema::store::Steps())) {
  }
  if (opt_.Template) return;
  const std::string given = opt_.DeviceID.empty() ? NewDeviceID() : opt_.DeviceID;
  Tx tx(conn_.get());
  tx.Exec("INSERT INTO meta(key, value) VALUES ('device_id', ?) ON CONFLICT(key) DO NOTHING",
          given);
  tx.Query("SELECT value FROM meta WHERE key = 'device_id'", {},
           [&](const Row& r) { device_ = r.Text(0); });
}

Store::WriterHold Store::Writer() {
  if (writer_thread_.load() == std::this_thread::get_id()) {
    throw base::Error(
        "store: a write was started inside another write on the same thread; the writer is "
        "not re-entrant");
  }
  Used(true);
  std::unique_lock lock(mu_);
  if (conn_ == nullptr) throw base::Error(ErrClosed);
  LetSnapshotGo();
  writer_thread_.store(std::this_thread::get_id());
  return WriterHold{std::move(lock), &writer_thread_, this};
}

void Store::WantSnapshot() noexcept {
  if (snapshot_held_.load(std::memory_order_relaxed)) return;
  if (!snapshot_wanted_.load(std::memory_order_relaxed)) snapshot_wanted_.store(true);
  // A read inside a write on this thread finds the writer its own.
  if (writer_thread_.load() == std::this_thread::get_id()) return;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) HoldSnapshot();
}

void Store::HoldSnapshot() noexcept {
  // A writer left inside a transaction of a write is left as it is, for the next write to find.
  if (conn_ == nullptr || snapshot_held_.load() || sqlite3_get_autocommit(conn_->db()) == 0) {
    return;
  }
  try {
    conn_->Prepare("BEGIN DEFERRED").Step();
  } catch (...) {
    return;
  }
  try {
    // A read of the database's first page begins the read transaction, which lasts until the
    // transaction ends.
    conn_->Prepare("SELECT 1 FROM sqlite_schema LIMIT 1").Step();
    snapshot_held_ = true;
  } catch (...) {
    EndSnapshot();
  }
}

void Store::LetSnapshotGo() noexcept {
  if (!snapshot_held_.exchange(false)) return;
  EndSnapshot();
}

void Store::EndSnapshot() noexcept {
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    if (sqlite3_get_autocommit(conn_->db()) != 0) return;
    try {
      conn_->Prepare(end).Step();
    } catch (...) {
    }
  }
}

Conn* Store::Reader() {
  std::unique_lock lock(pool_mu_);
  for (bool tried = false;;) {
    if (closed_ || !pool_open_) throw base::Error(ErrClosed);
    if (!idle_.empty()) {
      Conn* c = idle_.back();
      idle_.pop_back();
      c->round = round_;
      return c;
    }
    if (!tried && reader_count_ < reader_limit_) {
      ++reader_count_;
      lock.unlock();
      Used(true);
      Conn* c = MoreReader();
      lock.lock();
      if (c != nullptr && !closed_) {
        c->round = round_;
        return c;
      }
      if (c != nullptr) {
        lock.unlock();
        delete c;
        throw base::Error(ErrClosed);
      }
      // The readers open now serve: this read waits for one of them.
      --reader_count_;
      tried = true;
    }
    pool_cv_.wait(lock, [&] { return closed_ || !idle_.empty(); });
  }
}

Conn* Store::MoreReader() {
  try {
    std::unique_ptr<Conn> c = Conn::Open(path_, true, opt_.BusyTimeout);
    SetUpReader(*c);
    return c.release();
  } catch (...) {
    return nullptr;
  }
}

int Store::Readers() {
  std::lock_guard lock(pool_mu_);
  return reader_count_;
}

void Store::PutReader(Conn* c) {
  {
    std::lock_guard lock(pool_mu_);
    if (!closed_) {
      idle_.push_back(c);
      c = nullptr;
    }
  }
  if (c == nullptr) {
    pool_cv_.notify_one();
  } else {
    delete c;
  }
}

void Store::Used(bool work) noexcept {
  if (!used_.load(std::memory_order_relaxed)) used_.store(true);
  if (!work) return;
  if (!worked_.load(std::memory_order_relaxed)) worked_.store(true);
  if (resting_.load() && resting_.exchange(false)) {
    // Taken and let go, so that the sweeper is either not yet waiting (and sees resting_) or
    // waiting (and is woken).
    { std::lock_guard lock(rest_mu_); }
    rest_cv_.notify_one();
  }
}

bool Store::EndRound() {
  const bool used = used_.exchange(false);
  std::vector<Conn*> gone;
  {
    std::lock_guard lock(pool_mu_);
    if (closed_) return false;
    // The least recently given back first: the last one open stays, whatever its round.
    for (auto it = idle_.begin(); it != idle_.end() && reader_count_ > 1;) {
      if ((*it)->round < round_) {
        gone.push_back(*it);
        it = idle_.erase(it);
        --reader_count_;
      } else {
        ++it;
      }
    }
    ++round_;
  }
  for (Conn* c : gone) delete c;
  if (used) return false;
  if (worked_.exchange(false)) {
    LetCachesGo();
    if (opt_.Rested) opt_.Rested();
  }
  resting_ = true;
  // Work that came as the round ended, before it saw the rest, keeps the sweeper going.
  if (worked_.load()) {
    resting_ = false;
    return false;
  }
  return true;
}

void Store::LetCachesGo() {
  {
    std::lock_guard lock(pool_mu_);
    for (Conn* c : idle_) {
      c->DropStatements();
      sqlite3_db_release_memory(c->db());
    }
  }
  // A writer busy now is in use again: its caches stay.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || conn_ == nullptr) return;
  conn_->DropStatements();
  sqlite3_db_release_memory(conn_->db());
}

namespace {

// Thrown by the first statement after a late BEGIN that finds the database changed since the
// statement before it read: caught by LateTx alone.
struct Stale {};

// After a failure, ends the transaction c is in where SQLite has not already rolled it back; the
// failure that got here is the one to report.
void RollBack(Conn* c) noexcept {
  if (sqlite3_get_autocommit(c->db()) != 0) return;
  try {
    c->Prepare("ROLLBACK").Step();
  } catch (...) {
  }
}

}  // namespace

void Store::InTx(Conn* c, const char* begin, const TxFunc& fn) {
  c->Prepare(begin).Step();
  try {
    Tx tx(c);
    fn(tx);
    c->Prepare("COMMIT").Step();
  } catch (...) {
    RollBack(c);
    throw;
  }
}

void Store::Watch(std::exception_ptr e) {
  int code = SQLITE_ERROR;
  if (const auto* se = base::As<SqliteError>(e)) code = se->Code();
  const char* name = FatalName(code & 0xff);
  if (name == nullptr) std::rethrow_exception(e);
  try {
    WriteFatal(path_, name, Now());
  } catch (...) {
  }
  throw base::Error(ErrFatal, fmt::format("{} ({}): {}", ErrFatal.text, name, base::TextOf(e)));
}

void Store::OnReader(const std::function<void(Conn*)>& run) {
  Used(false);
  WantSnapshot();
  Conn* c = Reader();
  std::exception_ptr failure;
  try {
    run(c);
  } catch (...) {
    failure = Current();
  }
  try {
    if (failure) Watch(failure);
  } catch (...) {
    PutReader(c);
    throw;
  }
  PutReader(c);
}

void Store::Read(const TxFunc& fn) {
  OnReader([&](Conn* c) { InTx(c, "BEGIN DEFERRED", fn); });
}

void Store::ReadRerunnable(const TxFunc& fn) {
  OnReader([&](Conn* c) {
    if (!LateTx(c, fn)) InTx(c, "BEGIN DEFERRED", fn);
  });
}

bool Store::LateTx(Conn* c, const TxFunc& fn) {
  try {
    Tx tx(c, Tx::Lazy::kNoneYet);
    fn(tx);
    // A transaction only when a second statement came.
    if (sqlite3_get_autocommit(c->db()) == 0) c->Prepare("COMMIT").Step();
  } catch (const Stale&) {
    RollBack(c);
    return false;
  } catch (...) {
    RollBack(c);
    throw;
  }
  return true;
}

void Store::Commit(const TxFunc& fn) { CommitOn(false, fn); }

void Store::CommitDerived(const TxFunc& fn) { CommitOn(true, fn); }

void Store::CommitOn(bool derived, const TxFunc& fn) {
  auto hold = Writer();
  try {
    conn_->SetSync(SyncOf(opt_, derived));
    InTx(conn_.get(), "BEGIN IMMEDIATE", fn);
  } catch (...) {
    Watch(Current());
  }
}

std::string Store::Check() {
  auto hold = Writer();
  return conn_->QueryOnce("PRAGMA integrity_check");
}

std::shared_ptr<base::Signal> Store::Wrote() {
  std::lock_guard lock(wmu_);
  if (!wrote_) wrote_ = std::make_shared<base::Signal>();
  return wrote_;
}

void Store::DidWrite() {
  std::shared_ptr<base::Signal> fire;
  {
    std::lock_guard lock(wmu_);
    fire = std::move(wrote_);
    wrote_.reset();
  }
  if (fire) fire->Notify();
}

namespace {

// Adds the rows to those gathered, which may hold one row more than once up to twice the bound;
// past it they are made unique. False, with none left, when more than the bound differ.
bool Gather(std::vector<int64_t>& rows, const int64_t* first, const int64_t* last) {
  rows.insert(rows.end(), first, last);
  if (rows.size() <= 2 * kWatchedRows) return true;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows.size() <= kWatchedRows) return true;
  std::vector<int64_t>().swap(rows);
  return false;
}

}  // namespace

RowWatch::Rows RowWatch::Take() {
  Rows out;
  {
    std::lock_guard lock(mu_);
    out.IDs.swap(rows_);
    out.Overflow = std::exchange(overflow_, false);
  }
  std::sort(out.IDs.begin(), out.IDs.end());
  out.IDs.erase(std::unique(out.IDs.begin(), out.IDs.end()), out.IDs.end());
  if (out.IDs.size() > kWatchedRows) {
    out.IDs.clear();
    out.Overflow = true;
  }
  return out;
}

void RowWatch::Keep(std::vector<int64_t>& rows, bool overflow) {
  std::lock_guard lock(mu_);
  overflow_ = overflow_ || overflow || !Gather(rows_, rows.data(), rows.data() + rows.size());
  if (overflow_) std::vector<int64_t>().swap(rows_);
}

std::shared_ptr<RowWatch> Store::WatchRows(std::string table) {
  auto watch = std::make_shared<RowWatch>();
  std::lock_guard lock(mu_);
  if (conn_ == nullptr) throw base::Error(ErrClosed);
  // Outside a write nothing is gathered, so the watches gone can be let go here.
  std::erase_if(watched_, [](const Watched& w) { return w.watch.expired(); });
  if (watched_.empty()) {
    sqlite3_update_hook(conn_->db(), &Store::OnRow, this);
    sqlite3_rollback_hook(conn_->db(), &Store::OnRollback, this);
  }
  watched_.push_back(Watched{.table = std::move(table), .watch = watch});
  return watch;
}

void Store::OnRow(void* self, int, const char* db, const char* table, long long rowid) {
  auto* s = static_cast<Store*>(self);
  if (std::string_view(db) != "main") return;
  const int64_t row = rowid;
  for (Watched& w : s->watched_) {
    if (w.overflow || w.table != table) continue;
    w.overflow = !Gather(w.rows, &row, &row + 1);
  }
}

void Store::OnRollback(void* self) {
  for (Watched& w : static_cast<Store*>(self)->watched_) {
    w.rows.clear();
    w.overflow = false;
  }
}

void Store::KeepRows() noexcept {
  for (Watched& w : watched_) {
    if (w.rows.empty() && !w.overflow) continue;
    // A watch let go meanwhile is dropped by the next WatchRows.
    if (std::shared_ptr<RowWatch> watch = w.watch.lock()) watch->Keep(w.rows, w.overflow);
    w.rows.clear();
    w.overflow = false;
  }
}

void Store::SweepOnce() {
  try {
    SweepReceipts();
  } catch (...) {
    // Tried again at the next period; a fatal failure was also recorded by the watch.
    const base::log::Logger log = opt_.Log ? *opt_.Log : base::log::Default();
    log.Error("store: receipt sweep failed",
              {{"path", path_}, {"err", base::TextOf(std::current_exception())}});
  }
}

void Store::Sweeper(std::stop_token stop) {
  base::TimeSource& clock = opt_.Now != nullptr ? *opt_.Now : base::RealTime();
  const base::Duration period = SweepPeriod(opt_.ReceiptRetention);
  if (opt_.IdleRound <= base::Duration::zero()) {
    const base::Context ctx(stop);
    while (clock.SleepFor(ctx, period)) SweepOnce();
    return;
  }
  const base::Context ctx = base::Context(stop).On(clock);
  base::Instant sweep_at = base::Later(clock.Steady(), period);
  bool resting = false;
  for (;;) {
    // At rest only the receipts' time or a use wakes it; else the round's end does too.
    const base::Instant round_end = base::Later(clock.Steady(), opt_.IdleRound);
    const base::Instant until = resting || sweep_at < round_end ? sweep_at : round_end;
    {
      std::unique_lock lock(rest_mu_);
      base::WaitUntil(rest_cv_, lock, ctx, until, [&] { return resting && !resting_.load(); });
    }
    if (ctx.Done()) return;
    if (clock.Steady() >= sweep_at) {
      SweepOnce();
      sweep_at = base::Later(clock.Steady(), period);
    }
    if (resting && resting_.load()) continue;  // the receipts' time, still at rest
    if (resting) {
      // Woken by a use: a round begins now.
      resting = false;
      std::lock_guard lock(pool_mu_);
      ++round_;
      continue;
    }
    if (clock.Steady() >= round_end) resting = EndRound();
  }
}

void Store::Close() {
  {
    std::vector<Conn*> pooled;
    {
      std::lock_guard lock(pool_mu_);
      if (closed_) return;
      closed_ = true;
      pooled.swap(idle_);
    }
    pool_cv_.notify_all();
    for (Conn* c : pooled) delete c;
  }
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  std::lock_guard lock(mu_);
  std::exception_ptr failure;
  if (conn_) {
    LetSnapshotGo();
    try {
      conn_->Close();
    } catch (...) {
      failure = Current();
    }
    conn_.reset();
  }
  lock_.reset();
  if (failure) std::rethrow_exception(failure);
}

// Tx and Row.

Stmt Tx::Start(std::string_view sql) {
  if (lazy_ == Lazy::kNoneYet) {
    lazy_ = Lazy::kFirst;
  } else if (lazy_ == Lazy::kOneRan) {
    // BEGIN leaves a statement still stepping in the read it began, whose snapshot then holds.
    conn_->Prepare("BEGIN DEFERRED").Step();
    lazy_ = Lazy::kCheck;
  }
  return conn_->Prepare(sql);
}

uint32_t Tx::DataVersion() const {
  // Changes as a read begins on a snapshot with other content than the one before it read: what
  // SQLite keeps its page cache by.
  unsigned int v = 0;
  sqlite3_file_control(conn_->db(), nullptr, SQLITE_FCNTL_DATA_VERSION, &v);
  return v;
}

bool Tx::FirstStep(Stmt& st) {
  const bool row = st.Step();
  if (lazy_ == Lazy::kFirst) {
    version_ = DataVersion();
    lazy_ = Lazy::kOneRan;
  } else if (lazy_ == Lazy::kCheck) {
    if (DataVersion() != version_) throw Stale{};
    lazy_ = Lazy::kNo;
  }
  return row;
}

void Tx::ExecArgs(std::string_view sql, const Arg* args, size_t n) {
  Stmt st = Start(sql);
  st.Bind(args, n);
  if (!FirstStep(st)) return;
  while (st.Step()) {
  }
}

void Tx::Query(std::string_view sql, std::initializer_list<Arg> args, const RowFunc& fn) {
  QueryList(sql, std::span<const Arg>(args.begin(), args.size()), fn);
}

void Tx::QueryList(std::string_view sql, std::span<const Arg> args, const RowFunc& fn) {
  Stmt st = Start(sql);
  st.Bind(args.data(), args.size());
  for (bool row = FirstStep(st); row; row = st.Step()) fn(Row(st.get()));
}

int64_t Tx::Changes() const { return sqlite3_changes64(conn_->db()); }

int64_t Tx::TotalChanges() const { return sqlite3_total_changes64(conn_->db()); }

std::string Row::Text(int col) const {
  auto* st = static_cast<sqlite3_stmt*>(st_);
  const unsigned char* t = sqlite3_column_text(st, col);
  if (t == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, col));
}

std::string_view Row::View(int col) const {
  auto* st = static_cast<sqlite3_stmt*>(st_);
  const unsigned char* t = sqlite3_column_text(st, col);
  if (t == nullptr) return {};
  return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, col))};
}

int64_t Row::Int64(int col) const {
  return sqlite3_column_int64(static_cast<sqlite3_stmt*>(st_), col);
}

std::string Row::Bytes(int col) const {
  auto* st = static_cast<sqlite3_stmt*>(st_);
  const void* b = sqlite3_column_blob(st, col);
  const int n = sqlite3_column_bytes(st, col);
  if (b == nullptr || n == 0) return "";
  return std::string(static_cast<const char*>(b), static_cast<size_t>(n));
}

bool Row::IsNull(int col) const {
  return sqlite3_column_type(static_cast<sqlite3_stmt*>(st_), col) == SQLITE_NULL;
}

}  // namespace quav::store
