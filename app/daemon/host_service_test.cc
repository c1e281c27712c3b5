/*
 * Tests the autostart keeper over a real manager whose home is a temporary folder, so unit files
 * are written and read while outside programs are replaced by a recording function. The fixture's
 * function can refuse one chosen command, which is how a failed application is produced. The mode
 * is a plain fixture field that apply does not change, so a test sets the setting and the
 * installed entry separately. The last two tests differ: one blocks an application halfway on
 * signals, the other builds its keeper through NewHostService from a loaded configuration.
 */
#include "app/daemon/host_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/internal/autostart/autostart.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/path.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "server/api/model/host.h"

namespace quav::daemon {
namespace {

// A keeper over a Linux manager under a temporary home, its outside programs recorded (and the
// one named in `fail` refused), its mode whatever `mode` says.
class HostServiceTest : public ::testing::Test {
 protected:
  autostart::Manager Manager(std::vector<std::string> env = {}) {
    autostart::Manager m;
    m.OS = "linux";
    m.Home = home.path();
    m.Exe = "/opt/quav/bin/quav";
    m.Env = std::move(env);
    m.User = "ada";
    // Captures the fixture, so neither the manager nor a keeper made from it may outlive the test.
    m.Run = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string call = program;
      for (const auto& a : args) call += " " + a;
      std::string refused;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before the refusal is decided, so a refused command shows in Calls too.
        calls.push_back(call);
        refused = fail;
      }
      // Compares the whole command line, program and arguments joined by single spaces, so Fail
      // must be given exactly that form. An empty fail refuses nothing.
      if (call == refused) throw base::Error(call + ": exit status 1: Failed to connect to bus");
    };
    return m;
  }
  std::unique_ptr<HostService> Keeper(std::vector<std::string> env = {}) {
    return std::make_unique<HostService>(Manager(std::move(env)), [this] {
      std::lock_guard<std::mutex> lock(mu);
      return mode;
    });
  }
  std::string Unit() const {
    return base::JoinPath(home.path(), ".config/systemd/user/quav.service");
  }
  // Empties the record as it returns it: a bare call discards what the setup ran, and a second
  // call in a row gives an empty list.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(calls, {});
  }
  void Fail(std::string call) {
    std::lock_guard<std::mutex> lock(mu);
    fail = std::move(call);
  }

  base::TempDir home;
  std::mutex mu;  // guards calls, fail and mode
  std::vector<std::string> calls;
  std::string fail;
  std::string mode = "off";
};

TEST_F(HostServiceTest, ThisRunOnlyWhenStartedByTheService) {
  struct Case {
    std::vector<std::string> env;
    bool this_run;
  };
  // The value "services" would get past a test that only looks at the beginning, and the last case
  // would get past one that stops at the first entry found.
  const Case cases[] = {
      {{"QUAV_STARTED_BY=service"}, true},
      {{"PATH=/bin", "QUAV_STARTED_BY=service", "HOME=/h"}, true},
      {{}, false},
      {{"QUAV_STARTED_BY=ui"}, false},
      {{"QUAV_STARTED_BY=services"}, false},
      {{"QUAV_STARTED_BY="}, false},
      {{"QUAV_STARTED_BY=service", "QUAV_STARTED_BY=ui"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keeper(c.env)->status().ThisRun, c.this_run) << ::testing::PrintToString(c.env);
  }
}

TEST_F(HostServiceTest, StatusReportsTheEntryAndTheLiveMode) {
  auto k = Keeper();
  api::HostService s = k->status();
  EXPECT_EQ(s.Mode, "off");
  EXPECT_EQ(s.Installed, "off");
  EXPECT_EQ(s.Manager, "systemd");
  EXPECT_FALSE(s.ThisRun);
  EXPECT_FALSE(s.Problem.has_value());

  k->apply("boot");
  // Set by hand because apply only writes the entry; without this line the status would report
  // Installed boot beside Mode off.
  mode = "boot";
  s = k->status();
  EXPECT_EQ(s.Mode, "boot");
  EXPECT_EQ(s.Installed, "boot");
  EXPECT_EQ(Calls().back(), "loginctl enable-linger ada");

  // The mode field still says boot, so the off expected next can come only from the entry.
  k->apply("off");
  EXPECT_EQ(k->status().Installed, "off");
}

TEST_F(HostServiceTest, FailedApplicationStaysTheProblemUntilOneSucceeds) {
  auto k = Keeper();
  Fail("systemctl --user enable quav.service");
  // The text the fixture throws, with nothing added: the keeper passes the manager's failure on as
  // it is.
  std::string want =
      "systemctl --user enable quav.service: exit status 1: Failed to connect to bus";
  EXPECT_EQ(base::FailureText([&] { k->apply("login"); }), want);
  EXPECT_EQ(k->status().Problem, want);
  EXPECT_EQ(k->status().Problem, want);  // a status does not clear it

  // A mode that does not parse never reaches the manager, yet its failure replaces the kept one,
  // as the problem is that of the latest application.
  EXPECT_NE(base::FailureText([&] { k->apply("bogus"); }), "");
  EXPECT_EQ(k->status().Problem, "autostart: \"bogus\" is not off, login or boot");

  Fail("");
  k->apply("login");
  EXPECT_FALSE(k->status().Problem.has_value());
}

TEST_F(HostServiceTest, ForeignUnitIsTheProblemWhileItIsThere) {
  auto k = Keeper();
  // The folder is made by hand since no application has run yet to create it.
  base::MakeDirs(base::DirPath(Unit()));
  base::WriteFileAtomic(Unit(), "[Service]\nExecStart=/bin/true\n", 0644);
  std::string want =
      "autostart: " + Unit() + " is not written by quav; remove it or leave host.service off";
  EXPECT_EQ(base::FailureText([&] { k->apply("login"); }), want);
  // The problem may be the failure kept by apply or one the manager reports while reading the
  // unit; this check does not tell them apart.
  api::HostService s = k->status();
  EXPECT_EQ(s.Problem, want);
  EXPECT_EQ(s.Installed, "off");
  EXPECT_EQ(base::ReadFile(Unit()), "[Service]\nExecStart=/bin/true\n");
  // The refusal comes before any outside program is run, so systemd is not told of a unit the
  // manager did not write.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(HostServiceTest, ReconcileReappliesTheConfiguredMode) {
  // Another executable wrote the unit; the reconcile at start names this one again.
  autostart::Manager older = Manager();
  older.Exe = "/old/place/quav";
  older.Apply(autostart::Mode::login);
  // Drops the commands of the older manager, so that the list compared below holds those of
  // reconcile alone.
  Calls();
  mode = "login";
  auto k = Keeper();
  k->reconcile();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                               "systemctl --user enable quav.service"}));
  // The expected text comes from a manager with the fixture's own Exe, so a unit still naming
  // /old/place/quav would fail here.
  EXPECT_EQ(base::ReadFile(Unit()), Manager().unitText(autostart::Mode::login));

  // Its failure is only the problem.
  Fail("systemctl --user enable quav.service");
  // reconcile is noexcept, so a failure that escaped it would end the test program rather than
  // fail this test.
  k->reconcile();
  EXPECT_NE(k->status().Problem.value_or(""), "");
}

