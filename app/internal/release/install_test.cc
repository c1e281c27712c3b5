#include "app/internal/release/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "app/internal/platform/beneath.h"
#include "app/internal/release/install_testutil.h"
#include "app/internal/release/patch.h"
#include "app/internal/release/plan.h"
#include "app/internal/release/put.h"
#include "app/internal/winenv/winenv.h"
#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/temp_dir.h"

namespace quav::release {
namespace {

namespace fs = std::filesystem;
using testing::Put;

std::string Text(const std::exception_ptr& e) { return base::TextOf(e); }

template <class Fn>
std::exception_ptr Failure(Fn fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Reads the index's files from its folder, as the fetcher does for a folder base.
FetchFn FolderFetch(const std::string& dir, std::vector<std::string>* fetched = nullptr) {
  auto mu = std::make_shared<std::mutex>();
  return [dir, fetched, mu](const base::Context&, std::string_view name, int64_t max,
                            const port::FetchProgressFn&) {
    if (fetched) {
      std::lock_guard<std::mutex> lock(*mu);
      fetched->push_back(std::string(name));
    }
    return base::ReadFile(dir + "/" + std::string(name), static_cast<size_t>(max));
  };
}

class InstallTest : public ::testing::Test {
 protected:
  std::string Record() { return base::ReadFile(root_ + "/install.json"); }
  release::Record Saved() {
    return base::record_json::Decode<release::Record>(Record(), {.skip_unknown = true});
  }
  // A headless release whose binary says its version.
  std::string Tree(const std::string& version, const std::string& filler = "") {
    std::string path = tmp_.path() + "/trees/" + version;
    Put(path, testing::SaysVersion(version, filler), 0755);
    return path;
  }
  release::Put MakePut(std::ostream* out) {
    release::Put p;
    p.Fetch = FolderFetch(index_.dir(), &fetched_);
    p.Key = ParsePublicKey(index_.Key());
    p.Channel = "stable";
    p.Package = "linux-amd64-headless";
    p.Root = root_;
    p.MaxBytes = 64 << 20;
    p.Out = out;
    return p;
  }

  base::TempDir tmp_{"install_test"};
  std::string root_ = tmp_.path() + "/root";
  testing::Index index_{tmp_.path() + "/index"};
  std::vector<std::string> fetched_;
};

TEST_F(InstallTest, RecordsThatAreNotOurs) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"format":2,"package":"p","install_id":"x"})", "is not a record this quav reads"},
      {R"({"format":1,"package":"p"})", "is not a record this quav reads"},
      {R"({"format":1,"install_id":"x"})", "is not a record this quav reads"},
      {"{nope", root_ + "/install.json: "},
  };
  for (const Case& c : cases) {
    Put(root_ + "/install.json", c.text);
    Install in{.Root = root_};
    auto e = Failure([&] { in.LoadRecord("linux-amd64-headless", "v1.0.0"); });
    EXPECT_NE(Text(e).find(c.want), std::string::npos) << c.text << ": " << Text(e);
    EXPECT_EQ(Text(e).rfind("release: " + root_ + "/install.json", 0), 0u) << Text(e);
  }
  // Unknown keys pass, and what is read is written back with the checked time kept.
  Put(root_ + "/install.json",
      R"({"format":1,"package":"p","install_id":"i","later":true,"version":"v1.0.0",)"
      R"("checked":"2026-01-02T03:04:05Z"})");
  Install in{.Root = root_};
  in.LoadRecord("", "");
  in.Save();
  EXPECT_EQ(Record(),
            "{\n \"format\": 1,\n \"package\": \"p\",\n \"version\": \"v1.0.0\",\n"
            " \"install_id\": \"i\",\n \"checked\": \"2026-01-02T03:04:05Z\"\n}\n");
  // Without a record and without a package id there is nothing to load.
  Install none{.Root = tmp_.path() + "/none"};
  EXPECT_TRUE(platform::IsNotFound(Failure([&] { none.LoadRecord("", ""); })));
  none.LoadRecord("linux-amd64-headless", "v2.0.0");
  EXPECT_EQ(none.Record.InstallID.size(), 32u);
  EXPECT_EQ(none.Record.Version, "v2.0.0");
  EXPECT_FALSE(fs::exists(tmp_.path() + "/none/install.json"));
}

