// Run diagnostics of the session service: for the latest run of every session, a short record
// kept in memory from the run's start until the session's next run starts (the last 200 notable
// events, the harness version the run reported and the run's secret values, so that texts can
// still be redacted after the run ended), the service's redaction of harness texts, and the
// read of a session's diagnostics for the API.
//
// Nothing here is stored: after a host restart only the runs taken up again at start have a
// record. What this package needs of a live run (its secrets, its reported version, the
// launcher's error tail) comes in as callbacks, so it knows nothing of the service that holds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/launcher/launcher.h"
#include "base/time.h"

namespace quav::api {
struct ReadSessionDiagnosticsRequest;
struct ReadSessionDiagnosticsResult;
}  // namespace quav::api

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::session::harness {
struct Observation;
}  // namespace quav::session::harness

namespace quav::session::diag {

// Events a record keeps; the oldest goes when one more arrives.
inline constexpr size_t kMaxEvents = 200;
// Characters (code points) of a folded text, at most.
inline constexpr size_t kMaxLine = 300;

// The text on one line: split at every control character (below 32, and 127) and space, the
// non-empty pieces joined by single spaces; more than 300 characters are cut to the first 299
// and "…".
std::string OneLine(std::string_view text);

// One notable event of a run; Text is redacted and on one line.
struct Event {
  base::Time At{};
  std::string Kind;
  std::string Text;
};

// The records of the sessions' latest runs. Safe for any number of threads.
class Diagnostics {
 public:
  // The secret values of the runtime's live run; nullopt when it has none.
  using LiveSecrets =
      std::function<std::optional<std::vector<std::string>>(const std::string& runtime_id)>;

  // A null live_secrets reads as no live run ever.
  explicit Diagnostics(LiveSecrets live_secrets);

  // A fresh record for a run that just started, replacing the session's earlier one.
  void Keep(const std::string& session_id, const std::string& runtime_id,
            std::vector<std::string> secrets);
  // A record for a run an earlier host left: it does not cover the whole run (dropped) and holds
  // the one "exit" event, no secrets.
  void KeepLeftBehind(const std::string& session_id, const std::string& runtime_id,
                      const Event& exit);

  // Adds the event when the session's record belongs to the runtime, and returns its folded,
  // redacted text, which the caller puts on the live run's diagnostic line. Never fails.
  std::string Note(const std::string& session_id, const std::string& runtime_id,
                   std::string_view kind, std::string_view text, base::Time at);
  // The version the run reported, kept when the record belongs to the runtime and the version
  // is not empty.
  void NoteVersion(const std::string& session_id, const std::string& runtime_id,
                   std::string_view version);
  // As a turn ends: when the record's newest event is a retry or a wait for the network, the
  // run's new live line (the text redacted and folded; empty clears it); otherwise nullopt, and
  // the line stays as it is.
  std::optional<std::string> SettleNetwork(const std::string& session_id,
                                           const std::string& runtime_id, std::string_view text);
  // The text without the run's secrets (those of its live run, else those of the session's
  // record when it belongs to the runtime) and without anything that looks like a credential.
  std::string Redact(const std::string& session_id, const std::string& runtime_id,
                     std::string_view text);

  // A copy of the session's record when it belongs to the runtime.
  struct Snapshot {
    std::vector<Event> Events;  // oldest first
    bool Dropped = false;       // older events were dropped, or the record misses part of the run
    std::string Version;        // empty until reported
  };
  std::optional<Snapshot> Of(const std::string& session_id, const std::string& runtime_id);

 private:
  struct Record;

  // The session's record when it belongs to the runtime, else null.
  std::shared_ptr<Record> recordOf(const std::string& session_id, const std::string& runtime_id);
  void put(const std::string& session_id, std::shared_ptr<Record> record);

  const LiveSecrets live_secrets_;
  // Guards records_ only; released before a record's own lock is taken, and never held while the
  // live-secrets callback runs.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Record>> records_;  // by session id
};

// The kind of a warning's event: "config_warning" when it names a file, else "deprecation" when
// its text speaks of deprecation (any letter case), else "warning".
std::string WarningKind(const harness::Observation& o);
// A warning's event text: its path and ": " before its text when it names a file.
std::string WarningText(const harness::Observation& o);
// "retrying", the attempt ("attempt 2 of 5") when given, what went wrong for refused
// credentials and an unreachable provider, then the report's words.
std::string RetryText(const harness::Observation& o);
// The text with the report's first non-blank words (Text, else Error) in parentheses.
std::string WithWords(std::string text, const harness::Observation& o);
// The text of a request the harness asked for and then declined itself.
std::string RefusedRequestText(const harness::Observation& o);
// The text of a request a safety classifier refused, with the fallback model when named.
std::string RefusalText(const harness::Observation& o);

// What the read of a session's diagnostics needs of the service.
struct Sources {
  store::Store* Store = nullptr;
  // The launcher's standard-error tail of the runtime, nullopt when there is none.
  std::function<std::optional<launcher::ErrorTail>(const std::string& runtime_id)> Tail;
  // The version the runtime's live run reports; "" without a live run or a version.
  std::function<std::string(const std::string& runtime_id)> LiveVersion;
};

// The diagnostics of a session's run (its current one unless the request names another): the
// events of its record, the harness version and the redacted standard-error tail; when no record
// is kept, why. Refusals are the catalogue's typed errors.
api::ReadSessionDiagnosticsResult Read(Diagnostics& d, const Sources& s,
                                       const api::ReadSessionDiagnosticsRequest& req);

}  // namespace quav::session::diag
