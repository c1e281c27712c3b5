// Updating sessions: the title, the launch preferences (model and effort), the Agent a session
// runs as, its permission mode, and the title the harness gives a conversation while the person
// has given the session none of their own.
#include <unicode/uchar.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/naming.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/tuning.h"
#include "app/module/session/service/updating.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Counted in decoded characters, not bytes, where ImportTitle cuts. The same limit is passed to
// the check of a person's title, so both kinds of title share one bound.
constexpr size_t kTitleMax = 200;

// A rename by the harness's naming while the person has titled the session themselves.
inline constexpr base::Sentinel errTitleIsPersons{"session: the title is the person's"};

// Trims ASCII white space only; a text of nothing else comes back empty, so " bo " gives "bo" and
// " " gives "".
std::string TrimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Whether the stored title is still one the host gave: the default title or the harness's last.
bool TitleIsHosts(const model::Session& s) {
  // An empty HarnessTitle means the harness has named nothing yet, so it must not match. Once a
  // person's title differs from both strings, this turns false and the harness's naming stops.
  return s.Title == DefaultTitle(s.Harness, s.CreatedAt) ||
         (!s.HarnessTitle.empty() && s.Title == s.HarnessTitle);
}

// Runs of white space and control characters made one space, the ends dropped, at most 200
// characters.
std::string ImportTitle(std::string_view text) {
  // A blank is only remembered, and its space is written when a visible character follows. Leading
  // and trailing blanks therefore write nothing: "  Fixing\tthe\n build  " becomes "Fixing the
  // build".
  std::string out;
  bool gap = false;
  size_t runes = 0;
  while (!text.empty()) {
    const base::Rune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    const char32_t c = r.value;
    // The ranges are the C0 controls, DEL and the C1 controls; the ICU test adds Unicode white
    // space such as U+00A0 and U+3000.
    const bool blank = (c < 256 && (c < 0x20 || (c >= 0x7f && c < 0xa0))) ||
                       u_isUWhiteSpace(static_cast<UChar32>(c));
    if (blank) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      ++runes;
      gap = false;
    }
    // The joining space counts too. With 199 characters written, a blank and then a letter, the
    // space becomes the 200th, the loop ends here, and the final trim removes that space.
    if (runes == kTitleMax) break;
    base::AppendRune(out, c);
    ++runes;
  }
  return TrimSpaces(out);
}

bool OneOf(const std::vector<std::string>& words, const std::string& w) {
  for (const std::string& x : words) {
    if (x == w) return true;
  }
  return false;
}

}  // namespace

// Depends on nothing but the session and the title, so naming a session the same way twice gives
// one command id, while another title gives a different one.
std::string TitleCommand(const std::string& session_id, const std::string& title) {
  return "harness-title-" + session_id + "-" + Hash8({title});
}

Updating::Updating(Core& core, Needs needs) : Part(core), needs_(std::move(needs)) {}

api::UpdateSessionResult Updating::Update(const api::UpdateSessionRequest& req) {
  // A person's update runs under the session receipt service, which is what makes updateAs take
  // the command's claim.
  return updateAs(req, kSessionReceipts, false);
}

