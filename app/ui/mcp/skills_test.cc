// The skill tools: the session's place and what lies in its reach, the readers' refusals, the
// listings' cuts, the writes' requests and answers, and the deletion held for the person.
#include "app/ui/mcp/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/ui/mcp/danger.h"
#include "app/ui/mcp/mcp_testing.h"
#include "app/ui/mcp/memory.h"
#include "server/api/model/skill.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using testing::LastSegment;
using testing::Logged;
using testing::MetaRec;
using testing::Missing;
using testing::QueryValue;
using testing::ReceiptOf;
using testing::Rig;
using testing::SessionRec;

// The two ids alone set the level: both empty is personal, a project alone is a Project's, and a
// subject makes it that Subject's. The rest is fixed, so tests can compare it literally.
std::shared_ptr<api::Skill> SkillRec(std::string id, std::string project, std::string subject) {
  auto s = std::make_shared<api::Skill>();
  s->ID = std::move(id);
  s->Name = "name of " + s->ID;
  s->Content = "# do it";
  s->ProjectID = std::move(project);
  s->SubjectID = std::move(subject);
  s->CanManage = true;
  s->Version = "2";
  s->CreatedAt = s->UpdatedAt = "2026-01-01T00:00:00.000Z";
  return s;
}

// se_self works in Subject sj_1 of Project pr_1, se_proj in pr_1 alone, se_subj names only its
// Subject, se_new neither.
class SkillTest : public ::testing::Test {
 protected:
  // Sets up a host whose answers are computed at call time from skills_ and the cut flags, which
  // the stubs reach through this. A test can therefore add skills or set a flag after construction
  // and see it in the next answer.
  SkillTest() {
    rig_.Local(SessionRec("se_self", "pr_1", "sj_1"));
    // Only se_self gets a meta record, so the places of se_proj and se_subj have to be settled
    // without one.
    rig_.Meta(MetaRec("se_self", "pr_1", "sj_1"));
    rig_.Local(SessionRec("se_proj", "pr_1"));
    rig_.Local(SessionRec("se_subj", "", "sj_1"));
    rig_.Local(SessionRec("se_new"));
    // Answers any Subject id with Project pr_1. That is how se_subj, whose record has no Project,
    // comes to list sk_proj as well.
    rig_.host.On("project GetSubject", [](const Logged& l) {
      api::GetSubjectResult r;
      r.Subject = std::make_shared<api::Subject>();
      r.Subject->ID = LastSegment(l.path);
      r.Subject->Project = "pr_1";
      r.Subject->Title = "s";
      r.Subject->Manager = "ac_1";
      r.Subject->Participants.emplace();
      r.Subject->State = api::SubjectState::OPEN;
      r.Subject->Version = "1";
      r.Subject->CreatedAt = r.Subject->UpdatedAt = "2026-01-01T00:00:00.000Z";
      return Canned{200, api::ToJSON(r)};
    });
    // One skill for each case of reach from se_self: its Subject's, its Project's, another
    // Subject's in the same Project, a personal one and one of another Project.
    for (auto s : {SkillRec("sk_sub", "pr_1", "sj_1"), SkillRec("sk_proj", "pr_1", ""),
                   SkillRec("sk_other", "pr_1", "sj_2"), SkillRec("sk_mine", "", ""),
                   SkillRec("sk_far", "pr_9", "")}) {
      skills_[s->ID] = s;
    }
    rig_.host.On("project GetSkill", [this](const Logged& l) {
      auto it = skills_.find(LastSegment(l.path));
      if (it == skills_.end()) return Missing("skill");
      api::SkillResult r;
      r.Skill = it->second;
      return Canned{200, api::ToJSON(r)};
    });
    rig_.host.On("project ListSkills", [this](const Logged& l) {
      // Runs on each listing any test makes, so the page size is checked throughout and not in a
      // test of its own.
      EXPECT_EQ(QueryValue(l.query, "limit"), "200");
      // A parameter that was not sent reads as empty, which is how the stub tells a personal
      // listing.
      const std::string project = QueryValue(l.query, "project_id").value_or("");
      const std::string subject = QueryValue(l.query, "subject_id").value_or("");
      api::ListSkillsResult r;
      r.Items.emplace();
      for (const auto& [id, s] : skills_) {
        // With a subject the project is not compared, as placeSkills sends none beside it. With
        // neither id only sk_mine fits; with pr_1 alone sk_proj fits, and sk_sub does not because
        // its SubjectID is not empty.
        if (s->SubjectID == subject && (!subject.empty() || s->ProjectID == project)) {
          r.Items->push_back(s);
        }
      }
      r.Page = std::make_shared<api::PageInfo>();
      // The cursor alone marks a listing as cut; the stub does not shorten the items. A personal
      // listing has no subject either and so follows cut_project_.
      if ((subject.empty() ? cut_project_ : cut_subject_)) r.Page->NextCursor = "next";
      return Canned{200, api::ToJSON(r)};
    });
    // Both writes answer sk_sub whatever was sent, so what a write asked for has to be checked in
    // its request, through Body.
    for (const char* op : {"project CreateSkill", "project UpdateSkill"}) {
      rig_.host.On(op, [this](const Logged& l) {
        api::SkillResult r;
        r.Skill = skills_.at("sk_sub");
        r.Receipt = ReceiptOf(l.body);
        // The command id "again" stands for a repeated command and turns the outcome to REPLAYED.
        if (ReadTree(l.body, false)["write_meta"]["command_id"] == "again") {
          r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
        }
        return Canned{200, api::ToJSON(r)};
      });
    }
  }

