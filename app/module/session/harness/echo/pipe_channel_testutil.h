// For the echo harness's tests and benchmark: a line channel over the standard input and output
// of a real child process (a line loop-back such as /bin/cat), standing in for the launcher.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "app/module/session/harness/fixture/program_channel.h"

namespace quav::session::harness::echo {

class PipeChannel : public fixture::ProgramChannel {
 public:
  // Starts the program (args[0], a path) in this process's folder and environment, its standard
  // error this process's own.
  explicit PipeChannel(const std::vector<std::string>& args)
      : ProgramChannel(args, OwnEnvironment(), "", "") {}

 private:
  static std::vector<std::string> OwnEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
};

}  // namespace quav::session::harness::echo
