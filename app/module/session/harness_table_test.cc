/*
 * Exercises the harness table in three ways: settings resolved over a JSON document, the table
 * check run on hand-built tables, and lookups made against real files in a temporary folder. The
 * fixture writes the fake programs and hands out an environment whose PATH leads to them, so a
 * test has to create its programs before it resolves or looks one up. The operating system is
 * passed in as a name, which lets the Windows rules run on a POSIX host. Refusals are compared as
 * text, so rewording one means changing it here too.
 */
#include "app/module/session/harness_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/settings.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "plydoc/parse.h"
#include "plydoc/value.h"
#include "server/pkg/settings/table.h"

namespace quav::session {
namespace {

using ::testing::HasSubstr;

// An entry with only its adapter and command: no env, channel, resume_args or ready.
Harness Entry(std::string adapter, std::vector<std::string> command) {
  // Designated initializers must follow the order in which Harness declares its members, or this
  // does not compile.
  return Harness{.Adapter = std::move(adapter),
                 .Command = std::move(command),
                 .Env = {},
                 .Channel = {},
                 .ResumeArgs = {},
                 .Ready = {}};
}

// A folder of fake programs that stands for the search path.
class HarnessTableTest : public ::testing::Test {
 protected:
  // The chmod sets the exact bits whatever the umask: 0755 created under a umask of 077 would end
  // as 0700. A failed ASSERT_EQ leaves only this helper; the calling test goes on.
  void Program(const std::string& name, mode_t mode, std::string_view text = "#!/bin/sh\n") {
    base::WriteFileAtomic(bin_.path() + "/" + name, text, mode);
    ASSERT_EQ(::chmod((bin_.path() + "/" + name).c_str(), mode), 0);
  }
  // Fills in PATH only when the caller gave none. The default puts a missing folder and an empty
  // entry before the real one, so a lookup that gave up at either would find nothing. The returned
  // function holds its own copy of the variables and may outlive this call.
  settings::EnvFunc Env(std::map<std::string, std::string> vars = {}) {
    if (vars.count("PATH") == 0) vars["PATH"] = "/nonexistent::" + bin_.path();
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  // The session module resolved over a configuration document.
  settings::Resolved Resolve(std::string_view doc = "{}") {
    plydoc::Value tree = plydoc::parseJSON("config.json", doc);
    // Fixing goos to linux keeps the default entry from depending on the machine that runs the
    // tests.
    return settings::Resolve({Settings()}, {}, Env(), &tree, nullptr, {{"goos", "linux"}});
  }

  // gtest builds a new fixture object for each test, so programs written by one test are not seen
  // by the next.
  base::TempDir bin_;
};

// No program is written here, so the search finds none and the default falls back to the first
// name in byte order.
TEST_F(HarnessTableTest, TheBuiltInTableAndItsDefaultEntry) {
  settings::Resolved r = Resolve();
  const auto& table = settings::TableOf<Harness>(r, *Settings(), "harnesses");
  EXPECT_EQ(table, BuiltinHarnesses());
  EXPECT_EQ(Names(table), "claude, codex, dsh, kimi");
  EXPECT_EQ(table.at("codex"), Entry("codex", {"codex"}));
  EXPECT_EQ(r.Get("session", "harnesses")->Origin, "built-in table");
  EXPECT_EQ(r.String(*Settings(), "default_harness"), "claude");
  EXPECT_EQ(r.Get("session", "default_harness")->Origin, "first configured harness");
}

TEST_F(HarnessTableTest, TheDefaultIsTheFirstProgramOnThePath) {
  Program("claude", 0644);                                        // no execute bit: not found
  ASSERT_EQ(::mkdir((bin_.path() + "/codex").c_str(), 0755), 0);  // a folder: never found
  Program("kimi", 0755);
  // Names are tried as claude, codex, dsh, kimi: the first two exist but do not qualify, dsh is
  // absent, so kimi is chosen.
  EXPECT_EQ(DefaultHarness(BuiltinHarnesses(), "linux", Env()),
            (std::pair<std::string, std::string>{"kimi", "first available agent harness"}));
  Program("dsh", 0701);  // any execute bit will do
  // dsh comes before kimi in byte order, so the default moves although kimi can still be run.
  settings::Resolved r = Resolve();
  EXPECT_EQ(r.String(*Settings(), "default_harness"), "dsh");
  EXPECT_EQ(r.Get("session", "default_harness")->Origin, "first available agent harness");
}

TEST_F(HarnessTableTest, AConfiguredTableReplacesTheBuiltInOne) {
  settings::Resolved r = Resolve(
      R"({"session":{"harnesses":{"mine":{"adapter":"claude","command":["/opt/bin/claude-wrapper"]}}}})");
  // The built-in names are gone, not merged in. The origin expected below holds only while the
  // host has no runnable /opt/bin/claude-wrapper.
  EXPECT_EQ(Names(settings::TableOf<Harness>(r, *Settings(), "harnesses")), "mine");
  EXPECT_EQ(r.String(*Settings(), "default_harness"), "mine");
  EXPECT_EQ(r.Get("session", "default_harness")->Origin, "first configured harness");

  // This document configures no table, so the name is held against the built-in four.
  EXPECT_THAT(base::FailureText([&] { Resolve(R"({"session":{"default_harness":"kimi2"}})"); }),
              HasSubstr("names no configured harness"));
  EXPECT_THAT(
      base::FailureText([&] {
        // Adapter and command are valid here, which leaves the extra member as the one thing to
        // refuse.
        Resolve(R"({"session":{"harnesses":{"a":{"adapter":"claude","command":["c"],"x":1}}}})");
      }),
      HasSubstr("unknown field \"x\""));
}

TEST(HarnessTableCheck, Sentences) {
  // A table of one entry, so that a refusal can only be about that entry.
  auto one = [](std::string name, Harness h) { return HarnessTable{{std::move(name), h}}; };
  const Harness ok = Entry("claude", {"claude"});
  Harness structured = ok;
  structured.Channel = "structured";
  Harness pty = ok;
  pty.Channel = "pty";
  Harness resume = ok;
  resume.ResumeArgs = {"--resume"};
  Harness ready = ok;
  ready.Ready = "> ";
  // Expected for a missing adapter and for "terminal". A malformed name gets the naming rule
  // instead, and a well-formed unknown one such as "someday" passes.
  const std::string adapter_sentence =
      "harness h needs an adapter (claude, codex, dsh, kimi or echo): sessions run on claude, "
      "codex, dsh or kimi only, through the structured channel, never a terminal";
  struct Case {
    HarnessTable table;
    std::string sentence;
  } cases[] = {
      {{}, "needs at least one harness"},
      {one("Claude", ok),
       "harness name \"Claude\" must be 1 to 64 characters of a-z, 0-9, '.', '_' or '-'"},
      {one(std::string(65, 'a'), ok), "harness name \"" + std::string(65, 'a') +
                                          "\" must be 1 to 64 characters of a-z, 0-9, '.', '_' "
                                          "or '-'"},
      {one(std::string(64, 'a'), ok), ""},
      {one("h", Entry("claude", {})), "harness h needs a command"},
      {one("h", Entry("claude", {""})), "harness h needs a command"},
      {one("h", Entry("", {"c"})), adapter_sentence},
      {one("h", Entry("terminal", {"c"})), adapter_sentence},
      {one("h", Entry("My Adapter", {"c"})),
       "harness h: adapter \"My Adapter\" must be 1 to 64 characters of a-z, 0-9, '.', '_' or "
       "'-'"},
      {one("h", Entry("someday", {"c"})), ""},  // no such adapter yet: the listing says so
      {one("h", structured), ""},
      {one("h", pty),
       "harness h: channel \"pty\" is not one: a harness runs on the structured channel only; "
       "leave channel out"},
      {one("h", resume),
       "harness h: resume_args is not read: its adapter resumes a session's conversation by its "
       "id; leave resume_args out"},
      {one("h", ready),
       "harness h: ready is not read: its adapter says when the harness is ready; leave ready "
       "out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FailureText([&] { CheckHarnessTable(c.table); }), c.sentence) << c.sentence;
  }
}

TEST_F(HarnessTableTest, ProgramLookup) {
  Program("claude", 0755);
  Program("plain", 0644);
  // Neither file has an execute bit, yet Windows cases below find both: the mode does not count
  // there.
  Program("codex.cmd", 0644);
  Program("tool.exe", 0644);
  const std::string bin = bin_.path();
  // With PATHEXT ";.CMD;" the empty pieces are passed over and .CMD is lower-cased, so codex is
  // found as codex.cmd; with ".EXE" alone it is not. In the last case the backslash is an ordinary
  // file name character on a POSIX host, so no such file exists.
  struct Case {
    std::string program, goos;
    std::map<std::string, std::string> env;
    bool found;
  } cases[] = {
      {"claude", "linux", {}, true},
      {"", "linux", {}, false},
      {"plain", "linux", {}, false},
      {"missing", "linux", {}, false},
      {bin + "/claude", "linux", {{"PATH", ""}}, true},
      {bin + "/plain", "linux", {{"PATH", ""}}, false},
      {"claude", "linux", {{"PATH", ""}}, false},
      // Windows: the extensions of PATHEXT, lower-cased, or the usual four.
      {"codex", "windows", {{"PATH", bin}}, true},
      {"codex", "windows", {{"PATH", bin}, {"PATHEXT", ".EXE"}}, false},
      {"codex", "windows", {{"PATH", "x;;" + bin}, {"PATHEXT", ";.CMD;"}}, true},
      {"tool.exe", "windows", {{"PATH", bin}}, true},  // as given first
      {"plain", "windows", {{"PATH", bin}}, false},    // no extension: only with one
      {bin + "\\codex", "windows", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnPath(c.program, c.goos, Env(c.env)), c.found) << c.program << " on " << c.goos;
  }
}

TEST_F(HarnessTableTest, ScriptInterpreters) {
  // The last case shows the read limit: "#!/bin/" is 7 bytes and 505 of the 600 x's are kept, 512
  // in all.
  struct Case {
    std::string first_line;
    Shebang want;
  } cases[] = {
      {"#!/usr/bin/env -S node --flag\n", {"node", "#!/usr/bin/env -S node --flag"}},
      {"#!/bin/sh -e\r\n", {"/bin/sh", "#!/bin/sh -e"}},
      {"  #!/bin/sh\n", {}},
      {"#!/usr/bin/env FOO=1\n", {}},
      {"#!/usr/bin/env FOO=1 python3 -u\n", {"python3", "#!/usr/bin/env FOO=1 python3 -u"}},
      {"#!\n", {}},
      {"echo hi\n", {}},
      {"#!/bin/" + std::string(600, 'x') + "\n",
       {"/bin/" + std::string(505, 'x'), "#!/bin/" + std::string(505, 'x')}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "script" + std::to_string(n++);
    // The first line brings its own line feed, so "exit 0" is a second line that must not show up
    // in the result.
    Program(name, 0755, c.first_line + "exit 0\n");
    EXPECT_EQ(Interpreter(bin_.path() + "/" + name), c.want) << c.first_line;
  }
  EXPECT_EQ(Interpreter(bin_.path() + "/missing"), Shebang{});
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did so would
  // hang this test, not fail it.
  ASSERT_EQ(::mkfifo((bin_.path() + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(Interpreter(bin_.path() + "/fifo"), Shebang{});  // no writer: answered at once
}

}  // namespace
}  // namespace quav::session
