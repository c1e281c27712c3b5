/*
 * Exercises the client's calls from both ends: the request a call puts on the wire, and what the
 * client makes of the answer that comes back. A test queues answers on a recording gateway, makes
 * its calls, then reads the recorded requests; answers are used up in the order queued, so queue
 * order and call order must match. The answer builders give the smallest body that passes the
 * required-field check, so a test spells out only the member it is about. Most tests run the
 * gateway in process, and the last one goes through a Unix socket. The bound operations are also
 * compared with the route tables they come from.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/pkg/client/client.h"
#include "app/pkg/client/ops.h"
#include "app/pkg/client/recording_testing.h"
#include "app/pkg/client/typed.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "server/api/model/account.h"
#include "server/api/model/agent.h"
#include "server/api/model/automation.h"
#include "server/api/model/chat.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"
#include "server/api/model/identity.h"
#include "server/api/model/memory.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"
#include "server/api/routes/routes.h"

namespace quav::client {
namespace {

using api::model::FieldDesc;
using api::model::Kind;
using api::model::RecordDesc;
using nlohmann::json;

// The text of ErrMalformedResponse and the separator that FailMalformed puts after it. Tests
// append the detail and compare the whole message, so a change to either part shows up here.
constexpr std::string_view kMalformed = "client: device unavailable: malformed success response: ";

// A receipt for the given command. The outcome is 1 unless the caller asks for another; the update
// test passes 0 for UNSPECIFIED.
json Receipt(std::string_view command_id, int outcome = 1) {
  return {{"command_id", command_id},
          {"outcome", outcome},
          {"recorded_at", "2026-01-02T03:04:05.000Z"}};
}

// The least answer of a record that passes the required-field check: every required field at
// its zero, required records at their least in turn, required lists and maps empty.
json Least(const RecordDesc& d) {
  // Starts as an object, not as json's default null: a record without required fields must still
  // dump as "{}", since the client refuses a body that is not an object.
  json out = json::object();
  for (const FieldDesc& f : d.fields()) {
    // Only the absence of a required field counts as a defect, so optional ones can stay out. This
    // is why a result with an optional receipt comes out without one.
    if (f.optional) continue;
    std::string name(f.wire_name());
    switch (f.kind) {
      case Kind::kString:
      case Kind::kBinary:
        out[name] = "";
        break;
      case Kind::kBool:
        out[name] = false;
        break;
      case Kind::kRecord:
        // Recurses through required records only, so it ends as long as no record requires itself
        // through such fields. A list of the same record is no problem, as lists stay empty.
        out[name] = Least(*f.record());
        break;
      case Kind::kList:
        // An empty array is enough even for a list of records: the client checks the elements it
        // finds, and here there are none.
        out[name] = json::array();
        break;
      case Kind::kMap:
        out[name] = json::object();
        break;
      default:
        // The remaining kinds take the number 0. A kind whose JSON form is not a number needs a
        // case of its own above.
        out[name] = 0;
    }
  }
  return out;
}

// The least answer of Res with `extra`'s members added or replaced; a null member is removed.
template <class Res>
std::string Answer(const json& extra = json::object()) {
  // Members of `extra` replace whole members and are not merged into them, so a nested record
  // given there must carry its own required fields.
  json out = Least(Res::kDescription);
  for (const auto& [name, value] : extra.items()) {
    // Null takes the member out instead of writing a null, which lets a caller pass json(nullptr)
    // as a receipt to mean "no receipt".
    if (value.is_null()) {
      out.erase(name);
    } else {
      out[name] = value;
    }
  }
  return out.dump();
}

// An empty id gives a WriteMeta that is present but blank. The tests use it next to a null
// pointer, because the client must refuse a write in both states.
std::shared_ptr<api::WriteMeta> Meta(std::string command_id) {
  auto meta = std::make_shared<api::WriteMeta>();
  meta->CommandID = std::move(command_id);
  return meta;
}

// GoogleTest builds a new fixture for each test, so recorded requests and unused answers do not
// carry over from one test to the next.
class CallsTest : public ::testing::Test {
 protected:
  // The requests the gateway saw.
  std::vector<testing::Recorded> Seen() const { return gw_->Requests(); }

  // Must stay above c_: members are initialized in declaration order, and c_ is built from this
  // pointer. Client and fixture share the recorder, so the test can queue answers and read
  // requests while the client holds it.
  std::shared_ptr<testing::Recorder> gw_ = std::make_shared<testing::Recorder>();
  Client c_ = Client::NewInProcess(gw_);
  base::Context ctx_;
};

// ---------------------------------------------------------------------------------------------
// The operations bound on first use

TEST(BoundOpsTest, EveryServiceHasItsCountAndEachOperationIsTheTablesCopy) {
  // Operations bound per service. The host counts add up to 81 and the server counts to 133, which
  // gives the 214 checked at the end; binding another operation changes one entry and that total.
  const std::map<std::string_view, size_t> want_host = {
      {"agent", 7},   {"host", 13},     {"intake", 5},   {"link", 11},  {"plugin", 0},
      {"records", 5}, {"secretary", 3}, {"session", 31}, {"speech", 0}, {"terminal", 6}};
  const std::map<std::string_view, size_t> want_server = {
      {"admin", 0},    {"automation", 7}, {"chat", 21},    {"devices", 4},
      {"flow", 17},    {"identity", 15},  {"intercom", 1}, {"memory", 21},
      {"project", 28}, {"sessions", 18},  {"voice", 0},    {"webhooks", 1}};
  std::map<std::string_view, size_t> host, server;
  // Seeds the services with zero. Map equality compares keys too, so without this a service with
  // no bound operation, such as "plugin", would be absent here and differ from the expected map.
  for (const routes::Service& s : routes::HostServices) host[s.Name] = 0;
  for (const routes::Service& s : routes::ServerServices) server[s.Name] = 0;

  // Each operation's place in the two lists, one after the other.
  std::map<const routes::Op*, size_t> place;
  // Keyed by the address of the table's own record, so the lookups below must return pointers into
  // these same tables. The size is taken before the insertion, so the first operation gets place
  // 0.
  for (std::span<const routes::Service> list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      for (const routes::Op& o : s.Ops) place.emplace(&o, place.size());
    }
  }

  // In the order of the two lists and of each service's table, so each operation once.
  size_t last = 0;
  for (size_t i = 0; i < ops::kCount; ++i) {
    const routes::Op* op = &ops::All()[i];
    SCOPED_TRACE(std::string(op->Service) + "." + std::string(op->Name));
    // Looked up by service and name together, as a name alone is not unique: PauseAgent exists
    // under both "agent" and "sessions". The host list is tried first, and no service name is in
    // both lists.
    const routes::Op* in_host = FindOp(routes::HostServices, op->Service, op->Name);
    const routes::Op* in_server = FindOp(routes::ServerServices, op->Service, op->Name);
    const routes::Op* table = in_host != nullptr ? in_host : in_server;
    ASSERT_NE(table, nullptr);
    // Compares addresses, not contents; the contents are compared field by field below.
    EXPECT_NE(table, op) << "a copy, not the table's own record";
    EXPECT_EQ(op->Method, table->Method);
    EXPECT_EQ(op->Path, table->Path);
    EXPECT_EQ(op->request_type, table->request_type);
    EXPECT_EQ(op->result_type, table->result_type);
    // The conditional yields one of the two maps itself, not a copy, so the count goes up in
    // place.
    ++(in_host != nullptr ? host : server)[op->Service];
    // Strictly greater rules out a repeated operation as well as a wrong order. The first round
    // has no predecessor, and place 0 is valid there, so comparing it with the initial 0 would
    // fail.
    if (i > 0) {
      EXPECT_GT(place.at(table), last);
    }
    last = place.at(table);
  }
  EXPECT_EQ(host, want_host);
  EXPECT_EQ(server, want_server);
  EXPECT_EQ(ops::kCount, 214u);
}

// Where two services have an operation of the same name, the service prefix of the accessor
// decides which path is used, so the two PauseAgent accessors must not lead to the same route.
TEST(BoundOpsTest, AnOperationOfTwoServicesIsBoundPerService) {
  EXPECT_EQ(ops::agent_PauseAgent().Path, "/agent/v1/agents/:name/pause");
  EXPECT_EQ(ops::sessions_PauseAgent().Path, "/sessions/v1/agents/:name/pause");
  EXPECT_EQ(ops::link_ReconnectDevice().Path, "/link/v1/device/reconnect");
  EXPECT_EQ(ops::session_ListHarnesses().Service, "session");
  EXPECT_EQ(ops::sessions_GetSessionCopy().Path, "/sessions/v1/copies/:session");
}

// ---------------------------------------------------------------------------------------------
// What each call puts on the wire

struct WireCase {
  std::string_view name;
  // Takes the client as const, so a case can use only calls that leave the client itself
  // unchanged.
  std::function<void(const Client&, const base::Context&)> call;
  std::string_view method;
  // Path and query as sent, escapes included.
  std::string_view target;
  std::string_view body;  // "-": none
};

TEST_F(CallsTest, EachCallsRequestOnTheWire) {
  // Targets and bodies are compared as exact text, so escaping and member order count. A space
  // becomes "%20" in a path ("se 1" gives "se%201") but "+" in a query ("a b" gives "a+b"). In the
  // POST cases a path key is repeated in the body, while the GET and DELETE cases have no body.
  const WireCase cases[] = {
      // Key forms leave every other field unset.
      {"GetSession", [](auto& c, auto& x) { c.GetSession(x, "se_1"); }, "GET",
       "/session/v1/sessions/se_1", "-"},
      {"MarkSessionSeen", [](auto& c, auto& x) { c.MarkSessionSeen(x, "se_1"); }, "POST",
       "/session/v1/sessions/se_1/seen", R"({"id":"se_1"})"},
      {"InterruptSession", [](auto& c, auto& x) { c.InterruptSession(x, "se 1"); }, "POST",
       "/session/v1/sessions/se%201/interrupt", R"({"id":"se 1"})"},
      {"BackupHost with no path", [](auto& c, auto& x) { c.BackupHost(x, ""); }, "POST",
       "/host/v1/backup", R"({"path":""})"},
      {"StartChat with no name", [](auto& c, auto& x) { c.StartChat(x, ""); }, "POST",
       "/chat/v1/chats", R"({"with":""})"},
      {"ListPresence", [](auto& c, auto& x) { c.ListPresence(x, "o1"); }, "GET",
       "/devices/v1/orgs/o1/presence", "-"},
      {"GetMemory", [](auto& c, auto& x) { c.GetMemory(x, "m1"); }, "GET", "/memory/v1/memories/m1",
       "-"},
      {"GetSessionCopy", [](auto& c, auto& x) { c.GetSessionCopy(x, "se_1"); }, "GET",
       "/sessions/v1/copies/se_1", "-"},
      // Empty forms.
      {"StopHost", [](auto& c, auto& x) { c.StopHost(x); }, "POST", "/host/v1/stop", "{}"},
      {"RestartHost", [](auto& c, auto& x) { c.RestartHost(x); }, "POST", "/host/v1/restart", "{}"},
      {"ReconnectDevice", [](auto& c, auto& x) { c.ReconnectDevice(x); }, "POST",
       "/link/v1/device/reconnect", "{}"},
      {"CheckUpdate", [](auto& c, auto& x) { c.CheckUpdate(x); }, "GET", "/host/v1/update", "-"},
      {"ListHarnesses", [](auto& c, auto& x) { c.ListHarnesses(x); }, "GET",
       "/session/v1/harnesses", "-"},
      {"ListHarnessModels", [](auto& c, auto& x) { c.ListHarnessModels(x); }, "GET",
       "/session/v1/harnesses?models=true", "-"},
      {"GetHostStatus", [](auto& c, auto& x) { c.GetHostStatus(x); }, "GET", "/host/v1/status",
       "-"},
      {"ListAccountDevices", [](auto& c, auto& x) { c.ListAccountDevices(x); }, "GET",
       "/devices/v1/devices", "-"},
      {"DisconnectDevice", [](auto& c, auto& x) { c.DisconnectDevice(x, "d1"); }, "POST",
       "/devices/v1/devices/d1/disconnect", R"({"id":"d1"})"},
      // The calls with arguments of their own.
      {"GetChat after 0", [](auto& c, auto& x) { c.GetChat(x, "c1", 0); }, "GET",
       "/chat/v1/chats/c1", "-"},
      {"GetChat after -3", [](auto& c, auto& x) { c.GetChat(x, "c1", -3); }, "GET",
       "/chat/v1/chats/c1", "-"},
      {"GetChat after 7", [](auto& c, auto& x) { c.GetChat(x, "c1", 7); }, "GET",
       "/chat/v1/chats/c1?after=7", "-"},
      {"ListSessionCopyMessages",
       [](auto& c, auto& x) { c.ListSessionCopyMessages(x, "s1", 0, 0); }, "GET",
       "/sessions/v1/copies/s1/messages", "-"},
      {"ListSessionCopyMessages after and limit",
       [](auto& c, auto& x) { c.ListSessionCopyMessages(x, "s1", 5, 20); }, "GET",
       "/sessions/v1/copies/s1/messages?after=5&limit=20", "-"},
      {"LatestSessionCopyMessages",
       [](auto& c, auto& x) { c.LatestSessionCopyMessages(x, "s1", 0); }, "GET",
       "/sessions/v1/copies/s1/messages?latest=true", "-"},
      {"LatestSessionCopyMessages limit",
       [](auto& c, auto& x) { c.LatestSessionCopyMessages(x, "s1", 10); }, "GET",
       "/sessions/v1/copies/s1/messages?latest=true&limit=10", "-"},
      {"ListAgents", [](auto& c, auto& x) { c.ListAgents(x); }, "GET", "/sessions/v1/agents", "-"},
      {"ListAgents empty query", [](auto& c, auto& x) { c.ListAgents(x, {""}); }, "GET",
       "/sessions/v1/agents", "-"},
      {"ListAgents two queries",
       [](auto& c, auto& x) {
         // Only the first query is sent: "a b" reaches the target and "z" is dropped.
         c.ListAgents(x, {"a b", "z"});
       },
       "GET", "/sessions/v1/agents?query=a+b", "-"},
      {"SubjectAgents empty", [](auto& c, auto& x) { c.SubjectAgents(x, ""); }, "GET",
       "/sessions/v1/agents?subject=", "-"},
      {"SubjectAgents", [](auto& c, auto& x) { c.SubjectAgents(x, "sj1"); }, "GET",
       "/sessions/v1/agents?subject=sj1", "-"},
      {"ListDeviceSessions", [](auto& c, auto& x) { c.ListDeviceSessions(x, "d1", ""); }, "GET",
       "/sessions/v1/devices/d1/sessions", "-"},
      {"ListDeviceSessions of a project",
       [](auto& c, auto& x) { c.ListDeviceSessions(x, "d1", "p1"); }, "GET",
       "/sessions/v1/devices/d1/sessions?project=p1", "-"},
      {"ListSessionCopies",
       [](auto& c, auto& x) {
         c.ListSessionCopies(x, {"a", "b"});
       },
       "POST", "/sessions/v1/session-copies", R"({"ids":["a","b"]})"},
      // Request forms that send what they are given.
      {"ReadMemory",
       [](auto& c, auto& x) {
         // ID fills the path and is not repeated in the query. The query's order does not follow
         // the order of assignment: SessionID is set before Secretary, yet secretary comes first.
         api::GetMemoryRequest r;
         r.ID = "m1";
         r.SessionID = "se_1";
         r.Secretary = true;
         c.ReadMemory(x, r);
       },
       "GET", "/memory/v1/memories/m1?secretary=true&session_id=se_1", "-"},
      {"ResetSetting",
       [](auto& c, auto& x) {
         // With DELETE there is no body, so the command id and revision travel in the query.
         api::ResetSettingRequest r;
         r.Name = "ui.theme";
         r.CommandID = "c1";
         r.Revision = "r7";
         c.ResetSetting(x, r);
       },
       "DELETE", "/host/v1/settings/ui.theme?command_id=c1&revision=r7", "-"},
      {"PauseRemoteAgent",
       [](auto& c, auto& x) {
         // Name is set first, but write_meta comes first in the expected body; the order of the
         // assignments does not matter.
         api::PauseAgentRequest r;
         r.Name = "bot";
         r.WriteMeta = Meta("c1");
         c.PauseRemoteAgent(x, r);
       },
       "POST", "/sessions/v1/agents/bot/pause",
       R"({"write_meta":{"command_id":"c1"},"name":"bot"})"},
  };
  for (const WireCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Seen() returns a copy of the whole record so far, and all cases share one gateway. The count
    // before the call lets the check below demand exactly one new request, neither none nor a
    // repeat.
    size_t before = Seen().size();
    // A call that throws before sending is swallowed here as well, but the request count then
    // fails the case. Exceptions other than base::Error are not caught and fail the test.
    try {
      k.call(c_, ctx_);
    } catch (const base::Error&) {
      // The gateway's "{}" fails most results' checks; the request is what is tested here.
    }
    std::vector<testing::Recorded> seen = Seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, k.method);
    EXPECT_EQ(seen.back().target, k.target);
    // In process, an absent body is handed to the handler as an empty string, so "-" is compared
    // with "". An empty request form is different: it is sent as "{}".
    EXPECT_EQ(seen.back().body, k.body == "-" ? "" : k.body);
  }
}

// A key that fills a path segment must not be empty. Binding refuses it before the exchange
// starts, which is why the gateway has recorded nothing at the end.
TEST_F(CallsTest, AnEmptyPathKeyFailsInBindingAndSendsNothing) {
  EXPECT_EQ(base::FailureText([&] { c_.GetSession(ctx_, ""); }), "client: GetSession needs id");
  EXPECT_EQ(base::FailureText([&] { c_.GetAutomation(ctx_, ""); }),
            "client: GetAutomation needs id");
  EXPECT_EQ(base::FailureText([&] { c_.GetChat(ctx_, "", 4); }), "client: GetChat needs id");
  // The message names the bound operation, not the client method: LatestSessionCopyMessages is
  // ListSessionCopyMessages with latest=true.
  EXPECT_EQ(base::FailureText([&] { c_.LatestSessionCopyMessages(ctx_, "", 4); }),
            "client: ListSessionCopyMessages needs session");
  EXPECT_TRUE(Seen().empty());
}

// ---------------------------------------------------------------------------------------------
// Command ids and receipts

TEST_F(CallsTest, TheDeletesTakeTheCommandIDOfTheirOwnField) {
  struct Case {
    // Shown in the trace when a case fails.
    std::string_view name;
    // Sends a delete of "x1" with that command id.
    std::function<void(const Client&, const base::Context&, std::string)> call;
    std::string_view target;  // with command id "c1"
  };
  // These requests hold CommandID as a plain field instead of inside a WriteMeta. The calls must
  // still treat it as the write's command id: refuse it when empty, send it in the query and
  // compare it with the receipt.
  const Case cases[] = {
      {"DeleteSession",
       [](auto& c, auto& x, std::string id) {
         api::DeleteSessionRequest r;
         r.ID = "x1";
         r.CommandID = std::move(id);
         r.ExpectedVersion = "3";
         c.DeleteSession(x, r);
       },
       "/session/v1/sessions/x1?command_id=c1&expected_version=3"},
      {"DeleteSkill",
       [](auto& c, auto& x, std::string id) {
         api::DeleteSkillRequest r;
         r.ID = "x1";
         r.CommandID = std::move(id);
         r.Unselect = true;
         c.DeleteSkill(x, r);
       },
       "/project/v1/skills/x1?command_id=c1&unselect=true"},
      {"DeleteProject",
       [](auto& c, auto& x, std::string id) {
         api::DeleteProjectRequest r;
         r.ID = "x1";
         r.CommandID = std::move(id);
         c.DeleteProject(x, r);
       },
       "/project/v1/projects/x1?command_id=c1"},
      {"DeleteSubject",
       [](auto& c, auto& x, std::string id) {
         api::DeleteSubjectRequest r;
         r.ID = "x1";
         r.CommandID = std::move(id);
         c.DeleteSubject(x, r);
       },
       "/project/v1/subjects/x1?command_id=c1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A recorder for this case alone, so that its requests are numbered from 0 and no answer is
    // left over from the case before.
    auto gw = std::make_shared<testing::Recorder>();
    Client c = Client::NewInProcess(gw);
    // An empty id is refused before sending, and the next line confirms that no request went out.
    EXPECT_TRUE(base::Throws([&] { k.call(c, ctx_, ""); }, ErrWriteRequiresCommandID));
    EXPECT_TRUE(gw->Requests().empty());

    // The first answer names another command and the second the right one, so the same call fails
    // and then passes. A mismatch can be seen only once the answer is in, so both calls reach the
    // gateway and two requests are counted.
    gw->Answer(200, json{{"receipt", Receipt("c9")}}.dump());
    gw->Answer(200, json{{"receipt", Receipt("c1")}}.dump());
    EXPECT_EQ(base::FailureText([&] { k.call(c, ctx_, "c1"); }),
              std::string(kMalformed) + R"(receipt command_id "c9" does not match request "c1")");
    EXPECT_NO_THROW(k.call(c, ctx_, "c1"));
    ASSERT_EQ(gw->Requests().size(), 2u);
    EXPECT_EQ(gw->Requests()[0].method, "DELETE");
    EXPECT_EQ(gw->Requests()[0].target, k.target);
  }
}

// A sign-in may end in a challenge or a pending deletion instead of a completed write, and those
// answers carry no receipt. In the other cases the receipt must be there and name the command that
// was sent.
TEST_F(CallsTest, SignInChecksTheReceiptOnlyWithoutAChallengeOrADeletion) {
  api::SignInRequest in;
  in.Email = "a@example.com";
  EXPECT_TRUE(base::Throws([&] { c_.SignIn(ctx_, in); }, ErrWriteRequiresCommandID));
  // A WriteMeta with an empty id is refused just like the null one before it.
  in.WriteMeta = Meta("");
  EXPECT_TRUE(base::Throws([&] { c_.SignIn(ctx_, in); }, ErrWriteRequiresCommandID));
  EXPECT_TRUE(Seen().empty());

  in.WriteMeta = Meta("c1");
  json challenge = {{"id", "ch1"}, {"kind", "totp"}, {"methods", {"totp"}}, {"expires_at", "t"}};
  json deleting = {{"purge_at", "p"}, {"restore_until", "r"}, {"ticket", "tk1"}};
  // Five answers for the five sign-ins below, in this order: a challenge, a deletion, a receipt
  // for "c2", no receipt, and a receipt for "c1".
  gw_->Answer(200, Answer<api::SignInResult>({{"challenge", challenge}}));
  gw_->Answer(200, Answer<api::SignInResult>({{"deleting", deleting}}));
  gw_->Answer(200, Answer<api::SignInResult>({{"receipt", Receipt("c2")}}));
  // The receipt is optional in the record, so this body passes the required-field check; the
  // "missing receipt" failure comes from the call's own check.
  gw_->Answer(200, Answer<api::SignInResult>());
  gw_->Answer(200, Answer<api::SignInResult>({{"receipt", Receipt("c1")}}));

  api::SignInResult asked = c_.SignIn(ctx_, in);
  ASSERT_NE(asked.Challenge, nullptr);
  EXPECT_EQ(asked.Challenge->ID, "ch1");
  EXPECT_EQ(asked.Receipt, nullptr);
  // Nor has one answered with the account's deletion, after its second factor or without one.
  api::SignInResult restore = c_.SignIn(ctx_, in);
  ASSERT_NE(restore.Deleting, nullptr);
  EXPECT_EQ(restore.Deleting->Ticket, "tk1");
  EXPECT_EQ(restore.Receipt, nullptr);
  EXPECT_EQ(base::FailureText([&] { c_.SignIn(ctx_, in); }),
            std::string(kMalformed) + R"(receipt command_id "c2" does not match request "c1")");
  EXPECT_EQ(base::FailureText([&] { c_.SignIn(ctx_, in); }),
            std::string(kMalformed) + "missing receipt");
  EXPECT_EQ(c_.SignIn(ctx_, in).Receipt->CommandID, "c1");

  std::vector<testing::Recorded> seen = Seen();
  // The two failed sign-ins count as well: they were sent, and failed on their answers. The two
  // refused for want of a command id do not.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/link/v1/sign-in");
  EXPECT_EQ(json::parse(seen[0].body)["write_meta"]["command_id"], "c1");
}

// These two calls are looser than the other writes: a command id is not demanded beforehand, and
// the receipt's id and outcome are not judged. An answer without a receipt is still malformed.
TEST_F(CallsTest, UpdatesAreSentAsReadsWhoseReceiptIsRequiredButNotCompared) {
  api::ApplyUpdateRequest apply;  // no write_meta
  api::RestartForUpdateRequest restart;
  restart.Version = "2.0";
  restart.WriteMeta = Meta("c1");
  struct Case {
    std::function<void()> call;
    // Builds the answer of this case's own result type around the receipt; a null receipt is left
    // out of it.
    std::function<std::string(const json& receipt)> answer;
  };
  const Case cases[] = {
      {[&] { c_.ApplyUpdate(ctx_, apply); },
       [](const json& r) {
         return Answer<api::ApplyUpdateResult>({{"receipt", r}});
       }},
      {[&] { c_.RestartForUpdate(ctx_, restart); },
       [](const json& r) {
         return Answer<api::RestartForUpdateResult>({{"receipt", r}});
       }},
  };
  // Answered in turn: a receipt of another command, one of the outcome UNSPECIFIED, none.
  for (const Case& k : cases) {
    // The explicit json(nullptr) keeps the list's elements all of type json. All six answers are
    // queued before the first call, three per case, in the order in which the next loop uses them.
    for (const json& receipt : {Receipt("other"), Receipt("c1", 0), json(nullptr)}) {
      gw_->Answer(200, k.answer(receipt));
    }
  }
  for (const Case& k : cases) {
    // Answered with the receipt of "other". For the restart, which sent "c1", this shows that the
    // ids are not compared. The second call gets outcome 0, and the third has no receipt.
    EXPECT_NO_THROW(k.call());
    EXPECT_NO_THROW(k.call());
    EXPECT_TRUE(base::Throws(k.call, ErrMalformedResponse));
  }
  std::vector<testing::Recorded> seen = Seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/host/v1/update");
  // Requests 0 to 2 are the three ApplyUpdate calls, so index 3 is the first restart.
  EXPECT_EQ(seen[3].target, "/host/v1/update/restart");
  EXPECT_EQ(json::parse(seen[3].body)["write_meta"]["command_id"], "c1");
}

TEST_F(CallsTest, ChatMessageCallsNeedACommandIDButNoReceipt) {
  api::SendChatMessageRequest send;
  send.Chat = "c1";
  send.Body = "hi";
  api::RetractChatMessageRequest retract;
  retract.Chat = "c1";
  retract.Message = "m1";
  api::MarkReplyRequestRequest mark;
  mark.Chat = "c1";
  // The lambdas capture the requests by reference, so a WriteMeta assigned later takes effect in
  // the same calls without building them again.
  std::function<void()> calls[] = {[&] { c_.SendChatMessage(ctx_, send); },
                                   [&] { c_.RetractChatMessage(ctx_, retract); },
                                   [&] { c_.MarkReplyRequest(ctx_, mark); }};
  for (const auto& call : calls) EXPECT_TRUE(base::Throws(call, ErrWriteRequiresCommandID));
  send.WriteMeta = Meta("");
  EXPECT_TRUE(base::Throws(calls[0], ErrWriteRequiresCommandID));
  EXPECT_TRUE(Seen().empty());

  // One WriteMeta object is shared by the three requests; a change to it through one would show in
  // all of them.
  send.WriteMeta = retract.WriteMeta = mark.WriteMeta = Meta("w1");
  // Three chat answers for the three calls, then one for the group chat further down. None has a
  // receipt added, and the calls must accept that.
  for (int i = 0; i < 3; ++i) gw_->Answer(200, Answer<api::ChatWriteResult>());
  gw_->Answer(200, Answer<api::GroupChatResult>());
  for (const auto& call : calls) EXPECT_NO_THROW(call());
  std::vector<testing::Recorded> seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/chat/v1/chats/c1/messages");
  EXPECT_EQ(seen[1].target, "/chat/v1/chats/c1/messages/m1/retract");
  EXPECT_EQ(seen[2].target, "/chat/v1/chats/c1/reply-request");

  // The group chat calls are sent as they are, command id or none.
  api::CreateGroupChatRequest group;
  group.Org = "o1";
  group.Members = std::vector<std::string>{"ann"};
  // The group request has no WriteMeta, and yet it is sent and its answer accepted.
  EXPECT_NO_THROW(c_.CreateGroupChat(ctx_, group));
  ASSERT_EQ(Seen().size(), 4u);
  EXPECT_EQ(Seen()[3].target, "/chat/v1/chats/groups");
}

// Reads and writes share these result types, so the record itself cannot require a receipt. The
// write calls must demand it themselves, while the read of the same type accepts an answer without
// one.
TEST_F(CallsTest, WritesWithAnOptionalReceiptStillNeedIt) {
  api::CreateAgentRequest agent;
  agent.WriteMeta = Meta("c1");
  agent.Name = "bot";
  api::CreateSkillRequest skill;
  skill.WriteMeta = Meta("c1");
  skill.Name = "s";
  // Two bare answers: CreateAgent fails on the first and GetHostedAgent accepts the second. The
  // third, with a receipt, lets CreateAgent pass; the skill calls repeat the pattern.
  for (int i = 0; i < 2; ++i) gw_->Answer(200, Answer<api::HostedAgentResult>());
  gw_->Answer(200, Answer<api::HostedAgentResult>({{"receipt", Receipt("c1")}}));
  for (int i = 0; i < 2; ++i) gw_->Answer(200, Answer<api::SkillResult>());
  gw_->Answer(200, Answer<api::SkillResult>({{"receipt", Receipt("c1")}}));

  EXPECT_EQ(base::FailureText([&] { c_.CreateAgent(ctx_, agent); }),
            std::string(kMalformed) + "missing receipt");
  EXPECT_NO_THROW(c_.GetHostedAgent(ctx_, "bot"));
  EXPECT_NO_THROW(c_.CreateAgent(ctx_, agent));
  EXPECT_EQ(base::FailureText([&] { c_.CreateSkill(ctx_, skill); }),
            std::string(kMalformed) + "missing receipt");
  EXPECT_NO_THROW(c_.GetSkill(ctx_, "sk1"));
  EXPECT_NO_THROW(c_.CreateSkill(ctx_, skill));

  // A typed write without a command id sends nothing.
  skill.WriteMeta = nullptr;
  EXPECT_TRUE(base::Throws([&] { c_.CreateSkill(ctx_, skill); }, ErrWriteRequiresCommandID));
  // Three agent calls and three skill calls. The last CreateSkill was refused before sending and
  // adds nothing.
  EXPECT_EQ(Seen().size(), 6u);
}

TEST_F(CallsTest, ListSessionMetaDropsEmptyFiltersFromACopy) {
  // An optional that holds "" is set, not absent. The three blank filters must still stay out of
  // the query, leaving only label=bug and limit=5.
  api::ListSessionMetaRequest in;
  in.Project = "";
  in.Cursor = "";
  in.Label = "bug";
  in.Owner = "";
  in.Limit = 5;
  gw_->Answer(200, Answer<api::ListSessionMetaResult>());
  c_.ListSessionMeta(ctx_, in);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].target, "/sessions/v1/sessions?label=bug&limit=5");
  // The caller's request still holds its empty strings, so the filters were dropped from a copy
  // and the same request can be used again.
  EXPECT_EQ(in.Project, std::optional<std::string>(""));
  EXPECT_EQ(in.Cursor, std::optional<std::string>(""));
  EXPECT_EQ(in.Owner, std::optional<std::string>(""));
}

// ---------------------------------------------------------------------------------------------
// Over the host's socket

TEST(CallsSocketTest, ATypedReadAndWriteRoundTrip) {
  // Declared before the server, so it is destroyed after it: the directory holding the socket
  // outlives the server that listens there.
  base::TempDir dir("calls");
  std::string socket = dir.path() + "/host.sock";
  auto gw = std::make_shared<testing::Recorder>();
  httpapi::Server server(gw);
  // Has to come before the first call, since the client connects to this path when it sends a
  // request.
  server.ListenUnix(socket);
  // A client made this way opens a new connection for each request, so the two calls below also
  // show that the server accepts a second one.
  Client c = Client::NewSocket(socket, "tok");
  base::Context ctx;

  // The agent record has required fields of its own, so it starts from the least answer, and only
  // the name checked below is filled in.
  json agent = Least(api::HostedAgent::kDescription);
  agent["name"] = "bot";
  gw->Answer(200, json{{"receipt", Receipt("c1")}}.dump());
  gw->Answer(200, json{{"agent", agent}}.dump());
  api::PauseAgentRequest pause;
  pause.Name = "bot";
  pause.WriteMeta = Meta("c1");
  // The two calls go to different services: the pause to "sessions", the read to "agent".
  EXPECT_EQ(c.PauseRemoteAgent(ctx, pause).Receipt->CommandID, "c1");
  EXPECT_EQ(c.GetHostedAgent(ctx, "bot").Agent->Name, "bot");

  std::vector<testing::Recorded> seen = gw->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/sessions/v1/agents/bot/pause");
  EXPECT_EQ(seen[0].body, R"({"write_meta":{"command_id":"c1"},"name":"bot"})");
  // The token given to NewSocket arrives as a bearer credential. The in-process client of the
  // other tests has no token source and sends no such header.
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/agent/v1/agents/bot");
}

}  // namespace
}  // namespace quav::client
