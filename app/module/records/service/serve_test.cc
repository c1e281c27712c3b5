// Serving the account routes against the scripted account server through the real client: the
// host's own routes, the path as received, receipts, the write marks, the signed-out readers,
// the hooks, and the read decision over a test reader of the real copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/internal/contract/contract.h"
#include "app/module/records/service/http.h"
#include "app/module/records/service/keeping.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/service_testing.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/session.h"
#include "app/port/testing/host.h"
#include "app/port/testing/link.h"
#include "app/port/testing/project.h"
#include "app/port/testing/session.h"
#include "base/error_testing.h"
#include "base/http.h"
#include "server/api/fail/fail.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/envelope.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

namespace {

using server::testing::AccountServer;
using server::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// The reason key of an error envelope.
std::string ReasonOf(const std::string& body) {
  // A body without an error envelope gives the empty string, so comparing the result with a reason
  // key also shows that the call was refused.
  auto e = api::FromJSON<api::ErrorResponse>(body);
  if (!e.Error || !e.Error->Reason) return "";
  return e.Error->Reason->Key;
}

// The fixture joins a service, the real client and a scripted server. The login carries the
// server's address and the token tok_1, and that pair is also what the frames and the write marks
// are filed under, so a frame applied with another token would not belong to this login. Tests
// that need other options replace svc_ through Remake; readers, marks and live feeds set on the
// old service have to be set up again on the new one.
class ServeTest : public testing::RecordsTest {
 protected:
  // The login is set before the service is made, because its address is that of the scripted
  // server, and the helpers below feed frames under the same address and token.
  void SetUp() override {
    RecordsTest::SetUp();
    login_.Set(testing::Login("acc_1", "tok_1", server_.Url()));
    svc_ = Remake();
    svc_->login().signedIn();
  }

  // The edit runs after Server is set, so a test can add options or override the client as well. A
  // null edit leaves the defaults of Make.
  std::unique_ptr<Service> Remake(const std::function<void(Options&)>& edit = nullptr) {
    return Make([&](Options& o) {
      o.Server = &client_;
      if (edit) edit(o);
    });
  }

  // Serves one call of the route at the target, as the records module's handler would.
  base::http::RecordingWriter Call(std::string_view key, std::string method, std::string target,
                                   std::optional<std::string> body = std::nullopt) {
    // The target goes in raw, escapes and query included, since several tests check the exact text
    // that arrives at the server. A missing body is not the same as the body "{}": reads and
    // deletes pass none.
    return testing::Serve(*svc_, key, std::move(method), std::move(target), std::move(body));
  }

  // A reader of the projects in the real copy.
  CopyRead ProjectsReader() {
    // The lambda holds the fixture rather than a service, so it reads whichever service svc_
    // points to when it runs. It ignores the request, so a limit or a cursor changes nothing in
    // its answer; tests use that to tell a copy answer from a server answer.
    CopyRead read;
    read.query = readOf<api::ListProjectsRequest, api::ListProjectsResult>(
        [this](const port::Login& login, const api::ListProjectsRequest&,
               bool) -> std::optional<api::ListProjectsResult> {
          api::ListProjectsResult out;
          // The list is created before the loop, so a copy without projects answers with an empty
          // list instead of an unset field.
          out.Items.emplace();
          for (const std::string& body :
               svc_->listings().records(login.Server, "project", "project", "", true)) {
            out.Items->push_back(std::make_shared<api::Project>(api::FromJSON<api::Project>(body)));
          }
          return out;
        });
    return read;
  }

  // A reader of the device tree in the real copy.
  CopyRead TreeReader() {
    // This works as ProjectsReader does, but each stored body becomes the Device inside a tree
    // entry. The records are filed under source "devices" and kind "device", which differ, while
    // projects use "project" for both.
    CopyRead read;
    read.query = readOf<api::ListTreeRequest, api::ListTreeResult>(
        [this](const port::Login& login, const api::ListTreeRequest&,
               bool) -> std::optional<api::ListTreeResult> {
          api::ListTreeResult out;
          out.Devices.emplace();
          for (const std::string& body :
               svc_->listings().records(login.Server, "devices", "device", "", true)) {
            out.Devices->push_back(std::make_shared<api::TreeDevice>());
            out.Devices->back()->Device =
                std::make_shared<api::Device>(api::FromJSON<api::Device>(body));
          }
          return out;
        });
    return read;
  }

  // The devices feed as the device link reports it: a device at seq, and the feed live.
  void ApplyDevice(int64_t seq, std::string id) {
    // The body is put together as text, so the id must need no JSON escaping. The frame both
    // stores the device at seq and moves the feed's position to seq: ApplyDevice(12, "dev_c")
    // after ApplyDevice(3, "dev_a") takes the copy from 3 straight to 12.
    svc_->linkFeed().LinkFrame(
        server_.Url(), "tok_1",
        testing::Frame().Put(seq, "device", id, R"({"id":")" + id + R"("})").Upto(seq));
  }
  // A live devices copy at 3 read by the tree reader, and a write of this host whose answer
  // says it reached 12; the server's tree is "from_server".
  void WroteAtTwelve() {
    // When this returns, the copy is live but stands at 3, while the write's answer named position
    // 12 for devices. A read that must see the write therefore cannot use the copy yet. The copy
    // holds dev_a and the server's tree holds from_server, so the id in an answer tells which of
    // the two gave it.
    svc_->serving().tables().copyReads["devices.ListTree"] = TreeReader();
    server_.Answer("devices", "RemoveDevice", Reply::Json("{}").Positions("devices=12"));
    server_.Answer("devices", "ListTree",
                   Reply::Json(R"({"devices":[{"device":{"id":"from_server"}}]})"));
    ApplyDevice(3, "dev_a");
    DevicesLive();
    ASSERT_EQ(Call("devices.RemoveDevice", "POST", "/devices/v1/devices/dev_b/remove").status(),
              200);
  }
  // Liveness is reported apart from the frames. A copy that has had a frame but not this call
  // counts as synced and not live, and its answers are stamped with copy_synced_at.
  void DevicesLive() { svc_->linkFeed().LinkLive(server_.Url(), "tok_1", true, false, ""); }

  void ApplyProject(int64_t seq, std::string id, std::string name) {
    // The project feed gets frames here but is never reported live, so in these tests the project
    // copy answers when the server does not, or when a copy cursor asks for it. The id and name go
    // into the JSON text unescaped and must be plain.
    svc_->copy().applyFrame(
        server_.Url(), "tok_1", "project",
        testing::Frame()
            .Put(seq, "project", id,
                 R"({"id":")" + id + R"(","name":")" + name + R"(","version":"1"})")
            .Upto(seq));
  }

