/*
 * Checks the file-name search at three levels: the pure scoring and lowering functions, the walk
 * over real temporary folders, and the session call with its refusals and settings. The walk tests
 * build a tree with Put, run SearchFileNames through the fixture and compare "name size" strings,
 * so one comparison covers order, spelling and size. The session tests store sessions first and
 * create the service in the test body, then read either the answer or the key of the thrown error.
 */
#include "app/module/session/service/file_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/dir.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/service_testing.h"
#include "base/context.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

// The default content is one byte because the search drops empty files; a test that wants such a
// file passes "" itself.
void Put(const std::string& path, std::string_view bytes = "x") {
  base::MakeDirs(base::DirPath(path));
  base::WriteFileAtomic(path, bytes, 0644);
}

TEST(FileNameScore, RanksByWhereTheQueryLies) {
  struct Case {
    std::string path, query;
    std::optional<int64_t> score;
  } cases[] = {
      {"main.md", "main", 10007},
      {"src/main.md", "main", 10007},
      {"domain.txt", "main", 20002},
      {"cmd/maintenance/x.md", "main", 30004},
      {"m_a_i_n.txt", "main", 40003},
      {"a/main", "main", 0},
      {"main", "main", 0},
      {"x/y", "", 0},
      {"m/a/i/n", "main", 50003},  // in order through the path only
      {"src/main.md", "src/ma", 30000},
      {"nope.txt", "main", std::nullopt},
      {"niam.txt", "main", std::nullopt},
      {"\xc3\xa9t\xc3\xa9.md", "\xc3\xa9.", 20003},  // offsets in bytes
      {"\xc3\xa9xx\xc3\xa9y.md", "\xc3\xa9y", 20004},
      {"\xc3\xa9xx\xc3\xa9.md", "\xc3\xa9.d", 40004},  // gaps in characters, not bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9z", "\xc3\xa9z", 20004},
      {"a\xc3\xa9\xc3\xa9z", "az", 40002},
  };
  // Two cases traced: "domain.txt" holds "main" at offset 2, giving 20002. In "m/a/i/n" the base
  // name is just "n", so the path is tried: seven characters from first to last match, less four
  // matched, gives 50003.
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameScore(c.path, c.query), c.score) << c.path << " / " << c.query;
  }
}

