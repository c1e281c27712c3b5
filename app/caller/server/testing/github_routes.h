// What the account server learnt of GitHub on the scripted account server: the state of an
// issue or pull request of a project's repository (GetGitHubItem), an outside object's events
// that reached the caller's inbox (ListObjectEvents), and which connection covers each
// repository of a webhook's project (GetWebhookCoverage), each as a test gives it.
//
//   AccountServer server;
//   GitHubRoutes github(server);
//   github.Bind("pr_1", "acme/web");
//   github.Item("pr_1", item);  // {.Repo = "acme/web", .Number = 7, ...}
//   github.Event("gh:acme/web#7", "Fix", event);
//   ... the host passes `quav project github pr_1 acme/web 7` on ...
//
// An item of a project no Bind named is refused NOT_FOUND (field project); of a repository the
// project does not bind answered `unknown` NOT_BOUND; of one bound but never heard of, the
// reason Bind gave (NOT_SEEN by default). Events page by version after `after` (`limit`, 50 by
// default), `more` when some are left; an object of no event is refused NOT_FOUND, as is a
// webhook of no coverage. A request without a bearer token is refused UNAUTHENTICATED.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/caller/server/testing/account_server.h"

namespace quav::api {
enum class GitHubItemUnknown : int64_t;
struct GetWebhookCoverageResult;
struct GitHubItem;
struct ObjectEvent;
}  // namespace quav::api

namespace quav::server::testing {

class GitHubRoutes {
 public:
  // Scripts the operations on the server; the scripts outlive this object as the server's.
  explicit GitHubRoutes(AccountServer& server);

  // The project binds the repository; an item of it not given is answered unknown so.
  void Bind(const std::string& project, const std::string& repo);
  void Bind(const std::string& project, const std::string& repo, api::GitHubItemUnknown unseen);
  // What the events last said of an item of a repository the project binds.
  void Item(const std::string& project, const api::GitHubItem& item);
  // An event of the object, after those given before; the object's title is the last given.
  void Event(const std::string& object, const std::string& title, const api::ObjectEvent& event);
  void Coverage(const std::string& webhook, const api::GetWebhookCoverageResult& coverage);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
