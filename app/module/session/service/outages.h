// Harness outages and the sessions they stopped: a harness that cannot work for a reason outside
// the sessions (refused credentials, signed out, unreachable, limited) fails the turns of all of
// them. The outages part notices those failures as turns end, reads the stopped sessions from
// the store (only the candidates after one full scan per host start), groups them by harness
// into outages that it presents as device checks and desktop notices, and tells when a harness
// works again. It also continues stopped sessions with one host turn each (ContinueSession, by
// the person, or by the host itself with session.outage_continue "auto"), one session at a time
// per harness: the others wait in line until the continued turn ends, and a turn that fails by
// outage again drops the line. The service owns one; it reaches the service through its core
// (core.h) and the delivery through Outages::Needs.
//
// Nothing of it is stored: the store stays the only record of which turns failed and why, and
// the lines live in memory only (a line waiting when the host stops is not resumed).
//
// Lock order: `mu_` is a leaf, held only while its maps are read or changed, never across a store
// call or a submission. failed, completed, harnessAnswered and continuedEnded run inside the
// transaction that applies a run's observations and take only `mu_`; every continue is a task of
// the service's own, never done inside that transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/module/session/dal/outage.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "base/context.h"
#include "base/time.h"

namespace quav::api {
struct ContinueSessionRequest;
struct ContinueSessionResult;
struct DeviceCheck;
}  // namespace quav::api

namespace quav::session::service {

class Delivery;
struct LiveRun;

class Outages : private Part {
 public:
  // What the outages take of the rest of the service beyond its core (core.h). The settings they
  // read through the core: the outage_continue setting.
  struct Needs {
    // Types the continue turns (SubmitHost) and tells whether one was typed (HostTurnTyped).
    service::Delivery* Delivery = nullptr;
  };

  // One harness's outage as presented.
  struct Outage {
    std::string harness;
    std::string cause;                  // the cause word of the session that failed last
    std::string err;                    // that session's error on one line
    std::vector<dal::Stopped> stopped;  // by Since, then by session id
    base::Time episode{};               // when the outage's current episode began
    bool recovered = false;             // the harness works again
  };
  // An outage's desktop notice.
  struct Notice {
    std::string key, title, body;
    bool background = true;
    std::string session, check;
  };
  // One session waiting in a harness's line, with the command id its continue uses.
  struct Queued {
    std::string session, cmd;
  };

  Outages(Core& core, Needs needs);
  Outages(const Outages&) = delete;
  Outages& operator=(const Outages&) = delete;

  // ---- noticing and presenting (outages.cc) ----
  // A turn of the session failed by outage: it is a candidate from now on. Called inside the
  // write that ends the turn, so a check may read before that write commits: the session stays a
  // candidate, whatever such a check finds, until committed() of the session.
  void failed(const std::string& session_id);
  // A write of the session's observations committed: what it failed is in the store now.
  void committed(const std::string& session_id);
  // A turn of the harness completed at that time.
  void completed(const std::string& harness, base::Time at);
  // Inside a transaction: the sessions stopped by an outage (the whole store the first time).
  std::vector<dal::Stopped> stopped(store::Tx& tx);
  // Inside a transaction: the end of the harness's last completed turn; zero when none.
  base::Time lastCompleted(store::Tx& tx, const std::string& harness);
  // Inside a transaction: the current outages, one per harness, by harness name.
  std::vector<Outage> outagesNow(store::Tx& tx);
  // The device checks of the current outages ("outage.<harness>"); never fails.
  std::vector<api::DeviceCheck> OutageChecks(const base::Context& ctx);
  // The outage's desktop notice.
  static Notice spoken(const Outage& o);
  // The outages' notices, read in a transaction of the caller's.
  std::vector<Notice> notices(store::Tx& tx);

  // ---- continuing stopped sessions (continue.cc) ----
  // ContinueSession: one host turn that tells the session's agent its harness works again, once
  // per command id; a session waits in its harness's line while another is continued.
  api::ContinueSessionResult ContinueSession(const api::ContinueSessionRequest& req);
  // Inside a write, for a turn that ended well at `at`: the harness works; with
  // session.outage_continue "auto" its stopped sessions are continued on a task.
  void harnessAnswered(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                       base::Time at);
  // Inside a write, for every running turn that ends: the end of a continued turn lets the next
  // of its harness's line go, or drops the line when it failed by outage again.
  void continuedEnded(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                      const model::Turn& turn);
  // The text of the continue turn for the harness.
  static std::string continueText(const std::string& harness);

  // ---- the steps, as the tests take them ----
  // Whether the session may be continued now; otherwise it joins the line (once, with its first
  // command id).
  bool take(const std::string& harness, const std::string& session, const std::string& cmd);
  // The continued session's turn ended: the next in line, now the one continued, or none (also
  // when the line was dropped, or the session was not the one continued).
  std::optional<Queued> ended(const std::string& harness, const std::string& session,
                              bool failed_again);
  std::optional<Queued> dropped(const std::string& harness, const std::string& session);
  // Continues every stopped session of the harness but the one that answered (a task's work).
  void continueStopped(const std::string& harness, const std::string& answering);

 private:
  std::string harnessOfRun(store::Tx& tx, const model::Runtime& rt,
                           const std::shared_ptr<LiveRun>& run);
  // Starts the task that continues the next in line (nothing for none).
  void continueAfter(const std::string& harness, std::optional<Queued> next);
  bool automatic();

  const Needs needs_;

  std::mutex mu_;  // guards every field below
  std::map<std::string, base::Time> lastOK_;
  std::set<std::string> read_;  // the harnesses whose lastOK_ is known
  std::set<std::string> cand_;
  std::set<std::string> fresh_;  // candidates whose failing write may not have committed yet
  bool seeded_ = false;
  std::map<std::string, std::string> going_;
  std::map<std::string, std::vector<Queued>> queue_;
};

}  // namespace quav::session::service
