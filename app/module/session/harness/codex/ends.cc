// What a turn's health and cost come to: the end reason of a failed turn, the activity shown
// while Codex retries or waits for the network, the context's size and the turn's token use,
// and the before and after of a context compaction.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/ascii.h"
#include "base/record_json.h"

namespace quav::session::harness::codex {
namespace {

// Matches case exactly, so callers lower the text with AsciiLower first and pass parts already in
// lower case.
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Counts from the program are summed without overflowing.
int64_t Add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both numbers have the same sign, so the sign of b alone tells which
  // limit to hold at.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t Sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // A difference overflows only when the signs differ: taking away a negative b runs past the top,
  // a positive one past the bottom.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The whole string must fit an int. Digits too many for one give 0, which is also what an attempt
// without a count shows.
int Number(const std::string& digits) {
  int out = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (err != std::errc() || end != digits.data() + digits.size()) return 0;
  return out;
}

struct CodeReason {
  std::string_view code;
  EndReason reason;
};

// Matched without regard to ASCII case, and only after the HTTP status and the missing-variable
// check have decided nothing. A code not listed here, such as "other", leaves the reason to the
// words of the message.
constexpr CodeReason kCodes[] = {
    {"cyberPolicy", EndRefused},
    {"tooManyDenials", EndRefused},
    {"unauthorized", EndCredentials},
    {"modelNotFound", EndModel},
    {"modelNotAvailable", EndModel},
    {"quotaExceeded", EndLimited},
    {"rateLimitExceeded", EndLimited},
    {"usageLimitExceeded", EndLimited},
    {"contextWindowExceeded", EndContextFull},
    {"streamDisconnected", EndUnreachable},
    {"httpConnectionFailed", EndUnreachable},
    {"httpResponseStreamFailed", EndUnreachable},
    {"responseStreamDisconnected", EndUnreachable},
    {"responseTooManyFailedAttempts", EndUnreachable},
    {"responseStreamConnectionFailed", EndUnreachable},
};

// The one member of an object-shaped "codexErrorInfo".
struct InfoDetail {
  // 0 stands for no status, so the one beside the error info stays in force.
  int64_t HTTPStatusCode = 0;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"httpStatusCode", &InfoDetail::HTTPStatusCode, rpcjson::kWhole, rj::kLenient}};
};

// An object-shaped "status" of thread/status/changed.
struct StatusLine {
  std::string Type;
  std::string Message;
  std::optional<TurnError> Error;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &StatusLine::Type, rj::kLenient},
                 rj::Member{"message", &StatusLine::Message, rj::kLenient},
                 rj::Member{"error", &StatusLine::Error, rj::kLenient}};
};

// What a compaction reads of its item.
struct CompactionItem {
  std::string ID;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"id", &CompactionItem::ID, rj::kLenient}};
};

}  // namespace

// Weighs the evidence in a fixed order and stops at the first match: HTTP status, missing
// environment variable, code, then words in the message. Moving a step changes results:
// "cyberPolicy" with status 403 gives EndCredentials because the status is asked before the table.
EndReason TurnError::reason() const {
  std::string code;
  int64_t status = HTTPStatusCode;
  if (Info.is_string()) {
    code = Info.get<std::string>();
  } else if (Info.is_object() && !Info.empty()) {
    // Codex sends one member; with more, the first by name decides.
    auto first = Info.begin();
    code = first.key();
    // A member whose value can't be read as a record, or that has no status, must not fail the
    // whole error: the code still counts and the outer status is kept.
    const InfoDetail detail =
        rpcjson::ReadTreeRecord<InfoDetail>(first.value()).value_or(InfoDetail{});
    if (detail.HTTPStatusCode != 0) status = detail.HTTPStatusCode;
  }
  // Asked before the table because the connection codes say less: "httpConnectionFailed" with 401
  // inside is EndCredentials, not EndUnreachable.
  if (status == 401 || status == 403) return EndCredentials;
  if (status == 429) return EndLimited;
  if (missingEnvVar(Message)) return EndCredentials;
  for (const CodeReason& c : kCodes) {
    if (base::EqualFoldAscii(code, c.code)) return c.reason;
  }
  const std::string m = base::AsciiLower(Message);
  // Comes before the 401 test so that a message holding both is told as signed out.
  if (Contains(m, "not logged in") || Contains(m, "not signed in")) return EndSignedOut;
  if (Contains(m, "401") || Contains(m, "403") || Contains(m, "unauthorized"))
    return EndCredentials;
  // The word "model" alone is not enough: "the model is busy" passes by and ends as EndOther.
  if (Contains(m, "model") &&
      (Contains(m, "not available") || Contains(m, "not found") || Contains(m, "does not exist"))) {
    return EndModel;
  }
  if (Contains(m, "context window") || Contains(m, "context length")) return EndContextFull;
  if (Contains(m, "usage limit") || Contains(m, "rate limit")) return EndLimited;
  // These statuses are a last resort, after code and message. A 502 whose message speaks of a rate
  // limit has already returned EndLimited.
  if (status >= 500 || status == 408 || Contains(m, "waiting for network") ||
      Contains(m, "econnrefused") || Contains(m, "connection failed")) {
    return EndUnreachable;
  }
  return EndOther;
}

