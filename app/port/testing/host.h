// The host's faces as tests fake them (app/port/host.h): the sessions' profile table as the
// host's settings keep it. Header-only, so that any test program that links the taker can take
// it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/port/host.h"
#include "server/api/fail/catalogue.h"

namespace quav::port::testing {

// session.profiles as the host's settings keep it: a text, empty at first, and a revision that
// every write moves on. A write at another revision is a conflict, and a test sets conflicts to
// make that many next writes conflict as if another writer came first (each moves the revision
// on). The command ids written are kept in writes.
class FakeProfileTableWrites : public port::ProfileTableWrites {
 public:
  void SetProfileTable(const std::string& command_id, const std::string& value,
                       const std::string& rev) override {
    std::lock_guard lock(mu);
    if (conflicts > 0) {
      --conflicts;
      ++revision;
      throw fail::HostSettingStale("conf: the configuration changed");
    }
    if (rev != std::to_string(revision))
      throw fail::HostSettingStale("conf: the configuration changed");
    writes.push_back(command_id);
    text = value;
    ++revision;
  }
  std::mutex mu;  // guards all below
  std::string text;
  int revision = 1;
  int conflicts = 0;
  std::vector<std::string> writes;
};

}  // namespace quav::port::testing
