// The renderings of the host's settings and self-update results, from the records the host
// answers; the update renderings that ask the host for its status ask a recording host.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/recording_testing.h"
#include "app/ui/cli/renderers.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/host.h"
#include "server/api/model/record.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

const routes::Op& OpOf(std::string_view words) {
  for (auto services : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : services) {
      for (const routes::Op& op : s.Ops) {
        if (op.CLI == words) return op;
      }
    }
  }
  throw base::Error("no command " + std::string(words));
}

std::shared_ptr<void> Read(const api::model::RecordDesc& desc, std::string_view json) {
  std::shared_ptr<void> r = api::model::NewRecord(desc);
  api::model::ReadJSON(json, desc, r.get());
  return r;
}

// What the command's renderer writes for the request and the answer, both JSON.
std::string Render(std::string_view words, std::string_view request, std::string_view answer,
                   const reader& rd = {}) {
  const routes::Op& op = OpOf(words);
  rec rq{op.request_type, Read(*op.request_type, request)};
  result res;
  res.desc = op.result_type;
  res.v = Read(*op.result_type, answer);
  std::ostringstream out;
  if (auto it = readers().find(words); it != readers().end()) {
    it->second(rd, out, rq, res);
  } else {
    sayers().at(std::string(words))(out, rq, res);
  }
  return out.str();
}

struct Case {
  std::string words;
  std::string request;
  std::string answer;
  std::string want;
};
void Check(const std::vector<Case>& cases, const reader& rd = {}) {
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.words, c.request, c.answer, rd), c.want)
        << c.words << " " << c.request << " " << c.answer;
  }
}

TEST(SettingAndUpdateRenderings, EachKeyIsBoundToItsKindOfRenderer) {
  for (std::string_view words :
       {"config get", "config set", "config reset", "update restart", "update notes"}) {
    EXPECT_TRUE(sayers().contains(words)) << words;
    EXPECT_FALSE(readers().contains(words)) << words;
  }
  for (std::string_view words : {"update check", "update apply"}) {
    EXPECT_TRUE(readers().contains(words)) << words;
    EXPECT_FALSE(sayers().contains(words)) << words;
  }
}

// A setting field as the host answers it, with the members given (JSON members, no braces).
std::string Setting(std::string_view members) {
  return std::string(R"({"setting":{"name":"host.x","kind":"text","writable":true,)") +
         std::string(members) + "}}";
}

TEST(SettingAndUpdateRenderings, SettingsShowValuesSourcesAndWhenAChangeApplies) {
  Check({
      // A secret never shows its value, also not when it waits for a restart.
      {"config get", "{}",
       Setting(R"("secret":true,"value":"hunter2","source":"file","pending_value":"pw2")"),
       "host.x is set (set in the configuration)\nWhen the host restarts: set\n"},
      {"config get", "{}", Setting(R"("secret":true,"value":"","source":"default")"),
       "host.x is not set (the default)\n"},
      // An empty value reads as what it means, else as an empty quoted text.
      {"config get", "{}", Setting(R"("value":"","source":"default","zero_means":"no limit")"),
       "host.x = no limit (the default)\n"},
      {"config get", "{}", Setting(R"("value":"","source":"default")"),
       "host.x = \"\" (the default)\n"},
      {"config get", "{}",
       Setting(R"("value":"a","source":"flag","flag":"--x","label_en":"Ex","help_en":"Says.",
                  "options":["a","b"])"),
       "host.x = a (set by the flag --x)\nEx: Says.\nValues: a, b\n"},
      {"config get", "{}",
       Setting(R"("value":"a","source":"env","env":"QUAV_X","help_en":"Says.")"),
       "host.x = a (set by the variable QUAV_X)\nSays.\n"},
      {"config get", "{}", Setting(R"("value":"a","source":"account","label_en":"Ex")"),
       "host.x = a (kept with your account)\nEx: \n"},
      // A source word it does not know shows the origin instead; why it cannot be written.
      {"config get", "{}",
       Setting(R"("value":"a","source":"odd","origin":"home default","writable":false,
                  "why":"the host fixes it")"),
       "host.x = a (home default)\nthe host fixes it\n"},
      // Durations: bounds and what zero means, or zero's meaning alone.
      {"config get", "{}",
       Setting(R"("kind":"duration","value":"5m0s","source":"file","min":"1s","max":"1h",
                  "zero_means":"never")"),
       "host.x = 5m0s (set in the configuration)\nValues: 1s to 1h, or 0s: never\n"},
      {"config get", "{}",
       Setting(R"("kind":"duration","value":"0s","source":"default","zero_means":"never")"),
       "host.x = 0s (the default)\nValues: 0s: never\n"},
      {"config set", "{}", Setting(R"("value":"5","source":"file","pending_value":"5")"),
       "host.x = 5 (applies when the host restarts; until then it runs with 5)\n"},
      {"config set", "{}", Setting(R"("value":"3","source":"file","pending_value":"5")"),
       "host.x = 5 (applies when the host restarts; until then it runs with 3)\n"},
      {"config reset", "{}", Setting(R"("value":"5","source":"default","pending_value":"3")"),
       "host.x = 3, its default (applies when the host restarts; until then it runs with 5)\n"},
      {"config set", "{}", Setting(R"("value":"7","source":"file")"), "host.x = 7 (applies now)\n"},
      // Kept with the account: applies now, even when a pending value is reported.
      {"config set", "{}",
       Setting(R"("value":"cool","source":"account","scope":"account","pending_value":"c")"),
       "host.x = c (kept with your account; applies now, on every device)\n"},
      {"config reset", "{}", Setting(R"("secret":true,"value":"","source":"default")"),
       "host.x is not set, its default (applies now)\n"},
      {"config get", "{}", "{}", ""},
      {"config set", "{}", "{}", ""},
  });
}

