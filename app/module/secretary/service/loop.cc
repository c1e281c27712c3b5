// The secretary's main loop: on every change that may concern it, and at least every 30 s, one
// round settles the hosting facts, opens the conversation when something waits for it, and
// reports the status.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "app/module/secretary/service/service.h"
#include "base/first_signal.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

constexpr base::Duration kRoundEvery = 30 * base::kSecond;
constexpr base::Duration kPause = 100 * base::kMillisecond;
constexpr base::Duration kOpenEvery = 60 * base::kSecond;

}  // namespace

void Service::deliver(std::stop_token stop) {
  bool full = true;
  const base::Context done = base::Context(done_.get_token()).On(*now_);
  // The marks signal of the round before: kept until the next one is taken, so that a move in
  // between (during the wait, or the pause after it) still makes the round a full one.
  std::shared_ptr<const base::Signal> marks;
  while (!closing() && !stop.stop_requested()) {
    std::shared_ptr<const base::Signal> sessions =
        opt_.Sessions != nullptr ? opt_.Sessions->Changed() : nullptr;
    std::shared_ptr<const base::Signal> settings;
    if (opt_.Records != nullptr) {
      try {
        settings = opt_.Records->SettingsMoved();
      } catch (const std::exception&) {
      }
    }
    std::shared_ptr<const base::Signal> presence =
        opt_.Presence != nullptr ? opt_.Presence->PresentNow().Changed : nullptr;
    // Another signed-in person: the run's instructions may name someone else now.
    std::shared_ptr<const base::Signal> login;
    if (opt_.Link != nullptr) {
      try {
        login = opt_.Link->LoginChanged();
      } catch (const std::exception&) {
      }
    }
    std::shared_ptr<const base::Signal> moved;
    if (opt_.Records != nullptr) {
      try {
        moved = opt_.Records->MarksChanged();
      } catch (const std::exception&) {
      }
    }
    // The inbox may have changed: this round reads it again.
    if (marks && marks->Notified()) full = true;
    marks = moved;
    if (round(full)) {
      // The failed claim's own write moved the account's settings and the copy's marks: the loop
      // waits for the claim's pause instead. The claim read the settings afresh, and the next
      // round that works the inbox reads it whole, so nothing that moved before is missed.
      try {
        if (settings) settings = opt_.Records->SettingsMoved();
        if (marks) marks = opt_.Records->MarksChanged();
      } catch (const std::exception&) {
      }
      full = true;
    }
    // The wait: a wake, a session's change, a move of the inbox's marks, a settings move, a login
    // change, a brief or the voice falling due, the next claim or 30 s, whichever comes first.
    base::Duration wait = kRoundEvery;
    for (base::Duration timer : {nextBrief_, nextVoice_, hosting_.claimIn()}) {
      if (timer > base::Duration::zero()) wait = std::min(wait, timer);
    }
    const base::Context bound = done.WithTimeout(wait);
    base::AwaitFirst(bound, {sessions, settings, wake_.Signal(), presence, marks, login});
    // Signals sent together make one round; one sent since stays pending.
    wake_.Settle();
    if (closing()) return;
    if (settings && settings->Notified()) hosting_.forgetHost();
    if (login && login->Notified()) {
      // Another person signed in: the run is started again to name them at once, before the
      // round gives it anything, and the round follows without a pause.
      if (state().State == api::SecretaryState::READY) nextVoice_ = voice_.followVoice();
      continue;
    }
    if (!now_->SleepFor(done, kPause)) return;
    if (settings && settings->Notified()) hosting_.forgetHost();
  }
}

bool Service::round(bool& full) {
  turns_.watchPresence();
  try {
    conversation_.syncReference();
  } catch (...) {
    conversation_.failed(std::current_exception());
  }
  if (full) moveMark();
  status_.noteShown();
  hosting_.carrySettings();
  voice_.carryVoice();
  bool claim_failed = hosting_.takeOverHost();
  const StateNow st = state();
  nextBrief_ = nextVoice_ = base::Duration::zero();
  switch (st.State) {
    case api::SecretaryState::READY:
      // First, so that nothing below gives a run that names someone no longer signed in.
      nextVoice_ = voice_.followVoice();
      claim_failed = hosting_.claimUnchosen() || claim_failed;
      handed_.seedHolds();
      openAtStart();
      if (hosting_.takeAway()) openMoved();
      handed_.settleHanded(full);
      follows_.endFollows();
      follows_.learnPullRequests();
      passing_.passCards(full);
      passing_.passTopics();
      passing_.handBackUnanswered();
      handed_.applyHandover(full);
      drafts_.dropAnswered();
      candidates_.takeCandidates();
      nextBrief_ = briefs_.sendBriefs();
      passing_.givePassed();
      deliverOne();
      full = false;
      break;
    case api::SecretaryState::ELSEWHERE:
      conversation_.retireElsewhere();
      break;
    case api::SecretaryState::CLAIMING:
      claim_failed = hosting_.claimUnchosen() || claim_failed;
      break;
    default:
      break;
  }
  status_.reportStatus();
  return claim_failed;
}

void Service::deliverOne() {
  std::shared_ptr<api::SessionSummary> cur;
  try {
    cur = conversation_.current();
  } catch (const std::exception&) {
    return;
  }
  if (!cur || !cur->Session) {
    openWhenDue();
    return;
  }
  if (!opt_.Sessions->AtPrompt(cur->Session->ID)) {
    if (cur->Runtime && cur->Runtime->State != api::RuntimeState::EXITED &&
        cur->Runtime->State != api::RuntimeState::FAILED) {
      return;
    }
    openWhenDue();
    return;
  }
  const std::string sid = cur->Session->ID;
  turns_.closeChats();
  {
    // A rotation or an open under way: nothing is given this round.
    std::unique_lock rot(conversation_.rotating(), std::try_to_lock);
    if (!rot.owns_lock()) return;
  }
  // A take-over turn owed goes alone, before anything else is given.
  if (handed_.TellTakenOver(sid)) return;
  const std::vector<Card> cards = turns_.gather();
  bool any = false, news = false;
  for (const Card& c : cards) {
    if (c.Kind != "passed") any = true;
    if (c.Kind != "recap" && c.Kind != "passed" && c.Kind != "candidate") news = true;
  }
  if (any && (!news || conversation_.keepUp(sid))) turns_.give(sid, cards);
  ReleaseCards(cards);
}

void Service::openWhenDue() {
  if (!turns_.waiting() && !turns_.recapDue()) return;
  std::unique_lock rot(conversation_.rotating(), std::try_to_lock);
  if (!rot.owns_lock()) return;
  if (closing() || state().State != api::SecretaryState::READY) return;
  {
    std::lock_guard lock(mu_);
    const base::Instant now = now_->Steady();
    if (openTried_ && now - *openTried_ < kOpenEvery) return;
    openTried_ = now;
  }
  try {
    conversation_.open(commandID("on-demand-"));
  } catch (const std::exception&) {
    // open recorded it as the reason
  }
}

void Service::openMoved() {
  std::lock_guard rot(conversation_.rotating());
  if (closing() || state().State != api::SecretaryState::READY) return;
  std::shared_ptr<api::SessionSummary> cur;
  try {
    cur = conversation_.current();
  } catch (const std::exception&) {
    return;
  }
  if (cur && cur->Runtime && cur->Runtime->State == api::RuntimeState::READY) return;
  try {
    conversation_.open(commandID("moved-"));
  } catch (const std::exception&) {
    // open recorded it as the reason
  }
}

}  // namespace quav::secretary::service
