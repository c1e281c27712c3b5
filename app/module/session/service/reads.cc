// Conversation reads: the message listing with its long poll, the messages, turns and requests
// after a history position that other modules follow, the turns of usage reports, and whether
// this host holds a session.
#include "app/module/session/service/reads.h"

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/conversation_part.h"
#include "base/signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

// Serves conversation rows from the store, each page read and packed within one read transaction.
// The paging methods call core_.load first, then fetch rows by position and return the position to
// ask after next; ListMessages adds argument checks and a wait on the session's change signal.
// Messages go through conv_ before they are packed, turns and requests do not. Failures inside a
// read are passed through StoreErr and thrown on, except in Holds, which answers false.
constexpr int32_t kDefaultMessages = 200;
constexpr int32_t kMostMessages = 500;
constexpr int32_t kMostWaitMs = 30000;

// The rows read gives in one read transaction, each packed, and the last one's position (the
// position asked after when there is none).
template <class T, class Read, class Pack>
Page<T> PageAfter(store::Store& st, int64_t after, const Read& read, const Pack& pack) {
  Page<T> out;
  out.next = after;
  try {
    st.Read([&](store::Tx& tx) {
      // The row is taken by non-const reference because packMessage may change it before packing.
      for (auto& row : read(tx)) {
        out.items.push_back(pack(row));
        // The last row read sets the position, so read has to give rows in rising Seq: 5, 6, 9
        // gives 9, and the next call starts after 9.
        out.next = row.Seq;
      }
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return out;
}

}  // namespace

Reads::Reads(Core& core, Needs needs)
    : Part(core), needs_(std::move(needs)), conv_(*needs_.Conversation) {}

api::ListMessagesResult Reads::ListMessages(const base::Context& ctx,
                                            const api::ListMessagesRequest& req) {
  hostcontract::CheckID("id", req.ID);
  const int64_t after = req.After.value_or(0);
  if (after < 0) throw fail::SessionAfterMustNotNegative();
  const int64_t before = req.Before.value_or(0);
  if (before < 0) throw fail::SessionBeforeMustNotNegative();
  const bool latest = req.Latest.value_or(false);
  // A Before of 0 counts as absent and passes without Latest; 1 without Latest is refused.
  if (before > 0 && !latest) throw fail::SessionBeforeReadLatest();
  const int32_t limit = req.Limit.value_or(kDefaultMessages);
  // Both ends are allowed: 1 and 500 pass, 0 and 501 do not.
  if (limit < 1 || limit > kMostMessages) throw fail::SessionMessageLimitOutOfRange(kMostMessages);
  const int32_t wait_ms = req.WaitMs.value_or(0);
  if (wait_ms < 0 || wait_ms > kMostWaitMs) throw fail::SessionWaitMsOutOfRange();

  // One timer for the whole call; the caller's end and the service's end stop the wait alike.
  std::stop_source ended;
  // If the token has already stopped, the callback runs right here, so a late caller does not
  // wait. ended is declared first so that it outlives both callbacks.
  std::stop_callback by_caller(ctx.stop(), [&ended] { ended.request_stop(); });
  std::stop_callback by_service(ctx_.stop(), [&ended] { ended.request_stop(); });
  // Made once, outside the loop, so that wakes do not lengthen the wait: of 10 seconds, a wake
  // after 4 leaves 6.
  base::Context timer =
      base::Context(ended.get_token()).On(*clock_).WithTimeout(wait_ms * base::kMillisecond);
  // The timer is built from ended and not from ctx, so the caller's own deadline has to be brought
  // in separately.
  if (std::optional<base::Duration> left = ctx.Remaining()) timer = timer.WithTimeout(*left);

  for (;;) {
    // Taken before the read: a change committed between the read and the wait still wakes it.
    std::shared_ptr<base::Signal> changed = needs_.Changes(req.ID);
    api::ListMessagesResult out;
    // Makes the list present though empty; the code below dereferences it even when no row was
    // read.
    out.Items.emplace();
    // An empty page hands back the position asked after, so the caller can repeat the call with
    // it.
    out.Next = after;
    try {
      st_->Read([&](store::Tx& tx) {
        core_.load(tx, req.ID);
        std::vector<model::Message> page = latest ? dal::LatestMessages(tx, req.ID, before, limit)
                                                  : dal::Messages(tx, req.ID, after, limit);
        for (model::Message& m : page) out.Items->push_back(packMessage(m));
        if (!page.empty()) out.Next = page.back().Seq;
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    // Without a wait there is a single read. Otherwise a wake that brought no row for this page
    // goes round again on the same timer.
    if (!out.Items->empty() || wait_ms == 0) return out;
    // The end of the wait is no failure: the page stays empty.
    if (!changed->Wait(timer)) return out;
  }
}

std::shared_ptr<api::Message> Reads::packMessage(model::Message& m) {
  // Must come before the packing, which takes the row as it stands at that moment.
  conv_.soFar(m);
  return PackMessage(m);
}

// Reads once and never waits. Unlike ListMessages it does not check after and limit, so the caller
// must pass sensible ones.
Page<api::Message> Reads::MessagesAfter(const std::string& session_id, int64_t after, int limit) {
  return PageAfter<api::Message>(
      *st_, after,
      [&](store::Tx& tx) {
        core_.load(tx, session_id);
        return dal::Messages(tx, session_id, after, limit);
      },
      [this](model::Message& m) { return packMessage(m); });
}

Page<api::Turn> Reads::TurnsAfter(const std::string& session_id, int64_t after, int limit) {
  return PageAfter<api::Turn>(
      *st_, after,
      [&](store::Tx& tx) {
        core_.load(tx, session_id);
        return dal::TurnsAfter(tx, session_id, after, limit);
      },
      PackTurn);
}

Page<api::HeldRequest> Reads::RequestsAfter(const std::string& session_id, int64_t after,
                                            int limit) {
  return PageAfter<api::HeldRequest>(
      *st_, after,
      [&](store::Tx& tx) {
        core_.load(tx, session_id);
        return dal::RequestsAfter(tx, session_id, after, limit);
      },
      PackRequest);
}

std::vector<std::shared_ptr<api::UsageTurn>> Reads::UsageTurns(base::Time since) {
  std::vector<std::shared_ptr<api::UsageTurn>> out;
  try {
    st_->Read([&](store::Tx& tx) {
      // Starts afresh whenever the function runs, so a second run could not list turns twice.
      out.clear();
      // Each session is read once: a missing one shows nothing.
      std::map<std::string, std::shared_ptr<api::SessionShown>> shown;
      for (const model::Turn& t : dal::TurnsOpenedSince(tx, since)) {
        auto it = shown.find(t.SessionID);
        if (it == shown.end()) {
          std::shared_ptr<api::SessionShown> sh;
          // When there is no such session the null pointer is kept in the map too, so its other
          // turns cause no second lookup. Those turns are still listed, with a null Shown.
          if (std::optional<model::Session> s = dal::GetSession(tx, t.SessionID)) {
            sh = std::make_shared<api::SessionShown>();
            sh->Title = s->Title;
            sh->State = static_cast<api::SessionState>(s->State);
            sh->Harness = s->Harness;
            // An empty purpose is left unset rather than sent as an empty string.
            if (!s->Purpose.empty()) sh->Purpose = s->Purpose;
          }
          it = shown.emplace(t.SessionID, std::move(sh)).first;
        }
        auto u = std::make_shared<api::UsageTurn>();
        u->Session = t.SessionID;
        u->Device = devc_;
        u->Turn = PackTurn(t);
        // All turns of one session share this object, so a change made through one would show in
        // the others.
        u->Shown = it->second;
        out.push_back(std::move(u));
      }
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return out;
}

bool Reads::Holds(const std::string& session_id) {
  bool found = false;
  try {
    st_->Read([&](store::Tx& tx) { found = dal::GetSession(tx, session_id).has_value(); });
  } catch (const std::exception&) {
    // A failed read also counts as not held, so false does not prove that the session is missing.
    return false;
  }
  return found;
}

}  // namespace quav::session::service
