/*
 * Keeps an in-memory feed for each source and sends links the records they lack. Each change takes
 * the next position of its feed, and the position last sent to each link is kept beside it, so a
 * frame is worked out as whatever lies between the two. Links come in through the server's hooks,
 * which catch them up; later changes, refusals, silences and resets go to the links carrying the
 * source. One mutex covers records, links and positions, so a change falls either wholly before a
 * link's catch-up or wholly after it.
 */
#include "app/caller/server/testing/feeds.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/number.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"

namespace quav::server::testing {
namespace {

// The position a link's opening asks the source from ("after=chat:5,devices:0"); 0 when none.
int64_t AfterIn(const Request& opening, std::string_view source) {
  // Kept in a named string because the views below point into it. For "chat:5,devices:0", asking
  // for "chat" gives 5, and asking for "session" runs to the end and gives 0.
  const std::string after = opening.Param("after");
  for (std::string_view rest = after; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t colon = item.find(':');
    if (colon != std::string_view::npos && item.substr(0, colon) == source) {
      return base::ParseDecimal<int64_t>(item.substr(colon + 1)).value_or(0);
    }
    // Without a further comma the rest becomes empty, which ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return 0;
}

}  // namespace

struct Feeds::State {
  // The latest state under one kind and key. A removed record stays as a marker, so that links
  // behind its position can still be told of the removal.
  struct Record {
    int64_t seq = 0;
    bool removed = false;
    std::string body;
  };
  struct Feed {
    int64_t seq = 0;
    std::map<std::pair<std::string, std::string>, Record> records;  // by kind and key
    std::string refuse_code, refuse_message;
    bool silent = false;
  };

  // What the link lacks of the source past `after`, up to the head; a reset when from the start.
  // REQUIRES: mu held.
  api::FeedFrame Past(const Feed& f, int64_t after, bool reset) const {
    api::FeedFrame frame;
    frame.Records = std::vector<std::shared_ptr<api::FeedRecord>>{};
    std::vector<std::pair<int64_t, std::shared_ptr<api::FeedRecord>>> recs;
    for (const auto& [id, r] : f.records) {
      // A reset starts the copy over, so removals have nothing to undo there and are left out. As
      // a record holds just its latest position, one put at 1 and again at 3 is sent once, as 3.
      if (r.seq <= after || (reset && r.removed)) continue;
      auto rec = std::make_shared<api::FeedRecord>();
      rec->Seq = r.seq;
      rec->Kind = id.first;
      rec->Key = id.second;
      if (r.removed) {
        rec->Removed = true;
      } else {
        rec->Body = r.body;
      }
      recs.emplace_back(r.seq, std::move(rec));
    }
    // The map runs by kind and key, while the frame has to list records in the order of their
    // positions.
    std::sort(recs.begin(), recs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [seq, rec] : recs) frame.Records->push_back(std::move(rec));
    if (reset) frame.Reset = true;
    // Head and Upto are both the feed's head even when no record is sent, so an empty frame still
    // tells the link it is caught up.
    frame.Head = f.seq;
    frame.Upto = f.seq;
    return frame;
  }
  // Sends the link what it lacks of the source, or its refusal. REQUIRES: mu held.
  void CatchUp(Link& link, const std::string& source, int64_t after) {
    Feed& f = feeds[source];
    if (!f.refuse_code.empty()) {
      link.Ended(source, f.refuse_code, "", f.refuse_message);
      return;
    }
    // Noted before the silence check, so that a silent source remembers where the link asked to
    // start and Silent(false) can go on from there.
    sent[&link][source] = after;
    if (f.silent) return;
    // Position 0 means the link has nothing yet, so it gets the whole feed as a reset.
    link.Frame(source, Past(f, after, after == 0));
    sent[&link][source] = f.seq;
  }
  // Links carrying the source now. REQUIRES: mu held.
  std::vector<std::shared_ptr<Link>> Carrying(const std::string& source) const {
    std::vector<std::shared_ptr<Link>> out;
    for (const auto& l : links) {
      if (l->Channels().count(source) != 0) out.push_back(l);
    }
    return out;
  }
  int64_t Change(std::string_view source, std::string_view kind, std::string_view key, bool removed,
                 std::string_view body) {
    std::lock_guard lock(mu);
    Feed& f = feeds[std::string(source)];
    Record& r = f.records[{std::string(kind), std::string(key)}];
    // Replacing or removing also takes a new position, which is what makes links that have the
    // older record get the change.
    r.seq = ++f.seq;
    r.removed = removed;
    r.body = body;
    // The record is kept though nothing is sent. With a link at 4, two silent puts take 5 and 6,
    // and Silent(false) later sends both in one frame.
    if (f.silent || !f.refuse_code.empty()) return r.seq;
    for (const auto& l : Carrying(std::string(source))) {
      auto it = sent[l.get()].find(std::string(source));
      const int64_t after = it == sent[l.get()].end() ? 0 : it->second;
      l->Frame(source, Past(f, after, false));
      sent[l.get()][std::string(source)] = f.seq;
    }
    return r.seq;
  }

