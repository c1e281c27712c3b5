// Start-up recovery of what an earlier host left live: the turns it ends are closed as an
// interrupt closes them, their streamed replies final and their tool lines stopped.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/service_testing.h"

namespace quav::session::service {
namespace {

class RecoveryTest : public ServiceTest {
 protected:
  // A message of the runtime's turn, as the live run's observations stored it.
  static model::Message Row(store::Tx& tx, const std::string& ext, const std::string& turn,
                            model::Author author, const std::string& text, bool final) {
    model::Message m;
    m.ID = "ms_" + ext.substr(ext.rfind(':') + 1);
    m.SessionID = kSession;
    m.RuntimeID = "rt_crashed";
    m.ExtID = ext;
    m.TurnID = turn;
    m.Author = author;
    m.Text = text;
    m.Final = final;
    m.Revision = 1;
    m.Seq = dal::NextSeq(tx, kSession);
    return m;
  }
  static model::Message Tool(store::Tx& tx, const std::string& id, const std::string& turn,
                             const std::map<std::string, std::string>& args,
                             const std::string& text) {
    model::Message m = Row(tx, "obs:tool:" + id, turn, model::Author::kHost, text, true);
    m.HostKind = "tool";
    m.HostRef = id;
    m.HostArgs = model::JSONText(args);
    return m;
  }

  std::map<std::string, model::Message> ByExt() {
    std::map<std::string, model::Message> out;
    for (const model::Message& m : Messages()) out[m.ExtID] = m;
    return out;
  }
};

// The host died while a turn streamed its reply and held a tool's permission: the next host ends
// the turn and closes what it left open, the text kept as stored.
TEST_F(RecoveryTest, TheTurnsEndedAtStartAreClosedAsAnInterruptClosesThem) {
  StartLauncher();
  AddSession();
  AddCurrentRuntime(kSession, "rt_crashed");
  st_->Commit([&](store::Tx& tx) {
    model::Turn t;
    t.ID = "tu_cut";
    t.SessionID = kSession;
    t.RuntimeID = "rt_crashed";
    t.ExtID = "turn-1";
    t.State = model::TurnState::kRunning;
    t.Seq = dal::NextSeq(tx, kSession);
    dal::InsertTurn(tx, t);
    dal::InsertMessage(tx, Row(tx, "person-1", "tu_cut", model::Author::kPerson, "go", true));
    dal::InsertMessage(tx, Row(tx, "msg-1", "tu_cut", model::Author::kAgent, "Let me run", false));
    dal::InsertMessage(tx, Tool(tx, "toolu_held", "tu_cut",
                                {{"name", "Bash"}, {"summary", "echo quav"}, {"status", "running"}},
                                "Bash running: echo quav"));
    dal::InsertMessage(tx, Tool(tx, "toolu_task", "tu_cut",
                                {{"name", "Bash"},
                                 {"summary", "sleep 60"},
                                 {"background", "shell"},
                                 {"input", "sleep 60"},
                                 {"status", "running"}},
                                "Bash (shell, in the background) running: sleep 60"));
    dal::InsertMessage(tx, Tool(tx, "toolu_done", "tu_cut",
                                {{"name", "Read"}, {"summary", "a.txt"}, {"status", "completed"}},
                                "Read completed: a.txt"));
  });
  const std::map<std::string, model::Message> before = ByExt();

  NewService();

  const std::map<std::string, model::Message> after = ByExt();
  struct Want {
    std::string text;
    std::string status;  // a tool line's
    bool changed;
  };
  const std::map<std::string, Want> want = {
      {"person-1", {"go", "", false}},
      {"msg-1", {"Let me run", "", true}},
      {"obs:tool:toolu_held", {"Bash stopped: echo quav", "stopped", true}},
      {"obs:tool:toolu_task",
       {"Bash (shell, in the background) stopped: sleep 60", "stopped", true}},
      {"obs:tool:toolu_done", {"Read completed: a.txt", "completed", false}},
  };
  for (const auto& [ext, w] : want) {
    SCOPED_TRACE(ext);
    ASSERT_EQ(after.count(ext), 1u);
    const model::Message& m = after.at(ext);
    EXPECT_TRUE(m.Final);
    EXPECT_EQ(m.Text, w.text);
    if (!w.status.empty()) {
      EXPECT_EQ(m.Args().value_or(std::map<std::string, std::string>{})["status"], w.status);
    }
    // A reader following the conversation's positions sees each change.
    EXPECT_EQ(m.Seq > before.at(ext).Seq, w.changed);
    EXPECT_EQ(m.Revision > before.at(ext).Revision, w.changed);
  }
  // The tool line keeps what it showed besides its status.
  EXPECT_EQ(after.at("obs:tool:toolu_task").Args()->at("input"), "sleep 60");
  EXPECT_EQ(after.at("obs:tool:toolu_held").HostRef, "toolu_held");
  // The turn is ended and the host's note says why.
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].State, model::TurnState::kFailed);
  EXPECT_TRUE(Note(Messages(), "host-crashed"));
  EXPECT_EQ(Runtime("rt_crashed").State, model::RuntimeState::kFailed);
}

}  // namespace
}  // namespace quav::session::service
