// The people table (people.cc): the accounts a view needed, as the server's ListPeople gave them,
// per server (records_people). It answers identity.ListPeople itself while every asked id is
// held and fresh and asks the server for the rest, and it names accounts for the other views:
// usernames of a batch, one held name, a name back to its id, and mentions ("<@ac_…>") shown as
// the person typed them.
//
// Locks: none of its own. Each read is a store read, each answer kept a write transaction of its
// own; a server call is made with none held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/service/core.h"

namespace quav::records::service {

class People : private View {
 public:
  explicit People(const Core& core) : View(core) {}

  // The copy's reader and the server's reader of identity.ListPeople, entered in the tables.
  void readers(RouteTables& s);

  // Whether the text is an account id: "ac_" and 32 lowercase hex digits.
  static bool isAccountID(std::string_view text);
  // Throws the route's refusal unless ids names 1 to 100 accounts, each once.
  static void checkPeople(const api::ListPeopleRequest& req);
  // A person as the table holds it; fresh while read within a day and not marked stale since.
  struct HeldPerson {
    std::shared_ptr<api::Person> person;
    bool fresh = false;
  };
  // The held people of the server among the ids, in one read; throws the store's failure.
  std::map<std::string, HeldPerson, std::less<>> heldPeople(std::string_view server,
                                                            const std::vector<std::string>& ids);
  // The route's copy reader: the asked people in order when all are held and fresh; with give,
  // whatever is held of them, stale or not.
  std::optional<api::ListPeopleResult> peopleCopy(const port::Login& login,
                                                  const api::ListPeopleRequest& req, bool give);
  // The route's server reader: asks the server for only the ids not held fresh, keeps what it
  // answers, and gives every asked id now held; what is held when the server does not answer.
  api::ListPeopleResult peopleFetch(const base::Context& ctx, const port::Login& login,
                                    const api::ListPeopleRequest& req);
  // Usernames by account id for the ids that have one, asked 100 at a time; empty when nobody
  // is signed in or the login is of another server. Ids that are no account ids are never asked.
  std::map<std::string, std::string> Usernames(const base::Context& ctx, std::string_view server,
                                               const std::vector<std::string>& ids);
  std::map<std::string, std::string> UsernamesHere(const base::Context& ctx,
                                                   const std::vector<std::string>& ids);
  // One held username, stale or not ("" for none); a text that is no account id comes back.
  std::string heldUsername(std::string_view text);
  // The text with each "<@ac_…>" as "@" and the username, "@someone" where none is known.
  std::string MentionsAsTyped(const base::Context& ctx, std::string_view text);
  static std::string mentionsWith(const std::map<std::string, std::string>& names,
                                  std::string_view text);
  // The held account of a username, its case aside ("" for none), and every held name.
  std::string heldAccountOf(std::string_view server, std::string_view username);
  std::map<std::string, std::string> heldNames(std::string_view server);
};

}  // namespace quav::records::service
