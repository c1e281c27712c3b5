// The approval hold: which tools are held, the hook on a held tool's client, the held answer, and
// the reach of every tool of the session profile against toolOps.
#include "app/ui/mcp/danger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"
#include "app/ui/mcp/serve_testing.h"
#include "server/api/routes/routes.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using testing::ContentText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Logged;
using testing::MessageRec;
using testing::MetaRec;
using testing::ReceiptOf;
using testing::Rig;
using testing::ServeRun;
using testing::SessionRec;

// Builds the "service Name" key, for example "project DeleteSkill". It is the form toolOps entries
// use and the form the rig logs its requests in, so the tests can compare all three as plain
// strings.
std::string NameOf(const routes::Op& op) {
  return std::string(op.Service) + " " + std::string(op.Name);
}

// Looks the name up by a linear walk through both route tables. The operation is bound by
// reference because its address is returned; taking it by value would hand back a pointer to a
// dead loop variable. Null means neither table has the name.
const routes::Op* Find(const std::string& name) {
  for (auto list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      for (const routes::Op& op : s.Ops) {
        if (NameOf(op) == name) return &op;
      }
    }
  }
  return nullptr;
}

// Enough of a tool for heldTools to look up by name. Its call is null, so it must not be run.
Tool Named(const std::string& name) {
  return Tool{.Name = name, .Schema = Json::object(), .call = nullptr};
}

// The host files approval requests as the session service does: a held request of kind
// "approval" with the operation's detail.
void FilesApprovals(Rig& rig, const std::string& target = "") {
  // The handler runs after this function has returned, so it captures target by value. Operation
  // and danger text are worked out from the method and path in the filed request, through
  // operationAt, so the names the tests expect depend on that lookup too. A request that matches
  // no operation gets empty strings for both. Detail->Target stays unset for an empty target,
  // which lets a test see the held answer with and without it.
  rig.host.On("session RequestApproval", [target](const Logged& l) {
    Json sent = ReadTree(l.body, false);
    api::RequestApprovalResult r;
    r.Request = std::make_shared<api::HeldRequest>();
    r.Request->ID = "rq_1";
    r.Request->Kind = "approval";
    r.Request->Text = "t";
    r.Request->Choices = std::vector<std::string>{"approve", "refuse"};
    r.Request->State = api::HeldRequestState::OPEN;
    r.Request->RuntimeID = "rt_1";
    r.Request->CreatedAt = "2026-01-01T00:00:00.000Z";
    r.Request->Detail = std::make_shared<api::RequestDetail>();
    const routes::Op* op =
        operationAt(sent["method"].get<std::string>(), sent["path"].get<std::string>());
    r.Request->Detail->Operation = op ? NameOf(*op) : "";
    r.Request->Detail->Danger = op ? std::string(op->Danger) : "";
    if (!target.empty()) r.Request->Detail->Target = target;
    r.Receipt = ReceiptOf(l.body);
    return Canned{200, api::ToJSON(r)};
  });
}

TEST(ToolOpsTest, EveryEntryNamesOperationsOfTheRouteTableAndFourAreHeld) {
  // Pins the size of the table, so adding or dropping an entry means changing this number as well.
  EXPECT_EQ(toolOps().size(), 93u);
  std::vector<Tool> all;
  for (const auto& [tool, ops] : toolOps()) {
    all.push_back(Named(tool));
    for (const std::string& op : ops) {
      const routes::Op* found = Find(op);
      ASSERT_NE(found, nullptr) << tool << ": " << op;
      // Such an operation is refused outright by the hold rather than filed for approval (see
      // RefusalsOfTheHold), so a tool whose entry named one could not carry it out even with the
      // person's consent.
      EXPECT_FALSE(found->AgentsNever) << tool << " reaches " << op;
    }
  }
  std::set<std::string, std::less<>> held = heldTools(all);
  EXPECT_THAT(
      std::vector<std::string>(held.begin(), held.end()),
      ElementsAre("delete_project", "delete_skill", "delete_subject", "forget_device_memory"));
  // The session profile offers neither delete_project nor delete_subject, so two of the four names
  // above drop out. The result is a sorted set, which is why ElementsAre can list the names in a
  // fixed order.
  EXPECT_THAT(heldTools(Tools("session")), ElementsAre("delete_skill", "forget_device_memory"));
  // A name without an entry is passed over and does not fail. The next test therefore matters: a
  // dangerous tool left out of toolOps would not be counted among the held ones.
  EXPECT_TRUE(heldTools({Named("no_such_tool")}).empty());
}