  // A scripted answer serves repeated calls of its operation until another Answer for the same
  // operation takes its place. Tests rely on both: they count repeated calls against one script,
  // and they switch a server from 502 to a refusal halfway through.
  AccountServer server_;
  server::Client client_;
};

TEST_F(ServeTest, TheHostsOwnRoutesAreRefusedWithoutAServerCall) {
  struct Case {
    std::string key, method, target, reason;
  } cases[] = {
      {"identity.SignUp", "POST", "/identity/v1/signup", "records.sign_in_op"},
      {"devices.Link", "GET", "/devices/v1/link", "records.host_own_op"},
      {"chat.StreamFeed", "GET", "/chat/v1/feed", "records.host_own_op"},
  };
  for (const Case& c : cases) {
    // Method and path are looked up in the route table by key, so the call has the shape the route
    // is registered with.
    const routes::Op& op = testing::OpOf(c.key);
    base::http::RecordingWriter w = Call(c.key, op.Method.str(), op.Path.str(), "{}");
    EXPECT_EQ(w.status(), 422) << c.key;
    EXPECT_EQ(ReasonOf(w.body()), c.reason) << c.key;
    EXPECT_THAT(w.body(), HasSubstr(c.key));
  }
  // No request was recorded, so the refusal comes before the client is used, not from the server's
  // answer.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(Service::HostOwn("devices.Link"));
  EXPECT_TRUE(Service::HostOwn("identity.SignUp"));
  // The feed route was refused above with the same reason as devices.Link, yet HostOwn says false
  // for it. HostOwn is therefore not the full list of what Serve refuses, and one must not be
  // swapped for the other.
  EXPECT_FALSE(Service::HostOwn("chat.StreamFeed"));
  EXPECT_FALSE(Service::HostOwn("chat.SendChatMessage"));
}

TEST_F(ServeTest, APassedCallSendsThePathAsReceivedWithItsEscapes) {
  // Targets without a script of their own get an empty object, so a call that lands on another
  // route can be told by its recorded op.
  server_.OnOther([](const server::testing::Request&) { return Reply::Json("{}"); });
  server_.Answer("chat", "SendChatMessage", Reply::Json(R"({"message":{"id":"m_1"}})"));

  // Both escapes matter. Decoding the path would turn ch%201 into "ch 1", and decoding the query
  // would turn a%2Fb into a/b; the target compared below must hold them exactly as they came in.
  base::http::RecordingWriter w = Call(
      "chat.SendChatMessage", "POST", "/chat/v1/chats/ch%201/messages?x=a%2Fb", R"({"body":"hi"})");
  EXPECT_EQ(w.status(), 200) << w.body();
  // A decoded "%2F.." would climb out of the chat route into the server's admin routes.
  Call("chat.SendChatMessage", "POST", "/chat/v1/chats/c%2F..%2F..%2Fadmin%2Fv1%2Fusers/messages",
       R"({"body":"hi"})");

  std::vector<server::testing::Request> got = server_.Requests();
  // The checks below index both requests, so the count is asserted and not merely expected.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].op, "chat.SendChatMessage");
  EXPECT_EQ(got[0].target, "/chat/v1/chats/ch%201/messages?x=a%2Fb");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer tok_1");
  // With %2F left alone, everything between "chats/" and "/messages" is one path segment, a
  // strange chat id, and the request still matches the chat route. Decoded, the same text would
  // hold real slashes and ".." steps.
  EXPECT_EQ(got[1].target, "/chat/v1/chats/c%2F..%2F..%2Fadmin%2Fv1%2Fusers/messages");
  EXPECT_THAT(got[1].op, Not(HasSubstr("admin")));
}

TEST_F(ServeTest, ASentMessagesNotLiveIsTheHostsWordFromThePresenceItHolds) {
  // The host holds no presence of the recipients, so none of them counts as not live, whatever
  // the server said.
  const std::string answer =
      R"({"message":{"id":"m_1","to":["acc_x","acc_y"]},"not_live":["acc_x"]})";
  // The server names acc_x as not live, so if its answer were passed on untouched the last check
  // would find one entry.
  server_.Answer("chat", "SendChatMessage", Reply::Json(answer));
  base::http::RecordingWriter w =
      Call("chat.SendChatMessage", "POST", "/chat/v1/chats/ch_1/messages", R"({"body":"hi"})");
  EXPECT_EQ(w.status(), 200);
  const auto got = api::FromJSON<api::ChatWriteResult>(w.body());
  ASSERT_NE(got.Message, nullptr);
  EXPECT_EQ(got.Message->ID, "m_1");
  // An unset list and an empty list both say that nobody is known to be not live, so either form
  // is accepted.
  EXPECT_TRUE(!got.NotLive || got.NotLive->empty()) << w.body();
}

TEST_F(ServeTest, AWriteUnderOneCommandIdReachesTheServerOnce) {
  server_.Answer("memory", "CreateMemory",
                 Reply::Json(R"({"receipt":{"command_id":"c1","outcome":1}})"));
  // The command id sits in write_meta inside the body. Its receipt is tied to the whole request,
  // as the third call shows.
  const std::string body = R"({"text":"tea","write_meta":{"command_id":"c1"}})";
  auto create = [&](const std::string& b) {
    return Call("memory.CreateMemory", "POST", "/memory/v1/memories", b);
  };

  // The first call goes to the server and its answer is kept. The second is answered from the kept
  // receipt, where outcome 1 is rewritten to 2, the value that marks a replay, so a caller can
  // tell that nothing was written again.
  base::http::RecordingWriter first = create(body);
  base::http::RecordingWriter again = create(body);
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(again.status(), 200);
  EXPECT_THAT(first.body(), HasSubstr(R"("outcome":1)"));
  EXPECT_THAT(again.body(), HasSubstr(R"("outcome":2)"));
  EXPECT_EQ(server_.RequestsOf("memory.CreateMemory").size(), 1u);
  // Two calls count as one write, since the replay adds no second receipt.
  EXPECT_EQ(svc_->sync().writes(), 1);

  // The id c1 now comes with "coffee" in place of "tea". Replaying the old answer would claim a
  // write that never took place, so the call is refused here, and the server's count stays at 1.
  base::http::RecordingWriter other =
      create(R"({"text":"coffee","write_meta":{"command_id":"c1"}})");
  EXPECT_EQ(ReasonOf(other.body()), "common.command_id_was_already_used") << other.body();
  EXPECT_EQ(server_.RequestsOf("memory.CreateMemory").size(), 1u);
}

TEST_F(ServeTest, ACommandIdUsedAgainForAnotherOperationIsItsReuse) {
  server_.Answer("sessions", "PauseAgent", Reply::Json(R"({"agent":{"name":"ag"}})"));
  server_.Answer("sessions", "ResumeAgent", Reply::Json(R"({"agent":{"name":"ag"}})"));
  // Both operations read the same request, so the bodies are the same.
  const std::string body = R"({"name":"ag","write_meta":{"command_id":"c3"}})";
  // This call succeeds and leaves a receipt for c3, which the resume below then runs into.
  base::http::RecordingWriter paused =
      Call("sessions.PauseAgent", "POST", "/sessions/v1/agents/ag/pause", body);
  EXPECT_EQ(paused.status(), 200) << paused.body();
  base::http::RecordingWriter resumed =
      Call("sessions.ResumeAgent", "POST", "/sessions/v1/agents/ag/resume", body);
  // With equal bodies, comparing the body alone would take the resume for a repeat and answer it
  // with the pause's result. The receipt has to cover the operation too.
  EXPECT_EQ(ReasonOf(resumed.body()), "common.command_id_was_already_used") << resumed.body();
  EXPECT_EQ(server_.RequestsOf("sessions.PauseAgent").size(), 1u);
  EXPECT_TRUE(server_.RequestsOf("sessions.ResumeAgent").empty());
}

TEST_F(ServeTest, ADeleteIsReceiptedByItsQuerysCommandId) {
  server_.Answer("project", "DeleteProject",
                 Reply::Json(R"({"receipt":{"command_id":"d1","outcome":1}})"));
  auto remove = [&](const std::string& target) {
    return Call("project.DeleteProject", "DELETE", target);
  };
  // A delete carries no body here, so its command id is read from the query. The first call
  // reaches the server and the second is replayed with outcome 2, as for a write with a body.
  base::http::RecordingWriter first = remove("/project/v1/projects/pr_1?command_id=d1");
  base::http::RecordingWriter again = remove("/project/v1/projects/pr_1?command_id=d1");
  EXPECT_EQ(first.status(), 200) << first.body();
  EXPECT_EQ(again.status(), 200) << again.body();
  EXPECT_THAT(again.body(), HasSubstr(R"("outcome":2)"));
  EXPECT_EQ(server_.RequestsOf("project.DeleteProject").size(), 1u);

  // The same id for another project is its reuse; without one every call reaches the server.
  base::http::RecordingWriter other = remove("/project/v1/projects/pr_2?command_id=d1");
  EXPECT_EQ(ReasonOf(other.body()), "common.command_id_was_already_used") << other.body();
  EXPECT_EQ(server_.RequestsOf("project.DeleteProject").size(), 1u);
  // These two calls carry no command id and are otherwise the same, yet neither is replayed: one
  // earlier request and these two make the 3 counted below.
  remove("/project/v1/projects/pr_3");
  remove("/project/v1/projects/pr_3");
  EXPECT_EQ(server_.RequestsOf("project.DeleteProject").size(), 3u);
}

TEST_F(ServeTest, AServerRefusalPassesUnchangedAndKeepsNoReceipt) {
  // The refusal carries an envelope with a code and a field, which makes it an answer of the
  // server. Status, text and content type reach the caller as they are, in contrast to a bare 502,
  // which is treated as no answer.
  server_.Answer("chat", "SendChatMessage",
                 Reply::Refused(409, api::Code::VERSION_CONFLICT, "moved on", "expected_version"));
  const std::string body = R"({"body":"hi","write_meta":{"command_id":"c2"}})";
  base::http::RecordingWriter w =
      Call("chat.SendChatMessage", "POST", "/chat/v1/chats/ch_1/messages", body);
  EXPECT_EQ(w.status(), 409);
  EXPECT_THAT(w.body(), HasSubstr("moved on"));
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/json");
  // The same body with the same command id is sent again. Had the refusal been kept as a receipt,
  // this call would be answered here and the count would stay at 1; it must go out, because the
  // caller may succeed on a later try.
  Call("chat.SendChatMessage", "POST", "/chat/v1/chats/ch_1/messages", body);
  EXPECT_EQ(server_.RequestsOf("chat.SendChatMessage").size(), 2u);
  EXPECT_EQ(svc_->sync().writes(), 0);
}

// After a write the copy may lag behind the server. Where the answer names a position, the mark is
// that number, such as chat=12; for what it gives no position for, the copy counts as blind for a
// fixed time. UpdateMe shows both at once: chat is marked at 3, and people, which the answer does
// not mention, goes blind.
TEST_F(ServeTest, AWriteMarksTheCopyBehindByItsPositionsOrForAWhile) {
  struct Case {
    std::string key, method, target, positions;
    std::map<std::string, int64_t> written;
    std::vector<std::string> blind;
  } cases[] = {
      {"chat.SendChatMessage",
       "POST",
       "/chat/v1/chats/ch_1/messages",
       "chat=12",
       {{"chat", 12}},
       {}},
      {"sessions.PinSession",
       "POST",
       "/sessions/v1/sessions/se_1/pin",
       "",
       {},
       {"session", "sessions", "viewer"}},
      {"identity.UpdateMe", "POST", "/identity/v1/me", "chat=3", {{"chat", 3}}, {"people"}},
  };
  for (const Case& c : cases) {
    // A new service for each case starts without marks, so the marks found below are those of this
    // one write.
    svc_ = Remake();
    const routes::Op& op = testing::OpOf(c.key);
    Reply reply = Reply::Json("{}");
    // A case without positions sends no such header at all, which is what leads PinSession to its
    // three blind entries.
    if (!c.positions.empty()) reply.Positions(c.positions);
    server_.Answer(op.Service, op.Name, reply);
    base::http::RecordingWriter w = Call(c.key, op.Method.str(), c.target, "{}");
    ASSERT_EQ(w.status(), 200) << c.key << " " << w.body();

    // The keys are the server's address, the token and the name, each of the first two followed by
    // a zero byte. That byte is built with std::string(1, '\0'), since a literal "\0" would be
    // appended as an empty string and the prefix would come out too short.
    const WriteMarks s = svc_->serving().writeMarks();
    const std::string prefix =
        server_.Url() + std::string(1, '\0') + "tok_1" + std::string(1, '\0');
    std::map<std::string, int64_t> written;
    // Cutting off the prefix by length leaves the bare name, so the result can be compared with
    // the case's table.
    for (const auto& [k, at] : s.written) written[k.substr(prefix.size())] = at;
    std::vector<std::string> blind;
    for (const auto& [k, until] : s.blind) {
      blind.push_back(k.substr(prefix.size()));
      // The blind time is two seconds from the write. The clock belongs to the fixture and does
      // not move in this test, so the end can be compared exactly.
      EXPECT_EQ(until, clock_.Now() + 2 * base::kSecond);
    }
    EXPECT_EQ(written, c.written) << c.key;
    EXPECT_EQ(blind, c.blind) << c.key;
  }
}

TEST_F(ServeTest, AServerThatDoesNotAnswerIsTheHostsCopyOrNone) {
  // A 502 with an HTML page comes from something in front of the server and holds no error
  // envelope. It counts as the server not answering, so its status and its page are not passed on.
  server_.Answer("chat", "SendChatMessage", Reply::Bare(502, "<html>bad gateway</html>"));
  base::http::RecordingWriter on =
      Call("chat.SendChatMessage", "POST", "/chat/v1/chats/ch_1/messages", "{}");
  EXPECT_EQ(on.status(), 503) << on.body();
  // With syncing on, the host does keep copies, so the reason must not claim otherwise, although
  // the status is 503 in both halves of the test.
  EXPECT_NE(ReasonOf(on.body()), "records.host_keeps_no_copy");

  // Turning Sync off makes a host that keeps no copy at all. The reason then says so, and the text
  // still mentions that the server gave no answer.
  svc_ = Remake([](Options& o) { o.Sync = false; });
  base::http::RecordingWriter off =
      Call("chat.SendChatMessage", "POST", "/chat/v1/chats/ch_1/messages", "{}");
  EXPECT_EQ(off.status(), 503);
  EXPECT_EQ(ReasonOf(off.body()), "records.host_keeps_no_copy");
  EXPECT_THAT(off.body(), HasSubstr("the server did not answer"));
}

TEST_F(ServeTest, SignedOutOnlyTheLocalOwnersReadersAnswer) {
  port::testing::FakeDeviceOwners owners;
  port::testing::FakePersonalOps personal;
  int listed = 0;
  // The signed-out reader is registered under its route key. Typed wraps a plain function on the
  // request and result types into the untyped form that the table holds.
  svc_ = Remake([&](Options& o) {
    o.Owners = &owners;
    o.Personal = &personal;
    o.SignedOut["project.ListProjects"] = Typed<api::ListProjectsRequest, api::ListProjectsResult>(
        [&](const api::ListProjectsRequest&) {
          // The counter shows at the end that the reader ran for the first call and was not even
          // run once the device had another owner.
          ++listed;
          api::ListProjectsResult r;
          r.Items.emplace();
          r.Items->push_back(std::make_shared<api::Project>());
          r.Items->back()->Name = "kept here";
          return r;
        });
  });
  // The login is dropped after the service was made, so this also shows that the service follows a
  // sign-out without being made again.
  login_.Set(std::nullopt);

  base::http::RecordingWriter w = Call("project.ListProjects", "GET", "/project/v1/projects");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("kept here"));
  // The personal owner's session ops are this host's own.
  base::http::RecordingWriter op = Call("sessions.GetSessionOp", "GET", "/sessions/v1/ops/op_1");
  // The reason is the personal owner's own word that it holds no such op. A call that was stopped
  // for being signed out would give the reason checked next.
  EXPECT_EQ(ReasonOf(op.body()), "records.no_op") << op.body();
  // A route without a signed-out reader fails as signed out.
  base::http::RecordingWriter chat = Call("chat.ListChats", "GET", "/chat/v1/chats");
  EXPECT_EQ(ReasonOf(chat.body()), "link.host_signed_out_run_quav") << chat.body();

