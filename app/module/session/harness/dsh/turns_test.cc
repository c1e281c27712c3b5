// Turns: the prompt a turn sends, the session updates that become messages, tool calls, context
// use and settings, and the batch that closes a turn however it ends.
#include <map>
#include <string>
#include <vector>

#include "app/module/session/harness/dsh/dsh_testing.h"
#include "app/module/session/harness/fixture/peer_channel.h"
#include "base/error.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::dsh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Kinds;
using testing::Next;
using testing::Until;

// An empty id leaves "messageId" out of the update rather than sending it empty.
Json Chunk(std::string_view text, std::string_view id = "") {
  Json u{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
  if (!id.empty()) u["messageId"] = id;
  return u;
}

// Members of `extra` are laid over the base update and win where both have the same key.
Json ToolUpdate(std::string_view kind, std::string_view id, Json extra = Json::object()) {
  Json u{{"sessionUpdate", kind}, {"toolCallId", id}};
  u.update(extra);
  return u;
}

Tool ToolOf(std::string id, std::string name, std::string summary, std::string description,
            std::string status, std::string input) {
  Tool t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Summary = std::move(summary);
  t.Description = std::move(description);
  t.Status = std::move(status);
  t.Input = std::move(input);
  return t;
}

// Kind is left at its default. Submit keeps the memory of an InputMessage only, so the tests that
// expect a KindInjection rest on that default.
Input WithMemory() {
  Input in;
  in.Text = "what now";
  in.Memory = harness::Memory{"remember this", {"r1", "r2"}, "inj-1", "recall", 0};
  return in;
}

class TurnsTest : public testing::RunTest {};

// Prompt has already taken KindTurnOpened by the time it returns, as the batch below starts with
// the injection; the part that checks the opening calls Submit itself.
TEST_F(TurnsTest, APromptCarriesTheInputsTexts) {
  Ready();
  Json p = Prompt(WithMemory());
  EXPECT_EQ(p["params"]["sessionId"], testing::kSession);
  const Json& blocks = p["params"]["prompt"];
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (Json{{"text", "what now"}, {"type", "text"}}));
  EXPECT_THAT(blocks[1]["text"].get<std::string>(), HasSubstr("remember this"));
  // A message with a memory block and no update before the end: the block is reported taken
  // as the turn ends well.
  peer_->Reply(p, Json{{"stopReason", "end_turn"}});
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindInjection, KindTurnEnded, KindReady));
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[0].InjectionID, "inj-1");
  EXPECT_THAT(os[0].Refs, ElementsAre("r1", "r2"));
  EXPECT_EQ(os[0].Hook, "submit");
  EXPECT_EQ(os[1].TurnID, "t1");
  EXPECT_EQ(os[1].End, EndCompleted);

  // A host event is the host's turn; a command goes as its bare text.
  Input host;
  host.Kind = InputHost;
  host.Host = "wake";
  host.Text = "the build finished";
  run_->Submit(base::Context(), host);
  Observation opened = Next(obs_);
  EXPECT_EQ(opened.TurnID, "t2");
  EXPECT_EQ(opened.Source, SourceHost);
  // A result without a stop reason ends the turn just as "end_turn" does.
  peer_->Reply(peer_->TakeRequest("session/prompt"), Json::object());
  Until(obs_, KindReady);
  Input command;
  command.Kind = InputCommand;
  command.Text = "/review";
  // One block only: a kind other than message or host skips Blocks and sends the text as it is.
  EXPECT_EQ(Prompt(command)["params"]["prompt"],
            Json::parse(R"([{"text":"/review","type":"text"}])"));
}

