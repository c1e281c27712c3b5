// The session service's commands: the slash commands the host carries out itself (which texts
// are one, and the run of one as a write applied once per command id), the palette of a session's
// commands with the catalogue the harness's reports keep, the compactions asked for (a person's
// and the secretary's) and goal changes. The service owns one, which reaches the service through
// its core (core.h) and its sibling parts through Commands::Needs. The observations stay the
// service's: a commands report and a new version reach the catalogue through keepCommands and
// versionCommands, and the service itself records how a compaction ended and what the harness made
// of a goal.
//
// Lock order: the commands keep no lock of their own. What they take of the service's they take
// in its order (service.h): /clear and the start before a compaction take the per-session lock,
// then `opening_` (the core's opening), and start or end a run under both; a routed command runs
// with its command id's claim held by its caller (the delivery part); a person's compaction and a
// goal change go through the delivery core (delivery.h: the claim, a live run's `input`, a store
// transaction); the secretary's compaction takes the run's `input`, gives behind its input fence
// and records in a store transaction under it. A live run's `stateMu` is taken last (under the
// run's `input`, inside a store transaction, or with no lock held) and only for short reads and
// edits, with no other lock taken under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/host_note.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/time.h"
// GoalChanged holds a goal change's result itself; the other records come with it.
#include "server/api/model/session.h"

namespace quav::session::service {

class Conversation;
class Holders;
class Statuses;
class Tuning;
class Workspace;

class Commands : private Part {
 public:
  // What the commands take of the rest of the service beyond its core (core.h). The parts are
  // the service's and outlive the Commands; the calls go back into the service.
  // The settings it reads through the core: Adapters, Assist, and the goal_budget
  // setting.
  struct Needs {
    // The delivery part, whose core gives a compaction or a goal change to a run once.
    service::Delivery* Delivery = nullptr;
    // The holders, which make sure the session has a run for a message.
    service::Holders* Holders = nullptr;
    // The tuning, which says which live run can take the settings now (Tuning::tunable).
    service::Tuning* Tuning = nullptr;
    // The workspace, which forks the session.
    service::Workspace* Workspace = nullptr;
    // The conversation: the host's notes written inside a write, and a goal change stored with
    // its note (Conversation::recordGoal).
    service::Conversation* Conversation = nullptr;
    // The signal of the next change of any session.
    service::Statuses* Statuses = nullptr;
    // Starts a run (Starting::startAs: the request, the receipt service, resume, unarchive) and
    // ends the live one (Opening::endRun: session, command id, receipt service, restart); both
    // with the per-session lock and `opening_` held.
    std::function<void(const api::StartSessionRequest&, const std::string&, bool, bool)> StartAs;
    std::function<void(const std::string&, const std::string&, const std::string&, bool)> EndRun;
    // Inside a read: whether the session's next run can resume its conversation.
    std::function<bool(store::Tx&, const model::Session&)> CanResume;
    // Throws the refusal of a host that is leaving.
    std::function<void()> HostLeaving;
    // A settings update under the receipt service (Updating::updateAs: the request, the receipt
    // service, whether it names the session).
    std::function<api::UpdateSessionResult(const api::UpdateSessionRequest&, const std::string&,
                                           bool)>
        UpdateAs;
    // The profile a run of the harness starts with (RunEngine::runProfile); throws when none fits.
    std::function<std::optional<harness::Profile>(
        const std::string&, const std::optional<harness::Assist>&, const model::Session&)>
        RunProfile;
  };

  Commands(Core& core, Needs needs);
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // ---- host-routed commands of a message (slash.cc) ----
  // The answer to a slash command the host carries out itself (routeOf, then sendCommand), none
  // for one the harness takes.
  std::optional<api::SendMessageResult> hostCommand(const std::string& command_id,
                                                    const api::SendMessageRequest& req,
                                                    const std::string& payload);
  // A host command as routed: its canonical name, its argument (trimmed) and what routing read.
  struct SlashRoute {
    std::string name, rest;
    model::Session se;
    harness::Info info;
    std::shared_ptr<harness::Adapter> adapter;
  };
  // The route of a host command; none for any other text, and whenever routing fails.
  std::optional<SlashRoute> routeOf(const std::string& session_id, const std::string& text);

