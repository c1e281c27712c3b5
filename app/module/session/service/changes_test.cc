// The changes view on real git in temporary repositories: its five views, one file's patch, the
// reasons it cannot be read, and the refusals of a bad request.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "app/module/session/dal/session.h"
#include "app/module/session/service/git_reads.h"
#include "app/module/session/service/workspace_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

namespace fs = std::filesystem;
using State = api::SessionActivityState;

// Each file of an answer as (status, added, removed, binary), by path.
using Seen = std::map<std::string, std::tuple<std::string, int64_t, int64_t, bool>>;
// Turns an answer into a map so that views can be compared whole. A map would hide a repeated or
// misplaced path, so the order is checked on the way in: last starts empty and each path must be
// strictly greater, which also rejects an empty path.
Seen FilesOf(const api::SessionChanges& c) {
  Seen out;
  std::string last;
  for (const auto& f : c.GetFiles()) {
    EXPECT_LT(last, f->Path) << "the files are sorted by path, each once";
    last = f->Path;
    out[f->Path] = {f->Status, f->Added, f->Removed, f->Binary};
  }
  return out;
}

// The cases sit on both sides of each rule: 4096 bytes pass and 4097 fail. "a/" fails because the
// part after its last slash is empty, "a//b" because of its middle part, and "\xff\xfe" because it
// is not valid UTF-8.
TEST(ChangedPath, AcceptsARepositoryPathAndNothingElse) {
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"a.txt", true},
      {"dir/sub/a.txt", true},
      {"a\\b:c", true},  // a literal pathspec names these as they are
      {"ünï/cödé", true},
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"", false},
      {"/etc/passwd", false},
      {"-p", false},
      {"a//b", false},
      {"a/", false},
      {"a/../b", false},
      {"./a", false},
      {"..", false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"\xff\xfe", false},
  };
  // The message is cut to 40 bytes so that a failure on the 4097-byte path stays readable.
  for (const auto& c : cases) EXPECT_EQ(ChangedPath(c.path), c.ok) << c.path.substr(0, 40);
}

// The listings' readers on git's own forms and on broken ones.
TEST(ChangesListings, ReadNameStatusLogAndText) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes that end each field; a plain C string would stop after "A".
  // Records are a status letter and then a path, and the letter X, which has no word of its own,
  // comes out as "modified".
  const auto listed = ReadNameStatus("A\0n\0D\0d\0T\0t\0M\0m\0X\0x\0"s);
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, std::string>> got;
  for (const PathStatus& p : *listed) got.emplace_back(p.path, p.status);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"n", "added"},
                                                                   {"d", "deleted"},
                                                                   {"t", "changed"},
                                                                   {"m", "modified"},
                                                                   {"x", "modified"}}));
  // A status with no path after it makes the whole listing invalid, not just its last record.
  // ReadChanges then answers "unreadable" and shows no partial list.
  EXPECT_FALSE(ReadNameStatus("M\0a\0M"s));
  // An empty path is broken input too, even though both of its terminators are there.
  EXPECT_FALSE(ReadNameStatus("M\0\0"s));

  // Fields are parted by \x1f and records by a zero byte. The literals are split where the next
  // character is a hex digit, since "\x1f1" would be read as one longer escape. Of the five
  // records, bbbb is dropped for its time and cccc for having no subject, which leaves three.
  const auto commits = ReadCommits(
      "\n"
      "aaaa\x1f"
      "1700000000\x1fsubject \xff one\x1f with a unit mark\0"
      "bbbb\x1fnot a time\x1fskipped\0"
      "cccc\x1f"
      "12\0"
      "dddd\x1f-1\x1f"
      "before 1970\0"
      "eeee\x1f"
      "99999999999999999\x1f"
      "far\0"s);
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0]->Commit, "aaaa");
  // Just the first two unit marks separate fields, so a third one stays in the subject. The stray
  // byte \xff becomes U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(commits[0]->Subject, "subject \xef\xbf\xbd one\x1f with a unit mark");
  EXPECT_EQ(commits[0]->At, "2023-11-14T22:13:20.000Z");
  // A time of -1 is one second before the epoch, so negative times must be kept, not taken for a
  // parse failure.
  EXPECT_EQ(commits[1]->At, "1969-12-31T23:59:59.000Z");
  EXPECT_EQ(commits[2]->Commit, "eeee");  // beyond what a time holds: shown at its end
  // The two bytes begin a three-byte character that never ends; each of them gets its own
  // replacement character.
  EXPECT_EQ(ValidText("ok \xe2\x82"), "ok \xef\xbf\xbd\xef\xbf\xbd");
}

