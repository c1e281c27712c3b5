/*
 * Checks the Claude adapter at three depths: plain results such as arguments, ids and folder
 * names; the private files and their sweep in real temporary folders; and whole runs against a
 * PeerChannel on which the test plays the CLI. For those runs the Launch fixture builds the spec
 * and answers initialize and then get_settings, the order a run needs before it is ready.
 * Observations come from one receiver and are used up by reading, so each check goes on where the
 * last one stopped. Where a test lays a turn into a run, or looks at its handshake state, it holds
 * the run's mu.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/process.h"
#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/claude_testing.h"
#include "app/module/session/harness/claude/run.h"
#include "base/clock.h"
#include "base/env_testing.h"
#include "base/error.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "gtest/gtest.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;
using testing::Kinds;
using testing::kWait;
using testing::Next;
using testing::PeerChannel;
using testing::Until;

// True when the stream ends (rather than the wait running out).
bool Ended(const Receiver<Observation>& obs) {
  base::Context c = base::Context().WithTimeout(kWait);
  std::optional<Observation> o = obs.Recv(c);
  // The fallback kind is there only so that the message has something to name when there is no
  // observation.
  EXPECT_FALSE(o.has_value()) << "one more observation: " << KindName(o ? o->Kind : KindReady);
  // Recv gives nothing both at the end of the stream and when the wait is over; a context that is
  // not done yet tells the first from the second.
  return !o && !c.Done();
}

// The tests need members that Run does not offer. A run of another type is recorded as a failure
// and comes back as null.
std::shared_ptr<ClaudeRun> AsRun(const std::shared_ptr<Run>& r) {
  auto s = std::dynamic_pointer_cast<ClaudeRun>(r);
  EXPECT_NE(s, nullptr);
  return s;
}

// What Args starts with whatever the spec holds. Written out again here, so a change to the fixed
// flags has to be made in both places.
const std::vector<std::string> kBase = {"-p",
                                        "--input-format",
                                        "stream-json",
                                        "--output-format",
                                        "stream-json",
                                        "--verbose",
                                        "--include-partial-messages",
                                        "--permission-prompt-tool",
                                        "stdio"};

std::vector<std::string> With(std::vector<std::string> tail) {
  std::vector<std::string> all = kBase;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// The files after --mcp-config and --append-system-prompt-file replaced by a mark, so cases can
// be compared whole.
std::vector<std::string> Marked(std::vector<std::string> args) {
  // Stopping at i + 1 keeps a flag that comes last, without a value, from being read past the end,
  // and copes with an empty list too. The paths hold random characters, so they could not be
  // compared as they are.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--mcp-config" || args[i] == "--append-system-prompt-file") {
      args[i + 1] = "<file>";
    }
  }
  return args;
}

// The word after the first such flag; empty when the flag is missing or has nothing after it,
// which is why callers assert on the result first.
std::string FileOf(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}
std::string ConfigFile(const std::vector<std::string>& args) {
  return FileOf(args, "--mcp-config");
}

// bypass holds the values that take the place of those in env when the run's mode is "bypass".
ToolServer Server(std::string name, std::vector<std::string> cmd, StringMap env = {},
                  StringMap bypass = {}) {
  ToolServer s;
  s.Name = std::move(name);
  s.Command = std::move(cmd);
  s.Env = std::move(env);
  s.Bypass = std::move(bypass);
  return s;
}

TEST(Adapter, FixedFacts) {
  Adapter a;
  harness::Features f = a.Features();
  EXPECT_EQ(f.Efforts, (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(f.Models, (std::vector<std::string>{"sonnet", "opus", "haiku"}));
  EXPECT_EQ(f.Modes, (std::vector<std::string>{"plan", "ask", "edits", "dont_ask", "bypass"}));
  EXPECT_EQ(f.Listed(), (std::vector<std::string>{"messages", "held_requests", "fork", "model",
                                                  "interrupt", "compact", "compact_instructions",
                                                  "live_settings", "live_mode", "commands"}));
  // Listed names neither of these two, so they are checked by their fields.
  EXPECT_TRUE(f.Resume);
  EXPECT_TRUE(f.MemoryTaken);
  EXPECT_EQ(a.VersionArgs(), std::vector<std::string>{"--version"});
  EXPECT_EQ(a.Tested(), "2.1");
  EXPECT_EQ(a.Oldest(), "2.1.299");
  EXPECT_EQ(a.UpdateCommand(), "claude update");

  // Built directly and never begun, so neither a channel nor a clock is needed. The empty spec
  // shows that Env and Unset do not hang on what was asked for.
  ClaudeRun run({}, nullptr, "f");
  EXPECT_EQ(run.Env(), (StringMap{{"CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "true"}}));
  EXPECT_EQ(run.Unset(), (std::vector<std::string>{
                             "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID",
                             "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ATTENDED",
                             "CLAUDE_CODE_MESSAGING_SOCKET", "CLAUDE_CODE_MESSAGING_TOKEN",
                             "CLAUDE_CODE_EXECPATH", "CLAUDE_JOB_DIR", "CLAUDE_PID"}));

  // The last three are not modes of the adapter: empty, unknown, and known but for its capital
  // letter. Each has to end as "manual".
  const std::pair<const char*, const char*> modes[] = {{"plan", "plan"},
                                                       {"ask", "manual"},
                                                       {"edits", "acceptEdits"},
                                                       {"dont_ask", "dontAsk"},
                                                       {"bypass", "bypassPermissions"},
                                                       {"", "manual"},
                                                       {"auto", "manual"},
                                                       {"Plan", "manual"}};
  for (const auto& [in, want] : modes) EXPECT_EQ(PermissionMode(in), want) << in;
}

TEST(Adapter, NewUUIDIsRandomVersion4) {
  std::set<std::string> seen;
  // Enough rounds for the random digits to vary, so that bits not properly masked would show up in
  // one of them.
  for (int i = 0; i < 64; ++i) {
    std::string u = NewUUID();
    // Fatal, because the fixed positions below are read by index.
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-') << u;
    // Position 14 is the first digit after the second hyphen, at 13: the version.
    EXPECT_EQ(u[14], '4') << u;
    // Position 19 opens the fourth group and carries the variant, which allows only these four
    // digits.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Adapter, Args) {
  struct Case {
    const char* name;
    // Changes a default RunSpec, so each case states only what differs from an untrusted run with
    // no mode.
    std::function<void(RunSpec&)> set;
    // Handed straight to the run. In the adapter it is Open that makes this id, and it leaves it
    // empty for a resumed run.
    std::string fresh;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"fresh and untrusted", [](RunSpec&) {}, "F",
       With({"--setting-sources", "user", "--permission-mode", "manual", "--session-id", "F"})},
      {"trusted ask",
       [](RunSpec& s) {
         // From here on the cases are trusted, which is what makes --setting-sources disappear.
         s.Trusted = true;
         s.Mode = "ask";
       },
       "F", With({"--permission-mode", "manual", "--session-id", "F"})},
      {"bypass, effort, model, profile",
       [](RunSpec& s) {
         s.Trusted = true;
         s.Mode = "bypass";
         s.Effort = "high";
         s.Model = "opus";
         // The profile has to exist before its field can be set. The next case leaves the path
         // empty and expects no --settings.
         s.Profile = Profile{};
         s.Profile->SettingsPath = "/p/settings.json";
       },
       "F",
       With({"--effort", "high", "--model", "opus", "--settings", "/p/settings.json",
             "--permission-mode", "bypassPermissions", "--session-id", "F"})},
      {"profile without settings file",
       [](RunSpec& s) {
         s.Trusted = true;
         s.Mode = "edits";
         s.Profile = Profile{};
       },
       "F", With({"--permission-mode", "acceptEdits", "--session-id", "F"})},
      {"resume",
       [](RunSpec& s) {
         s.Trusted = true;
         // A resumed run has no fresh id, and --session-id must not appear at all.
         s.Resume = "c-1";
       },
       "", With({"--permission-mode", "manual", "--resume", "c-1"})},
      {"fork through a message",
       [](RunSpec& s) {
         s.Trusted = true;
         s.Fork = Fork{"src", "msg-9"};
       },
       "F",
       With({"--permission-mode", "manual", "--resume", "src", "--fork-session",
             "--resume-session-at", "msg-9", "--session-id", "F"})},
      {"fork whole",
       [](RunSpec& s) {
         s.Trusted = true;
         // An empty Through forks the whole conversation: --resume-session-at is left out, not
         // passed with an empty value.
         s.Fork = Fork{"src", ""};
       },
       "F",
       With({"--permission-mode", "manual", "--resume", "src", "--fork-session", "--session-id",
             "F"})},
      {"assist without servers",
       [](RunSpec& s) {
         s.Trusted = true;
         s.Assist = Assist{};
         s.Assist->Tools.Name = "quav";  // no command: no server, no allowed tools
         s.Assist->Allow = {"send"};
         // The instructions do not depend on there being a tool server, so their file is expected
         // all the same.
         s.Assist->Instructions = "Be brief.";
       },
       "F",
       With({"--append-system-prompt-file", "<file>", "--permission-mode", "manual", "--session-id",
             "F"})},
      {"assist with servers",
       [](RunSpec& s) {
         s.Trusted = true;
         s.Assist = Assist{};
         s.Assist->Tools = Server("quav", {"/bin/quav", "mcp"});
         // A further server goes into the config file, but Allow speaks for Tools only: no name
         // with "plug" is expected among the allowed tools.
         s.Assist->More = {Server("plug", {"/bin/plug"})};
         s.Assist->Allow = {"send", "read"};
       },
       "F",
       With({"--mcp-config", "<file>", "--allowedTools", "mcp__quav__send,mcp__quav__read",
             "--permission-mode", "manual", "--session-id", "F"})},
  };
  for (const Case& c : cases) {
    RunSpec spec;
    c.set(spec);
    // Never begun, so the spec needs no channel. The assist cases do write real files, which go
    // when the run leaves the loop's body.
    ClaudeRun run(spec, nullptr, c.fresh);
    EXPECT_EQ(Marked(run.Args()), c.want) << c.name;
  }
}

// What every user of the machine may read (the command line) holds neither the servers' keys
// nor the agent's instructions: both go in files only this user reads, gone with the run.
TEST(Adapter, ToolServersAndInstructionsGoInPrivateFilesGoneWhenTheRunEnds) {
  RunSpec spec;
  // Bypass, so that the MODE value of the Bypass map is the one that has to reach the file.
  spec.Mode = "bypass";
  spec.Assist = Assist{};
  spec.Assist->Tools = Server("quav", {"/bin/quav", "mcp", "--profile", "p"},
                              {{"KEY", "s3cret"}, {"MODE", "plain"}}, {{"MODE", "bypass"}});
  // The second server has no name and must be missing from the file, while "plug" shows one
  // without arguments or variables.
  spec.Assist->More = {Server("plug", {"/bin/plug"}), Server("", {"/bin/nameless"})};
  spec.Assist->Instructions = "You are demo, the agent of the person's own project.\n";
  auto run = std::make_shared<ClaudeRun>(spec, nullptr, "F");

  // The files are made by this call, not when the run is built.
  const std::vector<std::string> args = run->Args();
  const std::string file = ConfigFile(args);
  ASSERT_FALSE(file.empty());
  for (const std::string& a : args) {
    EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
    EXPECT_EQ(a.find("agent of the person"), std::string::npos) << a;
  }
  EXPECT_EQ(ConfigFile(run->Args()), file) << "asked again, the same file";
  const std::string told = FileOf(args, "--append-system-prompt-file");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(FileOf(run->Args(), "--append-system-prompt-file"), told);
  // Both sit in the one folder of the run, so that removing it takes everything.
  EXPECT_EQ(std::filesystem::path(told).parent_path(), std::filesystem::path(file).parent_path());
  {
    struct stat st {};
    ASSERT_EQ(::stat(told.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the permission bits, with set-id and sticky, and drops the file type that
    // st_mode also holds. 0600 lets the owner read and write and nobody else do anything.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(told);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, spec.Assist->Instructions);
  }

  const std::string dir = std::filesystem::path(file).parent_path().string();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A folder needs the execute bit to be entered, hence 0700 here and 0600 for the files.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared as text and not as parsed JSON, so that the order of servers and keys counts too.
  // MODE has its bypass value, "plug" has an empty args list and no env, and the nameless server
  // is absent.
  EXPECT_EQ(
      text,
      R"({"mcpServers":{"quav":{"command":"/bin/quav","args":["mcp","--profile","p"],)"
      R"("env":{"KEY":"s3cret","MODE":"bypass"}},"plug":{"command":"/bin/plug","args":[]}}})");

  run->Close();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(told));
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A run dropped without Close removes its file too.
  auto other = std::make_shared<ClaudeRun>(spec, nullptr, "G");
  // Args has to be called first: without it no folder exists, and the check below would prove
  // nothing.
  const std::string second = ConfigFile(other->Args());
  ASSERT_TRUE(std::filesystem::exists(second));
  // This was the only owner, so the run is destroyed right here.
  other.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(second).parent_path()));
}

TEST(Adapter, ARunsPrivateFolderIsNamedForItsHost) {
  base::TempDir tmp{"claude-left"};
  // The folder's root is read from TMPDIR on every use, so from here both the run and the sweep
  // work inside tmp. Declared after tmp, it is undone before tmp goes.
  base::testing::ScopedEnv at("TMPDIR", tmp.path());
  RunSpec spec;
  spec.Assist = Assist{};
  // Instructions alone are enough to have a folder made; no tool server is needed.
  spec.Assist->Instructions = "Be brief.\n";
  auto run = std::make_shared<ClaudeRun>(spec, nullptr, "F");
  const std::string dir =
      std::filesystem::path(FileOf(run->Args(), "--append-system-prompt-file")).parent_path();
  EXPECT_EQ(std::filesystem::path(dir).parent_path(), tmp.path());
  // The name launchFile made must be one LeftBy can read; were the two to drift apart, left
  // folders would never be swept.
  EXPECT_EQ(LeftBy(std::filesystem::path(dir).filename().string()), platform::HostIdentity());
  // A host that runs keeps it.
  EXPECT_TRUE(SweepLeftFolders().empty());
  EXPECT_TRUE(std::filesystem::exists(dir));
}

TEST(Adapter, TheNamesOfTheFoldersOfRunsAndOfNothingElse) {
  struct Case {
    std::string name;
    // The identity to be read out of the name, or nullopt for a folder the sweep must leave alone.
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"quav-claude-1234.5678-aB3xZ9", "1234.5678"},
      {"quav-claude-1234.5678-aB3xZ", std::nullopt},    // mkdtemp's part is six
      {"quav-claude-1234.5678-aB3x-9", std::nullopt},   // of letters and digits
      {"quav-claude-1234.5678aB3xZ9", std::nullopt},    // after a hyphen
      {"quav-claude-1234-aB3xZ9", std::nullopt},        // no start time
      {"quav-claude-01234.5678-aB3xZ9", std::nullopt},  // as an identity is written
      {"quav-claude-0.5678-aB3xZ9", std::nullopt},
      {"quav-claude-aB3xZ9", std::nullopt},  // a folder of an older host: whose is unknown
      {"quav-claude--aB3xZ9", std::nullopt},
      {"quav-codex-1234.5678-aB3xZ9", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LeftBy(c.name), c.host) << c.name;
}

TEST(Adapter, TheFoldersOfHostsThatAreGoneAreRemovedAndNothingElse) {
  base::TempDir tmp{"claude-left"};
  // Keeps the sweep away from the machine's real temporary folder.
  base::testing::ScopedEnv at("TMPDIR", tmp.path());
  // No process has that pid: its host is gone.
  const std::string gone = "2147483646.1";
  // The test's parent is another process that surely runs, so its folder shows that other live
  // hosts are spared too, not only this one. An identity is written as the pid, a dot and the
  // start time.
  const std::string parent = fmt::format("{}.{}", ::getppid(), *platform::StartTime(::getppid()));
  // Each folder gets a file inside, so that the sweep has to remove one that is not empty.
  auto folder = [&](const std::string& name) {
    const std::string path = tmp.path() + "/" + name;
    base::MakeDirs(path, 0700);
    base::WriteFileAtomic(path + "/mcp.json", "{}");
    return path;
  };
  const std::string left = folder("quav-claude-" + gone + "-aaaaaa");
  // Two folders of the same gone host: the sweep must not stop at the first.
  const std::string left_too = folder("quav-claude-" + gone + "-bbbbbb");
  const std::string mine = folder("quav-claude-" + platform::HostIdentity() + "-cccccc");
  const std::string parents = folder("quav-claude-" + parent + "-dddddd");
  // The earlier form of the name, without an identity: nobody can tell whether its host still
  // runs, so it stays.
  const std::string older = folder("quav-claude-eeeeee");
  // Named as a gone host's folder, but a file and a link to a folder: not a run's folder.
  const std::string file = tmp.path() + "/quav-claude-" + gone + "-ffffff";
  base::WriteFileAtomic(file, "x");
  const std::string link = tmp.path() + "/quav-claude-" + gone + "-gggggg";
  // The link leads to a folder that has to survive. A sweep that followed it would empty "older".
  ASSERT_EQ(::symlink(older.c_str(), link.c_str()), 0);

  std::vector<std::string> removed = SweepLeftFolders();
  // A folder is listed in no fixed order; sorted, the "aaaaaa" path comes before the "bbbbbb" one.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{left, left_too}));
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(left_too));
  for (const std::string& kept : {mine, parents, older, file, link}) {
    // symlink_status asks about the link itself, where a plain exists would follow it and answer
    // for "older".
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
  }
  EXPECT_TRUE(std::filesystem::exists(older + "/mcp.json")) << "nothing through the link";
}

TEST(Adapter, ReadInit) {
  // Good entries mixed with bad: a number among the commands and among the models, a model with an
  // empty value, and levels given as a string where a list belongs.
  InitReply r =
      ReadInit(R"({"commands":[{"name":"review","description":"Review","argumentHint":"[pr]"},7],)"
               R"("current_permission_mode":"plan","claude_code_version":"2.1.328",)"
               R"("models":[{"value":"opus","supportedEffortLevels":"high"},{"value":""},3]})");
  // The 7 is passed over, and does not cost the good command beside it.
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(r.commands[0].Name, "review");
  EXPECT_EQ(r.commands[0].ArgumentHint, "[pr]");
  EXPECT_EQ(r.mode, "plan");
  EXPECT_EQ(r.version, "2.1.328");
  EXPECT_TRUE(r.levels.empty()) << "levels that are no list name none";
  // In turn nothing at all, a list, a null, an object cut short, and an object where the list of
  // models belongs. Each has to give an empty reply and not throw.
  for (const char* odd : {"", "[]", "null", "{\"commands\":{}", "{\"models\":{}}"}) {
    InitReply e = ReadInit(odd);
    EXPECT_TRUE(e.commands.empty() && e.levels.empty() && e.mode.empty()) << odd;
  }
}

// ---- opening ----

class Launch : public ::testing::Test {
 protected:
  RunSpec Spec() {
    RunSpec s;
    // The peer of the moment: a test that wants a new one has to replace it before it calls this.
    s.Channel = peer;
    s.WorkingDir = home.path();
    // Points the lookup of transcripts at the test's own folder, so that conversations of whoever
    // runs the tests play no part.
    s.Env = {{"CLAUDE_CONFIG_DIR", home.path()}};
    s.Trusted = true;
    return s;
  }
  // A transcript of the conversation, so that it counts as kept.
  void Keep(const std::string& id) {
    // Transcripts lie one folder down, under projects, in a file named for the conversation's id.
    std::filesystem::create_directories(home.path() + "/projects/-work");
    std::ofstream(home.path() + "/projects/-work/" + id + ".jsonl") << "{}\n";
  }
  // Plays the program's side of the handshake.
  void Handshake(const json& init, const json& applied = json::object()) {
    // The order is part of the check: settings are asked for only after initialize is answered.
    // Numbers count up within a run, so a test's own first request is quav-3. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    json i = peer->TakeJSON();
    ASSERT_EQ(i["request"], (json{{"subtype", "initialize"}}));
    ASSERT_EQ(i["request_id"], "quav-1");
    peer->Succeed(i, init);
    json g = peer->TakeJSON();
    ASSERT_EQ(g["request"], (json{{"subtype", "get_settings"}}));
    ASSERT_EQ(g["request_id"], "quav-2");
    peer->Succeed(g, json{{"applied", applied}});
  }
  // A run past its handshake, its first observations read.
  std::shared_ptr<ClaudeRun> Ready(RunSpec spec) {
    run = AsRun(adapter.Open({}, spec));
    // Kept in the fixture, so that the test goes on reading after KindReady.
    obs = run->Observations();
    // Spec sets no mode, so "manual" is asked for, and "default" is the answer that counts as the
    // same.
    Handshake(json{{"current_permission_mode", "default"}});
    EXPECT_EQ(Kinds(Opened()),
              (std::vector<ObservationKind>{KindConversation, KindSettings, KindReady}));
    return run;
  }
  // The observations up to the run's first KindReady, less the command list that the commands
  // of the handshake bring.
  std::vector<Observation> Opened() {
    std::vector<Observation> got;
    // Until stops at the first KindReady, so anything later is still there for the test to read.
    for (Observation& o : Until(obs, KindReady)) {
      if (o.Kind != KindCommands) got.push_back(std::move(o));
    }
    return got;
  }

  // Members are destroyed last to first: the run goes before the channel, and the folder goes at
  // the very end.
  base::TempDir home{"claude-launch"};
  std::shared_ptr<PeerChannel> peer = std::make_shared<PeerChannel>();
  Adapter adapter;
  std::shared_ptr<ClaudeRun> run;
  Receiver<Observation> obs;
};

TEST_F(Launch, OpenRefusals) {
  RunSpec none = Spec();
  none.Channel = nullptr;
  try {
    adapter.Open({}, none);
    ADD_FAILURE() << "opened without a channel";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, ErrNeedsChannel));
    EXPECT_STREQ(e.what(), "claude: runs only on a structured channel");
  }

  // The user is asked through this hook, so root can be played without being root. It stays root
  // for the rest of the test.
  adapter.Euid = [] { return uid_t{0}; };
  RunSpec bypass = Spec();
  bypass.Mode = "bypass";
  try {
    adapter.Open({}, bypass);
    ADD_FAILURE() << "a bypass start as root opened";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.Op, "start");
    EXPECT_EQ(r.Code, "root_bypass");
    EXPECT_EQ(r.Message, "Claude Code may not skip permission checks as root");
  }
  RunSpec sandboxed = bypass;
  // The same bypass start as root, now with the one variable that lifts the refusal.
  sandboxed.Env["IS_SANDBOX"] = "1";
  EXPECT_NE(adapter.Open({}, sandboxed), nullptr);
  RunSpec asked = bypass;
  asked.Mode = "ask";
  EXPECT_NE(adapter.Open({}, asked), nullptr) << "only a bypass start is refused";

  // Unlike a resume, which starts afresh when its transcript is gone, a fork without its source is
  // an error.
  RunSpec fork = Spec();
  fork.Fork = Fork{"gone", ""};
  // The inner try looks at which error it is and throws it on, so that EXPECT_THROW can check its
  // type as well.
  EXPECT_THROW(
      {
        try {
          adapter.Open({}, fork);
        } catch (const std::exception& e) {
          EXPECT_TRUE(base::Is(e, ErrNoForkRecord));
          throw;
        }
      },
      base::Error);
}

TEST_F(Launch, ConversationOfAFreshResumedAndForkedRun) {
  // The one id with a transcript; "gone-1" has none and must be replaced by a fresh conversation.
  Keep("kept-1");
  struct Case {
    const char* name;
    std::string resume;
    std::optional<Fork> fork;
    bool fresh;  // the run starts a conversation of its own
  };
  const Case cases[] = {
      {"fresh", "", std::nullopt, true},
      {"resume kept", "kept-1", std::nullopt, false},
      {"resume gone starts afresh", "gone-1", std::nullopt, true},
      {"a path counts as kept", "a/b", std::nullopt, false},
      {"fork of a kept one", "kept-1", Fork{"kept-1", "m"}, true},
  };
  for (const Case& c : cases) {
    RunSpec spec = Spec();
    spec.Resume = c.resume;
    // The last case sets Resume as well: the fork wins, and the run's Resume ends up empty.
    spec.Fork = c.fork;
    std::shared_ptr<ClaudeRun> r = AsRun(adapter.Open({}, spec));
    // Read without playing the handshake, which shows that the conversation is told before the CLI
    // has answered anything.
    Observation o = Next(r->Observations());
    EXPECT_EQ(o.Kind, KindConversation) << c.name;
    const std::vector<std::string> args = r->Args();
    auto at = std::find(args.begin(), args.end(), "--session-id");
    if (c.fresh) {
      ASSERT_NE(at, args.end()) << c.name;
      // One id in three places: told to the CLI, told to the reader and kept by the run. If they
      // differed, the reader would follow a conversation that does not exist.
      EXPECT_EQ(*(at + 1), o.Conversation) << c.name;
      EXPECT_EQ(r->fresh, o.Conversation) << c.name;
      EXPECT_EQ(o.Conversation.size(), 36u) << c.name;
      EXPECT_TRUE(r->spec.Resume.empty()) << c.name;
    } else {
      EXPECT_EQ(at, args.end()) << c.name;
      // For "a/b" this shows that a Resume with a slash is passed on as it is, though no
      // transcript was laid down for it.
      EXPECT_EQ(o.Conversation, c.resume) << c.name;
      EXPECT_TRUE(r->fresh.empty()) << c.name;
    }
    // The cases share one peer, so the request is taken off before the next run writes to it.
    peer->Take();  // its initialize
    r->Close();
  }
}

// ---- the handshake ----

TEST_F(Launch, HandshakeMakesTheRunReady) {
  RunSpec spec = Spec();
  spec.Mode = "ask";
  run = AsRun(adapter.Open({}, spec));
  obs = run->Observations();
  // The models cover the shapes the levels may come in: a list with a stray number, efforts ruled
  // out by supportsEffort, a null, and no word on efforts at all.
  json init = {{"commands", json::array({{{"name", "review"}, {"description", "Review"}}})},
               {"models", json::array({
                              {{"value", "default"},
                               {"resolvedModel", "claude-x"},
                               {"supportedEffortLevels", {"low", 7, "high"}}},
                              {{"value", "haiku"}, {"supportsEffort", false}},
                              {{"value", "sonnet"}, {"supportedEffortLevels", nullptr}},
                              {{"value", "free"}},
                          })},
               {"current_permission_mode", "default"},
               {"claude_code_version", "2.1.328"}};
  Handshake(init, {{"model", "claude-x"}, {"effort", "medium"}});

  std::vector<Observation> got = Opened();
  ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindConversation, KindSettings, KindReady}));
  EXPECT_EQ(got[1].Model, "claude-x");
  EXPECT_EQ(got[1].Effort, "medium");
  EXPECT_EQ(got[1].Mode, "default");
  EXPECT_EQ(got[1].Version, "2.1.328");
  // Neighbouring numbers show that nothing was emitted between the settings and the ready.
  EXPECT_EQ(got[1].Seq + 1, got[2].Seq) << "one batch";
  // Only "less than", because the command list that Opened leaves out also takes a number.
  EXPECT_LT(got[0].Seq, got[1].Seq);

  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->ready);
  EXPECT_EQ(run->mode, "default");
  EXPECT_EQ(run->version, "2.1.328");
  EXPECT_EQ(run->model, "claude-x");
  // "default" has its levels under its resolved name too, without the 7. "haiku" and "sonnet" have
  // an entry with no levels, while "free", which said nothing, has no entry.
  const std::map<std::string, std::vector<std::string>> levels = {
      {"default", {"low", "high"}}, {"claude-x", {"low", "high"}}, {"haiku", {}}, {"sonnet", {}}};
  EXPECT_EQ(run->levels, levels);
}

TEST_F(Launch, HandshakeFailures) {
  struct Case {
    const char* name;
    std::string mode;
    std::function<void(PeerChannel&)> play;
    std::string error;
  };
  // Makes a step that answers initialize once. The reply is copied into it, since the step is
  // played long after this call is over.
  auto answer = [](json init) {
    return [init](PeerChannel& p) {
      json i = p.TakeJSON();
      p.Succeed(i, init);
    };
  };
  const Case cases[] = {
      {"refused", "",
       [](PeerChannel& p) {
         json i = p.TakeJSON();
         p.Refuse(i, "not logged in", "auth");
       },
       "claude: the CLI refused its handshake: not logged in"},
      {"refused without words", "",
       [](PeerChannel& p) {
         json i = p.TakeJSON();
         p.Refuse(i, "");
       },
       "claude: the CLI refused its handshake: claude refused initialize"},
      {"another mode", "plan", answer({{"current_permission_mode", "acceptEdits"}}),
       "claude: the CLI started in permission mode acceptEdits, not plan as asked"},
      {"default is not bypass", "bypass", answer({{"current_permission_mode", "default"}}),
       "claude: the CLI started in permission mode default, not bypassPermissions as asked"},
      {"not sent", "", [](PeerChannel&) {},
       "claude: the handshake could not be sent: launcher: frame was not delivered"},
  };
  for (const Case& c : cases) {
    // A failed run is done with its channel, so each case needs a new one, in place before Spec is
    // called.
    peer = std::make_shared<PeerChannel>();
    // Set before Open, so that it is the handshake's own frame that gets lost.
    if (std::string(c.name) == "not sent") peer->FailNext(PeerChannel::Failure::kNotDelivered);
    RunSpec spec = Spec();
    spec.Mode = c.mode;
    // An ordinary user, or the bypass case would be refused in Open when the tests run as root and
    // never reach its handshake.
    adapter.Euid = [] { return uid_t{1000}; };
    run = AsRun(adapter.Open({}, spec));
    obs = run->Observations();
    c.play(*peer);
    std::vector<Observation> got = Until(obs, KindRuntimeFailed);
    // One failure and no settings or ready before it, whichever way the handshake went wrong.
    EXPECT_EQ(Kinds(got), (std::vector<ObservationKind>{KindConversation, KindRuntimeFailed}))
        << c.name;
    EXPECT_EQ(got.back().Error, c.error) << c.name;
    EXPECT_TRUE(Ended(obs)) << c.name;
  }
}

TEST_F(Launch, HandshakeTimesOutOnTheAdaptersClock) {
  // The wait is written as the program's durations are: 10s by default, 1m30s, 200ms.
  const std::pair<base::Duration, const char*> waits[] = {{base::Duration::zero(), "10s"},
                                                          {90 * base::kSecond, "1m30s"}};
  // Zero stands for a wait that was not set and has to come out as the default.
  for (const auto& [wait, text] : waits) {
    base::FakeTime clock(base::Time{});
    adapter.Now = &clock;
    adapter.HandshakeWait = wait;
    peer = std::make_shared<PeerChannel>();
    run = AsRun(adapter.Open({}, Spec()));
    obs = run->Observations();
    // Once this returns, the request is out and the run is left waiting for its answer.
    peer->Take();  // initialize, never answered
    // The clock is moved only when something sleeps on it, so that the step has a waiter to wake.
    clock.AwaitSleepers(1);
    clock.Advance(wait > base::Duration::zero() ? wait : 10 * base::kSecond);
    std::vector<Observation> got = Until(obs, KindRuntimeFailed);
    EXPECT_EQ(Kinds(got), (std::vector<ObservationKind>{KindConversation, KindRuntimeFailed}));
    EXPECT_EQ(got.back().Error,
              std::string("claude: the CLI did not answer its handshake within ") + text);
    EXPECT_TRUE(Ended(obs));
    // The run was given a pointer to this round's clock, so it has to go before the clock does.
    run.reset();
  }
  // The adapter outlives the clocks of the loop and must not keep pointing at one. With null the
  // run below goes by real time.
  adapter.Now = nullptr;

  // Short enough to be waited out for real, and it covers a text in milliseconds.
  adapter.HandshakeWait = 200 * base::kMillisecond;
  peer = std::make_shared<PeerChannel>();
  run = AsRun(adapter.Open({}, Spec()));
  obs = run->Observations();
  EXPECT_EQ(Until(obs, KindRuntimeFailed).back().Error,
            "claude: the CLI did not answer its handshake within 200ms");
}

// ---- the control protocol ----

using Core = Launch;

TEST_F(Core, ControlRequestsAndTheirResponses) {
  Ready(Spec());
  auto get = [&](std::string sub, std::string fields, base::Context c = {}) {
    // call blocks until its answer comes, so it runs on a thread of its own while the test plays
    // the CLI. The arguments are copied, because the task outlives them.
    return std::async(std::launch::async, [=, this] { return run->call(c, sub, fields); });
  };

  auto first = get("get_status", "");
  json r = peer->TakeJSON();
  EXPECT_EQ(r, (json{{"type", "control_request"},
                     {"request_id", "quav-3"},
                     {"request", {{"subtype", "get_status"}}}}));
  // An answer to a number nobody asked with. It has to be passed over, and the waiting call must
  // still get its own.
  peer->Say(json{{"type", "control_response"},
                 {"response", {{"subtype", "success"}, {"request_id", "quav-77"}}}});
  peer->Succeed(r, {{"ok", 1}});
  EXPECT_EQ(json::parse(first.get()), (json{{"ok", 1}}));

  // The fields are JSON text whose members end up beside the subtype in the request.
  auto second = get("stop_task", R"({"task_id":"b1"})");
  r = peer->TakeJSON();
  EXPECT_EQ(r["request_id"], "quav-4");
  EXPECT_EQ(r["request"], (json{{"subtype", "stop_task"}, {"task_id", "b1"}}));
  peer->Refuse(r, "no such task", "missing");
  try {
    second.get();
    ADD_FAILURE() << "a refusal came back as success";
  } catch (const Refusal& e) {
    // Op is the subtype that was asked for; the code and the words are the peer's.
    EXPECT_EQ(e.Op, "stop_task");
    EXPECT_EQ(e.Code, "missing");
    EXPECT_EQ(e.Message, "no such task");
  }

  // A caller that gave up: the late response finds nobody and is dropped.
  base::FakeTime clock(base::Time{});
  auto late = get("get_plan", "", base::Context().On(clock).WithTimeout(base::kSecond));
  // Taken off before time runs out, so that its number can be answered late.
  r = peer->TakeJSON();
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond);
  EXPECT_THROW(
      {
        try {
          late.get();
        } catch (const std::exception& e) {
          EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.what();
          throw;
        }
      },
      base::Error);
  peer->Succeed(r, json::object());
  auto after = get("get_status", "");
  json a = peer->TakeJSON();
  // The call that gave up keeps quav-5, so its late answer cannot be mistaken for this one's.
  EXPECT_EQ(a["request_id"], "quav-6");
  peer->Succeed(a, json::object());
  EXPECT_EQ(after.get(), "{}");
  std::lock_guard lock(run->mu);
  // The call that timed out has taken its waiting entry away as well, not only those that were
  // answered.
  EXPECT_TRUE(run->waits.empty());
  // Neither the stray answer, the refusal nor the timeout may end the run.
  EXPECT_TRUE(run->ready && !run->stopped);
}

TEST_F(Core, SendFailures) {
  Ready(Spec());
  peer->FailNext(PeerChannel::Failure::kNotDelivered);
  try {
    run->call({}, "get_status");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, ErrAnswerNotDelivered));
  }
  // Nothing reached the program: the run goes on, the number stays used.
  auto next = std::async(std::launch::async, [&] { return run->call({}, "get_status"); });
  json r = peer->TakeJSON();
  // The frame that was lost had taken quav-3.
  EXPECT_EQ(r["request_id"], "quav-4");
  peer->Succeed(r, json::object());
  next.get();

  // Unlike the loss above, the program may have received this one. The run cannot know where it
  // stands, so the call fails and the run ends with it.
  peer->FailNext(PeerChannel::Failure::kUncertain);
  try {
    run->call({}, "get_plan");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, ErrAnswerUncertain));
  }
  std::vector<Observation> got = Until(obs, KindRuntimeFailed);
  EXPECT_EQ(Kinds(got), std::vector<ObservationKind>{KindRuntimeFailed});
  EXPECT_EQ(got[0].Error, "claude: get_plan delivery is uncertain");
  EXPECT_TRUE(Ended(obs));
  try {
    // An ended run refuses at once; no answer is played here.
    run->call({}, "get_status");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, ErrRunEnded));
  }
}

// Lays a turn with a message, two subagents (one in the background) and two held requests (one
// of a background subagent) into the run.
void OpenBusyTurn(ClaudeRun& run) {
  // Goes straight into the run's state, without any output of the CLI; the lock is needed because
  // the run's own threads use these fields.
  std::lock_guard lock(run.mu);
  run.turns = 1;
  run.turn = "t1";
  run.order = {"m1"};
  run.texts["m1"] = "half an answer";
  run.models["m1"] = "claude-x";
  // The background agent is listed in both: agents holds them all, background says which of them
  // may outlast the turn.
  run.agents = {"a1", "bg"};
  run.background = {"bg"};
  // The second value is the turn the request belongs to: "t1" here and none for q2, as the closing
  // observations show.
  run.asks["q1"] = Ask{"c1", "t1", "", "{}", {}};
  run.asks["q2"] = Ask{"c2", "", "", "{}", {}};
}

TEST_F(Core, OutputEndingFailsTheRunInOneBatch) {
  Ready(Spec());
  OpenBusyTurn(*run);
  // The output stops in mid-turn without Close having been called.
  peer->End();
  std::vector<Observation> got = Until(obs, KindRuntimeFailed);
  // Loose ends first, the failure last. One KindSubagent for two agents: only a1 is told as
  // stopped, the background one is not.
  ASSERT_EQ(Kinds(got), (std::vector<ObservationKind>{KindMessage, KindSubagent, KindRequestClosed,
                                                      KindRequestClosed, KindRuntimeFailed}));
  EXPECT_EQ(got[0].Text, "half an answer");
  EXPECT_EQ(got[0].Model, "claude-x");
  // The half answer is handed over as final, since no more of it can come.
  EXPECT_TRUE(got[0].Final);
  ASSERT_TRUE(got[1].Subagent.has_value());
  EXPECT_EQ(got[1].Subagent->ID, "a1");
  EXPECT_EQ(got[1].Subagent->Status, "stopped");
  std::set<std::string> closed;
  // Which of the two requests is closed first is left open, so they are gathered in a set.
  for (const Observation& o : {got[2], got[3]}) {
    EXPECT_EQ(o.Resolution, ResolutionExpired);
    EXPECT_EQ(o.ClosedReason, "channel_ended");
    closed.insert(o.RequestID + "@" + o.TurnID);
  }
  EXPECT_EQ(closed, (std::set<std::string>{"q1@t1", "q2@"}));
  EXPECT_EQ(got[4].Error, "claude ended");
  EXPECT_EQ(got[4].TurnID, "t1");
  EXPECT_TRUE(Ended(obs)) << "no KindReady after the end";
  // Numbers without a gap show one batch, with nothing slipped in between.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].Seq, got[0].Seq + int64_t(i));
}

TEST_F(Core, CloseAtThePromptAndInATurn) {
  Ready(Spec());
  {
    std::lock_guard lock(run->mu);
    // Held by no turn, so closing the run at the prompt has to close it too.
    run->asks["q2"] = Ask{"c2", "", "", "{}", {}};
  }
  run->Close();
  std::vector<Observation> got = Next(obs, 1);
  EXPECT_EQ(got[0].Kind, KindRequestClosed);
  EXPECT_EQ(got[0].RequestID, "q2");
  EXPECT_EQ(got[0].Resolution, ResolutionExpired);
  // Close gives "runtime_ended"; an output that stops by itself gives "channel_ended", as in the
  // test before.
  EXPECT_EQ(got[0].ClosedReason, "runtime_ended");
  EXPECT_TRUE(Ended(obs));

  // False both when nothing is thrown and when the error is another one.
  auto refused = [](const std::function<void()>& f, const base::Sentinel& s) {
    try {
      f();
      return false;
    } catch (const std::exception& e) {
      return base::Is(e, s);
    }
  };
  // Each kind of call keeps its own answer after the end: a request hears that the run is over,
  // input that there is no prompt, and an interrupt that there is no turn.
  EXPECT_TRUE(refused([&] { run->call({}, "get_status"); }, ErrRunEnded));
  EXPECT_TRUE(refused([&] { run->Submit({}, Input{}); }, ErrNotAtPrompt));
  EXPECT_TRUE(refused([&] { run->Compact({}, ""); }, ErrNotAtPrompt));
  EXPECT_TRUE(refused([&] { run->Join({}, Input{}); }, ErrNotAtPrompt));
  EXPECT_TRUE(refused([&] { run->Interrupt({}); }, ErrNoTurn));

  // In place before Ready, which builds the second run on it and replaces run and obs.
  peer = std::make_shared<PeerChannel>();
  Ready(Spec());
  OpenBusyTurn(*run);
  run->Close();
  // Closing in mid-turn fails the turn, not the runtime: the last word is KindTurnFailed.
  got = Until(obs, KindTurnFailed);
  EXPECT_EQ(Kinds(got).back(), KindTurnFailed);
  EXPECT_EQ(got.back().Error, "claude run closed");
  EXPECT_EQ(got.back().TurnID, "t1");
  EXPECT_EQ(got.back().End, EndUnset);
  EXPECT_TRUE(Ended(obs));
}

// A channel whose process never gave its output.
class NoOutput : public LineChannel {
 public:
  Receiver<std::string> Lines(const base::Context&) override {
    throw base::Error("the launcher has no structured channel");
  }
  // Takes everything without complaint, so that the failure can come only from Lines.
  void Send(const base::Context&, std::string_view) override {}
};

TEST_F(Core, AChannelWithoutOutputFailsTheRun) {
  RunSpec spec = Spec();
  spec.Channel = std::make_shared<NoOutput>();
  run = AsRun(adapter.Open({}, spec));
  obs = run->Observations();
  std::vector<Observation> got = Until(obs, KindRuntimeFailed);
  // A single failure, although the handshake is left without an answer as well: the first end
  // counts.
  EXPECT_EQ(Kinds(got), (std::vector<ObservationKind>{KindConversation, KindRuntimeFailed}));
  EXPECT_EQ(got.back().Error, "claude: no channel: the launcher has no structured channel");
  EXPECT_TRUE(Ended(obs));
}

TEST_F(Core, FinishEndsTheStreamAfterTheReadLoop) {
  Ready(Spec());
  // Finish alone does not end the stream: the ready emitted after it is still delivered, and so is
  // the failure when the output ends.
  run->Finish();
  {
    std::lock_guard lock(run->mu);
    run->readyLocked();
  }
  EXPECT_EQ(Next(obs).Kind, KindReady);
  peer->End();
  EXPECT_EQ(Next(obs).Error, "claude ended");
  EXPECT_TRUE(Ended(obs));
}

}  // namespace
}  // namespace quav::session::harness::claude
