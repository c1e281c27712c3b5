/*
 * Checks the exact words that commands print, by feeding JSON requests and answers to the
 * renderers in the two tables and comparing what they write. A case names its command; OpOf finds
 * the route operation, Of parses both JSON texts with that operation's record types, and Render
 * picks the renderer. Renderers that ask the host get a Host, an in-process client over a recorder
 * whose answers must be queued before rendering starts. The RenderTest fixture sets the time zone
 * of the whole process, so cases that expect fixed local times belong in it. Helpers such as
 * runWords, waitCompaction and wrapLines are called directly instead of through the tables.
 */
#include "app/ui/cli/renderers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/composite.h"
#include "app/pkg/client/recording_testing.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "server/api/model/account.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/record.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The route operation under the command's words.
const routes::Op& OpOf(std::string_view words) {
  // The host's services are searched before the server's and the first match is returned, so words
  // that stood in both would yield the host's operation and its record types.
  for (auto services : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : services) {
      for (const routes::Op& op : s.Ops) {
        if (op.CLI == words) return op;
      }
    }
  }
  // A reference has no empty value, so unknown words throw. The table test relies on this to
  // report a key that names no command, and in the other tests a misspelt command fails the test
  // instead of rendering something else.
  throw base::Error("no command " + std::string(words));
}

// A record of the type read from JSON.
std::shared_ptr<void> Read(const api::model::RecordDesc& desc, std::string_view json) {
  // The description both creates the record and drives the parse, so the two agree by
  // construction. The pointer that comes back has lost its type: a caller that casts it must cast
  // to the type the description belongs to, which the compiler cannot check.
  std::shared_ptr<void> r = api::model::NewRecord(desc);
  api::model::ReadJSON(json, desc, r.get());
  return r;
}

// The request and the result of the command of those words, read from JSON.
struct Call {
  rec request;
  result res;
};
// The record types come from the operation, so a case writes its JSON in the shape of that
// command's own request and result. Both type pointers are dereferenced, so the words must name an
// operation that has a request and a result type. The result is left as one answered by this host;
// SentElsewhere sets the other device itself.
Call Of(std::string_view words, std::string_view request, std::string_view answer) {
  const routes::Op& op = OpOf(words);
  Call c;
  c.request = rec{op.request_type, Read(*op.request_type, request)};
  // The description travels with the untyped record, because a renderer can tell the type of the
  // result by nothing else. Whoever replaces one must replace the other, as SentElsewhere does.
  c.res.desc = op.result_type;
  c.res.v = Read(*op.result_type, answer);
  return c;
}

// What the command's renderer writes for the call.
std::string Render(std::string_view words, const Call& c, const reader& rd = {}) {
  // The renderer is reached through the tables and not by its function name, so the text collected
  // here has been through the escaping wrapper. Expected texts therefore show what a terminal
  // would get, as in the conversation case that expects a backslash and x1b for an escape
  // character.
  std::ostringstream out;
  // The read table is asked first; this gives one clear choice because the table test forbids
  // words that stand in both. find takes the string_view as it is, thanks to the maps'
  // std::less<>.
  if (auto it = readers().find(words); it != readers().end()) {
    it->second(rd, out, c.request, c.res);
  } else {
    // at takes the key type, hence the std::string made here. It throws std::out_of_range for
    // words in neither table, so a renderer that was not registered fails its test instead of
    // comparing as empty output.
    sayers().at(std::string(words))(out, c.request, c.res);
  }
  return out.str();
}
std::string Render(std::string_view words, std::string_view request, std::string_view answer,
                   const reader& rd = {}) {
  return Render(words, Of(words, request, answer), rd);
}

// want is everything the command writes, with its final line feed, and an empty want means the
// command prints nothing. Tests that need other columns declare a Case of their own, which hides
// this one inside the test.
struct Case {
  std::string words;
  std::string request;
  std::string answer;
  std::string want;
};

// Local time is nine hours ahead of UTC (a POSIX zone, no tz files needed); the times of the
// cases are years ago, so they read with their dates.
class RenderTest : public ::testing::Test {
 protected:
  // POSIX writes zones with the sign turned round: JST-9 lies nine hours ahead of UTC. So
  // 2020-01-02T03:04:00Z is expected as 2020-01-02 12:04, and 2020-03-05T00:07:00Z as Mar 5 09:07.
  // tzset makes the C library take up the changed variable.
  void SetUp() override {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold once the environment changes.
    if (const char* tz = ::getenv("TZ")) was_ = tz;
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
  }
  // The environment belongs to the process, so leaving the zone set would change the local times
  // of tests that run later.
  void TearDown() override {
    // A variable that was not set must be removed again and not set to an empty text, since the
    // two can mean different zones. The optional keeps them apart.
    if (was_) {
      ::setenv("TZ", was_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // All cases of one call share the reader, so their look-ups draw on the same queue of host
  // answers in the order of the cases. The default reader has no host behind it. EXPECT and not
  // ASSERT lets the remaining cases run after a mismatch, and the command with its JSON is printed
  // to tell which one it was.
  void Check(const std::vector<Case>& cases, const reader& rd = {}) {
    for (const Case& c : cases) {
      EXPECT_EQ(Render(c.words, c.request, c.answer, rd), c.want)
          << c.words << " " << c.request << " " << c.answer;
    }
  }

 private:
  // Holds no value when TZ was unset before the test, and an empty string when it was set but
  // empty.
  std::optional<std::string> was_;
};

// What the host answers for session se_1: its summary with every required member, with a run
// of that id and state when the id is not empty.
std::string SessionAnswer(std::string title, std::string run = "",
                          api::RuntimeState state = api::RuntimeState::READY) {
  // The answer is built as a typed record and then turned to JSON, so that the client under the
  // renderer parses it as it would a real one. With an empty title the session reads as "se_1
  // (untitled codex)", which is why the harness is filled in.
  api::GetSessionResult r;
  r.Summary = std::make_shared<api::SessionSummary>();
  r.Summary->Session = std::make_shared<api::Session>();
  r.Summary->Session->ID = "se_1";
  r.Summary->Session->Title = std::move(title);
  r.Summary->Session->Harness = "codex";
  // Without a run id the summary has no runtime at all, and the state argument has no effect. That
  // is different from a runtime whose state is stopped.
  if (!run.empty()) {
    r.Summary->Runtime = std::make_shared<api::Runtime>();
    r.Summary->Runtime->ID = run;
    r.Summary->Runtime->SessionID = "se_1";
    r.Summary->Runtime->State = state;
  }
  return api::ToJSON(r);
}

// The host in this process that read renderers ask.
struct Host {
  // The order of these members matters: the client is built from the recorder and the reader keeps
  // the address of the client, and members are initialised in the order they are declared. A Host
  // must therefore stay where it was made; a copy's reader would still point at the first one's
  // client. The last queued answer goes on serving later requests, which the shutdown test needs
  // when it queues one answer for some fifteen look-ups.
  std::shared_ptr<client::testing::Recorder> gw = std::make_shared<client::testing::Recorder>();
  client::Client client = client::Client::NewInProcess(gw);
  reader rd{base::Context(), &client, {}};
};

// A map cannot hold a key twice, so the clash to look for is between the two tables. It matters
// because Render, like any caller that tries one table first, would then use one renderer and
// leave the other unreached.
TEST(RendererTables, EveryKeyStandsInOneTableAndNamesACommand) {
  std::set<std::string> seen;
  for (const auto& [words, fn] : sayers()) {
    // The words on the failure message name the key that no route operation has, which would
    // otherwise be hard to find among so many entries.
    EXPECT_NO_THROW(OpOf(words)) << words;
    seen.insert(words);
  }
  for (const auto& [words, fn] : readers()) {
    EXPECT_NO_THROW(OpOf(words)) << words;
    EXPECT_FALSE(seen.contains(words)) << words << " stands in both tables";
  }
  // The read renderers of the session renderings and of the skill uses.
  for (std::string_view words :
       {"session create", "session start", "session continue", "session shutdown",
        "session archive", "session unarchive", "session delete", "skill uses"}) {
    // These keys must be in the read table in particular: their renderers may ask the host, for
    // instance for a session's title, which a say renderer has no reader for.
    EXPECT_TRUE(readers().contains(words)) << words;
  }
  // The key decides, not the likeness of the names: session turns lists the records' usage.
  EXPECT_EQ(Render("session turns", "{}", "{}"),
            "No turns you are party to in this time\n"
            "Never pulled from the server: quav session turns --pull\n");
  // The two commands have similar names and both take an empty answer here, yet word it
  // differently: this one speaks of the last pull, the one above of a time span and of --pull.
  EXPECT_EQ(Render("session usage", "{}", "{}"), "No turns you are party to since the last pull\n");
}

TEST_F(RenderTest, Lifecycle) {
  Host h;
  // Every look-up of the session answers its title.
  h.gw->Answer(200, SessionAnswer("Fix login"));
  // The rows show where a session's name comes from. Create and unarchive word the session in
  // their own answer, so an empty title gives "se_1 (untitled codex)" although the host would say
  // Fix login. Start and continue have just an id and ask the host. Delete names se_9 by its id,
  // without the title the host offers. With an empty answer create, start and unarchive print
  // nothing, while continue and delete need nothing from it. Mode 4 adds words about edits to the
  // run; mode 1 adds none.
  Check(
      {
          {"session create", "{}",
           R"({"session":{"id":"se_1","title":"","harness":"codex","agent_name":"demo",
               "workdir":"/w"}})",
           "Session se_1 (untitled codex) created as the Agent demo, with codex in /w (se_1)\n"
           "Send a message with quav session send se_1 --text TEXT; its run starts when needed\n"},
          {"session create", "{}", "{}", ""},
          {"session start", R"({"id":"se_1"})",
           R"({"runtime":{"id":"rt_1","session_id":"se_1","state":2,"readiness":2,"mode":4}})",
           "Started session Fix login: running, working (edits: its agent makes its own edits "
           "without asking, and asks before anything else)\n"
           "Once it rests, its run stops after session.linger; a message starts it again: quav "
           "session send se_1 --text TEXT\n"},
          {"session start", R"({"id":"se_1"})",
           R"({"runtime":{"id":"rt_1","session_id":"se_1","state":2,"readiness":2,"mode":1}})",
           "Started session Fix login: running, working\n"
           "Once it rests, its run stops after session.linger; a message starts it again: quav "
           "session send se_1 --text TEXT\n"},
          {"session start", R"({"id":"se_1"})", "{}", ""},
          {"session continue", R"({"id":"se_1"})", "{}",
           "Session Fix login carries on: its harness was told it works again.\n"},
          {"session delete", R"({"id":"se_9","command_id":"c"})", "{}",
           "Session se_9 deleted from this device; its upload takes it off the server, and the "
           "memories learned from it stay\n"},
          {"session archive", R"({"id":"se_1"})",
           R"({"session":{"id":"se_1","title":"Fix login","harness":"codex"}})",
           "Session Fix login archived; quav session unarchive brings it back\n"},
          {"session unarchive", R"({"id":"se_1"})",
           R"({"session":{"id":"se_1","title":"","harness":"codex"}})",
           "Session se_1 (untitled codex) is unarchived\n"},
          {"session unarchive", R"({"id":"se_1"})", "{}", ""},
      },
      h.rd);
  // Without a host the session is named by its id, and the line is still printed.
  Check({{"session continue", R"({"id":"se_1"})", "{}",
          "Session se_1 carries on: its harness was told it works again.\n"}});
}

// Words a run without any host, so it needs neither the fixture nor a recorder. The pointer form
// of runWords exists for the case of no run, checked last.
TEST(RunWords, StatesReadinessAndModes) {
  auto Run = [](std::string_view json) {
    // Read was given Runtime's description, so the cast back to Runtime matches the record. The
    // record is copied out, because the pointer that owns it ends with this statement.
    return *std::static_pointer_cast<api::Runtime>(Read(api::Runtime::kDescription, json));
  };
  struct Case {
    std::string run;
    std::string want;
  };
  // Readiness changes the words differently by state. With state 1 and readiness 3 it replaces
  // "starting", since the run waits for the person before it starts; with state 2 it is added
  // after "running". A stop intent of "untrusted" turns "stopped" into "not started", while
  // "person" leaves it. State 0 has a name, "unspecified", but 9 has none and reads "<unset>", so
  // a number unknown to the program still yields a line.
  const Case cases[] = {
      {R"({"state":1})", "starting"},
      {R"({"state":1,"readiness":3})", "waiting for you before it starts (quav session requests)"},
      {R"({"state":2,"readiness":1})", "running, at its prompt"},
      {R"({"state":2,"readiness":3})", "running, waiting for you"},
      {R"({"state":2})", "running"},
      {R"({"state":3,"stop_intent":"untrusted"})",
       "not started: its folder is not trusted for its harness (quav trust set)"},
      {R"({"state":3,"stop_intent":"person"})", "stopped"},
      {R"({"state":4,"error":"exit 2"})", "failed: exit 2"},
      {R"({"state":4})", "failed"},
      {R"({"state":0})", "unspecified"},
      {R"({"state":9})", "<unset>"},
      {R"({"state":2,"readiness":1,"mode":3})",
       "running, at its prompt (plan: its agent plans and reads, and acts on nothing)"},
  };
  for (const Case& c : cases) {
    // A named copy is needed because runWords takes a pointer, and a temporary has no address to
    // give.
    api::Runtime run = Run(c.run);
    EXPECT_EQ(runWords(&run), c.want) << c.run;
  }
  EXPECT_EQ(runWords(nullptr), "no run");
}

