// The automation tools: a session's Subject bounds what they reach and make, the listing's states
// and caps, the readers' refusals, what the writes send, and the automation view.
#include "app/ui/mcp/automations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"
#include "app/ui/mcp/memory.h"
#include "server/api/model/automation.h"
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

// Runs the automation tools against a canned host and compares both their answers and the requests
// they send. The fixture's records are shared by its handlers: a read or a write answers from
// automations_, while a listing pages through listed_, which a test fills with ids. Both are read
// when a request arrives, so a test may change them after construction. On and Secretary turn a
// thrown error into a string beginning with "refused: ", so one comparison serves for an answer
// and a refusal. Body expects a single request of its operation, so a test that repeats one has to
// clear the log first.
std::shared_ptr<api::Automation> AutomationRec(std::string id, std::string subject,
                                               bool prompt = true) {
  auto a = std::make_shared<api::Automation>();
  a->ID = std::move(id);
  a->Title = "title of " + a->ID;
  a->Kind = prompt ? api::AutomationKind::PROMPT : api::AutomationKind::FLOW;
  a->State = api::AutomationState::ACTIVE;
  // Only the target that matches the kind is set; the other pointer stays unset, so a view has to
  // choose by Kind.
  if (prompt) {
    a->Prompt = std::make_shared<api::PromptTarget>();
    a->Prompt->Agent = "helper";
    a->Prompt->Subject = std::move(subject);
    a->Prompt->Prompt = "go";
  } else {
    a->Flow = std::make_shared<api::FlowTarget>();
    a->Flow->Flow = "fl_1";
    a->Flow->Subject = std::move(subject);
    // Text that does not parse as JSON: reading au_flow is later expected to give it back
    // unchanged as target.inputs.
    a->Flow->InputsJSON = "not json";
  }
  a->Schedule = std::make_shared<api::AutomationSchedule>();
  a->Schedule->Cron = "0 9 * * *";
  a->Version = "v1";
  a->CreatedBy = "ac_1";
  a->CreatedAt = a->UpdatedAt = "2026-01-01T00:00:00.000Z";
  return a;
}

