// The hosted-agent service: the agents this device hosts, kept in the owner's store, answered to
// the local API, offered to the account server, edited from the account, and read by the session
// module for the choices of each session.
//
// Lock order: references_, then the store's writer, then mu_. mu_ is held only for short reads
// and updates of its fields, never across a store or network call.
//
// Every write goes through one path with receipts under "agent". The offer loop keeps the account
// server's list of this device's agents in step, keyed by server, token and change count; a failed
// offer is tried again after 5 s on the service's clock. The upsert keeps an agent's first
// created_at. A rename or delete holds the write side of the writer-preferring references lock
// (ReferencesLock, a pthread rwlock), and a rename stays pending until the session service carried
// it over.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/module/agent/model/model.h"
#include "app/port/link.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signal.h"

namespace quav::api {
struct AgentScope;
struct CreateAgentRequest;
struct DeleteAgentRequest;
struct DeleteAgentResult;
struct GetHostedAgentRequest;
struct HostedAgent;
struct HostedAgentResult;
struct ListHostedAgentsRequest;
struct ListHostedAgentsResult;
struct OfferRefusal;
struct PauseAgentRequest;
struct UpdateAgentRequest;
enum class AgentMode : int64_t;
enum class TrustDecision : int64_t;
}  // namespace quav::api

namespace quav::port {
class Deliveries;
class Server;
struct Login;
}  // namespace quav::port

