#include "app/module/session/model/model.h"

#include <gtest/gtest.h>

namespace quav::session::model {
namespace {

base::Time At(int64_t ms) { return base::FromUnixMilli(ms); }

TEST(SessionEqualTest, ComparesOnlyTitleModelEffortStateAndArchiveTime) {
  Session a;
  a.ID = "se_1";
  a.Title = "t";
  a.Model = "m";
  a.Effort = "high";
  a.State = State::kActive;
  struct Case {
    const char* name;
    void (*edit)(Session&);
    bool equal;
  };
  const Case cases[] = {
      {"other id, folder, goal",
       [](Session& s) {
         s.ID = "se_2";
         s.Workdir = "/w";
         s.Goal = Goal{};
         s.Version = 9;
       },
       true},
      {"title", [](Session& s) { s.Title = "u"; }, false},
      {"model", [](Session& s) { s.Model = ""; }, false},
      {"effort", [](Session& s) { s.Effort = "low"; }, false},
      {"state", [](Session& s) { s.State = State::kArchived; }, false},
      {"archived in one only", [](Session& s) { s.ArchivedAt = At(5); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session b = a;
    c.edit(b);
    EXPECT_EQ(a.Equal(b), c.equal);
    EXPECT_EQ(b.Equal(a), c.equal);
  }
  Session x = a, y = a;
  x.ArchivedAt = At(1000);
  y.ArchivedAt = At(1000);
  EXPECT_TRUE(x.Equal(y));
  y.ArchivedAt = At(1001);
  EXPECT_FALSE(x.Equal(y));
}

TEST(RuntimeLiveTest, StartingAndReadyOnly) {
  const std::pair<RuntimeState, bool> cases[] = {{RuntimeState::kUnset, false},
                                                 {RuntimeState::kStarting, true},
                                                 {RuntimeState::kReady, true},
                                                 {RuntimeState::kExited, false},
                                                 {RuntimeState::kFailed, false}};
  for (const auto& [state, live] : cases) {
    Runtime r;
    r.State = state;
    r.Readiness = Readiness::kAtPrompt;
    EXPECT_EQ(r.Live(), live) << static_cast<int>(state);
  }
}

TEST(MessageDecodeTest, ArgsOnlyFromAnObjectOfTexts) {
  const std::pair<const char*, bool> cases[] = {{"", false},   {"{", false},
                                                {"[]", false}, {"{\"a\":1}", false},
                                                {"{}", true},  {"{\"a\":\"x\",\"b\":\"y\"}", true}};
  for (const auto& [text, present] : cases) {
    Message m;
    m.HostArgs = text;
    EXPECT_EQ(m.Args().has_value(), present) << text;
  }
  Message m;
  m.HostArgs = "{\"a\":\"x\",\"b\":\"y\"}";
  EXPECT_EQ(*m.Args(), (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));
}

TEST(MessageDecodeTest, ListsAreEmptyWhenTheTextIsNotSuchAList) {
  for (const char* text : {"", "[]", "{\"kind\":\"open\"}", "not json", "null", "[1]"}) {
    SCOPED_TRACE(text);
    Message m;
    m.Actions = m.SessionRefs = m.People = text;
    EXPECT_TRUE(m.ActionList().empty());
    EXPECT_TRUE(m.SessionRefList().empty());
    EXPECT_TRUE(m.PeopleList().empty());
  }
  Message m;
  m.Actions = JSONText(std::vector<Action>{{"open", "x"}, {"retry", ""}});
  m.SessionRefs = JSONText(std::vector<SessionRef>{{"se_a", "A"}});
  m.People = JSONText(std::vector<PersonRef>{{"ann", ""}, {"bob", "ac_1"}});
  EXPECT_EQ(m.Actions, R"([{"kind":"open","value":"x"},{"kind":"retry"}])");
  EXPECT_EQ(m.People, R"([{"username":"ann"},{"username":"bob","account_id":"ac_1"}])");
  ASSERT_EQ(m.ActionList().size(), 2u);
  EXPECT_EQ(m.ActionList()[1].Kind, "retry");
  ASSERT_EQ(m.SessionRefList().size(), 1u);
  EXPECT_EQ(m.SessionRefList()[0].Title, "A");
  ASSERT_EQ(m.PeopleList().size(), 2u);
  EXPECT_EQ(m.PeopleList()[1].AccountID, "ac_1");
}

TEST(MessageDecodeTest, MemoryOf) {
  Message m;
  EXPECT_FALSE(m.MemoryOf());
  m.Memory = "[]";
  EXPECT_FALSE(m.MemoryOf());
  m.Memory = R"({"chosen":["mem_1@2"]})";
  auto mm = m.MemoryOf();
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->Chosen, std::vector<std::string>{"mem_1@2"});
  EXPECT_TRUE(mm->Recalled.empty());
  EXPECT_EQ(mm->InjectionID, "");
  EXPECT_EQ(JSONText(MessageMemory{}), R"({"chosen":null,"recalled":null})");
  m.Memory = JSONText(MessageMemory{{"a"}, {"b"}, "inj"});
  EXPECT_EQ(m.Memory, R"({"chosen":["a"],"recalled":["b"],"injection_id":"inj"})");
  EXPECT_EQ(m.MemoryOf()->Recalled, std::vector<std::string>{"b"});
}

TEST(GoalTest, TimeUsedIsCutToWholeMillisecondsAndRoundTrips) {
  Goal g;
  g.Objective = "ship";
  g.Status = "active";
  g.TokensUsed = 7;
  g.TimeUsed = std::chrono::microseconds(1999);  // 1.999 ms
  g.UpdatedAt = At(1234);
  const std::string text = JSONText(g);
  EXPECT_EQ(text, R"({"objective":"ship","status":"active","tokens_used":7,"time_used_ms":1,)"
                  R"("by_agent":false,"updated_at":1234})");
  auto back = GoalOf(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TimeUsed, base::kMillisecond);
  EXPECT_EQ(back->UpdatedAt, At(1234));
  g.TokenBudget = 100;
  g.MessageID = "ms_1";
  EXPECT_EQ(GoalOf(JSONText(g))->TokenBudget, 100);
  EXPECT_FALSE(GoalOf(""));
  EXPECT_FALSE(GoalOf("[1]"));
}

TEST(JSONTextTest, KeysInStoredOrderZeroValuesLeftOut) {
  Worktree w;
  w.Repository = "/r";
  w.RemovedAt = 5;
  PullRequest pr;
  pr.URL = "u";
  pr.Number = 3;
  pr.Draft = true;
  FlowStep fs;
  fs.Run = "fr";
  fs.Attempt = 2;
  RequestDetail d;
  d.Tool = "Bash";
  d.Paths = {"/a"};
  d.Review = true;
  Question q;
  q.ID = "q1";
  q.Question = "Which?";
  q.Options = {{"A", "", "p"}};
  QuestionAnswer a;
  a.QuestionID = "q1";
  a.Choices = std::vector<std::string>{"A"};
  const std::pair<std::string, std::string> cases[] = {
      {JSONText(w), R"({"repository":"/r","base":"","base_commit":"","removed_at":5})"},
      {JSONText(pr),
       R"({"url":"u","repo":"","number":3,"head":"","base":"","draft":true,"linked_at":0})"},
      {JSONText(fs), R"({"run":"fr","node":"","attempt":2})"},
      {JSONText(d), R"({"tool":"Bash","paths":["/a"],"review":true})"},
      {JSONText(RequestDetail{}), "{}"},
      {JSONText(std::vector<Question>{q}),
       R"([{"id":"q1","text":"Which?","options":[{"label":"A","preview":"p"}],)"
       R"("multi_select":false,"allow_other":false}])"},
      {JSONText(std::vector<QuestionAnswer>{a}), R"([{"question_id":"q1","selections":["A"]}])"},
      {JSONText(std::vector<TurnInjection>{{"i", {}, "r", "h", At(9)}}),
       R"([{"injection_id":"i","refs":[],"ranking":"r","hook":"h","at":9}])"},
      {JSONText(std::vector<CatalogCommand>{{"review", "", "", {"r"}}}),
       R"([{"name":"review","aliases":["r"]}])"},
      {JSONText(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
       R"({"a":"1","b":"2"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(JSONTextTest, EmptyWhenTheValueCannotBeEncoded) {
  EXPECT_EQ(JSONText(std::vector<std::string>{"\xff"}), "");
  EXPECT_EQ(JSONText(std::vector<std::string>{"ok"}), R"(["ok"])");
}

}  // namespace
}  // namespace quav::session::model
