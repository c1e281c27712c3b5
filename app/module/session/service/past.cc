// The past turns of this device's sessions, as the memory module learns from them through the
// work board: each turn with the bytes said in it and whether the account server holds it.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/reads.h"
#include "app/module/session/service/reports.h"
#include "base/error.h"
#include "base/number.h"
#include "base/time.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr int kPage = 200;

// The turn's number: its label without one leading "t", 0 when that is no number.
int64_t TurnNumber(std::string_view label) {
  if (label.starts_with('t')) label.remove_prefix(1);
  return base::ParseDecimal<int64_t>(label).value_or(0);
}

// Its opening; a time that does not read sorts first.
base::Time OpenedAt(const workboard::PastTurn& t) {
  if (!t.Turn) return base::Time::min();
  return base::ParseRFC3339(t.Turn->OpenedAt).value_or(base::Time::min());
}

}  // namespace

// What the board holds: the reports while the service runs, nothing once it stopped.
struct Reports::PastHandle final : workboard::Past {
  std::shared_mutex mu;  // shared by each read, alone to detach
  Reports* reports = nullptr;

  bool Assisted(const std::string& session_id) override {
    std::shared_lock lock(mu);
    if (reports == nullptr) throw base::Error("session: the session service has stopped");
    return reports->Assisted(session_id);
  }
  std::vector<workboard::PastTurn> PastTurns(const std::string& session_id, bool all) override {
    std::shared_lock lock(mu);
    if (reports == nullptr) throw base::Error("session: the session service has stopped");
    return reports->PastTurns(session_id, all);
  }
};

std::shared_ptr<workboard::Past> Reports::pastSource() {
  if (!past_) {
    past_ = std::make_shared<PastHandle>();
    past_->reports = this;
  }
  return past_;
}

void Reports::detachPast() {
  if (!past_) return;
  std::unique_lock lock(past_->mu);
  past_->reports = nullptr;
}

bool Reports::Assisted(const std::string& session_id) {
  std::string purpose;
  try {
    st_->Read([&](store::Tx& tx) { purpose = core_.load(tx, session_id).Purpose; });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return purpose == kSecretaryPurpose;
}

std::vector<workboard::PastTurn> Reports::PastTurns(const std::string& session_id, bool all) {
  std::optional<port::Login> l;
  try {
    l = loginInForce();
  } catch (const std::exception&) {
    l.reset();
  }
  int64_t landed = 0;
  if (l) {
    st_->Read([&](store::Tx& tx) {
      std::map<std::string, dal::Acked> acked = ackedPositions(tx, *l);
      auto it = acked.find(session_id);
      landed = it == acked.end() ? 0 : it->second.Turns;
    });
  }
  std::vector<workboard::PastTurn> out;
  if (!all && landed == 0) return out;  // nothing of it landed yet
  for (int64_t after = 0;;) {
    Page<api::Turn> page = needs_.Reads->TurnsAfter(session_id, after, kPage);
    for (auto& t : page.items) {
      const bool in = landed > 0 && landed >= t->Seq;
      out.push_back(workboard::PastTurn{.Turn = std::move(t), .Size = 0, .Landed = in});
    }
    if (page.items.size() < static_cast<size_t>(kPage) || page.next <= after) break;
    after = page.next;
  }
  if (out.empty()) return out;
  const std::map<std::string, int64_t> sizes = turnSizes(session_id);
  for (workboard::PastTurn& t : out) {
    auto it = sizes.find(t.Turn->ID);
    t.Size = it == sizes.end() ? 0 : it->second;
  }
  conversationOrder(out);
  return out;
}

std::map<std::string, int64_t> Reports::turnSizes(const std::string& session_id) {
  // message id -> (turn id, bytes); a message read twice counts once, as last read.
  std::map<std::string, std::pair<std::string, int64_t>> said;
  for (int64_t after = 0;;) {
    Page<api::Message> page = needs_.Reads->MessagesAfter(session_id, after, kPage);
    for (const auto& m : page.items) {
      if (!m->TurnID || m->TurnID->empty()) continue;
      if (m->Author != api::MessageAuthor::PERSON && m->Author != api::MessageAuthor::AGENT) {
        continue;
      }
      said[m->ID] = {*m->TurnID, static_cast<int64_t>(m->Text.size())};
    }
    if (page.items.size() < static_cast<size_t>(kPage) || page.next <= after) break;
    after = page.next;
  }
  std::map<std::string, int64_t> out;
  for (const auto& [id, turn] : said) out[turn.first] += turn.second;
  return out;
}

void Reports::conversationOrder(std::vector<workboard::PastTurn>& turns) {
  std::stable_sort(turns.begin(), turns.end(),
                   [](const workboard::PastTurn& a, const workboard::PastTurn& b) {
                     const base::Time ta = OpenedAt(a), tb = OpenedAt(b);
                     if (ta != tb) return ta < tb;
                     const std::string& la = a.Turn ? a.Turn->Turn : std::string();
                     const std::string& lb = b.Turn ? b.Turn->Turn : std::string();
                     const int64_t na = TurnNumber(la), nb = TurnNumber(lb);
                     if (na != nb) return na < nb;
                     return la < lb;
                   });
}

}  // namespace quav::session::service