api::UpdateSessionResult Updating::updateAs(const api::UpdateSessionRequest& req,
                                            const std::string& service, bool naming) {
  // The order matters: check the request, look for a stored receipt, offer the settings to the
  // live run, write in one transaction, and only then tell the run and the watchers.
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const std::optional<uint64_t> expected = hostcontract::ParseVersion(req.ExpectedVersion);
  // What counts is whether a field is present, not whether it holds text: an empty model or effort
  // is a request to clear that preference, while an expected version alone sets nothing.
  if (!req.Title && !req.Model && !req.Effort && !req.AgentName) {
    throw fail::SessionRequestSetsNothing();
  }
  std::optional<std::string> title;
  if (req.Title) title = hostcontract::Text("title", *req.Title, kTitleMax);
  std::optional<std::string> model;
  if (req.Model) model = hostcontract::Model("model", *req.Model);
  const std::optional<std::string> effort = req.Effort;
  const bool preferences = model || effort;

  // Declared at function scope so that the hold, taken before the Agent is looked up, lasts until
  // the return and so spans both the lookup and the write.
  OnExit references{nullptr};
  std::shared_ptr<api::HostedAgent> agent;
  std::string agent_name;
  if (req.AgentName) {
    agent_name = TrimSpaces(*req.AgentName);
    if (!IsAgentName(agent_name)) throw fail::SessionNameAgentHostedAccountDevice();
    references.action = core_.holdAgentReferences();
    agent = needs_.AgentNamed(agent_name);
    // The lookup's answer counts only if its name equals the trimmed request exactly.
    if (!agent || agent->Name != agent_name) {
      throw fail::SessionNoHostedAgentForUpdate(agent_name);
    }
  }

  const std::string payload = receipt::PayloadOf(req);
  receipt::Commands::Claim claimed;
  // Taken before the receipt lookup and kept to the return. The host's own naming runs under
  // another service and takes none.
  if (service == kSessionReceipts) claimed = commands_.Take(command_id, payload);
  // A repeated command ends here with its first result, before the live run is offered anything a
  // second time.
  if (auto stored = commands_.receipts().Under(service).Replay<api::UpdateSessionResult>(command_id,
                                                                                         payload)) {
    return *stored;
  }

  // Stands for a title or Agent update, and also when either preference is being cleared: model
  // "echo-2" with effort "" is stored, but nothing is handed to the run.
  api::SettingsApplied applies = api::SettingsApplied::NEXT_START;
  std::shared_ptr<LiveRun> run;
  // Clearing a preference gives the running harness nothing to take.
  if (preferences && !(model && model->empty()) && !(effort && effort->empty())) {
    // Comes before the transaction, as the lock order asks. The empty third setting is the mode,
    // which this path leaves alone.
    Tuning::Given given = needs_.Tuning->give(
        req.ID, harness::Settings{model.value_or(""), effort.value_or(""), ""}, expected);
    run = std::move(given.run);
    applies = given.applies;
  }

  // One time for the row, the receipt and the note, so that the three agree.
  const base::Time at = core_.now();
  harness::Settings was;
  bool noted = false;
  api::UpdateSessionResult r;
  bool replayed = false;
  const auto write = [&](store::Tx& tx) {
    // Reset on entry, so that the flag speaks only for this run of the body.
    noted = false;
    // The unedited copy is kept to decide below whether anything changed.
    const model::Session stored_row = core_.load(tx, req.ID);
    model::Session s = stored_row;
    // Asked inside the transaction because the person may have renamed the session after
    // nameFromHarness read it.
    if (naming && !TitleIsHosts(s)) throw base::Error(errTitleIsPersons);
    // Compared in the transaction that writes, so no other write can come between the check and
    // the change.
    if (expected && *expected != s.Version) throw fail::SessionAtVersion(s.Version);
    // The preferences before this change, which the tuning's keep is given along with the new
    // ones.
    was = harness::Settings{s.Model, s.Effort, ""};
    if (title) s.Title = *title;
    if (preferences) {
      // Only the preferences need an active session; a rename of an archived one passes.
      if (s.State != model::State::kActive)
        throw fail::SessionLaunchPreferencesRequireActiveSession();
      std::shared_ptr<harness::Adapter> adapter = core_.adapterOf(s.Harness);
      const harness::Features f = adapter ? adapter->Features() : harness::Features{};
      if (model) {
        // An empty value skips the support check, so a preference can be cleared even where the
        // harness does not take one.
        if (!model->empty() && !f.Model) throw fail::SessionHarnessDoesNotSupportModel();
        s.Model = *model;
      }
      if (effort) {
        if (!effort->empty() && !f.TakesEffort(*effort)) {
          throw fail::SessionHarnessDoesNotSupportThat();
        }
        s.Effort = *effort;
      }
    }
    if (agent) {
      // An Agent is given once: a session that has one refuses even the same name again.
      if (!s.AgentName.empty()) throw fail::SessionHasAgentAlready(s.AgentName);
      if (s.Purpose == "secretary") throw fail::SessionSecretaryRunsNoAgent();
      if (agent->Harness != s.Harness) {
        throw fail::SessionAgentHarnessMismatch(agent_name, agent->Harness, s.Harness);
      }
      s.AgentName = agent_name;
    }
    // The Agent's name is compared beside Equal, so setting only the Agent counts as a change
    // whatever Equal covers. When nothing differs, the version and the update time stay as they
    // were.
    if (!s.Equal(stored_row) || s.AgentName != stored_row.AgentName) {
      s.Version += 1;
      s.UpdatedAt = at;
      dal::UpdateSession(tx, s);
    }
    // Stored even when the title did not change. It makes Title and HarnessTitle equal, which is
    // how TitleIsHosts lets the next naming through.
    if (naming) dal::SetHarnessTitle(tx, s.ID, s.Title);
    api::UpdateSessionResult out;
    out.Session = std::make_shared<api::Session>(pack::Session(devc_, s));
    out.Receipt = hostcontract::Receipt(command_id, s.Version, at);
    if (preferences) out.Applies = applies;
    // The note goes into the same transaction as the preferences, so neither is stored without the
    // other. Its key comes from the command id.
    if (applies == api::SettingsApplied::NOW && run) {
      noted = needs_.Tuning->noteNow(tx, run, at, "settings:" + Hash8({command_id}),
                                     model.value_or(""), effort.value_or(""));
    }
    return out;
  };
  r = commands_.receipts().Under(service).Written<api::UpdateSessionResult>(command_id, payload,
                                                                            write, &replayed);
  // A receipt found at this later point means that this call changed nothing, so the steps below
  // are skipped.
  if (replayed) return r;
  // Waits until the write has succeeded, so that a refused update leaves no change pending on the
  // run.
  if (applies == api::SettingsApplied::AFTER_TURN && run) {
    needs_.Tuning->keep(req.ID, run, harness::Settings{model.value_or(""), effort.value_or(""), ""},
                        was);
  }
  if (noted) {
    core_.notify(req.ID);
  } else {
    needs_.Statuses->notifyStatus(req.ID);
  }
  return r;
}

