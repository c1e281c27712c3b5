// The learning queue: past sessions learnt on request or imported, settled sessions' live rows
// queued, and a deleted session's rows dropped.
#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service.h"
#include "app/port/server.h"
#include "base/ascii.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::memory::service {

namespace {

using TurnSets = std::map<std::string, std::optional<std::set<std::string>>>;

// A session's turns from the past source, none queued yet.
std::vector<SpanTurn> PastTurns(workboard::Past& past, const std::string& session, bool all) {
  // Each turn keeps the landing flag it had at this reading. Queued is left for the caller, which
  // must set it before the spans are cut.
  std::vector<SpanTurn> out;
  for (const workboard::PastTurn& t : past.PastTurns(session, all)) {
    if (!t.Turn) continue;
    out.push_back(SpanTurn{.Tu = t.Turn, .Size = t.Size, .Landed = t.Landed});
  }
  return out;
}

// A turn that ended: not running, with an end.
bool Ended(const api::Turn& t) { return t.State != api::TurnState::RUNNING && t.IsSetEndedAt(); }

// Rows are matched by runtime and turn, not by the turn's ID, so this key must have the same form
// as the keys that Kept and PendingLive return.
std::string RowKeyOf(const api::Turn& t) { return dal::RowKey(t.RuntimeID, t.Turn); }

int64_t Millis(std::string_view timestamp) {
  return base::UnixMilli(hostcontract::ParseTimestamp(timestamp));
}

// Cuts the session's queued items into spans and writes every turn of each through `write`;
// the number of spans.
int64_t QueueSpans(const std::string& session, const std::vector<SpanTurn>& items,
                   const std::function<void(const dal::QueuedTurn&)>& write) {
  // Queued must be settled on the items first. With turns 1, 2, 5, 6 and 8 queued out of eight,
  // the spans are 1-2, 5-6 and 8: an unqueued turn between two queued ones ends a span.
  const std::vector<std::vector<SpanTurn>> spans = CutSpans(items, kSpanBytes, kSpanTurns);
  for (const std::vector<SpanTurn>& span : spans) {
    // A span of two or more turns is named by its first turn's ID and numbers its turns from 0; a
    // turn alone gets an empty name and number 0.
    const std::string head = span.size() >= 2 ? span.front().Tu->ID : std::string();
    for (size_t i = 0; i < span.size(); ++i) {
      const api::Turn& t = *span[i].Tu;
      write(dal::QueuedTurn{.RuntimeID = t.RuntimeID,
                            .Turn = t.Turn,
                            .SessionID = session,
                            .TurnID = t.ID,
                            .State = base::AsciiLower(api::String(t.State)),
                            .OpenedAt = Millis(t.OpenedAt),
                            .EndedAt = Millis(t.GetEndedAt()),
                            .Ready = span[i].Landed,
                            .Span = head,
                            .SpanSeq = static_cast<int64_t>(i)});
    }
  }
  return static_cast<int64_t>(spans.size());
}

// The failure as the typed FAILED_PRECONDITION it holds, or null.
const fail::Error* Precondition(const std::exception_ptr& e) {
  const auto* typed = base::As<fail::Error>(e);
  return typed != nullptr && typed->Code() == api::Code::FAILED_PRECONDITION ? typed : nullptr;
}

}  // namespace

// The outcome of one past queueing.
struct Service::Queued {
  // Counts the rows the store took, which can be fewer than the turns offered, since a
  // dal::QueuePast that answers false is not counted.
  int64_t Rows = 0;
  int64_t Spans = 0;
  int64_t Ready = 0;  // ready rows of the queued sessions under the login, after queueing
  dal::Login Key;
};

// The first rule broken decides the refusal: residence, then a login, then the two upload
// settings, then the cut-off. A signed-out host with uploads off is therefore told that it is
// signed out.
port::Login Service::PastRules() {
  if (!opt_.Resident) throw fail::MemoryOnlyResidentHostKeepsMemory();
  port::Login login = SignedIn();
  if (!opt_.Upload) throw fail::MemoryOffHostNoTurnGoes("session.upload");
  if (!opt_.UploadMessages) throw fail::MemoryOffHostNoTurnGoes("session.upload_messages");
  if (login.CutOff) throw fail::MemoryAnotherYourDevicesDisconnectedHost();
  return login;
}