const char kTwoReleases[] =
    R"("notes":[{"version":"1.3.0","date":"2026-12-01","line":{"en":"Faster","zh":"z"},
        "notes":[{"pr":1,"type":"fix","en":"Fixed a crash"},{"pr":2,"type":"internal","en":"x"},
                 {"pr":3,"type":"action","en":"Sign in again"}],
        "unwritten":[{"pr":412,"title":"Speed up search"}]},
       {"version":"1.2.0","line":{"en":""},"notes":[{"pr":4,"type":"internal","en":"y"}]}],
      "brings":{"en":"a fix and a step for you","zh":"z"})";

TEST(SettingAndUpdateRenderings, UpdateCheckApplyRestartAndNotes) {
  const std::string staged =
      "quav 1.3.0 is put together and checked (this is 1.1.0): quav "
      "switches to it when every quav UI is closed, and the next start "
      "runs it; quav update apply switches now\n";
  const std::string brings =
      "What it brings: a fix and a step for you (quav update check --notes lists them)\n";
  const std::string notes =
      "\nquav 1.3.0 (2026-12-01): Faster\n"
      "  Needs you to act:\n  - Sign in again\n  Fixed:\n  - Fixed a crash\n"
      "  No note written:\n  - #412 Speed up search\n"
      "\nquav 1.2.0\n";
  Check({
      // Staged comes before all else, and its why is not printed.
      {"update check", "{}",
       std::string(R"({"update":{"current":"1.1.0","latest":"1.4.0","available":true,
           "why":"on a metered link","staged":"1.3.0",)") +
           kTwoReleases + "}}",
       staged + brings},
      {"update check", R"({"notes":true})",
       std::string(R"({"update":{"current":"1.1.0","staged":"1.3.0",)") + kTwoReleases + "}}",
       staged + notes},
      // Notes without brings say nothing of what it brings.
      {"update check", "{}",
       R"({"update":{"current":"1.1.0","latest":"1.3.0","available":true,"why":"later",
           "notes":[{"version":"1.3.0"}]}})",
       "quav 1.3.0 is available (this is 1.1.0): run quav update apply\nlater\n"},
      {"update check", "{}",
       R"({"update":{"current":"1.1.0","latest":"1.3.0","available":true,"installed":"1.2.0"}})",
       "quav 1.3.0 is available (1.2.0 is installed, this host runs 1.1.0): run quav update "
       "apply\n"},
      // Without a host to ask, the installed line ends with the restart.
      {"update check", "{}",
       R"({"update":{"current":"1.1.0","why":"no index","installed":"1.2.0"}})",
       "quav 1.1.0 cannot check for an update: no index\nquav 1.2.0 is installed; this host "
       "still runs 1.1.0 until it restarts: quav host restart\n"},
      {"update check", "{}", R"({"update":{"current":"1.1.0","installed":"1.1.0"}})",
       "quav 1.1.0 is up to date\n"},
      {"update check", "{}", "{}", ""},
      {"update apply", "{}", R"({"update":{"current":"1.1.0"}})",
       "quav 1.1.0 is up to date: nothing to install\n"},
      {"update apply", "{}",
       std::string(R"({"installed":"1.3.0","path":"/opt/quav","leave":true,
           "update":{"current":"1.1.0","why":"a session waits",)") +
           kTwoReleases + "}}",
       "Installed quav 1.3.0 at /opt/quav; this host restarts onto it once no session is "
       "working, starting or waiting on you; open UIs reconnect\nWhat it brings: a fix and a "
       "step for you (quav update notes lists them)\na session waits\n"},
      {"update apply", "{}", R"({"installed":"1.3.0","path":"/opt/quav"})",
       "Installed quav 1.3.0 at /opt/quav; it runs from the host's next start\n"},
      {"update restart", "{}", R"({"version":"1.3.0","runs":2})",
       "restarting into quav 1.3.0; 2 run(s) stop, their conversation history is kept\n"},
      {"update notes", "{}", R"({"why":"no index set"})",
       "No release notes to read: no index set\n"},
      {"update notes", "{}", "{}", "No release notes: the releases here carry none\n"},
  });
  // A summary: its items alone, the hint to the full record once at the end; with --full the
  // record follows each summary.
  const std::string summed =
      R"({"releases":[{"version":"2.0.0","summary":{"items":[{"type":"fix","en":"Crash gone"},
          {"type":"internal","en":"x"},{"type":"feature","en":"Voices"}]},
          "notes":[{"pr":7,"type":"feature","en":"Voice output"}]},
          {"version":"1.9.0","summary":{"items":[]}}]})";
  Check({
      {"update notes", "{}", summed,
       "\nquav 2.0.0\n  - Voices\n  - Crash gone\n\nquav 1.9.0\n"
       "\nquav update notes --full lists every change of each release too.\n"},
      {"update notes", R"({"full":true})", summed,
       "\nquav 2.0.0\n  - Voices\n  - Crash gone\n  The full record:\n    New:\n"
       "    - Voice output\n\nquav 1.9.0\n  The full record:\n"},
  });
}