// se_self works in Subject sj_1 of pr_1; se_proj is in pr_1 with no Subject.
class AutomationTest : public ::testing::Test {
 protected:
  // Wires the host before any tool runs. au_1 and au_flow belong to sj_1 and au_other to sj_2, so
  // a call from se_self can reach the first two and has to be refused the third.
  AutomationTest() {
    rig_.Local(SessionRec("se_self", "pr_1", "sj_1"));
    rig_.Meta(MetaRec("se_self", "pr_1", "sj_1"));
    rig_.Local(SessionRec("se_proj", "pr_1"));
    for (auto a : {AutomationRec("au_1", "sj_1"), AutomationRec("au_flow", "sj_1", false),
                   AutomationRec("au_other", "sj_2")}) {
      automations_[a->ID] = a;
    }
    rig_.host.On("automation GetAutomation", [this](const Logged& l) {
      auto it = automations_.find(LastSegment(l.path));
      // An id without a record answers as missing; this is how au_gone can be listed and yet have
      // vanished when it is read.
      if (it == automations_.end()) return Missing("automation");
      api::GetAutomationResult r;
      r.Automation = it->second;
      return Canned{200, api::ToJSON(r)};
    });
    // Listed by state, in pages of the limit asked.
    rig_.host.On("automation ListAutomations", [this](const Logged& l) {
      // States arrive as numbers: the tests put active ids under "1" and paused ones under "2".
      const std::string state = QueryValue(l.query, "state").value_or("");
      // The cursor is the decimal offset of the next row, so a first request, which has none,
      // starts at 0.
      const size_t from = std::stoul(QueryValue(l.query, "cursor").value_or("0"));
      // With no limit in the query the page would hold no rows and its cursor would not advance,
      // so the handler relies on the tools sending one.
      const size_t limit = std::stoul(QueryValue(l.query, "limit").value_or("0"));
      // operator[] makes an empty list for a state no test filled, which then answers as an empty
      // page.
      std::vector<std::string>& ids = listed_[state];
      api::ListAutomationsResult r;
      // Items is optional: emplacing it makes an empty page carry an empty list instead of none.
      r.Items.emplace();
      for (size_t i = from; i < ids.size() && i < from + limit; ++i) {
        auto s = std::make_shared<api::AutomationSummary>();
        s->ID = ids[i];
        s->Title = "t";
        s->Kind = api::AutomationKind::PROMPT;
        s->State = state == "2" ? api::AutomationState::PAUSED : api::AutomationState::ACTIVE;
        s->UpdatedAt = "2026-01-01T00:00:00.000Z";
        r.Items->push_back(s);
      }
      r.Page = std::make_shared<api::PageInfo>();
      // A cursor is given only while rows remain. 150 ids read 100 at a time give the cursor 100
      // first; from there 100 + 100 is past the end and no cursor follows.
      if (from + limit < ids.size()) r.Page->NextCursor = std::to_string(from + limit);
      return Canned{200, api::ToJSON(r)};
    });
    // The one flow the host lists for pr_1. Naming fl_1 passes the tools' flow lookup, and fl_x is
    // refused for not being here.
    rig_.host.On("flow ListFlows", [](const Logged&) {
      api::ListFlowsResult r;
      r.Items.emplace();
      auto f = std::make_shared<api::FlowSummary>();
      f->ID = "fl_1";
      f->Project = "pr_1";
      f->Name = "n";
      f->Title = "t";
      f->State = api::FlowState::ACTIVE;
      f->UpdatedAt = "2026-01-01T00:00:00.000Z";
      r.Items->push_back(f);
      r.Page = std::make_shared<api::PageInfo>();
      return Canned{200, api::ToJSON(r)};
    });
    // The four writes share one handler and answer in the create result's shape, an automation
    // with a receipt made from the request's body.
    for (const char* op : {"automation CreateAutomation", "automation UpdateAutomation",
                           "automation PauseAutomation", "automation ArchiveAutomation"}) {
      rig_.host.On(op, [this](const Logged& l) {
        api::CreateAutomationResult r;
        // A create's path has no id after "automations", so au_1 stands in for the new record. An
        // unknown id makes at() throw.
        const std::string id = SegmentAfter(l.path, "automations");
        r.Automation = automations_.at(id.empty() ? "au_1" : id);
        r.Receipt = ReceiptOf(l.body);
        return Canned{200, api::ToJSON(r)};
      });
    }
  }

  // The session stays set on the rig after the call, so a later Secretary call runs with it too.
  Json On(const std::string& session, const std::string& tool, const Json& args = Json::object()) {
    rig_.c.session = session;
    try {
      return rig_.Call(tool, args);
    } catch (const std::exception& e) {
      return "refused: " + errText(e);
    }
  }

  // Finds the tool in the secretary's variant and calls it directly, not through the rig. A name
  // the variant lacks gives "no tool", which fails a comparison with the expected text.
  Json Secretary(const std::string& tool, const Json& args = Json::object()) {
    for (const Tool& t : automationTools("secretary")) {
      if (t.Name != tool) continue;
      try {
        return t.call(base::Context(), rig_.c, Args(args));
      } catch (const std::exception& e) {
        return "refused: " + errText(e);
      }
    }
    return "no tool";
  }

  // The count check is not fatal: with no request the result is null JSON, and with several it is
  // the last body, so the caller's own checks still run and report.
  Json Body(const std::string& op) {
    std::vector<Logged> seen = rig_.host.RequestsOf(op);
    EXPECT_EQ(seen.size(), 1u) << op;
    return seen.empty() ? Json() : ReadTree(seen.back().body, false);
  }

  // Holds the connection, the canned host and its request log. gtest builds a new fixture for each
  // test, so nothing recorded passes from one test to the next.
  Rig rig_;
  // Keyed by id. The cap test adds its own records, which the read handler then finds.
  std::map<std::string, std::shared_ptr<api::Automation>> automations_;
  std::map<std::string, std::vector<std::string>> listed_;  // by state number
};

