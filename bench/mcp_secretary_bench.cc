// The secretary's and the person's MCP tools, each figure beside its baseline in the same run, the
// two taken in turns, on a scripted host over a Unix socket:
// - tools/list of the secretary's 83 tools through the stdio loop (the line in, the answer line
//   out), beside nlohmann writing the same answer; goal: within 1.5 times;
// - `sessions` with everywhere over 50 devices of 200 sessions each, beside the same over 10:
//   linear in the sessions (goal: the time per session within 1.5 times of the smaller tree's),
//   and the names of a page's Projects and Subjects and each Project's kept-out verdict read once
//   each (a Project's name and its verdict are two reads);
// - slimming the cards of a 1 MB chat read of 1,000 carded messages (read, slimmed, written),
//   beside one nlohmann parse and write of the same answer; goal: within 2 times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "app/ui/mcp/chats.h"
#include "app/ui/mcp/mcp.h"
#include "app/ui/mcp/tool.h"
#include "app/ui/mcp/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "bench/mcp_rig.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
using benchrig::Served;
using client::testing::Canned;
using client::testing::Logged;
using client::testing::ScriptedHost;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ToolsList83BesideNlohmann(benchmark::State& state) {
  ScriptedHost host;
  const client::Client c = host.NewClient();
  Served served(c, "secretary", "se_sec");
  const std::string ask = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const nlohmann::json answer = nlohmann::json::parse(served.Ask(ask));
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string line = served.Ask(ask);
    benchmark::DoNotOptimize(line);
    auto t1 = Clock::now();
    std::string written = answer.dump();
    benchmark::DoNotOptimize(written);
    auto t2 = Clock::now();
    ours.push_back(Micros(t1 - t0));
    theirs.push_back(Micros(t2 - t1));
  }
  const double o = Median(ours), t = Median(theirs);
  state.counters["tools"] = static_cast<double>(answer["result"]["tools"].size());
  state.counters["answer_kib"] = static_cast<double>(answer.dump().size()) / 1024;
  state.counters["tools_list_us"] = o;
  state.counters["nlohmann_us"] = t;
  state.counters["ratio"] = o / t;
  state.counters["goal_met"] = o / t <= 1.5;
}
BENCHMARK(BM_ToolsList83BesideNlohmann)->Unit(benchmark::kMicrosecond)->Iterations(2000);

constexpr int kProjects = 20;  // each with two Subjects, in one of four organizations
constexpr int kOrgs = 4;

// The device tree of that many devices of 200 sessions each, spread over the Projects and their
// Subjects; a device's statuses move some of them on.
std::string Tree(int devices) {
  api::ListTreeResult tree;
  tree.Devices.emplace();
  for (int d = 0; d < devices; ++d) {
    auto dev = std::make_shared<api::TreeDevice>();
    dev->Device = std::make_shared<api::Device>();
    dev->Device->ID = "dv_" + std::to_string(d);
    dev->Device->Name = "device " + std::to_string(d);
    dev->Device->Online = d % 3 != 0;
    dev->Sessions.emplace();
    dev->Statuses.emplace();
    for (int i = 0; i < 200; ++i) {
      auto s = std::make_shared<api::Session>();
      const int n = d * 200 + i;
      s->ID = "se_" + std::to_string(d) + "_" + std::to_string(i);
      s->Title = "work on the thing number " + std::to_string(n);
      s->Harness = "claude";
      s->State = api::SessionState::ACTIVE;
      s->DeviceID = dev->Device->ID;
      s->AgentName = "builder";
      s->ProjectID = "pr_" + std::to_string(n / 10 % kProjects);
      s->SubjectID = "sj_" + std::to_string(n / 10 % (2 * kProjects));
      s->Workdir = "/home/someone/work/project-" + std::to_string(n % kProjects);
      s->Version = "3";
      s->CreatedAt = "2026-01-01T00:00:00.000Z";
      s->UpdatedAt = fmt::format("2026-0{}-{:02}T{:02}:00:00.000Z", 1 + n % 9, 1 + n % 28, n % 24);
      dev->Sessions->push_back(s);
      if (i % 10 == 0) {
        auto st = std::make_shared<api::SessionStatusNow>();
        st->Session = s->ID;
        st->Status = api::SessionStatus::WORKING;
        st->LastActivity = "2026-10-01T00:00:00.000Z";
        dev->Statuses->push_back(st);
      }
    }
    tree.Devices->push_back(dev);
  }
  return api::ToJSON(tree);
}

