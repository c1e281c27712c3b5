// A run's opening: the handshake, the session resumed or made, the model and effort chosen from
// dsh's options, the settings reported, Tune, and the end of the run's observations.
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/harness/dsh/dsh_testing.h"
#include "base/error.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::dsh {
namespace {

using ::testing::ElementsAre;
using testing::Handshake;
using testing::Kinds;
using testing::kSession;
using testing::Next;
using testing::Options;
using testing::Until;

// Tests start a run with Open and play dsh's side through peer_: they take the requests the run
// sends and answer them by hand, then check the observations that arrive in obs_.
class OpenTest : public testing::RunTest {
 protected:
  // The start failure the opening reported.
  std::string StartFailure() {
    Observation o = Next(obs_);
    // EXPECT rather than ASSERT, so the error text is still returned and compared when the kind is
    // wrong.
    EXPECT_EQ(o.Kind, KindRuntimeFailed) << KindName(o.Kind);
    return o.Error;
  }
};

TEST_F(OpenTest, ANewSessionWithDshsOwnSettings) {
  RunSpec spec;
  spec.Mode = "edits";
  Open(spec);
  Json init = peer_->TakeRequest("initialize");
  // Request ids count up from 1 within a run, so session/new below carries 2.
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["params"], Json::parse(R"({"clientCapabilities":{"fs":{"readTextFile":false,
      "writeTextFile":false},"terminal":false},"protocolVersion":1})"));
  peer_->Reply(init, Json{{"protocolVersion", 1}});
  Json open = peer_->TakeRequest("session/new");
  EXPECT_EQ(open["id"], 2);
  EXPECT_EQ(open["params"], (Json{{"cwd", dir_.path()}, {"mcpServers", Json::array()}}));
  peer_->Reply(open, Json{{"sessionId", "ses-9"}, {"configOptions", Options()}});
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindConversation, KindSettings, KindReady));
  EXPECT_EQ(os[0].Conversation, "ses-9");
  // The model is reported by its id, not as the JSON list that dsh uses for the option's value.
  EXPECT_EQ(os[1].Model, "deepseek-v4-pro");
  EXPECT_EQ(os[1].Effort, "high");
  EXPECT_EQ(os[1].Mode, "ask/workspace-write");
  // The three came in one batch, and no setting was sent.
  EXPECT_EQ(os[1].Seq, os[0].Seq + 1);
  // Consecutive numbers show that nothing slipped in between the settings and ready.
  EXPECT_EQ(os[2].Seq, os[1].Seq + 1);
  testing::ExpectNothingMoreSent(*run_, *peer_);
}

TEST_F(OpenTest, TheModelAndEffortAreChosenFromDshsOptions) {
  RunSpec spec;
  spec.Model = "deepseek-v4-flash";
  spec.Effort = "max";
  Open(spec);
  peer_->Reply(peer_->TakeRequest("initialize"), Json{{"protocolVersion", 1}});
  peer_->Reply(peer_->TakeRequest("session/new"),
               Json{{"sessionId", kSession}, {"configOptions", Options()}});
  Json model = peer_->TakeRequest("session/set_config_option");
  // The spec names the bare model id, but the request must carry dsh's whole value, which choose
  // looks up.
  EXPECT_EQ(model["params"], Json::parse(R"({"configId":"model","sessionId":"ses-1",
      "value":"[\"deepseek\",\"deepseek-v4-flash\"]"})"));
  // A reply with the options as they are now replaces them; one without leaves them.
  peer_->Reply(model, Json{{"configOptions", Options(R"(["deepseek","deepseek-v4-flash"])")}});
  Json effort = peer_->TakeRequest("session/set_config_option");
  EXPECT_EQ(effort["params"]["configId"], "reasoning_effort");
  EXPECT_EQ(effort["params"]["value"], "max");
  // An empty object acknowledges the effort without giving new options.
  peer_->Reply(effort, Json::object());
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindConversation, KindSettings, KindReady));
  EXPECT_EQ(os[1].Model, "deepseek-v4-flash");
  // Still "high" although "max" was sent: the report shows the options dsh last listed, and the
  // reply to the effort request listed none.
  EXPECT_EQ(os[1].Effort, "high");
}