  // Naming an account as the device's current owner closes the reader that answered a moment ago,
  // so data kept for the local owner is not shown. The same route now fails as signed out, and
  // listed stays at 1.
  owners.current = "acc_9";
  base::http::RecordingWriter other = Call("project.ListProjects", "GET", "/project/v1/projects");
  EXPECT_EQ(ReasonOf(other.body()), "link.host_signed_out_run_quav") << other.body();
  EXPECT_EQ(listed, 1);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ServeTest, DisconnectingThisHostIsRefused) {
  server_.Answer("devices", "DisconnectDevice", Reply::Json("{}"));
  // The service's own device id is put between two escaped spaces below. The path value has to be
  // decoded and trimmed before the comparison, or " id " would pass for some other device and the
  // call would go to the server.
  const std::string self = svc_->DeviceID();
  base::http::RecordingWriter w =
      Call("devices.DisconnectDevice", "POST", "/devices/v1/devices/%20" + self + "%20/disconnect");
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(ReasonOf(w.body()), "records.host_sign_out_here_instead");
  // The refusal happens before any request, even though the script above would have answered the
  // call with success.
  EXPECT_TRUE(server_.Requests().empty());

  // Another device's id goes through, which shows that the check is on the id and does not close
  // the whole route.
  base::http::RecordingWriter other =
      Call("devices.DisconnectDevice", "POST", "/devices/v1/devices/dev_other/disconnect");
  EXPECT_EQ(other.status(), 200) << other.body();
  ASSERT_EQ(server_.RequestsOf("devices.DisconnectDevice").size(), 1u);
  EXPECT_EQ(server_.RequestsOf("devices.DisconnectDevice")[0].target,
            "/devices/v1/devices/dev_other/disconnect");
}

TEST_F(ServeTest, ASendWithoutAnOpIdCarriesOneMadeFromItsCommand) {
  server_.Answer("sessions", "SendSessionOp", Reply::Json("{}"));
  // The helper returns the id found in the last request that reached the server, that is, after
  // the service has filled it in.
  auto sent = [&](const std::string& body) {
    Call("sessions.SendSessionOp", "POST", "/sessions/v1/ops", body);
    auto got = server_.RequestsOf("sessions.SendSessionOp");
    return api::FromJSON<api::SendSessionOpRequest>(got.back().body).GetID();
  };
  // The body has no id, so one is made from the command id. Its three letters "op_" and 32 hex
  // digits give the 35 characters checked next.
  const std::string a = sent(R"({"kind":1,"write_meta":{"command_id":"k1"}})");
  EXPECT_EQ(a.size(), 35u);
  EXPECT_TRUE(hostcontract::HexID(a, "op_")) << a;
  EXPECT_EQ(sent(R"({"kind":2,"write_meta":{"command_id":"k1"}})"), a);
  // Another command id, k2, gives another op id, so two separate sends cannot be taken for one.
  EXPECT_NE(sent(R"({"kind":1,"write_meta":{"command_id":"k2"}})"), a);
  // An id that the caller gave is kept as it is; nothing is derived over it.
  EXPECT_EQ(sent(R"({"id":"op_given","kind":1,"write_meta":{"command_id":"k3"}})"), "op_given");

  // With neither an id nor a command id there is nothing to derive from, so the send is refused. A
  // random id would make a repeated send look like a new op.
  base::http::RecordingWriter bare =
      Call("sessions.SendSessionOp", "POST", "/sessions/v1/ops", "{}");
  EXPECT_EQ(ReasonOf(bare.body()), "common.write_meta_command_id_required");

  // This device's stamps of the op come before its built-in hook, and their refusal stops it.
  port::testing::FakeRequestStamps titled;
  // The stamps come with the list of operations they apply to. The cast in the function below
  // relies on that list: the request arrives as an untyped pointer, and with this single entry it
  // must be a SendSessionOpRequest.
  titled.ops = {"sessions.SendSessionOp"};
  titled.stamp = [](std::string_view, const void* req) -> std::shared_ptr<const void> {
    // The stamp works on its own copy and hands that back, since the request it is given is const.
    auto out = std::make_shared<api::SendSessionOpRequest>(
        *static_cast<const api::SendSessionOpRequest*>(req));
    // The caller's title is checked before it is overwritten, and the check throws on a title it
    // does not accept. "a b" has a space and is refused, while a missing title skips the check and
    // ends up as "stamped".
    if (out->Title) hostcontract::CheckID("title", *out->Title);
    out->Title = "stamped";
    return out;
  };
  const SessionReads reads{.Stamps = &titled};
  // The options keep a pointer to reads, which in turn points to titled, so both have to exist for
  // as long as calls are served.
  svc_ = Remake([&](Options& o) { o.Sessions = &reads; });
  Call("sessions.SendSessionOp", "POST", "/sessions/v1/ops",
       R"({"kind":1,"write_meta":{"command_id":"k4"}})");
  // The count is taken after the accepted send, so the last line can show that the refused one
  // added nothing.
  const size_t passed = server_.RequestsOf("sessions.SendSessionOp").size();
  auto got = api::FromJSON<api::SendSessionOpRequest>(
      server_.RequestsOf("sessions.SendSessionOp").back().body);
  EXPECT_EQ(got.GetTitle(), "stamped");
  // No id is filled in here, although the body has a command id as in the first calls. With a
  // stamp for this operation in place, the id is left to the stamp, and this one sets none.
  EXPECT_FALSE(got.ID.has_value());
  base::http::RecordingWriter refused = Call("sessions.SendSessionOp", "POST", "/sessions/v1/ops",
                                             R"({"title":"a b","write_meta":{"command_id":"k5"}})");
  EXPECT_EQ(ReasonOf(refused.body()), "common.must_1_128_characters_letters") << refused.body();
  EXPECT_EQ(server_.RequestsOf("sessions.SendSessionOp").size(), passed);
}