namespace quav::hostcontract {
class Receipts;
}  // namespace quav::hostcontract

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::agent::service {

// The store module name of the agent receipts.
inline constexpr char kReceipts[] = "agent";

// What a harness of this host takes.
struct HarnessTakes {
  std::vector<std::string> Efforts;   // the effort levels it offers, possibly none
  bool Model = false;                 // whether a model may be named
  std::vector<std::string> Modes;     // the approval modes it has a run mode for; none: any
  std::vector<std::string> Profiles;  // the profiles this device keeps for it
};

// One row of the older setting agents.offered.
struct Offered {
  std::string Project;  // the folder the agent worked in
  std::string Harness;
  std::string Description;
};

// What the host gives the service. Zero or absent fields take the defaults said.
struct Options {
  std::optional<base::log::Logger> Log;    // a logger that discards everything
  int64_t SkillsMax = 0;                   // 50
  int64_t AgentsMax = 0;                   // 50
  port::Server* Server = nullptr;          // the account server; required when Serve is on
  port::SignedIn* Login = nullptr;         // none: the offer loop does nothing
  port::Deliveries* Deliveries = nullptr;  // none: no delivery is subscribed
  workboard::Board* Board = nullptr;       // none: nothing is published
  // What a harness takes; none found is no harness. Absent: this host hosts no agents.
  std::function<std::optional<HarnessTakes>(const std::string& harness)> Harnesses;
  std::map<std::string, service::Offered> Offered;  // turned into agents once, at Start
  bool Serve = false;                               // this host offers its agents to the account
  std::function<std::string()> Hostname;            // the machine's name; gethostname(2)
  base::Duration Timeout{};                         // one offer's calls to the account server; 30 s
  base::TimeSource* Now = nullptr;                  // the system clock
  // The person's home folder, throwing when unknown; $HOME, else the password entry.
  std::function<std::string()> Home;
};

// A readers-writer lock that prefers writers: once a writer waits, new readers wait behind it.
class ReferencesLock {
 public:
  ReferencesLock();
  ~ReferencesLock();
  ReferencesLock(const ReferencesLock&) = delete;
  ReferencesLock& operator=(const ReferencesLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

// An agent's choices for its sessions.
struct Choice {
  std::string Model, Effort, Mode;
  bool Found = false;
};

// What UnselectEverywhere did: how many agents changed, and the failure that stopped it.
struct Unselected {
  int64_t Changed = 0;
  std::exception_ptr Failure;
};

// The agent-name rule: after trimming, 1 to 64 letters, marks, numbers, '.', '_' or '-', and
// neither "." nor "..", which no path can name.
bool ValidName(std::string_view name);
// The API scope as stored entries, in the same order (ids trimmed; a null entry all empty).
std::vector<model::ScopeEntry> ScopeOf(const std::vector<std::shared_ptr<api::AgentScope>>& scope);
// The stored trust text of a decision: empty for UNSPECIFIED; throws on the field for another.
std::string TrustNamed(std::string_view field, api::TrustDecision t);
// The agent's definition document, compact JSON.
std::string Definition(const model::Agent& a);
// An agent holding only what the definition names; throws agent.not_agent_s_definition.
model::Agent FromDefinition(std::string_view text);
// Whether the failure is the refusal of a pending rename.
bool Migrating(const std::exception& e);

class Service {
 public:
  // Applies the defaults and subscribes the account's deliveries.
  static std::unique_ptr<Service> New(store::Store* st, Options opt);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Turns agents.offered into agents once, then publishes the agents. Never throws.
  void Start();
  // The offer loop; returns when the context ends, at once without Serve or Login.
  void Run(const base::Context& ctx);

  // ---- the local API (operations.cc); each throws typed failures ----
  api::ListHostedAgentsResult ListHostedAgents(const api::ListHostedAgentsRequest& req);
  api::HostedAgentResult GetHostedAgent(const api::GetHostedAgentRequest& req);
  api::HostedAgentResult CreateAgent(const base::Context& ctx, const api::CreateAgentRequest& req);
  api::HostedAgentResult UpdateAgent(const base::Context& ctx, const api::UpdateAgentRequest& req);
  api::HostedAgentResult PauseAgent(const api::PauseAgentRequest& req);
  api::HostedAgentResult ResumeAgent(const api::PauseAgentRequest& req);
  api::DeleteAgentResult DeleteAgent(const api::DeleteAgentRequest& req);

  // ---- references, renames and skills (references.cc) ----
  // Holds the read side of the references lock until the release is called, once.
  std::function<void()> HoldReferences();
  // The pending renames after the id, in id order; a limit outside 1 to 100 is 100.
  std::vector<workboard::AgentRename> PendingAgentRenames(int64_t after, int64_t limit);
  // Drops the pending rename and publishes; an id of no row is no failure.
  void FinishAgentRename(int64_t id);
  // The agent's skill ids in stored order; none for the empty name or an unknown agent.
  std::vector<std::string> Skills(const std::string& name);
  // The delivery agent.skills_unselected.
  void ReceiveUnselected(std::string_view key, std::string_view body);
  // Removes the ids from the agent's skills; whether it changed.
  bool Unselect(const std::string& name, const std::vector<std::string>& ids);
  // The agents that enable the skill, in name order.
  std::vector<std::string> SkillSelectors(const std::string& skill_id);
  // Removes the skill from every agent that enables it.
  Unselected UnselectEverywhere(const std::string& skill_id);

  // ---- choices for sessions (choices.cc) ----
  // The agent for the folder and harness, made when there is none.
  std::string AgentFor(const base::Context& ctx, const std::string& folder,
                       const std::string& harness);
  Choice Choices(const std::string& name);
  // The agent's profile name; none when the agent is not found (or the name is empty).
  std::optional<std::string> Profile(const std::string& name);
  // (trusts, found): trusts its folder when found and not distrusting.
  std::pair<bool, bool> Trusts(const std::string& name);
  void Distrust(const std::string& name);
  // Description and instructions; empty for an unknown agent.
  std::pair<std::string, std::string> Text(const std::string& name);
  std::vector<std::string> Workdirs();

  // ---- the account's edits (account.cc) ----
  void ReceiveEdit(std::string_view key, std::string_view body);
  void ReceivePause(std::string_view key, std::string_view body);
  void ReceiveResume(std::string_view key, std::string_view body);
  void ReceiveDelete(std::string_view key, std::string_view body);

  // ---- for tests ----
  // The number of applied agent changes since New.
  int64_t version();
  // The names the account server said it lists at the last accepted offer.
  std::vector<std::string> serving();

 private:
  friend class FieldsPeer;  // tests of the field checks and the packing
  Service(store::Store* st, Options opt);

  // ---- the service core and the offer loop (service.cc) ----
  // After every applied change: version + 1, the wake signal, the board.
  void agentsChanged();
  // Under mu_: notifies wake_ and puts a new signal in its place.
  void moved();
  // Puts every agent on the work board.
  void publish();
  // The receipts of the write path, under "agent": the payload is the operation's name with the
  // request's JSON (operations.cc, Payload), so no operation replays another's answer.
  hostcontract::Receipts receipts() const;
  // Returns when d has passed on the clock or the context ended.
  void wait(const base::Context& ctx, base::Duration d);
  void offer(const base::Context& ctx, const port::Login& login);
  void offerErr(const std::exception& e);
  bool offeredSome();
  void setOfferedSome(bool some);
  base::Time now();

  // ---- references.cc ----
  // Throws the pending-rename refusal on the field when a pending rename holds the name.
  void renameAvailable(store::Tx& tx, const std::string& name, std::string_view field);
  void checkSkills(const std::vector<std::string>& ids);

  // ---- fields.cc ----
  // Checks and normalises the agent in place; throws the first failure.
  void checkFields(model::Agent& a);
  // The cleaned absolute folder, made when missing strictly below the home folder.
  std::string checkWorkdir(const std::string& folder);
  std::vector<model::ScopeEntry> checkScope(std::vector<model::ScopeEntry> scope);
  // Fills mode "ask" and trust "trust", then the store's Put.
  void put(store::Tx& tx, model::Agent a);
  api::HostedAgent pack(const model::Agent& a);

  // ---- operations.cc ----
  // The write path of an operation that answers the agent it wrote: the mutation gives the agent
  // as written; the answer packs it with the receipt, marked REPLAYED on a replay; an applied
  // write sends the change signal unless `changed` says it changed nothing.
  api::HostedAgentResult hostedWrite(const std::string& id, const std::string& payload,
                                     const std::function<model::Agent(store::Tx&)>& mutation,
                                     const bool* changed = nullptr);
  std::vector<model::Agent> list();
  std::string hostedElsewhere(const base::Context& ctx, const std::string& name);
  api::HostedAgentResult setPaused(const api::PauseAgentRequest& req, bool paused);
  model::Agent overlay(const api::UpdateAgentRequest& req, const std::string& mode,
                       const model::Agent& current);

  // ---- account.cc ----
  bool awaitMigration(const std::vector<std::string>& names);
  void recordRefusals(const std::vector<std::shared_ptr<api::OfferRefusal>>& refused);
  void convertOffered();

  store::Store* st_;
  Options opt_;
  base::log::Logger log_;
  std::mutex mu_;  // guards serving_, version_ and wake_
  ReferencesLock references_;
  std::vector<std::string> serving_;
  int64_t version_ = 0;
  std::shared_ptr<base::Signal> wake_;
};

}  // namespace quav::agent::service
