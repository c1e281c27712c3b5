/*
 * Drives the take-over of qel's install against a temporary home and checks what it writes, runs,
 * logs and deletes. A test lays out files through Fake, hands the options from Opts() to
 * adopt::Run or to a detail function, then looks at the files left behind, the recorded calls and
 * the log. Calls() and Log() empty what they return, so a check covers just the time since the
 * previous one. The callbacks read Fake's maps when they are called, so a test may change them
 * after the options are made. Holder adds a second process for data that is still locked.
 */
#include "app/internal/adopt/adopt.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/internal/owners/owners.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace quav::adopt {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Does not follow a link, so a dangling one counts as present. The check that ~/.local/bin/qel is
// gone needs this: its target is deleted with the install folder, and a check through the link
// would pass even with the link left behind.
bool Exists(const std::string& path) { return base::LstatErrno(path) == 0; }

// Gives the permission bits alone, without the file type. A failed stat is recorded as a test
// failure and yields 0, since the struct starts zeroed.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Creates the parent folders first, so a test can name a deep path directly. Files start with
// 0644, so the 0600 expected of the copies in the own folder cannot come from their sources.
void Write(const std::string& path, std::string_view text) {
  base::MakeDirs(base::DirPath(path), 0700);
  base::WriteFileAtomic(path, text, 0644);
}

// A Linux home under a temporary folder holding qel's data and configuration, with every outside
// program only recorded: each call is "<base name> arg arg ...", and a call whose text has an
// answer in `answers` gets that output, or fails when it is in `fail`.
struct Fake {
  // Both XDG variables point away from the usual places under home, so data or configuration found
  // there proves that the variables were read.
  Fake() {
    home = tmp.path() + "/home";
    base::MakeDirs(home, 0700);
    env = {{"XDG_DATA_HOME", home + "/xdg-data"}, {"XDG_CONFIG_HOME", home + "/xdg-config"}};
  }

  std::string Data() const { return home + "/xdg-data/qel"; }
  std::string Config() const { return home + "/xdg-config/qel"; }
  std::string Own() const { return home + "/.quav"; }

  // qel's data with owner stores: owner.json naming local and the local owner's folder.
  void FormerData(const std::string& root) {
    owners::Layout layout{.Root = root};
    layout.Open("local", [] { return std::string("dev_0123"); });
    layout.SetCurrent("local");
  }