TEST_F(InstallTest, FindsTheInstallOrSaysWhyNot) {
  Put(root_ + "/install.json", R"({"format":1,"package":"linux-amd64-desktop-app",)"
                               R"("install_id":"0123","version":"v1.4.0","tree":"t"})");
  std::string exe = root_ + "/versions/v1.4.0/resources/bin/quav";
  Put(exe, "bin", 0755);
  Install in = Find(exe, "v1.4.0", "/elsewhere");
  EXPECT_EQ(in.Root, root_);
  EXPECT_EQ(in.Quav, "resources/bin/quav");
  EXPECT_EQ(in.Adopt, "");
  EXPECT_EQ(in.Launch(), root_ + "/current/resources/bin/quav");
  EXPECT_EQ(Stable(exe, "v1.4.0", "/elsewhere"), root_ + "/current/resources/bin/quav");
  // Its version folder removed while it runs: still the same install.
  fs::remove_all(root_ + "/versions/v1.4.0");
  EXPECT_EQ(Find(exe, "v1.4.0", "/elsewhere").Root, root_);

  // A versions folder with no record beside it is no install: the binary is taken over.
  std::string loose = tmp_.path() + "/loose/versions/v1.0.0/quav";
  Put(loose, "bin", 0755);
  Install taken = Find(loose, "v1.0.0", root_ + "2");
  EXPECT_EQ(taken.Root, root_ + "2");
  EXPECT_EQ(taken.Adopt, loose);
  EXPECT_EQ(taken.Record.Package, LinuxPackage("headless"));
  EXPECT_EQ(taken.Record.Tree, "");
  EXPECT_EQ(Stable(loose, "v1.0.0", root_ + "2"), loose);

  // A system package's binary.
  auto e = Failure([] { Find("/usr/bin/env", "v1.0.0", "/r"); });
  EXPECT_TRUE(base::Is(e, ErrNotInstall));
  EXPECT_EQ(Text(e), std::string(ErrNotInstall.text) + " (/usr/bin/env is a package's)");
  EXPECT_EQ(Stable("/usr/bin/env", "v1.0.0", "/r"), "/usr/bin/env");
  // On the Windows layout a binary outside an app and a version folder belongs to its setup.
  e = Failure([&] { Find(loose, "v1.0.0", "/r", true); });
  EXPECT_TRUE(base::Is(e, ErrNotInstall));
  EXPECT_NE(Text(e).find("run its setup"), std::string::npos);
  // On the Windows layout a desktop app is taken over with its own folder as the root, and the
  // command link that leads into it becomes the install's command.
  std::string app = tmp_.path() + "/apps/quav";
  Put(app + "/resources/app.asar", "asar");
  Put(app + "/resources/bin/quav.exe", "bin", 0755);
  std::string link = tmp_.path() + "/link";
  testing::Link(app + "/resources/bin/quav.exe", link);
  Install windows = Find(link, "v1.0.0", "/r", true);
  EXPECT_EQ(windows.Root, app);
  EXPECT_EQ(windows.Adopt, app);
  EXPECT_EQ(windows.Quav, "resources/bin/quav.exe");
  EXPECT_EQ(windows.Record.Package, "windows-" + Arch() + "-desktop-app");
  EXPECT_EQ(windows.Record.Command, link);
  EXPECT_EQ(Find(app + "/resources/bin/quav.exe", "v1.0.0", "/r", true).Record.Command, "");
  EXPECT_EQ(App(app + "/resources/bin/quav.exe"), app);
  EXPECT_EQ(App(loose), "");
  EXPECT_EQ(AppBundle("/Applications/quav.app/Contents/Resources/bin/quav"),
            "/Applications/quav.app");
  EXPECT_EQ(AppBundle("/Applications/quav/Contents/MacOS/quav"), "");

  // A record that does not read is the answer.
  Put(root_ + "/install.json", R"({"format":3})");
  Put(exe, "bin", 0755);
  EXPECT_NE(Text(Failure([&] { Find(exe, "v1.4.0", "/r"); })).find("not a record"),
            std::string::npos);
}

