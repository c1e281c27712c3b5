/*
 * Answers ListPeople from a lookup of accounts while recording what was asked. The constructor
 * takes that lookup from Accounts and registers a handler that shares ownership of the state, so
 * calls are still answered after the PeopleRoutes object is gone. Request handling, Asked and
 * Remove meet in that state under one mutex.
 */
#include "app/caller/server/testing/people_routes.h"

#include <mutex>
#include <optional>
#include <utility>

#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"

namespace quav::server::testing {

struct PeopleRoutes::State {
  std::function<std::optional<Accounts::Account>(const std::string&)> account;
  mutable std::mutex mu;  // guards asked and removed
  std::vector<std::vector<std::string>> asked;
  std::set<std::string> removed;

  Reply List(const Request& r) {
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    std::vector<std::string> ids;
    for (const auto& [name, value] : r.query) {
      if (name == "ids") ids.push_back(value);
    }
    api::ListPeopleResult out;
    // Creates the list up front, so a call that matches no account still answers with an empty
    // list rather than none.
    out.Items.emplace();
    std::lock_guard lock(mu);
    // Comes after the token check, so a refused call is not recorded; ids without an account are.
    asked.push_back(ids);
    for (const std::string& id : ids) {
      std::optional<Accounts::Account> a = account(id);
      if (!a) continue;
      auto p = std::make_shared<api::Person>();
      p->ID = a->id;
      p->Username = a->username;
      p->DisplayName = a->display_name;
      if (removed.count(id) != 0) p->Removed = true;
      out.Items->push_back(std::move(p));
    }
    return Reply::Record(out);
  }
};

PeopleRoutes::PeopleRoutes(AccountServer& server, const Accounts& accounts)
    : s_(std::make_shared<State>()) {
  s_->account = accounts.ByID();
  server.On("identity", "ListPeople", [s = s_](const Request& r) { return s->List(r); });
}

std::vector<std::vector<std::string>> PeopleRoutes::Asked() const {
  std::lock_guard lock(s_->mu);
  return s_->asked;
}

void PeopleRoutes::Remove(const std::string& id) {
  std::lock_guard lock(s_->mu);
  s_->removed.insert(id);
}

}  // namespace quav::server::testing
