// Rotation: the secretary's conversation replaced by a fresh one that is given the old one's
// hand-off and the open list, by hand or once it has been idle long; compaction of an idle, large
// conversation instead; both by the time of its last turn (turns_part.h).
#include <exception>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/module/secretary/service/conversation_part.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/turns_part.h"
#include "base/first_signal.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

// The waits used when the options leave theirs at zero or below; Or makes that choice.
constexpr base::Duration kPromptWait = 60 * base::kSecond;
constexpr base::Duration kHandoffWait = 180 * base::kSecond;

base::Duration Or(base::Duration d, base::Duration dflt) {
  return d > base::Duration::zero() ? d : dflt;
}

}  // namespace

// An idle time of zero or less turns rotation off, and a session whose last turn is unknown is not
// due. The limit is inclusive: with two hours of idle time and a last turn at 10:00, rotation is
// due from 12:00 on.
bool Conversation::dueToRotate(const std::string& session_id) {
  const base::Duration idle = choices().RotateIdle;
  if (idle <= base::Duration::zero()) return false;
  auto [last, known] = needs_.Turns->lastTurn(session_id);
  return known && now_->Now() - last >= idle;
}

// Tells whether a batch may go to this conversation now. False means that a rotation was tried or
// a compaction was asked for, so the batch has to wait. Rotation is looked at first, and
// compaction only when none is due.
bool Conversation::keepUp(const std::string& session_id) {
  if (dueToRotate(session_id)) {
    try {
      // The time in milliseconds makes each attempt's base new, so the steps of a later attempt do
      // not share command ids with those of a failed one.
      rotate("rotate-idle." + session_id + "." + std::to_string(base::UnixMilli(now_->Now())));
    } catch (const std::exception& e) {
      opt_.Log.Warn("secretary: an idle rotation failed", {{"error", e.what()}});
    }
    return false;
  }
  const Choices c = choices();
  if (c.Compact != "idle" || c.CompactOver <= 0) return true;
  auto [last, known] = needs_.Turns->lastTurn(session_id);
  // compactedAt_ holds the last turn's time at the previous compaction. While no newer turn has
  // come, the conversation would still look idle and large, and without this comparison it could
  // be compacted on every call.
  if (!known || now_->Now() - last < c.CompactIdle || last == compactedAt_) return true;
  const std::optional<int64_t> tokens = opt_.Sessions->ContextTokens(session_id);
  if (!tokens || *tokens <= 0 || *tokens < c.CompactOver) return true;
  try {
    opt_.Sessions->Compact(session_id);
  } catch (const std::exception&) {
    return true;  // the batch goes now; the next batch asks again
  }
  // Set only after Compact has returned, so a failed request leaves the conversation eligible.
  compactedAt_ = last;
  return false;
}

std::string Conversation::rotate(const std::string& base) {
  std::lock_guard rot(rotating_);
  return rotateLocked(base);
}

// Expects rotating_ to be held. The order matters: the hand-off is asked for while the old session
// can still answer, then that session is shut down and archived and its reference dropped, and
// only then is a new one opened. The command ids of these steps are built from base.
std::string Conversation::rotateLocked(const std::string& base) {
  std::shared_ptr<api::SessionSummary> cur = current();
  std::string handoff;
  if (cur && cur->Session) {
    const std::string sid = cur->Session->ID;
    if (cur->Runtime && (cur->Runtime->State == api::RuntimeState::STARTING ||
                         cur->Runtime->State == api::RuntimeState::READY)) {
      // Only a starting or ready runtime is asked; otherwise the hand-off stays empty and the new
      // conversation is told so through the same prompt.
      handoff = opt_.Sessions->AskHandoff(base, sid, "", Or(opt_.PromptWait, kPromptWait),
                                          Or(opt_.HandoffWait, kHandoffWait));
    }
    opt_.Sessions->Shutdown(base + ".shutdown", sid);
    opt_.Sessions->Archive(base + ".archive", sid);
    dropReference();
  }
  open(base + ".new");
  std::shared_ptr<api::SessionSummary> next = current();
  if (!next || !next->Session) return handoff;
  const std::string text = Prompts().Text("rotated", prompt::Value(prompt::Value::Map{
                                                         {"Handoff", handoff},
                                                         {"Open", needs_.Turns->openList()},
                                                     }));
  const std::string sid = next->Session->ID;
  atPrompt(sid, Or(opt_.PromptWait, kPromptWait), [&] {
    try {
      // A failed submit returns false, which makes atPrompt wait for the next change and try again
      // with the same command id.
      needs_.Turns->submit(base + ".handoff", sid, "rotated", "", text);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  return handoff;
}

bool Conversation::atPrompt(const std::string& session_id, base::Duration wait,
                            const std::function<bool()>& fn) {
  const base::Context bound = bounded(wait);
  while (!bound.Done()) {
    // The signal is taken before the prompt is checked, so a change that comes between the check
    // and the wait still ends the wait.
    std::shared_ptr<const base::Signal> changed = opt_.Sessions->Changed();
    if (opt_.Sessions->AtPrompt(session_id) && fn()) return true;
    if (!changed) {
      // A session service that tells no change is asked again shortly.
      if (!now_->SleepFor(bound, 100 * base::kMillisecond)) return false;
      continue;
    }
    base::AwaitFirst(bound, {changed});
  }
  return false;
}

}  // namespace quav::secretary::service
