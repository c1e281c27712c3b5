/*
 * Plays Kimi's side of the start by hand and checks both the requests the run sends and the
 * observations it reports. In each run test a Rig opens a run, its peer takes each request and
 * replies or fails it, and the observations are then read up to the ready or the failed one.
 * Requests must be taken in the order the run sends them, since the next one follows only after a
 * reply. Later tests cover updates that arrive during the opening, the settings given at the
 * start, and the choice of a model on its own.
 */
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/kimi/kimi_testing.h"
#include "app/module/session/harness/kimi/run.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using testing::DefaultOptions;
using testing::Kinds;
using testing::kSession;
using testing::Next;
using testing::Rig;
using testing::Until;

// The failure is the last observation collected. When none came, an empty one is returned, so the
// comparison of its Error fails instead of back() being called on an empty vector.
Observation Failure(Rig& rig) {
  std::vector<Observation> os = Until(rig.obs, KindRuntimeFailed);
  return os.empty() ? Observation{} : os.back();
}

TEST(OpenTest, HandshakeOpensANewSessionAndReports) {
  Rig rig;
  rig.Open();
  Json init = rig.peer->TakeRequest("initialize");
  // begin adds the elicitation form and the client's name and version; the file and terminal
  // members, all refused, are part of the same request and must survive that.
  EXPECT_EQ(init["params"], Json::parse(R"({
    "clientCapabilities": {"elicitation": {"form": {}},
                           "fs": {"readTextFile": false, "writeTextFile": false},
                           "terminal": false},
    "clientInfo": {"name": "quav", "version": "1"},
    "protocolVersion": 1})"));
  EXPECT_EQ(init["id"], 1);
  rig.peer->Reply(init, Json{{"protocolVersion", 1}, {"agentInfo", {{"version", "2.3.1"}}}});
  Json open = rig.peer->TakeRequest("session/new");
  // A new session is asked for with the folder and the servers only, without a sessionId.
  EXPECT_EQ(open["params"], Json::parse(R"({"cwd": "/tmp", "mcpServers": []})"));
  rig.peer->Reply(open, Json{{"sessionId", kSession},
                             {"configOptions", DefaultOptions()},
                             {"modes", {{"currentModeId", "default"}}}});
  std::vector<Observation> os = Next(rig.obs, 3);
  EXPECT_EQ(Kinds(os), (std::vector<ObservationKind>{KindConversation, KindSettings, KindReady}));
  EXPECT_EQ(os[0].Conversation, kSession);
  EXPECT_EQ(os[1].Model, "kimi-code/kimi-for-coding");
  EXPECT_EQ(os[1].Effort, "off");
  // Kimi's mode id is "default"; observations carry the label the host shows for it.
  EXPECT_EQ(os[1].Mode, "Always Ask");
  EXPECT_EQ(os[1].Version, "2.3.1");
}

TEST(OpenTest, WrongProtocolVersionFailsTheStart) {
  Rig rig;
  rig.Open();
  Json init = rig.peer->TakeRequest("initialize");
  rig.peer->Reply(init, Json{{"protocolVersion", 2}});
  // The peer answers with version 2 and nothing more is asked of it: the mismatch alone ends the
  // start.
  EXPECT_EQ(Failure(rig).Error, "kimi: Kimi speaks ACP version 2, not 1");
}

TEST(OpenTest, UnansweredInitializeFailsTheStartAfterTheWait) {
  Rig rig;
  rig.Open();
  rig.peer->TakeRequest("initialize");
  // Waits until the run is asleep on the clock; time moved on before that would not count toward
  // its wait.
  rig.clock.AwaitSleepers(1);
  rig.clock.Advance(30 * base::kSecond);
  EXPECT_EQ(Failure(rig).Error, "kimi: initialize: Kimi did not answer within 30s");
}

