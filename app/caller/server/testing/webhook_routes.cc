/*
 * Plays the webhook service for tests from one in-memory state under one mutex. Tests seed
 * requests, rules and connections; the routes answer from them and record decisions and created
 * webhooks for tests to read back. A connection request moves from pending to approved or denied,
 * and an approval is checked against the page held at that moment, which a read may just have
 * replaced. Verified identities and the waits on login reads are passed on to the LoginRoutes
 * member.
 */
#include "app/caller/server/testing/webhook_routes.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"
#include "server/api/model/webhook.h"

namespace quav::server::testing {

namespace {

// A fixed time for decisions, webhooks and receipts keeps those answers the same from run to run.
// Attempt expiry and Approve use the clock instead.
constexpr char kAt[] = "2026-01-01T00:00:00.000Z";

// Checks only that the header is there: whatever non-empty value it has passes.
bool Signed(const Request& r) { return !r.header.Get("Authorization").empty(); }

Reply Unsigned() {
  return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
}

}  // namespace

struct WebhookRoutes::State {
  struct Held {
    api::ConnectionRequestPage page;  // what GitHub shows now; its request is the view kept
    std::optional<api::ConnectionRequestPage> next;  // shown once the page was read again
  };

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, Held> requests;
  // Kept beside the map because the map sorts by text: cr_9 added before cr_10 would be listed
  // after it.
  std::vector<std::string> order;  // request ids, as added
  std::vector<api::DecideConnectionRequestRequest> decided;
  size_t page_reads = 0;
  base::Duration life = 10 * base::kMinute;
  int attempts = 0;
  std::vector<api::CreateWebhookRequest> created;
  std::vector<std::shared_ptr<api::Webhook>> hooks;
  std::map<std::pair<std::string, std::string>, api::CountGroupRulesResult> rules;
  std::vector<std::shared_ptr<api::ConnectionView>> connections;

  // Answers the current page, then moves a waiting one into its place. With page A held and B
  // waiting, the first read answers A and leaves B current, so approving with A's digest is
  // refused if B's differs; the second read answers B.
  Reply Page(const Request& r) {
    std::lock_guard lock(mu);
    auto it = requests.find(r.Segment(3));
    if (it == requests.end()) return Reply::Refused(404, api::Code::NOT_FOUND, "no such request");
    ++page_reads;
    Held& h = it->second;
    api::ConnectionRequestPage page = h.page;
    // Copying the page copies only the pointer to its request. The view is cloned so that the
    // answer does not share the object Decide changes.
    page.Request = std::make_shared<api::ConnectionRequestView>(*h.page.Request);
    // Only the answer loses its digest; the held page keeps it.
    if (page.Request->State != "pending") page.Digest.clear();
    if (h.next) {
      std::shared_ptr<api::ConnectionRequestView> view = h.page.Request;
      // Emptying next as it is taken makes the change happen once.
      h.page = *std::exchange(h.next, std::nullopt);
      // The new page takes over the kept view, so a state already decided is not undone by
      // whatever request the new page brought.
      h.page.Request = view;
    }
    return Reply::Record(page);
  }

  Reply Decide(const Request& r) {
    auto req = api::FromJSON<api::DecideConnectionRequestRequest>(r.body);
    std::lock_guard lock(mu);
    // Recorded before the checks, so Decided also holds refused decisions and those for unknown
    // requests.
    decided.push_back(req);
    auto it = requests.find(r.Segment(3));
    if (it == requests.end()) return Reply::Refused(404, api::Code::NOT_FOUND, "no such request");
    Held& h = it->second;
    if (req.Decision != "approve" && req.Decision != "deny") {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "decide approve or deny", "decision");
    }
    api::ConnectionRequestView& view = *h.page.Request;
    if (view.State != "pending") {
      return Reply::Refused(412, api::Code::FAILED_PRECONDITION, "the request is not pending",
                            "state");
    }
    // Only an approval needs the digest; a denial goes through even when the page changed or is
    // gone. A held page with an empty digest cannot be approved, even by a request whose digest is
    // empty too.
    if (req.Decision == "approve" &&
        (h.page.Gone || h.page.Digest.empty() || req.GetDigest() != h.page.Digest)) {
      return Reply::Refused(412, api::Code::FAILED_PRECONDITION,
                            "the request changed since it was looked at", "digest");
    }
    // This changes the kept view itself, so later reads and lists show the outcome and a second
    // decision is refused.
    view.State = req.Decision == "approve" ? "approved" : "denied";
    view.DecidedAt = kAt;
    return Reply::Record(view);
  }

