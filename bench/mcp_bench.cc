// The MCP server, each figure beside its baseline in the same run, the two taken in turns:
// - a `context` call through the whole stdio loop (a line in, the host asked over its socket, the
//   indented answer out) beside a bare GetSession on a kept-alive connection of the same socket,
//   and beside one on a connection of its own; goal: within 1.5 times the kept-alive one;
// - the same through the program, `quav mcp --profile session` inside a session, its lines on
//   pipes: each program of QUAV_PROGRAMS (a list split by spaces; counters numbered from the
//   second on) when it is set, else this tree's, all in turns, against the scripted host and
//   against a resident host (`quav serve` of the last program, an echo session); goal: within
//   1.5 times the kept-alive GetSession;
// - reading a line of 8 MiB into its message and writing its params indented, beside nlohmann's
//   parse and dump(1) of the same line; goal: within 1.5 times;
// - a `wait` from the moment a session's status moves on the host to its answer, p50 and p99;
//   goal: within 50 ms; and the requests it makes while nothing moves between its re-polls
//   (counted over a few seconds of waiting; goal: none).
// The host is a scripted one on a Unix socket, answering as a host does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "app/pkg/client/testing/status_feed.h"
#include "app/ui/mcp/mcp.h"
#include "app/ui/mcp/wire.h"
#include "base/build_tree_testing.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "bench/mcp_rig.h"
#include "bench/process_rig.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
using benchrig::Served;
using client::testing::Canned;
using client::testing::Logged;
using client::testing::ScriptedHost;

extern "C" char** environ;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A session record as the host answers GetSession.
std::string SessionAnswer(const std::string& id) {
  api::GetSessionResult r;
  r.Summary = std::make_shared<api::SessionSummary>();
  r.Summary->Status = api::SessionStatus::IDLE;
  auto s = std::make_shared<api::Session>();
  s->ID = id;
  s->Title = "a session of the benchmark";
  s->Harness = "claude";
  s->State = api::SessionState::ACTIVE;
  s->DeviceID = "dv_1";
  s->Version = "4";
  s->CreatedAt = s->UpdatedAt = "2026-01-01T00:00:00.000Z";
  s->Workdir = "/home/someone/work/project";
  s->AgentName = "helper";
  r.Summary->Session = s;
  return api::ToJSON(r);
}

const std::string kContextCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                                 R"({"name":"context","arguments":{}}})";

// The `context` call of each asker beside a GetSession of `session` on a kept-alive connection
// and one on a connection of its own (`fresh`; the kept one its KeptAlive copy), all in turns;
// their medians and each asker's ratios (the first asker's counters unnumbered, the others'
// numbered from 1). `every1000` runs after each thousandth round.
void ContextBesideGets(benchmark::State& state, const client::Client& fresh,
                       const std::string& session,
                       const std::vector<std::function<std::string()>>& askers,
                       const std::function<void()>& every1000 = nullptr) {
  const client::Client kept = fresh.KeptAlive();
  std::vector<std::vector<double>> tool(askers.size());
  std::vector<double> bare, dialled;
  int n = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < askers.size(); ++i) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(askers[i]());
      tool[i].push_back(Micros(Clock::now() - t0));
    }
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(kept.GetSession(base::Context(), session));
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(fresh.GetSession(base::Context(), session));
    auto t3 = Clock::now();
    bare.push_back(Micros(t2 - t1));
    dialled.push_back(Micros(t3 - t2));
    if (++n % 1000 == 0 && every1000) every1000();
  }
  const double b = Percentile(bare, 0.5), d = Percentile(dialled, 0.5);
  state.counters["kept_get_us"] = b;
  state.counters["new_get_us"] = d;
  for (size_t i = 0; i < askers.size(); ++i) {
    const std::string at = i == 0 ? "" : "_" + std::to_string(i);
    const double t = Percentile(tool[i], 0.5);
    state.counters["context_us" + at] = t;
    state.counters["ratio" + at] = t / b;
    state.counters["ratio_new" + at] = t / d;
    state.counters["goal_met" + at] = t / b <= 1.5;
  }
}