TEST_F(HostServiceTest, ReconcileUnderOffLeavesAnInstalledUnit) {
  // Applied through a manager directly, which leaves a login unit in place while the fixture's
  // mode stays off.
  Manager().Apply(autostart::Mode::login);
  Calls();
  auto k = Keeper();
  k->reconcile();
  EXPECT_TRUE(Calls().empty());
  api::HostService s = k->status();
  EXPECT_EQ(s.Mode, "off");
  EXPECT_EQ(s.Installed, "login");
  EXPECT_FALSE(s.Problem.has_value());
}

TEST_F(HostServiceTest, StatusDoesNotWaitForARunningApplication) {
  base::Signal entered, released, answered;
  autostart::Manager m = Manager();
  // Blocks inside the manager while the keeper holds applying_. A login application runs two
  // commands, as the reconcile test shows, so the one release below has to let both through.
  m.Run = [&](const std::string&, const std::vector<std::string>&) {
    entered.Notify();
    released.Wait();
  };
  HostService k(std::move(m), [] { return std::string("login"); });
  std::thread applying([&] { k.apply("login"); });
  // Asking for the status before this point could find the application not yet begun and prove
  // nothing.
  ASSERT_TRUE(entered.Wait());

  std::optional<api::HostService> got;
  std::thread asking([&] {
    got = k.status();
    answered.Notify();
  });
  // Bounded only so that a fault fails the test instead of hanging it.
  bool in_time = answered.Wait(base::Context().WithTimeout(30 * base::kSecond));
  // Released and joined before the assertion below, which leaves the test when it fails:
  // destroying a std::thread that is still joinable ends the process. The joins also make got
  // ready to read here.
  released.Notify();
  applying.join();
  asking.join();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(got->Installed, "login");  // the unit is written before systemd is told
  // problem_ is written only after the manager returns, so a blocked application has left it
  // empty.
  EXPECT_FALSE(got->Problem.has_value());
}

TEST_F(HostServiceTest, NewHostServiceFromTheConfiguration) {
  EXPECT_EQ(NewHostService(nullptr), nullptr);

  std::string dir = base::JoinPath(home.path(), "conf");
  base::MakeDirs(dir);
  base::WriteFileAtomic(base::JoinPath(dir, "entrypoint.json"), "{}");
  conf::Inputs in;
  in.Flags["config"] = dir;
  // Finds no variable, so the settings loaded do not depend on the environment of the machine
  // running the tests.
  in.Env = [](std::string_view) { return std::optional<std::string>(); };
  in.GOOS = "linux";
  // NewHostService takes the manager's home from the configuration, so the status below looks in
  // the temporary folder and not in the real user's.
  in.Home = home.path();
  auto config = conf::Config::Load({conf::Host(), conf::Harness()}, in);
  std::shared_ptr<HostService> k = NewHostService(config);
  ASSERT_NE(k, nullptr);
  api::HostService s = k->status();
  EXPECT_EQ(s.Mode, "off");
  EXPECT_EQ(s.Installed, "off");
  EXPECT_EQ(s.Manager, "systemd");

  // The mode is read live: an edit shows at the next status.
  config->Set("host.service", "login", "");
  EXPECT_EQ(k->status().Mode, "login");
}

}  // namespace
}  // namespace quav::daemon
