/*
 * Checks the readers and the small judgements directly, and the Manager against shell scripts that
 * play claude and codex in a temporary folder. ManagerTest gives the manager an environment whose
 * PATH finds the scripts first and whose HOME holds both configurations. A test puts an entry or a
 * marker file there, calls Status or Apply, and compares the rows, the error text and the calls
 * the scripts logged. The log is what proves that an entry was left alone. Unless a test sets the
 * Run hook, the scripts run as real processes through RunProgram.
 */
#include "app/internal/mcpconnect/mcpconnect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/mcpconnect/fake_harnesses_testutil.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"

namespace quav::mcpconnect {
namespace {

using testing::ClaudeConfigJSON;
using testing::CodexEntryJSON;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LoggedCalls;

// No failure gives "", so a comparison with "" asserts success and prints the failure's text when
// it does not hold.
std::string ErrorText(const std::exception_ptr& e) { return e ? base::TextOf(e) : ""; }

// s with the first `from` replaced by `to`.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  // Without a match s comes back unchanged; ApplyStateTable relies on this for the remove calls,
  // which hold no EXE.
  if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The dsh and kimi rows have a command equal to their adapter and must still fail, since the
// adapter itself is not handled. An empty command has an empty base name and matches nothing.
TEST(JoinedTest, ByAdapterAndBaseName) {
  struct Case {
    const char* adapter;
    const char* command;
    bool joined;
  } cases[] = {
      {"claude", "claude", true},
      {"claude", "/usr/local/bin/claude", true},
      {"claude", "C:\\Tools\\Claude.CMD", true},
      {"claude", "claude.cmd.exe", true},  // .exe first, then .cmd
      {"claude", "claude.exe.cmd", false},
      {"claude", "claude.exe.exe", false},  // each ending at most once
      {"codex", "codex.ps1", true},
      {"claude", "claude-wrapper", false},
      {"claude", "codex", false},
      {"dsh", "dsh", false},
      {"kimi", "kimi", false},
      {"claude", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Joined(c.adapter, c.command), c.joined) << c.adapter << " " << c.command;
  }
}

TEST(EntryTest, OursGoneAndText) {
  base::TempDir dir;
  std::string here = base::JoinPath(dir.path(), "quav-here");
  // The file is empty because it is never run; gone only asks whether it exists.
  base::WriteFileAtomic(here, "", 0755);
  // The folder moved is never made, so the path is missing from its parent on, which must count as
  // gone too.
  std::string away = base::JoinPath(dir.path(), "moved/node");
  struct Case {
    Entry entry;
    bool ours;
    // The two judgements are independent: /opt/old/quav is both, a bare quav is only ours, and the
    // missing node is only gone. The row with the Windows path expects that such a path is not
    // taken as absolute here.
    bool gone;
  } cases[] = {
      {{"/opt/old/quav", {"mcp"}}, true, true},
      {{"C:\\quav\\QUAV.EXE", {"mcp"}}, true, false},
      {{"quav", {"mcp"}}, true, false},
      {{"quav", {"mcp", "--profile", "x"}}, false, false},
      {{"quav", {}}, false, false},
      {{away, {"mcp"}}, false, true},
      {{here, {"mcp"}}, false, false},
      {{"node", {"mcp"}}, false, false},  // not absolute: nothing says it went
      {{away, {"server.js"}}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ours(c.entry), c.ours) << c.entry.Text();
    EXPECT_EQ(gone(c.entry), c.gone) << c.entry.Text();
  }
  EXPECT_EQ((Entry{"node", {"server.js", "--port", "3"}}).Text(), "node server.js --port 3");
  EXPECT_EQ((Entry{"", {}}).Text(), "");
  // Both ends are trimmed: the command's leading spaces, and the space put before the empty
  // argument.
  EXPECT_EQ((Entry{"  go", {""}}).Text(), "go");
}

// codex-again differs from codex in a variable that chooses no configuration, so it is dropped.
// claude and /opt/claude stay apart because paths are compared as texts, without looking up what
// they lead to.
TEST(DistinctTest, KeepsTheFirstOfEachConfiguration) {
  std::vector<Program> in = {
      {"claude", "claude", "claude", {}},
      {"claude-work", "claude", "claude", {}},  // the same configuration as claude
      {"claude-other", "claude", "claude", {{"CLAUDE_CONFIG_DIR", "/w"}}},
      {"claude-home", "claude", "claude", {{"HOME", "/h"}}},
      {"claude-path", "claude", "/opt/claude", {}},
      {"codex", "codex", "codex", {}},
      {"codex-home", "codex", "codex", {{"CODEX_HOME", "/c"}}},
      {"codex-again", "codex", "codex", {{"UNRELATED", "1"}}},
  };
  // The names tell which of several equal programs was kept, and in what order.
  std::vector<std::string> names;
  for (const Program& p : Distinct(in)) names.push_back(p.Name);
  EXPECT_THAT(names, ElementsAre("claude", "claude-other", "claude-home", "claude-path", "codex",
                                 "codex-home"));
}

// The row with "other":7 shows that other servers' values are skipped without a look at their
// shape. The rows with repeated members show that the last quav wins, while a second mcpServers
// without quav does not undo the first.
TEST(ReadersTest, ClaudeConfiguration) {
  struct Case {
    const char* text;
    std::optional<Entry> entry;
    // When set, a base::Error is expected and entry is not looked at; nullopt without it means a
    // readable file that has no such entry.
    bool fails;
  } cases[] = {
      {R"({"numStartups":2})", std::nullopt, false},
      {R"({"mcpServers":{}})", std::nullopt, false},
      {R"({"mcpServers":null})", std::nullopt, false},
      {"null", std::nullopt, false},
      {R"({"mcpServers":{"quav":null}})", std::nullopt, false},
      {R"({"projects":{"/a":{"x":[1,2,{"y":true}]}},"mcpServers":{"other":7,)"
       R"("quav":{"type":"stdio","command":"/bin/quav","args":["mcp"],"env":{}}}})",
       Entry{"/bin/quav", {"mcp"}}, false},
      {R"({"mcpServers":{"quav":{"command":"x"}}})", Entry{"x", {}}, false},
      {R"({"mcpServers":{"quav":{"command":"a"}},"mcpServers":{"b":{}}})", Entry{"a", {}}, false},
      {R"({"mcpServers":{"quav":{"command":"a"},"quav":{"command":"b"}}})", Entry{"b", {}}, false},
      {R"({"mcpServers":{"quav":{"command":"x"}}} trailing)", std::nullopt, true},
      {R"({"mcpServers":{"quav":{"command":"x"})", std::nullopt, true},
      {R"({"mcpServers":[]})", std::nullopt, true},
      {R"({"mcpServers":{"quav":"x"}})", std::nullopt, true},
      {R"({"mcpServers":{"quav":{"command":1}}})", std::nullopt, true},
      {R"({"mcpServers":{"quav":{"args":["mcp",2]}}})", std::nullopt, true},
      {R"([])", std::nullopt, true},
      {"", std::nullopt, true},
      {"not json", std::nullopt, true},
  };
  for (const Case& c : cases) {
    if (c.fails) {
      EXPECT_THROW(ClaudeEntry(c.text), base::Error) << c.text;
      continue;
    }
    EXPECT_EQ(ClaudeEntry(c.text), c.entry) << c.text;
  }
}

TEST(ReadersTest, CodexOutput) {
  // The added newline stands for the end of a command's output; white space after the value must
  // not count as a second value.
  EXPECT_EQ(CodexEntry(CodexEntryJSON("/bin/quav", "mcp") + "\n"), (Entry{"/bin/quav", {"mcp"}}));
  // A transport reached by url has no command, yet it is an entry: it reads as an empty one
  // instead of failing.
  EXPECT_EQ(CodexEntry(R"({"transport":{"type":"streamable_http","url":"http://x"}})"), Entry{});
  // The last text ends in a valid object, but the reader does not search for JSON behind a leading
  // message. Both a missing and a null transport fail.
  for (const char* text : {"", "null", "[]", R"({"name":"quav"})", R"({"transport":null})",
                           R"({"transport":{"command":["x"]}})", "Error: something\n{}"}) {
    EXPECT_THROW(CodexEntry(text), base::Error) << text;
  }
}

// A manager over the two fake programs in a temporary home.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : bin(base::JoinPath(dir.path(), "bin")),
        home(base::JoinPath(dir.path(), "home")),
        log(base::JoinPath(dir.path(), "calls.log")),
        exe(base::JoinPath(dir.path(), "install/quav")) {
    testing::WriteFakeHarnesses(bin);
    base::MakeDirs(home);
    base::MakeDirs(base::DirPath(exe));
    base::WriteFileAtomic(exe, "", 0755);
    m.Exe = exe;
    m.Home = "/nowhere";  // the process's HOME below is what counts
    // The scripts' folder comes first so that an installed claude or codex is not run; the system
    // folders serve the tools the scripts call, such as cat, mkdir and rm.
    m.Env = {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + home, "FAKE_LOG=" + log};
  }

  std::string ClaudeFile() const { return base::JoinPath(home, ".claude.json"); }
  // The codex script alone knows this file; the manager learns its content through codex mcp get.
  std::string CodexFile() const { return base::JoinPath(home, ".codex/quav.json"); }
  void Touch(const std::string& path) {
    // The .codex folder does not exist until something is put or added there, so a marker file may
    // need it made first.
    base::MakeDirs(base::DirPath(path));
    base::WriteFileAtomic(path, "");
  }
  // Puts an entry running the command with the one argument in the program's configuration.
  void Put(const std::string& adapter, const std::string& command, const std::string& arg) {
    // The files are written directly and not through the scripts' add, so preparing a test leaves
    // no line in the log.
    if (adapter == "claude") {
      base::WriteFileAtomic(ClaudeFile(), ClaudeConfigJSON(command, arg));
    } else {
      base::MakeDirs(base::DirPath(CodexFile()));
      base::WriteFileAtomic(CodexFile(), CodexEntryJSON(command, arg));
    }
  }
  std::vector<std::string> Calls() const { return LoggedCalls(log); }

  // Declared before the paths because members are initialised in this order and the paths are
  // built from it.
  base::TempDir dir;
  std::string bin, home, log, exe;
  Manager m;
  base::Context ctx;
  const Program claude{"claude", "claude", "claude", {}};
  const Program codex{"codex", "codex", "codex", {}};
};

TEST_F(ManagerTest, StatusOfEachState) {
  Put("claude", "/old/copy/quav", "mcp");
  // The name differs from the adapter to show that rows carry the program's name.
  Program absent{"kimi-ish", "claude", "claude-absent", {}};
  Pass got = m.Status(ctx, {claude, codex, absent});
  ASSERT_EQ(ErrorText(got.Error), "");
  EXPECT_THAT(got.Statuses,
              ElementsAre(Status{"claude", "claude", "stale", "/old/copy/quav mcp"},
                          Status{"codex", "codex", "none", ""},
                          Status{"kimi-ish", "claude", "missing", "claude-absent is not found"}));
  // claude's entry is read from its file without a call, and the absent program is never started,
  // so codex alone appears.
  EXPECT_THAT(Calls(), ElementsAre("codex mcp get quav --json"));

  Put("claude", exe, "mcp");
  Put("codex", "node", "server.js");
  got = m.Status(ctx, {claude, codex});
  EXPECT_THAT(got.Statuses, ElementsAre(Status{"claude", "claude", "connected", ""},
                                        Status{"codex", "codex", "foreign", "node server.js"}));
  // Another copy of the program with another argument is someone else's server.
  Put("claude", exe, "serve");
  EXPECT_EQ(m.Status(ctx, {claude}).Statuses[0].State, "foreign");
}

TEST_F(ManagerTest, ReadFailuresAreRowsAndLines) {
  base::WriteFileAtomic(ClaudeFile(), "{not json");
  Touch(base::JoinPath(home, ".codex/fail-get"));
  Pass got = m.Status(ctx, {claude, codex});
  std::string claude_error = ClaudeFile() + " is not JSON claude wrote";
  // The script's exit status and its "boom", which goes to standard error, both reach the message.
  std::string codex_error = "codex mcp get quav: exit status 3: boom";
  EXPECT_THAT(got.Statuses, ElementsAre(Status{"claude", "claude", "none", claude_error},
                                        Status{"codex", "codex", "none", codex_error}));
  EXPECT_EQ(ErrorText(got.Error), "claude: " + claude_error + "\ncodex: " + codex_error);

  // Apply leaves such a row without a state and changes nothing.
  got = m.Apply(ctx, {claude, codex}, true);
  EXPECT_THAT(got.Statuses,
              ElementsAre(Status{"claude", "claude", "", ""}, Status{"codex", "codex", "", ""}));
  EXPECT_EQ(ErrorText(got.Error), "claude: " + claude_error + "\ncodex: " + codex_error);
  // One get belongs to Status and one to Apply; no add follows, although the entry was wanted.
  EXPECT_THAT(Calls(), ElementsAre("codex mcp get quav --json", "codex mcp get quav --json"));
}

TEST_F(ManagerTest, CodexWithoutOutputOfItsShape) {
  base::MakeDirs(base::DirPath(CodexFile()));
  // The script prints this file as it is and exits with 0, so the call succeeds and the reading of
  // its output fails. The message shows the output without its newline.
  base::WriteFileAtomic(CodexFile(), "warning: config\n");
  Pass got = m.Status(ctx, {codex});
  EXPECT_EQ(ErrorText(got.Error),
            "codex: codex mcp get quav --json: not the JSON it writes: warning: config");
}

TEST_F(ManagerTest, ApplyStateTable) {
  struct Case {
    const char* name;
    const char* found;  // none, connected, stale, foreign, missing
    bool on;
    const char* state;
    std::vector<std::string> changes;  // the calls after the read, in the claude form
  } cases[] = {
      {"none on", "none", true, "connected", {"mcp add --scope user quav -- EXE mcp"}},
      {"none off", "none", false, "none", {}},
      {"connected on", "connected", true, "connected", {}},
      {"connected off", "connected", false, "none", {"mcp remove --scope user quav"}},
      {"stale on",
       "stale",
       true,
       "connected",
       {"mcp remove --scope user quav", "mcp add --scope user quav -- EXE mcp"}},
      {"stale off", "stale", false, "none", {"mcp remove --scope user quav"}},
      {"foreign on", "foreign", true, "foreign", {}},
      {"foreign off", "foreign", false, "foreign", {}},
      {"missing on", "missing", true, "missing", {}},
      {"missing off", "missing", false, "missing", {}},
  };
  for (const Case& c : cases) {
    for (const Program& p : {claude, codex}) {
      SCOPED_TRACE(std::string(c.name) + " " + p.Adapter);
      // Emptied for each round, so that Calls() below holds this round's calls alone.
      base::WriteFileAtomic(log, "");
      // The result is ignored, as the round before may have left no file.
      std::remove(ClaudeFile().c_str());
      std::remove(CodexFile().c_str());
      std::string found = c.found;
      if (found == "connected") Put(p.Adapter, exe, "mcp");
      // The name quav is enough to make this stale, whether or not the path exists.
      if (found == "stale") Put(p.Adapter, "/gone/bin/quav", "mcp");
      if (found == "foreign") Put(p.Adapter, "npx", "other-server");
      Program q = p;
      // A path with a slash is checked where it is and not searched for in PATH, where the script
      // would be found.
      if (found == "missing") q.Path = "/gone/bin/" + p.Adapter;

      Pass got = m.Apply(ctx, {q}, c.on);
      ASSERT_EQ(ErrorText(got.Error), "");
      ASSERT_EQ(got.Statuses.size(), 1u);
      EXPECT_EQ(got.Statuses[0].State, c.state);
      // A stale entry that was replaced or removed must not leave its old text in the row; missing
      // and foreign rows keep a detail.
      if (std::string(c.state) != "missing" && std::string(c.state) != "foreign") {
        EXPECT_EQ(got.Statuses[0].Detail, "");
      }
      std::vector<std::string> want;
      // The read of a codex entry is a call of its own and comes before any change; claude's read
      // leaves no line.
      if (found != "missing" && p.Adapter == "codex") want.push_back("codex mcp get quav --json");
      for (std::string change : c.changes) {
        // codex takes the same calls without the scope.
        if (p.Adapter == "codex") change = Replace(change, " --scope user", "");
        // EXE stands for the path of exe, which is not known until the temporary folder exists.
        want.push_back(p.Adapter + " " + Replace(change, "EXE", exe));
      }
      EXPECT_EQ(Calls(), want);
      // What the program now holds reads as the state Apply gave.
      if (found != "missing") {
        // Asked after the log was compared, because this Status makes codex log another get.
        EXPECT_EQ(m.Status(ctx, {q}).Statuses[0].State, c.state);
      }
    }
  }
}

TEST_F(ManagerTest, ChangeFailures) {
  Put("claude", "/gone/bin/quav", "mcp");
  // The claude script looks for its marker in HOME itself and the codex script in .codex, so both
  // adds fail.
  Touch(base::JoinPath(home, "fail-add"));
  Touch(base::JoinPath(home, ".codex/fail-add"));
  Pass got = m.Apply(ctx, {claude, codex}, true);
  // The stale entry went; the add that failed keeps its text as the detail.
  EXPECT_THAT(got.Statuses, ElementsAre(Status{"claude", "claude", "none", "/gone/bin/quav mcp"},
                                        Status{"codex", "codex", "none", ""}));
  // Both programs' failures are in the error, one line each: the first failure did not keep codex
  // from being tried.
  EXPECT_EQ(ErrorText(got.Error), "claude: claude mcp add --scope user quav -- " + exe +
                                      " mcp: exit status 2: boom\ncodex: codex mcp add quav -- " +
                                      exe + " mcp: exit status 2: boom");

  std::remove(base::JoinPath(home, "fail-add").c_str());
  Put("claude", exe, "mcp");
  Touch(base::JoinPath(home, "fail-remove"));
  got = m.Apply(ctx, {claude}, false);
  // The entry is still there after the failed remove, so the row keeps the state that was found.
  EXPECT_THAT(got.Statuses, ElementsAre(Status{"claude", "claude", "connected", ""}));
  EXPECT_EQ(ErrorText(got.Error),
            "claude: claude mcp remove --scope user quav: exit status 1: boom");
}

TEST_F(ManagerTest, EachConfigurationFolderIsItsOwn) {
  std::string work = base::JoinPath(dir.path(), "work-claude");
  // The claude script writes into its folder without making it, so the folder has to exist before
  // the add.
  base::MakeDirs(work);
  Program other{"claude-work", "claude", "claude", {{"CLAUDE_CONFIG_DIR", work}}};
  // An empty CLAUDE_CONFIG_DIR counts as unset: HOME's file is claude's.
  Program empty{"claude-empty", "claude", "claude", {{"CLAUDE_CONFIG_DIR", ""}}};
  Put("claude", "npx", "theirs");
  Pass got = m.Apply(ctx, {claude, other, empty}, true);
  ASSERT_EQ(ErrorText(got.Error), "");
  EXPECT_THAT(got.Statuses, ElementsAre(Status{"claude", "claude", "foreign", "npx theirs"},
                                        Status{"claude-work", "claude", "connected", ""},
                                        Status{"claude-empty", "claude", "foreign", "npx theirs"}));
  EXPECT_EQ(*ClaudeEntry(base::ReadFile(base::JoinPath(work, ".claude.json"))),
            (Entry{exe, {"mcp"}}));
  EXPECT_EQ(*ClaudeEntry(base::ReadFile(ClaudeFile())), (Entry{"npx", {"theirs"}}));
  // One add for three programs: the two that share HOME's file found a foreign entry and made no
  // call.
  EXPECT_THAT(Calls(), ElementsAre("claude mcp add --scope user quav -- " + exe + " mcp"));

  // Without HOME in the environment the manager's home is claude's folder.
  Manager bare = m;
  bare.Env = {"PATH=" + bin + ":/usr/bin:/bin", "FAKE_LOG=" + log};
  bare.Home = work;
  // The entry that the Apply above added to the work folder is found, which shows that Home was
  // used.
  EXPECT_EQ(bare.Status(ctx, {claude}).Statuses[0].State, "connected");
}

TEST_F(ManagerTest, ProgramEnvironment) {
  Program p{"c", "claude", "claude", {{"HOME", "/h"}, {"NEW", "1"}}};
  // A replaced variable does not keep its place: what is left of Env comes first, then the
  // program's own variables in the order of their names.
  EXPECT_THAT(m.env(p),
              ElementsAre("PATH=" + bin + ":/usr/bin:/bin", "FAKE_LOG=" + log, "HOME=/h", "NEW=1"));
}

TEST_F(ManagerTest, ACallIsCutOffAtItsLimit) {
  Touch(base::JoinPath(home, ".codex/hang-get"));
  // Far below the 60 s the script sleeps, so the test ends soon only if the call is really cut
  // off.
  m.Limit = base::kMillisecond * 200;
  Pass got = m.Status(ctx, {codex});
  // The text ends in ": " because the script printed nothing before it was stopped.
  EXPECT_EQ(ErrorText(got.Error), "codex: codex mcp get quav: context deadline exceeded: ");
  // The deadline has to be found through two wrappings, the one of the read and the one of the
  // whole pass.
  EXPECT_TRUE(base::Is(got.Error, base::ErrDeadlineExceeded));
}

TEST_F(ManagerTest, HooksReplaceLookupAndRun) {
  std::vector<std::string> ran;
  m.LookPath = [](const std::string& name,
                  const std::vector<std::string>&) -> std::optional<std::string> {
    if (name == "codex") return "/fake/codex";
    return std::nullopt;
  };
  m.Run = [&](const base::Context&, const std::string& path, const std::vector<std::string>& args,
              const std::vector<std::string>&) {
    std::string line = path;
    for (const std::string& a : args) line += " " + a;
    ran.push_back(line);
    // The same answer serves both calls: after get it means that there is no entry, after add it
    // is a plain failure.
    return Ran{"No MCP server named 'quav' found",
               std::make_exception_ptr(base::Error("exit status 1"))};
  };
  Pass got = m.Apply(ctx, {claude, codex}, true);
  EXPECT_THAT(got.Statuses,
              ElementsAre(Status{"claude", "claude", "missing", "claude is not found"},
                          Status{"codex", "codex", "none", ""}));
  // No call for claude, which the lookup did not find; for codex, the path the lookup gave is the
  // one that is run.
  EXPECT_THAT(ran, ElementsAre("/fake/codex mcp get quav --json",
                               "/fake/codex mcp add quav -- " + exe + " mcp"));
  EXPECT_EQ(ErrorText(got.Error), "codex: codex mcp add quav -- " + exe +
                                      " mcp: exit status 1: No MCP server named 'quav' found");
}

TEST(RunProgramTest, OutputTogetherAndExitStatus) {
  // The empty environment is enough here, as echo and exit are built into the shell.
  Ran ran = RunProgram(base::Context().WithTimeout(base::kSecond * 20), "/bin/sh",
                       {"-c", "echo out; echo err >&2; exit 4"}, {});
  EXPECT_EQ(ran.Output, "out\nerr\n");
  EXPECT_EQ(ErrorText(ran.Error), "exit status 4");
  // 3000000 bytes exceed the 1048576 that are kept. The exit without an error shows that the rest
  // was still read, so head could write to its end.
  ran = RunProgram(base::Context().WithTimeout(base::kSecond * 20), "/bin/sh",
                   {"-c", "head -c 3000000 /dev/zero"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(ran.Output.size(), kOutputMax);
  EXPECT_FALSE(ran.Error);
  // A program that cannot be started gives a Ran with Error set; nothing is thrown.
  ran = RunProgram(base::Context(), "/nonexistent/program", {}, {});
  EXPECT_TRUE(ran.Error);
}

}  // namespace
}  // namespace quav::mcpconnect