  // ---- the command catalogue (commands.cc) ----
  api::ListSessionCommandsResult ListCommands(const api::ListSessionCommandsRequest& req);
  // A commands report: the list kept on the run (an empty report too) and written into the
  // stored catalogue under the run's key with the version the run knows, which may be empty.
  void keepCommands(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                    const std::vector<harness::Command>& commands, base::Time at);
  // A new version reported after the commands: the catalogue written again under it.
  void versionCommands(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                       const std::string& version, base::Time at);
  // A copy of the run's reported commands; none without a run or before its first report.
  static std::optional<std::vector<harness::Command>> runCommands(
      const std::shared_ptr<LiveRun>& run);

  // ---- compaction and goal changes (compact.cc, goal.cc) ----
  api::CompactSessionResult CompactSession(const api::CompactSessionRequest& req);
  api::UpdateSessionGoalResult UpdateGoal(const api::UpdateSessionGoalRequest& req);
  // Compacts a live session at its prompt at once, with no instructions, receipt or note of its
  // own (the secretary's own session).
  void Compact(const std::string& session_id);
  // CompactSession in the receipt module.
  api::CompactSessionResult compact(const api::CompactSessionRequest& req,
                                    const std::string& module);
  // A goal change in the receipt module, and the goal note it wrote (none when it wrote none or
  // replayed).
  struct GoalChanged {
    api::UpdateSessionGoalResult result;
    std::optional<model::Message> note;
  };
  GoalChanged updateGoal(const api::UpdateSessionGoalRequest& req, const std::string& module);

 private:
  // ---- host-routed slash commands (slash.cc, slash_handlers.cc) ----
  // What a command answers with: run inside the command's write transaction, it writes or finds
  // the reply message. Built before the write; every check and harness call happens before.
  using ReplyStep = std::function<model::Message(store::Tx&)>;
  // Runs a routed command once per command id (the caller holds its claim).
  api::SendMessageResult sendCommand(const std::string& command_id,
                                     const api::SendMessageRequest& req, const std::string& payload,
                                     const SlashRoute& route);
  ReplyStep noteReply(const std::string& session_id, base::Time at, HostNote note);
  ReplyStep byExt(const std::string& session_id, const std::string& ext, base::Time at,
                  HostNote note);
  ReplyStep slashSetting(const std::string& command_id, const std::string& ext, bool never_ran,
                         base::Time at, const SlashRoute& r);
  ReplyStep pickerReply(const std::string& ext, base::Time at, const SlashRoute& r);
  bool modelOffered(const std::string& model, const SlashRoute& r);
  ReplyStep slashClear(const std::string& command_id, base::Time at, const SlashRoute& r);
  ReplyStep slashRename(const std::string& ext, base::Time at, const SlashRoute& r);
  ReplyStep slashFork(const std::string& command_id, const std::string& ext, base::Time at,
                      const SlashRoute& r);
  ReplyStep slashCompact(const std::string& command_id, const SlashRoute& r);
  ReplyStep slashGoal(const std::string& command_id, const std::string& ext, base::Time at,
                      const SlashRoute& r);

  // ---- the command catalogue (commands.cc) ----
  // Writes the run's reported commands into the stored catalogue under the run's key.
  void putCatalog(store::Tx& tx, const std::shared_ptr<LiveRun>& run, const std::string& version,
                  base::Time at);
  // Whether a host command enabled for these features shadows the harness's command.
  static bool isHost(const harness::Command& c, const harness::Features& f);
  // Whether the harness's own settings turned its hooks off for the folder (2 s at most).
  bool hooksOff(const std::shared_ptr<harness::Adapter>& adapter, const std::string& folder,
                const harness::Info& info);
  // Whether the run's harness configuration turned goals off, probed once (2 s at most).
  bool goalsOff(const std::shared_ptr<LiveRun>& run);
  static void setGoalsOff(const std::shared_ptr<LiveRun>& run, bool off);

  // ---- compaction and goal changes (compact.cc, goal.cc) ----
  // Starts the session (resuming when it can) and waits until its agent is at its prompt.
  void startToCompact(const std::string& command_id, const std::string& module,
                      const model::Session& s);

  const Needs needs_;
  std::mutex& opening_;
  Delivery& delivery_;
  Holders& holders_;
  Tuning& tuning_;
  Workspace& ws_;
  Conversation& conv_;
  Statuses& statuses_;
};

}  // namespace quav::session::service