TEST(OpenTest, KimiEndingBeforeItsHandshakeSaysWhatItPrinted) {
  Rig rig;
  rig.Open();
  rig.peer->TakeRequest("initialize");
  rig.peer->Say("Welcome to Kimi");
  // The last line is kept, cut to 300 bytes: the two-byte character across the limit goes.
  std::string banner = std::string(299, 'x') + "\xc3\xa9" + "tail";
  rig.peer->Say("  " + banner + "  ");
  // A blank line does not take the place of the last line that said something.
  rig.peer->Say("   ");
  rig.peer->End();
  Observation f = Failure(rig);
  EXPECT_EQ(f.Error, "kimi: Kimi ended before its handshake, saying: " + std::string(299, 'x'));
  // Apart from the failure nothing was reported, as the first observations come only at the end of
  // the start.
  EXPECT_TRUE(rig.SoFar().empty());

  Rig quiet;
  quiet.Open();
  quiet.peer->TakeRequest("initialize");
  quiet.peer->End();
  // With nothing printed the message ends after "handshake", without the saying part.
  EXPECT_EQ(Failure(quiet).Error, "kimi: Kimi ended before its handshake");
}

TEST(OpenTest, ResumeOfAnUnknownSessionOpensANewOne) {
  Rig rig;
  RunSpec spec;
  spec.Resume = "gone";
  rig.Open(spec);
  rig.Initialize();
  Json resume = rig.peer->TakeRequest("session/resume");
  EXPECT_EQ(resume["params"]["sessionId"], "gone");
  rig.peer->Fail(resume, -32602, "Unknown sessionId: gone");
  Json fresh = rig.peer->TakeRequest("session/new");
  rig.peer->Reply(fresh, Json{{"sessionId", "ses-new"}, {"configOptions", DefaultOptions()}});
  std::vector<Observation> os = Until(rig.obs, KindReady);
  // Conversation, settings and ready: the lost session brings no warning of its own.
  ASSERT_EQ(os.size(), 3u);
  EXPECT_EQ(os[0].Conversation, "ses-new");
  // The spec is changed under mu by the run, so the test reads it under the same lock.
  std::lock_guard lock(rig.run->mu);
  EXPECT_EQ(rig.run->spec.Resume, "");
}

TEST(OpenTest, ResumeKeepsTheSessionItAskedFor) {
  Rig rig;
  RunSpec spec;
  spec.Resume = "ses-old";
  rig.Open(spec);
  rig.Initialize();
  Json resume = rig.peer->TakeRequest("session/resume");
  // The reply names another session on purpose: the id that was asked for must win.
  rig.peer->Reply(resume,
                  Json{{"sessionId", "something-else"}, {"configOptions", DefaultOptions()}});
  std::vector<Observation> os = Until(rig.obs, KindReady);
  ASSERT_FALSE(os.empty());
  EXPECT_EQ(os[0].Conversation, "ses-old");
}

TEST(OpenTest, ForkForksClosesAndResumesTheNewSession) {
  Rig rig;
  RunSpec spec;
  // Through is set to show that it is not sent: the expected parameters hold the folder, the
  // servers and the source session only.
  spec.Fork = Fork{.Conversation = "ses-src", .Through = "m9"};
  rig.Open(spec);
  rig.Initialize();
  Json fork = rig.peer->TakeRequest("session/fork");
  EXPECT_EQ(fork["params"],
            Json::parse(R"({"cwd": "/tmp", "mcpServers": [], "sessionId": "ses-src"})"));
  // No options here; they come with the reply to session/resume.
  rig.peer->Reply(fork, Json{{"sessionId", "ses-fork"}});
  Json close = rig.peer->TakeRequest("session/close");
  EXPECT_EQ(close["params"], Json::parse(R"({"sessionId": "ses-fork"})"));
  // The close must be answered before the resume is sent, as the run waits for each reply in turn.
  rig.peer->Reply(close, Json::object());
  Json resume = rig.peer->TakeRequest("session/resume");
  EXPECT_EQ(resume["params"]["sessionId"], "ses-fork");
  // This reply names no session, so the id reported below can only be the one taken from the fork.
  rig.peer->Reply(resume, Json{{"configOptions", DefaultOptions()}});
  std::vector<Observation> os = Until(rig.obs, KindReady);
  ASSERT_FALSE(os.empty());
  EXPECT_EQ(os[0].Conversation, "ses-fork");
}

