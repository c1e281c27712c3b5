// The host module as the assembly builds it: its routes over the other modules' counts, the
// serving state's functions and the autostart keeper's status, hook and reconciler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/assembly.h"
#include "app/daemon/host.h"
#include "app/daemon/host_service.h"
#include "app/internal/autostart/autostart.h"
#include "app/internal/store/settings.h"
#include "app/module/agent/settings.h"
#include "app/module/link/settings.h"
#include "app/module/project/settings.h"
#include "app/module/records/settings.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/settings.h"
#include "app/module/speech/handler/handler.h"
#include "app/module/terminal/handler/handler.h"
#include "base/context.h"
#include "base/file.h"
#include "base/http.h"
#include "base/temp_dir.h"
#include "server/api/model/devices.h"

namespace quav::daemon {
namespace {

using nlohmann::json;

// Drives a real Host through its HTTP handler, in process, to check what the assembly wires
// together: status, settings, logs, doctor and event routes, with and without an autostart keeper.
// SetUp prepares the adapters, launcher and configuration; a test then calls Open, which needs
// them in place, and sends requests through Do. The keeper runs no real program: its commands land
// in calls_, which tests read back through Calls. The linked fixture further down reloads the
// configuration to point at a fake account server before the host opens.
class HostWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapters_->Register("echo", std::make_shared<session::harness::echo::Adapter>());
    launcher_ =
        std::make_unique<session::launcher::pipes::Launcher>(session::launcher::pipes::Options{});
    base::MakeDirs(tmp_.path() + "/conf");
    base::MakeDirs(tmp_.path() + "/home");
    Configure("{}");
  }
  // Loads the configuration with that document as the entry point.
  void Configure(const std::string& entrypoint) {
    // Overwrites the earlier document, so a second Configure before Open replaces the first; a
    // host already opened was handed the earlier config_ object.
    base::WriteFileAtomic(tmp_.path() + "/conf/entrypoint.json", entrypoint);
    conf::Inputs in;
    in.Flags["config"] = tmp_.path() + "/conf";
    in.Flags["data-dir"] = tmp_.path() + "/data";
    // Every environment lookup answers unset, so variables of the machine running the tests cannot
    // change the settings.
    in.Env = [](std::string_view) { return std::optional<std::string>(); };
    in.GOOS = "linux";
    in.Home = tmp_.path() + "/home";
    config_ = conf::Config::Load(
        {conf::Host(), conf::Harness(), store::Settings(), agent::Settings(), link::Settings(),
         records::Settings(), session::Settings(), project::Settings(),
         terminal::handler::DeclareSettings(), speech::handler::DeclareSettings()},
        in);
  }
  void TearDown() override {
    // Null when a test never opened a host. A test that closed its host itself brings a second
    // Close here. Closing now matters because mu_ and calls_ are declared after host_ and so are
    // destroyed before it, while the keeper's Run callback still refers to both.
    if (host_) host_->Close();
  }

  // An autostart keeper whose outside programs are only recorded; its mode is `mode`.
  std::shared_ptr<HostService> Keeper() {
    autostart::Manager m;
    m.OS = "linux";
    m.Home = tmp_.path() + "/home";
    m.Exe = "/opt/quav/bin/quav";
    m.User = "ada";
    // Records the program and its arguments joined by single spaces, so "systemctl" with --user,
    // enable and quav.service becomes the one string the tests look for. It captures the fixture,
    // which must therefore outlive the keeper.
    m.Run = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string call = program;
      for (const auto& a : args) call += " " + a;
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    };
    return std::make_shared<HostService>(std::move(m), [] { return std::string("login"); });
  }
  void Open(bool resident, std::shared_ptr<HostService> keeper) {
    Options o;
    o.Config = config_;
    // The launcher and the harness table are lent as raw pointers; the fixture owns them and
    // declares them before host_, so they are destroyed after it.
    o.Launcher = launcher_.get();
    o.Harnesses = &table_;
    o.Adapters = adapters_;
    o.Version = "v9.9.9";
    o.Resident = resident;
    o.HostService = std::move(keeper);
    host_ = Host::Open(std::move(o));
  }
  std::pair<int, json> Do(std::string method, std::string target, std::string body = {}) {
    auto r = base::http::Request::Make(std::move(method), std::move(target), std::move(body));
    base::http::RecordingWriter w;
    host_->Handler()->ServeHTTP(w, r);
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // throw, and the test can still report the status code.
    return {w.status(), json::parse(w.body(), nullptr, false)};
  }
  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so a caller can inspect it while the keeper may still be
    // recording.
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::TempDir tmp_{"daemon_host_wiring_test"};
  std::shared_ptr<conf::Config> config_;
  session::service::OneHarness table_;
  std::shared_ptr<session::harness::Adapters> adapters_ =
      std::make_shared<session::harness::Adapters>();
  std::unique_ptr<session::launcher::pipes::Launcher> launcher_;
  std::unique_ptr<Host> host_;
  std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

