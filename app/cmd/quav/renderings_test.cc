// What a person reads of the session commands: `quav` run on a pseudo terminal (so that it words
// its results) against `quav serve` in a home folder of its own, sessions on the echo harness of
// a hosted agent working in a git repository, the local zone fixed. Piped output and --json stay
// JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/internal/platform/process.h"
#include "app/internal/platform/pty.h"
#include "base/file.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using testing::Said;

// The longest patch the host shows, its least.
constexpr int kPatchBytes = 4096;

class RenderingsTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(folders_.config() + "/entrypoint.json",
                          R"({"session": {"harnesses": {"echo": {"adapter": "echo",
                              "command": ["cat"]}}, "changes_patch_bytes": )" +
                              std::to_string(kPatchBytes) + "}}");
    Start();
    work_ = Home() + "/demo";
    Git("mkdir -p '" + work_ + "' && cd '" + work_ +
        "' && git init -q -b main && git config user.email a@example.com && "
        "git config user.name A && printf 'one\\ntwo\\n' > a.txt && git add a.txt && "
        "git commit -qm first");
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", work_});
  }

  void Git(const std::string& script) {
    auto [out, code] = testing::RunShell(script + " 2>&1");
    ASSERT_EQ(code, 0) << out;
  }

  // Runs one command on a terminal of its own, as a person types it (the argument SE stands for
  // the session's id): what it wrote (line ends as "\n"), the session's id written SE, its runs',
  // requests' and the home folder's names written RT, RQ and HOME, and its exit code.
  Said Words(const std::vector<std::string>& args) {
    platform::PtySpec spec;
    spec.path = QUAV_BIN;
    spec.argv = {QUAV_BIN};
    for (const auto& [name, value] : folders_.flags()) {
      spec.argv.push_back("--" + name);
      spec.argv.push_back(value);
    }
    for (const std::string& a : args) spec.argv.push_back(a == "SE" ? session_ : a);
    for (std::string& entry : platform::Environ()) {
      if (!entry.starts_with("TZ=")) spec.env.push_back(std::move(entry));
    }
    spec.env.push_back("TZ=JST-9");
    spec.cols = 200;
    std::unique_ptr<platform::PtyProcess> p = platform::PtyProcess::Start(spec);
    std::string out;
    char buf[4096];
    while (p->WaitReadable()) {
      ssize_t n = p->ReadNow(buf, sizeof buf);
      if (n < 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    int code = p->Wait();
    out = std::regex_replace(out, std::regex("\r\n"), "\n");
    if (!session_.empty()) out = std::regex_replace(out, std::regex(session_), "SE");
    out = std::regex_replace(out, std::regex("rt_[0-9a-f]{32}"), "RT");
    out = std::regex_replace(out, std::regex("rq_[0-9a-f]{32}"), "RQ");
    out = std::regex_replace(out, std::regex(Home()), "HOME");
    return {out, code};
  }

  // A new session of the agent, with that title; its id is what Words writes SE.
  void NewSession(const std::string& title) {
    session_ = Json({"session", "create", "demo", "--title", title})["session"].value("id", "");
    ASSERT_FALSE(session_.empty());
  }
  // Waits until the session's run is at its prompt.
  void AtPrompt() {
    EXPECT_TRUE(Eventually([&] {
      json viewed = Json({"session", "view", session_});
      const json& run = viewed["summary"].value("runtime", json::object());
      return run.value("state", 0) == 2 && run.value("readiness", 0) == 1;
    }));
  }
  // The ids of the session's held requests in that state.
  std::vector<std::string> Held(int state) {
    std::vector<std::string> ids;
    for (const json& r : Json({"session", "requests", session_}).value("items", json::array())) {
      if (r.value("state", 0) == state) ids.push_back(r.value("id", ""));
    }
    return ids;
  }

  struct Case {
    std::vector<std::string> args;
    std::string said;
    int code = 0;
  };
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line;
      for (const std::string& a : c.args) line += a + " ";
      Said s = Words(c.args);
      EXPECT_EQ(s.out, c.said) << line;
      EXPECT_EQ(s.code, c.code) << line << s.out;
    }
  }

  std::string work_;
  std::string session_;
};

const char kForce[] =
    "Force shutdown released every page reference. Pages stay open and read only; close and "
    "reopen them, and a message starts the run, or use quav session start.\n";