TEST_F(RenderTest, SentElsewhere) {
  // Starts from a plain archive call and then puts in an operation's result together with the
  // device it went to. The request stays that of archive under whichever words it is rendered;
  // this does no harm, because the sentence is made from the result alone.
  auto Elsewhere = [](std::string_view op, client::Elsewhere at) {
    Call c = Of("session archive", R"({"id":"se_1"})", "{}");
    // Description and record are exchanged together: the record parsed below is a SessionOpResult,
    // and reading it by archive's own result type would misinterpret its memory.
    c.res.desc = &api::SessionOpResult::kDescription;
    c.res.v = Read(api::SessionOpResult::kDescription, op);
    c.res.at = at;
    return c;
  };
  // The verb follows the operation's kind: 9 gives "shut down", 7 "archived" and 8 "unarchived".
  // The device is online here, so the expiry is given but not printed; "in a moment" takes its
  // place.
  Call shut = Elsewhere(R"({"op":{"kind":9,"expires_at":"2020-03-05T00:07:00Z"}})",
                        {"Fix login", "Laptop", true});
  EXPECT_EQ(Render("session shutdown", shut),
            "Sent to Laptop: \"Fix login\" is shut down there in a moment.\n");
  // An empty title reads as "the session". The device is offline, so the expiry matters and is
  // printed in local time: 00:07 UTC plus nine hours is 09:07 on the same day, Mar 5.
  Call away =
      Elsewhere(R"({"op":{"kind":7,"expires_at":"2020-03-05T00:07:00Z"}})", {"", "Desk", false});
  EXPECT_EQ(Render("session archive", away),
            "Sent to Desk, which is offline: the session is archived there when it is back online "
            "by Mar 5 09:07.\n");
  // "soon" does not read as a time. The words "by ..." are then left out and the sentence ends at
  // "back online", instead of repeating a text that is no date.
  Call undated = Elsewhere(R"({"op":{"kind":8,"expires_at":"soon"}})", {"", "Desk", false});
  EXPECT_EQ(Render("session unarchive", undated),
            "Sent to Desk, which is offline: the session is unarchived there when it is back "
            "online.\n");
  EXPECT_EQ(Render("session archive", Elsewhere(R"({"op":{"kind":7}})", {"", "D", true})),
            "Sent to D: the session is archived there in a moment.\n");
}

// A shutdown followed on a fake clock: the renderer runs on a thread of its own while the test
// moves the clock each time it sleeps.
std::string FollowShutdown(Host& h, base::FakeTime& clock, std::string_view answer) {
  // The host's reader is copied before its context is changed, so the Host keeps its own. The new
  // context carries the fake clock, which makes the renderer's pauses wait for this test and not
  // for real time.
  reader rd = h.rd;
  rd.ctx = base::Context().On(clock);
  Call c = Of("session shutdown", R"({"id":"se_1"})", answer);
  std::string out;
  // Atomic because both threads use it. The output is a plain string: it is written before done is
  // set and read after the join.
  std::atomic<bool> done = false;
  // The renderer pauses between look-ups, and on the fake clock a pause ends when somebody moves
  // the time. It needs a thread of its own, or the test would wait for itself.
  std::thread t([&] {
    out = Render("session shutdown", c, rd);
    done = true;
  });
  while (!done) {
    // Time moves when someone sleeps on the clock, and not otherwise, so the renderer's limit
    // cannot run out while it is still busy with a look-up. One second is more than the 200 ms
    // between look-ups, so one step is enough to end the pause.
    if (clock.Sleepers() > 0) {
      clock.Advance(base::kSecond);
    } else {
      // Between two pauses the renderer is working and there is nothing to move; the loop gives up
      // its turn and looks again.
      std::this_thread::yield();
    }
  }
  // The join comes before out is returned, since the thread holds references to out, the call and
  // the reader, all of them locals of this function.
  t.join();
  return out;
}

// The sentence that opens the output of each shutdown below, whatever the following look-ups find
// out.
constexpr std::string_view kForce =
    "Force shutdown: the run stops whatever holds it open; a message starts it again, or quav "
    "session start.\n";

TEST_F(RenderTest, ShutdownFollowsTheRunUntilItStops) {
  // The host's view in which run rt_1 is up. The title is empty, so the name in the expected lines
  // is the id with its harness.
  const std::string live = SessionAnswer("", "rt_1");
  {
    // A fresh Host and clock for each block: queued answers and recorded requests add up in a
    // recorder, and the last block leaves its clock well ahead.
    Host h;
    base::FakeTime clock(base::Now());
    h.gw->Answer(200, live);
    // The command's own result is empty and so names no run to follow. The line says there was
    // none to stop, even though the host's answer still shows rt_1: the result decides, not the
    // look-up.
    EXPECT_EQ(FollowShutdown(h, clock, "{}"),
              std::string(kForce) + "Session se_1 (untitled codex) has no run to stop\n");
  }
  {
    // The name, then the run still live, then another run of the session.
    Host h;
    base::FakeTime clock(base::Now());
    h.gw->Answer(200, live);
    h.gw->Answer(200, live);
    h.gw->Answer(200, SessionAnswer("", "rt_2", api::RuntimeState::STARTING));
    // The renderer follows the run by its id. Once the session shows rt_2 the run rt_1 is gone, so
    // it counts as stopped although the session has a run that is starting.
    EXPECT_EQ(FollowShutdown(h, clock, R"({"runtime":{"id":"rt_1","state":2}})"),
              std::string(kForce) + "Run of se_1 (untitled codex) stopped\n");
    // Exactly three: one for the name, one that still shows rt_1 and one that shows rt_2. A fourth
    // would mean that the loop went on after it had its answer.
    EXPECT_EQ(h.gw->Requests().size(), 3u);
  }
  {
    Host h;
    base::FakeTime clock(base::Now());
    h.gw->Answer(200, live);
    // The host goes on reporting rt_1, so the wait reaches its limit. The output then says the run
    // is stopping and where to look later, and does not claim that it stopped.
    EXPECT_EQ(FollowShutdown(h, clock, R"({"runtime":{"id":"rt_1","state":2}})"),
              std::string(kForce) +
                  "Run of se_1 (untitled codex) is stopping; quav session view se_1 says when it "
                  "stopped\n");
    // One look-up for the name, then one every 200 ms for 15 s.
    EXPECT_GE(h.gw->Requests().size(), 15u);
  }
}

// A board item: the meta of session se_N with its work status, and what its device showed when
// `shown` is not empty (a JSON object's members).
std::string Item(int n, int work, std::string shown = "", std::string labels = "[]") {
  // Doubled braces are literal ones to fmt. The text closes the meta object but leaves the item
  // itself open, so that the shown part can still be added. labels is placed as raw JSON and must
  // be an array.
  std::string item = fmt::format(
      R"({{"meta":{{"session":"se_{}","device":"Laptop","owner":"ann","agent":"rev",
          "work_status":{},"labels":{},"updated_at":"2020-01-02T03:04:00Z",
          "created_at":"2020-01-01T03:04:00Z","assigned_by":"bob","subject":"sj_1",
          "project":"pr_1","version":"v3"}})",
      n, work, labels);
  // Without shown the member is absent and not empty. The board then knows no title and reads "(on
  // Laptop)", with a dash in the NOW column.
  if (!shown.empty()) item += R"(,"shown":{)" + shown + "}";
  return item + "}";
}

// Times in the tables are local: the items changed at 03:04 UTC and read 12:04, and a copy synced
// at midnight UTC reads 09:00.
TEST_F(RenderTest, Board) {
  // Archived (state 3) while its work status 3 is not done. That pair takes the item out of its
  // status group and puts it under "ARCHIVED, NOT DONE".
  const std::string archived = Item(1, 3, R"("title":"Old","state":3)");
  Check({
      {"session board", "{}", R"({"items":[)" + archived + "]}",
       "ARCHIVED, NOT DONE (1)\n"
       "TITLE           NOW  AGENT  OWNER  LABELS  CHANGED           ID\n"
       "Old (archived)  -    rev    ann    -       2020-01-02 12:04  se_1\n"},
      {"session board", "{}",
       "{\"items\":[" + Item(1, 1, R"("title":"A","state":1,"status":7)", R"(["ui","backend"])") +
           "," + Item(2, 4, R"("title":"B","state":3)") + "," + Item(3, 1) + "]," +
           R"("copy_synced_at":"2020-01-03T00:00:00Z"})",
       "TODO (1)\n"
       "TITLE  NOW    AGENT  OWNER  LABELS       CHANGED           ID\n"
       "A      ready  rev    ann    ui, backend  2020-01-02 12:04  se_1\n"
       "\n"
       "DONE (1)\n"
       "TITLE         NOW  AGENT  OWNER  LABELS  CHANGED           ID\n"
       "B (archived)  -    rev    ann    -       2020-01-02 12:04  se_2\n"
       "\n"
       "TODO (1)\n"
       "TITLE        NOW  AGENT  OWNER  LABELS  CHANGED           ID\n"
       "(on Laptop)  -    rev    ann    -       2020-01-02 12:04  se_3\n"
       "From this host's copy, last current 2020-01-03 09:00: the server cannot be reached\n"},
      {"session board", R"({"project":"P"})", R"({"items":[]})",
       "Nothing on this board you may read: start a session with quav op send --kind create "
       "--subject-id ID --agent NAME\n"},
      {"session board", R"({"label":"ui"})", R"({"items":[]})",
       "Nothing on this board you may read matches these filters\n"},
      {"session board", R"({"project":"P","work_status":2,"limit":20,"cursor":"B"})",
       R"({"items":[],"page":{"next_cursor":"C"}})",
       "Nothing on this board you may read matches these filters\n"
       "More: quav session board --project P --work-status in_progress --limit 20 --cursor C\n"},
      {"copy list", "{}", R"({"items":[]})",
       "No copy you may read: a session's copy is its device's upload, read by whom its "
       "visibility lets\n"},
      {"copy list", "{}",
       R"({"items":[{"session":"se_1","device":"Laptop","title":"Fix it","state":1,"status":7},
                    {"session":"se_2","device":"Desk","title":"","state":3,"status":4,
                     "uploaded_at":"2020-01-02T03:04:00Z"}]})",
       "SESSION  TITLE   STATE     NOW    DEVICE  UPLOADED\n"
       "se_1     Fix it  active    ready  Laptop  -\n"
       "se_2     -       archived  idle   Desk    2020-01-02 12:04\n"},
  });
}