TEST_F(ServeTest, AChatWriteDropsTheHeldInboxCounts) {
  server_.Answer("chat", "SendChatMessage", Reply::Json("{}"));
  int fetched = 0;
  // This reads the held inbox summary and counts how often it has to be fetched. The fetched body
  // may be held for 30 seconds, and the test's clock stands still, so the extra fetch after the
  // write cannot come from the entry running out.
  auto read = [&] {
    return svc_->held().unread().answer(
        svc_->held(), "summary", false,
        [&] {
          ++fetched;
          return heldBody{R"({"unread":1})", ender{"", 30 * base::kSecond}};
        },
        svc_->login().signedIn());
  };
  read();
  read();
  EXPECT_EQ(fetched, 1);
  // The write has to drop the held counts, since a sent message can change them. The next read
  // then fetches again, which takes the count from 1 to 2.
  Call("chat.SendChatMessage", "POST", "/chat/v1/chats/ch_1/messages", "{}");
  read();
  EXPECT_EQ(fetched, 2);
}

TEST_F(ServeTest, ResettingASettingMovesTheSettingsMark) {
  server_.Answer("voice", "ResetAccountSetting", Reply::Json("{}"));
  // The mark is read before the call and compared as a difference, so the test does not depend on
  // where the counter starts.
  const int64_t before = svc_->marks().mark("settings");
  Call("voice.ResetAccountSetting", "DELETE", "/voice/v1/me/settings/voice.feishu");
  EXPECT_EQ(svc_->marks().mark("settings"), before + 1);
}

TEST_F(ServeTest, RevokingThisDeviceTellsTheLink) {
  port::testing::FakeDeviceLink link;
  // The options are filled inside a lambda that is called at once, and the link is among them from
  // the start. The service is made directly and not through Remake, so these fields are the ones
  // the test sets.
  svc_ = Service::New(*st_, [&] {
    Options o;
    o.Server = &client_;
    o.Login = &login_;
    o.Link = &link;
    o.Now = &clock_;
    return o;
  }());
  EXPECT_EQ(link.followed, 0) << "the records module hands the link the feed, not the service";
  server_.Answer("devices", "RevokeDevice", Reply::Json("{}"));
  // Revoking another device succeeds but leaves this host's link alone.
  Call("devices.RevokeDevice", "POST", "/devices/v1/devices/dev_other/revoke");
  EXPECT_EQ(link.revoked, 0);
  // Only the device id in the path differs from the call before. When it is this host's own, the
  // link is told once, after which the host's credentials no longer hold.
  Call("devices.RevokeDevice", "POST", "/devices/v1/devices/" + svc_->DeviceID() + "/revoke");
  EXPECT_EQ(link.revoked, 1);
}

TEST_F(ServeTest, EveryCopyRouteHasAReaderAndOneWithoutIsNamed) {
  // An empty string means that no copy route lacks its reader. It is checked on an untouched
  // service first, so a copy route added without a reader shows up here by name.
  EXPECT_EQ(svc_->serving().missingReaders(), "");
  svc_->serving().tables().copyReads.erase("chat.ListChats");
  svc_->serving().tables().copyReads.erase("sessions.GetSessionCopy");
  // The missing keys come back joined by a comma and a space, chat before sessions.
  EXPECT_EQ(svc_->serving().missingReaders(), "chat.ListChats, sessions.GetSessionCopy");
}

TEST_F(ServeTest, AServerThatDoesNotAnswerIsAnsweredByACopyThatSynced) {
  svc_->serving().tables().copyReads["project.ListProjects"] = ProjectsReader();
  server_.Answer("project", "ListProjects", Reply::Bare(502, "<html>bad gateway</html>"));

  // Never synced: the server's failure.
  base::http::RecordingWriter none = Call("project.ListProjects", "GET", "/project/v1/projects");
  EXPECT_EQ(none.status(), 503) << none.body();

  // One frame is enough to make the copy count as synced, though the feed is still not live.
  ApplyProject(4, "pj_1", "Site");
  base::http::RecordingWriter stale = Call("project.ListProjects", "GET", "/project/v1/projects");
  ASSERT_EQ(stale.status(), 200) << stale.body();
  auto got = api::FromJSON<api::ListProjectsResult>(stale.body());
  ASSERT_EQ(got.GetItems().size(), 1u);
  EXPECT_EQ(got.GetItems()[0]->Name, "Site");
  // An answer from a copy that is not live tells its reader how fresh it is. The clock has not
  // moved since the frame, so the stamp equals the present time.
  EXPECT_EQ(got.GetCopySyncedAt(), hostcontract::Timestamp(clock_.Now()));
  // The HTTP road asked the server both times, even after the first call had found it away. The
  // copy is what it falls back on, not what it starts with.
  EXPECT_EQ(server_.RequestsOf("project.ListProjects").size(), 2u);

  // Any answer of the server, a refusal too, ends its time away.
  EXPECT_EQ(svc_->serving().writeMarks().away.count(server_.Url()), 1u);
  server_.Answer("project", "ListProjects", Reply::Refused(404, api::Code::NOT_FOUND, "none"));
  base::http::RecordingWriter refused = Call("project.ListProjects", "GET", "/project/v1/projects");
  // The 404 is passed on although the copy holds a project and could have answered. Falling back
  // on a refusal would hide the server's decision.
  EXPECT_EQ(refused.status(), 404);
  EXPECT_EQ(svc_->serving().writeMarks().away.count(server_.Url()), 0u);
}

TEST_F(ServeTest, AServerRefusalOfACopyRouteReadKeepsItsReasonAndRetryTime) {
  svc_->serving().tables().copyReads["project.ListProjects"] = ProjectsReader();
  auto reason = std::make_shared<api::Reason>();
  reason->Key = "records.server_busy";
  // The retry time is given as 5000 milliseconds. It comes out as "5" in the Retry-After header,
  // which counts in seconds, and as five seconds on the typed error.
  server_.Answer("project", "ListProjects",
                 Reply::Refused(429, api::Code::RESOURCE_EXHAUSTED, "slow down", "", 5000, reason));
  base::http::RecordingWriter w = Call("project.ListProjects", "GET", "/project/v1/projects");
  EXPECT_EQ(w.status(), 429) << w.body();
  EXPECT_EQ(ReasonOf(w.body()), "records.server_busy") << w.body();
  EXPECT_EQ(w.sent_headers().Get("Retry-After"), "5");

  // The in-process road fails the same.
  std::exception_ptr err = base::Thrown(
      [&] { readHere(svc_->serving(), ops::project::ListProjects, api::ListProjectsRequest{}); });
  // The error thrown in process must be the typed one, so that a caller in this program can read
  // the reason and the retry time without parsing a response.
  const auto* typed = base::As<fail::Error>(err);
  ASSERT_NE(typed, nullptr) << base::TextOf(err);
  EXPECT_EQ(typed->RetryAfter(), 5 * base::kSecond);
  // One request from each road: a refusal is neither held nor shared between them.
  EXPECT_EQ(server_.RequestsOf("project.ListProjects").size(), 2u);
}

