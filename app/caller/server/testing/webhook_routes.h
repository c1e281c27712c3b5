// The account's webhooks and GitHub links on the scripted account server, as far as the command
// line's guided flows reach them: requests to connect an installation, each with the page GitHub
// shows of it now and that page's digest, listed and decided with the digest; the outside sign-in
// (StartExternalAuth) through which the account gains a verified identity (GetLogins, by the
// LoginRoutes it holds); webhooks
// made and listed, their credentials kept but never answered; and the group rule counts and the
// connections the account sees, as a test sets them.
//
//   AccountServer server;
//   WebhookRoutes hooks(server);
//   hooks.AddRequest(page);                // a pending request and the page GitHub shows now
//   hooks.ChangeOnceRead("cr_1", newer);   // GitHub shows newer once the page was read again
//   hooks.Verify(identity);                // the account holds (or renews) a verified identity
//   ... quav auth connect github ...       // an attempt begins: its state is kept
//   hooks.AwaitLoginReads(ctx, 1);         // the command has read the logins once
//   hooks.Approve("octo");                 // the person approved it on GitHub
//
// An approval must carry the digest of the page GitHub shows at that moment: another digest (or
// a page gone) is refused FAILED_PRECONDITION on the field "digest"; a decided request is
// refused FAILED_PRECONDITION on "state", and its page is the kept one, without a digest. A
// request the server lacks is refused NOT_FOUND, and every operation refuses a request without
// a bearer token UNAUTHENTICATED.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/login_routes.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::api {
struct ConnectionRequestPage;
struct ConnectionView;
struct CountGroupRulesResult;
struct CreateWebhookRequest;
struct DecideConnectionRequestRequest;
struct ExternalIdentity;
}  // namespace quav::api

namespace quav::server::testing {

class WebhookRoutes {
 public:
  // Scripts the operations on the server; the scripts outlive this object as the server's.
  explicit WebhookRoutes(AccountServer& server);

  // A pending request (the page's request, its state set to "pending") and its page.
  void AddRequest(const api::ConnectionRequestPage& page);
  // What GitHub shows of the request from the read after the next one on: the next read still
  // answers the page the person is about to see, as when the installation changes meanwhile.
  void ChangeOnceRead(const std::string& id, const api::ConnectionRequestPage& page);
  // The decisions as they came, decoded, and how many times the pages were read.
  std::vector<api::DecideConnectionRequestRequest> Decided() const;
  size_t PageReads() const;

  // How long an outside sign-in attempt stays good (ten minutes unless set).
  void SetAttemptLife(base::Duration life);
  // Puts the identity among the account's verified ones, in place of the one of its provider and
  // issuer.
  void Verify(const api::ExternalIdentity& identity);
  // The person approved the attempt on GitHub: the account's identity of github and no issuer,
  // with that login, verified now. Answers how many reads of the logins were answered before it.
  size_t Approve(const std::string& login);
  // Waits until n reads of the logins were answered; false when ctx ends first.
  bool AwaitLoginReads(const base::Context& ctx, size_t n) const;
  size_t LoginReads() const;

  // The webhooks made, as their requests came.
  std::vector<api::CreateWebhookRequest> Created() const;

  // CountGroupRules of the group and member answers this; others no bot and no rule.
  void SetGroupRules(const std::string& chat, const std::string& member,
                     const api::CountGroupRulesResult& result);
  // A connection ListConnections lists, in the order added.
  void AddConnection(const api::ConnectionView& connection);

 private:
  struct State;
  std::shared_ptr<State> s_;
  LoginRoutes logins_;
};

}  // namespace quav::server::testing
