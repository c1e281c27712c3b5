/*
 * Serves three webhook reads from tables that a test fills through Bind, Item, Event and Coverage.
 * The handlers share the state with this object, and one mutex guards the tables, so a test can
 * add to them while requests are answered. Each handler checks the token first, then the
 * parameters it parses, and only then takes the lock and looks up its table, so a malformed
 * request is refused as such even when its target is unknown.
 */
#include "app/caller/server/testing/github_routes.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/number.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/webhook.h"

namespace quav::server::testing {

namespace {

struct Repo {
  // Answered for item numbers that have no entry in items.
  api::GitHubItemUnknown unseen = api::GitHubItemUnknown::NOT_SEEN;
  std::map<int64_t, api::GitHubItem> items;
};

struct Object {
  std::string title;
  std::vector<api::ObjectEvent> events;  // by version
};

// Gives the refusal to return, or nothing when the handler may go on. It looks for the header's
// presence, not at its content.
std::optional<Reply> Unsigned(const Request& r) {
  if (!r.header.Get("Authorization").empty()) return std::nullopt;
  return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
}

}  // namespace

struct GitHubRoutes::State {
  mutable std::mutex mu;  // guards everything below
  std::map<std::string, std::map<std::string, Repo>> projects;
  std::map<std::string, Object> objects;
  std::map<std::string, api::GetWebhookCoverageResult> coverage;

  Reply Item(const Request& r) {
    if (auto no = Unsigned(r)) return *no;
    const std::string repo = r.Param("repo");
    // Text that is no number and numbers below 1 end in the same refusal, while a missing repo is
    // reported ahead of either.
    const std::optional<int64_t> number = base::ParseDecimal<int64_t>(r.Param("number"));
    if (repo.empty()) return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "no repo", "repo");
    if (!number || *number < 1) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "not an item number", "number");
    }
    std::lock_guard lock(mu);
    auto p = projects.find(r.Segment(3));
    if (p == projects.end()) {
      return Reply::Refused(404, api::Code::NOT_FOUND, "no such project", "project");
    }
    // Exactly one of Item and Unknown is set: NOT_BOUND for a repository absent from the project,
    // the item when its number is known, otherwise the reason kept with the repository.
    api::GetGitHubItemResult out;
    auto b = p->second.find(repo);
    if (b == p->second.end()) {
      out.Unknown = api::GitHubItemUnknown::NOT_BOUND;
    } else if (auto i = b->second.items.find(*number); i != b->second.items.end()) {
      out.Item = std::make_shared<api::GitHubItem>(i->second);
    } else {
      out.Unknown = b->second.unseen;
    }
    return Reply::Record(out);
  }

  Reply Events(const Request& r) {
    if (auto no = Unsigned(r)) return *no;
    const std::string object = r.Param("object");
    const int64_t after = base::ParseDecimal<int64_t>(r.Param("after")).value_or(0);
    // A missing or unreadable limit becomes 50, but a readable one out of range, such as 0 or 201,
    // is refused.
    const int64_t limit = base::ParseDecimal<int64_t>(r.Param("limit")).value_or(50);
    if (limit < 1 || limit > 200) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "limit is 1 to 200", "limit");
    }
    std::lock_guard lock(mu);
    auto o = objects.find(object);
    if (o == objects.end()) {
      return Reply::Refused(404, api::Code::NOT_FOUND, "no such object", "object");
    }
    api::ListObjectEventsResult out;
    out.Object = object;
    out.Title = o->second.title;
    // The object's latest version whatever the page holds, taken from the last event given. This
    // and the paging rely on events being added in rising version order, as nothing sorts them.
    out.Version = o->second.events.empty() ? 0 : o->second.events.back().Version;
    // Makes the list present, so a page without events has an empty list.
    out.Items.emplace();
    for (const api::ObjectEvent& e : o->second.events) {
      if (e.Version <= after) continue;
      // Reached only with one more event past the limit in hand, so More is not set on an exactly
      // full last page. With versions 1 to 5, after 2 and limit 2, the page holds 3 and 4 and sets
      // More; after 4 then gives 5 alone.
      if (static_cast<int64_t>(out.Items->size()) == limit) {
        out.More = true;
        break;
      }
      out.Items->push_back(std::make_shared<api::ObjectEvent>(e));
    }
    return Reply::Record(out);
  }

  Reply Covered(const Request& r) {
    if (auto no = Unsigned(r)) return *no;
    std::lock_guard lock(mu);
    auto c = coverage.find(r.Segment(3));
    if (c == coverage.end()) {
      return Reply::Refused(404, api::Code::NOT_FOUND, "no such webhook", "id");
    }
    return Reply::Record(c->second);
  }
};

GitHubRoutes::GitHubRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  std::shared_ptr<State> s = s_;
  server.On("webhooks", "GetGitHubItem", [s](const Request& r) { return s->Item(r); });
  server.On("webhooks", "ListObjectEvents", [s](const Request& r) { return s->Events(r); });
  server.On("webhooks", "GetWebhookCoverage", [s](const Request& r) { return s->Covered(r); });
}

void GitHubRoutes::Bind(const std::string& project, const std::string& repo) {
  Bind(project, repo, api::GitHubItemUnknown::NOT_SEEN);
}

void GitHubRoutes::Bind(const std::string& project, const std::string& repo,
                        api::GitHubItemUnknown unseen) {
  std::lock_guard lock(s_->mu);
  // Creates the project and repository when new. Binding again changes just the reason and keeps
  // the items; the form without a reason sets it back to NOT_SEEN.
  s_->projects[project][repo].unseen = unseen;
}

void GitHubRoutes::Item(const std::string& project, const api::GitHubItem& item) {
  std::lock_guard lock(s_->mu);
  // Also binds the repository if Bind has not, with NOT_SEEN for its other numbers. An item given
  // again under the same number replaces the earlier one.
  s_->projects[project][item.Repo].items[item.Number] = item;
}

void GitHubRoutes::Event(const std::string& object, const std::string& title,
                         const api::ObjectEvent& event) {
  std::lock_guard lock(s_->mu);
  Object& o = s_->objects[object];
  o.title = title;
  o.events.push_back(event);
}

void GitHubRoutes::Coverage(const std::string& webhook,
                            const api::GetWebhookCoverageResult& coverage) {
  std::lock_guard lock(s_->mu);
  s_->coverage[webhook] = coverage;
}

}  // namespace quav::server::testing
