// Items of a turn: agent messages as they grow, tool reports and their streamed output, and
// the text helpers the reports and the approvals use.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Ev;
using testing::Peer;
using testing::StartedRun;

// Drives a run's locked item routines by hand, without a program that speaks, and reads what they
// emit from the run's observation receiver. The fixture's helpers take `run->mu` for one call and
// release it before the test waits for an observation; checks on the turn's own fields take the
// lock themselves. One turn is opened as native "c1" and reported as "t1". Time moves by a fake
// clock in the fixture, so the pause between output reports is stepped rather than slept. The last
// tests call the text helpers directly, with no run at all.
Event ItemEvent(const std::string& item) {
  return Ev(R"({"threadId":"thr-main","turnId":"c1","item":)" + item + "}");
}

// A run at its prompt with one open turn, whose routines the test calls itself.
class ItemsTest : public ::testing::Test {
 protected:
  // Opening through the run gives the turn its host id: the first turn counted is "t1", which the
  // expected TurnID and MessageID values rest on.
  void SetUp() override { turn = testing::OpenTurn(*run, obs, "c1"); }

  // `completed` tells an item's completion from its start. The lock ends with the helper, so a
  // following wait on `obs` doesn't hold up a routine that needs it.
  void Item(bool completed, const std::string& item) {
    std::lock_guard lock(run->mu);
    run->itemLocked(turn, completed, ItemEvent(item));
  }
  // `final` is false for a delta; a completed item's whole text would come with true.
  void Grow(const std::string& item, const std::string& text, bool final = false) {
    std::lock_guard lock(run->mu);
    run->growLocked(turn, item, text, final);
  }
  void Output(const std::string& item, const std::string& delta) {
    std::lock_guard lock(run->mu);
    run->toolOutputLocked(turn, item, delta);
  }
  // Takes the next observation, which must be a tool report of "t1". The checks are EXPECT because
  // a function that returns a value can't use ASSERT; an observation without a tool gives an empty
  // one, so the caller's own checks then fail.
  harness::Tool NextTool() {
    Observation o = testing::Next(obs);
    EXPECT_EQ(o.Kind, KindTool) << KindName(o.Kind);
    EXPECT_EQ(o.TurnID, "t1");
    return o.Tool.value_or(harness::Tool{});
  }

  // The order of these members matters: each is built from those above it, and `run` holds the
  // address of `clock`, so the clock has to be built first and destroyed last.
  base::FakeTime clock{base::Time{}};
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<AppServerRun> run = StartedRun(peer, {}, &clock, false);
  Receiver<Observation> obs = run->Observations();
  std::shared_ptr<RootTurn> turn;
};

// Text of white space alone is held back but not lost: "  " and "\n" wait, and "Hi" then brings
// out "  \nHi" as one message.
TEST_F(ItemsTest, AMessageAppearsWithItsFirstVisibleTextAndResendsTheWhole) {
  Grow("m1", "  ");
  Grow("m1", "\n");
  Item(true, R"({"id":"m2","type":"agentMessage","text":" \n "})");  // white space only
  testing::ExpectNothingMoreObserved(*run, obs);
  Grow("m1", "Hi");
  Observation o = testing::Next(obs);
  EXPECT_EQ(o.Kind, KindMessage);
  EXPECT_EQ(o.TurnID, "t1");
  // The id is the turn's id, a slash and the item's id. finishTurnLocked builds the same one, so a
  // reader can match the final text to the message it already shows.
  EXPECT_EQ(o.MessageID, "t1/m1");
  EXPECT_EQ(o.Text, "  \nHi");
  EXPECT_FALSE(o.Final);
  EXPECT_EQ(o.Author, AuthorAgent);
  Grow("m1", " there");
  EXPECT_EQ(testing::Next(obs).Text, "  \nHi there");
  // The completed item's text replaces what the deltas built.
  Item(true, R"({"id":"m1","type":"agentMessage","text":"Hi there."})");
  // "Hi there." isn't "  \nHi there" with something added: the leading white space of the deltas
  // is gone, which shows that the text was replaced.
  o = testing::Next(obs);
  EXPECT_EQ(o.Text, "Hi there.");
  EXPECT_TRUE(o.Final);
  std::lock_guard lock(run->mu);
  // m2 completed with white space alone, so it has no place in `order` and the turn's end would
  // not send it.
  EXPECT_EQ(turn->order, std::vector<std::string>{"m1"});
  EXPECT_TRUE(turn->blank.empty());
}

