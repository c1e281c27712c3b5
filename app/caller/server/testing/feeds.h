// The account's record feeds on the scripted account server: the chat, session, project, memory,
// flow and voice sources as channels of the device link, so that a host's feed workers can follow
// them as they follow a real server's.
//
//   AccountServer server;
//   Accounts accounts(server);  // when there is one, before the feeds
//   Feeds feeds(server);
//   feeds.Put("chat", "org", "org_1", R"({"id":"org_1","slug":"acme"})");
//
// A channel of a source that starts (in a link's opening or a ChangeLink add) is sent what it
// lacks: from the start, the whole feed in one frame that resets it; after a position, the
// records past it; either way up to the feed's head, so that the copy reads as caught up. Records
// put later go to every open link that carries their source, each frame up to the new head. A
// test can have a source's channels refused, started but sent nothing (silent), reset afresh,
// and every open link ended with a time to come back after.
//
// The feeds keep the link hooks set before them (the accounts' gate and devices catch-up) and
// add theirs after. Like Accounts, the object may go before the server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/caller/server/testing/account_server.h"
#include "base/duration.h"

namespace quav::server::testing {

class Feeds {
 public:
  explicit Feeds(AccountServer& server);
  Feeds(const Feeds&) = delete;
  Feeds& operator=(const Feeds&) = delete;

  // The sources the feeds play.
  static const std::set<std::string>& Sources();

  // Adds or replaces a record of the source and sends it to every link carrying the source;
  // answers its position, the feed's new head.
  int64_t Put(std::string_view source, std::string_view kind, std::string_view key,
              std::string_view body);
  // Removes a record, as Put sends it.
  int64_t Remove(std::string_view source, std::string_view kind, std::string_view key);
  int64_t Head(std::string_view source) const;
  // The records of the source's kind the feed holds now (removed ones left out), by key: what
  // the server's own reads answer from.
  std::map<std::string, std::string> Records(std::string_view source, std::string_view kind) const;

  // The source's channels are ended with the code and message, those open now and those that
  // start from now on; an empty code lets them start again.
  void Refuse(std::string_view source, std::string code, std::string message);
  // The source's channels start but are sent nothing, until the source speaks again (false):
  // then the links carrying it are sent what they lack.
  void Silent(std::string_view source, bool silent);
  // Sends the whole feed afresh, as a reset, to every link carrying the source: first the reset
  // with the records, then (as its own frame) the head.
  void Reset(std::string_view source);
  // Ends every open link with a "retry" of that time first, which tells the client when to come
  // back.
  void EndLinks(base::Duration reconnect_after);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
