#include "plydoc/stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "base/file.h"
#include "plydoc/fixture_test.h"
#include "plydoc/snapshot.h"

namespace plydoc {
namespace {

using fixture::TempDir;
namespace fs = std::filesystem;
using quav::base::Time;

// An entrypoint with a YAML include in a folder below, and an env file.
void Fill(const TempDir& dir) {
  dir.Write("entrypoint.json", R"({"name": "$NAME", "more": "@file:sub/more.yaml"})");
  dir.Write("sub/more.yaml", "size: 11\n");
  dir.Write("a.env", "NAME=n1\n");
}

std::shared_ptr<const Snapshot> OpenIt(const TempDir& dir) {
  return std::make_shared<const Snapshot>(open(dir.path(), {}, {}));
}

// Sets the times of the folder and of everything below it far into the past, so that any change
// from now on moves a stamp (the change times stay as they are).
void Age(const std::string& dir) {
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, 0), 0);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
}

// A time at which every stamp taken now is settled.
Time Later() { return quav::base::Now() + 2 * kStampMargin; }

TEST(Watch, StampsTheFolderAndEveryFileTheLoadRead) {
  TempDir dir;
  Fill(dir);
  std::shared_ptr<const Snapshot> snap = OpenIt(dir);
  ASSERT_FALSE(snap->Stamps.empty());
  EXPECT_EQ(snap->Stamps.front().path, snap->Dir) << "the folder first, stamped before its listing";
  std::set<std::string> paths;
  for (const Stamped& s : snap->Stamps) {
    EXPECT_TRUE(s.stamp.exists) << s.path;
    paths.insert(s.path);
  }
  EXPECT_EQ(paths, (std::set<std::string>{snap->Dir, snap->Dir + "/entrypoint.json",
                                          snap->Dir + "/sub/more.yaml", snap->Dir + "/a.env"}));
}

TEST(Watch, ReadsNothingOnceItsStampsAreSettled) {
  TempDir dir;
  Fill(dir);
  Watch w(OpenIt(dir));
  const Time later = Later();
  // Written a moment ago: the first look compares the bytes, after which the stamps alone do.
  ASSERT_TRUE(w.Unchanged(later));
  const uint64_t reads = readsSoFar();
  EXPECT_TRUE(w.Unchanged(later));
  EXPECT_TRUE(w.Unchanged(later));
  EXPECT_EQ(readsSoFar(), reads);
}

// Every change of what the load read or of the folder's names is seen at the next look: judged by
// the bytes while the files are recent, and by the stamps alone once they are settled (the
// files' times aged first, so that a change within the same tick still moves them).
TEST(Watch, SeesEveryChange) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> change;
  };
  const Case cases[] = {
      {"entrypoint edited in place, same size",
       [](const TempDir& d) {
         d.Write("entrypoint.json", R"({"name": "$NAME", "more": "@file:sub/more.yaml", })");
       }},
      {"include edited in place, same size",
       [](const TempDir& d) { d.Write("sub/more.yaml", "size: 12\n"); }},
      {"include replaced whole",
       [](const TempDir& d) {
         quav::base::WriteFileAtomic(d.path() + "/sub/more.yaml", "size: 12\n", 0600);
       }},
      {"env file edited, same size", [](const TempDir& d) { d.Write("a.env", "NAME=n2\n"); }},
      {"env file added", [](const TempDir& d) { d.Write("b.env", "OTHER=1\n"); }},
      {"env file removed", [](const TempDir& d) { fs::remove(d.path() + "/a.env"); }},
      {"second entrypoint", [](const TempDir& d) { d.Write("entrypoint.yaml", "{}\n"); }},
      {"include removed", [](const TempDir& d) { fs::remove(d.path() + "/sub/more.yaml"); }},
      {"folder replaced",
       [](const TempDir& d) {
         const std::string moved = d.path() + ".old";
         fs::rename(d.path(), moved);
         fs::create_directories(d.path());
         fs::copy(moved, d.path(), fs::copy_options::recursive);
         fs::remove_all(moved);
       }},
  };
  for (bool settled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (settled ? ", settled" : ", recent"));
      TempDir dir;
      Fill(dir);
      if (settled) Age(dir.path());
      Watch w(OpenIt(dir));
      auto now = [settled] { return settled ? Later() : quav::base::Now(); };
      ASSERT_TRUE(w.Unchanged(now()));
      ASSERT_TRUE(w.Unchanged(now()));
      c.change(dir);
      EXPECT_FALSE(w.Unchanged(now()));
    }
  }
}

// Reads every path the snapshot stamped (lists a folder) until its access time is past its
// change times, as a read sets it once the file system's clock has moved on; false when it never
// is within a few seconds (access times not kept).
bool AwaitClockPast(const Snapshot& snap) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const Stamped& s : snap.Stamps) {
    for (;;) {
      struct stat st;
      if (::stat(s.path.c_str(), &st) != 0) break;
      auto later = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
      };
      if (later(st.st_atim, st.st_mtim) && later(st.st_atim, st.st_ctim)) break;
      if (std::chrono::steady_clock::now() > until) return false;
      if (S_ISDIR(st.st_mode)) {
        for (const auto& e : fs::directory_iterator(s.path)) (void)e;
      } else {
        (void)quav::base::ReadFile(s.path);
      }
      std::this_thread::yield();
    }
  }
  return true;
}

