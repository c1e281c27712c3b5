/*
 * Covers the front matter reader with a table of texts and the folder walk with real trees in a
 * temporary folder. The walk tests build files, links and a pipe, call Read, and compare the order
 * of the skills, their paths and their error texts. Each expected order follows from names being
 * sorted within a folder.
 */
#include "app/module/session/harness/internal/skillfile/skillfile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "base/temp_dir.h"

namespace quav::session::harness::skillfile {
namespace {

namespace fs = std::filesystem;

// One row of the table: `what` labels the case, `text` goes to Front, and the last two are the
// values expected back.
struct FrontCase {
  const char* what;
  std::string text;
  std::string name;
  std::string description;
};

TEST(FrontTest, ReadsNameAndDescription) {
  const FrontCase cases[] = {
      {"plain", "---\nname: deploy\ndescription: Ships it\n---\nbody", "deploy", "Ships it"},
      {"no front matter", "# deploy\nname: x\n", "", ""},
      {"no closing line", "---\nname: deploy\ndescription: x\n", "", ""},
      {"closed by dots, marks with trailing blanks", "--- \t\nname: a\n... \nname: b\n", "a", ""},
      {"byte-order mark and CR LF", "\xEF\xBB\xBF---\r\nname: crlf\r\n---\r\n", "crlf", ""},
      {"folded block",
       "---\ndescription: >\n  first line\n  second line\n\n  third line\nname: n\n---\n", "n",
       "first line second line\nthird line"},
      {"literal block", "---\ndescription: |  ignored\n    one\n      two\n\n    three\n---\n", "",
       "one\n  two\n\nthree"},
      {"block line shorter than the indentation", "---\ndescription: |\n    deep\n  x\n---\n", "",
       "deep\nx"},
      {"block line indented less, longer than the indentation",
       "---\ndescription: |\n    deep\n  wide line\n---\n", "", "deep\nwide line"},
      {"block line indented less, its first character not ASCII",
       "---\ndescription: >\n   abc\n \xC3\xA9t\xC3\xA9\n---\n", "", "abc \xC3\xA9t\xC3\xA9"},
      {"single quotes", "---\nname: 'it''s here' trailing\n---\n", "it's here", ""},
      {"double quotes with escapes", "---\ndescription: \"a\\tb\\n\\\"c\\\\\" after\n---\n", "",
       "a\tb\n\"c\\"},
      {"unclosed quote runs to the end", "---\nname: \"open\n  more\n---\n", "open more", ""},
      {"comment after a plain value", "---\nname: deploy # the name\n---\n", "deploy", ""},
      {"hash without a space is kept", "---\nname: c#sharp\n---\n", "c#sharp", ""},
      {"plain value continued", "---\ndescription: one\n  two\n\n  three\n---\n", "",
       "one two three"},
      {"empty value continued", "---\nname:\n  spread\n---\n", "spread", ""},
      {"later key wins", "---\nname: first\nname: second\n---\n", "second", ""},
      {"other keys and their continuations are passed over",
       "---\nmeta:\n  name: inner\n# name: comment\n nope: x\nname: outer\n---\n", "outer", ""},
      {"key trimmed, text without colon skipped", "---\nstray line\nname : spaced\n---\n", "spaced",
       ""},
  };
  for (const FrontCase& c : cases) {
    // Names the row in a failure message, since all rows share the same two checks.
    SCOPED_TRACE(c.what);
    FrontMatter fm = Front(c.text);
    EXPECT_EQ(fm.name, c.name);
    EXPECT_EQ(fm.description, c.description);
  }
}

// An ofstream does not create folders, so the parents are made first. Binary mode keeps the bytes
// as given.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own temporary folder. `skills_` is only a path at first: a test that writes
// nothing there sees a missing skills folder. It is built from `tmp_`, so it must be declared
// after it.
class ReadTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"skillfile_test"};
  std::string skills_ = tmp_.path() + "/skills";
};

TEST_F(ReadTest, WalksSkillFoldersInNameOrder) {
  Write(skills_ + "/b/SKILL.md", "---\nname: Bee\ndescription: second\n---\nbody");
  Write(skills_ + "/a/SKILL.md", "no front matter");
  // "group" has no SKILL.md of its own, so it is no skill at depth 1 but leads to "inner" when the
  // walk may go deeper.
  Write(skills_ + "/group/inner/SKILL.md", "x");
  Write(skills_ + "/group/inner/deeper/SKILL.md", "a skill folder is not looked into");
  Write(skills_ + "/.hidden/SKILL.md", "x");
  Write(skills_ + "/file.md", "not a folder");
  fs::create_directories(skills_ + "/c/SKILL.md");  // a folder by that name is no skill

  ReadResult one = Read(skills_, "", 1, false, 10);
  // Of the entries only "a" and "b" count here: ".hidden" is skipped by name, "file.md" is no
  // folder, and "c" and "group" hold no regular SKILL.md.
  ASSERT_EQ(one.skills.size(), 2u);
  // Without front matter the folder's name serves as the skill's name, and the text is still
  // returned as content.
  EXPECT_EQ(one.skills[0], (Skill{"a", "", "a/SKILL.md", "no front matter", ""}));
  EXPECT_EQ(one.skills[1], (Skill{"Bee", "second", "b/SKILL.md",
                                  "---\nname: Bee\ndescription: second\n---\nbody", ""}));
  EXPECT_FALSE(one.more);

  ReadResult deep = Read(skills_, ".system", 6, true, 10);
  std::vector<std::string> paths;
  for (const Skill& s : deep.skills) paths.push_back(s.Path);
  // "." sorts before the letters, so the hidden folder comes first. "deeper" is missing although
  // the depth would allow it, because its parent is already a skill.
  EXPECT_EQ(paths,
            (std::vector<std::string>{".system/.hidden/SKILL.md", ".system/a/SKILL.md",
                                      ".system/b/SKILL.md", ".system/group/inner/SKILL.md"}));
  EXPECT_EQ(deep.skills[3].Name, "inner");
}