TEST_F(ServeTest, AServerAnswerOfACopyRoutePassesAsItCame) {
  svc_->serving().tables().copyReads["project.ListProjects"] = ProjectsReader();
  ApplyProject(4, "pj_1", "Site");  // synced, but its feed is not live
  // The space after "items": is there on purpose for the comparison below. Decoding and encoding
  // the answer again would lose it, so equal text shows that the body was passed through
  // untouched.
  server_.Answer("project", "ListProjects",
                 Reply::Json(R"({"items": [{"id":"pj_9","name":"Far"}]})"));

  base::http::RecordingWriter w =
      Call("project.ListProjects", "GET", "/project/v1/projects?limit=5");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"items": [{"id":"pj_9","name":"Far"}]})");
  // The query travels along with the path, so the server applies the limit itself.
  EXPECT_EQ(server_.RequestsOf("project.ListProjects").at(0).target,
            "/project/v1/projects?limit=5");

  // The in-process road reads the same decoded.
  std::shared_ptr<api::ListProjectsResult> here =
      readHere(svc_->serving(), ops::project::ListProjects, api::ListProjectsRequest{});
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(here->GetItems().size(), 1u);
  EXPECT_EQ(here->GetItems()[0]->Name, "Far");
}

TEST_F(ServeTest, AnInProcessReadOfARouteWithoutItsReaderIsTheServers) {
  // Without an entry in the table there is no copy to decide about, so the read goes to the server
  // and does not fail for lack of a reader.
  svc_->serving().tables().copyReads.erase("chat.ListChats");
  server_.Answer("chat", "ListChats", Reply::Json(R"({"items":[{"id":"ch_1"}]})"));
  std::shared_ptr<api::ListChatsResult> here =
      readHere(svc_->serving(), ops::chat::ListChats, api::ListChatsRequest{});
  ASSERT_NE(here, nullptr);
  ASSERT_EQ(here->GetItems().size(), 1u);
  EXPECT_EQ(here->GetItems()[0]->ID, "ch_1");
  EXPECT_EQ(server_.RequestsOf("chat.ListChats").size(), 1u);
}

TEST_F(ServeTest, ACopySentWholeWhileItWasReadIsReadAgainTwiceAtMost) {
  // The three values cover no disturbance, the most that can still be recovered from, and one more
  // than that.
  for (int whole : {0, 2, 3}) {
    SCOPED_TRACE(whole);
    int reads = 0;
    CopyRead read;  // no copy answer: every try is the server's
    read.server = [&](const port::Login&, const Rec&) {
      // The first reads, as many as whole says, find that the copy was replaced under them. With
      // whole at 2, reads 1 and 2 throw and read 3 answers; with whole at 3, read 3 throws too and
      // nothing is left to try.
      if (++reads <= whole) throw base::Error(ErrSentWhole);
      return Rec::of(api::ListProjectsResult{});
    };
    // The reader counts into variables of this round, so a new one is installed each time round
    // the loop.
    svc_->serving().tables().copyReads["project.ListProjects"] = read;
    if (whole < 3) {
      EXPECT_NE(readHere(svc_->serving(), ops::project::ListProjects, api::ListProjectsRequest{}),
                nullptr);
    } else {
      base::http::RecordingWriter w = Call("project.ListProjects", "GET", "/project/v1/projects");
      EXPECT_EQ(w.status(), 503) << w.body();
      EXPECT_EQ(ReasonOf(w.body()), "records.session_s_copy_changed_while") << w.body();
    }
    // One first read and at most two repeats: 0 gives 1 read, 2 gives 3, and 3 also gives 3, since
    // a fourth read is not made. Without the bound, a copy that keeps changing could hold the
    // caller for good.
    EXPECT_EQ(reads, std::min(whole + 1, 3));
  }
}

TEST_F(ServeTest, ALiveCopyAnswersWithoutTheServer) {
  svc_->serving().tables().copyReads["devices.ListTree"] = TreeReader();
  ApplyDevice(3, "dev_a");
  DevicesLive();
  // The server has no script for this route and is not needed: the copy is live and no write is
  // ahead of it.
  base::http::RecordingWriter w = Call("devices.ListTree", "GET", "/devices/v1/tree");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = api::FromJSON<api::ListTreeResult>(w.body());
  ASSERT_EQ(got.GetDevices().size(), 1u);
  // The stamp is for answers that may be out of date, so a live copy leaves it out.
  EXPECT_FALSE(got.CopySyncedAt.has_value());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ServeTest, AReadAfterAWriteWaitsForTheCopyToReachIt) {
  WroteAtTwelve();

  // The in-process road does not wait: the server answers.
  auto here = readHere(svc_->serving(), ops::devices::ListTree, api::ListTreeRequest{});
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->GetDevices().at(0)->Device->ID, "from_server");

  // The HTTP road waits; the frame that reaches 12 comes while it does.
  int polls = 0;
  // The hook runs as the waiting read polls the copy's position. Sending the frame on the second
  // poll, and just on that one, puts its arrival in the middle of the wait without timing or a
  // second thread.
  svc_->serving().onPolled([&] {
    if (++polls == 2) ApplyDevice(12, "dev_c");
  });
  base::http::RecordingWriter w = Call("devices.ListTree", "GET", "/devices/v1/tree");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = api::FromJSON<api::ListTreeResult>(w.body());
  // Two devices, dev_a from the first frame and dev_c from the one that came during the wait, show
  // that the answer is the copy's; the server's tree has one.
  EXPECT_EQ(got.GetDevices().size(), 2u);
  EXPECT_GE(polls, 2);
  EXPECT_EQ(server_.RequestsOf("devices.ListTree").size(), 1u);  // the in-process read's
}

TEST_F(ServeTest, AReadAfterAWriteTheCopyDoesNotReachGoesToTheServer) {
  // The wait is cut to 20 milliseconds because no frame will come in this test. The service is
  // made anew before WroteAtTwelve, since the reader, the live feed and the mark all belong to the
  // service they were set on.
  svc_ = Remake([](Options& o) { o.FreshWait = 20 * base::kMillisecond; });
  WroteAtTwelve();

  base::http::RecordingWriter w = Call("devices.ListTree", "GET", "/devices/v1/tree");
  // When the wait is over, the lagging copy is passed by and the server's text comes through as it
  // was scripted.
  EXPECT_EQ(w.body(), R"({"devices":[{"device":{"id":"from_server"}}]})");

  // While the server is away, the in-process road trusts the copy that lags, stamped.
  server_.Answer("devices", "ListTree", Reply::Bare(502));
  // This read still asks the server, gets no answer and takes the copy instead. That failure is
  // also what marks the server as away for the next read.
  auto stale = readHere(svc_->serving(), ops::devices::ListTree, api::ListTreeRequest{});
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(stale->GetCopySyncedAt(), hostcontract::Timestamp(clock_.Now()));
  const size_t asked = server_.RequestsOf("devices.ListTree").size();
  // With the server known to be away, the copy answers without another try, so the request count
  // does not move. The tree is the one at position 3, with dev_a, and the stamp tells the caller
  // that it may lag.
  auto trusted = readHere(svc_->serving(), ops::devices::ListTree, api::ListTreeRequest{});
  ASSERT_NE(trusted, nullptr);
  EXPECT_EQ(trusted->GetDevices().at(0)->Device->ID, "dev_a");
  EXPECT_TRUE(trusted->CopySyncedAt.has_value());
  EXPECT_EQ(server_.RequestsOf("devices.ListTree").size(), asked);
}

TEST_F(ServeTest, AListingContinuesWhereItsCursorCameFrom) {
  CopyRead read = ProjectsReader();
  // The reader has to say how to get the cursor out of its request; the cursor decides who
  // continues the listing before freshness is looked at.
  read.cursor = paging<api::ListProjectsRequest>(
      [](const api::ListProjectsRequest& r) { return r.GetCursor(); });
  svc_->serving().tables().copyReads["project.ListProjects"] = read;
  server_.Answer("project", "ListProjects", Reply::Json(R"({"items":[{"id":"pj_9"}]})"));
  ApplyProject(4, "pj_1", "Site");  // synced, its feed not live

  // A copy cursor is the copy's to continue, live or not, stamped while not live.
  base::http::RecordingWriter copy =
      Call("project.ListProjects", "GET", "/project/v1/projects?cursor=copy:5:pj_2");
  auto got = api::FromJSON<api::ListProjectsResult>(copy.body());
  ASSERT_EQ(got.GetItems().size(), 1u) << copy.body();
  EXPECT_EQ(got.GetItems()[0]->ID, "pj_1");
  EXPECT_EQ(got.GetCopySyncedAt(), hostcontract::Timestamp(clock_.Now()));
  EXPECT_TRUE(server_.Requests().empty());

  // A server cursor is the server's.
  base::http::RecordingWriter far =
      Call("project.ListProjects", "GET", "/project/v1/projects?cursor=srv_2");
  EXPECT_EQ(far.body(), R"({"items":[{"id":"pj_9"}]})");
  EXPECT_EQ(server_.RequestsOf("project.ListProjects").size(), 1u);
}

