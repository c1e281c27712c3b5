// The flow and flow run tools: the session's place (its Project's flows, its Subject's runs), the
// readers' refusals, the paging of a flow's runs, the answers, and what the secretary's variant
// strips from runs kept out of memory.
#include "app/ui/mcp/flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"
#include "app/ui/mcp/memory.h"
#include "server/api/model/flow.h"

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
using testing::SegmentAfter;
using testing::SessionRec;

// Makes an active flow whose draft holds two nodes, start and then work after it, which is what
// the read_flow and edit_flow checks count on. An empty subject leaves DefaultSubject unset
// instead of storing an empty string, so fl_nosub stands for a flow that has no default Subject at
// all.
std::shared_ptr<api::Flow> FlowRec(std::string id, std::string project, std::string subject) {
  auto f = std::make_shared<api::Flow>();
  f->ID = std::move(id);
  f->Project = std::move(project);
  f->Name = "flow-" + f->ID;
  f->Title = "Flow " + f->ID;
  f->State = api::FlowState::ACTIVE;
  if (!subject.empty()) f->DefaultSubject = std::move(subject);
  f->Draft = std::make_shared<api::FlowDefinition>();
  f->Draft->Nodes.emplace();
  for (const char* n : {"start", "work"}) {
    auto node = std::make_shared<api::FlowNode>();
    node->ID = n;
    node->Kind = std::string(n) == "start" ? api::FlowNodeKind::START : api::FlowNodeKind::AGENT;
    if (std::string(n) == "work") node->After = std::vector<std::string>{"start"};
    f->Draft->Nodes->push_back(node);
  }
  f->Findings.emplace();
  f->Version = "v4";
  f->CreatedBy = "ac_1";
  f->CreatedAt = f->UpdatedAt = "2026-01-01T00:00:00.000Z";
  return f;
}

// Makes a running run whose title and reason are words the secretary's checks look for. The flow
// is fl_1 whatever project is passed, so fr_kept is a run in pr_kept of a flow in pr_1: what is
// withheld from it has to follow from the run's own record, not from its flow. The inputs are
// deliberately no JSON, to reach the answer that gives them back as plain text.
std::shared_ptr<api::FlowRun> RunRec(std::string id, std::string project, std::string subject) {
  auto r = std::make_shared<api::FlowRun>();
  r->ID = std::move(id);
  r->Flow = "fl_1";
  r->FlowName = "flow-fl_1";
  r->Number = 1;
  r->Title = "secret title";
  r->Version = 1;
  r->Project = std::move(project);
  r->Subject = std::move(subject);
  r->Starter = "ac_1";
  r->Inputs = "not json";
  r->State = api::FlowRunState::RUNNING;
  r->Reason = "secret reason";
  r->Nodes.emplace();
  r->Definition = std::make_shared<api::FlowDefinition>();
  r->Definition->Nodes.emplace();
  r->CreatedAt = r->UpdatedAt = "2026-01-01T00:00:00.000Z";
  return r;
}

// Makes one row of a run listing. It sets no Project, unlike RunRec, so a listing has to learn
// from elsewhere, such as the flow it was asked for, whether its rows are kept out of memory.
std::shared_ptr<api::FlowRunSummary> RowRec(std::string id, std::string subject) {
  auto r = std::make_shared<api::FlowRunSummary>();
  r->ID = std::move(id);
  r->Flow = "fl_1";
  r->Title = "secret title";
  r->Subject = std::move(subject);
  r->Starter = "ac_1";
  r->State = api::FlowRunState::DONE;
  r->Sessions.emplace();
  r->CreatedAt = r->UpdatedAt = "2026-01-01T00:00:00.000Z";
  return r;
}

