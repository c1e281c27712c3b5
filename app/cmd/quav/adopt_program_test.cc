// The take-over of the former product qel at the program's start: which command lines skip it,
// and the real `quav` taking over a home where qel kept its data (made by a real `quav serve`),
// its configuration, its autostart unit, its own program and its MCP entries in the real Claude
// Code and Codex when they are installed. pkill and systemctl are logging fakes first on PATH: a
// real `pkill -x qel` would reach other tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/cmd/quav/adopt_start.h"
#include "base/build_tree_testing.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/shell_testing.h"
#include "base/temp_dir.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(AdoptStartTest, WhatSkipsTheTakeOver) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> set;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {{"version"}, {}, true},
      {{"--version"}, {}, true},
      {{"help", "session"}, {}, true},
      {{"--help"}, {}, true},
      {{"-h"}, {}, true},
      {{"install"}, {}, true},
      {{"session", "list", "--config", "/c"}, {}, true},
      {{"--config=/c", "session", "list"}, {}, true},
      {{"session", "list"}, {"QUAV_CONFIG"}, true},
      {{"session", "list"}, {"QEL_CONFIG"}, true},
      {{"session", "list"}, {"QUAV_DATA_DIR"}, true},
      {{"session", "list"}, {"QEL_DATA_DIR"}, true},
      {{"session", "version"}, {}, false},
      {{"session", "list", "--configure"}, {}, false},
      {{"session", "list", "--data-dir", "/d"}, {}, false},
      {{"session", "list"}, {"QUAV_SOCKET"}, false},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    auto is_set = [&](std::string_view name) {
      for (const std::string& s : c.set) {
        if (s == name) return true;
      }
      return false;
    };
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(adoptionSkipped(c.args, is_set), c.skipped) << shown << c.set.size();
  }
}

TEST(AdoptStartTest, TheStartGivesTheLinuxPlacesAndNeedsAHome) {
  std::optional<adopt::Options> got;
  auto saved = adoptRun;
  adoptRun = [&](const base::Context&, adopt::Options o) {
    got = std::move(o);
    return false;
  };
  std::map<std::string, std::string> vars = {{"HOME", ""}, {"XDG_DATA_HOME", "/x"}};
  EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  std::ostringstream log;
  adoptFormer(base::Context(), {"session", "list"}, lookup, log);
  EXPECT_FALSE(got.has_value());

  vars["HOME"] = "/home/ada";
  adoptFormer(base::Context(), {"session", "list"}, lookup, log);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Dir, "/home/ada/.quav");
  EXPECT_EQ(got->OS, "linux");
  EXPECT_EQ(got->Home, "/home/ada");
  EXPECT_EQ(got->Getenv("XDG_DATA_HOME"), "/x");
  EXPECT_EQ(got->Getenv("NOT_SET"), "");
  EXPECT_EQ(got->Log, &log);
  adoptRun = saved;
}

