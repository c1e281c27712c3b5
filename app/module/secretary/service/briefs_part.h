// The briefs a dispatch keeps for the sessions it starts (briefs.h has their stored form): the
// main loop sends each as the session's first message once its agent is at its prompt within
// the brief wait, and otherwise keeps a failure that reaches the secretary as a card with the
// brief's text. The rows are the dal's (dal/state.h, dal/followed.h). The service owns one,
// which reaches the service through its core (core.h) and the kept-out names through
// Briefs::Needs.
//
// Lock order: sending_ is only tried, never waited on, and is held over a whole pass (the store
// and the session service are called under it); it is taken under no other lock.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/module/secretary/service/briefs.h"
#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/core.h"
#include "base/duration.h"

namespace quav::secretary::service {

class KeptNames;

class Briefs : private Part {
 public:
  // What the briefs take of the rest of the service beyond its core; the service's, outliving
  // the Briefs.
  struct Needs {
    KeptNames* Names = nullptr;  // whether a session's name may be shown
  };

  Briefs(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Briefs(const Briefs&) = delete;
  Briefs& operator=(const Briefs&) = delete;

  // The main loop's step while READY here: opens, sends or fails the kept briefs; when the
  // nearest one falls due (zero for none). A pass under way makes this one none.
  base::Duration sendBriefs();
  // The failures kept, by session id; what cannot be read is left out.
  std::vector<std::pair<std::string, BriefFailure>> briefFailures();
  // Their cards, each acknowledged by dropping its failure.
  std::vector<Card> briefFailedCards();

 private:
  std::vector<std::pair<std::string, KeptBrief>> keptBriefs();
  void putBrief(const std::string& session_id, const KeptBrief& b);
  void sendBrief(const std::string& session_id, KeptBrief b);
  void failBrief(const std::string& session_id, const std::string& reason, bool uncertain,
                 const KeptBrief& b);

  const Needs needs_;
  std::mutex sending_;  // one brief pass at a time; guards no field
};

}  // namespace quav::secretary::service
