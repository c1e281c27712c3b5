// Desktop notices: a session that waits on the person, and (when asked for) a finished turn they
// have not read, told once per notice after a delay, outside the quiet hours.
#include <time.h>

#include <set>
#include <tuple>

#include "app/internal/store/store.h"
#include "app/module/session/service/outages.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/settings.h"
#include "app/port/desktop.h"
#include "base/utf8.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr size_t kClipRunes = 180;
// Past a due time, so that the notice is due when the loop wakes.
constexpr base::Duration kDueSlack = 5 * base::kMillisecond;

// Runs of white space made one space, the ends trimmed, and at most 180 characters.
std::string Clip(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> runes;  // (offset, size) of each kept character
  std::string out;
  bool space = false;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text.substr(i));
    if (base::IsUnicodeSpace(r.value)) {
      space = !out.empty();
    } else {
      if (space) {
        runes.emplace_back(out.size(), 1);
        out.push_back(' ');
        ++count;
        space = false;
      }
      runes.emplace_back(out.size(), r.size);
      out.append(text.substr(i, r.size));
      ++count;
    }
    i += r.size;
  }
  if (count <= kClipRunes) return out;
  out.resize(runes[kClipRunes - 1].first);
  return out + "…";
}

std::string NameOf(const api::Session& s) { return s.Title.empty() ? s.Harness : s.Title; }

}  // namespace

bool NotifyOptions::quiet(base::Time t) const {
  if (!HasQuiet) return false;
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return false;
  const base::Duration sub = t - std::chrono::floor<std::chrono::seconds>(t);
  const base::Duration d = std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
                           std::chrono::seconds(local.tm_sec) + sub;
  if (QuietTo < QuietFrom) return d >= QuietFrom || d < QuietTo;
  return QuietFrom <= d && d < QuietTo;
}

NotifyOptions NotifyOf(std::string_view notify, std::string_view quiet) {
  const QuietSpan span = QuietHours(quiet);
  return NotifyOptions{.Off = notify == "off",
                       .Turns = notify == "needs_you_and_turns",
                       .QuietFrom = span.From,
                       .QuietTo = span.To,
                       .HasQuiet = span.Ok};
}

void Reports::StartNotifying(port::Notifier* notifier) {
  tasks_.Start([this, notifier](std::stop_token stop) { notices(stop, notifier); });
}

Reports::Sayable Reports::sayable(const NotifyOptions& o, const std::vector<std::string>* among) {
  Sayable out;
  st_->Read([&](store::Tx& tx) {
    out = Sayable{};
    if (needs_.Outages != nullptr) {
      for (Outages::Notice& n : needs_.Outages->notices(tx)) {
        const std::string key = n.key;
        out.outages[key] = Spoken{.key = std::move(n.key),
                                  .title = std::move(n.title),
                                  .body = std::move(n.body),
                                  .background = n.background,
                                  .session = std::move(n.session),
                                  .check = std::move(n.check)};
      }
    }
    // A notice tells a last reply only of a session at rest, and only when finished turns are
    // told at all. Without a list, every session that may be told of: an unread turn alone tells
    // nothing unless finished turns are told.
    const auto replies = o.Turns ? Statuses::Replies::kIdle : Statuses::Replies::kNone;
    for (const Waiting& w : statuses_.waitingAmong(
             tx, among != nullptr ? *among : statuses_.mayWait(tx, o.Turns), replies)) {
      const api::SessionSummary& sum = *w.item->Session;
      const std::string id = sum.Session->ID;
      const std::string name = NameOf(*sum.Session);
      std::map<std::string, Spoken>& said = out.sessions[id];
      if (w.needs) {
        for (const auto& q : *w.item->Requests) {
          said["q:" + q->ID] = Spoken{.key = "q:" + q->ID,
                                      .title = name + " needs you",
                                      .body = Clip(q->Text),
                                      .session = id,
                                      .check = ""};
        }
        if (w.item->Requests->empty()) {
          const std::string key = "n:" + id + ":" + w.item->Since;
          said[key] = Spoken{.key = key,
                             .title = name + " needs you",
                             .body = "Open it in quav to see what it asks.",
                             .session = id,
                             .check = ""};
        }
      }
      const bool busy = sum.Status == api::SessionStatus::STARTING ||
                        sum.Status == api::SessionStatus::WORKING ||
                        sum.Status == api::SessionStatus::NEEDS_YOU;
      if (o.Turns && !busy && sum.Unread && w.item->LastReply) {
        const api::Message& m = *w.item->LastReply;
        const std::string key = "t:" + m.ID + ":" + m.UpdatedAt;
        said[key] = Spoken{.key = key,
                           .title = name + " finished",
                           .body = Clip(m.Text),
                           .session = id,
                           .check = ""};
      }
    }
  });
  return out;
}