// Single quotes around a word for /bin/sh.
std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A home folder of its own in which qel left its data, and `quav` run there with exactly the
// variables the test gives.
class AdoptProgramTest : public ::testing::Test {
 protected:
  AdoptProgramTest() {
    base::MakeDirs(home_, 0700);
    base::MakeDirs(bin_, 0700);
    const char* path = std::getenv("PATH");
    vars_ = {{"HOME", home_},
             {"PATH", bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
             {"XDG_DATA_HOME", home_ + "/xdg-data"},
             {"XDG_CONFIG_HOME", home_ + "/xdg-config"},
             {"CLAUDE_CONFIG_DIR", tmp_.path() + "/claude"},
             {"CODEX_HOME", tmp_.path() + "/codex"}};
    for (const char* fake : {"pkill", "systemctl"}) Script(bin_ + "/" + fake, fake);
  }
  ~AdoptProgramTest() override {
    // Whatever host the commands started leaves with the test.
    Quav({"host", "stop"});
  }

  std::string Data() const { return home_ + "/xdg-data/qel"; }
  std::string Config() const { return home_ + "/xdg-config/qel"; }
  std::string Own() const { return home_ + "/.quav"; }
  std::string Calls() const { return tmp_.path() + "/calls"; }

  // A program that logs "<name> <its arguments>" in the calls file and succeeds.
  void Script(const std::string& path, const std::string& name) {
    base::WriteFileAtomic(path, "#!/bin/sh\necho \"" + name + " $*\" >> " + Quoted(Calls()) + "\n",
                          0700);
  }

  // `quav` with the words and only the test's variables: standard output, errors and exit code.
  base::testing::Streams Quav(const std::vector<std::string>& words,
                              const std::map<std::string, std::string>& more = {}) {
    std::string cmd = "env -i";
    std::map<std::string, std::string> vars = vars_;
    for (const auto& [k, v] : more) vars[k] = v;
    for (const auto& [k, v] : vars) cmd += " " + Quoted(k + "=" + v);
    cmd += " timeout 60 " + Quoted(QUAV_BIN);
    for (const std::string& w : words) cmd += " " + Quoted(w);
    return base::testing::RunShellApart(cmd + " </dev/null");
  }
  // A program found where scripts/install-deps put it, run with the test's variables.
  base::testing::Streams Program(const std::string& path, const std::vector<std::string>& args) {
    std::string cmd = "env -i";
    for (const auto& [k, v] : vars_) cmd += " " + Quoted(k + "=" + v);
    cmd += " timeout 60 " + Quoted(path);
    for (const std::string& a : args) cmd += " " + Quoted(a);
    return base::testing::RunShellApart(cmd + " </dev/null");
  }

  base::TempDir tmp_;
  std::string home_ = tmp_.path() + "/home";
  std::string bin_ = tmp_.path() + "/bin";
  std::map<std::string, std::string> vars_;
};

TEST_F(AdoptProgramTest, TheFirstStartTakesQelsDataOnceAndRunsOnIt) {
  // qel's data, made by a real host: an agent and one session in the local owner's store.
  const std::string made = tmp_.path() + "/made";
  base::MakeDirs(made, 0700);
  base::WriteFileAtomic(made + "/entrypoint.json",
                        R"({"session": {"harnesses": {"echo": {"adapter": "echo",
                             "command": ["cat"]}}}})");
  const std::map<std::string, std::string> making = {{"QUAV_CONFIG", made},
                                                     {"QUAV_DATA_DIR", Data()}};
  base::MakeDirs(home_ + "/work", 0700);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"agent", "create", "demo", "--harness", "echo", "--workdir",
                                 home_ + "/work"},
        {"session", "create", "demo", "--title", "Kept by qel"},
        {"host", "stop"}}) {
    base::testing::Streams s = Quav(words, making);
    ASSERT_EQ(s.code, 0) << s.out << s.err;
  }
  ASSERT_FALSE(base::LstatErrno(Own()) == 0) << "the making took over";

  // qel's configuration: a harness table included from a subfolder, an env file it reads, and
  // its release address.
  base::MakeDirs(Config() + "/tables", 0700);
  base::WriteFileAtomic(Config() + "/tables/harnesses.json",
                        R"({"echo": {"adapter": "echo", "command": ["${ECHO_COMMAND}"]}})");
  base::WriteFileAtomic(Config() + "/echo.env", "ECHO_COMMAND=cat\n");
  base::WriteFileAtomic(Config() + "/entrypoint.json", R"({
    "session": {"harnesses": "@file:tables/harnesses.json"},
    "harness": {"connect": "off"},
    "host": {"own_scope": false},
    "update": {"url": "https://releases.example/qel"}
  })");
  // qel itself: its program named by its installs.json, its user unit, and its MCP entries.
  const std::string qel = tmp_.path() + "/qel-install/qel";
  base::MakeDirs(base::DirPath(qel), 0700);
  Script(qel, "qel");
  base::WriteFileAtomic(Data() + "/installs.json", json::array({{{"path", qel}}}).dump());
  base::MakeDirs(home_ + "/.config/systemd/user", 0700);
  base::WriteFileAtomic(home_ + "/.config/systemd/user/qel.service", "[Service]\n");
  const std::string claude = QUAV_CLAUDE_PROGRAM;
  const std::string codex = QUAV_CODEX_PROGRAM;
  if (!claude.empty()) {
    ASSERT_EQ(::symlink(claude.c_str(), (bin_ + "/claude").c_str()), 0);
    base::MakeDirs(vars_["CLAUDE_CONFIG_DIR"], 0700);
    auto s = Program(claude, {"mcp", "add", "--scope", "user", "qel", "--", qel, "mcp"});
    ASSERT_EQ(s.code, 0) << s.out << s.err;
  }
  if (!codex.empty()) {
    ASSERT_EQ(::symlink(codex.c_str(), (bin_ + "/codex").c_str()), 0);
    base::MakeDirs(vars_["CODEX_HOME"], 0700);
    auto s = Program(codex, {"mcp", "add", "qel", "--", qel, "mcp"});
    ASSERT_EQ(s.code, 0) << s.out << s.err;
  }

  base::testing::Streams first = Quav({"session", "list"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Kept by qel"));
  EXPECT_THAT(first.err, HasSubstr("quav: taking on qel's install: its data in " + Data() + "\n"));
  EXPECT_THAT(first.err, HasSubstr("quav: qel is removed from this device\n"));

  json doc = json::parse(base::ReadFile(Own() + "/entrypoint.json"));
  EXPECT_EQ(doc["host"]["data_dir"], Data());
  EXPECT_FALSE(doc.contains("update")) << doc.dump();
  EXPECT_EQ(base::ReadFile(Own() + "/echo.env"), "ECHO_COMMAND=cat\n");
  struct stat st {};
  ASSERT_EQ(::stat((Own() + "/tables/harnesses.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json marker = json::parse(base::ReadFile(Own() + "/adopted.json"));
  EXPECT_EQ(marker["data"], Data());
  EXPECT_EQ(marker["removed"], true);

  std::vector<std::string> calls;
  std::istringstream lines(base::ReadFile(Calls()));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  EXPECT_THAT(calls,
              ElementsAre("systemctl --user disable --now qel.service",
                          "systemctl --user daemon-reload", "qel host stop", "pkill -x qel"));
  EXPECT_NE(base::LstatErrno(home_ + "/.config/systemd/user/qel.service"), 0);
  EXPECT_NE(base::LstatErrno(Data() + "/installs.json"), 0);
  if (!claude.empty()) {
    EXPECT_THAT(first.err, HasSubstr("quav: Claude Code's qel entry is removed\n"));
    EXPECT_NE(Program(claude, {"mcp", "get", "qel"}).code, 0);
  }
  if (!codex.empty()) {
    EXPECT_THAT(first.err, HasSubstr("quav: Codex's qel entry is removed\n"));
    EXPECT_NE(Program(codex, {"mcp", "get", "qel", "--json"}).code, 0);
  }

  // Once only: the next start runs on the data and touches nothing of qel's.
  const std::string logged = base::ReadFile(Calls());
  base::testing::Streams second = Quav({"session", "list"});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("Kept by qel"));
  EXPECT_THAT(second.err, Not(HasSubstr("qel")));
  EXPECT_EQ(base::ReadFile(Calls()), logged);
}

// qel's includes that the take-over does not copy, one from beside its folder and one of a file
// that is gone, leave a configuration that loads: the first carried as its value, the second
// left out, each said; every command runs after the take-over.
TEST_F(AdoptProgramTest, IncludesItDoesNotCopyLeaveAConfigurationThatLoads) {
  base::MakeDirs(Data() + "/owners", 0700);
  const std::string shared = home_ + "/xdg-config/shared";
  base::MakeDirs(shared, 0700);
  base::WriteFileAtomic(shared + "/harnesses.json",
                        R"({"echo": {"adapter": "echo", "command": ["cat"]}})");
  base::MakeDirs(Config(), 0700);
  base::WriteFileAtomic(Config() + "/entrypoint.json", R"({
    "session": {"harnesses": "@file:../shared/harnesses.json"},
    "harness": {"connect": "@file:connect.json"}
  })");

  base::testing::Streams first = Quav({"session", "list"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string entrypoint = Own() + "/entrypoint.json";
  EXPECT_THAT(first.err,
              HasSubstr("quav: session.harnesses: @file:../shared/harnesses.json lies "
                        "outside qel's configuration folder: its value is written into " +
                        entrypoint + " in place of the include\n"));
  EXPECT_THAT(first.err, HasSubstr("quav: harness.connect: @file:connect.json is left out of " +
                                   entrypoint + ": read " + Config() + "/connect.json: "));

  base::testing::Streams harnesses = Quav({"harness", "list", "--json"});
  ASSERT_EQ(harnesses.code, 0) << harnesses.out << harnesses.err;
  std::vector<std::string> names;
  for (const json& h : json::parse(harnesses.out).value("items", json::array())) {
    names.push_back(h.value("name", ""));
  }
  EXPECT_THAT(names, ::testing::Contains("echo")) << harnesses.out;
  EXPECT_THAT(harnesses.err, Not(HasSubstr("qel")));
}

TEST_F(AdoptProgramTest, AFailedTakeOverEndsTheRunWithCodeEight) {
  base::MakeDirs(Data() + "/owners", 0700);
  base::MakeDirs(Config(), 0700);
  base::WriteFileAtomic(Config() + "/entrypoint.json", R"({"host": ["not", "settings"]})");
  base::testing::Streams s = Quav({"session", "list"});
  EXPECT_EQ(s.code, 8) << s.out << s.err;
  EXPECT_THAT(s.err, HasSubstr("quav: adopt: qel's host settings are not an object in " + Config() +
                               "/entrypoint.json\n"));
  EXPECT_NE(base::LstatErrno(Own() + "/adopted.json"), 0);
}

}  // namespace
}  // namespace quav::cmd
