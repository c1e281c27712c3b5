// The state Open and the module builders share while a host is assembled, and that the
// functions handed to modules read when they run. One Assembly per Open; it lives as long as the
// Host it made.
//
// A builder reads its settings, uses the modules built before it, hands its module what it made
// for it, keeps the module here and mounts its handler last; a module's New starts nothing. Its
// failure is thrown unchanged; Open names the module in the failure it reports. Once every module
// is built each is lent the faces of those built after it, then their work starts (Start); Close
// ends them in one written order, the last built first, each taking back what it lent before it
// ends, so that no module is called through a face after the module that gave it closed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/daemon/host.h"
#include "app/daemon/owner_stores.h"
#include "base/log.h"

namespace quav::base::http {
class Handler;
}  // namespace quav::base::http

namespace quav::gateway {
class Gateway;
}  // namespace quav::gateway

namespace quav::server {
class Client;
}  // namespace quav::server

namespace quav::hostlog {
class Log;
}  // namespace quav::hostlog

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::agent {
struct Module;
}  // namespace quav::agent

namespace quav::plugin {
struct Module;
}  // namespace quav::plugin

namespace quav::host {
struct Module;
}  // namespace quav::host

namespace quav::link {
struct Module;
}  // namespace quav::link
namespace quav::project {
struct Module;
}  // namespace quav::project

namespace quav::memory {
struct Module;
}  // namespace quav::memory

namespace quav::records {
struct Module;
}  // namespace quav::records

namespace quav::secretary {
struct Module;
}  // namespace quav::secretary
namespace quav::session {
struct Module;
}  // namespace quav::session

namespace quav::session::harness {
class Adapters;
}  // namespace quav::session::harness

namespace quav::speech::handler {
struct Module;
}  // namespace quav::speech::handler

namespace quav::terminal::handler {
struct Module;
}  // namespace quav::terminal::handler

namespace quav::workboard {
class Board;
}  // namespace quav::workboard

namespace quav::daemon {

// The eleven modules of a host, in build order, whether or not this host builds each.
const std::vector<std::string>& ModuleNames();

// One row of the build table.
struct ModuleBuilder {
  std::string Name;
  std::function<void(Assembly&)> Build;
};

// The host's build table: the modules this host builds, in build order.
std::vector<ModuleBuilder> Builders();

// The harness adapters a host has when the program entry gives none, by harness kind: one line
// each. The command line's composed host uses the same table.
std::shared_ptr<const session::harness::Adapters> BuiltinAdapters();

// The builders of this host.
void BuildProject(Assembly& a);
void BuildLink(Assembly& a);
void BuildRecords(Assembly& a);
void BuildAgent(Assembly& a);
void BuildMemory(Assembly& a);
void BuildSession(Assembly& a);
void BuildSecretary(Assembly& a);
void BuildSpeech(Assembly& a);
void BuildTerminal(Assembly& a);
void BuildPlugin(Assembly& a);
void BuildHost(Assembly& a);

class Assembly {
 public:
  // opt with its defaults filled in; the owner stores and the owner's open store; serving must
  // outlive the Assembly. The logger discards everything until UseHostLog. Options without a
  // Server get the host's one account-server client, made here with link.stream_idle as its
  // idle time.
  Assembly(Options opt, std::unique_ptr<OwnerStores> owners, std::unique_ptr<store::Store> st,
           Serving* serving);
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // From here on the modules log into the host log.
  void UseHostLog(std::unique_ptr<hostlog::Log> log);
  // None when the host keeps no host log.
  hostlog::Log* hostLog() const { return host_log_.get(); }

  const Options& opt() const { return opt_; }
  conf::Config& config() const { return *opt_.Config; }
  store::Store* st() const { return st_.get(); }
  const std::shared_ptr<gateway::Gateway>& gw() const { return gw_; }
  base::TimeSource* now() const { return opt_.Now; }
  // The logger every module gets.
  const base::log::Logger& log() const { return log_; }
  // The current owner's folder.
  const std::string& dir() const { return dir_; }
  OwnerStores& owners() const { return *owners_; }
  // The owner stores' data root (host.data_dir).
  const std::string& dataDir() const;
  Serving& serving() const { return *serving_; }
  // The host's work board: what its modules publish for one another while it runs.
  workboard::Board& board() const { return *board_; }

  // Mounts the handler on the gateway under the host service of that name. Throws
  // "daemon: service <name> has no route table" for a name the route table's host services
  // lack, or the gateway's refusal.
  void Mount(std::string_view service, std::shared_ptr<base::http::Handler> handler);

