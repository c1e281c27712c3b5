// The session module as the host builds it: the service's options from the "session" settings
// and the host's own collaborators, the in-process caller over the gateway, the profile table
// read through the configuration, the hosted agents' choices and texts when the agent module is
// built, and desktop notices for a resident host.
#include "app/daemon/session_wiring.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/caller/github/github.h"
#include "app/caller/opener/opener.h"
#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/conf/module_settings.h"
#include "app/daemon/assembly.h"
#include "app/daemon/assist.h"
#include "app/daemon/conf_harnesses.h"
#include "app/daemon/memory_wiring.h"
#include "app/daemon/notices.h"
#include "app/daemon/preamble.h"
#include "app/internal/gateway/gateway.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/agent/module.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/settings.h"
#include "app/module/link/module.h"
#include "app/module/memory/module.h"
#include "app/module/project/module.h"
#include "app/module/project/service/service.h"
#include "app/module/project/settings.h"
#include "app/module/records/module.h"
#include "app/module/records/service/service.h"
#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/module.h"
#include "app/module/session/service/service.h"
#include "app/module/session/settings.h"
#include "app/port/desktop.h"
#include "app/port/host.h"
#include "app/port/link.h"
#include "app/port/project.h"
#include "app/ui/mcp/mcp.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/api/model/session.h"
#include "server/api/model/skill.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::daemon {
namespace {

namespace service = session::service;

// project.gh as the host resolved it: where gh is; empty (also on a host that does not declare
// the project settings) looks it up on the search path and then in its usual places.
std::string GhPath(const conf::Config& cfg) {
  const settings::Value* v = cfg.Get("project", "gh");
  return v == nullptr ? std::string() : v->Text();
}

// What the session service asks of a session's hosted agent: the agent itself, the agent for a
// folder and harness, its choices, its profile and its folder trust; the references it holds
// while it writes agent names; and the agents' moves on the work board.
void UseAgents(Assembly& a, const std::shared_ptr<agent::Module>& agents, service::Options& o) {
  o.Agents = agents->Faces.get();
  workboard::Board* board = &a.board();
  o.AgentsMoved = [board] { return board->AgentsMoved(); };
  o.Profile = ProfileLookup(a.config(), a.dir(), agents->Faces.get(),
                            session::harness::claude::ProfileSettings);
}

// The agent's description and instructions for the preamble, and its enabled skills for the
// skill instructions, bounded by agents.skill_prompt_max_bytes. The skills' contents come from
// the records module (UseRecordsPlaces); without it an agent that enables skills is refused its
// run as having its skills unavailable, never run without them.
void UseAgentTexts(const conf::Config& cfg, const std::shared_ptr<agent::Module>& agents,
                   PreambleSources& p) {
  p.Agents = agents->Faces.get();
  const int64_t max = cfg.Int(*agent::Settings(), "skill_prompt_max_bytes");
  p.SkillPromptMaxBytes = [max] { return max; };
}

// The records module's place of a session for the preamble, and its read of a skill for the
// skill instructions.
void UseRecordsPlaces(const std::shared_ptr<records::Module>& records, PreambleSources& p) {
  p.Records = records->Sessions.get();
}

// Carries the session module's old per-folder trust decisions onto the hosted agents, once; a
// failure leaves the start going.
void CarryTrust(Assembly& a, const std::shared_ptr<agent::Module>& agents,
                service::Service& sessions) {
  try {
    CarryFolderTrust(base::Context(), sessions, agents->Faces.get(), a.opt().Harnesses);
  } catch (const std::exception& e) {
    a.log().Warn("could not carry the folder trust table onto the agents",
                 {base::log::Err("error", e)});
  }
}

// Every session without an Agent gets the one of its folder and harness; the folders left
// without one are logged.
void GiveAgents(Assembly& a, service::Service& sessions) {
  try {
    std::vector<std::string> failed = sessions.agentNames().GiveAgents();
    if (failed.empty()) return;
    std::string folders;
    for (const std::string& f : failed) {
      if (!folders.empty()) folders += "; ";
      folders += f;
    }
    a.log().Warn("sessions left with no Agent", {{"folders", folders}});
  } catch (const std::exception& e) {
    a.log().Warn("sessions left with no Agent", {base::log::Err("error", e)});
  }
}

// Desktop notices: the notifier the host was given, else its own, as host.notify_command says at
// each notice, which the module holds until its Close has ended the notice loop that tells it.
// The loop starts with the module's work (Start) and reads session.notify at each pass, so that
// turning notices off or on needs no restart.
void UseNotices(Assembly& a, session::Module& mod) {
  port::Notifier* notifier = a.opt().Notifier;
  if (notifier == nullptr) {
    conf::LiveReader command = a.config().Live(*conf::Host(), "notify_command");
    mod.Notifier = std::make_shared<LiveNotifier>([command] { return command().Text(); },
                                                  a.serving().notices());
    notifier = mod.Notifier.get();
  }
  mod.NoticesTo = notifier;
}

}  // namespace