  // The callbacks capture this Fake by pointer: it must outlive the options and their copies, and
  // a change to env, programs, answers or fail shows in options made earlier.
  Options Opts() {
    Options o;
    o.Dir = Own();
    o.OS = "linux";
    o.Home = home;
    o.Getenv = [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    o.Run = [this](const base::Context&, const std::string& program,
                   const std::vector<std::string>& args) {
      std::string call = base::BasePath(program);
      for (const std::string& a : args) call += " " + a;
      calls.push_back(call);
      mcpconnect::Ran r;
      // A call without an answer succeeds with empty output. When the text is also in `fail`,
      // "boom" replaces the answer.
      if (auto it = answers.find(call); it != answers.end()) r.Output = it->second;
      if (fail.contains(call)) {
        r.Output = "boom";
        r.Error = std::make_exception_ptr(base::Error("exit status 1"));
      }
      return r;
    };
    // With `programs` empty, neither claude nor codex is found, so a test that adds none sees no
    // calls about MCP entries.
    o.Look = [this](const std::string& name) -> std::optional<std::string> {
      auto it = programs.find(name);
      if (it == programs.end()) return std::nullopt;
      return it->second;
    };
    o.Log = &log;
    // Short limits keep the test of locked data quick: it sits through the whole wait before the
    // take-over gives up.
    o.Wait = 200 * base::kMillisecond;
    o.Poll = 10 * base::kMillisecond;
    // A fixed clock, so the time in adopted.json can be compared as text, half second included.
    o.Now = [] { return *base::ParseRFC3339("2026-12-30T05:03:20.5Z"); };
    return o;
  }

  // Hands over the recorded calls and leaves the list empty, which lets a second run in the same
  // test be checked by itself.
  std::vector<std::string> Calls() { return std::exchange(calls, {}); }
  std::string Log() { return std::exchange(log, std::ostringstream()).str(); }

  base::TempDir tmp;
  std::string home;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> programs;
  std::map<std::string, std::string> answers;
  std::set<std::string> fail;
  std::vector<std::string> calls;
  std::ostringstream log;
};

// A fresh Fake comes with the fixture of each test, and its members can be used there without a
// prefix.
class AdoptTest : public ::testing::Test, protected Fake {};

TEST_F(AdoptTest, TakesTheDataWhereItLiesCarriesTheConfigurationAndRemovesQel) {
  FormerData(Data());
  // The url must be dropped while auto stays. Of the includes, the one inside the configuration
  // folder is copied, the absolute one is kept as written, and ../outside.txt can do neither.
  Write(Config() + "/entrypoint.json", R"({
    "host": {"socket": "/run/qel.sock"},
    "update": {"url": "https://releases.example/qel", "auto": false},
    "link": {"token": "@file:keys/token.txt", "other": ["@file:../outside.txt", "@file:/etc/passwd"]}
  })");
  Write(Config() + "/keys/token.txt", "secret\n");
  Write(home + "/xdg-config/outside.txt", "not ours\n");
  Write(Config() + "/local.env", "QUAV_X=1\n");
  // A link to a file that is itself copied: local.env must arrive and linked.env must not, which
  // shows that links are skipped even when their target lies inside the folder.
  ASSERT_EQ(::symlink((Config() + "/local.env").c_str(), (Config() + "/linked.env").c_str()), 0);
  // qel's own places.
  const std::string qel = Data() + "/install/bin/qel";
  Write(qel, "#!/bin/sh\n");
  Write(Data() + "/installs.json", json::array({{{"path", qel}}}).dump());
  Write(home + "/.config/systemd/user/qel.service", "[Service]\n");
  Write(home + "/.config/autostart/qel-tray.desktop", "[Desktop Entry]\n");
  Write(home + "/.local/share/applications/qel.desktop", "[Desktop Entry]\n");
  Write(home + "/.local/share/icons/hicolor/256x256/apps/qel.png", "png");
  base::MakeDirs(home + "/.local/bin", 0700);
  ASSERT_EQ(::symlink(qel.c_str(), (home + "/.local/bin/qel").c_str()), 0);

  EXPECT_TRUE(adopt::Run(base::Context(), Opts()));

