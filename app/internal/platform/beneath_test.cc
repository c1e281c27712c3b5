#include "app/internal/platform/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::platform {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadAll(File& f) {
  std::string out;
  char buf[7];
  for (size_t n; (n = f.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// A root folder with an outside neighbour, as an agent's folder sits beside the user's files.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    fs::create_directories(root_ + "/sub/deeper");
    Write(root_ + "/a.jsonl", "inside\n");
    Write(root_ + "/sub/b.jsonl", "below\n");
    Write(tmp_.path() + "/secret", "outside\n");
  }

  base::TempDir tmp_{"beneath_test"};
  std::string root_;
};

TEST_F(BeneathTest, OpensRegularFilesInsideTheRoot) {
  fs::create_symlink("sub", root_ + "/via");  // a link on the way that stays inside
  Root root(root_);
  for (const char* name : {"a.jsonl", "sub/b.jsonl", "sub/deeper/../b.jsonl", "via/b.jsonl"}) {
    SCOPED_TRACE(name);
    File f = root.Open(name);
    EXPECT_EQ(f.name(), name);
    EXPECT_TRUE(f.info().Regular());
    EXPECT_EQ(ReadAll(f), std::string(name) == "a.jsonl" ? "inside\n" : "below\n");
  }
}

TEST_F(BeneathTest, RefusesNamesLeadingOutside) {
  fs::create_symlink(tmp_.path() + "/secret", root_ + "/abs-link");
  fs::create_symlink("../secret", root_ + "/rel-link");
  fs::create_symlink(tmp_.path(), root_ + "/sub/up");
  Root root(root_);
  const std::string names[] = {"../secret", tmp_.path() + "/secret", "sub/../../secret",
                               "sub/up/secret", "rel-link/../secret"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    try {
      root.Open(name);
      ADD_FAILURE() << "opened";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrEscapes)) << e.what();
      EXPECT_EQ(e.text(), "open " + name + ": path escapes from its folder");
    }
    EXPECT_TRUE(base::Throws([&] { root.Lstat(name); }, ErrEscapes));
  }
}

TEST_F(BeneathTest, RefusesWhatIsNotARegularFile) {
  fs::create_symlink("a.jsonl", root_ + "/link-inside");
  fs::create_symlink(tmp_.path() + "/secret", root_ + "/link-outside");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  Root root(root_);
  // A pipe with no writer would hang a blocking open; this one must return at once.
  for (const char* name : {"link-inside", "link-outside", "sub", "fifo"}) {
    SCOPED_TRACE(name);
    try {
      root.Open(name);
      ADD_FAILURE() << "opened";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrNotRegular)) << e.what();
      EXPECT_EQ(e.text(), std::string(name) + " is not a regular file");
    }
  }
}

TEST_F(BeneathTest, LstatDoesNotFollowTheFinalLink) {
  fs::create_symlink("a.jsonl", root_ + "/link");
  Root root(root_);
  EXPECT_TRUE(root.Lstat("link").Link());
  EXPECT_TRUE(root.Lstat("sub").Dir());
  FileInfo a = root.Lstat("a.jsonl");
  EXPECT_TRUE(a.Regular());
  EXPECT_EQ(a.size, 7);
  EXPECT_FALSE(Lstat(root_ + "/link").SameFile(a));
  EXPECT_TRUE(Stat(root_ + "/link").SameFile(a));
}

TEST_F(BeneathTest, MissingNamesAreNotFound) {
  Root root(root_);
  for (const char* name : {"none.jsonl", "sub/none/b.jsonl"}) {
    SCOPED_TRACE(name);
    try {
      root.Open(name);
      ADD_FAILURE() << "opened";
    } catch (const base::Error& e) {
      EXPECT_TRUE(IsNotFound(e)) << e.what();
    }
    try {
      root.Lstat(name);
      ADD_FAILURE() << "found";
    } catch (const base::Error& e) {
      EXPECT_TRUE(IsNotFound(e)) << e.what();
    }
  }
  try {
    Root none(root_ + "/none");
    ADD_FAILURE() << "opened";
  } catch (const base::Error& e) {
    EXPECT_TRUE(IsNotFound(e)) << e.what();
  }
  // A file is no root.
  EXPECT_TRUE(base::ThrowsErrno([&] { Root(root_ + "/a.jsonl"); }, ENOTDIR));
}

TEST_F(BeneathTest, IdentityIsDeviceAndInode) {
  ASSERT_EQ(::link((root_ + "/a.jsonl").c_str(), (root_ + "/hard.jsonl").c_str()), 0);
  Root root(root_);
  File a = root.Open("a.jsonl");
  File hard = root.Open("hard.jsonl");
  EXPECT_TRUE(a.info().SameFile(hard.info()));

  // Replaced under the same name: a new file, though the content is the same.
  Write(root_ + "/new", "inside\n");
  fs::rename(root_ + "/new", root_ + "/a.jsonl");
  File replaced = root.Open("a.jsonl");
  EXPECT_FALSE(replaced.info().SameFile(a.info()));
  EXPECT_TRUE(a.Stat().SameFile(hard.info()));  // the open handle keeps the old file
}

