// Voice mode: a run's instructions are fixed when it starts, so a change of the account's voice,
// or of the signed-in person the instructions name, reaches a live run only by starting it again.
// When the spoken rule and the person's sentence are all that differ, the run is restarted in
// place with everything else pinned to what the run had: for the voice once the secretary is
// idle, quiet and has nothing to give; for another person as soon as the run is idle at its
// prompt, so that what it is given next is said to the person now signed in. A restart whose run
// does not come back is opened again, at most three times.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/conversation_part.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/turns_part.h"
#include "app/module/secretary/service/voice_part.h"
#include "app/port/plugin.h"
#include "base/time.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

// followVoice first lets reopenForVoice look after an earlier restart, then compares what the run
// was given with what is due now and passes a difference to restartForVoice. renewForPerson
// reaches the same restart ahead of a typed message. restartForVoice sets a pin that pinned hands
// out during the restart, then arms the watch that reopenForVoice reads in later rounds. They
// share voice_ under mu_, which is released around calls to the session service and the
// conversation, so restartForVoice checks everything again. carryVoice stands apart and copies
// plugin settings to the account.
constexpr size_t kStartedKept = 8;
// Counts busy refusals for one runtime id; following another run starts the count again.
constexpr int kRefusals = 3;
constexpr int kReopens = 3;
constexpr base::Duration kQuiet = 3 * base::kSecond;
// How long the old run may still read READY with a restart intended before the watch on it is
// dropped.
constexpr base::Duration kStillUp = 120 * base::kSecond;
constexpr base::Duration kReopenEvery = 60 * base::kSecond;
constexpr char kVoiceCarried[] = "voice-carried:";

// The restart a watch follows, as its log lines name it.
std::string RestartWord(bool for_voice) {
  return for_voice ? "the voice's restart" : "the restart for the signed-in person";
}

}  // namespace

// The same id may be noted more than once; entries are appended and the oldest fall off. With nine
// entries and eight kept, just the first is erased. A run whose note has fallen off is no longer
// restarted here.
void Voice::noteStarted(const std::string& runtime_id, const RunGiven& given) {
  std::lock_guard lock(mu_);
  voice_.started.emplace_back(runtime_id, given);
  if (voice_.started.size() > kStartedKept) {
    voice_.started.erase(voice_.started.begin(),
                         voice_.started.end() - static_cast<ptrdiff_t>(kStartedKept));
  }
}

// Searches from the newest entry, so a later note for the same id wins. The pointer leads into
// voice_.started and holds only while mu_ is held, as noteStarted may move or erase entries.
const Voice::RunGiven* Voice::notedLocked(const std::string& runtime_id) const {
  for (auto it = voice_.started.rbegin(); it != voice_.started.rend(); ++it) {
    if (it->first == runtime_id) return &it->second;
  }
  return nullptr;
}

// For the same id nothing changes, so refusals and quiet time keep adding up. asked and tried are
// kept even for a new run, which stops a run that still differs from being restarted over and over
// for the same due values.
void Voice::followRunLocked(const std::string& runtime_id) {
  if (runtime_id == voice_.runtime) return;
  voice_.runtime = runtime_id;
  voice_.refused = 0;
  voice_.quietSince = {};
}

// Without a pin both arguments are left untouched. The spoken rule and the person's sentence are
// not pinned, since they are what the restart is meant to change.
bool Voice::pinned(Choices& c, std::string& told) {
  std::lock_guard lock(mu_);
  if (!voice_.pin) return false;
  c.Model = voice_.pin->model;
  c.Effort = voice_.pin->effort;
  c.Mode = voice_.pin->mode;
  c.Profile = voice_.pin->profile;
  c.Allow = voice_.pin->allow;
  told = voice_.pin->told;
  return true;
}

bool Voice::idleForVoice(const api::SessionSummary& cur, bool for_voice) {
  if (!cur.Session || !cur.Runtime || cur.Runtime->State != api::RuntimeState::READY) return false;
  if (cur.Status != api::SessionStatus::IDLE && cur.Status != api::SessionStatus::READY) {
    return false;
  }
  if (!opt_.Sessions->AtPrompt(cur.Session->ID)) return false;
  // What waits to be given is given to the run that names the person now.
  if (!for_voice) return true;
  // Restarting for the voice can wait, so a due recap or waiting input goes first. Without a
  // store, waiting() is not asked.
  if (needs_.Turns->recapDue()) return false;
  return opt_.Store == nullptr || !needs_.Turns->waiting();
}

