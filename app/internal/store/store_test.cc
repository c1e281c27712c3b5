#include "app/internal/store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/internal/platform/proc_testutil.h"
#include "app/internal/platform/spawn_testutil.h"
#include "app/internal/store/testutil.h"
#include "base/file.h"
#include "base/json.h"
#include "base/signal.h"

extern char** environ;

namespace quav::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

using platform::testing::AwaitSleepingIn;
using platform::testing::kFutexWait;
using platform::testing::Spawn;
using platform::testing::ThreadId;

bool IsDeviceID(const std::string& id) {
  if (id.size() != 36 || !id.starts_with("dev_")) return false;
  for (char c : id.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process holding the lock file with flock(1) until it is ended.
class LockHolder {
 public:
  explicit LockHolder(const std::string& lock_path) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ =
        Spawn({"flock", "-n", "-o", lock_path, "sh", "-c", "echo locked; exec sleep 60"}, fds[1]);
    ::close(fds[1]);
    char buf[16] = {};
    EXPECT_GT(::read(fds[0], buf, sizeof buf), 0) << "the child did not take the lock";
    ::close(fds[0]);
  }
  ~LockHolder() {
    ::kill(-pid_, SIGTERM);
    WaitExit(pid_);
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(StoreTest, OpenRefusesRetentionThatIsNotPositive) {
  for (auto retention : {base::Duration::zero(), -base::kSecond}) {
    Options o = Opts();
    o.ReceiptRetention = retention;
    auto e = Failure([&] { Open(o); });
    EXPECT_EQ(e.text(), "store: receipt retention must be positive");
    EXPECT_FALSE(std::filesystem::exists(dir_));
  }
}

TEST_F(StoreTest, OpenMakesOwnerOnlyFilesAndRecordsTheHolder) {
  auto s = OpenStore();
  EXPECT_EQ(s->Path(), dir_ + "/quav.db");
  EXPECT_EQ(Mode(dir_), 0700u);
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
    EXPECT_EQ(Mode(s->Path() + suffix), 0600u) << suffix;
  }
  EXPECT_EQ(base::ReadFile(s->Path() + ".lock"), fmt::format("{}\n", ::getpid()));
  EXPECT_EQ(s->Check(), "ok");
  std::string mode;
  s->Read([&](Tx& tx) {
    tx.Query("PRAGMA journal_mode", {}, [&](const Row& r) { mode = r.Text(0); });
  });
  EXPECT_EQ(mode, "wal");
}

TEST_F(StoreTest, OpenTightensAnExistingFolder) {
  std::filesystem::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  auto s = OpenStore();
  EXPECT_EQ(Mode(dir_), 0700u);
}

// Group and other permissions go; the owner's are never added to, so what the person made
// read-only for themselves stays read-only.
TEST_F(StoreTest, OpenTakesPermissionsAwayAndAddsNone) {
  struct Case {
    unsigned dir, db;            // before the open
    unsigned want_dir, want_db;  // after it
    bool needs_root;             // only root opens a store where its owner may not write
  };
  const Case cases[] = {
      {0755, 0644, 0700, 0600, false}, {0750, 0660, 0700, 0600, false},
      {0700, 0600, 0700, 0600, false}, {0555, 0444, 0500, 0400, true},
      {0500, 0400, 0500, 0400, true},  {0511, 0604, 0500, 0600, true},
  };
  OpenStore()->Close();
  const std::string db = dir_ + "/quav.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.dir << " " << c.db);
    if (c.needs_root && ::geteuid() != 0) continue;
    ASSERT_EQ(::chmod(db.c_str(), c.db), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.dir), 0);
    auto s = OpenStore();
    EXPECT_EQ(Mode(dir_), c.want_dir);
    EXPECT_EQ(Mode(db), c.want_db);
    for (const char* suffix : {"-wal", "-shm"}) {
      EXPECT_EQ(Mode(db + suffix) & 077, 0u) << suffix;
    }
    s->Close();
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }
}

// A database no one may write, root included: with the file system's immutable flag where it
// keeps one (root passes over permission bits), else by its mode. Undone when it goes.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
    if (::geteuid() == 0) {
      immutable_ = SetImmutable(true);
      made_ = immutable_;
    } else {
      made_ = ::chmod(path_.c_str(), 0400) == 0;
    }
  }
  ~ReadOnlyFile() {
    if (immutable_) SetImmutable(false);
    if (made_ && !immutable_) ::chmod(path_.c_str(), 0600);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool made() const { return made_; }

 private:
  bool SetImmutable(bool on) {
    base::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }

  std::string path_;
  bool immutable_ = false;
  bool made_ = false;
};

TEST_F(StoreTest, ReadOnlyDatabaseFailsNamingItAndLeavesNothingBehind) {
  OpenStore()->Close();
  const std::string db = dir_ + "/quav.db";
  const std::vector<std::string> before = base::ListDir(dir_);
  ASSERT_EQ(before, (std::vector<std::string>{"quav.db", "quav.db.lock"}));
  {
    ReadOnlyFile read_only(db);
    if (!read_only.made()) GTEST_SKIP() << "this file system keeps no immutable flag";
    auto e = Failure([&] { OpenStore(); });
    EXPECT_EQ(e.text(), "store: open: " + db + ": attempt to write a readonly database");
    const auto* se = base::As<SqliteError>(e);
    ASSERT_NE(se, nullptr) << e.text();
    EXPECT_EQ(se->Primary(), SQLITE_READONLY);
    EXPECT_EQ(base::ListDir(dir_), before) << "the failed open left its side files";
    EXPECT_FALSE(WriterActive(dir_)) << "the failed open released the lock";

    // Side files another connection made before the open are its, and stay.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM meta", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::vector<std::string> with_reader = base::ListDir(dir_);
    ASSERT_EQ(with_reader,
              (std::vector<std::string>{"quav.db", "quav.db-shm", "quav.db-wal", "quav.db.lock"}));
    EXPECT_EQ(Failure([&] { OpenStore(); }).text(),
              "store: open: " + db + ": attempt to write a readonly database");
    EXPECT_EQ(base::ListDir(dir_), with_reader);
    sqlite3_close(other);
  }
  // Writable again, the database is as it was.
  auto s = OpenStore();
  EXPECT_EQ(s->Check(), "ok");
}