// m1 grows first but is blank, so m2 is the first to show. The end follows the order of showing,
// m2 then m1, not that of the first delta.
TEST_F(ItemsTest, TheEndSendsEveryMessageFinalInTheOrderItFirstShowed) {
  Grow("m1", " ");
  Grow("m2", "second first");
  EXPECT_EQ(testing::Next(obs).MessageID, "t1/m2");
  Grow("m1", "later");
  EXPECT_EQ(testing::Next(obs).Text, " later");
  {
    // finishTurnLocked does nothing unless the turn is the active one and hasn't ended, so this
    // block can end it once.
    std::lock_guard lock(run->mu);
    Observation end;
    end.Kind = KindTurnEnded;
    run->finishTurnLocked(turn, end);
  }
  // No tool ran, so the batch starts with the messages. They come before the turn's end, and the
  // run is ready only after it.
  std::vector<Observation> batch = testing::Until(obs, KindReady);
  ASSERT_EQ(testing::Kinds(batch),
            (std::vector<ObservationKind>{KindMessage, KindMessage, KindTurnEnded, KindReady}));
  EXPECT_EQ(batch[0].MessageID, "t1/m2");
  EXPECT_EQ(batch[0].Text, "second first");
  EXPECT_TRUE(batch[0].Final);
  EXPECT_EQ(batch[1].MessageID, "t1/m1");
  EXPECT_EQ(batch[1].Text, " later");
  EXPECT_TRUE(batch[1].Final);
  // A message of the ended turn that still grows is final at once.
  Grow("m1", "!");
  // The turn's texts outlive its end: "!" goes on " later". Grow passed false, so Final comes from
  // the turn having ended.
  Observation o = testing::Next(obs);
  EXPECT_EQ(o.Text, " later!");
  EXPECT_TRUE(o.Final);
}