// Tells whether the conversation would go on in the same session under these choices. Disabled or
// unreadable choices, a missing store or a failed read all answer no, so a restart is not tried on
// doubt.
bool Voice::startsAgain(const api::SessionSummary& cur, const Choices& c) {
  if (!c.Enabled || c.Harness.empty() || !needs_.Hosting->modeUnread().empty() ||
      opt_.Store == nullptr) {
    return false;
  }
  std::vector<std::string> stored;
  try {
    stored = needs_.Conversation->storedRun();
  } catch (const std::exception&) {
    return false;
  }
  // The four stored values are the session id, model, effort and mode, in the order
  // restartForVoice compares them.
  return !needs_.Conversation->newConversation(cur, c, stored[0], stored[1], stored[2], stored[3]);
}

base::Duration Voice::followVoice() {
  if (closing() || opt_.Sessions == nullptr) return {};
  std::shared_ptr<api::SessionSummary> cur;
  try {
    cur = needs_.Conversation->current();
  } catch (const std::exception&) {
    return {};
  }
  // This comes before the null checks because the watch must also see a missing session, which
  // ends it, and a missing runtime, which calls for a reopening.
  if (auto [wait, handled] = reopenForVoice(cur); handled) return wait;
  if (!cur || !cur->Session || !cur->Runtime || cur->Runtime->ID.empty()) return {};
  const Choices c = choices();
  const Due due{c.Spoken, PeopleSentence(opt_)};
  const base::Time now = now_->Now();
  const std::string rt = cur->Runtime->ID;
  bool for_voice = true;
  {
    std::lock_guard lock(mu_);
    followRunLocked(rt);
    const RunGiven* entry = notedLocked(rt);
    // An unread voice setting cannot be compared, so nothing is restarted and the quiet time
    // starts over.
    if (!c.SpokenUnread.empty()) {
      voice_.quietSince = {};
      return {};
    }
    if (entry == nullptr) return {};
    // The run already has what is due, so the record of earlier tries is cleared and a later
    // change starts fresh.
    if (dueOf(*entry) == due) {
      voice_.asked = false;
      voice_.refused = 0;
      voice_.quietSince = {};
      return {};
    }
    // These values were already tried. Only a change in the spoken rule or the person's sentence
    // opens the way for another attempt.
    if (voice_.asked && voice_.tried == due) return {};
    if (voice_.asked) {
      voice_.asked = false;
      voice_.refused = 0;
    }
    // When both parts differ, the voice's stricter conditions apply here; renewForPerson can still
    // restart sooner for the person.
    for_voice = entry->spoken != due.spoken;
  }
  // Any activity cancels the quiet time gathered so far, so the full wait begins again.
  if (!idleForVoice(*cur, for_voice)) {
    std::lock_guard lock(mu_);
    voice_.quietSince = {};
    return {};
  }
  const base::Duration quiet = opt_.VoiceQuiet > base::Duration::zero() ? opt_.VoiceQuiet : kQuiet;
  if (for_voice) {
    std::lock_guard lock(mu_);
    if (voice_.quietSince == base::Time{}) voice_.quietSince = now;
    const std::optional<base::Time> started = base::ParseRFC3339(cur->Runtime->StartedAt);
    if (!started) return {};
    // Both the idle time and the run's age must reach the quiet time. With 3 s required, idle for
    // 1 s and started 10 s ago, the larger of 2 s and -7 s gives a wait of 2 s.
    const base::Duration wait =
        std::max(quiet - (now - voice_.quietSince), quiet - (now - *started));
    if (wait > base::Duration::zero()) return wait;
  }
  // The rotation lock is only tried, so the main loop does not block behind a rotation; it asks
  // for another round after the quiet time instead.
  std::unique_lock rot(needs_.Conversation->rotating(), std::try_to_lock);
  if (!rot.owns_lock()) return quiet;
  std::lock_guard restarting(restartMu_);
  restartForVoice(cur->Session->ID, rt, due, false);
  return {};
}

