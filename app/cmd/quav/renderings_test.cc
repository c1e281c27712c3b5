// What a person reads of the session commands: `quav` run on a pseudo terminal (so that it words
// its results) against `quav serve` in a home folder of its own, sessions on the echo harness of
// a hosted agent working in a git repository, the local zone fixed. Piped output and --json stay
// JSON.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/internal/platform/process.h"
#include "app/internal/platform/pty.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "base/error.h"
#include "base/file.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/record.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using testing::Said;

// The longest patch the host shows, its least.
constexpr int kPatchBytes = 4096;

// Runs quav with the configuration flags and the arguments on a terminal of its own, as a
// person types it, the local zone nine hours ahead of UTC: what it wrote (line ends as "\n") and
// its exit code.
Said OnTerminal(const std::map<std::string, std::string>& flags,
                const std::vector<std::string>& args) {
  platform::PtySpec spec;
  spec.path = QUAV_BIN;
  spec.argv = {QUAV_BIN};
  for (const auto& [name, value] : flags) {
    spec.argv.push_back("--" + name);
    spec.argv.push_back(value);
  }
  for (const std::string& a : args) spec.argv.push_back(a);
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
  return {std::regex_replace(out, std::regex("\r\n"), "\n"), code};
}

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

  // Runs one command on a terminal (the argument SE stands for the session's id): what it wrote,
  // the session's id written SE, its runs', requests' and the home folder's names written RT, RQ
  // and HOME, and its exit code.
  Said Words(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    for (const std::string& a : args) argv.push_back(a == "SE" ? session_ : a);
    Said s = OnTerminal(folders_.flags(), argv);
    if (!session_.empty()) s.out = std::regex_replace(s.out, std::regex(session_), "SE");
    s.out = std::regex_replace(s.out, std::regex("rt_[0-9a-f]{32}"), "RT");
    s.out = std::regex_replace(s.out, std::regex("rq_[0-9a-f]{32}"), "RQ");
    s.out = std::regex_replace(s.out, std::regex(Home()), "HOME");
    return s;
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

// The operation of the command's words in the route table.
const routes::Op& OpOf(std::string_view words) {
  for (auto services : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& sv : services) {
      for (const routes::Op& op : sv.Ops) {
        if (op.CLI == words) return op;
      }
    }
  }
  throw base::Error("no command " + std::string(words));
}

// The account's answers come from a scripted host: the commands reach it as they reach a resident
// host, and its answers are what the account server would give through one.
class AccountRenderingsTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kAnn = "ac_00000000000000000000000000000a11";
  static constexpr std::string_view kBob = "ac_00000000000000000000000000000b0b";

  AccountRenderingsTest() {
    host_.Answer("identity ListPeople", R"({"items":[{"id":")" + std::string(kAnn) +
                                            R"(","username":"ann","display_name":"Ann"}]})");
  }

  Said Words(const std::vector<std::string>& args) {
    std::map<std::string, std::string> flags = folders_.flags();
    flags["socket"] = host_.socket();
    return OnTerminal(flags, args);
  }
  // Scripts the answer of the operation of those words: the JSON given, with the members it
  // leaves out that the answer must hold written as their zero values.
  void Answer(std::string_view words, std::string_view json) {
    const routes::Op& op = OpOf(words);
    std::shared_ptr<void> r = api::model::NewRecord(*op.result_type);
    api::model::ReadJSON(json, *op.result_type, r.get());
    host_.Answer(std::string(op.Service) + " " + std::string(op.Name),
                 api::model::WriteJSON(*op.result_type, r.get()));
  }

  struct Case {
    std::vector<std::string> args;
    std::string answer;  // of the command's own operation
    std::string said;
  };
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string words = c.args[0] + " " + c.args[1];
      Answer(words, c.answer);
      Said s = Words(c.args);
      EXPECT_EQ(s.out, c.said) << words;
      EXPECT_EQ(s.code, 0) << words << s.out;
    }
  }

  testing::HostFolders folders_;
  client::testing::ScriptedHost host_;
};

