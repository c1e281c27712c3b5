// `host stop` and `host restart`, which only join a host that runs and never start one, ask
// before they stop sessions that are busy, and word the answer; the wording of the host's
// status and events, the status counted without this command's lease, and the question before a
// restart into an update.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/ui/cli/command.h"
#include "app/ui/cli/confirm.h"
#include "app/ui/cli/execute_flows.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/native.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/route_run.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/record_json.h"
#include "base/utf8.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/host.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"

namespace quav::cli {

namespace {

// What one of the two flows needs.
struct hostLeave {
  std::string_view name;
  std::string_view path;
  std::string_view verb;
  // Both take the count of busy sessions.
  std::string_view question;
  std::string_view refusal;
  // Sends the operation and prints its answer: as JSON, or through the say renderer; `answered`
  // runs between the two, with the count of runs the answer says stop.
  void (*send)(const base::Context& ctx, const client::Client& c, bool json, std::ostream& out,
               const std::function<void(int32_t runs)>& answered);
  // The flow waits, before it says so, until the host's process has ended.
  bool awaitsEnd;
  // The status's refusal, empty when the flow may go on; null for a flow that checks nothing.
  std::string (*check)(const api::HostStatus* status);
};

template <class R>
void Answer(const R& answer, bool json, std::ostream& out,
            void (*say)(std::ostream&, const rec&, const result&)) {
  if (json) {
    out << escapeJSONControls(base::record_json::internal::Indent(api::ToJSON(answer))) << '\n';
    return;
  }
  result res;
  static_cast<rec&>(res) = rec::of(std::make_shared<R>(answer));
  say(out, rec{}, res);
}

// The restart check of a host status (its next step is restartByHand's where it has one).
std::string restartCheck(const api::HostStatus* status) {
  if (status != nullptr && status->GetCanRestart()) return "";
  return "this host cannot start itself again (quav serve run by hand, or host.service starts "
         "it): stop it with quav host stop, then open quav again";
}

constexpr hostLeave kStop{
    "host stop",
    "/host/v1/stop",
    "stop",
    "{} session(s) working, starting or waiting on you stop with the host; their history is "
    "kept, and a session's next message continues it. Stop it? Type y to continue: ",
    "{} session(s) working, starting or waiting on you would stop with the host; pass --yes to "
    "stop it",
    [](const base::Context& ctx, const client::Client& c, bool json, std::ostream& out,
       const std::function<void(int32_t runs)>& answered) {
      api::StopHostResult stopped = c.StopHost(ctx);
      answered(stopped.Runs);
      Answer(stopped, json, out, sayHostStop);
    },
    true,
    nullptr,
};

constexpr hostLeave kRestart{
    "host restart",
    "/host/v1/restart",
    "restart",
    "{} session(s) working, starting or waiting on you stop as the host restarts; their history "
    "is kept, and a session's next message continues it. Restart it? Type y to continue: ",
    "{} session(s) working, starting or waiting on you would stop as the host restarts; pass "
    "--yes to restart it",
    [](const base::Context& ctx, const client::Client& c, bool json, std::ostream& out,
       const std::function<void(int32_t runs)>& answered) {
      api::RestartHostResult restarting = c.RestartHost(ctx);
      answered(restarting.Runs);
      Answer(restarting, json, out, sayHostRestart);
    },
    false,
    restartCheck,
};

// Gives the connection back on every way out.
struct Held {
  const Conn& conn;
  ~Held() {
    if (!conn.Release) return;
    try {
      conn.Release();
    } catch (...) {
      // Nothing more to give back.
    }
  }
};

outcome Fail(int code, std::exception_ptr e) { return {code, std::move(e)}; }

// A failure of a host call: a typed refusal in its described form with the exit code of its
// kind, anything else exit 7.
outcome CallFailed() {
  try {
    throw;
  } catch (const client::Error& ce) {
    return Fail(exitFor(ce.Code(), 8), std::make_exception_ptr(Described(ce)));
  } catch (...) {
    return Fail(7, std::current_exception());
  }
}

outcome runHostLeave(const std::vector<std::string>& args, flagMap& flags, const hostLeave& leave,
                     const Global& global, const Env& env) {
  try {
    validate(*nativeByName(leave.name), args, flags);
  } catch (...) {
    return Fail(1, std::current_exception());
  }
  if (global.DryRun) {
    *env.Stdout << "POST " << leave.path << '\n';
    return {};
  }

  const std::function<Conn(const Global&)>& join = env.Join ? env.Join : env.Connect;
  if (!join) return Fail(7, std::make_exception_ptr(base::Error("this quav cannot reach a host")));
  Conn conn;
  try {
    conn = join(global);
  } catch (...) {
    if (base::Is(std::current_exception(), ErrNoHostRuns)) {
      *env.Stderr << sayf("quav: no host runs for this device: nothing to {}\n", said(leave.verb));
      return {};
    }
    return Fail(7, std::current_exception());
  }
  Held held{conn};
  if (!conn.Resident) {
    return Fail(5, std::make_exception_ptr(usagef(
                       "{} needs a resident host; this host was composed in-process and ends "
                       "with the command",
                       leave.name)));
  }
  if (!conn.Client) {
    return Fail(7, std::make_exception_ptr(base::Error("this quav cannot reach a host")));
  }
  const client::Client& c = *conn.Client;

  if (!global.Yes || leave.check) {
    api::GetHostStatusResult got;
    try {
      got = c.GetHostStatus(env.Context.WithTimeout(global.Timeout));
    } catch (...) {
      return CallFailed();
    }
    const api::HostStatus* status = got.Status.get();
    if (leave.check) {
      if (std::string why = leave.check(status); !why.empty()) {
        std::exception_ptr refused = std::make_exception_ptr(usageErr(why));
        if (runsByHand(status)) refused = withRestartByHand(refused);
        return Fail(5, refused);
      }
    }
    int64_t count = 0;
    if (status != nullptr) {
      count =
          status->IsSetWorkingSessions() ? status->GetWorkingSessions() : status->GetLiveRuntimes();
    }
    if (count > 0 && !global.Yes) {
      if (!env.StdinTTY) {
        return Fail(
            1, std::make_exception_ptr(usageErr(fmt::format(fmt::runtime(leave.refusal), count))));
      }
      *env.Stderr << fmt::format(fmt::runtime(said(leave.question)), count) << std::flush;
      bool yes = false;
      try {
        // A person's answer has no time limit; only the run's end stops the wait.
        yes = confirmFresh(env.Context, *env.Stdin);
      } catch (...) {
        return Fail(7, std::current_exception());
      }
      if (!yes) return Fail(1, std::make_exception_ptr(usageErr("not confirmed")));
    }
  }

  // A host that answered the stop still ends its runs and closes its store: the next command
  // would find the data folder held. The stop is said once the host has let go of it; one that
  // has not by the time limit is said with what holds it, as far as its log tells.
  const base::Time asked = env.Context.clock().Now();
  auto answered = [&](int32_t runs) {
    if (!leave.awaitsEnd || !conn.Ended) return;
    if (conn.Ended(env.Context.WithTimeout(global.Timeout))) return;
    if (env.Context.Done()) return;
    const std::string within = base::FormatDuration(global.Timeout);
    if (std::vector<unanswered> held =
            conn.EndWaits ? conn.EndWaits(asked) : std::vector<unanswered>{};
        !held.empty()) {
      *env.Stderr << sayf(
          "quav: the host has not ended within {}: its end still waits for {}, and the next "
          "command waits for it to let go of its data\n",
          within, saidAnswers(held));
    } else if (runs > 0) {
      *env.Stderr << sayf(
          "quav: the host has not ended within {}: it still stops its runs and closes its data, "
          "and the next command waits for it to let go\n",
          within);
    } else {
      *env.Stderr << sayf(
          "quav: the host has not ended within {}: it still closes its data, and the next "
          "command waits for it to let go\n",
          within);
    }
  };
  try {
    // A limit of its own, so that the time the person took to answer is not taken from it.
    leave.send(env.Context.WithTimeout(global.Timeout), c, global.JSON || !env.StdoutTTY,
               *env.Stdout, answered);
  } catch (...) {
    return CallFailed();
  }
  return {};
}

std::string connectionState(const api::HarnessConnection& h) {
  const std::string& state = h.GetState();
  std::string words = state;
  if (state == "connected") words = "connected";
  if (state == "stale") words = "starts another quav";
  if (state == "foreign") words = "has another server named quav";
  if (state == "none") words = "not connected";
  if (state == "missing") words = "not found";
  if ((state == "stale" || state == "foreign") && !h.GetDetail().empty()) {
    words += " (" + h.GetDetail() + ")";
  }
  return words;
}

// The line on the harnesses' registrations of this host; empty for none.
std::string connectLine(const api::HostConnect* connect) {
  if (connect == nullptr) return "";
  std::string line = "Claude Code and Codex connected to quav: " + connect->GetMode();
  std::string parts;
  for (const auto& h : connect->GetHarnesses()) {
    if (h == nullptr) continue;
    if (!parts.empty()) parts += ", ";
    parts += h->GetName() + " " + connectionState(*h);
  }
  if (!parts.empty()) line += "; " + parts;
  // On, with neither program here to carry the entry: nothing is connected, as the doctor says.
  if (parts.empty() && connect->GetMode() != "off" && connect->GetProblem().empty()) {
    line += "; no claude or codex on this device to connect";
  }
  if (!connect->GetProblem().empty()) line += "; " + connect->GetProblem();
  return line;
}

}  // namespace

bool runsByHand(const api::HostStatus* status) {
  return status != nullptr && status->GetMode() == api::HostMode::RESIDENT &&
         !status->GetCanRestart() && !(status->Service && status->Service->GetThisRun());
}

std::string_view restartByHand() {
  return "this host runs in the terminal it was started in (make run, or quav serve): Ctrl-C "
         "there stops it, and the same command starts it again";
}

std::exception_ptr withRestartByHand(const std::exception_ptr& refusal) {
  const std::string en(restartByHand());
  return std::make_exception_ptr(WithNextStep(refusal, en, inLanguage("zh", en)));
}

// The sentence for an installed version that differs from the one the host runs.
std::string installedLine(const std::string& installed, const std::string& running,
                          const api::HostStatus* status) {
  if (status != nullptr && status->GetMode() == api::HostMode::IN_PROCESS) {
    return fmt::format("quav {} is installed; this command runs {}", installed, running);
  }
  std::string way = "quav host restart";
  if (status != nullptr && !status->GetCanRestart()) {
    way = "this host cannot start itself again, so stop it (quav host stop) and open quav again";
  }
  return fmt::format("quav {} is installed; this host still runs {} until it restarts: {}",
                     installed, running, way);
}

outcome runHostStop(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                    const Env& env) {
  return runHostLeave(args, flags, kStop, global, env);
}

outcome runHostRestart(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                       const Env& env) {
  return runHostLeave(args, flags, kRestart, global, env);
}

result sendHostStatus(routeRun& run, const base::Context& ctx, const rec& request) {
  result res = run.call(ctx, request);
  // A lease is this command's own client of the host, not one the person has open.
  if (auto* status = res.as<api::GetHostStatusResult>();
      status != nullptr && status->Status && status->Status->Clients > 0 && run.conn().Leased) {
    --status->Status->Clients;
  }
  return res;
}

void verifyDoctor(const rec&, const result& res) {
  const auto* r = res.as<api::RunDoctorResult>();
  if (r == nullptr || r->Worst != api::CheckStatus::FAIL) return;
  std::vector<std::string> failed;
  for (const auto& check : r->GetChecks()) {
    if (check != nullptr && check->Status == api::CheckStatus::FAIL) failed.push_back(check->Title);
  }
  throw base::Error(
      fmt::format("{} of the host's checks failed: {}", failed.size(), fmt::join(failed, "; ")));
}

void askUpdateRestart(routeRun& run) {
  run.confirm(
      said("Restart into the installed update now, stopping every running session? Type y to "
           "continue: "));
}

void sayHostEvent(std::ostream& out, std::string_view data, const titlesFn& titles) {
  api::HostEvent e;
  try {
    e = api::FromJSON<api::HostEvent>(data);
  } catch (const std::exception&) {
    out << data << '\n';
    return;
  }
  // The first event, which names where it is served, tells how things stand; the later ones
  // what moved.
  const bool first = e.Served != nullptr;
  std::vector<std::string> parts;
  if (first) {
    parts.push_back(fmt::format("the host of device {}", e.Device.value_or(e.Served->GetDevice())));
    if (e.Sessions != nullptr && e.Sessions->GetItems().empty()) parts.push_back("no sessions");
  }
  if (e.Sessions != nullptr && !e.Sessions->GetItems().empty()) {
    std::map<std::string, std::string> known;
    if (titles) {
      std::vector<std::string> ids;
      for (const auto& item : e.Sessions->GetItems()) {
        if (item != nullptr) ids.push_back(item->ID);
      }
      known = titles(ids);
    }
    std::vector<std::string> each;
    for (const auto& item : e.Sessions->GetItems()) {
      if (item == nullptr) continue;
      auto title = known.find(item->ID);
      std::string words =
          (title == known.end() || title->second.empty() ? item->ID : base::Quote(title->second)) +
          " " + std::string(sessionStatusWords(static_cast<int64_t>(item->Status)));
      if (item->Unread) words += " (unread)";
      each.push_back(std::move(words));
    }
    parts.push_back(fmt::format("sessions: {}", fmt::join(each, ", ")));
  }
  if (e.Account != nullptr) {
    parts.push_back(e.Account->Live ? "account copy: live" : "account copy: not live");
  }
  if (e.Remote && !e.Remote->empty()) {
    parts.push_back(fmt::format("{} session(s) on other devices changed", e.Remote->size()));
  }
  if (!first) {
    if (e.Secretary != nullptr) parts.push_back("the secretary changed");
    if (e.Plugins) parts.push_back("plugins changed");
    if (e.Update) parts.push_back("the update's state changed");
  }
  if (const api::UpdateProgress* p = e.UpdateProgress.get();
      p != nullptr && (p->Downloading || p->Total > 0)) {
    parts.push_back(fmt::format("{} {}: {} of {} bytes",
                                p->Downloading ? "downloading" : "downloaded", p->Version,
                                p->Received, p->Total));
  }
  if (!first && e.Status && *e.Status > 0) parts.push_back("the host's status changed");
  if (parts.empty()) return;
  out << fmt::format("{}", fmt::join(parts, "; ")) << '\n';
}

namespace {

// The "leaving" frame's data.
struct leavingFrame {
  std::string why;
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"why", &leavingFrame::why}};
};

}  // namespace