TEST_F(StoreTest, DatabaseThatCannotBeOpenedIsNamed) {
  std::filesystem::create_directories(dir_ + "/quav.db");
  auto e = Failure([&] { OpenStore(); });
  EXPECT_EQ(e.text(), "store: open: " + dir_ + "/quav.db: unable to open database file");
  EXPECT_NE(base::As<SqliteError>(e), nullptr);
  EXPECT_FALSE(WriterActive(dir_));
}

TEST_F(StoreTest, DataDirectoryThatCannotBeMade) {
  base::WriteFileAtomic(root_ + "/file", "x");
  Options o = Opts();
  o.Dir = root_ + "/file/owner";
  auto e = Failure([&] { Open(o); });
  EXPECT_TRUE(e.text().starts_with("store: data directory: ")) << e.text();
}

TEST_F(StoreTest, PathInPrefersQuavThenQel) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  const Case cases[] = {
      {{}, "quav.db"},
      {{"qel.db"}, "qel.db"},
      {{"quav.db", "qel.db"}, "quav.db"},
      {{"quav.db"}, "quav.db"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    base::MakeDirs(dir_);
    for (const auto& f : c.files) base::WriteFileAtomic(dir_ + "/" + f, "");
    EXPECT_EQ(PathIn(dir_), dir_ + "/" + c.want);
  }
}

TEST_F(StoreTest, FormerProductDatabaseNamesEveryFile) {
  {
    // A real database of the former product.
    Options o = Opts();
    auto s = Open(o);
    s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE kept (v)"); });
    s->Close();
  }
  std::filesystem::rename(dir_ + "/quav.db", dir_ + "/qel.db");
  std::filesystem::remove(dir_ + "/quav.db.lock");
  auto s = OpenStore();
  EXPECT_EQ(s->Path(), dir_ + "/qel.db");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/qel.db.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/quav.db"));
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM sqlite_master WHERE name = 'kept'"), 1);
  auto e = Failure([&] {
    s->Commit([](Tx& tx) {
      tx.Exec("CREATE TABLE big (v)");
      tx.Exec("PRAGMA max_page_count = 1");
      tx.Exec("INSERT INTO big VALUES (zeroblob(100000))");
    });
  });
  EXPECT_TRUE(base::Is(e, ErrFatal));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/qel.db.last-fatal.json"));
}

TEST_F(StoreTest, SecondOpenInThisProcessIsHeld) {
  auto first = OpenStore();
  auto e = Failure([&] { OpenStore(); });
  EXPECT_TRUE(base::Is(e, ErrHeld));
  EXPECT_EQ(e.text(), "store: another writer holds the database: " + dir_ + "/quav.db.lock");
  // The refused open closed nothing of the first.
  first->Commit([](Tx& tx) { tx.Exec("CREATE TABLE t (v)"); });
  first->Close();
  auto again = OpenStore();
  EXPECT_EQ(Count(*again, "SELECT count(*) FROM t"), 0);
}

TEST_F(StoreTest, LockHeldByAnotherProcess) {
  { OpenStore(); }  // make the database, so WriterActive looks at the lock
  LockHolder holder(dir_ + "/quav.db.lock");
  auto e = Failure([&] { OpenStore(); });
  EXPECT_TRUE(base::Is(e, ErrHeld)) << e.text();
  EXPECT_TRUE(WriterActive(dir_));
}

TEST_F(StoreTest, ChildProcessesDoNotKeepTheLock) {
  auto s = OpenStore();
  pid_t child = Spawn({"sleep", "60"});
  ASSERT_GT(child, 0);
  s->Close();
  // The child lives on; the lock went with the store.
  pid_t probe = Spawn({"flock", "-n", dir_ + "/quav.db.lock", "true"});
  EXPECT_EQ(WaitExit(probe), 0);
  EXPECT_FALSE(WriterActive(dir_));
  auto again = OpenStore();
  ::kill(-child, SIGTERM);
  WaitExit(child);
}

TEST_F(StoreTest, WriterActive) {
  EXPECT_FALSE(WriterActive(dir_));
  base::MakeDirs(dir_);
  EXPECT_FALSE(WriterActive(dir_));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/quav.db.lock"));
  auto s = OpenStore();
  EXPECT_TRUE(WriterActive(dir_));
  EXPECT_TRUE(WriterActive(dir_)) << "probing leaves the holder's lock in place";
  s->Close();
  EXPECT_FALSE(WriterActive(dir_));
}

TEST_F(StoreTest, DeviceID) {
  EXPECT_TRUE(IsDeviceID(NewDeviceID()));
  EXPECT_NE(NewDeviceID(), NewDeviceID());
  std::string fresh;
  {
    auto s = OpenStore();
    fresh = s->DeviceID();
    EXPECT_TRUE(IsDeviceID(fresh)) << fresh;
  }
  Options o = Opts();
  o.DeviceID = "dev_other";
  {
    auto s = Open(o);
    EXPECT_EQ(s->DeviceID(), fresh) << "the recorded id wins";
  }
  std::filesystem::remove_all(dir_);
  {
    auto s = Open(o);
    EXPECT_EQ(s->DeviceID(), "dev_other");
  }
  std::filesystem::remove_all(dir_);
  o.Template = true;
  auto s = Open(o);
  EXPECT_EQ(s->DeviceID(), "");
  EXPECT_EQ(Meta(*s, "device_id"), "<none>");
}

// The descriptors this process holds open on the file: one for each connection to a database.
int OpenDescriptorsOn(const std::string& path) {
  const std::filesystem::path want = std::filesystem::canonical(path);
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path to = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && to == want) ++n;
  }
  return n;
}