// A reader that appends is given the same texts: a delta on a message already shown carries
// itself alone, and it goes on the text last reported to make what a reader of whole texts is
// given; the first visible text and a completed item's text carry the whole text.
TEST(ItemsAppendTest, DeltasAloneMakeTheSameTexts) {
  struct Step {
    std::string item, text;
    bool final = false;
    // False for a step that neither side reports; the loop then reads no observation for it.
    bool emits = true;
  };
  const std::vector<Step> steps = {
      {"m1", "  ", false, false},  // white space alone waits
      {"m1", "Hi"},
      {"m1", " caf\xC3\xA9"},
      {"m2", "other"},
      {"m1", " \xF0\x9F\x98\x80"},
      {"m1", "Hi there.", true},  // the completed item replaces what the deltas built
      {"m2", " more"},
  };
  // A run with its own peer, receiver and open turn. Two of them take the same steps and differ
  // only in RunSpec::Appending.
  struct Side {
    std::shared_ptr<Peer> peer = std::make_shared<Peer>();
    std::shared_ptr<AppServerRun> run;
    Receiver<Observation> obs;
    std::shared_ptr<RootTurn> turn;
    explicit Side(bool appending) {
      RunSpec spec;
      // Set before the run starts, since the spec is moved into it.
      spec.Appending = appending;
      run = StartedRun(peer, std::move(spec), nullptr, false);
      obs = run->Observations();
      turn = testing::OpenTurn(*run, obs, "c1");
    }
    void Grow(const Step& s) {
      std::lock_guard lock(run->mu);
      run->growLocked(turn, s.item, s.text, s.final);
    }
  };
  // `whole` gets full texts and serves as the reference; `pieces` gets deltas and has to rebuild
  // the same.
  Side whole(false), pieces(true);
  std::map<std::string, std::string> kept;  // the appending reader's text of each message
  int added = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.item + " " + step.text);
    whole.Grow(step);
    pieces.Grow(step);
    // Both sides must stay in step: a read for a blank step would take the next step's observation
    // or wait for one that doesn't come.
    if (!step.emits) continue;
    Observation w = testing::Next(whole.obs), p = testing::Next(pieces.obs);
    ASSERT_EQ(p.Kind, KindMessage);
    EXPECT_FALSE(w.Append);
    // A message seen for the first time starts here as an empty string.
    std::string& text = kept[p.MessageID];
    if (p.Append) {
      ++added;
      EXPECT_EQ(p.Text, step.text);
      text += p.Text;
    } else {
      text = p.Text;
    }
    EXPECT_EQ(text, w.Text);
    // Apart from the text, the append mark and the time, the two reports must be equal. The texts
    // were compared above, and the two runs stamp their times separately.
    Observation a = w, b = p;
    a.Text = b.Text = "";
    b.Append = false;
    a.At = b.At = base::Time{};
    EXPECT_EQ(a, b);
  }
  EXPECT_EQ(added, 3);
  EXPECT_EQ(kept["t1/m1"], "Hi there.");
  EXPECT_EQ(kept["t1/m2"], "other more");
}

// Questions are recorded by item: the same completed item sent twice leaves one entry. m2 has
// questions but no "delivery":"async", so it leaves none.
TEST_F(ItemsTest, AnAsyncMessageRecordsItsQuestionsOnce) {
  const std::string item =
      R"({"id":"m1","type":"agentMessage","text":"Two things.","delivery":"async",)"
      R"("questions":[{"title":"Which?","options":["a","b"]},{"title":"Why?"}]})";
  Item(true, item);
  Item(true, item);
  Item(true, R"({"id":"m2","type":"agentMessage","text":"sync","questions":[{"title":"No"}]})");
  std::lock_guard lock(run->mu);
  ASSERT_EQ(turn->asked.size(), 1u);
  EXPECT_EQ(turn->asked[0].id, "m1");
  ASSERT_EQ(turn->asked[0].questions.size(), 2u);
  EXPECT_EQ(turn->asked[0].questions[0].Title, "Which?");
  EXPECT_EQ(turn->asked[0].questions[0].Options, (std::vector<std::string>{"a", "b"}));
  // "Why?" came without options, which reads as an empty list and doesn't drop the question.
  EXPECT_TRUE(turn->asked[0].questions[1].Options.empty());
}

// Of 600 started items 512 stay. The last one, r599, is among them, so at the limit a new item
// displaces another and isn't turned away.
TEST_F(ItemsTest, ItemsAreKeptByKeyUpToTheirLimit) {
  for (int i = 0; i < 600; ++i) {
    Item(false, R"({"id":"r)" + std::to_string(i) + R"(","type":"reasoning"})");
  }
  // The same key again: the completed form takes the place of the started one and the count
  // doesn't grow.
  Item(true, R"({"id":"r599","type":"reasoning","summary":["done"]})");
  Item(false, R"({"type":"reasoning"})");  // no id: not kept
  std::lock_guard lock(run->mu);
  EXPECT_EQ(turn->items.size(), 512u);
  // An item id alone isn't the key; thread and native turn belong to it.
  auto last = turn->items.find(ItemKey{"thr-main", "c1", "r599"});
  ASSERT_NE(last, turn->items.end());
  EXPECT_EQ(last->second["summary"], Json::parse(R"(["done"])"));
}

