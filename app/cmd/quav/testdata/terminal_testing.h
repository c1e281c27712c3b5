// Runs the program on a pseudo terminal of its own, as a person types a command: what it wrote
// there and its exit code.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/internal/platform/process.h"
#include "app/internal/platform/pty.h"

namespace quav::cmd::testing {

// Runs quav with the configuration flags and the arguments on a terminal 200 columns wide, with
// this process's environment less the variables named in `env` and those of `env` over it: what
// it wrote (line ends as "\n") and its exit code.
inline Said OnTerminal(const std::map<std::string, std::string>& flags,
                       const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}) {
  platform::PtySpec spec;
  spec.path = QUAV_BIN;
  spec.argv = {QUAV_BIN};
  for (const auto& [name, value] : flags) {
    spec.argv.push_back("--" + name);
    spec.argv.push_back(value);
  }
  for (const std::string& a : args) spec.argv.push_back(a);
  for (std::string& entry : platform::Environ()) {
    if (env.count(entry.substr(0, entry.find('='))) == 0) spec.env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) spec.env.push_back(name + "=" + value);
  }
  spec.cols = 200;
  std::unique_ptr<platform::PtyProcess> p = platform::PtyProcess::Start(spec);
  std::string out;
  char buf[4096];
  while (p->WaitReadable()) {
    ssize_t n = p->ReadNow(buf, sizeof buf);
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int code = p->Wait();
  // A terminal carries both streams as one: neither is told apart.
  return {std::regex_replace(out, std::regex("\r\n"), "\n"), code, {}, {}};
}

// An English-speaking person's locale: LANG says it, and nothing before it in the order quav
// reads them says otherwise.
inline const std::map<std::string, std::string>& English() {
  static const std::map<std::string, std::string> env = {
      {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "en_US.UTF-8"}};
  return env;
}

}  // namespace quav::cmd::testing