std::string saidAnswers(const std::vector<unanswered>& held) {
  std::string out;
  for (const unanswered& u : held) {
    std::string one = u.clientStalls ? sayf("{} (its client stopped reading the answer)", u.request)
                                     : sayf("{} (its handler still at work)", u.request);
    out = out.empty() ? one : sayf("{}, {}", out, one);
  }
  return out;
}

void sayHostLeft(std::ostream& err, std::string_view leaving) {
  if (leaving.empty()) {
    err << said("quav: the host ended the event stream without saying why\n");
    return;
  }
  leavingFrame f;
  try {
    f = base::record_json::Decode<leavingFrame>(leaving, {.skip_unknown = true, .lenient = true});
  } catch (const std::exception&) {
    // A frame of another form says only that the host left.
  }
  static constexpr std::pair<std::string_view, std::string_view> kWhy[] = {
      {"stop", "quav: the host left: it was stopped (quav host stop)\n"},
      {"signal", "quav: the host left: its process was interrupted or told to end\n"},
      {"idle", "quav: the host left: no UI held it for its grace time (host.daemon_grace)\n"},
      {"restart", "quav: the host left to restart; run quav host events again to follow it\n"},
      {"switch",
       "quav: the host left to switch accounts; run quav host events again to follow it\n"},
      {"update",
       "quav: the host left to restart on a newer release; run quav host events again to follow "
       "it\n"},
      {"failure", "quav: the host left: serving its socket failed\n"},
  };
  for (const auto& [why, words] : kWhy) {
    if (f.why == why) {
      err << said(words);
      return;
    }
  }
  err << sayf("quav: the host left ({})\n", printable(f.why));
}