TEST_F(RenderingsTest, ASessionsLife) {
  Said made = Words({"session", "create", "demo", "--title", "Fix login"});
  std::smatch id;
  ASSERT_TRUE(std::regex_search(made.out, id, std::regex("se_[0-9a-f]{32}"))) << made.out;
  session_ = id.str();
  EXPECT_EQ(std::regex_replace(made.out, std::regex(session_), "SE"),
            "Session Fix login created as the Agent demo, with echo in HOME/demo (SE)\nSend a "
            "message with quav session send SE --text TEXT; its run starts "
            "when needed\n");
  Check({
      {{"session", "start", "SE"},
       "Started session Fix login: starting\n"
       "No page reference was added; at rest, its run stops after session.linger.\n"},
  });
  AtPrompt();
  Check({
      {{"session", "edit", "SE", "--model", "echo-2"},
       "Fix login: model echo-2; the agent uses it now (version 2).\n"},
      {{"session", "edit", "SE", "--title", "Renamed"}, "Renamed: title Renamed (version 3).\n"},
      {{"session", "diagnostics", "SE"},
       "Run RT, harness version 0 (kept on this device only)\nNo troubles noted.\nNo error "
       "output.\n"},
      {{"session", "clones"},
       "No repository is cloned on this device (session.clone_root says where clones are kept); "
       "a session made from a Project's repository clones it\n"},
      {{"session", "shutdown", "SE"}, std::string(kForce) + "Run of Renamed stopped\n"},
      {{"session", "shutdown", "SE"}, std::string(kForce) + "Session Renamed has no run to stop\n"},
      {{"session", "archive", "SE"},
       "Session Renamed archived; quav session unarchive brings it back\n"},
      {{"session", "unarchive", "SE"}, "Session Renamed is unarchived\n"},
      {{"session", "delete", "SE", "--yes"},
       "Session SE deleted from this device; its upload takes it off the server, and the "
       "memories learned from it stay\n"},
  });
}

TEST_F(RenderingsTest, TheConversationSlashCommandsCompactionAndGoals) {
  NewSession("Talk");
  Check({
      {{"session", "send", "SE", "--text", "/rename"},
       "Name the session with /rename NAME.\nRename it with quav session edit SE --title "
       "TITLE.\n"},
      {{"session", "send", "SE", "--text", "/config"},
       "Open the session's settings to change its model, effort or mode.\nChange them with quav "
       "session edit SE --model NAME --effort LEVEL; quav session view SE shows them.\n"},
      {{"session", "send", "SE", "--text", "/new", "--yes"},
       "Started a new conversation; the agent no longer sees the one before.\n"},
  });
  AtPrompt();
  Json({"session", "send", session_, "--text", "hello"});
  EXPECT_EQ(Reply(session_), "echo: hello");
  AtPrompt();
  Check({
      // The compaction is waited for; then there is nothing left, and without the wait the
      // answer is the compaction under way.
      {{"session", "compact", "SE"}, "Compacted the context.\n"},
  });
  AtPrompt();
  Check({
      {{"session", "compact", "SE", "--no-wait"},
       "Compacting the context; quav session messages SE shows how it ends.\n"},
  });
  AtPrompt();
  Check({
      {{"session", "goal", "SE", "set", "Ship it"},
       "Goal active: Ship it\n  0 tokens used of 200000\n"},
  });
  Said shown = Words({"session", "goal", "SE", "show"});
  EXPECT_TRUE(std::regex_match(shown.out,
                               std::regex("Goal (active|complete): Ship it\n  [0-9]+ tokens used "
                                          "of 200000(, [0-9]+s)?\n")))
      << shown.out;
  Check({
      {{"session", "goal", "SE", "clear"}, "No goal.\n"},
      {{"session", "goal", "SE", "show"}, "No goal.\n"},
  });
  AtPrompt();  // a busy run would defer the commands that stop it to after its turn
  Said commands = Words({"session", "commands", "SE"});
  EXPECT_EQ(commands.code, 0);
  EXPECT_EQ(commands.out.substr(0, commands.out.find("/context")),
            "COMMAND                                     BY       TAGS         NOW  DESCRIPTION\n"
            "/model [model]                              quav     free         -    Choose the "
            "model; without one, pick it from the list\n"
            "/effort [level]                             quav     free         -    Choose the "
            "reasoning effort; without one, pick it from the list\n"
            "/clear (/new, /reset)                       quav     free         -    Start a new "
            "conversation; the agent no longer sees this one\n"
            "/config (/settings)                         quav     free         -    Open the "
            "session's settings: model, effort and mode\n"
            "/rename [name] (/name)                      quav     free         -    Rename the "
            "session\n"
            "/fork [name]                                quav     free         -    Fork the "
            "session: a new one that goes on from here, this one unchanged\n"
            "/compact [instructions]                     quav     model        -    Summarize the "
            "conversation so far to free up context\n"
            "/goal [objective | pause | resume | clear]  quav     model        -    Set a goal the "
            "agent works on by itself until it is met\n");
  EXPECT_NE(commands.out.find("harness"), std::string::npos) << commands.out;
}

TEST_F(RenderingsTest, TheViewSaysWhatItsHarnessUses) {
  NewSession("View me");
  Json({"session", "start", session_});
  AtPrompt();
  Said viewed = Words({"session", "view", "SE"});
  EXPECT_EQ(viewed.code, 0);
  EXPECT_EQ(viewed.out.substr(0, viewed.out.find('\n') + 1),
            "summary.session.id:                       SE\n");
  const std::string tail =
      "\nIts harness reports it uses model echo-1, effort medium, permission mode default (it "
      "asks before it acts).\n";
  EXPECT_TRUE(viewed.out.ends_with(tail)) << viewed.out;
  EXPECT_NE(viewed.out.find("summary.runtime.readiness:                at_prompt\n"),
            std::string::npos)
      << viewed.out;
}

