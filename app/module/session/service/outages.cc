// Harness outages: the stopped sessions read from the store, grouped by harness, told whether
// the harness works again, and shown as device checks and desktop notices.
#include "app/module/session/service/outages.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/settings_read.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/model/devices.h"

namespace quav::session::service {

namespace {

// Signals about failed, committed and completed turns only change in-memory sets and times under
// mu_; the store is read later, when a check or notice is asked for. outagesNow then takes the
// stopped sessions, groups them by harness and compares their failures with the harness's last
// completed turn to settle cause, episode and recovery. Device checks and desktop notices are both
// rendered from that one result. The store reads need the caller's transaction, which OutageChecks
// opens for itself.
constexpr size_t kCheckText = 200;     // the most characters of a check's error and titles
constexpr size_t kCheckSessions = 20;  // the stopped sessions a check lists

struct Cause {
  const char* word;
  const char* sentence;
};

// Any reason without its own case comes out as "limited", so callers must pass outage reasons
// only. A new outage reason needs a case here and a place in the list SentenceOf walks.
Cause CauseOf(model::EndReason r) {
  switch (r) {
    case model::EndReason::kSignedOut:
      return {"signed_out", "It is not signed in: run it in a terminal and sign in."};
    case model::EndReason::kCredentials:
      return {"credentials",
              "The gateway or provider refused its credentials: check the key or token in its "
              "settings, or top up its quota."};
    case model::EndReason::kUnreachable:
      return {"unreachable",
              "It cannot reach its gateway or provider: check the network and the address in its "
              "settings."};
    default:
      return {"limited", "It reached a usage or rate limit: wait for it to reset, or raise it."};
  }
}

// Finds the sentence by going back from word to reason, because an Outage keeps only the word. An
// unknown word gives an empty sentence.
std::string SentenceOf(const std::string& word) {
  for (model::EndReason r : {model::EndReason::kSignedOut, model::EndReason::kCredentials,
                             model::EndReason::kUnreachable, model::EndReason::kLimited}) {
    if (word == CauseOf(r).word) return CauseOf(r).sentence;
  }
  return "";
}

// At most `max` characters (code points): past that its first max-1 and "…".
std::string Cut(const std::string& text, size_t max) {
  if (base::RuneCount(text) <= max) return text;
  size_t at = 0;
  // Whole code points are stepped over, so a multi-byte character is never split. With max 200,
  // 199 are kept and the ellipsis is the 200th. Writing n + 1 < max avoids the unsigned wrap that
  // max - 1 would have at 0.
  for (size_t n = 0; n + 1 < max; ++n)
    at += base::DecodeRune(std::string_view(text).substr(at)).size;
  return text.substr(0, at) + "…";
}

// UTC, RFC 3339, the fraction to the nanosecond without trailing zeros, none for a whole second.
std::string Episode(base::Time t) {
  // Rounding down, not toward zero, keeps the remainder non-negative for times before the epoch
  // too.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string whole = base::FormatRFC3339(secs);  // ends in "Z"
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  if (nanos == 0) return whole;
  // Padding to nine digits keeps the leading zeros: 1500000 ns becomes "001500000", then "0015"
  // once trimmed. The trimming stops because nanos is not zero here.
  std::string fraction = fmt::format("{:09d}", nanos);
  while (fraction.back() == '0') fraction.pop_back();
  whole.insert(whole.size() - 1, "." + fraction);
  return whole;
}

std::string Count(size_t n) { return n == 1 ? "1 session" : fmt::format("{} sessions", n); }

// The session id breaks ties, so sessions stopped at the same instant are listed in the same order
// on each read.
bool Earlier(const dal::Stopped& a, const dal::Stopped& b) {
  if (a.Since != b.Since) return a.Since < b.Since;
  return a.SessionID < b.SessionID;
}

}  // namespace

Outages::Outages(Core& core, Needs needs) : Part(core), needs_(std::move(needs)) {}

void Outages::failed(const std::string& session_id) {
  std::lock_guard lock(mu_);
  cand_.insert(session_id);
  // While the id is in this set, stopped() will not drop the candidate even if its read does not
  // find it.
  fresh_.insert(session_id);
}

void Outages::committed(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // The session stays a candidate; the next read of the store decides whether it is still stopped.
  fresh_.erase(session_id);
}

void Outages::completed(const std::string& harness, base::Time at) {
  if (harness.empty()) return;
  std::lock_guard lock(mu_);
  base::Time& ok = lastOK_[harness];
  // Completions reported out of order cannot move the time back.
  if (at > ok) ok = at;
  // From here on lastCompleted answers for this harness from memory, without asking the store.
  read_.insert(harness);
}

std::vector<dal::Stopped> Outages::stopped(store::Tx& tx) {
  bool seeded = false;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    seeded = seeded_;
    // The ids are copied so that the lock is free during the store read below.
    ids.assign(cand_.begin(), cand_.end());
  }
  std::vector<dal::Stopped> out = seeded ? dal::StoppedAmong(tx, ids) : dal::StoppedByOutage(tx);
  std::lock_guard lock(mu_);
  std::set<std::string> found;
  for (const dal::Stopped& s : out) found.insert(s.SessionID);
  // Only the ids copied leave: one that failed meanwhile stays a candidate, and so does one whose
  // failing write this read may have come before.
  for (const std::string& id : ids) {
    if (!found.contains(id) && !fresh_.contains(id)) cand_.erase(id);
  }
  cand_.insert(found.begin(), found.end());
  // Set only after the read has returned: if it throws, the next call scans the whole store again.
  seeded_ = true;
  return out;
}

