// The projects, subjects, skills and the session board kept on this device while nobody is
// signed in, through the program itself: `quav serve` signed out in a home folder of its own, and
// `quav project|subject|skill ...`, `quav session board` and `quav session meta` run against it
// as a person types them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/internal/contract/contract.h"
#include "app/internal/owners/owners.h"
#include "app/internal/store/store.h"
#include "app/module/project/module.h"
#include "app/module/project/service/service.h"
#include "base/duration.h"
#include "base/time.h"
#include "server/api/model/common.h"
#include "server/api/model/sessions.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Said;

class ProjectCommandsTest : public testing::AgentHostTest {
 protected:
  // Makes one record with the command and answers the part of the answer named.
  json Made(const std::vector<std::string>& args, const std::string& part) {
    json made = Json(args);
    EXPECT_EQ(made["receipt"].value("outcome", 0), 1) << made.dump();
    return made[part];
  }
  std::string Project(const std::string& name) {
    return Made({"project", "create", name}, "project").value("id", "");
  }
  std::string Subject(const std::string& project, const std::string& title) {
    return Made({"subject", "create", project, title}, "subject").value("id", "");
  }

  // What a refused command said; the test fails when it was not refused.
  std::string Refused(const std::vector<std::string>& args) {
    Said s = Quav(args);
    EXPECT_NE(s.code, 0) << s.out;
    return s.out;
  }

  // The values of one member of every item a listing answers.
  std::vector<std::string> Listed(std::vector<std::string> args, const std::string& member = "id") {
    std::vector<std::string> out;
    for (const json& item : Json(std::move(args)).value("items", json::array())) {
      out.push_back(item.value(member, ""));
    }
    return out;
  }

  void Restart() {
    Stop();
    Start();
  }
};

TEST_F(ProjectCommandsTest, ANameIsOneProjectsInAnyCaseAndAnArchivedProjectTakesNoSubject) {
  Start();
  const std::string orchard = Project(" Orchard ");
  json viewed = Json({"project", "view", orchard})["project"];
  EXPECT_EQ(viewed.value("name", ""), "Orchard") << "the name is kept trimmed";
  EXPECT_EQ(viewed.value("owner", ""), "local");
  EXPECT_THAT(Refused({"project", "create", "orchard"}),
              HasSubstr("already exists: a project named \"orchard\" exists already (name)"));

  // A subject closed, then archived: it keeps only the archive time.
  const std::string gate = Subject(orchard, "Gate");
  json closed = Made({"subject", "edit", gate, "--state", "closed"}, "subject");
  EXPECT_EQ(closed.value("state", 0), 2) << closed.dump();
  EXPECT_TRUE(closed.contains("closed_at")) << closed.dump();
  json archived = Made({"subject", "edit", gate, "--state", "archived"}, "subject");
  EXPECT_EQ(archived.value("state", 0), 3) << archived.dump();
  EXPECT_EQ(archived.value("version", ""), "3") << archived.dump();
  EXPECT_TRUE(archived.contains("archived_at")) << archived.dump();
  EXPECT_FALSE(archived.contains("closed_at")) << archived.dump();
  EXPECT_TRUE(Listed({"subject", "list", orchard}).empty()) << "archived subjects are asked for";
  EXPECT_THAT(Listed({"subject", "list", orchard, "--state", "archived"}), ElementsAre(gate));

  // Archived, the project still holds its name and takes no new subject.
  json shelved = Made({"project", "edit", orchard, "--state", "archived"}, "project");
  EXPECT_EQ(shelved.value("state", 0), 2) << shelved.dump();
  EXPECT_TRUE(shelved.contains("archived_at")) << shelved.dump();
  EXPECT_THAT(Refused({"project", "create", "ORCHARD"}),
              HasSubstr("a project named \"ORCHARD\" exists already"));
  EXPECT_THAT(Refused({"subject", "create", orchard, "Fence"}),
              HasSubstr("the project is archived: unarchive it first to make a subject in it"));
  EXPECT_TRUE(Listed({"project", "list"}).empty());
  EXPECT_THAT(Listed({"project", "list", "--state", "archived"}), ElementsAre(orchard));

  // All of it is the store's: a restarted host answers the same.
  Restart();
  EXPECT_EQ(Json({"project", "view", orchard})["project"], shelved);
  EXPECT_EQ(Json({"subject", "view", gate})["subject"], archived);
  EXPECT_THAT(Refused({"project", "create", "oRCHARD"}), HasSubstr("exists already"));
}

