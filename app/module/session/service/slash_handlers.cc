// The handlers of the host's own slash commands. Each does its checks and its slow work (a
// settings change, ending and starting runs, a fork, a compaction, a goal change) first, each
// inner write under the command's id in a receipt module of its own, and hands back the reply
// step that the command's write runs.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/capability.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/harnesses/harnesses.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/tuning.h"
#include "app/module/session/service/workspace.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// A name given to /rename or /fork is checked as a title is.
constexpr size_t kNameMax = 200;

std::shared_ptr<api::WriteMeta> Meta(const std::string& command_id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = command_id;
  return m;
}

// Whether the failure is the update's or the live harness's refusal of the value itself.
bool ValueRefused(const std::exception_ptr& err) {
  // A refusal of the value needs both the code and the field. INVALID_ARGUMENT on a field such as
  // "title", or an error that is no fail::Error, gives false, and slashSetting throws it on.
  const auto* f = base::As<fail::Error>(err);
  return f && f->Code() == api::Code::INVALID_ARGUMENT &&
         (f->Field() == "model" || f->Field() == "effort");
}

bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The separator goes in before each value once there is text, so {"low", "high"} gives "low, high"
// and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& v : list) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

}  // namespace

// ---- model and effort ----

Commands::ReplyStep Commands::slashSetting(const std::string& command_id, const std::string& ext,
                                           bool never_ran, base::Time at, const SlashRoute& r) {
  // An empty argument answers with the picker. Otherwise the value is checked, the session
  // updated, and the reply worded by when the change applies.
  const harness::Features f = r.adapter->Features();
  const bool model = r.name == "model";
  const std::string label = model ? "model" : "effort level";
  // sendCommand leaves the first run of model and effort to this handler. Each path that returns a
  // reply must have started it, because the reply step throws SessionHasNotRunYet when the session
  // has no runtime to hold the note.
  auto firstRun = [&] {
    if (never_ran) holders_.ensureMessageRun(r.se.ID);
  };
  if (r.rest.empty()) {
    // Building the picker before the run starts is fine: the step looks up the runtime only when
    // the command's write runs it.
    ReplyStep picker = pickerReply(ext, at, r);
    firstRun();
    return picker;
  }
  auto note = [&](const std::string& value) {
    HostNote n;
    n.ext = ext;
    n.kind = "command-result";
    n.ref = r.name;
    n.args[r.name] = value;
    return n;
  };
  // A value that is not available is answered, not thrown, so the command gets its note and
  // receipt like one that worked. A session that never ran still gets its run, with its settings
  // unchanged.
  auto notAvailable = [&] {
    firstRun();
    HostNote n = note(r.rest);
    n.args["error"] = "not_available";
    n.text = fmt::format("Not an available {}: {}.", label, r.rest);
    return noteReply(r.se.ID, at, std::move(n));
  };

  api::UpdateSessionRequest up;
  up.WriteMeta = Meta(command_id);
  up.ID = r.se.ID;
  std::string value;
  if (model) {
    try {
      // A malformed name throws here and becomes a "not available" reply: "/model a b" is answered
      // with "Not an available model: a b."
      value = hostcontract::Model("model", r.rest);
    } catch (const std::exception&) {
      return notAvailable();
    }
    // The order matters: an adapter without the Model feature is refused before modelOffered,
    // which may have to ask the harness for its list.
    if (value.empty() || !f.Model || !modelOffered(value, r)) return notAvailable();
    up.Model = value;
  } else {
    // The effort is matched as typed, with no change of letter case: where "low" is offered,
    // "/effort LOW" may still be refused.
    if (!f.TakesEffort(r.rest)) return notAvailable();
    value = r.rest;
    up.Effort = value;
  }

  api::UpdateSessionResult done;
  try {
    // The update keeps its receipt under "sessionsendsetting", apart from the receipt of the slash
    // command, so both can use the same command id.
    done = needs_.UpdateAs(up, "sessionsendsetting", false);
  } catch (...) {
    // Only a refusal of the value turns into a reply. Other failures leave before a reply step
    // exists, so sendCommand writes neither a note nor a receipt.
    if (ValueRefused(std::current_exception())) return notAvailable();
    throw;
  }

  HostNote n = note(value);
  // What the update says of Applies is not used here: the run starts after the change, so the
  // setting holds from its beginning.
  if (never_ran) {
    holders_.ensureMessageRun(r.se.ID);  // its first run starts with the new setting
    n.args["applies"] = "now";
    n.text = fmt::format("The agent now uses {} {}.", label, value);
    return noteReply(r.se.ID, at, std::move(n));
  }
  // A result without Applies counts as the enum's zero value. Whatever is neither NOW nor
  // AFTER_TURN is worded as waiting for the next start.
  const api::SettingsApplied applies = done.Applies.value_or(api::SettingsApplied{});
  if (applies == api::SettingsApplied::NOW) {
    n.args["applies"] = "now";
    n.text = fmt::format("The agent now uses {} {}.", label, value);
    // The update wrote its own settings note when the change took at once: that is the answer.
    return byExt(r.se.ID, "settings:" + Hash8({command_id}), at, std::move(n));
  }
  if (applies == api::SettingsApplied::AFTER_TURN) {
    n.args["applies"] = "after_turn";
    n.text = fmt::format("The {} changes to {} when this turn ends.", label, value);
  } else {
    n.args["applies"] = "next_start";
    n.text = fmt::format("The {} changes to {} when the session starts next.", label, value);
  }
  return noteReply(r.se.ID, at, std::move(n));
}