TEST_F(RenderTest, MetaPinsAndListings) {
  // can_operate without can_edit reads "you operate it"; a case below sets both and gets "it is
  // yours: you operate it".
  const std::string meta =
      R"({"session":"se_1","device":"Laptop","owner":"ann","agent":"rev","assigned_by":"bob",
          "project":"pr_1","subject":"sj_1","work_status":3,"labels":["ui","backend"],
          "version":"v3","created_at":"2020-01-01T03:04:00Z","updated_at":"2020-01-02T03:04:00Z",
          "can_operate":true,"can_edit":false})";
  // The block that several commands share. session meta prints it alone or followed by the note
  // about the host's copy, and session label puts a line before it that says the meta changed.
  const std::string lines =
      "Session se_1\n"
      "  in:           subject sj_1, project pr_1\n"
      "  agent:        ann:rev, on device Laptop\n"
      "  assigned by:  bob, 2020-01-01 12:04\n"
      "  work status:  in review\n"
      "  labels:       ui, backend\n"
      "  you operate it\n"
      "  version v3, changed 2020-01-02 12:04\n";
  // Appended when the answer carries copy_synced_at, which marks an answer given from the host's
  // own copy; without it the listing says nothing of its age.
  const std::string copy =
      "From this host's copy, last current 2020-01-03 09:00: the server cannot be reached\n";
  // Members the answer lacks leave their places empty instead of dropping the line, except labels,
  // whose line goes away. Clear, pin and unpin get an empty answer, so the id they print is the
  // request's. A pinned session without shown reads "(on Laptop)" with dashes for state and
  // subject. An empty page that still has a cursor prints both the sentence for no sessions and
  // the command for more, because a page may be empty before the listing ends.
  Check({
      {"session meta", "{}", R"({"meta":)" + meta + "}", lines},
      {"session meta", "{}", R"({"meta":)" + meta + R"(,"copy_synced_at":"2020-01-03T00:00:00Z"})",
       lines + copy},
      {"session meta", "{}",
       R"({"meta":{"session":"se_1","work_status":1,"can_edit":true,"can_operate":true}})",
       "Session se_1\n  in:           subject , project \n  agent:        :, on device \n"
       "  assigned by:  , \n  work status:  todo\n  it is yours: you operate it\n"
       "  version , changed \n"},
      {"session label", "{}", R"({"meta":)" + meta + "}", "Changed session se_1's meta\n" + lines},
      {"session clear", R"({"id":"se_1"})", "{}",
       "Cleared session se_1: no Subject or board lists it now\n"},
      {"session pin", R"({"id":"se_1"})", "{}",
       "Pinned session se_1: it heads your projects sidebar\n"},
      {"session unpin", R"({"id":"se_1"})", "{}", "Unpinned session se_1\n"},
      {"session pins", "{}", R"({"items":[]})",
       "No pinned sessions: pin one with quav session pin ID\n"},
      {"session pins", "{}",
       R"({"items":[{"session":"se_1","device":"Laptop","pinned_at":"2020-01-02T03:04:00Z"},
                    {"session":"se_2","device":"Desk","pinned_at":"2020-01-02T03:04:00Z",
                     "meta":{"subject":"sj_2"},"shown":{"title":"Two","state":3}}]})",
       "TITLE        STATE     SUBJECT  DEVICE  PINNED            ID\n"
       "(on Laptop)  -         -        Laptop  2020-01-02 12:04  se_1\n"
       "Two          archived  sj_2     Desk    2020-01-02 12:04  se_2\n"},
      {"session yours", "{}", R"({"items":[],"page":{"next_cursor":"C"}})",
       "No sessions in a subject you own or handed over; your new chats are in quav session list "
       "--new-chat\nMore: quav session yours --cursor C\n"},
      {"subject sessions", R"({"id":"sj_1"})",
       "{\"items\":[" + Item(1, 2, R"("title":"A","state":1)") + "," + Item(2, 3) +
           R"(],"page":{"next_cursor":"C"},"copy_synced_at":"2020-01-03T00:00:00Z"})",
       "TITLE        STATE   AGENT  OWNER  STATUS       CREATED           ID\n"
       "A            active  rev    ann    in progress  2020-01-01 12:04  se_1\n"
       "(on Laptop)  -       rev    ann    in review    2020-01-01 12:04  se_2\n" +
           copy + "More: quav subject sessions sj_1 --cursor C\n"},
      {"subject sessions", R"({"id":"sj_1"})", R"({"items":[],"page":{"next_cursor":"C"}})",
       "No sessions in this subject you may read: start one with quav op send --kind create "
       "--subject-id ID --agent NAME\nMore: quav subject sessions sj_1 --cursor C\n"},
      {"project labels", "{}", R"({"items":[{"label":"ui","used_at":"2020-01-02T03:04:00Z"}]})",
       "LABEL  LAST USED\nui     2020-01-02 12:04\n"},
      {"project labels", "{}", "{}",
       "No labels used in this project yet: give one with quav session label ID --label NAME\n"},
  });
}

// A session op of that kind and state with the members given besides.
std::string Op(int kind, int state, std::string more = "") {
  // Left open like Item's text, so that further members can follow; they are given without a
  // leading comma. A member that the base has too then stands twice, and the later one counts:
  // with "owner":"bob" added, the expected text reads bob:rev although the base says ann.
  std::string op = fmt::format(
      R"({{"id":"op_1","session_id":"se_1","seq":4,"kind":{},"state":{},"requester":"ann",
          "owner":"ann","device":"Laptop","created_at":"2020-01-02T03:04:00Z",
          "expires_at":"2020-01-03T03:04:00Z")",
      kind, state);
  if (!more.empty()) op += "," + more;
  return op + "}";
}

TEST_F(RenderTest, Ops) {
  // The seq 4 of the op built above is the number in "op 4 of it".
  const std::string head = "  session:      se_1 (op 4 of it), on device Laptop\n";
  const std::string sent = "  sent by:      ann, 2020-01-02 12:04\n";
  // What follows the head depends on state, owner and kind. An accepted op of owner "local" is
  // applied by this device's host; any other accepted op waits for its device until the expiry,
  // 12:04 local, and can be taken back; a running one can just be sent a stop. An answer joins its
  // choices with plus signs and quotes free text, so a, b and "more" give q2=a+b+"more". A message
  // of two lines shows its first. A finished create whose owner is not its sender explains to both
  // people how they reach the session.
  Check({
      {"op send", "{}",
       R"({"op":)" + Op(2, 1, R"("owner":"local","text":"line one\nline two")") + "}",
       "Op op_1: input, accepted\n" + head + "  text:         line one\n" + sent +
           "  this device applies it while its host serves (quav serve), until 2020-01-03 12:04: "
           "quav op view op_1 follows it\n"},
      {"op view", "{}", R"({"op":)" + Op(2, 1) + R"(,"copy_synced_at":"2020-01-03T00:00:00Z"})",
       "Op op_1: input, accepted\n" + head + sent +
           "  waits for its device until 2020-01-03 12:04: quav op cancel op_1 takes it back\n"
           "From this host's copy, last current 2020-01-03 09:00: the server cannot be reached\n"},
      {"op send", "{}", R"({"op":)" + Op(5, 3) + "}",
       "Op op_1: message, running\n" + head + sent +
           "  its device has it: quav op cancel op_1 sends a stop\n"},
      {"op send", "{}",
       R"({"op":)" + Op(4, 3, R"("request_id":"rq_1","answers":[{"question_id":"q1",
           "selections":["yes"]},{"question_id":"q2","selections":["a","b"],"text":"more"},
           {"question_id":"q3","text":"only"}])") +
           "}",
       "Op op_1: answer, running\n" + head +
           "  answers:      rq_1 with q1=yes, q2=a+b+\"more\", q3=\"only\"\n" + sent},
      {"op send", "{}",
       R"({"op":)" +
           Op(1, 4, R"("agent":"rev","owner":"bob","subject_id":"sj_1","project_id":"pr_1",
                      "org":"acme","repo":"github.com/a/b","files":[{"id":"f_1","name":"x.txt",
                      "size":12}],"from_session_id":"se_0","from_agent":"lead","reason":"why")") +
           "}",
       "Op op_1: create, succeeded\n" + head +
           "  agent:        bob:rev\n"
           "  in:           subject sj_1, project pr_1, organization acme\n"
           "  repository:   github.com/a/b, cloned on its device, the session in a new worktree "
           "of it\n"
           "  file:         x.txt (12 bytes, f_1)\n"
           "  sent by:      the agent ann:lead of session se_0, 2020-01-02 12:04\n"
           "  reason:       why\n"
           "  the session is made, bob's, assigned by ann to bob:rev\n"
           "    bob: quav session view se_1 on that device\n"
           "    ann: quav copy view se_1 reads it, quav op send --kind input --session-id se_1 "
           "writes to it\n"},
      {"op send", "{}", R"({"op":)" + Op(1, 4) + "}",
       "Op op_1: create, succeeded\n" + head + sent +
           "  the session is made: quav session view se_1 on that device\n"},
      {"op send", "{}", "{}", ""},
      {"op list", R"({"session_id":"se_1","open":true,"limit":5})",
       R"({"items":[)" + Op(1, 1) + "," + Op(3, 3, R"("cancels":"op_0")") + "," +
           Op(4, 1, R"("request_id":"rq_1","choice":"allow")") + "," +
           Op(6, 1, R"("title":"New name")") + R"(],"page":{"next_cursor":"C"}})",
       "SEQ  KIND    STATE     WHAT          BY   SENT              REASON  ID\n"
       "4    create  accepted  for           ann  2020-01-02 12:04  -       op_1\n"
       "4    stop    running   cancels op_0  ann  2020-01-02 12:04  -       op_1\n"
       "4    answer  accepted  rq_1: allow   ann  2020-01-02 12:04  -       op_1\n"
       "4    rename  accepted  to New name   ann  2020-01-02 12:04  -       op_1\n"
       "More: quav op list --session-id se_1 --open --cursor C\n"},
      {"op list", "{}", R"({"items":[],"page":{"next_cursor":"C"}})",
       "No ops: send one with quav op send --kind input --session-id ID --text TEXT\n"
       "More: quav op list --cursor C\n"},
      {"op cancel", "{}", R"({"op":)" + Op(2, 2) + R"(,"stop":{"id":"op_2"}})",
       "Op op_1 is with its device (delivered): sent stop op_2, which interrupts it, or fails it "
       "when it has not run\n"},
      {"op cancel", "{}", R"({"op":)" + Op(2, 6) + "}",
       "Cancelled op op_1 before its device took it\n"},
      {"op attach", "{}", R"({"file":{"id":"f_1","name":"a.png","size":2048}})",
       "File f_1: a.png, 2048 bytes, kept on the server until the op that sends it ends\n"
       "  send it:      quav op send --kind input --session-id ID --file-ids f_1 [--text T]\n"},
      {"op message", "{}",
       R"({"message":{"id":"ms_1","from_session_id":"se_0","session_id":"se_1",
           "project_id":"pr_1","outcome":2,"reply_wanted":true}})",
       "Message ms_1: a duplicate of the message sent before, nothing sent again\n"
       "  from:         session se_0\n"
       "  to:           session se_1\n"
       "  in:           project pr_1\n"
       "  reply wanted: yes, that agent is asked to answer\n"
       "  its device types it when that agent can take it: quav op view ms_1 follows it\n"},
  });
}

// A usage turn of session se_1 with the turn's members given.
std::string Turn(std::string turn, std::string more = "") {
  // There are two places to add members: turn goes inside the turn object, before its brace is
  // closed, and more goes beside it in the item. Usage belongs to the first, starter and shown to
  // the second.
  std::string t = R"({"session":"se_1","device":"Laptop","payer":"ann","turn":{"id":"tu_1",
      "opened_at":"2020-01-02T03:04:00Z")";
  // The comma is written here with the members, so an empty argument leaves valid JSON behind; the
  // same holds for the second argument below.
  if (!turn.empty()) t += "," + turn;
  t += "}";
  if (!more.empty()) t += "," + more;
  return t + "}";
}

TEST_F(RenderTest, Usage) {
  // The token column adds up the four counts: 1,000 + 200,000 + 500 + 2,345 = 203,845.
  const std::string usage =
      R"("usage":{"input":1000,"cache_read":200000,"cache_write":500,"output":2345})";
  // The three rows go from full to bare. 45,000 of 200,000 tokens is 22.5 % and shows as 22%;
  // without a window the count stands alone, and without a count there is a dash. Partial usage is
  // marked "(part)", and absent usage is "unknown", not 0. An empty or absent starter falls back
  // to the payer, ann. When a pull came too soon, that one sentence is the whole output, even
  // though the answer has an item.
  Check({
      {"session turns", "{}",
       R"({"items":[)" +
           Turn(usage + R"(,"context_tokens":45000,"context_window":200000)",
                R"("starter":"bob","shown":{"title":"Fix it","state":1})") +
           "," +
           Turn(R"("usage":{"input":1,"partial":true},"context_tokens":45000)", R"("starter":"")") +
           "," + Turn("") +
           R"(],"pulled_at":"2020-01-02T03:04:00Z","pull_error":"the server is down"})",
       "TITLE        PAYER  STARTED BY  OPENED            TOKENS    CONTEXT                  TURN\n"
       "Fix it       ann    bob         2020-01-02 12:04  203,845   45,000 of 200,000 (22%)  tu_1\n"
       "(on Laptop)  ann    ann         2020-01-02 12:04  1 (part)  45,000                   tu_1\n"
       "(on Laptop)  ann    ann         2020-01-02 12:04  unknown   -                        tu_1\n"
       "Pulled from the server at 2020-01-02 12:04; the next pull begins at \n"
       "Not pulled: the server is down\n"},
      {"session usage", "{}",
       R"({"items":[)" + Turn("") + R"(],"too_soon":true,"pull_after":"2020-01-02T03:04:00Z"})",
       "Too soon: the next pull begins at 2020-01-02 12:04\n"},
      {"session usage", "{}", R"({"items":[],"more":true,"next":"n5"})",
       "No turns you are party to since the last pull\nMore: quav session usage --after n5\n"},
      {"session usage", "{}", R"({"items":[],"next":"n5","pull_after":"2020-01-02T03:04:00Z"})",
       "No turns you are party to since the last pull\n"
       "The next pull begins at 2020-01-02 12:04: quav session usage --after n5\n"},
  });
}