// se_self works in Subject sj_1 of pr_1, se_subj names its Subject alone, se_proj is in pr_1
// without a Subject.
class FlowTest : public ::testing::Test {
 protected:
  // Sets up the sessions, Projects and organisations first, then the stubs of the flow calls. The
  // flag given to Org is what parts the two Projects: pr_1 keeps nothing out of memory, pr_kept
  // does. Project pr_9 of fl_far is not set up here, as it only has to differ from the session's.
  FlowTest() {
    rig_.Local(SessionRec("se_self", "pr_1", "sj_1"));
    rig_.Meta(MetaRec("se_self", "pr_1", "sj_1"));
    rig_.Local(SessionRec("se_subj", "", "sj_1"));
    rig_.Local(SessionRec("se_proj", "pr_1"));
    rig_.Project("pr_1", "org_1");
    rig_.Org("org_1", false);
    rig_.Project("pr_kept", "org_kept");
    rig_.Org("org_kept", true);
    // Each Subject asked for is said to belong to pr_1, whatever its ID. That is how se_subj,
    // which has no Project of its own, still reaches fl_1: its Subject leads to the Project.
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
    // One flow for each case of the place: in the Project with the session's Subject as default,
    // in the Project without a default, in another Project, and in the Project that is kept out of
    // memory.
    for (auto f : {FlowRec("fl_1", "pr_1", "sj_1"), FlowRec("fl_nosub", "pr_1", ""),
                   FlowRec("fl_far", "pr_9", ""), FlowRec("fl_kept", "pr_kept", "sj_k")}) {
      flows_[f->ID] = f;
    }
    // Here fr_other shares the Project pr_1 with fr_1 and differs only in its Subject, so a
    // refusal of it shows that runs are bounded by Subject and not by Project.
    for (auto r : {RunRec("fr_1", "pr_1", "sj_1"), RunRec("fr_other", "pr_1", "sj_2"),
                   RunRec("fr_kept", "pr_kept", "sj_k")}) {
      runs_[r->ID] = r;
    }
    // The record is looked up when the request arrives, so a test may change an entry of flows_
    // after the set-up and the next read gives the changed flow.
    rig_.host.On("flow GetFlow", [this](const Logged& l) {
      auto it = flows_.find(LastSegment(l.path));
      if (it == flows_.end()) return Missing("flow");
      api::GetFlowResult r;
      r.Flow = it->second;
      return Canned{200, api::ToJSON(r)};
    });
    rig_.host.On("flow GetFlowRun", [this](const Logged& l) {
      auto it = runs_.find(LastSegment(l.path));
      if (it == runs_.end()) return Missing("run");
      api::GetFlowRunResult r;
      r.Run = it->second;
      return Canned{200, api::ToJSON(r)};
    });
    for (const char* op :
         {"flow PauseFlowRun", "flow RetryFlowRun", "flow CancelFlowRun", "flow StartFlowRun"}) {
      rig_.host.On(op, [this](const Logged& l) {
        api::PauseFlowRunResult r;
        // A start's path has no run ID after "runs", so it is answered with fr_1; the other three
        // calls name their run. An ID that is not in runs_ makes at() throw, so a test must steer
        // only runs the constructor made.
        r.Run =
            runs_.at(SegmentAfter(l.path, "runs").empty() ? "fr_1" : SegmentAfter(l.path, "runs"));
        r.Receipt = ReceiptOf(l.body);
        return Canned{200, api::ToJSON(r)};
      });
    }
    // The three writes answer with the stored flow as it was and apply nothing from the body. A
    // test that wants to know what was written must therefore look at the request with Body, not
    // at the answer.
    for (const char* op : {"flow UpdateFlow", "flow ArchiveFlow", "flow SetFlowSchedule"}) {
      rig_.host.On(op, [this](const Logged& l) {
        api::UpdateFlowResult r;
        r.Flow = flows_.at(SegmentAfter(l.path, "flows"));
        r.Receipt = ReceiptOf(l.body);
        return Canned{200, api::ToJSON(r)};
      });
    }
  }

  // Gives a success as the tool's own JSON and a refusal as a string that starts with "refused: ",
  // so one comparison serves both and is_object() tells them apart. The session stays set on the
  // rig's connection until the next call replaces it.
  Json On(const std::string& session, const std::string& tool, const Json& args = Json::object()) {
    rig_.c.session = session;
    try {
      return rig_.Call(tool, args);
    } catch (const std::exception& e) {
      return "refused: " + errText(e);
    }
  }