session::service::RunAsAnswer ServeInProcess(gateway::Gateway& gw, const base::Context& ctx,
                                             const std::string& method, const std::string& path,
                                             const std::optional<std::string>& body) {
  // The host part only makes the target a URL; the gateway routes by the path.
  base::http::Request r =
      base::http::Request::Make(method, "http://quav.invalid" + path, body.value_or(""));
  if (body) r.header.Set("Content-Type", "application/json");
  r.header.Set("Accept", "application/json");
  r.context = ctx;
  base::http::RecordingWriter w;
  gw.ServeHTTP(w, r);
  return session::service::RunAsAnswer{.Status = w.status() == 0 ? 200 : w.status(),
                                       .Body = w.body()};
}

std::pair<std::string, std::string> ProfileTableText(const conf::Config& cfg) {
  conf::Listing l = cfg.List();
  if (!l.Problem.empty()) throw base::Error(l.Problem);
  std::string text;
  for (const conf::Entry& e : l.Entries) {
    const settings::Value& v = e.Pending ? *e.Pending : e.Value;
    if (v.Field == nullptr || v.Field->Module != "session" || v.Field->Key != "profiles") continue;
    text = v.Field->encode ? v.Field->encode(v.V) : v.Text();
    break;
  }
  return {std::move(text), l.Revision};
}

namespace {

// The run's surroundings: the tool servers, the assist and the instructions. The plugin and
// secretary modules are built after this one: their tools and assist are read from what the
// hand-over leaves in later (HandOver), as are the secretary's calls.
void UseAssist(Assembly& a, const std::shared_ptr<agent::Module>& agents,
               const service::LaterFaces* later, service::Options& o) {
  conf::Config& cfg = a.config();
  const std::string self = a.opt().Self;
  o.SessionTools = [self](const session::model::Session& s) {
    return s.Purpose.empty() && !self.empty();
  };
  // The session profile's tools that run without asking are the MCP server's own list.
  AssistSources assist{
      .Self = self,
      .Socket = [config = a.opt().Config] { return config->String(*conf::Host(), "socket"); },
      .Later = later,
      .Allowed = [](std::string_view profile) { return mcp::Allowed(profile); }};
  if (agents) UseAgentTexts(cfg, agents, assist.Preamble);
  if (std::shared_ptr<records::Module> records = a.records(); records && records->Service) {
    UseRecordsPlaces(records, assist.Preamble);
  }
  // The link module is built before this one; without it the preamble names no pronouns.
  if (std::shared_ptr<link::Module> link = a.link(); link && link->Service) {
    assist.Preamble.Account = std::shared_ptr<port::SignedIn>(link, link->Faces.get());
  }
  o.Assist = [assist](const session::model::Session& s) { return Assist(assist, s); };
  o.Instructions = [preamble = assist.Preamble](const base::Context& ctx,
                                                const session::model::Session& s) {
    return SkillInstructions(preamble, ctx, s);
  };
}

// The opener of files.
void UseOpener(Assembly& a, service::Options& o, session::Handed& handed) {
  // The platform's opener unless the host was given one; the module holds it.
  o.Opener = a.opt().Opener;
  if (o.Opener == nullptr) {
    auto own = std::make_shared<opener::Opener>(std::string(kPlatform));
    o.Opener = own.get();
    handed.Opener = std::move(own);
  }
}

// The account: the link's login and deliveries, the records copy's session work and ops, the
// uploads, the in-process caller and the ops kept signed out.
void UseAccount(Assembly& a, service::Options& o) {
  conf::Config& cfg = a.config();
  const settings::Module& m = *session::Settings();
  const bool resident = a.opt().Resident;
  Assembly* as = &a;
  o.Server = a.opt().Server;
  // The account link's login, its deliveries, and the account that writes through the API.
  if (std::shared_ptr<link::Module> account = a.link()) {
    o.Login = account->Faces.get();
    o.Deliveries = account->Service.get();
  }
  if (std::shared_ptr<records::Module> rm = a.records(); rm && rm->Service) {
    // The records copy: the ops the account gives this device, the op wake and the sessions of
    // this device marked done; and the ops sent as a person's client sends them.
    o.SendOp = rm->Service.get();
    o.Ops = rm->Sessions.get();
  }
  // A host inside another command uploads nothing and serves no session ops.
  o.Upload = resident && cfg.Bool(m, "upload");
  o.UploadMessages = cfg.Bool(m, "upload_messages");
  o.RunAs = [as](const base::Context& ctx, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body) {
    return ServeInProcess(*as->gw(), ctx, method, path, body);
  };
  o.ServeOps = resident;
  o.ProfileNamed = ProfileNamed(cfg, a.dir(), session::harness::claude::ProfileSettings);
  // The sessions made from the create operations kept signed out, placed in their subjects, and
  // this device's sessions on the host's work board, where the project module reads them.
  if (std::shared_ptr<project::Module> projects = a.project()) {
    o.LocalOps = projects->Service.get();
  }
  o.Board = &a.board();
}

// The hosted agents, the memory module and its intake.
void UseNeighbours(Assembly& a, const std::shared_ptr<agent::Module>& agents, service::Options& o) {
  if (agents) UseAgents(a, agents, o);
  UseMemory(a, o);
  // The memory intake hears of the turns each upload landed.
  if (std::shared_ptr<memory::Module> mm = a.memory(); mm && mm->Service) {
    o.Intake = mm->Faces.get();
  }
}

// The session workspace: the profile table; GitHub through git and gh.
void UseWorkspace(Assembly& a, service::Options& o, session::Handed& handed) {
  conf::Config& cfg = a.config();
  std::shared_ptr<const conf::Config> config = a.opt().Config;
  // Written through the host module's settings: it is built after this one, and its writes are
  // handed over (HandOver).
  o.ProfileTable = [config] { return ProfileTableText(*config); };
  auto access = std::make_shared<github::Access>();
  access->Gh = GhPath(cfg);
  auto pull_requests = std::make_shared<github::PullRequests>(*access);
  o.Clones = access.get();
  o.PullRequests = pull_requests.get();
  handed.Clones = std::move(access);
  handed.PullRequests = std::move(pull_requests);
}

// The sessions of an owner store moved at this start follow it to its new folder, and those an
// earlier owner-folder rename left in a folder of no owner come home to this one. A store that
// cannot take these writes still serves, and the log says what did not follow.
void FollowFolders(Assembly& a, service::Service& sessions) {
  try {
    if (const std::string& from = a.owners().MovedFrom(); !from.empty()) {
      sessions.workspace().FolderMoved(from, a.dir());
    }
    auto [owners_dir, names] = a.owners().layout().Stores();
    sessions.workspace().FoldersHome(owners_dir, names, a.dir());
  } catch (const std::exception& e) {
    a.log().Warn("sessions did not follow their moved folders", {base::log::Err("error", e)});
  }
}

}  // namespace

