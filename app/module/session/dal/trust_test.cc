/*
 * Checks how folder paths become keys, how the chain of enclosing folders is built, and how a
 * recorded decision is found through both. The path tests are tables of cases that need no store;
 * the TrustTest cases write rows in one transaction and look them up in a later one. Rows are
 * inserted with literal keys rather than through FolderKey, so a change to the key rule shows up
 * as a lookup that misses.
 */
#include "app/module/session/dal/trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::TrustDecision;
using model::TrustSource;
using store::Row;
using store::Tx;
using Paths = std::vector<std::string>;

TEST(FolderKeyTest, CleanedAndFoldedByStyle) {
  struct Case {
    const char* folder;
    PathStyle style;
    const char* want;
  };
  // The mixed Windows case shows the steps: "C:/Users//Ann/./x/../Repo" first gets backslashes
  // throughout, then "C:" is split off, the rest is cleaned to "\\Users\\Ann\\Repo", and the
  // joined path is lower-cased. An empty folder cleans to ".", the current folder.
  const Case cases[] = {
      {"/home/Ann/Repo/", kOwnPaths, "/home/Ann/Repo"},
      {"/home//ann/./repo/src/..", kOwnPaths, "/home/ann/repo"},
      {"/", kOwnPaths, "/"},
      {"C:\\Repo\\", kOwnPaths, "C:\\Repo\\"},  // a backslash is an ordinary character here
      {"repo/", kOwnPaths, "repo"},
      {"", kOwnPaths, "."},
      {"C:\\Users\\Ann\\Repo\\", kWindowsPaths, "c:\\users\\ann\\repo"},
      {"c:\\users\\ann\\repo", kWindowsPaths, "c:\\users\\ann\\repo"},
      {"C:/Users//Ann/./x/../Repo", kWindowsPaths, "c:\\users\\ann\\repo"},
      {"C:\\", kWindowsPaths, "c:\\"},
      {"D:\\ÄRGER\\Ölbild", kWindowsPaths, "d:\\ärger\\ölbild"},
      {"\\\\Host\\Share\\Dir\\", kWindowsPaths, "\\\\host\\share\\dir"},
      {"Rel\\Dir\\", kWindowsPaths, "rel\\dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderKey(c.folder, c.style), c.want) << c.folder;
  // The same folder with a trailing separator and upper case has the key of the plain one.
  EXPECT_EQ(FolderKey("C:\\Work\\App\\", kWindowsPaths), FolderKey("c:\\work\\app", kWindowsPaths));
  // Once the trailing slash is cleaned off only the case differs, so this fails if the default
  // style starts to fold case.
  EXPECT_NE(FolderKey("/work/App/"), FolderKey("/work/app"));
}

TEST(AboveTest, EveryFolderUpToTheRoot) {
  struct Case {
    const char* folder;
    PathStyle style;
    Paths want;
  };
  // Above cleans but does not fold, so the wanted Windows paths keep their capitals. A chain ends
  // where a folder is its own parent: "a" has no separator left and gives ".", whose parent is "."
  // again. For a share the cut keeps the separator, so the last entry is "\\\\host\\share\\" and
  // not the bare share.
  const Case cases[] = {
      {"/a/b/c/", kOwnPaths, {"/a/b/c", "/a/b", "/a", "/"}},
      {"/", kOwnPaths, {"/"}},
      {"a/b", kOwnPaths, {"a/b", "a", "."}},
      {"C:\\a\\b\\c", kWindowsPaths, {"C:\\a\\b\\c", "C:\\a\\b", "C:\\a", "C:\\"}},
      {"C:/a/B/", kWindowsPaths, {"C:\\a\\B", "C:\\a", "C:\\"}},
      {"\\\\host\\share\\x", kWindowsPaths, {"\\\\host\\share\\x", "\\\\host\\share\\"}},
      {"a\\b", kWindowsPaths, {"a\\b", "a", "."}},
  };
  for (const Case& c : cases) EXPECT_EQ(Above(c.folder, c.style), c.want) << c.folder;
}

class TrustTest : public testing::SessionStoreTest {
 protected:
  // A decision recorded by an earlier version, keyed as that version keyed it.
  void Record(Tx& tx, const std::string& key, const std::string& folder, const std::string& harness,
              TrustDecision decision, int64_t at) {
    // Lookups match folder_key and harness; folder is only handed back, so the two may be spelled
    // differently, as in the Windows rows below.
    tx.Exec(
        "INSERT INTO session_folder_trust (folder_key, folder, harness, decision, source, "
        "decided_at) VALUES (?, ?, ?, ?, ?, ?)",
        key, folder, harness, decision, TrustSource::kPerson, at);
  }
  std::optional<model::FolderTrust> Of(const Paths& folders, const std::string& harness,
                                       PathStyle style = kOwnPaths) {
    // The result is carried out through a local because the transaction's callback returns
    // nothing.
    std::optional<model::FolderTrust> got;
    Read([&](Tx& tx) { got = FolderTrustOf(tx, folders, harness, style); });
    return got;
  }
};

TEST_F(TrustTest, NearestEnclosingDecisionWins) {
  Write([&](Tx& tx) {
    Record(tx, "/repo", "/repo", "claude", TrustDecision::kTrust, 1000);
    Record(tx, "/repo/vendor", "/repo/vendor", "claude", TrustDecision::kDistrust, 2000);
    Record(tx, "/repo/vendor/lib", "/repo/vendor/lib", "codex", TrustDecision::kTrust, 3000);
  });
  // The chain is /repo/vendor/lib/src, /repo/vendor/lib, /repo/vendor, /repo, /. The row on lib
  // belongs to codex and is filtered out, so /repo/vendor is the first folder with a decision for
  // claude.
  auto got = Of(Above("/repo/vendor/lib/src"), "claude");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Folder, "/repo/vendor");
  EXPECT_EQ(got->Harness, "claude");
  EXPECT_EQ(got->Decision, model::TrustDecision::kDistrust);
  EXPECT_EQ(got->Source, model::TrustSource::kPerson);
  EXPECT_EQ(got->DecidedAt, base::FromUnixMilli(2000));
  // The list's order decides, not the depth: the caller may leave folders out.
  got = Of({"/repo", "/repo/vendor"}, "claude");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Folder, "/repo");
  // Folders are keyed as they are given: an unclean path finds its clean key.
  got = Of({"/repo/vendor/lib/../"}, "claude");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Folder, "/repo/vendor");

  EXPECT_FALSE(Of(Above("/elsewhere/x"), "claude"));
  // /repo has a row, but none for this harness.
  EXPECT_FALSE(Of(Above("/repo/x"), "kimi"));
  // Case counts here: /Repo is another folder.
  EXPECT_FALSE(Of(Above("/Repo/x"), "claude"));
}