TEST_F(ServeTest, AKeptReaderAnswersWhateverTheFeedsAndHasNoStaleAnswer) {
  bool holds = true;
  CopyRead read = ProjectsReader();
  // A kept reader answers from what this host holds for good, so the state of the feeds does not
  // count for it. It may still return nothing, which sends the call on to the server.
  read.kept = true;
  read.query = readOf<api::ListProjectsRequest, api::ListProjectsResult>(
      keptOf<api::ListProjectsRequest, api::ListProjectsResult>(
          [&](const api::ListProjectsRequest&) -> std::optional<api::ListProjectsResult> {
            if (!holds) return std::nullopt;
            return api::ListProjectsResult{};
          }));
  svc_->serving().tables().copyReads["project.ListProjects"] = read;
  // The project copy is synced on purpose. An ordinary reader could fall back on it when the
  // server is away, so the 503 at the end shows that a kept reader does not.
  ApplyProject(4, "pj_1", "Site");
  server_.Answer("project", "ListProjects", Reply::Bare(502));

  base::http::RecordingWriter kept = Call("project.ListProjects", "GET", "/project/v1/projects");
  EXPECT_EQ(kept.status(), 200);
  EXPECT_THAT(kept.body(), Not(HasSubstr("copy_synced_at")));
  EXPECT_TRUE(server_.Requests().empty());

  // The reader now has nothing to give, the server is asked and does not answer, and the call
  // fails.
  holds = false;
  base::http::RecordingWriter none = Call("project.ListProjects", "GET", "/project/v1/projects");
  EXPECT_EQ(none.status(), 503) << none.body();
}

TEST_F(ServeTest, ASweptListAndAFailingReaderAreToldApart) {
  // The reader takes this by reference and throws whatever it holds at that time, so one installed
  // reader serves both halves.
  std::exception_ptr fails;
  CopyRead read;
  read.query = readOf<api::ListProjectsRequest, api::ListProjectsResult>(
      [&](const port::Login&, const api::ListProjectsRequest&,
          bool) -> std::optional<api::ListProjectsResult> { std::rethrow_exception(fails); });
  read.cursor = paging<api::ListProjectsRequest>(
      [](const api::ListProjectsRequest& r) { return r.GetCursor(); });
  svc_->serving().tables().copyReads["project.ListProjects"] = read;
  server_.Answer("project", "ListProjects", Reply::Json(R"({"items":[]})"));
  // The copy cursor makes sure the copy is asked first, although no frame was applied and its feed
  // is not live.
  const std::string page = "/project/v1/projects?cursor=copy:5:pj_2";

  // A list the sweep thinned is the server's to answer; any other failure of the reader is the
  // answer.
  fails = std::make_exception_ptr(base::Error(ErrSwept));
  // The cursor's place in the thinned list can no longer be relied on, so the server answers in
  // the copy's stead and its count goes to 1.
  EXPECT_EQ(Call("project.ListProjects", "GET", page).status(), 200);
  EXPECT_EQ(server_.RequestsOf("project.ListProjects").size(), 1u);

  fails = std::make_exception_ptr(fail::RecordsLimit1To100OutOfRange());
  base::http::RecordingWriter refused = Call("project.ListProjects", "GET", page);
  // A refusal raised by the reader is about the request itself, so asking the server as well would
  // only blur it. The count stays at 1.
  EXPECT_EQ(ReasonOf(refused.body()), "records.limit_must_1_100");
  EXPECT_EQ(server_.RequestsOf("project.ListProjects").size(), 1u);
}

// A reader of the copy's (source, kind) list as the items of Res, put into start by put: one
// that reads every body (those that do not read left out), or one whose records stand for the
// bodies the copy stored in their written form (stored), which counts them in held.
template <class Req, class Res, class R, class Put>
CopyRead BodiesReader(Service& svc, std::string source, std::string kind, Res start, Put put,
                      bool stored, size_t* held) {
  // The returned reader runs long after this function has ended. It therefore holds source, kind,
  // start and put by value, while the service is held by reference and the counter by pointer;
  // both must outlive the reader.
  CopyRead read;
  if (!stored) {
    read.query = readOf<Req, Res>([&svc, source, kind, start, put](const port::Login& login,
                                                                   const Req&,
                                                                   bool) -> std::optional<Res> {
      // Every run begins from a fresh copy of start, so records of an earlier call do not pile up.
      Res out = start;
      for (const std::string& body : svc.listings().records(login.Server, source, kind, "", true)) {
        try {
          put(out, std::make_shared<R>(api::FromJSON<R>(body)));
        } catch (const base::Error&) {
          // Left out, as the copy's readers leave out a body that does not read.
        }
      }
      return out;
    });
    return read;
  }
  read.query = readStoredOf<Req, Res>(
      [&svc, source, kind, start, put, held](const port::Login& login, const Req&, bool,
                                             api::model::StoredTexts& texts) -> std::optional<Res> {
        Res out = start;
        // The form mark of R is what lets a stored body count as written by this encoder. For such
        // a body, written is true and the record can stand for the text itself; other bodies have
        // to be read. A body that does not read gives null and is left out, just as in the plain
        // reader.
        svc.listings().eachRecord(login.Server, source, kind, "", true, formMarkOf<R>(),
                                  [&](std::string_view body, bool written) {
                                    if (auto r = bodyRecord<R>(texts, body, written)) put(out, r);
                                  });
        *held = texts.size();
        return out;
      });
  return read;
}

CopyRead TreeOfBodies(Service& svc, bool stored, size_t* held) {
  // The empty list is part of the start value, so a tree without devices is written as a list and
  // not as null.
  api::ListTreeResult start;
  start.Devices.emplace();
  return BodiesReader<api::ListTreeRequest, api::ListTreeResult, api::Device>(
      svc, "devices", "device", start,
      [](api::ListTreeResult& out, std::shared_ptr<api::Device> d) {
        out.Devices->push_back(std::make_shared<api::TreeDevice>());
        out.Devices->back()->Device = std::move(d);
      },
      stored, held);
}

// The tree as TreeOfBodies reads it, or, stored, with each device's item standing for its text
// about the stored body (BodiesIn).
CopyRead TreeOfItems(Service& svc, bool stored, size_t* held) {
  // The plain form is shared with TreeOfBodies, so the variants are measured against one and the
  // same answer.
  if (!stored) return TreeOfBodies(svc, false, held);
  CopyRead read;
  read.query = readStoredOf<api::ListTreeRequest, api::ListTreeResult>(
      [&svc, held](const port::Login& login, const api::ListTreeRequest&, bool,
                   api::model::StoredTexts& texts) -> std::optional<api::ListTreeResult> {
        api::ListTreeResult out;
        out.Devices.emplace();
        // The item maker is given an empty tree entry and the field that takes the device. It
        // works around that entry for each body, so the surrounding text is the same for every
        // device.
        BodiesIn<api::TreeDevice, api::Device> item(texts, api::TreeDevice{},
                                                    &api::TreeDevice::Device);
        svc.listings().eachRecord(login.Server, "devices", "device", "", true,
                                  formMarkOf<api::Device>(),
                                  [&](std::string_view body, bool written) {
                                    // A null item stands for a body that does not read, and it is
                                    // left out.
                                    if (auto t = item(body, written)) out.Devices->push_back(t);
                                  });
        *held = texts.size();
        return out;
      });
  return read;
}

// The tree as TreeOfBodies reads it, or, stored, written as its bodies come into one text for
// which the answer stands (ListText).
CopyRead TreeOfText(Service& svc, bool stored, size_t* held) {
  if (!stored) return TreeOfBodies(svc, false, held);
  CopyRead read;
  read.query = readHeldOf<api::ListTreeRequest, api::ListTreeResult>(
      [&svc, held](const port::Login& login, const api::ListTreeRequest&, bool,
                   api::model::StoredTexts& texts) {
        // The maker is told the list field, an empty entry and the field inside the entry. Bodies
        // go in one at a time as the store yields them, so no list of records is built up first.
        ListText<api::ListTreeResult, api::TreeDevice, api::Device> tree(
            api::ListTreeResult{}, &api::ListTreeResult::Devices, api::TreeDevice{},
            &api::TreeDevice::Device);
        svc.listings().eachRecord(
            login.Server, "devices", "device", "", true, formMarkOf<api::Device>(),
            [&](std::string_view body, bool written) { tree(body, written); });
        // Finishing uses the maker up, hence the move. The whole answer becomes a single text,
        // which is why the count for this reader is 1 however many devices there are.
        std::shared_ptr<api::ListTreeResult> out = std::move(tree).done(texts);
        *held = texts.size();
        return out;
      });
  return read;
}

CopyRead ChatsOfBodies(Service& svc, bool stored, size_t* held) {
  // As with the tree, the list is present from the start, so having no chats gives an empty list.
  api::ListChatsResult start;
  start.Items.emplace();
  return BodiesReader<api::ListChatsRequest, api::ListChatsResult, api::Chat>(
      svc, "chat", "chat", start,
      [](api::ListChatsResult& out, std::shared_ptr<api::Chat> c) {
        out.Items->push_back(std::move(c));
      },
      stored, held);
}

