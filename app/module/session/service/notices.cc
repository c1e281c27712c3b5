// Desktop notices: a session that waits on the person, and (when asked for) a finished turn they
// have not read, told once per notice after a delay, outside the quiet hours.
#include <time.h>

#include <set>

#include "app/internal/store/store.h"
#include "app/module/session/service/reports.h"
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

void Reports::StartNotifying(port::Notifier* notifier, NotifyOptions opt) {
  tasks_.Start([this, notifier, opt](std::stop_token stop) { notices(stop, notifier, opt); });
}

std::map<std::string, Reports::Spoken> Reports::sayable(const NotifyOptions& o) {
  std::map<std::string, Spoken> out;
  st_->Read([&](store::Tx& tx) {
    out.clear();
    for (const Waiting& w : statuses_.waitingNow(tx)) {
      const api::SessionSummary& sum = *w.item->Session;
      const std::string id = sum.Session->ID;
      const std::string name = NameOf(*sum.Session);
      if (w.needs) {
        for (const auto& q : *w.item->Requests) {
          out["q:" + q->ID] = Spoken{.key = "q:" + q->ID,
                                     .title = name + " needs you",
                                     .body = Clip(q->Text),
                                     .session = id,
                                     .check = ""};
        }
        if (w.item->Requests->empty()) {
          const std::string key = "n:" + id + ":" + w.item->Since;
          out[key] = Spoken{.key = key,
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
        out[key] = Spoken{.key = key,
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
  if (auto* teller = dynamic_cast<port::NoticeTeller*>(notifier)) {
    teller->Tell(ctx, port::Notice{.Title = s.title,
                                   .Body = s.body,
                                   .Background = s.background,
                                   .Session = s.session,
                                   .Check = s.check});
    return;
  }
  notifier->Notify(ctx, s.title, s.body);
}

// Ends with the service's scope, which Stop ends before it joins the tasks.
void Reports::notices(std::stop_token, port::Notifier* notifier, NotifyOptions o) {
  std::set<std::string> told;  // told, or passed over for good while wanted
  std::map<std::string, base::Time> due;
  bool first = true;
  std::string last_failure;
  while (!ctx_.Cancelled()) {
    std::shared_ptr<base::Signal> wake = statuses_.Changed();
    std::map<std::string, Spoken> wanted;
    bool read = true;
    try {
      wanted = sayable(o);
    } catch (const std::exception&) {
      read = false;
    }
    if (read) {
      const base::Time at = core_.now();
      // A notice that goes away and comes back is told again.
      std::erase_if(due, [&](const auto& e) { return !wanted.contains(e.first); });
      std::erase_if(told, [&](const std::string& k) { return !wanted.contains(k); });
      for (const auto& [key, s] : wanted) {
        if (told.contains(key)) continue;
        // What already waits when the host starts is not announced.
        if (first) {
          told.insert(key);
          continue;
        }
        auto d = due.find(key);
        if (d == due.end()) d = due.emplace(key, at + (o.DelayNow ? o.DelayNow() : o.Delay)).first;
        if (at < d->second) continue;
        due.erase(d);
        told.insert(key);
        if (o.quiet(at)) continue;  // dropped, not put off
        try {
          sayTo(ctx_, notifier, s);
        } catch (const std::exception& e) {
          if (e.what() != last_failure) {
            last_failure = e.what();
            log_.Warn("the desktop was not told a session waits", {base::log::Err("error", e)});
          }
        }
      }
      first = false;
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