void BM_ContextCallBesideGetSession(benchmark::State& state) {
  ScriptedHost host;
  host.Answer("session GetSession", SessionAnswer("se_self"));
  const client::Client c = host.NewClient();
  Served served(c, "session", "se_self");
  ContextBesideGets(state, host.NewClient(), "se_self", {[&] { return served.Ask(kContextCall); }},
                    [&] { host.ClearRequests(); });
}
BENCHMARK(BM_ContextCallBesideGetSession)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// `quav mcp --profile session` inside a session of the host on that socket, in a home of its
// own, its standard input and output on pipes.
class Program {
 public:
  Program(const std::string& program, const std::string& socket, const std::string& session) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw base::ErrnoError("pipe", errno);
    }
    std::vector<std::string> env = bench::OwnEnv();
    env.push_back("HOME=" + home_.path());
    env.push_back("QUAV_SOCKET=" + socket);
    env.push_back("QUAV_SESSION=" + session);
    std::vector<std::string> argv = {program, "mcp", "--profile", "session"};
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = base::Fd(in[1]);
    out_ = base::Fd(out[0]);
    if (rc != 0) throw base::ErrnoError("spawn " + program, rc);
  }
  ~Program() {
    in_.Reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string Ask(const std::string& line) {
    base::WriteAll(in_.get(), line + "\n");
    std::string got;
    if (!benchrig::ReadLine(out_.get(), buf_, &got)) throw base::Error("quav mcp ended");
    return got;
  }

 private:
  base::TempDir home_{"mcp-bench"};
  pid_t pid_ = -1;
  base::Fd in_, out_;
  std::string buf_;
};

// The programs of QUAV_PROGRAMS (split by spaces) when it is set, else this tree's.
std::vector<std::string> Programs() {
  std::vector<std::string> programs;
  if (const char* list = std::getenv("QUAV_PROGRAMS"); list != nullptr && *list != '\0') {
    std::istringstream words(list);
    for (std::string w; words >> w;) programs.push_back(w);
  } else {
    programs.push_back(QUAV_BIN);
  }
  return programs;
}

// Starts `quav mcp` of every program, initialized, its context call tried once; its askers.
bool StartPrograms(benchmark::State& state, const std::string& socket, const std::string& session,
                   std::vector<std::unique_ptr<Program>>& mcp,
                   std::vector<std::function<std::string()>>& askers) {
  for (const std::string& program : Programs()) {
    Program& p = *mcp.emplace_back(std::make_unique<Program>(program, socket, session));
    p.Ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    if (p.Ask(kContextCall).find("\"isError\":true") != std::string::npos) {
      state.SkipWithError("the context call failed");
      return false;
    }
    askers.push_back([&p] { return p.Ask(kContextCall); });
  }
  return true;
}

void BM_ProgramContextCall(benchmark::State& state) {
  ScriptedHost host;
  host.Answer("session GetSession", SessionAnswer("se_self"));
  std::vector<std::unique_ptr<Program>> mcp;
  std::vector<std::function<std::string()>> askers;
  if (!StartPrograms(state, host.socket(), "se_self", mcp, askers)) return;
  ContextBesideGets(state, host.NewClient(), "se_self", askers, [&] { host.ClearRequests(); });
}
BENCHMARK(BM_ProgramContextCall)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The output of a command of the program run to its end in that environment.
std::string Output(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out = -1;
  const pid_t pid = bench::SpawnPiped(argv, &out, &env);
  if (pid < 0) throw base::Error("spawn " + argv[0]);
  base::Fd read_end(out);
  std::string said;
  char chunk[65536];
  for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) > 0;) {
    said.append(chunk, static_cast<size_t>(n));
  }
  ::waitpid(pid, nullptr, 0);
  return said;
}

