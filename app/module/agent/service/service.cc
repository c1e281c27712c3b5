// The hosted-agent service's core: its construction, the change signal every applied write ends
// with, the write path with receipts, the publication of the agents on the work board, and the
// offer loop that keeps the account server's list of this device's agents in step with the store.
#include "app/module/agent/service/service.h"

#include <unistd.h>

#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/platform/home.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/service/internal.h"
#include "app/port/link.h"
#include "app/port/server.h"
#include "base/error.h"
#include "base/first_signal.h"
#include "base/tasks.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/routes/routes.h"

namespace quav::agent::service {

namespace {

// These two limits apply when Options gives zero or a negative number, so no option value can mean
// "no agents allowed" or "unlimited".
constexpr int64_t kSkillsMax = 50;
constexpr int64_t kAgentsMax = 50;
constexpr base::Duration kTimeout = 30 * base::kSecond;
// The pause after a failed offer before the same offer is made again.
constexpr base::Duration kOfferRetry = 5 * base::kSecond;

// The fact is "1" after an accepted offer that named agents and "0" after an accepted empty one.
// It lives in the store, so a restart between deleting the last agent and withdrawing it does not
// lose the withdrawal.
constexpr char kOfferedFact[] = "agents_offered";

// The machine's name; empty when the system gives none.
std::string MachineName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return "";
  // A name that fills the buffer may come back without its ending zero byte, so the last byte is
  // set here before the buffer is read as a string.
  name[HOST_NAME_MAX] = '\0';
  return name;
}

// The offered form of a stored agent.
std::shared_ptr<api::OfferedAgent> Offering(const model::Agent& a) {
  auto o = std::make_shared<api::OfferedAgent>();
  o->Name = a.Name;
  o->Description = a.Description;
  // Left absent for an active agent: the offer says "paused" or nothing, never an explicit false.
  if (a.Paused) o->Paused = true;
  o->Harness = a.Harness;
  // A stored mode that has no API value is offered as ASK.
  o->Mode = hostcontract::ModeOf(a.Mode).value_or(api::AgentMode::ASK);
  o->Workdir = a.Workdir;
  // An agent without a scope sends no scope field at all, while the skill ids below are assigned
  // even when empty and so go out as an empty list.
  if (!a.Scope.empty()) {
    std::vector<std::shared_ptr<api::AgentScope>> scope;
    for (const model::ScopeEntry& e : a.Scope) {
      auto s = std::make_shared<api::AgentScope>();
      s->ProjectID = e.Project;
      if (!e.Org.empty()) s->OrgID = e.Org;
      if (!e.Subject.empty()) s->SubjectID = e.Subject;
      scope.push_back(std::move(s));
    }
    o->Scope = std::move(scope);
  }
  o->SkillIds = a.SkillIDs;
  return o;
}

}  // namespace

// ---- the references lock ----

ReferencesLock::ReferencesLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The default kind lets new readers pass a waiting writer, so steady readers could hold off a
  // rename for ever. With this kind a thread must not take the read side twice: if a writer queues
  // between the two, the second take waits for the writer and the writer for the first.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

ReferencesLock::~ReferencesLock() { pthread_rwlock_destroy(&lock_); }

// The lower-case names are the ones std::unique_lock and std::shared_lock call, so the standard
// guards work on this type.
void ReferencesLock::lock() { pthread_rwlock_wrlock(&lock_); }
void ReferencesLock::unlock() { pthread_rwlock_unlock(&lock_); }
void ReferencesLock::lock_shared() { pthread_rwlock_rdlock(&lock_); }
void ReferencesLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

// ---- construction ----

Service::Service(store::Store* st, Options opt) : st_(st), opt_(std::move(opt)) {
  if (opt_.Log) log_ = *opt_.Log;
  if (opt_.SkillsMax <= 0) opt_.SkillsMax = kSkillsMax;
  if (opt_.AgentsMax <= 0) opt_.AgentsMax = kAgentsMax;
  if (opt_.Timeout <= base::Duration{0}) opt_.Timeout = kTimeout;
  if (opt_.Now == nullptr) opt_.Now = &base::RealTime();
  if (!opt_.Hostname) opt_.Hostname = MachineName;
  if (!opt_.Home) opt_.Home = platform::HomeDir;
  // wake_ is never null from here on; Run copies it and moved() notifies it without a check.
  wake_ = std::make_shared<base::Signal>();
}

