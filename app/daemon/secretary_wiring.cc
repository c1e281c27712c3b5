// The secretary module's builder: the session service seen as the secretary's own sessions, the
// records' and the link's faces handed over (the account, its chats and inbox, the login, the
// events of outside objects), and this host's configuration and harnesses as the secretary's
// choices read them.
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/conf/module_settings.h"
#include "app/daemon/assembly.h"
#include "app/daemon/clients.h"
#include "app/daemon/preamble.h"
#include "app/module/link/module.h"
#include "app/module/records/module.h"
#include "app/module/records/service/keeping.h"
#include "app/module/secretary/module.h"
#include "app/module/secretary/settings.h"
#include "app/module/session/harness/offers.h"
#include "app/module/session/module.h"
#include "app/ui/mcp/mcp.h"
#include "base/context.h"
#include "base/path.h"
#include "server/pkg/settings/settings.h"

namespace quav::daemon {
namespace {

namespace sec = secretary::service;

// The secretary's tools by the groups its allow choice picks from, as its tool server names them.
std::map<std::string, std::vector<std::string>> SecretaryGroups() {
  std::map<std::string, std::vector<std::string>> g;
  for (const char* name : {"own", "read", "local", "answer", "others", "handover", "memory",
                           "device_memory", "skill"}) {
    g[name] = mcp::Names(name);
  }
  std::vector<std::string>& read = g["read"];
  std::vector<std::string>& local = g["local"];
  std::vector<std::string>& others = g["others"];
  local.insert(local.end(), g["device_memory"].begin(), g["device_memory"].end());
  const auto in = [](const std::string& n, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), n) != set.end();
  };
  for (const std::string& n : g["memory"]) {
    if (n == "note_memory") local.push_back(n);
    if (in(n, {"read_memory", "recall_memory", "memory_injections"})) read.push_back(n);
  }
  for (const std::string& n : g["skill"])
    (in(n, {"skills", "read_skill"}) ? read : others).push_back(n);
  for (const std::string& n : mcp::Names("memory_edit")) {
    (in(n, {"list_memories", "memory_reviews"}) ? read : others).push_back(n);
  }
  for (const std::string& n : mcp::Names("automation")) {
    (in(n, {"automations", "automation_runs", "read_automation"}) ? read : others).push_back(n);
  }
  for (const std::string& n : mcp::Names("flow")) {
    (in(n, {"flow_run", "flow_runs", "read_flow", "check_flow"}) ? read : others).push_back(n);
  }
  return g;
}

}  // namespace

void BuildSecretary(Assembly& a) {
  std::shared_ptr<session::Module> sessions = a.session();
  if (!sessions || !sessions->Service) return;
  // A configuration loaded without the secretary's settings builds no secretary.
  if (!a.config().Declares("secretary")) return;
  sec::Options o;
  // The session module holds the secretary's sessions: it outlives the secretary.
  o.Sessions = sessions->SessionsOf(sec::kPurpose);
  o.Now = a.now();
  o.Log = a.log();
  o.Resident = a.opt().Resident;
  o.Dir = base::JoinPath(a.dir(), "secretary");
  auto settings = std::make_shared<conf::ModuleSettings>(a.opt().Config, secretary::Settings());
  o.Settings = settings.get();
  std::shared_ptr<session::harness::Offers> offers;
  if (a.opt().Harnesses != nullptr) {
    offers = std::make_shared<session::harness::Offers>(a.opt().Harnesses, a.opt().Adapters.get());
    o.Harnesses = offers.get();
  }
  o.Groups = SecretaryGroups();
  o.Tools = mcp::Names("");
  if (!a.opt().Self.empty()) {
    o.ToolServer = {a.opt().Self, "mcp", "--profile", "secretary"};
    o.ToolEnv = {{"QUAV_SOCKET", a.config().String(*conf::Host(), "socket")}};
  }
  // The host's own sessions, as the records read them, for the keeping out of memory.
  port::OwnSessions* own = sessions->Own.get();
  std::shared_ptr<records::service::Keeping> keeping;
  std::shared_ptr<link::Module> link = a.link();
  std::shared_ptr<records::Module> records = a.records();
  if (link && link->Service && records && records->Service) {
    o.Records = records->Faces.get();
    o.Objects = link->Objects.get();
    keeping = std::make_shared<records::service::Keeping>(*records->Service, own);
    o.KeptOut = keeping.get();
    o.Server = a.opt().Server;
    o.Link = link->Faces.get();
    o.People = [account = link->Faces.get()] { return PeopleSentence(*account); };
  }
  // The plugin module is built after this one: its voice is handed over (HandOver).
  o.Presence = &a.serving().clients();
  std::shared_ptr<secretary::Module> mod = secretary::New(a.st(), std::move(o),
                                                          {.Settings = std::move(settings),
                                                           .Harnesses = std::move(offers),
                                                           .KeptOut = std::move(keeping)});
  a.SetSecretary(mod);
  a.Mount("secretary", mod->Handler);
}

}  // namespace quav::daemon