namespace {

// The status; with_secretary when the secretary runs on this host, whose run the count of runs
// leaves out.
void statusLines(std::ostream& out, const api::HostStatus& s, bool with_secretary) {
  out << fmt::format("quav {} host, {} since {} (process {})\n", s.GetVersion(),
                     s.GetMode() == api::HostMode::IN_PROCESS
                         ? "composed in this command, ending with it"
                         : "running on its own",
                     localTime(s.GetStartedAt()), s.GetPid());
  if (!s.GetInstalled().empty() && s.GetInstalled() != s.GetVersion()) {
    out << installedLine(s.GetInstalled(), s.GetVersion(), &s) << '\n';
  }
  out << fmt::format("Device {}; data in {}\n", s.GetDeviceID(), s.GetDataDir());
  std::string uis = std::to_string(s.GetClients());
  if (s.GetBackground() >= 1) {
    uis += fmt::format(" ({} in the background: the desktop app)", s.GetBackground());
  }
  const std::string runs = counted(s.GetLiveRuntimes(), "run", "runs");
  if (s.IsSetWorkingSessions()) {
    out << fmt::format("Sessions working: {} ({} up{}); UIs holding it open: {}\n",
                       s.GetWorkingSessions(), runs,
                       with_secretary ? " besides the secretary's" : "", uis);
  } else {
    out << fmt::format("{} up; UIs holding it open: {}\n", runs, uis);
  }
  if (!s.GetServices().empty()) {
    out << "Services: " << fmt::format("{}", fmt::join(s.GetServices(), ", ")) << '\n';
  }
  if (const api::HostService* svc = s.GetService().get()) {
    std::string line = "Started without a UI: ";
    if (svc->GetInstalled() == "boot") {
      line += "at boot (" + svc->GetManager() + ")";
    } else if (svc->GetInstalled() == "login") {
      line += "at login (" + svc->GetManager() + ")";
    } else {
      line +=
          "off: the system does not start it, the first quav command does (quav config set "
          "host.service login starts it at each login)";
    }
    if (svc->GetThisRun()) line += "; this host was started by it";
    if (!svc->GetProblem().empty()) line += "; " + svc->GetProblem();
    out << line << '\n';
  }
  if (s.GetConnect() != nullptr) out << connectLine(s.GetConnect().get()) << '\n';
}

}  // namespace