TEST_F(HostWiringTest, AComposedHostAnswersForItselfAndRunsNoReconciler) {
  Open(false, Keeper());
  auto [code, got] = Do("GET", "/host/v1/status");
  ASSERT_EQ(code, 200) << got.dump();
  const json& status = got["status"];
  EXPECT_EQ(status["mode"], 1);
  EXPECT_EQ(status["version"], "v9.9.9");
  EXPECT_EQ(status["device_id"], host_->DeviceID());
  EXPECT_EQ(status["services"].size(), 11u);
  EXPECT_EQ(status["service"]["installed"], "off") << "the keeper's status";
  EXPECT_EQ(status["live_runtimes"], 0) << "counted by the session service";
  EXPECT_EQ(status["working_sessions"], 0);
  EXPECT_FALSE(status.contains("can_restart"));
  EXPECT_EQ(Do("POST", "/host/v1/stop", "{}").first, 422) << "no serve loop to stop";

  // The keeper's hook applies host.service as the setting is edited.
  auto [set, answer] = Do("PUT", "/host/v1/settings/host.service",
                          R"({"write_meta":{"command_id":"c1"},"value":"login"})");
  EXPECT_EQ(set, 200) << answer.dump();
  EXPECT_THAT(Calls(), ::testing::Contains("systemctl --user enable quav.service"));
  // Taken after the hook has made its calls, so that any growth across Close could only come from
  // a reconciler.
  const size_t applied = Calls().size();
  host_->Close();
  EXPECT_EQ(Calls().size(), applied) << "a host that is not resident reconciles nothing";
}

TEST_F(HostWiringTest, AResidentHostReconcilesTheKeeperOnceAndServesItsLog) {
  Open(true, Keeper());
  auto [code, logs] = Do("GET", "/host/v1/logs");
  ASSERT_EQ(code, 200) << logs.dump();
  EXPECT_EQ(logs["kept"], true);
  // No setting is edited in this test, so the hook has no part in the recorded command. The host
  // is closed before the calls are read.
  host_->Close();
  EXPECT_THAT(Calls(), ::testing::Contains("systemctl --user enable quav.service"))
      << "the reconciler applied the live mode once";
}

TEST_F(HostWiringTest, WithoutAKeeperTheSettingHasNoHookAndTheStatusNoService) {
  Open(false, nullptr);
  auto [code, got] = Do("GET", "/host/v1/status");
  ASSERT_EQ(code, 200);
  EXPECT_FALSE(got["status"].contains("service"));
  EXPECT_FALSE(got["status"].contains("connect"));
  auto [set, answer] = Do("PUT", "/host/v1/settings/host.service",
                          R"({"write_meta":{"command_id":"c1"},"value":"boot"})");
  EXPECT_EQ(set, 200) << answer.dump();
  // Nothing of this host waits to apply it.
  EXPECT_EQ(answer["setting"]["value"], "boot");
  EXPECT_FALSE(answer["setting"].contains("pending_value"));
  auto [doctor_code, doctor] = Do("GET", "/host/v1/doctor");
  ASSERT_EQ(doctor_code, 200);
  std::vector<std::string> names;
  for (const json& c : doctor["checks"]) names.push_back(c["name"]);
  // Guards the iterator arithmetic below: four leading names are compared, and a fifth is needed
  // for the last one to be a separate entry.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"store", "disk.data", "disk.temp", "update"}));
  EXPECT_EQ(names.back(), "speech") << "then the host process's own checks";
}

