// Giving a change of model, effort or mode to a live run: at once when the harness is at its
// prompt, kept for the end of its turn when it is busy, else left for the next start. The
// harness is reached only through the runtime's input fence.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/tuning.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Goes into the hash of a note's ext, so the same change made at another time gets a different
// one.
std::string Nanos(base::Time t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

// ---- what a live run keeps for the end of its turn ----

void LiveRun::pend(const harness::Settings& change, const harness::Settings& was) {
  std::lock_guard lock(stateMu);
  if (!pending) {
    pending = harness::Settings{};
    pendingWas = harness::Settings{};
  }
  // An empty value means the field is not being changed. The earlier value is stored only with the
  // first change of a field: with the row at A, a change to B and then to C keeps C as pending and
  // A as what was before, so a refusal goes back to A and not to B, which the harness never took.
  auto keep = [](std::string& now, std::string& before, const std::string& v,
                 const std::string& b) {
    if (v.empty()) return;
    if (now.empty()) before = b;
    now = v;
  };
  keep(pending->Model, pendingWas.Model, change.Model, was.Model);
  keep(pending->Effort, pendingWas.Effort, change.Effort, was.Effort);
  keep(pending->Mode, pendingWas.Mode, change.Mode, was.Mode);
  live.PendingModel = pending->Model;
  live.PendingEffort = pending->Effort;
  // A mode kept alone leaves this false, since the live report carries only model and effort.
  live.Pending = !pending->Model.empty() || !pending->Effort.empty();
}

// Puts back a change that takePending handed out but the harness was too busy to take. A field
// pended in the meantime is newer and stays; only fields still empty are filled from the returned
// change.
void LiveRun::repend(const harness::Settings& change, const harness::Settings& was) {
  std::lock_guard lock(stateMu);
  if (pending) {
    if (pending->Model.empty()) pending->Model = change.Model;
    if (pending->Effort.empty()) pending->Effort = change.Effort;
    if (pending->Mode.empty()) pending->Mode = change.Mode;
  } else {
    pending = change;
    pendingWas = was;
  }
  live.PendingModel = pending->Model;
  live.PendingEffort = pending->Effort;
  live.Pending = !pending->Model.empty() || !pending->Effort.empty();
}

// Reads and clears under one lock, so of two tasks racing for the same change one gets it and the
// other gets none. The live report is left alone: it goes on showing the change as pending until
// unpend.
std::optional<std::pair<harness::Settings, harness::Settings>> LiveRun::takePending() {
  std::lock_guard lock(stateMu);
  if (!pending) return std::nullopt;
  auto out = std::make_pair(*pending, pendingWas);
  pending.reset();
  pendingWas = harness::Settings{};
  return out;
}

bool LiveRun::hasPending() {
  std::lock_guard lock(stateMu);
  return pending.has_value();
}

// Ends the pending report once a taken change is settled. If a newer change was pended while that
// one was being given, the report already describes the newer one and must stay.
void LiveRun::unpend() {
  std::lock_guard lock(stateMu);
  if (pending) return;
  live.Pending = false;
  live.PendingModel.clear();
  live.PendingEffort.clear();
}

// Empty fields leave the preference as it was, and a mode is not recorded here.
void LiveRun::tookPreferences(const harness::Settings& took) {
  std::lock_guard lock(stateMu);
  if (!took.Model.empty()) preferences.Model = took.Model;
  if (!took.Effort.empty()) preferences.Effort = took.Effort;
}

// ---- the tuning's side ----

Tuning::Tuning(Core& core, Needs needs)
    : Part(core), watching_(*needs.Watching), conv_(*needs.Conversation) {}

// Model "m1" and effort "high" with applies "now" give "The agent now uses model m1 and effort
// high." At least one of the two must be set, or the sentence names nothing.
HostNote Tuning::settingsNote(const std::string& ext, const std::string& model,
                              const std::string& effort, const std::string& applies) {
  HostNote note;
  note.ext = ext;
  note.kind = "settings-changed";
  note.args["applies"] = applies;
  std::string list;
  if (!model.empty()) {
    note.args["model"] = model;
    list = "model " + model;
  }
  if (!effort.empty()) {
    note.args["effort"] = effort;
    if (!list.empty()) list += " and ";
    list += "effort " + effort;
  }
  note.text =
      (applies == "after_turn" ? "Its turn ended; the agent now uses " : "The agent now uses ") +
      list + ".";
  return note;
}

// Every reason against tuning live gives null, a failed store read included, and give then answers
// NEXT_START instead of failing the request.
std::shared_ptr<LiveRun> Tuning::tunable(const std::string& session_id, const std::string& model,
                                         const std::string& effort, const std::string& mode,
                                         std::optional<uint64_t> expected) {
  if (model.empty() && effort.empty() && mode.empty()) return nullptr;
  std::string runtime_id;
  try {
    st_->Read([&](store::Tx& tx) {
      std::optional<model::Session> s = dal::GetSession(tx, session_id);
      if (!s || s->State != model::State::kActive) return;
      // The harness gets the change before the row is written, so a request based on an outdated
      // version has to be stopped here. Without an expected version nothing is compared.
      if (expected && *expected != s->Version) return;
      std::optional<model::Runtime> rt = core_.current(tx, *s);
      if (!rt || !rt->Live() || rt->Stopped) return;
      runtime_id = rt->ID;
    });
  } catch (const std::exception&) {
    return nullptr;
  }
  std::shared_ptr<LiveRun> run = core_.runOf(runtime_id);
  if (!run) return nullptr;
  const harness::Features& f = run->features;
  if (!f.LiveSettings) return nullptr;
  if (!model.empty() && !f.Model) return nullptr;
  if (!effort.empty() && !f.TakesEffort(effort)) return nullptr;
  if (!mode.empty()) {
    // Changing the mode live needs both the feature and the mode's name among those the harness
    // offers.
    if (!f.LiveMode) return nullptr;
    bool offered = false;
    for (const std::string& m : f.Modes) offered = offered || m == mode;
    if (!offered) return nullptr;
  }
  if (harness::Capability<harness::Tuner>(run->run) == nullptr) return nullptr;
  return run;
}

// Reports a failure in the result instead of throwing it, so that give can first record what the
// run took. The run must come from tunable, which has checked that it has a Tuner; the pointer is
// not checked again here.
Tuning::Tuned Tuning::tune(const std::shared_ptr<LiveRun>& run, const std::string& model,
                           const std::string& effort, const std::string& mode) {
  Tuned out;
  auto* tuner = harness::Capability<harness::Tuner>(run->run);
  const harness::Settings change{model, effort, mode};
  try {
    const base::Context limit = ctx_.WithTimeout(opt_.LauncherTimeout);
    core_.giveInput(run->runtimeID, [&] { tuner->Tune(limit, change); });
    run->tookPreferences(change);
    out.applies = api::SettingsApplied::NOW;
    return out;
  } catch (const std::exception& e) {
    if (base::Is(e, harness::ErrNotAtPrompt)) {
      out.applies = api::SettingsApplied::AFTER_TURN;
      return out;
    }
    const auto* refusal = base::As<harness::Refusal>(e);
    if (refusal == nullptr) {
      // Lost on the way: the session row keeps the choice for the next start.
      out.applies = api::SettingsApplied::NEXT_START;
      return out;
    }
    // A refusal at this step with a model in the change, other than for an unsupported effort,
    // counts the model as taken. Only the model goes into the preferences and `took`, and the
    // error says that the model changed though the effort was refused.
    if (refusal->Op == "apply_flag_settings" && !model.empty() &&
        refusal->Code != "unsupported_effort") {
      run->tookPreferences(harness::Settings{model, "", ""});
      out.took.Model = model;
      out.err = std::make_exception_ptr(
          fail::SessionHarnessRefusedEffortModelChanged(refusal->Message, model));
      return out;
    }
    std::string field = "effort";
    // Names the field the error points at: "set_model" gives model, "apply_flag_settings" gives
    // effort, and another operation gives model if one was asked for.
    if (refusal->Op != "apply_flag_settings" && (refusal->Op == "set_model" || !model.empty())) {
      field = "model";
    }
    out.err = std::make_exception_ptr(fail::SessionHarnessRefusedTuning(refusal->Message, field));
    return out;
  }
}

Tuning::Given Tuning::give(const std::string& session_id, const harness::Settings& change,
                           std::optional<uint64_t> expected) {
  Given out;
  out.applies = api::SettingsApplied::NEXT_START;
  out.run = tunable(session_id, change.Model, change.Effort, change.Mode, expected);
  if (!out.run) return out;
  Tuned t = tune(out.run, change.Model, change.Effort, change.Mode);
  if (t.err) {
    // Recorded before the rethrow, which ends the call; otherwise the run would use a model that
    // the session's row does not show.
    if (!t.took.Model.empty() || !t.took.Effort.empty()) tookPart(out.run, session_id, t.took);
    std::rethrow_exception(t.err);
  }
  out.applies = t.applies;
  return out;
}

bool Tuning::noteNow(store::Tx& tx, const std::shared_ptr<LiveRun>& run, base::Time at,
                     const std::string& ext, const std::string& model, const std::string& effort) {
  // Read again inside the write, because the runtime may have ended after the harness took the
  // change.
  std::optional<model::Runtime> rt = dal::GetRuntime(tx, run->runtimeID);
  if (!rt || !rt->Live()) return false;
  conv_.writeHost(tx, *rt, at, settingsNote(ext, model, effort, "now"));
  return true;
}

void Tuning::keep(const std::string& session_id, const std::shared_ptr<LiveRun>& run,
                  const harness::Settings& change, const harness::Settings& was) {
  // Kept before the prompt is checked. The other way round, a turn ending between the two steps
  // would find nothing to hand over, and the change would stay behind. A second kick does no harm,
  // as takePending gives the change out once.
  run->pend(change, was);
  // The turn may have ended meanwhile: then nothing else would hand the change over.
  if (core_.AtPrompt(session_id)) kickTune(run);
}

void Tuning::tookPart(const std::shared_ptr<LiveRun>& run, const std::string& session_id,
                      const harness::Settings& took) {
  const base::Time at = core_.now();
  try {
    st_->Commit([&](store::Tx& tx) {
      model::Session s = core_.load(tx, session_id);
      // The version moves only when the model really differs; the note is written either way.
      if (!took.Model.empty() && took.Model != s.Model) {
        s.Model = took.Model;
        s.Version += 1;
        s.UpdatedAt = at;
        dal::UpdateSession(tx, s);
      }
      noteNow(tx, run, at, "settings:" + Hash8({took.Model, Nanos(at)}), took.Model, took.Effort);
    });
  } catch (const std::exception& e) {
    // Logged and not thrown, so that give still reports the harness's refusal to its caller.
    log_.Warn("a settings change could not be recorded",
              {{"runtime", run->runtimeID}, base::log::Err("error", e)});
    return;
  }
  core_.notify(session_id);
}

void Tuning::kickTune(const std::shared_ptr<LiveRun>& run) {
  // Counted before the task starts, so a waiter cannot see zero while a job is about to run. Each
  // add needs exactly one done: at the end of the task, or below when it did not start.
  watching_.add();
  const bool started = tasks_.Start([this, run](std::stop_token) {
    try {
      tunePending(run);
    } catch (const std::exception& e) {
      log_.Warn("a kept settings change was not applied",
                {{"runtime", run->runtimeID}, base::log::Err("error", e)});
    }
    watching_.done();
  });
  if (!started) watching_.done();
}

void Tuning::tunePending(const std::shared_ptr<LiveRun>& run) {
  // Taken before it is given, so a change pended during the call to the harness is kept separately
  // and not lost when this one is settled.
  std::optional<std::pair<harness::Settings, harness::Settings>> taken = run->takePending();
  if (!taken) return;
  // Named references, not a structured binding: the lambdas below capture them.
  const harness::Settings& change = taken->first;
  const harness::Settings& was = taken->second;
  auto* tuner = harness::Capability<harness::Tuner>(run->run);
  std::exception_ptr err;
  if (tuner == nullptr) {
    err = std::make_exception_ptr(base::Error("the run takes no settings while it runs"));
  } else {
    try {
      const base::Context limit = ctx_.WithTimeout(opt_.LauncherTimeout);
      core_.giveInput(run->runtimeID, [&] { tuner->Tune(limit, change); });
    } catch (const std::exception& e) {
      if (base::Is(e, harness::ErrNotAtPrompt)) {
        // A new turn began before the change reached the harness: it waits for that one's end.
        run->repend(change, was);
        // Returns before unpend, so the report keeps showing the change as pending, and no note is
        // written.
        return;
      }
      err = std::current_exception();
    }
  }
  // Done on success and failure alike, and before the notify at the end, so whoever reads the
  // report after that no longer finds this change pending.
  run->unpend();
  const base::Time at = core_.now();
  const std::string ext = "settings:" + Hash8({change.Model, change.Effort, Nanos(at)});
  std::optional<HostNote> note;
  const harness::Refusal* refusal = base::As<harness::Refusal>(err);
  if (!err) {
    run->tookPreferences(change);
    // A mode alone is not worded: the live report never showed it as pending.
    if (!change.Model.empty() || !change.Effort.empty()) {
      note = settingsNote(ext, change.Model, change.Effort, "after_turn");
    }
  } else if (refusal != nullptr) {
    note = HostNote{};
    note->ext = ext;
    note->kind = "warning";
    note->text = "The harness refused the model or effort change kept for the end of the turn: " +
                 refusal->Message + "; the session keeps what it had before.";
  } else if (base::As<fail::Error>(err) == nullptr) {
    note = HostNote{};
    note->ext = ext;
    note->kind = "warning";
    note->text =
        "The model or effort change kept for the end of the turn did not reach the "
        "harness (" +
        base::TextOf(err) + "); its next start takes it.";
  }
  std::string session;
  try {
    st_->Commit([&](store::Tx& tx) {
      // Emptied at the start of the body, so that if it runs more than once, a session found
      // earlier is not notified after the runtime turns out to have ended.
      session.clear();
      std::optional<model::Runtime> rt = dal::GetRuntime(tx, run->runtimeID);
      // With the runtime gone there is no rollback, no note and no notify.
      if (!rt || !rt->Live()) return;
      session = rt->SessionID;
      if (refusal != nullptr) {
        if (std::optional<model::Session> s = dal::GetSession(tx, session)) {
          bool changed = false;
          // Goes back only if the row still holds the refused value. With A changed to B and B
          // refused, a row at B returns to A, while a row since set to C keeps C.
          if (!change.Model.empty() && s->Model == change.Model) {
            s->Model = was.Model;
            changed = true;
          }
          if (!change.Effort.empty() && s->Effort == change.Effort) {
            s->Effort = was.Effort;
            changed = true;
          }
          // Model and effort going back together count as one new version.
          if (changed) {
            s->Version += 1;
            s->UpdatedAt = at;
            dal::UpdateSession(tx, *s);
          }
        }
      }
      if (note) conv_.writeHost(tx, *rt, at, *note);
    });
  } catch (const std::exception& e) {
    log_.Warn("a settings change could not be recorded",
              {{"runtime", run->runtimeID}, base::log::Err("error", e)});
  }
  if (!session.empty()) core_.notify(session);
}

}  // namespace quav::session::service
