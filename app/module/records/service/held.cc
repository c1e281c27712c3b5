// Held answers: single flight, freshness, drops, patches and last answers; the service's sets.
#include "app/module/records/service/held.h"

#include <vector>

#include "app/module/records/service/held_part.h"
#include "app/port/server.h"
#include "server/api/model/devices.h"

namespace quav::records::service {

// The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" would give one key if simply
// joined.
std::string ownerKey(std::string_view server, std::string_view token) {
  std::string key(server);
  key += '\0';
  key += token;
  return key;
}

std::string ownerKey(const port::Login& login) { return ownerKey(login.Server, login.Token); }

bool isPresence(std::string_view name) { return name.starts_with("presence "); }

// The edit captures a copy of p, so it may run after the caller's p is gone. It replaces matching
// entries only: an account that is not in the listing is not added, and the body comes back as it
// was.
heldEdit presenceSaid(const api::MemberPresence& p) {
  return [p](const std::string& body) -> std::optional<std::string> {
    api::ListPresenceResult list;
    try {
      list = api::FromJSON<api::ListPresenceResult>(body);
    } catch (const std::exception&) {
      // In patch, none erases the held answer, so the next caller reads again.
      return std::nullopt;
    }
    if (!list.Items) return body;
    bool said = false;
    for (auto& item : *list.Items) {
      if (item && item->AccountID == p.AccountID) {
        item = std::make_shared<api::MemberPresence>(p);
        said = true;
      }
    }
    if (!said) return body;
    return api::ToJSON(list);
  };
}

std::string heldCodec<std::map<std::string, api::MemberPresence>>::encode(
    const std::map<std::string, api::MemberPresence>& v) {
  api::ListPresenceResult list;
  list.Items.emplace();
  for (const auto& [id, p] : v) {
    auto item = std::make_shared<api::MemberPresence>(p);
    // The map's key wins over the account id inside the value, because decode rebuilds the keys
    // from that field.
    item->AccountID = id;
    list.Items->push_back(std::move(item));
  }
  return api::ToJSON(list);
}

std::map<std::string, api::MemberPresence>
heldCodec<std::map<std::string, api::MemberPresence>>::decode(std::string_view body) {
  std::map<std::string, api::MemberPresence> out;
  const auto list = api::FromJSON<api::ListPresenceResult>(body);
  for (const auto& item : list.GetItems()) {
    // Null items are skipped, and of two items with one account id the later stays.
    if (item) out.insert_or_assign(item->AccountID, *item);
  }
  return out;
}

void answers::ownLocked(const std::string& key) {
  if (key == key_) return;
  key_ = key;
  held_.clear();
  lasts_.clear();
  // Reads begun for the former owner still answer their callers, but can no longer be joined or
  // held.
  staleLocked([](std::string_view) { return true; });
}

void answers::staleLocked(const heldTest& test) {
  for (auto it = flights_.begin(); it != flights_.end();) {
    if (!test(it->second.name)) {
      ++it;
      continue;
    }
    // The reading outlives its flight through the shared pointers of its callers, who still get
    // its result. With its shared entry gone, a later caller starts a new read instead of joining
    // this one.
    it->second.r->stale = true;
    auto s = shared_.find(it->second.name);
    if (s != shared_.end() && s->second == it->second.r) shared_.erase(s);
    it = flights_.erase(it);
  }
}

std::optional<std::string> answers::answer(Freshness& fresh, std::string_view name, bool anew,
                                           const std::function<heldBody()>& fetch,
                                           const port::Login& login) {
  const std::string key = ownerKey(login);
  std::shared_ptr<reading> r;
  base::Instant at{};
  for (;;) {
    // The held answer is judged outside the lock: freshness asks the syncer and the link.
    std::optional<heldAnswer> candidate;
    if (!anew) {
      std::lock_guard lock(mu_);
      ownLocked(key);
      auto h = held_.find(name);
      if (h != held_.end()) candidate = h->second;
    }
    if (candidate && fresh.holds(*candidate, login)) return std::move(candidate->body);

    std::shared_ptr<reading> join;
    {
      std::lock_guard lock(mu_);
      // The lock was released since the first check, so another owner may have taken the set
      // meanwhile.
      ownLocked(key);
      if (!anew) {
        auto s = shared_.find(name);
        if (s != shared_.end()) {
          join = s->second;
          ++join->joined;
        }
      }
      if (!join) {
        r = std::make_shared<reading>();
        // Numbers are given under the lock in the order reads begin, which is what lets a
        // finishing read tell whether a newer one has already stored its answer.
        r->n = ++reads_;
        flights_.emplace(r->n, flight{r, std::string(name)});
        if (!anew) shared_.insert_or_assign(std::string(name), r);
        at = fresh.steadyNow();
      }
    }
    if (!join) break;
    join->done.Wait();
    {
      std::lock_guard lock(mu_);
      --join->joined;
    }
    if (join->err) std::rethrow_exception(join->err);
    if (join->body) return join->body;
    // The read held nothing: read again, as the first caller would.
  }

  heldBody got;
  std::exception_ptr err;
  try {
    got = fetch();
  } catch (...) {
    // The failure is kept rather than let through, since the flight must still be removed and done
    // fired, or the joined callers would wait forever.
    err = std::current_exception();
  }
  {
    std::lock_guard lock(mu_);
    r->body = got.body;
    r->err = err;
    flights_.erase(r->n);
    auto s = shared_.find(name);
    // After a drop, a newer read may be shared under this name; the comparison leaves that one in
    // place.
    if (s != shared_.end() && s->second == r) shared_.erase(s);
    if (!err && got.body && key_ == key) {
      if (!r->stale) {
        auto h = held_.find(name);
        // If reads 4 and 5 overlap and 5 ends first, 4 finds 5 held and leaves it.
        if (h == held_.end() || h->second.read < r->n) {
          held_.insert_or_assign(std::string(name),
                                 heldAnswer{r->n, at, *got.body, std::move(got.end)});
        }
      }
      // This does not look at stale: a read overtaken by a drop or patch still counts as the last
      // good answer.
      if (keep_last_) {
        auto l = lasts_.find(name);
        if (l == lasts_.end() || l->second.read < r->n) {
          lasts_.insert_or_assign(std::string(name), lastAnswer{r->n, *got.body});
        }
      }
    }
  }
  r->done.Notify();
  if (err) std::rethrow_exception(err);
  return std::move(got.body);
}

// The signal fires even if no held name passed the test. A fresh one takes its place, so whoever
// asks afterwards waits for the next drop. The test runs under the set's lock and must not call
// back into the set.
void answers::dropWhere(const heldTest& test) {
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    it = test(it->first) ? held_.erase(it) : std::next(it);
  }
  staleLocked(test);
  if (moved_) {
    moved_->Notify();
    moved_ = std::make_shared<base::Signal>();
  }
}