  // The secretary's variant of the tool on se_self.
  Json Secretary(const std::string& tool, const Json& args) {
    // A copy, so that the secretary flag does not leak into later calls made through On.
    conn c = rig_.c;
    c.session = "se_self";
    c.secretary = true;
    // The tool is taken straight from flowTools, not through the rig's Call, because the variant
    // is picked by the profile given here. A name that this variant lacks ends as "no tool".
    for (const Tool& t : flowTools("secretary")) {
      if (t.Name != tool) continue;
      try {
        return t.call(base::Context(), c, Args(args));
      } catch (const std::exception& e) {
        return "refused: " + errText(e);
      }
    }
    return "no tool";
  }

  // Expects exactly one request of this kind since the last ClearRequests, so a test that calls
  // the same operation twice must clear in between. With none seen it records the failure and
  // gives a null value, and the test goes on.
  Json Body(const std::string& op) {
    std::vector<Logged> seen = rig_.host.RequestsOf(op);
    EXPECT_EQ(seen.size(), 1u) << op;
    return seen.empty() ? Json() : ReadTree(seen.back().body, false);
  }

  Rig rig_;
  // Keyed by ID and read by the host's stubs on each request.
  std::map<std::string, std::shared_ptr<api::Flow>> flows_;
  std::map<std::string, std::shared_ptr<api::FlowRun>> runs_;
};

TEST_F(FlowTest, ThePlaceHoldsTheProjectsFlowsAndTheSubjectsRuns) {
  const std::string newChat = "refused: " + std::string(kNewChat);
  const Json ok = "ok";
  // A flow of another Project is refused in the same words as one that does not exist: fl_far and
  // fl_gone both read "no flow". The same holds for a run of another Subject. An edit that gives
  // only expected_version changes nothing and is refused as well.
  const struct {
    std::string session, tool;
    Json args, want;
  } cases[] = {
      {"se_self", "read_flow", {{"flow", "fl_1"}}, ok},
      {"se_subj", "read_flow", {{"flow", "fl_1"}}, ok},
      {"se_self", "read_flow", {{"flow", "fl_far"}}, "refused: not found: no flow fl_far"},
      {"se_self", "check_flow", {{"flow", "fl_gone"}}, "refused: not found: no flow fl_gone"},
      {"se_self", "run_flow", {{"flow", "fl_far"}}, "refused: not found: no flow fl_far"},
      {"se_self", "flow_runs", {{"flow", "fl_far"}}, "refused: not found: no flow fl_far"},
      {"se_self", "flow_run", {{"run", "fr_1"}}, ok},
      {"se_self", "flow_run", {{"run", "fr_other"}}, "refused: not found: no run fr_other"},
      {"se_self", "cancel_flow_run", {{"run", "fr_other"}}, "refused: not found: no run fr_other"},
      {"se_self", "pause_flow_run", {{"run", "fr_1"}}, ok},
      {"se_self",
       "edit_flow",
       {{"flow", "fl_1"}, {"subject", "sj_2"}},
       "refused: subject: a session's agent makes only its own Subject a flow's default"},
      {"se_self", "edit_flow", {{"flow", "fl_1"}, {"subject", "sj_1"}}, ok},
      {"se_self",
       "edit_flow",
       {{"flow", "fl_1"}, {"expected_version", "v4"}},
       "refused: say what changes: text, title or subject"},
      {"se_self",
       "schedule_flow",
       {{"flow", "fl_nosub"}, {"cron", "0 9 * * *"}},
       "refused: a session's agent schedules only a flow whose default Subject is its own, "
       "where the schedule's runs start: make it so with edit_flow subject first"},
      {"se_self", "schedule_flow", {{"flow", "fl_1"}, {"cron", "0 9 * * *"}}, ok},
      {"se_proj", "flows", Json::object(), newChat},
      {"se_proj", "flow_runs", Json::object(), newChat},
      {"se_proj", "read_flow", {{"flow", "fl_1"}}, newChat},
      {"", "flows", Json::object(), "refused: " + std::string(kOnlyInSession)},
  };
  for (const auto& k : cases) {
    rig_.host.ClearRequests();
    Json got = On(k.session, k.tool, k.args);
    const std::string what = k.session + " " + k.tool + " " + k.args.dump();
    // Any object passes as ok; only refusals are compared word for word.
    if (k.want == ok) {
      EXPECT_TRUE(got.is_object()) << what << ": " << got;
    } else {
      EXPECT_EQ(got, k.want) << what;
    }
  }
  rig_.host.ClearRequests();
  // The arguments name sj_9, yet the request must carry sj_1. The inputs go in as an object and
  // are sent as its compact JSON text.
  On("se_self", "run_flow", {{"flow", "fl_1"}, {"subject", "sj_9"}, {"inputs", {{"a", 1}}}});
  Json sent = Body("flow StartFlowRun");
  EXPECT_EQ(sent["subject"], "sj_1") << "a session starts runs in its own Subject";
  EXPECT_EQ(sent["inputs_json"], R"({"a":1})");
}

