// Terminal entry: `quav terminal attach ID` relays a host terminal to this console (the attach
// relay of the command line), follows the console's size while it does, and tidies up after it:
// a shell that exited is closed, a terminal left running is named with the commands that return
// to it or end it.
//
// An interrupt that ended the relay is the command's failure, so the command exits 130.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "app/cmd/quav/entry.h"
#include "app/ui/cli/env.h"
#include "base/context.h"

namespace quav::cmd {

// Enters the terminal through the connection's client, with keys read from `in` and output
// written to `out` (descriptors) and the notices on err; `size` gives the console's size, asked
// at the start and again at each SIGWINCH. The connection is not released here. Throws the
// relay's failure, the closing write's, or the run's cancellation when it ended the relay.
void enterTerminal(const base::Context& ctx, const cli::Conn& conn, const std::string& id, int in,
                   int out, std::ostream& err, const std::function<termSizeResult()>& size);

// Env's Terminal: enterTerminal on the process's standard input and output, after what `out`
// holds was written, with the notices on err and termSize.
std::function<void(const cli::Conn&, const std::string&)> terminalEntry(const base::Context& ctx,
                                                                        std::ostream& out,
                                                                        std::ostream& err);

// While it lives, each SIGWINCH the process receives calls `changed` on a thread of its own
// (signals that come close together may be told once). One at a time in a process.
class windowChanges {
 public:
  explicit windowChanges(std::function<void()> changed);
  ~windowChanges();
  windowChanges(const windowChanges&) = delete;
  windowChanges& operator=(const windowChanges&) = delete;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace quav::cmd