  // Calls a tool as the given session and turns a throw into a "refused: " string, so that answers
  // and refusals can share one table. The session stays set on rig_.c afterwards.
  Json On(const std::string& session, const std::string& tool, const Json& args = Json::object()) {
    rig_.c.session = session;
    try {
      return rig_.Call(tool, args);
    } catch (const std::exception& e) {
      return "refused: " + errText(e);
    }
  }

  // Expects exactly one request of the operation since the last ClearRequests, so a test that
  // writes twice must clear in between.
  Json Body(const std::string& op) {
    std::vector<Logged> seen = rig_.host.RequestsOf(op);
    EXPECT_EQ(seen.size(), 1u) << op;
    // The count check above does not stop the test, so an empty list must not reach back(); a null
    // Json is returned instead.
    return seen.empty() ? Json() : ReadTree(seen.back().body, false);
  }

  Rig rig_;
  // Ordered by id, so the order of listed skills is the same on every run.
  std::map<std::string, std::shared_ptr<api::Skill>> skills_;
  // Set by a test to make the listings of that level end with a next cursor.
  bool cut_subject_ = false;
  bool cut_project_ = false;
};

// Keeps the order of the answer. A refusal is a string and comes back as a single dumped entry, so
// a failed comparison shows what was said.
std::vector<std::string> Listed(const Json& answer) {
  if (!answer.is_object()) return {answer.dump()};
  std::vector<std::string> out;
  for (const Json& s : answer["skills"]) out.push_back(s["id"]);
  return out;
}

