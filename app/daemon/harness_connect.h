// The keeper of the quav entry in the configuration of the claude and codex programs of the
// harness table: it applies harness.connect to them (as the setting's hook and once when the
// resident host starts), remembers what the last pass found and reports it as a HostConnect.
//
// Passes are serialised and cut off at 60 s; the last statuses sit under a lock of their own, so
// that a status read never waits for a pass.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/mcpconnect/mcpconnect.h"
#include "base/duration.h"

namespace quav::api {
struct HostConnect;
}  // namespace quav::api

namespace quav::base {
class TimeSource;
}  // namespace quav::base

namespace quav::conf {
class Config;
}  // namespace quav::conf

namespace quav::session {
struct Harness;
}  // namespace quav::session

namespace quav::daemon {

// The programs of the table the manager handles: in the order of the entries' names, those with
// a command that Joined accepts, one for each configuration.
std::vector<mcpconnect::Program> connectPrograms(
    const std::map<std::string, session::Harness>& table);

class HarnessConnect {
 public:
  // mode reads harness.connect as the configuration says it now; programs gives the programs a
  // pass looks at. A pass is measured on now (the real clock when null), which must outlive the
  // keeper.
  HarnessConnect(mcpconnect::Manager m, std::function<std::string()> mode,
                 std::function<std::vector<mcpconnect::Program>()> programs,
                 base::TimeSource* now = nullptr, base::Duration pass_limit = base::kSecond * 60);
  HarnessConnect(const HarnessConnect&) = delete;
  HarnessConnect& operator=(const HarnessConnect&) = delete;

  // The hook of harness.connect: one apply pass, adding the entries unless mode is "off" and
  // removing ours when it is. Throws the pass's failure.
  void apply(std::string_view mode);
  // The pass of the resident host's start: under the live mode "off" only a refresh, so that a
  // start changes nothing; otherwise an apply pass that adds what is missing.
  void reconcile();
  // A pass that reads the entries and changes nothing.
  void refresh();
  // The live mode and what the last pass found; never waits for a pass.
  api::HostConnect status() const;

 private:
  // One pass: Apply with on, or Status without changes; the result is noted, and thrown when
  // raise. REQUIRES: applying_ held.
  void pass(bool change, bool on, bool raise);

  const mcpconnect::Manager m_;
  const std::function<std::string()> mode_;
  const std::function<std::vector<mcpconnect::Program>()> programs_;
  base::TimeSource* const now_;
  const base::Duration pass_limit_;
  std::mutex applying_;    // held for a whole pass, so that passes never overlap; guards nothing
  mutable std::mutex mu_;  // guards last_ and problem_
  std::vector<mcpconnect::Status> last_;
  std::string problem_;
};

// The keeper over the configuration's harness table (read once, here), its live harness.connect
// and this program at path; none when there is no configuration, the path is empty or the
// configuration knows no home folder.
std::shared_ptr<HarnessConnect> NewHarnessConnect(std::shared_ptr<conf::Config> cfg,
                                                  const std::string& path);

}  // namespace quav::daemon