// A reader that appends is given a chunk on a message already shown alone; on the text last
// reported it makes the message's text so far. The closing batch carries the whole texts.
TEST_F(TurnsTest, ChunksAloneMakeTheTextsSoFar) {
  RunSpec spec;
  // Appending lets a later chunk travel alone; the first of each message still comes with Append
  // false, as there is nothing yet to add to.
  spec.Appending = true;
  Ready(spec);
  Json p = Prompt();
  struct Step {
    std::string text, id;  // the chunk
    std::string message, whole;
    bool append;
  };
  const std::vector<Step> steps = {
      {"Hel", "", "t1/m0", "Hel", false},
      {"lo caf\xC3\xA9", "", "t1/m0", "Hello caf\xC3\xA9", true},
      {"B1", "b", "t1/b", "B1", false},
      {" \xF0\x9F\x98\x80", "b", "t1/b", "B1 \xF0\x9F\x98\x80", true},
      {"!", "", "t1/b", "B1 \xF0\x9F\x98\x80!", true},  // no id: the last message's
  };
  // The texts as a reader would keep them, by message id. A first lookup makes an empty text.
  std::map<std::string, std::string> kept;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    peer_->Update(Chunk(step.text, step.id));
    Observation o = Next(obs_);
    ASSERT_EQ(o.Kind, KindMessage);
    EXPECT_EQ(o.MessageID, step.message);
    EXPECT_EQ(o.Append, step.append);
    std::string& text = kept[o.MessageID];
    // The reader's rule: with Append the text is added, without it the text replaces what was
    // there.
    text = o.Append ? text + o.Text : o.Text;
    EXPECT_EQ(text, step.whole);
  }
  peer_->Reply(p, Json{{"stopReason", "end_turn"}});
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindMessage, KindMessage, KindTurnEnded, KindReady));
  for (const Observation& o : {os[0], os[1]}) {
    // The closing texts are whole even for an appending reader, so they must equal the ones
    // rebuilt from pieces.
    EXPECT_FALSE(o.Append);
    EXPECT_TRUE(o.Final);
    EXPECT_EQ(o.Text, kept[o.MessageID]);
  }
}

// Here the run is not asked to append, so each update carries the whole message so far: "Hel",
// then "Hello".
TEST_F(TurnsTest, ChunksBecomeMessages) {
  Ready();
  Json p = Prompt(WithMemory());
  // The first update reports the memory block taken, whatever it says (here: nothing).
  peer_->Update(Chunk(""));
  Observation taken = Next(obs_);
  EXPECT_EQ(taken.Kind, KindInjection);
  // An empty chunk reports the memory but makes no message, so the "m0" below is still the first.
  EXPECT_THAT(Kinds(SoFar()), ElementsAre());

  peer_->Update(Chunk("Hel"));
  Observation first = Next(obs_);
  EXPECT_EQ(first.MessageID, "t1/m0");
  EXPECT_EQ(first.Text, "Hel");
  EXPECT_FALSE(first.Final);
  EXPECT_EQ(first.Model, "deepseek-v4-pro");
  peer_->Update(Chunk("lo"));
  EXPECT_EQ(Next(obs_).Text, "Hello");
  peer_->Update(Chunk("B1", "b"));
  EXPECT_EQ(Next(obs_).MessageID, "t1/b");
  // "m0" is the id the run gave to the chunks that had none; naming it reaches the same message.
  peer_->Update(Chunk("!", "m0"));
  EXPECT_EQ(Next(obs_).Text, "Hello!");
  // Without an id a chunk goes on the message dsh used last.
  peer_->Update(Chunk("B2"));
  // The chunk before went to m0, yet this one lands on b: the last entry of `order` is the message
  // opened last, and writing to an older one does not move it.
  EXPECT_EQ(Next(obs_).Text, "B1B2");

  peer_->Reply(p, Json{{"stopReason", "end_turn"}});
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindMessage, KindMessage, KindTurnEnded, KindReady));
  EXPECT_EQ(os[0].MessageID, "t1/m0");
  EXPECT_EQ(os[0].Text, "Hello!");
  EXPECT_TRUE(os[0].Final);
  EXPECT_EQ(os[1].MessageID, "t1/b");
  EXPECT_EQ(os[1].Text, "B1B2");
  // No memory block is reported twice, and the next turn's messages start afresh.
  Prompt();
  peer_->Update(Chunk("x"));
  EXPECT_EQ(Next(obs_).MessageID, "t2/m0");
}

