// The local API of the hosted agents: reading, creating, editing (renaming included), pausing,
// resuming and deleting them. Every write goes through the one receipted write path; a create or
// an edit is first looked up by its command id, so a repeat is answered from its receipt even
// where the checks would now refuse it.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/store/store.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/service/internal.h"
#include "app/module/agent/service/service.h"
#include "app/port/server.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/routes/routes.h"

namespace quav::agent::service {

namespace {

// The longest the account server is asked whether another device hosts a name.
constexpr base::Duration kElsewhereMax = base::kSecond * 5;

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The request a command id is kept with: the operation's name beside the request. Pause, resume
// and delete take the same record, and a create or an edit can read as one another or as those,
// so the request alone would let a command id used for one replay another's answer.
std::string Payload(std::string_view operation, const std::string& request) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("operation");
  w.String(operation);
  w.Key("request");
  w.Raw(request);
  w.EndObject();
  return out;
}

// A store failure made fit for the API.
[[noreturn]] void RethrowStore() {
  std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
}

}  // namespace

api::HostedAgentResult Service::hostedWrite(const std::string& id, const std::string& payload,
                                            const std::function<model::Agent(store::Tx&)>& mutation,
                                            const bool* changed) {
  bool replayed = false;
  auto r = receipts().Written<api::HostedAgentResult>(
      id, payload,
      [&](store::Tx& tx) {
        const model::Agent a = mutation(tx);
        api::HostedAgentResult r;
        r.Agent = std::make_shared<api::HostedAgent>(pack(a));
        r.Receipt = hostcontract::Receipt(id, std::nullopt, now());
        return r;
      },
      &replayed);
  if (!replayed && (changed == nullptr || *changed)) agentsChanged();
  return r;
}

std::vector<model::Agent> Service::list() {
  std::vector<model::Agent> all;
  st_->Read([&](store::Tx& tx) { all = dal::List(tx); });
  return all;
}

std::string Service::hostedElsewhere(const base::Context& ctx, const std::string& name) {
  if (opt_.Login == nullptr || opt_.Server == nullptr) return "";
  port::Login login;
  try {
    login = opt_.Login->CurrentLogin();
  } catch (const std::exception&) {
    return "";
  }
  if (!login.Registered) return "";
  api::ListAgentsResult listed;
  try {
    listed = *opt_.Server->ListAgents(ctx.WithTimeout(std::min(opt_.Timeout, kElsewhereMax)),
                                      login.Server, login.Token, api::ListAgentsRequest{});
  } catch (const std::exception&) {
    return "";  // an account server out of reach holds up no write
  }
  for (const auto& card : listed.GetItems()) {
    if (!card || card->Owner != login.AccountID || card->Name != name) continue;
    const std::string& device = card->GetServingDevice();
    if (device.empty() || device == st_->DeviceID()) continue;
    return card->GetServingDeviceName().empty() ? device : card->GetServingDeviceName();
  }
  return "";
}

api::ListHostedAgentsResult Service::ListHostedAgents(const api::ListHostedAgentsRequest&) {
  std::vector<model::Agent> all;
  try {
    all = list();
  } catch (...) {
    RethrowStore();
  }
  api::ListHostedAgentsResult r;
  r.Items.emplace();
  for (const model::Agent& a : all) r.Items->push_back(std::make_shared<api::HostedAgent>(pack(a)));
  return r;
}

api::HostedAgentResult Service::GetHostedAgent(const api::GetHostedAgentRequest& req) {
  std::optional<model::Agent> a;
  try {
    st_->Read([&](store::Tx& tx) { a = dal::Get(tx, req.Name); });
  } catch (...) {
    RethrowStore();
  }
  if (!a) throw fail::AgentDeviceHostsNoAgent(req.Name);
  api::HostedAgentResult r;
  r.Agent = std::make_shared<api::HostedAgent>(pack(*a));
  r.Agent->Definition = Definition(*a);
  return r;
}

