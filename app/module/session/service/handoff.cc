// Hand-off notes: a session's agent asked, by a host turn left in its conversation, to write a
// hand-off for whoever reads the conversation next, and its final answer returned.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/handoffs.h"
#include "app/module/session/service/prompts.h"
#include "app/module/session/service/reads.h"
#include "app/module/session/service/statuses.h"
#include "base/context.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/pkg/prompt/value.h"

namespace quav::session::service {

namespace {

constexpr base::Duration kPromptWait = 60 * base::kSecond;
constexpr base::Duration kAnswerWait = 180 * base::kSecond;
constexpr int32_t kAnswerPage = 200;
constexpr char kKind[] = "handoff";

// Where the session's run stands for an ask of its agent.
enum class Run {
  kNoSession,  // no such session here
  kArchived,   // archived: no run, and none starts until it is unarchived
  kDown,       // no live run, or one marked stopped: nothing would answer
  kBusy,       // live, not at its prompt or taking no input now (or not readable now)
  kAtPrompt,
};

Run RunNow(Core& core, store::Store& st, const std::string& session_id) {
  Run out = Run::kBusy;
  std::string runtime_id;
  try {
    st.Read([&](store::Tx& tx) {
      std::optional<model::Session> s = dal::GetSession(tx, session_id);
      if (!s) {
        out = Run::kNoSession;
        return;
      }
      if (s->State != model::State::kActive) {
        out = Run::kArchived;
        return;
      }
      std::optional<model::Runtime> rt;
      if (!s->RuntimeID.empty()) rt = dal::GetRuntime(tx, s->RuntimeID);
      // A run marked stopped still reads as live until its process has left.
      if (!rt || !rt->Live() || rt->Stopped) {
        out = Run::kDown;
      } else if (rt->Readiness == model::Readiness::kAtPrompt) {
        out = Run::kAtPrompt;
        runtime_id = rt->ID;
      }
    });
    // A run being settled for a stop comes to its prompt as its turn is cut, and takes no input
    // there: waited on until it is marked stopped, or takes input again.
    if (out == Run::kAtPrompt) core.inputAllowed(runtime_id);
  } catch (const std::exception&) {
    return out == Run::kAtPrompt ? Run::kBusy : out;
  }
  return out;
}

// Refuses an ask when nothing is there to answer it, as the run stands now: `asked`, once the ask
// was typed. Returns when the run may yet answer.
void RefuseWithNoRun(Run now, const std::string& session_id, bool asked) {
  switch (now) {
    case Run::kNoSession:
      if (!asked) throw fail::SessionDeviceHoldsNoSuchSession();
      return;
    case Run::kArchived:
      throw fail::SessionArchivedNoHandoff(session_id);
    case Run::kDown:
      if (asked) throw fail::SessionRunEndedBeforeHandoff(session_id);
      throw fail::SessionRunNotUpForHandoff(session_id);
    case Run::kBusy:
    case Run::kAtPrompt:
      return;
  }
}

}  // namespace

Handoffs::Handoffs(Core& core, Needs needs) : Part(core), needs_(std::move(needs)) {}

bool Handoffs::waitAtPrompt(const base::Context& ctx, const std::string& session_id,
                            base::Duration limit) {
  const base::Context timer = ctx.WithTimeout(limit);
  for (;;) {
    // Taken before the look, so that a change between the two wakes the wait.
    std::shared_ptr<base::Signal> changed = needs_.Statuses->Changed();
    switch (RunNow(core_, *st_, session_id)) {
      case Run::kAtPrompt:
        return true;
      case Run::kNoSession:
      case Run::kArchived:
      case Run::kDown:
        return false;  // nothing runs that could come to its prompt
      case Run::kBusy:
        break;
    }
    if (!changed->Wait(timer)) return false;
  }
}

std::string Handoffs::AskHandoff(const base::Context& ctx, const std::string& command_id,
                                 const std::string& session_id, const std::string& subject,
                                 base::Duration prompt_wait, base::Duration answer_wait) {
  if (prompt_wait <= base::Duration::zero()) prompt_wait = kPromptWait;
  if (answer_wait <= base::Duration::zero()) answer_wait = kAnswerWait;
  // The waits end with the service, the asker or the host's leaving, whichever comes first; on
  // the service's clock.
  base::CancelScope scope(ctx_);
  std::stop_callback asker(ctx.stop(), [&scope] { scope.Cancel(); });
  std::stop_callback leaving(needs_.Leaving, [&scope] { scope.Cancel(); });
  const base::Context& waits = scope.context();
  const std::string ask_id = command_id + ".ask";
  const std::string ask =
      Prompts().Text(kKind, prompt::Value(prompt::Value::Map{{"Subject", prompt::Value(subject)}}));
  // The answer is what the agent wrote last after this position.
  std::optional<int64_t> from;
  try {
    // Asked before under this command id: the answer that came is read again, and none is
    // waited for anew.
    if (needs_.Delivery->HostTurnTyped(ask_id, session_id, kKind, "", ask)) {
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
    // One deadline for the prompt, however often the ask finds it gone again.
    const base::Context prompt_timer = waits.WithTimeout(prompt_wait);
    for (;;) {
      // A session without a live run has nothing that could answer: that is said at once, not
      // after the wait; one whose run stops under the wait, as it stops.
      if (!waitAtPrompt(prompt_timer, session_id, prompt_wait)) {
        if (waits.Cancelled()) throw base::ContextError(waits);
        RefuseWithNoRun(RunNow(core_, *st_, session_id), session_id, false);
        return "";
      }
      from = 0;
      try {
        api::ListMessagesRequest latest;
        latest.ID = session_id;
        latest.Latest = true;
        latest.Limit = 1;
        from = needs_.Reads->ListMessages(ctx_, latest).Next;
      } catch (const std::exception&) {
        from = 0;
      }
      try {
        needs_.Delivery->SubmitHost(ask_id, session_id, kKind, "", ask);
        break;
      } catch (const std::exception& e) {
        // The prompt was gone again by the ask (a turn began, or a stop): waited for anew.
        if (!fail::Is(e, fail::SessionAgentNotAtPrompt()) &&
            !fail::Is(e, fail::SessionRuntimeStopping())) {
          return "";
        }
        if (RunNow(core_, *st_, session_id) == Run::kAtPrompt) return "";
      }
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
    after = needs_.Reads->ListMessages(ctx_, r);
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
  // The run ended under the ask: no answer is coming, whatever the wait had left.
  RefuseWithNoRun(RunNow(core_, *st_, session_id), session_id, true);
  return "";
}

}  // namespace quav::session::service