// A host whose tree is that large, whose Projects, Subjects and organizations' settings answer.
class TreeHost {
 public:
  explicit TreeHost(int devices) {
    host.Answer("devices ListTree", Tree(devices));
    host.On("project GetProject", [](const Logged& l) {
      const std::string id = l.path.substr(l.path.find_last_of('/') + 1);
      api::GetProjectResult r;
      r.Project = std::make_shared<api::Project>();
      r.Project->ID = id;
      r.Project->Name = "Project " + id;
      r.Project->Org = "org_" + std::to_string(std::stoi(id.substr(3)) % kOrgs);
      r.Project->State = api::ProjectState::ACTIVE;
      r.Project->Repos = std::vector<std::shared_ptr<api::ProjectRepo>>{};
      r.Project->CreatedBy = "acc_bob";
      r.Project->Version = "1";
      r.Project->CreatedAt = r.Project->UpdatedAt = "2026-01-01T00:00:00.000Z";
      return Canned{200, api::ToJSON(r)};
    });
    host.On("project GetSubject", [](const Logged& l) {
      const std::string id = l.path.substr(l.path.find_last_of('/') + 1);
      api::GetSubjectResult r;
      r.Subject = std::make_shared<api::Subject>();
      r.Subject->ID = id;
      r.Subject->Project = "pr_0";
      r.Subject->Title = "Subject " + id;
      r.Subject->State = api::SubjectState::OPEN;
      r.Subject->Manager = r.Subject->CreatedBy = "acc_bob";
      r.Subject->Version = "1";
      r.Subject->CreatedAt = r.Subject->UpdatedAt = "2026-01-01T00:00:00.000Z";
      return Canned{200, api::ToJSON(r)};
    });
    host.On("memory ListOrgSettings", [](const Logged& l) {
      api::ListOrgSettingsResult r;
      auto off = std::make_shared<api::SettingField>();
      off->Name = "memory.off";
      off->Value = l.path.find("/org_0/") != std::string::npos ? "true" : "false";
      off->Options = std::vector<std::string>{};
      r.Items = std::vector<std::shared_ptr<api::SettingField>>{off};
      return Canned{200, api::ToJSON(r)};
    });
  }
  ScriptedHost host;
};

struct Listing {
  double us = 0;
  double tree_us = 0;  // a bare ListTree of the same tree
  // The most reads of one Project (its name and its verdict), and of one Subject (its name), in
  // the last call.
  size_t most_project = 0;
  size_t most_subject = 0;
  size_t rows = 0;
  size_t kept = 0;  // rows of them redacted
};

// The median time of a page of 100 of the everywhere listing, in turns with a bare read of the
// tree.
Listing Everywhere(int devices, int rounds) {
  TreeHost h(devices);
  mcp::conn c{.Client = std::make_shared<client::Client>(h.host.NewClient()),
              .session = "se_sec",
              .secretary = true};
  mcp::Tool tool;
  for (mcp::Tool& t : mcp::Tools("secretary")) {
    if (t.Name == "sessions") tool = t;
  }
  const nlohmann::json args = {{"everywhere", true}, {"limit", 100}, {"cursor", "t100"}};
  std::vector<double> took, bare;
  Listing out;
  for (int i = 0; i < rounds; ++i) {
    h.host.ClearRequests();
    auto t0 = Clock::now();
    nlohmann::json got = tool.call(base::Context(), c, mcp::Args(args));
    took.push_back(Micros(Clock::now() - t0));
    out.rows = got["sessions"].size();
    out.kept = 0;
    for (const nlohmann::json& row : got["sessions"]) {
      out.kept += row.contains("kept_out_of_memory");
    }
    std::map<std::string, size_t> reads;  // by op and path
    for (const Logged& l : h.host.Requests()) ++reads[l.op + " " + l.path];
    out.most_project = out.most_subject = 0;
    for (const auto& [what, n] : reads) {
      if (what.starts_with("project GetProject ")) out.most_project = std::max(out.most_project, n);
      if (what.starts_with("project GetSubject ")) out.most_subject = std::max(out.most_subject, n);
    }
    // Beside it, the tree alone as the client reads it.
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(c.Client->ListTree(base::Context()));
    bare.push_back(Micros(Clock::now() - t1));
  }
  out.us = Median(took);
  out.tree_us = Median(bare);
  return out;
}