  // Once every module is built: lends each the faces of the modules built after it (the agents'
  // to the projects, the plugins' to the secretary and the sessions, the host module's, the
  // secretary's to the sessions, the sessions' to the records, the records' feed to the link),
  // then starts the modules' work in build order: link, records, agent, memory, session and the
  // host module. A start's failure is thrown as "daemon: start <module>: <cause>"; Open then
  // closes them all.
  void Start();
  // Ends the modules the last built first, each with its own Close, so that each ends before the
  // modules built before it, whose faces it holds, and first takes back the faces it lent them:
  // the host module (its service's tasks, then a resident host's keeper passes), plugin,
  // terminal, speech, secretary, session (its notice loop, then the notifier that loop tells),
  // memory, agent, records (its feed taken back from the link), link; then it closes the store
  // they all write. A failing step keeps no other from running. Host::Close calls it, or Open
  // when a build or start fails; a second call does nothing.
  void Close();

  // The modules built so far. Each is set once, by its builder on Open's task, and read only
  // after that: by the builders after it and Start on the same task, then, once Open has
  // returned, by the Host (Busy, Close, RestartForUpdate, its plugin and host calls) from any
  // thread. No module starts work and nothing is served before the last is set, so none is read
  // while one is set and they need no lock.
  const std::shared_ptr<project::Module>& project() const { return project_; }
  void SetProject(std::shared_ptr<project::Module> m) { project_ = std::move(m); }
  const std::shared_ptr<link::Module>& link() const { return link_; }
  void SetLink(std::shared_ptr<link::Module> m) { link_ = std::move(m); }
  const std::shared_ptr<records::Module>& records() const { return records_; }
  void SetRecords(std::shared_ptr<records::Module> m) { records_ = std::move(m); }
  const std::shared_ptr<agent::Module>& agent() const { return agent_; }
  void SetAgent(std::shared_ptr<agent::Module> m) { agent_ = std::move(m); }
  const std::shared_ptr<memory::Module>& memory() const { return memory_; }
  void SetMemory(std::shared_ptr<memory::Module> m) { memory_ = std::move(m); }
  const std::shared_ptr<session::Module>& session() const { return session_; }
  void SetSession(std::shared_ptr<session::Module> m) { session_ = std::move(m); }
  const std::shared_ptr<secretary::Module>& secretary() const { return secretary_; }
  void SetSecretary(std::shared_ptr<secretary::Module> m) { secretary_ = std::move(m); }
  const std::shared_ptr<speech::handler::Module>& speech() const { return speech_; }
  void SetSpeech(std::shared_ptr<speech::handler::Module> m) { speech_ = std::move(m); }
  // The host reaches the terminals only through the shells it was given: the assembly holds the
  // module to close it.
  void SetTerminal(std::shared_ptr<terminal::handler::Module> m) { terminal_ = std::move(m); }
  const std::shared_ptr<quav::plugin::Module>& plugin() const { return plugin_; }
  void SetPlugin(std::shared_ptr<quav::plugin::Module> m) { plugin_ = std::move(m); }
  const std::shared_ptr<quav::host::Module>& host() const { return host_; }
  void SetHost(std::shared_ptr<quav::host::Module> m) { host_ = std::move(m); }

 private:
  Options opt_;
  // The account-server client when the options named none; it outlives every module below.
  std::unique_ptr<server::Client> server_;
  std::unique_ptr<OwnerStores> owners_;
  std::unique_ptr<store::Store> st_;
  Serving* serving_;
  std::unique_ptr<hostlog::Log> host_log_;
  std::shared_ptr<gateway::Gateway> gw_;
  std::unique_ptr<workboard::Board> board_;
  base::log::Logger log_;
  std::string dir_;
  bool closed_ = false;  // set by the first Close

  // In build order. A module holds only modules built before it, and they go last first, so that
  // each goes before every module built before it.
  std::shared_ptr<project::Module> project_;
  std::shared_ptr<link::Module> link_;
  std::shared_ptr<records::Module> records_;
  std::shared_ptr<agent::Module> agent_;
  std::shared_ptr<memory::Module> memory_;
  std::shared_ptr<session::Module> session_;
  std::shared_ptr<secretary::Module> secretary_;
  std::shared_ptr<speech::handler::Module> speech_;
  std::shared_ptr<terminal::handler::Module> terminal_;
  std::shared_ptr<quav::plugin::Module> plugin_;
  std::shared_ptr<quav::host::Module> host_;
};

}  // namespace quav::daemon
