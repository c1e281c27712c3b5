// For tests of the ACP runs against a real process: the fake agent program acp_fake_agent (see
// acp_fake_agent.cc for its script's steps) started on a real line channel, with its script, its
// log of what it received and its arguments in a folder of the test's own.
//
// A test target gets the program's path from linking acp_fake_testing (the definition
// QUAV_ACP_FAKE_AGENT, found below the build folder when the test runs), which also builds the
// program first.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/module/session/harness/fixture/program_channel.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "base/build_tree_testing.h"
#include "base/temp_dir.h"

namespace quav::session::harness::acpclient::testing {

// The fake agent program's path.
inline std::string FakeAgentPath() { return QUAV_ACP_FAKE_AGENT; }

// One play of a script by the fake agent.
class FakeAgent {
 public:
  // The script's steps, one a line.
  explicit FakeAgent(const std::string& script) : dir_("acp_fake") {
    std::ofstream(ScriptPath()) << script;
  }

  const std::string& Dir() const { return dir_.path(); }
  std::string ScriptPath() const { return dir_.path() + "/script"; }
  std::string LogPath() const { return dir_.path() + "/received.jsonl"; }
  std::string ArgvPath() const { return dir_.path() + "/argv"; }
  std::string StderrPath() const { return dir_.path() + "/stderr"; }

  // The variables that point the program at its script, log and argument file, with `more`
  // ("NAME=value") after them: what a run of an adapter is started with.
  std::vector<std::string> Env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env{"ACP_FAKE_SCRIPT=" + ScriptPath(), "ACP_FAKE_LOG=" + LogPath(),
                                 "ACP_FAKE_ARGV=" + ArgvPath()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // Starts the program now with these arguments on a line channel of its own.
  std::shared_ptr<fixture::ProgramChannel> Start(const std::vector<std::string>& args = {},
                                                 const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{FakeAgentPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    channel_ = std::make_shared<fixture::ProgramChannel>(argv, Env(env), dir_.path(), StderrPath());
    return channel_;
  }

  // Ends the program's input and waits for it to leave (fails the test when it had to be
  // killed); its exit status, -1 when it did not exit normally.
  int Leave() {
    if (!channel_) return -1;
    int status = fixture::Leave(*channel_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for the program to leave by itself, up to `bound`; its exit status as for Leave.
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (!channel_) return -1;
    int status = channel_->End(bound);
    EXPECT_FALSE(channel_->Killed()) << "the fake agent did not leave";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The lines the program received so far, in order.
  std::vector<std::string> Received() const {
    std::vector<std::string> out;
    std::ifstream in(LogPath());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The same, each as JSON (null for one that is not).
  std::vector<nlohmann::json> ReceivedJSON() const {
    std::vector<nlohmann::json> out;
    for (const std::string& l : Received()) {
      nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
      out.push_back(j.is_discarded() ? nlohmann::json() : j);
    }
    return out;
  }
  // The methods of the messages received ("" for a reply), in order.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const nlohmann::json& j : ReceivedJSON()) {
      out.push_back(j.is_object() && j.contains("method") && j["method"].is_string()
                        ? j["method"].get<std::string>()
                        : "");
    }
    return out;
  }
  // The arguments the program was started with.
  std::vector<std::string> Argv() const {
    std::vector<std::string> out;
    std::ifstream in(ArgvPath());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string StandardError() const { return fixture::FileText(StderrPath()); }

 private:
  base::TempDir dir_;
  std::shared_ptr<fixture::ProgramChannel> channel_;
};

}  // namespace quav::session::harness::acpclient::testing