// The kind of want picks the check: "ok" asks just for an object, an array for exactly these ids
// in this order, and any other string for that refusal.
TEST_F(SkillTest, ThePlaceDecidesWhatIsListedAndWhatIsInReach) {
  const std::string newChat = "refused: " + std::string(kNewChat);
  const Json ok = "ok";
  const struct {
    std::string session, tool;
    Json args, want;
  } cases[] = {
      {"se_self", "skills", Json::object(), Json::array({"sk_sub", "sk_proj"})},
      {"se_self", "skills", {{"scope", "project"}}, Json::array({"sk_proj"})},
      {"se_self", "skills", {{"scope", "subject"}}, Json::array({"sk_sub"})},
      {"se_subj", "skills", Json::object(), Json::array({"sk_sub", "sk_proj"})},
      {"se_proj", "skills", Json::object(), Json::array({"sk_proj"})},
      {"se_proj", "skills", {{"scope", "subject"}}, newChat},
      {"se_new", "skills", Json::object(), newChat},
      {"se_self", "read_skill", {{"id", "sk_sub"}}, ok},
      {"se_self", "read_skill", {{"id", "sk_proj"}}, ok},
      {"se_proj", "read_skill", {{"id", "sk_proj"}}, ok},
      {"se_proj", "read_skill", {{"id", "sk_sub"}}, "refused: not found: no skill sk_sub (id)"},
      {"se_self", "read_skill", {{"id", "sk_other"}}, "refused: not found: no skill sk_other (id)"},
      {"se_self",
       "edit_skill",
       {{"id", "sk_mine"}, {"name", "n"}},
       "refused: not found: no skill sk_mine (id)"},
      {"se_self", "delete_skill", {{"id", "sk_far"}}, "refused: not found: no skill sk_far (id)"},
      {"se_self",
       "create_skill",
       {{"name", "n"}, {"content", "c"}, {"scope", "team"}},
       "refused: scope must be subject or project"},
      {"se_proj", "create_skill", {{"name", "n"}, {"content", "c"}}, newChat},
      {"", "skills", Json::object(), "refused: " + std::string(kOnlyInSession)},
  };
  for (const auto& k : cases) {
    rig_.host.ClearRequests();
    Json got = On(k.session, k.tool, k.args);
    const std::string what = k.session + " " + k.tool + " " + k.args.dump();
    // Tested first because ok is itself a string and would otherwise be compared with the answer
    // as a refusal.
    if (k.want == ok) {
      EXPECT_TRUE(got.is_object()) << what << ": " << got;
    } else if (k.want.is_array()) {
      EXPECT_EQ(Json(Listed(got)), k.want) << what;
    } else {
      EXPECT_EQ(got, k.want) << what;
    }
  }
  // The log is empty at this point: the last case has no session and is refused before any
  // request, after the loop cleared the earlier ones. The single GetSession seen below is
  // therefore this call's.
  EXPECT_EQ(On("se_new", "skills"), newChat);
  EXPECT_THAT(rig_.Ops(), ElementsAre("session GetSession")) << "a new chat reads nothing more";
  Json got = On("se_self", "skills", {{"scope", "project"}});
  // The scope narrows the skills listed, not the place reported.
  EXPECT_EQ(got["subject"], "sj_1");
  EXPECT_EQ(got["project"], "pr_1");
  got = On("se_proj", "skills");
  // Without a Subject the key is left out, not sent empty; the same holds for the note when
  // nothing was cut.
  EXPECT_FALSE(got.contains("subject"));
  EXPECT_FALSE(got.contains("more"));
  got = On("se_self", "read_skill", {{"id", "sk_sub"}});
  EXPECT_EQ(got["content"], "# do it");
  EXPECT_EQ(got["level"], "subject");
}

// Runs both variants, since their arguments differ. The empty request log matters as much as the
// wording: a check moved behind a read would still give the right text and fail here.
TEST_F(SkillTest, ReadersRefuseBeforeAnyRequest) {
  const struct {
    std::string tool;
    Json args;
    std::string said;
  } cases[] = {
      {"create_skill", {{"content", "c"}}, "name is required"},
      {"create_skill", {{"name", "n"}}, "content is required"},
      {"create_skill", {{"name", "n"}, {"content", " \n\t"}}, "content is required"},
      {"create_skill", {{"name", "n"}, {"content", 5}}, "content is required"},
      {"read_skill", Json::object(), "id is required"},
      {"edit_skill", {{"name", "n"}}, "id is required"},
      {"edit_skill",
       {{"id", "sk_sub"}, {"content", "  "}},
       "content cannot be empty: delete_skill deletes a skill"},
      {"edit_skill",
       {{"id", "sk_sub"}, {"expected_version", "2"}},
       "give a name, description or content"},
      {"delete_skill", {{"id", ""}}, "id is required"},
  };
  for (const auto& k : cases) {
    rig_.host.ClearRequests();
    EXPECT_EQ(On("se_self", k.tool, k.args), "refused: " + k.said) << k.tool << k.args.dump();
    // The session is a valid one with a full place, so an empty log shows that the argument was
    // refused before the place was looked up.
    EXPECT_TRUE(rig_.host.Requests().empty()) << k.tool << k.args.dump();
  }
  std::map<std::string, Tool> person;
  // A profile other than "session" yields the person's variant, keyed by name here so that the
  // cases can pick a tool.
  for (Tool& t : skillTools("secretary")) person.emplace(t.Name, std::move(t));
  const struct {
    std::string tool;
    Json args;
    std::string said;
  } account[] = {
      {"create_skill",
       {{"name", "n"}, {"content", "c"}},
       "scope must be personal, project or subject"},
      {"create_skill",
       {{"name", "n"}, {"content", "c"}, {"scope", "personal"}, {"project_id", "p"}},
       "a personal skill names no project_id or subject_id"},
      {"create_skill",
       {{"name", "n"}, {"content", "c"}, {"scope", "project"}},
       "with scope project, give project_id and no subject_id"},
      {"create_skill",
       {{"name", "n"},
        {"content", "c"},
        {"scope", "project"},
        {"project_id", "p"},
        {"subject_id", "s"}},
       "with scope project, give project_id and no subject_id"},
      {"create_skill",
       {{"name", "n"}, {"content", "c"}, {"scope", "subject"}},
       "with scope subject, give subject_id"},
      {"skills",
       {{"project_id", "p"}, {"subject_id", "s"}},
       "give project_id or subject_id, not both"},
  };
  for (const auto& k : account) {
    rig_.host.ClearRequests();
    try {
      // Called directly and not through On, which would turn the throw into a string. Passing this
      // line without a throw is itself the failure.
      person.at(k.tool).call(base::Context(), rig_.c, Args(k.args));
      ADD_FAILURE() << k.tool << k.args.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(errText(e), k.said) << k.tool << k.args.dump();
    }
    EXPECT_TRUE(rig_.host.Requests().empty()) << k.tool << k.args.dump();
  }
}