TEST(OpenTest, ForkFailures) {
  // A run opened to fork ses-src, past initialize.
  auto forking = [](Rig& rig) {
    RunSpec spec;
    spec.Fork = Fork{.Conversation = "ses-src", .Through = ""};
    rig.Open(spec);
    rig.Initialize();
  };
  {
    Rig rig;
    forking(rig);
    // An unknown source session becomes the adapter's own error, not Kimi's text.
    rig.peer->Fail(rig.peer->TakeRequest("session/fork"), -32602, "Unknown sessionId: ses-src");
    EXPECT_EQ(Failure(rig).Error,
              "kimi: adapter: the harness keeps no record of the conversation to fork");
  }
  {
    // The forked session's resume meets an unknown session: no new session is opened.
    Rig rig;
    forking(rig);
    rig.peer->Reply(rig.peer->TakeRequest("session/fork"), Json{{"sessionId", "ses-fork"}});
    rig.peer->Reply(rig.peer->TakeRequest("session/close"), Json::object());
    rig.peer->Fail(rig.peer->TakeRequest("session/resume"), -32602, "Unknown sessionId: ses-fork");
    // Here Kimi's text is kept, since the session that is missing is the forked one and not the
    // conversation to fork.
    EXPECT_EQ(Failure(rig).Error, "kimi: session/resume: Unknown sessionId: ses-fork");
    rig.ExpectNothingMoreSent();
  }
  {
    Rig rig;
    forking(rig);
    // A reply without a sessionId leaves nothing to close or resume, so the start ends there.
    rig.peer->Reply(rig.peer->TakeRequest("session/fork"), Json{{"configOptions", Json::array()}});
    EXPECT_EQ(Failure(rig).Error, "kimi: Kimi named no session for the fork");
  }
}

TEST(OpenTest, NotSignedIn) {
  // With details the error text goes on after "Authentication required", and both forms must give
  // the same advice.
  for (const char* details : {"", "no key for provider x"}) {
    Rig rig;
    rig.Open();
    rig.Initialize();
    rig.peer->Fail(rig.peer->TakeRequest("session/new"), -32000, "Authentication required",
                   details);
    EXPECT_EQ(Failure(rig).Error,
              "kimi: Kimi is not signed in and its configuration names no model with a key: run "
              "`kimi login`, or add a provider to its config.toml");
  }
}

TEST(OpenTest, UpdatesBeforeTheSessionAreHandledOnceItIsOpenInOrder) {
  Rig rig;
  rig.Open();
  rig.Initialize();
  Json open = rig.peer->TakeRequest("session/new");
  // Both updates are sent before the reply to session/new, while the run does not yet know its
  // session, so they are kept.
  rig.peer->Update(Json{{"sessionUpdate", "available_commands_update"},
                        {"availableCommands",
                         {{{"name", "compact"}, {"description", "Compact"}},
                          {{"name", "init"}, {"input", {{"hint", "path"}}}}}}});
  rig.peer->Update(Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}});
  rig.peer->Reply(open, Json{{"sessionId", kSession},
                             {"configOptions", DefaultOptions()},
                             {"modes", {{"currentModeId", "default"}}}});
  std::vector<Observation> os = Until(rig.obs, KindCommands);
  // The first settings come from the kept mode update, handled before the conversation is
  // announced. The commands were sent first but are reported last, since they wait for ready.
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindSettings, KindConversation, KindSettings,
                                                     KindReady, KindCommands}));
  EXPECT_EQ(os[0].Mode, "Plan");
  // The reply said "default", but the kept update is applied after it, so the mode is still Plan
  // when the settings are reported at the end.
  EXPECT_EQ(os[2].Mode, "Plan");
  ASSERT_EQ(os[4].Commands.size(), 2u);
  EXPECT_EQ(os[4].Commands[0].Name, "compact");
  EXPECT_EQ(os[4].Commands[1].ArgumentHint, "path");
  rig.ExpectNothingMore();
}

