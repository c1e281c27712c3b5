// The adapter: what it offers, the checks of Open, the program's arguments and environment, the
// instructions overlay, the tool servers and the sorting of dsh's error texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/dsh/dsh_testing.h"
#include "base/env_testing.h"
#include "base/error.h"
#include "base/file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::dsh {
namespace {

using base::testing::ScopedEnv;
using ::testing::ElementsAre;
using testing::Peer;

// Exercises the adapter's free functions directly and opens runs against a Peer that answers
// nothing, then compares arguments, environment, files on disk and error texts with literal
// expectations. The fixture's Open fills in what a spec leaves blank and points the overlay into
// the test's temporary folder. It keeps each run in runs_ until TearDown closes them. Tests that
// need a missing channel or the default overlay folder call Adapter::Open themselves, and a run
// opened that way has to be closed by the test.
class AdapterTest : public ::testing::Test {
 protected:
  // Opens a run of these settings on a peer (nothing is answered), in the test's folder.
  std::shared_ptr<DshRun> Open(RunSpec spec, Adapter a = {}) {
    spec.Channel = peer_;
    if (spec.WorkingDir.empty()) spec.WorkingDir = dir_.path();
    // An empty PatchDir would make Adapter::Open fall back to defaultPatchDir() and write into the
    // user's real cache folder.
    if (a.PatchDir.empty()) a.PatchDir = Patches();
    // When a.Open throws, push_back is never reached, so a refused opening leaves nothing in runs_
    // for TearDown to close.
    runs_.push_back(std::dynamic_pointer_cast<DshRun>(a.Open(base::Context(), spec)));
    return runs_.back();
  }
  std::string Patches() const { return dir_.path() + "/cache/quav/dsh"; }
  // Spelled out rather than built from kPatchName, so that a changed file name fails these tests.
  std::string PatchFile() const { return Patches() + "/instructions.patch.yml"; }
  static RunSpec WithInstructions(std::string text) {
    RunSpec spec;
    // Assist is set even for an empty text. Adapter::Open then writes no overlay, because it looks
    // at Instructions as well.
    spec.Assist = Assist{};
    spec.Assist->Instructions = std::move(text);
    return spec;
  }
  // An executable file in the test's bin folder.
  std::string Program(const std::string& name) {
    base::MakeDirs(dir_.path() + "/bin");
    const std::string path = dir_.path() + "/bin/" + name;
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before its mode is changed.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  void TearDown() override {
    for (auto& r : runs_) r->Close();
  }

  // Members are destroyed in reverse order: the runs go first, then the peer, and the folder they
  // use last.
  base::TempDir dir_;
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
  std::vector<std::shared_ptr<DshRun>> runs_;
};

TEST_F(AdapterTest, Features) {
  harness::Features f = Adapter().Features();
  // Fork is false and so missing here. Resume and MemoryTaken are true but not part of Listed(),
  // hence their own checks below.
  EXPECT_EQ(f.Listed(), (std::vector<std::string>{"messages", "held_requests", "model", "interrupt",
                                                  "live_settings", "mode_kept"}));
  EXPECT_TRUE(f.Resume);
  EXPECT_TRUE(f.MemoryTaken);
  EXPECT_THAT(f.Efforts, ElementsAre("off", "low", "high", "max"));
  EXPECT_THAT(f.Models, ElementsAre("deepseek-v4-flash", "deepseek-flash", "deepseek-v4-pro"));
  EXPECT_THAT(f.Modes, ElementsAre("ask", "edits", "bypass"));
  Adapter a;
  EXPECT_EQ(a.Tested(), "0.2");
  EXPECT_THAT(a.VersionArgs(), ElementsAre("--version"));
}

TEST_F(AdapterTest, ArgumentsAndEnvironment) {
  struct Case {
    const char* mode;
    const char* instructions;
    std::vector<std::string> args;  // past "--profile acp"
    // Compared as a whole map, so a stray variable fails too. The mode "plan" is not in ModeTable:
    // modeSetting gives null and Env() adds nothing, but the opening still succeeds.
    StringMap env;
  } cases[] = {
      {"", "", {}, {}},
      {"ask", "", {}, {{"DSH_PERMISSION_MODE", "read-only"}}},
      {"edits", "", {}, {{"DSH_PERMISSION_MODE", "workspace-write"}}},
      {"bypass",
       "be brief",
       {"--patch", "PATCH"},
       {{"DSH_PERMISSION_MODE", "danger-full-access"}, {"QUAV_DSH_INSTRUCTIONS", "be brief"}}},
      {"plan", "", {}, {}},
  };
  for (const Case& c : cases) {
    RunSpec spec = WithInstructions(c.instructions);
    spec.Mode = c.mode;
    std::shared_ptr<DshRun> run = Open(spec);
    std::vector<std::string> want = {"--profile", "acp"};
    // "PATCH" stands for the overlay's path, which is known only once the temporary folder exists.
    for (const std::string& a : c.args) want.push_back(a == "PATCH" ? PatchFile() : a);
    EXPECT_EQ(run->Args(), want) << c.mode;
    EXPECT_EQ(run->Env(), c.env) << c.mode;
    EXPECT_TRUE(run->Unset().empty());
  }
}

TEST_F(AdapterTest, TheOpeningsChecks) {
  Adapter a;
  RunSpec spec;
  spec.WorkingDir = dir_.path();
  try {
    // Called on the adapter itself, since the fixture's Open would supply the channel.
    a.Open(base::Context(), spec);
    ADD_FAILURE() << "a spec without a channel opened";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNeedsChannel));
    EXPECT_STREQ(e.what(), "dsh: runs only on a structured channel");
  }
  spec.WorkingDir = dir_.path() + "/gone";
  EXPECT_THROW(Open(spec), base::Error);