// The pool opens a reader only when every open one is busy, up to its bound (32 unless the
// options say), keeps what it opened, and a read beyond the bound waits for a reader.
TEST_F(StoreTest, PoolGrowsToItsBoundAsReadsNeedAndOneMoreReadWaits) {
  struct Case {
    int readers;  // the option
    int bound;
  };
  for (const Case& c : {Case{0, 32}, Case{-1, 32}, Case{4, 4}, Case{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << "Readers " << c.readers);
    Options o = Opts();
    o.Readers = c.readers;
    auto s = Open(o);
    EXPECT_EQ(OpenDescriptorsOn(s->Path()), 2) << "the writer and one reader";
    for (int i = 0; i < 3; ++i) s->Read([](Tx&) {});
    EXPECT_EQ(OpenDescriptorsOn(s->Path()), 2) << "reads one after another share one reader";
    std::latch in(c.bound);
    base::Signal release;
    std::vector<std::jthread> holders;
    for (int i = 0; i < c.bound; ++i) {
      holders.emplace_back([&] {
        s->Read([&](Tx&) {
          in.count_down();
          release.Wait();
        });
      });
    }
    in.wait();
    EXPECT_EQ(OpenDescriptorsOn(s->Path()), 1 + c.bound);
    std::atomic<bool> more{false};
    std::promise<pid_t> waiting;
    std::jthread waiter([&] {
      waiting.set_value(ThreadId());
      s->Read([&](Tx&) { more = true; });
    });
    // One more reader would let the read run and end; without one it waits for a reader.
    EXPECT_TRUE(AwaitSleepingIn(waiting.get_future().get(), {kFutexWait}));
    EXPECT_FALSE(more) << "a read ran beside " << c.bound;
    release.Notify();
    waiter.join();
    EXPECT_TRUE(more);
    holders.clear();
    EXPECT_EQ(OpenDescriptorsOn(s->Path()), 1 + c.bound) << "the readers opened are kept";
    // Each reader's page cache is held to its bound.
    std::string cache;
    s->Read([&](Tx& tx) {
      tx.Query("PRAGMA cache_size", {}, [&](const Row& r) { cache = r.Text(0); });
    });
    EXPECT_EQ(cache, "-" + std::to_string(kReaderCacheKiB));
    s->Close();
    EXPECT_EQ(OpenDescriptorsOn(s->Path()), 0);
  }
}

// What a burst of reads opened goes once the burst has passed: a reader no read took for a whole
// round closes, all but the last one open. After a round with nothing read or written the store
// rests (its connections drop their caches, and it says so) until work (a write, a reader opened)
// comes again; a read alone leaves it at rest.
TEST_F(StoreTest, ReadersOfABurstCloseAndAnIdleRoundRestsTheStore) {
  std::atomic<int> rested{0};
  Options o = Opts();
  o.IdleRound = kIdleRound;
  o.Rested = [&] { ++rested; };
  const base::Instant opened = clock_.Steady();
  auto s = Open(o);
  {
    std::latch in(4);
    base::Signal release;
    std::vector<std::jthread> holders;
    for (int i = 0; i < 4; ++i) {
      holders.emplace_back([&] {
        s->Read([&](Tx&) {
          in.count_down();
          release.Wait();
        });
      });
    }
    in.wait();
    release.Notify();
  }
  ASSERT_EQ(s->Readers(), 4);
  // One round of the sweeper, from its wait to its next.
  auto round = [&] {
    clock_.AwaitDeadline(base::Later(clock_.Steady(), o.IdleRound));
    clock_.Advance(o.IdleRound);
    clock_.AwaitSleepers(1);
  };
  round();
  EXPECT_EQ(s->Readers(), 4) << "every reader served in the round";
  EXPECT_EQ(Count(*s, "SELECT 1"), 1);
  round();
  EXPECT_EQ(s->Readers(), 1) << "one reader served the round: the others go";
  EXPECT_EQ(rested, 0) << "a round with a read";
  round();
  EXPECT_EQ(rested, 1);
  EXPECT_EQ(s->Readers(), 1) << "the last reader stays";
  // At rest the sweeper waits for the receipts' sweep alone, until a use wakes it.
  clock_.AwaitDeadline(base::Later(opened, SweepPeriod(o.ReceiptRetention)));
  s->Commit([](Tx& tx) { tx.Exec("INSERT INTO meta(key, value) VALUES ('k', 'v')"); });
  EXPECT_EQ(Meta(*s, "k"), "v") << "the statements dropped are made again";
  round();
  EXPECT_EQ(rested, 1);
  round();
  EXPECT_EQ(rested, 2);
  EXPECT_EQ(Meta(*s, "k"), "v");
  // Still waiting for the receipts' time alone: no round began.
  clock_.AwaitDeadline(base::Later(opened, SweepPeriod(o.ReceiptRetention)));
  EXPECT_EQ(clock_.Sleepers(), 1);
  s->Close();
}

TEST_F(StoreTest, WaitingReadFailsWhenTheStoreCloses) {
  Options o = Opts();
  o.Readers = 1;
  auto s = Open(o);
  std::latch in(1);
  base::Signal release;
  std::jthread holder([&] {
    s->Read([&](Tx&) {
      in.count_down();
      release.Wait();
    });
  });
  in.wait();
  std::exception_ptr waited;
  std::promise<pid_t> waiting;
  std::jthread waiter([&] {
    waiting.set_value(ThreadId());
    try {
      s->Read([](Tx&) {});
    } catch (...) {
      waited = std::current_exception();
    }
  });
  // Closed only once the read waits for the reader, so the close is what ends the wait.
  EXPECT_TRUE(AwaitSleepingIn(waiting.get_future().get(), {kFutexWait}));
  std::jthread closer([&] { s->Close(); });
  waiter.join();
  EXPECT_TRUE(base::Is(waited, ErrClosed)) << base::TextOf(waited);
  release.Notify();
  holder.join();
  closer.join();
}

TEST_F(StoreTest, OperationsAfterCloseFailClosed) {
  auto s = OpenStore();
  const std::string path = s->Path(), device = s->DeviceID();
  s->Close();
  s->Close();
  const std::function<void()> ops[] = {
      [&] { s->Read([](Tx&) {}); },
      [&] { s->Commit([](Tx&) {}); },
      [&] { s->CommitDerived([](Tx&) {}); },
      [&] { s->Check(); },
      [&] { s->Migrate("session", {}); },
      [&] { s->Write("session", "c1", "p", [](Tx&) { return std::string(); }); },
      [&] { s->Lookup("session", "c1", "p"); },
      [&] { s->SweepReceipts(); },
      [&] { s->Backup(root_ + "/backup.db"); },
  };
  for (const auto& op : ops) EXPECT_TRUE(base::Is(Failure(op), ErrClosed));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/backup.db"));
  EXPECT_EQ(s->Path(), path);
  EXPECT_EQ(s->DeviceID(), device);
}

TEST_F(StoreTest, FailingCallbackLeavesNoTraceAndItsFailureUnchanged) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE t (v)"); });

  struct Mine : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    s->Commit([](Tx& tx) {
      tx.Exec("INSERT INTO t VALUES (1)");
      throw Mine("mine");
    });
    FAIL();
  } catch (const Mine& e) {
    EXPECT_STREQ(e.what(), "mine");
  }
  // A failure of a type derived from base::Error (as the typed API failures are) keeps its type.
  struct Typed : base::Error {
    Typed() : base::Error("INVALID_ARGUMENT: limit must be an integer") {}
    int code = 1;
  };
  try {
    s->CommitDerived([](Tx& tx) {
      tx.Exec("INSERT INTO t VALUES (2)");
      throw Typed();
    });
    FAIL();
  } catch (const Typed& e) {
    EXPECT_EQ(e.text(), "INVALID_ARGUMENT: limit must be an integer");
    EXPECT_EQ(e.code, 1);
  }
  try {
    s->Read([](Tx&) { throw Mine("read"); });
    FAIL();
  } catch (const Mine& e) {
    EXPECT_STREQ(e.what(), "read");
  }
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM t"), 0);
  // The writer and the readers are fine afterwards.
  s->Commit([](Tx& tx) { tx.Exec("INSERT INTO t VALUES (3)"); });
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM t"), 1);
}