TEST_F(OpenTest, Choose) {
  Json list = Options();
  std::vector<acpclient::ConfigOption> opts = acpclient::ReadConfigOptions(&list);
  // ASSERT, because the checks below index both entries: the model option first, the effort option
  // second.
  ASSERT_EQ(opts.size(), 2u);
  struct Case {
    const char* wanted;
    const char* value;
  } cases[] = {
      {"deepseek-v4-flash", R"(["deepseek","deepseek-v4-flash"])"},  // the model id in a value
      {"V4 Pro", R"(["deepseek","deepseek-v4-pro"])"},               // a name
      {R"(["deepseek","deepseek-v4-pro"])", R"(["deepseek","deepseek-v4-pro"])"},
      {"DeepSeek", ""},  // a group with no value of its own is no choice
      {"deepseek", ""},
      {"", ""},
  };
  // An empty expected value means no match, which configure turns into a refusal.
  for (const Case& c : cases) EXPECT_EQ(choose(opts[0], c.wanted), c.value) << c.wanted;
  // Matched by the name "High"; the value "high" is what comes back.
  EXPECT_EQ(choose(opts[1], "High"), "high");
  EXPECT_EQ(choose(opts[1], "medium"), "");

  EXPECT_EQ(modelID(R"(["a","b"])"), "b");
  // An empty list has no last text to take, so the value itself stands as the id.
  EXPECT_EQ(modelID(R"([])"), "[]");
  // One entry that is not a text disqualifies the whole list, even though its first entry is one.
  EXPECT_EQ(modelID(R"(["a",1])"), R"(["a",1])");
  EXPECT_EQ(modelID("plain"), "plain");

  // An option answers a key by its id or by its category.
  Json other = Json::parse(R"([{"id":"x","category":"model","currentValue":"m"},
                               {"id":"reasoning_effort","currentValue":"low"}])");
  std::vector<acpclient::ConfigOption> keyed = acpclient::ReadConfigOptions(&other);
  // Compared by address: the first option has the id "x" and answers through its category, the
  // second has no category and answers through its id.
  EXPECT_EQ(findOption(keyed, kModelKey), &keyed[0]);
  EXPECT_EQ(findOption(keyed, kEffortKey), &keyed[1]);
}

TEST_F(OpenTest, AResumeThatDshCannotMakeStartsAFreshSession) {
  RunSpec spec;
  spec.Resume = "ses-old";
  Open(spec);
  peer_->Reply(peer_->TakeRequest("initialize"), Json{{"protocolVersion", 1}});
  Json resume = peer_->TakeRequest("session/resume");
  EXPECT_EQ(resume["params"],
            (Json{{"cwd", dir_.path()}, {"mcpServers", Json::array()}, {"sessionId", "ses-old"}}));
  // The words "not resumable" in the message are what lead begin to session/new; the error number
  // plays no part in the choice.
  peer_->Fail(resume, -32002, "session ses-old is not resumable");
  // With no options in the reply and none asked for in the spec, the opening still succeeds and
  // the settings observation is still emitted.
  peer_->Reply(peer_->TakeRequest("session/new"), Json{{"sessionId", "ses-new"}});
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindConversation, KindSettings, KindReady));
  EXPECT_EQ(os[0].Conversation, "ses-new");
  // These fields are guarded by mu, so the test takes it as the run's own tasks do.
  std::lock_guard lock(run_->mu);
  // Cleared so that the run no longer names a session dsh cannot resume.
  EXPECT_EQ(run_->spec.Resume, "");
  EXPECT_EQ(run_->session, "ses-new");
}

TEST_F(OpenTest, AResumedSessionKeepsItsId) {
  RunSpec spec;
  spec.Resume = "ses-old";
  Open(spec);
  peer_->Reply(peer_->TakeRequest("initialize"), Json{{"protocolVersion", 1}});
  peer_->Reply(peer_->TakeRequest("session/resume"),
               Json{{"sessionId", "elsewhere"}, {"configOptions", Options("m-x")}});
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindConversation, KindSettings, KindReady));
  // The reply names "elsewhere", but the run keeps the id it asked to resume.
  EXPECT_EQ(os[0].Conversation, "ses-old");
  EXPECT_EQ(os[1].Model, "m-x");
}