TEST_F(ProjectCommandsTest, ACommandIDRetriedAnswersItsFirstWriteAndIsNobodyElses) {
  Start();
  const std::vector<std::string> create = {"project", "create", "Orchard", "--command-id",
                                           "cmd-orchard"};
  json once = Json(create);
  json again = Json(create);
  EXPECT_EQ(again["project"], once["project"]);
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();
  const std::string orchard = once["project"].value("id", "");

  // The same id for another name, or for another operation, is refused and writes nothing.
  const std::vector<std::vector<std::string>> reused = {
      {"project", "create", "Meadow", "--command-id", "cmd-orchard"},
      {"subject", "create", orchard, "Gate", "--command-id", "cmd-orchard"},
  };
  for (const std::vector<std::string>& c : reused) {
    EXPECT_THAT(Refused(c), HasSubstr("command id was already used with a different request"))
        << c[0];
  }
  EXPECT_THAT(Listed({"project", "list"}), ElementsAre(orchard));
  EXPECT_TRUE(Listed({"subject", "list", orchard}).empty());
}

// Bodies as a client other than the command line may send them, on the host's socket: each is
// refused as a fault of the request (400), before anything is kept, under the key of its fault.
TEST_F(ProjectCommandsTest, ABodyTheRoutesCannotTakeIsTheRequestsFault) {
  Start();
  const std::string orchard = Project("Orchard");
  const std::string gate = Subject(orchard, "Gate");
  const std::string big(10 << 20, 'x');
  const std::string meta = R"("write_meta":{"command_id":"raw-1"})";
  struct Case {
    std::string method, target, body;
    int status;
    std::string key, field;
  } cases[] = {
      // Over the limit: never a "retry later".
      {"POST", "/project/v1/projects", "{" + meta + R"(,"name":")" + big + R"("})", 400,
       "records.request_carries_at_most_mib", "body"},
      {"POST", "/project/v1/projects/" + orchard + "/subjects",
       "{" + meta + R"(,"title":")" + big + R"("})", 400, "records.request_carries_at_most_mib",
       "body"},
      {"POST", "/project/v1/skills", "{" + meta + R"(,"name":"n","content":")" + big + R"("})", 400,
       "records.request_carries_at_most_mib", "body"},
      // Bytes that are not UTF-8 would be kept as U+FFFD, another name than the one sent.
      {"POST", "/project/v1/projects",
       "{" + meta +
           ",\"name\":\"Or\xff"
           "chard\"}",
       400, "host.must_valid_utf_8", "name"},
      {"POST", "/project/v1/skills", "{" + meta + ",\"name\":\"n\",\"content\":\"\xc3(\"}", 400,
       "host.must_valid_utf_8", "content"},
      // A GitHub link comes before every other check, the command id's too.
      {"PATCH", "/project/v1/subjects/" + gate, R"({"github":""})", 422,
       "project.sign_in_link_subject_github", "github"},
      {"PATCH", "/project/v1/subjects/" + gate, R"({"title":"Fence"})", 400,
       "common.write_meta_command_id_required", "write_meta.command_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
    httpapi::testing::Response r = Raw(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    json error = json::parse(r.body, nullptr, false).value("error", json::object());
    EXPECT_EQ(error["reason"].value("key", ""), c.key) << r.body;
    EXPECT_EQ(error.value("field", ""), c.field) << r.body;
  }
  EXPECT_THAT(Listed({"project", "list"}), ElementsAre(orchard));
  EXPECT_THAT(Listed({"subject", "list", orchard}), ElementsAre(gate));
  EXPECT_TRUE(Listed({"skill", "list"}).empty());
  EXPECT_EQ(Json({"subject", "view", gate})["subject"].value("version", ""), "1");
}

TEST_F(ProjectCommandsTest, SkillsAreListedEachAtItsOwnLevelAfterARestart) {
  Start();
  const std::string orchard = Project("Orchard");
  const std::string gate = Subject(orchard, "Gate");
  const std::string other = Project("Meadow");
  auto skill = [&](std::vector<std::string> args) {
    return Made(std::move(args), "skill").value("id", "");
  };
  const std::string mine = skill({"skill", "create", "--name", "notes", "--content", "# Notes"});
  const std::string project =
      skill({"skill", "create", "--name", "style", "--content", "Use tabs.", "--project", orchard});
  const std::string subject = skill(
      {"skill", "create", "--name", "gate", "--content", "Mind the hinge.", "--subject", gate});
  json viewed = Json({"skill", "view", subject})["skill"];
  EXPECT_EQ(viewed.value("project_id", ""), orchard) << "a subject's skill carries its project";
  EXPECT_EQ(viewed.value("content", ""), "Mind the hinge.");

  EXPECT_THAT(Refused({"skill", "list", "--subject", gate, "--project", other}),
              HasSubstr("the subject belongs to another project"));
  auto levels = [&] {
    EXPECT_THAT(Listed({"skill", "list"}), ElementsAre(mine));
    EXPECT_THAT(Listed({"skill", "list", "--project", orchard}), ElementsAre(project))
        << "a project's listing leaves out its subjects' skills";
    EXPECT_THAT(Listed({"skill", "list", "--subject", gate}), ElementsAre(subject));
    EXPECT_THAT(Listed({"skill", "list", "--project", orchard, "--subject", gate}),
                ElementsAre(subject));
    EXPECT_TRUE(Listed({"skill", "list", "--project", other}).empty());
  };
  levels();
  Restart();
  levels();
}

TEST_F(ProjectCommandsTest, AHostOnAnAccountsStoreLeavesTheLocalRecordsAlone) {
  Start();
  const std::string orchard = Project("Orchard");
  Stop();

  // The host started on an account's store with nobody signed in: what is kept signed out is the
  // local owner's, and the commands neither read nor change it there.
  const owners::Layout layout{.Root = folders_.data()};
  const std::string account = "a-0123456789abcdef";
  layout.Open(account, [] { return store::NewDeviceID(); });
  layout.SetCurrent(account);
  Start();
  const std::vector<std::vector<std::string>> commands = {
      {"project", "create", "Pear"},
      {"project", "edit", orchard, "--name", "Pear"},
      {"subject", "create", orchard, "Gate"},
      {"skill", "create", "--name", "notes", "--content", "# Notes"},
      {"project", "list"},
      {"project", "view", orchard},
      {"skill", "list"},
      {"session", "board"},
  };
  for (const std::vector<std::string>& c : commands) {
    EXPECT_THAT(Refused(c), HasSubstr("quav auth login")) << c[0] << " " << c[1];
  }
  Stop();

  layout.SetCurrent("local");
  Start();
  json listed = Json({"project", "list"});
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["items"][0].value("name", ""), "Orchard");
  EXPECT_EQ(listed["items"][0].value("version", ""), "1");
  EXPECT_TRUE(Listed({"skill", "list"}).empty());
}

// Signed in, the account's projects are the server's: the commands reach it and nothing else.
class ProjectSignedInTest : public ProjectCommandsTest {
 protected:
  void SetUp() override {
    accounts_.Add({.id = "acc_bob", .email = "bob@example.com", .password = "pw"});
    LinkTo(server_.Url());
  }

  server::testing::AccountServer server_;
  server::testing::Accounts accounts_{server_};
};

TEST_F(ProjectSignedInTest, WritesReachTheServerAndTheProjectsKeptSignedOutStayAsTheyWere) {
  Start();
  const std::string orchard = Project("Orchard");
  json in = Json(
      {"auth", "login", "--email", "bob@example.com", "--password", "pw", "--local-work", "keep"});
  ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();

  server_.Answer("project", "CreateProject",
                 server::testing::Reply::Refused(409, api::Code::ALREADY_EXISTS, "taken", "name"));
  Said made = Quav({"project", "create", "Pear"});
  EXPECT_NE(made.code, 0) << made.out;
  EXPECT_THAT(made.out, HasSubstr("taken")) << made.out;
  EXPECT_EQ(server_.RequestsOf("project.CreateProject").size(), 1u);
  Said edited = Quav({"project", "edit", orchard, "--name", "Pear"});
  EXPECT_NE(edited.code, 0) << edited.out;
  EXPECT_EQ(server_.RequestsOf("project.UpdateProject").size(), 1u) << edited.out;

  // Signed out again, the local owner's projects are as they were left.
  Json({"auth", "logout"});
  json listed = Json({"project", "list"});
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["items"][0].value("name", ""), "Orchard");
  EXPECT_EQ(listed["items"][0].value("version", ""), "1");
}

