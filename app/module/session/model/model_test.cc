/*
 * Checks how session records compare, and how they turn into stored JSON text and back. Values go
 * out through JSONText, and come back through GoalOf or through the Message accessors, which parse
 * the text held in the message's own string fields. Two failure levels run through the reading
 * tests: text that cannot be parsed as the expected shape gives no value or an empty list, while a
 * member of the wrong kind inside an object usually just reads as empty. Several reading tests
 * compare results by encoding them again, so they lean on the exact output that the writing tests
 * fix. Each test builds its own records and shares no state with the others.
 */
#include "app/module/session/model/model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quav::session::model {
namespace {

// Takes milliseconds since the Unix epoch; a negative argument gives a time before it, as At(-1)
// does further down.
base::Time At(int64_t ms) { return base::FromUnixMilli(ms); }

// Each case edits a fresh copy of one base session and compares it in both directions, so Equal
// must also be symmetric. A field added to Equal needs a case of its own here.
TEST(SessionEqualTest, ComparesOnlyTitleModelEffortStateAndArchiveTime) {
  Session a;
  a.ID = "se_1";
  a.Title = "t";
  a.Model = "m";
  a.Effort = "high";
  a.State = State::kActive;
  struct Case {
    const char* name;
    // A plain function pointer, so the edits must be lambdas that capture nothing.
    void (*edit)(Session&);
    bool equal;
  };
  const Case cases[] = {
      {"other id, folder, goal",
       [](Session& s) {
         // Four ignored fields change at once: the expected result is still equal, so one case
         // covers them all.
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
  // With both archive times set, the values themselves count: 1000 equals 1000, but a difference
  // of one millisecond (1001) makes the sessions unequal.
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
    // Readiness stays at the prompt in every case, so an exited or failed runtime must read as not
    // live even with that readiness: State decides the result here.
    r.Readiness = Readiness::kAtPrompt;
    EXPECT_EQ(r.Live(), live) << static_cast<int>(state);
  }
}

// One value that is not a string, as in {"a":1}, refuses the whole object rather than dropping
// that member.
TEST(MessageDecodeTest, ArgsOnlyFromAnObjectOfTexts) {
  const std::pair<const char*, bool> cases[] = {{"", false},   {"{", false},
                                                {"[]", false}, {"{\"a\":1}", false},
                                                {"{}", true},  {"{\"a\":\"x\",\"b\":\"y\"}", true}};
  for (const auto& [text, present] : cases) {
    Message m;
    m.HostArgs = text;
    // Presence is what is tested: "{}" gives a map that is present but empty, whereas an empty
    // text gives no map at all.
    EXPECT_EQ(m.Args().has_value(), present) << text;
  }
  Message m;
  m.HostArgs = "{\"a\":\"x\",\"b\":\"y\"}";
  EXPECT_EQ(*m.Args(), (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));
}

// The bad texts fail at different depths: some are not JSON, some are JSON but not a list, and
// "[1]" is a list whose element is not an object. A caller sees the same empty list for each of
// them as for a real "[]".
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
  // The second action has an empty value, so its "value" key is left out when written; the first
  // person's empty account id is dropped the same way.
  m.Actions = JSONText(std::vector<Action>{{"open", "x"}, {"retry", ""}});
  m.SessionRefs = JSONText(std::vector<SessionRef>{{"se_a", "A"}});
  m.People = JSONText(std::vector<PersonRef>{{"ann", ""}, {"bob", "ac_1"}});
  EXPECT_EQ(m.Actions, R"([{"kind":"open","value":"x"},{"kind":"retry"}])");
  EXPECT_EQ(m.People, R"([{"username":"ann"},{"username":"bob","account_id":"ac_1"}])");
  // The size is asserted, not just expected, so that a short list ends the test before the
  // indexing below reads past its end.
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
  // Valid JSON is not enough: a list in this field still counts as no memory.
  m.Memory = "[]";
  EXPECT_FALSE(m.MemoryOf());
  m.Memory = R"({"chosen":["mem_1@2"]})";
  auto mm = m.MemoryOf();
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->Chosen, std::vector<std::string>{"mem_1@2"});
  // Keys missing from the object leave their fields empty and do not make the read fail.
  EXPECT_TRUE(mm->Recalled.empty());
  EXPECT_EQ(mm->InjectionID, "");
  // Empty lists inside a MessageMemory are written as null, not [], and the empty injection id is
  // left out altogether.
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
  // The cut loses 999 microseconds for good: 1999 is stored as 1 and read back as exactly one
  // millisecond, so a round trip does not restore the original duration.
  EXPECT_EQ(back->TimeUsed, base::kMillisecond);
  EXPECT_EQ(back->UpdatedAt, At(1234));
  g.TokenBudget = 100;
  g.MessageID = "ms_1";
  EXPECT_EQ(GoalOf(JSONText(g))->TokenBudget, 100);
  EXPECT_FALSE(GoalOf(""));
  EXPECT_FALSE(GoalOf("[1]"));
}

// Leaving out is decided per key, not by one general rule: a worktree keeps its empty "base" and a
// pull request its "linked_at":0, while the unset members of a RequestDetail vanish until only
// "{}" remains.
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
  // Key names can differ from member names: Question is stored as "text", and Choices below as
  // "selections". Renaming a member must not change the stored key.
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

// The byte 0xff never occurs in UTF-8. Encoding then yields an empty string, which cannot be
// confused with an encoded empty list, since that is "[]".
TEST(JSONTextTest, EmptyWhenTheValueCannotBeEncoded) {
  EXPECT_EQ(JSONText(std::vector<std::string>{"\xff"}), "");
  EXPECT_EQ(JSONText(std::vector<std::string>{"ok"}), R"(["ok"])");
}

// The stored shapes byte for byte: what the session tables hold must keep reading back, and
// what is written must not change.
TEST(StoredShapeTest, WrittenBytes) {
  Goal g;
  g.Objective = "a<b&c>\u2028\"\\\n\x01\x7f/\u00e9";
  g.Status = "paused";
  g.TokenBudget = -3;
  g.TokensUsed = INT64_MAX;
  g.TimeUsed = -std::chrono::microseconds(1500);  // cut toward zero: -1
  g.ByAgent = true;
  g.UpdatedAt = At(-1);
  g.MessageID = "ms_9";
  // The removal time is set to 0 and is written as "removed_at":0, while Worktree{} below writes
  // no such key. Being set, not being nonzero, decides whether it appears.
  Worktree w{"/r", "main", "abc", true, "/d", 0, "snap", "se_f", "/c", -7, true};
  PullRequest pr{"https://h/p/1", "o/r", 1, "feat", "main", true, true, 99};
  FlowStep fs{"fr", "n", INT32_MIN, true, -1};
  // Every key of the expected text is given a value here, so the case fixes the complete key order
  // of a request detail.
  RequestDetail full;
  full.Tool = "t";
  full.Command = "c";
  full.Dir = "d";
  full.Paths = {"p1", "p2"};
  full.Diff = "df";
  full.Reason = "r";
  full.BlockedPath = "bp";
  full.Actions = {"a"};
  full.Subagent = "s";
  full.Plan = "pl";
  full.PlanFile = "pf";
  full.Review = true;
  full.Folder = "f";
  full.Harness = "h";
  full.Operation = "o";
  full.Danger = "dg";
  full.Target = "tg";
  full.Outcome = "oc";
  full.Agents = {"ag"};
  full.AgentsUnknown = {"au"};
  Question q{"q", "Q?", "H", {{"L", "D", "P"}, {"M", "", ""}}, true, true};
  // An empty option list inside a question is written as null, although an empty list passed to
  // JSONText directly gives []. The empty header is dropped, but id and text stay as "".
  Question bare{"", "", "", {}, false, false};
  // Set but empty differs from not set: this answer writes "selections":[] and "text":"", while
  // the next one writes only its question id.
  QuestionAnswer empty_choice{"q", std::vector<std::string>{}, std::string()};
  QuestionAnswer none{"q", std::nullopt, std::nullopt};
  const std::pair<std::string, std::string> cases[] = {
      {JSONText(g),
       "{\"objective\":\"a<b&c>\u2028\\\"\\\\\\n\\u0001\x7f/\u00e9\",\"status\":\"paused\","
       "\"token_budget\":-3,\"tokens_used\":9223372036854775807,\"time_used_ms\":-1,"
       "\"by_agent\":true,\"updated_at\":-1,\"message_id\":\"ms_9\"}"},
      {JSONText(Goal{}),
       R"({"objective":"","status":"","tokens_used":0,"time_used_ms":0,"by_agent":false,)"
       R"("updated_at":0})"},
      {JSONText(w),
       R"({"repository":"/r","base":"main","base_commit":"abc","carried":true,"dir":"/d",)"
       R"("removed_at":0,"snapshot":"snap","forked_from":"se_f","clone":"/c","fetched_at":-7,)"
       R"("fetch_failed":true})"},
      {JSONText(Worktree{}), R"({"repository":"","base":"","base_commit":""})"},
      {JSONText(pr),
       R"({"url":"https://h/p/1","repo":"o/r","number":1,"head":"feat","base":"main",)"
       R"("draft":true,"existed":true,"linked_at":99})"},
      {JSONText(fs),
       R"({"run":"fr","node":"n","attempt":-2147483648,"test":true,"agent_step":-1})"},
      {JSONText(std::vector<TurnInjection>{}), "[]"},
      {JSONText(std::vector<TurnInjection>{{"i", {"m@1", "m@2"}, "", "", At(0)}}),
       R"([{"injection_id":"i","refs":["m@1","m@2"],"ranking":"","hook":"","at":0}])"},
      {JSONText(std::map<std::string, std::string>{}), "{}"},
      {JSONText(std::map<std::string, std::string>{{"<", "&"}, {"", ""}}), R"({"":"","<":"&"})"},
      {JSONText(std::vector<Action>{}), "[]"},
      {JSONText(MessageMemory{{}, {}, "inj"}),
       R"({"chosen":null,"recalled":null,"injection_id":"inj"})"},
      {JSONText(std::vector<SessionRef>{{"", ""}, {"se", "T"}}),
       R"([{"id":"","title":""},{"id":"se","title":"T"}])"},
      {JSONText(std::vector<PersonRef>{}), "[]"},
      {JSONText(std::vector<Question>{q, bare}),
       R"([{"id":"q","text":"Q?","header":"H","options":[{"label":"L","description":"D",)"
       R"("preview":"P"},{"label":"M"}],"multi_select":true,"allow_other":true},)"
       R"({"id":"","text":"","options":null,"multi_select":false,"allow_other":false}])"},
      {JSONText(std::vector<QuestionAnswer>{empty_choice, none}),
       R"([{"question_id":"q","selections":[],"text":""},{"question_id":"q"}])"},
      {JSONText(full),
       R"({"tool":"t","command":"c","dir":"d","paths":["p1","p2"],"diff":"df","reason":"r",)"
       R"("blocked_path":"bp","actions":["a"],"subagent":"s","plan":"pl","plan_file":"pf",)"
       R"("review":true,"folder":"f","harness":"h","operation":"o","danger":"dg","target":"tg",)"
       R"("outcome":"oc","agents":["ag"],"agents_unknown":["au"]})"},
      {JSONText(std::vector<CatalogCommand>{{"n", "d", "<a>", {"x", "y"}}, {"m", "", "", {}}}),
       R"([{"name":"n","description":"d","argument_hint":"<a>","aliases":["x","y"]},)"
       R"({"name":"m"}])"},
      {JSONText(std::vector<std::string>{}), "[]"},
      {JSONText(std::vector<std::string>{"\t", ""}), R"(["\t",""])"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // Text that is not UTF-8 anywhere, a key included, leaves nothing to store.
  Goal bad;
  // A two-byte lead with nothing after it. The cases below use an encoded surrogate as a map key,
  // a stray 0xff inside an alias, and an overlong form of NUL in an option label, so the check has
  // to reach keys and nested values.
  bad.MessageID = "\xc3";
  EXPECT_EQ(JSONText(bad), "");
  EXPECT_EQ(JSONText(std::map<std::string, std::string>{{"\xed\xa0\x80", "x"}}), "");
  EXPECT_EQ(JSONText(std::vector<CatalogCommand>{{"n", "", "", {"\xff"}}}), "");
  Question odd{"q", "Q", "", {{"\xc0\x80", "", ""}}, false, false};
  EXPECT_EQ(JSONText(std::vector<Question>{odd}), "");
}

TEST(StoredShapeTest, GoalRead) {
  struct Case {
    std::string text;
    std::optional<Goal> want;
  };
  // Builds an expected goal from a default one, so a case names only the members that differ from
  // zero.
  auto goal = [](auto edit) {
    Goal g;
    edit(g);
    return std::optional<Goal>(g);
  };
  const Goal zero;
  // No value means the whole text is refused, as for anything after the closing brace except
  // whitespace. For a repeated member the last one wins even when it is of the wrong kind: "a"
  // followed by 5 leaves the objective empty, not "a". Numbers written as 1.0 or 1e2 do not count
  // as whole and read as zero.
  const Case cases[] = {
      {"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"\"x\"", std::nullopt},
      {"{", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {" \n{}\t", zero},
      // Members of the wrong kind read as their zero value; unknown members are passed over,
      // and member names are matched exactly.
      {R"({"objective":5,"status":null,"tokens_used":"7","by_agent":1,"message_id":[],)"
       R"("time_used_ms":{},"extra":[{"deep":[1,{"x":null}]}],"Objective":"no"})",
       zero},
      {R"({"tokens_used":1.0,"token_budget":1e2,"time_used_ms":-0})", zero},
      // A whole number beyond 64 bits is of another kind too; it no longer wraps around to a
      // negative count.
      {R"({"tokens_used":18446744073709551615,"token_budget":9223372036854775808})", zero},
      {R"({"objective":"a","objective":"b"})", goal([](Goal& g) { g.Objective = "b"; })},
      {R"({"objective":"a","objective":5})", zero},
      {R"({"objective":"a","objective":null})", zero},
      {R"({"objective":"\ud83d\ude00 \u00e9","tokens_used":-9223372036854775808,)"
       R"("time_used_ms":-5,"by_agent":true,"updated_at":1234,"status":"active",)"
       R"("token_budget":9223372036854775807,"message_id":"ms"})",
       goal([](Goal& g) {
         g.Objective = "\xf0\x9f\x98\x80 \xc3\xa9";
         // Both ends of the 64-bit range must survive; one above the maximum, 9223372036854775808,
         // reads as zero in a case above.
         g.TokensUsed = INT64_MIN;
         g.TimeUsed = -5 * base::kMillisecond;
         g.ByAgent = true;
         g.UpdatedAt = base::FromUnixMilli(1234);
         g.Status = "active";
         g.TokenBudget = INT64_MAX;
         g.MessageID = "ms";
       })},
      // What a strict reading refuses refuses the whole text, in a member passed over too.
      {"{\"objective\":\"\xff\"}", std::nullopt},
      {"{\"extra\":\"\xed\xa0\x80\"}", std::nullopt},
      {R"({"objective":"\ud800"})", std::nullopt},
      {R"({"objective":"\udc00\ud800"})", std::nullopt},
      {R"({"extra":1e999})", std::nullopt},
      {"{\"objective\":\"a\x01\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Goal> got = GoalOf(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, so going on would dereference a missing value.
    if (!got) continue;
    // Goals are compared through their encoded text, so a difference that JSONText does not write,
    // such as part of a millisecond, would not show.
    EXPECT_EQ(JSONText(*got), JSONText(*c.want));
  }
}

TEST(StoredShapeTest, MessageColumnsRead) {
  struct Case {
    std::string text;
    std::optional<MessageMemory> memory;
    std::optional<std::map<std::string, std::string>> args;
  };
  using Args = std::map<std::string, std::string>;
  // The same text is read by two rules. Memory accepts any object, but one wrong element empties
  // that list: ["a",1] leaves Chosen empty rather than holding "a". Args accepts only string
  // values and otherwise gives nothing. Broken UTF-8, a lone surrogate or a trailing bracket
  // refuses both.
  const Case cases[] = {
      {"{}", MessageMemory{}, Args{}},
      {"null", std::nullopt, std::nullopt},
      {"{\"a\":\"x\"} ", MessageMemory{}, Args{{"a", "x"}}},
      {R"({"chosen":["a",1],"recalled":"b","injection_id":7})", MessageMemory{}, std::nullopt},
      {R"({"chosen":[null],"recalled":null})", MessageMemory{}, std::nullopt},
      {R"({"chosen":["a","b"],"recalled":[],"injection_id":"i","x":{}})",
       MessageMemory{{"a", "b"}, {}, "i"}, std::nullopt},
      {R"({"chosen":["a"],"chosen":{}})", MessageMemory{}, std::nullopt},
      {R"({"a":"x","a":"y","b":""})", MessageMemory{}, Args{{"a", "y"}, {"b", ""}}},
      {R"({"a":null})", MessageMemory{}, std::nullopt},
      {"{\"\xff\":\"a\"}", std::nullopt, std::nullopt},
      {R"({"a":"\ud800x"})", std::nullopt, std::nullopt},
      {R"({"a":"x"}])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Message m;
    m.Memory = m.HostArgs = c.text;
    std::optional<MessageMemory> memory = m.MemoryOf();
    ASSERT_EQ(memory.has_value(), c.memory.has_value());
    if (memory) {
      EXPECT_EQ(JSONText(*memory), JSONText(*c.memory));
    }
    // Compared directly as optionals, so an empty map and no map count as different.
    EXPECT_EQ(m.Args(), c.args);
  }
}

TEST(StoredShapeTest, MessageListsRead) {
  struct Case {
    std::string text;
    std::string actions, refs, people;  // as written again
  };
  // Each text is read as three element types, each picking out its own keys. A member of the wrong
  // kind reads as empty and its element stays: kind 5 with value "v" gives an empty kind and keeps
  // "v". An element that is not an object, such as 5 or null, discards the whole list, including
  // the good element before it.
  const Case cases[] = {
      {"[]", "[]", "[]", "[]"},
      {"[{}]", R"([{"kind":""}])", R"([{"id":"","title":""}])", R"([{"username":""}])"},
      {R"([{"kind":"k","value":"v","id":"i","title":"t","username":"u","account_id":"a"}])",
       R"([{"kind":"k","value":"v"}])", R"([{"id":"i","title":"t"}])",
       R"([{"username":"u","account_id":"a"}])"},
      {R"([{"kind":5,"value":"v","id":null,"title":["t"],"username":true,"Kind":"x"}])",
       R"([{"kind":"","value":"v"}])", R"([{"id":"","title":""}])", R"([{"username":""}])"},
      {R"([{"kind":"k"},5])", "[]", "[]", "[]"},
      {R"([{"kind":"k"},null])", "[]", "[]", "[]"},
      {R"([{"kind":"k"}] [])", "[]", "[]", "[]"},
      {"[{\"kind\":\"\xc3\"}]", "[]", "[]", "[]"},
      {"{}", "[]", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Message m;
    m.Actions = m.SessionRefs = m.People = c.text;
    // A refused list is written again as "[]", just like a truly empty one, so storing the result
    // of a failed read would lose the original text.
    EXPECT_EQ(JSONText(m.ActionList()), c.actions);
    EXPECT_EQ(JSONText(m.SessionRefList()), c.refs);
    EXPECT_EQ(JSONText(m.PeopleList()), c.people);
  }
}

}  // namespace
}  // namespace quav::session::model
