#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/error.h"

namespace quav::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quav-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  std::string At(const std::string& name) const { return dir_ + "/" + name; }

  // The names in a folder, to see that no temporary file stayed behind.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Runs f, which must throw ErrnoError, and answers it.
  template <class F>
  static ErrnoError Failure(F f) {
    try {
      f();
    } catch (const ErrnoError& e) {
      return e;
    }
    ADD_FAILURE() << "no failure";
    return ErrnoError("none", 0);
  }

  std::string dir_;
  mode_t old_umask_ = ::umask(022);
};

TEST_F(FileTest, ReadFile) {
  std::string data("a\0b\n", 4);
  data += std::string(200 * 1024, 'x');  // more than one read's buffer
  WriteFileAtomic(At("f"), data);
  EXPECT_EQ(ReadFile(At("f")), data);
  WriteFileAtomic(At("empty"), "");
  EXPECT_EQ(ReadFile(At("empty")), "");
}

TEST_F(FileTest, ReadFileFailures) {
  ErrnoError missing = Failure([&] { ReadFile(At("nope")); });
  EXPECT_EQ(missing.err(), ENOENT);
  EXPECT_EQ(missing.text(), "read " + At("nope") + ": No such file or directory");
  ErrnoError folder = Failure([&] { ReadFile(dir_); });
  EXPECT_EQ(folder.err(), EISDIR);
  EXPECT_EQ(folder.text(), "read " + dir_ + ": Is a directory");
}

TEST_F(FileTest, WriteKeepsExactlyTheModeWhateverTheUmask) {
  ::umask(0);
  WriteFileAtomic(At("secret"), "s");
  EXPECT_EQ(ModeOf(At("secret")), 0600);
  ::umask(0777);
  WriteFileAtomic(At("shared"), "s", 0644);
  EXPECT_EQ(ModeOf(At("shared")), 0644);
  // Replacing a file gives it the new mode, not the old one's.
  ::umask(0);
  WriteFileAtomic(At("shared"), "t");
  EXPECT_EQ(ModeOf(At("shared")), 0600);
}

TEST_F(FileTest, WriteReplacesTheContentAndLeavesNoTemporary) {
  WriteFileAtomic(At("doc.json"), "a much longer first version\n");
  WriteFileAtomic(At("doc.json"), "short\n");
  EXPECT_EQ(ReadFile(At("doc.json")), "short\n");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"doc.json"});
}

TEST_F(FileTest, WriteFailuresLeaveNoTemporary) {
  // The parent folder is missing: nothing could be created at all.
  ErrnoError no_dir = Failure([&] { WriteFileAtomic(At("missing/f"), "x"); });
  EXPECT_EQ(no_dir.err(), ENOENT);
  EXPECT_EQ(no_dir.text(), "write " + At("missing/f") + ": No such file or directory");

  // The target is a folder: the temporary is written, then the rename fails.
  fs::create_directory(At("folder"));
  ErrnoError folder = Failure([&] { WriteFileAtomic(At("folder"), "x"); });
  EXPECT_EQ(folder.err(), EISDIR);
  EXPECT_EQ(folder.text(), "write " + At("folder") + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(At("folder")));

  // A file in place of the parent folder.
  WriteFileAtomic(At("plain"), "old");
  ErrnoError not_dir = Failure([&] { WriteFileAtomic(At("plain/f"), "x"); });
  EXPECT_EQ(not_dir.err(), ENOTDIR);
  EXPECT_EQ(ReadFile(At("plain")), "old");

  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"folder", "plain"}));
  EXPECT_TRUE(Names(At("folder")).empty());
}

TEST_F(FileTest, WriteRefusedInAReadOnlyFolderKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directory(At("ro"));
  WriteFileAtomic(At("ro/f"), "old");
  ::chmod(At("ro").c_str(), 0500);
  ErrnoError denied = Failure([&] { WriteFileAtomic(At("ro/f"), "new"); });
  ::chmod(At("ro").c_str(), 0700);
  EXPECT_EQ(denied.err(), EACCES);
  EXPECT_EQ(ReadFile(At("ro/f")), "old");
  EXPECT_EQ(Names(At("ro")), std::vector<std::string>{"f"});
}

TEST_F(FileTest, MakeDirs) {
  ::umask(022);
  MakeDirs(At("a/b/c"));
  EXPECT_TRUE(fs::is_directory(At("a/b/c")));
  EXPECT_EQ(ModeOf(At("a")), 0700);
  EXPECT_EQ(ModeOf(At("a/b/c")), 0700);
  // Existing folders are fine, however they are spelled.
  MakeDirs(At("a/b/c"));
  MakeDirs(At("a/b/"));
  MakeDirs(At("a/./b/d/"));
  EXPECT_TRUE(fs::is_directory(At("a/b/d")));
  MakeDirs(At("m"), 0755);
  EXPECT_EQ(ModeOf(At("m")), 0755);
}

TEST_F(FileTest, MakeDirsWithAFileInTheWay) {
  WriteFileAtomic(At("f"), "x");
  ErrnoError at_end = Failure([&] { MakeDirs(At("f")); });
  EXPECT_EQ(at_end.err(), ENOTDIR);
  EXPECT_EQ(at_end.text(), "mkdir " + At("f") + ": Not a directory");
  ErrnoError in_middle = Failure([&] { MakeDirs(At("f/g/h")); });
  EXPECT_EQ(in_middle.err(), ENOTDIR);
  EXPECT_EQ(in_middle.text(), "mkdir " + At("f") + ": Not a directory");
  EXPECT_EQ(ReadFile(At("f")), "x");
}

TEST_F(FileTest, SyncDirIgnoresFailures) {
  WriteFileAtomic(At("f"), "x");
  // A folder, a missing one and a file: none of them fails the caller.
  EXPECT_NO_THROW(SyncDir(dir_));
  EXPECT_NO_THROW(SyncDir(At("missing")));
  EXPECT_NO_THROW(SyncDir(At("f")));
}

}  // namespace
}  // namespace quav::base