// session turns offers --pull where it can work: signed in, or not known to be signed out; a pull
// asked for and not made says why once.
TEST_F(RenderTest, UsageOffersAPullThatCanBeMade) {
  const std::string never = "No turns you are party to in this time\n";
  // Builds the host's account status as a record and turns it to JSON. emplace makes the list of
  // other owners present but empty; left alone it would be absent from the answer.
  auto account = [](bool signed_in) {
    api::GetAccountStatusResult r;
    r.Status = std::make_shared<api::AccountStatus>();
    r.Status->SignedIn = signed_in;
    r.Status->OtherOwners.emplace();
    return api::ToJSON(r);
  };
  struct Case {
    const char* name;
    std::string status;  // the host's account status; empty: the host cannot be asked
    std::string answer;
    std::string want;
  };
  // Not knowing is treated as signed in: when the host cannot be asked, the pull is still offered,
  // since it may work. Known to be signed out, the line asks for the sign-in first. If a pull was
  // asked for and refused, its error takes the place of the "Never pulled" line, so the reason is
  // not given twice.
  const Case cases[] = {
      {"signed in", account(true), "{}",
       never + "Never pulled from the server: quav session turns --pull\n"},
      {"not known", "", "{}", never + "Never pulled from the server: quav session turns --pull\n"},
      {"signed out", account(false), "{}",
       never + "Never pulled from the server: signed out, these are this device's turns only (quav "
               "auth login, then quav session turns --pull)\n"},
      {"a pull asked for signed out", account(false),
       R"({"pull_error":"signed out: only this device's turns"})",
       never + "Not pulled: signed out: only this device's turns\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, as the answer queued for one must not serve the next.
    Host h;
    if (c.status.empty()) {
      // A failed request stands for a host that cannot be asked. The renderer reports no failure
      // of its own and words what it has.
      h.gw->Answer(503, "no host");
    } else {
      h.gw->Answer(200, c.status);
    }
    EXPECT_EQ(Render("session turns", "{}", c.answer, h.rd), c.want);
  }
}

// The harness list at a terminal says why a harness cannot run, as its JSON does, what one that
// runs can do in words rather than by its capability names, and its modes as --mode takes them.
TEST_F(RenderTest, HarnessesThatCannotRunSayWhy) {
  // Capabilities become phrases: "structured" and "structured_supported" together give the one
  // about running without a terminal, and a name without a phrase, some_new_one, is shown as it
  // is. Modes 1, 2, 4 and 6 read ask, bypass, edits and dont_ask. The harness that cannot run has
  // no modes and so a dash.
  const std::string out =
      Render("harness list", "{}",
             R"({"items":[{"name":"echo","adapter":"echo","program":"/bin/cat","availability":1,
          "capabilities":["structured","resume","structured_supported","held_requests","goal",
          "some_new_one"],"is_default":true,"modes":[1,2,4,6]},
          {"name":"claude","adapter":"claude","program":"claude","availability":2,
          "reason":"claude is not found on the search path","capabilities":[],
          "is_default":false}]})");
  // The table comes first and one sentence per harness after it: what it can do where it is
  // available, why not where it is unavailable. The long sentence breaks after a semicolon and
  // goes on two blanks in.
  EXPECT_EQ(out,
            "NAME            ADAPTER  AVAILABILITY  MODES\n"
            "echo (default)  echo     available     ask, bypass, edits, dont_ask\n"
            "claude          claude   unavailable   -\n"
            "echo: resumes its conversations; runs without a terminal, so it can be the "
            "secretary;\n"
            "  holds its questions for you; works to goals; some_new_one\n"
            "claude is unavailable: claude is not found on the search path\n");
  EXPECT_EQ(Render("harness list", "{}", R"({"items":[]})"),
            "No harnesses: session.harnesses names the agent programs this host runs\n");
}

// The runs are counted besides the secretary's only where the secretary runs here.
TEST_F(RenderTest, HostStatusNamesTheSecretaryOnlyWhereItRuns) {
  // One live run and no working session, so the two counts in the expected line differ and cannot
  // be mistaken for each other.
  const std::string status =
      R"({"status":{"device_id":"dev_1","version":"1.0.0","mode":2,"pid":1,
          "started_at":"2020-01-02T03:04:00Z","services":[],"live_runtimes":1,"data_dir":"/d",
          "clients":0,"working_sessions":0}})";
  // The secretary's four lists are made present and empty, so the answer holds them as lists; the
  // state is the one thing that varies between the cases.
  auto secretary = [](api::SecretaryState state) {
    api::GetSecretaryResult r;
    r.Secretary = std::make_shared<api::Secretary>();
    r.Secretary->State = state;
    r.Secretary->Tools.emplace();
    r.Secretary->Handed.emplace();
    r.Secretary->Following.emplace();
    r.Secretary->Followed.emplace();
    return api::ToJSON(r);
  };
  struct Case {
    const char* name;
    std::string secretary;  // its answer; empty: the host cannot be asked
    std::string want;
  };
  // READY is the one state that adds "besides the secretary's". Off, elsewhere and a failed
  // request give the same words, so a host that cannot tell does not claim a secretary. The count
  // stays 1 in all four: the renderer changes the wording and subtracts nothing.
  const Case cases[] = {
      {"ready here", secretary(api::SecretaryState::READY),
       "Sessions working: 0 (1 run up besides the secretary's); UIs holding it open: 0\n"},
      {"off", secretary(api::SecretaryState::OFF),
       "Sessions working: 0 (1 run up); UIs holding it open: 0\n"},
      {"elsewhere", secretary(api::SecretaryState::ELSEWHERE),
       "Sessions working: 0 (1 run up); UIs holding it open: 0\n"},
      {"not known", "", "Sessions working: 0 (1 run up); UIs holding it open: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    if (c.secretary.empty()) {
      h.gw->Answer(404, "no secretary");
    } else {
      h.gw->Answer(200, c.secretary);
    }
    // Looks for the one line that depends on the secretary; the rest of the host status may change
    // without touching this test.
    EXPECT_THAT(Render("host status", "{}", status, h.rd), HasSubstr(c.want));
  }
}

TEST_F(RenderTest, SkillsAndSkillUses) {
  Check({
      {"harness skills", "{}", R"({"harnesses":[]})",
       "No harness of this host reads skills of its own.\n"},
      {"device skills", "{}", R"({"harnesses":[]})",
       "No harness of that device reads skills of its own.\n"},
      {"harness skills", "{}",
       R"({"harnesses":[{"harness":"claude","folder":"/s","error":"denied","skills":[]},
           {"harness":"codex","folder":"/c","more":true,"skills":[
             {"name":"fix","path":"fix/SKILL.md","description":""},
             {"name":"lint","path":"lint/SKILL.md","description":"Lints","error":"bad yaml"}]},
           {"harness":"kimi","folder":"/k","skills":[]}]})",
       "claude: its skills cannot be read: denied\n"
       "\n"
       "codex: the first 2 skills in /c\n"
       "NAME  PATH           DESCRIPTION\n"
       "fix   fix/SKILL.md   -\n"
       "lint  lint/SKILL.md  unreadable: bad yaml\n"
       "\n"
       "kimi: no skills in /k\n"},
      {"device skill", R"({"id":"dv_1","harness":"codex","path":"nope/SKILL.md"})",
       R"({"harness":{"harness":"codex","folder":"/c","skills":[]}})",
       "No skill nope/SKILL.md in /c on that device.\n"},
      {"device skill", R"({"id":"dv_1","harness":"codex","path":"fix/SKILL.md"})",
       R"({"harness":{"harness":"codex","folder":"/c","skills":[{"name":"fix",
           "path":"fix/SKILL.md","content":"# Fix\n\u001b]52;c;aGk=\u0007steps"}]}})",
       "fix, a skill codex reads: /c/fix/SKILL.md\n\n# Fix\nsteps\n"},
      {"device skill", "{}",
       R"({"harness":{"harness":"codex","folder":"/c","skills":[{"name":"fix",
           "path":"fix/SKILL.md","error":"too big"}]}})",
       "fix, a skill codex reads: /c/fix/SKILL.md\nNot read: too big\n"},
      {"skill github", "{}",
       R"({"source":{"url":"https://github.com/a/b/tree/main/s"},"skill":{"name":"s",
           "description":"Does s","content":"body\n"}})",
       "s, a skill in https://github.com/a/b/tree/main/s\nDoes s\n\nbody\n\n"
       "To make it a skill of yours: quav skill create --name NAME --description TEXT --content "
       "TEXT [--project-id P | --subject-id S], with what is above (--json gives each field).\n"},
      {"skill github", "{}", R"({"source":{"url":"https://github.com/a/b"},"candidates":[]})",
       "https://github.com/a/b holds no SKILL.md of its own; 0 folders under it do:\nPATH  "
       "ADDRESS\n"},
      {"skill github", "{}",
       R"({"source":{"url":"U"},"more":true,"candidates":[{"path":"x","url":"U/x"}]})",
       "U holds no SKILL.md of its own; the first 1 folder under it do:\nPATH  ADDRESS\nx     "
       "U/x\n"},
  });
  // The owners the names left as ids are asked once; one the host cannot name keeps its id.
  const std::string ana = "ac_" + std::string(31, '0') + "1";
  // Both ids have the form ac_ and 32 digits, which marks an owner as an account id still to be
  // named. "bob" is a user name already and an empty owner is left out, so neither leads to a
  // question.
  const std::string gone = "ac_" + std::string(31, '0') + "2";
  Host h;
  // The host knows one of the two ids. The other keeps its id in the table, so a name that cannot
  // be found does not lose the row.
  h.gw->Answer(200, R"({"items":[{"id":")" + ana + R"(","username":"ana","display_name":""}]})");
  Check({{"skill uses", "{}",
          R"({"agents":[{"owner":")" + ana + R"(","agent":"reviewer"},{"owner":"","agent":"solo"}],
              "unknown":[{"owner":")" +
              gone + R"(","agent":"far"},
                         {"owner":"bob","agent":"named"}]})",
          "AGENT                                    SELECTS IT\n"
          "ana:reviewer                             yes\n"
          "solo                                     yes\n" +
              gone +
              ":far  unknown: its device says nothing\n"
              "bob:named                                unknown: its device says nothing\n"
              "quav skill delete --unselect takes it off each, tells their owners, then deletes "
              "it\n"}},
        h.rd);
  // Two ids are looked up and one request is made, so they are asked together. ASSERT, because the
  // next check reads the first request and there must be one.
  ASSERT_EQ(h.gw->Requests().size(), 1u);
  EXPECT_THAT(h.gw->Requests()[0].target, ::testing::HasSubstr(ana));
  // No ids to name and no host given: the table is still printed. With both lists empty a sentence
  // takes the place of the table.
  Check({{"skill uses", "{}", R"({"agents":[],"unknown":[{"owner":"","agent":"far"}]})",
          "AGENT  SELECTS IT\nfar    unknown: its device says nothing\n"},
         {"skill uses", "{}", R"({"agents":[],"unknown":[]})",
          "No Agent selects this skill: quav skill delete deletes it\n"}});
}

// A message of the session: a host note of that kind with those arguments, or the person's.
std::string Note(std::string kind, std::string args) {
  // The text stays the same for each note, so a case shows at once whether the renderer kept the
  // note's text or put its own words in its place. args is raw JSON and must be an object; an
  // empty kind or args leaves that member out.
  std::string m = R"({"id":"ms_1","author":3,"text":"Model: opus","seq":7)";
  if (!kind.empty()) m += R"(,"host_kind":")" + kind + "\"";
  if (!args.empty()) m += R"(,"host_args":)" + args;
  return m + "}";
}