class ProjectBoardTest : public ProjectCommandsTest {
 protected:
  void SetUp() override { Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]}})"); }

  // Runs the function on a project service over the local owner's store while no host runs.
  void WithProjects(const std::function<void(project::service::Service&)>& fn) {
    store::Options so;
    so.Dir = owners::Layout{.Root = folders_.data()}.Dir("local");
    so.ReceiptRetention = base::kHour;
    std::unique_ptr<store::Store> st = store::Open(so);
    {
      project::service::Options po;
      po.Local = [] { return true; };
      fn(*project::New(st.get(), std::move(po))->Service);
    }
    st->Close();
  }

  struct Op {
    std::string session, subject;
    base::Duration expires_in = base::kHour;
  };
  // Records create ops as the records module does for ones sent signed out, all made at the
  // one instant `at`; an op's id is its session's with "op_" for "se_".
  void RecordOps(const std::vector<Op>& ops, base::Time at) {
    WithProjects([&](project::service::Service& projects) {
      int n = 0;
      for (const Op& o : ops) {
        api::SessionOp op;
        op.ID = OpOf(o.session);
        op.SessionID = o.session;
        op.Seq = 1;
        op.Kind = api::SessionOpKind::CREATE;
        op.State = api::SessionOpState::ACCEPTED;
        op.Requester = op.Owner = "local";
        op.Agent = "mia";
        op.SubjectID = o.subject;
        op.CreatedAt = hostcontract::Timestamp(at);
        op.UpdatedAt = op.CreatedAt;
        op.ExpiresAt = hostcontract::Timestamp(at + o.expires_in);
        op.Version = 1;
        EXPECT_FALSE(projects.RecordOp(op, std::string(64, static_cast<char>('0' + n++))).Replayed);
      }
    });
  }
  static std::string OpOf(const std::string& session) { return "op_" + session.substr(3); }
};

