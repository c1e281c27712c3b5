/*
 * Checks the path list functions, the edit through a store and the command link, each at its own
 * level. Two tables call the pure functions directly and compare whole answers. The EditPath tests
 * pass a CommandPath edit to a store kept in memory, then look at what was written and how often
 * it was announced, so the real environment is not involved. The link tests run LinkCommand on
 * real symbolic links under a temporary folder and read the links back after the call.
 */
#include "app/internal/winenv/winenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::winenv {
namespace {

namespace fs = std::filesystem;

TEST(SamePathTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Backslashes in the raw strings stand for themselves, so the third row ends in two backslashes
  // and two slashes, and all four come off. The row with %LOCALAPPDATA% differs because variables
  // are compared as plain text.
  const Case cases[] = {
      {R"(C:\Tools\)", R"(c:\tools)", true},
      {R"(C:\Tools)", "  C:\\TOOLS/ ", true},
      {R"(C:\Tools\\//)", R"(C:\Tools)", true},
      {"C:\\\xC3\x84rger", "c:\\\xC3\xA4RGER", true},  // Ä and ä fold alike
      {R"(C:\Tools)", R"(C:\Tool)", false},
      {R"(%LOCALAPPDATA%\quav\bin)", R"(C:\Users\ada\AppData\Local\quav\bin)", false},
      {R"(C:\Tools\bin)", R"(C:\Tools)", false},
      {"C:\\\xFF", "C:\\\xFE", false},  // bytes that are not UTF-8 equal only themselves
      {"", "  ", true},
  };
  // Both directions are tried because the comparison walks two texts at once: in the Tools and
  // Tool row the leftover "s" is on the left in one call and on the right in the other.
  for (const Case& c : cases) {
    EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(SamePath(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// The three edits as one table: each row is an operation on a path and a folder (a root for
// CommandPath) and what it answers.
TEST(PathListTest, Table) {
  // Unscoped, so that the failure message below can print the operation as a number: 0 for kWith,
  // 1 for kWithout, 2 for kCommand.
  enum Op { kWith, kWithout, kCommand };
  struct Case {
    Op op;
    const char* path;
    const char* folder;
    const char* want;
    bool changed;
  };
  const char* R = R"(C:\Users\ada\AppData\Local\quav)";
  // Whether an empty entry survives kCommand depends on its place. In "A;;B;" plus root it stands
  // before B and stays. In "A;;" plus root the removal leaves "A;", and the addition drops that
  // trailing separator before it appends the bin folder.
  const Case cases[] = {
      {kWith, "", R"(C:\x)", R"(C:\x)", true},
      {kWith, "A;B", R"(C:\x)", R"(A;B;C:\x)", true},
      {kWith, "A;B;;", R"(C:\x)", R"(A;B;C:\x)", true},
      {kWith, ";;", R"(C:\x)", R"(C:\x)", true},
      {kWith, "A; c:\\X\\ ;B;", R"(C:\x)", "A; c:\\X\\ ;B;", false},  // untouched as given
      {kWithout, R"(A;C:\x;B)", R"(C:\x)", "A;B", true},
      {kWithout, R"(C:\x;A;;B;c:\X\)", R"(C:\x)", "A;;B", true},
      {kWithout, R"(;A;C:\x;)", R"(C:\x)", ";A;", true},
      {kWithout, "A;;B;", R"(C:\x)", "A;;B;", false},
      {kWithout, "", R"(C:\x)", "", false},
      {kCommand, "", R, R"(C:\Users\ada\AppData\Local\quav\bin)", true},
      {kCommand, R"(A;c:\users\ada\appdata\local\QUAV\BIN\)", R,
       R"(A;c:\users\ada\appdata\local\QUAV\BIN\)", false},
      {kCommand, R"(A;C:\Users\ada\AppData\Local\quav\;B)", R,
       R"(A;B;C:\Users\ada\AppData\Local\quav\bin)", true},
      {kCommand, R"(A;;B;C:\Users\ada\AppData\Local\quav)", R,
       R"(A;;B;C:\Users\ada\AppData\Local\quav\bin)", true},
      {kCommand, R"(A;;C:\Users\ada\AppData\Local\quav)", R,
       R"(A;C:\Users\ada\AppData\Local\quav\bin)", true},
      {kCommand, R"(C:\Users\ada\AppData\Local\quav\resources\bin;A)", R,
       R"(A;C:\Users\ada\AppData\Local\quav\bin)", true},
      // Taking the old entries off changes the path even when the new one is there already.
      {kCommand, R"(C:\Users\ada\AppData\Local\quav\bin;C:\Users\ada\AppData\Local\quav)", R,
       R"(C:\Users\ada\AppData\Local\quav\bin)", true},
      // An entry written with a variable is another entry than its expanded form.
      {kCommand, R"(%LOCALAPPDATA%\quav\bin)", R,
       R"(%LOCALAPPDATA%\quav\bin;C:\Users\ada\AppData\Local\quav\bin)", true},
  };
  for (const Case& c : cases) {
    Edited got = c.op == kWith      ? PathWith(c.path, c.folder)
                 : c.op == kWithout ? PathWithout(c.path, c.folder)
                                    : CommandPath(c.path, c.folder);
    // Edited's own equality compares the text and the flag together. The parentheses keep the
    // macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(got, (Edited{c.want, c.changed})) << "op " << c.op << " on " << c.path;
    if (c.op == kCommand) {
      // A second run finds nothing more to do.
      EXPECT_EQ(CommandPath(got.path, c.folder), (Edited{got.path, false})) << got.path;
    }
  }
}

// A command path kept in memory, noting every write and announcement; each step can be made to
// fail.
class MemoryStore : public PathStore {
 public:
  // Empty stands for a missing value, which Read answers as a default StoredPath: empty text of
  // type kMissing.
  std::optional<StoredPath> value;
  bool fail_read = false, fail_write = false, fail_announce = false;
  std::vector<StoredPath> writes;
  int announced = 0;

  StoredPath Read() override {
    if (fail_read) throw base::Error("access denied");
    return value.value_or(StoredPath{});
  }
  void Write(const std::string& text, ValueType type) override {
    // Thrown before anything is noted, so a refused write leaves both the list and the value as
    // they were.
    if (fail_write) throw base::Error("write refused");
    writes.push_back({text, type});
    value = StoredPath{text, type};
  }
  void Announce() override {
    // Counted before the failure, so the number covers attempts and not only announcements that
    // succeeded.
    ++announced;
    if (fail_announce) throw base::Error("timed out");
  }
};

// The root is captured by copy because callers pass a literal: the temporary string made from it
// is gone before a stored edit might run.
PathEdit For(const std::string& root) {
  return [root](const std::string& path) { return CommandPath(path, root); };
}

TEST(EditPathTest, AMissingValueIsMadeAsExpandedTextAndAnnounced) {
  MemoryStore store;
  EditPath(store, For(R"(C:\q)"));
  ASSERT_EQ(store.writes.size(), 1u);
  EXPECT_EQ(store.writes[0].text, R"(C:\q\bin)");
  EXPECT_EQ(store.writes[0].type, ValueType::kExpandedText);
  EXPECT_EQ(store.announced, 1);
}

TEST(EditPathTest, KeepsTheValueTypeAndExpandsNothing) {
  // The path starts with a variable, and the expected text still holds %USERPROFILE% as written,
  // whichever type the value has.
  for (ValueType type : {ValueType::kText, ValueType::kExpandedText}) {
    MemoryStore store;
    store.value = StoredPath{R"(%USERPROFILE%\bin)", type};
    EditPath(store, For(R"(C:\q)"));
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(store.writes[0].text, R"(%USERPROFILE%\bin;C:\q\bin)");
    EXPECT_EQ(store.writes[0].type, type);
  }
}

TEST(EditPathTest, NoChangeWritesAndAnnouncesNothing) {
  MemoryStore store;
  // This entry equals C:\q\bin once case is folded and the trailing backslash is off. It is
  // neither the root nor its resources\bin, so none of the three steps changes the path.
  store.value = StoredPath{R"(A;c:\Q\BIN\)", ValueType::kText};
  EditPath(store, For(R"(C:\q)"));
  EXPECT_TRUE(store.writes.empty());
  EXPECT_EQ(store.announced, 0);
}

TEST(EditPathTest, FailuresOfTheStoreAreThrownButNotOfTheAnnouncement) {
  MemoryStore read_fails;
  read_fails.fail_read = true;
  EXPECT_THROW(EditPath(read_fails, For(R"(C:\q)")), base::Error);
  EXPECT_EQ(read_fails.announced, 0);

  MemoryStore write_fails;
  write_fails.fail_write = true;
  EXPECT_THROW(EditPath(write_fails, For(R"(C:\q)")), base::Error);
  // The exception leaves EditPath before Announce is reached, so programs are not told of a change
  // that did not happen.
  EXPECT_EQ(write_fails.announced, 0);

  MemoryStore announce_fails;
  announce_fails.fail_announce = true;
  EXPECT_NO_THROW(EditPath(announce_fails, For(R"(C:\q)")));
  EXPECT_EQ(announce_fails.writes.size(), 1u);
}

// The command link under a temporary home folder, with an install root beside it.
class LinkCommandTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in order of declaration, and the paths
  // below are built from its path.
  base::TempDir tmp_{"winenv"};
  std::string home_ = tmp_.path() + "/home";
  std::string root_ = tmp_.path() + "/install";
  std::string link_ = CommandLinkPath(home_);
  std::string target_ = root_ + "/bin/quav";

  // Only folders are made. The target file itself never exists, so the links in these tests
  // dangle, and .local/bin is left for LinkCommand or the single test to make.
  void SetUp() override {
    base::MakeDirs(root_ + "/bin", 0755);
    base::MakeDirs(home_, 0700);
  }
  // Gives the target as it is written in the link, unresolved, and throws when there is no link at
  // that place.
  std::string LinkTarget() { return fs::read_symlink(link_).string(); }
};

TEST_F(LinkCommandTest, MakesTheFolderAndTheLinkThenFindsNothingToDo) {
  EXPECT_EQ(link_, home_ + "/.local/bin/quav");
  EXPECT_TRUE(LinkCommand(link_, target_, root_));
  EXPECT_EQ(LinkTarget(), target_);
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.local/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The link's text now equals the target, which answers false before the question of ownership
  // comes up.
  EXPECT_FALSE(LinkCommand(link_, target_, root_));
  EXPECT_EQ(LinkTarget(), target_);
}

TEST_F(LinkCommandTest, ReplacesTheInstallsOwnLinkEvenWhenItDangles) {
  base::MakeDirs(home_ + "/.local/bin", 0755);
  // The last target is relative to the link's folder: three steps up from home/.local/bin is the
  // temporary folder, so it names install/old/quav inside the root. None of these files exists, so
  // ownership has to be decided from the written path, as realpath fails.
  for (const std::string& old :
       {root_ + "/quav", root_ + "/resources/bin/quav", std::string("../../../install/old/quav")}) {
    // Creating a symbolic link fails where something already exists, so the link from the pass
    // before goes first. On the first pass there is nothing to remove, which is no error.
    fs::remove(link_);
    fs::create_symlink(old, link_);
    EXPECT_TRUE(LinkCommand(link_, target_, root_)) << old;
    EXPECT_EQ(LinkTarget(), target_) << old;
  }
  // Nothing of the replacement is left behind in the folder.
  size_t entries = 0;
  // The iterator also lists names that begin with a dot, so a temporary link left over from the
  // replacement would be counted.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_ + "/.local/bin")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(LinkCommandTest, RefusesAndLeavesAloneWhatIsNotItsLink) {
  base::MakeDirs(home_ + "/.local/bin", 0755);
  struct Setup {
    // A plain function pointer, so the lambdas below can capture nothing and get the link and the
    // temporary folder as arguments.
    const char* what;
    void (*make)(const std::string& link, const std::string& tmp);
  };
  // The neighbour row works on the character after the root's text: in "install-other" it is "-"
  // and not "/", so a bare prefix match is not enough to own the link.
  const Setup setups[] = {
      {"a file", [](const std::string& link,
                    const std::string&) { base::WriteFileAtomic(link, "#!/bin/sh\n", 0755); }},
      {"a link to another program",
       [](const std::string& link, const std::string& tmp) {
         fs::create_symlink(tmp + "/elsewhere/quav", link);
       }},
      {"a link to a folder's neighbour",
       [](const std::string& link, const std::string& tmp) {
         // Beside the root, in a folder whose name only begins like it.
         fs::create_symlink(tmp + "/install-other/bin/quav", link);
       }},
      {"a folder", [](const std::string& link, const std::string&) { fs::create_directory(link); }},
  };
  for (const Setup& s : setups) {
    // A refused item is still there on the next pass, and it may be a folder. For a symbolic link
    // this removes the link and not what it points to.
    fs::remove_all(link_);
    s.make(link_, tmp_.path());
    // Looks at the link itself. Following it would report nothing found, since the targets of both
    // link rows do not exist.
    fs::file_status before = fs::symlink_status(link_);
    std::string before_target = fs::is_symlink(before) ? LinkTarget() : "";
    try {
      LinkCommand(link_, target_, root_);
      ADD_FAILURE() << s.what << " was replaced";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrNotOurLink)) << s.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(link_), std::string::npos) << e.what();
    }
    EXPECT_EQ(fs::symlink_status(link_).type(), before.type()) << s.what;
    if (fs::is_symlink(before)) {
      EXPECT_EQ(LinkTarget(), before_target) << s.what;
    }
  }
}

TEST_F(LinkCommandTest, RefusesRelativePaths) {
  EXPECT_THROW(LinkCommand("bin/quav", target_, root_), base::Error);
  EXPECT_THROW(LinkCommand(link_, "bin/quav", root_), base::Error);
  // The status of the link itself is asked for because the target does not exist: a check that
  // follows links would answer false even if a link had been made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link_)));
}

}  // namespace
}  // namespace quav::winenv
