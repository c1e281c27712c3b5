// The router's tests' small fakes of the secretary's collaborators: the session service, the
// account's inbox and group topics, the chat copy, the account server's object events and the
// account's settings naming the device that hosts the secretary.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/secretary/service/ports.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/link.h"
#include "app/port/testing/records.h"
#include "app/port/testing/session.h"
#include "base/signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/webhook.h"

namespace quav::secretary::service::testing {

inline std::shared_ptr<api::SessionSummary> Summary(const std::string& id, const std::string& title,
                                                    api::SessionStatus st,
                                                    const std::string& purpose) {
  auto s = std::make_shared<api::SessionSummary>();
  s->Session = std::make_shared<api::Session>();
  s->Session->ID = id;
  s->Session->Title = title;
  s->Session->Harness = "echo";
  s->Session->Workdir = "/w/" + id;
  s->Session->State = api::SessionState::ACTIVE;
  if (!purpose.empty()) s->Session->Purpose = purpose;
  s->Status = st;
  return s;
}

// The session service's reads: sessions by id, and what waits on the person.
class FakeSessions : public port::testing::FakePurposeSessions {
 public:
  // Throws at once, so a test whose path reaches session creation fails there instead of going on
  // with a made-up session.
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string&, const std::string&,
                                                 const std::string&, const std::string&) override {
    throw base::Error("not here");
  }
  void Open(const std::string& id, const std::string& session) override {
    std::lock_guard lock(mu);
    opened.push_back(id + " " + session);
  }
  // False for each id until a test puts it in at_prompt; the session's Status plays no part here.
  bool AtPrompt(const std::string& id) override {
    std::lock_guard lock(mu);
    return at_prompt.contains(id);
  }
  std::shared_ptr<api::SessionSummary> Get(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = all.find(id);
    // An unknown id throws and never gives null, so callers meet the same kind of error as for a
    // missing record.
    if (it == all.end()) throw fail::SecretaryDoesNotHave(id);  // any NOT_FOUND
    return it->second;
  }
  std::vector<std::shared_ptr<api::WaitingItem>> ListWaiting() override {
    std::lock_guard lock(mu);
    return waiting;
  }
  void SubmitHost(const std::string& id, const std::string& session, const std::string& kind,
                  const std::string& ref, const std::string& text) override {
    std::lock_guard lock(mu);
    // The blanket refusal comes before the one by session, and both come before the push, so a
    // refused turn leaves no trace in turns.
    if (refuse_turns) throw base::Error("not at its prompt");
    // The callback runs with mu held, so it must not call back into this fake, which would
    // deadlock. One that returns without throwing lets the turn through, which lets a test refuse
    // the first try and accept the next.
    if (auto r = refusals.find(session); r != refusals.end()) r->second();
    turns.push_back(id + " " + session + " " + kind + " " + ref + "\n" + text);
  }