// Only the person's sentence is compared here, so a voice change alone does not delay a message. A
// run with no note returns false and is left as it is.
bool Voice::renewForPerson(const std::string& session_id, const std::string& runtime_id) {
  if (closing() || opt_.Sessions == nullptr) return false;
  const Choices c = choices();
  const Due due{c.Spoken, PeopleSentence(opt_)};
  {
    std::lock_guard lock(mu_);
    const RunGiven* entry = notedLocked(runtime_id);
    if (entry == nullptr || entry->people == due.people) return false;
  }
  // A restart under way (the main loop's) is waited for: the message then goes to its run.
  std::lock_guard restarting(restartMu_);
  std::shared_ptr<api::SessionSummary> cur;
  try {
    cur = needs_.Conversation->current();
  } catch (const std::exception&) {
    return false;
  }
  if (!cur || !cur->Session || cur->Session->ID != session_id || !cur->Runtime) return false;
  // Another restart replaced the run while this call waited for restartMu_, so the caller is told
  // that the run was renewed.
  if (cur->Runtime->ID != runtime_id) return true;
  {
    std::lock_guard lock(mu_);
    // restartForVoice refuses a run that is not the followed one, and the main loop may not have
    // seen this one yet.
    followRunLocked(runtime_id);
  }
  return restartForVoice(session_id, runtime_id, due, true);
}

// Callers hold restartMu_. The session, run, choices and due values are read again, because they
// may have changed since the caller looked; any mismatch returns false without touching the run.
bool Voice::restartForVoice(const std::string& session_id, const std::string& runtime_id,
                            const Due& due, bool for_person) {
  if (state().State != api::SecretaryState::READY) return false;
  std::shared_ptr<api::SessionSummary> cur;
  try {
    cur = needs_.Conversation->current();
  } catch (const std::exception&) {
    return false;
  }
  if (!cur || !cur->Session || cur->Session->ID != session_id || !cur->Runtime ||
      cur->Runtime->ID != runtime_id) {
    return false;
  }
  const Choices c = choices();
  if (!c.SpokenUnread.empty() || Due{c.Spoken, PeopleSentence(opt_)} != due ||
      !startsAgain(*cur, c)) {
    return false;
  }
  std::vector<std::string> stored;
  try {
    stored = needs_.Conversation->storedRun();
  } catch (const std::exception&) {
    return false;
  }
  // Compared with the instructions the run was given, so a change in them rules out an in-place
  // restart.
  const std::string told_now = OwnInstructions(c);
  bool for_voice = true;
  {
    std::lock_guard lock(mu_);
    const RunGiven* entry = notedLocked(runtime_id);
    // Something else than the voice and the person differs: a restart would not be enough.
    if (voice_.runtime != runtime_id || entry == nullptr || dueOf(*entry) == due ||
        (voice_.asked && voice_.tried == due) ||
        stored != std::vector<std::string>{session_id, c.Model, c.Effort, c.Mode} ||
        entry->model != c.Model || entry->effort != c.Effort || entry->mode != c.Mode ||
        entry->profile != c.Profile || entry->allow != c.Allow || entry->told != told_now) {
      return false;
    }
    // A restart asked for the person skips the voice's extra conditions even if the spoken rule
    // differs too.
    for_voice = !for_person && entry->spoken != due.spoken;
    // The pin is set under the same lock as the checks, before the restart can ask for choices. It
    // is a copy, so trimming the started list cannot affect it.
    voice_.pin = *entry;
  }
  // The run may have become busy during the checks. The pin must be dropped on this way out, or
  // later starts would still receive the old choices.
  if (!idleForVoice(*cur, for_voice)) {
    std::lock_guard lock(mu_);
    voice_.pin.reset();
    return false;
  }
  std::exception_ptr err;
  try {
    // The runtime id and the current milliseconds tell attempts apart in the request id, such as
    // "voice.r1.5000" for run r1 at 5000 ms.
    opt_.Sessions->RestartIdle((for_voice ? "voice." : "person.") + runtime_id + "." +
                                   std::to_string(base::UnixMilli(now_->Now())),
                               session_id, runtime_id);
  } catch (...) {
    // The error is kept so that the pin is cleared on success and failure alike, before the
    // outcome is sorted out under mu_.
    err = std::current_exception();
  }
  const std::string said = due.spoken.empty() ? "off" : due.spoken;
  const std::string what = for_voice ? "the voice" : "the signed-in person";
  const std::string started = "secretary: its run started again for " + what;
  const std::string waits = "secretary: " + what + " waits for its next run";
  const std::string not_started = "secretary: its run was not started again for " + what;
  {
    std::lock_guard lock(mu_);
    voice_.pin.reset();
    // Arming records the session to watch and the run that was to end, with the reopen count back
    // at zero.
    const auto arm = [&] {
      voice_.reopen = session_id;
      voice_.ended = runtime_id;
      voice_.reopens = 0;
      voice_.endedAt = now_->Now();
      voice_.forVoice = for_voice;
    };
    if (!err) {
      // Marking the values as tried keeps the next round from restarting again before the new run
      // is noted.
      voice_.asked = true;
      voice_.tried = due;
      arm();
      opt_.Log.Info(started, {{"spoken", said}});
    } else {
      std::string why;
      try {
        std::rethrow_exception(err);
      } catch (const fail::Error& e) {
        why = e.Message();
        // These two answers mean the run was in use or had already changed, so the restart may be
        // tried again after a new quiet time.
        const bool busy = (e.Field() == "restart" && e.Code() == api::Code::FAILED_PRECONDITION) ||
                          (e.Field() == "runtime_id" && e.Code() == api::Code::VERSION_CONFLICT);
        const bool stays = e.Field() == "start" && e.Code() == api::Code::FAILED_PRECONDITION;
        if (busy) {
          ++voice_.refused;
          voice_.quietSince = {};
          // The first two refusals leave asked unset and allow another try; the third sets it, and
          // the values then wait for a new run or a change.
          if (voice_.refused >= kRefusals) {
            voice_.asked = true;
            voice_.tried = due;
            opt_.Log.Info(waits, {{"spoken", said}, {"why", why}});
          }
        } else if (stays) {
          voice_.asked = true;
          voice_.tried = due;
          opt_.Log.Info(waits, {{"spoken", said}, {"why", why}});
        } else {
          // After any other error the old run may have ended without a successor, so the watch is
          // armed as it is after a success.
          voice_.asked = true;
          voice_.tried = due;
          arm();
          opt_.Log.Warn(not_started, {{"spoken", said}, {"error", why}});
        }
      } catch (const std::exception& e) {
        voice_.asked = true;
        voice_.tried = due;
        arm();
        opt_.Log.Warn(not_started, {{"spoken", said}, {"error", std::string(e.what())}});
      }
    }
  }
  moveMark();
  return !err;
}

