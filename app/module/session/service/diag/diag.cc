/*
 * Keeps a bounded list of events in memory for the last run of each session, and answers
 * diagnostics reads from it together with the stored session, its runtime row, the live version
 * and the error tail. A run's record must be kept first; notes that name another run are then
 * returned to their caller but not recorded. Event text is redacted and folded to one line before
 * it is stored. The map's lock and a record's lock are taken one after the other, never nested.
 */
#include "app/module/session/service/diag/diag.h"

#include <deque>
#include <exception>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/observation.h"
#include "app/module/session/launcher/redact.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::session::diag {

namespace {

// Counts as one character, which is why the cut is made at kMaxLine - 1.
constexpr std::string_view kEllipsis = "…";

// Takes an unsigned byte, so the bytes of multi-byte characters, all 128 or above, never match.
bool Separator(unsigned char c) { return c < 32 || c == 127 || c == ' '; }

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

}  // namespace

// Folds each run of spaces and control characters into one space and drops those at either end:
// "a\n\n b" becomes "a b". Text longer than kMaxLine characters is cut and ends in an ellipsis.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t runes = 0;
  // Remembered on the way, since whether the text is too long is known only once more characters
  // follow.
  size_t cut = std::string::npos;  // where the 299th character ends, once there are that many
  size_t i = 0;
  while (i < text.size()) {
    if (Separator(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    // The space is added only before a further piece, so none leads or trails, and it counts
    // towards the limit.
    if (!out.empty()) {
      out.push_back(' ');
      if (++runes == kMaxLine - 1) cut = out.size();
    }
    while (i < text.size() && !Separator(static_cast<unsigned char>(text[i]))) {
      // A separator is one byte and never part of a longer sequence, so a piece ends on a
      // character boundary; an invalid byte counts as one character, as it would when printed.
      const size_t n = base::DecodeRune(text.substr(i)).size;
      out.append(text.substr(i, n));
      i += n;
      if (++runes == kMaxLine - 1) cut = out.size();
    }
  }
  // Exactly kMaxLine characters stay whole; one more, and kMaxLine - 1 are kept with the ellipsis.
  if (runes > kMaxLine) {
    out.resize(cut);
    out.append(kEllipsis);
  }
  return out;
}

// One run's record. mu guards events, dropped and version; runtime_id and secrets never change
// after creation and are read without it.
struct Diagnostics::Record {
  Record(std::string runtime, std::vector<std::string> secret_values)
      : runtime_id(std::move(runtime)), secrets(std::move(secret_values)) {}

  const std::string runtime_id;
  const std::vector<std::string> secrets;

  std::mutex mu;  // guards events, dropped, version
  std::deque<Event> events;
  // Set once events of the run are missing here; the read reports it as truncated.
  bool dropped = false;
  std::string version;
};

Diagnostics::Diagnostics(LiveSecrets live_secrets) : live_secrets_(std::move(live_secrets)) {}

// Replaces the session's record of an earlier run. A caller still holding the old one can finish
// with it, as it is shared.
void Diagnostics::put(const std::string& session_id, std::shared_ptr<Record> record) {
  std::lock_guard lock(mu_);
  records_[session_id] = std::move(record);
}

std::shared_ptr<Diagnostics::Record> Diagnostics::recordOf(const std::string& session_id,
                                                           const std::string& runtime_id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(session_id);
  // A late note from an earlier run finds nothing, so it cannot land in the current run's record.
  if (it == records_.end() || it->second->runtime_id != runtime_id) return nullptr;
  return it->second;
}

// Starts with no events, so keeping the same run again discards what was noted.
void Diagnostics::Keep(const std::string& session_id, const std::string& runtime_id,
                       std::vector<std::string> secrets) {
  put(session_id, std::make_shared<Record>(runtime_id, std::move(secrets)));
}

void Diagnostics::KeepLeftBehind(const std::string& session_id, const std::string& runtime_id,
                                 const Event& exit) {
  auto record = std::make_shared<Record>(runtime_id, std::vector<std::string>{});
  // Only the exit is known of such a run, so its list is marked incomplete from the start. The
  // record needs no lock until put() shares it.
  record->dropped = true;
  record->events.push_back(
      Event{exit.At, exit.Kind, OneLine(launcher::Redact(exit.Text, record->secrets))});
  put(session_id, std::move(record));
}

std::string Diagnostics::Redact(const std::string& session_id, const std::string& runtime_id,
                                std::string_view text) {
  std::optional<std::vector<std::string>> live;
  if (live_secrets_) live = live_secrets_(runtime_id);
  // A live list wins even when it is empty; the secrets kept with the record serve once the run
  // has no live ones. This callback runs with neither lock held.
  if (live) return launcher::Redact(text, *live);
  if (auto record = recordOf(session_id, runtime_id)) {
    return launcher::Redact(text, record->secrets);
  }
  return launcher::Redact(text, {});
}

std::string Diagnostics::Note(const std::string& session_id, const std::string& runtime_id,
                              std::string_view kind, std::string_view text, base::Time at) {
  // Redacted before folding, because folding can cut a secret in two or change its whitespace, and
  // it would no longer match.
  std::string folded = OneLine(Redact(session_id, runtime_id, text));
  if (auto record = recordOf(session_id, runtime_id)) {
    std::lock_guard lock(record->mu);
    // At the limit the oldest event makes room, so the latest ones are kept.
    if (record->events.size() >= kMaxEvents) {
      record->events.pop_front();
      record->dropped = true;
    }
    record->events.push_back(Event{at, std::string(kind), folded});
  }
  // Returned even when no record took it, so the caller can use the cleaned text.
  return folded;
}

void Diagnostics::NoteVersion(const std::string& session_id, const std::string& runtime_id,
                              std::string_view version) {
  // An empty version does not erase one already known.
  if (version.empty()) return;
  if (auto record = recordOf(session_id, runtime_id)) {
    std::lock_guard lock(record->mu);
    record->version = version;
  }
}

// Gives the cleaned text only when the run's last event is a retry or a wait for the network, and
// none otherwise. It records nothing itself.
std::optional<std::string> Diagnostics::SettleNetwork(const std::string& session_id,
                                                      const std::string& runtime_id,
                                                      std::string_view text) {
  auto record = recordOf(session_id, runtime_id);
  if (!record) return std::nullopt;
  {
    std::lock_guard lock(record->mu);
    if (record->events.empty()) return std::nullopt;
    const std::string& last = record->events.back().Kind;
    if (last != "retry" && last != "waiting_network") return std::nullopt;
  }
  return OneLine(Redact(session_id, runtime_id, text));
}

std::optional<Diagnostics::Snapshot> Diagnostics::Of(const std::string& session_id,
                                                     const std::string& runtime_id) {
  auto record = recordOf(session_id, runtime_id);
  if (!record) return std::nullopt;
  // The events are copied under the lock, so the snapshot stays steady while notes go on.
  std::lock_guard lock(record->mu);
  return Snapshot{{record->events.begin(), record->events.end()}, record->dropped, record->version};
}

std::string WarningKind(const harness::Observation& o) {
  // A path decides first, so a deprecation notice that names a file is still a "config_warning".
  if (!o.Path.empty()) return "config_warning";
  if (base::AsciiLower(o.Text).find("deprecat") != std::string::npos) return "deprecation";
  return "warning";
}

std::string WarningText(const harness::Observation& o) {
  if (o.Path.empty()) return o.Text;
  return o.Path + ": " + o.Text;
}

// Attempt 2 of 5 that ended unreachable with the text "timeout" gives "retrying, attempt 2 of 5:
// the gateway or provider cannot be reached (timeout)".
std::string RetryText(const harness::Observation& o) {
  std::string text = "retrying";
  // Without an attempt number the total is left out as well.
  if (o.Attempt > 0) {
    text += ", attempt " + std::to_string(o.Attempt);
    if (o.Attempts > 0) text += " of " + std::to_string(o.Attempts);
  }
  if (o.End == harness::EndCredentials) {
    text += ": the credentials were refused";
  } else if (o.End == harness::EndUnreachable) {
    text += ": the gateway or provider cannot be reached";
  }
  return WithWords(std::move(text), o);
}

std::string WithWords(std::string text, const harness::Observation& o) {
  // The first of the two that is not blank is used, never both.
  for (const std::string* words : {&o.Text, &o.Error}) {
    std::string trimmed = Trimmed(*words);
    if (!trimmed.empty()) return text + " (" + trimmed + ")";
  }
  return text;
}

std::string RefusedRequestText(const harness::Observation& o) {
  // An adapter may leave the kind empty, which reads as a question everywhere else too.
  std::string text = "declined a " + std::string(harness::RequestKindOf(o)) + " request";
  if (!o.ClosedReason.empty()) text += " (" + o.ClosedReason + ")";
  std::string words = Trimmed(o.Text);
  if (!words.empty()) text += ": " + words;
  return text;
}

std::string RefusalText(const harness::Observation& o) {
  std::string text = "a safety classifier refused the request";
  if (!o.Model.empty()) text += "; the harness falls back to " + o.Model;
  return WithWords(std::move(text), o);
}

namespace {

// What the read needs of the store, looked up in one read transaction.
struct Looked {
  std::optional<model::Session> session;
  // The run asked for, or else the session's current one; empty when it has not run.
  std::string runtime_id;
  std::optional<model::Runtime> runtime;
};

Looked Look(store::Store& st, const std::string& id, const std::optional<std::string>& runtime_id) {
  Looked l;
  try {
    // One transaction, so the session's current run and the runtime row belong to the same state.
    // The early returns leave later fields empty, and Read() picks its refusal from the first one
    // missing.
    st.Read([&](store::Tx& tx) {
      l.session = dal::GetSession(tx, id);
      if (!l.session) return;
      l.runtime_id = runtime_id ? *runtime_id : l.session->RuntimeID;
      if (l.runtime_id.empty()) return;
      l.runtime = dal::GetRuntime(tx, l.runtime_id);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return l;
}

}  // namespace

api::ReadSessionDiagnosticsResult Read(Diagnostics& d, const Sources& s,
                                       const api::ReadSessionDiagnosticsRequest& req) {
  hostcontract::CheckID("id", req.ID);
  // An empty runtime_id in the query names no runtime, as when it is left out.
  std::optional<std::string> asked;
  if (req.RuntimeID && !req.RuntimeID->empty()) {
    hostcontract::CheckID("runtime_id", *req.RuntimeID);
    asked = *req.RuntimeID;
  }

  const Looked l = Look(*s.Store, req.ID, asked);
  if (!l.session) throw fail::SessionNoSessionDevice(req.ID);
  if (l.runtime_id.empty()) throw fail::SessionHasNotRunYet();
  // A runtime of another session is refused just like one that does not exist.
  if (!l.runtime || l.runtime->SessionID != req.ID) {
    throw fail::SessionHasNoRuntime(l.runtime_id);
  }
  const bool current = l.runtime_id == l.session->RuntimeID;

  api::ReadSessionDiagnosticsResult r;
  r.RuntimeID = l.runtime_id;
  // Present even when nothing was kept, so the answer carries an empty list rather than none.
  r.Events.emplace();

  std::string version;
  if (s.LiveVersion) version = s.LiveVersion(l.runtime_id);

  if (auto kept = d.Of(req.ID, l.runtime_id)) {
    for (const Event& e : kept->Events) {
      auto out = std::make_shared<api::DiagnosticEvent>();
      out->At = hostcontract::Timestamp(e.At);
      out->Kind = e.Kind;
      out->Text = e.Text;
      r.Events->push_back(std::move(out));
    }
    r.Truncated = kept->Dropped;
    // The live version goes first; the noted one serves when the run no longer gives any.
    if (version.empty()) version = kept->Version;
  } else {
    r.NotKept = current
                    ? "the host restarted since this run, and keeps nothing of a run from before"
                    : "this is an earlier run of the session; the host keeps only the last run's";
    r.Truncated = true;
  }
  if (!version.empty()) r.HarnessVersion = version;

  // A launcher that cannot give a tail leaves stderr empty; the read still answers.
  std::optional<launcher::ErrorTail> tail;
  if (s.Tail) {
    try {
      tail = s.Tail(l.runtime_id);
    } catch (const std::exception&) {
      tail.reset();
    }
  }
  if (tail) {
    // Events were redacted when noted, but the tail comes raw and is redacted here. It is not
    // folded, so its line breaks stay.
    r.Stderr = d.Redact(req.ID, l.runtime_id, tail->Text);
    if (tail->Dropped) r.Truncated = true;
  }
  return r;
}

}  // namespace quav::session::diag