TEST_F(TurnsTest, ToolCalls) {
  Ready();
  Json p = Prompt();
  peer_->Update(
      ToolUpdate("tool_call", "c1",
                 {{"title", "Shell"},
                  {"rawInput", {{"command", "  ls -la\nmore"}, {"description", "list"}}}}));
  Observation started = Next(obs_);
  ASSERT_TRUE(started.Tool);
  // The call came without a status, so its announcement counts as running. The summary is the
  // command's first line without the spaces before it, and the input loses them too.
  EXPECT_EQ(*started.Tool, ToolOf("c1", "Shell", "ls -la", "list", "running", "ls -la\nmore"));
  peer_->Update(ToolUpdate(
      "tool_call_update", "c1",
      {{"status", "completed"},
       {"content", Json::parse(R"([{"type":"content","content":{"type":"text","text":"a"}},
                                   {"type":"diff"},
                                   {"type":"content","content":{"type":"text","text":"b"}}])")}}));
  Observation done = Next(obs_);
  EXPECT_EQ(done.Tool->Status, "completed");
  // Text parts are joined with a newline and the "diff" part adds nothing.
  EXPECT_EQ(done.Tool->Output, "a\nb");
  EXPECT_EQ(done.Tool->Name, "Shell");

  // A file read reports no output; an update of unknown status says none.
  peer_->Update(ToolUpdate(
      "tool_call", "c2",
      {{"title", "Read"}, {"status", "pending"}, {"rawInput", {{"file_path", "/w/a.txt"}}}}));
  EXPECT_EQ(Next(obs_).Tool->Summary, "/w/a.txt");
  peer_->Update(ToolUpdate("tool_call_update", "c2", {{"status", "odd"}}));
  EXPECT_EQ(Next(obs_).Tool->Status, "");
  peer_->Update(ToolUpdate(
      "tool_call_update", "c2",
      {{"status", "failed"},
       {"content", Json::parse(R"([{"type":"content","content":{"type":"text","text":"x"}}])")}}));
  Observation failed = Next(obs_);
  EXPECT_EQ(failed.Tool->Status, "failed");
  // dsh sent "x", but the call has no command and so no input to show output for.
  EXPECT_EQ(failed.Tool->Output, "");
  // Without an id, nothing.
  peer_->Update(ToolUpdate("tool_call", ""));
  // Still running at the end: reported once more, stopped.
  peer_->Update(ToolUpdate(
      "tool_call_update", "c3",
      {{"status", "in_progress"}, {"title", "Grep"}, {"rawInput", {{"pattern", "TODO"}}}}));
  // c3 was never announced; its first update makes it known to the run.
  EXPECT_EQ(Next(obs_).Tool->Status, "running");
  peer_->Reply(p, Json{{"stopReason", "end_turn"}});
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindTool, KindTurnEnded, KindReady));
  EXPECT_EQ(*os[0].Tool, ToolOf("c3", "Grep", "TODO", "", "stopped", ""));
  // The run changes `calls` under `mu`, so the test reads it under the same lock.
  std::lock_guard lock(run_->mu);
  EXPECT_TRUE(run_->calls.empty());
}

TEST_F(TurnsTest, ContextUseSettingsAndIgnoredUpdates) {
  Ready();
  // Between turns: context use and settings, nothing else.
  peer_->Update(Json{{"sessionUpdate", "usage_update"}, {"size", 9}});
  peer_->Update(Json{{"sessionUpdate", "usage_update"}, {"used", 5}});
  peer_->Update(Chunk("lost"));
  peer_->Update(Json{{"sessionUpdate", "config_option_update"}, {"configOptions", Json::array()}});
  peer_->Update(Json{{"sessionUpdate", "config_option_update"},
                     {"configOptions", testing::Options("m-2", "max")}});
  // Five updates give two observations: the size without a used count, the chunk outside a turn
  // and the empty option list are dropped.
  std::vector<Observation> os = SoFar();
  ASSERT_THAT(Kinds(os), ElementsAre(KindContext, KindSettings));
  EXPECT_EQ(os[0].TurnID, "");
  EXPECT_EQ(os[0].Tokens, 5);
  EXPECT_EQ(os[0].Window, 0);
  EXPECT_EQ(os[1].Model, "m-2");
  EXPECT_EQ(os[1].Effort, "max");

  Prompt();
  peer_->Update(Json{{"sessionUpdate", "usage_update"}, {"used", 7}, {"size", 1000}});
  peer_->Update(Chunk("other"));
  peer_->Update(Chunk("elsewhere"), "ses-other");
  peer_->Say(std::string_view(R"({"method":"session/update","params":{"sessionId":"ses-1"}})"));
  peer_->Notify("session/other", Json{{"sessionId", testing::kSession}});
  os = SoFar();
  // The chunk of another session, the update without a body and the unknown method leave no trace.
  ASSERT_THAT(Kinds(os), ElementsAre(KindContext, KindMessage));
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[0].Window, 1000);
  EXPECT_EQ(os[1].Text, "other");
  // The chunk's model is the one now chosen.
  EXPECT_EQ(os[1].Model, "m-2");
}