TEST_F(ProjectBoardTest, SessionsOfOpsRecordedSignedOutArePlacedOnTheBoard) {
  Start();
  Json({"agent", "create", "mia", "--harness", "echo", "--workdir", Home() + "/mia"});
  const std::string orchard = Project("Orchard");
  const std::string gate = Subject(orchard, "Gate");
  const std::string fence = Subject(orchard, "Fence");
  Stop();
  const std::string first = "se_" + std::string(32, 'a');
  const std::string second = "se_" + std::string(32, 'b');
  const std::string third = "se_" + std::string(31, 'c') + "1";
  const std::string late = "se_" + std::string(32, 'd');
  const base::Time now = base::Now();
  RecordOps({{first, gate}, {second, gate}, {third, fence}, {late, gate, -base::kHour}}, now);

  // The host's first pass over the ops makes the sessions and places them in their subjects.
  Start();
  json board;
  ASSERT_TRUE(Eventually([&] {
    board = Json({"session", "board"});
    size_t shown = 0;
    for (const json& item : board.value("items", json::array())) shown += item.contains("shown");
    return shown == 3;
  })) << board.dump();
  std::vector<std::string> order;
  for (const json& item : board["items"]) {
    order.push_back(item["meta"].value("session", ""));
    EXPECT_EQ(item["meta"].value("work_status", 0), 2) << item.dump();
    EXPECT_EQ(item["meta"].value("agent", ""), "mia") << item.dump();
    EXPECT_EQ(item["shown"].value("harness", ""), "echo") << item.dump();
  }
  EXPECT_THAT(order, ElementsAre(third, second, first))
      << "one instant: the greater id first; the expired op made nothing";
  EXPECT_FALSE(board["page"].contains("next_cursor")) << board.dump();

  json meta = Json({"session", "meta", second})["meta"];
  EXPECT_EQ(meta.value("subject", ""), gate) << meta.dump();
  EXPECT_EQ(meta.value("project", ""), orchard) << meta.dump();
  EXPECT_EQ(meta.value("owner", ""), "local") << meta.dump();
  EXPECT_EQ(meta.value("version", ""), "1") << meta.dump();
  EXPECT_EQ(Json({"subject", "sessions", gate})["items"].size(), 2u);

  // A page of two, then the rest from its cursor.
  json page = Json({"session", "board", "--limit", "2"});
  ASSERT_EQ(page["items"].size(), 2u) << page.dump();
  const std::string cursor = page["page"].value("next_cursor", "");
  ASSERT_FALSE(cursor.empty()) << page.dump();
  json rest = Json({"session", "board", "--limit", "2", "--cursor", cursor});
  ASSERT_EQ(rest["items"].size(), 1u) << rest.dump();
  EXPECT_EQ(rest["items"][0]["meta"].value("session", ""), first);

  // Filters, and an archived subject's sessions listed only when it is named.
  Made({"subject", "edit", fence, "--state", "archived"}, "subject");
  auto sessions = [&](std::vector<std::string> args) {
    std::vector<std::string> out;
    for (const json& item : Json(std::move(args)).value("items", json::array())) {
      out.push_back(item["meta"].value("session", ""));
    }
    return out;
  };
  EXPECT_THAT(sessions({"session", "board"}), ElementsAre(second, first));
  EXPECT_THAT(sessions({"session", "board", "--project", orchard}), ElementsAre(second, first));
  EXPECT_THAT(sessions({"session", "board", "--subject", fence}), ElementsAre(third));
  EXPECT_THAT(sessions({"session", "board", "--owner", "LOCAL", "--agent", " mia "}),
              ElementsAre(second, first));
  EXPECT_TRUE(sessions({"session", "board", "--agent", "Mia"}).empty());
  EXPECT_TRUE(sessions({"session", "board", "--work-status", "todo"}).empty());
  EXPECT_THAT(Refused({"session", "board", "--subject", fence, "--project", Project("Meadow")}),
              HasSubstr("no subject " + fence));

  // Each op ended once: the sessions made, the expired one never run.
  Stop();
  WithProjects([&](project::service::Service& projects) {
    for (const std::string& session : {first, second, third}) {
      EXPECT_EQ(projects.LocalOp(OpOf(session)).Op->State, api::SessionOpState::SUCCEEDED)
          << session;
    }
    std::shared_ptr<api::SessionOp> expired = projects.LocalOp(OpOf(late)).Op;
    EXPECT_EQ(expired->State, api::SessionOpState::EXPIRED);
    EXPECT_EQ(expired->Reason.value_or(""), "not run by its time");
  });
}

}  // namespace
}  // namespace quav::cmd