TEST_F(OpenTest, FailuresOfTheHandshake) {
  struct Case {
    const char* name;
    std::string resume;
    // Sent back in order to whatever request comes next, so a case with one answer stops after
    // initialize or leaves the session request to fail_session.
    std::vector<Json> answers;  // to initialize, then to the session request
    // Answers session/resume with an error reply instead of a result.
    bool fail_session = false;
    std::string model;
    std::string effort;
    const char* want;
  } cases[] = {
      {"version",
       "",
       {Json{{"protocolVersion", 2}}},
       false,
       "",
       "",
       "dsh: dsh speaks ACP version 2, not 1"},
      {"no version", "", {Json::object()}, false, "", "", "dsh: dsh speaks ACP version 0, not 1"},
      {"no session",
       "",
       {Json{{"protocolVersion", 1}}, Json{{"sessionId", ""}}},
       false,
       "",
       "",
       "dsh: dsh named no session"},
      {"resume refused",
       "old",
       {Json{{"protocolVersion", 1}}},
       true,
       "",
       "",
       "dsh: session/resume: no such thing"},
      {"resume unread",
       "old",
       {Json{{"protocolVersion", 1}}, Json("ses")},
       false,
       "",
       "",
       "dsh: dsh answered session/resume with no session"},
      {"no model option",
       "",
       {Json{{"protocolVersion", 1}}, Json{{"sessionId", "s"}}},
       false,
       "deepseek-v4-pro",
       "",
       "dsh: harness refused set_model: dsh offers no model for this session"},
      {"effort not offered",
       "",
       {Json{{"protocolVersion", 1}}, Json{{"sessionId", "s"}, {"configOptions", Options()}}},
       false,
       "",
       "medium",
       "dsh: harness refused set_effort (catalog_unknown): dsh offers no reasoning_effort "
       "\"medium\""},
  };
  for (Case& c : cases) {
    // A fresh peer for each case keeps the messages of one run out of the next.
    peer_ = std::make_shared<testing::Peer>();
    RunSpec spec;
    spec.Resume = c.resume;
    spec.Model = c.model;
    spec.Effort = c.effort;
    Open(spec);
    for (const Json& a : c.answers) peer_->Reply(peer_->TakeMessage(), a);
    // The message lacks "not resumable", so the run must fail rather than open a new session.
    if (c.fail_session) peer_->Fail(peer_->TakeRequest("session/resume"), -1, "no such thing");
    EXPECT_EQ(StartFailure(), c.want) << c.name;
    // Nothing follows the failure, not even a conversation in the cases where dsh had already made
    // a session before the model or effort was refused.
    EXPECT_THAT(Kinds(SoFar()), ElementsAre()) << c.name;
    run_->Close();
  }
}

TEST_F(OpenTest, NoAnswerToInitialize) {
  base::FakeTime clock(base::Time{});
  // Must be set before Open, so that the run is built with the fake clock and the test need not
  // wait in real time.
  clock_ = &clock;
  Open();
  peer_->TakeRequest("initialize");
  // Advancing before the run sleeps on the clock would move time past a deadline not yet set, and
  // the timeout might then not fire.
  clock.AwaitSleepers(1);
  clock.Advance(30 * base::kSecond);
  EXPECT_EQ(StartFailure(), "dsh: initialize: dsh did not answer within 30s");
  run_->Close();
  // The clock is a local of this test while run_ belongs to the fixture, so the run is destroyed
  // here, before the clock it uses.
  run_.reset();
}

TEST_F(OpenTest, ABannerBeforeTheProgramExits) {
  Open();
  // A line that is not JSON must not count as an answer or add an observation of its own; the
  // failure reported comes from the exit.
  peer_->Say(std::string_view("dsh 0.2 (profile acp) starting"));
  peer_->TakeRequest("initialize");
  peer_->End();
  // Waits for the read loop to end, so that what was emitted is complete when it is collected.
  ASSERT_TRUE(run_->reading.Wait(base::Context().WithTimeout(testing::kWait)));
  std::vector<Observation> os = Emitted();
  ASSERT_THAT(Kinds(os), ElementsAre(KindRuntimeFailed));
  EXPECT_EQ(os[0].Error, "dsh: dsh ended before its handshake");
}