TEST_F(StoreTest, FailingCommitRollsBack) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) {
    tx.Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    tx.Exec("CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  });
  auto e = Failure([&] {
    s->Commit([](Tx& tx) {
      tx.Exec("INSERT INTO parent VALUES (1)");
      tx.Exec("INSERT INTO child VALUES (2)");  // checked at COMMIT
    });
  });
  auto* se = base::As<SqliteError>(e);
  ASSERT_NE(se, nullptr) << e.text();
  EXPECT_EQ(se->Primary(), 19);  // a constraint
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM parent"), 0);
  s->Commit([](Tx& tx) { tx.Exec("INSERT INTO parent VALUES (1)"); });
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM parent"), 1);
}

TEST_F(StoreTest, ConnectionSettings) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) {
    tx.Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    tx.Exec("CREATE TABLE child (p INTEGER REFERENCES parent(id))");
  });
  // Foreign keys are on for the writer...
  auto fk = Failure([&] { s->Commit([](Tx& tx) { tx.Exec("INSERT INTO child VALUES (9)"); }); });
  EXPECT_NE(fk.text().find("FOREIGN KEY"), std::string::npos) << fk.text();
  // ...and for every reader.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Count(*s, "PRAGMA foreign_keys"), 1);
  // Double-quoted strings are names, never literals, on both.
  for (auto* run : {+[](Store& st) { st.Commit([](Tx& tx) { tx.Exec("SELECT \"x\""); }); },
                    +[](Store& st) { st.Read([](Tx& tx) { tx.Exec("SELECT \"x\""); }); }}) {
    auto e = Failure([&] { run(*s); });
    EXPECT_NE(e.text().find("no such column"), std::string::npos) << e.text();
  }
  auto ddl = Failure(
      [&] { s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE d (v TEXT CHECK (v != \"x\"))"); }); });
  EXPECT_NE(ddl.text().find("no such column"), std::string::npos) << ddl.text();
}

TEST_F(StoreTest, SynchronousAroundDerivedWrites) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    std::filesystem::remove_all(dir_);
    Options o = Opts();
    o.SkipSync = skip;
    auto s = Open(o);
    auto sync = [](Tx& tx) {
      int64_t v = -1;
      tx.Query("PRAGMA synchronous", {}, [&](const Row& r) { v = r.Int64(0); });
      return v;
    };
    int64_t in_commit = -1, in_derived = -1, after = -1;
    s->Commit([&](Tx& tx) { in_commit = sync(tx); });
    s->CommitDerived([&](Tx& tx) { in_derived = sync(tx); });
    s->Commit([&](Tx& tx) { after = sync(tx); });
    EXPECT_EQ(in_commit, skip ? 0 : 2);
    EXPECT_EQ(in_derived, skip ? 0 : 1);
    EXPECT_EQ(after, skip ? 0 : 2);

    // The writer stays at the level the last write left it at: each kind of write finds its own
    // after derived writes (a failed one among them) and after full ones.
    enum Kind { kFull, kDerived, kFailedDerived, kReceipted };
    int n = 0;
    auto run = [&](Kind k) {
      int64_t v = -1;
      switch (k) {
        case kFull:
          s->Commit([&](Tx& tx) { v = sync(tx); });
          break;
        case kDerived:
          s->CommitDerived([&](Tx& tx) { v = sync(tx); });
          break;
        case kFailedDerived:
          EXPECT_THROW(s->CommitDerived([&](Tx& tx) {
            v = sync(tx);
            throw base::Error("refused");
          }),
                       base::Error);
          break;
        case kReceipted:
          s->Write("svc", "c" + std::to_string(++n), "p", [&](Tx& tx) {
            v = sync(tx);
            return std::string();
          });
          break;
      }
      return v;
    };
    const std::vector<Kind> order = {kDerived, kDerived,       kFull,          kFull,
                                     kDerived, kFailedDerived, kReceipted,     kFailedDerived,
                                     kFull,    kReceipted,     kFailedDerived, kDerived};
    for (size_t i = 0; i < order.size(); ++i) {
      SCOPED_TRACE(i);
      const bool light = order[i] == kDerived || order[i] == kFailedDerived;
      EXPECT_EQ(run(order[i]), skip ? 0 : light ? 1 : 2);
    }
  }
}