// The first output goes out at once and starts a pause of one second. What arrives within it is
// gathered and sent together when the pause is over.
TEST_F(ItemsTest, RunningOutputIsReportedAtOnceThenAtMostOnceASecond) {
  Item(false, R"({"id":"c","type":"commandExecution","command":"make test\nmore",)"
              R"("status":"inProgress","aggregatedOutput":null})");
  harness::Tool t = NextTool();
  EXPECT_EQ(t.ID, "c");
  EXPECT_EQ(t.Name, "commandExecution");
  EXPECT_EQ(t.Status, "running");
  // The summary is the command's first line, with " …" because another line follows; Input keeps
  // the whole command.
  EXPECT_EQ(t.Summary, "make test …");
  EXPECT_EQ(t.Input, "make test\nmore");
  EXPECT_EQ(t.Output, "");

  Output("c", "one\n");
  // Streamed output is reported with "…" on a line of its own in front, even when nothing was cut,
  // and without its last line end.
  EXPECT_EQ(NextTool().Output, "…\none");
  Output("c", "two\n");
  Output("c", "three\n");  // one timer for both
  testing::ExpectNothingMoreObserved(*run, obs);
  // Waits until the flush sleeps on the fake clock. Advancing earlier could pass the second before
  // the timer exists, and the report would not come.
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond);
  t = NextTool();
  EXPECT_EQ(t.Output, "…\none\ntwo\nthree");
  EXPECT_EQ(t.Status, "running");
  // A running item without output keeps what was streamed on screen.
  Item(false,
       R"({"id":"c","type":"commandExecution","command":"make test","status":"inProgress"})");
  // This report is caused by the item, not by new output, so it comes without the clock moving.
  EXPECT_EQ(NextTool().Output, "…\none\ntwo\nthree");

  // The completion stops the pending flush and carries the whole output's tail, unmarked.
  Output("c", "four\n");
  // "four" has a flush pending at this point, so the completion that follows has one to stop.
  clock.AwaitSleepers(1);
  Item(true, R"({"id":"c","type":"commandExecution","command":"make test","status":"completed",)"
             R"("aggregatedOutput":"one\ntwo\nthree\nfour\n"})");
  t = NextTool();
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.Output, "one\ntwo\nthree\nfour");
  // Had the flush outlived the completion, it would fire here and be found by the check at the
  // end.
  clock.Advance(base::kSecond);
  Output("c", "late\n");                                                    // not running any more
  Item(true, R"({"id":"c","type":"commandExecution","status":"failed"})");  // reported once
  testing::ExpectNothingMoreObserved(*run, obs);
}

// Two limits are at work: the turn keeps the last 65536 bytes of the stream, and a report carries
// a much shorter tail of those.
TEST_F(ItemsTest, StreamedOutputKeepsItsLast64KiB) {
  Item(false, R"({"id":"c","type":"commandExecution","command":"yes","status":"inProgress"})");
  NextTool();
  std::string big(70000, 'x');
  // Six bytes replace the last six, so the size stays 70000 and the end can be told from the
  // filler.
  big.replace(big.size() - 6, 6, "\nlast\n");
  Output("c", big);
  harness::Tool t = NextTool();
  EXPECT_TRUE(t.Output.starts_with("…\n")) << t.Output.substr(0, 20);
  EXPECT_TRUE(t.Output.ends_with("\nlast"));
  // The marker "…" and its line end take 4 bytes in UTF-8, which fit in the 8 allowed above the
  // tail's 4000.
  EXPECT_LE(t.Output.size(), 4000u + 8u);
  std::lock_guard lock(run->mu);
  const std::string& live = turn->tools.at("c").live;
  // The front is dropped, 70000 - 65536 = 4464 bytes. The kept text still has its last line end,
  // which the report leaves out.
  EXPECT_EQ(live.size(), 65536u);
  EXPECT_TRUE(live.ends_with("\nlast\n"));
}

