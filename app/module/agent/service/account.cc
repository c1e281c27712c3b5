// The account's edits of the agents hosted here (deliveries of the account link), the refusals
// the account server gave at the last offer, and the one-time conversion of the older setting
// agents.offered into hosted agents.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/service/service.h"
#include "base/error.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::agent::service {

namespace {

// How long an account edit waits for a pending rename of its agent to be finished.
constexpr base::Duration kMigrationWait = 10 * base::kSecond;

constexpr char kConvertedFact[] = "agents_converted";

bool IDCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The command id of a delivery that carries none: its kind, its key and the time in nanoseconds.
// A key with characters a command id may not hold (a name in another script, say) stands in it
// as the first 16 hexadecimal digits of its SHA-256, so that the edit is not refused for its id.
std::string MadeID(std::string_view kind, std::string_view key, base::Time at) {
  bool plain = true;
  for (char c : key) plain = plain && IDCharacter(c);
  const std::string in_id = plain ? std::string(key) : base::Sha256Hex(key).substr(0, 16);
  return std::string(kind) + "-" + in_id + "-" + std::to_string(at.time_since_epoch().count());
}

// The delivery body as the kind's request record, or "agent: <kind> delivery body invalid: ...".
template <class R>
R DecodeBody(std::string_view kind, std::string_view body) {
  try {
    return api::FromJSON<R>(body);
  } catch (const std::exception& e) {
    throw base::Error("agent: " + std::string(kind) + " delivery body invalid: " + e.what(),
                      std::current_exception());
  }
}

// Fills the name from the key and a command id when the request has none.
template <class R>
void Complete(R& req, std::string_view kind, std::string_view key, base::Time at) {
  if (req.Name.empty()) req.Name = std::string(key);
  if (!req.WriteMeta || req.WriteMeta->CommandID.empty()) {
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = MadeID(kind, key, at);
  }
}

}  // namespace

bool Migrating(const std::exception& e) {
  return base::FindInChain(e, [](const std::exception& x) {
           const auto* f = dynamic_cast<const fail::Error*>(&x);
           return f != nullptr && f->Code() == api::Code::FAILED_PRECONDITION &&
                  f->Message().find("still migrating") != std::string::npos;
         }) != nullptr;
}

// ---- the deliveries ----

void Service::ReceiveEdit(std::string_view key, std::string_view body) {
  auto req = DecodeBody<api::UpdateAgentRequest>("edit", body);
  Complete(req, "edit", key, now());
  const base::Context ctx;
  try {
    UpdateAgent(ctx, req);
    return;
  } catch (const std::exception& e) {
    if (!Migrating(e)) throw;
    std::string next = req.Name;
    if (req.NewName) next = std::string(base::TrimUnicodeSpace(*req.NewName));
    if (!awaitMigration({req.Name, next})) throw;
  }
  UpdateAgent(ctx, req);
}

void Service::ReceivePause(std::string_view key, std::string_view body) {
  auto req = DecodeBody<api::PauseAgentRequest>("pause", body);
  Complete(req, "pause", key, now());
  setPaused(req, true);
}

void Service::ReceiveResume(std::string_view key, std::string_view body) {
  auto req = DecodeBody<api::PauseAgentRequest>("resume", body);
  Complete(req, "resume", key, now());
  setPaused(req, false);
}

void Service::ReceiveDelete(std::string_view key, std::string_view body) {
  auto req = DecodeBody<api::DeleteAgentRequest>("delete", body);
  Complete(req, "delete", key, now());
  try {
    DeleteAgent(req);
    return;
  } catch (const std::exception& e) {
    if (!Migrating(e)) throw;
    if (!awaitMigration({req.Name})) throw;
  }
  DeleteAgent(req);
}

bool Service::awaitMigration(const std::vector<std::string>& names) {
  if (opt_.Board == nullptr) return false;
  const base::Context ctx = base::Context().On(*opt_.Now);
  const base::Instant deadline = base::Later(opt_.Now->Steady(), kMigrationWait);
  while (true) {
    // Taken before the look, so that a publication between the look and the wait is not lost.
    std::shared_ptr<const base::Signal> moved = opt_.Board->AgentsMoved();
    bool reserved = false;
    for (const std::string& name : names) {
      try {
        st_->Read([&](store::Tx& tx) { reserved = dal::RenameReserved(tx, name); });
      } catch (const std::exception&) {
        reserved = true;
      }
      if (reserved) break;
    }
    if (!reserved) return true;
    if (!moved->WaitUntil(ctx, deadline)) return false;
  }
}

// ---- the offer's refusals ----

void Service::recordRefusals(const std::vector<std::shared_ptr<api::OfferRefusal>>& refused) {
  std::map<std::string, std::string> problems;
  for (const auto& r : refused) {
    if (r) problems[r->Name] = r->Reason;
  }
  bool changed = false;
  try {
    st_->Read([&](store::Tx& tx) {
      for (const auto& [name, stored] : dal::Problems(tx)) {
        auto it = problems.find(name);
        const std::string& now_refused = it == problems.end() ? std::string() : it->second;
        if (stored != now_refused) changed = true;
      }
    });
  } catch (const std::exception&) {
    return;
  }
  if (!changed) return;
  try {
    st_->Commit([&](store::Tx& tx) { dal::SetProblems(tx, problems); });
  } catch (const std::exception&) {
    // The next offer's refusals are compared with what is stored and tried again.
  }
  publish();
}

// ---- the older setting ----

void Service::convertOffered() {
  if (opt_.Offered.empty()) return;
  const int64_t at = base::UnixMilli(now());
  bool converted = false;
  try {
    st_->Commit([&](store::Tx& tx) {
      if (dal::Fact(tx, kConvertedFact)) return;
      for (const auto& [name, row] : opt_.Offered) {
        if (dal::Get(tx, name)) continue;
        model::Agent a;
        a.Name = name;
        a.Description = row.Description;
        a.Harness = row.Harness;
        a.Created = at;
        a.Updated = at;
        if (base::IsAbsPath(row.Project)) a.Workdir = base::CleanPath(row.Project);
        put(tx, a);
      }
      dal::SetFact(tx, kConvertedFact, base::FormatRFC3339(now()));
      converted = true;
    });
  } catch (const std::exception&) {
    // No fact was written: the conversion runs again at the next start.
    return;
  }
  if (converted) agentsChanged();
}

}  // namespace quav::agent::service