TEST(ToolOpsTest, EveryToolOfEveryProfileHasItsEntry) {
  for (const char* profile : {"session", "secretary", "person"}) {
    for (const Tool& t : Tools(profile)) {
      EXPECT_TRUE(toolOps().contains(t.Name)) << profile << ": " << t.Name;
    }
  }
}

TEST(OperationAtTest, MatchesMethodAndPathAloneAndRefusesOthers) {
  // The query takes no part in the match: only "/project/v1/skills/sk_1" is compared, and the
  // unknown x=1 does no harm.
  const routes::Op* op = operationAt("DELETE", "/project/v1/skills/sk_1?command_id=c&x=1");
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(NameOf(*op), "project DeleteSkill");
  EXPECT_EQ(NameOf(*operationAt("GET", "/session/v1/sessions/se_1")), "session GetSession");
  EXPECT_EQ(operationAt("GET", "/nothing/v1/here"), nullptr);
  // The same path as above without its leading slash: a target has to start at the root to match.
  EXPECT_EQ(operationAt("GET", "session/v1/sessions/se_1"), nullptr);
  EXPECT_EQ(operationAt("PATCH", "/session/v1/sessions/se_1/start"), nullptr);
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty request log
// and a host that accepts approval requests.
class HoldTest : public ::testing::Test {
 protected:
  HoldTest() { FilesApprovals(rig_); }

  // The failure of the held tool's request, as the agent reads it.
  std::string Held(const std::string& tool, const std::string& method, const std::string& target,
                   std::optional<std::string> body = std::nullopt, std::string* request = nullptr) {
    // The hook goes onto a copy, so rig_.c keeps its own client. The copy is made on each call,
    // which is why a test can change rig_.c.session between two calls and have the next one see
    // it.
    conn held = holding(rig_.c, tool);
    try {
      held.Client->DoJSON(base::Context(), method, target, {}, body);
    } catch (const heldForApproval& h) {
      if (request != nullptr) *request = h.request()->ID;
      return "held";
    } catch (const std::exception& e) {
      return errText(e);
    }
    // Reached only when DoJSON returns normally, so neither the hook nor the host raised anything.
    return "sent";
  }

  Rig rig_;
};

TEST_F(HoldTest, ADangerousRequestIsFiledForApprovalAndNotSent) {
  std::string request;
  EXPECT_EQ(
      Held("delete_skill", "DELETE", "/project/v1/skills/sk_1?command_id=c1&expected_version=3",
           std::nullopt, &request),
      "held");
  EXPECT_EQ(request, "rq_1");
  EXPECT_EQ(Held("forget_device_memory", "POST", "/intake/v1/device-memory/dm_1/forget",
                 R"({"id":"dm_1"})"),
            "held");
  std::vector<Logged> seen = rig_.host.Requests();
  // Two calls leave exactly two log entries, both approval requests, which shows that the DELETE
  // and the POST themselves never went out.
  ASSERT_EQ(seen.size(), 2u) << "nothing but the approval requests reached the host";
  for (const Logged& l : seen) EXPECT_EQ(l.op, "session RequestApproval");
  Json first = ReadTree(seen[0].body, false);
  // The filed path keeps its whole query, so command_id and expected_version stay part of what the
  // person approves.
  EXPECT_EQ(first["path"], "/project/v1/skills/sk_1?command_id=c1&expected_version=3");
  EXPECT_EQ(first["method"], "DELETE");
  EXPECT_EQ(first["tool"], "delete_skill");
  EXPECT_EQ(first["id"], "se_self");
  // A request without a body leaves the key out altogether instead of sending null or an empty
  // string.
  EXPECT_FALSE(first.contains("body"));
  // The filing has a command id of its own, "approval" and 16 hex digits, separate from the c1
  // inside the held request's query. MatchesRegex has to match the whole string.
  EXPECT_THAT(first["write_meta"]["command_id"].get<std::string>(),
              ::testing::MatchesRegex("approval[0-9a-f]{16}"));
  EXPECT_EQ(seen[0].path, "/session/v1/sessions/se_self/approvals");
  // The body travels as a string holding the original JSON text, not as a nested object, so it is
  // compared with the exact text passed in.
  EXPECT_EQ(ReadTree(seen[1].body, false)["body"], R"({"id":"dm_1"})");
}

TEST_F(HoldTest, ReadsAndRequestsOfNoDangerGoOutUnchanged) {
  // This is the path whose DELETE is held above. Danger belongs to the operation, method and path
  // together, so a held tool can still read. The failure text comes back from the host, and the
  // log below confirms that the request got there.
  EXPECT_EQ(Held("delete_skill", "GET", "/project/v1/skills/sk_1"),
            "not found: no service of "
            "this host serves "
            "/project/v1/skills/sk_1");
  // No operation matches this path, yet the hook lets it through and leaves the answer to the
  // host. The result is ignored because only the log matters here.
  Held("delete_skill", "GET", "/no/such/path");
  std::vector<Logged> seen = rig_.host.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].op, "project GetSkill");
  EXPECT_EQ(seen[1].target, "/no/such/path");
}