  Reply Requests() const {
    std::lock_guard lock(mu);
    api::ListConnectionRequestsResult out;
    out.Items = std::vector<std::shared_ptr<api::ConnectionRequestView>>{};
    out.Muted = std::vector<std::shared_ptr<api::MutedRequester>>{};
    for (const std::string& id : order) {
      // Each id in order is also in the map, because AddRequest enters both under the lock, so
      // at() finds it.
      const api::ConnectionRequestView& view = *requests.at(id).page.Request;
      out.Items->push_back(std::make_shared<api::ConnectionRequestView>(view));
      if (view.State == "pending") ++out.Pending;
    }
    return Reply::Record(out);
  }

  Reply Start(const Request& r) {
    auto req = api::FromJSON<api::StartExternalAuthRequest>(r.body);
    if (req.Provider != "github") {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "no such provider", "provider");
    }
    std::lock_guard lock(mu);
    api::StartExternalAuthResult out;
    // Counted up before use, so the first attempt is st_1. A refused provider returns earlier and
    // uses up no number.
    out.AuthorizeURL =
        fmt::format("https://github.example.com/login/oauth/authorize?state=st_{}", ++attempts);
    // Life is read as the attempt starts, so SetAttemptLife affects later attempts only.
    out.ExpiresAt = base::FormatRFC3339(base::Now() + life);
    return Reply::Record(out);
  }

  // Keeps the decoded request whole for Created, but builds the webhook from chosen fields with an
  // empty credentials list, so what the request carried as credentials is not answered.
  Reply Create(const Request& r) {
    auto req = api::FromJSON<api::CreateWebhookRequest>(r.body);
    std::lock_guard lock(mu);
    created.push_back(req);
    auto hook = std::make_shared<api::Webhook>();
    // The request was added just above, so the size is already 1 for the first webhook, wh_1.
    hook->ID = fmt::format("wh_{}", created.size());
    hook->Name = req.Name;
    hook->Direction = req.Direction;
    hook->Kind = req.Kind;
    hook->ScopeKind = req.ScopeKind;
    hook->ScopeID = req.ScopeID;
    hook->State = api::WebhookState::ENABLED;
    hook->Version = "1";
    hook->CreatedAt = hook->UpdatedAt = kAt;
    hook->Credentials = std::vector<std::shared_ptr<api::WebhookCredential>>{};
    hook->Rules = std::vector<std::shared_ptr<api::WebhookRule>>{};
    hook->Subscriptions = std::vector<std::string>{};
    hooks.push_back(hook);
    api::WebhookMutationResult out;
    out.Hook = std::make_shared<api::Webhook>(*hook);
    out.Receipt = std::make_shared<api::Receipt>();
    // A request without write metadata gets a receipt with an empty command id.
    out.Receipt->CommandID = req.WriteMeta ? req.WriteMeta->CommandID : "";
    out.Receipt->Outcome = api::WriteOutcome::APPLIED;
    out.Receipt->RecordedAt = kAt;
    return Reply::Record(out);
  }

  Reply Hooks(const Request& r) const {
    std::lock_guard lock(mu);
    api::ListWebhooksResult out;
    out.Items = std::vector<std::shared_ptr<api::Webhook>>{};
    for (const auto& h : hooks) {
      if (h->ScopeID == r.Param("scope_id")) out.Items->push_back(h);
    }
    out.Page = std::make_shared<api::PageInfo>();
    return Reply::Record(out);
  }

  // The org must be given but plays no part in the lookup, which goes by the group in the path and
  // the member alone.
  Reply Count(const Request& r) const {
    if (r.Param("org").empty()) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "org is empty", "org");
    }
    std::lock_guard lock(mu);
    auto it = rules.find({r.Segment(3), r.Param("member")});
    return Reply::Record(it == rules.end() ? api::CountGroupRulesResult{} : it->second);
  }

  Reply Connections() const {
    std::lock_guard lock(mu);
    api::ListConnectionsResult out;
    out.Items = connections;
    return Reply::Record(out);
  }
};