  json doc = json::parse(base::ReadFile(Own() + "/entrypoint.json"));
  // data_dir is added to the host settings that were there, so the data stays where it is and the
  // configuration points at it. The refused include leaves its list one element shorter instead of
  // a gap.
  EXPECT_EQ(doc, json::parse(R"({
    "host": {"socket": "/run/qel.sock", "data_dir": ")" +
                             Data() + R"("},
    "update": {"auto": false},
    "link": {"token": "@file:keys/token.txt", "other": ["@file:/etc/passwd"]}
  })"));
  EXPECT_EQ(base::ReadFile(Own() + "/keys/token.txt"), "secret\n");
  EXPECT_EQ(base::ReadFile(Own() + "/local.env"), "QUAV_X=1\n");
  EXPECT_FALSE(Exists(Own() + "/linked.env"));
  // Where ../outside.txt would land if it were copied relative to the own folder, since .quav lies
  // directly in home.
  EXPECT_FALSE(Exists(home + "/outside.txt"));
  for (const char* f : {"/entrypoint.json", "/keys/token.txt", "/local.env", "/adopted.json"}) {
    EXPECT_EQ(Mode(Own() + f), 0600u) << f;
  }
  // Compared as text rather than parsed, so key order, indentation and the final newline are part
  // of what is checked.
  EXPECT_EQ(base::ReadFile(Own() + "/adopted.json"),
            "{\n  \"former\": {\n    \"data\": \"" + Data() + "\",\n    \"config\": \"" + Config() +
                "\"\n  },\n  \"data\": \"" + Data() +
                "\",\n  \"at\": \"2026-12-30T05:03:20.5Z\",\n  \"removed\": true\n}\n");
  // The unit is switched off before the processes are stopped. remove() goes through
  // removeAutostart again later, but the unit file is gone by then, so the systemctl calls appear
  // once.
  EXPECT_THAT(Calls(),
              ElementsAre("systemctl --user disable --now qel.service",
                          "systemctl --user daemon-reload", "qel host stop", "pkill -x qel"));
  for (const std::string& gone :
       {home + "/.config/systemd/user/qel.service", home + "/.config/autostart/qel-tray.desktop",
        home + "/.local/share/applications/qel.desktop",
        home + "/.local/share/icons/hicolor/256x256/apps/qel.png", home + "/.local/bin/qel",
        Data() + "/install", Data() + "/installs.json"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  // The removal works inside the data folder too, deleting install and installs.json there, so the
  // owner data beside them must be seen to survive.
  EXPECT_TRUE(Exists(Data() + "/owner.json"));
  EXPECT_EQ(Log(),
            "quav: taking on qel's install: its data in " + Data() +
                "\nquav: qel's qel.service is off\nquav: link.other[0]: @file:../outside.txt "
                "is left out of " +
                Own() +
                "/entrypoint.json: not a document the configuration reads (.json, .yaml, .yml "
                "or .toml)\nquav: quav runs on qel's data now; its configuration is in " +
                Own() + "\nquav: qel is removed from this device\n");

  // Taken once: a second start does nothing at all.
  EXPECT_FALSE(adopt::Run(base::Context(), Opts()));
  // The marker already says removed, so not even the removal steps are tried again.
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_EQ(Log(), "");
}

// An include that the take-over does not copy would name another file, or none, from the own
// folder: the value of the document it names is written in its place, or the setting is left
// out, so that the configuration taken over loads.
TEST_F(AdoptTest, IncludesThatAreNotCopiedAreCarriedAsTheirValuesOrLeftOut) {
  FormerData(Data());
  // A sibling of qel's configuration folder: ../shared reaches it from there, but from the own
  // folder the same text would mean home/shared, which does not exist.
  const std::string shared = home + "/xdg-config/shared";
  Write(shared + "/table.json", R"({"x": 1})");
  Write(shared + "/voice.yaml", "speed: 2\nname: '@@literal'\n");
  // Carrying this value moves it to another folder, so its relative include has to become
  // absolute, while the absolute one stays as it is.
  Write(shared + "/nested.json",
        R"({"inner": "@file:deeper/inner.json", "abs": "@file:/etc/x.json"})");
  Write(shared + "/deeper/inner.json", R"({"deep": true})");
  Write(shared + "/notes.txt", "not a document\n");
  Write(shared + "/broken.json", "{");
  Write(Config() + "/tables/own.json", R"({"own": 1})");
  // Mixes includes inside the folder, outside it, missing, unreadable as a document, and naming a
  // folder, both as object members and as list elements, because leaving one out works differently
  // in the two.
  Write(Config() + "/entrypoint.json", R"({
    "session": {"harnesses": "@file:../shared/table.json", "own": "@file:tables/own.json"},
    "voice": {"tuning": "@file:./../shared/voice.yaml"},
    "plugin": {"list": ["@file:../shared/nested.json", "@file:gone.json", "kept", "@file:/abs.json"]},
    "link": {"notes": "@file:../shared/notes.txt", "broken": "@file:../shared/broken.json",
             "folder": "@file:tables", "self": "@file:."}
  })");

  EXPECT_TRUE(adopt::Run(base::Context(), Opts()));

  const std::string entrypoint = Own() + "/entrypoint.json";
  json doc = json::parse(base::ReadFile(entrypoint));
  // Element 1 of the list, @file:gone.json, disappears and the later ones move up. An object that
  // loses its settings stays as an empty object, as link does.
  EXPECT_EQ(doc, json::parse(R"({
    "host": {"data_dir": ")" +
                             Data() + R"("},
    "session": {"harnesses": {"x": 1}, "own": "@file:tables/own.json"},
    "voice": {"tuning": {"speed": 2, "name": "@@literal"}},
    "plugin": {"list": [{"inner": "@file:)" +
                             shared + R"(/deeper/inner.json", "abs": "@file:/etc/x.json"},
                        "kept", "@file:/abs.json"]},
    "link": {}
  })"))
      << doc.dump(2);
  EXPECT_EQ(base::ReadFile(Own() + "/tables/own.json"), R"({"own": 1})");
  EXPECT_FALSE(Exists(home + "/shared")) << "nothing is written outside the own folder";

  const std::string log = Log();
  // The log names a setting by its path with the list index and quotes the include as it was
  // written, even the odd "./../" form.
  for (const std::string& carried : {"session.harnesses: @file:../shared/table.json",
                                     "voice.tuning: @file:./../shared/voice.yaml",
                                     "plugin.list[0]: @file:../shared/nested.json"}) {
    EXPECT_THAT(log, HasSubstr("quav: " + carried +
                               " lies outside qel's configuration folder: its value is written "
                               "into " +
                               entrypoint + " in place of the include\n"));
  }
  // The index is the position in the source list: gone.json is reported as plugin.list[1] although
  // that place holds "kept" in the written file.
  const struct {
    std::string where, why;
  } left[] = {
      {"plugin.list[1]: @file:gone.json", "read " + Config() + "/gone.json: No such file"},
      {"link.notes: @file:../shared/notes.txt", "not a document the configuration reads"},
      {"link.broken: @file:../shared/broken.json", "E_PARSE: " + shared + "/broken.json"},
      {"link.folder: @file:tables", "not a document"},
      {"link.self: @file:.", "not a document"},
  };
  for (const auto& l : left) {
    EXPECT_THAT(log,
                HasSubstr("quav: " + l.where + " is left out of " + entrypoint + ": " + l.why));
  }
  EXPECT_THAT(log, Not(HasSubstr("session.own"))) << "a copied include stays as it is";
}

TEST_F(AdoptTest, AFailedRemovalIsRetriedAloneAtTheNextStart) {
  FormerData(Data());
  programs["claude"] = "/opt/claude/bin/claude";
  // The upper-case command still counts as qel's own, because the name is compared in lower case.
  // Without a matching entry here claude would not be called at all.
  Write(home + "/.claude.json",
        R"({"mcpServers": {"qel": {"command": "/opt/QEL", "args": ["mcp"]}}})");
  fail.insert("claude mcp remove --scope user qel");

  // The result tells whether data was taken, not whether the removal worked: a failed removal
  // still gives true, and the marker keeps the open work with Removed false.
  EXPECT_TRUE(adopt::Run(base::Context(), Opts()));
  EXPECT_THAT(Calls(), ElementsAre("pkill -x qel", "claude mcp remove --scope user qel"));
  EXPECT_THAT(Log(), HasSubstr("quav: claude mcp remove --scope user qel: exit status 1: boom\n"));
  EXPECT_FALSE(detail::readMarker(Own() + "/adopted.json")->Removed);
  EXPECT_TRUE(Exists(Own() + "/entrypoint.json"));

  fail.clear();
  // Returns false because nothing new is taken. The fake claude never edits .claude.json, so the
  // entry is still found and its removal is the one call made; pkill is not repeated.
  EXPECT_FALSE(adopt::Run(base::Context(), Opts()));
  EXPECT_THAT(Calls(), ElementsAre("claude mcp remove --scope user qel"));
  EXPECT_EQ(Log(),
            "quav: Claude Code's qel entry is removed\nquav: qel is removed from this device\n");
  EXPECT_TRUE(detail::readMarker(Own() + "/adopted.json")->Removed);
}

// A child process holding the store's writer lock of the local owner's folder until told to let go.
class Holder {
 public:
  // Uses two pipes: `ready` brings back one byte telling whether the lock was obtained, and `go`
  // keeps the child waiting. The constructor returns only after that byte or the end of the pipe,
  // so the caller never races the child for the lock.
  explicit Holder(const std::string& lock) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw base::ErrnoError("pipe", errno);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      // Without LOCK_NB a lock held elsewhere would hang the child, and the parent with it. A
      // failed open ends up as 'n' too, since flock fails on its descriptor.
      char c = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    // Stays 0 if the child dies before it writes. The read then meets the end of the pipe, because
    // the parent has closed its own write end, and held_ becomes false.
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    held_ = c == 'y';
  }
  // Closing the last write end of `go` ends the child's read. The child then exits, which releases
  // the lock, and waitpid both reaps it and makes sure that this has happened before the test goes
  // on.
  ~Holder() {
    ::close(go_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

TEST_F(AdoptTest, DataStillHeldByQelIsNotTakenAndNothingIsWritten) {
  FormerData(Data());
  const std::string folder = owners::Layout{.Root = Data()}.Dir("local");
  Write(folder + "/quav.db", "");
  // Stays in scope to the end of the test, so both attempts below meet a held lock.
  Holder holder(folder + "/quav.db.lock");
  ASSERT_TRUE(holder.held());

  try {
    adopt::Run(base::Context(), Opts());
    FAIL() << "taken while qel holds its data";
  } catch (const std::exception& e) {
    // Callers can tell this case by its kind, while the text adds the folder and what the user
    // should do.
    EXPECT_TRUE(base::Is(e, ErrStillRunning));
    EXPECT_EQ(std::string(e.what()), "adopt: qel is still running on its data (" + folder +
                                         "): quit qel, then start quav again");
  }
  // Not even the folder may be made: the wait for the lock has to come before the first write.
  EXPECT_FALSE(Exists(Own()));

  // A start that is cancelled while it waits gives up with the cancellation, writing nothing.
  base::CancelScope scope{base::Context()};
  // Cancelled before the run starts, so the wait should end at once.
  scope.Cancel();
  Options o = Opts();
  // Long enough that a wait which ignored the cancellation would stall the test visibly, then end
  // as still running instead of cancelled.
  o.Wait = 60 * base::kSecond;
  try {
    adopt::Run(scope.context(), o);
    FAIL() << "taken while qel holds its data";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.what();
  }
  EXPECT_FALSE(Exists(Own()));
}

TEST_F(AdoptTest, WhatAStartTakes) {
  struct Case {
    std::string name;
    std::function<void(Fake&)> setup;
    bool taken;
    std::string data;  // the data folder named in entrypoint.json, relative to home
    std::string log;   // a line the log holds; empty: the log is empty
  };
  const std::vector<Case> cases = {
      {"before owner stores",
       [](Fake& t) {
         // The owners folder together with qel.db is what draws the message. The next two cases
         // hold one of them each: the database alone is passed over silently, and the folder alone
         // is taken.
         base::MakeDirs(t.Data() + "/owners", 0700);
         Write(t.Data() + "/qel.db", "");
       },
       false, "", "is from before owner stores: quav does not take it"},
      {"only the old database", [](Fake& t) { Write(t.Data() + "/qel.db", ""); }, false, "", ""},
      {"an owners folder alone", [](Fake& t) { base::MakeDirs(t.Data() + "/owners", 0700); }, true,
       "/xdg-data/qel", "taking on qel's install"},
      {"own configuration already",
       [](Fake& t) {
         t.FormerData(t.Data());
         // An own entrypoint.json, even an empty object, is enough to rule out a take-over, and
         // nothing is logged about it.
         Write(t.Own() + "/entrypoint.json", "{}");
       },
       false, "", ""},
      {"own data already",
       [](Fake& t) {
         t.FormerData(t.Data());
         // The own folder holds owner data but no configuration, and that rules out a take-over as
         // well.
         t.FormerData(t.Own());
       },
       false, "", ""},
      {"a relative XDG_DATA_HOME",
       [](Fake& t) {
         // The relative value is ignored instead of being resolved, so the data is looked for in
         // the default .local/share/qel.
         t.env["XDG_DATA_HOME"] = "xdg-data";
         t.FormerData(t.home + "/.local/share/qel");
       },
       true, "/.local/share/qel", "taking on qel's install"},
      {"a relative data_dir",
       [](Fake& t) {
         t.FormerData(t.Data());
         // Also ignored when relative: the written data_dir is the usual data folder, not rel/qel.
         Write(t.Config() + "/entrypoint.json", R"({"host": {"data_dir": "rel/qel"}})");
       },
       true, "/xdg-data/qel", "taking on qel's install"},
      {"an absolute data_dir",
       [](Fake& t) {
         // Nothing lies in the usual data folder here, so the data can be found only through the
         // setting.
         t.FormerData(t.home + "/elsewhere");
         Write(t.Config() + "/entrypoint.json",
               json{{"host", {{"data_dir", t.home + "/elsewhere"}}}}.dump());
       },
       true, "/elsewhere", "taking on qel's install"},
      {"a configuration that is not JSON",
       [](Fake& t) {
         t.FormerData(t.Data());
         // Unreadable settings do not stop the take-over: the data is still taken, and the written
         // file holds data_dir alone.
         Write(t.Config() + "/entrypoint.json", "{host");
       },
       true, "/xdg-data/qel", "quav takes qel's data with its own default settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's own Fake, so each case starts with an empty home and no earlier marker.
    Fake t;
    c.setup(t);
    EXPECT_EQ(adopt::Run(base::Context(), t.Opts()), c.taken);
    std::string log = t.Log();
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
    if (c.taken) {
      json doc = json::parse(base::ReadFile(t.Own() + "/entrypoint.json"));
      // The whole document is compared, so data_dir must be its only setting. The outer
      // parentheses keep the commas between the braces from splitting the macro's arguments.
      EXPECT_EQ(doc, (json{{"host", {{"data_dir", t.home + c.data}}}}));
    } else if (c.name.starts_with("before")) {
      // The refusal leaves no trace on disk, which is why the next start finds the same data and
      // logs the same line again.
      EXPECT_FALSE(Exists(t.Own()));
      // Asked again at every start.
      EXPECT_FALSE(adopt::Run(base::Context(), t.Opts()));
      EXPECT_THAT(t.Log(), HasSubstr(c.log));
    }
  }
}

TEST_F(AdoptTest, HostSettingsThatAreNotAnObjectStopTheTakeOver) {
  FormerData(Data());
  // With a string in place of the host object there is nowhere to add data_dir, and replacing it
  // would lose what the user wrote.
  Write(Config() + "/entrypoint.json", R"({"host": "yes"})");
  try {
    adopt::Run(base::Context(), Opts());
    FAIL() << "taken";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "adopt: qel's host settings are not an object in " + Config() + "/entrypoint.json");
  }
  EXPECT_FALSE(Exists(Own() + "/adopted.json"));
}

TEST_F(AdoptTest, OnlyQelsOwnMcpEntriesAreRemoved) {
  EXPECT_TRUE(detail::former({"/opt/QEL", {"mcp"}}));
  EXPECT_TRUE(detail::former({"C:\\Program Files\\qel\\Qel.exe", {"mcp"}}));
  // The arguments must be exactly "mcp": one more, or none at all as in the last line of this
  // group, makes the entry someone else's.
  EXPECT_FALSE(detail::former({"/opt/qel", {"mcp", "--profile"}}));
  EXPECT_FALSE(detail::former({"/opt/quav", {"mcp"}}));
  EXPECT_FALSE(detail::former({"qel", {}}));

  Options o = detail::defaults(Opts());
  // Neither program on the search path: nothing to do and nothing failed.
  EXPECT_THAT(detail::removeEntries(o, base::Context()), IsEmpty());
  EXPECT_THAT(Calls(), IsEmpty());

  // Entries named qel that run something else stay.
  programs = {{"claude", "/bin/claude"}, {"codex", "/bin/codex"}};
  Write(home + "/.claude.json",
        R"({"mcpServers": {"qel": {"command": "/opt/other", "args": ["mcp"]}}})");
  answers["codex mcp get qel --json"] = R"({"transport": {"command": "qel", "args": ["serve"]}})";
  EXPECT_THAT(detail::removeEntries(o, base::Context()), IsEmpty());
  // Claude's entry is judged from its configuration file, so no command is needed to leave it
  // alone. Codex has to be asked, which accounts for the single call.
  EXPECT_THAT(Calls(), ElementsAre("codex mcp get qel --json"));

  // qel's own: removed from both, Claude Code's configuration found through CLAUDE_CONFIG_DIR.
  env["CLAUDE_CONFIG_DIR"] = home + "/claude";
  Write(home + "/claude/.claude.json",
        R"({"mcpServers": {"qel": {"command": "/home/ada/.local/bin/qel", "args": ["mcp"]}}})");
  // The warning makes the output as a whole unreadable as JSON, so this also covers the second
  // attempt, from the first line that opens an object.
  answers["codex mcp get qel --json"] =
      "WARNING: proceeding\n"
      R"({"transport": {"command": "QEL", "args": ["mcp"]}})";
  EXPECT_THAT(detail::removeEntries(o, base::Context()), IsEmpty());
  EXPECT_THAT(Calls(), ElementsAre("claude mcp remove --scope user qel", "codex mcp get qel --json",
                                   "codex mcp remove qel"));
  EXPECT_EQ(Log(),
            "quav: Claude Code's qel entry is removed\nquav: Codex's qel entry is removed\n");
}

TEST_F(AdoptTest, QuietUninstallCommandLines) {
  struct Case {
    std::string line;
    std::optional<detail::Command> want;
  };
  // Covers a quoted program with spaces, surrounding blanks, a quote that is never closed and a
  // blank line; the last two give no command.
  const std::vector<Case> cases = {
      {R"("C:\Program Files\qel\uninstall.exe" /S)",
       detail::Command{R"(C:\Program Files\qel\uninstall.exe)", {"/S"}}},
      {"  uninstall.exe /S /quiet ", detail::Command{"uninstall.exe", {"/S", "/quiet"}}},
      {R"("C:\qel\uninstall.exe)", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::splitCommand(c.line), c.want) << c.line;

  Options o = detail::defaults(Opts());
  detail::uninstallWith(o, base::Context(), R"("C:\qel\uninstall.exe" /S)");
  EXPECT_THAT(Calls(), ElementsAre(R"(C:\qel\uninstall.exe /S)"));
  EXPECT_THAT(Log(), HasSubstr("qel is uninstalled"));
  try {
    // The line is split before anything is run, so a malformed one fails with the text it came
    // from.
    detail::uninstallWith(o, base::Context(), R"("C:\qel\uninstall.exe)");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              R"(qel's quiet uninstall is not a command: "C:\qel\uninstall.exe)");
  }
}

TEST_F(AdoptTest, TheAppGoesToTheTrashUnderAFreeName) {
  base::MakeDirs(home + "/Applications/qel.app/Contents", 0700);
  base::MakeDirs(home + "/.Trash/qel.app", 0700);
  // Both "qel.app" and "qel 2.app" are taken, so the search has to go on to 3 instead of trying a
  // single alternative.
  base::MakeDirs(home + "/.Trash/qel 2.app", 0700);
  detail::trash(home, home + "/Applications/qel.app");
  EXPECT_TRUE(base::IsDir(home + "/.Trash/qel 3.app/Contents"));
  EXPECT_FALSE(Exists(home + "/Applications/qel.app"));
}

TEST_F(AdoptTest, OtherPlatformsPlaces) {
  // APPDATA is left unset, so the configuration path shows the fallback below the home folder
  // while the data path follows the variable.
  env = {{"LOCALAPPDATA", "D:\\Local"}};
  Former w = FormerDirs("windows", "C:\\Users\\ada", Opts().Getenv);
  EXPECT_EQ(w.Data, "D:\\Local/qel");
  EXPECT_EQ(w.Config, "C:\\Users\\ada/AppData/Roaming/qel");
  Former d = FormerDirs("darwin", "/Users/ada", Opts().Getenv);
  EXPECT_EQ(d.Data, "/Users/ada/Library/Application Support/qel");
  EXPECT_EQ(d.Config, d.Data);

  // macOS: the LaunchAgents are booted out and deleted, the app trashed, and the app asked to quit
  // before its data is taken.
  Options o = Opts();
  o.OS = "darwin";
  // Keeps the removal inside the temporary home, away from the applications folder of the machine
  // running the test.
  o.Applications = home + "/Applications";
  Write(home + "/Library/LaunchAgents/com.morwick.qel.tray.plist", "<plist/>");
  base::MakeDirs(o.Applications + "/qel.app", 0700);
  FormerData(home + "/Library/Application Support/qel");
  EXPECT_TRUE(adopt::Run(base::Context(), o));
  std::vector<std::string> got = Calls();
  // Two calls, though the autostart is cleared again during the removal: the plist is deleted by
  // then, so launchctl is not asked twice.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            "launchctl bootout gui/" + std::to_string(::getuid()) + "/com.morwick.qel.tray");
  EXPECT_THAT(got[1], HasSubstr("osascript -e if application id \"com.morwick.qel\" is running"));
  EXPECT_FALSE(Exists(home + "/Library/LaunchAgents/com.morwick.qel.tray.plist"));
  EXPECT_TRUE(base::IsDir(home + "/.Trash/qel.app"));

  // Windows: the task is ended and deleted when it exists, the processes killed, the uninstaller
  // asked.
  std::filesystem::remove_all(Own());
  o = Opts();
  o.OS = "windows";
  env = {{"LOCALAPPDATA", home + "/local"}, {"APPDATA", home + "/roaming"}};
  bool uninstalled = false;
  o.Uninstall = [&](const base::Context&) { uninstalled = true; };
  FormerData(home + "/local/qel");
  EXPECT_TRUE(adopt::Run(base::Context(), o));
  got = Calls();
  // The fake answers every /Query with success, so the task seems to exist still when the removal
  // looks again and the schtasks calls repeat. Only the first four, with their order, are
  // compared; a shorter list would be filled with empty strings and fail.
  got.resize(4);
  EXPECT_THAT(got, ElementsAre("schtasks /Query /TN qel", "schtasks /End /TN qel",
                               "schtasks /Delete /TN qel /F", "taskkill /IM qel.exe /F"));
  EXPECT_TRUE(uninstalled);
}

}  // namespace
}  // namespace quav::adopt