// A refusal is a string and not an object; returning its text as the one element makes a failed
// match print the reason.
std::vector<std::string> Ids(const Json& answer) {
  if (!answer.is_object()) return {answer.dump()};
  std::vector<std::string> out;
  for (const Json& a : answer["automations"]) out.push_back(a["id"]);
  return out;
}

// Three active ids are listed but only one row comes of them: au_other is another Subject's and
// au_gone has no record. The five tools that take an id have to treat au_other as not found.
TEST_F(AutomationTest, ASessionReachesOnlyItsSubjectsAutomations) {
  listed_["1"] = {"au_other", "au_1", "au_gone"};
  listed_["2"] = {"au_flow"};
  Json got = On("se_self", "automations");
  EXPECT_THAT(Ids(got), ElementsAre("au_1", "au_flow"))
      << "another Subject's and a vanished one are dropped; active, then paused";
  EXPECT_EQ(got["subject"], "sj_1");
  EXPECT_EQ(got["automations"][0]["agent"], "helper");
  EXPECT_EQ(got["automations"][1]["flow"], "fl_1");
  EXPECT_FALSE(got.contains("more"));
  // Spaces around the state are ignored, while a capital letter in it is refused, as the readers'
  // test shows.
  EXPECT_THAT(Ids(On("se_self", "automations", {{"state", " paused "}})), ElementsAre("au_flow"));

  // The refusal speaks of a missing id, not of another Subject, so it does not tell the session
  // that au_other exists.
  const std::string gone = "refused: not found: no automation au_other (id)";
  // se_proj has a Project but no Subject, so nothing bounds its reach, and the tools answer this
  // text instead of a list.
  const std::string newChat = "refused: " + std::string(kNewChat);
  const struct {
    std::string session, tool;
    Json args;
    std::string said;
  } cases[] = {
      {"se_self", "read_automation", {{"id", "au_other"}}, gone},
      {"se_self", "edit_automation", {{"id", "au_other"}, {"title", "t"}}, gone},
      {"se_self", "pause_automation", {{"id", "au_other"}}, gone},
      {"se_self", "archive_automation", {{"id", "au_other"}}, gone},
      {"se_self", "automation_runs", {{"id", "au_other"}}, gone},
      {"se_self",
       "create_automation",
       {{"title", "t"}, {"cron", "0 9 * * *"}, {"kind", "prompt"}, {"subject", "sj_2"}},
       "refused: a session's agent makes automations only in its own Subject, sj_1: name it or "
       "none"},
      {"se_self",
       "create_automation",
       {{"title", "t"}, {"cron", "0 9 * * *"}, {"kind", "prompt"}, {"flow", "fl_x"}},
       "refused: not found: no flow fl_x in this session's Project (flow)"},
      {"se_proj", "automations", Json::object(), newChat},
      {"se_proj", "read_automation", {{"id", "au_1"}}, newChat},
      {"", "automations", Json::object(), "refused: " + std::string(kOnlyInSession)},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(On(k.session, k.tool, k.args), k.said) << k.tool << k.args.dump();
  }
  // Right refusal texts are not enough: a tool could refuse after writing, so the host must have
  // seen neither operation.
  EXPECT_TRUE(rig_.host.RequestsOf("automation CreateAutomation").empty());
  EXPECT_TRUE(rig_.host.RequestsOf("automation UpdateAutomation").empty());

  rig_.host.ClearRequests();
  // The flow is looked up even for a prompt automation, as the fl_x case shows, so the call has to
  // name fl_1 to get as far as the write.
  got = On("se_self", "create_automation",
           {{"title", "t"},
            {"cron", "0 9 * * *"},
            {"kind", "prompt"},
            {"flow", "fl_1"},
            {"worktree", false},
            {"inputs", {{"a", 1}}}});
  ASSERT_TRUE(got.is_object()) << got;
  Json sent = Body("automation CreateAutomation");
  EXPECT_EQ(sent["subject"], "sj_1") << "a session makes them in its own Subject";
  // False has to be sent, because the view shows a worktree that was never set as true.
  EXPECT_EQ(sent["worktree"], false);
  EXPECT_FALSE(sent.contains("flow")) << "a prompt automation sends no flow";
  EXPECT_FALSE(sent.contains("inputs_json"));
}