// Checks that each level's cut is noted separately and that the person's listing has wording of
// its own.
TEST_F(SkillTest, ACutListingSaysSo) {
  // Enough to pass the page size of 200, though the note asserted below comes from the cursor that
  // the flags switch on.
  for (int i = 0; i < 201; ++i) {
    auto s = SkillRec("sk_many" + std::to_string(i), "pr_1", "sj_1");
    skills_[s->ID] = s;
  }
  cut_subject_ = true;
  Json got = On("se_self", "skills");
  EXPECT_EQ(got["more"], "only the Subject's first 200 are listed");
  // Both flags are now set, so the two notes are joined with "; ", the Subject's first.
  cut_project_ = true;
  got = On("se_self", "skills");
  EXPECT_EQ(got["more"],
            "only the Subject's first 200 are listed; only the Project's first 200 are listed");
  std::vector<Tool> person = skillTools("person");
  // The first tool is the listing. With no ids it asks for the personal level, which the stub cuts
  // by cut_project_, still set from above.
  Json mine = person[0].call(base::Context(), rig_.c, Args(Json::object()));
  EXPECT_EQ(mine["more"], "only the first 200 are listed");
  // The sk_many skills belong to sj_1 and stay out of a personal listing.
  EXPECT_EQ(Listed(mine), std::vector<std::string>{"sk_mine"});
}