base::Time Outages::lastCompleted(store::Tx& tx, const std::string& harness) {
  {
    std::lock_guard lock(mu_);
    if (read_.contains(harness)) return lastOK_[harness];
  }
  std::optional<base::Time> at = dal::LastCompleted(tx, harness);
  {
    std::lock_guard lock(mu_);
    read_.insert(harness);
    base::Time& ok = lastOK_[harness];
    // A completion may have been noted while the lock was free, so the later time wins. With no
    // completed turn the zero time stays and is remembered, and the store is not asked again.
    if (at && *at > ok) ok = *at;
    return ok;
  }
}

bool Outages::automatic() { return LiveText(opt_, "outage_continue") == "auto"; }

std::vector<Outages::Outage> Outages::outagesNow(store::Tx& tx) {
  std::map<std::string, std::vector<dal::Stopped>> by;
  for (dal::Stopped& s : stopped(tx)) by[s.Harness].push_back(std::move(s));
  // The setting is asked only of an outage there is.
  const bool automatic_continue = !by.empty() && automatic();
  std::vector<Outage> out;
  for (auto& [harness, list] : by) {
    const base::Time completed = lastCompleted(tx, harness);
    std::sort(list.begin(), list.end(), Earlier);
    const dal::Stopped* last = &list.front();
    for (const dal::Stopped& s : list) {
      // The cause comes from the latest failure, which need not be the last in Since order. On
      // equal times the earlier one in the list is kept.
      if (s.FailedAt > last->FailedAt) last = &s;
    }
    Outage o;
    o.harness = harness;
    bool any_after = false;
    for (const dal::Stopped& s : list) {
      // A failure at the very instant of the completion counts as before it. Failures at +1 s and
      // +2 s with a completion at +3 s mean recovered; one more failure at +4 s turns the outage
      // down again, with only that session setting the episode.
      if (s.FailedAt <= completed) continue;
      if (!any_after || s.Since < o.episode) o.episode = s.Since;
      any_after = true;
    }
    o.recovered = !any_after;
    if (o.recovered) o.episode = list.front().Since;
    // While the host continues the sessions by itself, the outage stays down.
    if (o.recovered && automatic_continue) o.recovered = false;
    o.cause = CauseOf(last->Reason).word;
    o.err = Conversation::oneLine(last->Error);
    o.stopped = std::move(list);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<api::DeviceCheck> Outages::OutageChecks(const base::Context& ctx) {
  if (ctx.Done()) return {};
  std::vector<Outage> outages;
  try {
    st_->Read([&](store::Tx& tx) { outages = outagesNow(tx); });
  } catch (const std::exception& e) {
    // A failed read is logged and gives no checks, so the caller cannot tell it from having no
    // outages.
    log_.Warn("harness outages were not read", {base::log::Err("error", e)});
    return {};
  }
  std::vector<api::DeviceCheck> out;
  for (const Outage& o : outages) {
    api::DeviceCheck c;
    c.Name = "outage." + o.harness;
    c.Ok = false;
    c.Harness = o.harness;
    c.Cause = o.cause;
    c.Episode = Episode(o.episode);
    // Counts all stopped sessions, while the list below ends at kCheckSessions: 25 stopped give a
    // total of 25 and 20 entries.
    c.SessionsTotal = static_cast<int32_t>(o.stopped.size());
    if (!o.err.empty()) c.Error = Cut(o.err, kCheckText);
    if (o.recovered) c.Recovered = true;
    // Only this cause asks the person to run the harness in a terminal, so only it carries the
    // program to run.
    if (o.cause == "signed_out") {
      if (std::optional<harness::Info> info = core_.info(o.harness);
          info && !info->Program.empty()) {
        c.Command = info->Program;
      }
    }
    auto& sessions = c.Sessions.emplace();
    for (size_t i = 0; i < o.stopped.size() && i < kCheckSessions; ++i) {
      auto s = std::make_shared<api::DeviceCheckSession>();
      s->ID = o.stopped[i].SessionID;
      s->Title = Cut(o.stopped[i].Title, kCheckText);
      sessions.push_back(std::move(s));
    }
    out.push_back(std::move(c));
  }
  return out;
}

Outages::Notice Outages::spoken(const Outage& o) {
  const size_t n = o.stopped.size();
  const std::string name = UpperFirst(o.harness);
  Notice s;
  s.background = true;
  s.check = "outage." + o.harness;
  if (o.recovered) {
    s.key = "o:" + o.harness + ":up";
    s.title = name + " works again";
    s.body = Count(n) + (n == 1 ? " it stopped waits" : " it stopped wait") +
             " to continue: continue them from the inbox.";
  } else {
    // The episode is part of the key, so a new episode gets a new key, while the key for working
    // again is the same each time.
    s.key = "o:" + o.harness + ":down:" + Episode(o.episode);
    s.title = name + " stopped " + Count(n);
    s.body = SentenceOf(o.cause) + " The inbox lists them.";
  }
  return s;
}

// Unlike OutageChecks, this lets a read error through to the caller, who owns the transaction.
std::vector<Outages::Notice> Outages::notices(store::Tx& tx) {
  std::vector<Notice> out;
  for (const Outage& o : outagesNow(tx)) out.push_back(spoken(o));
  return out;
}

}  // namespace quav::session::service