// The cases go one after another through the same run, so each end must also leave it ready for
// the next prompt.
TEST_F(TurnsTest, HowTurnsEnd) {
  Ready();
  struct Case {
    Json result;        // the reply's result, or
    const char* error;  // its error message
    ObservationKind kind;
    const char* text;
    EndReason end;
  } cases[] = {
      {Json{{"stopReason", "end_turn"}}, nullptr, KindTurnEnded, "", EndCompleted},
      {Json::object(), nullptr, KindTurnEnded, "", EndCompleted},
      {Json("odd"), nullptr, KindTurnEnded, "", EndCompleted},
      {Json{{"stopReason", "cancelled"}}, nullptr, KindTurnFailed, "interrupted", EndStopped},
      {Json{{"stopReason", "refusal"}}, nullptr, KindTurnFailed,
       "dsh: the model refused the request", EndRefused},
      {Json{{"stopReason", "max_tokens"}}, nullptr, KindTurnFailed,
       "dsh: the model's reply reached its token limit", EndOther},
      {Json{{"stopReason", "max_turn_requests"}}, nullptr, KindTurnFailed,
       "dsh: the turn reached its limit of model requests", EndOther},
      {Json{{"stopReason", "tired"}}, nullptr, KindTurnFailed, "dsh: the turn ended tired",
       EndOther},
      {{},
       "Internal error: turn failed: 429 rate limit",
       KindTurnFailed,
       "dsh: 429 rate limit",
       EndLimited},
      {{},
       "turn failed: Internal error: odd",
       KindTurnFailed,
       "dsh: Internal error: odd",
       EndOther},
      {{}, "Invalid API key", KindTurnFailed, "dsh: Invalid API key", EndCredentials},
  };
  for (const Case& c : cases) {
    Json p = Prompt();
    if (c.error) {
      peer_->Fail(p, -32603, c.error);
    } else {
      // The result may be empty or not even an object ("odd"); with no stop reason to read, both
      // count as completed.
      peer_->Reply(p, c.result);
    }
    std::vector<Observation> os = Until(obs_, KindReady);
    // No text and no tool came, so the batch is the ending and KindReady alone.
    ASSERT_EQ(os.size(), 2u) << c.text;
    EXPECT_EQ(os[0].Kind, c.kind) << c.text;
    EXPECT_EQ(os[0].Error, c.text);
    // For error replies the reason comes from the error text: "429 rate limit" gives EndLimited
    // and "Invalid API key" gives EndCredentials.
    EXPECT_EQ(os[0].End, c.end) << c.text;
  }
}

TEST_F(TurnsTest, OneTurnAtATime) {
  Ready();
  Json p = Prompt();
  Input in;
  in.Text = "again";
  try {
    run_->Submit(base::Context(), in);
    ADD_FAILURE() << "a second turn opened";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNotAtPrompt));
  }
  // The refused Submit throws before it emits, so not even a KindTurnOpened shows.
  EXPECT_THAT(Kinds(SoFar()), ElementsAre());
  testing::ExpectNothingMoreSent(*run_, *peer_);
  peer_->Reply(p, Json::object());
  Until(obs_, KindReady);
  // Once the turn is closed the same run takes a prompt again; "hi" is the text Prompt sends by
  // default.
  EXPECT_EQ(Prompt()["params"]["prompt"][0]["text"], "hi");
}

TEST_F(TurnsTest, APromptThatCannotBeSent) {
  Ready(RunSpec{}, testing::Options());
  Input in = WithMemory();
  // Makes the next send fail, which happens after Submit has already opened the turn.
  peer_->FailNext(fixture::PeerChannel::Failure::kNotDelivered);
  EXPECT_THROW(run_->Submit(base::Context(), in), base::Error);
  std::vector<Observation> os = SoFar();
  // The input had a memory, yet no KindInjection appears: a prompt that was not delivered drops
  // it.
  ASSERT_THAT(Kinds(os), ElementsAre(KindTurnOpened, KindTurnFailed, KindReady));
  EXPECT_EQ(os[1].TurnID, "t1");
  EXPECT_EQ(os[1].Error, "dsh: launcher: frame was not delivered");
  EXPECT_EQ(os[1].End, EndOther);
  // Nothing reached dsh: the run takes the next turn.
  // The failed prompt's id is not used again.
  EXPECT_EQ(Prompt()["id"], 4);
}

