/*
 * Checks the lexical path helpers against tables of inputs and expected texts, then checks AbsPath
 * against a scratch directory on disk. The table tests need no file system. The AbsPath tests
 * change state that belongs to the whole process, the working directory and $PWD, so their fixture
 * saves both first and restores them afterwards. Besides the tables, two properties are checked:
 * cleaning a cleaned path changes nothing, and a relative path joined to its base gives the
 * cleaned target.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace quav::base {
namespace {

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "abc/def/../../../ghi/jkl/../../../mno" the first two ".." remove def and abc, and the
  // third has nothing left to remove, so it stays. The same happens after ghi/jkl, which gives
  // "../../mno". A name with a colon, as in "a/../b:/../../c", is an ordinary element.
  const Case cases[] = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///", "/"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {".abc/..abc/...", ".abc/..abc/..."},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../../b", "../b"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want) << c.want;
  }
}

TEST(Path, Join) {
  struct Case {
    std::vector<std::string_view> elems;
    const char* want;
  };
  // A list with no text in it gives "", unlike CleanPath, which turns "" into ".". A later element
  // that starts with a slash does not restart the path: {"a", "/b"} gives "a/b".
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"/"}, "/"},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"/a", "b"}, "/a/b"},
      {{"a", "/b"}, "a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"/", "a", "b"}, "/a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"a/b", "../../../c"}, "../c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.elems), c.want);
  }
  // The table goes through the vector overload, so the one with two arguments is called here.
  EXPECT_EQ(JoinPath("/srv", "x/./y"), "/srv/x/y");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(Path, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: no relative path
  };
  // Elements are compared whole, so "ab/cd" to "ab/cde" goes up and down again although one text
  // begins with the other. From "a/b/c" to "a/c/d" only a is shared: two steps up, then c/d. From
  // ".." to "a" there is no answer, since the text does not tell the name of the folder to go back
  // into.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a", "/b/c", "../b/c"},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"", "a", "a"},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
      {"a", "/b", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = RelPath(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.base << " " << c.target << " gave " << got.value_or("");
      continue;
    }
    // Stops the test when there is no value, because *got below would then be undefined.
    ASSERT_TRUE(got.has_value()) << c.base << " " << c.target;
    EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    // The answer leads from base to target.
    EXPECT_EQ(JoinPath(c.base, *got), CleanPath(c.target)) << c.base << " " << c.target;
  }
}

TEST(Path, DirBaseExtSplit) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
    const char* ext;
    const char* split_dir;
    const char* split_file;
  };
  // For "x/" DirPath gives "x" and SplitPath an empty name, while BasePath drops the slash first
  // and gives "x". ExtPath looks behind the last slash only, so "a.dir/" has no extension although
  // its base is "a.dir". SplitPath does not clean: its two parts of "a//b//c" put together are the
  // input again.
  const Case cases[] = {
      {"", ".", ".", "", "", ""},
      {".", ".", ".", ".", "", "."},
      {"/.", "/", ".", ".", "/", "."},
      {"/", "/", "/", "", "/", ""},
      {"////", "/", "/", "", "////", ""},
      {"/foo", "/", "foo", "", "/", "foo"},
      {"x/", "x", "x", "", "x/", ""},
      {"abc", ".", "abc", "", "", "abc"},
      {"abc/def", "abc", "def", "", "abc/", "def"},
      {"a/b/.x", "a/b", ".x", ".x", "a/b/", ".x"},
      {"a/b/c.", "a/b", "c.", ".", "a/b/", "c."},
      {"a/b/c.x", "a/b", "c.x", ".x", "a/b/", "c.x"},
      {"path.pb.go", ".", "path.pb.go", ".go", "", "path.pb.go"},
      {"a.dir/b", "a.dir", "b", "", "a.dir/", "b"},
      {"a.dir/", "a.dir", "a.dir", "", "a.dir/", ""},
      {"a//b//c", "a/b", "c", "", "a//b//", "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirPath(c.in), c.dir) << c.in;
    EXPECT_EQ(BasePath(c.in), c.base) << c.in;
    EXPECT_EQ(ExtPath(c.in), c.ext) << c.in;
    auto [dir, file] = SplitPath(c.in);
    EXPECT_EQ(dir, c.split_dir) << c.in;
    EXPECT_EQ(file, c.split_file) << c.in;
  }
  EXPECT_TRUE(IsAbsPath("/a"));
  EXPECT_TRUE(IsAbsPath("/"));
  EXPECT_FALSE(IsAbsPath("a/b"));
  EXPECT_FALSE(IsAbsPath(""));
}

// Changes the working directory and $PWD, and puts both back.
class AbsPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_wd_ = std::filesystem::current_path();
    // The text is copied at once, since a later setenv may invalidate the pointer. An unset
    // variable is told apart from an empty one, because TearDown has to unset it again and not set
    // it to "".
    const char* pwd = std::getenv("PWD");
    had_pwd_ = pwd != nullptr;
    if (had_pwd_) old_pwd_ = pwd;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/quav-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The real path, so that comparisons do not depend on a linked /tmp.
    dir_ = std::filesystem::canonical(tmpl).string();
    std::filesystem::create_directory(dir_ + "/real");
    // The two names lead to one folder, which lets a test tell which spelling AbsPath kept.
    std::filesystem::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  }
  void TearDown() override {
    // Goes back before the scratch directory is removed, so that the process does not stand in a
    // deleted folder.
    std::filesystem::current_path(old_wd_);
    if (had_pwd_) {
      ::setenv("PWD", old_pwd_.c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
    // Removes the link itself without following it.
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path old_wd_;
  bool had_pwd_ = false;
  std::string old_pwd_;
  // The resolved scratch directory, with no slash at its end; the tests append "/real" and
  // "/link".
  std::string dir_;
};

TEST_F(AbsPathTest, AgainstTheWorkingDirectory) {
  std::filesystem::current_path(dir_ + "/real");
  ::unsetenv("PWD");
  // Comparing the optional with a text also fails when it is empty, so no separate check is
  // needed.
  EXPECT_EQ(AbsPath("a/../b/"), dir_ + "/real/b");
  EXPECT_EQ(AbsPath(""), dir_ + "/real");
  EXPECT_EQ(AbsPath(".."), dir_);
  // A rooted path is cleaned and takes nothing from the working directory.
  EXPECT_EQ(AbsPath("/x//y/../z"), "/x/z");
}

TEST_F(AbsPathTest, KeepsALinkedPwdThatNamesTheSameFolder) {
  // After this the system reports the working directory as .../real; the linked spelling survives
  // in $PWD alone.
  std::filesystem::current_path(dir_ + "/link");
  ::setenv("PWD", (dir_ + "/link").c_str(), 1);
  EXPECT_EQ(AbsPath("a"), dir_ + "/link/a");
  // A $PWD that names another folder is not believed.
  ::setenv("PWD", dir_.c_str(), 1);
  EXPECT_EQ(AbsPath("a"), dir_ + "/real/a");
  ::setenv("PWD", "relative", 1);
  // A $PWD that is not an absolute path is passed over as well, and the real folder is used.
  EXPECT_EQ(AbsPath("a"), dir_ + "/real/a");
}

}  // namespace
}  // namespace quav::base