// A goal's time is given in milliseconds: 754,000 ms is 754 s, that is 12m34s. 400 ms still counts
// as time spent and reads 0s, while 0 leaves the time out altogether. A token budget adds "of
// 5000".
TEST_F(RenderTest, SendCompactionGoalsAndCommands) {
  // Token counts appear when both before and after are known: 11 and 3 give "11 → 3 tokens", and
  // 11 alone gives the bare sentence. A failure shows its error if there is one. An outcome
  // without words of its own, such as "odd", reads as a compaction still under way, so the person
  // is told where its end will show.
  auto compacted = [](std::string args) {
    return R"({"message":)" + Note("compaction", args) + "}";
  };
  // The "open" argument of a note picks the hint under its text: model, effort, rename or settings
  // each name the command that makes the change. In the table of commands handler 1 is quav, and 2
  // and 0 read as the harness. Descriptions stop at their first line feed. The reasons busy and
  // goals_off have words, and "later", which has none, is shown as given. A stale list adds a
  // closing sentence, but not when it is empty.
  Check({
      {"session send", R"({"id":"se_1","text":"/model"})",
       R"({"message":)" + Note("", R"({"open":"model"})") + "}",
       "Model: opus\nChange it with quav session send se_1 --text \"/model NAME\", or quav "
       "session edit se_1 --model NAME.\n"},
      {"session send", R"({"id":"se_1"})",
       R"({"message":)" + Note("", R"({"open":"effort"})") + "}",
       "Model: opus\nChange it with quav session send se_1 --text \"/effort LEVEL\", or quav "
       "session edit se_1 --effort LEVEL.\n"},
      {"session send", R"({"id":"se_1"})",
       R"({"message":)" + Note("", R"({"open":"rename"})") + "}",
       "Model: opus\nRename it with quav session edit se_1 --title TITLE.\n"},
      {"session send", R"({"id":"se_1"})",
       R"({"message":)" + Note("", R"({"open":"settings"})") + "}",
       "Model: opus\nChange them with quav session edit se_1 --model NAME --effort LEVEL; quav "
       "session view se_1 shows them.\n"},
      {"session send", R"({"id":"se_1"})", R"({"message":)" + Note("status", "") + "}",
       "Model: opus\n"},
      {"session send", R"({"id":"se_1"})", R"({"message":)" + Note("fresh", "") + "}",
       "Started a new conversation; the agent no longer sees the one before.\n"},
      {"session send", R"({"id":"se_1"})",
       compacted(R"({"outcome":"done","before":"11","after":"3"})"),
       "Compacted the context: 11 → 3 tokens.\n"},
      {"session compact", R"({"id":"se_1"})", compacted(R"({"outcome":"done","before":"11"})"),
       "Compacted the context.\n"},
      {"session compact", R"({"id":"se_1"})", compacted(R"({"outcome":"nothing"})"),
       "Nothing to compact yet.\n"},
      {"session compact", R"({"id":"se_1"})",
       compacted(R"({"outcome":"failed","error":"no model"})"),
       "The compaction failed: no model\n"},
      {"session compact", R"({"id":"se_1"})", compacted(R"({"outcome":"failed"})"),
       "The compaction failed.\n"},
      {"session compact", R"({"id":"se_1"})", compacted(R"({"outcome":"cancelled"})"),
       "The compaction was stopped.\n"},
      {"session compact", R"({"id":"se_1"})", compacted(R"({"outcome":"odd"})"),
       "Compacting the context; quav session messages se_1 shows how it ends.\n"},
      {"session goal", "{}",
       R"({"goal":{"objective":"Fix the flaky test","status":2,"token_budget":5000,
           "tokens_used":900,"time_used_ms":754000,"by_agent":true}})",
       "Goal paused: Fix the flaky test\n  900 tokens used of 5000, 12m34s; the agent set it\n"},
      {"session goal", "{}",
       R"({"goal":{"objective":"O","status":9,"tokens_used":1234567,"time_used_ms":400}})",
       "Goal <unset>: O\n  1234567 tokens used, 0s\n"},
      {"session goal", "{}", R"({"goal":{"objective":"O","status":1,"time_used_ms":0}})",
       "Goal active: O\n  0 tokens used\n"},
      {"session goal", "{}", "{}", "No goal.\n"},
      {"session commands", "{}", R"({"items":[],"stale":true})",
       "No slash commands: what the session's harness takes is typed into its terminal.\n"},
      {"session commands", "{}",
       R"({"stale":true,"items":[
           {"name":"clear","aliases":["new","reset"],"description":"Start over\nmore","handler":1,
            "tags":[]},
           {"name":"model","argument_hint":"[NAME]","aliases":[],"description":"Pick","handler":2,
            "tags":["maybe_model","x"],"unavailable":"busy"},
           {"name":"goal","aliases":[],"description":"","handler":1,"tags":[],
            "unavailable":"goals_off"},
           {"name":"hook","aliases":[],"description":"","handler":0,"tags":[],
            "unavailable":"later"}]})",
       "COMMAND                BY       TAGS           NOW                             "
       "DESCRIPTION\n"
       "/clear (/new, /reset)  quav                    -                               Start "
       "over\n"
       "/model [NAME]          harness  maybe_model,x  after this turn                 Pick\n"
       "/goal                  quav                    goals off in its configuration  \n"
       "/hook                  harness                 later                           \n"
       "The harness's own commands are those of an earlier run; they refresh once the session "
       "runs.\n"},
      {"copy commands", R"({"id":"se_1"})", R"({"items":[]})",
       "No slash commands: what the session's harness takes is typed into its terminal.\n"},
      {"copy commands", R"({"id":"se_1"})",
       R"({"items":[{"name":"x","aliases":[],"description":"d","handler":2,"tags":[]}]})",
       "COMMAND  BY       TAGS  NOW  DESCRIPTION\n/x       harness        -    d\n"
       "Send one with quav op send --kind input --session-id se_1 --text \"/COMMAND\": its "
       "device carries it out as a line typed there.\n"},
  });
  // A person's message: where it went and where its reply shows, not the place in the history
  // it had as it was sent, which moves as its turn takes it; a replay says nothing was typed.
  Host h;
  h.gw->Answer(200, SessionAnswer("Fix login"));
  // This path needs the host: the answer holds the message but not the session's title, so the
  // name is looked up.
  EXPECT_EQ(Render("session send", R"({"id":"se_1","text":"hi"})",
                   R"({"message":{"id":"ms_1","author":1,"text":"hi","seq":3},
                       "receipt":{"command_id":"c","outcome":1,"recorded_at":"t"}})",
                   h.rd),
            "Sent to Fix login\n"
            "Its reply: quav session messages se_1 --wait-ms 30000\n");
  // Same message and text as above; receipt outcome 2 in place of 1 is the whole difference, and
  // it decides whether the output says the text was sent now or before.
  EXPECT_EQ(Render("session send", R"({"id":"se_1","text":"hi"})",
                   R"({"message":{"id":"ms_1","author":1,"text":"hi","seq":3},
                       "receipt":{"command_id":"c","outcome":2,"recorded_at":"t"}})",
                   h.rd),
            "Sent to Fix login before, under this command id: nothing was typed again\n"
            "Its reply: quav session messages se_1 --wait-ms 30000\n");
  // The goal's show form words the goal of the session view.
  Call view = Of("session view", R"({"id":"se_1"})",
                 R"({"summary":{"session":{"id":"se_1","goal":{"objective":"Ship","status":6,
                     "tokens_used":5}}}})");
  std::ostringstream out;
  // Called directly, since it is not filed under words of its own: it takes the request and result
  // of session view. The stream is a plain one here, so no escaping takes part in this check.
  sayGoalView(out, view.request, view.res);
  EXPECT_EQ(out.str(), "Goal complete: Ship\n  5 tokens used\n");
}

TEST_F(RenderTest, HeldMessages) {
  // A reason is what tells a message that waits from one that will not be typed: hm_1 has none and
  // will go when the turn ends. The hint about dropping and sending again appears once if at least
  // one message has a reason, and the last case, with a waiting message alone, does without it.
  // The line feed in "first\nof two" becomes a blank so that the row stays one line.
  Check({
      {"session held", R"({"id":"se_1"})", R"({"items":[]})", "No message of se_1 is held.\n"},
      {"session held", R"({"id":"se_1"})",
       R"({"items":[{"id":"hm_1","session_id":"se_1","text":"first\nof two","created_at":"x"},
           {"id":"hm_2","session_id":"se_1","text":"second","created_at":"x",
            "reason":"the session stopped running before it was typed","reason_kind":"no_run"},
           {"id":"hm_3","session_id":"se_1","text":"third","created_at":"x",
            "reason":"the turn was stopped before it was typed","reason_kind":"stopped"},
           {"id":"hm_4","session_id":"se_1","text":"fourth","created_at":"x",
            "reason":"the session's runtime is stopping; nothing was sent",
            "reason_kind":"refused"}]})",
       "ID    TEXT          IT IS\n"
       "hm_1  first of two  typed when the agent's turn ends\n"
       "hm_2  second        not typed, and never will be: the session stopped running before it "
       "was typed\n"
       "hm_3  third         not typed, and never will be: the turn was stopped before it was "
       "typed\n"
       "hm_4  fourth        not typed, and never will be: the session's runtime is stopping; "
       "nothing was sent\n"
       "A message not typed stays until dropped (quav session unhold se_1 HELD-ID); quav session "
       "send se_1 --text TEXT sends it again.\n"},
      // Only messages still waiting: nothing to drop.
      {"session held", R"({"id":"se_1"})",
       R"({"items":[{"id":"hm_1","session_id":"se_1","text":"first","created_at":"x"}]})",
       "ID    TEXT   IT IS\nhm_1  first  typed when the agent's turn ends\n"},
  });
}

TEST_F(RenderTest, HeldRequests) {
  // Just the open requests say how to answer; the answered one gives its closing reason. Blank
  // lines at the end of a plan are dropped and those inside are kept, so "a", an empty line and
  // "b" remain. In the example for the shell the answer stands in single quotes, and a quote
  // within it is written '\'': close the quotes, an escaped quote, open them again. That makes the
  // label it's come through as typed.
  Check({
      {"session requests", R"({"id":"se_1"})", R"({"items":[]})", "no held requests\n"},
      {"session requests", R"({"id":"se_1"})",
       R"({"items":[{"id":"rq_1","kind":"plan","text":"Approve?","choices":["allow","deny",
           "allow_always"],"state":1,"detail":{"folder":"/w","plan":"a\n\nb\n\n"}},
           {"id":"rq_2","kind":"ask","text":"Which?","choices":[],"state":1,"questions":[
             {"id":"q1","text":"Pick","options":[{"label":"it's"}],"multi_select":false,
              "allow_other":true}]},
           {"id":"rq_3","kind":"tool","text":"Run?","choices":["allow"],"state":2,
            "closed_reason":"answered"}]})",
       "  plan rq_1: Approve? (OPEN)\n"
       "    folder: /w (for its harness)\n"
       "    plan:\n"
       "      a\n"
       "      \n"
       "      b\n"
       "    answer: quav session respond se_1 rq_1 --choice allow|deny|allow_always\n"
       "      allow: approve the plan: the agent acts on it\n"
       "      deny: do not approve it: the agent does not act on it\n"
       "  ask rq_2: Which? (OPEN)\n"
       "    q1  (single-select): Pick\n"
       "      it's: \n"
       "      Other: custom text; single-select excludes offered labels; multi-select may "
       "combine labels and text\n"
       "    example (POSIX shell): quav session respond se_1 rq_2 --answers "
       "'{\"question_id\":\"q1\",\"selections\":[\"it'\\''s\"]}'\n"
       "    chat about this instead: quav session respond se_1 rq_2 --clarify\n"
       "  tool rq_3: Run? (ANSWERED)\n"
       "    closed: answered\n"},
  });
}

// Covers the sentences under the detail lines: the harness, the goal, usage, the worktree and the
// pull request, each left out when the session has nothing to say about it.
TEST_F(RenderTest, SessionViewSaysWhatTheFieldsDoNot) {
  struct Case {
    std::string answer;
    std::string tail;  // what follows the generic form; empty: nothing does
  };
  // Usage adds 1,200 + 45,000 + 3,000 + 800 = 50,000. In the second answer reasoning is part of
  // the output and not added, so 1 token stays 1. There the run has ended: the harness is worded
  // in the past, changes that were pending go unmentioned, and answered_by equal to the model is
  // not repeated. Its pull request address has no number and gets no line. In the third the run is
  // starting, so a pending change is still named. A removed worktree gives the command that
  // restores it in place of the folder, and zero turns give no usage.
  const Case cases[] = {
      {R"({"summary":{"session":{"id":"se_1","workdir":"/w/se_1","folder_chosen":true,
           "goal":{"objective":"Ship","status":1,"tokens_used":9},
           "worktree":{"repository":"/r","base":"main","base_commit":"abc"},
           "pull_request":{"url":"https://github.com/acme/app/pull/12","head":"quav/x",
             "base":"main"}},
           "runtime":{"state":2,"harness":{"model":"opus","effort":"high",
             "permission_mode":"plan","answered_by":"sonnet","pending":true,
             "next_model":"haiku"}}},
          "activity":{"usage":{"turns":3,"unknown":1,"input":1200,"cache_read":45000,
            "cache_write":3000,"output":800}}})",
       "\nIts harness reports it uses model opus, effort high, permission mode plan (it plans, "
       "and asks before it acts on the plan).\n"
       "The last reply was answered by sonnet.\n"
       "A change of model or effort waits for the running turn to end.\n"
       "Its next start takes model haiku.\n"
       "Goal active: Ship\n  9 tokens used\n"
       "Its 3 turns used 50,000 tokens: 1,200 new input, 45,000 read from the cache, 3,000 "
       "written to it, 800 output; 1 reported nothing\n"
       "Its folder /w/se_1 was chosen outside its Agent's, so it runs without the folder's own "
       "configuration\n"
       "It works in /w/se_1, a worktree of /r on a detached HEAD from main (quav session changes "
       "se_1)\n"
       "Its pull request: https://github.com/acme/app/pull/12 (quav/x → main)\n"},
      {R"({"summary":{"session":{"id":"se_1","workdir":"/w",
           "worktree":{"repository":"/r","base":"main","clone":"acme/app","fetched_at":"nope"},
           "pull_request":{"url":"https://github.com/acme/app","head":"h","base":"b"}},
           "runtime":{"state":3,"harness":{"model":"opus","answered_by":"opus","pending":true,
             "pending_model":"x","next_effort":"low","permission_mode":"custom"}}},
          "activity":{"usage":{"turns":1,"partial":2,"reasoning":1500,"output":1}}})",
       "\nIts last run's harness used model opus, permission mode custom.\n"
       "Its 1 turn used 1 tokens: 0 new input, 0 read from the cache, 0 written to it, 1 output "
       "(1,500 of it reasoning); 2 only in part\n"
       "It works in /w, a worktree of this device's clone of acme/app (fetched nope) on a "
       "detached HEAD from main (quav session changes se_1)\n"},
      {R"({"summary":{"session":{"id":"se_1","workdir":"/w",
           "worktree":{"repository":"/r","base":"main","clone":"acme/app","fetch_failed":true,
             "fetched_at":"2020-01-02T03:04:05Z"}},
           "runtime":{"state":1,"harness":{"pending":true,"pending_effort":"max"}}}})",
       "\nA change of effort max waits for the running turn to end.\n"
       "It works in /w, a worktree of this device's clone of acme/app on a detached HEAD from "
       "main as of 2020-01-02 03:04 UTC: the fetch when it was made failed (quav session changes "
       "se_1)\n"},
      {R"({"summary":{"session":{"id":"se_1","worktree":{"repository":"/r","base":"main",
           "removed_at":"2020-01-02T03:04:05Z"}}},"activity":{"usage":{"turns":0}}})",
       "\nIts worktree of /r was removed (quav session restore-worktree se_1 makes it again)\n"},
      {R"({"summary":{"session":{"id":"se_1"},"runtime":{"state":2,"harness":{}}}})", ""},
  };
  for (const Case& c : cases) {
    std::string out = Render("session view", R"({"id":"se_1"})", c.answer);
    // The detail lines, then the sentences after an empty line; none without sentences.
    const size_t blank = out.find("\n\n");
    // An empty line separates details from sentences, so its absence shows that there are no
    // sentences at all.
    if (c.tail.empty()) {
      EXPECT_EQ(blank, std::string::npos) << out;
    } else {
      // ASSERT, since npos plus one is 0: without the stop the next check would compare the whole
      // output and report a confusing difference.
      ASSERT_NE(blank, std::string::npos) << out;
      // The match begins at the line feed that ends the last detail line. One is added to step
      // over it, so the tail starts with the line feed of the empty line, as each expected tail
      // does.
      EXPECT_EQ(out.substr(blank + 1), c.tail) << c.answer;
    }
    // Guards against the generic form showing through, which names values by their path in the
    // answer.
    EXPECT_THAT(out, Not(HasSubstr("summary."))) << out;
  }
}

