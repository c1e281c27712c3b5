// The memory, skill, flow and automation tools of the MCP server, each figure beside its baseline
// in the same run, the two taken in turns, on a scripted host over a Unix socket:
// - the requests each tool makes for one call in a session of a Subject (a table of counters);
// - a list_memories call beside its place reads and a bare ListMemories; goal: within 1.5 times;
// - a review search that reads 1,000 open reviews and finds none, beside ten bare pages of
//   ListMemoryReviews; goal: within 1.2 times;
// - a listing of 100 automations of the session's Subject beside as many bare requests (the page
//   and each automation read); goal: within 1.2 times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "app/ui/mcp/tool.h"
#include "base/context.h"
#include "server/api/model/automation.h"
#include "server/api/model/codec.h"
#include "server/api/model/flow.h"
#include "server/api/model/memory.h"
#include "server/api/model/session.h"
#include "server/api/model/skill.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
using client::testing::Canned;
using client::testing::Logged;
using client::testing::ScriptedHost;

// Calls MCP tools in process against a scripted host and compares them with the client requests
// that fetch the same data. Host scripts the answers, makes the client and collects the tools of
// the session profile; Call runs one tool by name. The three timed benchmarks measure the tool and
// then its bare requests in each pass, and put the medians, their ratio and the goal in counters.
// The time the library itself reports covers both halves, so the counters are the figures to read.
// BM_RequestsPerTool counts requests from the host's log instead, which is why that log is cleared
// before each call.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. With an even count it takes the
// upper of the two middle values: of 1,000 samples, the one at index 500. No samples give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The part after the last slash, which the handlers use as the id asked for. Without a slash
// find_last_of gives npos, npos + 1 wraps to 0, and the whole path comes back.
std::string Last(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string SessionAnswer() {
  api::GetSessionResult r;
  r.Summary = std::make_shared<api::SessionSummary>();
  r.Summary->Status = api::SessionStatus::IDLE;
  auto s = std::make_shared<api::Session>();
  s->ID = "se_self";
  // The project and Subject here are the ones that the scripted memories, reviews, skills and
  // automations carry, so those records belong to this session's place.
  s->ProjectID = "pr_1";
  s->SubjectID = "sj_1";
  s->Title = "a session of the benchmark";
  s->Harness = "claude";
  s->State = api::SessionState::ACTIVE;
  s->DeviceID = "dv_1";
  s->Version = "4";
  s->CreatedAt = s->UpdatedAt = "2026-01-01T00:00:00.000Z";
  r.Summary->Session = s;
  return api::ToJSON(r);
}

std::shared_ptr<api::Memory> MemoryOf(int i) {
  auto m = std::make_shared<api::Memory>();
  m->ID = "mm_" + std::to_string(i);
  m->Version = "2";
  m->Title = "how the deploys go, part " + std::to_string(i);
  m->Text = std::string(600, 'x');
  m->Tags = std::vector<std::string>{"deploy", "ci"};
  m->State = api::MemoryState::ACTIVE;
  m->MadeBy = "person";
  m->CreatedAt = m->UpdatedAt = "2026-01-01T00:00:00.000Z";
  // Odd numbers give a memory of the Subject, even ones a memory of the project with no SubjectID.
  // The twenty of the listing are therefore ten of each.
  m->Scope = i % 2 ? api::MemoryScope::SUBJECT : api::MemoryScope::PROJECT;
  m->ProjectID = "pr_1";
  if (i % 2) m->SubjectID = "sj_1";
  return m;
}

std::shared_ptr<api::Automation> AutomationOf(const std::string& id) {
  auto a = std::make_shared<api::Automation>();
  a->ID = id;
  a->Title = "nightly " + id;
  a->Kind = api::AutomationKind::PROMPT;
  a->State = api::AutomationState::ACTIVE;
  a->Prompt = std::make_shared<api::PromptTarget>();
  a->Prompt->Agent = "helper";
  a->Prompt->Subject = "sj_1";
  a->Prompt->Prompt = "look at the night's failures";
  a->Schedule = std::make_shared<api::AutomationSchedule>();
  a->Schedule->Cron = "0 3 * * *";
  a->Version = "1";
  a->CreatedBy = "ac_1";
  a->CreatedAt = a->UpdatedAt = "2026-01-01T00:00:00.000Z";
  return a;
}

// A host answering the memory, review, skill, flow and automation reads of one Subject's session.
class Host {
 public:
  Host() {
    host.Answer("session GetSession", SessionAnswer());
    {
      api::ListMemoriesResult r;
      r.Items.emplace();
      for (int i = 0; i < 20; ++i) r.Items->push_back(MemoryOf(i));
      // No cursor is set, so the listing is complete in one page.
      r.Page = std::make_shared<api::PageInfo>();
      // The answer is serialized once here; the handlers set with On that build a result do so
      // again for each request, in the tool's half and the bare half alike.
      host.Answer("memory ListMemories", api::ToJSON(r));
    }
    host.On("memory GetMemory", [](const Logged& l) {
      api::GetMemoryResult r;
      r.Memory = MemoryOf(1);
      // Whatever id is asked for exists: the record is that of MemoryOf(1) with its id replaced by
      // the last part of the path.
      r.Memory->ID = Last(l.path);
      return Canned{200, api::ToJSON(r)};
    });
    host.On("memory ListMemoryReviews", [](const Logged& l) {
      api::ListMemoryReviewsResult r;
      r.Items.emplace();
      // A request without a cursor gets rv_00 to rv_099, one with a cursor gets rv_n0 to rv_n99.
      // The id rv_none that the benchmarks search for is in neither, so a search has to read on.
      const std::string page = l.query.find("cursor=") == std::string::npos ? "0" : "n";
      for (int i = 0; i < 100; ++i) {
        auto v = std::make_shared<api::Review>();
        v->ID = "rv_" + page + std::to_string(i);
        v->RunID = "run_1";
        v->State = api::ReviewState::OPEN;
        v->CreatedAt = "2026-01-01T00:00:00.000Z";
        v->Candidate = std::make_shared<api::ReviewCandidate>();
        v->Candidate->Relation = "new";
        v->Candidate->Content = std::make_shared<api::ReviewContent>();
        v->Candidate->Content->Title = "t";
        v->Candidate->Content->Text = std::string(300, 'y');
        v->Candidate->Content->Tags = std::vector<std::string>{};
        v->Candidate->Content->SubjectID = "sj_1";
        v->Evidence = std::make_shared<api::ReviewEvidence>();
        v->Evidence->Sources = std::vector<std::string>{};
        r.Items->push_back(v);
      }
      r.Page = std::make_shared<api::PageInfo>();
      // Each page names a next one, so this list has no end of its own and a reader has to stop by
      // its own limit.
      r.Page->NextCursor = "next";
      return Canned{200, api::ToJSON(r)};
    });
    {
      api::ListAutomationsResult r;
      r.Items.emplace();
      for (int i = 0; i < 100; ++i) {
        auto s = std::make_shared<api::AutomationSummary>();
        s->ID = "au_" + std::to_string(i);
        s->Title = "nightly";
        s->Kind = api::AutomationKind::PROMPT;
        s->State = api::AutomationState::ACTIVE;
        s->UpdatedAt = "2026-01-01T00:00:00.000Z";
        r.Items->push_back(s);
      }
      r.Page = std::make_shared<api::PageInfo>();
      // The listing is captured by value because r is gone once this block ends. Only a query with
      // state=1 gets the hundred automations; other states get an empty page, so none is listed
      // twice.
      host.On("automation ListAutomations", [active = api::ToJSON(r)](const Logged& l) {
        if (l.query.find("state=1") != std::string::npos) return Canned{200, active};
        return Canned{200, R"({"items":[],"page":{}})"};
      });
    }
    host.On("automation GetAutomation", [](const Logged& l) {
      api::GetAutomationResult r;
      // The id comes from the path, so reading au_0 to au_99 from the listing gives each
      // automation under its own id.
      r.Automation = AutomationOf(Last(l.path));
      return Canned{200, api::ToJSON(r)};
    });
    host.On("project GetSkill", [](const Logged& l) {
      api::SkillResult r;
      r.Skill = std::make_shared<api::Skill>();
      r.Skill->ID = Last(l.path);
      r.Skill->Name = "s";
      r.Skill->ProjectID = "pr_1";
      r.Skill->SubjectID = "sj_1";
      r.Skill->Version = "1";
      r.Skill->CreatedAt = r.Skill->UpdatedAt = "2026-01-01T00:00:00.000Z";
      return Canned{200, api::ToJSON(r)};
    });
    // These lists are empty, so the counts for the tools that read them show the requests made
    // when there is nothing to list.
    host.Answer("project ListSkills", R"({"items":[],"page":{},"can_manage":true})");
    host.Answer("flow ListFlows", R"({"items":[],"page":{}})");
    host.Answer("flow ListSubjectFlowRuns", R"({"items":[],"page":{}})");
    host.Answer("intake RecallDeviceMemories", R"({"items":[]})");
    c.Client = std::make_shared<client::Client>(host.NewClient());
    c.session = "se_self";
    for (mcp::Tool& t : mcp::Tools("session")) tools.push_back(std::move(t));
  }

  // Finds the tool by a linear search and runs it on the caller's thread. An unknown name and a
  // tool that throws both give null, so a benchmark goes on after a failure, and requests made
  // before the throw stay in the host's log.
  nlohmann::json Call(const std::string& name, const nlohmann::json& args) {
    for (const mcp::Tool& t : tools) {
      if (t.Name != name) continue;
      try {
        return t.call(base::Context(), c, mcp::Args(args));
      } catch (const std::exception&) {
        return nullptr;
      }
    }
    return nullptr;
  }

  // Declared first and so destroyed last, after the client that was made from it.
  ScriptedHost host;
  mcp::conn c;
  std::vector<mcp::Tool> tools;
};

void BM_RequestsPerTool(benchmark::State& state) {
  Host h;
  // Arguments are given as json::object() where there are none, since an empty nlohmann::json
  // would be null and not an object.
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"list_memories", nlohmann::json::object()},
      {"edit_memory", {{"id", "mm_1"}, {"text", "t"}}},
      {"memory_reviews", nlohmann::json::object()},
      {"decide_memory_review", {{"id", "rv_none"}, {"decision", "approve"}}},
      {"recall_device_memory", nlohmann::json::object()},
      {"skills", nlohmann::json::object()},
      {"read_skill", {{"id", "sk_1"}}},
      {"flows", nlohmann::json::object()},
      {"flow_runs", nlohmann::json::object()},
      {"automations", nlohmann::json::object()},
      {"read_automation", {{"id", "au_1"}}},
  };
  for (auto _ : state) {
    for (const auto& [tool, args] : calls) {
      // Clearing here makes the size read after the call the requests of this tool alone.
      h.host.ClearRequests();
      h.Call(tool, args);
      state.counters[tool] = static_cast<double>(h.host.Requests().size());
    }
  }
}
// The counters are assigned, not added up, so one pass is enough and further ones would only
// overwrite them.
BENCHMARK(BM_RequestsPerTool)->Iterations(1);