// Builds the observation and leaves sending it to the caller. A status other than "completed" and
// "interrupted", even an unknown one, counts as a failure.
Observation AppServerRun::turnEnd(const std::string& status,
                                  const std::optional<TurnError>& error) const {
  Observation o;
  if (status == "completed") {
    o.Kind = KindTurnEnded;
    o.End = EndCompleted;
    return o;
  }
  o.Kind = KindTurnFailed;
  // The error is passed over here: an interrupted turn is EndStopped whatever came with it.
  if (status == "interrupted") {
    o.Error = "interrupted";
    o.End = EndStopped;
    return o;
  }
  const bool said = error && !error->Message.empty();
  // An empty message gives way to the status, so the text reads "codex: failed", while the reason
  // is still taken from the error when there is one.
  o.Error = "codex: " + (said ? error->Message : status);
  o.End = error ? error->reason() : EndOther;
  return o;
}

// Turns an "error" or "thread/status/changed" event into one activity observation and records it
// on the turn, where clearActivityLocked later looks. Other methods change nothing.
void AppServerRun::activityLocked(const std::shared_ptr<RootTurn>& turn, const std::string& method,
                                  const Event& e) {
  if (!turn) return;
  TurnError err;
  if (e.Error) {
    err = *e.Error;
    // A nested error takes the place of the event's own message, but the event's status still
    // fills in when the nested one has none.
    if (err.HTTPStatusCode == 0) err.HTTPStatusCode = e.HTTPStatusCode;
  } else {
    err.Message = e.Message;
    err.HTTPStatusCode = e.HTTPStatusCode;
  }
  Observation o;
  o.Kind = KindActivity;
  o.TurnID = turn->id;
  o.Text = err.Message;
  if (method == "thread/status/changed") {
    std::string type;
    std::string message;
    std::optional<TurnError> status_error;
    if (e.Status.is_string()) {
      type = e.Status.get<std::string>();
    } else if (std::optional<StatusLine> line = rpcjson::ReadTreeRecord<StatusLine>(e.Status)) {
      type = std::move(line->Type);
      message = std::move(line->Message);
      status_error = std::move(line->Error);
    }
    // Without a readable type nothing is known to have changed, so the activity shown stays.
    if (type.empty()) return;
    if (type != "systemError") {
      clearActivityLocked(turn);
      return;
    }
    o.Activity = ActivityWaitingNetwork;
    o.End = EndUnreachable;
    if (!message.empty()) o.Text = message;
    // The nested error replaces both the text and the default reason, even when the status line
    // had a message of its own.
    if (status_error) {
      o.Text = status_error->Message;
      o.End = status_error->reason();
    }
  } else if (method == "error") {
    // Asked here alone: a status line's own error, or none, decides its reason.
    o.End = err.reason();
    // Takes both "Reconnecting... 2/5" and "reconnecting 3 / 9". Static, so the pattern is
    // compiled once.
    static const re2::RE2 reconnect(R"((?i)reconnecting(?:\.{3})?\s*(\d+)\s*/\s*(\d+))");
    std::string attempt;
    std::string attempts;
    if (Contains(base::AsciiLower(err.Message), "waiting for network")) {
      o.Activity = ActivityWaitingNetwork;
      o.End = EndUnreachable;
    } else if (re2::RE2::PartialMatch(err.Message, reconnect, &attempt, &attempts)) {
      o.Activity = ActivityRetrying;
      o.Attempt = Number(attempt);
      o.Attempts = Number(attempts);
    } else if (e.WillRetry) {
      o.Activity = ActivityRetrying;
    } else {
      // Still sent, with the message and reason, so that an error without a retry both ends the
      // shown activity and says why.
      o.Activity = ActivityNone;
    }
  } else {
    return;
  }
  // Must precede the emit, which moves the observation away.
  turn->activity = o.Activity;
  emit(std::move(o));
}

