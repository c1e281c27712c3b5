// The secretary's choices, its state on this host, the launch choices of its run, the start of
// its tasks, its status record and Close.
#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/secretary/service/choices.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/service.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

// The stamp is UTC down to the nanosecond and nothing else tells ids apart: the same prefix at the
// same clock reading gives the same id.
std::string StampedID(std::string_view prefix, base::Time t) {
  const auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // secs 0 and frac -1, which become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}", prefix, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Any word but "all" and "local", the empty one included, gets the smallest choice. The result
// follows the order of the picked groups; a group missing from the map adds nothing, and a tool
// listed in two picked groups appears twice.
std::vector<std::string> AllowedTools(const std::map<std::string, std::vector<std::string>>& groups,
                                      std::string_view allow) {
  std::vector<const char*> picked;
  if (allow == "all") {
    picked = {"own", "read", "local", "answer", "others", "handover"};
  } else if (allow == "local") {
    picked = {"own", "read", "local", "handover"};
  } else {
    picked = {"own", "read", "handover"};
  }
  std::vector<std::string> out;
  for (const char* g : picked) {
    auto it = groups.find(g);
    if (it != groups.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// The clock is chosen from opt_, not from o, which has been moved from by then; this relies on
// opt_ being declared before now_.
Service::Service(Options o)
    : opt_(std::move(o)),
      now_(opt_.Now != nullptr ? opt_.Now : &base::RealTime()),
      writes_(opt_.Store, [this] { moveMark(); }) {}

Service::~Service() { Close(); }

Choices Service::choices() { return ChoicesWith(opt_, hosting_.accountValues()); }

// The first source present wins: the callback, then the settings, then the plain option fields.
// With the plain fields the account's values have no effect, and choices not copied here, such as
// Instructions and Spoken, keep their defaults.
Choices ChoicesWith(const Options& o, const Values& account) {
  if (o.Choices) return o.Choices(account);
  if (o.Settings != nullptr) return ChoicesOf(*o.Settings, o.Harnesses, account);
  Choices c;
  c.Enabled = o.Enabled;
  c.Harness = o.Harness;
  c.Unavailable = o.Unavailable;
  c.Model = o.Model;
  c.Effort = o.Effort;
  c.Profile = o.Profile;
  c.Mode = o.Mode;
  c.Allow = o.Allow;
  c.StartWithHost = o.StartWithHost;
  c.RotateIdle = o.RotateIdle;
  return c;
}

// Text of white space alone counts as none; any other text is returned as written, untrimmed.
std::string OwnInstructions(const Choices& c) {
  return base::TrimUnicodeSpace(c.Instructions).empty() ? DefaultInstructions() : c.Instructions;
}

std::string PeopleSentence(const Options& o) { return o.People ? o.People() : std::string(); }

// With a sentence to add, trailing newlines are cut first so that exactly one blank line separates
// the two: "A\n" and "B" give "A\n\nB". Without one, the text is returned untouched.
std::string Told(std::string own, const std::string& people) {
  if (!people.empty()) {
    while (!own.empty() && own.back() == '\n') own.pop_back();
    own += "\n\n" + people;
  }
  return own;
}

// READY can still carry a reason, the one the conversation holds. Takes mu_, which is not
// recursive, so no caller may hold it.
StateNow Service::stateWith(const Choices& c) {
  if (std::optional<StateNow> short_of = hosting_.notReady(c)) return *short_of;
  std::lock_guard lock(mu_);
  return {api::SecretaryState::READY, conversation_.reason()};
}

StateNow Service::state() { return stateWith(choices()); }

// The instructions are built in a fixed order: the secretary's own text, the person's sentence,
// then the spoken rule. The first two are also noted separately for the voice part, along with the
// choices the run was given.
std::optional<port::SecretaryAssist> Service::AssistFor(const std::string& purpose) {
  if (purpose != kPurpose) return std::nullopt;
  Choices c = ChoicesWith(opt_, hosting_.accountValuesRead());
  port::SecretaryAssist a;
  std::string own = OwnInstructions(c);
  // A run started again for the voice or the signed-in person differs from the one it replaces
  // in its spoken rule and the person's sentence only.
  voice_.pinned(c, own);
  const std::string people = PeopleSentence(opt_);
  a.Instructions = Told(own, people);
  const Voice::RunGiven given{.spoken = c.Spoken,
                              .model = c.Model,
                              .effort = c.Effort,
                              .mode = c.Mode,
                              .profile = c.Profile,
                              .told = own,
                              .allow = c.Allow,
                              .people = people};
  // The runtime id is known only once the run starts, after this method has returned, so the
  // callback holds its own copy of what was given.
  a.Started = [this, given](const std::string& runtime_id) {
    voice_.noteStarted(runtime_id, given);
  };
  // Any non-empty choice adds the rule; only "voice_only" sets VoiceOnly. A template that renders
  // to nothing leaves the instructions as they are.
  if (!c.Spoken.empty()) {
    const std::string spoken = Prompts().Text(
        "spoken.tmpl", prompt::Value(prompt::Value::Map{{"VoiceOnly", c.Spoken == "voice_only"}}));
    if (!spoken.empty()) {
      while (!a.Instructions.empty() && a.Instructions.back() == '\n') a.Instructions.pop_back();
      a.Instructions += "\n\n" + spoken;
    }
  }
  if (!c.Harness.empty()) {
    a.Unavailable = hosting_.modeUnread();
  } else {
    a.Unavailable = c.Unavailable.empty() ? "no harness can run it now" : c.Unavailable;
  }
  // Without a tool server the run is given no allowed tools either, whatever the choice says.
  if (!opt_.ToolServer.empty()) {
    a.ToolServer = opt_.ToolServer;
    a.ToolEnv = opt_.ToolEnv;
    a.Allow = AllowedTools(opt_.Groups, c.Allow);
  }
  a.Model = c.Model;
  a.Effort = c.Effort;
  a.Profile = c.Profile;
  a.Mode = c.Mode;
  return a;
}

std::string Service::commandID(std::string_view prefix) { return StampedID(prefix, now_->Now()); }

void Service::signalWake() { wake_.Notify(); }

void Service::Start(const base::Context& ctx) {
  bool linked = false;
  {
    std::lock_guard lock(mu_);
    resident_ = opt_.Resident;
    linked = resident_ && opt_.Link != nullptr;
  }
  if (linked) tasks_.Start([this](std::stop_token st) { status_.watchLink(st); });
  ensure(ctx);
}

// Spends started_ on an empty call, so that a later launch finds it used and starts nothing.
void Service::Resident() {
  std::call_once(started_, [] {});
  std::lock_guard lock(mu_);
  resident_ = true;
}

void Service::RunLoop() {
  tasks_.Start([this](std::stop_token st) { deliver(st); });
}

// Can be called again at any time before the close. A failed sync becomes the conversation's
// reason instead of ending the call, and the settings are carried and the host taken over before
// the state is read, so that the state reflects both.
void Service::ensure(const base::Context& ctx) {
  if (closing()) return;
  try {
    conversation_.syncReference();
  } catch (...) {
    conversation_.failed(std::current_exception());
  }
  hosting_.carrySettings();
  bool resident = false;
  {
    std::lock_guard lock(mu_);
    resident = resident_;
  }
  if (resident) hosting_.takeOverHost();
  const StateNow st = state();
  if (st.State == api::SecretaryState::ELSEWHERE) conversation_.retireElsewhere();
  // ELSEWHERE and CLAIMING launch too, so the tasks already run if this device becomes the host
  // later. OFF and UNAVAILABLE launch nothing; the next settings edit or read comes through here
  // again.
  if (resident &&
      (st.State == api::SecretaryState::READY || st.State == api::SecretaryState::ELSEWHERE ||
       st.State == api::SecretaryState::CLAIMING)) {
    launch(ctx);
  }
}

void Service::launch(const base::Context& ctx) {
  std::call_once(started_, [&] {
    if (opt_.Store != nullptr) {
      tasks_.Start([this](std::stop_token st) { deliver(st); });
      tasks_.Start([this](std::stop_token st) { status_.watchHolds(st); });
    }
    // Read now, on the caller's thread: ctx is a reference and may be gone when the task runs.
    const bool ended = ctx.Done();
    tasks_.Start([this, ended](std::stop_token) {
      if (ended || closing()) return;
      hosting_.claimInbox();
      {
        std::lock_guard lock(mu_);
        startOwed_ = true;
      }
      openAtStart();
      signalWake();
    });
  });
}

// Makes the one opening owed after launch. The debt is settled when the secretary is off or
// unavailable, when the choices don't ask for a start with the host, or once an opening is tried;
// every other return leaves it owed.
void Service::openAtStart() {
  {
    std::lock_guard lock(mu_);
    if (!startOwed_) return;
  }
  // Does not wait: if another change of the conversation holds the lock, the start stays owed.
  // Held to the end, so the opening below runs under it.
  std::unique_lock rot(conversation_.rotating(), std::try_to_lock);
  if (!rot.owns_lock()) return;
  const auto settle = [this] {
    std::lock_guard lock(mu_);
    startOwed_ = false;
  };
  StateNow st = state();
  if (st.State == api::SecretaryState::OFF || st.State == api::SecretaryState::UNAVAILABLE) {
    settle();
    return;
  }
  if (st.State != api::SecretaryState::READY) return;
  Hosting::Reading r = hosting_.accountSettings(false);
  if (!r.Error.empty()) return;
  if (r.SignedIn && !hosting_.carried()) {
    hosting_.carrySettings();
    if (!hosting_.carried()) return;
    // Read again because the first reading was taken before the settings were carried to the
    // account.
    r = hosting_.accountSettings(false);
    if (!r.Error.empty()) return;
  }
  Values set;
  if (r.Present) {
    for (const auto& [k, v] : r.All) {
      // Only values marked as set are passed on, so the others fall to what ChoicesWith takes
      // without them.
      if (r.Set[k]) set[k] = v;
    }
  }
  const Choices c = ChoicesWith(opt_, set);
  if (!c.StartWithHost) {
    settle();
    return;
  }
  // The state is judged again with the choices just read, since the check above used the earlier
  // ones. Settling before the opening means a failed one is not tried again as the start.
  if (!closing() && stateWith(c).State == api::SecretaryState::READY) {
    settle();
    try {
      conversation_.open(commandID("host-start-"));
    } catch (const std::exception&) {
      // open recorded it as the reason
    }
  }
}

// The known host is dropped first, so that ensure works out the state without it.
void Service::SettingsChanged() {
  hosting_.forgetHost();
  ensure(base::Context());
  signalWake();
  moveMark();
}

// The choices are read once and the state derived from them, so the two agree within one answer.
// Drafts that cannot be read are left out, while an unreadable following list is shown as empty.
api::Secretary Service::secretaryWith() {
  const Choices c = choices();
  const StateNow st = stateWith(c);
  api::Secretary out;
  out.State = st.State;
  if (!st.Reason.empty()) out.Reason = st.Reason;
  out.Allow = c.Allow;
  out.Tools = opt_.Tools;
  if (!c.Harness.empty()) out.Harness = c.Harness;
  out.Session = conversation_.current();
  out.Handed = handed_.handedList();
  if (std::string draft = handed_.handoverDraft(); !draft.empty()) out.HandoverDraft = draft;
  if (auto candidates = candidates_.candidateList(); !candidates.empty())
    out.Candidates = std::move(candidates);
  if (st.State == api::SecretaryState::ELSEWHERE) hosting_.reached(out);
  if (std::optional<std::pair<std::string, bool>> named = hosting_.named()) {
    out.InboxHost = named->first;
    out.ThisInboxHost = named->second;
  }
  out.Followed = follows_.withOwns(follows_.followedSessions());
  try {
    if (std::vector<std::shared_ptr<api::HeldDraft>> drafts = drafts_.draftList();
        !drafts.empty()) {
      out.Drafts = std::move(drafts);
    }
  } catch (const std::exception&) {
    // shown at the next read
  }
  try {
    out.Following = follows_.following();
  } catch (const std::exception&) {
    out.Following = std::vector<std::string>{};
  }
  if (out.Session && out.Session->Session && opt_.Sessions != nullptr) {
    out.ContextTokens = opt_.Sessions->ContextTokens(out.Session->Session->ID);
  }
  if (c.RotateIdle > base::Duration::zero()) out.RotateIdle = base::FormatDuration(c.RotateIdle);
  if (out.Session && out.Session->Session && opt_.Sessions != nullptr) {
    auto [last, known] = turns_.lastTurn(out.Session->Session->ID);
    if (known) out.LastTurnAt = base::FormatRFC3339Milli(last);
  }
  return out;
}

// The reading itself is not used here; it is made before ensure so that what follows can build on
// it. On a resident host this call can also launch the tasks.
api::GetSecretaryResult Service::Get() {
  hosting_.accountSettings(false);
  ensure(base::Context());
  api::GetSecretaryResult out;
  out.Secretary = std::make_shared<api::Secretary>(secretaryWith());
  return out;
}

// Only the first call does the work. Stop is requested before waiting for the tasks, because their
// loops end on it; the conversation's reference goes last, when no task can use it any more.
void Service::Close() {
  bool first = false;
  std::call_once(closed_, [&] {
    first = true;
    done_.request_stop();
  });
  if (!first) return;
  tasks_.Close();
  // An absence across a restart counts from the close.
  try {
    // Noted only with the recap on and the person present now; for someone already away, the
    // earlier departure must stay.
    if (opt_.Presence != nullptr && choices().RecapAfter > base::Duration::zero() &&
        opt_.Presence->PresentNow().Present) {
      turns_.markPresent(now_->Now());
    }
  } catch (const std::exception&) {
    // the last departure stands
  }
  conversation_.dropReference();
}

// Both refusals come before the write, so a refused call changes nothing. After it the known host
// is dropped and ensure runs, so that the answer shows the state with this device as host.
api::MakeInboxHostResult Service::MakeInboxHost() {
  if (opt_.Records == nullptr) throw fail::SecretaryHostHasNoAccountService();
  const port::AccountListing listed = opt_.Records->AccountSettings();
  if (!listed.SignedIn) throw fail::SecretaryInboxNeedsSignIn();
  opt_.Records->SetAccountSetting(kInboxHost, opt_.Records->DeviceID());
  hosting_.forgetHost();
  moveMark();
  ensure(base::Context());
  api::MakeInboxHostResult out;
  out.Secretary = std::make_shared<api::Secretary>(secretaryWith());
  signalWake();
  return out;
}

}  // namespace quav::secretary::service