// Reads the login three times: before the turns, after them, and after the commit. The first two
// tell whether the landing flags hold for this login, the third whether the rows still belong to
// the current one. For a session, nullopt takes its landed turns, and a set takes the turns it
// names, landed or not. The board and its past source must be present; both callers check that
// first.
Service::Queued Service::QueuePastTurns(const TurnSets& sessions) {
  std::shared_ptr<workboard::Past> past = opt_.Board->Past();
  const LoginRead first = ReadLogin();
  std::map<std::string, std::vector<SpanTurn>> items;
  for (const auto& [session, ids] : sessions) {
    items[session] = PastTurns(*past, session, ids.has_value());
  }
  const LoginRead second = ReadLogin();
  if (!second.SignedIn) throw fail::MemoryHostSignedOutRunQuav();
  // Landing was read between two different logins, so it is not known to hold for the second. With
  // the flags cleared, learning a whole session queues nothing, while named turns still go in as
  // not ready and wait for the second look.
  if (first.Key != second.Key || !first.SignedIn) {
    for (auto& [session, list] : items) {
      for (SpanTurn& t : list) t.Landed = false;
    }
  }

  Queued out;
  out.Key = second.Key;
  const dal::Login& key = out.Key;
  std::set<std::string> names;
  for (const auto& [session, ids] : sessions) names.insert(session);
  st_->Commit([&](store::Tx& tx) {
    // Reset in here rather than outside, so that a repeated run of this closure would not add to
    // the counts of an earlier one.
    out.Rows = out.Spans = out.Ready = 0;
    // Keys of the rows that must stay as they are, whichever login holds them; a turn whose key is
    // still in here after the erasing below is not queued.
    std::set<std::string> kept = dal::Kept(tx, names);
    const int64_t at = base::UnixMilli(Now());
    for (auto& [session, list] : items) {
      // The live waiting rows of this login may become past rows.
      for (const auto& [row, ready] : dal::PendingLive(tx, key.Account, key.Epoch, session)) {
        kept.erase(row);
      }
      const std::optional<std::set<std::string>>& ids = sessions.at(session);
      for (SpanTurn& t : list) {
        const bool eligible = Ended(*t.Tu) && !kept.contains(RowKeyOf(*t.Tu));
        // With a set the name decides, without one the landing does. An ended turn that has not
        // landed goes in when an import names it and is passed over when the whole session is
        // learnt.
        t.Queued = eligible && (ids ? ids->contains(t.Tu->ID) : t.Landed);
      }
      out.Spans += QueueSpans(session, list, [&](const dal::QueuedTurn& q) {
        if (dal::QueuePast(tx, key.Account, key.Epoch, at, q)) ++out.Rows;
      });
    }
    const std::map<std::string, int64_t> ready = dal::ReadyBySession(tx, key.Account, key.Epoch);
    for (const std::string& session : names) {
      if (auto it = ready.find(session); it != ready.end()) out.Ready += it->second;
    }
  });

  // A login that moved while the rows went in leaves them under an ended key: the follow step
  // drops them.
  try {
    // A failure of this reading is swallowed: the rows are already committed and the counts stand.
    const LoginRead third = ReadLogin();
    if (!third.SignedIn || third.Key != key) {
      Follow();
      Queued none;
      none.Key = third.SignedIn ? third.Key : dal::Login{};
      return none;
    }
  } catch (const std::exception&) {
  }

  // The second look at landing: turns queued before their end reached the server that have
  // landed since are made ready.
  std::vector<std::pair<std::string, std::string>> now_landed;
  for (const auto& [session, list] : items) {
    std::set<std::string> waiting;
    for (const SpanTurn& t : list) {
      if (t.Queued && !t.Landed) waiting.insert(t.Tu->ID);
    }
    if (waiting.empty()) continue;
    for (const workboard::PastTurn& t : past->PastTurns(session, true)) {
      if (t.Turn && t.Landed && waiting.contains(t.Turn->ID)) {
        now_landed.emplace_back(t.Turn->RuntimeID, t.Turn->Turn);
      }
    }
  }
  if (!now_landed.empty()) {
    st_->Commit([&](store::Tx& tx) {
      for (const auto& [runtime, turn] : now_landed) dal::MarkPastReady(tx, runtime, turn);
    });
  }
  return out;
}