// The item's status decides before the kind of event does: "declined" on a start is already
// "stopped". The event decides where the status can't: a completion turns "inProgress" or an empty
// status into "completed".
TEST_F(ItemsTest, StatusesFollowTheItemsOwnWord) {
  struct Case {
    const char* status;
    bool completed;
    const char* want;
  };
  const Case cases[] = {
      {"inProgress", false, "running"},  {"inProgress", true, "completed"},
      {"declined", false, "stopped"},    {"failed", true, "failed"},
      {"completed", false, "completed"}, {"", true, "completed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new id for each case, since an item that has ended isn't reported again.
    const std::string id = "f" + std::to_string(n++);
    Item(c.completed, R"({"id":")" + id + R"(","type":"fileChange","status":")" + c.status +
                          R"(","changes":[]})");
    harness::Tool t = NextTool();
    EXPECT_EQ(t.Status, c.want) << c.status << " " << c.completed;
    EXPECT_EQ(t.Name, "fileChange");
  }
}

// Of two tools, b has completed before the end, so the stop reports a alone.
TEST_F(ItemsTest, TheEndStopsRunningToolsOnly) {
  Item(false, R"({"id":"a","type":"webSearch","query":"weather","status":"inProgress"})");
  EXPECT_EQ(NextTool().Summary, "weather");
  Item(false, R"({"id":"b","type":"commandExecution","command":"ls","status":"inProgress"})");
  NextTool();
  Item(true, R"({"id":"b","type":"commandExecution","command":"ls","status":"completed"})");
  NextTool();
  Output("a", "not a command");  // ignored: only commands stream
  std::vector<Observation> stopped;
  {
    // stopToolsLocked hands the reports back and doesn't emit them; finishTurnLocked puts them
    // ahead of the messages in its batch.
    std::lock_guard lock(run->mu);
    stopped = run->stopToolsLocked(turn);
  }
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].Kind, KindTool);
  EXPECT_EQ(stopped[0].TurnID, "t1");
  EXPECT_EQ(stopped[0].Tool->ID, "a");
  EXPECT_EQ(stopped[0].Tool->Status, "stopped");
}

// The cases show where a summary comes from: a telling argument of an mcp call or else its
// arguments as JSON, the one action of a command, or the changed paths. With two actions the
// command stands as it was written.
TEST_F(ItemsTest, ToolSummaries) {
  struct Case {
    const char* item;
    const char* name;
    const char* summary;
  };
  const Case cases[] = {
      {R"({"type":"mcpToolCall","server":"fs","tool":"read","arguments":{"path":"/x/y","n":1}})",
       "mcp__fs__read", "/x/y"},
      {R"({"type":"mcpToolCall","server":"fs","tool":"stat","arguments":{"n":1,"a":[true]}})",
       "mcp__fs__stat", R"({"a":[true],"n":1})"},
      {R"({"type":"mcpToolCall","server":"fs","tool":"now","arguments":{}})", "mcp__fs__now", ""},
      {R"({"type":"commandExecution","command":"bash -lc 'cat a'",)"
       R"("commandActions":[{"type":"read","command":"cat a"}]})",
       "commandExecution", "cat a"},
      {R"({"type":"commandExecution","command":"a | b",)"
       R"("commandActions":[{"command":"a"},{"command":"b"}]})",
       "commandExecution", "a | b"},
      {R"({"type":"fileChange","changes":[{"path":"/work/a.txt"},{"path":"/elsewhere/b"}]})",
       "fileChange", "a.txt, /elsewhere/b"},
  };
  {
    // Paths under the working directory are shortened, "/work/a.txt" to "a.txt"; "/elsewhere/b"
    // lies outside and stays whole.
    std::lock_guard lock(run->mu);
    run->spec.WorkingDir = "/work";
  }
  int n = 0;
  for (const Case& c : cases) {
    // The cases leave out the id because a tool needs one; each gets its own here, so no case
    // reads as an update of an earlier tool.
    Json item = Json::parse(c.item);
    item["id"] = "i" + std::to_string(n++);
    Item(false, item.dump());
    harness::Tool t = NextTool();
    EXPECT_EQ(t.Name, c.name) << c.item;
    EXPECT_EQ(t.Summary, c.summary) << c.item;
  }
  // An mcp call without its server or tool, and items of other kinds, are not tools.
  std::lock_guard lock(run->mu);
  EXPECT_FALSE(
      run->toolLocked(turn, Json::parse(R"({"id":"x","type":"mcpToolCall","tool":"t"})"), false));
  EXPECT_FALSE(run->toolLocked(turn, Json::parse(R"({"id":"y","type":"reasoning"})"), false));
  // A web search is a tool, but without an id there is nothing to report it under.
  EXPECT_FALSE(run->toolLocked(turn, Json::parse(R"({"type":"webSearch"})"), false));
}