void BuildSession(Assembly& a) {
  conf::Config& cfg = a.config();
  std::shared_ptr<agent::Module> agents = a.agent();
  service::Options o;
  o.Launcher = a.opt().Launcher;
  o.Harnesses = a.opt().Harnesses;
  o.Adapters = a.opt().Adapters.get();
  o.Now = a.now();
  // What is made here for the service, which the module holds.
  session::Handed handed;
  // The session settings, read by the service itself at each use, and the project's for the
  // retired project.browse_start and project.browse_hidden (none on a host that does not declare
  // them).
  auto settings = std::make_shared<conf::ModuleSettings>(a.opt().Config, session::Settings());
  o.Settings = settings.get();
  handed.Settings = std::move(settings);
  if (cfg.Declares("project")) {
    auto project_settings =
        std::make_shared<conf::ModuleSettings>(a.opt().Config, project::Settings());
    o.ProjectSettings = project_settings.get();
    handed.ProjectSettings = std::move(project_settings);
  }
  o.Log = a.log();
  o.DataDir = cfg.String(*conf::Host(), "data_dir");
  auto later = std::make_unique<service::LaterFaces>();
  UseAssist(a, agents, later.get(), o);
  UseOpener(a, o, handed);
  UseAccount(a, o);
  UseNeighbours(a, agents, o);
  UseWorkspace(a, o, handed);

  auto mod = std::make_shared<session::Module>(
      session::New(a.st(), std::move(o), std::move(later), std::move(handed)));
  a.SetSession(mod);
  if (agents) CarryTrust(a, agents, *mod->Service);
  FollowFolders(a, *mod->Service);
  GiveAgents(a, *mod->Service);
  if (a.opt().Resident) UseNotices(a, *mod);
  a.Mount("session", mod->Handler);
}

}  // namespace quav::daemon
