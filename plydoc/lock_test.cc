/*
 * Runs the folder lock and the atomic replace against real files, each test in a temporary folder
 * of its own. File ages are made by moving modification times back, and most tests that involve
 * waiting use a clock that jumps forward instead of sleeping, so a five-second timeout costs no
 * real time. That clock records the pauses asked of it and can run a hook when the time is read,
 * which lets a test change the folder in the middle of an acquisition. Besides the error code and
 * message, the tests compare the folder's listing, since a leftover temporary or set-aside file is
 * a failure too.
 */
#include "plydoc/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/time.h"
#include "plydoc/error.h"
#include "plydoc/fixture_test.h"

namespace plydoc {
namespace {

using fixture::Failure;
using fixture::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quav::base::Duration;
using quav::base::Time;

// Dates the file by the real system clock, the one FakeClock starts from, so both agree on its
// age. A failed ASSERT here ends only this helper, not the test that called it.
void SetAge(const std::string& path, Duration age) {
  auto when = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  // Both access and modification time are set, split into seconds and a remainder: 1500000000 ns
  // becomes 1 s and 500000000 ns.
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A clock that starts at the real time and moves only when slept on: every sleep is recorded
// and moves it on by what was asked, at once.
class FakeClock : public quav::base::FakeTime {
 public:
  // Must start at the real time: from any other start, a file aged 10s by SetAge could look stale,
  // or a stale one fresh.
  FakeClock() : FakeTime(quav::base::Now()) {}

  // The hook runs before the time is answered, so whatever it does to the folder is done by the
  // time the caller judges an age.
  Time Now() override {
    ++calls;
    if (on_now) on_now(calls);
    return FakeTime::Now();
  }
  // A sleep arrives as an absolute instant, so its length has to be taken before Advance;
  // afterwards the difference would be 0. Advancing before the base class arms the timer means the
  // deadline has already been reached.
  std::shared_ptr<void> Arm(quav::base::Instant at, std::stop_source wake) override {
    Duration pause = at - Steady();
    pauses.push_back(pause);
    Advance(pause);
    return FakeTime::Arm(at, std::move(wake));
  }

  std::vector<Duration> pauses;
  std::function<void(int)> on_now;  // called with the number of the reading of Now, from 1
  int calls = 0;
};

TEST(AcquireLock, WritesTheLineAndReleaseRemovesIt) {
  TempDir dir;
  {
    HeldLock lock = acquireLock(dir.path(), 1s);
    EXPECT_EQ(lock.path(), dir.path() + "/.plydoc.lock");
    std::string line = quav::base::ReadFile(lock.path());
    // Doubled braces are fmt's escape for a single one; the result starts with {"pid": and this
    // process's number.
    std::string head = fmt::format("{{\"pid\": {}, \"created\": \"", ::getpid());
    ASSERT_TRUE(line.starts_with(head)) << line;
    ASSERT_TRUE(line.ends_with("Z\"}\n")) << line;
    // The 3 characters cut from the end are the quote, the closing brace and the newline; the Z
    // stays, as it belongs to the timestamp.
    std::string created = line.substr(head.size(), line.size() - head.size() - 3);
    auto when = quav::base::ParseRFC3339(created);
    ASSERT_TRUE(when) << line;
    EXPECT_EQ(quav::base::FormatRFC3339(*when), created);  // whole seconds
    EXPECT_LT(quav::base::Now() - *when, std::chrono::minutes(1));
    struct stat st;
    ASSERT_EQ(::stat(lock.path().c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0644 & ~[] {
          // The umask can only be read by setting it, so it is set to 0 and put back at once. With
          // a umask of 077 the expected mode is 0644 & ~077 = 0600.
          mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
  }
  EXPECT_TRUE(dir.Names().empty());

  // The inner handle is destroyed after being moved from and must leave the file alone, as
  // ownership now lies with the outer one. The second Release must do nothing.
  HeldLock moved;
  {
    HeldLock lock = acquireLock(dir.path(), 1s);
    moved = std::move(lock);
  }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{".plydoc.lock"});
  moved.Release();
  moved.Release();
  EXPECT_TRUE(dir.Names().empty());
}

TEST(AcquireLock, PausesDoubleUpTo160msUntilTheTimeout) {
  TempDir dir;
  dir.Write(".plydoc.lock", "someone else\n");
  // 10s old plus about 5s of waiting stays well under the 30s limit, so the lock is never taken
  // over during the test.
  SetAge(dir.path() + "/.plydoc.lock", 10s);
  FakeClock clock;
  auto [code, msg] = Failure([&] { acquireLock(dir.path(), 5s, clock); });
  EXPECT_EQ(code, E_LOCKED);
  EXPECT_EQ(msg,
            "lock file \"" + dir.path() + "/.plydoc.lock\" is held by another writer (waited 5s)");
  ASSERT_GE(clock.pauses.size(), 8u);
  std::vector<Duration> first(clock.pauses.begin(), clock.pauses.begin() + 7);
  EXPECT_EQ(first, (std::vector<Duration>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 160ms}));
  Duration total{0};
  for (size_t i = 0; i < clock.pauses.size(); ++i) {
    total += clock.pauses[i];
    if (i >= 5) {
      EXPECT_EQ(clock.pauses[i], 160ms) << i;
    }
  }
  // The first five pauses add up to 155ms and the rest are 160ms each, so only 31 of those fit the
  // bounds: 155 + 31 * 160 = 5115ms, while 30 would give 4955ms.
  EXPECT_GE(total, 5s);
  EXPECT_LT(total, 5s + 160ms + 1ms);
  EXPECT_EQ(quav::base::ReadFile(dir.path() + "/.plydoc.lock"), "someone else\n");
}

TEST(AcquireLock, OneMillisecondTimeout) {
  TempDir dir;
  dir.Write(".plydoc.lock", "");
  FakeClock clock;
  auto [code, msg] = Failure([&] { acquireLock(dir.path(), 1ms, clock); });
  EXPECT_EQ(code, E_LOCKED);
  // A pause is not shortened to the time left: the first is a full 5ms although only 1ms was
  // allowed. The message still names the timeout, not the time slept.
  EXPECT_EQ(clock.pauses, std::vector<Duration>{5ms});
  // And on the real clock.
  std::tie(code, msg) = Failure([&] { acquireLock(dir.path(), 1ms); });
  EXPECT_EQ(code, E_LOCKED);
  EXPECT_TRUE(msg.ends_with("(waited 1ms)")) << msg;
}

TEST(AcquireLock, AnAgedLockIsTakenOverAtOnce) {
  TempDir dir;
  dir.Write(".plydoc.lock", "{\"pid\": 1, \"created\": \"2020-01-01T00:00:00Z\"}\n");
  // One second past kStaleLockAge. With no pause recorded, the take-over is shown to happen on the
  // first attempt, even under a 1ms timeout.
  SetAge(dir.path() + "/.plydoc.lock", 31s);
  FakeClock clock;
  HeldLock lock = acquireLock(dir.path(), 1ms, clock);
  EXPECT_TRUE(clock.pauses.empty());
  EXPECT_NE(quav::base::ReadFile(lock.path()).find(fmt::format("\"pid\": {},", ::getpid())),
            std::string::npos);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{".plydoc.lock"});  // nothing set aside remains
}

TEST(AcquireLock, CannotCreateFailsAtOnce) {
  TempDir dir;
  FakeClock clock;
  std::string missing = dir.path() + "/missing";
  // Only a lock file that already exists is worth waiting for; a missing folder is reported
  // without using any of the 5s.
  auto [code, msg] = Failure([&] { acquireLock(missing, 5s, clock); });
  EXPECT_EQ(code, E_LOCKED);
  EXPECT_TRUE(msg.starts_with("cannot create lock file \"" + missing + "/.plydoc.lock\": ")) << msg;
  EXPECT_TRUE(clock.pauses.empty());
}

// Another writer takes the stale lock over between our look at it and our rename: what we would
// rename is its fresh lock, which must stay in place.
TEST(AcquireLock, ATakeOverRaceLeavesTheWinnersLock) {
  TempDir dir;
  std::string lock_path = dir.Write(".plydoc.lock", "dead holder\n");
  SetAge(lock_path, 40s);
  FakeClock clock;
  clock.on_now = [&](int call) {
    // The first reading judges the age of the file examined just before.
    if (call != 1) return;
    // As a real winner does: set the stale file aside and remove it, then create its own
    // (which may well get the removed file's inode number).
    fs::rename(lock_path, lock_path + ".winner-aside");
    fs::remove(lock_path + ".winner-aside");
    std::ofstream(lock_path) << "the winner\n";
  };
  // After the hook has run, the file in place is seconds old at most, so it counts as held and the
  // 1ms timeout runs out.
  auto [code, msg] = Failure([&] { acquireLock(dir.path(), 1ms, clock); });
  EXPECT_EQ(code, E_LOCKED);
  EXPECT_EQ(quav::base::ReadFile(lock_path), "the winner\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{".plydoc.lock"});
}

// A holder whose lock was taken over must not remove its successor's lock on release.
TEST(HeldLock, ReleaseLeavesASuccessorsLock) {
  struct Case {
    std::string name;
    std::function<void(const std::string& lock_path)> take_over;
  };
  // Each case leaves a different trace: the first changes both file and text, the second only the
  // file's identity and times, the third keeps the inode but changes the text. A check of the
  // inode alone would miss the third, and one of the text alone the second.
  const Case cases[] = {
      {"new file, other line",
       [](const std::string& p) {
         fs::rename(p, p + ".aside");
         std::ofstream(p) << "{\"pid\": 99999, \"created\": \"2030-01-01T00:00:00Z\"}\n";
       }},
      {"new file, the same line",
       [](const std::string& p) {
         std::string line = quav::base::ReadFile(p);
         fs::rename(p, p + ".aside");  // kept, so its inode cannot be reused
         std::ofstream(p) << line;
       }},
      {"same file, rewritten",
       [](const std::string& p) {
         std::ofstream(p, std::ios::trunc) << "{\"pid\": 99999, \"created\": \"x\"}\n";
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Declared after dir, so the lock is destroyed before the folder object is.
    HeldLock first = acquireLock(dir.path(), 1s);
    std::string lock_path = first.path();
    c.take_over(lock_path);
    std::string successor = quav::base::ReadFile(lock_path);
    first.Release();
    ASSERT_TRUE(fs::exists(lock_path)) << c.name;
    EXPECT_EQ(quav::base::ReadFile(lock_path), successor) << c.name;
  }
}

TEST(AcquireLock, HeldBySecondProcess) {
  TempDir dir;
  fixture::LockHolder holder(dir.path());
  ASSERT_TRUE(holder.held());
  // This waits on the real clock; 100ms is far too short for the other process's lock to reach the
  // stale age.
  auto [code, msg] = Failure([&] { acquireLock(dir.path(), 100ms); });
  EXPECT_EQ(code, E_LOCKED);
  EXPECT_TRUE(msg.ends_with("(waited 100ms)")) << msg;
  EXPECT_TRUE(holder.Release());
  HeldLock lock = acquireLock(dir.path(), 1s);  // released by the child
}

TEST(RandomSuffix, TwelveHexDigits) {
  std::string a = randomSuffix();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Two values of 12 hexadecimal digits, 48 random bits, coincide about once in 2^48 pairs.
  EXPECT_NE(a, randomSuffix());
}

TEST(AtomicWrite, ReplacesKeepingTheModeAndLeavesNoTemporary) {
  TempDir dir;
  std::string p = dir.Write("entrypoint.json", "old");
  // 0640 differs from the usual 0644 and 0600 of a new file, so a replacement that did not copy
  // the mode would show.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  atomicWrite(p, "new text\n");
  EXPECT_EQ(quav::base::ReadFile(p), "new text\n");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"entrypoint.json"});
}

TEST(AtomicWrite, ThroughASymlink) {
  TempDir dir;
  fs::create_directory(dir.path() + "/real");
  std::string target = dir.Write("real/doc.json", "old");
  std::string link = dir.path() + "/doc.json";
  // The link's target is relative, so it has to be resolved against the link's own folder, not the
  // working directory. Both folders are listed afterwards, as a temporary could be left in either.
  fs::create_symlink("real/doc.json", link);
  atomicWrite(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(quav::base::ReadFile(target), "new");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"doc.json", "real"}));
  std::vector<std::string> real;
  for (const auto& e : fs::directory_iterator(dir.path() + "/real"))
    real.push_back(e.path().filename());
  EXPECT_EQ(real, std::vector<std::string>{"doc.json"});
}

TEST(AtomicWrite, NeverCreatesAFile) {
  TempDir dir;
  std::string missing = dir.path() + "/missing.json";
  auto [code, msg] = Failure([&] { atomicWrite(missing, "x"); });
  EXPECT_EQ(code, E_WRITE);
  EXPECT_TRUE(msg.starts_with("cannot resolve \"" + missing + "\": ")) << msg;

  // A link that leads nowhere is not followed to make its target.
  std::string link = dir.path() + "/dangling.json";
  fs::create_symlink(dir.path() + "/elsewhere.json", link);
  std::tie(code, msg) = Failure([&] { atomicWrite(link, "x"); });
  EXPECT_EQ(code, E_WRITE);
  EXPECT_TRUE(msg.starts_with("cannot resolve \"" + link + "\": ")) << msg;
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"dangling.json"});
}

TEST(AtomicWrite, AFailedRenameLeavesNoTemporary) {
  TempDir dir;
  std::string folder = dir.path() + "/doc.json";
  // A folder resolves like any existing path, but a regular file cannot be renamed over it, so the
  // failure comes at the last step, when the temporary already exists and has to be removed.
  fs::create_directory(folder);
  auto [code, msg] = Failure([&] { atomicWrite(folder, "x"); });
  EXPECT_EQ(code, E_WRITE);
  EXPECT_TRUE(msg.starts_with("cannot replace \"" + folder + "\": ")) << msg;
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"doc.json"});
}

}  // namespace
}  // namespace plydoc