void Reports::sayTo(const base::Context& ctx, port::Notifier* notifier, const Spoken& s) {
  port::Tell(*notifier, ctx,
             port::Notice{.Title = s.title,
                          .Body = s.body,
                          .Background = s.background,
                          .Session = s.session,
                          .Check = s.check});
}

// Ends with the service's scope, which Stop ends before it joins the tasks. The first pass reads
// every session that may be told of (Statuses::mayWait); each later one reads only the sessions
// whose status moved since the pass before (and the outages), so that a pass costs what changed.
// The settings are read at each pass: one that asks for finished turns anew, or no longer, reads
// every session again, as the first pass does, and what already waits then is not announced;
// notices falling due while notices are off are dropped, as in the quiet hours.
void Reports::notices(std::stop_token, port::Notifier* notifier) {
  std::map<std::string, Spoken> wanted;                 // every notice wanted now, by key
  std::map<std::string, std::set<std::string>> keysOf;  // the keys of each session's notices
  std::set<std::string> outages;                        // the keys of the outages' notices
  // Each wanted notice is either told (or passed over for good while wanted) or due.
  std::set<std::string> told;
  std::map<std::string, base::Time> due;
  bool first = true;
  bool turns = false;  // whether the passes before told of finished turns
  int64_t seen = 0;    // the status changes read up to here
  std::string last_failure;
  while (!ctx_.Cancelled()) {
    std::shared_ptr<base::Signal> wake = statuses_.Changed();
    const NotifyOptions o = NotifyOf(LiveText(opt_, "notify"), LiveText(opt_, "notify_quiet"));
    const bool whole = first || o.Turns != turns;
    std::vector<std::string> moved;
    int64_t next = 0;
    if (whole) {
      next = statuses_.StatusCount();
      // Every session told of before is read again: those no longer told of are dropped below.
      for (const auto& [id, keys] : keysOf) moved.push_back(id);
    } else {
      std::tie(moved, next) = statuses_.movedSince(seen);
    }
    Sayable now;
    bool read = true;
    try {
      now = sayable(o, whole ? nullptr : &moved);
    } catch (const std::exception&) {
      read = false;  // the moves stay unread for the next pass
    }
    if (read) {
      const base::Time at = core_.now();
      std::vector<std::string> fresh;  // wanted now and not before
      // A notice that goes away and comes back is told again.
      auto drop = [&](const std::string& key) {
        wanted.erase(key);
        due.erase(key);
        told.erase(key);
      };
      auto take = [&](std::set<std::string>& keys, std::map<std::string, Spoken>& spoken) {
        for (const std::string& k : keys) {
          if (!spoken.contains(k)) drop(k);
        }
        keys.clear();
        for (auto& [k, s] : spoken) {
          keys.insert(k);
          if (wanted.insert_or_assign(k, std::move(s)).second) fresh.push_back(k);
        }
      };
      take(outages, now.outages);
      for (const std::string& id : moved) {
        if (now.sessions.contains(id)) continue;
        auto k = keysOf.find(id);
        if (k == keysOf.end()) continue;
        for (const std::string& key : k->second) drop(key);
        keysOf.erase(k);
      }
      for (auto& [id, spoken] : now.sessions) take(keysOf[id], spoken);
      for (const std::string& key : fresh) {
        // What already waits when the host starts, or when finished turns are asked for anew, is
        // not announced.
        if (whole) {
          told.insert(key);
        } else {
          due.emplace(key, at + LiveDuration(opt_, "notify_delay"));
        }
      }
      for (auto d = due.begin(); d != due.end();) {
        if (at < d->second) {
          ++d;
          continue;
        }
        const std::string key = d->first;
        d = due.erase(d);
        told.insert(key);
        if (o.Off || o.quiet(at)) continue;  // dropped, not put off
        try {
          sayTo(ctx_, notifier, wanted.at(key));
        } catch (const std::exception& e) {
          if (e.what() != last_failure) {
            last_failure = e.what();
            log_.Warn("the desktop was not told a session waits", {base::log::Err("error", e)});
          }
        }
      }
      seen = next;
      first = false;
      turns = o.Turns;
    }
    if (noticeHook_) noticeHook_();
    base::Context until = ctx_;
    if (!due.empty()) {
      base::Time earliest = due.begin()->second;
      for (const auto& [k, t] : due) earliest = std::min(earliest, t);
      until = ctx_.WithTimeout(earliest - core_.now() + kDueSlack);
    }
    wake->Wait(until);
  }
}

}  // namespace quav::session::service