  void Add(std::shared_ptr<api::SessionSummary> s) {
    std::lock_guard lock(mu);
    // Adding an id again replaces its summary for Get, while a waiting item made earlier keeps
    // pointing at the old one.
    all[s->Session->ID] = std::move(s);
  }
  void Wait(const std::string& id, const std::string& since) {
    std::lock_guard lock(mu);
    auto w = std::make_shared<api::WaitingItem>();
    // The session must have been added first, as at throws std::out_of_range for an unknown id.
    // The item shares the summary, so a later change of its status shows in the waiting list too.
    w->Session = all.at(id);
    w->Since = since;
    waiting.push_back(w);
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<api::SessionSummary>> all;
  std::vector<std::shared_ptr<api::WaitingItem>> waiting;
  std::vector<std::string> turns;  // host turns typed: "id session kind ref\ntext"
  bool refuse_turns = false;
  std::set<std::string> at_prompt;
  // Lets one session refuse while the others still take turns.
  std::map<std::string, std::function<void()>> refusals;  // by session: throws its refusal
  std::vector<std::string> opened;                        // "id session"
};

// The account's inbox: a default listing (pages of the given size) and a snoozed one.
class FakeInbox : public port::testing::FakeSecretaryRecords {
 public:
  api::ListInboxResult ListInbox(const api::ListInboxRequest& req) override {
    std::lock_guard lock(mu);
    // Counted before the failure check, so tests can count failed attempts as well.
    ++lists;
    if (fail) throw base::Error("inbox unreadable");
    const bool snoozed = req.State == api::InboxState::SNOOZED;
    std::vector<std::shared_ptr<api::InboxItem>> from;
    for (const auto& it : items) {
      const bool is_snoozed = it->State == api::InboxState::SNOOZED;
      // Snoozed items show only when asked for by that state, and every other request leaves them
      // out. A request for UNREAD narrows the rest further; any other state lists all that isn't
      // snoozed.
      if (snoozed != is_snoozed) continue;
      if (req.State == api::InboxState::UNREAD && it->State != api::InboxState::UNREAD) continue;
      from.push_back(it);
    }
    // The cursor is a position in the filtered list, written in decimal. With 5 matching items and
    // page 2, the calls start at 0, 2 and 4, handing out cursors "2" and "4" and then none.
    // Marking items between pages can shift the positions, since the filter runs afresh on each
    // call.
    const size_t start = req.Cursor ? std::stoul(*req.Cursor) : 0;
    api::ListInboxResult out;
    out.Page = std::make_shared<api::PageInfo>();
    // Ignores the seeded items: cursor "3" gives the single item "in_page3" and next cursor "4". A
    // caller that pages until no cursor is left would never finish, so this exercises its own
    // bound on pages.
    if (endless) {
      auto it = std::make_shared<api::InboxItem>();
      it->ID = "in_page" + std::to_string(start);
      out.Items = std::vector<std::shared_ptr<api::InboxItem>>{it};
      out.Page->NextCursor = std::to_string(start + 1);
      return out;
    }
    // The smaller of the request's limit and the fake's page size wins, so a test can force
    // several pages whatever the caller asks for.
    const size_t n = std::min<size_t>(req.Limit.value_or(100), page);
    out.Items = std::vector<std::shared_ptr<api::InboxItem>>{};
    for (size_t i = start; i < from.size() && i < start + n; ++i) out.Items->push_back(from[i]);
    if (start + n < from.size()) out.Page->NextCursor = std::to_string(start + n);
    return out;
  }
  void MarkReplyRequest(const std::string& id, const std::string& chat, int64_t topic,
                        const std::string& state) override {
    std::lock_guard lock(mu);
    replies.push_back(id + " " + chat + " " + std::to_string(topic) + " " + state);
  }
  std::optional<port::TopicView> TopicSince(const std::string& chat, int64_t topic,
                                            int64_t after) override {
    std::lock_guard lock(mu);
    auto it = topics.find({chat, topic});
    if (it == topics.end()) return std::nullopt;
    // Works on a copy, so the seeded topic keeps all its messages for the next call.
    port::TopicView out = it->second;
    out.Messages.clear();
    // Scanned starts at after and so never moves backwards, even for an empty topic. With messages
    // 3, 5 and 8 and after 5, the result holds only 8 and Scanned is 8; with after 9 it holds none
    // and Scanned stays 9.
    out.Scanned = after;
    for (const port::TopicMessage& m : it->second.Messages) {
      if (m.Seq > after) out.Messages.push_back(m);
      out.Scanned = std::max(out.Scanned, m.Seq);
    }
    return out;
  }
  api::MarkInboxResult MarkInbox(const api::MarkInboxRequest& req) override {
    std::lock_guard lock(mu);
    for (const std::string& id : req.GetIds()) {
      // Recorded before the failures below, so marked shows attempts, not successes. For the ids
      // "in_1", "in_gone", "in_2", it ends with the first two: "in_1" keeps its new state and
      // "in_2" is never reached.
      marked.push_back(id);
      // The fail before the colons is the namespace, though this class has a field of that name:
      // lookup before :: skips data members.
      if (id == "in_gone") throw fail::SecretaryDoesNotHave(id);  // any NOT_FOUND
      if (id == "in_down") throw base::Error("the server is away");
      for (const auto& it : items) {
        if (it->ID == id) it->State = req.State;
      }
    }
    return {};
  }
  std::map<std::string, std::string> Usernames(const std::vector<std::string>& ids) override {
    std::map<std::string, std::string> out;
    for (const std::string& id : ids) {
      // Knows only the actor that Add gives its items; other ids are left out of the map, not
      // given an empty name.
      if (id == "ac_ann") out[id] = "ann";
    }
    return out;
  }