std::unique_ptr<Service> Service::New(store::Store* st, Options opt) {
  std::unique_ptr<Service> s(new Service(st, std::move(opt)));
  if (port::Deliveries* d = s->opt_.Deliveries) {
    // The handlers hold a plain pointer and do not keep the service alive, so no delivery may
    // reach them once it is destroyed.
    Service* self = s.get();
    d->Subscribe("agent.edit", [self](std::string_view key, std::string_view body) {
      self->ReceiveEdit(key, body);
    });
    d->Subscribe("agent.pause", [self](std::string_view key, std::string_view body) {
      self->ReceivePause(key, body);
    });
    d->Subscribe("agent.resume", [self](std::string_view key, std::string_view body) {
      self->ReceiveResume(key, body);
    });
    d->Subscribe("agent.delete", [self](std::string_view key, std::string_view body) {
      self->ReceiveDelete(key, body);
    });
    d->Subscribe("agent.skills_unselected", [self](std::string_view key, std::string_view body) {
      self->ReceiveUnselected(key, body);
    });
  }
  return s;
}

Service::~Service() = default;

void Service::Start() {
  // Each step has its own try block, so a failed conversion still lets the stored agents reach the
  // board.
  try {
    convertOffered();
  } catch (const std::exception&) {
    // The conversion runs again at the next start.
  }
  try {
    publish();
  } catch (const std::exception&) {
    // The next change publishes.
  }
}

// ---- the change signal ----

void Service::agentsChanged() {
  {
    // The count rises before the signal fires. The other way round, the loop could wake, read the
    // old count, find its key unchanged and sleep on the new signal, leaving the change unoffered.
    std::lock_guard lock(mu_);
    ++version_;
  }
  moved();
  publish();
}

void Service::moved() {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(mu_);
    // Whoever copied the old signal is woken by it, and later waiters get the fresh one. Notify
    // runs after the lock is released, because the woken loop takes mu_ first.
    fired = std::exchange(wake_, std::make_shared<base::Signal>());
  }
  fired->Notify();
}

void Service::publish() {
  if (opt_.Board == nullptr) return;
  std::vector<model::Agent> agents;
  try {
    st_->Read([&](store::Tx& tx) { agents = dal::List(tx); });
  } catch (const std::exception&) {
    // The board gets no agents until the next publication.
    agents.clear();
  }
  std::vector<workboard::Agent> published;
  published.reserve(agents.size());
  for (const model::Agent& a : agents) {
    published.push_back(workboard::Agent{.Name = a.Name, .Workdir = a.Workdir, .Paused = a.Paused});
  }
  // The whole list is handed over each time, so a caller need not say which agent changed.
  opt_.Board->PublishAgents(published);
}

// ---- the write path ----

hostcontract::Receipts Service::receipts() const { return hostcontract::Receipts(st_, kReceipts); }

// ---- clocks ----

void Service::wait(const base::Context& ctx, base::Duration d) { opt_.Now->SleepFor(ctx, d); }

base::Time Service::now() { return opt_.Now->Now(); }

// ---- the offer loop ----