void AppServerRun::clearActivityLocked(const std::shared_ptr<RootTurn>& turn) {
  // A turn that is stale, ended or being stopped keeps its activity, and one that shows none sends
  // nothing, so repeated calls are quiet.
  if (!turn || turn != active || turn->ended || turn->stop || turn->activity == ActivityNone) {
    return;
  }
  turn->activity = ActivityNone;
  Observation o;
  o.Kind = KindActivity;
  o.TurnID = turn->id;
  o.Activity = ActivityNone;
  emit(std::move(o));
}

// The event's last call does two things: its total replaces the run's context size, while its
// parts are added to the turn's usage. A total of zero or less is ignored whole, its parts
// included.
void AppServerRun::tokenUsageLocked(const std::shared_ptr<RootTurn>& turn, const Event& e) {
  if (!turn || turn != active || turn->ended || !e.Last || e.Last->Total <= 0) return;
  const CallUsage& last = *e.Last;
  tokens = last.Total;
  harness::Usage& usage = turn->usage ? *turn->usage : turn->usage.emplace();
  // Input counts just the tokens outside the cache: 1000 sent, 300 cached and 100 written give
  // 600. When the cache parts exceed the input, the call adds 0 and does not lower the sum.
  usage.Input =
      Add(usage.Input, std::max<int64_t>(0, Sub(Sub(last.Input, last.Cached), last.CacheWrite)));
  usage.CacheRead = Add(usage.CacheRead, last.Cached);
  usage.CacheWrite = Add(usage.CacheWrite, last.CacheWrite);
  usage.Output = Add(usage.Output, last.Output);
  usage.Reasoning = Add(usage.Reasoning, last.Reasoning);
  // Each update before the report overwrites the size after, so the latest one is told. The report
  // goes out ahead of the context observation below.
  if (turn->compaction && !turn->compaction->reported) {
    turn->compaction->after = tokens;
    reportCompactionLocked(turn);
  }
  Observation o;
  o.Kind = KindContext;
  o.TurnID = turn->id;
  o.Tokens = tokens;
  o.Window = e.Window.value_or(0);
  o.Compacted = turn->shrunk;
  emit(std::move(o));
}

// Takes the current context size as the size before and replaces an earlier boundary, reported or
// not. The item id stays empty until an item claims the boundary.
void AppServerRun::beginCompactionLocked(const std::shared_ptr<RootTurn>& turn) {
  if (!turn) return;
  CompactionBoundary boundary;
  boundary.before = tokens;
  turn->compaction = std::move(boundary);
  Observation o;
  o.Kind = KindActivity;
  o.TurnID = turn->id;
  o.Activity = ActivityCompacting;
  emit(std::move(o));
}

void AppServerRun::reportCompactionLocked(const std::shared_ptr<RootTurn>& turn) {
  if (!turn || !turn->compaction) return;
  CompactionBoundary& b = *turn->compaction;
  // Completion and the token count may come in either order, so both paths call here and whichever
  // is last gets through. The reported flag then stops a second report.
  if (!b.completed || b.reported || b.after <= 0) return;
  b.reported = true;
  Observation o;
  o.Kind = KindCompaction;
  o.TurnID = turn->id;
  o.Compaction = CompactionDone;
  o.TokensBefore = b.before;
  o.Tokens = b.after;
  emit(std::move(o));
}

void AppServerRun::compactionItemLocked(const std::shared_ptr<RootTurn>& turn, const Json& item,
                                        bool completed) {
  if (!turn || turn != active || turn->ended) return;
  const std::string id =
      rpcjson::ReadTreeRecord<CompactionItem>(item).value_or(CompactionItem{}).ID;
  // A boundary without an id is adopted by the first item to arrive, so a compaction begun by
  // request is not announced twice. A different id begins a new boundary, as does a completion
  // that had no start.
  if (!turn->compaction || (!turn->compaction->item.empty() && turn->compaction->item != id)) {
    beginCompactionLocked(turn);
  }
  turn->compaction->item = id;
  if (!completed) return;
  turn->shrunk = true;
  turn->compaction->completed = true;
  reportCompactionLocked(turn);
}

}  // namespace quav::session::harness::codex