// Known argument names are tried in a fixed order, whatever order the JSON has: "command" wins
// over "prompt" and "text". An empty string or a number is passed over, so "path":"" gives way to
// "pattern". With no known name the object is written as JSON, keys sorted and < and > escaped.
TEST(ItemTextTest, ArgumentsSummary) {
  struct Case {
    const char* arguments;
    const char* want;
  };
  const Case cases[] = {
      {R"({"text":"t","prompt":"p","command":"c"})", "c"},
      {R"({"path":"","pattern":"*.cc","url":"u"})", "*.cc"},
      {R"({"file_path":"f","path":"p"})", "f"},
      {R"({"query":7,"name":"n"})", "n"},
      {R"({"b":"<x>","a":2})", R"({"a":2,"b":"\u003cx\u003e"})"},
      {R"({})", ""},
      {R"(["a"])", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    Json v = Json::parse(c.arguments);
    EXPECT_EQ(argumentsSummary(&v), c.want) << c.arguments;
  }
  // A call without arguments passes a null pointer, which reads like an empty object.
  EXPECT_EQ(argumentsSummary(nullptr), "");
}

// Within double quotes a shell reads both "a\\b" and "a\b" as a\b, so the shorter form can be
// shown. One doubtful place leaves the whole command as it was: in `echo a\\b "c\\d"` the pair
// outside quotes also keeps the quoted one doubled.
TEST(ItemTextTest, DisplayCommandHalvesDoubledBackslashesWhereSafe) {
  struct Case {
    const char* command;
    const char* want;
  };
  const Case cases[] = {
      {R"(grep "a\\b" f)", R"(grep "a\b" f)"},
      {R"(echo "C:\\Users\\me" 'x\\y')", R"(echo "C:\Users\me" 'x\\y')"},
      {R"(echo "a\b")", R"(echo "a\b")"},              // nothing doubled
      {R"(echo 'x\\y')", R"(echo 'x\\y')"},            // only single quotes
      {R"(echo a\\b "c\\d")", R"(echo a\\b "c\\d")"},  // a backslash outside quotes
      {R"(echo "c\\d)", R"(echo "c\\d)"},              // unbalanced double quote
      {R"(echo "c\\d" 'e)", R"(echo "c\\d" 'e)"},      // unbalanced single quote
      {R"(echo "a\\" b)", R"(echo "a\\" b)"},          // would end the segment with \ .
      {R"(echo "a\\$HOME")", R"(echo "a\\$HOME")"},    // would escape $
      {R"(echo "a\\\\b")", R"(echo "a\\\\b")"},        // would escape \ .
      {R"(echo "a\\`b")", R"(echo "a\\`b")"},
      {R"(echo "a\\)"
       "\n"
       R"(b")",
       R"(echo "a\\)"
       "\n"
       R"(b")"},
      {R"(echo "a\b\\c")", R"(echo "a\b\\c")"},  // a single one inside quotes
      {R"(echo "" "x\\y")", R"(echo "" "x\y")"},
  };
  for (const Case& c : cases) EXPECT_EQ(displayCommand(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace quav::session::harness::codex
