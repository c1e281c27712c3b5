// Opens a file or an address with a program: a command the caller built, or the platform's
// default opener. The program is started and left to run; nothing waits for what it does. Each
// program is reaped by a task of the opener's own when it ends; an opener that goes stops those
// tasks and leaves the programs still running to run on.
//
//   opener::Opener open;  // xdg-open here
//   open.Open(ctx, {}, "/home/me/notes.md", "/home/me");
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/desktop.h"
#include "base/context.h"
#include "base/tasks.h"

namespace quav::opener {

class Opener final : public port::Opener {
 public:
  // goos names the platform whose default opener is used: "darwin" (open), "windows" (rundll32
  // url.dll,FileProtocolHandler), any other xdg-open.
  explicit Opener(std::string goos = "linux") : goos_(std::move(goos)) {}

  // Starts the command, or the default opener with the target, in folder (empty: the host's
  // own), with the host's environment and no standard input or output. Throws ErrNoProgram when
  // the command's program is empty, the context's failure when it has ended, and base::Error
  // when the program cannot be started. Once started, the program is reaped when it ends,
  // and what it started itself keeps running.
  void Open(const base::Context& ctx, const std::vector<std::string>& command,
            std::string_view target, std::string_view folder) override;

  // The command Open runs for that command and target.
  std::vector<std::string> Command(const std::vector<std::string>& command,
                                   std::string_view target) const;

 private:
  std::string goos_;
  base::Tasks reapers_;  // one a program still running
};

}  // namespace quav::opener