TEST_F(StoreTest, ArgumentsBindByType) {
  auto s = OpenStore();
  enum class Color { kRed = 3 };
  struct Case {
    const char* name;
    Arg arg;
    const char* type;
    std::string text;
  };
  const std::string owned = "owned";
  const std::optional<int> none, some = 7;
  const Case cases[] = {
      {"int", Arg(42), "integer", "42"},
      {"int64 max", Arg(int64_t{9223372036854775807}), "integer", "9223372036854775807"},
      {"unsigned", Arg(uint16_t{65535}), "integer", "65535"},
      {"double", Arg(1.5), "real", "1.5"},
      {"text", Arg("hi"), "text", "hi"},
      {"string", Arg(owned), "text", "owned"},
      {"bytes", Arg(Binary{std::string_view("a\0b", 3)}), "blob", std::string("a\0b", 3)},
      {"empty bytes", Arg(Binary{}), "blob", ""},
      {"true", Arg(true), "integer", "1"},
      {"false", Arg(false), "integer", "0"},
      {"null", Arg(nullptr), "null", ""},
      {"absent", Arg(none), "null", ""},
      {"present", Arg(some), "integer", "7"},
      {"enum", Arg(Color::kRed), "integer", "3"},
  };
  s->Read([&](Tx& tx) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      int rows = 0;
      tx.Query("SELECT typeof(?1), ?1", {c.arg}, [&](const Row& r) {
        ++rows;
        EXPECT_EQ(r.Text(0), c.type);
        EXPECT_EQ(r.Bytes(1), c.text);
        EXPECT_EQ(r.IsNull(1), std::string(c.type) == "null");
      });
      EXPECT_EQ(rows, 1);
    }
  });
}

// A borrowed column reads the same bytes as a copied one, for every type a column can hold.
TEST_F(StoreTest, ViewReadsWhatTextCopies) {
  auto s = OpenStore();
  s->Read([](Tx& tx) {
    tx.Query("SELECT 'one', NULL, 42, 1.5, ?, ?, ''",
             {Arg(std::string_view("a\0b", 3)), Arg(Binary{std::string_view("\x01\x02", 2)})},
             [](const Row& r) {
               for (int c = 0; c < 7; ++c) {
                 SCOPED_TRACE(c);
                 EXPECT_EQ(r.View(c), r.Text(c));
               }
               EXPECT_EQ(r.View(0), "one");
               EXPECT_TRUE(r.View(1).empty());
               EXPECT_EQ(r.View(2), "42");
               EXPECT_EQ(r.View(4), std::string_view("a\0b", 3));
               EXPECT_EQ(r.View(5), std::string_view("\x01\x02", 2));
               EXPECT_TRUE(r.View(6).empty());
             });
  });
}

TEST_F(StoreTest, RowsQueriesAndChanges) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) {
    tx.Exec("CREATE TABLE t (k INTEGER, v TEXT, b BLOB)");
    tx.Exec("INSERT INTO t VALUES (?, ?, ?), (?, ?, ?)", 1, "one", Binary{"\x01"}, 2, nullptr,
            nullptr);
    EXPECT_EQ(tx.Changes(), 2);
    const int64_t total = tx.TotalChanges();
    tx.Exec("UPDATE t SET v = 'x' WHERE k > ?", 5);
    EXPECT_EQ(tx.Changes(), 0);
    // The total counts every change so far, as SQL's own count does.
    int64_t counted = -1;
    tx.Query("SELECT total_changes()", {}, [&](const Row& r) { counted = r.Int64(0); });
    EXPECT_EQ(tx.TotalChanges(), counted);
    EXPECT_EQ(tx.TotalChanges(), total);
    tx.Exec("UPDATE t SET v = 'one' WHERE k = ?", 1);
    EXPECT_EQ(tx.TotalChanges(), total + 1);
  });
  s->Read([](Tx& tx) {
    std::vector<std::string> seen;
    tx.Query("SELECT k, v, b FROM t ORDER BY k", {}, [&](const Row& r) {
      seen.push_back(
          fmt::format("{}|{}|{}|{}", r.Int64(0), r.Text(1), r.Bytes(2).size(), r.IsNull(1)));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"1|one|1|false", "2||0|true"}));
    // NULL reads as zero, and a query inside the row callback of the same query text stands on
    // its own statement.
    std::vector<int64_t> pairs;
    const char* q = "SELECT k FROM t WHERE k >= ? ORDER BY k";
    tx.Query(q, {0}, [&](const Row& outer) {
      tx.Query(q, {outer.Int64(0)},
               [&](const Row& inner) { pairs.push_back(outer.Int64(0) * 10 + inner.Int64(0)); });
    });
    EXPECT_EQ(pairs, (std::vector<int64_t>{11, 12, 22}));
    tx.Query("SELECT NULL", {}, [](const Row& r) { EXPECT_EQ(r.Int64(0), 0); });
    // Lists built at run time bind in order, one placeholder each.
    std::vector<std::string> keys = {"2", "1"};
    std::vector<Arg> list(keys.begin(), keys.end());
    std::vector<int64_t> got;
    tx.QueryList("SELECT k FROM t WHERE k IN (?, ?) ORDER BY k", list,
                 [&](const Row& r) { got.push_back(r.Int64(0)); });
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
    // A statement text rewritten in place (the same bytes' address and length) runs as its new
    // words say, and the old words at a new address still find their own statement.
    std::string text = "SELECT v FROM t WHERE k = 1";
    const char* at = text.data();
    auto value = [&](std::string_view sql) {
      std::string v;
      tx.Query(sql, {}, [&](const Row& r) { v = r.Text(0); });
      return v;
    };
    EXPECT_EQ(value(text), "one");
    text[text.size() - 1] = '2';
    ASSERT_EQ(text.data(), at);
    EXPECT_EQ(value(text), "");
    tx.Query(text, {}, [](const Row& r) { EXPECT_TRUE(r.IsNull(0)); });
    const std::string again = "SELECT v FROM t WHERE k = 1";
    EXPECT_EQ(value(again), "one");
    text[text.size() - 1] = '1';
    EXPECT_EQ(value(text), "one");
  });
  s->Commit([](Tx& tx) {
    std::vector<Arg> list = {Arg(3), Arg("three")};
    tx.ExecList("INSERT INTO t (k, v) VALUES (?, ?)", list);
    EXPECT_EQ(tx.Changes(), 1);
  });
  // The first failure of a row callback ends the query and comes out unchanged.
  int calls = 0;
  auto e = Failure([&] {
    s->Read([&](Tx& tx) {
      tx.Query("SELECT k FROM t ORDER BY k", {}, [&](const Row&) {
        ++calls;
        throw base::Error("row says no");
      });
    });
  });
  EXPECT_EQ(e.text(), "row says no");
  EXPECT_EQ(calls, 1);
  // A statement that does not prepare is SQLite's failure.
  auto bad = Failure([&] { s->Read([](Tx& tx) { tx.Exec("SELEKT 1"); }); });
  EXPECT_NE(base::As<SqliteError>(bad), nullptr);
}