api::SetSessionModeResult Updating::SetMode(const api::SetSessionModeRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const std::optional<uint64_t> expected = hostcontract::ParseVersion(req.ExpectedVersion);
  const std::string mode = hostcontract::Mode("mode", req.Mode);
  // An empty mode is refused here, since unlike a model or effort a mode cannot be cleared by this
  // request.
  if (mode.empty()) throw fail::SessionNameModeRun();
  const std::string payload = receipt::PayloadOf(req);
  receipt::Commands::Claim claimed = commands_.Take(command_id, payload);
  if (auto stored = commands_.receipts().Replay<api::SetSessionModeResult>(command_id, payload))
    return *stored;

  model::Session s;
  try {
    // This read serves the checks that must come before the hand-over; the transaction below loads
    // the row again and compares the version there.
    st_->Read([&](store::Tx& tx) { s = core_.load(tx, req.ID); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  // The secretary runs in the mode its settings give; it is not the session's choice.
  const bool secretary = s.Purpose == "secretary";
  // For the secretary the request passes only when it names the mode its settings already give,
  // and its row is then left unwritten.
  if (secretary) {
    std::optional<harness::Assist> assist = opt_.Assist ? opt_.Assist(s) : std::nullopt;
    if (!assist || assist->Mode != mode) throw fail::SessionSecretaryModeFromSettings();
  }
  std::shared_ptr<harness::Adapter> adapter = core_.adapterOf(s.Harness);
  const harness::Features f = adapter ? adapter->Features() : harness::Features{};
  // Both mode checks precede the hand-over, so a mode the harness refuses never reaches the live
  // run.
  if (!OneOf(f.Modes, mode)) throw fail::SessionHarnessLacksMode(mode);
  if (f.ModeKept) throw fail::SessionHarnessKeepsMode();

  const Tuning::Given given =
      needs_.Tuning->give(req.ID, harness::Settings{"", "", mode}, expected);
  const api::SettingsApplied applies = given.applies;
  if (applies == api::SettingsApplied::AFTER_TURN) {
    given.run->pend(harness::Settings{"", "", mode}, harness::Settings{});
  }

  const base::Time at = core_.now();
  api::SetSessionModeResult r;
  const auto write = [&](store::Tx& tx) {
    model::Session row = core_.load(tx, req.ID);
    if (expected && *expected != row.Version) throw fail::SessionAtVersion(row.Version);
    // Choosing the stored mode again leaves the version alone. The receipt carries no version in
    // either case.
    if (!secretary && mode != row.ModeChoice) {
      dal::SetModeChoice(tx, row.ID, mode);
      row.Version += 1;
      row.UpdatedAt = at;
      dal::UpdateSession(tx, row);
    }
    api::SetSessionModeResult out;
    out.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
    out.Applies = applies;
    return out;
  };
  r = commands_.receipts().Written<api::SetSessionModeResult>(command_id, payload, write);
  core_.notify(req.ID);
  return r;
}

bool Service::AtPrompt(const std::string& session_id) {
  // Stays false for a missing session or one with no live runtime; a failed read also answers
  // false instead of throwing.
  bool at = false;
  try {
    st_->Read([&](store::Tx& tx) {
      std::optional<model::Session> s = dal::GetSession(tx, session_id);
      if (!s) return;
      std::optional<model::Runtime> rt = current(tx, *s);
      at = rt && rt->Live() && rt->Readiness == model::Readiness::kAtPrompt;
    });
  } catch (const std::exception&) {
    return false;
  }
  return at;
}

// ---- the harness's title ----

Naming::Naming(Core& core, Needs needs) : Part(core), needs_(std::move(needs)) {}

void Naming::nameAfterTurn(const std::string& session_id, const std::string& said) {
  if (session_id.empty() || needs_.Stopped()) return;
  {
    std::lock_guard lock(mu_);
    auto it = naming_.find(session_id);
    // An entry in the map means a task is already reading for this session. The call leaves word
    // for one more round, and of several waiting texts the last non-empty one wins.
    if (it != naming_.end()) {
      it->second.again = true;
      if (!said.empty()) it->second.said = said;
      log_.Debug("a read of the harness's name is running: it reads again once it ends",
                 {{"session", session_id}});
      return;
    }
    // Entered before the task starts, so that a second call finds it and starts no task of its
    // own.
    naming_[session_id] = NameRead{};
  }
  const bool started = tasks_.Start([this, session_id, said](std::stop_token) {
    std::string now_said = said;
    for (;;) {
      try {
        nameFromHarness(session_id, now_said);
      } catch (const std::exception& e) {
        log_.Debug("the harness's name for the session could not be read",
                   {{"session", session_id}, base::log::Err("error", e)});
      }
      // Ending and erasing happen under one lock. Otherwise a call could set `again` on an entry
      // about to vanish, and its read would be lost.
      std::lock_guard lock(mu_);
      auto it = naming_.find(session_id);
      if (it == naming_.end()) return;
      if (!it->second.again || ctx_.Done()) {
        naming_.erase(it);
        return;
      }
      // Taken and emptied together, so that a later round does not reuse an old text. Three calls
      // during one read lead to one further round, not three.
      now_said = std::exchange(it->second.said, "");
      it->second.again = false;
    }
  });
  // Without this the entry would stay, and later calls would wait on a task that never ran.
  if (!started) {
    std::lock_guard lock(mu_);
    naming_.erase(session_id);
  }
}

void Naming::nameFromHarness(const std::string& session_id, const std::string& said) {
  std::optional<model::Session> s;
  std::string conversation;
  st_->Read([&](store::Tx& tx) {
    s = dal::GetSession(tx, session_id);
    if (s) conversation = dal::HarnessConversation(tx, session_id);
  });
  // Spares the harness a question whose answer could not be used: there is no conversation to ask
  // about, or the title is the person's.
  if (!s || conversation.empty() || !TitleIsHosts(*s)) return;
  const base::Context scope = ctx_.WithTimeout(ActivityLimit(opt_));
  std::optional<harness::Info> entry = core_.info(s->Harness);
  if (!entry) return;
  std::shared_ptr<harness::Adapter> adapter =
      opt_.Adapters ? opt_.Adapters->Find(entry->Adapter) : nullptr;
  auto* reader = harness::Capability<harness::TitleReader>(adapter);
  if (reader == nullptr) return;
  std::string title;
  std::exception_ptr err;
  // The failure is held, not thrown, because what the agent said can still serve as the title; it
  // is rethrown only when there is no such text.
  try {
    title = reader->ConversationTitle(
        scope, harness::ActivitySpec{conversation, s->Workdir, entry->Env, true});
  } catch (...) {
    err = std::current_exception();
  }
  if (title.empty() && !said.empty()) {
    title = said;
    err = nullptr;
  }
  if (err) std::rethrow_exception(err);
  // Cleans the harness's title and the agent's words alike, before the comparison that skips an
  // unchanged title.
  title = ImportTitle(title);
  if (title.empty() || title == s->Title) return;
  try {
    needs_.WriteTitle(session_id, title);
  } catch (const std::exception& e) {
    // The person renamed the session while the harness was being asked. That is an expected end,
    // so only other failures go on to the caller.
    if (!base::Is(e, errTitleIsPersons)) throw;
  }
}

}  // namespace quav::session::service