WebhookRoutes::WebhookRoutes(AccountServer& server)
    : s_(std::make_shared<State>()), logins_(server) {
  // Wraps a handler so that the header check comes before it. An unsigned request therefore never
  // reaches the state and is not counted in Decided, PageReads or Created.
  auto signed_only = [](auto fn) {
    return [fn](const Request& r) { return Signed(r) ? fn(r) : Unsigned(); };
  };
  std::shared_ptr<State> s = s_;
  server.On("webhooks", "GetConnectionRequest",
            signed_only([s](const Request& r) { return s->Page(r); }));
  server.On("webhooks", "DecideConnectionRequest",
            signed_only([s](const Request& r) { return s->Decide(r); }));
  server.On("webhooks", "ListConnectionRequests",
            signed_only([s](const Request&) { return s->Requests(); }));
  server.On("webhooks", "StartExternalAuth",
            signed_only([s](const Request& r) { return s->Start(r); }));
  server.On("webhooks", "CreateWebhook",
            signed_only([s](const Request& r) { return s->Create(r); }));
  server.On("webhooks", "ListWebhooks", signed_only([s](const Request& r) { return s->Hooks(r); }));
  server.On("webhooks", "CountGroupRules",
            signed_only([s](const Request& r) { return s->Count(r); }));
  server.On("webhooks", "ListConnections",
            signed_only([s](const Request&) { return s->Connections(); }));
}

// The page must carry a request, as it is dereferenced. The view is cloned before its state is
// set, leaving the caller's page alone. Adding an id again starts it over as pending and drops a
// waiting page, but keeps its place in the list.
void WebhookRoutes::AddRequest(const api::ConnectionRequestPage& page) {
  std::lock_guard lock(s_->mu);
  State::Held h;
  h.page = page;
  h.page.Request = std::make_shared<api::ConnectionRequestView>(*page.Request);
  h.page.Request->State = "pending";
  const std::string id = h.page.Request->ID;
  if (s_->requests.count(id) == 0) s_->order.push_back(id);
  s_->requests[id] = std::move(h);
}

void WebhookRoutes::ChangeOnceRead(const std::string& id, const api::ConnectionRequestPage& page) {
  std::lock_guard lock(s_->mu);
  // The request must have been added, since at() throws for an unknown id. Calling again before a
  // read replaces the waiting page.
  s_->requests.at(id).next = page;
}

std::vector<api::DecideConnectionRequestRequest> WebhookRoutes::Decided() const {
  std::lock_guard lock(s_->mu);
  return s_->decided;
}

size_t WebhookRoutes::PageReads() const {
  std::lock_guard lock(s_->mu);
  return s_->page_reads;
}

void WebhookRoutes::SetAttemptLife(base::Duration life) {
  std::lock_guard lock(s_->mu);
  s_->life = life;
}

void WebhookRoutes::Verify(const api::ExternalIdentity& identity) { logins_.Verify(identity); }

size_t WebhookRoutes::Approve(const std::string& login) {
  api::ExternalIdentity identity;
  identity.Provider = "github";
  identity.Login = login;
  identity.VerifiedAt = base::FormatRFC3339Milli(base::Now());
  // The count returned marks the moment of approval: if it is 1, AwaitLoginReads with 2 waits for
  // the first read answered after it.
  return logins_.Verify(identity);
}

bool WebhookRoutes::AwaitLoginReads(const base::Context& ctx, size_t n) const {
  return logins_.AwaitReads(ctx, n);
}

size_t WebhookRoutes::LoginReads() const { return logins_.Reads(); }

std::vector<api::CreateWebhookRequest> WebhookRoutes::Created() const {
  std::lock_guard lock(s_->mu);
  return s_->created;
}

void WebhookRoutes::SetGroupRules(const std::string& chat, const std::string& member,
                                  const api::CountGroupRulesResult& result) {
  std::lock_guard lock(s_->mu);
  // Setting the same group and member again replaces the earlier result.
  s_->rules[{chat, member}] = result;
}

void WebhookRoutes::AddConnection(const api::ConnectionView& connection) {
  std::lock_guard lock(s_->mu);
  s_->connections.push_back(std::make_shared<api::ConnectionView>(connection));
}

}  // namespace quav::server::testing
