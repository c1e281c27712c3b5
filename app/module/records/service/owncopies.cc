// The copy routes of a session this host runs itself: its messages, turns and held requests are
// paged from the host's own session store, never from the account server, and the session is
// never followed. Every other read of these routes (a latest or before read, another device's
// session) is the kept viewer copy's to answer (keptcopy.cc), or else the server's.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/records/service/keptcopy_part.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/owncopies_part.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/serving_part.h"
#include "server/api/model/device_data.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {
namespace {

// The session store is never asked for more than this many items at once.
constexpr int kOwnMost = 500;
constexpr int kOwnLimit = 200;

template <class T>
struct Page {
  std::vector<std::shared_ptr<T>> items;
  bool more = false;
};

// A page of one of this host's sessions, read from them as held for this one read; none when the
// session is not this host's or the request is out of bounds (the server judges those). A failing
// read fails the read.
template <class T, class Read>
std::optional<Page<T>> ownPage(const port::Held<port::OwnSessions>& own, const std::string& session,
                               std::optional<int64_t> after_given,
                               std::optional<int32_t> limit_given, const Read& read) {
  if (!own || !own->Owns(session)) return std::nullopt;
  const int64_t after = after_given.value_or(0);
  const int limit = limit_given.value_or(kOwnLimit);
  if (after < 0 || limit < 1 || limit > kOwnMost) return std::nullopt;
  // One more than the page tells whether more follow; at the top limit a full page counts as
  // more, so that the store is never asked past it.
  const int ask = limit < kOwnMost ? limit + 1 : kOwnMost;
  port::OwnPage<T> got = read(*own, session, after, ask);
  Page<T> out;
  const size_t n = got.items.size();
  out.more = n > static_cast<size_t>(limit) || (limit == kOwnMost && n == kOwnMost);
  if (n > static_cast<size_t>(limit)) got.items.resize(limit);
  out.items = std::move(got.items);
  return out;
}

template <class Res, class T>
std::optional<Res> resultOf(std::optional<Page<T>> page) {
  if (!page) return std::nullopt;
  Res out;
  out.Items = std::move(page->items);
  out.More = page->more;
  return out;
}

}  // namespace

std::optional<api::ListSessionCopyMessagesResult> OwnCopies::copyMessagesHere(
    const api::ListSessionCopyMessagesRequest& req) {
  // The newest messages, or those before a position, are not paged from here.
  if (req.GetLatest() || req.GetBefore() != 0) return kept_.ListSessionCopyMessagesKept(req);
  auto own = resultOf<api::ListSessionCopyMessagesResult>(
      ownPage<api::Message>(ownSessions(), req.Session, req.After, req.Limit,
                            [](port::OwnSessions& sessions, const std::string& s, int64_t after,
                               int n) { return sessions.MessagesAfter(s, after, n); }));
  return own ? own : kept_.ListSessionCopyMessagesKept(req);
}

std::optional<api::ListSessionCopyTurnsResult> OwnCopies::copyTurnsHere(
    const api::ListSessionCopyTurnsRequest& req) {
  auto own = resultOf<api::ListSessionCopyTurnsResult>(
      ownPage<api::Turn>(ownSessions(), req.Session, req.After, req.Limit,
                         [](port::OwnSessions& sessions, const std::string& s, int64_t after,
                            int n) { return sessions.TurnsAfter(s, after, n); }));
  return own ? own : kept_.ListSessionCopyTurnsKept(req);
}

// Every held request after the position, open or answered: the open field is not read here.
std::optional<api::ListSessionCopyRequestsResult> OwnCopies::copyRequestsHere(
    const api::ListSessionCopyRequestsRequest& req) {
  auto own = resultOf<api::ListSessionCopyRequestsResult>(
      ownPage<api::HeldRequest>(ownSessions(), req.Session, req.After, req.Limit,
                                [](port::OwnSessions& sessions, const std::string& s, int64_t after,
                                   int n) { return sessions.RequestsAfter(s, after, n); }));
  return own ? own : kept_.ListSessionCopyRequestsKept(req);
}

void OwnCopies::readers(RouteTables& s) {
  // Read from what this host keeps, whatever the feeds: the session store is current.
  CopyRead messages;
  messages.kept = true;
  messages.query = readOf<api::ListSessionCopyMessagesRequest, api::ListSessionCopyMessagesResult>(
      keptOf<api::ListSessionCopyMessagesRequest, api::ListSessionCopyMessagesResult>(
          [this](const api::ListSessionCopyMessagesRequest& req) {
            return copyMessagesHere(req);
          }));
  s.copyReads["sessions.ListSessionCopyMessages"] = std::move(messages);

  CopyRead turns;
  turns.kept = true;
  turns.query = readOf<api::ListSessionCopyTurnsRequest, api::ListSessionCopyTurnsResult>(
      keptOf<api::ListSessionCopyTurnsRequest, api::ListSessionCopyTurnsResult>(
          [this](const api::ListSessionCopyTurnsRequest& req) { return copyTurnsHere(req); }));
  s.copyReads["sessions.ListSessionCopyTurns"] = std::move(turns);

  CopyRead requests;
  requests.kept = true;
  requests.query = readOf<api::ListSessionCopyRequestsRequest, api::ListSessionCopyRequestsResult>(
      keptOf<api::ListSessionCopyRequestsRequest, api::ListSessionCopyRequestsResult>(
          [this](const api::ListSessionCopyRequestsRequest& req) {
            return copyRequestsHere(req);
          }));
  s.copyReads["sessions.ListSessionCopyRequests"] = std::move(requests);
}

}  // namespace quav::records::service