TEST_F(FlowTest, ReadersRefuseBeforeAnyRequest) {
  const std::string limit = "refused: limit must be an integer from 1 to 100";
  const std::string inputs = "refused: inputs is one object of the flow's start inputs";
  // A limit of null counts as given and is refused; it does not fall back to the default. A run of
  // blanks counts as missing. An off of false or "true" does not take the schedule away, so cron
  // is still asked for, and inputs given as text must hold an object, which "[1]" does not.
  const struct {
    std::string tool;
    Json args;
    std::string said;
  } cases[] = {
      {"flow_runs", {{"limit", 101}}, limit},
      {"flow_runs", {{"limit", 0}}, limit},
      {"flow_runs", {{"limit", 2.5}}, limit},
      {"flow_runs", {{"limit", "20"}}, limit},
      {"flow_runs", {{"limit", nullptr}}, limit},
      {"read_flow", Json::object(), "refused: flow is required"},
      {"flow_run", {{"run", " "}}, "refused: run is required"},
      {"schedule_flow", {{"flow", "fl_1"}, {"cron", "x"}, {"inputs", "[1]"}}, inputs},
      {"schedule_flow",
       {{"flow", "fl_1"}, {"off", true}, {"zone", "UTC"}},
       "refused: off takes the schedule away: give no cron, zone or inputs with it"},
      {"schedule_flow", {{"flow", "fl_1"}, {"off", false}}, "refused: cron is required, or off"},
      {"schedule_flow", {{"flow", "fl_1"}, {"off", "true"}}, "refused: cron is required, or off"},
  };
  for (const auto& k : cases) {
    rig_.host.ClearRequests();
    EXPECT_EQ(On("se_self", k.tool, k.args), k.said) << k.tool << k.args.dump();
    // The wording alone would not show the order: the arguments must be read before anything is
    // asked of the host.
    EXPECT_TRUE(rig_.host.Requests().empty()) << k.tool << k.args.dump();
  }
  // run_flow works out its place first, then reads its inputs.
  EXPECT_EQ(On("se_self", "run_flow", {{"flow", "fl_1"}, {"inputs", 3}}), inputs);
  EXPECT_EQ(On("se_self", "run_flow", {{"flow", "fl_1"}, {"inputs", Json::array()}}), inputs);
  EXPECT_TRUE(rig_.host.RequestsOf("flow StartFlowRun").empty());
  // The run_flow calls above may have left requests behind, and the last check of this test wants
  // none at all from the secretary's refusals.
  rig_.host.ClearRequests();
  EXPECT_EQ(Secretary("flow_runs", {{"flow", "fl_1"}, {"subject", "sj_1"}}),
            "refused: give flow or subject, not both");
  EXPECT_EQ(Secretary("flow_runs", Json::object()), "refused: give flow or subject");
  EXPECT_EQ(Secretary("edit_flow", {{"flow", "fl_1"}, {"subject", "s"}, {"clear_subject", true}}),
            "refused: give subject or clear_subject, not both");
  EXPECT_TRUE(rig_.host.Requests().empty());
}