// The second value tells followVoice to stop there and return the first as its wait. False lets
// the round go on, whether the watch was dropped or is still armed.
std::pair<base::Duration, bool> Voice::reopenForVoice(
    const std::shared_ptr<api::SessionSummary>& cur) {
  const base::Time now = now_->Now();
  {
    std::lock_guard lock(mu_);
    if (voice_.reopen.empty()) return {{}, false};
    const auto disarm = [&] { voice_.reopen.clear(); };
    if (!cur || !cur->Session || cur->Session->ID != voice_.reopen) {
      disarm();
      return {{}, false};
    }
    const std::shared_ptr<api::Runtime>& rt = cur->Runtime;
    const bool old = rt && rt->ID == voice_.ended;
    const std::string intent = rt ? rt->StopIntent.value_or("") : "";
    // A different run is READY, so the restart came through and the watch has done its work.
    if (rt && rt->State == api::RuntimeState::READY && !old) {
      disarm();
      return {{}, false};
    }
    // The old run is still shown but its stop is not marked as a restart, so its end is not this
    // watch's to repair.
    if (old && intent != "restart") {
      disarm();
      return {{}, false};
    }
    if (rt && rt->State == api::RuntimeState::READY) {
      // The old run has not gone down yet. At 30 s after the restart the wait is the remaining 90
      // s.
      if (now - voice_.endedAt < kStillUp) return {kStillUp - (now - voice_.endedAt), true};
      disarm();
      return {{}, false};
    }
    if (rt && !intent.empty() && intent != "restart") {
      disarm();
      return {{}, false};
    }
    // An exit of the old run counts whatever its code, since its successor is missing. A newer run
    // that exited counts only with no stop intent and a nonzero code or an error.
    const bool needs =
        !rt || rt->State == api::RuntimeState::FAILED ||
        (rt->State == api::RuntimeState::EXITED &&
         (old || (intent.empty() && (rt->GetExitCode() != 0 || !rt->GetError().empty()))));
    // Other states, such as a run still starting, keep the watch armed for a later round.
    if (!needs) return {{}, false};
    if (voice_.reopens >= kReopens) {
      disarm();
      opt_.Log.Warn("secretary: its run did not start again after " + RestartWord(voice_.forVoice) +
                    "; its next open or input starts it");
      return {{}, false};
    }
    // The first reopening needs no wait. After that they are spaced out: 20 s after one, 40 s
    // remain.
    if (voice_.reopens > 0 && now - voice_.reopenAt < kReopenEvery) {
      return {kReopenEvery - (now - voice_.reopenAt), true};
    }
  }
  const base::Duration quiet = opt_.VoiceQuiet > base::Duration::zero() ? opt_.VoiceQuiet : kQuiet;
  std::unique_lock rot(needs_.Conversation->rotating(), std::try_to_lock);
  if (!rot.owns_lock()) return {quiet, true};
  // The watch stays armed and no attempt is counted, so a later round can still reopen the run.
  if (closing() || state().State != api::SecretaryState::READY) return {{}, true};
  bool for_voice = true;
  {
    std::lock_guard lock(mu_);
    // Counted before the opening, so an attempt that throws uses up one of the allowed tries.
    ++voice_.reopens;
    voice_.reopenAt = now;
    for_voice = voice_.forVoice;
  }
  opt_.Log.Warn("secretary: its run did not start again after " + RestartWord(for_voice) +
                "; opening it again");
  try {
    needs_.Conversation->open(StampedID("voice-reopen-", now_->Now()));
  } catch (const std::exception&) {
    // open recorded it as the reason
  }
  return {kReopenEvery, true};
}

