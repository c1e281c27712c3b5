// What the host gives the session service as it builds it (Service::New): the launcher and the
// harnesses, the time limits, its settings read at each use (settings_read.h) and the ports to the
// other modules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/later.h"
#include "app/module/session/service/ports.h"
#include "app/port/link.h"
#include "app/port/memory.h"
#include "app/port/project.h"
#include "app/port/records.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"

namespace quav::api {
struct HostedAgent;
struct ProfileDraft;
struct SendSessionOpRequest;
struct SessionOpResult;
}  // namespace quav::api

namespace quav::base {
class Signal;
class TimeSource;
}  // namespace quav::base

namespace quav::port {
class ModuleSettings;
class Opener;
class ProfileTableWrites;
class PullRequests;
class RepoClones;
class Server;
class SessionSecretary;
}  // namespace quav::port

namespace quav::session::launcher {
class Launcher;
}  // namespace quav::session::launcher

namespace quav::session::service {

// What the host's in-process caller answers (Options::RunAs): the HTTP status and the body.
struct RunAsAnswer {
  int Status = 200;
  std::string Body;
};

// What the host gives the service. Durations of zero or less take their defaults unless said
// otherwise.
struct Options {
  // Starts, stops and watches harness processes; required.
  launcher::Launcher* Launcher = nullptr;
  // The configured harnesses and the adapters of this host.
  harness::Table* Harnesses = nullptr;
  const harness::Adapters* Adapters = nullptr;
  // The clock of stamps, waits and time limits; the system clock when none.
  base::TimeSource* Now = nullptr;
  // Each launcher call, each run opening and each wait for a run's start; 10 s by default.
  base::Duration LauncherTimeout{};
  // This host's session settings, read live at each use; none: each at its declared default.
  port::ModuleSettings* Settings = nullptr;
  // The project module's, where the retired project.browse_start and project.browse_hidden are
  // read; none on a host without them.
  port::ModuleSettings* ProjectSettings = nullptr;
  // The help the host gives a session's run; none when unset or when it answers none.
  std::function<std::optional<harness::Assist>(const model::Session&)> Assist;
  // Extra instructions of a session's run.
  std::function<std::string(const base::Context&, const model::Session&)> Instructions;
  // The harness profile of an Agent (name, harness); none when unset.
  std::function<std::optional<harness::Profile>(const std::string&, const std::string&)> Profile;
  // A named profile of session.profiles (harness, profile name); none when it has none.
  std::function<std::optional<harness::Profile>(const std::string&, const std::string&)>
      ProfileNamed;
  // Called after a store commit that ended turns.
  std::function<void()> TurnEnded;
  // Where the service logs; a logger that drops everything when none.
  std::optional<base::log::Logger> Log;

  // The hosted Agents: the references and renames, an Agent by name and the one of a folder and
  // harness (which GiveAgents gives to the sessions of that folder and harness that belong to no
  // Agent), an Agent's folder trust and its mode, effort and model. None means no Agent can be
  // resolved and GiveAgents gives none, no rename work (a caller's resolved Agent, Spec::Agent,
  // stands), every run's folder is trusted and runs start in no choice of an Agent's.
  port::SessionAgents* Agents = nullptr;
  // The work board's agents-moved signal (closed at the next publish of the hosted agents),
  // taken afresh before each pass of the Agent rename loop; unset without a work board, and then
  // pending renames are carried over only as the service starts.
  std::function<std::shared_ptr<const base::Signal>()> AgentsMoved;
  // Whether a path names a folder; throws when the path cannot be looked at. The platform's
  // stat(2) when unset.
  std::function<bool(const std::string&)> IsFolder;
  // The person's home folder; throws when there is none. $HOME, else the password entry, when
  // unset.
  std::function<std::string()> Home;
  // The host's data folder; attachments live under it.
  std::string DataDir;
  // Session ops served while signed out: the create ops kept by the project module, and the
  // Agent renames carried over to them.
  port::LocalOps* LocalOps = nullptr;
  // Whether the session's run gets the host's session tools; listings leave it out when unset.
  std::function<bool(const model::Session&)> SessionTools;
  // Starts the program that opens a file; none: files are not opened on this host.
  port::Opener* Opener = nullptr;
  // This device's notes and the learning from settled turns; none: no device memory block, and
  // nothing learnt.
  port::SessionMemory* Memories = nullptr;
  // How long a gateway stays unreachable before the person is told; 120 s by default.
  base::Duration UnreachableAfter{};

