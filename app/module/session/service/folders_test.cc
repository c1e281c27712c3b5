// The folder picker, sessions following moved folders, and the repository lookup, on real
// folders and real git.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/workspace_testing.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {

namespace {

// Gives a folder its mode for the scope and its old one back after, so that the temporary
// folder can be removed.
class ScopedMode {
 public:
  // The old mode has to be read before the new one is set, or the destructor would put back the
  // temporary mode. The path is kept as a string, not an open handle, so the folder must still
  // have the same name when the scope ends.
  ScopedMode(std::string path, mode_t mode) : path_(std::move(path)) {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    // st_mode also carries the file type, which chmod does not take. The mask keeps the
    // permission, set-id and sticky bits: 040755 for a folder becomes 0755.
    old_ = st.st_mode & 07777;
    ::chmod(path_.c_str(), mode);
  }
  // Runs on an early return as well, so an ASSERT that fails inside the scope still leaves a
  // folder that can be entered and removed.
  ~ScopedMode() { ::chmod(path_.c_str(), old_); }

 private:
  std::string path_;
  mode_t old_ = 0755;
};

// Permissions do not hold back root.
bool Root() { return ::geteuid() == 0; }

// Keeps the order of the answer, so comparing the result with a list checks the sorting as well as
// the contents.
std::vector<std::string> Names(const api::ListFoldersResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.GetItems()) out.push_back(f->Name);
  return out;
}

// The pointer is borrowed from r and is good only as long as r is; calling this on a temporary
// answer and keeping the pointer would leave it dangling. Null means no item has that exact name,
// which some tests expect and others must rule out before they dereference it.
const api::Folder* Item(const api::ListFoldersResult& r, const std::string& name) {
  for (const auto& f : r.GetItems()) {
    if (f->Name == name) return f.get();
  }
  return nullptr;
}

// Tests lay out real folders first and then call NewFolders, which builds the service over the
// fixture's store. The options hold closures over the fixture, so its fields act as knobs: home_,
// browse_start_, browse_hidden_ and agent_dir_ are read when the service asks, not when it is
// built.
class FoldersTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // Home sits directly below root_, which is why the first listing test expects root_ as its
    // parent.
    home_ = In("home");
    base::MakeDirs(home_, 0755);
  }

  Options FolderOpts(base::TimeSource* clock = nullptr) {
    Options o = WorkspaceOpts(clock);
    // An empty home_ stands for a person without a home folder. ListFolders catches the throw and
    // goes on with an empty home, so a test can clear home_ on a running service and see the
    // change in the next call.
    o.Home = [this]() -> std::string {
      if (home_.empty()) throw base::Error("no home");
      return home_;
    };
    settings_.Set("browse_start", [this] { return settings::SettingValue(browse_start_); });
    settings_.Set("browse_hidden", [this] { return settings::SettingValue(browse_hidden_); });
    // Only "mia" exists; any other name gets null. A new agent object is made per call, so a later
    // change of agent_dir_ shows in the next lookup.
    o.Agents = Hosted([this](const std::string& name) -> std::shared_ptr<api::HostedAgent> {
      if (name != "mia") return nullptr;
      auto a = std::make_shared<api::HostedAgent>();
      a->Name = name;
      a->Harness = "echo";
      a->Workdir = agent_dir_;
      return a;
    });
    // The handler may be called from the service's own threads, hence the lock around lines_. Each
    // added line wakes AwaitLines, which then counts again. The debug level keeps the lines of the
    // lookup loop that tests wait for.
    o.Log = base::log::Logger(base::log::TextHandler(
        [this](std::string_view line) {
          std::lock_guard lock(lines_mu_);
          lines_.emplace_back(line);
          line_added_.notify_all();
        },
        base::log::kDebug));
    return o;
  }
  // May be called repeatedly within one test, as the table tests do for each case. The launcher is
  // started once and kept, while the service is replaced; the new one is built before the old one
  // is let go, and both use the same store.
  void NewFolders(base::TimeSource* clock = nullptr) {
    if (!launcher_) StartLauncher();
    svc_ = Service::New(st_.get(), FolderOpts(clock));
  }

  // A missing argument stays unset in the request. For hidden that matters: unset falls back to
  // the browse_hidden setting, while an explicit false overrides it.
  api::ListFoldersResult List(std::optional<std::string> path,
                              std::optional<bool> hidden = std::nullopt) {
    api::ListFoldersRequest r;
    r.Path = std::move(path);
    r.Hidden = hidden;
    return svc_->workspace().ListFolders(r);
  }
  api::CreateFolderResult Make(const std::string& parent, const std::string& name) {
    api::CreateFolderRequest r;
    r.Parent = parent;
    r.Name = name;
    return svc_->workspace().CreateFolder(r);
  }

  // A session row in the folder, with a worktree record when given.
  void AddIn(const std::string& id, const std::string& folder,
             const std::optional<model::Worktree>& w = std::nullopt) {
    // Writes the row straight into the store without going through a service command. The version
    // starts at 1, so a test can tell a row that was changed later (2) from one left alone.
    st_->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = id;
      s.ProjectID = "p";
      s.Title = "t";
      s.Harness = "echo";
      s.State = model::State::kActive;
      s.Version = 1;
      s.Workdir = folder;
      s.Worktree = w;
      dal::InsertSession(tx, s);
    });
  }
  model::Session Row(const std::string& id) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, id); });
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. A missing row
    // is reported with its id and the caller goes on with an empty session.
    EXPECT_TRUE(s) << id;
    return s.value_or(model::Session{});
  }
  // The folder the session's repository was last looked up for; "-" for none.
  std::string LookedUpFor(const std::string& id) {
    // This start value is what remains when there is no such session; a session whose column is
    // null gives the same "-" through IFNULL.
    std::string out = "-";
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT IFNULL(repo_of, '-') FROM session_session WHERE id = ?", {id},
               [&](const store::Row& row) { out = row.Text(0); });
    });
    return out;
  }

  // Waits until n log lines hold the text (10 s at most).
  void AwaitLines(const std::string& text, size_t n) {
    std::unique_lock lock(lines_mu_);
    // The predicate counts over all lines since the fixture began, including those logged before
    // this call, so no line is missed, but n is a running total: a test waiting for a second
    // occurrence must pass 2, not 1.
    const bool seen = line_added_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t k = 0;
      // Adds one per matching line, however often the text occurs in it.
      for (const std::string& l : lines_) k += l.find(text) != std::string::npos;
      return k >= n;
    });
    if (!seen) ADD_FAILURE() << "fewer than " << n << " lines with " << text;
  }

  std::string home_;
  std::string browse_start_;
  bool browse_hidden_ = false;
  std::string agent_dir_;
  std::mutex lines_mu_;  // guards lines_
  std::condition_variable line_added_;
  std::vector<std::string> lines_;
};