TEST_F(HoldTest, RefusalsOfTheHold) {
  // Filing does not come into it for this operation: the call fails with a refusal of its own, and
  // no approval request is made.
  EXPECT_EQ(Held("x", "POST", "/identity/v1/me/delete", "{}"),
            "identity DeleteMyAccount is never done by an agent: only the person does it, on "
            "their own page");
  // An approval request is filed under the calling session, so without one the dangerous call
  // fails locally. The empty log below covers this case and the one before it.
  rig_.c.session.clear();
  EXPECT_EQ(Held("forget_device_memory", "POST", "/intake/v1/device-memory/dm_1/forget", "{}"),
            "intake ForgetDeviceMemory cannot be undone, so it waits for the person's approval, "
            "which is asked from a session; this call has none");
  EXPECT_TRUE(rig_.host.Requests().empty());
  rig_.c.session = "se_self";
  // Now the filing itself fails. The host's reason becomes the failure of the tool's call, which
  // reads neither "held" nor "sent".
  rig_.host.Refuse("session RequestApproval", api::Code::FAILED_PRECONDITION,
                   "the session has no run");
  EXPECT_EQ(Held("forget_device_memory", "POST", "/intake/v1/device-memory/dm_1/forget", "{}"),
            "failed precondition: the session has no run");
}

TEST(HeldAnswerTest, TheLoopAnswersTheHeldKeysAsASuccess) {
  for (const std::string target : {"", "my note"}) {
    // A new rig for each round keeps the log to that round's requests, so the check at the end of
    // the loop sees a single operation.
    Rig rig;
    FilesApprovals(rig, target);
    Tool forget{.Name = "forget_device_memory", .Schema = Json::object()};
    forget.call = [](const base::Context& ctx, const conn& c, const Args&) {
      return post(ctx, c, "/intake/v1/device-memory/dm_1/forget", {{"id", "dm_1"}});
    };
    // The loop is handed the plain rig.c, so the hold seen here is put on by serveTools itself,
    // going by the tool's name. The run is declared after the tool and the rig its lambda refers
    // to, and so is destroyed before them.
    ServeRun run([&](const base::Context& ctx, int in, int out) {
      serveTools(ctx, in, out, {forget}, rig.c, "", std::chrono::seconds(30));
    });
    Json a = run.Ask(
        R"({"id":1,"method":"tools/call","params":{"name":"forget_device_memory","arguments":{}}})");
    // Being held is a normal result to the agent, not a tool error, although it travels inside as
    // a thrown heldForApproval.
    EXPECT_FALSE(a["result"].contains("isError"));
    Json said = ReadTree(ContentText(a), false);
    std::vector<std::string> keys;
    for (auto it = said.begin(); it != said.end(); ++it) keys.push_back(it.key());
    if (target.empty()) {
      EXPECT_THAT(
          keys, ElementsAre("cannot_be_undone", "held_for_approval", "operation", "says", "state"));
    } else {
      EXPECT_THAT(keys, ElementsAre("cannot_be_undone", "held_for_approval", "operation", "says",
                                    "state", "target"));
      EXPECT_EQ(said["target"], target);
    }
    EXPECT_EQ(said["held_for_approval"], "rq_1");
    EXPECT_EQ(said["state"], "waiting for your person");
    EXPECT_EQ(said["operation"], "intake ForgetDeviceMemory");
    EXPECT_EQ(said["cannot_be_undone"], "the note is gone");
    EXPECT_THAT(said["says"].get<std::string>(),
                HasSubstr("as request rq_1. Once they answer you are told what came of it"));
    std::vector<std::string> ops = rig.Ops();
    EXPECT_THAT(ops, ElementsAre("session RequestApproval"));
  }
  // said() has to cope with a null request. What comes from the detail is then left out, so three
  // of the five usual keys remain.
  heldForApproval bare(nullptr);
  EXPECT_EQ(bare.said().size(), 3u) << "without a detail: the three keys alone";
}