TEST_F(InstallTest, InstallsFreshThenAgainThenByAPatch) {
  // Much that compresses badly and stays the same: a patch is far smaller than the object.
  const std::string filler = base::RandomHex(100000);
  index_.Release("v1.0.0", "linux-amd64-headless", Tree("v1.0.0", filler));
  index_.Channel("stable", "v1.0.0");
  std::ostringstream out;
  std::string link = tmp_.path() + "/bin/quav";
  release::Put p = MakePut(&out);
  p.Command = link;
  Install in = p.Run({});
  EXPECT_EQ(out.str(), "install: quav v1.0.0, linux-amd64-headless: 1 files, " +
                           std::to_string(fs::file_size(index_.dir() + "/" + fetched_.back())) +
                           " bytes to download\n");
  release::Record r = Saved();
  EXPECT_EQ(r.Format, 1);
  EXPECT_EQ(r.Version, "v1.0.0");
  EXPECT_EQ(r.Serial, 1);
  EXPECT_EQ(r.InstallID.size(), 32u);
  EXPECT_FALSE(r.Prepared);
  ASSERT_EQ(r.Reports.size(), 1u);
  EXPECT_TRUE(r.Reports[0].OK);
  EXPECT_EQ(r.Reports[0].From, "");
  EXPECT_EQ(r.Reports[0].FilesDownloaded, 1);
  EXPECT_EQ(r.Command, link);
  EXPECT_EQ(base::ReadLink(root_ + "/current"), "versions/v1.0.0");
  EXPECT_EQ(base::ReadLink(link), root_ + "/current/quav");
  EXPECT_EQ(in.Launch(), root_ + "/current/quav");
  EXPECT_EQ(Stable(root_ + "/versions/v1.0.0/quav", "v1.0.0", "/r"), root_ + "/current/quav");

  out.str("");
  MakePut(&out).Run({});
  EXPECT_EQ(out.str(), "install: quav v1.0.0 is installed already\n");

  // The next release differs a little: it comes as a patch from what is installed.
  index_.Release("v1.1.0", "linux-amd64-headless", Tree("v1.1.0", filler), {"v1.0.0"});
  index_.Channel("stable", "v1.1.0");
  out.str("");
  fetched_.clear();
  MakePut(&out).Run({});
  ASSERT_EQ(fetched_.size(), 5u);  // channels and manifest with signatures, and the patch
  EXPECT_TRUE(fetched_[4].starts_with("patches/")) << fetched_[4];
  r = Saved();
  EXPECT_EQ(r.Version, "v1.1.0");
  EXPECT_EQ(r.Serial, 2);
  ASSERT_EQ(r.Reports.size(), 2u);
  EXPECT_EQ(r.Reports[1].From, "v1.0.0");
  EXPECT_EQ(r.Reports[1].FilesPatched, 1);
  EXPECT_EQ(base::ReadLink(root_ + "/current"), "versions/v1.1.0");
  EXPECT_EQ(base::ListDir(root_ + "/versions"), std::vector<std::string>{"v1.1.0"});
}

TEST_F(InstallTest, FailuresLeaveNoVersionFolder) {
  // The channel's newest release for a rollout of 0 is not this install's: the previous is.
  index_.Release("v1.0.0", "linux-amd64-headless", Tree("v1.0.0"));
  index_.Release("v1.1.0", "linux-amd64-headless", Tree("v1.1.0"));
  index_.Channel("stable", "v1.1.0", "v1.0.0", 0);
  std::ostringstream out;
  // The order itself still takes an index without a key, and says so.
  release::Put keyless = MakePut(&out);
  keyless.Key.reset();
  keyless.Run({});
  EXPECT_EQ(Saved().Version, "v1.0.0");
  EXPECT_EQ(out.str().rfind("install: the release index's signature was NOT checked: no update.key "
                            "is set\n",
                            0),
            0u)
      << out.str();

  // A binary that says another version fails its self-test, and its folder goes.
  std::string liar = tmp_.path() + "/trees/liar";
  Put(liar, testing::SaysVersion("v1.9.0"), 0755);
  index_.Release("v2.0.0", "linux-amd64-headless", liar);
  index_.Channel("stable", "v2.0.0");
  auto e = Failure([&] { MakePut(&out).Run({}); });
  EXPECT_TRUE(base::Is(e, ErrSelfTest)) << Text(e);
  EXPECT_NE(Text(e).find("says \"quav v1.9.0, headless\""), std::string::npos) << Text(e);
  EXPECT_EQ(FailureOf(e), "self_test");
  EXPECT_FALSE(fs::exists(root_ + "/versions/v2.0.0"));
  EXPECT_EQ(Saved().Version, "v1.0.0");

  // An object that unpacks to another content is classed as a failed check.
  std::string tree = Tree("v3.0.0");
  index_.Release("v3.0.0", "linux-amd64-headless", tree);
  index_.Channel("stable", "v3.0.0");
  std::string object = index_.dir() + "/" + ObjectName(FileSum(tree));
  Put(object, CompressFrame("something else", {}));
  e = Failure([&] { MakePut(&out).Run({}); });
  EXPECT_EQ(FailureOf(e), "check") << Text(e);
  EXPECT_TRUE(base::Is(e, ErrNotContent));
  // One that is not there is a failed download.
  fs::remove(object);
  e = Failure([&] { MakePut(&out).Run({}); });
  EXPECT_EQ(FailureOf(e), "download") << Text(e);
  EXPECT_EQ(base::ListDir(root_ + "/versions"), std::vector<std::string>{"v1.0.0"});
  EXPECT_EQ(Saved().Version, "v1.0.0");
}