api::HostedAgentResult Service::CreateAgent(const base::Context& ctx,
                                            const api::CreateAgentRequest& req) {
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  const std::string payload = Payload("CreateAgent", api::ToJSON(req));
  if (auto replay = receipts().Replay<api::HostedAgentResult>(id, payload)) return *replay;

  const std::string name = Trimmed(req.Name);
  if (!ValidName(name)) throw fail::AgentNameMalformed();
  const int64_t at = base::UnixMilli(now());

  model::Agent a;
  if (req.Definition && !base::TrimUnicodeSpace(*req.Definition).empty()) {
    a = FromDefinition(*req.Definition);
  }
  a.Name = name;
  a.Created = at;
  a.Updated = at;
  a.Workdir = req.GetWorkdir();
  a.Scope = ScopeOf(req.GetScope());
  a.SkillIDs = req.SkillIds ? *req.SkillIds : std::vector<std::string>{};
  if (std::string mode = hostcontract::Mode("mode", req.GetMode()); !mode.empty()) {
    a.Mode = std::move(mode);
  }
  if (req.Profile) a.Profile = Trimmed(*req.Profile);
  if (std::string trust = TrustNamed("folder_trust", req.GetFolderTrust()); !trust.empty()) {
    a.FolderTrust = std::move(trust);
  }
  if (std::string harness = Trimmed(req.Harness); !harness.empty() || a.Harness.empty()) {
    a.Harness = std::move(harness);
  }
  if (req.Description) a.Description = *req.Description;
  if (req.Instructions) a.Instructions = *req.Instructions;
  if (req.Effort) a.Effort = *req.Effort;
  if (req.Model) a.Model = *req.Model;
  checkFields(a);

  if (std::string other = hostedElsewhere(ctx, name); !other.empty()) {
    throw fail::AgentNameTakenOnOtherDevice(other, name);
  }

  return hostedWrite(id, payload, [&](store::Tx& tx) {
    if (dal::Get(tx, name)) throw fail::AgentNameTaken(name);
    renameAvailable(tx, name, "name");
    const auto hosted = static_cast<int64_t>(dal::List(tx).size());
    if (hosted >= opt_.AgentsMax) throw fail::AgentTooManyOnDevice(hosted);
    put(tx, a);
    return a;
  });
}

model::Agent Service::overlay(const api::UpdateAgentRequest& req, const std::string& mode,
                              const model::Agent& current) {
  model::Agent a = current;
  if (req.Workdir) a.Workdir = *req.Workdir;
  if (!mode.empty()) a.Mode = mode;
  if (req.Profile) a.Profile = Trimmed(*req.Profile);
  if (req.FolderTrust) {
    if (std::string trust = TrustNamed("folder_trust", *req.FolderTrust); !trust.empty()) {
      a.FolderTrust = std::move(trust);
    }
  }
  if (req.SkillIds) a.SkillIDs = *req.SkillIds;
  if (req.Scope) a.Scope = ScopeOf(*req.Scope);
  if (req.Harness) a.Harness = Trimmed(*req.Harness);
  if (req.Description) a.Description = *req.Description;
  if (req.Instructions) a.Instructions = *req.Instructions;
  if (req.Effort) a.Effort = Trimmed(*req.Effort);
  if (req.Model) a.Model = Trimmed(*req.Model);
  checkFields(a);
  a.Updated = base::UnixMilli(now());
  return a;
}

