// What is handed to the secretary and the hand-over rules: an entry (an inbox item or a session)
// handed by the person or by the rules waits for the secretary's next batch, stays with it until
// it ends by itself or is taken back, and is told once it ends; the rules, drafted by the
// secretary, decide once per version what arrives for the person. What the secretary holds here
// is read as one bounded snapshot for the account server, and the device it moves to takes it
// over once (holds.h). The rows are handed.h's and the dal's. The service owns one, which reaches
// the service through its core (core.h) and its siblings through HandedEntries::Needs.
//
// Lock order: mu_ is a leaf, held only to read or edit held_; the inbox, the session service and
// the store are called with it not held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/core.h"
#include "app/module/secretary/service/handed.h"

namespace quav::api {
struct DiscardHandoverDraftRequest;
struct DraftHandoverRequest;
struct HandoverDraftResult;
struct HandToSecretaryRequest;
struct HandToSecretaryResult;
struct InboxItem;
struct SecretaryHolds;
struct TakeBackRequest;
struct TakeBackResult;
}  // namespace quav::api

namespace quav::secretary::service {

class Drafts;
class Follows;
struct Payload;
class Hosting;
class KeptNames;
class Passing;

class HandedEntries : private Part {
 public:
  // What the handed entries take of the rest of the service beyond its core; the service's,
  // outliving the HandedEntries.
  struct Needs {
    service::Hosting* Hosting = nullptr;  // whether this device hosts; the account
    KeptNames* Names = nullptr;           // whether a session's name may be shown
    service::Follows* Follows = nullptr;  // the followed sessions and owned objects
    service::Passing* Passing = nullptr;  // what went to the workers instead
    service::Drafts* Drafts = nullptr;    // the reply drafts, held and taken over
  };

  HandedEntries(Core& core, Needs needs) : Part(core), needs_(needs) {}
  HandedEntries(const HandedEntries&) = delete;
  HandedEntries& operator=(const HandedEntries&) = delete;

  // POST /secretary/v1/handed, /secretary/v1/handed/take, /secretary/v1/handover-draft and its
  // discard.
  api::HandToSecretaryResult Hand(const api::HandToSecretaryRequest& req);
  api::TakeBackResult TakeBack(const api::TakeBackRequest& req);
  api::HandoverDraftResult DraftHandover(const api::DraftHandoverRequest& req);
  api::HandoverDraftResult DiscardHandoverDraft(const api::DiscardHandoverDraftRequest& req);

  // The batch turn's cards of what was handed: one per queued entry, oldest first, and one per
  // entry that ended by itself while the secretary had it.
  std::vector<Card> HandedCards();
  std::vector<Card> EndedCards();
  // The main loop's steps, run in every round while the secretary is READY here; full in the
  // first round and in rounds woken by the inbox.
  void settleHanded(bool full);
  void applyHandover(bool full);
  // Takes over, once, what the secretary held on the device it moved from.
  void seedHolds();

  // The bounded snapshot of its holds and the fingerprint of its JSON (16 hex digits); none and
  // empty when the store cannot be read.
  std::pair<std::shared_ptr<api::SecretaryHolds>, std::string> HeldSnapshot();
  // Before a batch, at the secretary's prompt: the take-over turn, when one waits. True when
  // no batch goes this round (told, or its telling failed and is tried again).
  bool TellTakenOver(const std::string& session_id);

  // Whether an entry waits for the secretary (queued); false when the store cannot be read.
  bool waits();
  // The entries as the API shows them; the draft of the rules, empty for none.
  std::vector<std::shared_ptr<api::Handed>> handedList();
  std::string handoverDraft();

 private:
  EntryWords describe(const std::string& ref, bool events);
  EntryWords entryOf(const std::string& ref);
  std::map<std::string, std::string> heldItems(bool fresh);
  std::optional<std::set<std::string>> openItems();
  void endHanded(const std::string& why, const HandedRow& row);
  std::vector<Arrival> arrivals(bool full);
  bool hasOrHadUnchanged(const Arrival& a);
  std::vector<std::string> seenEvents(const api::InboxItem& item, const std::string& object,
                                      int64_t seen, bool& more);
  void seedFrom(const std::string& account, const api::SecretaryHolds& snap);
  api::HandoverDraftResult writeDraft(const std::string& id, const Payload& payload,
                                      const std::string& text);

  const Needs needs_;
  std::mutex mu_;                            // a leaf lock: guards held_
  std::map<std::string, std::string> held_;  // session id to the inbox item of its requests
};

}  // namespace quav::secretary::service
