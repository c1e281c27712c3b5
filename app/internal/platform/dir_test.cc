#include "app/internal/platform/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::platform {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int ErrnoOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    if (base::IsErrno(e, ELOOP)) return ELOOP;
    if (base::IsErrno(e, ENOENT)) return ENOENT;
    if (base::IsErrno(e, EEXIST)) return EEXIST;
    if (base::IsErrno(e, ENOTDIR)) return ENOTDIR;
    if (base::IsErrno(e, EINVAL)) return EINVAL;
    if (base::Is(e, ErrEscapes)) return EXDEV;
    if (base::Is(e, ErrNotRegular)) return -2;
    return -1;
  }
  return 0;
}

// A folder with a file, a sub-folder and links that lead inside, outside and to a folder
// outside, beside an outside neighbour.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(tmp_.path() + "/outside");
    Write(root_ + "/a.txt", "inside\n");
    Write(root_ + "/sub/b.txt", "below\n");
    Write(tmp_.path() + "/outside/secret", "outside\n");
    fs::create_symlink("a.txt", root_ + "/to_a");
    fs::create_symlink("sub", root_ + "/to_sub");
    fs::create_symlink(tmp_.path() + "/outside", root_ + "/to_outside");
  }
  base::TempDir tmp_;
  std::string root_;
};

TEST_F(DirTest, OpensFilesAndFoldersBelowWithoutEverFollowingALink) {
  Dir d = Dir::Open(root_);
  File f = d.OpenFile("sub/b.txt");
  char buf[16];
  EXPECT_EQ(std::string(buf, f.Read(buf, sizeof buf)), "below\n");
  EXPECT_EQ(d.OpenDir("sub").path(), root_ + "/sub");

  struct Case {
    const char* name;
    int file;    // what OpenFile answers
    int folder;  // what OpenDir answers
  } cases[] = {
      {"to_a", -2, ENOTDIR},                // a final link to a file inside
      {"to_sub/b.txt", -2, ENOTDIR},        // a link on the way, even one that stays inside
      {"to_sub", -2, ENOTDIR},              // a link to a folder inside
      {"to_outside/secret", -2, ENOTDIR},   // a link that leads out
      {"../outside/secret", EXDEV, EXDEV},  // a climb out
      {"missing", ENOENT, ENOENT},
      {"sub", -2, 0},
      {"a.txt", 0, ENOTDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrnoOf([&] { d.OpenFile(c.name); }), c.file) << c.name;
    FileInfo info;
    EXPECT_EQ(ErrnoOf([&] { d.OpenFileFd(c.name, &info); }), c.file) << c.name;
    const int folder = ErrnoOf([&] { d.OpenDir(c.name); });
    // A link, at the end or on the way, may answer either refusal.
    if (c.folder == ENOTDIR) {
      EXPECT_TRUE(folder == ENOTDIR || folder == ELOOP) << c.name << " " << folder;
    } else {
      EXPECT_EQ(folder, c.folder) << c.name;
    }
  }
  const int final_link = ErrnoOf([&] { Dir::Open(root_ + "/to_sub"); });
  EXPECT_TRUE(final_link == ENOTDIR || final_link == ELOOP) << final_link;
}

// A folder a person names may be a link to one: OpenFollowing goes where a final link leads, and
// only there; what is below it is still opened without following a link.
TEST_F(DirTest, OpenFollowingFollowsOnlyAFinalLink) {
  fs::create_symlink(root_ + "/missing", root_ + "/dangling");
  Dir d = Dir::OpenFollowing(root_ + "/to_sub");
  EXPECT_EQ(d.path(), root_ + "/to_sub");
  char buf[16];
  EXPECT_EQ(std::string(buf, d.OpenFile("b.txt").Read(buf, sizeof buf)), "below\n");
  EXPECT_EQ(ErrnoOf([&] { Dir::OpenFollowing(root_); }), 0);
  EXPECT_EQ(ErrnoOf([&] { Dir::OpenFollowing(root_ + "/dangling"); }), ENOENT);
  EXPECT_EQ(ErrnoOf([&] { Dir::OpenFollowing(root_ + "/to_a"); }), ENOTDIR);
  EXPECT_NE(ErrnoOf([&] { Dir::OpenFollowing(root_).OpenDir("to_outside"); }), 0);
}