api::HostedAgentResult Service::UpdateAgent(const base::Context& ctx,
                                            const api::UpdateAgentRequest& req) {
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  const std::string payload = Payload("UpdateAgent", api::ToJSON(req));
  if (auto replay = receipts().Replay<api::HostedAgentResult>(id, payload)) return *replay;

  const std::string& name = req.Name;
  std::string next = name;
  if (req.NewName) {
    next = Trimmed(*req.NewName);
    if (!ValidName(next)) throw fail::AgentNewNameMalformed();
  }
  const bool rename = next != name;

  // The agent as it stands; for a rename, the next name must be free here.
  auto load = [&] {
    std::optional<model::Agent> a;
    bool taken = false;
    try {
      st_->Read([&](store::Tx& tx) {
        a = dal::Get(tx, name);
        if (rename && a) taken = dal::Get(tx, next).has_value();
      });
    } catch (...) {
      RethrowStore();
    }
    if (!a) throw fail::AgentDeviceHostsNoAgent(name);
    if (taken) throw fail::AgentNewNameTaken(next);
    return *a;
  };

  // A rename holds the write side of the references from after the account server's answer to
  // the end, so that no holder reads the old name in the middle.
  std::unique_lock<ReferencesLock> held(references_, std::defer_lock);
  if (rename) {
    try {
      load();
    } catch (...) {
      // An earlier attempt of this very command may have renamed the agent meanwhile.
      if (auto replay = receipts().Replay<api::HostedAgentResult>(id, payload)) return *replay;
      throw;
    }
    if (std::string other = hostedElsewhere(ctx, next); !other.empty()) {
      throw fail::AgentNewNameTakenOnOtherDevice(other, next);
    }
    held.lock();
    if (auto replay = receipts().Replay<api::HostedAgentResult>(id, payload)) return *replay;
  }
  const model::Agent current = load();
  const std::string mode = hostcontract::Mode("mode", req.GetMode());
  overlay(req, mode, current);

  return hostedWrite(id, payload, [&](store::Tx& tx) {
    std::optional<model::Agent> row = dal::Get(tx, name);
    if (!row) throw fail::AgentDeviceHostsNoAgent(name);
    model::Agent a = overlay(req, mode, *row);
    if (rename) {
      if (dal::Get(tx, next)) throw fail::AgentNewNameTaken(next);
      renameAvailable(tx, name, "new_name");
      renameAvailable(tx, next, "new_name");
      a.Name = next;
    }
    put(tx, a);
    if (rename) {
      dal::Delete(tx, name);
      dal::AddRename(tx, name, next, base::UnixMilli(now()));
    }
    return a;
  });
}

api::HostedAgentResult Service::setPaused(const api::PauseAgentRequest& req, bool paused) {
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  bool changed = false;
  return hostedWrite(
      id, Payload(paused ? "PauseAgent" : "ResumeAgent", api::ToJSON(req)),
      [&](store::Tx& tx) {
        changed = false;
        std::optional<model::Agent> a = dal::Get(tx, req.Name);
        if (!a) throw fail::AgentDeviceHostsNoAgent(req.Name);
        if (a->Paused != paused) {
          a->Paused = paused;
          a->Updated = base::UnixMilli(now());
          put(tx, *a);
          changed = true;
        }
        return *a;
      },
      &changed);
}

api::HostedAgentResult Service::PauseAgent(const api::PauseAgentRequest& req) {
  return setPaused(req, true);
}

api::HostedAgentResult Service::ResumeAgent(const api::PauseAgentRequest& req) {
  return setPaused(req, false);
}

api::DeleteAgentResult Service::DeleteAgent(const api::DeleteAgentRequest& req) {
  // No holder of the references may see the agent go in the middle of its work.
  std::unique_lock<ReferencesLock> held(references_);
  const std::string id = hostcontract::CommandID(req.WriteMeta.get());
  bool replayed = false;
  auto r = receipts().Written<api::DeleteAgentResult>(
      id, Payload("DeleteAgent", api::ToJSON(req)),
      [&](store::Tx& tx) {
        if (!dal::Get(tx, req.Name)) throw fail::AgentDeviceHostsNoAgent(req.Name);
        renameAvailable(tx, req.Name, "name");
        dal::Delete(tx, req.Name);
        api::DeleteAgentResult r;
        r.Receipt = hostcontract::Receipt(id, std::nullopt, now());
        return r;
      },
      &replayed);
  if (!replayed) agentsChanged();
  return r;
}

}  // namespace quav::agent::service
