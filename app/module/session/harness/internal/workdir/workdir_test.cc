/*
 * Pins how a working folder's path is cleaned and which folders are turned down, down to the exact
 * error texts. The cleaning cases are plain string work, while the checks run against real files
 * and links made in a temporary folder. A small helper turns a thrown error into its text, so that
 * acceptance and refusal are compared in the same way.
 */
#include "app/module/session/harness/internal/workdir/workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::session::harness::workdir {
namespace {

// An empty path cleans to ".", so a missing folder name can be noticed only before cleaning. A
// rooted path cannot climb above "/", which is why "/../x" gives "/x".
TEST(OfTest, LexicallyCleaned) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/home/ana//work/./repo/", "/home/ana/work/repo"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"rel/./dir/..", "rel"},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(c.in), c.want) << c.in;
}

std::string CheckError(const std::string& dir) {
  try {
    Check(dir);
  } catch (const base::Error& e) {
    return e.text();
  }
  return "";
}

TEST(CheckTest, Failures) {
  base::TempDir tmp;
  std::string file = tmp.path() + "/file";
  base::WriteFileAtomic(file, "x");
  std::string link = tmp.path() + "/link";
  ASSERT_EQ(::symlink(tmp.path().c_str(), link.c_str()), 0);
  std::string dangling = tmp.path() + "/dangling";
  // The link is made although its target does not exist, because symlink does not look at the
  // target.
  ASSERT_EQ(::symlink((tmp.path() + "/gone").c_str(), dangling.c_str()), 0);

  EXPECT_EQ(CheckError(tmp.path()), "");
  EXPECT_EQ(CheckError(link), "");  // a link to a folder serves
  EXPECT_EQ(CheckError(""), "the run has no working folder");
  EXPECT_EQ(CheckError(tmp.path() + "/missing"),
            "the working folder is not there: " + tmp.path() + "/missing");
  // The error names the link as it was given, not the target that is gone.
  EXPECT_EQ(CheckError(dangling), "the working folder is not there: " + dangling);
  EXPECT_EQ(CheckError(file), "the working folder is not a folder: " + file);
}

TEST(CheckTest, UnreadableKeepsTheCause) {
  base::TempDir tmp;
  std::string file = tmp.path() + "/file";
  base::WriteFileAtomic(file, "x");
  // A path through a file cannot be examined (ENOTDIR), which is not "not there".
  std::string through = file + "/sub";
  try {
    Check(through);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.text().starts_with("the working folder cannot be read: ")) << e.text();
    const base::ErrnoError* cause = base::As<base::ErrnoError>(e);
    // The assertion ends the test here when no cause is attached, before the pointer is followed.
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->err(), ENOTDIR);
    EXPECT_EQ(e.text(), "the working folder cannot be read: " + cause->text());
  }
}

}  // namespace
}  // namespace quav::session::harness::workdir