  std::shared_ptr<api::InboxItem> Add(const std::string& id, const std::string& title) {
    std::lock_guard lock(mu);
    auto it = std::make_shared<api::InboxItem>();
    it->ID = id;
    it->Title = title;
    it->State = api::InboxState::UNREAD;
    it->LastActor = "ac_ann";
    it->UpdatedAt = "2026-03-04T05:06:07.890Z";
    it->Reasons = std::vector<api::InboxReason>{api::InboxReason::HOOK};
    items.push_back(it);
    // The returned item is the one in the list, so a test can set another state, reason or time on
    // it after adding.
    return it;
  }

  std::mutex mu;
  std::vector<std::shared_ptr<api::InboxItem>> items;
  size_t page = 100;
  bool endless = false;  // every page holds one more item and says more follow
  bool fail = false;
  int lists = 0;
  std::vector<std::string> marked;
  std::vector<std::string> replies;  // "id chat topic state"
  std::map<std::pair<std::string, int64_t>, port::TopicView> topics;
};

// The device that hosts the account's secretary, shared by the account's devices.
struct HostSetting {
  std::mutex mu;
  std::string device = "dev_a";
  // Moves the host for every account built on this setting at once; they read it on their next
  // settings call.
  void Set(std::string d) {
    std::lock_guard lock(mu);
    device = std::move(d);
  }
};

// The chat copy: each chat's tail whole; ChatAfter gives the messages after a number.
class FakeChats : public port::testing::FakeSecretaryRecords {
 public:
  std::optional<port::ChatTail> ChatAfter(const std::string& chat, int64_t after,
                                          int limit) override {
    std::lock_guard lock(mu);
    // Counts reads of unknown chats too, as it comes before the lookup.
    ++reads;
    auto it = all.find(chat);
    if (it == all.end()) return std::nullopt;
    port::ChatTail out = it->second;
    out.Messages.clear();
    for (const auto& m : it->second.Messages) {
      // Keeps the oldest messages past the number, not the newest. With messages 1 to 5, after 2
      // and limit 2, it gives 3 and 4, while Last still says 5, so the caller can tell that more
      // remain.
      if (m->Seq > after && static_cast<int>(out.Messages.size()) < limit)
        out.Messages.push_back(m);
    }
    return out;
  }
  // A chat of the copy, its messages numbered on from its last.
  port::ChatTail& Chat(const std::string& id, bool group, const std::string& title) {
    std::lock_guard lock(mu);
    // Creates the chat or updates the one there, keeping its messages and numbering. The returned
    // reference stays valid as more chats are added, since a std::map doesn't move its entries.
    port::ChatTail& t = all[id];
    t.Group = group;
    t.Title = title;
    t.Me = "ac_me";
    return t;
  }
  std::shared_ptr<api::ChatMessage> Say(const std::string& chat, const std::string& author,
                                        const std::string& body, int64_t topic = 0) {
    std::lock_guard lock(mu);
    port::ChatTail& t = all[chat];
    auto m = std::make_shared<api::ChatMessage>();
    // Numbers go up by one from Last, so a test that sets Last to 40 gets 41 next. A chat not set
    // up through Chat is created here, without Me or a title.
    m->Seq = ++t.Last;
    m->Author = author;
    m->Body = body;
    // Zero means no topic and leaves the field unset.
    if (topic != 0) m->Topic = topic;
    t.Messages.push_back(m);
    return m;
  }