  // The account server; none turns Upload off.
  port::Server* Server = nullptr;
  // The signed-in login and the device link's signals, and the account of the person who writes
  // through the API (none recorded when unset).
  port::SignedIn* Login = nullptr;
  // The records copy: the session ops the account server gives this device and their reports,
  // the wake of moved ops, and the sessions marked done; none: a signed-in host serves only the
  // ops kept signed out, and no session is marked done.
  port::SessionOps* Ops = nullptr;
  // What the host hands over of the modules it builds after the service, before its work starts
  // (StartWork). Its Secretary is the account's secretary: the device calls of kinds the service
  // does not serve itself, and the conversation it runs in. None: such a call is of an unknown
  // kind, and no conversation is known.
  const LaterFaces* Later = nullptr;
  // Whether New starts the service's work; off: it waits for startup().Begin(), called once
  // whoever built the service has handed it every face it takes.
  bool StartWork = true;
  // The host's work board: this device's sessions and the count of messages not yet uploaded
  // are published there; none turns the board loop off.
  workboard::Board* Board = nullptr;
  // Uploads and live status reports run.
  bool Upload = false;
  // Message content is uploaded.
  bool UploadMessages = false;
  // Told of the ended turns each upload landed; none: nobody is told.
  port::TurnIntake* Intake = nullptr;
  // Each call to the account server, and each in-process call of an approval; 30 s by default.
  base::Duration Timeout{};

  // The host's in-process caller: serves a request (method, path with its query, body or none)
  // through the host's own gateway as its person; throws only when the request cannot be made.
  // None: approved requests fail, as this host runs nothing as its person.
  std::function<RunAsAnswer(const base::Context&, const std::string&, const std::string&,
                            const std::optional<std::string>&)>
      RunAs;

  // The service's operation loops run (the held-message and approvals loops among them).
  bool ServeOps = false;

  // The account memory source; none: no prompt is submitted and no window opens.
  port::MemorySource* Memory = nullptr;
  // The account link's deliveries; "memory.injection" is subscribed when given.
  port::Deliveries* Deliveries = nullptr;

  // Makes the run profile of a draft (harness, adapter, draft or none); none when the draft lays
  // nothing on; throws a plain error whose text says why a draft is refused. The session module
  // fills it when the host gives none; unset: profile models are refused.
  std::function<std::optional<harness::Profile>(const std::string&, const std::string&,
                                                const api::ProfileDraft*)>
      ProfileDraft;
  // The importer of harness profiles into session.profiles; none: profile imports are refused.
  service::ProfileImporter* ProfileImport = nullptr;

  // For the importer the session module makes when none is given: the current JSON text of
  // session.profiles and the configuration revision it was read at; throws when it cannot be
  // read.
  std::function<std::pair<std::string, std::string>()> ProfileTable;
  // Where a new JSON text of session.profiles is written.
  port::ProfileTableWrites* SetProfileTable = nullptr;

  // Clones and fetches of GitHub repositories; none: sessions for a repository are refused.
  port::RepoClones* Clones = nullptr;
  // Pull requests on GitHub; none: a host that cannot open them.
  port::PullRequests* PullRequests = nullptr;
  // Sends a session op as a person's client sends it (a fork of a subject's session); none on a
  // host that sends no session ops.
  port::SessionOpSender* SendOp = nullptr;
};

}  // namespace quav::session::service
