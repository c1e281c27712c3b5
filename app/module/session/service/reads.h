// The session service's conversation reads: the message listing with its long poll, the
// messages, turns and requests after a history position that other modules follow, the turns of
// usage reports, and whether this host holds a session. The service owns one; it reaches the
// service through its core (core.h) and the conversation through Reads::Needs. It keeps no state
// of its own and writes nothing.
//
// Lock order: the reads hold no lock of their own. Each read is one store read transaction; the
// message long poll takes the session's change signal (the service's `histMu_`, a leaf) before
// each read and waits on it with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "base/context.h"
#include "base/time.h"

namespace quav::api {
struct HeldRequest;
struct ListMessagesRequest;
struct ListMessagesResult;
struct Message;
struct Turn;
struct UsageTurn;
}  // namespace quav::api

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::session::service {

class Conversation;

// Records changed after a history position: `next` is the last one's position, or the position
// asked after when there is none.
template <class T>
struct Page {
  std::vector<std::shared_ptr<T>> items;
  int64_t next = 0;
};

class Reads : private Part {
 public:
  // What the reads take of the rest of the service beyond its core (core.h).
  struct Needs {
    // The conversation, whose live runs hold their streamed texts ahead of the store (soFar).
    service::Conversation* Conversation = nullptr;
    // The session's change signal, closed by its next change (Service::changes).
    std::function<std::shared_ptr<base::Signal>(const std::string&)> Changes;
  };

  Reads(Core& core, Needs needs);
  Reads(const Reads&) = delete;
  Reads& operator=(const Reads&) = delete;

  // ListMessages: a page of the session's messages, waiting up to wait_ms for the first one.
  api::ListMessagesResult ListMessages(const base::Context& ctx,
                                       const api::ListMessagesRequest& req);
  // At most `limit` of the session's messages (turns, requests) changed after the position,
  // oldest first; a message a live run is streaming has the text so far. Refused as the API
  // refuses an unknown session; a store failure as the API maps it.
  Page<api::Message> MessagesAfter(const std::string& session_id, int64_t after, int limit);
  Page<api::Turn> TurnsAfter(const std::string& session_id, int64_t after, int limit);
  Page<api::HeldRequest> RequestsAfter(const std::string& session_id, int64_t after, int limit);
  // The turns of every session opened at or after the time, newest first, fork copies left out.
  std::vector<std::shared_ptr<api::UsageTurn>> UsageTurns(base::Time since);
  // Whether the session's row can be read on this host.
  bool Holds(const std::string& session_id);

 private:
  // A message row as the API shows it, with the text so far of a live run.
  std::shared_ptr<api::Message> packMessage(model::Message& m);
  const Needs needs_;
  Conversation& conv_;
};

}  // namespace quav::session::service
