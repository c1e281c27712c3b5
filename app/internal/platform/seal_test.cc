/*
 * Checks Sealer and DefaultSealKeyDir, the former against real files under a temporary folder. The
 * Sealer tests mostly let Seal make a key in a subfolder, then alter the sealed bytes or the key
 * file and look at which failure comes back. Failures are told apart: ErrNotSealedHere for bytes
 * that do not open, an errno for a key file that cannot be opened, and a message for one that is
 * not acceptable as a key. The last test changes the process's environment instead.
 */
#include "app/internal/platform/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/error_testing.h"
#include "base/file.h"
#include "base/fork_testing.h"
#include "base/temp_dir.h"

namespace quav::platform {
namespace {

namespace fs = std::filesystem;

class SealTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"seal_test"};
  // GoogleTest builds a new fixture for each test, so tmp_ already exists here and keys do not
  // carry over from one test to the next.
  void SetUp() override { root_ = tmp_.path(); }

  std::string Dir(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
};

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// bits and keeps the permissions, which lets callers compare with 0600 directly.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(SealTest, RoundTripsAndMakesAnOwnerOnlyKey) {
  Sealer sealer(Dir("cfg/quav"));
  // The last text needs its explicit length: built from a plain C string it would end at the
  // leading zero byte and be empty.
  for (std::string plain : {std::string("tok_abc123"), std::string(), std::string(5000, 'x'),
                            std::string("\0\xff\n", 3)}) {
    std::string sealed = sealer.Seal(plain);
    // The 40 extra bytes are the 24-byte nonce and the 16-byte tag, so the empty text seals to
    // exactly 40.
    EXPECT_EQ(sealed.size(), plain.size() + 40);
    EXPECT_EQ(sealed.find("tok_abc123"), std::string::npos);
    EXPECT_EQ(sealer.Open(sealed), plain);
    // Another sealer over the same folder (a later process) opens it too.
    EXPECT_EQ(Sealer(Dir("cfg/quav")).Open(sealed), plain);
  }
  EXPECT_EQ(ModeOf(sealer.KeyPath()), 0600u);
  EXPECT_EQ(ModeOf(Dir("cfg/quav")), 0700u);
  // Two seals of one text differ: each has its own nonce.
  EXPECT_NE(sealer.Seal("same"), sealer.Seal("same"));
  // No temporary key file is left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(Dir("cfg/quav"))) {
    (void)e;
    ++files;
  }
  // The one entry is the key itself.
  EXPECT_EQ(files, 1);
}

TEST_F(SealTest, RefusesWhatDoesNotOpen) {
  Sealer mine(Dir("mine"));
  Sealer theirs(Dir("theirs"));
  std::string sealed = mine.Seal("tok_secret");

  // The sealed text is 24 + 16 + 10 = 50 bytes. Its last byte belongs to the ciphertext and its
  // first to the nonce, so the two flips reach different parts.
  std::string flipped_box = sealed;
  flipped_box.back() ^= 0x01;
  std::string flipped_nonce = sealed;
  flipped_nonce[0] ^= 0x80;

  struct Case {
    const char* name;
    const Sealer* sealer;
    // Two cases differ in where they fail: 49 bytes pass the length check and fail on the tag,
    // while 39 bytes are one short of the minimum and fail before the key is read.
    std::string data;
  } cases[] = {
      {"a changed box", &mine, flipped_box},
      {"a changed nonce", &mine, flipped_nonce},
      {"cut short", &mine, sealed.substr(0, sealed.size() - 1)},
      {"shorter than a nonce and a tag", &mine, sealed.substr(0, 39)},
      {"empty", &mine, ""},
      {"another user's key", &theirs, sealed},
  };
  // Without a key in this folder, the last case would end in ENOENT and not in ErrNotSealedHere.
  theirs.Seal("makes their key");
  for (const auto& c : cases) {
    try {
      c.sealer->Open(c.data);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrNotSealedHere)) << c.name << ": " << e.what();
    }
  }
}

