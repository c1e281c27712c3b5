/*
 * Follows which links carry the viewer channel and sends them frames a test makes up. Two link
 * hooks, for a link opening and for a later change, record the link and the entries asked for,
 * then wake AwaitOpening. The sending methods build a JSON body and pass through Hint, which picks
 * the links that carry the channel at that moment. Session copies are stored as JSON text and
 * answered by a route. Hooks, route and methods share one state under one mutex.
 */
#include "app/caller/server/testing/viewer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/wait.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"
#include "server/api/model/sessions.h"

namespace quav::server::testing {

namespace {

constexpr std::string_view kChannel = "viewer";

// Splits on commas: "a,b" gives a and b, and empty text gives no entries. An empty piece between
// commas is kept, but a trailing comma adds nothing, since the loop stops once the rest is empty.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    // Without the npos case, npos + 1 would wrap to 0 and the loop would take the same text for
    // ever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

}  // namespace

struct Viewer::State {
  // Links carrying the channel now. REQUIRES: mu held.
  std::vector<std::shared_ptr<Link>> carrying() const {
    std::vector<std::shared_ptr<Link>> out;
    for (const auto& l : links) {
      if (l->Channels().count(std::string(kChannel)) != 0) out.push_back(l);
    }
    return out;
  }

  // Guards everything below; frames are sent under it (a link's queue never blocks).
  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  // Links are added and not taken out here, so carrying() asks each one again for its channels
  // before a send.
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::vector<std::string>> openings;
  std::map<std::string, std::string, std::less<>> copies;  // session: GetSessionCopy's answer
};

Viewer::Viewer(AccountServer& server) : s_(std::make_shared<State>()) {
  AccountServer::LinkHooks before = server.Hooks();
  AccountServer::LinkHooks hooks = before;
  hooks.opened = [s = s_, opened = before.opened](const std::shared_ptr<Link>& link) {
    // The earlier hook runs first and before mu is taken, so it may itself use this viewer's
    // locking methods.
    if (opened) opened(link);
    if (link->Channels().count(std::string(kChannel)) == 0) return;
    std::lock_guard lock(s->mu);
    s->links.push_back(link);
    s->openings.push_back(split(link->Opening().Param("open")));
    s->cv.notify_all();
  };
  // A link open already takes the channel by a ChangeLink post.
  hooks.changed = [s = s_, changed = before.changed](const std::shared_ptr<Link>& link,
                                                     const api::ChangeLinkRequest& req) {
    if (changed) changed(link, req);
    if (req.Channel != kChannel || req.Remove.value_or(false)) return;
    std::lock_guard lock(s->mu);
    // A link already listed can post again. Listing it twice would send it every hint twice, yet
    // the post still counts as a new opening below, so openings can outnumber links.
    if (std::find(s->links.begin(), s->links.end(), link) == s->links.end()) {
      s->links.push_back(link);
    }
    s->openings.push_back(split(req.Open.value_or("")));
    s->cv.notify_all();
  };
  server.SetLinkHooks(std::move(hooks));
  server.On("sessions", "GetSessionCopy", [s = s_](const Request& r) {
    const std::string session = r.Segment(3);
    std::lock_guard lock(s->mu);
    auto it = s->copies.find(session);
    if (it == s->copies.end()) {
      return Reply::Refused(404, api::Code::NOT_FOUND, "no copy of that session");
    }
    return Reply::Json(it->second);
  });
}

std::vector<std::vector<std::string>> Viewer::Openings() const {
  std::lock_guard lock(s_->mu);
  return s_->openings;
}

std::vector<std::string> Viewer::AwaitOpening(const base::Context& ctx, size_t n) {
  std::unique_lock lock(s_->mu);
  if (!base::Wait(s_->cv, lock, ctx, [&] { return s_->openings.size() >= n; })) return {};
  // Relies on n being at least 1, as n - 1 would wrap for 0. The lock is still held here, and
  // openings only grow, so the entry exists.
  return s_->openings[n - 1];
}

void Viewer::Hint(std::string_view kind, std::string_view key, std::string_view body) {
  auto h = std::make_shared<api::FeedHint>();
  h->Kind = std::string(kind);
  h->Key = std::string(key);
  h->Body = std::string(body);
  api::FeedFrame frame;
  frame.Hints.emplace().push_back(std::move(h));
  // Taken only once the frame is built. Messages, Status and Gone end up here, so they must not
  // hold mu themselves.
  std::lock_guard lock(s_->mu);
  for (const auto& l : s_->carrying()) l->Frame(kChannel, frame);
}

void Viewer::Messages(std::string_view key, const api::SessionMessagesFrame& frame) {
  Hint("messages", key, api::ToJSON(frame));
}

void Viewer::Snapshot(std::string_view key, api::SessionMessagesFrame frame) {
  // The frame came by value, so the caller's own is not marked as a reset.
  frame.Reset = true;
  Messages(key, frame);
}

void Viewer::Status(std::string_view key, const api::SessionStatusFrame& status) {
  Hint("status", key, api::ToJSON(status));
}

void Viewer::Gone(std::string_view key) { Hint("gone", key, "{}"); }

void Viewer::End(std::string_view code, std::string_view message) {
  std::lock_guard lock(s_->mu);
  for (const auto& l : s_->carrying()) l->Ended(kChannel, code, "", message);
}

void Viewer::Copy(std::string_view session, const api::GetSessionCopyResult& copy) {
  std::lock_guard lock(s_->mu);
  // A second copy for the same session replaces the first.
  s_->copies[std::string(session)] = api::ToJSON(copy);
}

}  // namespace quav::server::testing