void BM_SessionsEverywhere50DevicesOf200(benchmark::State& state) {
  Listing small, big;
  for (auto _ : state) {
    small = Everywhere(10, 5);
    big = Everywhere(50, 5);
  }
  const double per_small = small.us / (10 * 200), per_big = big.us / (50 * 200);
  state.counters["devices10_us"] = small.us;
  state.counters["devices50_us"] = big.us;
  state.counters["per_session_10_us"] = per_small;
  state.counters["per_session_50_us"] = per_big;
  state.counters["rows"] = static_cast<double>(big.rows);
  state.counters["kept_rows"] = static_cast<double>(big.kept);
  state.counters["bare_tree50_us"] = big.tree_us;
  state.counters["most_reads_of_a_project"] = static_cast<double>(big.most_project);
  state.counters["most_reads_of_a_subject"] = static_cast<double>(big.most_subject);
  state.counters["goal_met"] =
      per_big <= 1.5 * per_small && big.most_project <= 2 && big.most_subject <= 1;
}
BENCHMARK(BM_SessionsEverywhere50DevicesOf200)->Unit(benchmark::kMillisecond)->Iterations(3);

// A chat read of 1,000 messages each with a card of about a kilobyte: text blocks, inputs with
// choices and submit actions.
std::string CardedChat() {
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    nlohmann::json card = {
        {"type", "AdaptiveCard"},
        {"version", "1.5"},
        {"body",
         {{{"type", "TextBlock"}, {"text", "Deploy number " + std::to_string(i) + " is ready"}},
          {{"type", "TextBlock"},
           {"text", "It changes the build, the tests and the release notes; look it over."},
           {"wrap", true}},
          {{"type", "FactSet"},
           {"facts",
            {{{"title", "Branch"}, {"value", "release/" + std::to_string(i)}},
             {{"title", "Checks"}, {"value", "all passed, in 12 minutes on two runners"}}}}},
          {{"type", "Input.ChoiceSet"},
           {"id", "when"},
           {"label", "When"},
           {"choices",
            {{{"title", "Now"}, {"value", "now"}},
             {{"title", "Tonight"}, {"value", "tonight"}},
             {{"title", "Tomorrow"}, {"value", "tomorrow"}}}}},
          {{"type", "Input.Text"}, {"id", "note"}, {"label", "A note"}, {"isMultiline", true}}}},
        {"actions",
         {{{"type", "Action.Submit"}, {"id", "go"}, {"title", "Deploy"}},
          {{"type", "Action.Submit"}, {"id", "wait"}, {"title", "Wait"}},
          {{"type", "Action.OpenUrl"}, {"title", "Open"}, {"url", "https://example.com/d"}}}}};
    messages.push_back({{"id", "msg_" + std::to_string(i)},
                        {"seq", i + 1},
                        {"author", "acc_cara"},
                        {"at", "2026-01-01T00:00:00.000Z"},
                        {"body", "Deploy " + std::to_string(i) + "?"},
                        {"adaptive_card", card.dump()},
                        {"card_version", 1 + i % 3}});
  }
  return nlohmann::json{{"chat", {{"id", "ch_1"}, {"with", "acc_cara"}}},
                        {"messages", messages},
                        {"page", {{"next_cursor", ""}}}}
      .dump();
}

void BM_SlimCards1MBBesideOneParseAndWrite(benchmark::State& state) {
  const std::string text = CardedChat();
  std::vector<double> ours, read, slim, theirs;
  for (auto _ : state) {
    auto t0 = Clock::now();
    mcp::Json v = mcp::ReadTree(text, false);
    auto t1 = Clock::now();
    mcp::slimCards(v);
    auto t2 = Clock::now();
    std::string written = mcp::ToJSON(v, true);
    benchmark::DoNotOptimize(written);
    auto t3 = Clock::now();
    nlohmann::json j = nlohmann::json::parse(text);
    std::string dumped = j.dump(1);
    benchmark::DoNotOptimize(dumped);
    auto t4 = Clock::now();
    ours.push_back(Micros(t3 - t0) / 1000);
    read.push_back(Micros(t1 - t0) / 1000);
    slim.push_back(Micros(t2 - t1) / 1000);
    theirs.push_back(Micros(t4 - t3) / 1000);
  }
  const double o = Median(ours), t = Median(theirs);
  state.counters["read_mib"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["ours_ms"] = o;
  state.counters["of_it_read_ms"] = Median(read);
  state.counters["of_it_slim_ms"] = Median(slim);
  state.counters["nlohmann_ms"] = t;
  state.counters["ratio"] = o / t;
  state.counters["goal_met"] = o / t <= 2;
}
BENCHMARK(BM_SlimCards1MBBesideOneParseAndWrite)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace quav

BENCHMARK_MAIN();