// A session's listing looks at 100 automations over both states, the secretary's at 200. Reaching
// the cap exactly adds no note: 150 + 50 = 200 is silent, while 150 + 51 = 201 is one over and
// says so.
TEST_F(AutomationTest, TheListingIsCappedAndSaysSo) {
  const struct {
    size_t active, paused;
    bool secretary;
    size_t rows;
    std::optional<std::string> more;
  } cases[] = {
      {100, 0, false, 100, std::nullopt},
      {60, 41, false, 100, "only the 100 last changed of the owner's automations were looked at"},
      {150, 51, true, 200, "only the 200 last changed are listed"},
      {150, 50, true, 200, std::nullopt},
  };
  for (const auto& k : cases) {
    // The cases share one fixture, so the ids of the last one must go. Its records may stay, since
    // a record that is not listed is not shown.
    listed_.clear();
    for (size_t i = 0; i < k.active + k.paused; ++i) {
      auto a = AutomationRec("au_n" + std::to_string(i), "sj_1");
      automations_[a->ID] = a;
      // With 60 active and 41 paused, au_n0 to au_n59 go under "1" and au_n60 to au_n100 under
      // "2".
      listed_[i < k.active ? "1" : "2"].push_back(a->ID);
    }
    // Set for the secretary's cases as well: even with a session on the connection, that variant's
    // answer must carry no subject.
    rig_.c.session = "se_self";
    Json got = k.secretary ? Secretary("automations") : On("se_self", "automations");
    ASSERT_TRUE(got.is_object()) << got;
    EXPECT_EQ(got["automations"].size(), k.rows);
    if (k.more) {
      EXPECT_EQ(got["more"], *k.more);
    } else {
      EXPECT_FALSE(got.contains("more")) << got["more"];
    }
    EXPECT_EQ(got.contains("subject"), !k.secretary);
  }
}

// These refusals depend on the arguments alone, so the host must see no request, not even a lookup
// of the session or the automation.
TEST_F(AutomationTest, ReadersRefuseBeforeAnyRequest) {
  // The limit has to be a JSON integer: 2.5, null and the string "5" are refused along with 0 and
  // 51, which lie just outside the range.
  const std::string limit = "refused: limit must be an integer from 1 to 50";
  const std::string inputs = "refused: inputs is one object of the flow's start inputs";
  const Json flowKind = {{"title", "t"}, {"cron", "c"}, {"kind", "flow"}};
  // Sets inputs on a copy, so the cases do not affect each other. An empty string, text holding an
  // array and a JSON array are refused alike, since none of them is one object.
  const auto with = [&flowKind](Json v) {
    Json out = flowKind;
    out["inputs"] = std::move(v);
    return out;
  };
  const struct {
    bool secretary;
    std::string tool;
    Json args;
    std::string said;
  } cases[] = {
      {false,
       "automations",
       {{"state", "Active"}},
       "refused: state must be active, paused or archived"},
      {false, "create_automation", {{"cron", "c"}}, "refused: title is required"},
      {false, "create_automation", {{"title", "t"}}, "refused: cron is required"},
      {false,
       "create_automation",
       {{"title", "t"}, {"cron", "c"}},
       "refused: kind must be prompt or flow"},
      {false, "automation_runs", {{"limit", 0}}, limit},
      {false, "automation_runs", {{"limit", 51}}, limit},
      {false, "automation_runs", {{"limit", 2.5}}, limit},
      {false, "automation_runs", {{"limit", nullptr}}, limit},
      {false, "automation_runs", {{"limit", "5"}}, limit},
      {false, "read_automation", Json::object(), "refused: id is required"},
      {true, "create_automation", with(""), inputs},
      {true, "create_automation", with("[1]"), inputs},
      {true, "create_automation", with(Json::array()), inputs},
      {true,
       "edit_automation",
       {{"id", "au_1"}, {"expected_version", "v1"}},
       "refused: say what to change: title, description, cron, zone, or its target's fields"},
  };
  for (const auto& k : cases) {
    // Keeps a request that one case let through from failing the cases after it.
    rig_.host.ClearRequests();
    EXPECT_EQ(k.secretary ? Secretary(k.tool, k.args) : On("se_self", k.tool, k.args), k.said)
        << k.tool << k.args.dump();
    EXPECT_TRUE(rig_.host.Requests().empty()) << k.tool << k.args.dump();
  }
}