TEST_F(TurnsTest, DshEndsDuringATurn) {
  Ready();
  Prompt();
  // Leaves a message, and below it a call, open, so the closing batch has both to finish.
  peer_->Update(Chunk("partial"));
  Next(obs_);
  peer_->Update(ToolUpdate("tool_call", "c1", {{"title", "Shell"}}));
  Next(obs_);
  peer_->End();
  std::vector<Observation> os = Until(obs_, KindReady);
  ASSERT_THAT(Kinds(os), ElementsAre(KindTool, KindMessage, KindTurnFailed, KindReady));
  EXPECT_EQ(os[0].Tool->Status, "stopped");
  EXPECT_TRUE(os[1].Final);
  EXPECT_EQ(os[1].Text, "partial");
  EXPECT_EQ(os[2].Error, "dsh ended");
  EXPECT_EQ(os[2].End, EndOther);
  // Waits until reading is over, so a second ending would have been emitted by the time of the
  // check.
  ASSERT_TRUE(run_->reading.Wait(base::Context().WithTimeout(testing::kWait)));
  // The turn ended once; nothing else is reported.
  EXPECT_THAT(Kinds(Emitted()), ElementsAre());
}

}  // namespace
// Chunks of a message that come together are one update where one by one they are several; a
// reader rebuilds the same texts from either, and a message's bound is kept as it is for chunks
// one by one: the chunk that reaches it goes on whole, those after it not at all.
TEST(TurnsChunksTest, ChunksTogetherMakeTheTextsOfChunksOneByOne) {
  // Builds the raw line dsh would send. The text is put in unescaped, so it must already be valid
  // inside a JSON string: "f\\n" here arrives as f and a newline.
  auto line = [](std::string_view id, std::string_view text) {
    std::string l = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" +
                    std::string(testing::kSession) +
                    R"(","update":{"sessionUpdate":"agent_message_chunk",)";
    if (!id.empty()) l += R"("messageId":")" + std::string(id) + R"(",)";
    return l + R"("content":{"type":"text","text":")" + std::string(text) + R"("}}}})";
  };
  // m1 starts two bytes below the bound. "ab" fills it exactly, so "cd" and the later "g" are
  // dropped. m2 gets "e", nothing, and "f" with a newline; "h" and "i" have no id and go on m2,
  // opened last. The tool call in between breaks the run of chunks.
  const std::vector<std::string> lines = {
      line("m1", std::string(kMaxMessageBytes - 2, 'x')),
      line("m1", "ab"),
      line("m1", "cd"),
      line("m2", "e"),
      line("m2", ""),
      line("m2", "f\\n"),
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" +
          std::string(testing::kSession) +
          R"(","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"ls"}}})",
      line("m1", "g"),
      line("", "h"),
      line("", "i")};
  // Views into `lines`, which must stay alive and unchanged while they are used.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  // The texts a reader rebuilds from the run's updates, by message.
  auto texts = [&](bool together, bool appending) {
    RunSpec spec;
    spec.Channel = std::make_shared<fixture::PeerChannel>();
    spec.Appending = appending;
    auto run = std::make_shared<DshRun>(std::move(spec), nullptr, base::Duration::zero(), "",
                                        Json::array());
    {
      std::lock_guard lock(run->mu);
      // Set by hand instead of through a start and a prompt; without a session and an active turn
      // the chunks would be dropped.
      run->session = testing::kSession;
      run->active = std::make_shared<Turn>();
      run->active->id = "t1";
    }
    Receiver<Observation> out = run->Observations();
    const base::Context ctx;
    if (together) {
      run->readLines(ctx, views);
    } else {
      for (std::string_view l : views) run->readLine(ctx, l);
    }
    // The turn is never closed here, so this mark gives Until its end, and the texts come from the
    // updates alone, not from a closing batch.
    Observation mark;
    mark.Kind = KindReady;
    run->emit(std::move(mark));
    std::map<std::string, std::string> got;
    for (const Observation& o : Until(out, KindReady)) {
      if (o.Kind != KindMessage) continue;
      std::string& text = got[o.MessageID];
      text = o.Append ? text + o.Text : o.Text;
    }
    run->Close();
    return got;
  };
  const std::map<std::string, std::string> want = {
      {"t1/m1", std::string(kMaxMessageBytes - 2, 'x') + "ab"}, {"t1/m2", "ef\nhi"}};
  // All four ways of reading and reporting must give the same texts.
  for (const bool appending : {true, false}) {
    SCOPED_TRACE(appending);
    EXPECT_EQ(texts(false, appending), want);
    EXPECT_EQ(texts(true, appending), want);
  }
}

}  // namespace quav::session::harness::dsh