TEST_F(InstallTest, StepsRunSideBySideAndTheFirstFailureCounts) {
  // A desktop app of several files: every content is made, and one bad object fails the run
  // with its own checksum named, whatever the others did, leaving nothing behind.
  std::string app = tmp_.path() + "/trees/app";
  Put(app + "/resources/bin/quav", testing::SaysVersion("v1.0.0"), 0755);
  Put(app + "/resources/app.asar", "asar");
  for (int i = 0; i < 6; ++i)
    Put(app + "/resources/part" + std::to_string(i), base::RandomHex(999));
  index_.Release("v1.0.0", "linux-amd64-desktop-app", app);
  index_.Channel("stable", "v1.0.0");
  std::string bad = FileSum(app + "/resources/part3");
  std::string object = base::ReadFile(index_.dir() + "/" + ObjectName(bad));
  Put(index_.dir() + "/" + ObjectName(bad), CompressFrame("not it", {}));
  release::Put p = MakePut(nullptr);
  p.Package = "linux-amd64-desktop-app";
  auto e = Failure([&] { p.Run({}); });
  EXPECT_EQ(FailureOf(e), "check") << Text(e);
  EXPECT_EQ(Text(e).rfind("release: " + bad + " of linux-amd64-desktop-app: ", 0), 0u) << Text(e);
  EXPECT_EQ(base::ListDir(root_ + "/versions"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root_ + "/install.json"));

  Put(index_.dir() + "/" + ObjectName(bad), object);
  p.Run({});
  EXPECT_EQ(Saved().Reports.back().FilesDownloaded, 8);
  EXPECT_EQ(base::ReadFile(root_ + "/current/resources/part3"),
            base::ReadFile(app + "/resources/part3"));

  // A cancelled run is told apart from a failed one.
  Manifest m = ReadManifest(base::ReadFile(index_.dir() + "/v1.0.0/manifest.json"));
  Plan plan = MakePlan("linux-amd64-desktop-app", {}, m);
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  e = Failure([&] {
    plan.Run(scope.context(), FolderFetch(index_.dir()), tmp_.path() + "/cancelled", 1 << 20);
  });
  EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << Text(e);
  EXPECT_FALSE(fs::exists(tmp_.path() + "/cancelled"));
}

TEST_F(InstallTest, PlacesNothingThroughALinkOfTheTree) {
  // A tree whose link leads out of the version folder, then a file beneath the link: the file
  // must not land outside.
  std::string outside = tmp_.path() + "/outside";
  fs::create_directories(outside);
  std::string data = "payload";
  std::string sum = base::Sha256Hex(data);
  Plan plan;
  plan.Version = "v1.0.0";
  plan.Package = "linux-amd64-desktop-app";
  plan.Tree.Top = "quav-desktop";
  plan.Tree.Entries = {
      TreeEntry{.Path = "l", .Type = "link", .Link = outside},
      TreeEntry{.Path = "l/x", .Type = "file", .Mode = 0644, .Size = 7, .SHA256 = sum},
  };
  plan.Tree.Tree = TreeID(plan.Tree.Entries);
  Put(tmp_.path() + "/have", data);
  plan.Steps = {Step{.Op = "copy", .Sum = sum, .From = tmp_.path() + "/have", .Bytes = 7}};
  auto e = Failure([&] { plan.Run({}, nullptr, root_ + "/versions/v1.0.0", 1 << 20); });
  EXPECT_NE(e, nullptr);
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_FALSE(fs::exists(root_ + "/versions/v1.0.0"));
  EXPECT_EQ(base::ListDir(root_ + "/versions"), std::vector<std::string>{});
}