// The session itself in a few detail lines, its values in the seventeenth column.
TEST_F(RenderTest, SessionViewInAFewLines) {
  // Lines without a value are left out: the second session has no folder, project or archive time.
  // Without a title the heading names the id twice, once within the name and once in brackets.
  // Without an agent the line reads "on codex", and without a runtime "no run". Unread is added
  // after the status.
  Check({
      {"session view", R"({"id":"se_1"})",
       R"({"summary":{"session":{"id":"se_1","title":"Fix login","harness":"echo",
           "agent_name":"demo","workdir":"/w","project_id":"pr_1","state":3,
           "archived_at":"2020-01-03T00:00:00Z","created_at":"2020-01-01T00:00:00Z",
           "updated_at":"2020-01-02T00:00:00Z"},
           "runtime":{"state":2,"readiness":1},"status":7,"unread":true}})",
       "Fix login (se_1)\n"
       "  agent:        demo, on echo\n"
       "  folder:       /w\n"
       "  run:          running, at its prompt\n"
       "  status:       ready, unread\n"
       "  project:      pr_1\n"
       "  archived:     2020-01-03 09:00 (quav session unarchive se_1 brings it back)\n"
       "  changed:      2020-01-02 09:00, made 2020-01-01 09:00\n"},
      {"session view", R"({"id":"se_1"})",
       R"({"summary":{"session":{"id":"se_1","title":"","harness":"codex","state":1,
           "created_at":"2020-01-01T00:00:00Z","updated_at":"2020-01-01T00:00:00Z"},
           "status":4}})",
       "se_1 (untitled codex) (se_1)\n"
       "  agent:        on codex\n"
       "  run:          no run\n"
       "  status:       idle\n"
       "  changed:      2020-01-01 09:00, made 2020-01-01 09:00\n"},
  });
}

// The session list keeps to the columns that matter and names the next page's command with the
// listing's filters; session messages names what to type for what comes next below its table;
// session mode says the mode and when it applies.
TEST_F(RenderTest, SessionListMessagesAndMode) {
  // Longer than the title column, so the case shows that the title is cut with an ellipsis while
  // the "(imported)" mark after it stays whole.
  const std::string title(60, 'x');
  // Without an agent name the AGENT column shows the harness, echo. An empty listing reads "No
  // sessions" with advice, but "No more sessions" when the request had a cursor, because earlier
  // pages had some. The filters return in the command for more, state 3 as archived. For messages
  // there is no host here, so the writer is just "agent", and without a creation time the heading
  // has none. The --after value is the answer's next, 4, also when nothing new came.
  Check({
      {"session list", "{}",
       R"({"items":[{"session":{"id":"se_1","title":")" + title + R"(","harness":"claude",
           "agent_name":"helper","state":1,"updated_at":"2020-01-02T00:00:00Z","origin":"imported"},
           "status":5,"unread":false},
         {"session":{"id":"se_2","title":"","harness":"echo","state":3,
           "updated_at":"2020-01-02T00:00:00Z"},"status":4,"unread":false}],
         "page":{}})",
       "TITLE                                    AGENT   STATUS     CHANGED           ID\n"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxx… (imported)  helper  needs you  2020-01-02 09:00  se_1\n"
       "(untitled) (archived)                    echo    idle       2020-01-02 09:00  se_2\n"},
      {"session list", R"({"state":3,"agent_name":"demo","limit":5})",
       R"({"items":[],"page":{"next_cursor":"C1"}})",
       "No sessions: quav session create AGENT starts one with a hosted agent\n"
       "More: quav session list --state archived --agent-name demo --limit 5 --cursor C1\n"},
      {"session list", R"({"cursor":"C1"})", R"({"items":[],"page":{}})", "No more sessions\n"},
      {"session messages", R"({"id":"se_1"})",
       R"({"items":[{"id":"ms_1","author":1,"text":"hi\nthere","seq":3},
                    {"id":"ms_2","author":2,"text":"echo: hi","seq":4}],"next":4})",
       "you\n"
       "  hi\n"
       "  there\n"
       "\n"
       "agent\n"
       "  echo: hi\n"
       "\n"
       "What comes next: quav session messages se_1 --after 4 (--wait-ms 30000 waits for it)\n"},
      {"session messages", R"({"id":"se_1","after":4})", R"({"items":[],"next":4})",
       "Nothing new\n"
       "What comes next: quav session messages se_1 --after 4 (--wait-ms 30000 waits for it)\n"},
  });
  Host h;
  h.gw->Answer(200, SessionAnswer("Fix login"));
  // The answer tells when the mode applies and the request tells which: applies 1 is "now", 2 is
  // after the running turn; mode 3 is plan and 2 is bypass. The title comes from the host, queued
  // once for both cases.
  Check({{"session mode", R"({"id":"se_1","mode":3})", R"({"applies":1})",
          "Session Fix login now runs in plan mode: its agent plans and reads, and acts on "
          "nothing\n"},
         {"session mode", R"({"id":"se_1","mode":2})", R"({"applies":2})",
          "Session Fix login runs, once its running turn ends, in bypass mode: its agent acts "
          "without asking\n"}},
        h.rd);
}

// A conversation reads as text: each message whole under who wrote it and when, its lines kept
// and wrapped to the terminal's width; the agent named as the session has it, others by their
// user names, the commands a note offers as the commands that send them; in the person's
// language.
TEST_F(RenderTest, TheConversationReadsWholeWrappedToTheTerminal) {
  // At width 24 two columns go to the indent and 22 are left. "one two three four" takes 18 and
  // would need 23 with " five", so it breaks there; "five six seven eight" takes 20 and "nine ten"
  // follows.
  const std::string words = "one two three four five six seven eight nine ten";
  struct Case {
    std::string name;
    // The width of the whole line, indent included. At 12 there are 10 columns for text: a word of
    // 16 letters is cut after ten, and of eight Chinese characters, two columns each, five fit on
    // the first line.
    int64_t width;
    std::string item;  // one message's JSON, its seq and time given here
    std::string want;  // what is written for it, before the line of what comes next
    // Most cases leave this out and read in English; the last one sets another language to check
    // the heading and the closing line.
    std::string lang = "en";
  } cases[] = {
      {"a person's lines, kept and wrapped", 24,
       R"("author":1,"text":")" + words + R"(\n\n  indented")",
       "you  2020-01-02 12:04\n"
       "  one two three four\n"
       "  five six seven eight\n"
       "  nine ten\n"
       "\n"
       "    indented\n"},
      {"a word wider than the line is cut where it reaches the edge", 12,
       R"("author":2,"text":"abcdefghijklmnop qr")",
       "agent demo  2020-01-02 12:04\n"
       "  abcdefghij\n"
       "  klmnop qr\n"},
      {"wide characters take two columns", 12, R"("author":2,"text":"中文中文中文中文")",
       "agent demo  2020-01-02 12:04\n"
       "  中文中文中\n"
       "  文中文\n"},
      {"a note's offers", 80,
       R"("author":3,"text":"The command gave no output.","actions":[{"kind":"command",
          "value":"/compact"},{"kind":"command","value":"/it's"}])",
       "host  2020-01-02 12:04\n"
       "  The command gave no output.\n"
       "  \u2192 quav session send se_1 --text '/compact'\n"
       "  \u2192 quav session send se_1 --text '/it'\\''s'\n"},
      {"another session's agent", 80,
       R"("author":1,"text":"done","from_agent":"local:rev","from_title":"Fix login")",
       "agent rev, from the session \"Fix login\"  2020-01-02 12:04\n"
       "  done\n"},
      {"controls shown escaped, measured as shown, trailing line feeds dropped", 12,
       R"("author":1,"text":"\n\u001b[2Jhi \u009b there\n\n")",
       "you  2020-01-02 12:04\n  \\x1b[2Jhi\n  \\u009b\n  there\n"},
      {"Chinese", 80, R"("author":1,"text":"hi")", "你  2020-01-02 12:04\n  hi\n", "zh_CN.UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The width and the language reach the renderer by these two objects and not through an
    // argument of Render, so both must be made before it is called.
    commandWidth width(c.width);
    commandLanguage language(c.lang);
    Host h;
    // Built by hand because SessionAnswer sets no agent name, and that name is what turns "agent"
    // into "agent demo" in the headings.
    api::GetSessionResult session;
    session.Summary = std::make_shared<api::SessionSummary>();
    session.Summary->Session = std::make_shared<api::Session>();
    session.Summary->Session->ID = "se_1";
    session.Summary->Session->AgentName = "demo";
    h.gw->Answer(200, api::ToJSON(session));
    // The fixed members give the message seq 3 and the time 03:04 UTC; the answer's next is 3 too,
    // which is the value after --after in the closing line.
    const std::string out =
        Render("session messages", R"({"id":"se_1"})",
               R"({"items":[{"id":"ms_1","seq":3,"created_at":"2020-01-02T03:04:00Z",)" + c.item +
                   R"(}],"next":3})",
               h.rd);
    // The closing line starts with a line feed, the blank line after the last message. It follows
    // the case's language while the command in it stays the same in both.
    const std::string next =
        c.lang == "en"
            ? "\nWhat comes next: quav session messages se_1 --after 3 (--wait-ms 30000 waits for "
              "it)\n"
            : "\n接下来的消息：quav session messages se_1 --after 3（加 --wait-ms 30000 "
              "会等它到来）\n";
    EXPECT_EQ(out, c.want + next);
  }
}