TEST_F(ReadTest, TheSkillsFolderItself) {
  EXPECT_EQ(Read(skills_, "", 1, false, 10).skills.size(), 0u);  // missing: nothing, no error
  // Puts a regular file where the skills folder should be.
  Write(skills_, "a file");
  try {
    Read(skills_, "", 1, false, 10);
    // Reached only if Read did not throw.
    ADD_FAILURE() << "read";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), skills_ + " is not a folder");
  }
}

TEST_F(ReadTest, SizeLimit) {
  // The limit is inclusive: 262144 bytes are read, one more is not.
  Write(skills_ + "/at/SKILL.md", std::string(kMaxSkillBytes, 'x'));
  Write(skills_ + "/over/SKILL.md", std::string(kMaxSkillBytes + 1, 'x'));
  ReadResult r = Read(skills_, "", 1, false, 10);
  ASSERT_EQ(r.skills.size(), 2u);
  EXPECT_EQ(r.skills[0].Content.size(), static_cast<size_t>(kMaxSkillBytes));
  EXPECT_EQ(r.skills[0].Error, "");
  EXPECT_EQ(r.skills[1].Content, "");
  EXPECT_EQ(r.skills[1].Error, "over 256 KiB, not read");
  // The front matter was never read, so the name comes from the folder.
  EXPECT_EQ(r.skills[1].Name, "over");
}

TEST_F(ReadTest, InvalidUTF8IsReplaced) {
  // The two bad bytes after "a" form one run and become one mark. The lone \xc3 at the end is the
  // start of an unfinished sequence and gets its own.
  Write(skills_ + "/u/SKILL.md", "---\nname: a\xff\xfe b\n---\n\xc3");
  ReadResult r = Read(skills_, "", 1, false, 10);
  ASSERT_EQ(r.skills.size(), 1u);
  EXPECT_EQ(r.skills[0].Content, "---\nname: a\xEF\xBF\xBD b\n---\n\xEF\xBF\xBD");
  EXPECT_EQ(r.skills[0].Name, "a\xEF\xBF\xBD b");
}

TEST_F(ReadTest, CapAtTheMostSkills) {
  // Three digits keep byte order equal to number order, so the first 500 of the 501 folders end at
  // s499.
  for (int i = 0; i < 501; ++i) Write(fmt::format("{}/s{:03}/SKILL.md", skills_, i), "x");
  ReadResult r = Read(skills_, "", 1, false, 500);
  EXPECT_EQ(r.skills.size(), 500u);
  EXPECT_TRUE(r.more);
  EXPECT_EQ(r.skills.back().Name, "s499");
  // A cap equal to the number of skills leaves nothing out.
  EXPECT_FALSE(Read(skills_, "", 1, false, 501).more);
}

TEST_F(ReadTest, LinkedFoldersAreWalkedOnce) {
  Write(skills_ + "/group/one/SKILL.md", "x");
  // The target is relative to "group", the folder holding the link, so ".." is the skills folder.
  // Its real path is recorded when the walk begins, which stops the loop.
  fs::create_directory_symlink("..", skills_ + "/group/loop");  // back to the skills folder
  fs::create_directory_symlink("group", skills_ + "/again");
  ReadResult r = Read(skills_, "", 6, false, 10);
  ASSERT_EQ(r.skills.size(), 1u);
  // The later visit to "group" finds its real path already recorded and adds nothing.
  EXPECT_EQ(r.skills[0].Path, "again/one/SKILL.md");  // "again" sorts first and walks group
}

TEST_F(ReadTest, FilesAreReadOnlyFromInsideTheSkillsFolder) {
  Write(tmp_.path() + "/elsewhere/leak/SKILL.md", "---\nname: leak\n---\n");
  Write(tmp_.path() + "/secret", "private");
  Write(skills_ + "/inside/SKILL.md", "kept");
  // The folder itself is a link leading outside. Examining it follows the link, so the skill is
  // found and listed, but the open is refused.
  fs::create_directory_symlink(tmp_.path() + "/elsewhere/leak", skills_ + "/leak");
  fs::create_directories(skills_ + "/linked");
  // Here the folder is inside and only the file is a link, which is refused with a different
  // error.
  fs::create_symlink(tmp_.path() + "/secret", skills_ + "/linked/SKILL.md");
  fs::create_directories(skills_ + "/fifo");
  // Opening a pipe that nobody writes to could block, so the walk has to rule it out by its type
  // before any open.
  ASSERT_EQ(::mkfifo((skills_ + "/fifo/SKILL.md").c_str(), 0600), 0);
  ReadResult r = Read(skills_, "", 1, false, 10);
  // The pipe is no regular file, so no skill; the two links are listed but not read.
  ASSERT_EQ(r.skills.size(), 3u);
  EXPECT_EQ(r.skills[0].Name, "inside");
  EXPECT_EQ(r.skills[0].Content, "kept");
  EXPECT_EQ(r.skills[1].Name, "leak");
  EXPECT_EQ(r.skills[1].Content, "");
  EXPECT_EQ(r.skills[1].Error, "open leak/SKILL.md: path escapes from its folder");
  EXPECT_EQ(r.skills[2].Name, "linked");
  EXPECT_EQ(r.skills[2].Content, "");
  EXPECT_EQ(r.skills[2].Error, "linked/SKILL.md is not a regular file");
}

}  // namespace
}  // namespace quav::session::harness::skillfile
