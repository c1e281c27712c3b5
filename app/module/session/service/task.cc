// Text handed to a session as a task: whether a command id's text was sent already, and how the
// turn that took it went.
#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/delivery.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {

namespace {

// A turn that ended on the person's interrupt still took its text.
constexpr char kInterrupted[] = "interrupted";

}  // namespace

Delivery::Recovered Delivery::RecoverTaskCommand(const std::string& session_id,
                                                 const std::string& command_id,
                                                 const std::string& text) {
  std::optional<model::Message> m;
  st_->Read([&](store::Tx& tx) { m = dal::TaskMessageByCommand(tx, session_id, command_id); });
  if (!m) return {};
  // One command id stands for one text: another text under it is another request.
  if (m->Text != text) throw fail::CommonCommandIdWasAlreadyUsed();
  return {m->RuntimeID, m->ID, true};
}

Delivery::TurnOutcome Delivery::InputTurn(const std::string& session_id,
                                          const std::string& runtime_id,
                                          const std::string& message_id) {
  TurnOutcome out;
  st_->Read([&](store::Tx& tx) {
    out = {};
    std::optional<model::Runtime> rt = dal::GetRuntime(tx, runtime_id);
    out.live = rt && rt->SessionID == session_id && rt->Live();
    std::optional<model::Message> m = dal::MessageByID(tx, message_id);
    if (m && m->SessionID == session_id && m->Author == model::Author::kHost) {
      // The host answered the input itself, as for a command it carried out.
      out.taken = true;
      return;
    }
    dal::TaskTurn t = dal::TaskInputTurn(tx, session_id, runtime_id, message_id);
    out.taken = t.State == model::TurnState::kEnded ||
                (t.State == model::TurnState::kFailed && t.Error == kInterrupted);
    out.failed = (t.State == model::TurnState::kFailed && t.Error != kInterrupted) ||
                 t.State == model::TurnState::kSuperseded;
    if (t.TurnID.empty() && !out.failed) out.failed = dal::NotSent(tx, session_id, message_id);
  });
  return out;
}

}  // namespace quav::session::service
