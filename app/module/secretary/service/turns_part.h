// The secretary's batch turns: the cards gathered from every part of what waits for it (cards.h
// composes them), given as one host turn under an id made from their content, with the list of
// what it holds open; the recap an absence of the person arms; the chats' reply requests that
// wait for it; and the time of each turn given, which the rotation and the status read. The
// service owns one, which reaches the service through its core (core.h) and the parts whose
// cards it gathers through Turns::Needs.
//
// Lock order: mu_ is a leaf, held only to read or edit the fields it guards; the parts, the
// session service, the chat copy and the store are called with it not held.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/core.h"
#include "app/module/secretary/service/ports.h"
#include "base/clock.h"
#include "base/duration.h"

namespace quav::secretary::service {

class Briefs;
class Candidates;
class Drafts;
class Follows;
class HandedEntries;
class Hosting;
class KeptNames;
class Passing;

class Turns : private Part {
 public:
  // What the turns take of the rest of the service beyond its core; the service's, outliving
  // the Turns.
  struct Needs {
    service::Hosting* Hosting = nullptr;  // whether this device hosts; the person's presence
    KeptNames* Names = nullptr;
    service::Follows* Follows = nullptr;
    service::Drafts* Drafts = nullptr;
    service::Candidates* Candidates = nullptr;
    service::Briefs* Briefs = nullptr;
    service::Passing* Passing = nullptr;
    HandedEntries* Handed = nullptr;
  };

  Turns(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // The cards of a batch, those left out of the last one first and the candidates last.
  std::vector<Card> gather();
  // Gives the batch the cards make to the session; false when none went (they come again).
  bool give(const std::string& session_id, const std::vector<Card>& cards);
  // The list of what the secretary holds open, as its turns show it.
  std::string openList();
  // A host turn typed into the session, its time kept as the session's last turn.
  void submit(const std::string& command_id, const std::string& session_id, const std::string& kind,
              const std::string& ref, const std::string& text);
  void turnedNow(const std::string& session_id);
  // The session's last turn, the person's or the host's; whether one is known.
  std::pair<base::Time, bool> lastTurn(const std::string& session_id);

  // Whether something waits to be given: a queued entry, a chat's reply request, a brief's
  // failure or a followed session's news.
  bool waiting();

  // The main loop's steps: notes the person's presence (arming the recap of an absence), and
  // hands back the chats' reply requests the secretary is done with.
  void watchPresence();
  void markPresent(base::Time at);
  bool recapDue();
  std::vector<port::PendingChat> pendingChats();
  void closeChats();

 private:
  std::optional<Card> recapCard();
  std::vector<Card> chatCards();
  base::Time lastPresent();
  void markReply(const std::string& command_id, const std::string& chat, int64_t topic,
                 const std::string& state);

  const Needs needs_;
  std::mutex mu_;                             // guards the fields below
  std::set<std::string> leftOut_;             // the cards the last batch left out
  base::Duration recapFor_{};                 // the absence a recap is owed for; zero for none
  bool here_ = false;                         // the person's presence when last seen
  std::map<std::string, base::Time> turned_;  // the host's last turn, by session
};

}  // namespace quav::secretary::service