void answers::drop() {
  dropWhere([](std::string_view) { return true; });
}

void answers::dropName(std::string_view name) {
  dropWhere([name](std::string_view n) { return n == name; });
}

std::shared_ptr<const base::Signal> answers::dropped() {
  std::lock_guard lock(mu_);
  if (!moved_) moved_ = std::make_shared<base::Signal>();
  return moved_;
}

void answers::patch(std::string_view key, const heldTest& test, const heldEdit& edit) {
  std::lock_guard lock(mu_);
  if (key != key_) return;
  // A read already in flight may carry the state from before the change, and holding it would undo
  // the edit.
  staleLocked(test);
  for (auto it = held_.begin(); it != held_.end();) {
    if (!test(it->first)) {
      ++it;
      continue;
    }
    std::optional<std::string> body = edit(it->second.body);
    if (!body) {
      it = held_.erase(it);
      continue;
    }
    // Only the body changes: the read number, start time and ender stay, so a patch does not
    // prolong freshness.
    it->second.body = std::move(*body);
    ++it;
  }
}

std::optional<std::string> answers::last(std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  // Unlike answer, a different key here does not take the set over.
  if (key != key_) return std::nullopt;
  auto l = lasts_.find(name);
  if (l == lasts_.end()) return std::nullopt;
  return l->second.body;
}

int answers::joiners(std::string_view name) {
  std::lock_guard lock(mu_);
  auto s = shared_.find(name);
  // A read marked stale has left the shared map, so this gives 0 even while callers still wait on
  // it.
  return s == shared_.end() ? 0 : s->second->joined;
}

HeldAnswers::HeldAnswers(Needs& needs, base::TimeSource& clock) : needs_(needs), clock_(clock) {}

base::Instant HeldAnswers::steadyNow() { return clock_.Steady(); }

bool HeldAnswers::holds(const heldAnswer& a, const port::Login& login) {
  if (a.end.feed == "link") {
    if (needs_.linkUp()) return true;
  } else if (!a.end.feed.empty()) {
    if (needs_.sourceLive(login.Server, login.Token, a.end.feed)) return true;
  }
  // Also reached when a named feed is down. With a bound of 30 seconds, an answer whose read began
  // at second 100 holds at 129 and no longer at 130.
  return a.end.bound > base::Duration{} && clock_.Steady() - a.at < a.end.bound;
}

}  // namespace quav::records::service