Commands::ReplyStep Commands::pickerReply(const std::string& ext, base::Time at,
                                          const SlashRoute& r) {
  const harness::Features f = r.adapter->Features();
  const bool model = r.name == "model";
  std::vector<std::string> choices = model ? f.Models : f.Efforts;
  // The step outlives this call and its route reference, so it holds copies. The choices are those
  // offered when the step was built, while the value in use is read when it runs.
  return [this, ext, at, name = r.name, session_id = r.se.ID, model,
          choices = std::move(choices)](store::Tx& tx) {
    const model::Session s = core_.load(tx, session_id);
    std::string value = model ? s.Model : s.Effort;
    std::optional<model::Runtime> rt = core_.current(tx, s);
    if (!rt) throw fail::SessionHasNotRunYet();
    // A live run's own report wins over the stored value if it is not empty. With no effort stored
    // and "medium" reported, the note says "medium". Once that run has ended, the note says "the
    // harness's default" and carries no effort argument. An ended run still receives the note.
    if (rt->Live()) {
      if (std::shared_ptr<LiveRun> run = core_.runOf(rt->ID)) {
        const model::Live live = run->report();
        const std::string& reported = model ? live.Model : live.Effort;
        if (!reported.empty()) value = reported;
      }
    }
    HostNote n;
    n.ext = ext;
    n.kind = "command-result";
    n.ref = name;
    n.args["open"] = name;
    if (!value.empty()) n.args[name] = value;
    n.text =
        fmt::format("The session uses {} {}. Choose one with /{} NAME", model ? "model" : "effort",
                    value.empty() ? "the harness's default" : value, name);
    // Without choices the brackets are left out and the text ends "/model NAME."
    if (!choices.empty()) n.text += " (" + Joined(choices) + ")";
    n.text += ".";
    return conv_.writeHost(tx, *rt, at, n);
  };
}

// True means only that nothing known speaks against the model: the update that follows can still
// refuse it. False needs a complete list that lacks the name.
bool Commands::modelOffered(const std::string& model, const SlashRoute& r) {
  // A live run at its prompt that can take the model judges it itself.
  if (tuning_.tunable(r.se.ID, model, "", "", std::nullopt) && core_.AtPrompt(r.se.ID)) return true;
  auto* lister = harness::Capability<harness::ModelLister>(r.adapter);
  if (lister == nullptr) return true;
  harness::ModelList list;
  try {
    std::optional<harness::Assist> assist;
    // Both the assist and the profile are optional: the list is asked for with whichever could be
    // had.
    if (opt_.Assist) assist = opt_.Assist(r.se);
    std::optional<harness::Profile> profile;
    try {
      profile = needs_.RunProfile(r.se.Harness, assist, r.se);
    } catch (const std::exception&) {
      // No profile to pick: the harness's own settings list its models.
    }
    harness::StringMap env = r.info.Env;
    // The profile's variables are laid over the harness's own, so the profile wins where both set
    // the same name.
    if (profile) {
      for (const auto& [k, v] : profile->Env) env[k] = v;
    }
    list = lister->ListModels(ctx_.WithTimeout(harnesses::kModelListWait), r.info.Program, env,
                              profile);
  } catch (const std::exception&) {
    return true;  // a list that cannot be had never blocks a choice
  }
  // A status such as "partial" proves nothing about a missing name, so the model passes.
  if (list.Status != "listed") return true;
  // A match in one of three places is enough. With "echo-9" as a label, "echo-1" in the list and
  // "echo-2" among the adapter's models, all three are taken and "echo-7" is refused.
  return list.Labels.count(model) > 0 || Has(list.Models, model) ||
         Has(r.adapter->Features().Models, model);
}

