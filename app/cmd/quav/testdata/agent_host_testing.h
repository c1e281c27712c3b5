// What the tests of hosted agents through the program itself share: `quav serve` started in a
// home folder of its own with a harness table of the test's, `quav` commands run against it as a
// person types them, and the agent's reply to a message read back from the session.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/internal/httpapi/testclient.h"
#include "app/internal/platform/process.h"
#include "base/file.h"

namespace quav::cmd::testing {

// What a command said and its exit code. A test that reads the output as data reads `printed`:
// the program's notices (e.g. that it waits for the host to start) go to its errors.
struct Said {
  std::string out;  // both streams, the output first
  int code = -1;
  std::string printed;  // the standard output alone
  std::string err;      // the errors alone
};

class AgentHostTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // How long the host may take to say it serves, and to leave once asked to.
  static constexpr std::chrono::seconds kHostWait{60};

  void TearDown() override {
    if (host_) Stop();
  }

  // The configuration's harness table.
  void Configure(const std::string& harnesses) {
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(folders_.config() + "/entrypoint.json",
                          R"({"session": {"harnesses": )" + harnesses + "}}");
  }

  // The configuration's account server, and nothing else.
  void LinkTo(const std::string& server) {
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(folders_.config() + "/entrypoint.json",
                          json{{"link", {{"server", server}}}}.dump());
  }

  std::string Home() const { return std::getenv("HOME"); }

  // Starts `quav serve`, with this process's environment and host_env_ over it, and waits until
  // it says it serves.
  void Start() {
    std::vector<std::string> argv = {program_, "serve"};
    std::map<std::string, std::string> flags = folders_.flags();
    for (const auto& [name, value] : host_flags_) flags[name] = value;
    for (const auto& [name, value] : flags) {
      argv.push_back("--" + name);
      argv.push_back(value);
    }
    std::vector<std::string> env;
    for (std::string& entry : platform::Environ()) {
      if (host_env_.count(entry.substr(0, entry.find('='))) == 0) env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : host_env_) env.push_back(name + "=" + value);
    platform::Pipe out = platform::MakePipe();
    base::Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    platform::SpawnSpec spec;
    spec.path = program_;
    spec.argv = argv;
    spec.env = env;
    spec.fds = {{0, none.get()}, {1, out.write.get()}, {2, out.write.get()}};
    host_ = platform::GroupProcess::Spawn(spec);
    out.write.Reset();
    std::string said;
    char buf[512];
    const auto until = std::chrono::steady_clock::now() + kHostWait;
    while (said.find("; stop with Ctrl-C\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{out.read.get(), POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))), 0)
          << "quav serve did not say it serves within " << kHostWait.count() << " s: " << said;
      ssize_t n = ::read(out.read.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "quav serve ended: " << said;
      said.append(buf, static_cast<size_t>(n));
    }
    host_out_ = std::move(out.read);
  }

  // Stops the host as Ctrl-C does; it leaves cleanly. One that does not leave in time is killed,
  // and the test fails.
  void Stop() {
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    EXPECT_EQ(LeftWithin(), 0);
  }

  // Waits for the host that was asked to stop to leave; its exit code. One still there after
  // kHostWait is killed, and the test fails.
  int LeftWithin() {
    std::mutex mu;
    std::condition_variable cv;
    bool left = false;
    platform::GroupProcess* host = host_.get();
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, kHostWait, [&] { return left; })) {
        ADD_FAILURE() << "quav serve did not leave within " << kHostWait.count() << " s";
        host->Close();
      }
    });
    const int code = host_->Wait();
    {
      std::lock_guard<std::mutex> lock(mu);
      left = true;
    }
    cv.notify_one();
    watchdog.join();
    host_.reset();
    host_out_.Reset();
    return code;
  }

  // Stops the host: the one Start started, or else one a command started in the background.
  void StopAnyHost() {
    if (host_) {
      Stop();
    } else {
      Quav({"host", "stop", "--yes"});
    }
  }

  // Runs one command against the host: what it wrote, on each stream, and its exit code. A
  // command is given a minute, or `seconds` where it copies a whole program (an install of the
  // sanitizer-built quav takes minutes on two busy cores).
  Said Quav(const std::vector<std::string>& args, int seconds = 60) {
    return QuavWith({}, args, seconds);
  }
  // The same with the variables of env (a locale, say) set over this process's own.
  Said QuavWith(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                int seconds = 60) {
    std::string cmd;
    if (!env.empty()) {
      cmd = "env";
      for (const auto& [name, value] : env) cmd += " '" + name + "=" + value + "'";
      cmd += " ";
    }
    cmd += "timeout " + std::to_string(seconds) + " '" + QUAV_BIN + "'";
    for (const auto& [name, value] : folders_.flags()) cmd += " '--" + name + "' '" + value + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " </dev/null";
    base::testing::Streams s = base::testing::RunShellApart(cmd);
    return {s.out + s.err, s.code, s.out, s.err};
  }
  // One request on the host's socket with its token, as a client other than the command line
  // sends it.
  httpapi::testing::Response Raw(const std::string& method, const std::string& target,
                                 const std::string& body = "") {
    const std::string token = base::ReadFile(folders_.socket() + ".token");
    return httpapi::testing::Client::Unix(folders_.socket())
        .Do(method, target, body, {{"Authorization", "Bearer " + token}});
  }
  // The same with --json, its answer parsed; the test fails when the command does.
  json Json(std::vector<std::string> args) {
    args.push_back("--json");
    Said s = Quav(args);
    EXPECT_EQ(s.code, 0) << s.out;
    json j = json::parse(s.printed, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << s.out;
    return j;
  }  // Every batch turn a secretary's conversation was given, in order, one text.
  std::string Batches(const std::string& conversation) {
    std::string out;
    json page = Json({"session", "messages", conversation, "--limit", "200"});
    for (const json& m : page.value("items", json::array())) {
      if (m.value("host_kind", "") == "batch") out += m.value("text", "") + "\n";
    }
    return out;
  }
  // How many times `part` stands in `text`.
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // A new session of the agent; its id.
  std::string NewSession(const std::string& agent) {
    json made = Json({"session", "create", agent});
    EXPECT_EQ(made["session"].value("agent_name", ""), agent);
    return made["session"].value("id", "");
  }

  // Waits, for at most `limit`, for the agent's reply to a message (the text of its first final
  // message): each listing waits for the next change. Empty when none came.
  std::string Reply(const std::string& session,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    int64_t after = 0;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
      json page = Json(
          {"session", "messages", session, "--after", std::to_string(after), "--wait-ms", "10000"});
      for (const json& m : page.value("items", json::array())) {
        if (m.value("author", 0) == 2 && m.value("final", false)) return m.value("text", "");
      }
      after = page.value("next", after);
    }
    return "";
  }

  // Waits until the check holds, asking again every 50 ms for at most `limit`.
  template <class F>
  bool Eventually(F check, std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
  }

  HostFolders folders_;
  // The program Start serves with: this quav, or another copy of it (an install's).
  std::string program_ = QUAV_BIN;
  // Variables the host is started with, over this process's own.
  std::map<std::string, std::string> host_env_;
  // Configuration flags the host is started with, over the folders' own.
  std::map<std::string, std::string> host_flags_;
  std::unique_ptr<platform::GroupProcess> host_;
  base::Fd host_out_;
};

}  // namespace quav::cmd::testing