// wrapLines keeps each line, breaks at the last blank that fits, keeps a line's indent for its
// later pieces unless it takes half the width, counts a tab to the next stop of eight.
TEST(WrapLines, Table) {
  // The width is for the text itself here, with no indent taken off. "  aa bb cc dd" at 8 breaks
  // after seven columns and repeats its indent of two. An indent of six is more than half of 8, so
  // "bb" starts at the edge. Blanks at a break are dropped, as are those at a line's end. An empty
  // text gives no line at all, but one of three blanks gives one empty line.
  struct Case {
    std::string text;
    int64_t width;
    std::vector<std::string> want;
  } cases[] = {
      {"", 10, {}},
      {"short", 10, {"short"}},
      {"a\n\nb", 10, {"a", "", "b"}},
      {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"aaa   bbb", 5, {"aaa", "bbb"}},
      {"  aa bb cc dd", 8, {"  aa bb", "  cc dd"}},
      {"      aa bb", 8, {"      aa", "bb"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"\tx", 20, {"        x"}},
      {"trailing   ", 20, {"trailing"}},
      {"   ", 20, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapLines(c.text, c.width), c.want) << c.text << " at " << c.width;
  }
}

// Commit ids of 40 letters are shown by their first twelve, in the base, in the commit view and in
// the snapshot of a removed worktree.
TEST_F(RenderTest, EditsChangesAndWorktrees) {
  const std::string session =
      R"({"id":"se_1","title":"","harness":"codex","version":"7","model":"","effort":"high",
          "agent_name":"rev","workdir":"/w"})";
  const std::string patch = "diff --git a/x b/x\\n+\\u001b]52;c;aGk=\\u0007ok\\u001b[2J\\n";
  // For an edit the request says which fields to name and the answer's session gives their values:
  // title T was asked for, yet the session's empty title is shown. An empty model reads as the
  // harness's default. Applies 1, 2 and 3 give now, after the turn, and the next start; receipt
  // outcome 2 adds that it was a replay. For changes, the sum +3 -1 comes from the text file, as
  // the binary one has no counts, and without a branch the words are "a detached HEAD". The view
  // sets the ending: turn, commit or staged.
  Check({
      {"session edit", R"({"id":"se_1","effort":"high"})",
       R"({"session":)" + session + R"(,"applies":2,"receipt":{"outcome":1}})",
       "se_1 (untitled codex): effort high; the agent takes it when its running turn ends "
       "(version 7).\n"},
      {"session edit", R"({"id":"se_1","model":"","title":"T","agent_name":"rev"})",
       R"({"session":)" + session + R"(,"applies":3,"receipt":{"outcome":2}})",
       "se_1 (untitled codex): title , model the harness's default, agent rev; it applies from "
       "the session's next start (version 7; an earlier edit with this command id, replayed).\n"},
      {"session edit", R"({"id":"se_1","effort":"high"})",
       R"({"session":)" + session + R"(,"applies":1})",
       "se_1 (untitled codex): effort high; the agent uses it now (version 7).\n"},
      {"session changes", "{}", R"({"changes":{"state":2}})",
       "No changes can be read: git could not be read there\n"},
      {"session changes", "{}", R"({"changes":{"state":3,"reason":"worktree_removed"}})",
       "No changes can be read: its worktree was removed\n"},
      {"session changes", "{}",
       R"({"changes":{"state":1,"base":"main","base_commit":")" + std::string(40, 'a') +
           R"(","ahead":1,"branch":"quav/x","files":[{"path":"a.go","status":"modified",
           "added":3,"removed":1},{"path":"img.png","status":"added","binary":true}],
           "patch":")" +
           patch + R"(","patch_cut":true}})",
       "2 files changed on quav/x since it left main (aaaaaaaaaaaa), 1 commit: +3 -1\n"
       "  modified a.go +3 -1\n"
       "  added    img.png (binary)\n"
       "\n"
       "diff --git a/x b/x\n+ok\n[cut at session.changes_patch_bytes]\n"},
      {"session changes", "{}",
       R"({"changes":{"state":1,"base":"main","base_commit":"abc1234","ahead":0,
           "folder":"sub","view":"turn","files":[]}})",
       "Nothing changed on a detached HEAD in sub since its last turn began\n"},
      {"session changes", "{}",
       R"({"changes":{"state":1,"base":"main","base_commit":"abc1234","ahead":0,"files":[],
           "patch":"x"}})",
       "Nothing changed on a detached HEAD since it left main (abc1234), 0 commits\n\nx"},
      {"session changes", "{}",
       R"({"changes":{"state":1,"view":"commit","commit":")" + std::string(40, 'b') +
           R"(","files":[],"branch":"b"}})",
       "Nothing changed on b in commit bbbbbbbbbbbb\n"},
      {"session changes", "{}", R"({"changes":{"state":1,"view":"staged","files":[]}})",
       "Nothing changed on a detached HEAD staged\n"},
      {"session changes", "{}", "{}", ""},
      {"session remove-worktree", "{}",
       R"({"session":{"id":"se_1","title":"Fix","worktree":{"removed_at":"x","snapshot":")" +
           std::string(40, 'c') + R"("}}})",
       "Removed the worktree of Fix; what it held is kept as cccccccccccc "
       "(refs/quav/snapshots/se_1)\n"},
      {"session remove-worktree", "{}",
       R"({"session":{"id":"se_1","title":"Fix","worktree":{"removed_at":"x"}}})",
       "Removed the worktree of Fix; it held nothing its base did not\n"},
      {"session restore-worktree", "{}",
       R"({"session":{"id":"se_1","title":"","workdir":"/w","worktree":{}}})",
       "Made the worktree of  again in /w\n"},
      {"session restore-worktree", "{}", R"({"session":{"id":"se_1"}})", ""},
  });
}

// Sizes and counts agree in number: 1 byte but 0 bytes, and 1 file "is" but 3 files "are" not
// committed.
TEST_F(RenderTest, FilesSearchesAndPullRequests) {
  // File text without a final line feed gets one, and text that has one gets no second. An empty
  // text still leaves the blank line under the heading, while a file without any text goes
  // straight on to the note that it was cut. For a pull request, existed decides between "Linked"
  // and "Opened"; a linked one keeps its title although the request gave a new one, and the last
  // line says so. A session without a pull request prints nothing.
  Check({
      {"session file", "{}",
       R"({"file":{"path":"a.txt","size":1,"media_type":"text/plain","text":"x\u001b[2Jy"}})",
       "a.txt (text/plain, 1 byte)\n\nxy\n"},
      {"session file", "{}",
       R"({"file":{"path":"e.txt","size":0,"media_type":"text/plain","text":""}})",
       "e.txt (text/plain, 0 bytes)\n\n"},
      {"session file", "{}",
       R"({"file":{"path":"b.bin","size":4096,"media_type":"image/png","cut":true}})",
       "b.bin (image/png, 4096 bytes)\n[cut at session.preview_bytes]\n"},
      {"session file", "{}",
       R"({"file":{"path":"l.txt","size":3,"media_type":"text/plain","text":"a\nb\n","cut":true}})",
       "l.txt (text/plain, 3 bytes)\n\na\nb\n[cut at session.preview_bytes]\n"},
      {"session find-files", "{}",
       R"({"dir":{"path":"/w","entries":[{"name":"a.go","size":10},{"name":"d","dir":true,
           "size":0}],"truncated":true}})",
       "/w\na.go\t10 bytes\nd\t0 bytes\n[results incomplete or limited]\n"},
      {"session find-files", "{}", R"({"dir":{"path":"/w","entries":[]}})", "/w\n"},
      {"session stat-files", "{}",
       R"({"files":[{"asked":"a.go","found":true,"path":"/w/a.go"},{"asked":"/etc/x",
           "found":false}]})",
       "a.go\t/w/a.go\n/etc/x\tnot a file of its folder\n"},
      {"session stat-files", "{}", R"({"files":[]})", ""},
      {"session pull-request", R"({"id":"se_1","title":"New"})",
       R"({"session":{"id":"se_1","pull_request":{"url":"https://github.com/a/b/pull/3",
           "repo":"a/b","number":3,"head":"quav/x","base":"main","existed":true}},
           "pushed":true,"left_out":1})",
       "Linked the open pull request #3 of a/b (quav/x → main): https://github.com/a/b/pull/3\n"
       "pushed quav/x first\n"
       "1 changed file is not committed and is not in it\n"
       "Its title, description and target were left as they are\n"},
      {"session pull-request", R"({"id":"se_1","title":"New"})",
       R"({"session":{"id":"se_1","pull_request":{"url":"u","repo":"a/b","number":4,
           "head":"h","base":"main"}},"left_out":3})",
       "Opened pull request #4 of a/b (h → main): u\n"
       "3 changed files are not committed and are not in it\n"},
      {"session pull-request", "{}", R"({"session":{"id":"se_1"},"left_out":0})", ""},
  });
}

TEST_F(RenderTest, DiagnosticsAndClones) {
  // Error output keeps its inner empty lines and tabs and loses the empty ones at its end; output
  // of blanks alone counts as none. If nothing was kept, that reason is the whole answer, even
  // with events and output present. For clones, percent and phase are added when given, so state 2
  // alone is "cloning". A ready clone can carry a reason, which then is about its last fetch, and
  // just the reason's first line is shown. State 0 reads as ready.
  Check({
      {"session diagnostics", "{}",
       R"({"runtime_id":"rt_1","harness_version":"2.1","stderr":"boom\n\n\tat x\n\n",
           "events":[{"at":"2020-01-02T03:04:00Z","kind":"bad_line","text":"a\u001b[31m\nb"}],
           "truncated":true})",
       "Run rt_1, harness version 2.1 (kept on this device only)\n"
       "2020-01-02 12:04  bad_line         ab\n"
       "Its error output, credentials removed:\n"
       "  boom\n"
       "  \n"
       "  \tat x\n"
       "Older troubles or output are no longer kept.\n"},
      {"session diagnostics", "{}", R"({"runtime_id":"rt_1","stderr":" \n"})",
       "Run rt_1 (kept on this device only)\nNo troubles noted.\nNo error output.\n"},
      {"session diagnostics", "{}",
       R"({"runtime_id":"rt_1","harness_version":"","not_kept":"the host restarted",
           "stderr":"x","events":[{"kind":"k"}]})",
       "Run rt_1 (kept on this device only)\nNothing of it was kept: the host restarted.\n"},
      {"session clones", "{}", R"({"items":[]})",
       "No repository is cloned on this device (session.clone_root says where clones are "
       "kept); a session made from a Project's repository clones it\n"},
      {"session clones", "{}",
       R"({"items":[{"repo":"a/one","folder":"/c/1","state":3,"percent":45,"phase":"receiving"},
           {"repo":"a/two","folder":"/c/2","state":2,"percent":80,"phase":"resolving"},
           {"repo":"a/three","folder":"/c/3","state":2},
           {"repo":"a/four","folder":"/c/4","state":1,"reason":"offline\nmore",
            "fetched_at":"2020-01-02T03:04:00Z"},
           {"repo":"a/five","folder":"/c/5","state":4,"reason":"denied"},
           {"repo":"a/six","folder":"/c/6","state":0}]})",
       "REPO     STATE                                  FETCHED           FOLDER\n"
       "a/one    fetching 45% receiving objects         -                 /c/1\n"
       "a/two    cloning 80% resolving deltas           -                 /c/2\n"
       "a/three  cloning                                -                 /c/3\n"
       "a/four   ready: the last fetch failed: offline  2020-01-02 12:04  /c/4\n"
       "a/five   failed: denied                         -                 /c/5\n"
       "a/six    ready                                  -                 /c/6\n"},
  });
}

TEST_F(RenderTest, Copies) {
  // A member and not a whole object: the case puts the braces and the other members around it.
  const std::string session = R"("session":{"id":"se_1","title":"","state":3,
      "pull_request":{"url":"https://github.com/a/b/pull/2","head":"h","base":"main"}})";
  // Level 2 reads "you operate it", 3 "it is yours", and the unknown 9 falls back to the least,
  // "you read it". An offline device hides the status, since what is known may be old. In the
  // activity, subagents are counted in full with those running named, 2 and 1, but background work
  // counts and lists the running alone, so the finished "x" is missing. State 2 means the harness
  // does not report: subagents say so, while the background line is left out.
  Check({
      {"copy view", "{}",
       "{" + session +
           R"(,"device":"Laptop","level":2,"status":{"status":5},"device_online":false,
           "uploaded_at":"2020-01-02T03:04:00Z"})",
       "Session se_1: (untitled)\n"
       "  on device:    Laptop, archived\n"
       "  now:          the device is offline: what you send waits until it is back\n"
       "  copy as of:   2020-01-02 12:04 (its device's last upload)\n"
       "  you operate it: continue, stop or answer it by session op\n"
       "  pull request: https://github.com/a/b/pull/2 (h → main)\n"
       "Its messages: quav copy messages se_1\n"},
      {"copy view", "{}",
       R"({"session":{"id":"se_1","title":"T","state":1},"device":"D","level":9,
           "status":{"status":7}})",
       "Session se_1: T\n  on device:    D, active\n  now:          ready\n"
       "  you read it\nIts messages: quav copy messages se_1\n"},
      {"copy view", "{}", R"({"session":{"id":"se_1","title":"T","state":1},"level":3})",
       "Session se_1: T\n  on device:    , active\n  it is yours\n"
       "Its messages: quav copy messages se_1\n"},
      {"copy view", "{}", "{}", ""},
      {"copy messages", "{}", R"({"items":[]})", "No messages in this copy yet\n"},
      {"copy messages", "{}",
       R"({"items":[{"seq":3,"author":1,"created_at":"2020-01-02T03:04:00Z","text":"two\nlines"},
           {"seq":5,"author":2,"created_at":"2020-01-02T03:04:00Z","text":""}],"more":true})",
       "you  2020-01-02 12:04\n"
       "  two\n"
       "  lines\n"
       "\n"
       "agent  2020-01-02 12:04\n"
       "\n"
       "More follow: --after 5\n"},
      {"copy turns", "{}",
       R"({"items":[{"seq":1,"turn":"t1","state":3,"opened_at":"2020-01-02T03:04:00Z",
           "error":"exit 2"},{"seq":2,"turn":"t2","state":2,"opened_at":"x"}]})",
       "SEQ  TURN  STATE   OPENED            ERROR\n"
       "1    t1    failed  2020-01-02 12:04  exit 2\n"
       "2    t2    ended   x                 -\n"},
      {"copy turns", "{}", "{}", "No turns in this copy yet\n"},
      {"copy requests", "{}",
       R"({"items":[{"seq":4,"kind":"tool","state":4,"created_at":"2020-01-02T03:04:00Z",
           "text":"Run it?"}]})",
       "SEQ  KIND  STATE      AT                TEXT\n4    tool  cancelled  2020-01-02 12:04  Run "
       "it?\n"},
      {"copy requests", "{}", "{}", "No held requests in this copy\n"},
      {"copy activity", R"({"id":"se_1"})",
       R"({"activity":{"observed_at":"2020-01-02T03:04:00Z",
           "git":{"state":1,"added":5,"removed":2,"files":1},
           "subagents":{"state":1,"items":[{"label":"scan","status":"running","model":"m",
             "run_label":"r"},{"label":"two","status":"done"}]},
           "tasks":{"state":1,"items":[{"kind":"shell","label":"npm test","status":"running",
             "started_at":"2020-01-02T03:04:00Z"},{"kind":"shell","label":"x","status":"done"}]},
           "usage":{"turns":2,"input":1,"output":1}}})",
       "Session se_1, as its device read it at 2020-01-02 12:04\n"
       "  changes:      +5 −2 in 1 file\n"
       "  subagents:    2 subagents, 1 running\n"
       "  background:   1 shell or monitor running\n"
       "\n"
       "SUBAGENT  STATUS   MODEL  RUN\n"
       "scan      running  m      r\n"
       "two       done     -      -\n"
       "\n"
       "KIND   SINCE             RUNS\n"
       "shell  2020-01-02 12:04  npm test\n"
       "\n"
       "Its 2 turns used 2 tokens: 1 new input, 0 read from the cache, 0 written to it, 1 "
       "output\n"},
      {"copy activity", R"({"id":"se_1"})",
       R"({"activity":{"observed_at":"x","git":{"state":3,"reason":"no_turn"},
           "subagents":{"state":2,"items":[]},"tasks":{"state":1,"items":[]}}})",
       "Session se_1, as its device read it at x\n"
       "  changes:      none can be read: git could not be read there\n"
       "  subagents:    its harness does not report them\n"
       "  background:   0 shells and monitors running\n"},
      {"copy activity", R"({"id":"se_1"})",
       R"({"activity":{"observed_at":"x","git":{"state":1,"files":0},
           "subagents":{"state":3,"items":[]},"tasks":{"state":2,"items":[]}}})",
       "Session se_1, as its device read it at x\n  changes:      none\n"
       "  subagents:    could not be read\n"},
  });
}

