// Owner switches and other owners' data: whether a sign-in claims the local store or switches
// the host to the account's own, the guard against leaving running sessions, the switch itself,
// the adoption of the sign-in it left pending, the cost of leaving shown in the status, and the
// removal of what other owners left on this device.
#include "app/internal/owners/owners.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/link/service/internal.h"
#include "app/module/link/service/service.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"

namespace quav::link::service {

namespace {

// Decides whose store the host works on when an account signs in, and clears away stores that
// other owners left. claims asks whether the local store becomes the account's. When it does not,
// switchTo records the receipt and changes the owner in one transaction, handing over an
// owners::Pending that Adopt turns into the login row. Refusals are thrown as fail:: errors, so a
// plain return means the step may go on. With no opt_.Owners the owner counts as kLocal.
std::string Phrase(int64_t n, const char* one, const char* many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

}  // namespace

// For 1, 0 and 3 this gives "1 project, 0 subjects and 3 sessions". Skills are not part of it;
// claims appends them itself.
std::string localWorkCounts(int64_t projects, int64_t subjects, int64_t sessions) {
  return Phrase(projects, "project", "projects") + ", " + Phrase(subjects, "subject", "subjects") +
         " and " + Phrase(sessions, "session", "sessions");
}

// Null when there is no Owners or when it cannot switch. SignOut tests for that, while switchTo
// uses the result directly and so needs an Owners that can switch.
port::OwnerSwitcher* Service::switcher() { return dynamic_cast<port::OwnerSwitcher*>(opt_.Owners); }

std::string Service::currentOwner() {
  return opt_.Owners != nullptr ? opt_.Owners->Current() : std::string(kLocal);
}

Service::localCounts Service::localWork() {
  localCounts c;
  // Without Owners the counts stay zero although currentOwner says kLocal, so claims then takes
  // the store without asking for a choice.
  if (opt_.Owners == nullptr || opt_.Owners->Current() != kLocal) return c;
  auto [projects, subjects] = personalCounts();
  c.projects = projects;
  c.subjects = subjects;
  c.sessions = opt_.Board != nullptr ? opt_.Board->Sessions().Count : 0;
  c.skills = personalSkillCount();
  return c;
}

// Counts the same things as localWork, but a failed count is logged and the answer still given,
// where claims refuses. Sessions are read first, so a failure in personalCounts keeps their number
// and leaves the other counts at 0.
api::SwitchCost Service::switchCost() {
  localCounts c;
  try {
    if (opt_.Owners != nullptr && opt_.Owners->Current() == kLocal) {
      c.sessions = opt_.Board != nullptr ? opt_.Board->Sessions().Count : 0;
      auto [projects, subjects] = personalCounts();
      c.projects = projects;
      c.subjects = subjects;
      c.skills = personalSkillCount();
    }
  } catch (const std::exception& e) {
    log_.Warn("the work done signed out could not be counted", {base::log::Err("error", e)});
  }
  api::SwitchCost cost;
  // Set before the board is asked, so the member holds an empty list when there is no board.
  cost.RunningSessions = std::vector<std::string>{};
  if (opt_.Board != nullptr) {
    workboard::Cost board = opt_.Board->Cost();
    cost.RunningSessions = board.Titles;
    cost.UnsentMessages = static_cast<int32_t>(board.Unsent);
  }
  cost.LocalProjects = static_cast<int32_t>(c.projects);
  cost.LocalSubjects = static_cast<int32_t>(c.subjects);
  cost.LocalSessions = static_cast<int32_t>(c.sessions);
  cost.LocalSkills = static_cast<int32_t>(c.skills);
  return cost;
}

// Returns when leaving is allowed and throws otherwise. An absent switch_owner counts as false.
// Only running sessions hold the host back; unsent messages alone do not. Titles "A" and "B" are
// reported as 2 and "A, B".
void Service::mayLeave(std::optional<bool> switch_owner) {
  if (switch_owner.value_or(false) || opt_.Board == nullptr) return;
  workboard::Cost cost = opt_.Board->Cost();
  if (cost.Titles.empty()) return;
  std::string run;
  for (const std::string& t : cost.Titles) {
    if (!run.empty()) run += ", ";
    run += t;
  }
  throw fail::LinkRunningSessionsStopQuavSwitches(static_cast<int64_t>(cost.Titles.size()), run);
}

// True means the account takes over the local store, false that it gets its own. A known owner, or
// a host already on an account's store, is answered false before anything is counted.
bool Service::claims(const api::SignInRequest& req, bool known) {
  if (known || currentOwner() != kLocal) return false;
  localCounts c;
  try {
    c = localWork();
  } catch (const std::exception& e) {
    // Zero counts would read as an empty store and be claimed unasked, so a failed count has to
    // end the sign-in here.
    throw fail::LinkSignedOutWorkUncounted(e).Because(std::current_exception());
  }
  if (c.projects == 0 && c.subjects == 0 && c.sessions == 0 && c.skills == 0) return true;
  // The choice is read only once there is work to decide about, so with an empty store its value
  // is not checked. An unknown word and a missing choice get different refusals.
  const std::string choice = Trimmed(req.LocalWork);
  if (choice == "move") return true;
  if (choice == "keep") return false;
  if (!choice.empty()) throw fail::LinkLocalWorkMoveKeep();
  // With 2 projects, 1 subject, no sessions and 1 skill the text is "2 projects, 1 subject and 0
  // sessions, 1 skill".
  throw fail::LinkWereMadeSignedOutMove(
      localWorkCounts(c.projects, c.subjects, c.sessions) + ", " +
      (c.skills == 1 ? std::string("1 skill") : fmt::format("{} skills", c.skills)));
}

api::SignInResult Service::switchTo(std::string_view command_id, const api::SignInRequest& req,
                                    const std::string& owner, const std::string& device,
                                    const std::string& base,
                                    const api::CreateLoginSessionResult& answer) {
  // Stands in when the answer carries no account, so the fields below are read as blanks and no
  // null is dereferenced.
  const api::Account empty_account;
  const api::Account& account = answer.Account ? *answer.Account : empty_account;
  owners::Pending pending;
  pending.Server = base;
  pending.Username = account.Username;
  pending.AccountID = account.ID;
  pending.DisplayName = account.DisplayName;
  pending.Email = account.Email.value_or("");
  pending.Pronouns = static_cast<int64_t>(account.Pronouns.value_or(api::Pronouns::UNSET));
  pending.Token = answer.Token;
  // Kept as milliseconds here and turned back by Adopt; the status below passes on the server's
  // own text.
  pending.ExpiresAt = base::UnixMilli(hostcontract::ParseTimestamp(answer.ExpiresAt));

  // Filled by hand because status() would describe the store being left: its device, its owner and
  // its login row.
  auto s = std::make_shared<api::AccountStatus>();
  s->SignedIn = true;
  s->Server = base;
  s->Username = account.Username;
  s->AccountID = account.ID;
  s->ExpiresAt = answer.ExpiresAt;
  s->DeviceID = device;
  s->Registered = true;
  s->Owner = owner;
  s->OtherOwners = std::vector<std::shared_ptr<api::OwnerOnDevice>>{};
  if (!account.DisplayName.empty()) s->DisplayName = account.DisplayName;
  s->Pronouns = account.Pronouns;
  // Read before the switch, so it counts the messages of the owner being left. The owner being
  // entered starts with UnsentMessages 0.
  const int64_t unsent = opt_.Board != nullptr ? opt_.Board->Cost().Unsent : 0;

  // The receipt lands in the store being left, and only with a switch that was made: the switch
  // runs inside the receipt's transaction, so a failed one takes the receipt back with it and a
  // repeat of the command signs in again rather than answering a switch that never happened.
  port::OwnerSwitcher* sw = switcher();
  api::SignInResult result = written<api::SignInResult>(command_id, req, [&](store::Tx&) {
    sw->Switch(owner,
               owners::Who{.Owner = owner,
                           .Server = base,
                           .AccountID = account.ID,
                           .Username = account.Username,
                           .DeviceID = device,
                           .UnsentMessages = 0},
               pending, unsent);
    api::SignInResult kept;
    kept.Status = s;
    kept.Receipt = hostcontract::Receipt(command_id, std::nullopt, now());
    return kept;
  });
  return result;
}

// Builds the row afresh instead of editing the old one, so a Rejected text from an earlier login
// is not carried over.
void Service::Adopt(const owners::Pending& pending) {
  std::optional<login> before;
  st_->Commit([&](store::Tx& tx) {
    // Read in the transaction that overwrites it, so the token ended below is exactly the one
    // replaced.
    before = get(tx);
    login row;
    row.Server = pending.Server;
    row.Username = pending.Username;
    row.AccountID = pending.AccountID;
    row.Token = pending.Token;
    row.DisplayName = pending.DisplayName;
    row.Email = pending.Email;
    row.Pronouns = pending.Pronouns;
    row.ExpiresAt = base::FromUnixMilli(pending.ExpiresAt);
    row.Registered = true;
    put(tx, row);
  });
  // Adopting the same pending sign-in twice finds its own token in the row. Without the comparison
  // the second run would log out the login it has just stored.
  if (before && !before->Token.empty() && before->Token != pending.Token) {
    // The replaced token is ended on its own server, away from the host's start.
    tasks_.Start([this, server = before->Server, token = before->Token](std::stop_token stop) {
      endToken(base::Context(stop), server, token);
    });
  }
  // Both signals follow the commit, so whoever wakes up reads the new row.
  wakeConns();
  logins_.move();
}

api::RemoveOwnerDataResult Service::RemoveOwnerData(const api::RemoveOwnerDataRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  // Has to come before the checks: once the data is gone the owner is no longer listed, and a
  // repeated command would be refused instead of getting its kept answer.
  if (std::optional<api::RemoveOwnerDataResult> kept =
          LinkReceipts(st_).Replay<api::RemoveOwnerDataResult>(command_id, api::ToJSON(req))) {
    return *kept;
  }
  if (opt_.Owners == nullptr) throw fail::LinkDeviceKeepsNoOtherOwner();
  if (req.Owner == opt_.Owners->Current()) throw fail::LinkOwnerHostRunsNowSign();
  std::optional<api::OwnerOnDevice> entry;
  for (api::OwnerOnDevice& o : opt_.Owners->Others()) {
    if (o.Owner == req.Owner) entry = std::move(o);
  }
  if (!entry) throw fail::LinkNoDataDevice(req.Owner);
  // An unconfirmed request is refused whatever the count, and the refusal carries the number of
  // unsent messages so that the user can decide.
  if (!req.Confirmed) {
    throw fail::LinkMessagesWereNeverSentServer(static_cast<int64_t>(entry->UnsentMessages),
                                                req.Owner);
  }
  // The entry may have gone since it was listed, so a false answer is treated like an unknown
  // owner.
  if (!opt_.Owners->Remove(req.Owner)) throw fail::LinkNoDataDevice(req.Owner);
  api::RemoveOwnerDataResult result =
      written<api::RemoveOwnerDataResult>(command_id, req, [&](store::Tx& tx) {
        api::RemoveOwnerDataResult kept;
        // Built after the removal, so the other owners are listed anew, and from the open
        // transaction's own view of the login row.
        kept.Status = std::make_shared<api::AccountStatus>(status(get(tx)));
        kept.Receipt = hostcontract::Receipt(command_id, std::nullopt, now());
        return kept;
      });
  return result;
}

}  // namespace quav::link::service
