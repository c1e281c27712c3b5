// The batching unit of the device data upload: a piece gathers this device's session records,
// messages, held requests and turns with the upload marks they will set, sends itself to the
// account server as one batch once full (200 records or 512 KiB), works around records the
// server refuses, and stores the marks the server's acknowledgements allow, in one write per
// batch. The upload pass and the live upload each fill pieces of their own (reports.h).
//
// The marks (table session_upload): kind "session" holds the fingerprint of the session record
// last acknowledged (empty for a removal not yet told); "msgseq", "reqseq" and "turnseq" the
// position up to which the session's messages, held requests and turns were acknowledged, or
// sent when a record of the session was refused (so that it is not sent again and again); and
// then "msgack", "reqack" and "turnack" keep the lower position the server itself acknowledged,
// which is what dropping logs and landing turns trust.
//
// Lock order: a piece takes no lock; its caller holds the uploader's run lock for the pass. Each
// flush makes one account server call (or one a record when a batch is refused) and then one
// store write, never inside a transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/server.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::api {
struct Turn;
}  // namespace quav::api

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::port {
class TurnIntake;
}  // namespace quav::port

namespace quav::session::service {

class Reads;

// The acknowledged-by-the-server kind of a stream mark ("msgseq" -> "msgack"); empty for others.
std::string_view AckKind(std::string_view kind);

// One upload mark to write.
struct Sent {
  std::string kind, id, hash;
  bool operator==(const Sent&) const = default;
};

// One record of a piece.
struct Item {
  std::string kind;     // "session", "message", "request" or "turn"
  std::string session;  // the session the record belongs to
  std::string json;     // the record's JSON
  // A turn: the turn itself, to tell the memory intake which ended turns landed.
  std::shared_ptr<const api::Turn> ended;
  Sent mark;  // stored once the record is acknowledged

  // The bytes it adds to a batch: its JSON, and its session id but for a session record.
  size_t size() const { return kind == "session" ? json.size() : session.size() + json.size(); }
};

// What the acknowledgements make of the marks of one batch.
struct Marks {
  std::vector<Sent> upserts;
  std::vector<Sent> deletes;
};

class Piece {
 public:
  // A batch sends itself at this many records, or before it would pass this many bytes.
  static constexpr size_t kRecords = 200;
  static constexpr size_t kBytes = 0x80000;
  // Records are read this many at a time.
  static constexpr int kPage = 200;

  // What a piece reaches; each outlives it.
  struct Needs {
    store::Store* Store = nullptr;
    port::Server* Server = nullptr;
    base::Duration Timeout{};  // each server call's limit
    std::string Device;        // this device's id
    port::TurnIntake* Intake = nullptr;
    service::Reads* Reads = nullptr;  // the messages, requests and turns after a position
  };

  Piece(Needs needs, const base::Context& ctx, port::Login login);
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  // Appends a record, sending the batch first when the record would take it past kBytes, and
  // after it once it holds kRecords. Throws the failure of a send that had to go.
  void add(Item item);
  // The session's messages, held requests and turns after their positions, in that order for
  // each page of turns, each with the mark of its stream.
  void streams(const std::string& session, int64_t msgseq, int64_t reqseq, int64_t turnseq);
  // Sends what the piece holds and stores the marks of what the server took; the piece is empty
  // afterwards, whatever happened. Throws the send's or the store's failure.
  void flush();
  // How many batches went so far, and the records sent in them.
  size_t batches() const { return batches_; }

  // ---- the steps, as the tests take them ----
  struct Outcome {
    size_t sent = 0;                     // the records, from the first, the server took or refused
    std::set<std::string> refusedTurns;  // the ids of turns refused alone
    std::set<std::string> refused;       // sessions with a refused record
    std::vector<port::SessionAck> acks;  // one per session, in the order first acknowledged
    std::exception_ptr error;            // what stopped the send; records from `sent` on go again
  };
  Outcome send(const std::vector<Item>& items);
  // The marks the server's acknowledgements allow of the proposed ones.
  static Marks acked(const std::vector<Sent>& proposed, const std::vector<port::SessionAck>& acks,
                     const std::set<std::string>& refused);
  // Inside a write: the upserts (a pending removal of a session that is gone never overwritten),
  // then the deletes.
  static void keepMarks(store::Tx& tx, const std::vector<Sent>& upserts,
                        const std::vector<Sent>& deletes);

 private:
  port::DeviceBatch batchOf(const std::vector<Item>& items) const;
  port::Uploaded call(const port::DeviceBatch& batch);

  const Needs needs_;
  const base::Context& ctx_;
  const port::Login login_;
  std::vector<Item> items_;
  size_t bytes_ = 0;
  size_t batches_ = 0;
};

// The JSON of a record and its fingerprint: the lowercase hex SHA-256 of those bytes.
std::pair<std::string, std::string> Fingerprint(std::string json);

}  // namespace quav::session::service