TEST_F(RenderTest, MCPServers) {
  // The first server is quav's own and has an error as well; its note is expected to say "quav's
  // own, kept on" and not the error. The failed one shows its error as the note.
  const std::string servers =
      R"({"session_id":"se_1","title":"Fix","harness":"claude","listed":true,"servers":[
          {"name":"quav","status":"connected","tools":12,"own":true,"error":"x",
           "actions":["reconnect"]},
          {"name":"gh","status":"needs-auth","tools":0,"actions":[]},
          {"name":"db","status":"failed","tools":3,"error":"refused","actions":["reconnect",
           "disable"]}]})";
  // The sessions after the first differ in why they have no servers to show: a harness that does
  // not list them, which wins over the error also given, then an error, then a list that is simply
  // empty. A session without a title goes by its id alone. After an action its past tense comes
  // first, "Disabled db."; an action without such a word, poke, is printed as given.
  Check({
      {"agent mcp", R"({"agent_name":"rev"})", R"({"sessions":[]})",
       "No session of rev is running: its MCP servers are those its running sessions loaded.\n"},
      {"agent mcp", R"({"agent_name":"rev"})",
       R"({"sessions":[)" + servers +
           R"(,{"session_id":"se_2","title":"","harness":"codex","listed":false,"error":"e",
            "servers":[]},{"session_id":"se_3","title":"","harness":"codex","listed":true,
            "error":"boom","servers":[]},{"session_id":"se_4","title":"","harness":"codex",
            "listed":true,"servers":[]}]})",
       "Fix (se_1), claude:\n"
       "NAME  STATUS           TOOLS  ACTIONS             NOTE\n"
       "quav  connected        12     reconnect           quav's own, kept on\n"
       "gh    needs a sign-in  0      -                   -\n"
       "db    failed           3      reconnect, disable  refused\n"
       "\n"
       "se_2, codex: its harness lists no MCP servers to quav\n"
       "\n"
       "se_3, codex: boom\n"
       "\n"
       "se_4, codex: no MCP servers\n"},
      {"session mcp", R"({"id":"se_1","server":"db","action":"disable"})",
       R"({"session":{"session_id":"se_4","title":"","harness":"codex","listed":true,
           "servers":[]}})",
       "Disabled db.\n\nse_4, codex: no MCP servers\n"},
      {"session mcp", R"({"id":"se_1","server":"db","action":"poke"})",
       R"({"session":{"session_id":"se_4","title":"","harness":"codex","listed":true,
           "servers":[]}})",
       "poke db.\n\nse_4, codex: no MCP servers\n"},
  });
}

// The host note of a compaction with that outcome, as ListMessages or CompactSession answers it.
api::Message Compaction(std::string outcome, int64_t seq) {
  // The id is the same whatever the outcome, because a compaction has one note that is updated:
  // the waiting code must know it again by id, while its seq grows with each change.
  api::Message m;
  m.ID = "ms_9";
  m.Author = api::MessageAuthor::HOST;
  m.Seq = seq;
  m.HostKind = "compaction";
  m.HostArgs = std::map<std::string, std::string>{{"outcome", outcome}};
  return m;
}

TEST(WaitCompaction, FollowsTheNoteUntilItsOutcome) {
  struct Case {
    std::string outcome;
    int code;
  };
  // Done and nothing both count as success, since a context with nothing to compact is no failure;
  // failed and cancelled end with 7.
  for (const Case& c :
       {Case{"done", 0}, Case{"nothing", 0}, Case{"failed", 7}, Case{"cancelled", 7}}) {
    SCOPED_TRACE(c.outcome);
    Host h;
    // Another message first, then the note still running, then its outcome.
    api::ListMessagesResult first;
    // The list is optional, so it must be given a value before anything is appended to it.
    first.Items.emplace();
    api::Message other;
    // A different id that comes before the note in the same page. Taking it for the note, or
    // stopping at it, would break the expected seq of 13.
    other.ID = "ms_8";
    other.Seq = 11;
    first.Items->push_back(std::make_shared<api::Message>(other));
    first.Items->push_back(std::make_shared<api::Message>(Compaction("running", 12)));
    first.Next = 12;
    api::ListMessagesResult last;
    last.Items.emplace();
    last.Items->push_back(std::make_shared<api::Message>(Compaction(c.outcome, 13)));
    last.Next = 13;
    h.gw->Answer(200, api::ToJSON(first));
    h.gw->Answer(200, api::ToJSON(last));
    Call call = Of("session compact", R"({"id":"se_1"})",
                   R"({"message":)" + api::ToJSON(Compaction("running", 10)) + "}");
    // The result is passed as const, yet its message is replaced: the record behind the result's
    // pointer changes and the caller's copy of the pointer sees it.
    outcome o = waitCompaction(base::Context(), h.client, call.request, call.res);
    EXPECT_EQ(o.code, c.code);
    // A compaction that failed is an outcome and not an error of the wait. The exit code tells it
    // and err stays null, so that the result is still printed.
    EXPECT_EQ(o.err, nullptr);
    // Seq 13 is the last state of the note; 10 would mean that the result was left as the command
    // gave it, and 12 that it kept the running one.
    EXPECT_EQ(call.res.as<api::CompactSessionResult>()->Message->Seq, 13);
    std::vector<client::testing::Recorded> sent = h.gw->Requests();
    ASSERT_EQ(sent.size(), 2u);
    // The note has seq 10 and the wait asks after 9, one before it, so a note that has not moved
    // since is still part of the answer.
    EXPECT_EQ(sent[0].target, "/session/v1/sessions/se_1/messages?after=9&wait_ms=25000");
    // The second request goes on from the first page's next, 12, and so does not read the same
    // messages again.
    EXPECT_EQ(sent[1].target, "/session/v1/sessions/se_1/messages?after=12&wait_ms=25000");
  }
  {
    // An outcome already known: nothing is asked.
    Host h;
    Call call = Of("session compact", R"({"id":"se_1"})",
                   R"({"message":)" + api::ToJSON(Compaction("failed", 10)) + "}");
    outcome o = waitCompaction(base::Context(), h.client, call.request, call.res);
    EXPECT_EQ(o.code, 7);
    // A failed outcome gives code 7 at once. With no answer queued, a request here would also have
    // nothing to return.
    EXPECT_TRUE(h.gw->Requests().empty());
  }
  {
    // A listing that fails ends the wait with its refusal.
    Host h;
    // The refusal's code, message and field make up the expected text: "not found", then the
    // message, then the field in brackets.
    h.gw->Answer(404, R"({"error":{"code":2,"message":"no such session","field":"id"}})");
    Call call = Of("session compact", R"({"id":"se_1"})",
                   R"({"message":)" + api::ToJSON(Compaction("running", 10)) + "}");
    outcome o = waitCompaction(base::Context(), h.client, call.request, call.res);
    EXPECT_EQ(o.code, 7);
    EXPECT_EQ(base::TextOf(o.err), "not found: no such session (id)");
  }
  {
    // A wait whose time is up says the compaction goes on.
    Host h;
    h.gw->Answer(200, R"({"items":[],"next":10})");
    base::FakeTime clock(base::Now());
    base::Context ctx = base::Context().On(clock).WithTimeout(base::kMinute);
    // The context ends one minute after the clock's start and the clock then jumps an hour, so the
    // time is already up when the wait begins. No second thread is needed to move it.
    clock.Advance(base::kHour);
    Call call = Of("session compact", R"({"id":"se_1"})",
                   R"({"message":)" + api::ToJSON(Compaction("running", 10)) + "}");
    outcome o = waitCompaction(ctx, h.client, call.request, call.res);
    EXPECT_EQ(o.code, 7);
    // Running out of time says nothing about the compaction itself, so the text points to where
    // its end will show and does not call it failed.
    EXPECT_EQ(base::TextOf(o.err),
              "the compaction is still under way; quav session messages se_1 shows how it ends");
  }
}

TEST(InboxWords, ReasonsAndLifecycles) {
  // Reasons without a phrase give an empty text and not a placeholder, which lets the caller tell
  // the two apart.
  EXPECT_EQ(inboxReasonWords(api::InboxReason::MESSAGE), "a message");
  EXPECT_EQ(inboxReasonWords(api::InboxReason::HARNESS_DOWN), "a harness stopped sessions");
  EXPECT_EQ(inboxReasonWords(api::InboxReason::JOIN_REQUEST), "");
  EXPECT_EQ(inboxReasonWords(api::InboxReason::LIFECYCLE), "");
  auto Lifecycle = [](std::string_view json) {
    // Copied out of the record, as in RunWords, since the pointer that owns it ends with the
    // statement.
    return *std::static_pointer_cast<api::InboxLifecycle>(
        Read(api::InboxLifecycle::kDescription, json));
  };
  // A second from now: the deadline reads as a time of day.
  const std::string soon = base::FormatRFC3339(base::Now() + base::kSecond);
  // The deadline in the expected text is formatted by localTime as well, because this test does
  // not use the fixture and runs in whatever zone the process has.
  struct Case {
    std::string lifecycle;
    std::string why;
    std::string by;
  };
  // Counts of zero are left out and the rest are put in words, "1 chat, 2 sessions", with chat
  // first although the JSON names session first. The deadline is worded for signing in but not for
  // unarchiving or rejoining. For who did it, the operator comes before the actor and the agent,
  // an agent or a secretary is named as the actor's, and without an actor the text is empty. A
  // restore word without a phrase, "bin", adds nothing.
  const Case cases[] = {
      {R"({"event":"removed_you","with":{"session":2,"chat":1,"task":0},"actor":"ann"})",
       "removed you with 1 chat, 2 sessions", "ann"},
      {R"({"event":"moved","operator":true,"actor":"ann","by_agent":"rev"})", "moved",
       "the server's operator"},
      {R"({"event":"archived","restore":"unarchive","restore_until":")" + soon +
           R"(","actor":"ann","by_agent":"rev"})",
       "archived; unarchiving brings it back", "ann's agent rev"},
      {R"({"event":"archived","restore":"sign_in","object":{"title":"Design"},"actor":"ann",
           "by_secretary":true})",
       "archived; Design signing in keeps it", "ann's secretary"},
      {R"({"event":"archived","restore":"sign_in","object":{"title":"Design"},
           "restore_until":")" +
           soon + R"("})",
       "archived; Design signing in before " + localTime(soon) + " keeps it", ""},
      {R"({"event":"ended","restore":"rejoin","restore_until":")" + soon + R"("})",
       "ended with what held it; you may ask to join again", ""},
      {R"({"event":"deleted","restore":"bin"})", "deleted", ""},
  };
  for (const Case& c : cases) {
    api::InboxLifecycle l = Lifecycle(c.lifecycle);
    EXPECT_EQ(lifecycleWhy(l), c.why) << c.lifecycle;
    EXPECT_EQ(lifecycleBy(l), c.by) << c.lifecycle;
  }
}

}  // namespace
}  // namespace quav::cli