TEST_F(FlowTest, WritesSendWhatTheArgumentsSay) {
  On("se_self", "schedule_flow",
     {{"flow", "fl_1"}, {"cron", "0 9 * * *"}, {"inputs", R"( {"a": 1})"}});
  Json sent = Body("flow SetFlowSchedule");
  EXPECT_EQ(sent["inputs_json"], R"( {"a": 1})") << "an object's text is sent untrimmed";
  EXPECT_FALSE(sent.contains("zone"));
  // The string counts as not given, and archived then falls to true. For resume below the same
  // rule means that the field is left out of the body.
  On("se_self", "archive_flow", {{"flow", "fl_1"}, {"archived", "false"}});
  EXPECT_EQ(Body("flow ArchiveFlow")["archived"], true) << "a string is no boolean";
  On("se_self", "pause_flow_run", {{"run", "fr_1"}, {"resume", "true"}});
  EXPECT_FALSE(Body("flow PauseFlowRun").contains("resume"));
  // Body accepts one request only, and the pause before this one is still in the log.
  rig_.host.ClearRequests();
  On("se_self", "pause_flow_run", {{"run", "fr_1"}, {"resume", true}});
  EXPECT_EQ(Body("flow PauseFlowRun")["resume"], true);

  // Only Cron is set, so the "UTC" expected below is filled in by the tool for a schedule without
  // a zone.
  flows_["fl_1"]->Schedule = std::make_shared<api::FlowSchedule>();
  flows_["fl_1"]->Schedule->Cron = "0 9 * * *";
  rig_.host.On("flow ExportFlow", [](const Logged&) {
    return Canned{503, testing::Envelope(api::Code::UNAVAILABLE, "export down")};
  });
  // A failed export does not fail the read: the flow is still given, with the reason under
  // text_unread in place of text.
  Json got = On("se_self", "read_flow", {{"flow", "fl_1"}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["text_unread"], "unavailable: export down");
  EXPECT_FALSE(got.contains("text"));
  EXPECT_EQ(got["schedule"]["zone"], "UTC");
  EXPECT_EQ(got["nodes"][1], Json({{"id", "work"}, {"kind", "agent"}, {"after", {"start"}}}));
  EXPECT_EQ(On("se_self", "edit_flow", {{"flow", "fl_1"}, {"title", "t"}})["nodes"], 2)
      << "every other brief counts the nodes";

  got = On("se_self", "flow_run", {{"run", "fr_1"}});
  EXPECT_EQ(got["inputs"], "not json");
  EXPECT_EQ(got["nodes"], Json::array());
  EXPECT_FALSE(got.contains("draft"));
}

// The host lists a flow's runs of all Subjects, so the tool drops foreign rows and reads on while
// a page leaves nothing. It stops at the first page with a run of the Subject, at the last page,
// or after ten, and passes on the cursor of the page it stopped at.
TEST_F(FlowTest, ASessionReadsAFlowsRunsOnForTenPagesAtMost) {
  const struct {
    int found_on;  // the page that holds a run of the Subject; 0 for none
    bool last_cut;
    int pages;
    std::vector<std::string> runs;
    std::optional<std::string> next;
  } cases[] = {
      {3, true, 3, {"fr_p3"}, "c3"},
      {0, true, 10, {}, "c10"},
      {0, false, 4, {}, std::nullopt},
  };
  for (const auto& k : cases) {
    rig_.host.ClearRequests();
    int pages = 0;
    // Holds pages and k by reference, so it serves only its own round and is set anew in the next.
    rig_.host.On("flow ListFlowRuns", [&](const Logged& l) {
      ++pages;
      EXPECT_EQ(QueryValue(l.query, "limit"), "20");
      api::ListFlowRunsResult r;
      // Each page has a row of sj_2, the Subject the arguments ask for, and it must still be
      // dropped because the session works in sj_1.
      r.Items = {RowRec("fr_x" + std::to_string(pages), "sj_2")};
      if (pages == k.found_on) r.Items->push_back(RowRec("fr_p" + std::to_string(pages), "sj_1"));
      r.Page = std::make_shared<api::PageInfo>();
      // Without last_cut, pages 1 to 3 carry a cursor and page 4 carries none, so reading ends at
      // 4 with no next_cursor. With it each page has one, which leads to c3 when page 3 has the
      // run and to c10 when none has.
      if (k.last_cut || pages < 4) r.Page->NextCursor = "c" + std::to_string(pages);
      return Canned{200, api::ToJSON(r)};
    });
    Json got = On("se_self", "flow_runs", {{"flow", "fl_1"}, {"subject", "sj_2"}});
    ASSERT_TRUE(got.is_object()) << got;
    EXPECT_EQ(pages, k.pages);
    std::vector<std::string> ids;
    for (const Json& r : got["runs"]) ids.push_back(r["run"]);
    EXPECT_EQ(ids, k.runs);
    if (k.next) {
      EXPECT_EQ(got["next_cursor"], *k.next);
    } else {
      EXPECT_FALSE(got.contains("next_cursor"));
    }
  }
  rig_.host.Answer("flow ListSubjectFlowRuns", R"({"items":[],"page":{}})");
  EXPECT_EQ(On("se_self", "flow_runs", {{"subject", "sj_2"}}), Json({{"runs", Json::array()}}));
  EXPECT_EQ(SegmentAfter(rig_.host.RequestsOf("flow ListSubjectFlowRuns").back().path, "subjects"),
            "sj_1")
      << "a session lists its own Subject's runs, whatever subject says";
}

TEST_F(FlowTest, TheSecretarySeesKeptOutRunsWithoutWhatTheySay) {
  // Answers the same row for any flow, so whether the title is shown below depends only on the
  // flow that was asked for.
  rig_.host.On("flow ListFlowRuns", [](const Logged&) {
    api::ListFlowRunsResult r;
    r.Items = {RowRec("fr_kept", "sj_k")};
    r.Page = std::make_shared<api::PageInfo>();
    return Canned{200, api::ToJSON(r)};
  });
  Json got = Secretary("flow_runs", {{"flow", "fl_kept"}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_FALSE(got["runs"][0].contains("title"));
  EXPECT_TRUE(got["runs"][0].contains("kept_out_of_memory"));
  EXPECT_EQ(got["runs"][0]["run"], "fr_kept");
  got = Secretary("flow_runs", {{"flow", "fl_1"}});
  EXPECT_EQ(got["runs"][0]["title"], "secret title") << "fl_1's Project keeps nothing out";

  got = Secretary("flow_run", {{"run", "fr_kept"}});
  EXPECT_FALSE(got.contains("title"));
  EXPECT_FALSE(got.contains("reason"));
  EXPECT_FALSE(got.contains("inputs"));
  EXPECT_TRUE(got.contains("kept_out_of_memory"));
  // The answer to a steering call carries the run too, so it must be stripped like a read.
  got = Secretary("cancel_flow_run", {{"run", "fr_kept"}});
  EXPECT_FALSE(got.contains("title"));
  EXPECT_TRUE(got.contains("kept_out_of_memory"));
  EXPECT_EQ(Secretary("flow_run", {{"run", "fr_1"}})["title"], "secret title");

  // A verdict that cannot be read keeps the runs out.
  rig_.host.Refuse("flow GetFlow", api::Code::UNAVAILABLE, "down");
  // The same listing of fl_1 showed its title above. Now that its flow cannot be read, the call
  // still answers but withholds the title.
  got = Secretary("flow_runs", {{"flow", "fl_1"}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_FALSE(got["runs"][0].contains("title"));
  EXPECT_TRUE(got["runs"][0].contains("kept_out_of_memory"));
}

}  // namespace
}  // namespace quav::mcp
