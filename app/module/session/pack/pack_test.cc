/*
 * Pins the JSON that the pack functions lead to, comparing whole texts and not single fields. Each
 * test starts from a small base record, applies one case's edit, packs the record, encodes it with
 * the API codec and compares the result with the text spelled out. Shared heads hold the part that
 * stays the same, so a case shows only what its edit adds. Inputs that must add nothing are cases
 * as well, and their expected text is the bare head.
 */
#include "app/module/session/pack/pack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "server/api/model/codec.h"

namespace quav::session::pack {
namespace {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00.000Z.
constexpr int64_t kT0 = 1767225600000;
// The same instant as kT0, for the fields that hold a base::Time. Worktree and pull request times
// are plain epoch milliseconds and are set from kT0.
const base::Time T0 = base::FromUnixMilli(kT0);

// A record with the defaults of its type but for what the edit sets.
template <class T>
T Make(const std::function<void(T&)>& edit) {
  // The edit works on this local before it is returned, which lets a case build a whole record
  // inside one expression.
  T t;
  edit(t);
  return t;
}

// The whole JSON of each case is spelled out: a field that appears or goes missing shows here.

model::Session BaseSession() {
  // Sets just what kHead spells out. A field added here would show up in nearly every case below.
  model::Session s;
  s.ID = "s1";
  s.ProjectID = "p1";
  s.Title = "T";
  s.Harness = "echo";
  s.State = model::State::kActive;
  // Written as the text "7" and not as a number; the largest version case shows why the difference
  // matters.
  s.Version = 7;
  s.CreatedAt = T0;
  // Differs from CreatedAt, so swapping the two times would show: 1500 ms after T0 is
  // 00:00:01.500Z.
  s.UpdatedAt = T0 + 1500ms;
  return s;
}

// Has no closing brace, so that a case can append its fields; Head adds the brace.
constexpr char kHead[] =
    R"({"id":"s1","project_id":"p1","title":"T","harness":"echo","state":1,"device_id":"d1",)"
    R"("version":"7","created_at":"2026-01-01T00:00:00.000Z",)"
    R"("updated_at":"2026-01-01T00:00:01.500Z")";
// The same text with state 3, for archived sessions. Its cases close the brace themselves, as Head
// works only with kHead.
constexpr char kArchivedHead[] =
    R"({"id":"s1","project_id":"p1","title":"T","harness":"echo","state":3,"device_id":"d1",)"
    R"("version":"7","created_at":"2026-01-01T00:00:00.000Z",)"
    R"("updated_at":"2026-01-01T00:00:01.500Z")";

// Each piece passed in must begin with a comma, since it follows the last field of kHead; an empty
// piece gives the bare session.
std::string Head(std::string_view rest) { return std::string(kHead) + std::string(rest) + "}"; }

TEST(SessionTest, Golden) {
  struct Case {
    const char* name;
    // Must hold a function even when nothing is changed, because calling an empty std::function
    // throws; such cases pass a lambda that does nothing.
    std::function<void(model::Session&)> edit;
    std::string want;
    // Comes last so that a case may leave it out and get "d1"; only the case of the empty device
    // id sets it.
    std::string device = "d1";
  } cases[] = {
      {"plain", [](model::Session&) {}, Head("")},
      {"device id empty is still written", [](model::Session&) {},
       R"({"id":"s1","project_id":"p1","title":"T","harness":"echo","state":1,"device_id":"",)"
       R"("version":"7","created_at":"2026-01-01T00:00:00.000Z",)"
       R"("updated_at":"2026-01-01T00:00:01.500Z"})",
       ""},
      {"origin live", [](model::Session& s) { s.Origin = "live"; }, Head("")},
      {"origin other word", [](model::Session& s) { s.Origin = "copied"; }, Head("")},
      {"origin imported", [](model::Session& s) { s.Origin = "imported"; },
       Head(R"(,"origin":"imported")")},
      {"active keeps no archived reason", [](model::Session& s) { s.ArchivedReason = "idle"; },
       Head("")},
      {"archived shows its reason",
       [](model::Session& s) {
         // The reason shows only in this state. The case above sets the same "idle" on an active
         // session and expects it to be left out.
         s.State = model::State::kArchived;
         s.ArchivedAt = T0 + 2s;
         s.ArchivedReason = "idle";
       },
       std::string(kArchivedHead) +
           R"(,"archived_at":"2026-01-01T00:00:02.000Z","archived_reason":"idle"})"},
      {"archived without a reason",
       [](model::Session& s) {
         // Without a reason the field is missing altogether; it is not written as an empty text.
         s.State = model::State::kArchived;
         s.ArchivedAt = T0 + 2s;
       },
       std::string(kArchivedHead) + R"(,"archived_at":"2026-01-01T00:00:02.000Z"})"},
      {"mode bypass", [](model::Session& s) { s.ModeChoice = "bypass"; }, Head(R"(,"mode":2)")},
      {"mode ask", [](model::Session& s) { s.ModeChoice = "ask"; }, Head(R"(,"mode":1)")},
      {"mode plan", [](model::Session& s) { s.ModeChoice = "plan"; }, Head(R"(,"mode":3)")},
      {"mode dont_ask", [](model::Session& s) { s.ModeChoice = "dont_ask"; }, Head(R"(,"mode":6)")},
      {"mode unknown word", [](model::Session& s) { s.ModeChoice = "default"; }, Head("")},
      {"mode in other case", [](model::Session& s) { s.ModeChoice = "Bypass"; }, Head("")},
      {"texts and numbers when set",
       [](model::Session& s) {
         // Every value differs from the others, so a text packed into the wrong field cannot pass
         // unseen.
         s.Model = "m";
         s.Effort = "high";
         // Any start above zero is written; the next case sets 0 and expects nothing.
         s.LogsFrom = 3;
         s.Workdir = "/w";
         s.AgentName = "ada";
         s.SubjectID = "sub";
         s.Purpose = "fix";
         // Reaches the wire under another name, as forked_from.
         s.ForkOf = "s0";
         s.FolderChosen = true;
         s.Automation = "auto1";
         s.OpenedAt = T0 + 3s;
       },
       Head(R"(,"model":"m","effort":"high","logs_from":3,"workdir":"/w","agent_name":"ada",)"
            R"("subject_id":"sub","purpose":"fix","forked_from":"s0","folder_chosen":true,)"
            R"("automation":"auto1","opened_at":"2026-01-01T00:00:03.000Z")")},
      {"what is not packed",
       [](model::Session& s) {
         // The store's own bookkeeping: these fields are filled, yet the expected text is the bare
         // head, so none of them may leak into the API.
         s.Generation = 4;
         s.RuntimeID = "r1";
         s.ImportKey = "k";
         s.CreatedBy = "cli";
         s.HarnessTitle = "ht";
         s.ForkConversation = "c";
         s.ForkTurn = "t";
         s.WorkPath = "/p";
         s.LogsFrom = 0;
       },
       Head("")},
      {"largest version",
       [](model::Session& s) { s.Version = std::numeric_limits<uint64_t>::max(); },
       R"({"id":"s1","project_id":"p1","title":"T","harness":"echo","state":1,"device_id":"d1",)"
       R"("version":"18446744073709551615","created_at":"2026-01-01T00:00:00.000Z",)"
       R"("updated_at":"2026-01-01T00:00:01.500Z"})"},
      {"worktree times keep their milliseconds",
       [](model::Session& s) {
         model::Worktree w;
         w.Repository = "/r";
         w.Base = "main";
         w.BaseCommit = "abc";
         // The directory and the session it was forked from are set on purpose and are missing
         // from the expected text: neither is packed.
         w.Dir = "/r/.wt/s1";
         w.ForkedFrom = "s0";
         // 123 ms after midnight becomes 00:00:00.123Z, so the milliseconds must survive the
         // conversion.
         w.RemovedAt = kT0 + 123;
         // 60'007 ms is one minute and 7 ms, written 00:01:00.007Z with the milliseconds padded to
         // three digits.
         w.FetchedAt = kT0 + 60'007;
         s.Worktree = w;
       },
       Head(R"(,"worktree":{"repository":"/r","base":"main","base_commit":"abc",)"
            R"("removed_at":"2026-01-01T00:00:00.123Z",)"
            R"("fetched_at":"2026-01-01T00:01:00.007Z"})")},
      {"worktree flags and texts",
       [](model::Session& s) {
         model::Worktree w;
         // Base and BaseCommit stay unset and are still written as empty texts, unlike Snapshot
         // and Clone, which appear only when they say something.
         w.Repository = "/r";
         w.Carried = true;
         w.Snapshot = "snap";
         w.Clone = "cl";
         w.FetchFailed = true;
         s.Worktree = w;
       },
       Head(R"(,"worktree":{"repository":"/r","base":"","base_commit":"","carried":true,)"
            R"("snapshot":"snap","clone":"cl","fetch_failed":true})")},
      {"pull request",
       [](model::Session& s) {
         // Both flags are left false here and so are absent from the expected text; the next case
         // turns them on.
         s.PullRequest = Make<model::PullRequest>([](model::PullRequest& p) {
           p.URL = "u";
           p.Repo = "o/r";
           p.Number = 9;
           p.Head = "h";
           p.Base = "b";
           // Five milliseconds after kT0, to check that this time is also read as milliseconds and
           // padded to .005Z.
           p.LinkedAt = kT0 + 5;
         });
       },
       Head(R"(,"pull_request":{"url":"u","repo":"o/r","number":9,"head":"h","base":"b",)"
            R"("linked_at":"2026-01-01T00:00:00.005Z"})")},
      {"pull request draft that existed",
       [](model::Session& s) {
         s.PullRequest = Make<model::PullRequest>([](model::PullRequest& p) {
           // With only the URL given, the repository, number, head and base still appear, as empty
           // texts and 0, since they are always written.
           p.URL = "u";
           p.Draft = true;
           p.Existed = true;
           p.LinkedAt = kT0;
         });
       },
       Head(R"(,"pull_request":{"url":"u","repo":"","number":0,"head":"","base":"",)"
            R"("draft":true,"linked_at":"2026-01-01T00:00:00.000Z","existed":true})")},
      {"repository",
       [](model::Session& s) {
         // A repository that is not in a worktree leaves the flag out; it never appears as false.
         s.Repository = model::Repository{"/r", false};
       },
       Head(R"(,"repository":{"top":"/r"})")},
      {"repository in a worktree",
       [](model::Session& s) {
         s.Repository = model::Repository{"/r", true};
       },
       Head(R"(,"repository":{"top":"/r","worktree":true})")},
      {"flow step",
       [](model::Session& s) {
         s.FlowStep = Make<model::FlowStep>([](model::FlowStep& f) {
           // Attempt is written even at 0, while an agent step of 0 and a false test flag are left
           // out.
           f.Run = "f";
           f.Node = "n";
         });
       },
       Head(R"(,"flow_step":{"run":"f","node":"n","attempt":0})")},
      {"flow step of a test",
       [](model::Session& s) {
         s.FlowStep = Make<model::FlowStep>([](model::FlowStep& f) {
           f.Run = "f";
           f.Node = "n";
           f.Attempt = 2;
           f.Test = true;
           // Above zero, so it appears, in contrast to the case before.
           f.AgentStep = 3;
         });
       },
       Head(R"(,"flow_step":{"run":"f","node":"n","attempt":2,"test":true,"agent_step":3})")},
      {"goal",
       [](model::Session& s) {
         // The goal nested in a session; GoalTest goes through its fields on their own. No budget
         // is set here, so none is written.
         s.Goal = Make<model::Goal>([](model::Goal& g) {
           g.Objective = "ship";
           // The second of the goal words, counted from 1, hence status 2.
           g.Status = "paused";
           g.TokensUsed = 5;
           g.UpdatedAt = T0;
         });
       },
       Head(R"(,"goal":{"objective":"ship","status":2,"tokens_used":5,"time_used_ms":0,)"
            R"("by_agent":false,"updated_at":"2026-01-01T00:00:00.000Z"})")},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so that one edit cannot reach the next.
    model::Session s = BaseSession();
    c.edit(s);
    // The codec writes fields in a fixed order, so the comparison also pins that order. The case's
    // name is printed on a mismatch.
    EXPECT_EQ(api::ToJSON(Session(c.device, s)), c.want) << c.name;
  }
}

// Runs through the six goal words, which number 1 to 6, then through words outside the table,
// times that do not fill a millisecond, and budgets at or below zero.
TEST(GoalTest, Golden) {
  struct Case {
    std::string status;
    base::Duration used;
    // Only a value above zero is written: 5000 appears, while 0 and -1 are both left out.
    int64_t budget;
    bool by_agent;
    std::string want;
  } cases[] = {
      {"active", 0ns, 0, false, R"("status":1,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      {"paused", 0ns, 0, false, R"("status":2,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      {"blocked", 0ns, 0, false,
       R"("status":3,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      {"usage_limited", 0ns, 0, false,
       R"("status":4,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      {"budget_limited", 0ns, 0, false,
       R"("status":5,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      {"complete", 0ns, 0, true, R"("status":6,"tokens_used":10,"time_used_ms":0,"by_agent":true)"},
      // Words the table lacks are unspecified, never refused.
      {"stalled", 0ns, 0, false,
       R"("status":0,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      {"Active", 0ns, 0, false, R"("status":0,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      {"", 0ns, 0, false, R"("status":0,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      // Milliseconds with the remainder dropped.
      {"active", 999'999ns, 0, false,
       R"("status":1,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      {"active", 1'999'999ns, 0, false,
       R"("status":1,"tokens_used":10,"time_used_ms":1,"by_agent":false)"},
      {"active", 2'000'000ns, 0, false,
       R"("status":1,"tokens_used":10,"time_used_ms":2,"by_agent":false)"},
      {"active", 90min, 0, false,
       R"("status":1,"tokens_used":10,"time_used_ms":5400000,"by_agent":false)"},
      // A budget of nothing is no budget.
      {"active", 0ns, 5000, false,
       R"("status":1,"token_budget":5000,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
      {"active", 0ns, -1, false,
       R"("status":1,"tokens_used":10,"time_used_ms":0,"by_agent":false)"},
  };
  for (const Case& c : cases) {
    model::Goal g;
    g.Objective = "ship";
    g.Status = c.status;
    g.TokenBudget = c.budget;
    g.TokensUsed = 10;
    // Truncated and not rounded: 1'999'999 ns is 1 ms, and it takes 2'000'000 ns to give 2.
    g.TimeUsed = c.used;
    g.ByAgent = c.by_agent;
    g.UpdatedAt = T0 + 250ms;
    // Set to show that it is not packed: "m9" is in none of the expected texts.
    g.MessageID = "m9";
    EXPECT_EQ(api::ToJSON(Goal(g)),
              R"({"objective":"ship",)" + c.want + R"(,"updated_at":"2026-01-01T00:00:00.250Z"})")
        << c.status << " " << c.used.count();
  }
  // No goal gives a null pointer and not an empty object, which is how a session without one comes
  // to omit the field.
  EXPECT_EQ(Goal(std::nullopt), nullptr);
}

// Leaves the process id, exit code, readiness and mode unset, so each case adds only those it is
// about.
model::Runtime BaseRuntime(model::RuntimeState state) {
  model::Runtime rt;
  rt.ID = "r1";
  rt.SessionID = "s1";
  rt.Generation = 2;
  rt.State = state;
  rt.StartedAt = T0;
  rt.ObservedAt = T0 + 1s;
  return rt;
}

// Fills every field a live run can show, each text with its own value. The ended runs use it too,
// where none of it may appear.
model::Live FullLive() {
  model::Live l;
  l.Model = "m";
  l.Effort = "e";
  l.AnsweredBy = "a";
  l.PermissionMode = "pm";
  l.Version = "1.2";
  l.Pending = true;
  l.PendingModel = "pm2";
  l.PendingEffort = "pe2";
  l.NextModel = "nm";
  l.NextEffort = "ne";
  // A retry in full: kind 1, second attempt of five, reason 5 on the wire. The 42 ms check that
  // Since keeps its milliseconds.
  l.Activity = model::Activity{.Kind = model::RuntimeActivity::kRetrying,
                               .Attempt = 2,
                               .Attempts = 5,
                               .Since = T0 + 42ms,
                               .Reason = model::EndReason::kUnreachable};
  l.Diagnostic = "slow network";
  return l;
}

// State 2, ready, is part of the text, so cases in another state spell out their whole JSON. So
// does a case with a process id, as that field stands before the times.
constexpr char kRuntimeHead[] =
    R"({"id":"r1","session_id":"s1","generation":2,"state":2,)"
    R"("started_at":"2026-01-01T00:00:00.000Z","observed_at":"2026-01-01T00:00:01.000Z")";

// As with Head, the piece begins with a comma or is empty.
std::string RuntimeHead(std::string_view rest) {
  return std::string(kRuntimeHead) + std::string(rest) + "}";
}

TEST(RuntimeLiveTest, Golden) {
  struct Case {
    const char* name;
    model::RuntimeState state;
    std::function<void(model::Runtime&)> edit;
    // None stands for a run of which nothing live is known. That differs from an empty
    // model::Live, though both end up showing no report.
    std::optional<model::Live> live;
    std::string want;
  } cases[] = {
      {"ready without a live record", model::RuntimeState::kReady,
       [](model::Runtime& rt) {
         // Readiness and mode come from the runtime record, so they show without any live record.
         rt.Readiness = model::Readiness::kAtPrompt;
         rt.Mode = "ask";
       },
       std::nullopt, RuntimeHead(R"(,"readiness":1,"mode":1)")},
      {"ready with everything live", model::RuntimeState::kReady,
       [](model::Runtime& rt) {
         rt.PID = 4321;
         rt.Readiness = model::Readiness::kBusy;
         // The word "edits" is mode 4 on the wire; the session cases cover 1, 2, 3 and 6, and
         // "auto" below gives 5.
         rt.Mode = "edits";
       },
       FullLive(),
       R"({"id":"r1","session_id":"s1","generation":2,"state":2,"pid":4321,)"
       R"("started_at":"2026-01-01T00:00:00.000Z","observed_at":"2026-01-01T00:00:01.000Z",)"
       R"("readiness":2,"mode":4,"harness":{"model":"m","effort":"e","answered_by":"a",)"
       R"("permission_mode":"pm","version":"1.2","pending":true,"pending_model":"pm2",)"
       R"("pending_effort":"pe2","next_model":"nm","next_effort":"ne"},)"
       R"("activity":{"kind":1,"attempt":2,"attempts":5,"since":"2026-01-01T00:00:00.042Z",)"
       R"("reason":5},"diagnostic":"slow network"})"},
      {"exited run shows nothing live", model::RuntimeState::kExited,
       [](model::Runtime& rt) {
         rt.PID = 4321;
         rt.ExitedAt = T0 + 9s;
         // An exit code of 0 is a value and is written, while a code that was never set is left
         // out.
         rt.ExitCode = 0;
         // Dropped from the expected text, because a run that has exited is at no prompt; its mode
         // stays.
         rt.Readiness = model::Readiness::kAtPrompt;
         rt.Mode = "auto";
         rt.EndReason = model::EndReason::kCompleted;
         rt.StopIntent = "person";
       },
       FullLive(),
       R"({"id":"r1","session_id":"s1","generation":2,"state":3,"pid":4321,)"
       R"("started_at":"2026-01-01T00:00:00.000Z","observed_at":"2026-01-01T00:00:01.000Z",)"
       R"("exited_at":"2026-01-01T00:00:09.000Z","exit_code":0,"mode":5,"end_reason":1,)"
       R"("stop_intent":"person"})"},
      {"failed run keeps its error", model::RuntimeState::kFailed,
       [](model::Runtime& rt) {
         // The error belongs to the runtime record and not to the live one, so it is shown after
         // the run has failed while everything in FullLive is left out.
         rt.Error = "boom";
         rt.ExitCode = 2;
         // Left out as for the exited run: a failed run waits for nobody.
         rt.Readiness = model::Readiness::kWaiting;
       },
       FullLive(),
       R"({"id":"r1","session_id":"s1","generation":2,"state":4,)"
       R"("started_at":"2026-01-01T00:00:00.000Z","observed_at":"2026-01-01T00:00:01.000Z",)"
       R"("exit_code":2,"error":"boom"})"},
      {"empty live report", model::RuntimeState::kReady, [](model::Runtime&) {}, model::Live{},
       RuntimeHead("")},
      {"pending alone", model::RuntimeState::kReady, [](model::Runtime&) {},
       Make<model::Live>([](model::Live& l) { l.Pending = true; }),
       RuntimeHead(R"(,"harness":{"pending":true})")},
      {"next model alone", model::RuntimeState::kStarting, [](model::Runtime&) {},
       Make<model::Live>([](model::Live& l) { l.NextModel = "nm"; }),
       R"({"id":"r1","session_id":"s1","generation":2,"state":1,)"
       R"("started_at":"2026-01-01T00:00:00.000Z","observed_at":"2026-01-01T00:00:01.000Z",)"
       R"("harness":{"next_model":"nm"}})"},
      {"bare activity", model::RuntimeState::kReady, [](model::Runtime&) {},
       Make<model::Live>([](model::Live& l) {
         // Creates an activity with its defaults. Attempt, Attempts and Reason stay unset, so only
         // the kind and the time are written.
         l.Activity.emplace();
         l.Activity->Kind = model::RuntimeActivity::kCompacting;
         l.Activity->Since = T0;
       }),
       RuntimeHead(R"(,"activity":{"kind":4,"since":"2026-01-01T00:00:00.000Z"})")},
      {"mode the table lacks", model::RuntimeState::kReady,
       [](model::Runtime& rt) { rt.Mode = "yolo"; }, std::nullopt, RuntimeHead("")},
  };
  for (const Case& c : cases) {
    model::Runtime rt = BaseRuntime(c.state);
    c.edit(rt);
    std::shared_ptr<api::Runtime> r = RuntimeLive(rt, c.live);
    // Stops the test at a null result, since r is dereferenced below.
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(api::ToJSON(r), c.want) << c.name;
    // Background jobs are added by the caller, so the packed runtime must leave them unset in
    // every case.
    EXPECT_FALSE(r->Background) << c.name;
  }
  // The runtime decides: without one the result is null even when a full live record is given.
  EXPECT_EQ(RuntimeLive(std::nullopt, FullLive()), nullptr);
  EXPECT_EQ(RuntimeLive(std::nullopt, std::nullopt), nullptr);
}

// Covers three stages: no detail at all gives null, a detail with nothing in it gives an empty
// object, and a full one gives every field.
TEST(DetailTest, Golden) {
  EXPECT_EQ(Detail(std::nullopt), nullptr);
  // Empty texts, lists and a false flag say nothing.
  EXPECT_EQ(api::ToJSON(Detail(model::RequestDetail{})), "{}");

  // Each field is filled with its own value, so a field that is dropped or crossed with another
  // changes the text.
  model::RequestDetail d;
  d.Tool = "Bash";
  d.Command = "ls";
  d.Dir = "/w";
  d.Paths = {"a", "b"};
  d.Diff = "+x";
  d.Reason = "why";
  d.BlockedPath = "/etc";
  d.Actions = {"allow"};
  d.Subagent = "sa";
  d.Plan = "p";
  d.PlanFile = "p.md";
  // The one flag among the texts and lists; the empty detail above shows that false is left out.
  d.Review = true;
  d.Folder = "/f";
  d.Harness = "echo";
  d.Operation = "session.DeleteSession";
  d.Danger = "high";
  d.Target = "s2";
  d.Outcome = "gone";
  d.Agents = {"ada"};
  d.AgentsUnknown = {"bob"};
  EXPECT_EQ(api::ToJSON(Detail(d)),
            R"({"tool":"Bash","command":"ls","dir":"/w","paths":["a","b"],"diff":"+x",)"
            R"("reason":"why","blocked_path":"/etc","actions":["allow"],"subagent":"sa",)"
            R"("plan":"p","plan_file":"p.md","review":true,"folder":"/f","harness":"echo",)"
            R"("operation":"session.DeleteSession","danger":"high","target":"s2",)"
            R"("outcome":"gone","agents":["ada"],"agents_unknown":["bob"]})");

  // Agents without AgentsUnknown: each list is judged on its own, so the empty one is left out and
  // does not appear as [].
  model::RequestDetail lists_only;
  lists_only.Agents = {"ada"};
  EXPECT_EQ(api::ToJSON(Detail(lists_only)), R"({"agents":["ada"]})");
}

}  // namespace
}  // namespace quav::session::pack