TEST_F(AccountRenderingsTest, BoardMetaPinsAndOps) {
  const std::string ann(kAnn), bob(kBob);
  const std::string meta = R"({"session":"se_1","device":"Laptop","owner":")" + ann +
                           R"(","agent":"rev","assigned_by":")" + bob +
                           R"(","project":"pr_1","subject":"sj_1","work_status":2,
      "labels":["ui"],"version":"v3","created_at":"2020-01-01T03:04:00Z",
      "updated_at":"2020-01-02T03:04:00Z","can_operate":true})";
  const std::string op = R"({"id":"op_1","session_id":"se_1","seq":4,"kind":2,"state":1,
      "requester":")" + ann +
                         R"(","owner":")" + ann +
                         R"(","device":"Laptop","text":"fix it",
      "created_at":"2020-01-02T03:04:00Z","expires_at":"2020-01-03T03:04:00Z"})";
  Check({
      {{"session", "board", "--label", "ui"},
       R"({"items":[{"meta":)" + meta + R"(,"shown":{"title":"Fix login","state":1,"status":4}}],
           "page":{"next_cursor":"C2"},"copy_synced_at":"2020-01-03T00:00:00Z"})",
       "IN PROGRESS (1)\n"
       "TITLE      NOW   AGENT  OWNER  LABELS  CHANGED           ID\n"
       "Fix login  idle  rev    ann    ui      2020-01-02 12:04  se_1\n"
       "From this host's copy, last current 2020-01-03 09:00: the server cannot be reached\n"
       "More: quav session board --label ui --cursor C2\n"},
      {{"session", "meta", "se_1"},
       R"({"meta":)" + meta + "}",
       "Session se_1\n"
       "  in:           subject sj_1, project pr_1\n"
       "  agent:        ann:rev, on device Laptop\n"
       "  assigned by:  someone, 2020-01-01 12:04\n"
       "  work status:  in progress\n"
       "  labels:       ui\n"
       "  you operate it\n"
       "  version v3, changed 2020-01-02 12:04\n"},
      {{"session", "pins"},
       R"({"items":[{"session":"se_1","device":"Laptop","pinned_at":"2020-01-02T03:04:00Z"}]})",
       "TITLE        STATE  SUBJECT  DEVICE  PINNED            ID\n"
       "(on Laptop)  -      -        Laptop  2020-01-02 12:04  se_1\n"},
      {{"op", "view", "op_1"},
       R"({"op":)" + op + "}",
       "Op op_1: input, accepted\n"
       "  session:      se_1 (op 4 of it), on device Laptop\n"
       "  text:         fix it\n"
       "  sent by:      ann, 2020-01-02 12:04\n"
       "  waits for its device until 2020-01-03 12:04: quav op cancel op_1 takes it back\n"},
      {{"op", "list", "--session-id", "se_1"},
       R"({"items":[)" + op + R"(],"page":{}})",
       "SEQ  KIND   STATE     WHAT    BY   SENT              REASON  ID\n"
       "4    input  accepted  fix it  ann  2020-01-02 12:04  -       op_1\n"},
  });
  // The people of each answer were asked once, by their ids.
  std::vector<client::testing::Logged> asked = host_.RequestsOf("identity ListPeople");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[1].query, "ids=" + ann + "&ids=" + bob);
}

TEST_F(AccountRenderingsTest, UsageSkillsAndCopies) {
  const std::string ann(kAnn);
  Check({
      {{"session", "turns"},
       R"({"items":[{"session":"se_1","device":"Laptop","payer":")" + ann +
           R"(","turn":{"id":"tu_1","opened_at":"2020-01-02T03:04:00Z","injections":[],"memory_refs":[],"usage":{"input":1000,
           "cache_read":200000,"cache_write":500,"output":2345},"context_tokens":45000,
           "context_window":200000}}],"pulled_at":"2020-01-02T03:04:00Z",
           "pull_after":"2020-01-02T04:04:00Z"})",
       "TITLE        PAYER  STARTED BY  OPENED            TOKENS   CONTEXT                  TURN\n"
       "(on Laptop)  ann    ann         2020-01-02 12:04  203,845  45,000 of 200,000 (22%)  "
       "tu_1\n"
       "Pulled from the server at 2020-01-02 12:04; the next pull begins at 2020-01-02 13:04\n"},
      {{"session", "usage"},
       R"({"items":[],"too_soon":true,"pull_after":"2020-01-02T04:04:00Z"})",
       "Too soon: the next pull begins at 2020-01-02 13:04\n"},
      {{"skill", "uses", "sk_1"},
       R"({"agents":[{"owner":")" + ann + R"(","agent":"reviewer"}],"unknown":[{"owner":"",
           "agent":"solo"}]})",
       "AGENT         SELECTS IT\n"
       "ann:reviewer  yes\n"
       "solo          unknown: its device says nothing\n"
       "quav skill delete --unselect takes it off each, tells their owners, then deletes it\n"},
      {{"device", "skills", "dv_1"},
       R"({"harnesses":[{"harness":"codex","folder":"/c","skills":[{"name":"fix",
           "path":"fix/SKILL.md","description":"Fixes"}]}]})",
       "codex: 1 skill in /c\nNAME  PATH          DESCRIPTION\nfix   fix/SKILL.md  Fixes\n"},
      {{"device", "skill", "dv_1", "--harness", "codex", "--path", "fix/SKILL.md"},
       R"({"harness":{"harness":"codex","folder":"/c","skills":[{"name":"fix",
           "path":"fix/SKILL.md","content":"# Fix\u001b[2J\nsteps"}]}})",
       "fix, a skill codex reads: /c/fix/SKILL.md\n\n# Fix\nsteps\n"},
      {{"skill", "github", "--url", "https://github.com/a/b"},
       R"({"source":{"url":"https://github.com/a/b"},"candidates":[{"path":"s",
           "url":"https://github.com/a/b/tree/main/s"}]})",
       "https://github.com/a/b holds no SKILL.md of its own; 1 folder under it do:\n"
       "PATH  ADDRESS\n"
       "s     https://github.com/a/b/tree/main/s\n"},
      {{"copy", "view", "se_1"},
       R"({"session":{"id":"se_1","title":"Fix login","state":1},"device":"Laptop","level":3,
           "status":{"status":3},"uploaded_at":"2020-01-02T03:04:00Z"})",
       "Session se_1: Fix login\n"
       "  on device:    Laptop, active\n"
       "  now:          working\n"
       "  copy as of:   2020-01-02 12:04 (its device's last upload)\n"
       "  it is yours\n"
       "Its messages: quav copy messages se_1\n"},
      {{"copy", "messages", "se_1"},
       R"({"items":[{"seq":3,"author":1,"created_at":"2020-01-02T03:04:00Z",
           "text":"hello\nthere"}],"more":true})",
       "SEQ  WHO     AT                TEXT\n3    person  2020-01-02 12:04  hello there\n"
       "More follow: --after 3\n"},
      {{"copy", "list", "se_1"},
       R"({"items":[{"session":"se_1","device":"Laptop","title":"Fix login","state":1,
           "status":4}]})",
       "SESSION  TITLE      STATE   NOW   DEVICE  UPLOADED\n"
       "se_1     Fix login  active  idle  Laptop  -\n"},
      {{"copy", "commands", "se_1"},
       R"({"items":[{"name":"review","aliases":[],"description":"Review","handler":2,
           "tags":[]}]})",
       "COMMAND  BY       TAGS  NOW  DESCRIPTION\n/review  harness        -    Review\n"
       "Send one with quav op send --kind input --session-id se_1 --text \"/COMMAND\": its "
       "device carries it out as a line typed there.\n"},
  });
}