api::LearnFromSessionResult Service::LearnFromSession(const base::Context& ctx,
                                                      const api::LearnFromSessionRequest& req) {
  hostcontract::CheckID("session", req.Session);
  PastRules();
  if (opt_.Board == nullptr || opt_.Board->Past() == nullptr) {
    throw fail::MemoryHostSessionsNotReady();
  }
  try {
    // Called only for its failure: NOT_FOUND becomes the refusal that names the session, and other
    // failures pass on as they are.
    opt_.Board->Past()->Assisted(req.Session);
  } catch (const std::exception& e) {
    const auto* typed = base::As<fail::Error>(e);
    if (typed != nullptr && typed->Code() == api::Code::NOT_FOUND) {
      throw fail::MemoryNoSessionHost(req.Session);
    }
    throw;
  }
  const Queued q = QueuePastTurns({{req.Session, std::nullopt}});
  // The report runs within the request, so the fall in the session's ready rows is what was
  // reported: 5 after queueing and 0 now gives 5, while 5 and still 5 gives 0. Ready rows from
  // before this request count too.
  Report(ctx);
  int64_t still = 0;
  st_->Read([&](store::Tx& tx) {
    const std::map<std::string, int64_t> ready =
        dal::ReadyBySession(tx, q.Key.Account, q.Key.Epoch);
    if (auto it = ready.find(req.Session); it != ready.end()) still = it->second;
  });
  api::LearnFromSessionResult out;
  out.Queued = static_cast<int32_t>(q.Rows);
  out.Reported = static_cast<int32_t>(std::max<int64_t>(0, q.Ready - still));
  return out;
}

PastQueued Service::QueuePast(const base::Context&,
                              const std::map<std::string, std::vector<std::string>>& turns) {
  try {
    PastRules();
  } catch (...) {
    // For an import, a host that may not learn is an answer and not an error: the refusal comes
    // back as a reason with no rows. Other failures are thrown.
    if (const fail::Error* refused = Precondition(std::current_exception())) {
      return PastQueued{.Reason = refused->Message()};
    }
    throw;
  }
  if (opt_.Board == nullptr || opt_.Board->Past() == nullptr) {
    throw fail::MemoryHostSessionsNotReady();
  }
  TurnSets sets;
  // An empty list becomes an empty set and not nullopt, so a session given without turns queues
  // nothing instead of everything that landed.
  for (const auto& [session, ids] : turns)
    sets[session] = std::set<std::string>(ids.begin(), ids.end());
  Queued q;
  try {
    q = QueuePastTurns(sets);
  } catch (...) {
    if (const fail::Error* refused = Precondition(std::current_exception())) {
      return PastQueued{.Reason = refused->Message()};
    }
    throw;
  }
  if (q.Rows > 0) ReportSoon();
  return PastQueued{.Rows = static_cast<int32_t>(q.Rows), .Spans = static_cast<int32_t>(q.Spans)};
}

std::vector<std::string> Service::PendingLearningSessions(const base::Context&) {
  try {
    PastRules();
  } catch (const std::exception&) {
    return {};
  }
  const LoginRead now = ReadLogin();
  if (!now.SignedIn) return {};
  std::vector<std::string> out;
  st_->Read([&](store::Tx& tx) { out = dal::PendingSessions(tx, now.Key.Account, now.Key.Epoch); });
  return out;
}

void Service::LearnSettledSession(const base::Context&, std::string_view session_id,
                                  base::Time settled_at) {
  try {
    PastRules();
  } catch (const std::exception&) {
    return;
  }
  if (settled_at == base::Time{} || opt_.Board == nullptr) return;
  std::shared_ptr<workboard::Past> past = opt_.Board->Past();
  if (past == nullptr) return;
  const std::string session(session_id);
  past->Assisted(session);
  const LoginRead first = ReadLogin();
  if (!first.SignedIn) return;
  std::vector<SpanTurn> items = PastTurns(*past, session, true);
  const LoginRead second = ReadLogin();
  // A changed login ends the step here instead of clearing the landing flags as past queueing
  // does: in the test below, a cleared flag would let a landed turn be queued while its row is not
  // ready.
  if (!second.SignedIn || second.Key != first.Key) return;

  const dal::Login& key = second.Key;
  const int64_t settled = base::UnixMilli(settled_at);
  st_->Commit([&](store::Tx& tx) {
    // This login's waiting rows of the session, each with whether it is ready. A turn missing
    // here, such as one already queued, is left alone, so settling a session again does not queue
    // it twice.
    const std::map<std::string, bool> pending =
        dal::PendingLive(tx, key.Account, key.Epoch, session);
    for (SpanTurn& t : items) {
      auto it = pending.find(RowKeyOf(*t.Tu));
      // A turn that landed while its row is not ready stays waiting: the 24-hour rule ends it.
      t.Queued = it != pending.end() && (it->second || !t.Landed) && Ended(*t.Tu) &&
                 Millis(t.Tu->GetEndedAt()) <= settled;
    }
    const int64_t at = base::UnixMilli(Now());
    QueueSpans(session, items, [&](const dal::QueuedTurn& q) {
      dal::QueueLive(tx, key.Account, key.Epoch, at, q);
    });
  });
  ReportSoon();
}

void Service::ForgetSession(const base::Context&, std::string_view session_id) {
  st_->Commit([&](store::Tx& tx) { dal::DropSession(tx, session_id); });
}

}  // namespace quav::memory::service