// ---- listing ----

TEST_F(FoldersTest, ListsSubfoldersSortedWithoutRegardToCase) {
  // "repo/.git" is only an empty folder here. That is enough for the item's Git flag, since the
  // listing merely checks that a ".git" entry exists and does not ask git.
  for (const char* d : {"b", "A", "a", ".hidden", "repo/.git", "plain"}) {
    base::MakeDirs(base::JoinPath(home_, d), 0755);
  }
  Put(base::JoinPath(home_, "file"), "x");
  Put(base::JoinPath(home_, "elsewhere/x"), "x");
  // Three links for the three outcomes of following one: to a folder, which is listed like a
  // folder, to nothing, and to a file, both of which are left out.
  ASSERT_EQ(::symlink(In("home/elsewhere").c_str(), In("home/link").c_str()), 0);
  ASSERT_EQ(::symlink(In("home/gone").c_str(), In("home/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(In("home/file").c_str(), In("home/to-file").c_str()), 0);
  NewFolders();

  api::ListFoldersResult r = List(home_ + "/./");
  EXPECT_EQ(r.Path, home_);
  EXPECT_EQ(r.GetParent(), root_);
  EXPECT_EQ(r.Home, home_);
  // There are no drive roots to offer, yet the field is set: an empty list is an answer, not a
  // missing value.
  EXPECT_TRUE(r.Roots.has_value());
  EXPECT_FALSE(r.Hidden);
  EXPECT_FALSE(r.Truncated);
  EXPECT_FALSE(r.GetRepository());
  // "A" and "a" both have the key "a", so the exact name decides and the capital, lower in byte
  // order, comes first. Plain byte order over all names would give the same start here, but the
  // key is what would keep a "B" after "a".
  EXPECT_EQ(Names(r),
            (std::vector<std::string>{"A", "a", "b", "elsewhere", "link", "plain", "repo"}));
  const api::Folder* repo = Item(r, "repo");
  ASSERT_NE(repo, nullptr);
  EXPECT_TRUE(repo->Git);
  EXPECT_TRUE(repo->Readable);
  EXPECT_EQ(repo->Path, home_ + "/repo");
  EXPECT_FALSE(Item(r, "plain")->Git);
  EXPECT_TRUE(Item(r, "plain")->Readable);

  // An empty folder has an empty list, never none.
  api::ListFoldersResult empty = List(home_ + "/plain");
  ASSERT_TRUE(empty.Items.has_value());
  EXPECT_TRUE(empty.Items->empty());
}

// A folder named through a link is listed where the link leads, under the name it was asked by;
// a link that leads nowhere, or to a file, is refused as what it leads to would be.
TEST_F(FoldersTest, AFolderNamedThroughALink) {
  base::MakeDirs(In("target/sub"), 0755);
  Put(In("file"), "x");
  ASSERT_EQ(::symlink(In("target").c_str(), In("to-target").c_str()), 0);
  ASSERT_EQ(::symlink(In("gone").c_str(), In("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(In("file").c_str(), In("to-file").c_str()), 0);
  NewFolders();
  api::ListFoldersResult r = List(In("to-target"));
  // Path is the cleaned request, not the link's target, and the paths of the items are joined onto
  // it. So a person who goes on from here stays below the link.
  EXPECT_EQ(r.Path, In("to-target"));
  EXPECT_EQ(Names(r), std::vector<std::string>{"sub"});
  ASSERT_NE(Item(r, "sub"), nullptr);
  EXPECT_EQ(Item(r, "sub")->Path, In("to-target/sub"));
  ExpectFail([&] { List(In("dangling")); }, fail::SessionDoesNotExist(In("dangling")));
  // Opening a link to a file fails for another reason than absence or permission; the path can
  // then be looked at and is no folder, which selects this failure instead of the general one.
  ExpectFail([&] { List(In("to-file")); }, fail::SessionListedPathNotFolder(In("to-file")));
}

TEST_F(FoldersTest, DotFoldersByRequestElseBySetting) {
  base::MakeDirs(In("home/.dot"), 0755);
  base::MakeDirs(In("home/seen"), 0755);
  struct Case {
    bool setting;
    std::optional<bool> asked;
    bool listed;
  };
  // The last row is the one that tells unset from false: with the setting on, an explicit false
  // must still hide the dot folder.
  for (const Case& c : std::vector<Case>{{false, std::nullopt, false},
                                         {false, true, true},
                                         {true, std::nullopt, true},
                                         {true, false, false}}) {
    SCOPED_TRACE(std::to_string(c.setting) + " " + (c.asked ? std::to_string(*c.asked) : "-"));
    browse_hidden_ = c.setting;
    NewFolders();
    api::ListFoldersResult r = List(home_, c.asked);
    EXPECT_EQ(r.Hidden, c.listed);
    EXPECT_EQ(Names(r), c.listed ? (std::vector<std::string>{".dot", "seen"})
                                 : (std::vector<std::string>{"seen"}));
  }
}

TEST_F(FoldersTest, WhichFolderIsListed) {
  base::MakeDirs(In("home/sub"), 0755);
  base::MakeDirs(In("start"), 0755);
  Put(In("file"), "x");
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string start;
    std::string listed;
  };
  // The start setting counts only when the request gives no path, and only if it names an existing
  // folder; otherwise home is listed without an error. Both kinds of path pass through the same
  // "~" step: "~/sub/" becomes home joined with "/sub/", and cleaning drops the last slash.
  std::vector<Case> cases = {
      {"no path, no start", std::nullopt, "", home_},
      {"empty path", "", "", home_},
      {"the start folder", std::nullopt, In("start"), In("start")},
      {"a start under home", std::nullopt, "~/sub", In("home/sub")},
      {"a start that is a file", std::nullopt, In("file"), home_},
      {"a start that is missing", std::nullopt, In("missing"), home_},
      {"a path wins over the start", In("start"), In("home/sub"), In("start")},
      {"tilde", "~", "", home_},
      {"tilde and a folder", "~/sub/", "", In("home/sub")},
      {"a path cleaned", In("start/../home/./sub"), "", In("home/sub")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browse_start_ = c.start;
    NewFolders();
    EXPECT_EQ(List(c.path).Path, c.listed);
  }
}

TEST_F(FoldersTest, ListingRefusals) {
  Put(In("file"), "x");
  base::MakeDirs(In("closed"), 0755);
  NewFolders();
  ExpectFail([&] { List("rel/dir"); }, fail::SessionPathMustAbsolute());
  ExpectFail([&] { List(In("missing")); }, fail::SessionDoesNotExist(In("missing")));
  // The failure names the cleaned path, so the slash asked with is gone from it.
  ExpectFail([&] { List(In("file") + "/"); }, fail::SessionListedPathNotFolder(In("file")));
  // Below a file: neither missing nor a file itself.
  ExpectFail([&] { List(In("file/x")); },
             fail::SessionCannotListed(In("file/x"), "open " + In("file/x") + ": Not a directory"));
  if (!Root()) {
    // Closed only for this block, so that the mode is back before the home folder is taken away
    // below.
    ScopedMode closed(In("closed"), 0);
    ExpectFail([&] { List(In("closed")); }, fail::SessionHostMayNotRead(In("closed")));
  }
  // With no home known, "~" stays a relative path.
  home_.clear();
  ExpectFail([&] { List("~"); }, fail::SessionPathMustAbsolute());
  // With no path, no start and no home, the folder to list is the empty string, which is not
  // absolute and is refused in the same way.
  ExpectFail([&] { List(std::nullopt); }, fail::SessionPathMustAbsolute());
}

TEST_F(FoldersTest, RootHasNoParent) {
  NewFolders();
  // The parent of "/" is "/" itself, and ListFolders leaves Parent unset when the two are equal,
  // so the picker cannot offer a step up that leads nowhere.
  api::ListFoldersResult r = List("/");
  EXPECT_EQ(r.Path, "/");
  EXPECT_FALSE(r.IsSetParent());
  EXPECT_FALSE(r.GetItems().empty());
}

TEST_F(FoldersTest, RepositoryAndUnreadableGitEntries) {
  MakeRepo(In("home/repo"));
  base::MakeDirs(In("home/repo/src"), 0755);
  base::MakeDirs(In("home/closed/.git"), 0755);
  NewFolders();
  EXPECT_TRUE(List(In("home/repo")).GetRepository());
  EXPECT_TRUE(List(In("home/repo/src")).GetRepository());
  if (Root()) return;
  // Reading home still gives the name "closed", but looking at "closed/.git" needs search
  // permission on it. The refusal turns Readable off and leaves Git false although the entry
  // exists: what cannot be seen is not claimed.
  ScopedMode closed(In("home/closed"), 0);
  api::ListFoldersResult r = List(home_);
  const api::Folder* f = Item(r, "closed");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->Readable);
  EXPECT_FALSE(f->Git);
  EXPECT_TRUE(Item(r, "repo")->Readable);
  EXPECT_TRUE(Item(r, "repo")->Git);
}

TEST_F(FoldersTest, AtMostFiveThousandFirstByByteOrder) {
  // "Z" and the 5000 names from a0000 to a4999 make 5001 folders, one over the limit. The order in
  // which the system hands them out does not matter: whenever the set is full, the greatest name
  // is dropped or the new one skipped, so a4999 goes in each case.
  const std::string big = In("big");
  base::MakeDirs(big + "/Z", 0755);
  for (int i = 0; i < 5000; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "a%04d", i);
    ASSERT_EQ(::mkdir((big + "/" + name).c_str(), 0755), 0);
  }
  Put(big + "/0-file", "files do not count");
  NewFolders();
  api::ListFoldersResult r = List(big);
  EXPECT_TRUE(r.Truncated);
  ASSERT_EQ(r.GetItems().size(), 5000u);
  // "Z" comes before every "a..." in byte order, so "a4999" is the one left out; the answer is
  // then sorted without regard to case.
  EXPECT_EQ(r.GetItems().front()->Name, "a0000");
  // Positions 0 to 4998 hold a0000 to a4998 and "Z" takes the last, 4999, because its sorting key
  // is "z".
  EXPECT_EQ(r.GetItems()[4998]->Name, "a4998");
  EXPECT_EQ(r.GetItems().back()->Name, "Z");
  EXPECT_EQ(Item(r, "a4999"), nullptr);
}

// ---- making a folder ----

TEST_F(FoldersTest, CreateFolder) {
  NewFolders();
  api::CreateFolderResult r = Make(home_ + "/", "new one");
  EXPECT_EQ(r.Path, home_ + "/new one");
  struct stat st {};
  ASSERT_EQ(::stat(r.Path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Any name of one element, in any script.
  EXPECT_EQ(Make(home_, "Ordner \xc3\xa4").Path, home_ + "/Ordner \xc3\xa4");

  ExpectFail([&] { Make(home_, "new one"); }, fail::SessionNewFolderExists("new one", home_));
  // mkdir reports a file of that name just as it does a folder, so both give the same failure.
  Put(In("home/taken"), "x");
  ExpectFail([&] { Make(home_, "taken"); }, fail::SessionNewFolderExists("taken", home_));
}

TEST_F(FoldersTest, CreateFolderRefusesNamesOfMoreThanOneElement) {
  NewFolders();
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string(" lead"),
        std::string("trail "), std::string("tab\t"), std::string("a/b"), std::string("../up"),
        std::string("a\\b"), std::string("nul\0x", 5), std::string("bell\x07"),
        std::string("del\x7f"), std::string("c1 \xc2\x85"), std::string("\xff\xfe"),
        std::string("\xe2\x80\x83wide-space")}) {
    SCOPED_TRACE(name);
    ExpectFail([&] { Make(home_, name); }, fail::SessionNewFolderNameInvalid());
  }
  // "../up" below home would have landed directly in root_. This checks that the name was refused
  // before anything was made on disk, not only that the call failed.
  EXPECT_NE(::access((root_ + "/up").c_str(), F_OK), 0);
}

TEST_F(FoldersTest, CreateFolderParents) {
  Put(In("file"), "x");
  base::MakeDirs(In("locked/inner"), 0755);
  base::MakeDirs(In("readonly"), 0755);
  NewFolders();
  // A relative parent is refused before it is cleaned, so the failure repeats it as given; the
  // missing one below is cleaned first and loses its slash.
  ExpectFail([&] { Make("rel/x", "n"); }, fail::SessionNewFolderParentNotFolder("rel/x"));
  ExpectFail([&] { Make(In("missing/"), "n"); },
             fail::SessionNewFolderParentNotFolder(In("missing")));
  ExpectFail([&] { Make(In("file"), "n"); }, fail::SessionNewFolderParentNotFolder(In("file")));
  if (Root()) return;
  {
    // Mode 0555 still lets the parent be looked at, so the refusal comes from mkdir. With "locked"
    // closed further down, the look at "locked/inner" is already refused. Both steps must lead to
    // the same failure.
    ScopedMode readonly(In("readonly"), 0555);
    ExpectFail([&] { Make(In("readonly"), "n"); },
               fail::SessionNewFolderHostMayNotWrite(In("readonly")));
  }
  ScopedMode locked(In("locked"), 0);
  ExpectFail([&] { Make(In("locked/inner"), "n"); },
             fail::SessionNewFolderHostMayNotWrite(In("locked/inner")));
}

// ---- moved folders ----

TEST_F(FoldersTest, FolderMovedTakesTheFolderAndWhatLiesBelowIt) {
  NewFolders();
  AddIn("s1", "/old");
  AddIn("s2", "/old/a/b");
  // "/olden" begins with the text "/old" but is another folder, so matching has to stop at a
  // separator. "/other/old" has the name further down and must stay as well.
  AddIn("s3", "/olden");
  AddIn("s4", "/other/old");
  EXPECT_EQ(svc_->workspace().FolderMoved("/old/", "/new/./place"), 2);
  EXPECT_EQ(Row("s1").Workdir, "/new/place");
  EXPECT_EQ(Row("s2").Workdir, "/new/place/a/b");
  EXPECT_EQ(Row("s3").Workdir, "/olden");
  EXPECT_EQ(Row("s4").Workdir, "/other/old");
  EXPECT_EQ(Row("s1").Version, 2);
  EXPECT_EQ(Row("s3").Version, 1);

  // Once cleaned, both names are the same folder, so nothing moves. An empty name on either side
  // also moves nothing, and the version still being 2 shows that no row was rewritten.
  EXPECT_EQ(svc_->workspace().FolderMoved("/new/place", "/new/place/"), 0);
  EXPECT_EQ(svc_->workspace().FolderMoved("", "/x"), 0);
  EXPECT_EQ(svc_->workspace().FolderMoved("/new/place", ""), 0);
  EXPECT_EQ(Row("s1").Workdir, "/new/place");
  EXPECT_EQ(Row("s1").Version, 2);
}

TEST_F(FoldersTest, FoldersHomeBringsBackSessionsOfOwnersThatAreGone) {
  NewFolders();
  AddIn("s1", "/owners/gone/work");
  AddIn("s2", "/owners/gone");
  AddIn("s3", "/owners/kept/work");
  AddIn("s4", "/elsewhere");
  AddIn("s5", "/owners/me/x");
  // "gone" is not among the owners named, so its two sessions go to the given home, with what
  // follows the owner's name kept: "/owners/gone/work" becomes "/owners/me/work". Folders outside
  // "/owners" are not touched.
  EXPECT_EQ(svc_->workspace().FoldersHome("/owners/", {"kept", "me"}, "/owners/me"), 2);
  EXPECT_EQ(Row("s1").Workdir, "/owners/me/work");
  EXPECT_EQ(Row("s2").Workdir, "/owners/me");
  EXPECT_EQ(Row("s3").Workdir, "/owners/kept/work");
  EXPECT_EQ(Row("s4").Workdir, "/elsewhere");
  EXPECT_EQ(Row("s5").Workdir, "/owners/me/x");
  EXPECT_EQ(svc_->workspace().FoldersHome("", {}, "/owners/me"), 0);
  EXPECT_EQ(svc_->workspace().FoldersHome("/owners", {}, ""), 0);
}

// ---- repositories ----

TEST_F(FoldersTest, RepositoryAt) {
  const std::string repo = RealFolder(In("repo"));
  MakeRepo(repo);
  base::MakeDirs(repo + "/src", 0755);
  Git(repo, {"worktree", "add", "-q", "-b", "side", In("linked")});
  base::MakeDirs(In("linked/src"), 0755);
  base::MakeDirs(In("plain"), 0755);
  // A repository whose git folder lies elsewhere, as a submodule's does.
  base::MakeDirs(In("separate"), 0755);
  base::MakeDirs(In("store/modules"), 0755);
  Git(In("separate"), {"init", "-q", "--separate-git-dir", In("store/modules/sep")});
  // Its git folder names its work tree, so that git finds one from within it, with no ".git"
  // above: the folder is still asked about.
  Git(In("store/modules/sep"), {"config", "core.worktree", In("separate")});
  NewFolders();

  struct Case {
    std::string folder;
    std::optional<model::Repository> want;
  };
  // A linked worktree answers with the main repository as Top and Worktree set. With a separate
  // git folder, Top is that git folder and not the work tree, whether asked from the one or the
  // other.
  for (const Case& c : std::vector<Case>{
           {repo, model::Repository{repo, false}},
           {repo + "/src", model::Repository{repo, false}},
           {In("linked"), model::Repository{repo, true}},
           {In("linked/src"), model::Repository{repo, true}},
           {In("plain"), std::nullopt},
           {In("missing"), std::nullopt},
           {"", std::nullopt},
           {In("separate"), model::Repository{RealFolder(In("store/modules/sep")), false}},
           {In("store/modules/sep"), model::Repository{RealFolder(In("store/modules/sep")), false}},
       }) {
    SCOPED_TRACE(c.folder);
    std::optional<model::Repository> got =
        Ws().repositoryAt(base::Context().WithTimeout(30 * base::kSecond), c.folder);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Top, c.want->Top);
    EXPECT_EQ(got->Worktree, c.want->Worktree);
  }
}

TEST_F(FoldersTest, RepositoryOfFallsBackToTheWorktreesRepository) {
  const std::string repo = RealFolder(In("repo"));
  MakeRepo(repo);
  NewFolders();
  model::Worktree w;
  w.Repository = repo;
  w.Dir = In("gone-worktree");
  // The folder no longer exists, so it has no answer of its own and the session's worktree record
  // supplies the repository. An empty record, as in the last check, names none and gives no
  // answer.
  std::optional<model::Repository> r =
      Ws().repositoryOf(base::Context(), In("gone-worktree/src"), w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Top, repo);
  EXPECT_TRUE(r->Worktree);
  // The folder's own answer comes first.
  r = Ws().repositoryOf(base::Context(), repo, w);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Worktree);
  EXPECT_FALSE(Ws().repositoryOf(base::Context(), In("gone-worktree"), std::nullopt));
  EXPECT_FALSE(Ws().repositoryOf(base::Context(), In("gone-worktree"), model::Worktree{}));
}

TEST_F(FoldersTest, LookUpRepositoriesOncePerFolder) {
  const std::string repo = RealFolder(In("repo"));
  MakeRepo(repo);
  base::MakeDirs(repo + "/src", 0755);
  base::MakeDirs(In("plain"), 0755);
  NewFolders();
  model::Worktree w;
  w.Repository = repo;
  w.Dir = In("gone");
  AddIn("s1", repo + "/src");
  AddIn("s2", repo + "/src");
  AddIn("s3", In("plain"));
  AddIn("s4", In("gone"), w);
  const int64_t wakes = ServicePeer::UploadWakes(*svc_);

  EXPECT_EQ(Ws().lookUpRepositories({}), 3);
  for (const char* id : {"s1", "s2"}) {
    ASSERT_TRUE(Row(id).Repository) << id;
    EXPECT_EQ(Row(id).Repository->Top, repo);
    EXPECT_FALSE(Row(id).Repository->Worktree);
  }
  EXPECT_FALSE(Row("s3").Repository);
  // The folder is recorded even though no repository was found. This is what separates "looked up,
  // none" from "not looked up yet" and keeps the folder from being asked about again.
  EXPECT_EQ(LookedUpFor("s3"), In("plain"));
  ASSERT_TRUE(Row("s4").Repository);
  EXPECT_EQ(Row("s4").Repository->Top, repo);
  EXPECT_TRUE(Row("s4").Repository->Worktree);
  EXPECT_GT(ServicePeer::UploadWakes(*svc_), wakes);

  // Nothing is asked again, not even the folder in no repository...
  Git(In("plain"), {"init", "-q"});
  EXPECT_EQ(Ws().lookUpRepositories({}), 0);
  EXPECT_FALSE(Row("s3").Repository);
  // ...until its session's folder changes.
  svc_->workspace().FolderMoved(In("plain"), repo);
  EXPECT_EQ(Ws().lookUpRepositories({}), 1);
  ASSERT_TRUE(Row("s3").Repository);
  EXPECT_EQ(Row("s3").Repository->Top, repo);

  // An ended context looks nothing up and records nothing.
  AddIn("s5", repo);
  std::stop_source ended;
  ended.request_stop();
  EXPECT_EQ(Ws().lookUpRepositories(base::Context(ended.get_token())), 0);
  EXPECT_EQ(LookedUpFor("s5"), "-");
}

TEST_F(FoldersTest, TheLookupLoopRunsAfterCommandWrites) {
  const std::string repo = RealFolder(In("repo"));
  MakeRepo(repo);
  agent_dir_ = In("agent");
  base::MakeDirs(agent_dir_, 0755);
  Options o = FolderOpts(&clock_);
  // Set here by hand, since NewFolders has no way to pass it; the rest repeats what NewFolders
  // does.
  o.ServeOps = true;
  if (!launcher_) StartLauncher();
  svc_ = Service::New(st_.get(), std::move(o));
  // The loop's first pass must be over before the row is added, or it could pick up s1 by itself
  // and the test would show nothing about command writes.
  AwaitLines("repositories looked up", 1);

  // A plain transaction does not wake the loop; the next command write does.
  AddIn("s1", repo);
  api::CreateSessionRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = "create-1";
  req.AgentName = "mia";
  const std::string created = svc_->sessions().Create(req).Session->ID;
  // The clock is moved only once the loop is known to be waiting; moved earlier, the step could
  // pass before the wait began and the loop would not wake.
  AwaitLines("repositories wait for writes to settle", 1);
  EXPECT_EQ(LookedUpFor("s1"), "-");
  clock_.Advance(300 * base::kMillisecond);
  // Two in total: the pass at the start and the one after the command. That second pass takes in
  // s1 too, though the command was about another session.
  AwaitLines("repositories looked up", 2);
  ASSERT_TRUE(Row("s1").Repository);
  EXPECT_EQ(Row("s1").Repository->Top, repo);
  // The new session's folder is in no repository: looked up, and none recorded.
  EXPECT_EQ(LookedUpFor(created), agent_dir_);
  EXPECT_FALSE(Row(created).Repository);
}

}  // namespace
}  // namespace quav::session::service