TEST_F(InstallTest, SwitchesThroughAStaleNextLink) {
  Install in{.Root = root_};
  in.LoadRecord("linux-amd64-headless", "");
  Put(in.Dir("v1.0.0") + "/quav", "a", 0755);
  Put(in.Dir("v0.9.0") + "/quav", "old", 0755);
  // What an interrupted switch left: a link beside current pointing nowhere.
  testing::Link("versions/gone", root_ + "/current.next");
  in.Prepare("v1.0.0", "linux-amd64-headless", "tree", std::nullopt);
  EXPECT_EQ(Saved().Prepared->Version, "v1.0.0");
  EXPECT_EQ(in.Switch(), "v1.0.0");
  EXPECT_EQ(base::ReadLink(root_ + "/current"), "versions/v1.0.0");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/current.next")));
  EXPECT_EQ(base::ListDir(root_ + "/versions"), std::vector<std::string>{"v1.0.0"});
  EXPECT_EQ(in.Switch(), "");  // nothing prepared

  // A prepared release whose folder went is dropped, and the current one stays.
  in.Prepare("v2.0.0", "linux-amd64-headless", "t2", std::nullopt);
  auto e = Failure([&] { in.Switch(); });
  EXPECT_TRUE(platform::IsNotFound(e)) << Text(e);
  EXPECT_FALSE(Saved().Prepared);
  EXPECT_EQ(Saved().Version, "v1.0.0");
}

TEST_F(InstallTest, AdoptedCommandBecomesALinkToTheInstall) {
  std::string cmd = tmp_.path() + "/home/bin/quav";
  Put(cmd, "old binary", 0755);
  Install in = Find(cmd, "v1.3.0", root_);
  Put(in.Dir("v1.4.0") + "/quav", "new", 0755);
  in.Prepare("v1.4.0", in.Record.Package, "tree", std::nullopt);
  in.Switch();
  EXPECT_EQ(base::ReadLink(cmd), root_ + "/current/quav");
  EXPECT_EQ(Saved().Command, cmd);
  EXPECT_EQ(Stable(cmd, "v1.4.0", root_), root_ + "/current/quav");
}

TEST_F(InstallTest, KeepsEightReportsOnePerVersion) {
  Install in{.Root = root_};
  in.LoadRecord("p", "");
  for (int i = 1; i <= 9; ++i) in.AddReport({.To = "v1.0." + std::to_string(i), .Millis = i});
  ASSERT_EQ(in.Record.Reports.size(), 8u);
  EXPECT_EQ(in.Record.Reports.front().To, "v1.0.2");
  // A later report for one version replaces its earlier one, and goes last.
  in.AddReport({.To = "v1.0.4", .OK = true});
  ASSERT_EQ(in.Record.Reports.size(), 8u);
  EXPECT_EQ(in.Record.Reports.back().To, "v1.0.4");
  EXPECT_EQ(in.Record.Reports[2].To, "v1.0.5");
  // Only reports equal in every field are dropped as sent.
  Report first = in.Record.Reports.front();
  Report other = first;
  other.Millis++;
  in.Sent({other});
  EXPECT_EQ(Saved().Reports.size(), 8u);
  in.Sent(in.Record.Reports);
  EXPECT_EQ(Record().find("reports"), std::string::npos);
}

