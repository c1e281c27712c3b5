// What the tests of `quav mcp` through the program share: the program started as a harness starts
// it, its standard input written and its answer lines read; and the reference SDK's client
// (testdata/mcp_sdk_client.mjs, run by node) taking the program through a whole exchange.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/platform/nosigpipe.h"
#include "app/internal/platform/process.h"
#include "base/build_tree_testing.h"
#include "base/file.h"

namespace quav::cmd::testing {

// Variables over this process's own environment: a value given replaces one of the same name, an
// empty one takes the variable away.
inline std::vector<std::string> EnvWith(const std::map<std::string, std::string>& over) {
  std::vector<std::string> env;
  for (std::string& entry : platform::Environ()) {
    if (over.count(entry.substr(0, entry.find('='))) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : over) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

// A program on pipes: its standard input, its standard output read a line at a time, its
// standard error gathered.
class Piped {
 public:
  Piped(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    platform::Pipe in = platform::MakePipe();
    platform::Pipe out = platform::MakePipe();
    platform::Pipe err = platform::MakePipe();
    platform::SpawnSpec spec;
    spec.path = argv.at(0);
    spec.argv = argv;
    spec.env = env;
    spec.fds = {{0, in.read.get()}, {1, out.write.get()}, {2, err.write.get()}};
    process_ = platform::GroupProcess::Spawn(spec);
    in_ = std::move(in.write);
    out_ = std::move(out.read);
    err_reader_ = std::jthread([fd = std::move(err.read), this]() mutable {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
    });
  }
  ~Piped() {
    if (process_ && !waited_) process_->Close();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // Writes the bytes as they are; false when the program took them no longer.
  bool Write(const std::string& bytes) {
    platform::NoSigpipe quiet;
    return base::WriteAll(in_.get(), bytes) == 0;
  }
  // The next line of its output without the LF; nothing when the output ends or none comes.
  std::optional<std::string> Line(std::chrono::seconds within = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // A request line and the answer line it gets, parsed.
  nlohmann::json Ask(const std::string& line) {
    EXPECT_TRUE(Write(line + "\n"));
    std::optional<std::string> answer = Line();
    EXPECT_TRUE(answer) << "no answer to " << line.substr(0, 200) << "; said: " << err_;
    return answer ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json();
  }
  // Ends its input.
  void CloseInput() { in_.Reset(); }
  // Waits for it to end: its exit code. Its standard error is whole from then on.
  int Wait() {
    waited_ = true;
    const int code = process_->Wait();
    err_reader_.join();
    return code;
  }
  const std::string& Err() const { return err_; }
  // What is left of its output once it ended.
  std::string Rest() {
    std::string rest = buf_;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(out_.get(), chunk, sizeof chunk)) > 0)
      rest.append(chunk, static_cast<size_t>(n));
    return rest;
  }

 private:
  std::unique_ptr<platform::GroupProcess> process_;
  base::Fd in_;
  base::Fd out_;
  std::string buf_;
  std::string err_;
  bool waited_ = false;
  std::jthread err_reader_;
};

// The text of a tools/call answer's one content item, parsed as the JSON it holds (or as the text
// itself when it is none).
inline nlohmann::json Content(const nlohmann::json& result) {
  std::string text = result["content"][0].value("text", "");
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json(text) : j;
}

// Where scripts/install-deps puts the reference SDK: the tools folder, or the cache of the user's
// home as the password file names it (tests move HOME).
inline std::string McpSdkDir() {
  std::string root;
  if (const char* tools = std::getenv("QUAV_TOOLS"); tools && *tools) {
    root = tools;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    root = std::string(pw->pw_dir) + "/.cache/quav";
  }
  return root + "/mcp-sdk-" QUAV_MCP_SDK_VERSION;
}

// Whether node and the SDK are there; the reason when not.
inline std::string McpSdkMissing() {
  struct stat st {};
  if (::stat("/usr/bin/node", &st) != 0 && ::system("command -v node >/dev/null 2>&1") != 0) {
    return "node is not installed: run scripts/install-deps";
  }
  std::string package = McpSdkDir() + "/node_modules/@modelcontextprotocol/sdk/package.json";
  if (::stat(package.c_str(), &st) != 0) {
    return "the MCP SDK " QUAV_MCP_SDK_VERSION " is not installed in " + McpSdkDir() +
           ": run scripts/install-deps";
  }
  return "";
}

// The SDK client's whole exchange with the program started with these arguments and variables
// (the only ones it gets): the server's name, instructions, tools, each call's result and the
// ping's answer. Fails the test when the client fails.
inline nlohmann::json SdkExchange(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const nlohmann::json& calls) {
  nlohmann::json plan = {{"command", QUAV_BIN}, {"args", args}, {"env", env}, {"calls", calls}};
  Piped node({"/usr/bin/env", "node", QUAV_MCP_SDK_CLIENT, plan.dump()},
             EnvWith({{"MCP_SDK_DIR", McpSdkDir()}}));
  node.CloseInput();
  std::optional<std::string> line = node.Line(std::chrono::seconds(120));
  const int code = node.Wait();
  EXPECT_EQ(code, 0) << node.Err();
  EXPECT_TRUE(line) << node.Err();
  return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

}  // namespace quav::cmd::testing