// Looks at request bodies, as the stub's answer does not depend on the level or text sent.
TEST_F(SkillTest, WritesSendTheLevelAndTheTextAsGiven) {
  // The name is trimmed and the content is not: " n " must arrive as "n", while the line breaks
  // around the body must survive, since they are part of the text.
  Json got = On("se_self", "create_skill", {{"name", " n "}, {"content", "\n# body\n\n"}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_FALSE(got.contains("replayed"));
  Json sent = Body("project CreateSkill");
  EXPECT_EQ(sent["content"], "\n# body\n\n");
  EXPECT_EQ(sent["name"], "n");
  // Neither id was given as an argument; with no scope the session's place supplies both.
  EXPECT_EQ(sent["project_id"], "pr_1");
  EXPECT_EQ(sent["subject_id"], "sj_1");
  EXPECT_FALSE(sent.contains("description"));
  rig_.host.ClearRequests();
  On("se_self", "create_skill", {{"name", "n"}, {"content", "c"}, {"scope", "project"}});
  sent = Body("project CreateSkill");
  EXPECT_EQ(sent["project_id"], "pr_1");
  // A subject id sent here would make it the Subject's skill, so its absence is what makes the
  // level the Project's.
  EXPECT_FALSE(sent.contains("subject_id"));
  rig_.host.ClearRequests();
  // Two things in one call: the blank description must be sent as an empty string, and the command
  // id "again" makes the stub answer a replay.
  got = On("se_self", "edit_skill",
           {{"id", "sk_sub"}, {"description", "  "}, {"command_id", "again"}});
  EXPECT_EQ(got["replayed"], true);
  sent = Body("project UpdateSkill");
  EXPECT_EQ(sent["description"], "") << "an empty description takes it away";
  // Fields not given must be absent, not empty, or the edit would ask for changes the caller did
  // not make.
  EXPECT_FALSE(sent.contains("name"));
  EXPECT_FALSE(sent.contains("content"));
}

// The deletion reads the skill, then the hold files the delete alone for the person.
TEST_F(SkillTest, ADeletionIsHeldAfterTheSkillIsRead) {
  // Stands in for filing the approval and checks what is filed: the DELETE with its query, where
  // unselect must already be set because the request is kept for later.
  rig_.host.On("session RequestApproval", [](const Logged& l) {
    Json sent = ReadTree(l.body, false);
    EXPECT_EQ(sent["method"], "DELETE");
    // Cuts the path after its question mark to get the query. With no question mark, npos plus one
    // wraps to 0 and the whole path is searched.
    EXPECT_EQ(QueryValue(sent["path"].get<std::string>().substr(
                             sent["path"].get<std::string>().find('?') + 1),
                         "unselect"),
              "true");
    api::RequestApprovalResult r;
    r.Request = std::make_shared<api::HeldRequest>();
    r.Request->ID = "rq_1";
    r.Request->Kind = "approval";
    r.Request->Text = "t";
    r.Request->Choices = std::vector<std::string>{"approve", "refuse"};
    r.Request->State = api::HeldRequestState::OPEN;
    r.Request->RuntimeID = "rt_1";
    r.Request->CreatedAt = "2026-01-01T00:00:00.000Z";
    r.Receipt = ReceiptOf(l.body);
    return Canned{200, api::ToJSON(r)};
  });
  rig_.c.session = "se_self";
  // Taken from the profile's full tool list, so the test also shows that delete_skill is offered
  // there and counted among the held tools.
  std::vector<Tool> all = Tools("session");
  auto it =
      std::find_if(all.begin(), all.end(), [](const Tool& t) { return t.Name == "delete_skill"; });
  ASSERT_NE(it, all.end());
  EXPECT_TRUE(heldTools(all).contains("delete_skill"));
  try {
    // The hold goes around the connection for this call; rig_.c itself is passed without it
    // further down.
    it->call(base::Context(), holding(rig_.c, "delete_skill"), Args(Json{{"id", "sk_sub"}}));
    ADD_FAILURE() << "deleted without approval";
  } catch (const heldForApproval& h) {
    EXPECT_EQ(h.request()->ID, "rq_1");
  }
  // The order is the point: the place, then the skill, then the approval. The record of se_self
  // names both ids, so no meta or Subject is read between them.
  EXPECT_THAT(rig_.Ops(),
              ElementsAre("session GetSession", "project GetSkill", "session RequestApproval"));
  EXPECT_TRUE(rig_.host.RequestsOf("project DeleteSkill").empty());

  // Answered (as once approved), the deletion says what it took off.
  rig_.host.On("project DeleteSkill", [](const Logged& l) {
    // The unselected count is left unset, which the tool must report as 0.
    api::DeleteSkillResult r;
    r.Receipt = std::make_shared<api::Receipt>();
    // A DELETE carries its command id in the query, so it is read from there and not from a body
    // as ReceiptOf does for the other writes.
    r.Receipt->CommandID = QueryValue(l.query, "command_id").value_or("");
    r.Receipt->Outcome = api::WriteOutcome::APPLIED;
    r.Receipt->RecordedAt = "2026-01-01T00:00:00.000Z";
    return Canned{200, api::ToJSON(r)};
  });
  // Runs without the hold, so the request goes straight to the stub. An APPLIED outcome must leave
  // replayed out, which comparing the whole object shows.
  EXPECT_EQ(On("se_self", "delete_skill", {{"id", "sk_proj"}}),
            Json({{"id", "sk_proj"}, {"deleted", true}, {"unselected", 0}}));
}

}  // namespace
}  // namespace quav::mcp
