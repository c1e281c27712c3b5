// Hand-off notes: a session's agent asked, by a host turn left in its conversation, to write a
// hand-off for whoever reads the conversation next, and its final answer returned.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/service/prompts.h"
#include "app/module/session/service/service.h"
#include "base/context.h"
#include "base/utf8.h"
#include "server/api/model/session.h"
#include "server/pkg/prompt/value.h"

namespace quav::session::service {

namespace {

constexpr base::Duration kPromptWait = 60 * base::kSecond;
constexpr base::Duration kAnswerWait = 180 * base::kSecond;
constexpr int32_t kAnswerPage = 200;
constexpr char kKind[] = "handoff";

}  // namespace

bool Service::waitAtPrompt(const base::Context& ctx, const std::string& session_id,
                           base::Duration limit) {
  const base::Context timer = ctx.WithTimeout(limit);
  for (;;) {
    // Taken before the look, so that a change between the two wakes the wait.
    std::shared_ptr<base::Signal> changed = statuses_.Changed();
    if (AtPrompt(session_id)) return true;
    if (!changed->Wait(timer)) return false;
  }
}

std::string Service::AskHandoff(const base::Context& ctx, const std::string& command_id,
                                const std::string& session_id, const std::string& subject,
                                base::Duration prompt_wait, base::Duration answer_wait) {
  if (prompt_wait <= base::Duration::zero()) prompt_wait = kPromptWait;
  if (answer_wait <= base::Duration::zero()) answer_wait = kAnswerWait;
  // The waits end with the service, the asker or the host's leaving, whichever comes first; on
  // the service's clock.
  base::CancelScope scope(ctx_);
  std::stop_callback asker(ctx.stop(), [&scope] { scope.Cancel(); });
  std::stop_callback leaving(leave_.get_token(), [&scope] { scope.Cancel(); });
  const base::Context& waits = scope.context();
  const std::string ask_id = command_id + ".ask";
  const std::string ask =
      Prompts().Text(kKind, prompt::Value(prompt::Value::Map{{"Subject", prompt::Value(subject)}}));
  // The answer is what the agent wrote last after this position.
  std::optional<int64_t> from;
  try {
    // Asked before under this command id: the answer that came is read again, and none is
    // waited for anew.
    if (delivery_.HostTurnTyped(ask_id, session_id, kKind, "", ask)) {
      st_->Read([&](store::Tx& tx) {
        from.reset();
        tx.Query("SELECT seq FROM session_message WHERE session_id = ? AND ext_id = ?",
                 {session_id, "host-" + ask_id},
                 [&](const store::Row& row) { from = row.Int64(0); });
      });
      if (!from) return "";
    }
  } catch (const std::exception&) {
    return "";
  }
  if (!from) {
    if (!waitAtPrompt(waits, session_id, prompt_wait)) {
      if (waits.Cancelled()) throw base::ContextError(waits);
      return "";
    }
    from = 0;
    try {
      api::ListMessagesRequest latest;
      latest.ID = session_id;
      latest.Latest = true;
      latest.Limit = 1;
      from = reads_.ListMessages(ctx_, latest).Next;
    } catch (const std::exception&) {
      from = 0;
    }
    try {
      delivery_.SubmitHost(ask_id, session_id, kKind, "", ask);
    } catch (const std::exception&) {
      return "";
    }
    waitAtPrompt(waits, session_id, answer_wait);
    if (waits.Cancelled()) throw base::ContextError(waits);
  }
  api::ListMessagesResult after;
  try {
    api::ListMessagesRequest r;
    r.ID = session_id;
    r.After = *from;
    r.Limit = kAnswerPage;
    after = reads_.ListMessages(ctx_, r);
  } catch (const std::exception&) {
    return "";
  }
  const auto& items = after.GetItems();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const std::shared_ptr<api::Message>& m = *it;
    if (m && m->Author == api::MessageAuthor::AGENT && m->Final) {
      return std::string(base::TrimUnicodeSpace(m->Text));
    }
  }
  return "";
}

}  // namespace quav::session::service