void BM_ListMemoriesBesideItsBareRequests(benchmark::State& state) {
  Host h;
  std::vector<double> tool, bare;
  int n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(h.Call("list_memories", nlohmann::json::object()));
    auto t1 = Clock::now();
    // The baseline is two requests: the session, then one page of 20 memories for the project and
    // session the tool works in.
    benchmark::DoNotOptimize(h.c.Client->GetSession(base::Context(), "se_self"));
    api::ListMemoriesRequest req;
    req.Limit = 20;
    req.ProjectID = "pr_1";
    req.SessionID = "se_self";
    benchmark::DoNotOptimize(h.c.Client->ListMemories(base::Context(), req));
    auto t2 = Clock::now();
    tool.push_back(Micros(t1 - t0));
    bare.push_back(Micros(t2 - t1));
    // Keeps the host's log from growing through the run. It comes after t2 was taken, so neither
    // half pays for it.
    if (++n % 500 == 0) h.host.ClearRequests();
  }
  const double t = Median(tool), b = Median(bare);
  state.counters["tool_us"] = t;
  state.counters["bare_us"] = b;
  state.counters["ratio"] = t / b;
  // The comparison is stored as 1 or 0. Medians of 300 and 200 microseconds give a ratio of 1.5,
  // which still meets the goal.
  state.counters["goal_met"] = t / b <= 1.5;
}
BENCHMARK(BM_ListMemoriesBesideItsBareRequests)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_ReviewSearchBesideTenPages(benchmark::State& state) {
  Host h;
  std::vector<double> tool, bare;
  for (auto _ : state) {
    h.host.ClearRequests();
    auto t0 = Clock::now();
    // The id is on no page, so this times the search itself; Call turns an exception into null,
    // and the pass is timed either way.
    benchmark::DoNotOptimize(
        h.Call("decide_memory_review", {{"id", "rv_none"}, {"decision", "approve"}}));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(h.c.Client->GetSession(base::Context(), "se_self"));
    api::ListMemoryReviewsRequest req;
    req.Limit = 100;
    // The first request has no cursor and the nine after it send "next", the cursor the host hands
    // out. Ten pages of 100 make 1,000 reviews, and with the session read the baseline is 11
    // requests.
    for (int i = 0; i < 10; ++i) {
      benchmark::DoNotOptimize(h.c.Client->ListMemoryReviews(base::Context(), req));
      req.Cursor = "next";
    }
    auto t2 = Clock::now();
    tool.push_back(Micros(t1 - t0));
    bare.push_back(Micros(t2 - t1));
  }
  const double t = Median(tool), b = Median(bare);
  state.counters["tool_us"] = t;
  state.counters["bare_us"] = b;
  state.counters["ratio"] = t / b;
  state.counters["goal_met"] = t / b <= 1.2;
}
BENCHMARK(BM_ReviewSearchBesideTenPages)->Unit(benchmark::kMicrosecond)->Iterations(100);