TEST_F(SealTest, RefusesAKeyFileOthersCouldReadOrSwap) {
  Sealer sealer(Dir("k"));
  std::string sealed = sealer.Seal("tok");
  std::string key = sealer.KeyPath();

  // Only the mode changes, not the key's bytes, so the earlier sealed text opens again once 0600
  // is restored.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_TRUE(base::ThrowsText([&] { sealer.Open(sealed); }, "is not a key of this user"));
  EXPECT_TRUE(base::ThrowsText([&] { sealer.Seal("x"); }, "is not a key of this user"));
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(sealer.Open(sealed), "tok");

  // A link in the key's place is not followed, nor replaced by a fresh key.
  fs::rename(key, Dir("k/elsewhere"));
  // The link leads to the real key with its right mode and size, so the refusal comes from its
  // being a link and nothing else.
  fs::create_symlink(Dir("k/elsewhere"), key);
  EXPECT_TRUE(base::ThrowsErrno([&] { sealer.Open(sealed); }, ELOOP));
  EXPECT_TRUE(base::ThrowsErrno([&] { sealer.Seal("x"); }, ELOOP));
  EXPECT_TRUE(fs::is_symlink(key));

  // A key of the wrong size.
  fs::remove(key);
  base::WriteFileAtomic(key, "short");
  EXPECT_TRUE(base::ThrowsText([&] { sealer.Open(sealed); }, "is not a key of this user"));
}

TEST_F(SealTest, OpeningWithoutAKeyMakesNone) {
  Sealer sealer(Dir("none"));
  // 64 bytes exceed the 40-byte minimum, so Open gets past its length check and reaches the
  // missing key.
  EXPECT_TRUE(base::ThrowsErrno([&] { sealer.Open(std::string(64, 'x')); }, ENOENT));
  EXPECT_FALSE(fs::exists(sealer.KeyPath()));
}

TEST_F(SealTest, ProcessesMakingTheKeyAtOnceShareIt) {
  const std::string dir = Dir("race");
  constexpr int kChildren = 8;
  // A child that fails exits 1.
  const std::vector<int> statuses = base::ForkAtOnce(kChildren, [&](int i) {
    std::string sealed = Sealer(dir).Seal("tok_" + std::to_string(i));
    // The path goes through dir, which exists by now because Seal has made it; the file itself
    // lands beside it, where the parent reads it.
    base::WriteFileAtomic(dir + "/../sealed." + std::to_string(i), sealed);
    return 0;
  });
  for (int status : statuses) {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One key must open all eight texts. A child that had sealed with a key other than the one in
  // the file would fail here.
  Sealer sealer(dir);
  for (int i = 0; i < kChildren; ++i) {
    std::string sealed = base::ReadFile(root_ + "/sealed." + std::to_string(i));
    EXPECT_EQ(sealer.Open(sealed), "tok_" + std::to_string(i));
  }
}

TEST(DefaultSealKeyDirTest, FollowsTheUsersConfigArea) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied because setenv and unsetenv may invalidate what getenv returned; afterwards the old
  // pointers serve just as a sign that the variable was set.
  std::string saved_xdg = old_xdg ? old_xdg : "";
  std::string saved_home = old_home ? old_home : "";

  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(DefaultSealKeyDir(), "/x/cfg/quav");
  // A relative XDG_CONFIG_HOME is ignored, as the base directory rules say.
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  EXPECT_EQ(DefaultSealKeyDir(), "/home/u/.config/quav");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultSealKeyDir(), "/home/u/.config/quav");
  ::unsetenv("HOME");
  EXPECT_TRUE(base::ThrowsText([] { DefaultSealKeyDir(); }, "seal: no folder for the key"));

  // Both variables are unset at this point, so one that was not set before needs no restoring.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace quav::platform