// The name mixes an accented letter, angle brackets, an ampersand, quotes, a newline and a control
// character. These are the characters that encoders treat differently, so a difference in escaping
// would break the comparison byte for byte.
api::Device WrittenDevice(std::string id) {
  api::Device d;
  d.ID = std::move(id);
  d.Name = "caf\u00e9 <tea> & \"cake\"\n\x01";
  d.State = api::DeviceState::REVOKED;
  d.RegisteredAt = "2026-01-02T03:04:05Z";
  d.Online = true;
  d.Control = api::DeviceControl::DISCONNECTED;
  d.Version = "1.2.3";
  return d;
}

TEST_F(ServeTest, AnAnswerOfStoredBodiesIsTheAnswerOfTheirRecordsByteForByte) {
  const std::string written_a = api::ToJSON(WrittenDevice("dev_a"));
  const std::string written_k = api::ToJSON(WrittenDevice("dev_k"));
  // Just dev_a and dev_k are both in the encoder's own form and still marked so, which gives the 2
  // held texts expected below. The others differ by unknown fields, another order or case of keys,
  // a repeated key, other escapes or number forms, outer white space, or their mark; dev_f is not
  // JSON and dev_g has a number for its id.
  const std::pair<std::string, std::string> devices[] = {
      {"dev_a", written_a},
      {"dev_b", R"({"id":"dev_b","name":"b","platform":"linux","sessions":[],"load":1.50})"},
      {"dev_c", R"({"name":"\u0063af\u00e9 \/","id":"dev_c","online":true})"},
      {"dev_d", R"({"ID":"dev_d","Name":"d","state":0})"},
      {"dev_e", R"({"id":"dev_e","id":"dev_e2"})"},
      {"dev_f", "not json"},
      {"dev_g", R"({"id":7})"},
      {"dev_h", api::ToJSON(WrittenDevice("dev_h"))},  // stored by a version that kept no form
      {"dev_i", api::ToJSON(WrittenDevice("dev_i"))},  // in a form of another Device's
      {"dev_j", " " + api::ToJSON(WrittenDevice("dev_j")) + "\n"},
      {"dev_k", written_k},
      {"dev_l", R"({"id":"dev_l","name":"\ud83c\udf75 tea","online":false,"state":1e0})"},
  };
  testing::Frame frame;
  // The devices take positions 1 to 12 in their order here, and the frame then moves the feed on
  // to 20.
  for (size_t i = 0; i < std::size(devices); ++i) {
    frame.Put(static_cast<int64_t>(i + 1), "device", devices[i].first, devices[i].second);
  }
  svc_->linkFeed().LinkFrame(server_.Url(), "tok_1", frame.Upto(20));
  // These two bodies have the right text, but their marks are changed in the store afterwards.
  // They must be read like any other body, since the mark and not the look of the text decides.
  Exec("UPDATE records_record SET form = 0 WHERE key = 'dev_h'");
  Exec("UPDATE records_record SET form = 7 WHERE key = 'dev_i'");

  // The first chat is stored as the encoder writes it, nested records included, and is the one
  // held text of the chat route. The second has an unknown field inside its last message and the
  // third uses an escape and another key order, so both have to be read.
  api::Chat chat;
  chat.ID = "ch_1";
  chat.With = "acc_2";
  chat.Last = std::make_shared<api::ChatMessage>();
  chat.Last->ID = "m_9";
  chat.Last->Body = "see <this> \u2028 & that";
  chat.Last->To = std::vector<std::string>{"acc_2"};
  chat.Members.emplace();
  chat.Members->push_back(std::make_shared<api::ChatMember>());
  chat.Members->back()->Member = "acc_2";
  chat.Members->back()->Reply = std::make_shared<api::ChatReplyRequest>();
  svc_->copy().applyFrame(
      server_.Url(), "tok_1", "chat",
      testing::Frame()
          .Put(1, "chat", "ch_1", api::ToJSON(chat))
          .Put(2, "chat", "ch_2",
               R"({"id":"ch_2","last":{"id":"m_1","body":"hi","mood":{"x":2.50}},"members":[]})")
          .Put(3, "chat", "ch_3", R"({"id":"ch_3","last":{"body":"\u00e9","id":"m_2"}})")
          .Upto(3));

  struct Route {
    std::string key, target;
    CopyRead (*reader)(Service&, bool, size_t*);
    size_t held;
  } routes[] = {
      {"devices.ListTree", "/devices/v1/tree", TreeOfBodies, 2},
      {"devices.ListTree", "/devices/v1/tree", TreeOfItems, 2},
      {"devices.ListTree", "/devices/v1/tree", TreeOfText, 1},
      {"chat.ListChats", "/chat/v1/chats", ChatsOfBodies, 1},
  };
  // The server does not answer, so both copies answer stale; then, the server back, the devices
  // feed goes live.
  server_.Answer("devices", "ListTree", Reply::Bare(502));
  server_.Answer("chat", "ListChats", Reply::Bare(502));
  // What the readers count as held: the readers installed below keep its address, and the calls
  // after the loops still run them, so it lives as long as the test.
  size_t held = 0;
  for (bool live : {false, true}) {
    if (live) {
      // The first round left the server marked as away. That is cleared before the feed goes live,
      // so the second round looks at the plain live case.
      svc_->serving().reached(server_.Url());
      DevicesLive();
    }
    for (const Route& r : routes) {
      // The chat feed is never reported live here, so its route belongs to the stale round alone.
      if (live && r.key != "devices.ListTree") continue;
      SCOPED_TRACE(r.key + (live ? " live" : " stale"));
      // The plain reader does not touch the counter. Without this reset, a count from the route
      // before could pass for the one expected here.
      held = 0;
      // The same route is served twice, first by the reader that decodes each body and then by the
      // one that uses stored texts. The clock stands still between them, so even the stamps have
      // to agree.
      svc_->serving().tables().copyReads[r.key] = r.reader(*svc_, false, &held);
      base::http::RecordingWriter read = Call(r.key, "GET", r.target);
      svc_->serving().tables().copyReads[r.key] = r.reader(*svc_, true, &held);
      base::http::RecordingWriter stored = Call(r.key, "GET", r.target);
      ASSERT_EQ(read.status(), 200) << read.body();
      EXPECT_EQ(stored.status(), 200);
      EXPECT_EQ(stored.body(), read.body());
      EXPECT_EQ(stored.sent_headers().Get("Content-Type"), read.sent_headers().Get("Content-Type"));
      EXPECT_EQ(held, r.held);
      if (r.key == "devices.ListTree") {
        // The stamp is there in the stale round and gone in the live one, which also confirms that
        // each round took the road it was meant to take.
        EXPECT_EQ(read.body().find("copy_synced_at") != std::string::npos, !live) << read.body();
      }
    }
  }
  // The reader still installed is the last one of the loop, TreeOfText in its stored form. The
  // text of dev_a appears in its answer unchanged, inside the entry's own fields.
  EXPECT_THAT(Call("devices.ListTree", "GET", "/devices/v1/tree").body(),
              HasSubstr(R"({"device":)" + written_a + R"(,"sessions":null})"));

  // The in-process road gets the records themselves.
  using Reader = CopyRead (*)(Service&, bool, size_t*);
  // The same three readers are now called in process, where no response text is written. A caller
  // there uses the fields, so a record standing for a text must still give its real values.
  for (auto [reader, held_stored] :
       {std::pair<Reader, size_t>{TreeOfBodies, 2}, std::pair<Reader, size_t>{TreeOfItems, 2},
        std::pair<Reader, size_t>{TreeOfText, 1}}) {
    held = 0;
    svc_->serving().tables().copyReads["devices.ListTree"] = reader(*svc_, false, &held);
    auto read = readHere(svc_->serving(), ops::devices::ListTree, api::ListTreeRequest{});
    svc_->serving().tables().copyReads["devices.ListTree"] = reader(*svc_, true, &held);
    auto stored = readHere(svc_->serving(), ops::devices::ListTree, api::ListTreeRequest{});
    ASSERT_NE(read, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(held, held_stored);
    // Writing both results out again compares them in full, while the checks after it look at
    // single fields of a record that came from a stored text.
    EXPECT_EQ(api::ToJSON(*stored), api::ToJSON(*read));
    ASSERT_FALSE(stored->GetDevices().empty());
    ASSERT_NE(stored->GetDevices()[0]->Device, nullptr);
    EXPECT_EQ(stored->GetDevices()[0]->Device->ID, "dev_a");
    EXPECT_EQ(stored->GetDevices()[0]->Device->Version, "1.2.3");
  }
  // Three tree routes, each served twice in the stale round, make 6. The live round and the
  // in-process reads add none.
  EXPECT_EQ(server_.RequestsOf("devices.ListTree").size(), 6u);  // the stale answers' tries
}

TEST(TypedAdapters, ARequestOfAnotherTypeIsRefusedOrLeftAlone) {
  // One record of the tree's request type is handed to adapters made for the projects' types. An
  // adapter that cast without checking would read it as something it is not.
  const Rec other = Rec::of(api::ListTreeRequest{});
  auto query = readOf<api::ListProjectsRequest, api::ListProjectsResult>(
      [](const port::Login&, const api::ListProjectsRequest&, bool) {
        return std::optional<api::ListProjectsResult>(api::ListProjectsResult{});
      });
  try {
    // The call has to throw. If it returns, the next line records the failure, since nothing after
    // it in the block would.
    query(port::Login{}, other, false);
    ADD_FAILURE() << "a request of another type was read";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Reason()->Key, "records.records_request_wrong_type");
  }
  int checks = 0;
  // The check hook is skipped without an error; refusing a wrong type is left to the reader
  // itself.
  checked<api::ListProjectsRequest>([&](const api::ListProjectsRequest&) { ++checks; })(other);
  EXPECT_EQ(checks, 0);
  // Another type has no cursor as far as this adapter can tell, so the result is empty and the
  // function that would return "copy:1:a" is not run.
  EXPECT_EQ(paging<api::ListProjectsRequest>(
                [](const api::ListProjectsRequest&) { return std::string("copy:1:a"); })(other),
            "");
  int completions = 0;
  completed<api::ListProjectsResult>([&](api::ListProjectsResult&, bool) { ++completions; })(other,
                                                                                             true);
  EXPECT_EQ(completions, 0);
  OpFn typed = Typed<api::ListProjectsRequest, api::ListProjectsResult>(
      [](const api::ListProjectsRequest&) { return api::ListProjectsResult{}; });
  api::ListTreeRequest tree;
  // The signed-out form gets a description next to the bare pointer. The description is what gives
  // the mismatch away, as the pointer alone says nothing about its type.
  EXPECT_THROW(typed(api::ListTreeRequest::kDescription, &tree), fail::Error);
}

