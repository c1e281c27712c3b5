// What a person's message points at and the account gateway's stamps: the other sessions a
// message refers to (session_refs.cc), the people it names (people.cc) and the earlier message it
// quotes (quotes.cc), checked and looked up and written into the message's row; and the hooks
// that stamp a session agent's writes through the account server with this device. The service
// owns one Mentions, which reaches the service through its core (core.h) and the parts it asks
// through Mentions::Needs; the delivery part reaches it through Delivery::Needs.
//
// Lock order: the mentions hold no lock of their own; the one lock they take is the delivery's
// typing lock (a leaf), in personMessage through the delivery's viaOn. referenced and people run
// with the message's command id claimed and no other lock held, each making store reads and account
// server calls of its own; quoted runs inside the caller's store transaction (a read of its own, or
// the write that holds a message); personMessage runs inside the delivery's write, under the live
// run's `input`. The gateway's stamps are called with no lock of the service held and make a store
// read of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/delivery.h"
#include "base/context.h"
#include "base/time.h"

namespace quav::api {
struct PersonRef;
struct QuoteOf;
struct SessionRef;
}  // namespace quav::api

namespace quav::api::model {
struct RecordDesc;
}  // namespace quav::api::model

namespace quav::session::service {

class Conversation;
class Reports;

class Mentions : private Part {
 public:
  // What the mentions take of the rest of the service beyond its core (core.h): the parts they
  // ask, which are the service's and outlive the Mentions.
  // The settings they read through the core: Server, Timeout, and the
  // quote_excerpt_max setting.
  struct Needs {
    // The signed-in login, refused while signed out (Reports::login).
    service::Reports* Reports = nullptr;
    // Marks a message as typed by the run of the command id's typing mark, when it has one
    // (Delivery::viaOn).
    service::Delivery* Delivery = nullptr;
    // Gives a message the text its live run holds ahead of the store, when it holds one
    // (Conversation::soFar), so a quote taken mid-stream reads what a reader sees.
    service::Conversation* Conversation = nullptr;
  };

  Mentions(Core& core, Needs needs);
  Mentions(const Mentions&) = delete;
  Mentions& operator=(const Mentions&) = delete;

  // ---- peer stamps (quotes.cc) ----
  // A request record of any type as the account gateway's hooks see it: its type and the record.
  struct AnyRequest {
    const api::model::RecordDesc* type = nullptr;
    std::shared_ptr<const void> record;
  };
  // Each stamps a request of its own type (a stamped copy is given back, the caller's record
  // left as it was) and gives any other request back unchanged.
  AnyRequest StampMessage(const AnyRequest& req);
  AnyRequest StampPost(const AnyRequest& req);
  AnyRequest StampCardUpdate(const AnyRequest& req);

  // ---- session references, people and quotes (session_refs.cc, people.cc, quotes.cc) ----
  // The people a message names and what it points at (delivery.h).
  using Named = Delivery::Named;
  using PointedAt = Delivery::PointedAt;
  using RefEntries = std::vector<std::shared_ptr<api::SessionRef>>;
  using PersonEntries = std::vector<std::shared_ptr<api::PersonRef>>;
  // The references checked and looked up, in order; none for none. The first failure ends it.
  std::optional<PointedAt> referenced(const std::string& session_id, const RefEntries& entries);
  static void checkRefs(const std::string& session_id, const RefEntries& entries);
  // The named people, each a contact of the signed-in account; none for none.
  std::optional<Named> people(const PersonEntries& entries);
  static void checkPeople(const PersonEntries& entries);
  // A quote checked against the message it quotes: what the new message stores and the quote
  // given to the agent (delivery.h).
  using Quoted = Delivery::Quoted;
  std::optional<Quoted> quoted(store::Tx& tx, const std::string& session_id,
                               const api::QuoteOf* quote);
  // A person's message row, with its history position taken, on either road; not yet inserted.
  model::Message personMessage(store::Tx& tx, const model::Runtime& rt,
                               const std::string& command_id, const std::string& text,
                               const std::string& author, const std::optional<harness::From>& from,
                               const std::optional<Quoted>& quote,
                               const std::optional<PointedAt>& pointed, base::Time at);
  // Writes the references (and the people, when resolved) into the message's columns.
  static void refsOn(model::Message& m, const std::optional<PointedAt>& pointed);
  // The offered excerpt, else the text, trimmed and cut to at most `limit` characters.
  static std::string excerptOf(std::string_view offered, std::string_view text, size_t limit);

 private:
  // A session of this device from its row, else the account server's copy of it.
  harness::SessionRef sessionRefOf(const std::string& id);

  Reports& reports_;
  Delivery& delivery_;
  Conversation& conv_;
};

}  // namespace quav::session::service