// Sessions go straight into the store and requests go through the workspace, so a test covers the
// path from request to git. A test sets up its repository, adds sessions and calls Start before
// its first Read; sessions may also be added after Start, since they are loaded on each request.
class ChangesTest : public WorkspaceTest {
 protected:
  // The service with the read's time limit; the patch limit is read live from patch_bytes_.
  void Start(base::Duration activity = 30 * base::kSecond) {
    Options o = WorkspaceOpts();
    settings_.Set("activity_timeout", activity);
    // The setting is a function, not a value, so a test can change patch_bytes_ between two reads
    // without a new service. A value of zero or less makes Changes take the default limit.
    settings_.Set("changes_patch_bytes",
                  [this] { return settings::SettingValue(patch_bytes_.load()); });
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // A session in the folder; with a worktree record when given.
  void Session(const std::string& id, const std::string& folder,
               const std::optional<model::Worktree>& w = std::nullopt) {
    AddSession(id, model::State::kActive, "echo", folder);
    if (w) st_->Commit([&](store::Tx& tx) { dal::SetWorktree(tx, id, *w); });
  }
  // An unset argument differs from an empty one: no path asks for no patch, while an empty path is
  // refused. Refusals are thrown through this call, so ExpectFail can catch them.
  api::SessionChanges Read(const std::string& id, std::optional<std::string> view = std::nullopt,
                           std::optional<std::string> path = std::nullopt,
                           std::optional<std::string> commit = std::nullopt) {
    api::GetSessionChangesRequest req;
    req.ID = id;
    req.View = std::move(view);
    req.Path = std::move(path);
    req.Commit = std::move(commit);
    api::GetSessionChangesResult r = svc_->workspace().Changes(req);
    EXPECT_TRUE(r.Changes);
    // The fallback keeps a missing answer a test failure, where dereferencing the null pointer
    // would crash the run.
    return r.Changes ? *r.Changes : api::SessionChanges{};
  }
  std::atomic<int64_t> patch_bytes_{0};
};

// A repository on branch feat two commits past main, with every kind of change in its work
// tree: a staged edit, a type change, a move, a binary edit, a new file and an ignored one.
class ChangeViews : public ChangesTest {
 protected:
  // The order of the steps makes the views differ. Two commits land on main, then two on feat,
  // then the turn is marked, and then come the uncommitted changes, of which README alone is
  // staged.
  void SetUp() override {
    ChangesTest::SetUp();
    repo_ = In("repo");
    MakeRepo(repo_, {{"README", "hello\n"},
                     {"a.txt", "1\n2\n3\n"},
                     {"link-me.txt", "x\n"},
                     {"old.txt", "moved\n"},
                     {".gitignore", "*.log\n"}});
    // The length is given because the content starts with a zero byte, which would end a C string
    // at once. That byte is also what makes git treat the file as binary.
    Put(repo_ + "/bin.dat", std::string("\0\1\2binary", 9));
    Git(repo_, {"add", "bin.dat"});
    Git(repo_, {"commit", "-q", "-m", "binary"});
    // feat leaves main at this commit, so it is the base from which the branch view and the ahead
    // count are measured.
    main_ = GitTrim(repo_, {"rev-parse", "HEAD"});
    Git(repo_, {"checkout", "-q", "-b", "feat"});
    Put(repo_ + "/a.txt", "1\n2\n3\n4\n");
    Git(repo_, {"commit", "-q", "-a", "-m", "second"});
    second_ = GitTrim(repo_, {"rev-parse", "HEAD"});
    Put(repo_ + "/c.txt", "c\n");
    Git(repo_, {"add", "c.txt"});
    Git(repo_, {"commit", "-q", "-m", "third"});
    third_ = GitTrim(repo_, {"rev-parse", "HEAD"});
    // The turn began here: its mark holds the tree of the third commit.
    const std::string mark =
        GitTrim(repo_, {"commit-tree", "-p", "HEAD", "-m", "turn", "HEAD^{tree}"});
    // The ref must end in the session's id, since Changes builds the name as "refs/quav/turns/"
    // plus the id. commit-tree moves no branch, so the mark does not add to feat's two commits.
    Git(repo_, {"update-ref", "refs/quav/turns/se_views", mark});

    // This change is staged and the work tree then left equal to the index, so README shows in the
    // staged view but not in the unstaged one.
    Put(repo_ + "/README", "hello\nstaged\n");
    Git(repo_, {"add", "README"});
    // A regular file replaced by a symbolic link is a type change, which git lists as T. The
    // link's text "a.txt" counts as one line added and the old "x" as one removed.
    fs::remove(repo_ + "/link-me.txt");
    fs::create_symlink("a.txt", repo_ + "/link-me.txt");
    // The move is not staged, and the diff runs with --no-renames, so it shows as old.txt deleted
    // and new.txt added.
    fs::rename(repo_ + "/old.txt", repo_ + "/new.txt");
    // The text is eight bytes long, so the count of 9 takes in the literal's closing zero byte.
    // The file keeps its former size and differs in content alone.
    Put(repo_ + "/bin.dat", std::string("\0\3\4other", 9));
    Put(repo_ + "/u.txt", "u1\nu2\n");
    Put(repo_ + "/x.log", "ignored\n");
    // Taken after the last git command of the set-up, so that a test can tell whether a read
    // changed the index by even one byte.
    index_ = base::ReadFile(repo_ + "/.git/index");

    model::Worktree w;
    w.Repository = repo_;
    w.Base = "main";
    w.BaseCommit = main_;
    Session("se_views", repo_, w);
    Start();
  }
  std::string repo_, main_, second_, third_, index_;
};

// Points the system's temporary folder elsewhere for the scope of a test.
class TempFolderAt {
 public:
  // The old value is copied before setenv, because the pointer from getenv may not survive a
  // change of the environment. The folder is made first so that temporary files can be created in
  // it.
  explicit TempFolderAt(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    base::MakeDirs(dir, 0700);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // An unset variable is unset again, not left as an empty string, which programs may treat
  // differently.
  ~TempFolderAt() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set before.
  std::optional<std::string> old_;
};

TEST_F(ChangeViews, EachViewListsItsFiles) {
  // Gives the reads a temporary folder of their own, so the check at the end can see anything they
  // leave behind.
  TempFolderAt tmp(In("tmp"));
  using F = Seen::mapped_type;
  // What differs between the index and the work tree. README is missing because its change is
  // staged, and x.log because .gitignore covers it. Binary files carry zero counts.
  const Seen work{{"bin.dat", F{"modified", 0, 0, true}},
                  {"link-me.txt", F{"changed", 1, 1, false}},
                  {"new.txt", F{"added", 1, 0, false}},
                  {"old.txt", F{"deleted", 0, 1, false}},
                  {"u.txt", F{"added", 2, 0, false}}};
  // Both views compare a commit with the work tree, so they hold these files and the staged
  // README. The branch view also has a.txt and c.txt from its two commits; the turn began after
  // those, so there they are unchanged.
  Seen branch = work, turn = work;
  branch["a.txt"] = F{"modified", 1, 0, false};
  branch["c.txt"] = F{"added", 1, 0, false};
  branch["README"] = F{"modified", 1, 0, false};
  turn["README"] = F{"modified", 1, 0, false};
  // A missing and an empty view both mean "branch". The text "not even hex" passes there because
  // the commit is checked for the commit view alone. In that view no commit means the newest, and
  // surrounding spaces are trimmed before a short id is matched.
  const struct {
    std::optional<std::string> view, commit;
    std::string shown;
    Seen files;
    std::string commit_shown;
  } cases[] = {
      {std::nullopt, std::nullopt, "branch", branch, ""},
      {"", std::nullopt, "branch", branch, ""},
      {"branch", "not even hex", "branch", branch, ""},
      {"unstaged", std::nullopt, "unstaged", work, ""},
      {"staged", std::nullopt, "staged", {{"README", F{"modified", 1, 0, false}}}, ""},
      {"commit", std::nullopt, "commit", {{"c.txt", F{"added", 1, 0, false}}}, third_},
      {"commit",
       " " + second_.substr(0, 7) + "\n",
       "commit",
       {{"a.txt", F{"modified", 1, 0, false}}},
       second_},
      {"turn", std::nullopt, "turn", turn, ""},
  };
  // Branch, base, ahead count and commits are the same in every case, because ReadChanges fills
  // them in before it looks at the view.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view.value_or("(none)"));
    const api::SessionChanges got = Read("se_views", c.view, std::nullopt, c.commit);
    ASSERT_EQ(got.State, State::AVAILABLE) << got.GetReason();
    EXPECT_FALSE(got.Reason);
    EXPECT_EQ(got.GetView(), c.shown);
    EXPECT_EQ(FilesOf(got), c.files);
    EXPECT_EQ(got.GetCommit(), c.commit_shown);
    EXPECT_EQ(got.GetFolder(), repo_);
    EXPECT_EQ(got.GetBranch(), "feat");
    EXPECT_EQ(got.GetBase(), "main");
    EXPECT_EQ(got.GetBaseCommit(), main_);
    EXPECT_EQ(got.Ahead, 2);
    // This must stop the test on failure, since the next lines index into the list.
    ASSERT_EQ(got.Commits->size(), 2u);
    EXPECT_EQ((*got.Commits)[0]->Commit, third_);
    EXPECT_EQ((*got.Commits)[0]->Subject, "third");
    EXPECT_EQ((*got.Commits)[1]->Commit, second_);
    // 24 is the length of a time such as 2023-11-14T22:13:20.000Z.
    EXPECT_EQ((*got.Commits)[1]->At.size(), 24u);
    EXPECT_EQ(got.ObservedAt.size(), 24u);
    EXPECT_FALSE(got.Path);
  }
  // Nothing was written to the repository's index, and no private index is left.
  EXPECT_EQ(base::ReadFile(repo_ + "/.git/index"), index_);
  EXPECT_TRUE(fs::is_empty(In("tmp")));
}

// A commit is looked up by prefix among the branch's own commits, not in the whole repository, so
// a real commit outside that list is as unknown as an invented one.
TEST_F(ChangeViews, CommitsThatAreNotOfTheBranch) {
  // main's own commit is behind the base; an unknown prefix matches nothing.
  for (const std::string& commit : std::vector<std::string>{main_.substr(0, 12), "0000000"}) {
    const api::SessionChanges got = Read("se_views", "commit", std::nullopt, commit);
    EXPECT_EQ(got.State, State::UNAVAILABLE);
    EXPECT_EQ(got.GetReason(), "no_commit");
    EXPECT_TRUE(got.GetFiles().empty());
    EXPECT_EQ(got.Commits->size(), 2u) << "what was read before stays";
  }
  // A session whose repository has no base lists no commits, so it shows none.
  Session("se_nobase", repo_);
  // With main gone and no worktree record on this session, nothing is left to serve as a base.
  Git(repo_, {"branch", "-q", "-D", "main"});
  const api::SessionChanges got = Read("se_nobase", "commit");
  EXPECT_EQ(got.GetReason(), "no_commit");
  EXPECT_FALSE(got.Base);
  EXPECT_EQ(got.Ahead, 0);
  // The branch view then counts from HEAD.
  const api::SessionChanges branch = Read("se_nobase");
  ASSERT_EQ(branch.State, State::AVAILABLE);
  // c.txt is already in HEAD, so it is no change from there, while the untracked u.txt still is.
  EXPECT_EQ(FilesOf(branch).count("c.txt"), 0u);
  EXPECT_EQ(FilesOf(branch).count("u.txt"), 1u);
}

TEST_F(ChangeViews, OneFilesPatch) {
  const api::SessionChanges got = Read("se_views", "branch", "u.txt");
  ASSERT_EQ(got.State, State::AVAILABLE) << got.GetReason();
  EXPECT_EQ(got.GetPath(), "u.txt");
  // u.txt was never added to git, yet it has a patch with its lines as additions. The private
  // index built for the read makes that possible without touching the repository's own.
  EXPECT_NE(got.GetPatch().find("+u1\n+u2\n"), std::string::npos) << got.GetPatch();
  EXPECT_FALSE(got.PatchCut);
  // The staged view's patch is the index's.
  const api::SessionChanges staged = Read("se_views", "staged", "README");
  EXPECT_NE(staged.GetPatch().find("+staged\n"), std::string::npos) << staged.GetPatch();
  // A path that is well formed but not among the files is refused; so is an untracked file in the
  // staged view, and an ignored file in any.
  ExpectFail([&] { Read("se_views", "branch", "a\\b"); }, fail::SessionNotOneFilesChanged("a\\b"));
  // The staged view does not list untracked files, so u.txt is refused here though the branch view
  // has just shown it.
  ExpectFail([&] { Read("se_views", "staged", "u.txt"); },
             fail::SessionNotOneFilesChanged("u.txt"));
  ExpectFail([&] { Read("se_views", "unstaged", "x.log"); },
             fail::SessionNotOneFilesChanged("x.log"));
}

TEST_F(ChangesTest, PatchCutAtTheLimit) {
  const std::string repo = In("repo");
  MakeRepo(repo, {{"small.txt", "s\n"}});
  std::string big;
  // Some 33,000 bytes in all, far over the 4096-byte limit set below.
  for (int i = 0; i < 2000; ++i) big += "line number " + std::to_string(i) + "\n";
  Put(repo + "/big.txt", big);
  Put(repo + "/small.txt", "s\nt\n");
  Session("se_cut", repo);
  patch_bytes_ = 4096;
  Start();
  const api::SessionChanges cut = Read("se_cut", std::nullopt, "big.txt");
  ASSERT_EQ(cut.State, State::AVAILABLE) << cut.GetReason();
  EXPECT_TRUE(cut.GetPatchCut());
  ASSERT_LE(cut.GetPatch().size(), 4096u);
  // The cut drops just the unfinished last line. With its plus sign a line has at most 18 bytes,
  // so the patch must end close under the limit.
  EXPECT_GT(cut.GetPatch().size(), 4000u);
  EXPECT_EQ(cut.GetPatch().back(), '\n');
  // Takes the last line without its plus sign. The search starts before the final line feed, so it
  // finds the line feed that opens the last line; adding 2 skips that and the plus.
  const std::string last =
      cut.GetPatch().substr(cut.GetPatch().rfind("\n+", cut.GetPatch().size() - 2) + 2);
  // The text still ends in its line feed, so it matches a full line of the file; a half line such
  // as "line numb" would not be found.
  EXPECT_NE(big.find("\n" + last), std::string::npos) << last;
  const api::SessionChanges whole = Read("se_cut", std::nullopt, "small.txt");
  EXPECT_FALSE(whole.PatchCut);
  EXPECT_NE(whole.GetPatch().find("+t\n"), std::string::npos);
  // An unset limit is the default one, which holds the whole file.
  patch_bytes_ = 0;
  const api::SessionChanges all = Read("se_cut", std::nullopt, "big.txt");
  EXPECT_FALSE(all.PatchCut);
  EXPECT_NE(all.GetPatch().find("+line number 1999\n"), std::string::npos);
}

// A repository whose configuration names content filters that fail when run: the view never
// runs them, though git on its own does.
TEST_F(ChangesTest, TheRepositorysFiltersNeverRun) {
  const std::string repo = In("repo");
  // The attributes name filters that have no configuration yet, and git passes content through
  // unchanged in that case, so these commits work.
  MakeRepo(repo, {{".gitattributes", "*.txt filter=trap\n*.dat filter=proc\n"},
                  {"a.txt", "a\n"},
                  {"b.dat", "b\n"}});
  const std::string marker = In("ran");
  Git(repo, {"config", "filter.trap.clean", "touch '" + marker + "'; exit 1"});
  // With required set, a failing filter is an error for git; without it git would go on with the
  // unfiltered content, and the plain diff below would not fail.
  Git(repo, {"config", "filter.trap.required", "true"});
  // A process filter is a second way to configure a command, apart from clean, so each kind gets a
  // file of its own.
  Git(repo, {"config", "filter.proc.process", "touch '" + marker + "'; exit 1"});
  Git(repo, {"config", "filter.proc.required", "true"});
  ASSERT_FALSE(fs::exists(marker)) << "the commits ran before the filters were set";
  Put(repo + "/a.txt", "a\nchanged\n");
  Put(repo + "/b.dat", "b\nchanged\n");
  // An untracked file reaches git through the private index, another place where a clean filter
  // would run.
  Put(repo + "/new.txt", "new\n");
  Session("se_filters", repo);
  Start();
  for (const char* path : {"a.txt", "b.dat", "new.txt"}) {
    const api::SessionChanges got = Read("se_filters", std::nullopt, path);
    ASSERT_EQ(got.State, State::AVAILABLE) << got.GetReason();
    EXPECT_EQ(got.GetFiles().size(), 3u);
    EXPECT_FALSE(got.GetPatch().empty());
  }
  // This has to come before the plain git diff, which creates the marker. That diff proves the
  // trap works, so the missing marker here means something.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_ANY_THROW(Git(repo, {"diff", "HEAD"}));
  EXPECT_TRUE(fs::exists(marker)) << "the filters are real";
}

TEST_F(ChangesTest, ReasonsItCannotBeRead) {
  const std::string plain = In("plain");
  base::MakeDirs(plain, 0755);
  const std::string empty = In("empty");
  base::MakeDirs(empty, 0755);
  // A repository with no commit yet, so HEAD names a branch that does not exist.
  Git(empty, {"init", "-q"});
  const std::string repo = In("repo");
  MakeRepo(repo);
  model::Worktree removed;
  removed.Repository = repo;
  removed.Dir = repo;
  // The folder is still there and is a working repository, so "worktree_removed" can come just
  // from the record's removal time.
  removed.RemovedAt = 1;
  Session("se_plain", plain);
  Session("se_empty", empty);
  Session("se_nofolder", "");
  Session("se_removed", repo, removed);
  Session("se_noturn", repo);
  Start();
  const struct {
    std::string id;
    std::optional<std::string> view;
    std::string reason, folder;
  } cases[] = {
      {"se_plain", std::nullopt, "not_repository", plain},
      {"se_empty", std::nullopt, "no_head", empty},
      {"se_nofolder", std::nullopt, "unreadable", ""},
      {"se_removed", std::nullopt, "worktree_removed", repo},
      {"se_noturn", "turn", "no_turn", repo},
  };
  for (const auto& c : cases) {
    // An asked path is not refused in an answer that could not be read.
    const api::SessionChanges got = Read(c.id, c.view, "some/file");
    EXPECT_EQ(got.State, State::UNAVAILABLE) << c.id;
    EXPECT_EQ(got.GetReason(), c.reason) << c.id;
    // The folder must be set even when it is the empty string, which comparing the text alone
    // might not show.
    EXPECT_TRUE(got.Folder) << c.id;
    EXPECT_EQ(got.GetFolder(), c.folder) << c.id;
    // A failed answer still carries an empty list of files, not a missing one, so a client can
    // walk it without a check.
    EXPECT_TRUE(got.Files && got.Files->empty()) << c.id;
    EXPECT_TRUE(got.Commits) << c.id;
    EXPECT_EQ(got.GetView(), c.view.value_or("branch")) << c.id;
    EXPECT_FALSE(got.Patch) << c.id;
  }
}

// git reading an index that never comes (a fifo nobody writes) is cut off by the read's deadline,
// and the answer says so.
TEST_F(ChangesTest, ADeadlineIsAnAnswer) {
  const std::string repo = In("repo");
  MakeRepo(repo);
  fs::remove(repo + "/.git/index");
  // Opening a fifo for reading blocks until a writer opens it, so git hangs here with no error of
  // its own. The real index is removed first because mkfifo fails on a path that exists.
  ASSERT_EQ(::mkfifo((repo + "/.git/index").c_str(), 0600), 0);
  Session("se_slow", repo);
  Start(300 * base::kMillisecond);
  const api::SessionChanges got = Read("se_slow", "staged");
  EXPECT_EQ(got.State, State::UNAVAILABLE);
  // The failed git call alone would give "unreadable"; the fail helper looks at the context first
  // and gives "timeout" once the deadline has passed.
  EXPECT_EQ(got.GetReason(), "timeout");
  EXPECT_TRUE(got.GetFiles().empty());
}

TEST_F(ChangesTest, RootCommitAgainstTheEmptyTree) {
  const std::string repo = In("repo");
  MakeRepo(repo);
  Git(repo, {"checkout", "-q", "-b", "feat"});
  // An orphan branch's first commit has no parent. The index and files of the old branch stay in
  // place, so they are removed next to leave z.txt as the commit's one file.
  Git(repo, {"checkout", "-q", "--orphan", "other"});
  Git(repo, {"rm", "-q", "-r", "-f", "."});
  Put(repo + "/z.txt", "z\nz\n");
  Git(repo, {"add", "z.txt"});
  Git(repo, {"commit", "-q", "-m", "another root"});
  const std::string root = GitTrim(repo, {"rev-parse", "HEAD"});
  Git(repo, {"checkout", "-q", "feat"});
  // Merging brings the second root into feat's history past main, which the commit view needs to
  // find it. The flag is required because the two histories share no commit.
  Git(repo, {"merge", "-q", "--allow-unrelated-histories", "-m", "join", "other"});
  model::Worktree w;
  w.Repository = repo;
  w.Base = "main";
  Session("se_root", repo, w);
  Start();
  // The parent of this commit does not resolve, so ReadChanges compares the empty tree with it,
  // and z.txt comes out as added with both of its lines.
  const api::SessionChanges got = Read("se_root", "commit", "z.txt", root.substr(0, 10));
  ASSERT_EQ(got.State, State::AVAILABLE) << got.GetReason();
  EXPECT_EQ(got.GetCommit(), root);
  EXPECT_EQ(FilesOf(got), (Seen{{"z.txt", {"added", 2, 0, false}}}));
  EXPECT_NE(got.GetPatch().find("+z\n+z\n"), std::string::npos);
}

// A session without a worktree of its own whose agent last worked in another worktree of the
// same repository is read there, measured from the session folder's branch.
TEST_F(ChangesTest, ReadWhereTheAgentWorks) {
  const std::string repo = In("repo");
  MakeRepo(repo);
  const std::string other = In("other");
  // Both folders share one repository, but each has its own branch and index.
  Git(repo, {"worktree", "add", "-q", "-b", "side", other});
  Put(other + "/s.txt", "s\n");
  Git(other, {"add", "s.txt"});
  Git(other, {"commit", "-q", "-m", "side"});
  Put(other + "/deep/er.txt", "e\n");
  Session("se_there", repo);
  // The recorded path is a file two levels down; the answer must name the root of the worktree
  // that holds it.
  st_->Commit([&](store::Tx& tx) { dal::SetWorkPath(tx, "se_there", other + "/deep/er.txt"); });
  Start();
  const api::SessionChanges got = Read("se_there");
  ASSERT_EQ(got.State, State::AVAILABLE) << got.GetReason();
  EXPECT_EQ(got.GetFolder(), other);
  EXPECT_EQ(got.GetBranch(), "side");
  EXPECT_EQ(got.GetBase(), "main");
  // side has one commit that main lacks. deep/er.txt is not committed, so it adds to the files but
  // not to this count.
  EXPECT_EQ(got.Ahead, 1);
  EXPECT_EQ(FilesOf(got),
            (Seen{{"deep/er.txt", {"added", 1, 0, false}}, {"s.txt", {"added", 1, 0, false}}}));
}

TEST_F(ChangesTest, RefusalsOfTheRequest) {
  const std::string repo = In("repo");
  MakeRepo(repo);
  Session("se_ok", repo);
  Start();
  auto ask = [&](std::string id, std::optional<std::string> view,
                 std::optional<std::string> path = std::nullopt,
                 std::optional<std::string> commit = std::nullopt) {
    // The arguments are captured by value because the returned function runs after ask has ended.
    return [=, this] { Read(id, view, path, commit); };
  };
  ExpectFail(ask("bad id", std::nullopt), fail::CommonIdentifierMalformed("id"));
  ExpectFail(ask("", std::nullopt), fail::CommonIdentifierMalformed("id"));
  // The path's form is checked before the session is looked for.
  for (const std::string& path :
       std::vector<std::string>{"", "a//b", "a/", "a/../b", "/abs", "-x", std::string(4097, 'p')}) {
    ExpectFail(ask("se_missing", std::nullopt, path), fail::SessionNameChangedFilePathRepository());
  }
  ExpectFail(ask("se_missing", std::nullopt), fail::SessionNoSessionDevice("se_missing"));
  // The session is loaded before the view is checked, so an unknown session is what gets reported
  // when both are wrong.
  ExpectFail(ask("se_missing", "nonsense"), fail::SessionNoSessionDevice("se_missing"));
  // Views are matched exactly, with no trimming or change of case, unlike the commit text, which
  // is trimmed.
  for (const char* view : {"Branch", " branch", "all"}) {
    ExpectFail(ask("se_ok", view), fail::SessionViewsBranchUnstagedStagedCommit());
  }
  // One case for each rule of the commit text: upper case, six digits where seven are the least, a
  // letter past f, and 65 digits where 64 are the most.
  for (const std::string& commit :
       std::vector<std::string>{"ABCDEF0", "abcdef", "abcdefg", std::string(65, 'a')}) {
    ExpectFail(ask("se_ok", "commit", std::nullopt, commit),
               fail::SessionNameCommitBranchIdSessionchanges());
    // The same text does no harm in another view, which does not check it.
    EXPECT_EQ(Read("se_ok", "staged", std::nullopt, commit).State, State::AVAILABLE) << commit;
  }
}

}  // namespace
}  // namespace quav::session::service