TEST(LowerName, LowersCharactersAndKeepsOtherBytes) {
  EXPECT_EQ(LowerName("ReadMe.MD"), "readme.md");
  EXPECT_EQ(LowerName("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  // The lone 0xFF is copied unchanged, and decoding picks up again right after it, so the Z is
  // still lowered.
  EXPECT_EQ(LowerName("a\xffZ"), "a\xffz");
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path(); }
  api::DeviceDirResponse Search(std::string_view query, FileSearchLimits limits = {}) {
    // Opened anew for each search, because a walk reads the root's listing forward through the
    // handle it is given. The stored path differs from root_ to show that the answer carries the
    // caller's text and not the folder's real place.
    platform::Dir dir = platform::Dir::Open(root_);
    return SearchFileNames(base::Context(), dir, "/as/stored", query, limits);
  }
  // Each answered entry as "name size".
  static std::vector<std::string> Names(const api::DeviceDirResponse& r) {
    std::vector<std::string> out;
    for (const auto& e : r.GetEntries()) {
      EXPECT_FALSE(e->Dir);
      out.push_back(e->Name + " " + std::to_string(e->Size));
    }
    return out;
  }

  base::TempDir tmp_;
  std::string root_;
};

TEST_F(SearchTest, RanksMatchesByScoreThenName) {
  for (const char* p : {"main.md", "src/main.md", "domain.txt", "cmd/maintenance/x.md",
                        "m_a_i_n.txt", "other.txt", "src/readme"}) {
    Put(root_ + "/" + p, std::string(3, 'x'));
  }
  api::DeviceDirResponse r = Search("main");
  // The first two both score 10007 and are ordered by name. The others follow with 20002, 30004
  // and 40003; "src/readme" has no "a" after its "m" and does not match.
  EXPECT_EQ(Names(r), (std::vector<std::string>{"main.md 3", "src/main.md 3", "domain.txt 3",
                                                "cmd/maintenance/x.md 3", "m_a_i_n.txt 3"}));
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(r.Searched, true);
  EXPECT_EQ(r.Path, "/as/stored");
  EXPECT_FALSE(r.IsSetParent());

  // An equal base name scores 0 wherever it lies; letter case and backslashes do not matter.
  Put(root_ + "/deep/er/MAIN");
  EXPECT_EQ(Names(Search("MAIN")).front(), "deep/er/MAIN 1");
  // The query becomes "src/main", which no base name can hold, so the match comes from the path at
  // offset 0 with score 30000.
  EXPECT_EQ(Names(Search("SRC\\Main")), (std::vector<std::string>{"src/main.md 3"}));

  EXPECT_TRUE(Search("zzz").Entries.has_value());
  EXPECT_TRUE(Search("zzz").GetEntries().empty());
}

TEST_F(SearchTest, TheResultsLimitKeepsTheBestAndSaysSo) {
  for (const char* p : {"d.txt", "b.txt", "c/a.txt", "e.txt"}) Put(root_ + "/" + p);
  FileSearchLimits two;
  two.results = 2;
  api::DeviceDirResponse r = Search("", two);
  // An empty query scores 0 for each file, leaving the name to decide. "c/a.txt" is found last,
  // after the top folder has filled the list, and still pushes out "d.txt".
  EXPECT_EQ(Names(r), (std::vector<std::string>{"b.txt 1", "c/a.txt 1"}));
  EXPECT_TRUE(r.Truncated);
  FileSearchLimits four;
  four.results = 4;
  EXPECT_FALSE(Search("", four).Truncated);
}

TEST_F(SearchTest, SkipsWhatIsNoFileToOffer) {
  Put(root_ + "/keep.md");
  Put(root_ + "/empty.md", "");
  Put(root_ + "/.hidden.md");
  Put(root_ + "/.cfg/in.md");
  Put(root_ + "/Node_Modules/m.md");
  Put(root_ + "/VENDOR/v.md");
  Put(root_ + "/.git/g.md");
  Put(root_ + "/docs/ok.md");
  Put(root_ + "/elsewhere/far.md");
  ASSERT_EQ(::symlink("keep.md", (root_ + "/link.md").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (root_ + "/linked").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/pipe.md").c_str(), 0600), 0);
  // The base-name offsets of "md" are 3, 4 and 5, hence this order. The two excluded folders are
  // spelled in other cases than the default list needs to match, and the links and the pipe are
  // dropped by their listed type.
  EXPECT_EQ(Names(Search("md")),
            (std::vector<std::string>{"docs/ok.md 1", "elsewhere/far.md 1", "keep.md 1"}));
  FileSearchLimits hidden;
  hidden.hidden = true;
  // Setting exclude replaces the default list, so Node_Modules and VENDOR are searched now. Their
  // files share score 20001, the next two share 20002, and ties follow the names as spelled on
  // disk, where "." sorts before "d".
  hidden.exclude = {"ELSEWHERE", ".GIT"};
  EXPECT_EQ(Names(Search(".md", hidden)),
            (std::vector<std::string>{"Node_Modules/m.md 1", "VENDOR/v.md 1", ".cfg/in.md 1",
                                      "docs/ok.md 1", "keep.md 1", ".hidden.md 1"}));
}

TEST_F(SearchTest, TheEntriesBudgetCutsTheScanShort) {
  // Numbering from 1000 keeps the names equally long, so byte order is also number order.
  for (int i = 0; i < 150; ++i) Put(root_ + "/f" + std::to_string(1000 + i));
  FileSearchLimits budget;
  budget.entries = 100;
  budget.results = 100;
  api::DeviceDirResponse r = Search("", budget);
  EXPECT_TRUE(r.Truncated);
  // Which 100 files are read depends on the listing order, so only their number is checked.
  EXPECT_EQ(r.GetEntries().size(), 100u);
  // A budget that covers the tree reads it whole: the smallest names of all are answered.
  budget.entries = 151;
  r = Search("", budget);
  ASSERT_EQ(r.GetEntries().size(), 100u);
  EXPECT_EQ(r.GetEntries().front()->Name, "f1000");
  EXPECT_EQ(r.GetEntries().back()->Name, "f1099");
  budget.results = 1;
  budget.entries = 100000;
  EXPECT_EQ(Names(Search("f1149", budget)), (std::vector<std::string>{"f1149 1"}));
}

TEST_F(SearchTest, AnEndedContextAnswersWhatItHas) {
  Put(root_ + "/a.md");
  platform::Dir dir = platform::Dir::Open(root_);
  std::stop_source stop;
  // Stopped before the search begins, so the walk ends at its first check without reading the
  // root, and does so without an exception.
  stop.request_stop();
  api::DeviceDirResponse r =
      SearchFileNames(base::Context(stop.get_token()), dir, "/w", "", FileSearchLimits{});
  EXPECT_TRUE(r.Truncated);
  EXPECT_TRUE(r.GetEntries().empty());
}

// A folder listed as a folder and then swapped for a link to elsewhere is not entered.
TEST_F(SearchTest, AFolderSwappedForALinkIsNotEntered) {
  Put(root_ + "/sub/in.md");
  Put(root_ + "/top.md");
  base::TempDir elsewhere;
  Put(elsewhere.path() + "/secret.md");
  FileSearchLimits limits;
  int swapped = 0;
  // The hook runs after the top folder has been listed and before "sub" is opened, which is the
  // moment the swap has to hit. For the same reason "gone" is not discovered as a new folder, and
  // its in.md is missing from the answer.
  limits.opening = [&](const std::string& d) {
    if (d != "sub") return;
    ++swapped;
    ASSERT_EQ(::rename((root_ + "/sub").c_str(), (root_ + "/gone").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root_ + "/sub").c_str()), 0);
  };
  api::DeviceDirResponse r = Search("md", limits);
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"top.md 1"}));
  EXPECT_TRUE(r.Truncated);  // a folder that could not be opened
}

class SessionSearchTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
    work_ = root_ + "/work";
    Put(work_ + "/src/main.cc");
    Put(work_ + "/main.md");
    // The trailing slash is deliberate data: a test compares the answered path with it to see that
    // the stored text comes back unchanged.
    AddSession(kSession, model::State::kActive, "echo", work_ + "/");
  }
  api::BrowseSessionDeviceDirResult Search(std::optional<std::string> query,
                                           std::optional<std::string> path = std::nullopt,
                                           const std::string& id = kSession) {
    api::BrowseSessionDeviceDirRequest r;
    r.ID = id;
    r.Query = std::move(query);
    r.Path = std::move(path);
    return svc_->files().SearchSessionFiles(base::Context(), r);
  }
  std::string Key(std::optional<std::string> query, std::optional<std::string> path = {},
                  const std::string& id = kSession) {
    return KeyOf(base::Thrown([&] { Search(query, path, id); }));
  }
  std::string work_;
};

TEST_F(SessionSearchTest, SearchesTheWorkdir) {
  NewService();
  api::BrowseSessionDeviceDirResult r = Search("MAIN");
  ASSERT_TRUE(r.Dir);
  EXPECT_EQ(r.Dir->Path, work_ + "/");  // as stored
  ASSERT_EQ(r.Dir->GetEntries().size(), 2u);
  EXPECT_EQ(r.Dir->GetEntries()[0]->Name, "main.md");
  EXPECT_EQ(r.Dir->GetEntries()[1]->Name, "src/main.cc");
  // An absent query matches every file, and an empty path counts as no path.
  EXPECT_EQ(Search(std::nullopt, "").Dir->GetEntries().size(), 2u);

  // The options' limits are clamped: no result limit below one.
  Options o = Opts();
  settings_.Set("file_search_results", int64_t{0});
  settings_.Set("file_search_exclude", std::vector<std::string>{"SRC"});
  o.Settings = &settings_;
  svc_ = Service::New(st_.get(), std::move(o));
  r = Search("main");
  // With the limit raised from 0 to 1, one file fits. The excluded folder's main.cc is not a
  // candidate at all, so leaving it out does not set Truncated.
  ASSERT_EQ(r.Dir->GetEntries().size(), 1u);
  EXPECT_EQ(r.Dir->GetEntries()[0]->Name, "main.md");
  EXPECT_FALSE(r.Dir->Truncated);
}

TEST_F(SessionSearchTest, Refusals) {
  NewService();
  const std::string bad = "session.query_must_utf_8_text";
  EXPECT_EQ(Key("main", "src"), bad);
  // One byte over kFileQueryMax; the 4096-byte query further down sits exactly on the limit and is
  // accepted.
  EXPECT_EQ(Key(std::string(4097, 'a')), bad);
  EXPECT_EQ(Key("a\tb"), bad);
  EXPECT_EQ(Key("a\x7f"), bad);
  EXPECT_EQ(Key("\xc3"), bad);
  EXPECT_NO_THROW(Search(std::string(4096, 'a')));
  EXPECT_EQ(Key("x", {}, "se_nobody"), "session.no_session_device");

  const std::string gone = "se_00000000000000000000000000000002";
  const std::string none = "se_00000000000000000000000000000003";
  const std::string missing = "se_00000000000000000000000000000004";
  AddSession(gone, model::State::kActive, "echo", work_);
  AddSession(none, model::State::kActive, "echo", "");
  AddSession(missing, model::State::kActive, "echo", root_ + "/nowhere");
  st_->Commit([&](store::Tx& tx) {
    model::Worktree w;
    w.Dir = work_;
    // The folder itself still exists, so the refusal for this session comes from the removal mark
    // alone.
    w.RemovedAt = 1;
    dal::SetWorktree(tx, gone, w);
  });
  EXPECT_EQ(Key("x", {}, gone), "session.session_has_no_working_folder");
  EXPECT_EQ(Key("x", {}, none), "session.session_has_no_working_folder");
  // This workdir is set but does not exist, so the session passes the earlier check and the
  // failure comes from opening the folder.
  EXPECT_EQ(Key("x", {}, missing), "session.session_s_working_folder_cannot");
}

}  // namespace
}  // namespace quav::session::service