TEST_F(RenderingsTest, HeldRequestsSayHowToAnswerThem) {
  NewSession("Ask me");
  Check({{{"session", "requests", "SE"}, "no held requests\n"}});
  Json({"session", "send", session_, "--text", "ask Which way?"});
  ASSERT_TRUE(Eventually([&] { return Held(1).size() == 1; }));
  Check({{{"session", "requests", "SE"},
          "  confirmation RQ: Which way? (OPEN)\n"
          "    answer: quav session respond SE RQ --choice yes|no\n"}});
  Json({"session", "respond", session_, Held(1)[0], "--choice", "yes"});
  AtPrompt();
  Json({"session", "send", session_, "--text", "write notes.md"});
  ASSERT_TRUE(Eventually([&] { return Held(1).size() == 1; }));
  Check({{{"session", "requests", "SE"},
          "  permission RQ: Allow echo to write notes.md? (OPEN)\n"
          "    tool: Write\n"
          "    files: notes.md\n"
          "    diff:\n"
          "      --- notes.md\n"
          "      +++ notes.md\n"
          "      @@ -1,3 +1,3 @@\n"
          "       # notes\n"
          "      -a line echo replaces\n"
          "      +a line echo writes\n"
          "       the end\n"
          "    answer: quav session respond SE RQ --choice allow|deny\n"
          "      allow: let the agent do it\n"
          "      deny: refuse: the agent goes on without it\n"
          "  confirmation RQ: Which way? (ANSWERED)\n"}});
}

TEST_F(RenderingsTest, ChangesAndFilesWithoutTerminalEscapes) {
  NewSession("Edit");
  // A change whose text holds a clipboard write and a screen clear.
  Git("printf 'one\\n\\033]52;c;aGk=\\007two\\033[2J\\nthree\\n' > '" + work_ + "/a.txt'");
  Check({
      {{"session", "changes", "SE", "--path", "a.txt"},
       "1 file changed on main in HOME/demo against HEAD: +2 -1\n"
       "  modified a.txt +2 -1\n"
       "\n"
       "diff --git a/a.txt b/a.txt\n"
       "index 814f4a4..cdd1c40 100644\n"
       "--- a/a.txt\n"
       "+++ b/a.txt\n"
       "@@ -1,2 +1,3 @@\n"
       " one\n"
       "-two\n"
       "+two\n"
       "+three\n"},
      {{"session", "file", "SE", "--path", "a.txt"},
       "HOME/demo/a.txt (application/octet-stream, 30 bytes)\n\none\ntwo\nthree\n"},
      {{"session", "find-files", "SE", "--query", "a.t"}, "HOME/demo\na.txt\t30 bytes\n"},
      {{"session", "stat-files", "SE", "--paths", "a.txt", "--paths", "/etc/passwd"},
       "a.txt\tHOME/demo/a.txt\n/etc/passwd\tnot a file of its folder\n"},
  });
  // A patch longer than the host shows is cut at a line end, and says so on a line of its own.
  Git("cd '" + work_ + "' && seq 1 2000 > big.txt && git add big.txt && git commit -qm big && " +
      "seq 1 2000 | sed 's/$/ x/' > big.txt");
  Said cut = Words({"session", "changes", "SE", "--path", "big.txt"});
  EXPECT_EQ(cut.code, 0);
  const std::string head =
      "2 files changed on main in HOME/demo against HEAD: +2002 -2001\n"
      "  modified a.txt +2 -1\n"
      "  modified big.txt +2000 -2000\n"
      "\n"
      "diff --git a/big.txt b/big.txt\n";
  EXPECT_EQ(cut.out.substr(0, head.size()), head);
  const std::string note = "[cut at session.changes_patch_bytes]\n";
  ASSERT_TRUE(cut.out.ends_with("\n" + note)) << cut.out.substr(cut.out.size() - 80);
  size_t patch = head.size() - std::string("diff --git a/big.txt b/big.txt\n").size();
  EXPECT_LE(cut.out.size() - note.size() - patch, static_cast<size_t>(kPatchBytes));
}

TEST_F(RenderingsTest, PipedOrJSONOutputIsNeverWorded) {
  NewSession("Plain");
  Said piped = Quav({"session", "view", session_});
  EXPECT_EQ(piped.code, 0);
  json parsed = json::parse(piped.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << piped.out;
  EXPECT_EQ(parsed["summary"]["session"].value("title", ""), "Plain");
  Said asked = Words({"session", "view", "SE", "--json"});
  EXPECT_EQ(asked.out.substr(0, 2), "{\n") << asked.out;
  // A refusal names its field for scripts only.
  Check({{{"session", "view", "se_nope"},
          "quav: not found: no session se_nope on this device\n",
          3}});
  Said refused = Quav({"session", "view", "se_nope"});
  EXPECT_EQ(refused.out, "quav: not found: no session se_nope on this device (id)\n");
  EXPECT_EQ(refused.code, 3);
}

}  // namespace
}  // namespace quav::cmd