  // Guards everything below; frames are sent under it (a link's queue never blocks), so that
  // each link gets them in the order of their positions.
  std::mutex mu;
  std::map<std::string, Feed, std::less<>> feeds;
  std::vector<std::shared_ptr<Link>> links;
  // The position sent to each link of each source.
  std::map<const Link*, std::map<std::string, int64_t>> sent;
};

const std::set<std::string>& Feeds::Sources() {
  static const std::set<std::string> sources{"chat",   "session", "project",
                                             "memory", "flow",    "voice"};
  return sources;
}

Feeds::Feeds(AccountServer& server) : s_(std::make_shared<State>()) {
  AccountServer::LinkHooks before = server.Hooks();
  AccountServer::LinkHooks hooks = before;
  hooks.opened = [s = s_, opened = before.opened](const std::shared_ptr<Link>& link) {
    // The earlier hook runs first and outside mu, so it may itself use the feeds without deadlock.
    if (opened) opened(link);
    std::lock_guard lock(s->mu);
    // Registering and catching up happen under one lock, so no Put can slip in between and be
    // missed or sent twice.
    s->links.push_back(link);
    for (const std::string& source : link->Channels()) {
      if (Sources().count(source) != 0) s->CatchUp(*link, source, AfterIn(link->Opening(), source));
    }
  };
  hooks.changed = [s = s_, changed = before.changed](const std::shared_ptr<Link>& link,
                                                     const api::ChangeLinkRequest& req) {
    if (changed) changed(link, req);
    // A removed channel needs no frames, and channels of other sources are left to the hook called
    // above.
    if (req.Remove.value_or(false) || Sources().count(req.Channel) == 0) return;
    std::lock_guard lock(s->mu);
    s->CatchUp(*link, req.Channel, req.After.value_or(0));
  };
  server.SetLinkHooks(std::move(hooks));
}

int64_t Feeds::Put(std::string_view source, std::string_view kind, std::string_view key,
                   std::string_view body) {
  return s_->Change(source, kind, key, false, body);
}

int64_t Feeds::Remove(std::string_view source, std::string_view kind, std::string_view key) {
  return s_->Change(source, kind, key, true, "");
}

int64_t Feeds::Head(std::string_view source) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->feeds.find(source);
  return it == s_->feeds.end() ? 0 : it->second.seq;
}

std::map<std::string, std::string> Feeds::Records(std::string_view source,
                                                  std::string_view kind) const {
  std::map<std::string, std::string> out;
  std::lock_guard lock(s_->mu);
  auto it = s_->feeds.find(source);
  if (it == s_->feeds.end()) return out;
  for (const auto& [id, r] : it->second.records) {
    if (id.first == kind && !r.removed) out[id.second] = r.body;
  }
  return out;
}

void Feeds::Refuse(std::string_view source, std::string code, std::string message) {
  std::lock_guard lock(s_->mu);
  State::Feed& f = s_->feeds[std::string(source)];
  f.refuse_code = std::move(code);
  f.refuse_message = std::move(message);
  // An empty code has just cleared the refusal; channels already ended are not restarted from
  // here.
  if (f.refuse_code.empty()) return;
  for (const auto& l : s_->Carrying(std::string(source))) {
    l->Ended(source, f.refuse_code, "", f.refuse_message);
  }
}

void Feeds::Silent(std::string_view source, bool silent) {
  std::lock_guard lock(s_->mu);
  State::Feed& f = s_->feeds[std::string(source)];
  f.silent = silent;
  if (silent || !f.refuse_code.empty()) return;
  for (const auto& l : s_->Carrying(std::string(source))) {
    const int64_t after = s_->sent[l.get()][std::string(source)];
    l->Frame(source, s_->Past(f, after, after == 0));
    s_->sent[l.get()][std::string(source)] = f.seq;
  }
}

void Feeds::Reset(std::string_view source) {
  std::lock_guard lock(s_->mu);
  State::Feed& f = s_->feeds[std::string(source)];
  api::FeedFrame whole = s_->Past(f, 0, true);
  // The first frame leaves Upto out, so the link learns the position reached only from the second,
  // which has no records.
  whole.Upto.reset();
  api::FeedFrame head;
  head.Records = std::vector<std::shared_ptr<api::FeedRecord>>{};
  head.Head = f.seq;
  head.Upto = f.seq;
  for (const auto& l : s_->Carrying(std::string(source))) {
    l->Frame(source, whole);
    l->Frame(source, head);
    s_->sent[l.get()][std::string(source)] = f.seq;
  }
}

void Feeds::EndLinks(base::Duration reconnect_after) {
  std::vector<std::shared_ptr<Link>> links;
  {
    // The links are taken out under the lock but ended after it is released, so whatever Retry and
    // End call may take mu. The clear makes the moved-from vector surely empty.
    std::lock_guard lock(s_->mu);
    links = std::move(s_->links);
    s_->links.clear();
    s_->sent.clear();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(reconnect_after).count();
  for (const auto& l : links) {
    l->Retry(fmt::format("{}", ms));
    l->End();
  }
}

}  // namespace quav::server::testing