TEST_F(InstallTest, ClassesFailures) {
  auto wrapped = [](std::exception_ptr inner) {
    return std::make_exception_ptr(base::Error("release: x of p: outer", inner));
  };
  struct Case {
    std::exception_ptr error;
    std::string want;
  } cases[] = {
      {wrapped(std::make_exception_ptr(base::ErrnoError("write", ENOSPC))), "space"},
      {wrapped(wrapped(std::make_exception_ptr(base::Error(ErrNotDownloaded)))), "download"},
      {wrapped(std::make_exception_ptr(base::Error(ErrSelfTest))), "self_test"},
      {std::make_exception_ptr(base::Error(ErrNotFromInstalled)), "check"},
      {std::make_exception_ptr(base::Error(ErrNotContent)), "check"},
      {std::make_exception_ptr(base::Error("no space left on device")), "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureOf(c.error), c.want) << Text(c.error);
}

TEST_F(InstallTest, MakesPlansWithTheSmallestPatch) {
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  Manifest m;
  m.Version = "v1.0.0";
  m.Packages["p"].Entries = {
      TreeEntry{.Path = "x", .Type = "file", .Size = 5000, .SHA256 = a},
      TreeEntry{.Path = "y", .Type = "file", .Size = 10, .SHA256 = a},
      TreeEntry{.Path = "z", .Type = "file", .Size = 10, .SHA256 = d},
  };
  m.Objects = {{a, 1000}, {d, 700}};
  m.Patches = {{b, a, 900}, {c, a, 700}, {b, d, 700}, {"f", a, 1}};
  Plan plan = MakePlan("p", {{b, "/b"}, {c, "/c"}}, m);
  ASSERT_EQ(plan.Steps.size(), 2u);
  EXPECT_EQ(plan.Steps[0].Op, "patch");
  EXPECT_EQ(plan.Steps[0].From, "/c");
  EXPECT_EQ(plan.Steps[0].Size, 700);
  EXPECT_EQ(plan.Steps[1].Op, "object");  // a patch as large as the object is not taken
  EXPECT_EQ(plan.Download, 1400);
  EXPECT_EQ(Text(Failure([&] { MakePlan("q", {}, m); })), "release: v1.0.0 carries no package q");
}

// A patch fetched under the name of the content a step wants but made to another content is
// refused as a failed check, and leaves neither a version folder nor a work folder.
TEST_F(InstallTest, RunRefusesAPatchThatMakesAnotherContent) {
  const std::string dir = tmp_.path() + "/files";
  const std::string filler = base::RandomHex(20000);
  Put(dir + "/old", filler + "1");
  Put(dir + "/want", filler + "2");
  Put(dir + "/other", filler + "3");
  const std::string old = FileSum(dir + "/old"), want = FileSum(dir + "/want");
  const std::string patch = MakePatch(dir + "/old", dir + "/other", old, FileSum(dir + "/other"));
  Manifest m;
  m.Version = "v1.0.0";
  m.Packages["p"].Entries = {TreeEntry{.Path = "f",
                                       .Type = "file",
                                       .Mode = 0644,
                                       .Size = static_cast<int64_t>(fs::file_size(dir + "/want")),
                                       .SHA256 = want}};
  m.Packages["p"].Tree = TreeID(m.Packages["p"].Entries);
  m.Objects = {{want, 1 << 20}};
  m.Patches = {{old, want, static_cast<int64_t>(patch.size())}};
  Plan plan = MakePlan("p", {{old, dir + "/old"}}, m);
  ASSERT_EQ(plan.Steps.size(), 1u);
  ASSERT_EQ(plan.Steps[0].Op, "patch");
  FetchFn fetch = [&](const base::Context&, std::string_view name, int64_t,
                      const port::FetchProgressFn&) {
    EXPECT_EQ(name, PatchName(old, want));
    return patch;
  };
  std::exception_ptr e =
      Failure([&] { plan.Run({}, fetch, root_ + "/versions/v1.0.0", int64_t{1} << 30); });
  EXPECT_EQ(FailureOf(e), "check") << Text(e);
  EXPECT_TRUE(fs::is_empty(root_ + "/versions"));
}

// A command path kept in memory, as the user's environment would keep it.
class MemoryPaths : public winenv::PathStore {
 public:
  winenv::StoredPath Read() override { return stored; }
  void Write(const std::string& text, winenv::ValueType type) override { stored = {text, type}; }
  void Announce() override { announced++; }
  winenv::StoredPath stored{"C:\\Tools;R\\resources\\bin", winenv::ValueType::kText};
  int announced = 0;
};

TEST_F(InstallTest, WindowsLayoutSwitchEditsTheCommandPath) {
  MemoryPaths paths;
  paths.stored.text = "C:\\Tools;" + root_ + "\\resources\\bin";
  Install in{.Root = root_, .Windows = true, .Paths = &paths};
  in.LoadRecord("windows-amd64-desktop-app", "");
  Put(in.Dir("v1.4.0") + "/launch/quav-cmd.exe", "cmd", 0755);
  Put(in.Dir("v1.4.0") + "/resources/bin/quav.exe", "app", 0755);
  in.Prepare("v1.4.0", "windows-amd64-desktop-app", "t", std::nullopt);
  in.Switch();
  EXPECT_EQ(base::ReadFile(root_ + "/current"), "v1.4.0\n");
  EXPECT_EQ(CurrentOf(root_), "v1.4.0");
  EXPECT_EQ(base::ReadFile(root_ + "/bin/quav.exe"), "cmd");
  EXPECT_FALSE(fs::exists(root_ + "/quav.ico"));
  EXPECT_EQ(paths.stored.text, "C:\\Tools;" + root_ + "\\bin");
  EXPECT_EQ(paths.announced, 1);
  EXPECT_EQ(in.Launch(), root_ + "/versions/v1.4.0/resources/bin/quav.exe");
  Put(root_ + "/current", "latest\r\n");
  EXPECT_EQ(Text(Failure([&] { CurrentOf(root_); })),
            "release: " + root_ + "/current names no release");
}

}  // namespace
}  // namespace quav::release