TEST_F(TrustTest, WindowsKeysFoldCase) {
  Write([&](Tx& tx) {
    Record(tx, "c:\\users\\ann\\repo", "C:\\Users\\Ann\\Repo", "claude", TrustDecision::kDistrust,
           10);
    Record(tx, "c:\\users\\ann\\repo\\inner", "C:\\Users\\Ann\\Repo\\Inner", "claude",
           TrustDecision::kTrust, 20);
  });
  auto got = Of(Above("C:/USERS/Ann/Repo/Inner/Deep/", kWindowsPaths), "claude", kWindowsPaths);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Folder, "C:\\Users\\Ann\\Repo\\Inner");
  // The folder "other" has no row, so its parent's decision answers.
  got = Of(Above("c:\\users\\ann\\repo\\other", kWindowsPaths), "claude", kWindowsPaths);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Decision, model::TrustDecision::kDistrust);
  // With this system's own keys the same folders match nothing.
  EXPECT_FALSE(Of(Above("C:\\Users\\Ann\\Repo\\Inner"), "claude"));
}

// With the table dropped, a statement that names it must fail. The empty list gets past this
// because FolderTrustOf returns before building its SQL, and the second call proves that the table
// was really gone.
TEST_F(TrustTest, NoFoldersRunNoStatement) {
  auto failure = Failure([&] {
    Write([&](Tx& tx) {
      tx.Exec("DROP TABLE session_folder_trust");
      EXPECT_FALSE(FolderTrustOf(tx, {}, "claude"));
      FolderTrustOf(tx, {"/a"}, "claude");  // this one reads, and finds no table
    });
  });
  EXPECT_NE(failure.text().find("no such table"), std::string::npos) << failure.text();
}

TEST_F(TrustTest, ForgetAllDeletesEveryDecision) {
  Write([&](Tx& tx) {
    Record(tx, "/a", "/a", "claude", TrustDecision::kTrust, 1);
    Record(tx, "/b", "/b", "codex", TrustDecision::kDistrust, 2);
    ForgetAllFolderTrust(tx);
  });
  // The count covers the rows of both harnesses; the lookup after it would notice only claude's.
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_folder_trust"), 0);
  EXPECT_FALSE(Of({"/a"}, "claude"));
}

}  // namespace
}  // namespace quav::session::dal