void Service::Run(const base::Context& ctx) {
  if (!opt_.Serve || opt_.Login == nullptr || opt_.Server == nullptr) return;
  std::string accepted;  // the key of the last accepted offer; no key is empty
  while (!ctx.Done()) {
    std::shared_ptr<const base::Signal> wake;
    int64_t version = 0;
    {
      // Signal and count are copied under one lock, and both signals are taken before the state
      // they announce is read. A change that comes later fires a signal already in hand, so the
      // wait at the end returns at once.
      std::lock_guard lock(mu_);
      wake = wake_;
      version = version_;
    }
    std::shared_ptr<const base::Signal> signin = opt_.Login->LoginChanged();
    std::optional<port::Login> login;
    try {
      login = opt_.Login->CurrentLogin();
    } catch (const std::exception&) {
      login.reset();
    }
    if (!login || !login->Registered) {
      base::AwaitFirst(ctx, {signin, wake});
      continue;
    }
    // The zero bytes keep the parts apart: server "ab" with token "c" must not give the same key
    // as "a" with "bc".
    std::string key = login->Server;
    key += '\0';
    key += login->Token;
    key += '\0';
    key += std::to_string(version);
    if (key != accepted) {
      try {
        offer(ctx, *login);
        // Set only after success, with the count read before the offer. If an agent is created
        // while count 4 is being offered, the held signal fires, the next key ends in 5 and the
        // list is offered again.
        accepted = std::move(key);
      } catch (const std::exception& e) {
        offerErr(e);
        // Only the clock or the context ends this pause. The next round reads sign-in and count
        // afresh, so the retry uses the latest of both.
        wait(ctx, kOfferRetry);
        continue;
      } catch (...) {
        offerErr(base::Error(base::TextOf(std::current_exception())));
        wait(ctx, kOfferRetry);
        continue;
      }
    }
    base::AwaitFirst(ctx, {signin, wake});
  }
}

void Service::offer(const base::Context& ctx, const port::Login& login) {
  std::vector<model::Agent> agents;
  st_->Read([&](store::Tx& tx) { agents = dal::List(tx); });
  std::vector<std::shared_ptr<api::OfferedAgent>> offered;
  offered.reserve(agents.size());
  for (const model::Agent& a : agents) offered.push_back(Offering(a));
  // Returning normally makes Run record the key as accepted, so it does not retry a round that had
  // nothing to say.
  if (offered.empty() && !offeredSome()) return;

  // One deadline covers both calls below, so a slow device listing leaves less time for the offer.
  const base::Context call = ctx.WithTimeout(opt_.Timeout);
  const std::string device = st_->DeviceID();
  std::string name;
  try {
    name = opt_.Hostname();
  } catch (const std::exception&) {
    name.clear();
  }
  try {
    const auto devices =
        opt_.Server->ListDevices(call, login.Server, login.Token, api::ListDevicesRequest{});
    for (const auto& d : devices->GetItems()) {
      if (d && d->ID == device) {
        name = d->Name;
        break;
      }
    }
  } catch (const std::exception&) {
    // The machine's name serves.
  }

  api::OfferAgentsRequest req;
  req.Device = device;
  req.DeviceName = name;
  req.Agents = offered;
  std::shared_ptr<api::OfferAgentsResult> answer =
      opt_.Server->OfferAgents(call, login.Server, login.Token, req);
  // An empty answer stands in for a null one, so the getters below can be used without checks.
  if (!answer) answer = std::make_shared<api::OfferAgentsResult>();
  {
    std::lock_guard lock(mu_);
    serving_ = answer->GetServing();
  }
  try {
    // Written only after the server accepted: a failed withdrawal leaves "1" in place, so its
    // retry is not skipped.
    setOfferedSome(!offered.empty());
  } catch (const std::exception&) {
    // The next offer of no agents may be skipped or made once more.
  }
  recordRefusals(answer->GetRefused());
  publish();
  // An unselection that changes an agent sends the change signal, so the loop offers the
  // shortened list next.
  for (const auto& u : answer->GetUnselected()) {
    if (u) Unselect(u->Name, u->GetSkillIds());
  }
}

void Service::offerErr(const std::exception& e) {
  log_.Warn("agents: serving failed, trying again", {{"error", e.what()}});
}

bool Service::offeredSome() {
  std::optional<std::string> value;
  try {
    st_->Read([&](store::Tx& tx) { value = dal::Fact(tx, kOfferedFact); });
  } catch (const std::exception&) {
    // An unreadable fact counts as never offered. This matters only when the list is empty, since
    // offer() does not ask otherwise.
    return false;
  }
  return value && *value == "1";
}

void Service::setOfferedSome(bool some) {
  st_->Commit([&](store::Tx& tx) { dal::SetFact(tx, kOfferedFact, some ? "1" : "0"); });
}

// ---- for tests ----

int64_t Service::version() {
  std::lock_guard lock(mu_);
  return version_;
}

std::vector<std::string> Service::serving() {
  std::lock_guard lock(mu_);
  return serving_;
}

}  // namespace quav::agent::service
