// For the tests of the follower of Kimi's log and of what it reports: a run opened through the
// adapter on a fake clock, whose Kimi home is a temporary folder where the test writes the
// session's wire.jsonl, and passes of the follower driven by the clock.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include "app/module/session/harness/kimi/kimi_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::session::harness::kimi::testing {

struct LogRig : Rig {
  // The session's log in a folder of Kimi's; the first one written is `log`.
  std::string WriteLog(std::string_view text, const std::string& folder = "wd-1") {
    const std::string dir =
        home.path() + "/sessions/" + folder + "/" + std::string(kSession) + "/agents/main";
    base::MakeDirs(dir);
    const std::string path = dir + "/wire.jsonl";
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
    if (log.empty()) log = path;
    return path;
  }
  // Kimi appends one line (and its newline, unless told not to) to the log.
  void Append(std::string_view line, bool newline = true) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << line;
    if (newline) out << '\n';
  }
  void Ready(RunSpec spec = {}, Adapter a = {}) {
    a.Home = home.path();
    Rig::Ready(std::move(spec), a);
    // The follower's first look is over: what the test writes from now on is new to it.
    clock.AwaitSleepers(1);
  }
  // One poll of the follower: once it is waiting for it (with `others` more waits of the run on
  // the clock), the poll interval passes; returns once the follower waits again, so what the
  // pass read has been folded in.
  void Tick(int others = 0) { Pass(kDefaultPoll, others); }
  // The follower's look for a log that was not there: the longer interval of its search.
  void Search(int others = 0) { Pass(2 * base::kSecond, others); }
  bool Following() {
    std::lock_guard lock(run->mu);
    return run->following;
  }

  base::TempDir home{"kimihome"};
  std::string log;

 private:
  void Pass(base::Duration d, int others) {
    clock.AwaitSleepers(1 + others);
    clock.Advance(d);
    clock.AwaitSleepers(1 + others);
  }
};

}  // namespace quav::session::harness::kimi::testing
