// How a run ends badly and what the person is told: the exit of the process with a failure kept
// for it, the run-failed reports, the end-reason notes with their actions, the unreachable mark
// and its timer, the context-lost note, and which model answered.
#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/settings_read.h"
#include "base/tasks.h"

namespace quav::session::service {

namespace {

// The pause between two questions to the launcher while a run-failed report waits for the exit.
constexpr base::Duration kExitAsk = 20 * base::kMillisecond;
// The default limit for the unreachable note; unreachableAfter() picks it when the option is zero
// or negative.
constexpr base::Duration kUnreachableAfter = 120 * base::kSecond;

// ASCII white space only: a no-break space or other Unicode space counts as text in Blank and
// Trim.
constexpr std::string_view kSpace = " \t\r\n\f\v";

// Empty text is blank too, since the search then finds nothing.
bool Blank(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// A runtime's version banner or a "[tag:key]" log prefix: lines that say nothing of the failure.
bool Banner(std::string_view line) {
  // The prefix is 9 characters long, so index 9 is the first one after it. A bare "Node.js v"
  // without a digit there is kept as a message.
  if (line.starts_with("Node.js v") && line.size() > 9 && line[9] >= '0' && line[9] <= '9') {
    return true;
  }
  if (line.starts_with("Bun v") && line.size() > 5 && line[5] >= '0' && line[5] <= '9') {
    return true;
  }
  // [tag:key] with tag of [a-z0-9-]+ and key of [a-z0-9_]+.
  if (!line.starts_with('[')) return false;
  size_t colon = line.find(':');
  size_t close = line.find(']');
  // Refuses a missing or misplaced mark, an empty tag ("[:k]") and an empty key ("[t:]"). For
  // "[hook-runner:on_exit] bye" the colon is at 12 and the bracket at 20, so the tag is 1 to 11
  // and the key 13 to 19.
  if (colon == std::string_view::npos || close == std::string_view::npos || colon > close ||
      colon == 1 || close == colon + 1) {
    return false;
  }
  for (size_t i = 1; i < colon; ++i) {
    char c = line[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  for (size_t i = colon + 1; i < close; ++i) {
    char c = line[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // What follows the bracket is not looked at: the whole line counts as a log line, whatever it
  // says.
  return true;
}

// The code points simply case-folded; a byte that is not UTF-8 stands for itself above them.
std::u32string Folded(std::string_view s) {
  std::u32string out;
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    // Moves i past what it read, which is why the loop header has no increment and the start is
    // kept in at.
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {
      // Unicode ends at 0x10FFFF, so a value from 0x110000 up can never equal a real character:
      // byte 0xFF becomes 0x1100FF.
      out.push_back(0x110000 + static_cast<unsigned char>(s[at]));
    } else {
      out.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    }
  }
  return out;
}

model::Action Act(const char* kind) { return model::Action{kind, ""}; }

}  // namespace

// The first character in its Unicode upper case, the rest unchanged.
std::string UpperFirst(const std::string& s) {
  if (s.empty()) return s;
  int32_t i = 0;
  UChar32 c;
  // Leaves i at the byte after the first character, where the unchanged rest begins.
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  if (c < 0) return s;
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool bad = false;
  // The upper case may take another number of bytes than the original, so it is built in its own
  // buffer and not written over the string in place.
  U8_APPEND(buf, n, U8_MAX_LENGTH, u_toupper(c), bad);
  if (bad) return s;
  return std::string(buf, n) + s.substr(i);
}

// Converts by number, so values 1 to 10 of both enums must keep the same meaning. Anything outside
// that range becomes kUnknown, which exited() later turns into kOther.
model::EndReason ModelEnd(harness::EndReason e) {
  int n = static_cast<int>(e);
  return n >= 1 && n <= 10 ? static_cast<model::EndReason>(n) : model::EndReason::kUnknown;
}

// An empty first name matches nothing, so two unset models are not the same model. Otherwise "
// big-model " and "Big-Model" are equal.
bool SameModel(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  return Folded(Trim(a)) == Folded(Trim(b));
}

// ---- the texts of an exit ----

std::string LastLine(std::string_view text) {
  // Walks the lines from the end. For "only\n[x:y]\n" it sees the empty piece after the last
  // newline, then the tag line, then returns "only". The line is returned untrimmed.
  size_t end = text.size();
  for (;;) {
    // The test for 0 matters: end - 1 would wrap around to the largest size, and rfind would
    // search the whole text again.
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (!Blank(line) && !Banner(line)) return std::string(line);
    // The first line has been looked at too, so there is no message in the text.
    if (nl == std::string_view::npos) return "";
    // Ends the next line just before this newline; end shrinks on each pass, so the loop finishes.
    end = nl;
  }
}

// Builds "<harness> exited with code <n>" and adds the first cause that is not blank: the last
// line of stderr, but only for a silent exit, then the turn's error, then the kept failure. With
// code 3, a silent tail of banners only and the turn error "turn broke", it gives "echo exited
// with code 3 before it started: turn broke".
std::string ExitReason(const std::string& harness, int code, bool silent,
                       const std::string& turn_error, const std::string& stderr_text,
                       const std::string& failure) {
  std::string base = fmt::format("{} exited with code {}", harness, code);
  std::vector<std::string> candidates;
  if (silent) {
    base += " before it started";
    candidates.push_back(LastLine(stderr_text));
  }
  candidates.push_back(turn_error);
  candidates.push_back(failure);
  for (const std::string& c : candidates) {
    if (!Blank(c)) return diag::OneLine(base + ": " + Trim(c));
  }
  return diag::OneLine(base);
}

// ---- the exit and the run-failed reports ----

void LauncherEvents::exited(store::Tx& tx, model::Runtime& rt,
                            const std::optional<launcher::ErrorTail>& tail, base::Time at,
                            const model::Session& s) {
  // A missing exit code is treated as 0, which by itself is no failure.
  const int code = rt.ExitCode.value_or(0);
  std::shared_ptr<LiveRun> run = core_.runOf(rt.ID);
  std::optional<harness::Observation> failure;
  if (run) {
    // The failure is copied and the lock let go here, because endNotes below takes stateMu again
    // through reachable() and missingModel().
    std::lock_guard lock(run->stateMu);
    failure = run->failure;
  }
  const bool reported = tail.has_value() || run != nullptr;
  // Noted before the early returns, so the diagnostics also show stopped and ordinary exits.
  core_.note(s.ID, rt.ID, "exit", fmt::format("{} exited with code {}", s.Harness, code), at);
  // A runtime that was stopped gets no error, end reason or host note, even when a failure was
  // kept for it.
  if (rt.Stopped) return;
  // Without a kept failure, only a non-zero code that a tail or a live run backs up counts as a
  // bad end.
  if (!failure && (code == 0 || !reported)) return;
  const std::string turn_error = dal::LastTurnError(tx, rt.ID);
  // A kept failure makes the runtime FAILED even at code 0. An end reason already on the row wins
  // over the failure's own.
  if (failure) {
    rt.State = model::RuntimeState::kFailed;
    if (rt.EndReason == model::EndReason::kUnknown) rt.EndReason = ModelEnd(failure->End);
  }
  // The text may quote stderr or a provider's error, so it goes through redact before it is put on
  // the row.
  rt.Error = core_.redact(s.ID, rt.ID,
                          ExitReason(s.Harness, code, tail ? tail->Silent : false, turn_error,
                                     tail ? tail->Text : "", failure ? failure->Error : ""));
  if (rt.EndReason == model::EndReason::kUnknown) rt.EndReason = model::EndReason::kOther;
  // The empty turn makes this a note of the run, not of one turn. The changes to rt are in memory
  // here; this method does not update the row itself.
  conv_.endNotes(tx, rt, run, rt.EndReason, "", at);
}

// True means the failure is kept in run->failure for exited() to tell, and the caller need not
// report it now. False means there is no live run, or nothing shows that the process has ended.
bool Conversation::leaveToExit(const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                               const harness::Observation& failure) {
  if (!run) return false;
  bool left = rt.Stopped;
  if (!left) {
    std::optional<launcher::ErrorTail> tail = needs_.ErrorTail(rt.ID);
    left = tail && (tail->Exited || tail->NoProcess);
  }
  if (!left) return false;
  // Taken only after the launcher was asked, so stateMu is not held during that call.
  std::lock_guard lock(run->stateMu);
  // The first failure stays; later ones are often only its consequences.
  if (!run->failure) run->failure = failure;
  return true;
}

// Asks every 20 ms until the process has ended, the launcher has no tail for it, exitWait_ has
// passed or ctx_ ends the sleep. The launcher is asked before the deadline is checked, so even a
// wait of zero asks once. The caller is not told which of these ended it.
void Conversation::awaitExit(const std::string& runtime_id) {
  const base::Instant deadline = clock_->Steady() + exitWait_;
  for (;;) {
    std::optional<launcher::ErrorTail> tail = needs_.ErrorTail(runtime_id);
    if (!tail || tail->Exited || tail->NoProcess) return;
    if (clock_->Steady() >= deadline) return;
    if (!clock_->SleepFor(ctx_, kExitAsk)) return;
  }
}

// ---- notes by end reason ----

void Conversation::endNotes(store::Tx& tx, const model::Runtime& rt,
                            const std::shared_ptr<LiveRun>& run, model::EndReason reason,
                            const std::string& turn, base::Time at) {
  // Runs for each reason, also those without a note: once the end is told, the unreachable timer
  // must not add its own note later.
  if (run) run->reachable();
  HostNote n;
  switch (reason) {
    case model::EndReason::kSignedOut:
      n = signInNote(tx, rt, run, "signed_out");
      break;
    case model::EndReason::kCredentials:
      n = signInNote(tx, rt, run, "credentials");
      break;
    case model::EndReason::kUnreachable:
      n = signInNote(tx, rt, run, "unreachable");
      break;
    case model::EndReason::kModelUnavailable: {
      const std::string missing = run ? run->missingModel() : "";
      // The model is part of the key, so notes about two different models do not replace each
      // other.
      n.ext = "obs:model-unavailable:" + missing;
      n.kind = "model-unavailable";
      if (missing.empty()) {
        n.text = "The model is not available here: choose another.";
      } else {
        n.ref = missing;
        n.args["model"] = missing;
        n.text = "The model " + missing + " is not available here: choose another.";
      }
      n.actions = {Act("set_model")};
      break;
    }
    case model::EndReason::kContextFull:
      n.ext = "obs:context-full";
      n.kind = "context-full";
      n.text = "The context window is full: compact it to go on.";
      n.actions = {Act("compact")};
      break;
    default:
      return;
  }
  n.turn = turn;
  writeHost(tx, rt, at, n);
}

// Builds the note but does not write it; callers set the turn and pass it to writeHost. The key is
// fixed for each reason, so the same trouble told twice is one note in the session.
HostNote Conversation::signInNote(store::Tx& tx, const model::Runtime& rt,
                                  const std::shared_ptr<LiveRun>& run, const std::string& reason) {
  std::string name = run ? run->harness : "";
  if (name.empty()) {
    // A note without the harness's name still tells the person what to do.
    try {
      if (std::optional<model::Session> s = dal::GetSession(tx, rt.SessionID)) name = s->Harness;
    } catch (const std::exception&) {
      name.clear();
    }
  }
  HostNote n;
  n.kind = "sign-in";
  n.ref = name;
  if (reason == "signed_out") {
    // The program of the live run is what the person should start in the terminal; without one the
    // harness's name has to do.
    const std::string program = run && !run->program.empty() ? run->program : name;
    n.ext = "obs:sign-in:signed_out";
    n.args["reason"] = "signed_out";
    n.text = UpperFirst(name) +
             " is not signed in. Open a terminal in this session's folder, run " + program +
             " and sign in there, then come back.";
    n.actions = {Act("open_terminal"), Act("use_api_key"), Act("start")};
  } else if (reason == "credentials") {
    n.ext = "obs:sign-in:credentials";
    n.args["reason"] = "credentials";
    n.text = "The gateway or provider refused the credentials in " + name +
             "'s own settings. This is not a sign-in: check the key or token there.";
    // No terminal is offered here, as signing in would not mend a refused key.
    n.actions = {Act("use_api_key"), Act("start")};
  } else {
    // Taken for each reason other than the two above. It has no actions, as the network is outside
    // the session's reach.
    n.ext = "obs:sign-in:unreachable";
    n.args["reason"] = "unreachable";
    n.text = UpperFirst(name) +
             " cannot reach the gateway or provider. Check the network, and the address in its "
             "settings.";
  }
  return n;
}

// ---- activity reports and the unreachable mark ----

void Conversation::activityNotes(store::Tx& tx, const model::Runtime& rt,
                                 const std::shared_ptr<LiveRun>& run, base::Time at,
                                 const harness::Observation& o) {
  if (o.Activity == harness::ActivityRetrying) {
    core_.note(rt.SessionID, rt.ID, "retry", diag::RetryText(o), at);
  } else if (o.Activity == harness::ActivityWaitingNetwork) {
    core_.note(rt.SessionID, rt.ID, "waiting_network",
               diag::WithWords("waiting for the network", o), at);
  }
  const bool retrying = o.Activity == harness::ActivityRetrying;
  if ((retrying && o.End == harness::EndUnreachable) ||
      o.Activity == harness::ActivityWaitingNetwork) {
    // The mark lives in the LiveRun, so without one there is no start to measure from.
    if (!run) return;
    const base::Time since = unreachableSince(rt.ID, run, at);
    // The first report sets the mark to its own time, so it always returns here. With the default
    // limit, a report 119 s later returns too, and one 150 s later writes the note without waiting
    // for the timer.
    if (at - since < unreachableAfter()) return;
    HostNote n = signInNote(tx, rt, run, "unreachable");
    n.turn = o.TurnID;
    writeHost(tx, rt, at, n);
    return;
  }
  // Any other activity shows that the gateway was reached, or at least is not known to be out of
  // reach, so the count starts afresh.
  if (run) run->reachable();
  if (retrying && o.End == harness::EndCredentials) {
    HostNote n = signInNote(tx, rt, run, "credentials");
    n.turn = o.TurnID;
    writeHost(tx, rt, at, n);
  }
}

base::Duration Conversation::unreachableAfter() const {
  return opt_.UnreachableAfter < base::kNanosecond ? kUnreachableAfter : opt_.UnreachableAfter;
}

// Returns when the present unreachable spell began. The first call of a spell sets the mark and
// starts one timer; later calls only read the mark.
base::Time Conversation::unreachableSince(const std::string& runtime_id,
                                          const std::shared_ptr<LiveRun>& run, base::Time at) {
  auto timer = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(run->stateMu);
    if (run->unreachable != base::Time{}) return run->unreachable;
    // The mark and its timer are set under one lock, so reachable() finds both or neither.
    run->unreachable = at;
    run->unreachableTimer = timer;
  }
  const base::Duration after = unreachableAfter();
  // The task owns copies of the run and the timer, so both outlive the wait even if the run is
  // dropped meanwhile.
  tasks_.Start([this, runtime_id, run, at, timer, after](std::stop_token stop) {
    // The service's stop ends the wait as the mark's clearing does.
    std::stop_callback relay(stop, [timer] { timer->request_stop(); });
    // A stopped wait writes nothing; only one that lasted the full limit goes on.
    if (!clock_->SleepFor(base::Context(timer->get_token()), after)) return;
    stillUnreachable(runtime_id, run, at);
  });
  return at;
}

// The timer's end. The run may have changed during the wait, so it checks again that this run is
// still the current one, that the mark is still its own and that the runtime is live.
void Conversation::stillUnreachable(const std::string& runtime_id,
                                    const std::shared_ptr<LiveRun>& run, base::Time since) {
  if (core_.runOf(runtime_id) != run) return;
  // Held across the write, so that no observation batch of the run interleaves with it.
  std::lock_guard input(run->input);
  {
    std::lock_guard lock(run->stateMu);
    // Comparing the time, not just whether a mark is set, stops an old timer from speaking for a
    // newer spell.
    if (run->unreachable != since) return;
  }
  std::string session;
  try {
    st_->CommitDerived([&](store::Tx& tx) {
      session.clear();
      std::optional<model::Runtime> rt = dal::GetRuntime(tx, runtime_id);
      if (!rt || !rt->Live()) return;
      HostNote n = signInNote(tx, *rt, run, "unreachable");
      // tid takes the ID of the stored turn, whereas the turn field set in activityNotes takes the
      // harness's own turn ID.
      if (std::optional<model::Turn> t = dal::RunningTurn(tx, rt->ID)) n.tid = t->ID;
      writeHost(tx, *rt, core_.now(), n);
      // Set last, so a session is notified only when a note was written; the notification itself
      // comes after the commit.
      session = rt->SessionID;
    });
  } catch (const std::exception& e) {
    // Not tried again: the mark stays, so a later unreachable report writes the note.
    log_.Warn("an unreachable gateway was not told",
              {{"runtime", runtime_id}, base::log::Err("error", e)});
    return;
  }
  if (!session.empty()) core_.notify(session);
}

// Ends the unreachable spell; the default time means that there is no mark. Calling it again does
// no harm. A timer that has just finished its wait is still held back by the check in
// stillUnreachable().
void LiveRun::reachable() {
  std::lock_guard lock(stateMu);
  unreachable = base::Time{};
  if (unreachableTimer) {
    unreachableTimer->request_stop();
    unreachableTimer.reset();
  }
}

// ---- the conversation that could not be continued ----

void Conversation::contextLost(store::Tx& tx, base::Time at, const model::Runtime& rt) {
  // With nothing said before this runtime there is no earlier conversation to lose.
  if (!dal::SaidBefore(tx, rt.SessionID, rt.ID)) return;
  HostNote n;
  n.ext = "obs:context-lost";
  n.kind = "context-lost";
  n.text =
      "The earlier conversation could not be continued: this is a new one, and the agent no "
      "longer sees the messages above.";
  writeHost(tx, rt, at, n);
}

void Conversation::continued(store::Tx& tx, const model::Runtime& rt,
                             const std::shared_ptr<LiveRun>& run, const std::string& conversation,
                             base::Time at) {
  if (!run) return;
  std::string resumed;
  {
    std::lock_guard lock(run->stateMu);
    // Taking the value out makes this a single comparison: the first report decides, and later
    // ones find it empty.
    resumed = std::exchange(run->resumes, "");
  }
  // Nothing was to be resumed, or the conversation asked for is the one that came back. Asked for
  // "conv-a" and told "conv-b", it goes on to the note.
  if (resumed.empty() || resumed == conversation) return;
  run->start = true;
  contextLost(tx, at, rt);
}

// ---- which model answered ----

std::string Conversation::refusalModel() { return Trim(LiveText(opt_, "refusal_model")); }

void LiveRun::answered(const std::string& model, const std::string& turn) {
  std::lock_guard lock(stateMu);
  live.AnsweredBy = model;
  // Remembers which model was set at the time, so refusedOn() can tell whether the setting has
  // changed since.
  answeredOn = live.Model;
  answeredIn = turn;
}

std::string LiveRun::turnModel(const std::string& turn) {
  std::lock_guard lock(stateMu);
  // An empty turn must not match an answeredIn that was never set.
  if (!live.AnsweredBy.empty() && !turn.empty() && answeredIn == turn) return live.AnsweredBy;
  return live.Model;
}

// Returns a copy of the live state; AnsweredBy is cleared in the copy alone when the model has
// changed since that answer.
model::Live LiveRun::refusedOn() {
  std::lock_guard lock(stateMu);
  model::Live l = live;
  // The plain comparison comes first because SameModel is false for two empty names, which here
  // mean no change.
  if (answeredOn != live.Model && !SameModel(answeredOn, live.Model)) l.AnsweredBy.clear();
  return l;
}

void LiveRun::fellBack(const std::string& model) {
  std::lock_guard lock(stateMu);
  fallback = model;
}

// Forgets the fallback when another model is set, but does not store the new name. It must run
// before live.Model is replaced: afterwards the names would match and the old fallback would stay.
void LiveRun::setModel(const std::string& model) {
  if (model.empty()) return;
  std::lock_guard lock(stateMu);
  if (!SameModel(model, live.Model)) fallback.clear();
}

// The model asked for last: the fallback if there was one, otherwise the live model.
std::string LiveRun::missingModel() {
  std::lock_guard lock(stateMu);
  return fallback.empty() ? live.Model : fallback;
}

}  // namespace quav::session::service
