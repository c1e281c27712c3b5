/*
 * Checks how a command line for a background host is built and how a run reaches a host. The
 * command-line tests call the building functions directly, with a module that declares one secret
 * setting. The connection tests use temporary host folders and a new Hosts for each simulated
 * command, so what passes from one command to the next goes through the socket, the store or the
 * running process. One of them starts the real program, follows it by its pid and ends it with a
 * signal; the others cover joining with no host, a failed workbench and a host composed in the
 * test's own process.
 */
#include "app/cmd/quav/connect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/internal/platform/proc_testutil.h"
#include "app/internal/store/store.h"
#include "app/pkg/client/error.h"
#include "base/build_tree_testing.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "server/pkg/settings/settings.h"

namespace quav::cmd {
namespace {

using testing::HostFolders;
using testing::NoVariables;
using Words = std::vector<std::string>;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A module with one secret setting, vault.token (--vault-token, QUAV_VAULT_TOKEN).
conf::Modules WithSecret() {
  return {
      settings::Declare("vault", {settings::String("token", "", settings::Label("Token", "令牌"),
                                                   settings::Help("A token.", "一个令牌。"),
                                                   [](settings::Field& f) { f.Secret = true; })})};
}

TEST(HostCommand, ConfigurationFlagsInOrderThenTheGraceAndTheUIMark) {
  EXPECT_EQ(confArgs({}), Words{});
  // Z comes first because the order is by byte: Z is 90 and c is 99.
  EXPECT_EQ(confArgs({{"socket", "S"}, {"config", "C"}, {"Z", "z"}}),
            (Words{"--Z", "z", "--config", "C", "--socket", "S"}));

  struct Case {
    std::map<std::string, std::string> flags;
    base::Duration grace;
    Words args;
  };
  // A zero grace is still written out, as 0s, and 90 seconds become 1m30s. The socket and config
  // flags are listed out of order to show that they come out sorted.
  const Case cases[] = {
      {{}, base::Duration(0), {"--grace", "0s", "--started-by-ui"}},
      {{}, 90 * base::kSecond, {"--grace", "1m30s", "--started-by-ui"}},
      {{{"socket", "S"}, {"config", "C"}},
       base::Duration(0),
       {"--config", "C", "--socket", "S", "--grace", "0s", "--started-by-ui"}},
  };
  for (const Case& c : cases) {
    hostCommand got = backgroundCommand(c.flags, c.grace, WithSecret());
    EXPECT_EQ(got.args, c.args);
    // The module does declare a secret, but none of these cases sets it, so nothing may move to
    // the environment.
    EXPECT_TRUE(got.env.empty());
  }
}

TEST(HostCommand, SecretSettingsGoIntoTheEnvironmentNotTheCommandLine) {
  hostCommand got =
      backgroundCommand({{"vault-token", "t0p"}, {"socket", "S"}}, base::Duration(0), WithSecret());
  EXPECT_EQ(got.args, (Words{"--socket", "S", "--grace", "0s", "--started-by-ui"}));
  EXPECT_EQ(got.env, Words{"QUAV_VAULT_TOKEN=t0p"});

  // A command line as given, for a host started again.
  got = withoutSecrets({"--vault-token", "a", "serve", "--socket=S", "--vault-token=b", "--grace",
                        "0s", "--started-by-ui"},
                       WithSecret());
  // Both spellings of the secret flag are gone, together with the separate value a, while
  // --socket=S keeps the form it was given in.
  EXPECT_EQ(got.args, (Words{"serve", "--socket=S", "--grace", "0s", "--started-by-ui"}));
  EXPECT_EQ(got.env, (Words{"QUAV_VAULT_TOKEN=a", "QUAV_VAULT_TOKEN=b"}));
}

class ConnectTest : public ::testing::Test {
 protected:
  // The ways to a host of one run of the program.
  std::unique_ptr<Hosts> Run(const std::string& start_path, std::ostream& err) {
    // Each call stands for a separate command. The stream is kept by address, so it must outlive
    // the Hosts that is returned.
    Reaching r;
    r.Lookup = NoVariables();
    r.StartPath = start_path;
    r.Stderr = &err;
    r.Version = "v0.0.100+test";
    return std::make_unique<Hosts>(std::move(r));
  }

