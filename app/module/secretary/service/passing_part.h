// The pass-through to worker sessions: the new events of unread inbox cards about an object a
// followed worker owns, and the later messages of an owned group topic, wait in secretary_passed
// until the worker is at its prompt, are given to it as a host turn, and the secretary is told
// afterwards in one card what went to whom. A worker hands a topic message back with a reason,
// and one it leaves unanswered for the stall time goes back by itself. The service owns one,
// which reaches the service through its core (core.h) and its siblings through Passing::Needs.
//
// Lock order: mu_ is a leaf, held only to read or edit the fields it guards; the inbox, the
// session service, the chat copy and the store are called with it not held.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/core.h"
#include "app/module/secretary/service/passthrough.h"

namespace quav::api {
struct HandBackMessageRequest;
struct HandBackMessageResult;
struct InboxItem;
}  // namespace quav::api

namespace quav::port {
struct TopicView;
}  // namespace quav::port

namespace quav::secretary::service {

class Follows;
class Hosting;
class KeptNames;

class Passing : private Part {
 public:
  // What the pass-through takes of the rest of the service beyond its core; the service's,
  // outliving the Passing.
  struct Needs {
    service::Hosting* Hosting = nullptr;  // whether this device hosts the secretary
    service::Follows* Follows = nullptr;  // the workers and the objects they own
    KeptNames* Names = nullptr;           // whether a worker's name may be shown
  };

  Passing(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Passing(const Passing&) = delete;
  Passing& operator=(const Passing&) = delete;

  // POST /secretary/v1/hand-back.
  api::HandBackMessageResult HandBackMessage(const api::HandBackMessageRequest& req);

  // The main loop's steps while READY here. Passes the new events of unread cards about owned
  // objects to their workers (the inbox is read in full rounds, or when the last pass left
  // something), then marks passed items read.
  void passCards(bool full);
  // Gives the passed events waiting for their workers to those at their prompt.
  void givePassed();
  // Marks read the inbox items whose events were passed to their workers.
  void markPassed();
  // Passes the new messages of owned topics to their workers.
  void passTopics();
  // Hands back the topic messages asking for a reply that their workers left for the stall time.
  void handBackUnanswered();

  // The events of an inbox item's object to pass after the version passed last; throws when
  // they are to be read at a later look.
  std::vector<ItemEvent> readEvents(const api::InboxItem& item, const std::string& after);
  // The cards of passed events settled and not yet told to the secretary.
  std::vector<Card> PassedCards();
  // The cards of topic messages handed back and not yet told.
  std::vector<Card> HandedBackCards();

  // The greatest version of the object passed through as a card; 0 for none.
  int64_t objectPassed(const std::string& object);
  // Whether a followed worker owns the group topic (never topic 0); whether the worker handed the
  // message back.
  bool ownedPlace(const std::string& chat, int64_t topic);
  bool heldBack(const std::string& chat, int64_t seq);
  // Whether the item's events were passed to a worker (the item is the worker's).
  bool passedItem(const api::InboxItem& item);
  // The owned topics ("chat:<chat>:<topic>") and their workers.
  std::vector<std::pair<std::string, std::string>> ownedTopics();

 private:
  void passCard(const api::InboxItem& item);
  bool passed(const std::string& item, const std::string& version);
  std::string lastPassed(const std::string& item);
  std::string decidedAt(const std::string& item);
  bool decidedItem(const api::InboxItem& item);
  void markRead(const std::string& item);
  // A worker's title, empty when it cannot be read or its session is kept out of memory.
  std::string workerName(const std::string& worker);
  void answeredByWorker(const std::string& worker, const std::string& chat, int64_t topic,
                        int64_t cursor, const port::TopicView& read);
  std::pair<bool, bool> answeredOrLeft(const std::string& worker, const std::string& object,
                                       int64_t seq);
  void settlePass(int64_t state, const std::string& why, const std::string& item,
                  const std::string& version, const std::string& worker);

  const Needs needs_;
  std::mutex mu_;          // guards objectReads_ and passLeft_
  int objectReads_ = 0;    // object-event reads in this pass
  bool passLeft_ = false;  // the last pass left an item to read again
  // Reads an item's events to pass after a version (readEvents; a seam for its tests).
  std::function<std::vector<ItemEvent>(const api::InboxItem&, const std::string&)> events_ =
      [this](const api::InboxItem& item, const std::string& after) {
        return readEvents(item, after);
      };
};

}  // namespace quav::secretary::service