// A resident host, `quav serve` of the last program, in a home of its own with an echo agent and
// one session of it; stopped when it goes.
class RunningHost {
 public:
  RunningHost() {
    const std::string program = Programs().back();
    env_ = bench::OwnEnv();
    env_.push_back("HOME=" + dir_.path());
    env_.push_back("QUAV_CONFIG=" + dir_.path() + "/conf");
    env_.push_back("QUAV_DATA_DIR=" + dir_.path() + "/data");
    env_.push_back("QUAV_HARNESS_CONNECT=off");
    base::MakeDirs(dir_.path() + "/conf", 0700);
    base::MakeDirs(dir_.path() + "/work", 0700);
    base::WriteFileAtomic(
        dir_.path() + "/conf/entrypoint.json",
        R"({"session": {"harnesses": {"echo": {"adapter": "echo", "command": ["cat"]}}}})", 0600);
    pid_ = bench::SpawnQuiet({program, "serve"}, &env_);
    if (pid_ < 0) throw base::Error("spawn " + program);
    socket_ = dir_.path() + "/data/quav.sock";
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (::access((socket_ + ".token").c_str(), F_OK) != 0) {
      if (Clock::now() > until) throw base::Error("quav serve did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Output({program, "agent", "create", "demo", "--harness", "echo", "--workdir",
            dir_.path() + "/work", "--json"},
           env_);
    nlohmann::json made = nlohmann::json::parse(
        Output({program, "session", "create", "demo", "--title", "Bench", "--json"}, env_), nullptr,
        false);
    if (made.is_object() && made.contains("session")) {
      session_ = made["session"].value("id", "");
    }
    token_ = std::string(base::ReadFile(socket_ + ".token"));
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }
  ~RunningHost() {
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& socket() const { return socket_; }
  const std::string& session() const { return session_; }
  const std::string& token() const { return token_; }

 private:
  base::TempDir dir_{"qmb"};  // short: the socket's path must fit a socket address
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  std::string socket_, session_, token_;
};

void BM_ProgramContextCallOnARunningHost(benchmark::State& state) {
  RunningHost host;
  if (host.session().empty()) {
    state.SkipWithError("no session was made");
    return;
  }
  std::vector<std::unique_ptr<Program>> mcp;
  std::vector<std::function<std::string()>> askers;
  if (!StartPrograms(state, host.socket(), host.session(), mcp, askers)) return;
  ContextBesideGets(state, client::Client::NewSocket(host.socket(), host.token()), host.session(),
                    askers);
}
BENCHMARK(BM_ProgramContextCallOnARunningHost)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A tools/call whose arguments fill 8 MiB with what agents send: texts, numbers, lists, objects.
std::string BigLine() {
  nlohmann::json items = nlohmann::json::array();
  std::string line;
  for (int i = 0; line.size() < (size_t{8} << 20) - 4096; ++i) {
    items.push_back(
        {{"id", "se_" + std::to_string(i)},
         {"text", "a line of what an agent said <with> markup & more, number " + std::to_string(i)},
         {"seq", i},
         {"score", i * 0.25},
         {"tags", {"one", "two", "three"}},
         {"done", i % 2 == 0}});
    if (i % 4096 == 4095) {
      line = nlohmann::json{{"jsonrpc", "2.0"},
                            {"id", 7},
                            {"method", "tools/call"},
                            {"params", {{"name", "x"}, {"arguments", {{"items", items}}}}}}
                 .dump();
    }
  }
  return line;
}

void BM_Line8MiBBesideNlohmann(benchmark::State& state) {
  const std::string line = BigLine();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::optional<mcp::Message> m = mcp::ReadMessage(line);
    std::string written = mcp::ToJSON(m->params, true);
    benchmark::DoNotOptimize(written);
    auto t1 = Clock::now();
    nlohmann::json j = nlohmann::json::parse(line);
    std::string dumped = j["params"].dump(1);
    benchmark::DoNotOptimize(dumped);
    auto t2 = Clock::now();
    ours.push_back(Micros(t1 - t0) / 1000);
    theirs.push_back(Micros(t2 - t1) / 1000);
  }
  const double o = Percentile(ours, 0.5), t = Percentile(theirs, 0.5);
  state.counters["line_mib"] = static_cast<double>(line.size()) / (1 << 20);
  state.counters["ours_ms"] = o;
  state.counters["nlohmann_ms"] = t;
  state.counters["ratio"] = o / t;
  state.counters["goal_met"] = o / t <= 1.5;
}
BENCHMARK(BM_Line8MiBBesideNlohmann)->Unit(benchmark::kMillisecond)->Iterations(20);