TEST(OpenTest, UpdatesKeptBeforeTheSessionAreBounded) {
  Rig rig;
  rig.Open();
  rig.Initialize();
  Json open = rig.peer->TakeRequest("session/new");
  // Fifty more than are kept, each with its own number, so the reported ones show which were
  // dropped.
  for (int i = 0; i < int(kEarlyMax) + 50; ++i) {
    rig.peer->Update(Json{{"sessionUpdate", "usage_update"}, {"used", i}});
  }
  // Another session's update, behind all of them: once it is kept or dropped they all were.
  rig.peer->Update(Json{{"sessionUpdate", "usage_update"}, {"used", 1}}, "other");
  ASSERT_TRUE(rig.Settles([&] { return rig.run->early.size() == kEarlyMax; }));
  rig.peer->Reply(open, Json{{"sessionId", kSession}, {"configOptions", DefaultOptions()}});
  std::vector<Observation> os = Until(rig.obs, KindReady);
  size_t contexts = 0;
  for (const Observation& o : os) contexts += o.Kind == KindContext;
  // Each kept update gives one context observation, so their count is the number kept.
  EXPECT_EQ(contexts, kEarlyMax);
  // The first update sent is still there: once the store is full the newest are dropped, not the
  // oldest.
  EXPECT_EQ(os.front().Tokens, 0);
}