void BM_HundredAutomationsBesideTheirRequests(benchmark::State& state) {
  Host h;
  std::vector<double> tool, bare;
  for (auto _ : state) {
    h.host.ClearRequests();
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(h.Call("automations", nlohmann::json::object()));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(h.c.Client->GetSession(base::Context(), "se_self"));
    // The host answers one of these two states with the hundred automations and the other with an
    // empty page.
    for (api::AutomationState s : {api::AutomationState::ACTIVE, api::AutomationState::PAUSED}) {
      api::ListAutomationsRequest req;
      req.State = s;
      req.Limit = 100;
      benchmark::DoNotOptimize(h.c.Client->ListAutomations(base::Context(), req));
    }
    // The ids are those of the scripted listing, read one after another. With the session and the
    // two listings the baseline comes to 103 requests.
    for (int i = 0; i < 100; ++i) {
      benchmark::DoNotOptimize(
          h.c.Client->GetAutomation(base::Context(), "au_" + std::to_string(i)));
    }
    auto t2 = Clock::now();
    tool.push_back(Micros(t1 - t0));
    bare.push_back(Micros(t2 - t1));
  }
  const double t = Median(tool), b = Median(bare);
  state.counters["tool_us"] = t;
  state.counters["bare_us"] = b;
  // Taken from the two medians, so a few slow passes on either side hardly move it.
  state.counters["ratio"] = t / b;
  state.counters["goal_met"] = t / b <= 1.2;
}
BENCHMARK(BM_HundredAutomationsBesideTheirRequests)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
}  // namespace quav

BENCHMARK_MAIN();