// A host of two idle sessions whose statuses the benchmark moves; each move brings a message.
class WaitHost {
 public:
  WaitHost() {
    feed_.Attach(host);
    host.On("session GetSession", [](const Logged& l) {
      return Canned{200, SessionAnswer(l.path.substr(l.path.find_last_of('/') + 1))};
    });
    host.On("session ListMessages", [this](const Logged&) {
      api::ListMessagesResult r;
      r.Items.emplace();
      auto m = std::make_shared<api::Message>();
      m->ID = "ms_1";
      m->Seq = seq_.load();
      m->Author = api::MessageAuthor::AGENT;
      m->Text = "said";
      m->Final = true;
      m->RuntimeID = "rt_1";
      m->CreatedAt = m->UpdatedAt = "2026-01-01T00:00:00.000Z";
      r.Items->push_back(m);
      r.Next = m->Seq;
      return Canned{200, api::ToJSON(r)};
    });
    host.Answer("sessions GetSessionMeta",
                client::testing::Envelope(api::Code::NOT_FOUND, "no board entry", "id"), 404);
  }
  // The session said something and its status moved.
  void Move(const std::string& id) {
    ++seq_;
    feed_.Move(id);
  }
  // Starts a wait: the status sequence moves on first (a session nobody waits on), so that the
  // new wait's long poll, which asks after it, is told from one a wait before it left in flight;
  // then waits until that poll has reached the host.
  void StartWait(Served& served, const std::string& call) {
    feed_.Move("se_elsewhere");
    const std::string poll = "after=" + std::to_string(feed_.Next()) + "&wait_ms=25000";
    served.Send(call);
    host.AwaitRequest(
        [&](const Logged& l) { return l.op == "session WaitSessions" && l.query == poll; },
        std::chrono::seconds(30));
  }

  client::testing::StatusFeed feed_;  // first: the host, which reads it, stops before it goes
  std::atomic<int64_t> seq_{1};
  ScriptedHost host;
};

void BM_WaitFromAStatusMoveToItsAnswer(benchmark::State& state) {
  WaitHost h;
  const client::Client c = h.host.NewClient();
  Served served(c, "session", "se_self");
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                           R"({"name":"wait","arguments":{"session_ids":["se_b","se_c"]}}})";
  std::vector<double> latency;
  for (auto _ : state) {
    h.host.ClearRequests();
    h.StartWait(served, call);
    auto t0 = Clock::now();
    h.Move("se_b");
    benchmark::DoNotOptimize(served.Line());
    latency.push_back(Micros(Clock::now() - t0) / 1000);
  }
  state.counters["p50_ms"] = Percentile(latency, 0.5);
  state.counters["p99_ms"] = Percentile(latency, 0.99);
  state.counters["goal_met"] = Percentile(latency, 0.99) <= 50;
}
BENCHMARK(BM_WaitFromAStatusMoveToItsAnswer)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_WaitIdleBetweenRepolls(benchmark::State& state) {
  WaitHost h;
  const client::Client c = h.host.NewClient();
  Served served(c, "session", "se_self");
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                           R"({"name":"wait","arguments":{"session_ids":["se_b","se_c"],)"
                           R"("timeout_seconds":3}}})";
  size_t idle_requests = 0;
  for (auto _ : state) {
    h.host.ClearRequests();
    h.StartWait(served, call);
    const size_t at_rest = h.host.Requests().size();
    benchmark::DoNotOptimize(served.Line());
    idle_requests += h.host.Requests().size() - at_rest;
  }
  state.counters["idle_requests"] = static_cast<double>(idle_requests);
  state.counters["goal_met"] = idle_requests == 0;
}
BENCHMARK(BM_WaitIdleBetweenRepolls)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
}  // namespace quav

BENCHMARK_MAIN();