// The run spec's model, effort and mode at start, and what Kimi's options make of them.
TEST(OpenTest, ConfigurationAtStart) {
  // An empty model, effort or mode leaves that step of configure out, so each case tries one step
  // alone. Either warning or failure is set, or neither.
  struct Case {
    const char* name;
    std::string model, effort, mode;
    Json options;
    std::vector<std::string> sent;  // "configId=value" or "mode=id", in order
    std::string warning;
    std::string failure;  // the start failure, when the start fails
  };
  Json onOff = DefaultOptions();
  // Only the model option is left, which makes a model that does not think.
  Json noThinking = Json::array({DefaultOptions()[0]});
  Json onLow = DefaultOptions();
  // "off" is missing from this list, so asking for it must be refused and not replaced by "on".
  onLow[1]["options"] = testing::Choices({"on", "low"});
  Json byCategory = DefaultOptions();
  // The option's id is no longer "thinking", so it can be found only by its category, yet the
  // request must still carry "thinking".
  byCategory[1]["id"] = "reasoning";
  const std::vector<Case> cases = {
      {"model by its short name",
       "kimi-for-coding",
       "",
       "",
       onOff,
       {"model=kimi-code/kimi-for-coding"},
       "",
       ""},
      {"model by its label", "K2", "", "", onOff, {"model=kimi-code/k2"}, "", ""},
      {"unknown model",
       "gpt",
       "",
       "",
       onOff,
       {},
       "",
       "kimi: harness refused set_model (catalog_unknown): Kimi's configuration has no model "
       "\"gpt\"; it has kimi-code/kimi-for-coding, kimi-code/k2"},
      {"no model option",
       "k2",
       "",
       "",
       Json::array(),
       {},
       "",
       "kimi: harness refused set_model (catalog_unknown): Kimi's configuration has no model "
       "\"k2\"; it has "},
      {"effort substituted by on",
       "",
       "high",
       "",
       onOff,
       {"thinking=on"},
       "kimi: the model kimi-code/kimi-for-coding takes thinking on, off, not high; it thinks at "
       "its own level (on)",
       ""},
      {"effort with no thinking option",
       "",
       "high",
       "",
       noThinking,
       {},
       "kimi: the model kimi-code/kimi-for-coding does not think, so the effort high is not "
       "given",
       ""},
      {"off not offered",
       "",
       "off",
       "",
       onLow,
       {},
       "",
       "kimi: harness refused set_effort (unsupported_effort): the model "
       "kimi-code/kimi-for-coding takes thinking on, low, not off"},
      {"thinking found by category, sent as thinking",
       "",
       "off",
       "",
       byCategory,
       {"thinking=off"},
       "",
       ""},
      {"mode ask", "", "", "ask", onOff, {"mode=default"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    RunSpec spec;
    spec.Model = c.model;
    spec.Effort = c.effort;
    spec.Mode = c.mode;
    rig.Open(spec);
    rig.Handshake(c.options);
    // Requests are compared one by one, so their order counts as well as their content.
    for (const std::string& want : c.sent) {
      Json req = rig.peer->TakeMessage();
      const Json& p = req["params"];
      if (req["method"] == "session/set_mode") {
        EXPECT_EQ("mode=" + p.value("modeId", ""), want);
      } else {
        EXPECT_EQ(req["method"], "session/set_config_option");
        EXPECT_EQ(p.value("configId", "") + "=" + p.value("value", ""), want);
      }
      EXPECT_EQ(p["sessionId"], kSession);
      // An empty reply brings no new options, the case in which configure goes on with the list it
      // has.
      rig.peer->Reply(req, Json::object());
    }
    if (!c.failure.empty()) {
      EXPECT_EQ(Failure(rig).Error, c.failure);
      // A failed start never becomes ready, so the checks below do not apply to it.
      continue;
    }
    std::vector<Observation> os = Until(rig.obs, KindReady);
    std::vector<std::string> warnings;
    for (const Observation& o : os) {
      if (o.Kind == KindWarning) warnings.push_back(o.Text);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_THAT(warnings, ::testing::ElementsAre(c.warning));
    }
    if (c.mode == "ask") {
      ASSERT_GE(os.size(), 2u);
      // Settings come right before ready, so the last but one holds the mode after it was set.
      EXPECT_EQ(os[os.size() - 2].Mode, "Always Ask");
    }
    // Nothing else may have gone out, which is what proves that a warned effort was not sent for
    // the model without thinking.
    rig.ExpectNothingMoreSent();
  }
}

TEST(OpenTest, ChooseModel) {
  Option o;
  o.id = "model";
  // The first two share the short name kimi-for-coding, which must give the first listed; the
  // third has no slash and is found by its value or its label.
  o.options = {{.value = "kimi-code/kimi-for-coding", .name = "Kimi", .options = {}},
               {.value = "moonshot/kimi-for-coding", .name = "Other", .options = {}},
               {.value = "plain", .name = "Plain Label", .options = {}}};
  struct Row {
    const char* wanted;
    const char* got;
  };
  // code/kimi-for-coding gives nothing: a short name has to be all that follows the slash, not
  // just an ending of the value. An empty wish matches nothing either.
  for (const Row& r : {Row{"plain", "plain"}, Row{"Plain Label", "plain"},
                       Row{"kimi-for-coding", "kimi-code/kimi-for-coding"},
                       Row{"moonshot/kimi-for-coding", "moonshot/kimi-for-coding"},
                       Row{"code/kimi-for-coding", ""}, Row{"", ""}}) {
    EXPECT_EQ(Krun::chooseModel(&o, r.wanted), r.got) << r.wanted;
  }
  // With no model option there is nothing to choose from, and the empty answer is what configure
  // turns into a refusal.
  EXPECT_EQ(Krun::chooseModel(nullptr, "plain"), "");
}

}  // namespace
}  // namespace quav::session::harness::kimi