  std::mutex mu;
  std::map<std::string, port::ChatTail> all;
  int reads = 0;
};

// The account server's events of outside objects, all under one title.
class FakeObjects : public port::testing::FakeObjectEvents {
 public:
  FakeObjects() { title = "Fix the parser (#2)"; }
  // An event of the object, its source time given as minutes after an hour (-1: none).
  void Add(const std::string& object, int64_t version, const std::string& event, int minute,
           const std::string& text = "") {
    std::lock_guard lock(mu);
    auto e = std::make_shared<api::ObjectEvent>();
    e->Version = version;
    e->Facts = std::make_shared<api::HookFacts>();
    e->Facts->Event = event;
    // The text goes into the JSON as it stands, so it must hold no quotes or backslashes. Left
    // empty, it becomes the version, as in "event 3", which keeps cards of different versions
    // apart.
    e->AdaptiveCard = R"({"type":"AdaptiveCard","body":[{"type":"TextBlock","text":")" +
                      (text.empty() ? "event " + std::to_string(version) : text) + "\"}]}";
    // Padded to two digits, so minute 7 gives 05:07; keep it below 60 for a real time.
    if (minute >= 0) e->ObjectAt = fmt::format("2026-03-04T05:{:02}:00.000Z", minute);
    events[object].push_back(e);
  }
};

// Signed in, with this device the account's inbox host unless the setting names another.
class HostingAccount : public port::testing::FakeSecretaryRecords {
 public:
  // The shared setting is held as a plain pointer and must outlive the account. Two accounts with
  // different devices and one setting act as two devices of the same person, of which at most one
  // is the host.
  explicit HostingAccount(std::string device = "dev_a", HostSetting* shared = nullptr)
      : device_(std::move(device)), shared_(shared) {}
  port::AccountListing AccountSettings() override {
    port::AccountListing out;
    out.SignedIn = true;
    auto f = std::make_shared<api::SettingField>();
    f->Name = kInboxHost;
    // A shared setting wins over the host field, which then has no effect. The value is read on
    // each call, so a change shows on the next one.
    if (shared_ != nullptr) {
      std::lock_guard lock(shared_->mu);
      f->Value = shared_->device;
    } else {
      f->Value = host;
    }
    f->Source = "account";
    out.Items.push_back(f);
    return out;
  }
  port::AccountListing AccountSettingsNow() override { return AccountSettings(); }
  std::string DeviceID() override { return device_; }
  // One signal for the account's whole life. Neither changing host nor HostSetting::Set fires it,
  // so a change is seen by reading the settings again, not by waiting here.
  std::shared_ptr<const base::Signal> SettingsMoved() override { return moved_; }

  std::string host = "dev_a";

 private:
  std::string device_;
  HostSetting* shared_;
  std::shared_ptr<base::Signal> moved_ = std::make_shared<base::Signal>();
};

// A registered login to the given account server.
inline port::Login LoginAt(std::string server, std::string token = "tok_1",
                           std::string account = "acc_1") {
  return {.Server = std::move(server),
          .Token = std::move(token),
          .AccountID = std::move(account),
          .Registered = true};
}

// The first column of the query's first row, or "<none>".
inline std::string FirstValue(store::Store& st, const std::string& sql, const std::string& arg) {
  // Stays as it is when no row matches, which lets a test tell a missing row from an empty text.
  std::string v = "<none>";
  st.Read(
      [&](store::Tx& tx) { tx.Query(sql, {arg}, [&](const store::Row& r) { v = r.Text(0); }); });
  return v;
}

inline std::shared_ptr<api::WriteMeta> WMeta(const std::string& id) {
  auto m = std::make_shared<api::WriteMeta>();
  // The id is the caller's, so a test can repeat a write under the same command or tell two apart.
  m->CommandID = id;
  return m;
}

}  // namespace quav::secretary::service::testing