TEST(RefuseApprovalTest, OnlyAnOpenApprovalRequestIsRefused) {
  Rig rig;
  rig.host.On("session ListRequests", [](const Logged& l) {
    // The lookup must ask the host for one state only, not for the session's whole list of
    // requests.
    EXPECT_EQ(l.query, "state=1");
    api::ListRequestsResult r;
    // Items is optional, so it needs a value before anything can be pushed into it.
    r.Items.emplace();
    for (auto [id, kind] : {std::pair{"rq_a", "approval"}, std::pair{"rq_q", "question"}}) {
      auto q = std::make_shared<api::HeldRequest>();
      q->ID = id;
      q->Kind = kind;
      q->Choices = std::vector<std::string>{};
      q->State = api::HeldRequestState::OPEN;
      r.Items->push_back(q);
    }
    return Canned{200, api::ToJSON(r)};
  });
  // EXPECT_THROW checks the type alone. The inner try compares the message and then rethrows, so
  // the outer check still sees the exception.
  EXPECT_THROW(
      {
        try {
          refuseApproval(base::Context(), rig.c, "se_1", "rq_a");
        } catch (const base::Error& e) {
          EXPECT_STREQ(e.what(),
                       "request rq_a asks your person's approval to do something that cannot be "
                       "undone: only they answer it, on its card in their inbox");
          throw;
        }
      },
      base::Error);
  // A question is an open request too, but the agent may answer it: the kind decides, not the
  // state.
  EXPECT_NO_THROW(refuseApproval(base::Context(), rig.c, "se_1", "rq_q"));
  // An id missing from the open list is let through as well; this guard speaks up only for
  // approvals it finds there.
  EXPECT_NO_THROW(refuseApproval(base::Context(), rig.c, "se_1", "rq_gone"));
}