TEST_F(AccountRenderingsTest, ASessionOnAnotherDeviceIsSentThere) {
  host_.Refuse("session ArchiveSession", api::Code::NOT_FOUND, "no session se_far", "id");
  host_.Refuse("session ShutdownSession", api::Code::NOT_FOUND, "no session se_far", "id");
  Answer("auth status", R"({"status":{"signed_in":true,"device_id":"dv_here","other_owners":[]}})");
  Answer("copy view", R"({"session":{"id":"se_far","title":"Fix login"},"device":"dv_lap"})");
  auto devices = [&](bool online) {
    Answer("device list", std::string(R"({"items":[{"id":"dv_lap","name":"Laptop","online":)") +
                              (online ? "true" : "false") + "}]}");
  };
  // The op comes back with the command id it was sent with.
  host_.On("sessions SendSessionOp", [](const client::testing::Logged& l) {
    nlohmann::json sent = nlohmann::json::parse(l.body);
    api::SessionOpResult r;
    r.Op = std::make_shared<api::SessionOp>();
    r.Op->ID = "op_9";
    r.Op->Kind = static_cast<api::SessionOpKind>(sent.value("kind", 0));
    r.Op->ExpiresAt = "2020-03-05T00:07:00Z";
    r.Receipt = std::make_shared<api::Receipt>();
    r.Receipt->CommandID = sent["write_meta"].value("command_id", "");
    r.Receipt->Outcome = api::WriteOutcome::APPLIED;
    r.Receipt->RecordedAt = "2020-03-04T00:07:00Z";
    return client::testing::Canned{200, api::ToJSON(r)};
  });
  devices(true);
  Said online = Words({"session", "archive", "se_far"});
  EXPECT_EQ(online.out, "Sent to Laptop: \"Fix login\" is archived there in a moment.\n");
  EXPECT_EQ(online.code, 0);
  devices(false);
  Said offline = Words({"session", "shutdown", "se_far"});
  EXPECT_EQ(offline.out,
            "Sent to Laptop, which is offline: \"Fix login\" is shut down there when it is back "
            "online by Mar 5 09:07.\n");
  EXPECT_EQ(offline.code, 0);
  // With --json only the op that was sent.
  host_.ClearRequests();
  Said json = Words({"session", "archive", "se_far", "--json"});
  nlohmann::json sent = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(sent.is_discarded()) << json.out;
  EXPECT_EQ(sent["op"].value("id", ""), "op_9");
  EXPECT_FALSE(sent.contains("at"));
  EXPECT_EQ(host_.RequestsOf("sessions SendSessionOp").size(), 1u);
}

}  // namespace
}  // namespace quav::cmd
