/*
 * Checks the lock against both kinds of rival: a second FileLock in this process, and flock(1) run
 * as a child. Each test works on a lock file in its own temporary folder. ChildCanLock probes the
 * kernel's lock from outside, while children that outlive a step are ended by a signal to their
 * group and then reaped with WaitExit.
 */
#include "app/internal/platform/filelock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/internal/platform/spawn_testutil.h"
#include "base/error.h"
#include "base/temp_dir.h"

extern char** environ;

namespace quav::platform {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"filelock_test"};
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/quav.db.lock";
  }

  std::string dir_;
  std::string path_;
};

using testing::Spawn;

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and gives -1, which no caller can mistake for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether another process can take the lock now: flock(1) exits 0 when it got it at once.
bool ChildCanLock(const std::string& path) {
  // The probe's lock ends with the child, so a successful probe leaves the file free. Any other
  // failure of the command also reads as false.
  pid_t pid = Spawn({"flock", "-n", path, "true"});
  EXPECT_GT(pid, 0);
  return WaitExit(pid) == 0;
}

TEST_F(FileLockTest, CreatesOwnerOnlyFile) {
  FileLock lock(path_);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(lock.Held());
}

TEST_F(FileLockTest, OpenFailureNamesTheFile) {
  try {
    FileLock lock(dir_ + "/missing/quav.db.lock");
    FAIL() << "opened a file in a missing folder";
  } catch (const base::ErrnoError& e) {
    EXPECT_EQ(e.err(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("missing/quav.db.lock"), std::string::npos);
  }
}

TEST_F(FileLockTest, SecondHolderInThisProcessIsRefused) {
  FileLock first(path_);
  ASSERT_TRUE(first.TryLock());
  EXPECT_TRUE(first.TryLock()) << "a holder asking again keeps its lock";

  // A second open of the same path has its own file description but the same inode, so the table
  // refuses it.
  FileLock second(path_);
  EXPECT_FALSE(second.TryLock());
  EXPECT_FALSE(second.Held());

  first.Unlock();
  EXPECT_TRUE(second.TryLock());
  EXPECT_FALSE(first.TryLock());
}

TEST_F(FileLockTest, ClosingReleases) {
  {
    FileLock first(path_);
    ASSERT_TRUE(first.TryLock());
    EXPECT_FALSE(ChildCanLock(path_));
  }
  // No Unlock was called: the destructor did it. The child shows that the kernel's lock is gone,
  // and the new FileLock below that the table entry is too.
  EXPECT_TRUE(ChildCanLock(path_));
  FileLock again(path_);
  EXPECT_TRUE(again.TryLock());
}

TEST_F(FileLockTest, LockHeldByAnotherProcessIsRefusedAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // With -o the shell does not inherit the lock's descriptor, so only the flock process holds the
  // lock and reaping that one child is enough to free it.
  pid_t child =
      Spawn({"flock", "-n", "-o", path_, "sh", "-c", "echo locked; exec sleep 60"}, fds[1]);
  ::close(fds[1]);
  ASSERT_GT(child, 0);
  char buf[16] = {};
  // The shell starts only after flock has the lock, so its output proves the lock is taken.
  ASSERT_GT(::read(fds[0], buf, sizeof buf), 0) << "the child did not take the lock";
  ::close(fds[0]);

  FileLock lock(path_);
  EXPECT_FALSE(lock.TryLock());

  ::kill(-child, SIGTERM);
  WaitExit(child);
  EXPECT_TRUE(lock.TryLock()) << "the lock goes with the process that held it";
}

TEST_F(FileLockTest, ChildProcessesDoNotInheritTheLock) {
  // On the heap, so that the lock can be let go while the child still runs.
  auto lock = std::make_unique<FileLock>(path_);
  ASSERT_TRUE(lock->TryLock());
  pid_t child = Spawn({"sleep", "60"});
  ASSERT_GT(child, 0);

  // The child holds no descriptor of the lock file...
  const fs::path lock_file = fs::canonical(path_);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", child), ec)) {
    std::error_code link_ec;
    EXPECT_NE(fs::read_symlink(entry.path(), link_ec), lock_file);
  }
  // ...so the lock is free as soon as this process lets go, though the child lives on.
  lock.reset();
  EXPECT_TRUE(ChildCanLock(path_));

  ::kill(-child, SIGTERM);
  WaitExit(child);
}

}  // namespace
}  // namespace quav::platform