// The host's status as it answers it, in that mode.
std::string Status(api::HostMode mode, std::optional<bool> can_restart) {
  api::GetHostStatusResult r;
  r.Status = std::make_shared<api::HostStatus>();
  r.Status->Mode = mode;
  r.Status->CanRestart = can_restart;
  r.Status->Services = std::vector<std::string>{"host"};
  return api::ToJSON(r);
}

TEST(SettingAndUpdateRenderings, TheInstalledLineAsksTheHostHowItRuns) {
  auto gw = std::make_shared<client::testing::Recorder>();
  client::Client c = client::Client::NewInProcess(gw);
  reader rd{base::Context(), &c, {}};
  const std::string answer = R"({"update":{"current":"1.1.0","installed":"1.2.0"}})";
  gw->Answer(200, Status(api::HostMode::IN_PROCESS, std::nullopt));
  gw->Answer(200, Status(api::HostMode::RESIDENT, false));
  gw->Answer(500, R"({"code":"INTERNAL","message":"x"})");
  Check({{"update check", "{}", answer, "quav 1.2.0 is installed; this command runs 1.1.0\n"},
         {"update check", "{}", answer,
          "quav 1.2.0 is installed; this host still runs 1.1.0 until it restarts: this host "
          "cannot start itself again, so stop it (quav host stop) and open quav again\n"},
         {"update apply", "{}", answer,
          "quav 1.2.0 is installed; this host still runs 1.1.0 until it restarts: quav host "
          "restart\n"}},
        rd);
  ASSERT_EQ(gw->Requests().size(), 3u);
  EXPECT_EQ(gw->Requests()[0].target, "/host/v1/status");
}

}  // namespace
}  // namespace quav::cli