// Every request each tool of the session profile makes, in a place that reaches as far as the
// tools go (a Project with a Subject, a peer here and one on another device), is of an operation
// its toolOps entry names.
TEST(ToolOpsTest, NoToolReachesAnOperationOutsideItsEntry) {
  Rig rig;
  rig.Local(SessionRec("se_self", "pr_1", "sj_1"));
  rig.Meta(MetaRec("se_self", "pr_1", "sj_1", "ac_" + std::string(32, '1'), "dev"));
  rig.Local(SessionRec("se_peer", "pr_1", "sj_1"));
  rig.Meta(MetaRec("se_peer", "pr_1", "sj_1"));
  rig.Copy(SessionRec("se_far", "pr_1"), api::SessionStatus::IDLE);
  rig.Meta(MetaRec("se_far", "pr_1"));
  rig.Project("pr_1", "org_1");
  rig.Org("org_1", false);
  rig.Messages("se_peer", {MessageRec(1, "hi")});
  rig.Messages("se_far", {MessageRec(1, "far")});
  rig.host.Answer("sessions ListSubjectSessions", R"({"items":[],"page":{}})");
  rig.host.Answer("sessions ListSessionMeta", R"({"items":[],"page":{}})");
  rig.host.Answer("session WaitSessions", R"({"items":[],"next":1,"start_id":"s"})");
  rig.host.Answer("records WaitAccount", R"({"live":true,"marks":{"copies":1}})");
  // A list of pairs and not a map, because some tools appear more than once with other arguments
  // and the order counts. read_session, for example, runs for a peer here, for one on another
  // device and for se_elsewhere, which this test sets up nowhere, so that the requests of each
  // path are checked.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"context", Json::object()},
      {"subject_sessions", Json::object()},
      {"set_work_status", {{"status", "done"}}},
      {"report", {{"state", "blocked"}, {"text", "why"}}},
      {"message_session", {{"session_id", "se_peer"}, {"text", "hi"}, {"reply_wanted", false}}},
      {"list_sessions", Json::object()},
      {"read_session", {{"session_id", "se_peer"}}},
      {"read_session", {{"session_id", "se_far"}}},
      {"read_session", {{"session_id", "se_elsewhere"}}},
      {"recall_memory", {{"query", "q"}}},
      {"read_memory", {{"id", "mm_1"}, {"history", 2}}},
      {"note_memory", {{"title", "t"}, {"text", "x"}}},
      {"memory_injections", Json::object()},
      {"list_memories", Json::object()},
      {"create_memory", {{"title", "t"}, {"text", "x"}}},
      {"edit_memory", {{"id", "mm_1"}, {"text", "x"}}},
      {"forget_memory", {{"id", "mm_1"}}},
      {"restore_memory", {{"id", "mm_1"}}},
      {"promote_memory", {{"id", "mm_1"}}},
      {"memory_reviews", Json::object()},
      {"decide_memory_review", {{"id", "rv_1"}, {"decision", "approve"}}},
      {"note_device_memory", {{"title", "t"}, {"text", "x"}, {"scope", "device"}}},
      {"recall_device_memory", Json::object()},
      {"skills", Json::object()},
      {"read_skill", {{"id", "sk_1"}}},
      {"create_skill", {{"name", "n"}, {"content", "c"}}},
      {"edit_skill", {{"id", "sk_1"}, {"name", "n"}}},
      {"flows", Json::object()},
      {"read_flow", {{"flow", "fl_1"}}},
      {"draft_flow", {{"name", "n"}, {"text", "t"}}},
      {"edit_flow", {{"flow", "fl_1"}, {"title", "t"}}},
      {"check_flow", {{"flow", "fl_1"}}},
      {"publish_flow", {{"flow", "fl_1"}}},
      {"archive_flow", {{"flow", "fl_1"}}},
      {"schedule_flow", {{"flow", "fl_1"}, {"cron", "0 9 * * *"}}},
      {"run_flow", {{"flow", "fl_1"}}},
      {"flow_runs", {{"flow", "fl_1"}}},
      {"flow_runs", Json::object()},
      {"flow_run", {{"run", "fr_1"}}},
      {"pause_flow_run", {{"run", "fr_1"}}},
      // Last: the long polls of its watchers may still be read by the host after it answers,
      // which would count them to the next call.
      {"wait", {{"session_ids", {"se_peer", "se_far"}}, {"cursors", {{"se_peer", 0}}}}},
  };
  for (const auto& [tool, args] : calls) {
    // Without this, the operations of earlier calls would be held against the entry of the current
    // tool.
    rig.host.ClearRequests();
    // Whether the tool succeeds does not matter: a call that fails halfway is still judged by the
    // requests it made.
    rig.Refusal(tool, args);
    const auto entry = toolOps().find(tool);
    ASSERT_NE(entry, toolOps().end()) << tool;
    std::vector<std::string> ops = rig.Ops();
    // Keeps the check below from passing on nothing, as it would if a tool turned down its
    // arguments before making any request.
    EXPECT_FALSE(ops.empty()) << tool;
    for (const std::string& op : ops) {
      // The check runs one way: each operation seen must be in the entry, while the entry may name
      // operations that this call did not reach.
      EXPECT_NE(std::find(entry->second.begin(), entry->second.end(), op), entry->second.end())
          << tool << " reached " << op;
    }
  }
}

}  // namespace
}  // namespace quav::mcp
