#include "app/daemon/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::daemon {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RandomHexTest, GivesTwoLowercaseDigitsPerByteAndNeverRepeats) {
  std::string a = RandomHex(32), b = RandomHex(32);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(WritePrivateTest, WritesOwnerOnlyWholeAndLeavesNoTemporary) {
  base::TempDir dir;
  const std::string path = dir.path() + "/host.sock.token";
  // An earlier file open to others, and a stale temporary open to others, are both replaced.
  base::WriteFileAtomic(path, "old old old", 0644);
  base::WriteFileAtomic(path + ".tmp", "stale leftover bytes", 0666);
  ::chmod(path.c_str(), 0644);
  ::chmod((path + ".tmp").c_str(), 0666);

  WritePrivate(path, "abc");
  EXPECT_EQ(base::ReadFile(path), "abc");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

TEST(WritePrivateTest, AMissingFolderFailsUnchanged) {
  base::TempDir dir;
  EXPECT_TRUE(base::ThrowsErrno([&] { WritePrivate(dir.path() + "/no/such/token", "x"); }, ENOENT));
}

// Counts the checks and pauses, says "held" for as long as the test wants, and restores the
// platform's behaviour when it goes.
class HeldFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHeldPause([this] { ++pauses_; });
    SetHeldCheck([this](const std::exception_ptr&) {
      ++checks_;
      if (on_check_) on_check_(checks_);
      return checks_ <= held_for_;
    });
  }
  void TearDown() override {
    SetHeldCheck(nullptr);
    SetHeldPause(nullptr);
  }

  base::TempDir dir_;
  int held_for_ = 0;  // how many failures count as held
  std::function<void(int)> on_check_;
  int checks_ = 0;
  int pauses_ = 0;
};

TEST_F(HeldFixture, ReadTokenThrowsAnyOtherFailureAtOnce) {
  EXPECT_TRUE(base::ThrowsErrno([&] { ReadToken(dir_.path() + "/none.token"); }, ENOENT));
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(pauses_, 0);
}

TEST_F(HeldFixture, ReadTokenRetriesWhileHeldAndReadsTheFileOnceFree) {
  const std::string path = dir_.path() + "/host.sock.token";
  held_for_ = 1000;
  // The holder lets go during the third pause: the file appears and the next read finds it.
  on_check_ = [&](int n) {
    if (n == 3) WritePrivate(path, "feedface");
  };
  EXPECT_EQ(ReadToken(path), "feedface");
  EXPECT_EQ(checks_, 3);
  EXPECT_EQ(pauses_, 3);
}

TEST_F(HeldFixture, ReadTokenGivesUpAfterFortyHeldReadsWithTheLastFailure) {
  held_for_ = 1000;
  EXPECT_TRUE(base::ThrowsErrno([&] { ReadToken(dir_.path() + "/none.token"); }, ENOENT));
  EXPECT_EQ(checks_, 40);
  EXPECT_EQ(pauses_, 39);
}

TEST_F(HeldFixture, ReadTokenRefusesAnOversizedOrIrregularFile) {
  const std::string big = dir_.path() + "/big.token";
  base::WriteFileAtomic(big, std::string(64 * 1024 + 1, 'a'));
  EXPECT_TRUE(base::Throws([&] { ReadToken(big); }, base::ErrFileTooLarge));
  EXPECT_TRUE(base::Throws([&] { ReadToken(dir_.path()); }, base::ErrNotRegular));
  EXPECT_EQ(pauses_, 0);
}

TEST_F(HeldFixture, RenameHeldRetriesWhileHeldThenStopsOnOtherFailures) {
  const std::string from = dir_.path() + "/a", to = dir_.path() + "/b";
  held_for_ = 2;
  // Held twice, then the source is missing for real: the third failure is thrown.
  EXPECT_TRUE(base::ThrowsErrno([&] { RenameHeld(from, to); }, ENOENT));
  EXPECT_EQ(checks_, 3);
  EXPECT_EQ(pauses_, 2);

  checks_ = pauses_ = 0;
  held_for_ = 1000;
  on_check_ = [&](int n) {
    if (n == 2) base::WriteFileAtomic(from, "x");
  };
  RenameHeld(from, to);
  EXPECT_EQ(base::ReadFile(to), "x");
  EXPECT_EQ(pauses_, 2);
}

TEST(HeldTest, NothingIsHeldOnLinux) {
  EXPECT_FALSE(Held(std::make_exception_ptr(base::ErrnoError("read x", EACCES))));
  EXPECT_FALSE(Held(std::make_exception_ptr(base::ErrnoError("read x", EBUSY))));
}

}  // namespace
}  // namespace quav::daemon