  HostFolders folders_;
};

TEST_F(ConnectTest, StartsOneDetachedHostThatLaterCommandsJoin) {
  std::ostringstream err;
  // The Hosts is a temporary that is gone after this statement, so the connection and its Release
  // have to work without it.
  cli::Conn first = Run(QUAV_BIN, err)->Connect(folders_.global());
  EXPECT_TRUE(first.Resident);
  EXPECT_TRUE(first.Leased);
  std::vector<pid_t> hosts = testing::Serving(QUAV_BIN, folders_.socket());
  ASSERT_EQ(hosts.size(), 1u);
  const pid_t pid = hosts[0];
  // A process whose session id equals its own pid leads that session, so it does not belong to the
  // session of the test.
  EXPECT_EQ(::getsid(pid), pid);  // detached, in a session of its own
  EXPECT_EQ(testing::CommandLine(pid),
            (Words{QUAV_BIN, "serve", "--config", folders_.config(), "--data-dir", folders_.data(),
                   "--harness-connect", "off", "--host-own-scope", "false", "--socket",
                   folders_.socket(), "--grace", "0s", "--started-by-ui"}));
  std::string log = base::ReadFile(folders_.data() + "/daemon.log");
  EXPECT_NE(log.find("quav: serving device "), std::string::npos) << log;

  // The next command, with a start path or without, joins it: nothing started, nothing said.
  for (const std::string& start_path : {std::string(QUAV_BIN), std::string()}) {
    // A new stream for each command, so a notice from one cannot be mistaken for one from the
    // other.
    std::ostringstream quiet;
    cli::Conn next = Run(start_path, quiet)->Connect(folders_.global());
    EXPECT_TRUE(next.Resident);
    EXPECT_TRUE(next.Leased);
    EXPECT_EQ(quiet.str(), "");
    next.Release();
  }
  // Comparing the pids, not just their number, also rules out that the host was replaced by
  // another one.
  EXPECT_EQ(testing::Serving(QUAV_BIN, folders_.socket()), hosts);
  first.Release();

  // It stays until stopped (a zero grace) and leaves cleanly when told to.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The signal returns before the process has ended, so the test waits until its command line can
  // no longer be read.
  EXPECT_TRUE(platform::testing::Await([&] { return testing::CommandLine(pid).empty(); }));
  EXPECT_FALSE(Exists(folders_.socket()));
}

TEST_F(ConnectTest, JoinWithoutAHostStartsNothing) {
  std::ostringstream err;
  // A start path is given, so it is Join itself that refrains from starting a host, not the lack
  // of a program to start.
  std::unique_ptr<Hosts> run = Run(QUAV_BIN, err);
  try {
    run->Join(folders_.global());
    ADD_FAILURE() << "joined a host that does not run";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, cli::ErrNoHostRuns)) << e.what();
    EXPECT_EQ(e.text(), "no host runs for this device");
  }
  EXPECT_FALSE(Exists(folders_.data() + "/daemon.log"));
  EXPECT_TRUE(testing::Serving(QUAV_BIN, folders_.socket()).empty());
}

TEST_F(ConnectTest, AWorkbenchIsTriedOnceARunAndNoConfigurationIsRead) {
  std::ostringstream err;
  int loads = 0;
  Reaching r;
  r.Lookup = NoVariables();
  r.StartPath = QUAV_BIN;
  r.Stderr = &err;
  // The loader both counts and throws: a read would show in the count even if its exception were
  // swallowed on the way.
  r.Load = [&loads](const cli::Global&) -> std::shared_ptr<conf::Config> {
    ++loads;
    throw base::Error("the configuration was read");
  };
  Hosts run(std::move(r));
  cli::Global g = folders_.global();
  // A fresh-looking launch address on a loopback port nobody listens on.
  g.Host = "http://127.0.0.1:1/?code=0123456789abcdef0123456789abcdef";
  g.Timeout = 5 * base::kSecond;
  const std::exception* first = nullptr;
  std::exception_ptr kept;
  try {
    run.Join(g);
  } catch (const std::exception& e) {
    first = &e;
    // Holding the exception keeps its object alive, so the address in first can still be compared
    // after the handler ends.
    kept = std::current_exception();
  }
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(base::Is(kept, client::ErrDeviceUnavailable)) << base::TextOf(kept);
  // The same failure, not a second exchange.
  try {
    run.Connect(g);
    ADD_FAILURE() << "connected after a failed exchange";
  } catch (const std::exception& e) {
    // The same address means that the kept exception was thrown again; a second attempt would have
    // made a new object.
    EXPECT_EQ(&e, first);
  }
  EXPECT_EQ(loads, 0);
}

TEST_F(ConnectTest, WithoutAStartPathACommandComposesItsOwnHostUnlessTheStoreIsHeld) {
  std::ostringstream err;
  cli::Conn own = Run("", err)->Connect(folders_.global());
  EXPECT_FALSE(own.Resident);
  EXPECT_FALSE(own.Leased);
  ASSERT_TRUE(own.Client);
  EXPECT_FALSE(Exists(folders_.socket()));  // it serves no socket

  // Another command of another run meanwhile finds the store held.
  std::exception_ptr busy = base::Thrown([&] { Run("", err)->Connect(folders_.global()); });
  // The first host is still open here, as own has not been released yet.
  EXPECT_EQ(base::TextOf(busy), "another quav process holds " + folders_.data() +
                                    "; wait for it, or run quav serve so commands share one "
                                    "host");
  EXPECT_TRUE(base::Is(busy, store::ErrHeld));
  const storeBusy* held = base::As<storeBusy>(busy);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->dir(), folders_.data());

  own.Release();
  own.Release();  // a second release does nothing more
  // This command composes a host on the same data folder, which works only if the release above
  // let go of the store.
  cli::Conn after = Run("", err)->Connect(folders_.global());
  EXPECT_FALSE(after.Resident);
  after.Release();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace quav::cmd