  // The harness's own DSH_PERMISSION_MODE clashes with a mode, not with a run without one.
  RunSpec set;
  set.Env["DSH_PERMISSION_MODE"] = "read-only";
  // The clash depends only on the variable being present, not on its value: "read-only" is refused
  // here, and "workspace-write", the very value "edits" sets, would be too.
  set.Mode = "edits";
  try {
    Open(set);
    ADD_FAILURE() << "the clash was not refused";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(),
                 "dsh: the harness's environment sets DSH_PERMISSION_MODE, which the agent's mode "
                 "edits sets: remove it from the harness's env");
  }
  set.Mode.clear();
  EXPECT_NO_THROW(Open(set));
}

TEST_F(AdapterTest, TheOverlayIsWrittenWholeAndOnlyWhenItChanged) {
  EXPECT_EQ(kPatchText.size(), 161u);
  // The instructions travel in QUAV_DSH_INSTRUCTIONS and not in the file, so the overlay's text is
  // the same for "x", "y" and "z".
  Open(WithInstructions("x"));
  EXPECT_EQ(base::ReadFile(PatchFile()), kPatchText);
  struct stat st;
  ASSERT_EQ(::stat(Patches().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(PatchFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // In place with the exact text: left alone (its time stays where the test put it).
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  // Back-dated to 1000 seconds after the epoch, so that any rewrite would show as a current time.
  ASSERT_EQ(::utimensat(AT_FDCWD, PatchFile().c_str(), old, 0), 0);
  Open(WithInstructions("y"));
  ASSERT_EQ(::stat(PatchFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  // Any other content, shorter or longer, is replaced whole.
  for (std::string other : {std::string("- id: other\n"), std::string(kPatchText) + "# more\n"}) {
    // The 12-byte text is read and found different. The other, 161 + 7 = 168 bytes, is over the
    // read limit of 161, so the read throws and writePatch takes that as a mismatch.
    std::ofstream(PatchFile(), std::ios::trunc) << other;
    Open(WithInstructions("z"));
    EXPECT_EQ(base::ReadFile(PatchFile()), kPatchText);
  }
  // No temporary file stays behind.
  EXPECT_THAT(base::ListDir(Patches()), ElementsAre("instructions.patch.yml"));
}

TEST_F(AdapterTest, AnOverlayThatIsNoFile) {
  // A named pipe is not read (a read would wait for a writer) but replaced.
  base::MakeDirs(Patches());
  ASSERT_EQ(::mkfifo(PatchFile().c_str(), 0600), 0);
  Open(WithInstructions("x"));
  EXPECT_EQ(base::ReadRegularFile(PatchFile(), 4096), kPatchText);

  // A folder cannot be replaced: the opening fails and names the overlay.
  ::unlink(PatchFile().c_str());
  // Renaming a file over a folder fails, and that error leaves writePatch for Adapter::Open, which
  // puts the overlay prefix in front.
  base::MakeDirs(PatchFile());
  try {
    Open(WithInstructions("x"));
    ADD_FAILURE() << "opened over a folder";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("dsh: the instructions overlay: "));
  }
  // The one entry is the folder itself: the temporary file is removed even when the rename fails.
  EXPECT_THAT(base::ListDir(Patches()), ElementsAre("instructions.patch.yml"));
}

TEST_F(AdapterTest, TheOverlaysDefaultFolder) {
  ScopedEnv home("HOME", dir_.path() + "/home");
  {
    ScopedEnv xdg("XDG_CACHE_HOME", dir_.path() + "/xdg");
    EXPECT_EQ(defaultPatchDir(), dir_.path() + "/xdg/quav/dsh");
    // A zero adapter puts the overlay there, and runs wait 30 s for answers.
    RunSpec spec = WithInstructions("x");
    spec.Channel = peer_;
    spec.WorkingDir = dir_.path();
    auto run = std::dynamic_pointer_cast<DshRun>(Adapter().Open(base::Context(), spec));
    // The path comes last because Args() appends "--patch" and its value after the profile.
    EXPECT_EQ(run->Args().back(), dir_.path() + "/xdg/quav/dsh/instructions.patch.yml");
    EXPECT_EQ(run->wait, 30 * base::kSecond);
    run->Close();
  }
  for (std::optional<std::string> xdg :
       {std::optional<std::string>("relative/cache"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    // An empty optional unsets the variable. A relative value fails the absolute-path test, so it
    // ends in ~/.cache just as an unset one does.
    ScopedEnv set("XDG_CACHE_HOME", xdg);
    EXPECT_EQ(defaultPatchDir(), dir_.path() + "/home/.cache/quav/dsh") << xdg.value_or("unset");
  }
}

TEST_F(AdapterTest, ToolServers) {
  const std::string node = Program("node");
  ::chmod(Program("plain").c_str(), 0644);
  // The first folder does not exist, so the lookup must go on to the second.
  ScopedEnv path("PATH", "/nonexistent:" + dir_.path() + "/bin");
  RunSpec spec;
  spec.Mode = "bypass";
  spec.Assist = Assist{};
  spec.Assist->Tools = {"quav", {node, "mcp"}, {}, {{"Q", "1"}}};
  spec.Assist->More = {{"files", {"node", "server.js"}, {{"B", "2"}, {"A", "1"}}, {}},
                       {"bare", {"node"}, {}, {}}};
  // The server from Tools comes first, then those from More in their order. The first word of a
  // command becomes the absolute "command", the rest "args", and variables come out sorted by
  // name: B, A turns into A, B.
  EXPECT_EQ(toolServers(spec), Json::parse(R"([
      {"args":["mcp"],"command":")" + node +
                                           R"(","env":[{"name":"Q","value":"1"}],"name":"quav"},
      {"args":["server.js"],"command":")" + node +
                                           R"(",
       "env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"name":"files"},
      {"args":[],"command":")" + node + R"(","env":[],"name":"bare"}])"));
  EXPECT_EQ(toolServers(RunSpec{}), Json::array());

  // A program not on the path, one that is not executable, and a path to nothing.
  for (const char* program : {"missing", "plain", "/nonexistent/node"}) {
    // The first two are bare names and go through the PATH lookup; the third has a slash and is
    // checked directly. The "quav" server still resolves before it, so the error must name
    // "files".
    spec.Assist->More = {{"files", {program}, {}, {}}};
    try {
      toolServers(spec);
      ADD_FAILURE() << program;
    } catch (const base::Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("dsh: the tool server files: ")) << program;
    }
  }
  // A relative folder on the path gives an absolute program.
  char* was = ::getcwd(nullptr, 0);
  ASSERT_NE(was, nullptr);
  // The working folder belongs to the whole process, so it is put back below for the tests that
  // follow.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  {
    ScopedEnv relative("PATH", "bin");
    spec.Assist->More = {{"files", {"node"}, {}, {}}};
    // Index 0 is the "quav" server. The lookup's relative bin/node is joined to the working
    // folder, which gives the same path as node.
    EXPECT_EQ(toolServers(spec)[1]["command"], node);
  }
  EXPECT_EQ(::chdir(was), 0);
  std::free(was);
}

// Patterns are tried in order and the first match wins: the first text fits both the context and
// the limit pattern and counts as a full context. "error 4290" fits none, as 429 must stand as a
// whole word.
TEST_F(AdapterTest, Classify) {
  struct Case {
    const char* text;
    EndReason want;
  } cases[] = {
      {"429 Too Many Requests: context window exceeded", EndContextFull},
      {"prompt is too long", EndContextFull},
      {"HTTP 429", EndLimited},
      {"Insufficient Balance", EndLimited},
      {"error 4290", EndOther},
      {"401 Unauthorized", EndCredentials},
      {"missing API key", EndCredentials},
      {"Model Not Found: deepseek-v9", EndModel},
      {"connect ETIMEDOUT 1.2.3.4:443", EndUnreachable},
      {"fetch failed", EndUnreachable},
      {"something else", EndOther},
      {"", EndOther},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quav::session::harness::dsh