// Keeps the first event of a host event stream, then hangs up.
class FirstEvent : public base::http::ResponseWriter {
 public:
  explicit FirstEvent(base::CancelScope& scope) : scope_(scope) {}
  base::http::Header& Headers() override { return headers_; }
  void WriteHeader(int) override {}
  void Write(std::string_view bytes) override {
    body_.append(bytes);
    // Searches the whole accumulated body, not just the new bytes, because the blank line that
    // ends an event may be split between writes: "data: {}\n" followed by "\n" still matches.
    if (body_.find("\n\n") != std::string::npos) scope_.Cancel();
  }
  void Flush() override {}
  // The data of the first event.
  json Event() const {
    const size_t at = body_.find("data: ");
    // No data line yields a null value, on which contains answers false, so the caller's assertion
    // fails with a dump.
    if (at == std::string::npos) return json();
    const size_t end = body_.find('\n', at);
    // Skips the six characters of "data: " and stops before the newline. For "data: {}\n\n", at is
    // 0 and end is 8, so two characters are parsed: "{}".
    return json::parse(body_.substr(at + 6, end - at - 6), nullptr, false);
  }

 private:
  base::CancelScope& scope_;
  base::http::Header headers_;
  std::string body_;
};

class LinkedHostWiringTest : public HostWiringTest {
 protected:
  void SetUp() override {
    // The base comes first: it creates the conf directory that the Configure below writes into.
    HostWiringTest::SetUp();
    accounts_.Add(
        {.id = "acc_bob", .email = "bob@example.com", .password = "pw", .username = "bob"});
    server_.On("devices", "ReportDeviceChecks",
               [](const server::testing::Request&) { return server::testing::Reply::Json("{}"); });
    // Each inner brace pair of a string and a value is read as an object member, giving
    // {"link":{"server":...}} with the fake server's URL.
    Configure(json{{"link", {{"server", server_.Url()}}}}.dump());
  }
  json FirstHostEvent() {
    base::CancelScope scope{base::Context()};
    auto r = base::http::Request::Make("GET", "/host/v1/events");
    r.context = scope.context();
    FirstEvent w(scope);
    // Runs on the test's own thread until the stream ends; the writer cancels the request's
    // context at the first full event, which is what lets this return.
    host_->Handler()->ServeHTTP(w, r);
    return w.Event();
  }

  server::testing::AccountServer server_;
  // Built from server_, so it has to stay declared after it.
  server::testing::Accounts accounts_{server_};
};

TEST_F(LinkedHostWiringTest, TheLinkNamesTheAccountAndReportsTheChecksOnceSignedIn) {
  Open(false, nullptr);
  json before = FirstHostEvent();
  ASSERT_TRUE(before.contains("served")) << before.dump();
  EXPECT_FALSE(before["served"].contains("account_id")) << "signed out names nobody";

  // Signed out, the first report cannot go; the sign-in sends it.
  base::CancelScope checks{base::Context()};
  host_->StartStartupChecks(checks.context());
  auto [code, in] = Do("POST", "/link/v1/sign-in",
                       R"({"write_meta":{"command_id":"c-in"},"email":"bob@example.com",)"
                       R"("password":"pw"})");
  ASSERT_EQ(code, 200) << in.dump();
  ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
  // Bounds the wait for the report, which is sent apart from the sign-in's answer, so a missing
  // one fails the test instead of hanging it.
  const base::Context within = base::Context().WithTimeout(base::kSecond * 30);
  server::testing::Request sent = server_.AwaitRequest(within, "devices.ReportDeviceChecks");
  json report = json::parse(sent.body, nullptr, false);
  EXPECT_EQ(report.value("id", ""), host_->DeviceID()) << sent.body;
  EXPECT_TRUE(report.contains("checks")) << sent.body;

  // Opens a new stream, so its first event shows the state after the sign-in, to set against the
  // one read before.
  json after = FirstHostEvent();
  EXPECT_EQ(after["served"].value("account_id", ""), "acc_bob") << after.dump();
  EXPECT_EQ(after["served"].value("username", ""), "bob");
  // Ends the context given to the startup checks while the host is still open; TearDown closes the
  // host afterwards.
  checks.Cancel();
}

}  // namespace
}  // namespace quav::daemon