TEST_F(StoreTest, NestedWriteOnTheWritersThreadFailsAtOnce) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE t (v)"); });
  const std::pair<const char*, std::function<void()>> nested[] = {
      {"commit", [&] { s->Commit([](Tx&) {}); }},
      {"derived", [&] { s->CommitDerived([](Tx&) {}); }},
      {"write", [&] { s->Write("session", "c1", "p", [](Tx&) { return std::string(); }); }},
      {"reserve", [&] { s->Reserve("session", "c2", "p", [](Tx&) { return std::string(); }); }},
      {"migrate", [&] { s->Migrate("session", {}); }},
      {"check", [&] { s->Check(); }},
      {"sweep", [&] { s->SweepReceipts(); }},
  };
  for (const auto& [name, nested_op] : nested) {
    SCOPED_TRACE(name);
    const std::function<void()>& op = nested_op;  // clang 14 captures no structured binding
    for (auto* outer : {+[](Store&st, const std::function<void()>&inner) {
                          st.Commit([&](Tx& tx) {
                            tx.Exec("INSERT INTO t VALUES (1)");
                            inner();
                          });
                        },
                        +[](Store&st, const std::function<void()>&inner) {
                          st.Write("session", "outer", "p", [&](Tx& tx) {
                            tx.Exec("INSERT INTO t VALUES (1)");
                            inner();
                            return std::string();
                          });
                        }}) {
      auto e = Failure([&] { outer(*s, op); });
      EXPECT_EQ(e.text(),
                "store: a write was started inside another write on the same thread; the writer "
                "is not re-entrant");
    }
  }
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM t"), 0);
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM receipt"), 0);
  // A read inside a write runs on a reader; the writer works on afterwards.
  s->Commit([&](Tx& tx) {
    tx.Exec("INSERT INTO t VALUES (1)");
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM t"), 0);
  });
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM t"), 1);
}

TEST_F(StoreTest, CommitFiresNoChangeSignal) {
  auto s = OpenStore();
  auto before = s->Wrote();
  EXPECT_EQ(before, s->Wrote()) << "one signal until a write fires it";
  s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE t (v)"); });
  s->CommitDerived([](Tx& tx) { tx.Exec("INSERT INTO t VALUES (1)"); });
  s->Migrate("session", {"CREATE TABLE session_x (v);"});
  s->SweepReceipts();
  EXPECT_FALSE(before->Notified());
  s->Write("session", "c1", "p", [](Tx&) { return std::string("r"); });
  EXPECT_TRUE(before->Notified());
  auto next = s->Wrote();
  EXPECT_NE(next, before);
  EXPECT_FALSE(next->Notified());
}