// What is sent depends on the automation's kind and on the JSON type of each argument, so the
// request bodies are checked here and not only the answers.
TEST_F(AutomationTest, WritesSendWhatTheArgumentsSayAndTheViewFillsItsDefaults) {
  // Inputs given as text have to arrive byte for byte, leading space included. agent belongs to a
  // prompt target, so a flow automation leaves it out.
  Secretary("create_automation", {{"title", "t"},
                                  {"cron", "c"},
                                  {"kind", "flow"},
                                  {"flow", "fl_1"},
                                  {"inputs", R"( {"a": 1})"},
                                  {"agent", "ignored"}});
  Json sent = Body("automation CreateAutomation");
  EXPECT_EQ(sent["inputs_json"], R"( {"a": 1})");
  EXPECT_FALSE(sent.contains("agent"));
  EXPECT_FALSE(sent.contains("subject"));

  // A blank description is sent as a name under clear, which tells it apart from a field that was
  // not given and stays as it is.
  On("se_self", "edit_automation", {{"id", "au_1"}, {"description", "  "}, {"worktree", false}});
  sent = Body("automation UpdateAutomation");
  EXPECT_EQ(sent["clear"], Json::array({"description"}));
  EXPECT_EQ(sent["worktree"], false);
  EXPECT_FALSE(sent.contains("subject"));

  // Only a real boolean moves a flag off its default: the string "false" still archives, and the
  // string "true" leaves resume out of the request.
  const struct {
    std::string tool;
    Json args;
    std::string key;
    Json want;  // null: not sent
  } flags[] = {
      {"archive_automation", Json::object(), "archived", true},
      {"archive_automation", {{"archived", "false"}}, "archived", true},
      {"archive_automation", {{"archived", false}}, "archived", false},
      {"pause_automation", {{"resume", "true"}}, "resume", nullptr},
      {"pause_automation", {{"resume", true}}, "resume", true},
  };
  for (const auto& k : flags) {
    rig_.host.ClearRequests();
    Json args = k.args;
    args["id"] = "au_1";
    On("se_self", k.tool, args);
    // A tool may read the automation before it changes it, so the write is taken to be the last
    // request.
    std::vector<Logged> seen = rig_.host.Requests();
    ASSERT_FALSE(seen.empty());
    Json body = ReadTree(seen.back().body, false);
    if (k.want.is_null()) {
      EXPECT_FALSE(body.contains(k.key)) << k.tool << k.args.dump();
    } else {
      EXPECT_EQ(body[k.key], k.want) << k.tool << k.args.dump();
    }
  }

  // The record sets neither a worktree nor a zone, so both values come from the view's defaults.
  Json view = On("se_self", "read_automation", {{"id", "au_1"}});
  EXPECT_EQ(view["target"]["worktree"], true);
  EXPECT_EQ(view["schedule"]["zone"], "UTC");
  EXPECT_EQ(view["kind"], "prompt");
  view = On("se_self", "read_automation", {{"id", "au_flow"}});
  EXPECT_EQ(view["target"]["inputs"], "not json");

  rig_.host.ClearRequests();
  rig_.host.Answer("automation ListAutomationRuns", R"({"items":[],"page":{}})");
  // No limit is given, so the request must carry 20; with no further page the answer holds just
  // these two keys.
  EXPECT_EQ(On("se_self", "automation_runs", {{"id", "au_1"}}),
            Json({{"automation", "au_1"}, {"runs", Json::array()}}));
  EXPECT_EQ(QueryValue(rig_.host.RequestsOf("automation ListAutomationRuns").back().query, "limit"),
            "20");
}

}  // namespace
}  // namespace quav::mcp