TEST_F(BeneathTest, ReadsAtAnOffset) {
  Root root(root_);
  File f = root.Open("a.jsonl");
  char buf[16];
  EXPECT_EQ(f.ReadAt(buf, 3, 2), 3u);
  EXPECT_EQ(std::string(buf, 3), "sid");
  EXPECT_EQ(f.ReadAt(buf, sizeof buf, 5), 2u);
  EXPECT_EQ(f.ReadAt(buf, sizeof buf, 7), 0u);
  EXPECT_EQ(ReadAll(f), "inside\n");  // ReadAt leaves the position alone
  f.Close();
  EXPECT_FALSE(f.is_open());
}

TEST_F(BeneathTest, CreatesBeneathTheRoot) {
  Root root(root_);
  root.MakeDirs("new/a/b", 0700);
  root.MakeDirs("new/a", 0700);  // there already: fine
  base::Fd fd = root.Create("new/a/b/file", 0640);
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(base::WriteAll(fd.get(), "made"), 0);
  fd.Reset();
  root.Symlink("../../a.jsonl", "new/a/link");
  root.Chmod("new/a/b/file", 0444);
  root.Chmod("new/a", 0755);
  EXPECT_EQ(base::ReadFile(root_ + "/new/a/b/file"), "made");
  EXPECT_EQ(fs::read_symlink(root_ + "/new/a/link"), "../../a.jsonl");
  EXPECT_EQ(Lstat(root_ + "/new/a/b/file").mode & 07777, 0444u);
  EXPECT_EQ(Lstat(root_ + "/new/a").mode & 07777, 0755u);
  // Exclusive: nothing is written over, not a file and not a link.
  EXPECT_TRUE(base::ThrowsErrno([&] { root.Create("new/a/b/file", 0600); }, EEXIST));
  EXPECT_TRUE(base::ThrowsErrno([&] { root.Create("new/a/link", 0600); }, EEXIST));
  EXPECT_TRUE(base::ThrowsErrno([&] { root.Symlink("x", "new/a/link"); }, EEXIST));
  // A file made elsewhere moves in, never over what is there.
  base::WriteFileAtomic(tmp_.path() + "/moved", "moved");
  root.MoveIn(tmp_.path() + "/moved", "new/a/moved");
  EXPECT_EQ(base::ReadFile(root_ + "/new/a/moved"), "moved");
  base::WriteFileAtomic(tmp_.path() + "/again", "again");
  EXPECT_TRUE(
      base::ThrowsErrno([&] { root.MoveIn(tmp_.path() + "/again", "new/a/link"); }, EEXIST));
  EXPECT_EQ(base::ReadFile(tmp_.path() + "/again"), "again");
}

// Links that each stay inside by their own text (quav/y to ".", quav/x to "y/..") together lead
// quav/x to the root's parent: a creation through them must not land there.
TEST_F(BeneathTest, CreationFollowsNoLink) {
  Root root(root_);
  root.MakeDirs("quav", 0700);
  root.Symlink(".", "quav/y");
  root.Symlink("y/..", "quav/x");
  fs::create_symlink(tmp_.path(), root_ + "/out");
  // Refused as a link on the way (ELOOP) or as a link where a folder was named (ENOTDIR).
  auto refused = [](const std::function<void()>& fn) {
    return base::ThrowsErrno(fn, ELOOP) || base::ThrowsErrno(fn, ENOTDIR);
  };
  for (const char* name : {"quav/x/evil", "quav/y/evil", "out/evil", "quav/y/quav/evil"}) {
    SCOPED_TRACE(name);
    const std::string n(name);
    EXPECT_TRUE(refused([&] { root.Create(n, 0600); }));
    EXPECT_TRUE(refused([&] { root.MakeDirs(n + "/d", 0700); }));
    EXPECT_TRUE(refused([&] { root.Symlink("t", n); }));
    EXPECT_TRUE(refused([&] { root.Chmod(n, 0777); }));
    base::WriteFileAtomic(tmp_.path() + "/moving", "x");
    EXPECT_TRUE(refused([&] { root.MoveIn(tmp_.path() + "/moving", n); }));
  }
  // A link at the last element is never followed either.
  EXPECT_TRUE(base::Thrown([&] { root.Chmod("out", 0777); }));
  EXPECT_TRUE(base::Throws([&] { root.Create("../evil", 0600); }, ErrEscapes));
  EXPECT_TRUE(base::Throws([&] { root.MakeDirs("sub/../../evil", 0700); }, ErrEscapes));
  EXPECT_TRUE(base::Throws([&] { root.Symlink("t", "/evil"); }, ErrEscapes));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/evil"));
  EXPECT_FALSE(fs::exists(root_ + "/evil"));
  EXPECT_NE(Lstat(tmp_.path()).mode & 07777, 0777u);
}

}  // namespace
}  // namespace quav::platform