TEST_F(StoreTest, ARowWatchKeepsTheCommittedRowsOfItsTableOnce) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) {
    tx.Exec("CREATE TABLE t (v)");
    tx.Exec("CREATE TABLE other (v)");
  });
  std::shared_ptr<RowWatch> w = s->WatchRows("t");
  s->Commit([](Tx& tx) {
    tx.Exec("INSERT INTO t (rowid, v) VALUES (7, 'a'), (3, 'b')");
    tx.Exec("UPDATE t SET v = 'c' WHERE rowid = 7");
    tx.Exec("INSERT INTO other VALUES (1)");
  });
  s->CommitDerived([](Tx& tx) { tx.Exec("UPDATE t SET v = 'd' WHERE rowid = 7"); });
  RowWatch::Rows rows = w->Take();
  EXPECT_EQ(rows.IDs, (std::vector<int64_t>{3, 7})) << "each once, ascending";
  EXPECT_FALSE(rows.Overflow);
  EXPECT_TRUE(w->Take().IDs.empty());

  // A write that fails keeps nothing; a delete is kept, and a receipted write's rows are there
  // when its change signal fires.
  EXPECT_THROW(s->Commit([](Tx& tx) {
    tx.Exec("INSERT INTO t (rowid, v) VALUES (9, 'x')");
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  s->Commit([](Tx& tx) { tx.Exec("INSERT INTO other VALUES (2)"); });
  EXPECT_TRUE(w->Take().IDs.empty());
  std::shared_ptr<base::Signal> wrote = s->Wrote();
  RowWatch::Rows at_signal;
  std::thread reader([&] {
    if (wrote->Wait(base::Context().WithTimeout(10 * base::kSecond))) at_signal = w->Take();
  });
  s->Write("test", "c1", "", [](Tx& tx) {
    tx.Exec("DELETE FROM t WHERE rowid = 3");
    return std::string();
  });
  reader.join();
  EXPECT_EQ(at_signal.IDs, (std::vector<int64_t>{3}));
}

TEST_F(StoreTest, ARowWatchPastItsBoundTellsAnOverflowAndOneLetGoIsDropped) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE t (v)"); });
  std::shared_ptr<RowWatch> w = s->WatchRows("t");
  std::shared_ptr<RowWatch> gone = s->WatchRows("t");
  std::weak_ptr<RowWatch> left = gone;
  gone.reset();
  const int bound = static_cast<int>(kWatchedRows);
  auto fill = [&](int from, int n) {
    s->Commit([&](Tx& tx) {
      for (int i = from; i < from + n; ++i) tx.Exec("INSERT INTO t (rowid, v) VALUES (?, 0)", i);
    });
  };
  // Past the bound in one write, then across two.
  fill(1, bound + 1);
  RowWatch::Rows rows = w->Take();
  EXPECT_TRUE(rows.Overflow);
  EXPECT_TRUE(rows.IDs.empty());
  fill(10000, bound - 1);
  fill(20000, 2);
  EXPECT_TRUE(w->Take().Overflow);
  // One row written again and again, in one write and across many, is one row.
  s->Commit([&](Tx& tx) {
    for (int i = 0; i < 3 * bound; ++i) tx.Exec("UPDATE t SET v = ? WHERE rowid = 1", i);
  });
  for (int i = 0; i < 2 * bound; ++i) {
    s->Commit([&](Tx& tx) { tx.Exec("UPDATE t SET v = ? WHERE rowid = 2", i); });
  }
  fill(30000, 2);
  rows = w->Take();
  EXPECT_FALSE(rows.Overflow);
  EXPECT_EQ(rows.IDs, (std::vector<int64_t>{1, 2, 30000, 30001}));
  EXPECT_TRUE(left.expired()) << "the store keeps no watch alive";
}

TEST_F(StoreTest, FullDiskIsFatalAndRecorded) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE big (v BLOB)"); });
  auto e = Failure([&] {
    s->Commit([](Tx& tx) {
      tx.Exec("PRAGMA max_page_count = 20");
      for (int i = 0; i < 100; ++i) tx.Exec("INSERT INTO big VALUES (zeroblob(4000))");
    });
  });
  EXPECT_TRUE(base::Is(e, ErrFatal));
  EXPECT_TRUE(e.text().starts_with("store: fatal storage error (SQLITE_FULL): ")) << e.text();
  EXPECT_EQ(base::As<SqliteError>(e), nullptr) << "the replaced failure's kind is not kept";
  const std::string record = base::ReadFile(s->Path() + ".last-fatal.json");
  EXPECT_EQ(record,
            "{\"at\":\"" + base::FormatRFC3339(clock_.Now()) + "\",\"code\":\"SQLITE_FULL\"}");
  EXPECT_EQ(Mode(s->Path() + ".last-fatal.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(s->Path() + ".last-fatal.json.tmp"));
  for (const std::string& name : base::ListDir(dir_)) {
    EXPECT_FALSE(name.starts_with(".")) << "a temporary file stayed behind: " << name;
  }
  // Other failures are not fatal and write no record.
  std::filesystem::remove(s->Path() + ".last-fatal.json");
  auto plain = Failure([&] { s->Commit([](Tx& tx) { tx.Exec("SELECT * FROM nope"); }); });
  EXPECT_FALSE(base::Is(plain, ErrFatal));
  EXPECT_FALSE(std::filesystem::exists(s->Path() + ".last-fatal.json"));
}

TEST_F(StoreTest, WriteFatalReplacesAnOlderRecord) {
  base::MakeDirs(dir_);
  const std::string db = dir_ + "/quav.db";
  WriteFatal(db, "SQLITE_IOERR", base::FromUnixMilli(0));
  WriteFatal(db, "SQLITE_CORRUPT", base::FromUnixMilli(1'700'000'000'999));
  EXPECT_EQ(base::ReadFile(db + ".last-fatal.json"),
            "{\"at\":\"2023-11-14T22:13:20Z\",\"code\":\"SQLITE_CORRUPT\"}");
  WriteFatal(db, "<&>\"", base::FromUnixMilli(-1));
  EXPECT_EQ(base::ReadFile(db + ".last-fatal.json"),
            "{\"at\":\"1969-12-31T23:59:59Z\",\"code\":\"\\u003c\\u0026\\u003e\\\"\"}");
  auto e = Failure([&] { WriteFatal(root_ + "/missing/quav.db", "SQLITE_FULL", {}); });
  EXPECT_FALSE(e.text().empty());
}

// The record is replaced under a fresh temporary name: a leftover of a fixed name does not stand
// in the way, a reader of the old record keeps it whole, and a failed write leaves nothing.
TEST_F(StoreTest, WriteFatalReplacesTheRecordAtomically) {
  base::MakeDirs(dir_);
  const std::string db = dir_ + "/quav.db";
  const std::string record = db + ".last-fatal.json";
  WriteFatal(db, "SQLITE_IOERR", base::FromUnixMilli(0));
  const std::string first = base::ReadFile(record);
  base::Fd old(::open(record.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old.valid());
  std::filesystem::create_directory(record + ".tmp");  // as a writer that died could leave it
  WriteFatal(db, "SQLITE_CORRUPT", base::FromUnixMilli(1'700'000'000'999));
  const std::string second = base::ReadFile(record);
  EXPECT_NE(second.find("SQLITE_CORRUPT"), std::string::npos) << second;
  EXPECT_EQ(Mode(record), 0600u);
  std::string seen;
  EXPECT_EQ(base::ReadAll(old.get(), seen), 0);
  EXPECT_EQ(seen, first) << "the old record was rewritten in place";

  // A folder where the record goes: the write fails, and no temporary file stays.
  const std::string other = dir_ + "/other.db";
  std::filesystem::create_directories(other + ".last-fatal.json/inner");
  auto e = Failure([&] { WriteFatal(other, "SQLITE_FULL", {}); });
  EXPECT_FALSE(e.text().empty());
  EXPECT_EQ(base::ListDir(dir_),
            (std::vector<std::string>{"other.db.last-fatal.json", "quav.db.last-fatal.json",
                                      "quav.db.last-fatal.json.tmp"}));
  EXPECT_EQ(base::ReadFile(record), second);
}

TEST_F(StoreTest, ReadsSeeCommittedStateBesideTheWriter) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE t (v)"); });
  std::latch in_read(1), written(1);
  int64_t first = -1, second = -1;
  std::jthread reader([&] {
    s->Read([&](Tx& tx) {
      tx.Query("SELECT count(*) FROM t", {}, [&](const Row& r) { first = r.Int64(0); });
      in_read.count_down();
      written.wait();
      tx.Query("SELECT count(*) FROM t", {}, [&](const Row& r) { second = r.Int64(0); });
    });
  });
  in_read.wait();
  s->Commit([](Tx& tx) { tx.Exec("INSERT INTO t VALUES (1)"); });  // not blocked by the read
  written.count_down();
  reader.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0) << "a read keeps the snapshot of its first statement";
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM t"), 1);
}

// A rerunnable read begins its transaction only at its second statement, and runs again from its
// start when a commit came between its first statement and that transaction.
TEST_F(StoreTest, RerunnableReadSeesOneCommitThroughout) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE t (v)"); });
  auto insert = [&] { s->Commit([](Tx& tx) { tx.Exec("INSERT INTO t VALUES (1)"); }); };
  auto count = [](Tx& tx) {
    int64_t n = -1;
    tx.Query("SELECT count(*) FROM t", {}, [&](const Row& r) { n = r.Int64(0); });
    return n;
  };

  // A commit between the first statement and the second: the second would see it, so the
  // callback runs again, this time in one transaction throughout.
  int runs = 0;
  int64_t first = -1, second = -1;
  s->ReadRerunnable([&](Tx& tx) {
    ++runs;
    first = count(tx);
    if (runs == 1) insert();
    second = count(tx);
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  // No commit between: one run, whatever else it reads; a third statement, and a commit after
  // the transaction began, change nothing of what it sees.
  runs = 0;
  s->ReadRerunnable([&](Tx& tx) {
    ++runs;
    first = count(tx);
    second = count(tx);
    insert();
    EXPECT_EQ(count(tx), 1);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  // A commit while the first statement still steps: a statement inside its row callback reads
  // the same snapshot, so nothing runs again.
  runs = 0;
  std::vector<int64_t> seen;
  s->ReadRerunnable([&](Tx& tx) {
    ++runs;
    seen.clear();
    tx.Query("SELECT v FROM t", {}, [&](const Row&) {
      if (seen.empty()) insert();
      seen.push_back(count(tx));
    });
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, (std::vector<int64_t>{2, 2}));

  // One statement alone leaves no transaction behind: the next read sees the latest commit.
  s->ReadRerunnable([&](Tx& tx) { first = count(tx); });
  insert();
  s->ReadRerunnable([&](Tx& tx) { second = count(tx); });
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 4);

  // A failure comes out unchanged, from the first statement or a later one, and the callback
  // does not run again; the reader serves the next read.
  for (int at : {0, 1}) {
    runs = 0;
    auto e = Failure([&] {
      s->ReadRerunnable([&](Tx& tx) {
        ++runs;
        if (at == 1) count(tx);
        tx.Exec("SELEKT 1");
      });
    });
    EXPECT_NE(base::As<SqliteError>(e), nullptr) << at;
    EXPECT_EQ(runs, 1) << at;
    runs = 0;
    auto said = Failure([&] {
      s->ReadRerunnable([&](Tx& tx) {
        ++runs;
        if (at == 1) count(tx);
        tx.Query("SELECT v FROM t", {}, [](const Row&) { throw base::Error("row says no"); });
      });
    });
    EXPECT_EQ(said.text(), "row says no") << at;
    EXPECT_EQ(runs, 1) << at;
  }
  s->ReadRerunnable([&](Tx& tx) {
    first = count(tx);
    second = count(tx);
  });
  EXPECT_EQ(first, 4);
  EXPECT_EQ(second, 4);
}

// Between writes the writer reads the latest commit; the log's checkpoints still copy every write
// back and the log starts over, so that it stays near the checkpoint's size however many writes
// and reads come, and each read sees the write before it.
TEST_F(StoreTest, TheLogStartsOverAsWritesAndReadsGoOn) {
  auto s = OpenStore();
  s->Commit([](Tx& tx) { tx.Exec("CREATE TABLE t (v BLOB)"); });
  constexpr int kWrites = 60;  // of about 100 pages each: six times the 1000 pages a checkpoint
                               // waits for
  for (int i = 1; i <= kWrites; ++i) {
    s->Commit([](Tx& tx) {
      for (int j = 0; j < 100; ++j) tx.Exec("INSERT INTO t VALUES (randomblob(3500))");
    });
    ASSERT_EQ(Count(*s, "SELECT count(*) FROM t"), 100 * i);
  }
  const auto log = std::filesystem::file_size(s->Path() + "-wal");
  EXPECT_LT(log, 8u << 20) << "the log grew with every write, to " << log << " bytes";
  s->Close();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/quav.db-wal")) << "the last close removes it";
}

}  // namespace
}  // namespace quav::store