TEST_F(OpenTest, TuneChecksBeforeItSends) {
  Open();
  // Before the session: not at a prompt.
  EXPECT_THROW(run_->Tune(base::Context(), Settings{"deepseek-v4-pro", "", ""}), base::Error);
  Handshake(*peer_);
  Until(obs_, KindReady);

  // The run's own mode, nothing else: nothing sent, nothing emitted.
  run_->Tune(base::Context(), Settings{"", "", ""});
  try {
    // The run was opened without this mode, and Tune cannot change it.
    run_->Tune(base::Context(), Settings{"", "", "bypass"});
    ADD_FAILURE() << "another mode was taken";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrCannot));
  }
  try {
    run_->Tune(base::Context(), Settings{"", "medium", ""});
    ADD_FAILURE() << "an unknown effort was taken";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.Op, "set_effort");
    // This code comes from Tune's own list; an effort on that list but not offered by the session
    // gives catalog_unknown instead.
    EXPECT_EQ(r.Code, "unsupported_effort");
    EXPECT_EQ(r.Message, "dsh has no effort \"medium\"");
  }
  EXPECT_THAT(Kinds(SoFar()), ElementsAre());
  testing::ExpectNothingMoreSent(*run_, *peer_);

  // During a turn: not at a prompt.
  Prompt();
  try {
    // Even empty settings are refused, since the check for an active turn comes before configure
    // finds nothing to do.
    run_->Tune(base::Context(), Settings{"", "", ""});
    ADD_FAILURE() << "tuned during a turn";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNotAtPrompt));
  }
}

TEST_F(OpenTest, TuneReportsWhatItChangedAlsoWhenALaterSettingFails) {
  Ready();
  std::exception_ptr err;
  // Tune blocks until dsh answers, so it needs its own thread while this one plays dsh. The
  // exception is stored because one escaping a thread ends the program.
  std::thread tune([&] {
    try {
      run_->Tune(base::Context(), Settings{"V4 Flash", "low", ""});
    } catch (...) {
      err = std::current_exception();
    }
  });
  // Once this request has arrived, Tune has set its flag and released mu, so the two refusals
  // below do not depend on timing.
  Json model = peer_->TakeRequest("session/set_config_option");
  // A second Tune and a Submit wait for this one.
  EXPECT_THROW(run_->Tune(base::Context(), Settings{}), base::Error);
  Input in;
  in.Text = "hi";
  EXPECT_THROW(run_->Submit(base::Context(), in), base::Error);
  peer_->Reply(model, Json{{"configOptions", Options(R"(["deepseek","deepseek-v4-flash"])")}});
  // The model has already been changed when the effort is refused, which leaves the settings half
  // applied.
  peer_->Fail(peer_->TakeRequest("session/set_config_option"), -32602, "low is out of stock");
  tune.join();
  // Read after the join, when the other thread can no longer write it.
  ASSERT_TRUE(err);
  try {
    std::rethrow_exception(err);
  } catch (const Refusal& r) {
    // No code in parentheses: a refusal from dsh itself is passed on with an empty code and dsh's
    // own message.
    EXPECT_STREQ(r.what(), "harness refused set_effort: low is out of stock");
  }
  std::vector<Observation> os = SoFar();
  // One report for the whole Tune, though two requests went out.
  ASSERT_THAT(Kinds(os), ElementsAre(KindSettings));
  EXPECT_EQ(os[0].Model, "deepseek-v4-flash");
  // Taken from the options in the reply to the model request, as the effort was not changed.
  EXPECT_EQ(os[0].Effort, "high");
  // At a prompt again.
  Prompt();
}

TEST_F(OpenTest, FinishDeliversEverythingAndCloseDropsIt) {
  Ready();
  // Left unread on purpose, so that an observation is still pending when the run finishes.
  peer_->Update(Json{{"sessionUpdate", "usage_update"}, {"used", 10}, {"size", 100}});
  peer_->End();
  run_->Finish();
  std::vector<ObservationKind> kinds;
  // Recv gives none once the finished run has nothing left, which ends the loop.
  while (std::optional<Observation> o = obs_.Recv(base::Context().WithTimeout(testing::kWait))) {
    kinds.push_back(o->Kind);
  }
  EXPECT_THAT(kinds, ElementsAre(KindContext));

  peer_ = std::make_shared<testing::Peer>();
  Ready();
  run_->Close();
  testing::Mark(*run_);
  // After Close the receiver gets nothing, in contrast to Finish above.
  EXPECT_FALSE(obs_.Recv(base::Context().WithTimeout(testing::kWait)));
}

}  // namespace
}  // namespace quav::session::harness::dsh