// Two marks keep this to once per account: carried in memory spares repeated lookups, and a stored
// fact lasts beyond this object. Early returns set neither, so a later round tries again.
void Voice::carryVoice() {
  if (opt_.Plugins == nullptr || !opt_.Plugins->Voice.Hold() || opt_.Records == nullptr ||
      opt_.Link == nullptr || opt_.Store == nullptr) {
    return;
  }
  const std::optional<port::Login> l = login();
  if (!l || !l->Registered || l->AccountID.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (voice_.carried == l->AccountID) return;
  }
  const std::string fact = kVoiceCarried + l->AccountID;
  try {
    if (!needs_.Conversation->stateFact(fact)) {
      const auto hostedElsewhere = [&](const Hosting::Reading& r) {
        // If another device hosts the secretary and is not known to be gone, the carrying is left
        // alone here.
        return !r.Host.empty() && r.Host != opt_.Records->DeviceID() &&
               !needs_.Hosting->hostGone(r.Host);
      };
      Hosting::Reading r = needs_.Hosting->accountSettings(false);
      if (!r.Error.empty() || !r.SignedIn || hostedElsewhere(r)) return;
      // An account that does not list this setting cannot take the values yet, so no fact is
      // recorded.
      if (r.All.find("voice.feishu") == r.All.end()) return;
      Values voice;
      try {
        const port::Held<port::PluginVoice> plugin = opt_.Plugins->Voice.Hold();
        if (!plugin) return;
        voice = plugin->VoiceSettings();
      } catch (const std::exception&) {
        return;
      }
      if (!voice.empty()) {
        // The account is read again just before writing, because its host, sign-in or settings may
        // have changed meanwhile.
        r = needs_.Hosting->accountSettings(true);
        if (!r.Error.empty() || !r.SignedIn || hostedElsewhere(r)) return;
        for (const auto& [name, value] : voice) {
          // Names the account does not list are skipped, and values already set there are not
          // overwritten.
          if (r.All.find(name) == r.All.end() || r.Set[name]) continue;
          try {
            opt_.Records->SetAccountSetting(name, value);
          } catch (const fail::Error& e) {
            // A value refused as invalid is logged and passed over, so it does not hold back the
            // rest. Any other error ends the round before the fact is stored.
            if (e.Code() != api::Code::INVALID_ARGUMENT) {
              opt_.Log.Warn("secretary: could not carry the Feishu plugin's voice to the account",
                            {{"setting", name}, {"error", e.Message()}});
              return;
            }
            opt_.Log.Warn(
                "secretary: the account refuses the Feishu plugin's voice setting, left at the "
                "account's",
                {{"setting", name}, {"error", e.Message()}});
          } catch (const std::exception& e) {
            opt_.Log.Warn("secretary: could not carry the Feishu plugin's voice to the account",
                          {{"setting", name}, {"error", std::string(e.what())}});
            return;
          }
        }
      }
      // Stored only after the loop has finished, and also when the plugin had no settings to
      // carry.
      opt_.Store->Commit(
          [&](store::Tx& tx) { dal::PutState(tx, fact, base::FormatRFC3339(now_->Now())); });
      if (!voice.empty()) moveMark();
    }
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(mu_);
  // Also reached when the fact was already stored, so later rounds stop at the check in memory.
  voice_.carried = l->AccountID;
}

}  // namespace quav::secretary::service