// Files written a moment ago, read again once the file system's clock has moved on: one look
// compares them with what the load read, and from then on their stamps alone are trusted, the
// margin not yet passed.
TEST(Watch, ReadsNothingOnceTheFileSystemsClockIsSeenPastTheStamps) {
  TempDir dir;
  Fill(dir);
  std::shared_ptr<const Snapshot> snap = OpenIt(dir);
  if (!AwaitClockPast(*snap)) GTEST_SKIP() << "this file system keeps no access times";
  Watch w(snap);
  const Time now = quav::base::Now();
  ASSERT_TRUE(w.Unchanged(now));
  const uint64_t reads = readsSoFar();
  EXPECT_TRUE(w.Unchanged(now));
  EXPECT_TRUE(w.Unchanged(quav::base::Now()));
  EXPECT_EQ(readsSoFar(), reads);
  // An edit keeps nothing of the stamps it moved.
  dir.Write("sub/more.yaml", "size: 12\n");
  EXPECT_FALSE(w.Unchanged(quav::base::Now()));
}

// A name that is none of the configuration's, made or removed in the folder, moves the folder's
// stamp: one listing shows the same names, and nothing is read again.
TEST(Watch, AFileBesideTheConfigurationCostsOneListing) {
  TempDir dir;
  Fill(dir);
  Age(dir.path());
  Watch w(OpenIt(dir));
  ASSERT_TRUE(w.Unchanged(Later()));
  dir.Write(".host-serving.json", "{}");
  uint64_t reads = readsSoFar();
  EXPECT_TRUE(w.Unchanged(Later()));
  EXPECT_EQ(readsSoFar(), reads + 1) << "the folder listed once, no document read";
  reads = readsSoFar();
  EXPECT_TRUE(w.Unchanged(Later()));
  fs::remove(dir.path() + "/.host-serving.json");
  EXPECT_TRUE(w.Unchanged(Later()));
  EXPECT_EQ(readsSoFar(), reads + 1);
  dir.Write("b.env", "B=1\n");
  EXPECT_FALSE(w.Unchanged(Later())) << "an env file is the configuration's";
}

// An edit within one tick of a coarse file-system clock can leave size and times as they were:
// here the snapshot is given the stamps of the files as edited. While those stamps are recent,
// the bytes show the edit.
TEST(Watch, AnEditThatKeepsTheStampsIsSeenWhileTheyAreRecent) {
  TempDir dir;
  Fill(dir);
  Snapshot snap = open(dir.path(), {}, {});
  dir.Write("sub/more.yaml", "size: 12\n");
  dir.Write("a.env", "NAME=n2\n");
  for (Stamped& s : snap.Stamps) s.stamp = stampOf(s.path);
  Watch w(std::make_shared<const Snapshot>(std::move(snap)));
  const uint64_t reads = readsSoFar();
  EXPECT_FALSE(w.Unchanged(quav::base::Now()));
  EXPECT_GT(readsSoFar(), reads);
}

TEST(Watch, AFolderWithoutAnEntrypoint) {
  TempDir dir;
  const std::string missing = dir.path() + "/cfg";
  {
    Watch w(stampNow(missing));
    EXPECT_TRUE(w.Unchanged(quav::base::Now()));
    fs::create_directories(missing);
    EXPECT_FALSE(w.Unchanged(quav::base::Now())) << "the folder made";
  }
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "recent");
    dir.Write("cfg/a.env", "A=1\n");
    fs::remove(missing + "/entrypoint.json");
    if (settled) Age(missing);
    Watch w(stampNow(missing));
    const Time now = settled ? Later() : quav::base::Now();
    EXPECT_TRUE(w.Unchanged(now));
    EXPECT_TRUE(w.Unchanged(now));
    dir.Write("cfg/entrypoint.json", "{}");
    EXPECT_FALSE(w.Unchanged(settled ? Later() : quav::base::Now())) << "an entrypoint made";
  }
}

// A stamp of the folder taken now, as if it were taken later: its times then lie well before the
// margin, and it is trusted.
Stamped SettledStampOf(const std::string& dir) {
  Stamped s = stampNow(dir);
  s.taken = Later();
  return s;
}

TEST(ListStampedFolder, AnswersTheListingASettledStampWasSeenWithAndListsAgainOtherwise) {
  TempDir dir;
  dir.Write("entrypoint.json", "{}");
  dir.Write("a.env", "A=1\n");
  const Stamped first = SettledStampOf(dir.path());
  EXPECT_EQ(listStampedFolder(first).envNames, (std::vector<std::string>{"a.env"}));

  // A change moves the stamp: the folder is listed again.
  dir.Write("b.env", "B=1\n");
  const Stamped second = SettledStampOf(dir.path());
  ASSERT_NE(second.stamp, first.stamp);
  EXPECT_EQ(listStampedFolder(second).envNames, (std::vector<std::string>{"a.env", "b.env"}));

  // The names a settled stamp was listed with stand for it (an unchanged folder keeps them) ...
  dir.Write("c.env", "C=1\n");
  const uint64_t reads = readsSoFar();
  folderListing kept = listStampedFolder(second);
  EXPECT_EQ(readsSoFar(), reads) << "the folder read again";
  EXPECT_EQ(kept.envNames, (std::vector<std::string>{"a.env", "b.env"}));
  EXPECT_TRUE(kept.entrypoints[0]);
  EXPECT_TRUE(kept.regular[0]);

  // ... but a stamp too recent to trust proves nothing, and neither does a missing folder.
  Stamped recent = second;  // the same stamp, taken when the folder had just changed
  recent.taken = quav::base::Now();
  EXPECT_EQ(listStampedFolder(recent).envNames,
            (std::vector<std::string>{"a.env", "b.env", "c.env"}));
  Stamped gone = SettledStampOf(dir.path() + "/none");
  EXPECT_FALSE(gone.stamp.exists);
  EXPECT_THROW(listStampedFolder(gone), std::exception);
}

}  // namespace
}  // namespace plydoc