// ---- a new conversation ----

Commands::ReplyStep Commands::slashClear(const std::string& command_id, base::Time at,
                                         const SlashRoute& r) {
  // Serialised with opening, shutting down and restarting the session, in that lock order.
  OnExit unlock{core_.lockSession(r.se.ID)};
  // Both locks last until this function returns, and opening_ is released first. They cover the
  // look at the run, its end and the new start, but not the reply step, which runs later.
  std::lock_guard opening(opening_);
  bool live = false;
  try {
    st_->Read([&](store::Tx& tx) {
      std::optional<model::Runtime> rt = core_.current(tx, core_.load(tx, r.se.ID));
      live = rt && rt->Live();
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  // The old run has to end before the new one starts. A run that has already ended, or none at
  // all, is simply followed by the new one. Ending and starting share the command id but name
  // different receipt modules.
  if (live) needs_.EndRun(r.se.ID, command_id, "sessionopenend", false);
  api::StartSessionRequest start;
  start.WriteMeta = Meta(command_id);
  start.ID = r.se.ID;
  start.Resume = false;
  needs_.StartAs(start, "sessionsendclear", false, false);
  HostNote n;
  // The note has its own "fresh:" key instead of the "slash:" one. It lands in the new run,
  // because the reply step looks up the current runtime after StartAs has replaced it.
  n.ext = "fresh:" + Hash8({command_id});
  n.kind = "fresh";
  n.text = "A new conversation began; the agent no longer sees the messages above.";
  return noteReply(r.se.ID, at, std::move(n));
}

// ---- naming and forking ----

Commands::ReplyStep Commands::slashRename(const std::string& ext, base::Time at,
                                          const SlashRoute& r) {
  HostNote n;
  n.ext = ext;
  n.kind = "command-result";
  n.ref = "rename";
  if (r.rest.empty()) {
    n.args["open"] = "rename";
    n.text = "Name the session with /rename NAME.";
    return noteReply(r.se.ID, at, std::move(n));
  }
  // A name that breaks the rules, such as one of 201 characters, throws here before anything is
  // written. No receipt is stored, so a retry meets the same refusal.
  const std::string name = hostcontract::Text("text", r.rest, kNameMax);
  n.args["title"] = name;
  n.text = "The session is now named " + name + ".";
  ReplyStep write = noteReply(r.se.ID, at, std::move(n));
  // The title changes inside the reply step, so the new title and the note that reports it are
  // written in one transaction.
  return [this, session_id = r.se.ID, name, at, write = std::move(write)](store::Tx& tx) {
    model::Session s = core_.load(tx, session_id);
    // The same title again leaves the version and the update time alone but still gets its note:
    // "/rename t" on a session titled "t" keeps the version, and a new name raises it by one.
    if (s.Title != name) {
      s.Title = name;
      s.Version += 1;
      s.UpdatedAt = at;
      dal::UpdateSession(tx, s);
    }
    return write(tx);
  };
}

Commands::ReplyStep Commands::slashFork(const std::string& command_id, const std::string& ext,
                                        base::Time at, const SlashRoute& r) {
  api::ForkSessionRequest req;
  // An id of its own: the fork's receipt must not meet this command's.
  req.WriteMeta = Meta("slash-fork-" + Hash8({command_id}));
  req.ID = r.se.ID;
  // The title is checked before the fork is made, so a bad name leaves no fork behind. Without a
  // name the title stays unset.
  if (!r.rest.empty()) req.Title = hostcontract::Text("text", r.rest, kNameMax);
  const api::ForkSessionResult fork = ws_.Fork(req);
  HostNote n;
  n.ext = ext;
  n.kind = "command-result";
  n.ref = "fork";
  n.args["session"] = fork.SessionID;
  n.actions.push_back(model::Action{"open_session", fork.SessionID});
  // An OpID means that the fork is still to be made. The session id and the open_session action
  // are given in both cases.
  n.text = fork.OpID ? "Forking: the fork goes on from here once this device made it, and this "
                       "session is unchanged."
                     : "Forked: the fork goes on from here, and this session is unchanged.";
  return noteReply(r.se.ID, at, std::move(n));
}

// ---- compaction and goals ----

Commands::ReplyStep Commands::slashCompact(const std::string& command_id, const SlashRoute& r) {
  api::CompactSessionRequest req;
  req.WriteMeta = Meta(command_id);
  req.ID = r.se.ID;
  if (!r.rest.empty()) req.Instructions = r.rest;
  // The compaction stores its message itself, so the reply step writes nothing. It reads that
  // message back by id inside the command's write and throws if there is none.
  const api::CompactSessionResult done = compact(req, "sessionsendcompact");
  const std::string id = done.Message ? done.Message->ID : "";
  return [id](store::Tx& tx) {
    std::optional<model::Message> m = dal::MessageByID(tx, id);
    if (!m) throw base::Error(fmt::format("session: the compaction's message {} is gone", id));
    return *m;
  };
}

Commands::ReplyStep Commands::slashGoal(const std::string& command_id, const std::string& ext,
                                        base::Time at, const SlashRoute& r) {
  // The goal as it stands, when there is nothing else to answer with.
  ReplyStep view = [this, session_id = r.se.ID, ext, at](store::Tx& tx) {
    const model::Session s = core_.load(tx, session_id);
    std::optional<model::Runtime> rt = core_.current(tx, s);
    if (!rt) throw fail::SessionHasNotRunYet();
    HostNote n;
    n.ext = ext;
    n.kind = "command-result";
    n.ref = "goal";
    if (!s.Goal) {
      n.args["status"] = "none";
      n.text = "No goal is set.";
      return conv_.writeHost(tx, *rt, at, n);
    }
    const model::Goal& goal = *s.Goal;
    n.args["status"] = goal.Status;
    n.args["objective"] = goal.Objective;
    std::string status = goal.Status;
    // Only the wording loses its underscores: "budget_limited" reads "budget limited" in the text,
    // while the status argument keeps the stored form.
    std::replace(status.begin(), status.end(), '_', ' ');
    n.text = "Goal " + status + ": " + goal.Objective + " (" + std::to_string(goal.TokensUsed) +
             " tokens used";
    // A budget of 0 means that none is shown. 1200 tokens with a budget of 5000 give "(1200 tokens
    // used of 5000).", and 5 tokens without one give "(5 tokens used)."
    if (goal.TokenBudget > 0) n.text += " of " + std::to_string(goal.TokenBudget);
    n.text += ").";
    return conv_.writeHost(tx, *rt, at, n);
  };
  if (r.rest.empty()) return view;

  api::UpdateSessionGoalRequest req;
  req.WriteMeta = Meta(command_id);
  req.ID = r.se.ID;
  // Lower case serves only to find the keywords, so "/goal PAUSE" pauses and "/goal Ship It" keeps
  // its capitals. The whole argument must match: "/goal pause the build" sets a new objective.
  const std::string word = base::AsciiLower(r.rest);
  if (word == "clear") {
    req.Action = api::GoalAction::CLEAR;
  } else if (word == "pause") {
    req.Action = api::GoalAction::PAUSE;
  } else if (word == "resume") {
    req.Action = api::GoalAction::RESUME;
  } else {
    req.Action = api::GoalAction::SET;
    req.Objective = r.rest;
  }
  const GoalChanged changed = updateGoal(req, "sessionsendgoal");
  // The note as the change wrote it: the goal's note is one message that the harness's later
  // reports rewrite in place, so reading it again could give a later state than this change's.
  return [this, session_id = r.se.ID, noted = changed.note, view = std::move(view)](store::Tx& tx) {
    // The answer is the note of the change if there is one, then the message the stored goal
    // points to. The view is the last resort, also when no goal is left, and it is the only one of
    // the three that writes a new note.
    if (noted) return *noted;
    const model::Session s = core_.load(tx, session_id);
    if (!s.Goal) return view(tx);
    if (std::optional<model::Message> m = dal::MessageByID(tx, s.Goal->MessageID)) return *m;
    return view(tx);
  };
}

}  // namespace quav::session::service