void sayHostStatus(std::ostream& out, const rec&, const result& res) {
  const api::GetHostStatusResult* r = res.as<api::GetHostStatusResult>();
  if (r == nullptr || r->Status == nullptr) return;
  statusLines(out, *r->Status, true);
}

void readHostStatus(const reader& rd, std::ostream& out, const rec&, const result& res) {
  const api::GetHostStatusResult* r = res.as<api::GetHostStatusResult>();
  if (r == nullptr || r->Status == nullptr) return;
  // Off, elsewhere or on a host without it, no secretary's run stands beside the count.
  api::GetSecretaryResult sec;
  bool here = rd.get("/secretary/v1/secretary", {}, &sec) && sec.Secretary &&
              sec.Secretary->State == api::SecretaryState::READY;
  statusLines(out, *r->Status, here);
}

void sayHostStop(std::ostream& out, const rec&, const result& res) {
  const api::StopHostResult* r = res.as<api::StopHostResult>();
  if (r == nullptr) return;
  if (r->GetRuns() <= 0) {
    out << said("The host stopped. The next quav UI starts a host.\n");
  } else if (r->GetRuns() == 1) {
    out << said(
        "The host stopped, and 1 run with it: its history is kept, and its session's next "
        "message continues it. The next quav UI starts a host.\n");
  } else {
    out << sayf(
        "The host stopped, and {} runs with it: their history is kept, and a session's next "
        "message continues it. The next quav UI starts a host.\n",
        r->GetRuns());
  }
  if (r->IsSetStartsAgain()) {
    const std::string& again = r->GetStartsAgain();
    out << sayf(
        "The system starts it again at the {} (host.service {}); quav config set host.service "
        "off stops that.\n",
        said(again == "boot" ? "next boot" : "next login"), again);
  }
}

void sayHostRestart(std::ostream& out, const rec&, const result& res) {
  const api::RestartHostResult* r = res.as<api::RestartHostResult>();
  if (r == nullptr) return;
  // No page of this build is open to reconnect.
  if (r->GetRuns() <= 0) {
    out << said("The host is restarting.\n");
  } else if (r->GetRuns() == 1) {
    out << said(
        "The host is restarting, and 1 run stops: its history is kept, and its session's next "
        "message continues it.\n");
  } else {
    out << sayf(
        "The host is restarting, and {} runs stop: their history is kept, and a session's "
        "next message continues it.\n",
        r->GetRuns());
  }
}

}  // namespace quav::cli
