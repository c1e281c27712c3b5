// Voice mode: a run's instructions are fixed when it starts, so a change of the account's voice,
// or of the signed-in person the instructions name, reaches a live run only by starting it again.
// When the spoken rule and the person's sentence are all that differ, the run is restarted in
// place with everything else pinned to what the run had: for the voice once the secretary is
// idle, quiet and has nothing to give; for another person as soon as the run is idle at its
// prompt. A restart whose run does not come back is opened again, at most three times.
// The plugin's voice settings are carried to the account once per account. The service owns one,
// which reaches the service through its core (core.h) and its siblings through Voice::Needs.
//
// Lock order: the conversation's rotation lock (only tried), then restartMu_ (held across a
// restart), then mu_, a leaf held only to read or edit voice_; the session service is called with
// mu_ not held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/secretary/service/core.h"
#include "base/clock.h"
#include "base/duration.h"

namespace quav::api {
struct SessionSummary;
}  // namespace quav::api

namespace quav::secretary::service {

class Conversation;
class Hosting;
class Turns;

class Voice : private Part {
 public:
  // What the voice takes of the rest of the service beyond its core; the service's, outliving
  // the Voice.
  struct Needs {
    service::Hosting* Hosting = nullptr;            // the account's settings, whether they read
    service::Conversation* Conversation = nullptr;  // the run, its stored choices, its opening
    service::Turns* Turns = nullptr;                // whether anything waits for the secretary
  };

  // What a run was started with: `told` is its own instructions, before the person's sentence
  // (`people`) and the spoken rule.
  struct RunGiven {
    std::string spoken, model, effort, mode, profile, told, allow, people;
  };

  Voice(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  // A run of the conversation started with what it was given.
  void noteStarted(const std::string& runtime_id, const RunGiven& given);
  // While a restart is under way: the choices (and the run's own instructions) pinned to the run
  // it replaces; false with none.
  bool pinned(Choices& c, std::string& told);
  // The main loop's step while READY here: restarts or reopens the run for the voice or the
  // signed-in person; when it wants a round again (zero for none).
  base::Duration followVoice();
  // Every round: carries the plugin's voice settings to the account, once per account.
  void carryVoice();
  // Before a message is typed into the run, idle at its prompt: restarts it at once when its
  // instructions name another person than the one signed in now (the voice, and all else, pinned
  // to what it had); whether it was restarted. Never takes the conversation's rotation lock,
  // which the caller may hold.
  bool renewForPerson(const std::string& session_id, const std::string& runtime_id);

 private:
  // What a restart brings a run up to: the spoken rule and the signed-in person's sentence.
  struct Due {
    std::string spoken, people;
    bool operator==(const Due&) const = default;
  };
  static Due dueOf(const RunGiven& g) { return {g.spoken, g.people}; }

  // Restarts the run in place when the spoken rule and the person's sentence are all it differs
  // in from what `due` says now; for the person, the run idle at its prompt is enough, for the
  // voice it must also have nothing to give. Whether the session module started it again.
  bool restartForVoice(const std::string& session_id, const std::string& runtime_id, const Due& due,
                       bool for_person);
  // Under mu_: what the run was started with, when it is noted; none otherwise.
  const RunGiven* notedLocked(const std::string& runtime_id) const;
  // Under mu_: the run followed from now on, its refusals and quiet counted afresh.
  void followRunLocked(const std::string& runtime_id);
  std::pair<base::Duration, bool> reopenForVoice(const std::shared_ptr<api::SessionSummary>& cur);
  bool startsAgain(const api::SessionSummary& cur, const Choices& c);
  // Whether the run is idle at its prompt; for the voice, also with no recap due and nothing
  // waiting to be given.
  bool idleForVoice(const api::SessionSummary& cur, bool for_voice);

  struct State {
    std::vector<std::pair<std::string, RunGiven>> started;  // runtime id, what it was given
    std::string runtime;
    bool asked = false;
    Due tried;
    int refused = 0;
    base::Time quietSince{};
    std::optional<RunGiven> pin;
    std::string reopen, ended;
    bool forVoice = false;  // the watched restart was the voice's, not the person's
    int reopens = 0;
    base::Time reopenAt{}, endedAt{};
    std::string carried;  // the account the plugin's voice settings were carried to
  };

  const Needs needs_;
  // Held across a restart, so that two never overlap: taken after the conversation's rotation
  // lock where both are, and before mu_.
  std::mutex restartMu_;
  std::mutex mu_;  // a leaf lock: guards voice_
  State voice_;
};

}  // namespace quav::secretary::service