TEST(ReplayedAnswer, SaysReplayedWhereAReceiptIs) {
  // The replay sets outcome to 2 in the top-level receipt, adding it where it is missing, and
  // leaves the rest of the text alone. A null receipt stays null, and a receipt deeper down, as
  // inside x, is plain data.
  struct Case {
    std::string stored, want;
  } cases[] = {
      {R"({"receipt":{"command_id":"c","outcome":1},"x":1})",
       R"({"receipt":{"command_id":"c","outcome":2},"x":1})"},
      {R"({"receipt":{"command_id":"c"}})", R"({"receipt":{"command_id":"c","outcome":2}})"},
      {R"({"receipt":{}})", R"({"receipt":{"outcome":2}})"},
      {R"({"receipt":null})", R"({"receipt":null})"},
      {R"({"x":[1,{"receipt":{}}]})", R"({"x":[1,{"receipt":{}}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(replayedAnswer(c.stored), c.want) << c.stored;
  // An answer that is no object, or whose receipt is neither an object nor null, cannot be marked
  // as replayed. The function fails then, which FailureText turns into a text that is not empty.
  EXPECT_FALSE(base::FailureText([] { replayedAnswer("[1]"); }).empty());
  EXPECT_FALSE(base::FailureText([] { replayedAnswer(R"({"receipt":3})"); }).empty());
}

TEST(CommandID, ReadsTheWriteMeta) {
  // The nested value before write_meta has to be skipped in full to find the field at the top
  // level. The space in "c 1" is kept.
  EXPECT_EQ(commandID(R"({"a":{"b":[1,2]},"write_meta":{"command_id":"c 1"}})"), "c 1");
  EXPECT_EQ(commandID(R"({"write_meta":null})"), "");
  // A command id that is not a string counts as none, and so does a body that is empty or not
  // JSON. The function gives the empty string and does not throw.
  EXPECT_EQ(commandID(R"({"write_meta":{"command_id":7}})"), "");
  EXPECT_EQ(commandID("not json"), "");
  EXPECT_EQ(commandID(""), "");
}

TEST_F(ServeTest, ASessionsKeepingIsItsProjectsOrganisationsMemoryOff) {
  // This host's sessions by their projects; any other is not read here.
  port::testing::FakeOwnSessions own{{}, {{"se_here", "pj_1"}, {"se_bare", ""}}};
  const SessionReads reads{.Own = &own};
  svc_ = Remake([&](Options& o) { o.Sessions = &reads; });
  svc_->login().signedIn();
  const Reply project = Reply::Json(R"({"project":{"id":"pj_1","name":"P","org":"org_1"}})");
  const Reply off = Reply::Json(R"({"items":[{"name":"memory.off","value":"true"}]})");
  const Reply on = Reply::Json(R"({"items":[{"name":"memory.off","value":"false"}]})");
  // The answer is found in steps: the session's project, the project's organisation, then that
  // organisation's memory.off setting. The expected value holds the organisation, whether the
  // session is kept out, and the error text. A bare 404 for the settings means they are not served
  // and gives no error, while a refusal with an envelope is reported as one.
  struct Case {
    std::string what, session;
    Reply project, settings;
    port::KeptOutAnswer want;
    bool copy_read;  // the account's copy of the session was asked
  } cases[] = {
      {"this host's session, kept", "se_here", project, off, {"org_1", true, ""}, false},
      {"this host's session, not kept", "se_here", project, on, {"org_1", false, ""}, false},
      {"another device's session, by its copy", "se_far", project, off, {"org_1", true, ""}, true},
      {"a project of no organisation",
       "se_here",
       Reply::Json(R"({"project":{"id":"pj_1","name":"P"}})"),
       off,
       {"", false, ""},
       false},
      {"settings the deployment does not serve keep nothing out",
       "se_here",
       project,
       Reply::Bare(404),
       {"org_1", false, ""},
       false},
      {"settings refused keep it out unknown, the organisation known",
       "se_here",
       project,
       Reply::Refused(403, api::Code::PERMISSION_DENIED, "not a member"),
       {"org_1", false, "PERMISSION_DENIED: not a member"},
       false},
      {"a project refused",
       "se_here",
       Reply::Refused(404, api::Code::NOT_FOUND, "no such project", "id"),
       off,
       {"", false, "NOT_FOUND (id): the server says: no such project"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server keeps its requests from case to case, so the counts are taken first and the
    // checks look at what this case added.
    const size_t copies = server_.RequestsOf("sessions.GetSessionCopy").size();
    const size_t settings = server_.RequestsOf("memory.ListOrgSettings").size();
    // The session se_far is not in this host's table, so its project comes from this answer. It is
    // pj_1 again, which lets the same project scripts serve that case.
    server_.Answer("sessions", "GetSessionCopy",
                   Reply::Json(R"({"session":{"id":"se_far","project_id":"pj_1"}})"));
    server_.Answer("project", "GetProject", c.project);
    server_.Answer("memory", "ListOrgSettings", c.settings);
    // A new Keeping for every case starts with nothing learned from the case before.
    Keeping keeping(*svc_, &own);
    const port::KeptOutAnswer got = keeping.SessionKept(c.session);
    EXPECT_EQ(got.Org, c.want.Org);
    EXPECT_EQ(got.Kept, c.want.Kept);
    EXPECT_EQ(got.Error, c.want.Error);
    EXPECT_EQ(server_.RequestsOf("sessions.GetSessionCopy").size() - copies, c.copy_read ? 1u : 0u);
    // Whichever way the project was found, the same project is asked for.
    EXPECT_EQ(server_.RequestsOf("project.GetProject").back().target, "/project/v1/projects/pj_1");
    // The settings belong to an organisation, so they are asked for once when one is known. With
    // no organisation, or with the project refused, they are not asked for at all.
    EXPECT_EQ(server_.RequestsOf("memory.ListOrgSettings").size() - settings,
              c.want.Org.empty() ? 0u : 1u);
  }
}

TEST_F(ServeTest, ASessionOfNoProjectIsNotKeptAndOneNowhereReadIsUnknown) {
  // This host's sessions by their projects; any other is not read here.
  port::testing::FakeOwnSessions own{{}, {{"se_here", "pj_1"}, {"se_bare", ""}}};
  const SessionReads reads{.Own = &own};
  svc_ = Remake([&](Options& o) { o.Sessions = &reads; });
  svc_->login().signedIn();
  Keeping keeping(*svc_, &own);
  // The host knows this session and knows that it has no project, so the answer is complete
  // without the server: no organisation, not kept out and no error.
  const port::KeptOutAnswer bare = keeping.SessionKept("se_bare");
  EXPECT_EQ(bare.Org, "");
  EXPECT_FALSE(bare.Kept);
  EXPECT_EQ(bare.Error, "");
  EXPECT_TRUE(server_.Requests().empty());

  server_.Answer("sessions", "GetSessionCopy",
                 Reply::Refused(404, api::Code::NOT_FOUND, "no such session"));
  // This session is not in the table, so its copy is asked for and refused. The error has to be
  // carried back, because an empty one would read as a sure "not kept out", as for se_bare above.
  const port::KeptOutAnswer lost = keeping.SessionKept("se_lost");
  EXPECT_EQ(lost.Org, "");
  EXPECT_EQ(lost.Error, "NOT_FOUND: the server says: no such session");
  // Without this host's sessions every session is read from its copy.
  Keeping none(*svc_, nullptr);
  // The session se_here is in the table, but this Keeping was given no table, so it too ends at
  // the refused copy.
  EXPECT_EQ(none.SessionKept("se_here").Error, "NOT_FOUND: the server says: no such session");
}

}  // namespace
}  // namespace quav::records::service