TEST_F(DirTest, AnOpenFileCanBeKeptAsADescriptor) {
  Dir d = Dir::Open(root_);
  FileInfo info;
  base::Fd fd = d.OpenFileFd("sub/b.txt", &info);
  EXPECT_TRUE(info.Regular());
  EXPECT_EQ(info.size, 6);
  EXPECT_TRUE(info.SameFile(Lstat(root_ + "/sub/b.txt")));
  std::string got;
  EXPECT_EQ(base::ReadAll(fd.get(), got), 0);
  EXPECT_EQ(got, "below\n");
  // Opened non-blocking against pipes, then made blocking for the reads.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(DirTest, LstatSeesTheLinkItselfAndRefusesLinksOnTheWay) {
  Dir d = Dir::Open(root_);
  EXPECT_TRUE(d.Lstat("to_outside").Link());
  EXPECT_TRUE(d.Lstat("sub").Dir());
  EXPECT_TRUE(d.Lstat(".").Dir());
  EXPECT_TRUE(d.Lstat("sub/b.txt").Regular());
  EXPECT_NE(ErrnoOf([&] { d.Lstat("to_outside/secret"); }), 0);
  EXPECT_EQ(ErrnoOf([&] { d.Lstat("nothing"); }), ENOENT);
}

TEST_F(DirTest, ListsEntriesWithTheirTypesInBatches) {
  Dir d = Dir::Open(root_);
  std::set<std::pair<std::string, Dir::Type>> seen;
  size_t most = 0;
  for (std::vector<Dir::Entry> batch; !(batch = d.Next(2)).empty();) {
    most = std::max(most, batch.size());
    for (Dir::Entry& e : batch) seen.emplace(e.name, e.type);
  }
  EXPECT_EQ(most, 2u);
  const std::set<std::pair<std::string, Dir::Type>> want{{"a.txt", Dir::Type::File},
                                                         {"sub", Dir::Type::Folder},
                                                         {"to_a", Dir::Type::Link},
                                                         {"to_sub", Dir::Type::Link},
                                                         {"to_outside", Dir::Type::Link}};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(d.Next(2).empty());
}

TEST_F(DirTest, WritesOnlyEntriesOfItsOwn) {
  Dir d = Dir::Open(root_);
  d.MakeDir("made", 0700, false);
  EXPECT_EQ(ErrnoOf([&] { d.MakeDir("made", 0700, false); }), EEXIST);
  d.MakeDir("made", 0700, true);
  EXPECT_EQ(fs::status(root_ + "/made").permissions() & fs::perms::all, fs::perms::owner_all);

  base::Fd fd = d.Create("new", 0600);
  ASSERT_EQ(::write(fd.get(), "x", 1), 1);
  fd.Reset();
  EXPECT_EQ(ErrnoOf([&] { d.Create("new", 0600); }), EEXIST);
  EXPECT_EQ(ErrnoOf([&] { d.Create("to_a", 0600); }), EEXIST);  // never through a link
  d.Rename("new", "renamed");
  EXPECT_TRUE(fs::exists(root_ + "/renamed"));
  EXPECT_EQ(ErrnoOf([&] { d.Create("sub/x", 0600); }), EINVAL);  // one name only

  d.Remove("renamed");
  d.Remove("renamed");  // missing is no failure
  EXPECT_FALSE(fs::exists(root_ + "/renamed"));
}

TEST_F(DirTest, RemoveAllNeverFollowsALinkOut) {
  fs::create_directories(root_ + "/tree/deep");
  Write(root_ + "/tree/deep/f", "x");
  fs::create_symlink(tmp_.path() + "/outside", root_ + "/tree/out");
  Dir d = Dir::Open(root_);
  d.RemoveAll("tree");
  d.RemoveAll("tree");
  EXPECT_FALSE(fs::exists(root_ + "/tree"));
  EXPECT_TRUE(fs::exists(tmp_.path() + "/outside/secret"));
  d.RemoveAll("to_outside");  // the link goes, not what it names
  EXPECT_FALSE(fs::is_symlink(root_ + "/to_outside"));
  EXPECT_TRUE(fs::exists(tmp_.path() + "/outside/secret"));
}

TEST_F(DirTest, RemoveAllStopsAtFoldersNestedBeyondItsBound) {
  // tree/d1/d2/d3, a file in each.
  std::string at = root_ + "/tree";
  fs::create_directories(at + "/d1/d2/d3");
  for (const std::string& p : {at, at + "/d1", at + "/d1/d2", at + "/d1/d2/d3"})
    Write(p + "/f", "x");
  Dir d = Dir::Open(root_);
  try {
    d.RemoveAll("tree", 2);
    ADD_FAILURE() << "no failure";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrTooDeep));
    EXPECT_STREQ(e.what(), "remove d3: folders nest too deep");
  }
  // The folder beyond the bound was never entered (what went before it is the listing's order).
  EXPECT_TRUE(fs::exists(at + "/d1/d2/d3/f"));
  // Within the bound the whole tree goes.
  d.RemoveAll("tree", 3);
  EXPECT_FALSE(fs::exists(at));
  // A file or link is no folder to be bounded.
  d.RemoveAll("a.txt", 0);
  d.RemoveAll("to_sub", 0);
  EXPECT_FALSE(fs::exists(root_ + "/a.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/sub/b.txt"));
}

}  // namespace
}  // namespace quav::platform
