// The secretary's status: the facts shown of its conversation (each change moves the change
// mark), and the status the account server is told of this device's secretary (a word, the
// conversation, why, and the fingerprint and snapshot of its holds when the server asks for
// them), sent at each change, after a burst of changes settles, and again at each connect. The
// service owns one, which reaches the service through its core (core.h) and its siblings through
// Status::Needs.
//
// Lock order: reading_ before reporting_ (each held over a whole read or report, the session
// service and the account server called under it), and both before the record's mu_ and
// shownMu_, leaves held only to copy or edit their fields.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "app/module/secretary/service/core.h"

namespace quav::api {
struct SecretaryHolds;
struct SessionSummary;
}  // namespace quav::api

namespace quav::secretary::service {

class Conversation;
class HandedEntries;
class Hosting;
class Turns;

class Status : private Part {
 public:
  // What the status takes of the rest of the service beyond its core; the service's, outliving
  // the Status.
  struct Needs {
    service::Hosting* Hosting = nullptr;            // whether the server asks for the holds
    service::Conversation* Conversation = nullptr;  // the conversation shown and reported
    service::Turns* Turns = nullptr;                // its last turn
    HandedEntries* Handed = nullptr;                // the snapshot of the holds
  };

  Status(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Every round: moves the mark when the facts shown of the conversation changed, and reports
  // the status when it changed.
  void noteShown();
  void reportStatus();
  // Tasks of a linked host: the report once the changes of the mark settle; the report again,
  // from afresh, at each connect of the link.
  void watchHolds(std::stop_token stop);
  void watchLink(std::stop_token stop);

 private:
  // The word and the reason of the status, given the conversation or why it could not be listed.
  std::pair<std::string, std::string> said(const std::shared_ptr<api::SessionSummary>& cur,
                                           const std::string& list_error);
  void setStatus(const std::string& word, const std::string& reason, const std::string& session,
                 const std::string& fingerprint, std::shared_ptr<api::SecretaryHolds> holds);
  void report();

  const Needs needs_;
  std::mutex reading_, reporting_;              // one read of the status, one report, at a time
  std::mutex mu_;                               // a leaf lock: guards state_, sent_ and holds_
  std::string state_, sent_;                    // the status now, and the one the server has
  std::shared_ptr<api::SecretaryHolds> holds_;  // what goes with state_
  std::mutex shownMu_;                          // a leaf lock: guards shown_
  std::string shown_;
};

}  // namespace quav::secretary::service
